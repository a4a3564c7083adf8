// The server's end of the transport.
//
// One Server serves every peer: each connection is a TLS WebSocket authenticated by the
// bearer token on its HTTP upgrade, with a reader (which classifies frames), a writer with a
// bounded queue, a request executor and a keepalive. The server also sends its own requests
// to peers ("drain", and later "tool.run" and the host-side requests) and matches their
// answers on the connection they were sent to.
//
// What a peer can make the server hold is bounded per peer (see admission.h and workers.h):
// sockets awaiting their upgrade have a short deadline and the oldest makes room for a new one;
// open connections are capped (over the cap the socket is closed and one line logged); sockets
// run on a fixed pool of I/O threads; each connection runs its requests in order on its own
// executor, holding at most one worker of a capped pool, and a request waiting on another peer
// parks its worker; every request the server sends a peer has a deadline. Reading, the keepalive
// and the writer run on the I/O threads and never wait: so handleFrame and what it calls (tool
// output, job traffic) must return promptly.
//
// Thread-safety: every public operation may be called from any thread (the blocking ones, such
// as CallPeer, Drain and CloseAllConnections, not from an I/O thread). Locks (conns_mu_,
// serve_ctx_mu_, each connection's pending_mu, the registries' own) are taken one
// at a time and never held while waiting for a queue, a write or an answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "rpc/activity.h"
#include "rpc/attach.h"
#include "rpc/config_sync.h"
#include "rpc/conn.h"
#include "rpc/context_refresh.h"
#include "rpc/dispatch.h"
#include "rpc/dispatch_toolhost.h"
#include "rpc/frame_fit.h"
#include "rpc/job_end_causes.h"
#include "rpc/protocol.h"
#include "rpc/subscription.h"
#include "rpc/tool_output.h"
#include "rpc/workers.h"
#include "db/projects/workspace.h"
#include "jobs/jobs.h"
#include "toolhost/workspace.h"

namespace kiv::db {
class DB;
struct Activity;
struct Job;
struct Project;
struct Session;
}
namespace kiv::toolhost {
struct ProjectContextFetchResult;
}
namespace kiv::agent {
class Service;
class SkillScanner;
struct Event;
}

namespace kiv::rpc {

// The project's resolved environment as "KEY=value" texts, sorted by key (what a host's
// workspace set-up command runs with).
std::vector<std::string> projectEnvEntries(const db::Project& project);

// A session's workspace refused for destruction: another live session records it, or it holds
// work that only a forced destroy discards.
inline const ErrorKind ErrWorkspaceHeld{"workspace belongs to another live session"};
inline const ErrorKind ErrWorkspaceDirty{"workspace holds uncommitted or untracked changes"};

class TlsListener;
class PendingConn;
class Admission;
struct SessionGCReport;
class ConnRunner;
class NotifyingRunner;
class TurnRunner;
class ReconcileThreads;

inline const ErrorKind ErrConnGone{
    "the connection resolved for this call has closed — its registration was torn down"};
inline const ErrorKind ErrConnUnwritable{"the connection's write queue stayed full past the write deadline"};

inline constexpr std::string_view kBusyText = "server busy: this connection has too many requests queued";
inline constexpr std::string_view kDrainingText = "server is draining; retry after it restarts";

// Counts work in flight; Wait returns when it reaches zero or the context ends.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  Status Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

class Server {
 public:
  // The store and the agent service may be absent until their owners wire them; their hooks
  // are installed when they are present.
  Server(db::DB* db, agent::Service* agent, std::string token, std::shared_ptr<Logger> logger);
  ~Server();  // Shutdown
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Tunables, set before Serve. Zero (or negative) picks the default.
  std::chrono::nanoseconds DrainTimeout{0};  // 30 s
  // A write the peer takes no piece (64 KiB) of for this long closes its connection: 10 s.
  std::chrono::nanoseconds WriteTimeout{0};
  std::chrono::nanoseconds PingInterval{0};  // 15 s
  // Accepted sockets still in TLS or the HTTP upgrade (256); when full, the oldest is dropped to
  // admit a new one. Each has UpgradeTimeout (5 s) to finish.
  int MaxPendingUpgrades = 0;
  std::chrono::nanoseconds UpgradeTimeout{0};
  int MaxConnections = 0;                     // 512: upgraded connections (pending ones not counted)
  int IOThreads = 0;                          // 2
  int MaxWorkers = 0;                         // 64: request handlers running at once
  int MaxParkedWorkers = 0;                   // 512: request handlers waiting on a peer's answer
  // Bound of every request the server sends a peer and waits for (host-side workspace and
  // context requests, job requests): 2 min. "tool.run" has the tool's own limit instead.
  std::chrono::nanoseconds HostCallTimeout{0};
  size_t MaxHeartbeatJobs = 0;               // 10000: statuses of one job heartbeat looked at
  // Retention: a pass every interval (1 h; none at start) at the time the clock gives (the
  // system clock).
  std::chrono::nanoseconds RetentionInterval{0};
  std::function<std::chrono::system_clock::time_point()> RetentionClock;
  // Test-only: told by every retention pass when it reaches the pass lock (holding false) and
  // once it holds it (holding true), with the pass's dry-run flag.
  std::function<void(bool dry_run, bool holding)> RetentionObserverForTest;
  // How long the start-up refresh of the context caches waits for each named tool host (120 s).
  std::chrono::nanoseconds StartupHostWait{0};
  // The supervisor: a pass over the live activities every interval (15 s; none at start), at the
  // time the clock gives (the system clock).
  std::chrono::nanoseconds SupervisorInterval{0};
  std::function<std::chrono::system_clock::time_point()> SupervisorClock;
  // How long one kill a pass sends may take before it counts as failed (10 s).
  std::chrono::nanoseconds SupervisorKillBound{0};
  // The check of a repository's configuration file that session creation starts: at most one
  // every interval (30 min, counted from the end of the last), each limited (5 min).
  std::chrono::nanoseconds ConfigCheckInterval{0};
  std::chrono::nanoseconds ConfigCheckLimit{0};

