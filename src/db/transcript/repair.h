// Tool-call repair, and the lock that keeps a repair's scan and its changes together.
//
// Every tool call of an assistant message must be answered by exactly one "tool" message inside
// its window (the run of messages after it up to the next message of a role other than "tool",
// "system", "error" and "standing"). RecoverInterruptedToolCalls (once at server start) and the
// orphan repairs (at start and before every turn) restore that rule. A message keeps its id for
// ever: clients hold the ids they were answered with, so a repair adds rows and deletes stray
// ones but never moves a row. An answer goes after everything in its window while the window
// reaches the end of its session; once a later message closed it, into the ids that were kept
// free after the assistant message when it was stored (one per call, see AddMessage). A call
// with no such room (a message stored before ids were kept free) leaves its message's list.
//
// The repair lock (one per database file) keeps a repair's scan and its changes together:
// readers and writers of messages hold it shared (SharedRepairLock) for one statement, a repair
// holds it exclusively for its transaction. It is never held across a model call, a tool run or
// any wait other than for the connection. Lock order: the repair lock before the connection,
// never the other way round; so a caller that opens its own transaction and then writes message
// messages through an executor takes a SharedRepairLock before Begin.
//
// The per-turn check. A session's repair that finds nothing to do remembers how far the session
// is clean (the window state after its last message). The next check of that session reads only
// the messages added since; it falls back to the full scan when any message at or behind that
// point may have changed (a repair, an edit, a deletion, a commit by another connection to the
// file), as the store's record of row changes tells (DB::RowsChanged). Messages added and
// deleted after that point leave it standing.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;
struct RepairLockState;

// The repair lock held shared, so that no repair's scan and changes straddle what the holder reads
// or writes of a session's messages. Hold it for one statement (or a few), never across a wait.
// Message ids need no translation under it: a repair never moves a message.
class SharedRepairLock {
 public:
  explicit SharedRepairLock(DB& db);
  ~SharedRepairLock();
  SharedRepairLock(const SharedRepairLock&) = delete;
  SharedRepairLock& operator=(const SharedRepairLock&) = delete;

 private:
  std::shared_ptr<RepairLockState> state_;
  std::shared_lock<std::shared_mutex> lock_;
};

// Fails every "pending" or "running" tool-call row and answers each such call that has no answer
// in its window with a synthetic one inside that window. Returns the number of
// rows failed. Run once at start, before anything is served.
Result<int64_t> RecoverInterruptedToolCalls(DB& db, const Context& ctx);
// Deletes "tool" messages outside a window that asks for them and earlier duplicate answers, and
// answers every unanswered call inside its window; over all sessions, or one.
// Returns deletions plus answers inserted.
Result<int64_t> RepairOrphanedToolMessages(DB& db, const Context& ctx);
Result<int64_t> RepairSessionOrphanedToolMessages(DB& db, const Context& ctx, int64_t session_id);
Result<int64_t> repairOrphanedToolMessages(DB& db, const Context& ctx, int64_t session_id);

// Stores `note` (role "error") in every session whose transcript ends where a turn was still
// running: its last message, past "system" and "standing" ones, is a user message that is not
// a stop note (a stop note ends its turn) or a tool answer the model never saw. Sessions a subagent activity drives are left to their driver. Returns the number of
// notes. Run once at start, after the tool-call repairs and before anything is served.
Result<int64_t> NoteInterruptedTurns(DB& db, const Context& ctx, std::string_view note);

// The synthetic answers' texts.
inline constexpr const char kRecoveredToolAnswer[] =
    "ERROR: in-flight tool call aborted \u2014 the server restarted while this tool was running (the tool host "
    "connection died with it).";
inline constexpr const char kOrphanedToolAnswer[] =
    "ERROR: tool call was never executed \u2014 no result was persisted for it (the turn that requested it was "
    "aborted).";
// The text of an assistant message whose every call had to leave its list, and that said nothing.
inline constexpr const char kDroppedCallsNote[] =
    "(this message asked for tool calls that were lost: no answer to them could be stored, so they are not shown)";
inline constexpr const char kRecoveredToolError[] = "server restarted; in-flight tool work died with the server";

}  // namespace kiv::db
