// Server side of background jobs and supervision. Until supervision lands, job traffic from
// tool hosts is dropped and no hooks are installed into the agent service.
#include "rpc/server.h"

#include "agent/service.h"
#include "db/work/jobs.h"
#include "rpc/turn_event.h"

namespace kiv::rpc {

void Server::handleJobEvent(const Context&, const std::string&, const json::Value&) {}

void Server::handleJobHeartbeat(const Context&, const std::string& host, const json::Value& params) {
  handleJobHeartbeatJobs(host, params);
}

void Server::handleJobHeartbeatJobs(const std::string& host, const json::Value& params) {
  if (host.empty()) return;
  auto it = params.find("jobs");
  if (it != params.end() && it->is_array()) hosts_.SetJobs(host, *it);
}

// Reconciliation arrives with supervision; until then the registration only records the list.
void Server::reconcileJobs(const Context&, const std::string&, const json::Value&, const std::vector<db::Job>&) {}

void Server::wireSupervision() {
  // Wake and Jobs stay unset until supervision lands; an absent service is fine.
  if (agent_ == nullptr) return;
  agent_->CancelTurn = [this](int64_t id) { cancelTurn(id); };
  agent_->TurnRunning = [this](int64_t id) { return turnInFlight(id); };
}

std::function<void()> Server::lockSession(int64_t session_id) {
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard<std::mutex> g(turn_mu_);
    auto& slot = session_locks_[session_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  lock->lock();
  return [lock] { lock->unlock(); };
}

void Server::broadcastChatEvent(int64_t session_id, const agent::Event& event) {
  auto n = ChatEventNotification(session_id, event);
  if (!n) return;
  BroadcastNotification(nullptr, n->method, std::move(n->params), n->terminal);
}

void Server::beginTurn(int64_t session_id, CancelFunc cancel) {
  std::lock_guard<std::mutex> g(turn_mu_);
  turns_[session_id] = std::move(cancel);
}

void Server::endTurn(int64_t session_id) {
  std::lock_guard<std::mutex> g(turn_mu_);
  turns_.erase(session_id);
}

void Server::cancelTurn(int64_t session_id) {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> g(turn_mu_);
    auto it = turns_.find(session_id);
    if (it == turns_.end()) return;
    cancel = it->second;
  }
  cancel();
}

bool Server::turnInFlight(int64_t session_id) const {
  std::lock_guard<std::mutex> g(turn_mu_);
  return turns_.contains(session_id);
}

}  // namespace kiv::rpc
