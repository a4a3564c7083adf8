// The per-session turn machinery every turn shares, wire or server-driven: the turn lock, the
// registry of running turns' cancel functions, the cancelling of turns whose ground an edit moved,
// and the fan-out of a turn's events when no connection asked for it.
#include <set>

#include "agent/event.h"
#include "agent/server_tools.h"
#include "db/core/db.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/turn_event.h"
#include "rpc/turns/chat.h"
#include "rpc/turns/fan_out.h"
#include "rpc/turns/turn_gate.h"

namespace kiv::rpc {

std::function<void()> TurnGate::lockSession(int64_t session_id) {
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard<std::mutex> g(turn_mu_);
    auto& slot = session_locks_[session_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  // turn_mu_ is released before the wait: a long turn of one session holds up no other.
  lock->lock();
  return [lock] { lock->unlock(); };
}

void FanOut::broadcastChatEvent(int64_t session_id, const agent::Event& event) {
  auto n = ChatEventNotification(session_id, event);
  if (!n) return;
  conns_.BroadcastNotification(nullptr, n->method, std::move(n->params), n->terminal);
}

void TurnGate::beginTurn(int64_t session_id, CancelFunc cancel) {
  std::lock_guard<std::mutex> g(turn_mu_);
  turns_[session_id] = std::move(cancel);
}

void TurnGate::endTurn(int64_t session_id) {
  std::lock_guard<std::mutex> g(turn_mu_);
  turns_.erase(session_id);
}

void TurnGate::cancelTurn(int64_t session_id) {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> g(turn_mu_);
    auto it = turns_.find(session_id);
    if (it == turns_.end()) return;
    cancel = it->second;
  }
  // Called outside turn_mu_: a cancel may run code that asks about turns again.
  cancel();
}

bool TurnGate::turnInFlight(int64_t session_id) const {
  std::lock_guard<std::mutex> g(turn_mu_);
  return turns_.contains(session_id);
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

void TurnGate::cancelAll() {
  std::vector<CancelFunc> turns;
  {
    std::lock_guard<std::mutex> g(turn_mu_);
    for (const auto& [_, cancel] : turns_) turns.push_back(cancel);
  }
  for (const auto& cancel : turns) cancel();
}

void StopList::OnShutdown(std::function<void()> stop) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!ran_) {
      stops_.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

void StopList::RunAll() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard<std::mutex> g(mu_);
    ran_ = true;
    stops.swap(stops_);
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
}

}  // namespace kiv::rpc
