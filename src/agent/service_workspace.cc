// What the session's workspace holds after a turn, asked of its tool host through the
// workspace-status hook.
#include <fmt/format.h>

#include "agent/service.h"
#include "agent/turn_run.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/transcript/apilog.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"

namespace kiv::agent {

Status checkLocalCommits(Service& s, const Context& ctx, int64_t session_id) {
  auto sess = db::GetSession(s.DB, ctx, session_id);
  if (!sess) return Ok();
  auto level = db::PurposeWrite(s.DB, ctx, sess->Purpose);
  if (!level) return Ok();
  std::string ref;
  if (*level == "branch") {
    ref = "default";
  } else if (*level == "no-commit") {
    ref = "HEAD";
  } else {
    return Ok();
  }
  auto baseline = db::WorkspaceBaseline(s.DB, ctx, session_id);
  if (!baseline) {
    s.log().Warn("local-commit check: baseline unavailable", {{"session", session_id}, {"err", baseline.error()}});
    return Ok();
  }
  if (baseline->empty() || !s.WorkspaceStatus) return Ok();
  auto project = db::ProjectByName(s.DB, ctx, sess->ProjectName);
  if (!project) {
    s.log().Warn("local-commit check: project unavailable", {{"session", session_id}, {"err", project.error()}});
    return Ok();
  }
  auto st = s.WorkspaceStatus(ctx, db::BoundWorkspace(*sess, &*project), project->Name, ref, *baseline,
                              project->DefaultBranch);
  if (!st) {
    s.log().Warn("local-commit check: workspace status unavailable", {{"session", session_id}, {"err", st.error()}});
    return Ok();
  }
  const auto& commits = st->local_commits;
  if (commits.empty()) return Ok();
  std::string list;
  for (size_t i = 0; i < commits.size() && i < 10; ++i) list += (i ? " " : "") + commits[i];
  if (commits.size() > 10) list += fmt::format(" (and {} more)", commits.size() - 10);
  return Fail(Errorf(
      "local commits after a turn at write level {}: the workspace has {} commit(s) reachable from no remote ref and "
      "not from the baseline recorded when this session was created: {}. Committing is refused at this level "
      "(docs/design/projects.md §6); nothing was reverted and the baseline is not advanced, so the evidence stays. "
      "This turn failed",
      *level, commits.size(), list));
}

}  // namespace kiv::agent
