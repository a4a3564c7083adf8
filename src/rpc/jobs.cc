// Server side of background jobs and supervision. Until supervision lands, job traffic from
// tool hosts is dropped; the turn and workspace hooks are installed into the agent service.
#include "rpc/server.h"

#include <fmt/format.h>

#include "agent/service.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/project_fields.h"
#include "db/work/jobs.h"

namespace kiv::rpc {

void Server::handleJobEvent(const Context&, const std::string&, const json::Value&) {}

void Server::handleJobHeartbeat(const Context&, const std::string& host, const json::Value& params) {
  handleJobHeartbeatJobs(host, params);
}

// Takes over the host's own list of its jobs whole, without comparing it with the stored rows. An
// empty host name, or a "jobs" member that is missing or not an array, changes nothing, so the
// list recorded before stays.
void Server::handleJobHeartbeatJobs(const std::string& host, const json::Value& params) {
  if (host.empty()) return;
  auto it = params.find("jobs");
  if (it != params.end() && it->is_array()) hosts_.SetJobs(host, *it);
}

// Goes through the session's jobs one by one: the host is asked to remove the job first, and the
// row is deleted only once that worked. A failure does not stop the loop; the first error is kept
// and returned at the end. With three jobs, where the host of the second is not registered, rows
// one and three are deleted, row two stays and its error is the result.
Status Server::reapSessionSpools(const Context& ctx, int64_t session_id) {
  // Without a store there are no rows to work from, which counts as success.
  if (db_ == nullptr) return {};
  auto jobs = db::JobsBySession(*db_, ctx, session_id, 0);
  if (!jobs) return Fail(jobs.error());
  std::optional<Error> first;
  for (const db::Job& j : *jobs) {
    // A row without a host has nobody to ask, so it goes straight to the delete below.
    if (!j.Host.empty()) {
      Status removed;
      if (auto e = hosts_.Lookup(j.Host); !e) {
        removed = Fail(fmt::format("tool host {} is not registered: its jobs cannot be reached until it reconnects",
                                   Quote(j.Host)));
      } else {
        json::Value params = json::Value::object();
        params["job_id"] = j.ID;
        removed = callHost(ctx, e->conn, "job.remove", std::move(params), nullptr);
      }
      if (!removed) {
        // The row stays as the record of the spool, so a later reaping tries again.
        logger_->Warn("reap spool: left in place (recorded leak)",
                      {{"job", j.ID}, {"host", j.Host}, {"spool", j.Spool}, {"err", removed.error()}});
        if (!first) first = removed.error();
        continue;
      }
    }
    // A failed delete is not logged here and is returned only when no earlier job failed. The host
    // has already removed its side by then, and the row that stays makes a later reaping send
    // job.remove for the same job again.
    if (auto st = db::DeleteJob(*db_, ctx, j.ID); !st && !first) first = st.error();
  }
  if (first) return Fail(*first);
  return {};
}

// For callers that carry on whatever becomes of the spools: the error ends here, in the log. Where
// the outcome matters, call reapSessionSpools instead.
void Server::reapSessionJobs(const Context& ctx, int64_t session_id) {
  if (auto st = reapSessionSpools(ctx, session_id); !st) {
    logger_->Warn("reap session spools: leaving them (recorded leak)", {{"session", session_id}, {"err", st.error()}});
  }
}

// Reconciliation arrives with supervision; until then the registration only records the list.
void Server::reconcileJobs(const Context&, const std::string&, const json::Value&, const std::vector<db::Job>&) {}

// Gives the agent service its way back into the server. The callbacks capture this, so the server
// must outlive every call the service makes through them.
void Server::wireSupervision() {
  // Wake and Jobs stay unset until supervision lands; an absent service is fine.
  if (agent_ == nullptr) return;
  agent_->CancelTurn = [this](int64_t id) { cancelTurn(id); };
  agent_->TurnRunning = [this](int64_t id) { return turnInFlight(id); };
  agent_->WorkspaceCreate = [this](const Context& ctx, const std::string& host, const std::string& hostname,
                                   const std::string& user, const db::Project& project, int64_t session_id,
                                   const std::string& path) -> Status {
    // The baseline is recorded only after the workspace was created. A failure to record it is
    // also the hook's failure, though the workspace then already exists on the host.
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
    // The connection is looked up even when the project has no context files, so a host that
    // cannot be resolved is reported in either case.
    auto hc = hostConn(host, hostname, user, project.Name, nullptr, nullptr);
    if (!hc) return Fail(hc.error());
    // The list may be unset or empty; both mean there is nothing to read.
    if (project.ContextFiles && !project.ContextFiles->empty()) {
      // An empty Base falls back to the workspace's path: a Base of "/src/app" is passed on as it
      // is, while "" passes path. The hook reports success after this call, whatever the call
      // found.
      readThroughContextFiles(ctx, hc->first, &project, project.Base.empty() ? path : project.Base);
    }
    return {};
  };
}

}  // namespace kiv::rpc
