#pragma once

#include "rpc/turns/parts.h"

namespace kiv::rpc {

// Stopping and ending session trees: a session and its descendants stopped (activities killed, jobs stopped, turns cancelled) and ended, each under its end claim.
class SessionTrees {
 public:
  // A session's end claim. Claimed: release (idempotent) gives it back. Not claimed: holder
  // fires when the current holder releases.
  struct EndClaim {
    std::function<void()> release;
    std::shared_ptr<OneShot> holder;
    bool claimed = false;
  };
  struct Deps {
    db::DB* db;
    std::shared_ptr<Logger> logger;
    TurnGate& gate;
    Workspaces& workspaces;
    Completion& completion;
    Jobs& jobs;
  };
  explicit SessionTrees(const Deps& d) : db_(d.db), logger_(d.logger), gate_(d.gate), workspaces_(d.workspaces), completion_(d.completion), jobs_(d.jobs) {}
  SessionTrees(const SessionTrees&) = delete;
  SessionTrees& operator=(const SessionTrees&) = delete;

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
  EndClaim claimEndWatch(int64_t session_id);
  // Waits for other holders until ctx ends (then not claimed).
  EndClaim claimEndWait(const Context& ctx, int64_t session_id);
  void terminateTree(const Context& ctx, int64_t session_id, int depth);
  void endDescendantsAt(const Context& ctx, int64_t parent_id, int depth);

 private:
  db::DB* const db_;
  const std::shared_ptr<Logger> logger_;
  TurnGate& gate_;
  Workspaces& workspaces_;
  Completion& completion_;
  Jobs& jobs_;
  // End claims (trees.cc): one entry per session a thread is ending.
  std::mutex end_mu_;
  std::map<int64_t, std::shared_ptr<OneShot>> ending_;  // guarded by end_mu_
};

}  // namespace kiv::rpc
