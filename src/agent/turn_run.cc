// One turn of one session: preparing it, the iteration loop, the model call with its retries
// and API log, and what is stored from each answer.
#include "agent/turn_run.h"

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/subagents.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/transcript/apilog.h"
#include "db/transcript/elision.h"
#include "db/transcript/repair.h"
#include "db/transcript/sessions.h"
#include "db/transcript/toolcalls.h"
#include "llm/errors.h"

namespace kiv::agent {
namespace {

// The skill scanner of a turn: the runner itself when it scans, else one that says it cannot.
class FailScanner : public SkillScanner {
 public:
  explicit FailScanner(std::string text) : text_(std::move(text)) {}
  Result<toolhost::SkillScanResult> ScanSkills(const Context&, const toolhost::SkillScanParams&) override {
    return Fail(Error(text_));
  }

 private:
  std::string text_;
};

// Tells the user, once an answer that comes whole (not streamed) has been awaited for a while,
// that the call still waits and for how long at most. Its one thread lives as long as the object,
// which lives as long as the call; while the call waits, nothing else of the turn emits.
class WholeAnswerNotice {
 public:
  WholeAnswerNotice(const EventFunc& emit, std::chrono::nanoseconds bound)
      : thread_([this, &emit, bound](std::stop_token st) {
          std::unique_lock lk(mu_);
          cv_.wait_for(lk, st, wholeAnswerNoticeAfter, [] { return false; });
          if (st.stop_requested()) return;
          lk.unlock();
          Event e;
          e.Kind = EventKind::kWait;
          e.WaitBound = std::chrono::duration_cast<std::chrono::milliseconds>(bound);
          e.Text = fmt::format(
              "waiting for the model's answer: with tools offered this provider sends it whole, not streamed, so "
              "nothing shows until it is done (at most {})",
              DurationText(bound));
          emit(e);
        }) {}

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: started once what it uses exists, and stopped and joined first
};

}  // namespace

std::chrono::nanoseconds wholeAnswerNoticeAfter = std::chrono::seconds(20);

namespace {
// How a model client's error names the command that raises the output cap.
constexpr std::string_view kCapCommandPlaceholder = "kiv-agent model max-tokens <provider>/<model> <tokens>";
}  // namespace

// ---- retries ----

std::chrono::nanoseconds defaultProviderRetryDelay(int attempt) {
  using std::chrono::nanoseconds;
  if (attempt <= 1) return nanoseconds(0);
  const int exp = attempt - 2;
  const nanoseconds cap = maxRetryAfterDelay;
  if (exp >= 64) return nanoseconds(0);
  // Past a few doublings the value is over the cap anyway; stop before the count overflows.
  nanoseconds d = exp >= 10 ? cap * 2 : nanoseconds(providerRetryBase) * (int64_t{1} << exp);
  const int64_t j = d.count() / 5;
  if (j > 0) {
    static std::mutex mu;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard lk(mu);
    std::uniform_int_distribution<int64_t> dist(0, 2 * j);
    d = nanoseconds(d.count() - j + dist(rng));
  }
  return std::min(d, cap);
}

std::function<std::chrono::nanoseconds(int attempt)> providerRetryDelay = defaultProviderRetryDelay;

std::chrono::nanoseconds retryDelay(int attempt, const Error& err) {
  if (const auto* st = As<llm::StatusError>(err); st && st->retry_after.count() > 0) {
    return std::min<std::chrono::nanoseconds>(st->retry_after, maxRetryAfterDelay);
  }
  return providerRetryDelay(attempt);
}

std::string wireHeadersJSON(const std::optional<llm::Headers>& headers) {
  if (!headers || headers->empty()) return "";
  json::Sorted obj = json::Sorted::object();
  for (const auto& [name, values] : *headers) obj[name] = values;
  return json::Encode(obj);
}

std::string failedResponsePayload(const ChatOutcome& out) {
  std::string payload = "error: " + (out.error ? out.error->message() : std::string("no error text"));
  if (out.result && !out.result->raw.empty() && !(out.error && As<llm::StatusError>(*out.error) != nullptr)) {
    payload += "\n" + out.result->raw;
  }
  return payload;
}

int64_t Service::appendWireRequest(const Context& ctx, int64_t session_id, std::string_view body,
                                   std::string_view headers) {
  auto r = db::AppendAPILogHeaders(DB, ctx, session_id, "request", body, headers);
  if (!r) {
    log().Error("append api log request", {{"session", session_id}, {"err", r.error()}});
    return 0;
  }
  if (r->PruneErr) log().Error("prune api log", {{"session", session_id}, {"err", *r->PruneErr}});
  return r->ID;
}

ChatOutcome Service::chatWithRetry(const Context& ctx, int64_t session_id, const db::Model& model, Provider& client,
                                   std::vector<llm::Message>& messages, const std::vector<llm::Tool>& tools,
                                   const TextCallback& on_text, const EventFunc& emit,
                                   std::shared_ptr<const llm::WireMessages> wire) {
  // The wire state of this call, shared by its attempts: only the first HTTP request is logged,
  // and every failed attempt pins that one row.
  bool request_logged = false;
  int64_t request_row = 0;
  std::optional<llm::Headers> last_headers;
  llm::HeaderObserver on_headers = [&](const llm::Headers& h) { last_headers = h; };
  WireCallback on_wire = [&](std::string_view body) {
    if (request_logged) return;
    request_logged = true;
    request_row = appendWireRequest(ctx, session_id, body, wireHeadersJSON(last_headers));
  };
  const auto hdr = sessionHeaders(ctx, session_id, model.ProviderName);
  const Context keep = Context::WithoutCancel(ctx);

  auto logged = [&](const Result<db::APILogAppend>& r, const char* what) {
    if (!r) {
      log().Error(what, {{"session", session_id}, {"err", r.error()}});
    } else if (r->PruneErr) {
      log().Error("prune api log", {{"session", session_id}, {"err", *r->PruneErr}});
    }
  };

  for (int attempt = 1;; ++attempt) {
    // A drain lets running work end, but starts no new model call, a retry included.
    if (Draining && Draining()) {
      ChatOutcome stopped;
      stopped.error = Error(ErrDraining);
      return stopped;
    }
    llm::ChatRequest req;
    req.model = model.Name;
    req.effort = model.ReasoningEffort;
    req.max_tokens = model.MaxOutputTokens;
    req.messages = std::move(messages);  // back below: a whole session's history is not copied per attempt
    req.wire_messages = wire;
    req.tools = tools;
    req.session_key = hdr.key;
    req.session_header = hdr.header;
    req.on_headers = on_headers;

    ChatOutcome out;
    {
      std::optional<WholeAnswerNotice> notice;
      if (const auto bound = client.WholeAnswerBound(req); bound.count() > 0 && emit) notice.emplace(emit, bound);
      out = client.Chat(ctx, req, on_text, on_wire);
    }
    messages = std::move(req.messages);
    if (out.ok()) {
      if (out.result) {
        if (!out.result->raw.empty()) {
          logged(db::AppendAPILog(DB, keep, session_id, "response", out.result->raw), "append api log response");
        } else {
          logged(db::AppendAPILogPinned(DB, keep, session_id, "response", "error: empty response"),
                 "append api log response");
        }
      }
      if (attempt > 1) DefaultLogger()->Info("llm call recovered", {{"session", session_id}, {"attempts", attempt}});
      if (out.result) {
        fingerprints_->Observe(model.ProviderName, model.Name, out.result->served_model_name,
                               out.result->fingerprint, NowMs());
      }
      return out;
    }

    const Error err = *out.error;
    // An answer that failed may still have been billed (one cut at max_tokens inside a tool call).
    // One the turn's stop cut while it streamed is the turn's to keep, billed on its message; a
    // partial answer handed back is one no row counts yet.
    const bool stopped_answer = ctx.Done() && out.result && out.result->partial && !out.result->content.empty();
    const bool retry = llm::Transient(err) && attempt <= MaxProviderRetries && !ctx.Done();
    if (out.result && !stopped_answer) {
      // An attempt the turn repeats is not the turn's failure: the profile tells the two apart.
      recordUnkeptCall(*this, ctx, session_id, model, *out.result, retry ? "retried turn call" : "failed turn call");
      out.result->partial = false;
    }
    if (ctx.Done() && request_logged && !stopped_answer &&
        (!out.result || (out.result->tokens_in <= 0 && out.result->tokens_out <= 0 && out.result->cost <= 0))) {
      // Stopped before the provider said what it counted (a whole answer awaited, a stream not yet
      // begun): it billed the request all the same, so the estimate of what was sent is.
      llm::Result sent;
      sent.tokens_in = estimateRequestTokens(messages, tools);
      recordUnkeptCall(*this, ctx, session_id, model, sent, "stopped turn call");
    }
    if (request_logged && request_row > 0) {
      if (auto st = db::PinAPILogEntry(DB, keep, session_id, request_row); !st) {
        log().Error("pin api log request", {{"session", session_id}, {"err", st.error()}});
      }
    }
    logged(db::AppendAPILogPinned(DB, keep, session_id, "response", failedResponsePayload(out)),
           "append pinned api log");
    if (!retry) {
      if (attempt > 1) {
        DefaultLogger()->Warn("llm call failed", {{"session", session_id}, {"attempts", attempt}, {"err", err}});
      }
      return out;
    }
    const auto delay = retryDelay(attempt, err);
    Event e;
    e.Kind = EventKind::kRetry;
    e.RetryAttempt = attempt;
    e.RetryDelay = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
    e.RetryCause = err.message();
    if (emit) emit(e);
    DefaultLogger()->Warn("llm call failed; retrying", {{"session", session_id},
                                                        {"attempt", attempt},
                                                        {"of", MaxProviderRetries},
                                                        {"err", err}});
    // A cancelled turn ends the wait at once and reports the provider's error, not the
    // cancellation.
    if (delay.count() > 0 && !ctx.Sleep(delay)) return out;
    if (ctx.Done()) return out;
  }
}

// ---- the turn ----

Status TurnRun::begin(const Context& ctx, ToolRunner* runner, bool driven) {
  auto tm = s.resolveTurnModel(ctx, sessionID);
  if (!tm) return Fail(tm.error());
  if (auto r = db::RepairSessionOrphanedToolMessages(s.DB, ctx, sessionID); !r) {
    return Fail(Wrap("repair session", r.error()));
  }
  auto pile = s.recordTurnAttributes(ctx, sessionID, tm->session, driven, runner);
  if (!pile) return Fail(pile.error());

  SkillScanner* scanner = nullptr;
  FailScanner cannot("the runner cannot scan for skills");
  if (runner) {
    scanner = dynamic_cast<SkillScanner*>(runner);
    if (!scanner) scanner = &cannot;
  }
  prep.inv = s.scanSkills(ctx, tm->session, scanner);
  const auto tools = toolsForSession(s, ctx, sessionID, *pile).tools;
  const auto limits = s.turnLimits(ctx, &tm->session);
  auto window = sessionUsableWindow(s, ctx, sessionID);
  if (!window) return Fail(window.error());

  prep.defs = toolDefs(tools);
  prep.sess = std::move(tm->session);
  prep.model = std::move(tm->model);
  prep.prov = std::move(tm->client);
  prep.provRow = std::move(tm->provider_row);
  prep.pile = std::move(*pile);
  prep.budget = limits.budget;
  prep.maxIter = limits.max_iter;
  prep.ceiling = limits.ceiling;
  prep.window = *window;
  // The estimate of this turn's first request starts from the last one the provider measured.
  // The mock's counts are bytes, not tokens: from one turn to the next they would stand for a
  // context that is four times the size.
  if (auto a = prep.provRow.Kind == "mock" ? std::nullopt : s.requestAnchor(sessionID)) {
    measuredIn = a->measured;
    lastRequestEst = a->estimated;
  }
  hb = std::make_unique<HistoryBuilder>(s, sessionID, prep.pile, prep.model.ReasoningRoundtrip,
                                        prep.model.ProviderName, prep.provRow.Kind);
  hb->setSkills(&prep.inv);
  return Ok();
}

Result<db::Message> TurnRun::turn(const Context& ctx, ToolRunner* runner, const TextCallback& on_text,
                                  const HeartbeatFunc& heartbeat) {
  // One steering line per model call: the one taken as an answer ended counts for the next call.
  bool taken = false;
  for (;;) {
    // A stopped turn calls no model any more, nor does a subagent past its deadline, which is
    // timed out here when the supervisor's next pass has not come yet.
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    if (subagentDeadlinePassed(s, ctx, sessionID)) {
      return Fail(Errorf("session {} reached its deadline: it makes no further model call", sessionID));
    }
    if (!std::exchange(taken, false)) {
      if (auto steer = takeSteer(ctx); !steer) return Fail(steer.error());
    }
    elidePass(ctx);
    if (iterations == 0) {
      if (auto st = s.recordStandingBlock(ctx, sessionID); !st) return Fail(st.error());
    }
    auto msgs = hb->build(ctx, prep.sess.ContextCutoff);
    if (!msgs) return Fail(msgs.error());
    pureEst = 0;
    if (prep.budget > 0 || prep.window > 0) pureEst = estimateRequestTokens(*msgs, prep.defs);

    auto stop = gates(ctx);
    if (!stop) return Fail(stop.error());
    if (*stop) {
      done = true;
      phase("idle");
      return std::move(**stop);
    }
    auto send = pressureSummary(ctx, std::move(*msgs));
    if (!send) return Fail(send.error());
    lastRequestEst = pureEst;
    if (prep.ceiling > 0) {
      auto ceiling = checkCostCeiling(s, ctx, sessionID, prep.ceiling, prep.sess);
      if (!ceiling) return Fail(ceiling.error());
      if (*ceiling) {
        done = true;
        phase("idle");
        return std::move(**ceiling);
      }
    }

    // Whether this call's answer reached on_text as it came, or comes whole at the end.
    bool streamed = false;
    TextCallback seen;
    if (on_text) {
      seen = [&](std::string_view t) {
        streamed = true;
        on_text(t);
      };
    }
    auto r = modelCall(ctx, *send, seen, heartbeat);
    hb->keep(std::move(*send));
    // One "llm" in front: the model clients' own errors mostly say it already.
    if (!r) return Fail(r.error().message().starts_with("llm") ? r.error() : Wrap("llm", r.error()));
    if (r->tool_calls.empty()) {
      if (r->finish_reason == "length") {
        // An answer cut at the output cap reads as whole unless it says so, on screen as stored.
        const std::string note = fmt::format(
            "\n\n[cut short: this answer reached the model's output cap; kiv-agent model max-tokens {}/{} <tokens> "
            "raises it]",
            prep.model.ProviderName, prep.model.Name);
        r->content += note;
        if (streamed) on_text(note);
      }
      auto m = finish(ctx, *r);
      if (!m) return m;
      // An answer the provider paused is not the turn's end: the history goes back as it stands
      // and the model goes on from there (the turn's iteration cap bounds how often).
      if (r->finish_reason == llm::kPausedFinish) continue;
      // A line sent while the model wrote this answer was meant for this turn: it goes on with it
      // rather than leave it to a turn that, for a session run by its client, no one starts.
      auto steer = takeSteer(ctx);
      if (!steer) return Fail(steer.error());
      if (*steer) {
        taken = true;
        continue;
      }
      done = true;
      phase("idle");
      return m;
    }
    if (!r->content.empty()) {
      Event e;
      e.Kind = EventKind::kNarration;
      e.Narration = r->content;
      emit(e);
    }
    for (const auto& c : r->tool_calls) callTrack.add(c.function.name, c.function.arguments);
    if (auto st = toolRound(ctx, *r, runner); !st) return Fail(st.error());
  }
}

void TurnRun::epilogue(const Context& ctx, ToolRunner* runner, Result<db::Message>& result) {
  if (ran && result) {
    if (auto st = s.checkLocalCommits(Context::WithoutCancel(ctx), sessionID, runner); !st) {
      result = Fail(st.error());
      done = false;
    }
  }
  if (!result) endOpenCalls(ctx, result.error());
  if (!done) {
    // Cancelled from outside (a stop, a shutdown): the turn did not fail.
    auto cause = ctx.Err();
    const bool drained = !result && Is(result.error(), ErrDraining);
    phase((!cause && Is(cause.error(), Canceled)) || drained ? "stopped" : "error");
  }
}

void TurnRun::endOpenCalls(const Context& ctx, const Error& why) {
  // A stopped or failed turn may leave a call it opened with no end of its own (a server tool
  // whose end could not be written once the turn's context was over): it ends here, its output
  // kept, so no row stays running and the next turn's repair can tell what happened.
  auto cause = ctx.Err();
  const std::string text = !cause && Is(cause.error(), Canceled)
                               ? std::string("cancelled: the turn was stopped while this call ran")
                               : "the turn ended before this call did: " + why.message();
  auto n = db::FailOpenToolCalls(s.DB, Context::WithoutCancel(ctx), sessionID, text);
  if (!n) {
    s.log().Warn("end the tool calls of an ended turn", {{"session", sessionID}, {"err", n.error()}});
  } else if (*n > 0) {
    s.log().Info("ended the tool calls an ended turn left open", {{"session", sessionID}, {"count", *n}});
  }
}

Result<llm::Result> TurnRun::modelCall(const Context& ctx, std::vector<llm::Message>& messages,
                                       const TextCallback& on_text, const HeartbeatFunc& heartbeat) {
  if (!prep.prov) return Fail(Errorf("provider {} has no client on this server", Quote(prep.model.ProviderName)));
  ChatOutcome out =
      s.chatWithRetry(ctx, sessionID, prep.model, *prep.prov, messages, prep.defs, on_text, emit, hb->wireOf(messages));
  if (!out.ok()) {
    if (out.result && out.result->partial) keepStoppedAnswer(ctx, messages, std::move(*out.result));
    // A client does not know the names the model goes by here; the command it suggests does.
    const std::string& text = out.error->message();
    if (const auto at = text.find(kCapCommandPlaceholder); at != std::string::npos) {
      std::string named = text;
      named.replace(at, kCapCommandPlaceholder.size(),
                    fmt::format("kiv-agent model max-tokens {}/{} <tokens>", prep.model.ProviderName, prep.model.Name));
      return Fail(WrapText(std::move(named), *out.error));
    }
    return Fail(*out.error);
  }
  if (!out.result) return Fail(Error("the model client returned neither a result nor an error"));
  // Stored as every later request replays it: each call with an id of its own that both wires take.
  llm::NormalizeAnswer(*out.result);
  const llm::Result& r = *out.result;
  measuredIn = r.tokens_in;
  if (r.tokens_in > 0 && lastRequestEst > 0) s.keepRequestAnchor(sessionID, {r.tokens_in, lastRequestEst});
  recordElideCallCost(s, ctx, sessionID, r.tokens_in, r.cached_in);
  ++iterations;
  ran = true;
  if (heartbeat) heartbeat();
  emitUsage(ctx, r);
  return std::move(*out.result);
}

void TurnRun::emitUsage(const Context& ctx, const llm::Result& r) {
  Usage u;
  u.Provider = prep.model.ProviderName;
  u.Model = prep.model.Name;
  u.TokensIn = r.tokens_in;
  u.CachedIn = r.cached_in;
  u.CacheWrite = r.cache_write;
  u.CacheWrite1h = r.cache_write_1h;
  u.TokensOut = r.tokens_out;
  u.MeasuredCost = r.cost;
  if (auto cost = db::ModelCostFor(s.DB, ctx, prep.model.ProviderName, prep.model.Name)) {
    u.Cost = json::Sorted::parse(cost->ToJSON().dump());
  }
  Event e;
  e.Kind = EventKind::kUsage;
  e.Usage = std::move(u);
  emit(e);
}

namespace {

db::NewMessage assistantMessage(int64_t session_id, const db::Model& model, const llm::Result& r) {
  db::NewMessage m;
  m.SessionID = session_id;
  m.Role = "assistant";
  m.Content = r.content;
  m.ModelID = model.ID;
  m.TokensIn = r.tokens_in;
  m.TokensCached = r.cached_in;
  m.TokensOut = r.tokens_out;
  m.TokensCacheWrite = r.cache_write;
  m.TokensCacheWrite1h = r.cache_write_1h;
  m.MeasuredCost = r.cost;
  m.ReasoningContent = r.reasoning;
  m.ReasoningPresent = r.reasoning_present;
  m.ReasoningSignature = r.reasoning_signature;
  m.ReasoningBlocks = llm::EncodeReasoningBlocks(r.reasoning_blocks);
  m.FinishReason = r.finish_reason;
  return m;
}

}  // namespace

void TurnRun::keepStoppedAnswer(const Context& ctx, const std::vector<llm::Message>& messages, llm::Result r) {
  // The provider bills the request and what it wrote before the stop: the text the user saw is
  // kept, with a note that it was cut, and its message carries the counts. A provider that had
  // counted no input yet is billed the estimate of what was sent.
  const Context keep = Context::WithoutCancel(ctx);
  if (r.tokens_in == 0) r.tokens_in = estimateRequestTokens(messages, prep.defs);
  r.content += "\n\n[stopped: the turn was stopped while this answer was being written]";
  r.tool_calls.clear();
  r.reasoning.clear();
  r.reasoning_present = false;
  r.reasoning_signature.clear();
  r.reasoning_blocks.clear();
  r.finish_reason.clear();
  auto m = db::AddMessage(s.DB, keep, assistantMessage(sessionID, prep.model, r));
  if (!m) {
    // Billed all the same: the call is counted without its text.
    s.log().Error("store the answer a stop cut short", {{"session", sessionID}, {"err", m.error()}});
    recordUnkeptCall(s, keep, sessionID, prep.model, r, "failed turn call");
    return;
  }
  if (auto st = db::TouchSession(s.DB, keep, sessionID); !st) {
    s.log().Warn("touch the session of a stopped answer", {{"session", sessionID}, {"err", st.error()}});
  }
  emitUsage(keep, r);
}

Result<bool> TurnRun::takeSteer(const Context& ctx) {
  auto steer = s.takeSteerInput(ctx, sessionID);
  if (!steer) return Fail(steer.error());
  if (!*steer) return false;
  Event e;
  e.Kind = EventKind::kInput;
  e.Text = **steer;
  emit(e);
  return true;
}

Result<db::Message> TurnRun::finish(const Context& ctx, const llm::Result& r) {
  auto m = db::AddMessage(s.DB, ctx, assistantMessage(sessionID, prep.model, r));
  if (!m) return m;
  m->ProviderName = prep.model.ProviderName;
  m->ModelName = prep.model.Name;
  if (!r.content.empty()) s.recordAnswer(ctx, sessionID, m->ID);
  if (auto st = db::TouchSession(s.DB, ctx, sessionID); !st) return Fail(st.error());
  return m;
}

Status TurnRun::toolRound(const Context& ctx, const llm::Result& r, ToolRunner* runner) {
  db::NewMessage nm = assistantMessage(sessionID, prep.model, r);
  nm.ToolCalls = llm::EncodeToolCalls(r.tool_calls);
  auto m = db::AddMessage(s.DB, ctx, nm);
  if (!m) return Fail(m.error());
  std::vector<std::string> results;
  for (const auto& call : r.tool_calls) {
    auto text = runOneTool(s, ctx, sessionID, m->ID, call, runner, emit);
    if (!text) return Fail(text.error());
    results.push_back(std::move(*text));
  }
  if (!loopRoundExempt(r.tool_calls)) loopTrack.add(r.tool_calls, results);
  return Ok();
}

// ---- trackers ----

void CallRunTracker::add(const std::string& name, const std::string& args) {
  ToolCallSig sig{name, args};
  if (run > 0 && sig == last) {
    ++run;
    return;
  }
  last = std::move(sig);
  run = 1;
}

}  // namespace kiv::agent

