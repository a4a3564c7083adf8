// What a session's workspace holds, asked of its tool host through the workspace-status hook:
// the branch facts the write-level guard needs, and the check for commits a turn was not allowed
// to make.
#include <fmt/format.h>

#include "agent/service.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/transcript/apilog.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "toolhost/core/toolhost.h"

namespace kiv::agent {

namespace {

// How many commit ids the refusal names before it only counts the rest.
constexpr size_t kListedLocalCommits = 10;

}  // namespace

Service::BranchFacts Service::workspaceBranchFacts(const Context& ctx, const db::Session& session,
                                                   ToolRunner* caller) {
  BranchFacts facts;
  if (!WorkspaceStatus) return facts;
  auto project = db::ProjectByName(DB, ctx, session.ProjectName);
  if (!project) return facts;
  const db::WorkspaceSnapshot snap = db::BoundWorkspace(session, &*project);
  if (snap.Strategy == "shared") facts.shared_project = project->Name;
  auto st = WorkspaceStatus(ctx, caller, snap, project->Name, "", "", project->DefaultBranch);
  if (!st) {
    facts.failure = st.error();
    return facts;
  }
  facts.status = std::move(*st);
  facts.usable = facts.status.exists && !facts.status.branch.empty() && !facts.status.default_branch.empty();
  return facts;
}

Status Service::checkLocalCommits(const Context& ctx, int64_t session_id, ToolRunner* caller) {
  auto sess = db::GetSession(DB, ctx, session_id);
  if (!sess) return Ok();
  auto level = db::PurposeWrite(DB, ctx, sess->Purpose);
  if (!level) return Ok();
  std::string ref;
  if (*level == "branch") {
    ref = "default";
  } else if (*level == "no-commit") {
    ref = "HEAD";
  } else if (*level != "none") {
    return Ok();
  }
  // At `none` no commit is counted (its calls write no ref that stays), but what a call changed
  // and could not be put back fails the turn as at the other levels.
  const bool none = *level == "none";
  auto baseline = db::WorkspaceBaseline(DB, ctx, session_id);
  if (!baseline) {
    log().Warn("local-commit check: baseline unavailable", {{"session", session_id}, {"err", baseline.error()}});
    return Ok();
  }
  if ((baseline->empty() && !none) || !WorkspaceStatus) return Ok();
  auto project = db::ProjectByName(DB, ctx, sess->ProjectName);
  if (!project) {
    log().Warn("local-commit check: project unavailable", {{"session", session_id}, {"err", project.error()}});
    return Ok();
  }
  // The host counts only what this session's own calls did.
  auto st = WorkspaceStatus(toolhost::WithSessionID(ctx, session_id), caller, db::BoundWorkspace(*sess, &*project),
                            project->Name, ref, *baseline, project->DefaultBranch);
  if (!st) {
    log().Warn("local-commit check: workspace status unavailable", {{"session", session_id}, {"err", st.error()}});
    // Nobody could be asked at all: the turn says so instead of passing as checked (at `none`,
    // where no commit is looked for, it passes).
    if (!none && Is(st.error(), ErrNoClientAttached)) {
      return Fail(WrapText(fmt::format("the local-commit check after a turn at write level {} could not run: {}. This "
                                       "turn failed",
                                       *level, st.error().message()),
                           st.error()));
    }
    return Ok();
  }
  if (!st->unrestored.empty()) {
    return Fail(Errorf("a call of this turn changed what write level {} keeps, and this could not be put back: {}. "
                       "Put it back by hand (kiv-agent manual purposes). This turn failed",
                       *level, fmt::join(st->unrestored, "; ")));
  }
  const auto& commits = st->local_commits;
  if (commits.empty() || none) return Ok();
  std::string list;
  for (size_t i = 0; i < commits.size() && i < kListedLocalCommits; ++i) list += (i ? " " : "") + commits[i];
  if (commits.size() > kListedLocalCommits) list += fmt::format(" (and {} more)", commits.size() - kListedLocalCommits);
  // At `branch` the commits asked about are the default branch's, where the level allows none;
  // at `no-commit` they are HEAD's, where it allows none at all.
  const std::string where =
      *level == "branch"
          ? fmt::format("the default branch `{}` received",
                        st->default_branch.empty() ? project->DefaultBranch : st->default_branch)
          : std::string("the workspace has");
  const std::string rule = *level == "branch" ? "At this level commits belong on a branch of the session's own"
                                              : "Committing is refused at this level";
  return Fail(Errorf(
      "local commits after a turn at write level {}: {} {} commit(s) reachable from no remote ref and not from the "
      "baseline recorded when this session was created: {}. {} (kiv-agent manual purposes); nothing was reverted "
      "and the baseline is not advanced, so the evidence stays. This turn failed",
      *level, where, commits.size(), list, rule));
}

}  // namespace kiv::agent
