// Stopping and ending session trees. A subagent session's parent names the session that spawned
// it; stopping or ending a session reaches every session below it, children before parents.
//
// Stopping kills live subagent activities, stops jobs and cancels running turns, and ends no
// session. Ending stops first, reaps the job spools, tears a clean workspace down and marks the
// row ended for good. Several threads may try to end one session at once (its driver leaving,
// the supervisor's scan, its parent's completion, an ancestor's session.end): the per-session end
// claim lets one of them do the work.
//
// The stored parent links are walked with a depth bound, so a damaged tree (a cycle, an absurd
// depth) ends the walk instead of the thread's stack.
#include <fmt/format.h>

#include "db/core/db.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/notices.h"
#include "rpc/supervision/completion.h"
#include "rpc/supervision/drivers.h"
#include "rpc/supervision/jobs.h"
#include "rpc/supervision/trees.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/hosts.h"
#include "rpc/turns/not_found.h"
#include "rpc/turns/turn_gate.h"
#include "rpc/turns/workspaces.h"

namespace kiv::rpc {

namespace {
// Spawning stops at depth 3; anything far deeper is damage, not a tree.
constexpr int kMaxTreeDepth = 64;
// Each finished subagent of one scan gets this long, so a host that never answers delays the
// scan by at most this much per session.
constexpr std::chrono::seconds kFinishedScanBudget{10};

Error tooDeep() { return Error(std::string("session tree deeper than any spawn can make")); }
}  // namespace

// ---- stopping ----

std::optional<db::Activity> SessionTrees::stopSession(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return std::nullopt;
  std::optional<db::Activity> killed;
  auto activity = db::ActivityBySession(*db_, ctx, session_id);
  if (activity && db::IsActivityLive(activity->State)) {
    // Killed before the turn is cancelled, so a driven turn that returns cancelled finds its
    // activity over and reports no failure of its own. Only while it is live: a deadline that
    // ended it since the read has recorded and told its end, which stays the one end.
    auto set = db::SetActivityStateIfLive(*db_, ctx, activity->ID, "killed");
    if (!set) {
      logger_->Error("terminate session activity", {{"session", session_id}, {"err", set.error()}});
      return std::nullopt;
    }
    if (*set) killed = std::move(*activity);
  }
  jobs_.stopSessionJobs(ctx, session_id);
  gate_.cancelTurn(session_id);
  return killed;
}

std::optional<db::Activity> SessionTrees::terminateTree(const Context& ctx, int64_t session_id, int depth) {
  if (depth > kMaxTreeDepth) {
    logger_->Error("session children", {{"session", session_id}, {"err", tooDeep()}});
    return std::nullopt;
  }
  auto children = db::ChildrenSessions(*db_, ctx, session_id);
  if (!children) {
    logger_->Error("session children", {{"session", session_id}, {"err", children.error()}});
    return std::nullopt;
  }
  for (const db::Session& c : *children) {
    if (c.ID != session_id) (void)terminateTree(ctx, c.ID, depth + 1);
  }
  return stopSession(ctx, session_id);
}

void SessionTrees::terminateSessionTree(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return;
  (void)terminateTree(ctx, session_id, 0);
}

void SessionTrees::cancelSessionTree(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return;
  auto killed = terminateTree(ctx, session_id, 0);
  if (!killed || killed->OwnerSession == 0) return;
  db::Notice n;
  n.SessionID = killed->OwnerSession;
  n.Kind = "killed";
  n.ActivityID = killed->ID;
  n.Body = fmt::format("subagent {} killed by session cancel", session_id);
  if (auto r = db::AddNotice(*db_, ctx, std::move(n)); !r) {
    logger_->Error("cancel notice", {{"session", session_id}, {"err", r.error()}});
    return;
  }
  drivers_.wake(killed->OwnerSession);
}

// ---- ending ----

void SessionTrees::endDescendantsAt(const Context& ctx, int64_t parent_id, int depth) {
  if (depth > kMaxTreeDepth) {
    logger_->Error("end descendants: children", {{"session", parent_id}, {"err", tooDeep()}});
    return;
  }
  auto children = db::ChildrenSessions(*db_, ctx, parent_id);
  if (!children) {
    logger_->Error("end descendants: children", {{"session", parent_id}, {"err", children.error()}});
    return;
  }
  for (const db::Session& c : *children) {
    if (c.ID == parent_id) continue;
    endDescendantsAt(ctx, c.ID, depth + 1);
    // As listed: a child that had ended is not ended again, though its descendants were.
    if (c.EndedAt <= 0) endDescendantSession(ctx, c.ID, parent_id);
  }
}

void SessionTrees::endDescendants(const Context& ctx, int64_t parent_id) {
  if (db_ == nullptr) return;
  endDescendantsAt(ctx, parent_id, 0);
}

void SessionTrees::endDescendantSession(const Context& ctx, int64_t session_id, int64_t parent_id) {
  EndClaim claim = claimEndWait(ctx, session_id);
  if (!claim.claimed) return;
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{claim.release};
  auto s = db::GetSession(*db_, ctx, session_id);
  if (!s) {
    logger_->Error("end descendant session", {{"session", session_id}, {"parent", parent_id}, {"err", s.error()}});
    return;
  }
  if (s->EndedAt > 0) return;
  stopSession(ctx, session_id);
  jobs_.reapSessionJobs(ctx, session_id);
  endSubagentWorkspace(ctx, session_id);
  if (auto st = db::EndSession(*db_, ctx, session_id); !st) {
    logger_->Error("end descendant session", {{"session", session_id}, {"parent", parent_id}, {"err", st.error()}});
  }
}

void SessionTrees::endSubagentWorkspace(const Context& ctx, int64_t session_id) {
  auto gate = completion_.subagentEndGate(ctx, session_id);
  if (!gate) {
    logger_->Warn("ended session: workspace state unreadable — tree left in place (recorded leak)",
                  {{"session", session_id}, {"err", gate.error()}});
    return;
  }
  if (!gate->clean) {
    // Unsaved work is never destroyed by an end nobody asked to force.
    logger_->Warn("ended session: tree left in place (recorded leak)",
                  {{"session", session_id}, {"reason", gate->reason}});
    return;
  }
  if (auto st = completion_.destroySubagentWorkspace(ctx, session_id); !st) {
    logger_->Warn("ended session: workspace left in place (recorded leak)", {{"session", session_id}, {"err", st.error()}});
  }
}

void SessionTrees::endSubagentSession(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return;
  EndClaim claim = claimEndWatch(session_id);
  if (!claim.claimed) return;  // the holder ends it
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{claim.release};
  auto s = db::GetSession(*db_, ctx, session_id);
  if (!s || s->EndedAt > 0) return;
  terminateSessionTree(ctx, session_id);
  endDescendants(ctx, session_id);
  jobs_.reapSessionJobs(ctx, session_id);
  endSubagentWorkspace(ctx, session_id);
  if (auto st = db::EndSession(*db_, ctx, session_id); !st) {
    logger_->Error("end subagent session", {{"session", session_id}, {"err", st.error()}});
  }
}

void SessionTrees::endFinishedSubagentSessions(const Context& ctx) {
  if (db_ == nullptr) return;
  auto ids = db::FinishedSubagentSessions(*db_, ctx);
  if (!ids) {
    logger_->Warn("finished subagent scan failed", {{"err", ids.error()}});
    return;
  }
  for (int64_t id : *ids) {
    auto [sctx, cancel] = Context::WithTimeout(ctx, kFinishedScanBudget);
    endSubagentSession(sctx, id);
    cancel();
  }
}

// ---- the end claim ----

SessionTrees::EndClaim SessionTrees::claimEndWatch(int64_t session_id) {
  std::lock_guard<std::mutex> g(end_mu_);
  if (auto it = ending_.find(session_id); it != ending_.end()) return EndClaim{{}, it->second, false};
  auto signal = std::make_shared<OneShot>();
  ending_.emplace(session_id, signal);
  auto once = std::make_shared<std::once_flag>();
  auto release = [this, session_id, signal, once] {
    std::call_once(*once, [&] {
      {
        std::lock_guard<std::mutex> g(end_mu_);
        if (auto it = ending_.find(session_id); it != ending_.end() && it->second == signal) ending_.erase(it);
      }
      signal->Fire();
    });
  };
  return EndClaim{std::move(release), nullptr, true};
}

SessionTrees::EndClaim SessionTrees::claimEndWait(const Context& ctx, int64_t session_id) {
  for (;;) {
    EndClaim c = claimEndWatch(session_id);
    if (c.claimed) return c;
    // Several waiters may wake on one release; one wins the next claim, the others wait again.
    if (!c.holder->Wait(ctx)) return EndClaim{};
  }
}

Status SessionTrees::endSession(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx, int64_t session_id,
                          bool force, std::string* left) {
  if (db_ == nullptr) return Fail(std::string("session.end: the server has no store"));
  auto session = db::GetSession(*db_, ctx, session_id);
  if (!session && Is(session.error(), db::ErrNotFound)) {
    return Fail(NotFoundError("session", session_id, "session list", session.error()));
  }
  if (!session) {
    return Fail(WrapText(fmt::format("session {}: {}", session_id, session.error().message()), session.error()));
  }
  if (!session->live()) {
    return Fail(fmt::format("session {} has already ended — it is unrunnable and its transcript stays; "
                            "`session rm {}` deletes it if you want the row gone",
                            session_id, session_id));
  }
  if (session->ParentID) {
    return Fail(fmt::format("session {} is a subagent session: its driver ends it when its activity's life ends "
                            "— stop it with `session cancel {}`",
                            session_id, session_id));
  }
  if (!force) {
    if (auto st = workspaces_.endableWorkspace(ctx, caller, caller_ctx, session_id); !st) return st;
  }
  // The session's own turn is what writes to its workspace; stop it, then look again right
  // before anything that cannot be undone (stopping jobs, reaping spools, killing subagents), so
  // that a refused end leaves all of them as they were.
  gate_.cancelTurn(session_id);
  if (!force) {
    if (auto st = workspaces_.endableWorkspace(ctx, caller, caller_ctx, session_id); !st) return st;
  }
  terminateSessionTree(ctx, session_id);
  jobs_.reapSessionJobs(ctx, session_id);
  if (auto st = workspaces_.destroySessionWorkspace(ctx, caller, caller_ctx, session_id, force, left); !st) return st;
  endDescendants(ctx, session_id);
  if (auto st = db::EndSession(*db_, ctx, session_id); !st) {
    return Fail(WrapText(fmt::format("session {}: {}", session_id, st.error().message()), st.error()));
  }
  return {};
}

}  // namespace kiv::rpc
