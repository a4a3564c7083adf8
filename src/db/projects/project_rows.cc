// Project rows: the columns, the statements, and the scan of one row into an unresolved record.
#include "db/projects/project_rows.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/core/string_list.h"

namespace kiv::db {

// The order here is a contract with scanProject, which binds its targets by position. A column
// added, removed or moved must change at the same place in the Scan list there, or values land in
// the wrong members.
const std::string_view kProjectColumns =
    "id, name, base, host, strategy, git_remotes, test_command, lint_command, build_command, skills_dir, "
    "context_files, languages, builtin, model, context_budget, max_turn_iterations, cost_ceiling, purpose, "
    "attributes, instructions, spawns, default_branch, env, setup_command, created_at, updated_at, parent_id";


// The statement text is built on the first call and kept for the life of the program, so the
// returned reference stays valid. Initialisation of a function-local static is thread-safe in C++.
const std::string& projectSelectByName() {
  static const std::string q = fmt::format("SELECT {} FROM projects WHERE name = ?", kProjectColumns);
  return q;
}
const std::string& projectSelectByID() {
  static const std::string q = fmt::format("SELECT {} FROM projects WHERE id = ?", kProjectColumns);
  return q;
}
const std::string& projectSelectAll() {
  static const std::string q = fmt::format("SELECT {} FROM projects ORDER BY name", kProjectColumns);
  return q;
}
// Matches the parent_id link, hence direct children; deeper levels need projectSubtree or the walk
// by name.
const std::string& projectSelectChildren() {
  static const std::string q =
      fmt::format("SELECT {} FROM projects WHERE parent_id = ? ORDER BY name", kProjectColumns);
  return q;
}

namespace {

// Strict, unlike the list columns: text that does not parse, a non-object or a non-string value is
// an error. The JSON text null gives an absent map, which is distinct from {} giving a present,
// empty one.
Result<std::optional<StringMap>> DecodeStoredEnv(const std::string& text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (v->is_null()) return std::optional<StringMap>();
  if (!v->is_object()) return Fail(Error("want a JSON object of strings"));
  StringMap m;
  for (const auto& [k, val] : v->items()) {
    if (!val.is_string()) return Fail(Errorf("value of {} is not a string", Quote(k)));
    m[k] = val.get<std::string>();
  }
  return std::optional<StringMap>(std::move(m));
}

}  // namespace

// Translates the driver's ErrNoRows to ErrNotFound, the error that callers such as projectParent
// and addProjectOn test for to tell a missing project from a failed read. Other errors pass
// through unchanged.
Result<Project> readProjectRow(Executor& ex, const Context& ctx, const std::string& sql, const Arg& key) {
  auto row = ex.QueryRowArgs(ctx, sql, std::span<const Arg>(&key, 1));
  auto p = scanProject(row);
  if (!p) {
    if (Is(p.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(p.error());
  }
  return p;
}

Result<std::vector<Project>> readProjectRows(Executor& ex, const Context& ctx, const std::string& sql,
                                      std::span<const Arg> args) {
  auto rows = ex.QueryArgs(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<Project> out;
  // The rows are read to the end before anything is returned, so a caller can run further queries,
  // such as resolution, after this cursor is finished. One row that fails to scan fails the whole
  // read.
  while (rows->Next()) {
    auto p = scanProject(*rows);
    if (!p) return Fail(p.error());
    out.push_back(std::move(*p));
  }
  // Next also stops when reading breaks off, so Err has to be asked after the loop; otherwise a
  // partial list would pass for a complete one.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  rows->Close();
  return out;
}

// ---- rows ----

Result<Project> scanProject(RowScanner& row) {
  Project p;
  std::optional<std::string> base, host, strategy, remotes, test, lint, build, skills, context_files, languages, model,
      purpose, attributes, instructions, spawns, branch, env, setup;
  std::optional<int64_t> budget, iterations, parent;
  std::optional<double> ceiling;
  // Targets stand in the order of kProjectColumns. ID, Name, Builtin and the two timestamps are
  // bound straight to their members and get no entry in the set flags.
  auto st = row.Scan({&p.ID, &p.Name, &base, &host, &strategy, &remotes, &test, &lint, &build, &skills, &context_files,
                      &languages, &p.Builtin, &model, &budget, &iterations, &ceiling, &purpose, &attributes,
                      &instructions, &spawns, &branch, &env, &setup, &p.CreatedAt, &p.UpdatedAt, &parent});
  if (!st) return Fail(st.error());

  // A column that is not NULL gives the member its value and marks the field as set.
  auto plain = [&](const char* name, auto& v, auto& dst) {
    if (!v) return;
    dst = std::move(*v);
    p.set.insert(name);
  };
  // A stored list is marked as set whatever it decodes to, so a row can hold an empty list that
  // differs from an absent one.
  auto list = [&](const char* name, std::optional<std::string>& v, std::optional<StringList>& dst) {
    if (!v) return;
    dst = DecodeStringListLenient(*v);  // undecodable text is not an error
    p.set.insert(name);
  };
  plain("base", base, p.Base);
  plain("host", host, p.Host);
  plain("strategy", strategy, p.Strategy);
  list("git_remotes", remotes, p.GitRemotes);
  plain("test_command", test, p.TestCmd);
  plain("lint_command", lint, p.LintCmd);
  plain("build_command", build, p.BuildCmd);
  plain("skills_dir", skills, p.SkillsDir);
  list("context_files", context_files, p.ContextFiles);
  list("languages", languages, p.Languages);
  plain("model", model, p.Model);
  plain("context_budget", budget, p.ContextBudget);
  plain("max_turn_iterations", iterations, p.MaxTurnIterations);
  plain("cost_ceiling", ceiling, p.CostCeiling);
  plain("purpose", purpose, p.Purpose);
  list("attributes", attributes, p.Attributes);
  plain("instructions", instructions, p.Instructions);
  list("spawns", spawns, p.Spawns);
  plain("default_branch", branch, p.DefaultBranch);
  // Damaged env text fails the scan, and the message names the project's id. Text that decodes to
  // null still marks env as set, though Env itself stays absent.
  if (env) {
    auto m = DecodeStoredEnv(*env);
    if (!m) return Fail(WrapText(fmt::format("project {}: env: {}", p.ID, m.error().message()), m.error()));
    p.Env = std::move(*m);
    p.set.insert("env");
  }
  plain("setup_command", setup, p.SetupCmd);
  // Copied as it is: a root keeps nullopt. The parent is a link of the tree, not a field, so it is
  // not recorded in `set`.
  p.ParentID = parent;
  return p;
}

// For a caller that already holds a row: the scan followed by resolution in place, which may run
// more queries through ex.
Result<Project> projectFromRow(Executor& ex, const Context& ctx, RowScanner& row) {
  auto p = scanProject(row);
  if (!p) return p;
  if (auto st = resolveProject(ex, ctx, *p); !st) return Fail(st.error());
  return p;
}

}  // namespace kiv::db
