// Background jobs on tool hosts, as the server sees them (Jobs), the agent service's JobHost over
// them, and the texts job notices are made of.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "agent/interfaces.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/work/jobs.h"
#include "jobs/jobs.h"
#include "rpc/supervision/job_end_causes.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

// The agent service's job operations, each carried by the server to the job's tool host.
std::shared_ptr<agent::JobHost> NewServerJobHost(Jobs& jobs);

// The registry entry (connection and its context) of a job's recorded host, or the refusal.
Result<std::pair<ConnPtr, Context>> jobHostEntry(Jobs& jobs, const std::string& host);

// One "job." request to the tool host recorded on a job's row, waited for until the answer, the
// end of ctx or the end of the host's connection; result, when given, receives the answer. A row
// without a host, or a host that is not registered, is refused without sending anything.
Status jobCall(Jobs& jobs, const Context& ctx, const std::string& host, const std::string& method,
               json::Value params, json::Value* result);

// How notices name a job: its command, "no command recorded" when none, cut to 80 bytes and
// "…" when longer.
std::string JobCommandLabel(const db::Job& row);

// The end notice of a job from how it ended (state, exit code, signal, tail and what became of
// its output): "job <id> (<label>) <how it ended>", " after <elapsed>" when the row has a start
// time (to its end, else to now_ms), one remark in parentheses each when it ended while its host
// was away, when a spool write failed and when the spool bound dropped output, then ": " and the
// last 400 bytes of the tail (trailing newlines stripped; prefixed by its stream when that is
// neither stdout nor pty). A cause the server settled (a deadline, lost heartbeats: "job <id>
// timed out (deadline reached)") takes the place of the state, followed by the signal or exit
// code. When its leader left members of its group running, how many, when the leader ended and
// what became of them.
std::string jobEndNotice(const db::Job& row, const jobs::Status& end, int64_t now_ms, std::string_view cause = {});

// Background jobs on tool hosts, as the server sees them. A session's job operations (the agent
// service's JobHost, see NewServerJobHost) become "job." requests to the host recorded on the
// job's row; what hosts report ("job.event", "job.heartbeat", the job list of a registration) is
// recorded on the rows, their activities and their owners; jobs are killed and their spools and
// rows reaped here, for the supervisor, the session trees, retention and the activity methods.
//
// Threads: the job operations run on the turns' threads; job traffic on the I/O thread that read
// the frame (it writes the store and wakes owners, never waits for a peer); the check of a
// host's jobs on a reconciliation thread of its own (at most 32 at once, started by
// reconcileJobs); kills and reaping on whichever thread asks (request handlers, the supervisor,
// retention).
//
// Locks: reconcile_mu_ guards the holders of the reconciliation and kill threads; ends_mu_ the
// ends kept for the store and the kills awaiting answers (taken alone, never over a store call);
// the pending end causes (JobEndCauses) lock themselves. Lock order: reconcile_mu_ before the
// stop list's lock (the holder's stop is registered under it); none is held while a host is
// asked anything.
class Jobs : public HostJobs {
 public:
  struct Deps {
    db::DB* db;
    std::shared_ptr<Logger> logger;
    HostRegistry& hosts;
    Workspaces& workspaces;
    ToolRuns& toolruns;
    Drivers& drivers;
    StopList& stops;
  };
  explicit Jobs(const Deps& d)
      : db_(d.db),
        logger_(d.logger),
        hosts_(d.hosts),
        workspaces_(d.workspaces),
        toolruns_(d.toolruns),
        drivers_(d.drivers),
        stops_(d.stops) {}
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Tunables, set before Serve. Zero picks the default.
  size_t MaxHeartbeatJobs = 0;  // 10000: statuses of one job heartbeat looked at
  // The server's own kills go to a host one request each rather than in batches (measurements).
  bool KillOneByOne = false;

  // What the job operations' helpers (jobCall and the row lookup) reach.
  db::DB* store() const { return db_; }
  HostRegistry& hosts() { return hosts_; }
  Workspaces& workspaces() { return workspaces_; }

