// Server side of background jobs and supervision. Until supervision lands, job traffic from
// tool hosts is dropped; the turn and workspace hooks are installed into the agent service.
#include "rpc/server.h"

#include "agent/service.h"
#include "db/projects/project_fields.h"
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
  agent_->WorkspaceCreate = [this](const Context& ctx, const std::string& host, const std::string& hostname,
                                   const std::string& user, const db::Project& project, int64_t session_id,
                                   const std::string& path) -> Status {
    if (auto st = createWorkspaceOnHost(ctx, host, hostname, user, project, path); !st) return st;
    db::WorkspaceSnapshot snap{path, project.Strategy, project.Base, host, hostname, user};
    return recordWorkspaceBaseline(ctx, nullptr, nullptr, project, session_id, snap);
  };
  agent_->WorkspaceDestroy = [this](const Context& ctx, const std::string& host, const std::string& hostname,
                                    const std::string& user, const db::Project& project, const std::string& path,
                                    bool force) {
    return destroyWorkspaceOnHost(ctx, host, hostname, user, project, path, force);
  };
  agent_->WorkspaceStatus = [this](const Context& ctx, const db::WorkspaceSnapshot& snap, const std::string& project,
                                   const std::string& ref, const std::string& baseline,
                                   const std::string& default_branch) {
    return statusWorkspace(ctx, nullptr, nullptr, project, snap, ref, baseline, default_branch);
  };
  agent_->ContextFiles = [this](const Context& ctx, const std::string& host, const std::string& hostname,
                                const std::string& user, const db::Project& project,
                                const std::string& path) -> Status {
    auto hc = hostConn(host, hostname, user, project.Name, nullptr, nullptr);
    if (!hc) return Fail(hc.error());
    if (project.ContextFiles && !project.ContextFiles->empty()) {
      readThroughContextFiles(ctx, hc->first, &project, project.Base.empty() ? path : project.Base);
    }
    return {};
  };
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
