// Deleting projects: one without children, or a whole subtree in one transaction; ended
// sessions move to __legacy__, a live one keeps its project.
#include <fmt/core.h>
#include <fmt/format.h>

#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/projects.h"

namespace kiv::db {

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
    std::vector<std::string> names;
    for (const auto& c : *children) names.push_back(c.Name);
    return Fail(Errorf(
        "project {} has {} child project(s) — {} — which inherit their unset fields from it: delete them first, or "
        "`project rm -r {}` for the subtree",
        Quote(name), children->size(), fmt::join(names, ", "), name));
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