  // The agent service's job operations for a session: each but the first two resolves the job
  // for the session and sends one "job." request to the host recorded on the job's row.
  Result<std::string> JobHostName(const Context& ctx, int64_t session_id);
  Result<jobs::Status> JobStart(const Context& ctx, int64_t session_id, const jobs::Spec& spec);
  Result<jobs::Window> JobOutput(const Context& ctx, int64_t session_id, int64_t job_id, const std::string& stream,
                                 int64_t from, int64_t max);
  Result<jobs::GrepResult> JobGrep(const Context& ctx, int64_t session_id, int64_t job_id, const std::string& stream,
                                   const std::string& pattern, int before, int after, int max);
  Result<jobs::InputResult> JobInput(const Context& ctx, int64_t session_id, int64_t job_id, const std::string& data,
                                     int64_t settle_ms);
  Status JobCloseStdin(const Context& ctx, int64_t session_id, int64_t job_id);
  Result<std::pair<bool, std::vector<int>>> JobSignal(const Context& ctx, int64_t session_id, int64_t job_id,
                                                      const std::string& signal, bool group);
  Result<std::vector<jobs::Proc>> JobPS(const Context& ctx, int64_t session_id, int64_t job_id);
  Result<jobs::Vitals> JobVitals(const Context& ctx, int64_t session_id, int64_t job_id);
  // Sends whole milliseconds of grace, then records the end the answer reports.
  Result<jobs::KillResult> JobKill(const Context& ctx, int64_t session_id, int64_t job_id,
                                   std::chrono::milliseconds grace, const std::string& reason);

  // A "job.event" or "job.heartbeat" notification from the host registered on conn.
  void handleJobTraffic(const Context& req_ctx, const ConnPtr& conn, FrameHead& head);
  // Checks a host's reported jobs against those recorded for it, once it registered.
  // Starts the check on a reconciliation thread of its own and returns at once.
  void reconcileJobs(const Context& conn_ctx, const std::string& host, const json::Value& reported,
                     const std::vector<db::Job>& recorded) override;
  // A job's end as its host reported it, recorded on the row (as the caller read it), its
  // activity and its owner: body is the owner's notice (empty: the ordinary one, with the cause
  // the server settled when there is one). The row, the activity and the notice are written
  // together or not at all; an end the store does not take (a full disk) is kept in memory and
  // written again at every supervisor pass and after the next end that is stored, so the owner
  // is told it once, with the end the host reported first.
  void recordJobEnd(const Context& ctx, const db::Job& row, const std::string& body, const jobs::Status& status,
                    const std::string& cause = "");
  // Writes the ends kept for want of a store write again; those the store takes are told.
  void retryPendingEnds(const Context& ctx);
  // True while the server knows more of the job than its row says: its end waits to be stored,
  // or a kill of the server's own awaits its host's answer. The supervisor leaves such a job
  // alone (no warning, poke, lost check or second kill).
  bool jobEndHeld(int64_t job_id) const;

  // Terminates one live job on its host and records its end once: body is the end notice (empty:
  // the ordinary one). A row without host or process id, or a kill the host cannot carry out, is
  // recorded "lost" with its own text; survivors of the group are told to the owner. A kill_bound
  // above zero caps the wait for the host's answer (a kill past it failed). The end is recorded
  // under a fresh bounded context, so a kill that ran out, or a caller that went, still records it.
  void killJobOnHost(const Context& ctx, const db::Job& row, const std::string& reason, const std::string& body,
                     std::chrono::nanoseconds kill_bound = std::chrono::nanoseconds::zero());
  // One job the server ends on its own (a deadline, lost heartbeats): the row as read, the kill
  // reason and the owner's notice (empty: the ordinary one).
  struct JobKillOrder {
    db::Job row;
    std::string reason;
    std::string body;
  };
  // Ends many jobs at once: every kill is sent before any answer is awaited, and each host answers
  // as its kill starts (the grace is waited for on the hosts, all at once), so no job's kill waits
  // for another's. Each host's kills are sent and their answers awaited on a thread of their own,
  // for at most kill_bound (zero: the host call bound alone), so one host that does not answer
  // holds up neither another host's kills nor the caller, which returns at once; until a job's
  // answer came, jobEndHeld is true for it. A kill not sent or not answered records the job
  // "lost" with why, a job already ended when its kill came records that end, and every other end
  // is recorded from the job's exit event, told with its cause.
  void killJobsOnHosts(const Context& ctx, const std::vector<JobKillOrder>& orders,
                       std::chrono::nanoseconds kill_bound);
  // Test-only: returns once the kills killJobsOnHosts handed to threads so far are settled.
  void WaitKillsForTest();
  // Marks every live job of the session as stopped by it (so their ends wake nobody) and kills
  // them one after another.
  void stopSessionJobs(const Context& ctx, int64_t session_id);
  // Removes the spools of the session's jobs on their hosts and deletes those rows; a spool that
  // cannot be removed keeps its row (logged as a recorded leak).
  void reapSessionJobs(const Context& ctx, int64_t session_id);
  // The work of reapSessionJobs, returning the first failure.
  Status reapSessionSpools(const Context& ctx, int64_t session_id);
  // Reaps up to budget ended jobs whose session is gone; returns how many went.
  int64_t reapSessionlessJobs(const Context& ctx, int64_t budget);
  // Deletes one ended job's row; a job activity still live becomes "killed" first.
  Status reapJobRecord(const Context& ctx, const db::Job& row);

