// The subagent verbs that wait for, extend and kill children, and the ask_parent tool through
// which a child asks its parent and blocks for the answer. The waits poll the store; nothing is
// held between polls.
#include <algorithm>

#include <fmt/format.h>

#include "agent/service.h"
#include "agent/subagents.h"
#include "agent/tools.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "db/work/notices.h"

namespace kiv::agent {

namespace {

// A positive duration text, or nullopt.
std::optional<std::chrono::nanoseconds> positiveDuration(const std::string& text) {
  auto d = ParseDuration(text);
  if (!d || *d <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return *d;
}

int64_t toMs(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// ---- wait ----

Result<std::string> subagentWait(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  std::string up_to;
  if (auto st = decodeToolArgs("subagent.wait", args, {{"up_to", &up_to}}); !st) return Fail(st.error());
  auto span = positiveDuration(up_to);
  if (!span) return Fail(Error("subagent.wait: up_to is required and must be a positive duration like \"2m\""));
  auto children = subagentChildren(s, ctx, session_id, 0);
  if (!children) return Fail(children.error());
  if (children->empty()) return Fail(Error("subagent.wait: this session has no subagent children to wait on"));
  int64_t until = NowMs() + toMs(std::min<std::chrono::nanoseconds>(*span, kMaxSubagentWait));
  while (NowMs() < until) {
    auto answer = subagentWaitPoll(s, ctx, session_id);
    if (!answer) return Fail(answer.error());
    if (*answer) return **answer;
    if (auto st = ctx.Sleep(kSubagentPollInterval); !st) return Fail(st.error());
  }
  return takeQueuedDuplicates(s, ctx, session_id, "still running");
}

Result<std::optional<std::string>> subagentWaitPoll(Service& s, const Context& ctx, int64_t session_id) {
  auto waitable = db::WaitableSubagentActivitiesByOwner(s.DB, ctx, session_id);
  if (!waitable) return Fail(waitable.error());
  for (const auto& a : *waitable) {
    // The terminal child comes before notices, so a finish is handed over, not announced.
    if (!db::IsActivityLive(a.State)) {
      auto out = subagentResultDrained(s, ctx, session_id, a);
      if (!out) return Fail(out.error());
      return std::optional<std::string>(std::move(*out));
    }
  }
  if (waitable->empty()) {
    auto out = takeQueuedDuplicates(s, ctx, session_id, "no live subagent children to wait for");
    if (!out) return Fail(out.error());
    return std::optional<std::string>(std::move(*out));
  }
  auto interrupted = s.interruptedByNotice(ctx, session_id);
  if (!interrupted) return Fail(interrupted.error());
  if (!interrupted->empty()) return std::optional<std::string>(std::move(*interrupted));
  return std::optional<std::string>();
}

// ---- extend ----

Result<std::string> subagentExtend(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  int64_t id = 0;
  std::string duration, reason;
  if (auto st = decodeToolArgs("subagent.extend", args, {{"id", &id}, {"duration", &duration}, {"reason", &reason}});
      !st) {
    return Fail(st.error());
  }
  if (id == 0 || reason.empty()) return Fail(Error("subagent.extend: id and reason are required"));
  auto span = positiveDuration(duration);
  if (!span) {
    return Fail(Error("subagent.extend: duration is required and must be a positive duration like \"30m\""));
  }
  auto act = liveChildActivity(s, ctx, session_id, id);
  if (!act) return Fail(act.error());
  int64_t extension = std::min(toMs(*span), act->OriginalDurationMs);
  int64_t now = NowMs();
  int64_t deadline = now + extension;
  // Never past the caller's own deadline when the caller is itself supervised.
  if (auto own = db::ActivityBySession(s.DB, ctx, session_id);
      own && db::IsActivityLive(own->State) && own->DeadlineAt < deadline) {
    deadline = own->DeadlineAt;
  }
  int64_t granted = std::max<int64_t>(deadline - now, 0);
  if (auto st = db::AddActivityExtension(s.DB, ctx, act->ID, session_id, granted, reason); !st) {
    return Fail(st.error());
  }
  if (auto st = db::ExtendActivityDeadline(s.DB, ctx, act->ID, deadline); !st) return Fail(st.error());
  // A deadline brought closer, or the warning the extension asks for again, may come before the
  // supervisor's next regular pass.
  if (s.ActivityDue) s.ActivityDue(act->CreatedAt + (deadline - act->CreatedAt) * 9 / 10);
  // The answer names how far the deadline moved, not the span from now: a child with 9m51s left
  // that is given 10m has gained 9s.
  const int64_t moved = deadline - act->DeadlineAt;
  return fmt::format("subagent {} deadline {} by {} (reason: {}); {} remaining", id,
                     moved < 0 ? "shortened" : "extended", secondsText(moved < 0 ? -moved : moved), reason,
                     secondsText(deadline - NowMs()));
}

// ---- kill ----

namespace {

// Spawning stops at depth 3, so a tree this deep is damaged rows, not work.
constexpr int kMaxKillDepth = 64;

Result<std::vector<int64_t>> killTree(Service& s, const Context& ctx, int64_t id, int64_t by, int depth) {
  if (depth > kMaxKillDepth) {
    return Fail(Errorf("subagent.kill: session {} lies more than {} levels below the killed child", id, kMaxKillDepth));
  }
  std::vector<int64_t> killed;
  auto children = db::ChildrenSessions(s.DB, ctx, id);
  if (!children) return Fail(children.error());
  for (const auto& c : *children) {
    auto sub = killTree(s, ctx, c.ID, by, depth + 1);
    if (!sub) return Fail(sub.error());
    killed.insert(killed.end(), sub->begin(), sub->end());
  }
  if (auto act = db::ActivityBySession(s.DB, ctx, id); act && db::IsActivityLive(act->State)) {
    // Only while it is live: whoever ended it since the read (a deadline) has told its owner.
    auto set = db::SetActivityStateIfLive(s.DB, ctx, act->ID, "killed");
    if (!set) return Fail(set.error());
    if (s.CancelTurn) s.CancelTurn(id);
    if (*set && act->OwnerSession != by) {
      db::Notice n;
      n.SessionID = act->OwnerSession;
      n.Kind = "killed";
      n.ActivityID = act->ID;
      n.Body = fmt::format("subagent {} killed by session {}", id, by);
      if (auto added = db::AddNotice(s.DB, ctx, n); !added) return Fail(added.error());
      if (s.Wake) s.Wake(act->OwnerSession);
    }
  }
  killed.push_back(id);
  return killed;
}

}  // namespace

Result<std::vector<int64_t>> KillSubagent(Service& s, const Context& ctx, int64_t id, int64_t by) {
  return killTree(s, ctx, id, by, 0);
}

Result<std::string> subagentKill(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  int64_t id = 0;
  if (auto st = decodeToolArgs("subagent.kill", args, {{"id", &id}}); !st) return Fail(st.error());
  if (id == 0) return Fail(Error("subagent.kill: id is required"));
  if (auto children = subagentChildren(s, ctx, session_id, id); !children) return Fail(children.error());
  auto killed = KillSubagent(s, ctx, id, session_id);
  if (!killed) return Fail(killed.error());
  std::vector<std::string> ids;
  for (int64_t k : *killed) ids.push_back(std::to_string(k));
  return fmt::format("subagent {} killed; descendants terminated: {}", id, ListText(ids));
}

// ---- the session's own deadline ----

bool subagentDeadlinePassed(Service& s, const Context& ctx, int64_t session_id) {
  auto act = db::ActivityBySession(s.DB, ctx, session_id);
  if (!act || !db::IsActivityLive(act->State) || NowMs() < act->DeadlineAt) return false;
  return s.DeadlineReached && s.DeadlineReached(session_id);
}

// ---- ask_parent ----

Result<std::string> askParent(Service& s, const Context& ctx, int64_t session_id, ToolRunner*,
                              const std::string& args) {
  std::string question;
  if (auto st = decodeToolArgs("ask_parent", args, {{"question", &question}}); !st) return Fail(st.error());
  if (question.empty()) return Fail(Error("ask_parent: question is required"));
  auto self = db::GetSession(s.DB, ctx, session_id);
  if (!self) return Fail(self.error());
  if (!self->ParentID || *self->ParentID == 0) return Fail(Errorf("ask_parent: session {} has no parent", session_id));
  int64_t parent = *self->ParentID;
  auto act = db::ActivityBySession(s.DB, ctx, session_id);
  if (!act) return Fail(Errorf("ask_parent: session {} is not a subagent", session_id));
  db::Notice n;
  n.SessionID = parent;
  n.Kind = "message";
  n.ActivityID = act->ID;
  n.Body = fmt::format("subagent {} asks: {}", session_id, question);
  if (auto added = db::AddNotice(s.DB, ctx, n); !added) return Fail(added.error());
  if (s.Wake) s.Wake(parent);
  for (;;) {
    auto taken = db::ConsumeInputNotice(s.DB, ctx, session_id);
    if (!taken && Is(taken.error(), db::ErrNotFound)) taken = db::ConsumeSteerNotice(s.DB, ctx, session_id);
    if (taken) return "parent: " + taken->Body;
    if (!Is(taken.error(), db::ErrNotFound)) return Fail(taken.error());
    // The deadline as it is now: the parent may extend it while it thinks, or shorten it.
    auto now_act = db::ActivityBySession(s.DB, ctx, session_id);
    if (now_act && NowMs() >= now_act->DeadlineAt) {
      // The session's own end comes first: a child at its deadline is timed out, and its turn
      // cancelled, rather than handed this refusal for one more model call.
      (void)subagentDeadlinePassed(s, ctx, session_id);
      return Fail(Error("ask_parent: parent did not answer before this session's deadline"));
    }
    if (auto job = db::JobWatchedBy(s.DB, ctx, session_id); job) {
      if (job->State != "starting" && job->State != "running" && job->State != "idle") {
        return fmt::format(
            "the job this session watches (job {}) reached a terminal state ({}) while the question was pending: no "
            "parent answer is coming — report what you have and finish",
            job->ID, job->State);
      }
    } else if (!Is(job.error(), db::ErrJobNotFound) && !Is(job.error(), db::ErrNotFound)) {
      s.log().Warn("ask_parent: watched-job lookup failed", {{"session", session_id}, {"err", job.error()}});
    }
    if (auto st = ctx.Sleep(kSubagentPollInterval); !st) return Fail(st.error());
  }
}

}  // namespace kiv::agent
