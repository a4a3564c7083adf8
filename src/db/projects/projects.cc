#include "db/projects/projects.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "db/config/aliases.h"
#include "db/core/db.h"
#include "db/projects/purposes.h"
#include "db/projects/workspace.h"
#include "db/core/string_list.h"

namespace kiv::db {

const std::string_view kProjectColumns =
    "id, name, base, host, strategy, git_remotes, test_command, lint_command, build_command, skills_dir, "
    "context_files, languages, builtin, model, context_budget, max_turn_iterations, cost_ceiling, purpose, "
    "attributes, instructions, spawns, default_branch, env, setup_command, created_at, updated_at, parent_id";

namespace {

// The same columns of the table aliased p, for the joins below.
const std::string_view kProjectColumnsP =
    "p.id, p.name, p.base, p.host, p.strategy, p.git_remotes, p.test_command, p.lint_command, p.build_command, "
    "p.skills_dir, p.context_files, p.languages, p.builtin, p.model, p.context_budget, p.max_turn_iterations, "
    "p.cost_ceiling, p.purpose, p.attributes, p.instructions, p.spawns, p.default_branch, p.env, p.setup_command, "
    "p.created_at, p.updated_at, p.parent_id";

const std::string& SelectByName() {
  static const std::string q = fmt::format("SELECT {} FROM projects WHERE name = ?", kProjectColumns);
  return q;
}
const std::string& SelectByID() {
  static const std::string q = fmt::format("SELECT {} FROM projects WHERE id = ?", kProjectColumns);
  return q;
}
const std::string& SelectAll() {
  static const std::string q = fmt::format("SELECT {} FROM projects ORDER BY name", kProjectColumns);
  return q;
}
const std::string& SelectChildren() {
  static const std::string q =
      fmt::format("SELECT {} FROM projects WHERE parent_id = ? ORDER BY name", kProjectColumns);
  return q;
}
// Every ancestor row of a project in one statement, nearest first, starting at its parent. The
// recursion carries the columns itself (joining the ids back to the table costs a materialized
// table, many times slower); the depth bound ends a corrupt cycle, and a chain deeper than it is
// walked row by row instead.
constexpr int kAncestorQueryDepth = 64;
const std::string& SelectAncestors() {
  static const std::string q = fmt::format(
      "WITH RECURSIVE chain({0}, depth) AS ("
      "SELECT {0}, 0 FROM projects WHERE id = ? "
      "UNION ALL SELECT {1}, c.depth + 1 FROM projects p JOIN chain c ON p.id = c.parent_id "
      "WHERE c.depth < {2}) "
      "SELECT {0} FROM chain",
      kProjectColumns, kProjectColumnsP, kAncestorQueryDepth);
  return q;
}

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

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

std::optional<std::string> TextOrNull(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> ListOrNull(const std::optional<StringList>& l) {
  if (!l) return std::nullopt;
  return EncodeStringList(*l);
}

std::optional<std::string> EnvOrNull(const std::optional<StringMap>& env) {
  if (!env || env->empty()) return std::nullopt;
  json::Value j = json::Value::object();
  for (const auto& [k, v] : *env) j[k] = v;  // byte order of keys
  return json::Encode(j);
}

std::optional<int64_t> IntOrNull(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

// Resolves leaf along chain (root first; the last element holds leaf's own row, and may be leaf
// itself). Only leaf is written.
void ResolveAlong(const std::vector<const Project*>& chain, Project& leaf) {
  if (!leaf.Sources) leaf.Sources.emplace();
  StringMap& sources = *leaf.Sources;
  for (const auto& f : projectFields()) {
    if (f.name == "instructions" || f.name == "env") continue;
    bool found = false;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (f.set(**it)) {
        f.copy(leaf, **it);
        sources[f.name] = (*it)->Name;
        found = true;
        break;
      }
    }
    if (!found) {
      f.deflt(leaf);
      sources[f.name] = "";
    }
  }

  std::vector<InstructionText> by_project;
  std::optional<StringMap> env, env_sources;
  for (const Project* p : chain) {
    if (p->set.contains("instructions")) {
      by_project.push_back({p->Name, p->Instructions});
      sources["instructions"] = p->Name;
    }
    if (p->set.contains("env")) {
      if (p->Env) {
        for (const auto& [k, v] : *p->Env) {
          if (!env) {
            env.emplace();
            env_sources.emplace();
          }
          (*env)[k] = v;
          (*env_sources)[k] = p->Name;
        }
      }
      sources["env"] = p->Name;
    }
  }
  StringList ancestry;
  ancestry.reserve(chain.size());
  for (const Project* p : chain) ancestry.push_back(p->Name);

  leaf.Instructions = joinInstructions(by_project);
  leaf.InstructionsByProject = std::move(by_project);
  leaf.Env = std::move(env);
  leaf.EnvSources = std::move(env_sources);
  leaf.Ancestry = std::move(ancestry);
}

// The chain above p read with one statement, root first; nullopt when the rows do not form a
// clean chain (a missing parent, a cycle, a row that does not read, a failed query), so that the
// caller walks it again one row at a time and reports exactly what is wrong.
std::optional<std::vector<Project>> AncestorsInOneQuery(Executor& ex, const Context& ctx, const Project& p) {
  auto rows = ex.Query(ctx, SelectAncestors(), *p.ParentID);
  if (!rows) return std::nullopt;
  std::unordered_map<int64_t, Project> by_id;
  while (rows->Next()) {
    auto row = scanProject(*rows);
    if (!row) return std::nullopt;
    int64_t id = row->ID;
    by_id.emplace(id, std::move(*row));
  }
  if (!rows->Err()) return std::nullopt;
  rows->Close();

  std::vector<Project> up;
  std::unordered_set<int64_t> seen = {p.ID};
  std::optional<int64_t> next = p.ParentID;
  while (next) {
    if (!seen.insert(*next).second) return std::nullopt;
    auto it = by_id.find(*next);
    if (it == by_id.end()) return std::nullopt;
    up.push_back(std::move(it->second));
    next = up.back().ParentID;
  }
  std::reverse(up.begin(), up.end());
  return up;
}

Result<Project> ReadRow(Executor& ex, const Context& ctx, const std::string& sql, const Arg& key) {
  auto row = ex.QueryRowArgs(ctx, sql, std::span<const Arg>(&key, 1));
  auto p = scanProject(row);
  if (!p) {
    if (Is(p.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(p.error());
  }
  return p;
}

Result<std::vector<Project>> ReadRows(Executor& ex, const Context& ctx, const std::string& sql,
                                      std::span<const Arg> args) {
  auto rows = ex.QueryArgs(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<Project> out;
  while (rows->Next()) {
    auto p = scanProject(*rows);
    if (!p) return Fail(p.error());
    out.push_back(std::move(*p));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  rows->Close();
  return out;
}

}  // namespace

// ---- names ----

Status ValidProjectName(std::string_view name) {
  if (name.empty()) return Fail(Error("project name is required"));
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string_view seg = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty()) {
      return Fail(Errorf(
          "project name {} is not a path: empty segment (want segments of [A-Za-z0-9._-] joined by /)", Quote(name)));
    }
    for (size_t i = 0; i < seg.size();) {
      if (NameChar(seg[i])) {
        ++i;
        continue;
      }
      DecodedRune r{static_cast<char32_t>(static_cast<unsigned char>(seg[i])), 1};
      if (static_cast<unsigned char>(seg[i]) >= 0x80) r = DecodeRune(seg.substr(i));
      std::string ch;
      AppendRune(ch, r.rune);
      return Fail(
          Errorf("project name {} is not a path: {} is not in [A-Za-z0-9._-] (want segments of [A-Za-z0-9._-] "
                 "joined by /)",
                 Quote(name), Quote(ch)));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Ok();
}

std::optional<std::string> ParentProjectName(std::string_view name) {
  size_t i = name.rfind('/');
  if (i == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(0, i));
}

Error BuiltinProjectError(std::string_view name) {
  return Errorf("project {} is built-in and cannot be re-created", Quote(name));
}

Error projectAlreadyExists(std::string_view name) {
  std::string q = Quote(name);
  return Errorf("project {} already exists; project show {} prints it and project set {} <field> <value> changes it",
                q, q, q);
}

Status ValidEnvName(std::string_view name) {
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) ok = false;
  }
  if (!ok) return Fail(Errorf("env name {} is not in [A-Za-z_][A-Za-z0-9_]*", Quote(name)));
  if (name.starts_with("KIV_")) {
    return Fail(Errorf("env name {} is kiv-agent's own (KIV_SESSION_ID, KIV_JOB_NOTIFY)", Quote(name)));
  }
  if (name == "TMPDIR" || name == "TMP" || name == "TEMP") {
    return Fail(Errorf(
        "env name {} is the session scratch's: kiv-agent sets it per session, so a project's value would be "
        "overridden and mislead (projects.md §4)",
        Quote(name)));
  }
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view suffix : {"_TOKEN", "_PASSWORD", "_PASSWD", "_SECRET", "_KEY", "_CREDENTIALS", "_CREDENTIAL"}) {
    if (upper.ends_with(suffix)) {
      return Fail(Errorf(
          "env name {} looks like a credential; secrets do not belong here — the values print in project show and "
          "config export, and the credentials node kind is where they go (projects.md §4)",
          Quote(name)));
    }
  }
  return Ok();
}

// ---- rows ----

Result<Project> scanProject(RowScanner& row) {
  Project p;
  std::optional<std::string> base, host, strategy, remotes, test, lint, build, skills, context_files, languages, model,
      purpose, attributes, instructions, spawns, branch, env, setup;
  std::optional<int64_t> budget, iterations, parent;
  std::optional<double> ceiling;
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
  if (env) {
    auto m = DecodeStoredEnv(*env);
    if (!m) return Fail(WrapText(fmt::format("project {}: env: {}", p.ID, m.error().message()), m.error()));
    p.Env = std::move(*m);
    p.set.insert("env");
  }
  plain("setup_command", setup, p.SetupCmd);
  p.ParentID = parent;
  return p;
}

Result<Project> projectFromRow(Executor& ex, const Context& ctx, RowScanner& row) {
  auto p = scanProject(row);
  if (!p) return p;
  if (auto st = resolveProject(ex, ctx, *p); !st) return Fail(st.error());
  return p;
}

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

Result<Project> addProjectOn(Executor& ex, const Context& ctx, const Project& p) {
  const std::string& name = p.Name;
  if (auto st = ValidProjectName(name); !st) return Fail(st.error());
  if (name == "__setup__" || name == "__legacy__") return Fail(BuiltinProjectError(name));
  if (auto existing = projectByNameNoSyncOn(ex, ctx, name); existing) {
    return Fail(projectAlreadyExists(name));
  } else if (!Is(existing.error(), ErrNotFound)) {
    return Fail(existing.error());
  }
  auto parent = projectParent(ex, ctx, name);
  if (!parent) return Fail(parent.error());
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
      if (auto st = ValidEnvName(k); !st) {
        return Fail(WrapText(fmt::format("project {}: {}", name, st.error().message()), st.error()));
      }
    }
  }

