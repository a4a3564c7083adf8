// The project tree: creation, look-ups and the answers read from the resolved list. Names are in
// project_names.cc, rows in project_rows.cc, resolution in project_chain.cc, walks in
// project_walks.cc, cloning in project_clone.cc, deletes in project_delete.cc.
#include "db/projects/projects.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "db/config/aliases.h"
#include "db/core/db.h"
#include "db/core/string_list.h"
#include "db/projects/config_sync.h"
#include "db/projects/project_rows.h"
#include "db/projects/purposes.h"
#include "db/projects/workspace.h"

namespace kiv::db {

namespace {

// These four helpers turn an unset member into NULL, which makes the new row inherit the field.
// Empty text counts as unset here.
std::optional<std::string> TextOrNull(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Only an absent list becomes NULL. A present, empty list is encoded and stored, so the row sets
// it; for spawns that is the difference between no limit from this row and an empty list of
// targets.
std::optional<std::string> ListOrNull(const std::optional<StringList>& l) {
  if (!l) return std::nullopt;
  return EncodeStringList(*l);
}

// Unlike lists, an empty map is treated as absent and stored as NULL, so the row does not set env.
std::optional<std::string> EnvOrNull(const std::optional<StringMap>& env) {
  if (!env || env->empty()) return std::nullopt;
  json::Value j = json::Value::object();
  for (const auto& [k, v] : *env) j[k] = v;  // byte order of keys
  return json::Encode(j);
}

// 0 is the unset value of the limits, so it is stored as NULL and scanProject later leaves the
// field out of `set`.
std::optional<int64_t> IntOrNull(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace

// Three outcomes: an empty optional for a root name, the resolved parent, or an error. A missing
// parent is an error that tells the user which project to create first; parents are not created on
// the way.
Result<std::optional<Project>> projectParent(Executor& ex, const Context& ctx, std::string_view name) {
  auto parent_name = ParentProjectName(name);
  if (!parent_name) return std::optional<Project>();
  auto parent = projectByNameNoSyncOn(ex, ctx, *parent_name);
  if (!parent) {
    if (Is(parent.error(), ErrNotFound)) {
      return Fail(Errorf("project {}: no project is named {} (create it first: project add {})", Quote(name),
                         Quote(*parent_name), *parent_name));
    }
    return Fail(parent.error());
  }
  return std::optional<Project>(std::move(*parent));
}

Result<Project> AddProject(DB& db, const Context& ctx, const Project& p) { return addProjectOn(db.conn(), ctx, p); }

// All checks on the input run before the insert, and the git base check runs after it, on the
// resolved record. The parent is derived from the name: ID, ParentID and the timestamps of p are
// ignored.
Result<Project> addProjectOn(Executor& ex, const Context& ctx, const Project& p) {
  const std::string& name = p.Name;
  if (auto st = ValidProjectName(name); !st) return Fail(st.error());
  if (name == "__setup__" || name == "__legacy__") return Fail(BuiltinProjectError(name));
  // Success of the look-up is the failure case here. ErrNotFound is the one error that lets the
  // creation go on; anything else means the name could not be checked.
  if (auto existing = projectByNameNoSyncOn(ex, ctx, name); existing) {
    return Fail(projectAlreadyExists(name));
  } else if (!Is(existing.error(), ErrNotFound)) {
    return Fail(existing.error());
  }
  auto parent = projectParent(ex, ctx, name);
  if (!parent) return Fail(parent.error());
  // From here on an empty value means the field is not set and skips its check, as it will be
  // stored as NULL.
  if (!p.Purpose.empty()) {
    if (auto pur = purposeByNameOn(ex, ctx, p.Purpose); !pur) return Fail(purposeMustExist(p.Purpose, pur.error()));
  }
  if (!p.Strategy.empty() && !ValidStrategy(p.Strategy)) return Fail(StrategyError(p.Strategy));
  if (!p.Base.empty() && p.Base[0] != '/') {
    return Fail(Errorf("project base {} is not an absolute path", Quote(p.Base)));
  }
  if (!p.Model.empty() && !ValidAlias(p.Model)) {
    return Fail(Errorf("project model: invalid alias {} (want [A-Za-z0-9._:+-]+)", Quote(p.Model)));
  }
  if (p.Env) {
    for (const auto& [k, v] : *p.Env) {
      // The validator's message is prefixed with the project name, and the first bad name in byte
      // order is the one reported.
      if (auto st = ValidEnvName(k); !st) {
        return Fail(WrapText(fmt::format("project {}: {}", name, st.error().message()), st.error()));
      }
    }
  }

  std::optional<int64_t> parent_id;
  if (*parent) parent_id = (*parent)->ID;
  // Real-valued counterpart of IntOrNull: a ceiling of 0 is stored as NULL.
  std::optional<double> ceiling;
  if (p.CostCeiling != 0) ceiling = p.CostCeiling;
  // Read once so that created_at and updated_at of a new row are equal.
  int64_t now = NowMs();
  // Values are bound by position to the column list in this statement. That list differs from
  // kProjectColumns: it has no id, and parent_id comes before the timestamps.
  auto ins = ex.Exec(
      ctx,
      "INSERT INTO projects (name, base, host, strategy, git_remotes, test_command, lint_command, build_command, "
      "skills_dir, context_files, languages, builtin, model, context_budget, max_turn_iterations, cost_ceiling, "
      "purpose, attributes, instructions, spawns, default_branch, env, setup_command, parent_id, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      name, TextOrNull(p.Base), TextOrNull(p.Host), TextOrNull(p.Strategy), ListOrNull(p.GitRemotes),
      TextOrNull(p.TestCmd), TextOrNull(p.LintCmd), TextOrNull(p.BuildCmd), TextOrNull(p.SkillsDir),
      ListOrNull(p.ContextFiles), ListOrNull(p.Languages), p.Builtin, TextOrNull(p.Model), IntOrNull(p.ContextBudget),
      IntOrNull(p.MaxTurnIterations), ceiling, TextOrNull(p.Purpose), ListOrNull(p.Attributes),
      TextOrNull(p.Instructions), ListOrNull(p.Spawns), TextOrNull(p.DefaultBranch), EnvOrNull(p.Env),
      TextOrNull(p.SetupCmd), parent_id, now, now);
  if (!ins) {
    // The earlier look-up does not exclude another writer adding the same name in between. The
    // unique constraint catches that case, and the user gets the same message as from the look-up.
    if (IsUniqueViolation(ins.error())) return Fail(projectAlreadyExists(name));
    return Fail(Wrap("add project", ins.error()));
  }

  // Read back through resolution because the base may come from an ancestor: for "a/b" without a
  // base of its own, p.Base is empty while the resolved record can carry the base of "a".
  auto added = projectByNameNoSyncOn(ex, ctx, name);
  if (!added) return Fail(added.error());
  if (auto st = requireGitBase(*added); !st) {
    // The row is already stored, so a failed check has to remove it again. If the delete fails
    // too, both errors are reported, because the invalid project then remains.
    if (auto del = ex.Exec(ctx, "DELETE FROM projects WHERE name = ?", name); !del) {
      return Fail(WrapText2(fmt::format("un-add invalid project {}: {} (after {})", Quote(name), del.error().message(),
                                        st.error().message()),
                            del.error(), st.error()));
    }
    return Fail(st.error());
  }
  return added;
}

// ---- the alias each project resolves to ----

Result<std::map<int64_t, std::string>> aliasByProjectOn(Executor& ex, const Context& ctx) {
  auto list = listProjectsOn(ex, ctx);
  if (!list) return Fail(list.error());
  std::map<int64_t, std::string> out;
  for (auto& p : *list) out[p.ID] = std::move(p.Model);
  return out;
}

Result<std::map<int64_t, std::string>> aliasByProject(DB& db, const Context& ctx) {
  return aliasByProjectOn(db.conn(), ctx);
}

// ---- look-ups and lists ----

Result<Project> projectByNameNoSyncOn(Executor& ex, const Context& ctx, std::string_view name) {
  auto p = readProjectRow(ex, ctx, projectSelectByName(), Arg(name));
  if (!p) return p;
  if (auto st = resolveProject(ex, ctx, *p); !st) return Fail(st.error());
  return p;
}

Result<Project> ProjectByNameOn(Executor& ex, const Context& ctx, std::string_view name) {
  auto p = projectByNameNoSyncOn(ex, ctx, name);
  if (!p) return p;
  // A name without a slash is a root, and sync records are looked up for roots alone.
  if (name.find('/') == std::string_view::npos) {
    // The sync record is an extra for display: a failure to read it does not fail the look-up.
    if (auto rec = configSyncStateOn(ex, ctx, name); rec && *rec) p->ConfigSync = std::move(**rec);
  }
  return p;
}

Result<Project> ProjectByName(DB& db, const Context& ctx, std::string_view name) {
  return ProjectByNameOn(db.conn(), ctx, name);
}

// The row without resolution, for callers that need to know what the project itself sets:
// RowFields refuses a resolved record.
Result<Project> projectRowByNameOn(Executor& ex, const Context& ctx, std::string_view name) {
  return readProjectRow(ex, ctx, projectSelectByName(), Arg(name));
}

Result<Project> projectRowByName(DB& db, const Context& ctx, std::string_view name) {
  return projectRowByNameOn(db.conn(), ctx, name);
}

// Resolved like the look-up by name, but without the sync record, even for a root.
Result<Project> projectByIDOn(Executor& ex, const Context& ctx, int64_t id) {
  auto p = readProjectRow(ex, ctx, projectSelectByID(), Arg(id));
  if (!p) return p;
  if (auto st = resolveProject(ex, ctx, *p); !st) return Fail(st.error());
  return p;
}

Result<Project> ProjectByID(DB& db, const Context& ctx, int64_t id) { return projectByIDOn(db.conn(), ctx, id); }

// Unresolved rows, in contrast to the resolved list that FieldValues gets from ListProjects.
Result<std::vector<Project>> ProjectRows(DB& db, const Context& ctx) {
  return readProjectRows(db.conn(), ctx, projectSelectAll(), {});
}

// Shown values of one field for a project and its descendants, keyed by project name. With field
// "test" and name "a", the keys can be "a", "a/b" and "a/b/c", inherited values included. An
// unknown project gives an empty map.
Result<std::map<std::string, std::string>> FieldValues(DB& db, const Context& ctx, std::string_view name,
                                                       std::string_view field) {
  auto list = ListProjects(db, ctx);
  if (!list) return Fail(list.error());
  std::map<std::string, std::string> out;
  // An unknown field is not an error but an empty map. The list is read first, so a database
  // failure is reported even then.
  if (!fieldByName(field)) return out;
  for (const auto& p : *list) {
    if (p.Name != name) continue;
    if (auto v = p.FieldValue(field)) out[p.Name] = *v;
  }
  // DescendantsOf leaves out the named project, which is why the loop above adds it separately.
  for (const auto& p : DescendantsOf(*list, name)) {
    if (auto v = p.FieldValue(field)) out[p.Name] = *v;
  }
  return out;
}

// A missing project is an error, not false, so the caller can tell the two apart.
Result<bool> IsBuiltinProject(DB& db, const Context& ctx, std::string_view name) {
  auto p = ProjectByName(db, ctx, name);
  if (!p) return Fail(p.error());
  return p->Builtin;
}

// True as soon as one project that is not built-in exists. COUNT returns a row even for an empty
// table, so no rows is not a case to handle.
Result<bool> SetupDone(DB& db, const Context& ctx) {
  int64_t n = 0;
  if (auto st = db.QueryRow(ctx, "SELECT COUNT(*) FROM projects WHERE builtin = 0").Scan({&n}); !st) {
    return Fail(st.error());
  }
  return n > 0;
}

}  // namespace kiv::db
