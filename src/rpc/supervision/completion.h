// The subagent completion gate (Completion), and the texts a subagent's completion sends: the
// owner's "finished" notice and the verdict line it quotes from the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "rpc/turns/parts.h"
#include <string_view>

namespace kiv::db {
struct Activity;
struct Job;
}  // namespace kiv::db

namespace kiv::rpc {

// The answer's first line that is not blank, trimmed; past 120 code points cut to 120, trimmed
// again and ended with "…". Empty when every line is blank.
std::string answerVerdictLine(std::string_view answer);

// "subagent <id>[ <title>] finished in <elapsed> (<n> turns, <t> tokens)", the clause of the job
// the session watched (job may be null), then ": " and the verdict line when there is one.
// quoted_title is empty or already quoted; elapsed is rounded to whole seconds.
std::string finishedNoticeBody(const db::Activity& activity, const std::string& quoted_title,
                               std::chrono::milliseconds elapsed, int64_t messages, int64_t tokens,
                               std::string_view answer, const db::Job* watched);

// The cleanup request a refused completion stores as the subagent's next user message.
std::string completionRefusedMessage(const std::string& reason);

// The request to write the final answer again, after the subagent wrote past it.
inline constexpr std::string_view kReaskFinalAnswer =
    "One more turn before your session ends: you wrote again after the answer this session recorded, so that "
    "answer is no longer your last word. Give your final answer again, written out in full — the verdict and "
    "everything your parent has to act on — as your last message. Do not refer back to an earlier message: the "
    "report is whatever this turn says.";

// The subagent completion gate: a finished subagent's workspace is checked before its end is
// delivered to its owner. A workspace that still holds work refuses the end, and the subagent is
// asked (as its next user message) to clean up; a subagent that wrote past its recorded answer is
// asked for it again. Otherwise the session is ended with its descendants and its workspace, and
// the owner's "finished" notice stored.
//
// Threads: called by the session drivers (on a driver thread) and by the session trees (on their
// callers' threads). It holds no state and no lock of its own; the session's end
// claim (SessionTrees) keeps two threads from ending one session.
class Completion {
 public:
  // The workspace check: clean, or why not.
  struct EndGate {
    bool clean = true;
    std::string reason;
  };
  struct Deps {
    db::DB* db;
    agent::Service* agent;
    std::shared_ptr<Logger> logger;
    Drivers& drivers;
    SessionTrees& trees;
    Workspaces& workspaces;
  };
  explicit Completion(const Deps& d)
      : db_(d.db),
        agent_(d.agent),
        logger_(d.logger),
        drivers_(d.drivers),
        trees_(d.trees),
        workspaces_(d.workspaces) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // True when the driver must stop: the subagent has been ended (activity "exited", owner told)
  // or failed. Store errors are returned for the driver to retry.
  Result<bool> subagentComplete(const Context& ctx, const db::Activity& activity);
  // A worktree or clone that holds uncommitted work, or commits no remote ref reaches, is not
  // clean; every other workspace is. An unreadable state is the error.
  Result<EndGate> subagentEndGate(const Context& ctx, int64_t session_id);
  // Removes the session's worktree or clone (of a shared workspace only its scratch directory).
  Status destroySubagentWorkspace(const Context& ctx, int64_t session_id);

 private:
  Result<bool> subagentNoticePending(const Context& ctx, const db::Activity& activity);
  Result<bool> completionGateRefused(const Context& ctx, const db::Activity& activity, const std::string& reason);
  Status reaskFinalAnswer(const Context& ctx, const db::Activity& activity);
  Result<bool> deliverFinishedNotice(const Context& ctx, const db::Activity& activity);
  // Ends the descendants, then (under the session's end claim) tears the tree down and ends the row.
  void completeEndSession(const Context& ctx, int64_t session_id);

  // Constant after construction.
  db::DB* const db_;
  agent::Service* const agent_;
  const std::shared_ptr<Logger> logger_;
  Drivers& drivers_;
  SessionTrees& trees_;
  Workspaces& workspaces_;
};

}  // namespace kiv::rpc