  std::optional<int64_t> parent_id;
  if (*parent) parent_id = (*parent)->ID;
  std::optional<double> ceiling;
  if (p.CostCeiling != 0) ceiling = p.CostCeiling;
  int64_t now = NowMs();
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
    if (IsUniqueViolation(ins.error())) return Fail(projectAlreadyExists(name));
    return Fail(Wrap("add project", ins.error()));
  }

  auto added = projectByNameNoSyncOn(ex, ctx, name);
  if (!added) return Fail(added.error());
  if (auto st = requireGitBase(*added); !st) {
    if (auto del = ex.Exec(ctx, "DELETE FROM projects WHERE name = ?", name); !del) {
      return Fail(WrapText2(fmt::format("un-add invalid project {}: {} (after {})", Quote(name), del.error().message(),
                                        st.error().message()),
                            del.error(), st.error()));
    }
    return Fail(st.error());
  }
  return added;
}

// ---- resolution ----

std::string joinInstructions(const std::vector<InstructionText>& list) {
  std::string out;
  for (const auto& it : list) {
    if (it.Text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += it.Text;
  }
  return out;
}

void resolveChain(std::vector<Project>& chain) {
  std::vector<const Project*> ptrs;
  ptrs.reserve(chain.size());
  for (const auto& p : chain) ptrs.push_back(&p);
  ResolveAlong(ptrs, chain.back());
}

Result<std::vector<Project>> projectChain(Executor& ex, const Context& ctx, const Project& p) {
  std::vector<Project> chain = {p};
  std::unordered_set<int64_t> visited = {p.ID};
  while (chain.back().ParentID) {
    int64_t pid = *chain.back().ParentID;
    if (!visited.insert(pid).second) {
      return Fail(Errorf("project {}: parent {} closes a cycle; the tree is corrupt", Quote(p.Name), pid));
    }
    auto row = ex.QueryRow(ctx, SelectByID(), pid);
    auto parent = scanProject(row);
    if (!parent) {
      if (Is(parent.error(), ErrNoRows)) {
        return Fail(Errorf("project {} names parent {}, which does not exist", Quote(chain.back().Name), pid));
      }
      return Fail(WrapText(fmt::format("project {}: read parent {}: {}", Quote(p.Name), pid, parent.error().message()),
                           parent.error()));
    }
    chain.push_back(std::move(*parent));
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

Status resolveProject(Executor& ex, const Context& ctx, Project& p) {
  std::vector<Project> ancestors;
  if (p.ParentID) {
    auto fast = AncestorsInOneQuery(ex, ctx, p);
    if (fast) {
      ancestors = std::move(*fast);
    } else {
      // Something is wrong with the chain: walk it row by row, which names the fault exactly.
      auto chain = projectChain(ex, ctx, p);
      if (!chain) return Fail(chain.error());
      chain->pop_back();
      ancestors = std::move(*chain);
    }
  }
  std::vector<const Project*> ptrs;
  ptrs.reserve(ancestors.size() + 1);
  for (const auto& a : ancestors) ptrs.push_back(&a);
  ptrs.push_back(&p);
  ResolveAlong(ptrs, p);
  return Ok();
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
  auto p = ReadRow(ex, ctx, SelectByName(), Arg(name));
  if (!p) return p;
  if (auto st = resolveProject(ex, ctx, *p); !st) return Fail(st.error());
  return p;
}

Result<Project> ProjectByNameOn(Executor& ex, const Context& ctx, std::string_view name) {
  auto p = projectByNameNoSyncOn(ex, ctx, name);
  if (!p) return p;
  if (name.find('/') == std::string_view::npos) {
    // The sync record is an extra for display: a failure to read it does not fail the look-up.
    if (auto rec = configSyncStateOn(ex, ctx, name); rec && *rec) p->ConfigSync = std::move(**rec);
  }
  return p;
}

Result<Project> ProjectByName(DB& db, const Context& ctx, std::string_view name) {
  return ProjectByNameOn(db.conn(), ctx, name);
}

Result<Project> projectRowByNameOn(Executor& ex, const Context& ctx, std::string_view name) {
  return ReadRow(ex, ctx, SelectByName(), Arg(name));
}

Result<Project> projectRowByName(DB& db, const Context& ctx, std::string_view name) {
  return projectRowByNameOn(db.conn(), ctx, name);
}

Result<Project> projectByIDOn(Executor& ex, const Context& ctx, int64_t id) {
  auto p = ReadRow(ex, ctx, SelectByID(), Arg(id));
  if (!p) return p;
  if (auto st = resolveProject(ex, ctx, *p); !st) return Fail(st.error());
  return p;
}

Result<Project> ProjectByID(DB& db, const Context& ctx, int64_t id) { return projectByIDOn(db.conn(), ctx, id); }

Result<std::vector<Project>> ProjectRows(DB& db, const Context& ctx) {
  return ReadRows(db.conn(), ctx, SelectAll(), {});
}

Result<std::vector<Project>> listProjectsOn(Executor& ex, const Context& ctx) {
  auto rows = ReadRows(ex, ctx, SelectAll(), {});
  if (!rows) return rows;
  // Every ancestor of a listed project is in the list too, so the chains are resolved from the
  // rows already read instead of one query per ancestor. A chain that does not close inside the
  // list (a missing parent, a cycle) is resolved through the store, which reports the fault.
  std::unordered_map<int64_t, size_t> index;
  index.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) index.emplace((*rows)[i].ID, i);
  std::vector<Project> out = *rows;
  std::vector<const Project*> chain;
  std::unordered_set<int64_t> seen;
  for (size_t i = 0; i < rows->size(); ++i) {
    chain.clear();
    seen.clear();
    const Project* cur = &(*rows)[i];
    chain.push_back(cur);
    seen.insert(cur->ID);
    bool clean = true;
    while (cur->ParentID) {
      auto it = index.find(*cur->ParentID);
      if (it == index.end() || !seen.insert(*cur->ParentID).second) {
        clean = false;
        break;
      }
      cur = &(*rows)[it->second];
      chain.push_back(cur);
    }
    if (!clean) {
      if (auto st = resolveProject(ex, ctx, out[i]); !st) return Fail(st.error());
      continue;
    }
    std::reverse(chain.begin(), chain.end());
    ResolveAlong(chain, out[i]);
  }
  return out;
}

Result<std::vector<Project>> ListProjects(DB& db, const Context& ctx) { return listProjectsOn(db.conn(), ctx); }

Result<std::vector<Project>> ProjectChildren(DB& db, const Context& ctx, int64_t id) {
  const Arg key(id);
  auto rows = ReadRows(db.conn(), ctx, SelectChildren(), std::span<const Arg>(&key, 1));
  if (!rows) return rows;
  for (auto& p : *rows) {
    if (auto st = resolveProject(db.conn(), ctx, p); !st) return Fail(st.error());
  }
  return rows;
}

Result<std::vector<int64_t>> projectSubtree(DB& db, const Context& ctx, int64_t id) {
  // The depth bound keeps a corrupt cycle of parent links from recursing forever; grouping keeps
  // each id once, at its deepest.
  auto rows = db.Query(ctx,
                       "WITH RECURSIVE sub(id, depth) AS ("
                       "SELECT ?, 0 UNION "
                       "SELECT p.id, s.depth + 1 FROM projects p JOIN sub s ON p.parent_id = s.id "
                       "WHERE s.depth < (SELECT COUNT(*) FROM projects)) "
                       "SELECT id, MAX(depth) AS d FROM sub GROUP BY id ORDER BY d DESC, id",
                       id);
  if (!rows) return Fail(rows.error());
  std::vector<int64_t> out;
  while (rows->Next()) {
    int64_t pid = 0;
    if (auto st = rows->Scan({&pid, nullptr}); !st) return Fail(st.error());
    out.push_back(pid);
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

namespace {

void WalkDescendants(const std::vector<Project>& list, std::string_view name, std::vector<Project>& out) {
  for (const auto& p : list) {
    auto parent = ParentProjectName(p.Name);
    if (!parent || *parent != name) continue;
    out.push_back(p);
    WalkDescendants(list, p.Name, out);
  }
}

}  // namespace

std::vector<Project> DescendantsOf(const std::vector<Project>& list, std::string_view name) {
  std::vector<Project> out;
  WalkDescendants(list, name, out);
  return out;
}

Result<std::vector<Project>> Descendants(DB& db, const Context& ctx, std::string_view name) {
  auto list = ListProjects(db, ctx);
  if (!list) return list;
  return DescendantsOf(*list, name);
}

Result<std::map<std::string, std::string>> FieldValues(DB& db, const Context& ctx, std::string_view name,
                                                       std::string_view field) {
  auto list = ListProjects(db, ctx);
  if (!list) return Fail(list.error());
  std::map<std::string, std::string> out;
  if (!fieldByName(field)) return out;
  for (const auto& p : *list) {
    if (p.Name != name) continue;
    if (auto v = p.FieldValue(field)) out[p.Name] = *v;
  }
  for (const auto& p : DescendantsOf(*list, name)) {
    if (auto v = p.FieldValue(field)) out[p.Name] = *v;
  }
  return out;
}

Result<bool> IsBuiltinProject(DB& db, const Context& ctx, std::string_view name) {
  auto p = ProjectByName(db, ctx, name);
  if (!p) return Fail(p.error());
  return p->Builtin;
}

Result<bool> SetupDone(DB& db, const Context& ctx) {
  int64_t n = 0;
  if (auto st = db.QueryRow(ctx, "SELECT COUNT(*) FROM projects WHERE builtin = 0").Scan({&n}); !st) {
    return Fail(st.error());
  }
  return n > 0;
}

// ---- creation from other projects ----

std::string WatcherProjectName(std::string_view parent) { return std::string(parent) + "/watcher"; }

Result<Project> WatcherProject(DB& db, const Context& ctx, const Project& parent) {
  std::string name = WatcherProjectName(parent.Name);
  auto found = ProjectByName(db, ctx, name);
  if (found) return found;
  if (!Is(found.error(), ErrNotFound)) return Fail(found.error());

  Project w;
  w.Name = name;
  w.Purpose = "monitor";
  w.Model = "watcher";
  w.Strategy = "attach";
  auto added = addProjectOn(db.conn(), ctx, w);
  if (added) return added;
  // A concurrent creator may have won the race for the name.
  if (auto again = ProjectByName(db, ctx, name); again) return again;
  return Fail(WrapText(fmt::format("create watcher project {} from {}: {}", Quote(name), Quote(parent.Name),
                                   added.error().message()),
                       added.error()));
}

Result<Project> CloneProject(DB& db, const Context& ctx, std::string_view from, std::string_view name) {
  auto tmpl = projectRowByName(db, ctx, from);
  if (!tmpl) {
    return Fail(WrapText(fmt::format("template project {}: {}", Quote(from), tmpl.error().message()), tmpl.error()));
  }
  if (auto existing = ProjectByName(db, ctx, name); existing) {
    return Fail(Errorf("project {} already exists", Quote(name)));
  }
  Project p;
  p.Name = std::string(name);
  for (const auto& f : projectFields()) {
    if (f.set(*tmpl)) f.copy(p, *tmpl);
  }
  return addProjectOn(db.conn(), ctx, p);
}

// ---- deletes ----

namespace {

// Moves the ended sessions of project id to __legacy__ and deletes its row. A live session keeps
// the row in place: the foreign key refuses the delete.
Status AbsorbAndDelete(Tx& tx, const Context& ctx, int64_t id, bool must_exist) {
  if (auto r = tx.Exec(ctx,
                       "UPDATE sessions SET project_id = (SELECT id FROM projects WHERE name = '__legacy__') "
                       "WHERE project_id = ? AND ended_at <> 0",
                       id);
      !r) {
    return Fail(WrapText(fmt::format("absorb ended sessions into __legacy__: {}", r.error().message()), r.error()));
  }
  auto r = tx.Exec(ctx, "DELETE FROM projects WHERE id = ?", id);
  if (!r) return Fail(Wrap("delete project", r.error()));
  if (must_exist && r->rows_affected == 0) return Fail(ErrNotFound);
  return Ok();
}

Error BuiltinDeleteError(std::string_view name) {
  return Errorf("project {} is built-in and cannot be deleted", Quote(name));
}

}  // namespace

Status DeleteProject(DB& db, const Context& ctx, std::string_view name) {
  auto p = ProjectByName(db, ctx, name);
  if (!p) return Fail(p.error());
  auto children = ProjectChildren(db, ctx, p->ID);
  if (!children) return Fail(children.error());
  if (!children->empty()) {
    std::string names;
    for (const auto& c : *children) {
      if (!names.empty()) names += ", ";
      names += c.Name;
    }
    return Fail(Errorf(
        "project {} has {} child project(s) — {} — which inherit their unset fields from it: delete them first, or "
        "`project rm -r {}` for the subtree",
        Quote(name), children->size(), names, name));
  }
  return deleteProjectRow(db, ctx, *p);
}

Status deleteProjectRow(DB& db, const Context& ctx, const Project& p) {
  if (p.Builtin) return Fail(BuiltinDeleteError(p.Name));
  return db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) { return AbsorbAndDelete(tx, ctx, p.ID, true); });
}

Status DeleteProjectTree(DB& db, const Context& ctx, std::string_view name) {
  auto p = ProjectByName(db, ctx, name);
  if (!p) return Fail(p.error());
  if (p->Builtin) return Fail(BuiltinDeleteError(name));
  auto ids = projectSubtree(db, ctx, p->ID);
  if (!ids) return Fail(ids.error());
  return db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    for (int64_t id : *ids) {
      if (auto st = AbsorbAndDelete(tx, ctx, id, false); !st) return st;
    }
    return Ok();
  });
}

}  // namespace kiv::db
