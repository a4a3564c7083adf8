// Stopping and ending session trees. A subagent session's parent names the session that spawned
// it; stopping or ending a session reaches every session below it, children before parents.
//
// The stored parent links are walked with a depth bound, so a damaged tree (a cycle, an absurd
// depth) ends the walk instead of the thread's stack.
#include "db/core/db.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/notices.h"
#include "rpc/server.h"

namespace kiv::rpc {

namespace {
// Spawning stops at depth 3; anything far deeper is damage, not a tree.
constexpr int kMaxTreeDepth = 64;
}  // namespace

void Server::stopSession(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return;
  auto activity = db::ActivityBySession(*db_, ctx, session_id);
  if (activity && db::IsActivityLive(activity->State)) {
    // Killed before the turn is cancelled, so a driven turn that returns cancelled finds its
    // activity over and reports no failure of its own.
    if (auto st = db::SetActivityState(*db_, ctx, activity->ID, "killed"); !st) {
      logger_->Error("terminate session activity",
                     {{"session", static_cast<long long>(session_id)}, {"err", st.error()}});
      return;
    }
  }
  cancelTurn(session_id);
}

void Server::terminateTree(const Context& ctx, int64_t session_id, int depth) {
  if (depth > kMaxTreeDepth) {
    logger_->Error("session children", {{"session", static_cast<long long>(session_id)},
                                        {"err", std::string("session tree deeper than any spawn can make")}});
    return;
  }
  auto children = db::ChildrenSessions(*db_, ctx, session_id);
  if (!children) {
    logger_->Error("session children", {{"session", static_cast<long long>(session_id)}, {"err", children.error()}});
    return;
  }
  for (const db::Session& c : *children) {
    if (c.ID != session_id) terminateTree(ctx, c.ID, depth + 1);
  }
  stopSession(ctx, session_id);
}

void Server::terminateSessionTree(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return;
  terminateTree(ctx, session_id, 0);
}

void Server::endDescendantsAt(const Context& ctx, int64_t parent_id, int depth) {
  if (depth > kMaxTreeDepth) {
    logger_->Error("end descendants: children", {{"session", static_cast<long long>(parent_id)},
                                                 {"err", std::string("session tree deeper than any spawn can make")}});
    return;
  }
  auto children = db::ChildrenSessions(*db_, ctx, parent_id);
  if (!children) {
    logger_->Error("end descendants: children",
                   {{"session", static_cast<long long>(parent_id)}, {"err", children.error()}});
    return;
  }
  for (const db::Session& c : *children) {
    if (c.ID == parent_id) continue;
    endDescendantsAt(ctx, c.ID, depth + 1);
    if (c.EndedAt > 0) continue;
    const long long id = c.ID;
    stopSession(ctx, c.ID);
    reapSessionJobs(ctx, c.ID);
    // Unforced: a child's unsaved work is never destroyed by its parent's end.
    if (auto st = destroySessionWorkspace(ctx, nullptr, nullptr, c.ID, false); !st) {
      logger_->Warn("ended session: tree left in place (recorded leak)", {{"session", id}, {"reason", st.error()}});
    }
    if (auto st = db::EndSession(*db_, ctx, c.ID); !st) {
      logger_->Error("end descendant session",
                     {{"session", id}, {"parent", static_cast<long long>(parent_id)}, {"err", st.error()}});
    }
  }
}

void Server::endDescendants(const Context& ctx, int64_t parent_id) {
  if (db_ == nullptr) return;
  endDescendantsAt(ctx, parent_id, 0);
}

}  // namespace kiv::rpc