  // Test-only: returns once every reconciliation started so far has finished.
  void WaitReconciliationsForTest();

 private:
  // What hosts report, recorded on a job row (as the caller read it), its activity and its owner.
  void adoptJobStatus(const Context& ctx, const db::Job& row, const jobs::Status& status);
  void recordJobProgress(const Context& ctx, const db::Job& row, int64_t bytes, int64_t last_output_at);
  void recordJobMessage(const Context& ctx, const db::Job& row, const std::string& message);
  void notifyJobOwner(const Context& ctx, const db::Job& row, const std::string& kind, const std::string& body,
                      bool stopped);
  // Marks the statuses with that id in the host's reported job list as orphans.
  void markHostJobOrphan(const std::string& host, int64_t job_id);
  void handleJobEvent(const Context& req_ctx, const std::string& host, const json::Value& params);
  void handleJobHeartbeat(const Context& req_ctx, const std::string& host, const json::Value& params);
  // The check itself, on a reconciliation thread: adopts, ends or kills each recorded live job by
  // what the host reports, and reports the host's jobs without a record here as orphans.
  void reconcileHostJobs(const Context& conn_ctx, const std::string& host, const json::Value& reported,
                         const std::vector<db::Job>& recorded);
  // The kills of killJobsOnHosts to one host, sent and awaited on the calling thread.
  void killHostJobs(const Context& ctx, const std::vector<JobKillOrder>& orders, std::chrono::nanoseconds kill_bound);
  // One end written (row, activity, notices) in one transaction: true when it is settled (stored,
  // or another reporter had ended the row), false when the store refused it.
  bool storeJobEnd(const Context& ctx, const db::Job& row, const std::string& body, const jobs::Status& status,
                   const std::string& cause, bool retry);
  // Sends "job.kill" with the job's own grace period and returns the host's answer.
  Result<jobs::KillResult> killProcessOnHost(const Context& ctx, const std::string& host, int64_t job_id,
                                             const std::string& reason);
  // Removes one job's spool on its host and then its row; a spool left in place keeps the row.
  Status reapJobSpool(const Context& ctx, const db::Job& row);

  // Constant after construction.
  db::DB* const db_;
  const std::shared_ptr<Logger> logger_;
  HostRegistry& hosts_;
  Workspaces& workspaces_;
  ToolRuns& toolruns_;
  Drivers& drivers_;
  StopList& stops_;

  // The kills under way that carry a cause of this object's (a deadline, lost heartbeats); guards
  // itself.
  JobEndCauses job_end_causes_;

  // An end the store did not take, kept to be written again.
  struct PendingEnd {
    db::Job row;
    std::string body;
    jobs::Status status;
    std::string cause;
  };
  mutable std::mutex ends_mu_;
  std::map<int64_t, PendingEnd> pending_ends_;  // by job id; guarded by ends_mu_
  std::map<int64_t, int> killing_;              // job id -> kills awaiting an answer; guarded by ends_mu_
  bool retrying_ = false;                       // a retry of the pending ends runs; guarded by ends_mu_

  std::mutex reconcile_mu_;
  // State below is guarded by reconcile_mu_.
  std::shared_ptr<ReconcileThreads> reconcilers_;  // made by the first registration
  std::shared_ptr<ReconcileThreads> killers_;      // made by the first batch of kills
};

}  // namespace kiv::rpc
