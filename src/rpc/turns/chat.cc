// Chat turns from the wire: chat.send and chat.resend run a turn of the agent service on a thread
// of their own, under the session's turn lock and a context detached from the sending connection,
// streaming its tokens and events to the caller and every other peer; chat.steer and chat.retract
// queue and withdraw steering text for a running turn without taking the lock.
#include <fmt/format.h>

#include "agent/service.h"
#include "db/core/db.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/projects/toolhosts.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/notices.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/not_found.h"
#include "rpc/transport/frame_fit.h"
#include "rpc/turns/chat.h"
#include "rpc/turns/fan_out.h"
#include "rpc/turns/runners.h"
#include "rpc/turns/toolrun.h"
#include "rpc/turns/turn_event.h"
#include "rpc/turns/turn_gate.h"
#include "rpc/turns/turn_stop.h"

namespace kiv::rpc {

namespace {

constexpr std::string_view kContentEmpty = "content is empty";
// Wire turns running at once; past it a turn waits for a thread (it holds none while queued).
constexpr size_t kMaxWireTurns = 256;
constexpr auto kTurnWorkerIdleExit = std::chrono::seconds(30);

struct ChatParams {
  int64_t session_id = 0;
  std::string content;
  int64_t count = 0;
};

// The members a chat method reads; unknown ones are ignored.
Result<ChatParams> decodeChatParams(const Request& req, bool content, bool count) {
  static const json::Value kNull;
  auto r = json::RecordReader::Of(req.params ? *req.params : kNull, "params");
  if (!r) return Fail(r.error());
  ChatParams p;
  if (auto st = r->Int("session_id", p.session_id); !st) return Fail(st.error());
  if (content) {
    if (auto st = r->String("content", p.content); !st) return Fail(st.error());
  }
  if (count) {
    if (auto st = r->Int("count", p.count); !st) return Fail(st.error());
  }
  return p;
}

Response failed(const ID& id, const Error& err, bool persisted) {
  Response r = ErrorResponse(id, kCodeFailure, err.message());
  r.error->persisted = persisted;
  return r;
}

json::Value doneParams(int64_t session_id, int64_t message_id) {
  json::Value v = json::Value::object();
  v["session_id"] = session_id;
  v["message_id"] = message_id;
  return v;
}

}  // namespace

void Chat::chatEntry(const ConnPtr& conn, const Request& req) {
  // On the connection's executor, past the draining check: the turn gets a thread of its own so
  // that the connection's next requests (a steer, an attach) are served while it runs.
  const bool resend = req.method == "chat.resend";
  gate_.wireTurns().Add();
  const Context conn_ctx = conn->conn_ctx;
  bool posted = turn_workers_ != nullptr && turn_workers_->Post([this, conn, conn_ctx, resend, req] {
    handleChatTurn(conn, conn_ctx, resend, req);
    gate_.wireTurns().Done();
  });
  if (!posted) {
    gate_.wireTurns().Done();
    conns_.Write(conn, ErrorResponse(req.id, kCodeFailure, std::string(kBusyText)));
  }
}

void Chat::handleChatTurn(const ConnPtr& conn, const Context& conn_ctx, bool resend, const Request& req) {
  auto p = decodeChatParams(req, !resend, false);
  if (!p) {
    conns_.Write(conn, ErrorResponse(req.id, kCodeInvalidParams, p.error().message()));
    return;
  }
  const int64_t sid = p->session_id;
  if (!resend && p->content.empty()) {
    conns_.Write(conn, ErrorResponse(req.id, kCodeInvalidParams, std::string(kContentEmpty)));
    return;
  }
  if (refuseSubagentSession(conn_ctx, conn, req.id, sid)) return;

  auto unlock = gate_.lockSession(sid);
  struct Unlock {
    std::function<void()> f;
    ~Unlock() { f(); }
  } release{std::move(unlock)};
  // Stored errors outlive the connection that caused them.
  const Context detached = Context::WithoutCancel(conn_ctx);

  // A session that is not there has no turn to run or resume, and no transcript to record a
  // refusal in.
  if (db_ != nullptr) {
    if (auto s = db::GetSession(*db_, conn_ctx, sid); !s) {
      conns_.Write(conn, ErrorResponse(req.id, kCodeFailure,
                                       NotFoundOr(s.error(), "session", sid, "session list").message()));
      return;
    }
  }
  if (resend) {
    if (!resendDue(conn_ctx, sid)) {
      conns_.Write(conn, ErrorResponse(req.id, kCodeFailure, "nothing to resume: the last turn finished"));
      return;
    }
    // A failure record still kept is dropped as a stored one is: the resend resumes that turn.
    {
      std::lock_guard<std::mutex> g(kept_mu_);
      kept_errors_.erase(sid);
    }
    if (auto st = dropResendRecord(conn_ctx, sid); !st) {
      logger_->Error("drop resend record", {{"session_id", sid}, {"err", st.error()}});
    }
  } else if (auto st = storeKeptTurnError(detached, sid); !st) {
    // The last turn's failure is not in the transcript yet: a new message after it would follow
    // a message that reads as unanswered. Nothing of this one is stored.
    logger_->Warn("chat.send refused", {{"session_id", sid}, {"err", st.error()}});
    conns_.Write(conn, failed(req.id,
                              Errorf("session {}'s last turn failed and the store refused its record ({}): this "
                                     "message was not kept; free space on the store's disk, then send it again",
                                     sid, st.error().message()),
                              false));
    return;
  }

  auto runner = toolruns_.resolveTurn(sid, conn, conn_ctx);
  if (!runner) {
    logger_->Warn("chat.send refused", {{"session_id", sid}, {"err", runner.error()}});
    const bool persisted = persistTurnError(detached, sid, "system", runner.error());
    conns_.Write(conn, failed(req.id, runner.error(), persisted));
    return;
  }

  auto on_token = [&](std::string_view delta) {
    json::Value v = json::Value::object();
    v["session_id"] = sid;
    v["delta"] = std::string(delta);
    fanout_.fanOut(conn, "chat.token", std::move(v), false);
  };
  auto on_event = [&](const Event& e) {
    if (auto n = ChatEventNotification(sid, e)) fanout_.fanOut(conn, n->method, std::move(n->params), n->terminal);
  };

  // A closed connection does not end the turn; session.cancel, an edit or shutdown does.
  auto [tctx, tcancel] = Context::WithCancel(detached);
  gate_.beginTurn(sid, tcancel);
  // A shutdown that listed the running turns before this one was recorded cancels it here.
  if (conns_.ShuttingDown()) tcancel();
  Result<db::Message> msg = Fail(std::string("the server has no agent service"));
  if (agent_ != nullptr) {
    msg = resend ? agent_->SendTurn(tctx, sid, runner->get(), on_token, on_event, nullptr, false)
                 : agent_->Send(tctx, sid, p->content, runner->get(), on_token, on_event);
  }
  TurnGate::Stop stop = gate_.endTurn(sid);
  tcancel();
  // A turn cut short from outside did not fail: its record and its answer say what happened.
  // So did one the drain ended before its next model call, or whose tool call the drain cut (its
  // host's connection closed under it).
  if (!msg && stop == TurnGate::Stop::kNone &&
      (Is(msg.error(), agent::ErrDraining) ||
       ((conns_.ShuttingDown() || conns_.Draining()) && Is(msg.error(), Canceled)))) {
    stop = TurnGate::Stop::kShutdown;
  }
  if (!msg && stop != TurnGate::Stop::kNone) {
    logger_->Info("chat turn stopped", {{"session_id", sid}, {"err", msg.error()}});
    msg = Fail(std::string(stop == TurnGate::Stop::kShutdown ? kTurnDrainedText : kTurnStoppedText));
  } else if (!msg) {
    logger_->Error("chat.send failed", {{"session_id", sid}, {"err", msg.error()}});
  }

  if (!msg) {
    const bool persisted = persistTurnError(detached, sid, "error", msg.error());
    if (!persisted && turnErrorKept(sid)) {
      // The client is told that the session holds this turn's message without its answer or
      // its failure until the store takes writes again.
      conns_.Write(conn, failed(req.id,
                                WrapText(fmt::format("{} (the store refused this failure's record too: the session "
                                                     "takes no new message until it is stored; free space on the "
                                                     "store's disk)",
                                                     msg.error().message()),
                                         msg.error()),
                                false));
    } else {
      conns_.Write(conn, failed(req.id, msg.error(), persisted));
    }
    conns_.BroadcastNotification(conn.get(), "chat.done", doneParams(sid, 0), true);
    return;
  }
  fanout_.fanOut(conn, "chat.done", doneParams(sid, msg->ID), true);
  json::Value answer = msg->ToJSON();
  if (auto st = FitResult(answer, MessageTexts(answer), conns_.maxResultBytes()); !st) {
    conns_.Write(conn, ErrorResponse(req.id, kCodeFailure, st.error().message()));
    return;
  }
  conns_.Write(conn, ResultResponse(req.id, std::move(answer)));
}


bool Chat::refuseSubagentSession(const Context& ctx, const ConnPtr& conn, const ID& id, int64_t session_id) {
  if (db_ == nullptr) return false;
  auto a = db::ActivityBySession(*db_, ctx, session_id);
  if (!a) return false;
  std::string text;
  if (a->State == "starting" || a->State == "running" || a->State == "idle") {
    text = fmt::format(
        "session {} is a subagent — it is driven by the server; steer it through its parent with subagent.send",
        session_id);
  } else {
    text = fmt::format(
        "session {} was a subagent and has ended ({}); it is not resumable — spawn a new subagent seeded with its "
        "transcript",
        session_id, a->State);
  }
  conns_.Write(conn, ErrorResponse(id, kCodeFailure, std::move(text)));
  return true;
}

bool Chat::persistTurnError(const Context& ctx, int64_t session_id, const std::string& role, const Error& err) {
  if (db_ == nullptr) return false;
  db::NewMessage m;
  m.SessionID = session_id;
  m.Role = role;
  m.Content = err.message();
  if (auto r = db::AddMessage(*db_, ctx, m); !r) {
    logger_->Warn("persist turn error", {{"session_id", session_id}, {"err", r.error()}});
    if (role == "error") {
      {
        std::lock_guard<std::mutex> g(kept_mu_);
        kept_errors_[session_id] = m.Content;
      }
      logger_->Error("turn error not stored; kept, and stored when the store takes writes again",
                     {{"session_id", session_id}, {"err", r.error()}});
      // The session's driver stores it again (and again, a minute apart) until the store takes it.
      if (agent_ != nullptr && agent_->Wake) agent_->Wake(session_id);
    }
    return false;
  }
  return true;
}

Status Chat::storeKeptTurnError(const Context& ctx, int64_t session_id) {
  std::string text;
  {
    std::lock_guard<std::mutex> g(kept_mu_);
    auto it = kept_errors_.find(session_id);
    if (it == kept_errors_.end()) return Ok();
    text = it->second;
  }
  if (db_ == nullptr) return Ok();
  db::NewMessage m;
  m.SessionID = session_id;
  m.Role = "error";
  m.Content = text;
  if (auto r = db::AddMessage(*db_, ctx, m); !r) {
    // A session removed meanwhile has no transcript left to make whole.
    if (auto s = db::GetSession(*db_, ctx, session_id); !s && Is(s.error(), db::ErrNotFound)) {
      std::lock_guard<std::mutex> g(kept_mu_);
      kept_errors_.erase(session_id);
      return Ok();
    }
    return Fail(r.error());
  }
  {
    std::lock_guard<std::mutex> g(kept_mu_);
    kept_errors_.erase(session_id);
  }
  logger_->Info("turn error stored after the store refused it", {{"session_id", session_id}});
  return Ok();
}

bool Chat::turnErrorKept(int64_t session_id) {
  std::lock_guard<std::mutex> g(kept_mu_);
  return kept_errors_.contains(session_id);
}

bool Chat::resendDue(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return false;
  auto msgs = db::ListMessages(*db_, ctx, session_id);
  if (!msgs || msgs->empty()) return false;
  for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
    if (it->Role == "system" || it->Role == "standing") continue;
    if (it->Role == "error") return true;
    if (it->Role == "assistant" && it->ToolCalls.empty()) return false;
    return true;
  }
  return false;
}