  // Listens on host:port (port 0: any free one) with the server's certificate and serves one
  // WebSocket connection per HTTP request, on any path. Returns the port.
  Result<uint16_t> Serve(const std::string& host, uint16_t port, const std::string& cert_pem,
                         const std::string& key_pem);
  // Serve in two steps, for a process that must hold its address before it changes anything:
  // the listener is bound first (TlsListener::Bind; peers that connect meanwhile wait in the
  // backlog) and handed over here once the server is built. Loads the certificate ("load server
  // certificate: ..."), installs the hooks and starts serving; the server owns the listener
  // from here on, also when this fails.
  Status ServeListener(std::unique_ptr<TlsListener> listener, const std::string& cert_pem,
                       const std::string& key_pem);

  // The one place where a server-wide thread that can reach the store (the supervisor,
  // retention, session drivers, the subscription engine) registers its stop. Shutdown runs every
  // stop, the last registered first, after the turns, the handlers and the I/O threads have
  // ended; a stop must return only once its thread has ended, so the owner may close the store
  // right after Shutdown. Registered after Shutdown, a stop runs at once.
  void OnShutdown(std::function<void()> stop);

  // Refuses new chat turns, asks every peer to "drain" (answered once the peer has answered
  // everything the server asked of it), then waits for the wire turns; bounded by
  // DrainTimeout. A second call returns at once.
  void Drain(const Context& ctx);
  bool Draining() const { return draining_.load(); }
  // Closes every connection with 1000 "bye".
  void CloseAllConnections();
  // Stops listening, cancels the running turns, closes every connection, and waits for the
  // handlers, the I/O threads and the wire turns to end; then runs the stops registered with
  // OnShutdown. Afterwards no thread of the server touches the store.
  void Shutdown();

  // ---- live table subscriptions ----
  // Creates the subscription engine once (Serve, and every "sub.open").
  void wireSubscriptions();
  // Marks every subscription of the topic dirty, as a commit to one of its tables would. Every
  // store write already reaches the engine through the change feed; this is for state outside it.
  void MarkSubscriptionsDirty(const std::string& topic);
  SubscriptionEngine* subscriptions() const { return subs_.get(); }

  // ---- for the server's parts ----
  Router& router() { return router_; }
  AttachRegistry& attachments() { return attach_; }
  HostRegistry& hosts() { return hosts_; }
  WaitGroup& chatWG() { return chat_wg_; }
  std::vector<ConnPtr> Connections() const;
  // The connection's context while its reader runs.
  std::optional<Context> ServeContext(const ServerConn* conn) const;

  // Answers of the executor: wait for queue room while the peer reads (one that takes nothing of
  // a write for WriteTimeout is cut).
  void Write(const ConnPtr& conn, const Response& r);
  // The reader's refusals: never wait (a full queue cuts the peer).
  void TryWrite(const ConnPtr& conn, const Response& r);
  // The server's own requests: ErrConnGone, ErrConnUnwritable or Ok. Awaited: a request whose
  // answer a thread waits for (see ConnWriter::Enqueue).
  Status WriteErr(const ConnPtr& conn, const std::string& frame, bool awaited = false);
  // Sends a request and waits for the answer from that same connection, bounded only by ctx.
  // Host-side requests (and "drain") take the next id counting down from -1; "tool.run"
  // passes its tool-call id (positive).
  Result<Response> CallPeer(const Context& ctx, const ConnPtr& conn, const std::string& method,
                            std::optional<json::Value> params);
  Result<Response> CallPeerWithID(const Context& ctx, const ConnPtr& conn, int64_t id, const std::string& method,
                                  std::optional<json::Value> params);
  // Fans a notification out to every connection but `except`: a terminal one is never dropped
  // (a peer that cannot take it is cut), others are dropped for a full queue.
  void BroadcastNotification(const ServerConn* except, const std::string& method,
                             std::optional<json::Value> params, bool terminal);

