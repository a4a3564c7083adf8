// The rolling summary: the turns that fall below the context cutoff are folded, chunk by chunk,
// into a digest written by the model bound to the "cheap" alias; and the pressure pass of every
// iteration, which moves the cutoff when a request no longer fits the model's usable window.
#include <fmt/format.h>

#include "agent/service.h"
#include "agent/turn_run.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "db/core/db.h"
#include "db/transcript/apilog.h"
#include "db/transcript/messages.h"
#include "db/transcript/repair.h"
#include "llm/errors.h"

namespace kiv::agent {
namespace {

// Calls models through an alias, and uses that to keep a digest of the turns a session drops.
// summarizeCutoff renders the messages between the stored boundary and the new cutoff as lines,
// summarizerChunks packs them, and each chunk goes through CallAliasAnswer together with the
// digest so far. CallAliasAnswer resolves the alias, retries transient failures and logs the
// traffic under the session. pressureSummary works from the other end: it compares the request's
// estimate with the usable window, moves the cutoff and rebuilds the messages.
constexpr std::string_view kSummarizerInstruction =
    "You write the rolling summary of a coding-agent session whose context window has filled. The "
    "digest you write stands in for the turns being removed; the session must be able to continue "
    "from it without them. Keep the task and its current state, the decisions taken and their "
    "reasons, every file read or changed with its exact path, the facts learned, the open threads "
    "and what was about to happen next. Tool results in the transcript are already digests; where a "
    "result matters, keep its \"tool_output id\" pointer, since the full output can be fetched "
    "verbatim later. Never invent facts. Fold the digest so far into the new one rather than "
    "restating it. Answer with the digest text only.";

// True for a byte that begins a UTF-8 character. Continuation bytes have the form 10xxxxxx: in the
// pair C3 A9, C3 masks to C0 and starts a character, while A9 masks to 80 and does not.
bool startsChar(unsigned char c) { return (c & 0xC0) != 0x80; }

}  // namespace

std::string toolCallNames(const std::string& text) {
  auto calls = llm::DecodeToolCalls(text);
  // Text that does not decode as tool calls gives an empty string, and the caller then leaves the
  // names off the line.
  if (!calls) return "";
  std::string out;
  for (const auto& c : *calls) {
    if (c.function.name.empty()) continue;
    if (!out.empty()) out += ", ";
    out += c.function.name;
  }
  return out;
}

// Packs lines, joined by newlines, into chunks of about limit bytes without reordering them. With
// a limit of 10, "aaaa" and "bbbb" share a chunk at 4+1+4=9 bytes; adding "cccc" would make 14, so
// it starts the next one.
std::vector<std::string> summarizerChunks(const std::vector<std::string>& lines, size_t limit) {
  std::vector<std::string> chunks;
  std::string cur;  // the current chunk, already joined
  // Tells an empty first line from no line at all, which cur.empty() cannot do, so that the
  // newline after an empty line is kept.
  bool has = false;
  auto emit = [&] {
    if (!cur.empty()) chunks.push_back(std::move(cur));
    cur.clear();
    has = false;
  };
  for (const auto& full : lines) {
    std::string_view line = full;
    if (line.size() > limit) {
      // What has been gathered so far goes out first; otherwise the pieces of the long line would
      // overtake the lines before it.
      emit();
      while (line.size() > limit) {
        // The cut steps back until the byte after it starts a character, so no piece ends in half
        // of one. line[cut] is in range because the line is longer than limit.
        size_t cut = limit;
        while (cut > 0 && !startsChar(static_cast<unsigned char>(line[cut]))) --cut;
        // The first character alone is wider than limit. Taking it whole exceeds the limit but
        // guarantees progress; a cut of zero would loop forever.
        if (cut == 0) {
          cut = 1;
          while (cut < line.size() && !startsChar(static_cast<unsigned char>(line[cut]))) ++cut;
        }
        chunks.emplace_back(line.substr(0, cut));
        line.remove_prefix(cut);
      }
    }
    // The 1 is the joining newline. The tail of a split line passes through here as well, so it
    // can share a chunk with the lines that follow.
    if (!cur.empty() && cur.size() + 1 + line.size() > limit) emit();
    if (has) cur += '\n';
    cur += line;
    has = true;
  }
  emit();
  return chunks;
}

std::string summarizerTask(const std::string& digest, const std::string& chunk) {
  std::string out;
  if (!digest.empty()) out += "## Digest so far (covers the turns before these)\n\n" + digest + "\n\n";
  out += "## Transcript being dropped\n\n" + chunk;
  return out;
}

std::string aliasOriginJSON(const std::string& alias, const std::string& provider, const std::string& model) {
  try {
    json::Value v = json::Value::object();
    v["alias"] = alias;
    v["model"] = model;
    v["provider"] = provider;
    return json::Encode(v);
  } catch (const std::exception&) {
    // The origin only labels log rows, so a value that cannot be encoded costs the label and not
    // the call.
    return "";
  }
}

// Passes on the text alone. A caller that must notice an answer cut at the token cap needs
// CallAliasAnswer, which also returns finish_reason and the cap used.
Result<std::string> CallAlias(Service& s, const Context& ctx, int64_t session_id, const std::string& alias,
                              llm::ChatRequest req) {
  auto a = CallAliasAnswer(s, ctx, session_id, alias, std::move(req));
  if (!a) return Fail(a.error());
  return std::move(a->text);
}

Result<AliasAnswer> CallAliasAnswer(Service& s, const Context& ctx, int64_t session_id, const std::string& alias,
                                    llm::ChatRequest req, int64_t room) {
  // Model, effort and cap are overwritten from the binding below, so a request that sets them is
  // refused rather than silently changed.
  if (!req.model.empty() || !req.effort.empty() || req.max_tokens != 0 || !req.tools.empty() ||
      !req.session_key.empty() || !req.session_header.empty()) {
    return Fail(Errorf("alias {}: a one-shot call carries messages only; the alias binding decides model, effort and "
                       "token cap, and it cannot run tools",
                       Quote(alias)));
  }
  if (req.messages.empty()) return Fail(Errorf("alias {}: a one-shot call carries at least one message", Quote(alias)));
  auto model = s.resolveAliasModel(ctx, alias);
  if (!model) {
    if (As<UnboundAliasError>(model.error())) return Fail(Errorf("no model is bound to alias {}", Quote(alias)));
    return Fail(model.error());
  }
  auto client = s.provider(model->ProviderName);
  if (!client) {
    return Fail(Errorf("alias {} is bound to {}/{}, whose provider {} has no client on this server", Quote(alias),
                       model->ProviderName, model->Name, Quote(model->ProviderName)));
  }
  req.model = model->Name;
  req.effort = model->ReasoningEffort;
  req.max_tokens = model->MaxOutputTokens;
  // room multiplies the model's cap for this call only: 4096 with a room of 2 asks for 8192. A cap
  // of zero is left at zero.
  if (room > 1 && req.max_tokens > 0) req.max_tokens *= room;
  const std::string origin = aliasOriginJSON(alias, model->ProviderName, model->Name);
  // Log writes use a context that outlives cancellation, so a call that was cancelled still leaves
  // its request and response on record.
  const Context keep = Context::WithoutCancel(ctx);

  // The wire state shared by the attempts: the first request body is logged once, and a failed
  // attempt pins it.
  bool logged = false;
  int64_t req_row = 0;
  std::optional<llm::Headers> headers;
  req.on_headers = [&](const llm::Headers& h) { headers = h; };
  auto note = [&](const Result<db::APILogAppend>& r) {
    if (!r) {
      s.log().Error("append api log", {{"session", session_id}, {"err", r.error()}});
    } else if (r->PruneErr) {
      s.log().Error("prune api log", {{"session", session_id}, {"err", *r->PruneErr}});
    }
  };
  WireCallback on_wire = [&](std::string_view body) {
    if (logged) return;
    // Set before the size check, so a body too large to log is passed over once and for all.
    // req_row then stays 0 and the failure path has no request to pin.
    logged = true;
    if (static_cast<int64_t>(body.size()) > db::MaxAPILogBytesPerSession) return;
    auto r = db::AppendAPILogOrigin(s.DB, keep, session_id, "request", body, wireHeadersJSON(headers), origin);
    note(r);
    if (r) req_row = r->ID;
  };
  const auto failed = [&](const std::string& provider_model, const Error& err) {
    return Fail(WrapText(fmt::format("alias {} is bound to {}: {}", Quote(alias), provider_model, err.message()), err));
  };
  const std::string bound = model->ProviderName + "/" + model->Name;

  for (int attempt = 1;; ++attempt) {
    ChatOutcome out = client->Chat(ctx, req, {}, on_wire);
    // No message keeps an alias call's answer: its usage is recorded apart, failed attempts too.
    if (out.result) recordUnkeptCall(s, ctx, session_id, *model, *out.result, "alias " + alias);
    if (out.ok()) {
      if (out.result && !out.result->raw.empty()) {
        note(db::AppendAPILogOrigin(s.DB, keep, session_id, "response", out.result->raw, "", origin));
      } else {
        note(db::AppendAPILogPinnedOrigin(s.DB, keep, session_id, "response", "error: empty response", origin));
      }
      // A reply of nothing but whitespace is an error and is not retried, so callers can rely on
      // getting visible text.
      if (out.result && !TrimSpace(out.result->content).empty()) {
        s.ObservedFingerprints().Observe(model->ProviderName, model->Name, out.result->served_model_name,
                                         out.result->fingerprint, NowMs());
        return AliasAnswer{std::move(out.result->content), out.result->finish_reason, bound, req.max_tokens};
      }
      return Fail(Errorf("alias {} is bound to {}, which returned no text", Quote(alias), bound));
    }
    const Error err = *out.error;
    // The row is that of the first attempt's body, whichever attempt failed, because later bodies
    // are not logged.
    if (req_row > 0) {
      if (auto st = db::PinAPILogEntry(s.DB, keep, session_id, req_row); !st) {
        s.log().Error("pin api log request", {{"session", session_id}, {"err", st.error()}});
      }
    }
    note(db::AppendAPILogPinnedOrigin(s.DB, keep, session_id, "response", failedResponsePayload(out), origin));
    // Attempts count from 1, so a transient failure is retried after attempts 1 to 5 and the sixth
    // is final: six calls at most. Cancellation and an expired deadline end the loop even if the
    // error would count as transient.
    if (!llm::Transient(err) || attempt > 5 || ctx.Done() || Is(err, Canceled) || Is(err, DeadlineExceeded)) {
      return failed(bound, err);
    }
    DefaultLogger()->Warn("alias call failed; retrying",
                          {{"session", session_id}, {"alias", alias}, {"attempt", attempt}, {"err", err}});
    const auto delay = retryDelay(attempt, err);
    // When the wait is cut short, the caller gets the provider's error, which says more than the
    // interruption. The check below does the same where there was no delay to sleep through.
    if (delay.count() > 0 && !ctx.Sleep(delay)) return failed(bound, err);
    if (ctx.Done()) return failed(bound, err);
  }
}

Status summarizeCutoff(Service& s, const Context& ctx, int64_t session_id, int64_t new_cutoff) {
  if (new_cutoff <= 0) return {};
  auto rec = db::GetSessionSummary(s.DB, ctx, session_id);
  if (!rec) return Fail(rec.error());
  // The summary already reaches this cutoff, so a repeated call returns without asking the model.
  if (rec->Boundary >= new_cutoff) return {};
  auto stored = db::ListMessages(s.DB, ctx, session_id);
  if (!stored) return Fail(stored.error());
  const int64_t opener = transcriptTurnOpener(*stored);

  std::vector<std::string> lines;
  for (const auto& m : *stored) {
    // The range is half open: with a boundary of 40 and a cutoff of 70, ids 40 to 69 are folded
    // and 70 stays out. The opener is skipped even when it falls inside.
    if (m.ID < rec->Boundary || m.ID >= new_cutoff || m.ID == opener) continue;
    if (m.Role == "user") {
      lines.push_back("user: " + m.Content);
    } else if (m.Role == "assistant") {
      std::string line = "assistant: " + m.Content;
      if (auto names = toolCallNames(m.ToolCalls); !names.empty()) line += " (tool calls: " + names + ")";
      lines.push_back(std::move(line));
    } else if (m.Role == "tool") {
      lines.push_back(fmt::format("tool result (call {}): {}", m.ToolCallID, m.Content));
    }
  }
  auto store = [&](const std::string& text) -> Status {
    return db::SetSessionSummary(s.DB, ctx, session_id, new_cutoff, text);
  };
  // With nothing to fold, an existing summary is stored again unchanged so that its boundary still
  // advances; with no summary either, nothing is written.
  if (lines.empty()) {
    if (rec->Summary.empty()) return {};
    return store(rec->Summary);
  }
  // Each chunk's answer becomes the digest handed to the next, so the chunks must run in order.
  // The store comes only after the last one, and a failure midway leaves the earlier summary and
  // boundary untouched.
  std::string digest = rec->Summary;
  for (const auto& chunk : summarizerChunks(lines, summarizerPrefixCap)) {
    llm::ChatRequest req;
    req.messages.push_back(llm::Message{.role = "system", .content = std::string(kSummarizerInstruction)});
    req.messages.push_back(llm::Message{.role = "user", .content = summarizerTask(digest, chunk)});
    // req is passed by copy, so it still carries messages only and can be sent again below;
    // CallAliasAnswer would refuse one with the model already filled in.
    auto answer = CallAliasAnswer(s, ctx, session_id, "cheap", req);
    if (!answer) return Fail(answer.error());
    // Without a cap there is nothing to double, so a cut answer then goes straight to the error
    // below.
    if (answer->finish_reason == "length" && answer->max_tokens > 0) {
      // A digest cut at the output cap would stand for the dropped turns as if whole: once more
      // with twice the room.
      answer = CallAliasAnswer(s, ctx, session_id, "cheap", req, 2);
      if (!answer) return Fail(answer.error());
    }
    if (answer->finish_reason == "length") {
      // Not stored: the summary keeps its boundary, and the next pass folds these turns again.
      return Fail(Errorf(
          "the rolling summary by {} (alias \"cheap\") was cut at its output cap, so it is not kept and the next "
          "pass folds these turns again; kiv-agent model max-tokens {} <tokens> raises the cap",
          answer->bound, answer->bound));
    }
    digest = std::string(TrimSpace(answer->text));
  }
  return store(digest);
}

Result<std::vector<llm::Message>> TurnRun::pressureSummary(const Context& ctx, std::vector<llm::Message> messages) {
  // Once stalled, later calls return the messages as they came, which avoids repeating a search
  // that has already failed to make room.
  if (prep.window <= 0 || pressureStalled) return messages;
  const int64_t est = anchoredEst();
  // An estimate equal to the window already counts as pressure.
  if (est < prep.window) return messages;
  const int64_t before = prep.sess.ContextCutoff;
  auto moved = advanceContextCutoff(s, ctx, sessionID, before, prep.window, est, prep.model.ReasoningRoundtrip);
  if (!moved) return Fail(moved.error());
  // An unmoved cutoff means no cut was found. The turn is not failed for it: the request goes out
  // as it is.
  if (*moved == before) {
    pressureStalled = true;
    s.log().Warn("headroom pressure: no cut point frees the usable window; the request ships over it",
                 {{"session", sessionID}, {"est", est}, {"usable_context", prep.window}, {"cutoff", before}});
    return messages;
  }
  // The next pass starts from this value, so it must be set even if the rebuild below fails.
  prep.sess.ContextCutoff = *moved;
  auto rebuilt = hb->build(ctx, *moved);
  if (!rebuilt) return Fail(rebuilt.error());
  // The estimate is taken anew from the rebuilt request, since the old figure still counted the
  // messages now dropped.
  pureEst = estimateRequestTokens(*rebuilt, prep.defs);
  const int64_t after = anchoredEst();
  if (after < prep.window) {
    s.log().Info("summary pass from headroom pressure: the cutoff advances summary-covered",
                 {{"session", sessionID}, {"est", est}, {"usable_context", prep.window}, {"cutoff", *moved}});
  } else {
    // The shorter request is still returned; only further attempts to shrink it are given up.
    pressureStalled = true;
    s.log().Warn("headroom pressure: the deepest legal cut leaves the request over the usable window",
                 {{"session", sessionID}, {"est", after}, {"usable_context", prep.window}, {"cutoff", *moved}});
  }
  return std::move(*rebuilt);
}

}  // namespace kiv::agent