Status Chat::dropResendRecord(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return Ok();
  auto msgs = db::ListMessages(*db_, ctx, session_id);
  if (!msgs) return Fail(msgs.error());
  if (msgs->empty() || msgs->back().Role != "error") return Ok();
  return db::DeleteMessage(*db_, ctx, session_id, msgs->back().ID);
}

std::optional<Response> Chat::chatSteerOrRetract(const ConnPtr& conn, const Request& req) {
  // In order with the connection's other requests, under the connection's context.
  const Context ctx = conn->conn_ctx;
  const bool steer = req.method == "chat.steer";
  auto p = decodeChatParams(req, steer, !steer);
  if (!p) return ErrorResponse(req.id, kCodeInvalidParams, p.error().message());
  if (steer && p->content.empty()) return ErrorResponse(req.id, kCodeInvalidParams, std::string(kContentEmpty));
  if (refuseSubagentSession(ctx, conn, req.id, p->session_id)) return std::nullopt;
  if (db_ == nullptr) return ErrorResponse(req.id, kCodeFailure, "the server has no store");
  if (steer) {
    db::Notice n;
    n.SessionID = p->session_id;
    n.Kind = "steer";
    n.Body = p->content;
    if (auto r = db::AddNotice(*db_, ctx, std::move(n)); !r) {
      return ErrorResponse(req.id, kCodeFailure, r.error().message());
    }
    if (agent_ != nullptr && agent_->Wake) agent_->Wake(p->session_id);
    json::Value out = json::Value::object();
    out["held"] = true;
    return ResultResponse(req.id, std::move(out));
  }
  int64_t retracted = 0;
  if (p->count > 0) {
    auto r = db::RetractSteerNotices(*db_, ctx, p->session_id, p->count);
    if (!r) return ErrorResponse(req.id, kCodeFailure, r.error().message());
    retracted = *r;
  }
  auto pending = db::PendingSteerNotices(*db_, ctx, p->session_id);
  if (!pending) return ErrorResponse(req.id, kCodeFailure, pending.error().message());
  json::Value out = json::Value::object();
  out["retracted"] = retracted;
  if (pending->empty()) {
    out["pending"] = nullptr;
  } else {
    json::Value list = json::Value::array();
    for (auto& t : *pending) list.push_back(std::move(t));
    out["pending"] = std::move(list);
  }
  return ResultResponse(req.id, std::move(out));
}