  // ---- tool hosts ----
  // A project's host value as a live connection: "" and "caller" mean the calling connection
  // (absent: refused with agent::ErrNoClientAttached); a named host must be registered and match
  // the required pins.
  Result<std::pair<ConnPtr, Context>> hostConn(const std::string& host, const std::string& hostname,
                                               const std::string& user, const std::string& project,
                                               const ConnPtr* caller, const Context* caller_ctx) const;
  // ---- workspaces and context files on hosts ----
  // One request of the server to a peer and the wait for its answer (bounded by ctx and the
  // connection's life); result, when given, receives the answer's result.
  Status callHost(const Context& ctx, const ConnPtr& conn, const std::string& method,
                  std::optional<json::Value> params, json::Value* result);
  // Fills the project's context cache with the listed files it lacks, read on the host from dir.
  // Never fails: each failure is one WARN line.
  void readThroughContextFiles(const Context& ctx, const ConnPtr& conn, const db::Project* project,
                               const std::string& dir);
  // The agent service's hooks for spawned sessions (no calling connection).
  Status createWorkspaceOnHost(const Context& ctx, const std::string& host, const std::string& hostname,
                               const std::string& user, const db::Project& project, const std::string& path);
  Status destroyWorkspaceOnHost(const Context& ctx, const std::string& host, const std::string& hostname,
                                const std::string& user, const db::Project& project, const std::string& path,
                                bool force);
  Result<toolhost::WorkspaceStatusResult> statusWorkspace(const Context& ctx, const ConnPtr* caller,
                                                          const Context* caller_ctx, const std::string& project,
                                                          const db::WorkspaceSnapshot& snap, const std::string& ref,
                                                          const std::string& baseline,
                                                          const std::string& default_branch);
  // Binds the workspace of a session just inserted: a worktree or clone is made on the project's
  // host, the context files are read through and the snapshot and baseline are stored. Errors
  // carry no prefix (the caller names the session and project).
  Status bindNewSession(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx, int64_t session_id,
                        const std::string& project_name, const std::string& client_cwd);
  // Destroys a session's workspace on its host; refuses a worktree or clone another live session
  // records (ErrWorkspaceHeld) and, unforced, one with work in it (ErrWorkspaceDirty).
  Status destroyWorkspace(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx,
                          const std::string& project, int64_t session_id, const db::WorkspaceSnapshot& snap,
                          bool force);
  // The session's workspace destroyed, or left in place with a WARN line; only the dirty refusal
  // is returned.
  Status destroySessionWorkspace(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx,
                                 int64_t session_id, bool force);
  // The status of a session's worktree or clone; empty for any other session.
  Result<toolhost::WorkspaceStatusResult> sessionWorkspaceStatus(const Context& ctx, const ConnPtr* caller,
                                                                 const Context* caller_ctx, int64_t session_id);
  // Records the commit the session's work is measured against, for purposes that guard commits.
  Status recordWorkspaceBaseline(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx,
                                 const db::Project& project, int64_t session_id, const db::WorkspaceSnapshot& snap);

  // Starts the background check of the project's repository configuration file when one is due;
  // never blocks and never fails the caller.
  void maybeCheckConfig(const std::string& project);

  // The tree names (s<id>) of ended sessions beside the workspace at cwd.
  std::vector<std::string> deadTrees(const Context& ctx, const std::string& cwd) const;
  // Whether the session's tools could run now: its project's host is registered, or for ""
  // and "caller" some connection is attached to the session. False for an absent session.
  bool sessionHostUp(const Context& ctx, const db::Session* session) const;
  // The name of a registration the connection holds, or empty.
  std::string hostNameForConn(const ServerConn* conn) const { return hosts_.NameForConn(conn); }
  // The peer as an error text names it: `tool host "name"`, or the connection's number for a peer
  // that registered no host.
  std::string peerName(const ConnPtr& conn) const;

  // ---- turns ----
  // Takes the session's turn lock, waiting as long as it takes (turns of one session run one at
  // a time); the answer releases it and must be called exactly once.
  std::function<void()> lockSession(int64_t session_id);
  // Records the cancel of the session's running turn (replacing none: one turn per session).
  void beginTurn(int64_t session_id, CancelFunc cancel);
  void endTurn(int64_t session_id);
  void cancelTurn(int64_t session_id);
  bool turnInFlight(int64_t session_id) const;
  // Sends one turn event of the session to every connection (a turn without a requesting peer).
  void broadcastChatEvent(int64_t session_id, const agent::Event& event);
  // Cancels the running turns of every live session whose tools run on the host.
  Status abortTurnsOnHost(const Context& ctx, const std::string& host);
  // After an edit of one field of a project: cancels the running turns of the live sessions of
  // the project's tree whose shown value changed. before maps each project of the tree to the
  // value shown before the edit (db::FieldValues). Edits of "model" and "purpose" cancel nothing.
  void abortTurnsOnProjectEdit(const Context& ctx, const std::string& project, const std::string& field,
                               const std::map<std::string, std::string>& before);
  // After an edit of a purpose: cancels the running turns of the live sessions carrying it.
  void abortTurnsOnPurposeEdit(const Context& ctx, const std::string& purpose);

  // ---- chat turns and tool runners ----
  agent::Service* agentService() const { return agent_; }
  db::DB* store() const { return db_; }
  // The most of one answer's result (or one notification) that goes in a frame: longer stored
  // texts go out cut. kMaxResultBytes; tests lower it.
  size_t maxResultBytes() const { return max_result_bytes_.load(); }
  void SetMaxResultBytesForTest(size_t n) { max_result_bytes_.store(n); }
  const std::shared_ptr<Logger>& logger() const { return logger_; }
  // Where the session's tools run for a turn sent on caller: a turn runner, or why none can be
  // had (the session ended, has no usable workspace, its named host is absent or moved).
  Result<std::shared_ptr<TurnRunner>> resolveTurn(int64_t session_id, const ConnPtr& caller,
                                                  const Context& caller_ctx);
  // Stores the error's text as a message of the session with the role; false (logged) when the
  // store refused.
  bool persistTurnError(const Context& ctx, int64_t session_id, const std::string& role, const Error& err);
  // Whether the transcript has something to resume: it does not end with a finished answer.
  bool resendDue(const Context& ctx, int64_t session_id);
  // Deletes the transcript's very last message when it is a failed turn's "error" message.
  Status dropResendRecord(const Context& ctx, int64_t session_id);
  // The skills scanner of a session's tool host, for prompt reports; one that fails with the
  // reason when the host cannot be had.
  std::shared_ptr<agent::SkillScanner> sessionSkillScanner(const Context& ctx, const ConnPtr* caller,
                                                           const Context* caller_ctx, int64_t session_id);
  // The session's project environment as sorted KEY=VALUE texts; none (logged) when unreadable.
  std::vector<std::string> sessionProjectEnv(const Context& ctx, int64_t session_id);
  // A running "tool.run" of call id on conn: the output pieces conn streams for it wait in the
  // queue returned, which the call's thread drains; while it is full, conn's reading waits.
  // Pieces from any other connection, or for a call not running, are dropped. The end closes the
  // queue and lets a held reading go on.
  std::shared_ptr<ToolOutputQueue> beginToolOutput(int64_t call_id, const ServerConn* conn);
  void endToolOutput(int64_t call_id, const ServerConn* conn);
  // Tells the peer running "tool.run" call_id that nobody waits for it any more ("tool.cancel"),
  // so that it stops the command; a peer that does not know the notification ignores it.
  void cancelToolRun(const ConnPtr& conn, int64_t call_id);

