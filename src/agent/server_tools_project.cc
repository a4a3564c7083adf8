// project-config: the resolved configuration of a project, one line per key, for the model to
// fetch on demand instead of carrying it in every context.
#include <fmt/format.h>

#include "agent/server_tools.h"
#include "agent/service.h"
#include "agent/tools.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/project_fields.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/projects/workspace.h"

namespace kiv::agent {
namespace {

std::string orDash(std::string_view v) { return v.empty() ? std::string("-") : std::string(v); }

std::string joined(const std::optional<db::StringList>& list) {
  std::string out;
  if (!list) return out;
  for (size_t i = 0; i < list->size(); ++i) out += (i > 0 ? ", " : "") + (*list)[i];
  return out;
}

}  // namespace

void vline(std::string& out, bool verbose, std::string_view label, std::string_view value,
           std::string_view description) {
  out += fmt::format("  {}: {}", label, value);
  if (verbose && !description.empty()) out += fmt::format("  # {}", description);
  out += "\n";
}

Result<std::string> projectConfig(Service& s, const Context& ctx, int64_t session_id, const std::string& args) {
  std::string name;
  bool verbose = false;
  if (auto st = decodeToolArgs("project-config", args, {{"project", &name}, {"verbose", &verbose}}); !st) {
    return Fail(st.error());
  }
  Result<db::Project> found = name.empty() ? db::ProjectBySession(s.DB, ctx, session_id)
                                           : db::ProjectByName(s.DB, ctx, name);
  if (!found) {
    if (name.empty() && Is(found.error(), db::ErrNotFound)) {
      return Fail(Error(
          "no project bound to this session; pass {\"project\":\"<name>\"} — and start future sessions bound to a "
          "project with /new <name> <project> (a binding is fixed at session create)"));
    }
    return Fail(found.error());
  }
  const db::Project& p = *found;
  std::string out = fmt::format("project {}:\n", Quote(p.Name));
  if (!p.Purpose.empty()) {
    auto purpose = db::PurposeByName(s.DB, ctx, p.Purpose);
    std::string level = purpose ? purpose->Write : std::string("?");
    vline(out, verbose, "purpose", p.Purpose,
          fmt::format("the purpose sessions here are created with; write level {} (purpose show {})", level,
                      p.Purpose));
  } else {
    vline(out, verbose, "purpose", "(none)",
          "no purpose resolved: sessions here run without a write level or instructions");
  }
  vline(out, verbose, "test", orDash(p.TestCmd), "the test command the agent runs for this project");
  vline(out, verbose, "lint", orDash(p.LintCmd), "the lint command the agent runs for this project");
  vline(out, verbose, "build", orDash(p.BuildCmd), "the build command the agent runs for this project");
  vline(out, verbose, "setup", orDash(p.SetupCmd),
        "the command run once when a session's private workspace is created, to restore gitignored state a fresh "
        "tree does not carry");
  if (p.GitRemotes && !p.GitRemotes->empty()) {
    for (const auto& r : *p.GitRemotes) {
      vline(out, verbose, "git remote", r, "the git remotes the agent pushes to and pulls from");
    }
  } else {
    vline(out, verbose, "git remotes", "(none)", "no git remotes configured");
  }
  vline(out, verbose, "languages", orDash(joined(p.Languages)), "the languages the project is written in");
  if (p.Env && !p.Env->empty()) {
    for (const auto& [k, v] : *p.Env) {  // a sorted map: name order
      std::string from;
      if (p.EnvSources) {
        if (auto it = p.EnvSources->find(k); it != p.EnvSources->end()) from = it->second;
      }
      vline(out, verbose, "env", k + "=" + v,
            "added to every process this project's sessions run; set by " + from);
    }
  } else {
    vline(out, verbose, "env", "(none)", "no env pairs set here or above; project set <name> env NAME=value adds one");
  }
  vline(out, verbose, "default branch", db::ProjectDefaultBranchValue(p.DefaultBranch),
        "the branch the agent's commits go to; unset means what origin/HEAD names");
  vline(out, verbose, "skills dir", orDash(p.SkillsDir), "the directory (relative to base) holding this project's skills");
  vline(out, verbose, "context files", orDash(joined(p.ContextFiles)),
        "files injected at the start of every session bound to this project");
  vline(out, verbose, "context budget", db::ProjectLimitValue(p.ContextBudget, db::kDefaultContextBudget),
        "per-turn request token ceiling, weighed in provider tokens from the first counted call on (the unmeasured "
        "first request is estimated); 0 means the server default");
  vline(out, verbose, "max turn iterations", db::ProjectLimitValue(p.MaxTurnIterations, db::kDefaultMaxTurnIterations),
        "ceiling on trips around the turn loop; 0 means the server default");
  vline(out, verbose, "cost ceiling", db::ProjectCeilingValue(p.CostCeiling),
        "ceiling on this session tree's cumulative spend, in the model's currency; unlimited means no ceiling");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kiv::agent