bool Chat::takeRequest(const ConnPtr& conn, Request& req) {
  if (req.method == "chat.send" || req.method == "chat.resend") {
    if (conns_.Draining()) {
      conns_.TryWrite(conn, ErrorResponse(req.id, kCodeFailure, std::string(kDrainingText)));
      return true;
    }
    const ID id = req.id;
    conns_.Queue(conn, id, [this, conn, r = std::move(req)] {
      if (conns_.Draining()) {
        conns_.Write(conn, ErrorResponse(r.id, kCodeFailure, std::string(kDrainingText)));
        return;
      }
      chatEntry(conn, r);
    });
    return true;
  }
  if (req.method == "chat.steer" || req.method == "chat.retract") {
    const ID id = req.id;
    conns_.Queue(conn, id, [this, conn, r = std::move(req)] {
      if (auto resp = chatSteerOrRetract(conn, r)) conns_.Write(conn, *resp);
    });
    return true;
  }
  return false;
}

void Chat::startTurnPool() {
  if (!turn_workers_) turn_workers_ = std::make_unique<WorkerPool>(kMaxWireTurns, kTurnWorkerIdleExit, "kiv-turn");
}

void Chat::stopTurnPool() {
  if (turn_workers_) turn_workers_->Stop();
}

void Chat::abortTurnsOnProjectEdit(const Context& ctx, const std::string& project, const std::string& field,
                                     const std::map<std::string, std::string>& before) {
  // A session's model is bound at its first turn and its purpose at creation: editing either
  // does not move what a running turn stands on.
  if (!db::FieldAbortsTurn(field) || db_ == nullptr) return;
  auto after = db::FieldValues(*db_, ctx, project, field);
  if (!after) {
    logger_->Warn("project edit: read field values to abort turns",
                  {{"project", project}, {"field", field}, {"err", after.error()}});
    return;
  }
  agent::abortTurnsOnProjectEdit(*db_, ctx, *logger_, project, field, before, *after,
                                 [this](int64_t id) { gate_.cancelTurn(id); });
}

void Chat::abortTurnsOnPurposeEdit(const Context& ctx, const std::string& purpose) {
  if (db_ == nullptr) return;
  auto sessions = db::LiveSessionsWithPurpose(*db_, ctx, purpose);
  if (!sessions) {
    logger_->Warn("purpose edit: sessions to abort", {{"purpose", purpose}, {"err", sessions.error()}});
    return;
  }
  for (const db::Session& s : *sessions) gate_.cancelTurn(s.ID);
}

Status Chat::abortTurnsOnHost(const Context& ctx, const std::string& host) {
  if (db_ == nullptr) return {};
  auto ids = db::SessionsOnHost(*db_, ctx, host);
  if (!ids) return Fail(ids.error());
  for (int64_t id : *ids) gate_.cancelTurn(id);
  return {};
}

}  // namespace kiv::rpc