  // ---- background jobs on tool hosts (jobs.cc) ----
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
  // What hosts report, recorded on a job row (as the caller read it), its activity and its owner.
  void adoptJobStatus(const Context& ctx, const db::Job& row, const jobs::Status& status);
  void recordJobProgress(const Context& ctx, const db::Job& row, int64_t bytes, int64_t last_output_at);
  void recordJobEnd(const Context& ctx, const db::Job& row, const std::string& body, const jobs::Status& status);
  void recordJobMessage(const Context& ctx, const db::Job& row, const std::string& message);
  void notifyJobOwner(const Context& ctx, const db::Job& row, const std::string& kind, const std::string& body,
                      bool stopped);
  // Marks the statuses with that id in the host's reported job list as orphans.
  void markHostJobOrphan(const std::string& host, int64_t job_id);

  // ---- kills and reaping of jobs (job_reconcile.cc) ----
  // Sends "job.kill" with the job's own grace period and returns the host's answer.
  Result<jobs::KillResult> killProcessOnHost(const Context& ctx, const std::string& host, int64_t job_id,
                                             const std::string& reason);
  // Terminates one live job on its host and records its end once: body is the end notice (empty:
  // the ordinary one). A row without host or process id, or a kill the host cannot carry out, is
  // recorded "lost" with its own text; survivors of the group are told to the owner.
  void killJobOnHost(const Context& ctx, const db::Job& row, const std::string& reason, const std::string& body);
  // Marks every live job of the session as stopped by it (so their ends wake nobody) and kills
  // them one after another.
  void stopSessionJobs(const Context& ctx, int64_t session_id);
  // Removes one job's spool on its host and then its row; a spool left in place keeps the row.
  Status reapJobSpool(const Context& ctx, const db::Job& row);
  // Reaps up to budget ended jobs whose session is gone; returns how many went.
  int64_t reapSessionlessJobs(const Context& ctx, int64_t budget);
  // Deletes one ended job's row; a job activity still live becomes "killed" first.
  Status reapJobRecord(const Context& ctx, const db::Job& row);
  // Test-only: returns once every reconciliation started so far has finished.
  void WaitReconciliationsForTest();

  // ---- the "activity." methods (activity.cc) ----
  Result<std::vector<ActivityInfo>> activityList(const Context& ctx, int64_t session_id, bool all);
  Result<ActivityShowResult> activityShow(const Context& ctx, int64_t job_id);
  Result<ActivityOutputResult> activityOutput(const Context& ctx, int64_t job_id, const std::string& stream,
                                              std::optional<int64_t> from, int64_t max_bytes);
  Result<ActivityKillResult> activityKill(const Context& ctx, int64_t job_id);
  Result<ActivityExtendResult> activityExtend(const Context& ctx, int64_t job_id, const std::string& duration,
                                              const std::string& reason, int64_t by_session);
  Result<ActivityRemoveResult> activityRemove(const Context& ctx, int64_t job_id);
  // One job row with its activity (fields of an unreadable activity left empty).
  ActivityInfo activityInfo(const Context& ctx, const db::Job& row);
  // The process ids of the job's group still alive on its host, zombies left out; none when the
  // host cannot be asked.
  std::vector<int> survivorsOnHost(const Context& ctx, const db::Job& row);
  std::optional<Response> dispatchActivity(const Call& call);
  // ---- server-driven turns (drivers.cc) ----
  // Leaves one pending wake for the session (wakes coalesce) and makes sure one driver runs for
  // it: the driver delivers its notices and runs a turn on its tool host when one is due. The
  // agent service's Wake hook.
  void wake(int64_t session_id);
  // Test-only: every wake goes to the observer, and no driver runs.
  void SetWakeObserverForTest(std::function<void(int64_t session_id)> observer);
  // Starts the session's driver thread unless one runs.
  void ensureDriver(int64_t session_id);
  // Sleeps until a pending wake (consumed), ctx's end, longest (zero: no limit) or the stop.
  void waitWake(const Context& ctx, int64_t session_id, std::chrono::nanoseconds longest);
  // Whether the stored transcript asks for a model turn.
  bool respondDue(const Context& ctx, int64_t session_id);
  // Where a driven turn's tools run: the session's pinned host, else its project's named host.
  Result<std::shared_ptr<NotifyingRunner>> drivenRunner(const Context& ctx, int64_t session_id);
  // A runner on a registered named host that passes the pins, announcing its calls to every
  // connection but except.
  Result<std::shared_ptr<NotifyingRunner>> hostRunner(const Context& ctx, const std::string& host,
                                                      const std::string& hostname, const std::string& user,
                                                      const std::string& cwd, int64_t session_id,
                                                      const ServerConn* except);
  // Ends a still-live subagent activity as "failed" ("unstarted" when, for a spawn-level
  // failure, its session never used a token) and sends its owner a "failed" notice.
  void failSubagent(const Context& ctx, const db::Activity& activity, const Error& cause, const std::string& reason,
                    bool spawn_level);
  // The clause that tells the owner where a failed child's own tree can still be read; "" when
  // its workspace is not a tree of its own.
  std::string salvageHint(const Context& ctx, int64_t session_id);
  // Test-only: driver threads running now (finished ones are joined first).
  size_t DriverThreadsForTest();

