// Write levels as the tools enforce them: the system prompt's rule, the read-only gate of a
// session at level none, the guard of git and file writes at the other levels, and the directive
// that replaces git's refusal of a branch held by another worktree.
#include <re2/re2.h>

#include "agent/service.h"
#include "agent/tools.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/transcript/sessions.h"
#include "prompt/prompt.h"
#include "toolhost/forge/forge_verbs.h"
#include "toolhost/git/gitguard.h"
#include "toolhost/core/toolhost.h"

namespace kiv::agent {
namespace {

std::string joinSorted(const std::set<std::string>& s) {
  std::string out;
  for (const auto& v : s) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

const std::set<std::string>& fileWritingTools() {
  static const std::set<std::string> s = {"write_file", "edit", "delete_file"};
  return s;
}

// The "verb" member as sent, untrimmed; "" when the text does not decode to an object with a
// text verb.
std::string rawVerb(std::string_view args) {
  auto v = json::Parse(args);
  if (!v || !v->is_object()) return "";
  auto it = v->find("verb");
  if (it == v->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The verb a refusal shows: trimmed, "(missing)" when nothing is left.
std::string shownVerb(std::string_view verb) {
  std::string t(TrimSpace(verb));
  return t.empty() ? "(missing)" : t;
}

}  // namespace

const std::set<std::string>& todoVerbsAllowedAtNone() {
  static const std::set<std::string> s = {"create", "list", "next", "read"};
  return s;
}

const std::set<std::string>& jobReadOnlyVerbs() {
  static const std::set<std::string> s = {"status", "output", "grep", "ps", "wait", "extend", "kill"};
  return s;
}

std::string sortedForgeReadVerbs() { return joinSorted(toolhost::ForgeReadOnlyVerbs()); }
std::string sortedForgeCommentVerbs() { return joinSorted(toolhost::ForgeCommentVerbs()); }
std::string sortedTodoVerbsAllowedAtNone() { return joinSorted(todoVerbsAllowedAtNone()); }
std::string sortedJobVerbsAllowedAtNone() { return joinSorted(jobReadOnlyVerbs()); }

std::string writeRule(std::string_view level) {
  if (level != "none" && level != "no-commit" && level != "branch") return "";
  return prompt::WriteRule({.Level = std::string(level),
                            .ReadVerbs = sortedForgeReadVerbs(),
                            .CommentVerbs = sortedForgeCommentVerbs(),
                            .GitRead = toolhost::GitReadSubcommandList(),
                            .TodoVerbs = sortedTodoVerbsAllowedAtNone(),
                            .JobVerbs = sortedJobVerbsAllowedAtNone()});
}

Result<std::string> writeLevelFor(Service& s, const Context& ctx, int64_t session_id) {
  auto sess = db::GetSession(s.DB, ctx, session_id);
  if (!sess) {
    if (Is(sess.error(), db::ErrNotFound)) return std::string();
    return Fail(Wrap(fmt::format("session {}", session_id), sess.error()));
  }
  auto level = db::PurposeWrite(s.DB, ctx, sess->Purpose);
  if (!level) return Fail(Wrap(fmt::format("purpose {}", Quote(sess->Purpose)), level.error()));
  return *level;
}

std::string readOnlyGateMessage(std::string_view args, const Tool& tool) {
  if (tool.Name == "forge") {
    std::string verb = rawVerb(args);
    if (!toolhost::ForgeReadOnlyVerbs().count(verb) && !toolhost::ForgeCommentVerbs().count(verb)) {
      return prompt::ReadOnlyForgeRefusal({.Verb = shownVerb(verb)});
    }
    return "";
  }
  if (tool.Name == "todo") {
    std::string verb = rawVerb(args);
    if (!todoVerbsAllowedAtNone().count(verb)) {
      return prompt::ReadOnlyTodoRefusal({.Verb = shownVerb(verb), .AllowedVerbs = sortedTodoVerbsAllowedAtNone()});
    }
    return "";
  }
  if (tool.Name == "job") {
    std::string verb = toolVerbOf(args);
    if (!jobReadOnlyVerbs().count(verb)) {
      return prompt::ReadOnlyJobRefusal({.Verb = shownVerb(verb), .ReadVerbs = sortedJobVerbsAllowedAtNone()});
    }
    return "";
  }
  if (tool.ReadOnly) return "";
  return prompt::ReadOnlyToolRefusal({.Tool = tool.Name});
}

std::string sharedWorkspaceBranchCause(const db::Project& project, std::string_view purpose) {
  return fmt::format("project {} has strategy `shared`: its workspace is the project base, which reports no branch "
                     "facts, so purpose {} (write level `branch`) can never be met there; give the project a workspace "
                     "per session ({}), or bind a purpose at another write level",
                     Quote(project.Name), Quote(purpose), db::ProjectSetAdvice(project, "strategy", "worktree").Text());
}

std::string writeLevelCallGuard(Service& s, const Context& ctx, const db::Session& session, const std::string& tool,
                                std::string_view args, ToolRunner* caller, std::string* default_branch,
                                std::string* level_read) {
  auto level = db::PurposeWrite(s.DB, ctx, session.Purpose);
  // A level that cannot be read refuses: the guard never opens up on a store failure.
  if (!level) return Wrap(fmt::format("purpose {}", Quote(session.Purpose)), level.error()).message();
  if (level_read) *level_read = *level;
  const bool is_git = tool == "git";
  const bool writes_files = fileWritingTools().count(tool) > 0;
  // The host repairs a git command line written as bare text before it runs it, so the guard
  // judges the repaired form.
  const std::string git_args = is_git ? toolhost::NormalizeGitArgs(args) : std::string();
  if (*level == "branch") {
    if (!is_git && !writes_files) return "";
    auto facts = s.workspaceBranchFacts(ctx, session, caller);
    if (!facts.usable) {
      // With nobody there to ask, the refusal says so and what to do, instead of a bare "could not".
      std::string cause;
      if (facts.failure && Is(*facts.failure, ErrNoClientAttached)) cause = facts.failure->message();
      // The host answered, and the base every session of a shared project works in has no branch
      // of a session's own: no answer ever could let the write through, so the refusal names the
      // strategy to change.
      if (!facts.failure && !facts.shared_project.empty()) {
        db::Project shared;
        shared.Name = facts.shared_project;
        if (auto p = db::ProjectByName(s.DB, ctx, facts.shared_project)) shared = std::move(*p);
        cause = sharedWorkspaceBranchCause(shared, session.Purpose);
      }
      if (is_git) {
        std::string r = toolhost::GitGuardRefusal(git_args, "branch", session.Purpose, "", "", session.WorkspacePath);
        if (!r.empty() && !cause.empty()) r += ". " + cause;
        return r;
      }
      return prompt::BranchWriteRefusal(
          {.Tool = tool,
           .Purpose = session.Purpose,
           .Why = "the workspace's branch could not be read, so the write cannot be verified",
           .Remedy = cause});
    }
    const std::string& head = facts.status.branch;
    const std::string& def = facts.status.default_branch;
    if (is_git) {
      if (default_branch) *default_branch = def;
      return toolhost::GitGuardRefusal(git_args, "branch", session.Purpose, head, def, session.WorkspacePath);
    }
    if (head == def) {
      return prompt::BranchWriteRefusal({.Tool = tool,
                                         .Purpose = session.Purpose,
                                         .Why = "its HEAD is the default branch `" + def + "`",
                                         .Remedy = "Create a branch first: `git switch -c <name>`"});
    }
    return "";
  }
  if ((*level == "none" || *level == "no-commit") && is_git) {
    return toolhost::GitGuardRefusal(git_args, *level, session.Purpose, "", "", session.WorkspacePath);
  }
  return "";
}

std::string gitWorktreeRefusalDirective(std::string_view output) {
  // Git before 2.42 words the same refusal "is already checked out at".
  static const RE2 re("(?m)^fatal: '([^']+)' is already (?:used by worktree|checked out) at '([^']+)'");
  std::string branch, holder;
  if (!RE2::PartialMatch(output, re, &branch, &holder)) return "";
  return prompt::GitWorktreeRefusalOpening({.Branch = branch, .Holder = holder}) + " " +
         prompt::WorktreeRefusalRemedy({.Branch = branch});
}

}  // namespace kiv::agent
