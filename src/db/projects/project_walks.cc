// Walks of the project tree: children, the subtree's ids deepest first, descendants by name.
#include "db/core/db.h"
#include "db/projects/project_rows.h"

namespace kiv::db {

// Direct children by name, resolved one after the other in place once the list is read. One failed
// resolution fails the call; an id without children gives an empty list.
Result<std::vector<Project>> ProjectChildren(DB& db, const Context& ctx, int64_t id) {
  const Arg key(id);
  auto rows = readProjectRows(db.conn(), ctx, projectSelectChildren(), std::span<const Arg>(&key, 1));
  if (!rows) return rows;
  for (auto& p : *rows) {
    if (auto st = resolveProject(db.conn(), ctx, p); !st) return Fail(st.error());
  }
  return rows;
}

// Returns ids with children ahead of their parents, the order needed to delete rows one by one.
// With 1 as the parent of 2 and 4, and 2 as the parent of 3, the result is 3, 2, 4, 1. The
// starting id is included, and comes back even if no row has it, since the query begins from the
// parameter.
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
    // The depth column serves the ordering alone; nullptr skips it.
    if (auto st = rows->Scan({&pid, nullptr}); !st) return Fail(st.error());
    out.push_back(pid);
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

namespace {

// Depth-first, a parent ahead of its own descendants and siblings in list order. Each level scans
// the whole list, so no sorting is required. With valid names the recursion ends because a child's
// name is longer than its parent's.
void WalkDescendants(const std::vector<Project>& list, std::string_view name, std::vector<Project>& out) {
  for (const auto& p : list) {
    auto parent = ParentProjectName(p.Name);
    if (!parent || *parent != name) continue;
    out.push_back(p);
    WalkDescendants(list, p.Name, out);
  }
}

}  // namespace

// Works on names rather than parent ids. The named project itself is left out, and an unknown name
// gives an empty list.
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

}  // namespace kiv::db