  // ---- the activity supervisor (supervisor.cc) ----
  // One pass: warns owners at nine tenths of a span, ends running jobs whose heartbeats stopped,
  // pokes the owners of unattended jobs and ends what is past its deadline; then ends the
  // sessions of finished subagents.
  void superviseOnce(const Context& ctx);
  // Ends a live activity in state (its owner told and woken); jobs go through their kill path.
  void terminateActivity(const Context& ctx, const db::Activity& a, const std::string& state,
                         const std::string& body);
  void terminateJob(const Context& ctx, const db::Activity& a, const std::string& state, const std::string& body);
  void noticeOwner(const Context& ctx, const db::Activity& a, const std::string& state, const std::string& body);
  void pokeOwner(const Context& ctx, const db::Activity& a);
  bool turnRunning(int64_t session_id) const { return turnInFlight(session_id); }
  // ---- start-up reconciliation (supervision.cc) ----
  // What a previous process left behind: subagents whose driver died mid-turn are lost, the
  // others and the sessions with undelivered notices are woken (once the context refresh ended
  // and their host registered, within StartupHostWait), finished subagents ended, restart wakes
  // delivered.
  void reconcile(const Context& ctx);
  void deliverRestartWakes(const Context& ctx);
  // A wake held back until the start-up refresh ended and the session's host registered, at
  // most StartupHostWait (120 s) from now; waits in the one start-up waiter.
  void startupWake(const Context& ctx, int64_t session_id);
  // The named tool host the session is pinned to, or "".
  std::string sessionHostPin(const Context& ctx, int64_t session_id);
  // True as soon as a host of that name is registered; false when the bound ran out first.
  bool waitHostRegistered(const std::string& host, std::chrono::nanoseconds bound);
  // Gives the stop signal to the supervisor, the retention thread, the session drivers and the
  // subscription engine; once.
  void Stop();

  // ---- the subagent completion gate (completion.cc) ----
  // The workspace check: clean, or why not.
  struct EndGate {
    bool clean = true;
    std::string reason;
  };
  // True when the driver must stop: the subagent has been ended (activity "exited", owner told)
  // or failed. Store errors are returned for the driver to retry.
  Result<bool> subagentComplete(const Context& ctx, const db::Activity& activity);
  Result<bool> subagentNoticePending(const Context& ctx, const db::Activity& activity);
  // A worktree or clone that holds uncommitted work, or commits no remote ref reaches, is not
  // clean; every other workspace is. An unreadable state is the error.
  Result<EndGate> subagentEndGate(const Context& ctx, int64_t session_id);
  Result<bool> completionGateRefused(const Context& ctx, const db::Activity& activity, const std::string& reason);
  Status reaskFinalAnswer(const Context& ctx, const db::Activity& activity);
  // Ends the descendants, then (under the session's end claim) tears the tree down and ends the row.
  void completeEndSession(const Context& ctx, int64_t session_id);
  Result<bool> deliverFinishedNotice(const Context& ctx, const db::Activity& activity);
  // Removes the session's worktree or clone (of a shared workspace only its scratch directory).
  Status destroySubagentWorkspace(const Context& ctx, int64_t session_id);
  // One host-side request to the host the binding names, within a minute. A binding on the
  // calling client goes to caller; without one it is refused (agent::ErrNoClientAttached).
  Status workspaceRequest(const Context& ctx, const std::string& project, const std::string& method,
                          json::Value params, const db::WorkspaceSnapshot& binding, json::Value* result,
                          const ConnPtr* caller = nullptr, const Context* caller_ctx = nullptr);
  Status statusWorkspaceOnBinding(const Context& ctx, const std::string& project, const db::WorkspaceSnapshot& binding,
                                  const std::string& ref, const std::string& baseline,
                                  const std::string& default_branch, toolhost::WorkspaceStatusResult* result,
                                  const ConnPtr* caller = nullptr, const Context* caller_ctx = nullptr);

