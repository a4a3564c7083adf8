// Tool-call repair, and the renumbering generation that keeps held message ids sound.
//
// Every tool call of an assistant message must be answered by exactly one "tool" message inside
// its window (the run of messages after it up to the next message of a role other than "tool",
// "system", "error" and "standing"). RecoverInterruptedToolCalls (once at server start) and the
// orphan repairs (at start and before every turn) restore that rule. They insert answers in place
// by renumbering every later message of every session, and every column that stores a message id
// moves with it, all in one transaction per repair.
//
// Held message ids. A turn of another session may hold a message id in memory (the assistant
// message whose calls it runs, a cutoff) while a repair renumbers. We chose a process-wide
// renumbering generation over a turn-long lock: a turn waits on its children's turns, and a
// child's turn starts with a repair, so no lock may span a turn. Instead:
//   - every reader that hands out message ids notes the generation it read them at (MessageIDAt);
//   - every repair that renumbers publishes its shift under a new generation;
//   - every writer that takes a message id maps it forward through the shifts published since it
//     was read, and is scoped to its session besides.
// The renumbering lock (one per database file) only makes "look up the generation, then run the
// statement" atomic against a repair: readers and writers hold it shared for one statement, a
// repair holds it exclusively for its transaction. It is never held across a model call, a tool
// run or any wait other than for the connection. Lock order: the renumbering lock before the
// connection, never the other way round; so a caller that opens its own transaction and then
// writes message ids through an executor takes a MessageIDGuard before Begin.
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

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;
struct RenumberState;

// "message id read before a renumbering that is no longer remembered": the holder must read the
// id again.
inline const ErrorKind ErrStaleMessageID{"message id read before a renumbering that is no longer remembered"};

// A message id as read, with the renumbering generation it was read at.
struct MessageIDAt {
  int64_t ID = 0;
  uint64_t Generation = 0;
};

// The renumbering lock held shared: for reading message ids with their generation, or for mapping
// a held id to its current value and writing it. Hold it for one statement (or a few), never
// across a wait.
class MessageIDGuard {
 public:
  explicit MessageIDGuard(DB& db);
  ~MessageIDGuard();
  MessageIDGuard(const MessageIDGuard&) = delete;
  MessageIDGuard& operator=(const MessageIDGuard&) = delete;

  // The generation that ids read under this guard belong to.
  uint64_t generation() const;
  MessageIDAt At(int64_t id) const { return MessageIDAt{id, generation()}; }
  // The id the message read as `at` has now (0 stays 0). ErrStaleMessageID when the shifts since
  // are no longer all remembered.
  Result<int64_t> Current(const MessageIDAt& at) const;

 private:
  std::shared_ptr<RenumberState> state_;
  std::shared_lock<std::shared_mutex> lock_;
};

// Fails every "pending" or "running" tool-call row and answers each such call that has no answer
// in its window with a synthetic one right after its assistant message. Returns the number of
// rows failed. Run once at start, before anything is served.
Result<int64_t> RecoverInterruptedToolCalls(DB& db, const Context& ctx);
// Deletes "tool" messages outside a window that asks for them and earlier duplicate answers, and
// answers every unanswered call right after its assistant message; over all sessions, or one.
// Returns deletions plus answers inserted.
Result<int64_t> RepairOrphanedToolMessages(DB& db, const Context& ctx);
Result<int64_t> RepairSessionOrphanedToolMessages(DB& db, const Context& ctx, int64_t session_id);
Result<int64_t> repairOrphanedToolMessages(DB& db, const Context& ctx, int64_t session_id);

// The synthetic answers' texts.
inline constexpr const char kRecoveredToolAnswer[] =
    "ERROR: in-flight tool call aborted \u2014 the server restarted while this tool was running (the tool host "
    "connection died with it).";
inline constexpr const char kOrphanedToolAnswer[] =
    "ERROR: tool call was never executed \u2014 no result was persisted for it (the turn that requested it was "
    "aborted).";
inline constexpr const char kRecoveredToolError[] = "server restarted; in-flight tool work died with the server";

}  // namespace kiv::db
