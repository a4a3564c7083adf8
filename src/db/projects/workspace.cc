/*
 * Decides which directory a session of a project works in and whether a project has enough set to
 * run one. ResolveWorkspace turns a resolved project, a session id and two candidate paths into an
 * absolute directory by string work alone. IncompleteForSession gathers the fields still missing,
 * each with the edit that would supply it. Both branch on the project's strategy and read its
 * fields as given, so inheritance has to be applied before they are called. ProjectBySession comes
 * from the other side: it finds the project of an existing session through a join.
 */
#include "db/projects/workspace.h"

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/project_edits.h"
#include "db/projects/project_fields.h"
#include "db/projects/projects.h"
#include "kivlayout/layout.h"

namespace kiv::db {

// The list is built on the first call and lives until the program ends, so the returned reference
// may be kept. ValidStrategy searches it, but StrategyError spells the names out itself and has to
// change along with it.
const std::vector<std::string>& Strategies() {
  static const std::vector<std::string> strategies = {"shared", "worktree", "clone", "attach"};
  return strategies;
}

bool ValidStrategy(std::string_view s) {
  for (const auto& v : Strategies()) {
    if (v == s) return true;
  }
  return false;
}

bool StrategyNeedsBase(std::string_view s) { return s == "worktree" || s == "clone"; }

Error StrategyError(std::string_view s) {
  return Errorf("unknown workspace strategy {} (want shared, worktree, clone or attach)", Quote(s));
}

// Shared and attach pass with whatever base they hold, even a relative one; ResolveWorkspace
// judges a shared base when a session binds.
Status requireGitBase(const Project& p) {
  if (!StrategyNeedsBase(p.Strategy)) return Ok();
  if (p.Base.empty()) {
    return Fail(Errorf(
        "workspace strategy {} needs a base path (the repository its workspaces come from) — set one (project set {} "
        "base <abs-path>)",
        Quote(p.Strategy), p.Name));
  }
  if (p.Base[0] != '/') {
    return Fail(Errorf("workspace strategy {} needs an absolute base path, got {}", Quote(p.Strategy), Quote(p.Base)));
  }
  return Ok();
}

}  // namespace kiv::db

// ---- resolution and completeness ----

namespace kiv::db {


namespace {

bool Absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }
bool PinsNoHost(std::string_view host) { return host.empty() || host == "caller"; }

}  // namespace

Result<std::string> ResolveWorkspace(const Project& p, int64_t id, std::string_view clientCwd,
                                     std::string_view attachPath) {
  // Attach is settled first because it uses neither the project's base nor the client's directory;
  // a base set on such a project has no effect.
  if (p.Strategy == "attach") {
    if (Absolute(attachPath)) return std::string(attachPath);
    if (!attachPath.empty()) {
      return Fail(Errorf("project {} attaches to workspace {}, which is not an absolute path", Quote(p.Name),
                         Quote(attachPath)));
    }
    return Fail(Errorf(
        "project {} uses strategy {}, which needs a parent session's workspace to attach to, and this session has "
        "none — a session created on its own cannot attach",
        Quote(p.Name), Quote(p.Strategy)));
  }
  if (StrategyNeedsBase(p.Strategy)) {
    if (p.Base.empty()) {
      return Fail(Errorf(
          "project {} uses strategy {}, which needs a base path (the repository its workspaces come from) — set one "
          "(project set {} base <abs-path>)",
          Quote(p.Name), Quote(p.Strategy), p.Name));
    }
    if (!Absolute(p.Base))
      return Fail(Errorf("project {} base {} is not an absolute path", Quote(p.Name), Quote(p.Base)));
    // Without this check, sessions lacking an id would all be given the same directory, such as
    // s0.
    if (id <= 0) {
      return Fail(
          Errorf("project {} uses strategy {}, which names its workspace by session id — no session id available",
                 Quote(p.Name), Quote(p.Strategy)));
    }
    // With base /srv/app and id 7, worktree gives /srv/app/.kiv/wt/s7 and clone gives
    // /srv/app/.kiv/clone/s7.
    const char* dir = p.Strategy == "worktree" ? "wt" : "clone";
    return kivlayout::CleanPath(fmt::format("{}/.kiv/{}/s{}", p.Base, dir, id));
  }
  if (!p.Base.empty()) {
    if (Absolute(p.Base)) return p.Base;
    return Fail(Errorf("project {} base {} is not an absolute path", Quote(p.Name), Quote(p.Base)));
  }
  // The client's directory is a path on the client's machine and says nothing about a pinned host,
  // so this refusal has to come before clientCwd is considered.
  if (!PinsNoHost(p.Host)) {
    return Fail(Errorf("project {} pins tool host {} but has no base path — set one (project set {} base <abs-path>)",
                       Quote(p.Name), Quote(p.Host), p.Name));
  }
  if (Absolute(clientCwd)) return std::string(clientCwd);
  if (!clientCwd.empty()) return Fail(Errorf("client working directory {} is not an absolute path", Quote(clientCwd)));
  return Fail(
      Errorf("project {} has no base path; a client binding to it must state its working directory (host: caller)",
             Quote(p.Name)));
}