  // ---- ending sessions ----
  // Ends a session that no parent drives: unless forced, refused while its worktree or clone
  // holds uncommitted, untracked or unpushed work, checked again once its turns are stopped, so
  // a refused end stops jobs, reaps spools and destroys nothing. Then the spools are reaped, the
  // workspace destroyed, the descendants ended and the row marked ended.
  Status endSession(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx, int64_t session_id,
                    bool force);
  // ---- stopping and ending session trees (trees.cc) ----
  // Stops the session and every session below it, children first: a live subagent activity is
  // killed, jobs stopped and a running turn cancelled; nothing is ended. Failures are logged.
  void terminateSessionTree(const Context& ctx, int64_t session_id);
  void stopSession(const Context& ctx, int64_t session_id);
  // Ends every live session below parent, deepest first (stopped, spools reaped, a clean
  // workspace destroyed, row ended), each under its end claim. Failures are logged only.
  void endDescendants(const Context& ctx, int64_t parent_id);
  void endDescendantSession(const Context& ctx, int64_t session_id, int64_t parent_id);
  // Tears a clean workspace down; one with work in it, or unreadable, stays (a recorded leak).
  void endSubagentWorkspace(const Context& ctx, int64_t session_id);
  // Ends a subagent session and its subtree, unless another thread is ending it.
  void endSubagentSession(const Context& ctx, int64_t session_id);
  // Ends every live session whose subagent activity has ended, 10 s each.
  void endFinishedSubagentSessions(const Context& ctx);
  // A session's end claim. Claimed: release (idempotent) gives it back. Not claimed: holder
  // fires when the current holder releases.
  struct EndClaim {
    std::function<void()> release;
    std::shared_ptr<OneShot> holder;
    bool claimed = false;
  };
  EndClaim claimEndWatch(int64_t session_id);
  // Waits for other holders until ctx ends (then not claimed).
  EndClaim claimEndWait(const Context& ctx, int64_t session_id);
  // Removes the spools of the session's jobs on their hosts and deletes those rows; a spool that
  // cannot be removed keeps its row (logged as a recorded leak).
  void reapSessionJobs(const Context& ctx, int64_t session_id);
  // The work of reapSessionJobs, returning the first failure.
  Status reapSessionSpools(const Context& ctx, int64_t session_id);

  // ---- context files from origin ----
  // Asks the host on conn for files as origin's branch (its default branch when branch is empty)
  // holds them in the checkout dir, within a minute of sending.
  Result<toolhost::ProjectContextFetchResult> fetchContextFiles(const Context& ctx, const ConnPtr& conn,
                                                                const std::string& dir,
                                                                const std::vector<std::string>& files,
                                                                const std::string& branch);

  // Re-reads every project's context-file cache from origin through the tool hosts, one checkout
  // (host, base, branch) at a time; each group waits up to host_wait for its named host to
  // register (zero or less: no wait). Never fails as a whole: what failed is in the result and
  // the log. Runs on the caller's thread.
  ContextRefreshResult refreshProjectContexts(const Context& ctx, std::chrono::nanoseconds host_wait);
  // Starts the start-up refresh on a thread the server owns and joins at Shutdown; the answer
  // fires when the walk ends.
  std::shared_ptr<OneShot> refreshContextsAtStartup(const Context& ctx);
  // The start-up reconciliation's first step: starts the start-up refresh once and keeps its end
  // as the gate of the start-up wakes.
  void beginStartupRefresh(const Context& ctx);
  // The end of the start-up refresh; null when none was started.
  std::shared_ptr<OneShot> startupRefreshGate() const;

  // ---- the repository's own configuration file (config_sync.cc) ----
  // Checks one file fetched from origin against the install and applies its context_files and
  // instructions, unless a root it declares asked for notices only.
  Result<config::SyncResult> syncConfigFile(const Context& ctx, const std::string& text, const std::string& commit,
                                            const std::string& blob);
  // Refreshes every checkout and answers the last configuration run that covers root; none when
  // no run does.
  std::optional<config::SyncResult> fetchConfigFile(const Context& ctx, const std::string& root);
  // config.sync.status: the root's sync record, and with refresh the check of origin's file.
  Result<ConfigSyncStatusResult> configSyncStatus(const Context& ctx, const ConfigSyncStatusParams& p);
  // Test-only: how many session-start checks have been started.
  int64_t ConfigChecksStartedForTest() const;
  bool ConfigCheckRunningForTest() const;

  // Test-only: HTTP upgrade requests that reached the token check.
  uint64_t UpgradeRequestsForTest() const { return upgrade_requests_.load(); }

 private:
  std::chrono::nanoseconds writeTimeout() const;
  std::chrono::nanoseconds pingInterval() const;
  std::chrono::nanoseconds drainTimeout() const;

  std::chrono::nanoseconds upgradeTimeout() const;
  std::chrono::nanoseconds hostCallTimeout() const;
  int maxPendingUpgrades() const;
  int maxConnections() const;

  // On an I/O thread: the accepted socket, its upgrade, the read loop and its end.
  void accept(std::unique_ptr<PendingConn> pending);
  void upgraded(std::unique_ptr<WsConn> ws);
  void readNext(const ConnPtr& conn);
  // False when reading must wait (a tool's output queue is full): whoever empties it reads on.
  bool handleFrame(const Context& req_ctx, const ConnPtr& conn, const Context& conn_ctx, const std::string& frame);
  void cleanup(const ConnPtr& conn, const Error& cause);
  // The server's own request, sent and then awaited, in two steps so that Drain can ask every
  // peer at once from one thread.
  Result<std::shared_ptr<AnswerSlot>> startPeerCall(const ConnPtr& conn, int64_t id, const std::string& method,
                                                    std::optional<json::Value> params);
  Result<Response> awaitPeerCall(const Context& ctx, const ConnPtr& conn, int64_t id,
                                 const std::shared_ptr<AnswerSlot>& slot);
  void routeConnResponse(const ConnPtr& conn, int64_t id, Response r);
  void handleJobTraffic(const Context& req_ctx, const ConnPtr& conn, FrameHead& head);
  ConnWriter* connWriterFor(const ServerConn* conn) const;

