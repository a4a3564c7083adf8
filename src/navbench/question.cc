// One benchmark question: a fresh session, one turn within the budget, the reads that grade and
// count it, and the session's end.
#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"
#include "base/jsonrecord.h"
#include "navbench/navbench.h"
#include "rpc/turns/chat_client.h"

namespace kiv::navbench {

namespace {

constexpr std::string_view kNoLookReason = "answer given with no tool call: the model did not look";
constexpr std::string_view kOutputCapReason = "the endpoint cut the reply at its output cap (finish reason length)";

// The text member of a message, or empty.
std::string textOf(const json::Value& msg, const char* key) {
  // A non-object message, a missing key and a value that is not a string all come back as empty
  // text, so callers can compare the result without checking the message's shape first.
  if (!msg.is_object()) return "";
  auto it = msg.find(key);
  return it != msg.end() && it->is_string() ? it->get<std::string>() : "";
}

// The read goes into a local and reaches out only on success, so a failed read leaves the caller's
// preset: NavbenchRunQuestion starts sid at 0 and rejects it if it is still 0 afterwards.
int64_t intOf(const json::RecordReader& r, std::string_view key, int64_t& out) {
  int64_t v = 0;
  if (auto st = r.Int(key, v); st) out = v;
  return out;
}

}  // namespace

// The four totals are assigned only after the call and the whole decode succeed, so a failure
// leaves the outcome's earlier values as they were.
Status NavbenchOutcome::Profile(const Context& ctx, rpc::Client& client, int64_t sid) {
  json::Value answer;
  if (auto st = client.Call(ctx, "session.profile", json::Value{{"session_id", sid}}, &answer); !st) return st;
  struct Totals {
    int64_t call_count = 0, input_total = 0, cached_total = 0, output_total = 0;
  };
  struct Answer {
    Totals profile;
  };
  static const json::Fields<Totals> profile{
      {"call_count", &Totals::call_count},
      {"input_total", &Totals::input_total},
      {"cached_total", &Totals::cached_total},
      {"output_total", &Totals::output_total},
  };
  static const json::Fields<Answer> fields{{"profile", &Answer::profile, profile}};
  auto read = fields.Decode(answer);
  if (!read) return Fail(read.error());
  model_calls = read->profile.call_count;
  input_tokens = read->profile.input_total;
  cached_tokens = read->profile.cached_total;
  output_tokens = read->profile.output_total;
  return Ok();
}

// Counts every call but lists each tool name once, in order of first use: calls to a, b, a give
// tool_calls 3 and tools {a, b}.
Status NavbenchOutcome::CollectCalls(const Context& ctx, rpc::Client& client, int64_t sid) {
  json::Value answer;
  if (auto st = client.Call(ctx, "session.messages", json::Value{{"session_id", sid}}, &answer); !st) return st;
  struct Call {
    std::string tool;
  };
  struct Answer {
    std::vector<Call> tool_calls;
  };
  static const json::Fields<Call> call{{"tool", &Call::tool}};
  static const json::Fields<Answer> fields{{"tool_calls", &Answer::tool_calls, call}};
  auto read = fields.Decode(answer);
  if (!read) return Fail(read.error());
  std::vector<std::string> names;
  for (Call& c : read->tool_calls) {
    if (std::find(names.begin(), names.end(), c.tool) == names.end()) names.push_back(std::move(c.tool));
  }
  // Moving names out of the entries above does not change the vector's length, so the count still
  // covers repeated calls.
  tool_calls = static_cast<int64_t>(read->tool_calls.size());
  tools = std::move(names);
  return Ok();
}

// Walks from the newest message back and stops at the first one that settles the turn, so an error
// after an assistant message wins over that message. Other roles are passed over. An empty kind in
// the result means there is an answer to grade.
AnswerRead NavbenchClassifyFromMessages(const json::Value& messages, int64_t session_id) {
  AnswerRead out;
  if (messages.is_array()) {
    // The index is unsigned, so it is tested before it is decremented: the body sees size-1 down
    // to 0, and an empty array gives no pass.
    for (size_t i = messages.size(); i-- > 0;) {
      const json::Value& m = messages[i];
      const std::string role = textOf(m, "role");
      if (role == "error") {
        out.kind = "turn-error";
        out.reason = "turn failed: " + std::string(TrimSpace(textOf(m, "content")));
        return out;
      }
      if (role == "assistant") {
        if (textOf(m, "finish_reason") == "length") {
          out.kind = "output-cap";
          out.reason = kOutputCapReason;
          return out;
        }
        // An assistant message with no text also ends the walk; its empty answer goes on to
        // grading instead of becoming degenerate here.
        out.answer = textOf(m, "content");
        return out;
      }
      // The oldest user message is the question itself; a later one is a stop note.
      if (role == "user" && i > 0) {
        const std::string kind = textOf(m, "stop_kind");
        // The fallback keeps kind non-empty, because the caller would take an empty kind for a
        // gradable answer.
        out.kind = kind.empty() ? "turn-error" : kind;
        out.reason = "turn stopped before an answer: " + std::string(TrimSpace(textOf(m, "content")));
        return out;
      }
    }
  }
  // Reached when messages is not an array, is empty, or holds nothing decisive, for example only
  // the question at index 0.
  out.kind = "turn-error";
  out.reason = fmt::format("no assistant answer in session {}", session_id);
  return out;
}

// A failed call sets read_failed, which the caller turns into usage_incomplete. An answer without
// a messages member is classified as an empty transcript instead and leaves that flag unset.
AnswerRead NavbenchReadAnswer(const Context& ctx, rpc::Client& client, int64_t session_id) {
  json::Value answer;
  if (auto st = client.Call(ctx, "session.messages", json::Value{{"session_id", session_id}}, &answer); !st) {
    return AnswerRead{"", "turn-error", "transcript: " + st.error().message(), true};
  }
  json::Value messages = json::Value::array();
  if (answer.is_object()) {
    if (auto it = answer.find("messages"); it != answer.end()) messages = *it;
  }
  return NavbenchClassifyFromMessages(messages, session_id);
}

void NavbenchSettleAnswer(NavbenchOutcome& o, std::string_view answer, const NavbenchAsked& asked) {
  const anchors::Grading g = anchors::Grade(answer, asked.q, asked.normal);
  o.file_ok = g.file_right;
  o.anchor_ok = g.anchor_right;
  o.ok = g.file_right && g.anchor_right;
  o.answer = std::string(answer);
  o.outcome = o.ok ? "correct" : "missed";
  // Relies on CollectCalls having run first. It comes after the grade because Degenerate replaces
  // outcome but not the ok flags: a right answer with no tool call ends as "degenerate" with ok
  // still true.
  if (o.tool_calls == 0) o.Degenerate("no-look", std::string(kNoLookReason));
}

// The context is cut loose from the caller's cancellation, so the session is still ended when the
// run is being stopped. Results are dropped because the outcome is already settled by then.
void NavbenchEndSession(const Context& ctx, rpc::Client& client, int64_t session_id, bool cancel) {
  auto [ectx, release] = Context::WithTimeout(Context::WithoutCancel(ctx), kReadLimit);
  if (cancel) (void)client.Call(ectx, "session.cancel", json::Value{{"session_id", session_id}});
  (void)client.Call(ectx, "session.end", json::Value{{"session_id", session_id}, {"force", true}});
  release();
}

// Creates the session, sends the question within the budget, reads usage and tool calls, settles
// the outcome and ends the session. The two early returns come before a usable session id exists,
// so there is nothing to end.
NavbenchOutcome NavbenchRunQuestion(const Context& ctx, rpc::Client& client, const std::string& project,
                                    std::chrono::nanoseconds budget, const NavbenchAsked& asked) {
  NavbenchOutcome o;
  o.id = asked.q.id;
  const auto start = std::chrono::steady_clock::now();

  json::Value create = json::Value::object();
  create["title"] = "navbench " + asked.q.id;
  create["project"] = project;
  create["cwd"] = "";
  json::Value session;
  if (auto st = client.Call(ctx, "session.create", std::move(create), &session); !st) {
    o.Degenerate("turn-error", "session create: " + st.error().message());
    return o;
  }
  int64_t sid = 0;
  if (auto r = json::RecordReader::Of(session); r) intOf(*r, "id", sid);
  if (sid <= 0) {
    o.Degenerate("turn-error", "session create: the answer carries no session id");
    return o;
  }
  o.session_id = sid;

  auto [qctx, release_q] = Context::WithTimeout(ctx, budget);
  // No callbacks: the turn's stream is received and dropped; only how the call ends matters.
  auto sent = rpc::ChatSend(client, qctx, sid, asked.q.question, nullptr, nullptr);

  // The reads run after the question's deadline too, within a limit of their own.
  auto [rctx, release_r] = Context::WithTimeout(Context::WithoutCancel(ctx), kReadLimit);
  // Both reads come before the outcome is chosen, since settling needs tool_calls and a timed-out
  // turn should still show what it used. Their statuses are kept and judged later.
  Status profiled = o.Profile(rctx, client, sid);
  Status collected = o.CollectCalls(rctx, client, sid);

  // The question's context also ends when the caller's does, so a cancelled run is told apart from
  // a spent budget by checking that ctx is still live.
  const bool timed_out = qctx.Done() && !ctx.Done();
  if (timed_out) {
    o.Degenerate("timeout", fmt::format("no answer within {} (turn cancelled)", DurationText(budget)));
    o.usage_incomplete = true;
  } else if (!sent) {
    o.Degenerate("turn-error", sent.error().message());
    o.usage_incomplete = true;
  } else {
    AnswerRead read = NavbenchReadAnswer(rctx, client, sid);
    if (!read.kind.empty()) {
      o.Degenerate(read.kind, read.reason);
      if (read.read_failed) o.usage_incomplete = true;
    } else {
      NavbenchSettleAnswer(o, read.answer, asked);
    }
    // These checks follow the grading and overwrite it, since an outcome with missing counts must
    // not enter the clean totals. If both reads failed, the tool ledger's message is the one that
    // stays.
    if (!profiled) {
      o.Degenerate("turn-error", "token profile: " + profiled.error().message());
      o.usage_incomplete = true;
    }
    if (!collected) {
      o.Degenerate("turn-error", "tool ledger: " + collected.error().message());
      o.usage_incomplete = true;
    }
  }
  // A byte cut: the comparison reads the grade, not the text.
  if (o.answer.size() > kMaxAnswerBytes) o.answer.resize(kMaxAnswerBytes);

  // Cancelling is asked for only when the turn may still be running on the server: after a timeout
  // or a failed send.
  NavbenchEndSession(ctx, client, sid, timed_out || !sent);
  o.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  release_r();
  release_q();
  return o;
}

}  // namespace kiv::navbench
