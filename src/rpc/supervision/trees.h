#pragma once

#include <optional>

#include "db/work/activities.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

// Stopping and ending session trees: a session and its descendants are stopped (subagent
// activities killed, jobs stopped, turns cancelled) and ended (spools reaped, clean workspaces
// destroyed, rows ended), each session under its end claim, so that two threads never end one
// session at once and a second one can wait for the first.
//
// Threads: runs on its callers' threads: request handlers (session.end, session.cancel), the
// session drivers and the completion gate, the supervisor, retention and start-up.
//
// State: end_mu_ guards the end claims. It is held alone: a claim's release fires its waiters
// after end_mu_ is released, and no other object is called under it.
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
    Drivers& drivers;
  };
  explicit SessionTrees(const Deps& d)
      : db_(d.db),
        logger_(d.logger),
        gate_(d.gate),
        workspaces_(d.workspaces),
        completion_(d.completion),
        jobs_(d.jobs),
        drivers_(d.drivers) {}
  SessionTrees(const SessionTrees&) = delete;
  SessionTrees& operator=(const SessionTrees&) = delete;

  // Ends a session that no parent drives: unless forced, refused while its worktree or clone
  // holds uncommitted, untracked or unpushed work, checked again once its turns are stopped, so
  // a refused end stops jobs, reaps spools and destroys nothing. Then the spools are reaped, the
  // workspace destroyed, the descendants ended and the row marked ended.
  // left, when given, says what of the workspace stayed behind ("" when nothing did).
  Status endSession(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx, int64_t session_id,
                    bool force, std::string* left = nullptr);
  // Stops the session and every session below it, children first: a live subagent activity is
  // killed, jobs stopped and a running turn cancelled; nothing is ended. Failures are logged.
  void terminateSessionTree(const Context& ctx, int64_t session_id);
  // session.cancel: the tree is stopped as by terminateSessionTree, and when that killed the
  // session's own live subagent activity, its owner, outside the tree, gets a "killed" notice and
  // is woken. The owners inside the tree are stopped themselves and told nothing.
  void cancelSessionTree(const Context& ctx, int64_t session_id);
  // Ends every live session below parent, deepest first (stopped, spools reaped, a clean
  // workspace destroyed, row ended), each under its end claim. Failures are logged only.
  void endDescendants(const Context& ctx, int64_t parent_id);
  // Ends a subagent session and its subtree, unless another thread is ending it.
  void endSubagentSession(const Context& ctx, int64_t session_id);
  // Ends every live session whose subagent activity has ended, 10 s each.
  void endFinishedSubagentSessions(const Context& ctx);

  // The session's end claim, or (not claimed) the holder's release to watch for.
  EndClaim claimEndWatch(int64_t session_id);
  // Waits for other holders until ctx ends (then not claimed).
  EndClaim claimEndWait(const Context& ctx, int64_t session_id);

 private:
  // Both give the subagent activity the stop killed, if it killed one (the root's, for a tree).
  std::optional<db::Activity> terminateTree(const Context& ctx, int64_t session_id, int depth);
  std::optional<db::Activity> stopSession(const Context& ctx, int64_t session_id);
  void endDescendantsAt(const Context& ctx, int64_t parent_id, int depth);
  void endDescendantSession(const Context& ctx, int64_t session_id, int64_t parent_id);
  // Tears a clean workspace down; one with work in it, or unreadable, stays (a recorded leak).
  void endSubagentWorkspace(const Context& ctx, int64_t session_id);

  // Constant after construction.
  db::DB* const db_;
  const std::shared_ptr<Logger> logger_;
  TurnGate& gate_;
  Workspaces& workspaces_;
  Completion& completion_;
  Jobs& jobs_;
  Drivers& drivers_;

  std::mutex end_mu_;
  // State below is guarded by end_mu_.
  std::map<int64_t, std::shared_ptr<OneShot>> ending_;  // one entry per session a thread is ending
};

}  // namespace kiv::rpc