  // Owned by later parts; their least versions live in chat.cc, toolrun.cc and jobs.cc.
  void chatEntry(const ConnPtr& conn, const Request& req);
  std::optional<Response> chatSteerOrRetract(const ConnPtr& conn, const Request& req);
  // False: the call's output queue is full and the connection's reading waits for it.
  bool handleToolOutput(const ConnPtr& conn, FrameHead& head);
  void handleJobEvent(const Context& req_ctx, const std::string& host, const json::Value& params);
  void handleJobHeartbeat(const Context& req_ctx, const std::string& host, const json::Value& params);
  void wireSupervision();
  // One retention pass at now (retention.cc); passes run one at a time.
  Result<SessionGCReport> retentionPass(const Context& ctx, bool dry_run, std::chrono::system_clock::time_point now);
  // Checks a host's reported jobs against those recorded for it, once it registered.
  // Starts the check on a reconciliation thread of its own and returns at once.
  void reconcileJobs(const Context& conn_ctx, const std::string& host, const json::Value& reported,
                     const std::vector<db::Job>& recorded);
  // The check itself: adopts, ends or kills each recorded live job by what the host reports, and
  // reports the host's jobs without a record here as orphans.
  void reconcileHostJobs(const Context& conn_ctx, const std::string& host, const json::Value& reported,
                         const std::vector<db::Job>& recorded);

  // A wire turn, on a thread of the turn pool, from its parameters to its final answer.
  void handleChatTurn(const ConnPtr& conn, const Context& conn_ctx, bool resend, const Request& req);
  // Answers the refusal itself and returns true when the session is or was a subagent.
  bool refuseSubagentSession(const Context& ctx, const ConnPtr& conn, const ID& id, int64_t session_id);
  // One notification of a wire turn: to the caller (waiting for room), then to everyone else.
  void fanOut(const ConnPtr& caller, const std::string& method, json::Value params, bool terminal);
  void broadcastFrame(const ServerConn* except, const std::string& frame, bool terminal);
  friend class ConnRunner;

  std::optional<Response> dispatchToolHost(const Call& call);
  std::optional<Response> dispatchSession(const Call& call);
  std::optional<Response> dispatchProvider(const Call& call);
  std::optional<Response> dispatchPurpose(const Call& call);
  std::optional<Response> dispatchModel(const Call& call);
  void terminateTree(const Context& ctx, int64_t session_id, int depth);
  void endDescendantsAt(const Context& ctx, int64_t parent_id, int depth);
  // The dirty and unpushed-work refusals of an unforced end.
  Status endableWorkspace(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx, int64_t session_id);
  // Unforced session.delete: refused, before anything is stopped, while the session's own tree
  // holds uncommitted or untracked work.
  Status deletableWorkspace(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx,
                            int64_t session_id);
  Result<ToolHostInfo> registerToolHost(const Context& ctx, const ConnPtr& conn, const Context& conn_ctx,
                                        const json::Value& params);

  // Retention (retention.cc): the thread starts once, with the first wireSupervision.
  void startRetention();
  void retentionLoop(std::stop_token stop);
  // The first live descendant of a session (0 when none) and the deferral reason it gives.
  Status liveDescendantDeferral(const Context& ctx, int64_t session_id, int64_t& live, std::string& reason);
  Status gcOneSession(const Context& ctx, int64_t session_id);

  db::DB* db_;
  agent::Service* agent_;
  const std::string token_;
  std::shared_ptr<Logger> logger_;
  Router router_;
  AttachRegistry attach_;
  HostRegistry hosts_;
  JobEndCauses job_end_causes_;  // the kills under way that carry a cause of the server's
  std::unique_ptr<SubscriptionEngine> subs_;
  std::once_flag subs_once_;
  WaitGroup chat_wg_;
  mutable std::mutex turn_mu_;
  std::map<int64_t, CancelFunc> turns_;  // guarded by turn_mu_: the running turn of each session
  std::map<int64_t, std::shared_ptr<std::mutex>> session_locks_;  // guarded by turn_mu_
  std::mutex wake_mu_;
  std::function<void(int64_t)> wake_observer_;  // guarded by wake_mu_; test-only

  // Session drivers (drivers.cc). Lock order: driver_mu_ before a wake slot's own mutex;
  // wake_mu_ is held alone.
  struct WakeSlot;
  std::shared_ptr<WakeSlot> wakeSlot(int64_t session_id);
  // Drives one session until it has nothing to do; true when it goes back to the queue.
  bool driveSession(int64_t session_id);
  void driverThread(uint64_t key, int64_t session_id);
  // Wakes the session again in a minute, from the one retry thread.
  void scheduleRetry(int64_t session_id);
  void retryLoop();
  bool runDrivenTurn(const Context& ctx, int64_t session_id, const db::Activity* activity,
                     const std::function<void()>& unlock, bool* stop_note);
  std::function<void(const agent::Event&)> drivenEmit(int64_t session_id);
  void finishDrivenSession(const Context& ctx, int64_t session_id);
  // Unlists an idle driver, unless a wake came meanwhile (then consumed: the driver goes on).
  bool leaveIdle(int64_t session_id);
  void stopDrivers();
  bool driversStopping() const;
  std::map<int64_t, std::shared_ptr<WakeSlot>> wake_slots_;  // guarded by wake_mu_; never removed
  std::mutex driver_mu_;
  std::set<int64_t> drivers_;                                 // guarded by driver_mu_: sessions driven now
  std::map<uint64_t, std::thread> driver_threads_;            // guarded by driver_mu_
  std::vector<std::thread> finished_drivers_;                 // guarded by driver_mu_: to be joined
  std::deque<int64_t> driver_queue_;                          // guarded by driver_mu_: waiting for a thread
  std::mutex retry_mu_;
  std::condition_variable retry_cv_;
  std::multimap<SteadyTime, int64_t> retries_;  // guarded by retry_mu_: when to wake which session
  std::thread retry_thread_;                    // guarded by retry_mu_; joined by stopDrivers
  uint64_t driver_next_ = 0;                                  // guarded by driver_mu_
  std::atomic<bool> driver_stop_{false};
  std::once_flag drivers_wired_;
  // End claims (trees.cc): one entry per session a thread is ending.
  std::mutex end_mu_;
  std::map<int64_t, std::shared_ptr<OneShot>> ending_;  // guarded by end_mu_

