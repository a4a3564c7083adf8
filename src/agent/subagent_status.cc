// The subagent verbs that read and address children: status, output (a bounded window of a
// child's transcript) and send, with the child look-ups the other verbs share.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "agent/service.h"
#include "agent/subagents.h"
#include "agent/tools.h"
#include "base/format.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "db/transcript/toolcalls.h"
#include "db/work/activities.h"
#include "db/work/notices.h"
#include "db/work/usage.h"

namespace kiv::agent {

namespace {

// Local time of day, 24-hour.
std::string clockText(int64_t unix_ms) {
  std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so concurrent calls share no static buffer. It returns
  // null when the year does not fit, and a placeholder then keeps the rest of the report readable.
  if (localtime_r(&t, &tm) == nullptr) return "??:??:??";
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string secondsText(int64_t ms) {
  // Rounds half away from zero. Integer division truncates toward zero, so negatives are negated
  // first to mirror the positive case: 1499 gives 1, 1500 gives 2 and -1500 gives -2, where adding
  // 500 directly to -1500 would give -1.
  int64_t secs = ms >= 0 ? (ms + 500) / 1000 : -((-ms + 500) / 1000);
  return DurationText(std::chrono::seconds(secs));
}

// ---- children ----

Error notLiveError(const std::string& state) { return Error("subagent is not live (state " + state + ")"); }

// Resolves a child argument into sessions and enforces ownership on the way. A child_id of 0 lists
// the direct children, possibly none; any other id yields exactly one session or an error, so a
// grandchild or a stranger's session is refused.
Result<std::vector<db::Session>> subagentChildren(Service& s, const Context& ctx, int64_t session_id,
                                                  int64_t child_id) {
  if (child_id == 0) return db::ChildrenSessions(s.DB, ctx, session_id);
  auto child = db::GetSession(s.DB, ctx, child_id);
  if (!child) return Fail(Wrap(fmt::format("session {}", child_id), child.error()));
  // A session without a parent reads as parent 0 here. The second test keeps a caller id of 0 from
  // matching such a session and claiming it as a child.
  if (child->ParentID.value_or(0) != session_id || session_id == 0) {
    return Fail(Errorf("session {} is not a child of this session", child_id));
  }
  return std::vector<db::Session>{std::move(*child)};
}

// Callers must reject id 0 first: subagentChildren takes 0 to mean all children, which would skip
// the ownership check this function relies on.
Result<db::Activity> liveChildActivity(Service& s, const Context& ctx, int64_t session_id, int64_t child_id) {
  auto children = subagentChildren(s, ctx, session_id, child_id);
  if (!children) return Fail(children.error());
  // The session list served just to prove ownership; the state comes from the activity row, so a
  // child session without one fails here.
  auto act = db::ActivityBySession(s.DB, ctx, child_id);
  if (!act) return Fail(act.error());
  if (!db::IsActivityLive(act->State)) return Fail(notLiveError(act->State));
  return act;
}

// ---- status ----

Result<std::string> subagentStatus(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  // Stays 0 when the caller gives no id, which makes subagentChildren report on the whole set of
  // children.
  int64_t id = 0;
  if (auto st = decodeToolArgs("subagent.status", args, {{"id", &id}}); !st) return Fail(st.error());
  auto children = subagentChildren(s, ctx, session_id, id);
  if (!children) return Fail(children.error());
  if (children->empty()) return std::string("no subagents");
  std::string out;
  for (const auto& child : *children) {
    auto act = db::ActivityBySession(s.DB, ctx, child.ID);
    if (!act) continue;  // not a supervised child: nothing to report
    int64_t now = NowMs();
    std::string state = act->State;
    if (!act->Reason.empty()) state = fmt::format("{} ({})", act->State, act->Reason);
    db::SessionTurnStats stats;
    // A failed stats lookup does not fail the report; the child still gets its line.
    if (auto st = db::SessionStats(s.DB, ctx, child.ID); st) stats = *st;
    // An ended child has no time left to speak of, whatever its deadline says, and its time
    // stopped at its end.
    const bool live = db::IsActivityLive(act->State);
    // A live child whose deadline has passed but which has not been ended yet shows a negative
    // remainder, which secondsText handles: 1500 ms past the deadline rounds to -2 seconds.
    const std::string remaining = live ? fmt::format(", {} remaining", secondsText(act->DeadlineAt - now)) : "";
    // Elapsed time runs to now for a live child and stops at the finish time for an ended one,
    // falling back to now if no finish time was stored.
    const int64_t until = live ? now : act->FinishedAt.value_or(now);
    out += fmt::format("subagent {} {} — {}, alias {}, {} elapsed{}, {} turns, {} tokens, deadline {}", child.ID,
                       Quote(child.Title.empty() ? "-" : child.Title), state, child.Alias.empty() ? "-" : child.Alias,
                       secondsText(until - act->CreatedAt), remaining, stats.turns, stats.tokens,
                       clockText(act->DeadlineAt));
    // Unlike the stats and extension lookups, a failure to read the last error ends the whole
    // report with that error.
    if (act->State == "failed" || act->State == "unstarted") {
      auto last = lastErrorRecord(s, ctx, child.ID);
      if (!last) return Fail(last.error());
      if (!last->empty()) out += "\n  last error: " + cutLastError(*last);
    }
    if (auto ext = db::ActivityExtensions(s.DB, ctx, act->ID); ext && !ext->empty()) {
      out += "\n  extensions:";
      for (const auto& e : *ext) {
        // The figure is the granted span stored by subagentExtend, measured from the moment of the
        // extension. A child with 9m51s left that is given 10m is listed with the full ten
        // minutes, though its deadline moved by 9 seconds.
        out += fmt::format("\n    +{} by session {} at {}: {}", secondsText(e.DurationMs), e.BySession,
                           clockText(e.CreatedAt), e.Reason.empty() ? "-" : e.Reason);
      }
    }
    out += '\n';
  }
  // Drops the newline after the last child. The guard matters when each child was skipped for want
  // of an activity, since pop_back on an empty string is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

// ---- output ----

std::string encodeWindowMsg(const subagentOutputMsg& msg) {
  json::Value m = json::Value::object();
  m["id"] = msg.id;
  m["role"] = msg.role;
  m["content"] = msg.content;
  // Left out when empty, so messages without tool calls use none of the window's room for the key.
  if (!msg.tool_calls.empty()) m["tool_calls"] = msg.tool_calls;
  return json::Encode(m);
}

// The separators carry no spaces, and fitSubagentWindow counts one byte per comma and two for the
// brackets. A change to this layout must be matched in that arithmetic.
std::string encodeWindowDoc(const subagentWindowDoc& doc) {
  // Written by hand around the messages so each is encoded once, exactly as fitSubagentWindow
  // measures it.
  std::string out = fmt::format("{{\"from\":{},\"next\":{},\"truncated\":{},\"messages\":[", doc.from, doc.next,
                                doc.truncated ? "true" : "false");
  for (size_t i = 0; i < doc.messages.size(); ++i) {
    if (i > 0) out += ',';
    out += encodeWindowMsg(doc.messages[i]);
  }
  out += "]}";
  return out;
}

// Keeps the longest run of leading messages whose encoded document fits in room bytes. The first
// message is kept even if it is too large, so the caller must test that one beforehand.
subagentWindowDoc fitSubagentWindow(const subagentWindowDoc& doc, int64_t room) {
  // The envelope is measured with the last id as next, because the final value is not known until
  // the cut is made and a longer number takes more bytes.
  int64_t last = doc.messages.empty() ? doc.from : doc.messages.back().id;
  subagentWindowDoc probe{doc.from, last, false, {}};
  int64_t overhead = static_cast<int64_t>(encodeWindowDoc(probe).size());
  probe.truncated = true;
  // Takes the longer of the two truncated spellings, since the loop may still flip the flag. The 2
  // subtracted is the empty brackets, which array counts instead.
  overhead = std::max(overhead, static_cast<int64_t>(encodeWindowDoc(probe).size())) - 2;
  subagentWindowDoc out{doc.from, doc.from, doc.truncated, {}};
  int64_t array = 2;
  for (size_t i = 0; i < doc.messages.size(); ++i) {
    // Sized as a one-element array, brackets included; the sums below take those 2 bytes off
    // again.
    int64_t size = static_cast<int64_t>(encodeWindowMsg(doc.messages[i]).size()) + 2;
    // The -1 is the two brackets removed and one comma added. With overhead 40, room 100 and two
    // 30-byte messages, array is 32 after the first and size is 32, so 40 + 32 + 32 - 1 = 103 and
    // the second is dropped.
    if (i > 0 && overhead + array + size - 1 > room) {
      out.truncated = true;
      break;
    }
    out.messages.push_back(doc.messages[i]);
    array += size - 2 + (i > 0 ? 1 : 0);
  }
  // Moves next back to the last kept message, so paging from it picks up what was cut. With no
  // messages it stays at from.
  if (!out.messages.empty()) out.next = out.messages.back().id;
  return out;
}

Result<std::string> subagentOutput(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  int64_t id = 0, from = 0, max = 0;
  if (auto st = decodeToolArgs("subagent.output", args, {{"id", &id}, {"from", &from}, {"max", &max}}); !st) {
    return Fail(st.error());
  }
  if (id == 0) return Fail(Error("subagent.output: id is required"));
  if (auto children = subagentChildren(s, ctx, session_id, id); !children) return Fail(children.error());
  // A missing, zero or negative max means the default size rather than an error.
  if (max <= 0) max = kSubagentOutputDefaultMax;
  // The bound is weighed against the max asked for, before the 1 MiB cap: a max far beyond what
  // any read may take is refused, not quietly cut.
  auto bound = boundRead(s, ctx, session_id, max);
  if (!bound) return Fail(bound.error());
  if (bound->refuse) {
    // Two refusals: with some room left the caller is told a size that would work, with none it is
    // told why no read can.
    if (bound->room > 0) {
      return Fail(Errorf(
          "subagent.output: max {} is more than twice this read's bound ({} bytes — the headroom this session has "
          "left, capped at a quarter of its usable window). A read that large would be re-sent on every request for "
          "the rest of the session, so ask for at most {} and page with `from` (the returned `next`) for more — or "
          "read the child's work where it belongs, on the pull request",
          max, bound->room, bound->room));
    }
    return Fail(Errorf(
        "subagent.output: this session has no room for a transcript window — its model's usable context is {} "
        "tokens and the prompt the provider last counted was {}, which leaves none of the read's bound. A child's "
        "work belongs on the pull request; reading its transcript is for diagnosing one that went wrong, "
        "once the loop has stopped for it",
        bound->usable, bound->tokensIn));
  }
  // A max up to twice the cap is silently reduced below, and beyond that it is refused. With the 1
  // MiB cap, 2 MiB is cut to 1 MiB and one byte more is an error.
  if (max > 2 * kSubagentOutputMaxMax) {
    return Fail(Errorf(
        "subagent.output: max {} is more than twice the largest read ({} bytes). Ask for at most {} and page with "
        "`from` (the returned `next`) for more — or read the child's work where it belongs, on the pull request",
        max, kSubagentOutputMaxMax, kSubagentOutputMaxMax));
  }
  const int64_t limit = std::min(bound->limit, kSubagentOutputMaxMax);
  auto window = db::SessionMessagesWindow(s.DB, ctx, id, from, limit);
  if (!window) return Fail(window.error());
  subagentWindowDoc doc{from, window->Next, window->Truncated, {}};
  for (const auto& m : window->Messages) doc.messages.push_back({m.ID, m.Role, m.Content, m.ToolCalls});
  // Must run before the fit, which would let an oversized first message through. Failing here
  // names the id to page past, so the caller does not get stuck on it.
  if (bound->room > 0 && !doc.messages.empty()) {
    subagentWindowDoc first{from, doc.messages[0].id, true, {doc.messages[0]}};
    int64_t size = static_cast<int64_t>(encodeWindowDoc(first).size());
    if (size > bound->room) {
      return Fail(Errorf(
          "subagent.output: message {} lands as {} bytes in this session's transcript, over this read's bound of {} "
          "— a payload embedded in the served document is re-escaped, so one message this size is more than the "
          "window can carry, and a window cannot split a message. Page past it with `from` {} to read what follows, "
          "ask the child for a summary instead, or read the pull request the work belongs on",
          doc.messages[0].id, size, bound->room, doc.messages[0].id));
    }
  }
  // The store's window was limited before encoding; this second cut holds the encoded document,
  // with its escapes and keys, to the room.
  if (bound->room > 0) doc = fitSubagentWindow(doc, bound->room);
  return encodeWindowDoc(doc);
}

// ---- send ----

Result<std::string> subagentSend(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  int64_t id = 0;
  std::string text;
  if (auto st = decodeToolArgs("subagent.send", args, {{"id", &id}, {"text", &text}}); !st) return Fail(st.error());
  if (id == 0 || text.empty()) return Fail(Error("subagent.send: id and text are required"));
  auto act = liveChildActivity(s, ctx, session_id, id);
  if (!act) return Fail(act.error());
  // Past its deadline a child reads nothing more, though the supervisor's pass may not have
  // ended it yet: it is timed out now, and the text is refused rather than left unread.
  if (NowMs() >= act->DeadlineAt) {
    (void)subagentDeadlinePassed(s, ctx, id);
    // The send is refused whether or not the call above managed to end the child, so no notice is
    // stored past the deadline.
    return Fail(Errorf("subagent {} reached its deadline {} ago and is timed out: it reads nothing more, this text "
                       "included (extend a child before its deadline to keep it going)",
                       id, secondsText(NowMs() - act->DeadlineAt)));
  }
  db::Notice n;
  n.SessionID = id;
  // askParent also consumes this kind when it finds no input notice, which is how a plain send can
  // answer a blocked child.
  n.Kind = "steer";
  n.ActivityID = act->ID;
  n.Body = text;
  // Stored before the wake, so a child woken by it can find the notice.
  if (auto added = db::AddNotice(s.DB, ctx, n); !added) return Fail(added.error());
  if (s.Wake) s.Wake(id);
  // From here on just the wording of the answer is at stake: the notice is already stored, and a
  // failed lookup falls through to the ordinary replies.
  if (auto pending = db::PendingAskParent(s.DB, ctx, id); pending && *pending) {
    return fmt::format("sent to subagent {} — it is blocked in ask_parent, so this is the reply it is waiting for", id);
  }
  // Without this hook the turn's state is unknown, so the reply covers both cases.
  if (!s.TurnRunning) {
    return fmt::format(
        "held for subagent {} — it will read this at its next model-iteration boundary if its turn is running, else "
        "when its next turn begins",
        id);
  }
  if (s.TurnRunning(id)) {
    return fmt::format(
        "sent to subagent {} — its turn is running, so it will read this at its next model-iteration boundary, "
        "after the tool call it is in",
        id);
  }
  return fmt::format("queued for subagent {} — its turn is not running, so it will read this when its next turn begins",
                     id);
}

}  // namespace kiv::agent