// ---- elision ----

namespace kiv::agent {

void TurnRun::elidePass(const Context& ctx) {
  auto pass = db::ElideIfNeeded(s.DB, ctx, sessionID);
  const db::ElideDecision* d = pass ? &*pass : nullptr;
  if (!pass) {
    s.log().Error("elide consumed transcript", {{"session", sessionID}, {"err", pass.error()}});
    // A pass whose record alone failed still says what it did to the transcript.
    d = As<db::ElideDecision>(pass.error());
    if (d == nullptr) return;
  }
  const std::string verdict(d->Verdict);
  LogLevel level = LogLevel::kInfo;
  const char* msg = nullptr;
  if (verdict == db::VerdictElided) {
    msg = "elided consumed transcript";
  } else if (verdict == db::VerdictDeclined) {
    msg = "elision pass declined: the rewrite does not pay for itself";
  } else if (verdict == db::VerdictDeferred) {
    msg = "elision pass deferred: the rent since the last pass has not reached the pass's price";
  } else if (verdict == db::VerdictLiveBlock) {
    msg = "elision pass deferred: the tool loop's live thinking block binds to the prefix the pass would rewrite";
  } else if (verdict == db::VerdictNoticeHold) {
    msg = "elision pass held for the pre-pass notice";
  } else if (verdict == db::VerdictConfigUnreachable) {
    msg = "elision pass declined: the model's cache-miss premium leaves no paying cut for this transcript shape";
    level = LogLevel::kWarn;
  } else {
    return;
  }
  std::vector<LogAttr> attrs{{"session", sessionID}};
  if (verdict == db::VerdictElided) attrs.emplace_back("n", d->Shrunk);
  attrs.emplace_back("freed", d->Freed);
  attrs.emplace_back("tail", d->Tail);
  attrs.emplace_back("r", d->R);
  attrs.emplace_back("n_remaining", d->NRemaining);
  if (verdict == db::VerdictDeferred) attrs.emplace_back("rent", d->Rent);
  attrs.emplace_back("bytes", d->Bytes);
  attrs.emplace_back("tokens_in", d->TokensIn);
  attrs.emplace_back("usable_context", d->UsableContext);
  attrs.emplace_back("pressure", d->Pressure);
  attrs.emplace_back("overrode", d->Overrode);
  s.log().Log(level, msg, attrs);
}

Result<int64_t> sessionUsableWindow(Service& s, const Context& ctx, int64_t session_id) {
  return db::SessionUsableWindow(s.DB, ctx, session_id);
}

void recordElideCallCost(Service& s, const Context& ctx, int64_t session_id, int64_t tokens_in, int64_t cached_in) {
  if (auto st = db::RecordElideCallCost(s.DB, ctx, session_id, tokens_in, cached_in); !st) {
    s.log().Error("record elide pass cost", {{"session", session_id}, {"err", st.error()}});
  }
}

}  // namespace kiv::agent