std::string wouldInheritFrom(const Project& p, std::string_view field) {
  if (std::string src = p.FieldSource(field); !src.empty()) return src;
  if (auto parent = ParentProjectName(p.Name)) return *parent;
  return p.Name;
}

Status IncompleteForSession(const Project& p, bool hostless, const ProjectReader& read) {
  // The edit that gives the project the value would come from one. An ancestor that is built-in
  // takes none, so p, a project of the person's own below it, takes the value itself; an ancestor
  // that cannot be read is taken for one of the person's own.
  auto advice = [&](const std::string& from, std::string_view field, std::string_view value) {
    Project target;
    target.Name = from;
    if (from == p.Name) {
      target = p;
    } else if (read) {
      if (auto got = read(from)) target = got->Builtin ? p : std::move(*got);
    }
    return ProjectSetAdvice(target, field, value).Text();
  };
  std::vector<std::string> lacks;
  // The host "caller" counts as a lack too, because a hostless session has no client machine for
  // it to mean.
  if (hostless && p.Strategy != "attach" && PinsNoHost(p.Host)) {
    std::string from = wouldInheritFrom(p, "host");
    lacks.push_back(fmt::format("no host, and {} (from which it would be inherited) sets none either — {}",
                                Quote(from), advice(from, "host", "<name>")));
  }
  // Just emptiness is tested; a relative base passes and is refused by ResolveWorkspace. Both
  // lacks are collected before failing, so the user learns of them in one message.
  if (StrategyNeedsBase(p.Strategy) && p.Base.empty()) {
    std::string from = wouldInheritFrom(p, "base");
    lacks.push_back(
        fmt::format("no base, which the {} strategy needs, and {} (from which it would be inherited) sets none "
                    "either — {}",
                    Quote(p.Strategy), Quote(from), advice(from, "base", "<abs-path>")));
  }
  if (lacks.empty()) return Ok();
  return Fail(Errorf("project {} cannot run a session: {}", Quote(p.Name), fmt::join(lacks, "; ")));
}

std::string projectColsOf(std::string_view alias) {
  std::string out;
  std::string_view cols = kProjectColumns;
  size_t i = 0;
  // Splits at each comma, so kProjectColumns must stay a plain list of names without function
  // calls. For alias pr, "id, name" becomes "pr.id, pr.name". The last name has no comma after it:
  // j becomes the size, and i = j + 1 ends the loop.
  while (i < cols.size()) {
    size_t j = cols.find(',', i);
    if (j == std::string_view::npos) j = cols.size();
    std::string_view col = TrimSpace(cols.substr(i, j - i));
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", alias, col);
    i = j + 1;
  }
  return out;
}

Result<Project> projectBySessionOn(Executor& ex, const Context& ctx, int64_t sessionID) {
  // Both tables have an id column, so the selected columns need the pr prefix to be unambiguous.
  static const std::string sql = fmt::format(
      "SELECT {} FROM sessions s JOIN projects pr ON pr.id = s.project_id WHERE s.id = ?", projectColsOf("pr"));
  Row row = ex.QueryRow(ctx, sql, sessionID);
  // The inner join also yields no row for a session whose project is missing, so that case reports
  // ErrNotFound as well.
  if (row.err() && Is(*row.err(), ErrNoRows)) return Fail(ErrNotFound);
  return projectFromRow(ex, ctx, row);
}

Result<Project> ProjectBySession(DB& db, const Context& ctx, int64_t sessionID) {
  return projectBySessionOn(db.conn(), ctx, sessionID);
}

}  // namespace kiv::db