  Context base_ctx_ = Context::Background();  // parent of every request context; cancelled by Shutdown
  CancelFunc cancel_base_;
  std::unique_ptr<TlsListener> listener_;
  std::unique_ptr<WorkerPool> workers_;
  std::unique_ptr<WorkerPool> turn_workers_;  // one thread per running wire turn, capped

  // tool_mu_ guards the map only; an entry's queue is used after releasing it.
  struct ToolOutputEntry {
    const ServerConn* conn = nullptr;
    std::shared_ptr<ToolOutputQueue> queue;
  };
  std::mutex tool_mu_;
  std::map<int64_t, std::shared_ptr<ToolOutputEntry>> tool_outputs_;  // guarded by tool_mu_: running tool.run calls

  std::unique_ptr<Admission> admission_;  // set by ServeListener: sockets awaiting their upgrade

  mutable std::mutex conns_mu_;
  std::map<const ServerConn*, ConnPtr> conns_;  // guarded by conns_mu_; writable exactly while here

  mutable std::mutex serve_ctx_mu_;
  std::map<const ServerConn*, Context> serve_ctxs_;  // guarded by serve_ctx_mu_

  std::atomic<int64_t> host_call_next_{0};  // last id handed out, counting down
  std::atomic<uint64_t> conn_next_{0};
  std::atomic<bool> draining_{false};
  std::atomic<uint64_t> upgrade_requests_{0};
  std::atomic<size_t> max_result_bytes_{kMaxResultBytes};

  std::atomic<bool> shut_down_{false};
  std::mutex shutdown_mu_;  // one Shutdown at a time
  std::mutex retention_mu_;  // held for a whole retention pass
  std::once_flag retention_once_;
  std::mutex retention_wait_mu_;
  std::condition_variable_any retention_cv_;
  std::jthread retention_thread_;
  // The supervisor thread (supervisor.cc): started once, stopped by superStop.
  void startSupervisor();
  void supervise();
  int64_t superNowMs() const;
  std::once_flag super_once_;
  std::mutex super_mu_;
  std::condition_variable super_cv_;
  bool super_stop_ = false;  // guarded by super_mu_: the supervisor stop signal was given
  std::thread super_thread_;
  std::once_flag startup_once_;
  std::once_flag stop_once_;
  struct HeldWake {
    int64_t session_id = 0;
    std::string pin;
    std::shared_ptr<OneShot> gate;
    SteadyTime deadline;
    std::chrono::nanoseconds bound{0};
  };
  void startupWaiter();
  void wireAgentHooks();
  std::mutex held_mu_;
  std::condition_variable held_cv_;
  std::vector<HeldWake> held_wakes_;  // guarded by held_mu_
  bool held_stop_ = false;             // guarded by held_mu_
  std::thread held_thread_;            // guarded by held_mu_; started with the first held wake
  std::mutex poke_mu_;
  std::map<int64_t, int64_t> last_poke_;  // guarded by poke_mu_: when each activity was last poked
  std::mutex reconcile_mu_;
  std::shared_ptr<ReconcileThreads> reconcilers_;  // guarded by reconcile_mu_; made by the first registration
  // The background refreshes (context_refresh.cc, config_sync.cc): each thread is taken and joined
  // by the stop registered once with OnShutdown; none starts after it ran.
  void ownBackgroundThreads();
  std::once_flag background_once_;
  mutable std::mutex refresh_mu_;
  std::shared_ptr<OneShot> refresh_done_;  // guarded by refresh_mu_; set once
  struct BackgroundRefresh {
    std::shared_ptr<OneShot> done;  // fired as the thread's last step
    CancelFunc cancel;
    std::jthread thread;
  };
  std::vector<BackgroundRefresh> refresh_threads_;  // guarded by refresh_mu_; ended ones joined at the next start
  bool background_stopped_ = false;                 // guarded by refresh_mu_
  // Runs body on a background thread under a context derived from parent with the limit; done
  // fires when it returns. False (nothing started) once the server has stopped.
  void startStartupWalk(const Context& ctx, const std::shared_ptr<OneShot>& done);
  bool startBackground(const Context& parent, std::chrono::nanoseconds limit, std::shared_ptr<OneShot> done,
                       std::function<void(const Context&)> body);
  mutable std::mutex cfg_check_mu_;
  bool cfg_check_busy_ = false;  // guarded by cfg_check_mu_
  std::optional<std::chrono::steady_clock::time_point> cfg_check_at_;  // guarded by cfg_check_mu_
  int64_t cfg_checks_started_ = 0;                                     // guarded by cfg_check_mu_

  std::mutex stops_mu_;
  std::vector<std::function<void()>> stops_;  // guarded by stops_mu_; run by Shutdown, last first
  bool stops_ran_ = false;                    // guarded by stops_mu_
};

}  // namespace kiv::rpc
