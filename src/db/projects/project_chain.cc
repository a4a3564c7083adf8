// Resolution: a project's effective fields, taken along its chain of ancestors (the nearest row
// that sets a field gives it; instructions join and env merges down the chain). A chain is read
// with one statement, or found among rows already read; when it does not close cleanly it is
// walked row by row, which names the fault.
#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/project_rows.h"

namespace kiv::db {

namespace {

// The same columns of the table aliased p, for the joins below.
const std::string_view kProjectColumnsP =
    "p.id, p.name, p.base, p.host, p.strategy, p.git_remotes, p.test_command, p.lint_command, p.build_command, "
    "p.skills_dir, p.context_files, p.languages, p.builtin, p.model, p.context_budget, p.max_turn_iterations, "
    "p.cost_ceiling, p.purpose, p.attributes, p.instructions, p.spawns, p.default_branch, p.env, p.setup_command, "
    "p.created_at, p.updated_at, p.parent_id";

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

// The rows above p, root first, each found through row_of (null when that row is not at hand);
// nullopt when a parent is not at hand or the links close a cycle.
std::optional<std::vector<const Project*>> ChainAbove(const Project& p,
                                                      const std::function<const Project*(int64_t)>& row_of) {
  std::vector<const Project*> up;
  std::unordered_set<int64_t> seen = {p.ID};
  std::optional<int64_t> next = p.ParentID;
  while (next) {
    if (!seen.insert(*next).second) return std::nullopt;
    const Project* row = row_of(*next);
    if (row == nullptr) return std::nullopt;
    up.push_back(row);
    next = row->ParentID;
  }
  std::reverse(up.begin(), up.end());
  return up;
}

// Every ancestor row of the project whose parent is parent_id, read with one statement, by id;
// false when the statement fails or a row does not read.
bool AncestorsInOneQuery(Executor& ex, const Context& ctx, int64_t parent_id,
                         std::unordered_map<int64_t, Project>& by_id) {
  auto rows = ex.Query(ctx, SelectAncestors(), parent_id);
  if (!rows) return false;
  while (rows->Next()) {
    auto row = scanProject(*rows);
    if (!row) return false;
    int64_t id = row->ID;
    by_id.emplace(id, std::move(*row));
  }
  if (!rows->Err()) return false;
  rows->Close();
  return true;
}

}  // namespace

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
    auto row = ex.QueryRow(ctx, projectSelectByID(), pid);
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
  std::unordered_map<int64_t, Project> fetched;
  std::vector<Project> walked;
  std::vector<const Project*> chain;
  if (p.ParentID) {
    std::optional<std::vector<const Project*>> up;
    if (AncestorsInOneQuery(ex, ctx, *p.ParentID, fetched)) {
      up = ChainAbove(p, [&](int64_t id) -> const Project* {
        auto it = fetched.find(id);
        return it == fetched.end() ? nullptr : &it->second;
      });
    }
    if (up) {
      chain = std::move(*up);
    } else {
      // Something is wrong with the chain: walk it row by row, which names the fault exactly.
      auto rows = projectChain(ex, ctx, p);
      if (!rows) return Fail(rows.error());
      rows->pop_back();
      walked = std::move(*rows);
      for (const auto& a : walked) chain.push_back(&a);
    }
  }
  chain.push_back(&p);
  ResolveAlong(chain, p);
  return Ok();
}

// ---- every project at once ----

Result<std::vector<Project>> listProjectsOn(Executor& ex, const Context& ctx) {
  auto rows = readProjectRows(ex, ctx, projectSelectAll(), {});
  if (!rows) return rows;
  // Every ancestor of a listed project is in the list too, so the chains are resolved from the
  // rows already read instead of one query per ancestor. A chain that does not close inside the
  // list (a missing parent, a cycle) is resolved through the store, which reports the fault.
  std::unordered_map<int64_t, size_t> index;
  index.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) index.emplace((*rows)[i].ID, i);
  auto row_of = [&](int64_t id) -> const Project* {
    auto it = index.find(id);
    return it == index.end() ? nullptr : &(*rows)[it->second];
  };
  std::vector<Project> out = *rows;
  for (size_t i = 0; i < rows->size(); ++i) {
    auto chain = ChainAbove((*rows)[i], row_of);
    if (!chain) {
      if (auto st = resolveProject(ex, ctx, out[i]); !st) return Fail(st.error());
      continue;
    }
    chain->push_back(&(*rows)[i]);
    ResolveAlong(*chain, out[i]);
  }
  return out;
}

Result<std::vector<Project>> ListProjects(DB& db, const Context& ctx) { return listProjectsOn(db.conn(), ctx); }

}  // namespace kiv::db
