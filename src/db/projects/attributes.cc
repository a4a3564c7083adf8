/*
 * Guards and edits the attribute list stored on a project row. Adding and removing both run
 * through one helper that opens a transaction, resolves the project, refuses built-in ones and
 * hands the rest to a callback. The callback changes a copy of the list and saves it whole through
 * the same transaction. The table of reserved prefixes is consulted only when adding.
 */
#include "db/projects/attributes.h"

#include <algorithm>
#include <functional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/core/string_list.h"

namespace kiv::db {

// ---- sources and reserved namespaces ----

const std::vector<std::string_view>& SourceOrder() {
  static const std::vector<std::string_view> order = {SourceProject, SourceSession, SourcePurpose, SourceModel,
                                                      SourceServer,  SourceCaller,  SourceHost,    SourceLSP};
  return order;
}

const std::vector<ReservedNamespace>& reservedNamespaces() {
  // The first matching prefix wins, so a longer prefix must stand before the shorter one it
  // extends; otherwise an error for project:under:x would name project: instead.
  static const std::vector<ReservedNamespace> reserved = {
      {"project:under:", SourceProject},
      {"project:", SourceProject},
      {"purpose:", SourceSession},
      {"write:", SourcePurpose},
      {"model:", SourceModel},
      {"provider:", SourceModel},
      {"cap:", SourceModel},
      {"vision:", SourceServer},
      {"client:", SourceCaller},
      {"turn:", SourceCaller},
      {"session:", SourceSession},
      {"host:", SourceHost},
      {"lsp:", SourceLSP},
  };
  return reserved;
}

Status ValidateAttribute(std::string_view attr) {
  for (const auto& ns : reservedNamespaces()) {
    // A literal, case-sensitive match that includes the colon: project:lang:go is refused, while
    // projects:x and plain project pass.
    if (attr.starts_with(ns.Prefix)) {
      return Fail(Errorf("attribute {} uses the reserved {} namespace owned by the {} source", Quote(attr),
                         Quote(ns.Prefix), ns.Source));
    }
  }
  return Ok();
}

// ---- the record and the project's own attributes ----

nlohmann::ordered_json Attribute::ToJSON() const {
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["source"] = Source;
  return j;
}

Result<Attribute> Attribute::FromJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Fail(Error("attribute: want a JSON object"));
  Attribute a;
  // Each key is paired with the member it fills; a missing or null key leaves that member empty,
  // and the source text is not checked against the known sources.
  for (auto [key, dst] : {std::pair{"name", &a.Name}, std::pair{"source", &a.Source}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Errorf("attribute: {} is not a string", key));
    *dst = it->get<std::string>();
  }
  return a;
}

namespace {

Error BuiltinNotEditable(std::string_view name) {
  return Errorf("project {} is built-in and not editable", Quote(name));
}

// Runs a read-then-write of one project's attribute list in one immediate transaction.
Result<Project> EditAttributes(DB& db, const Context& ctx, std::string_view name,
                               const std::function<Result<Project>(Tx&, Project&)>& edit) {
  Project out;
  // Immediate mode takes SQLite's write lock before the list is read, so no other writer can
  // change it between the read and the save, which would lose that writer's edit.
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    auto p = ProjectByNameOn(tx, ctx, name);
    if (!p) return Fail(p.error());
    if (p->Builtin) return Fail(BuiltinNotEditable(name));
    auto r = edit(tx, *p);
    if (!r) return Fail(r.error());
    // Handed out through the captured variable, and returned only once the transaction itself has
    // reported success.
    out = std::move(*r);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace

Result<Project> saveProjectAttributes(Executor& ex, const Context& ctx, std::string_view project,
                                      const std::vector<std::string>& attrs) {
  auto r = ex.Exec(ctx, "UPDATE projects SET attributes = ?, updated_at = ? WHERE name = ?",
                   EncodeStringList(attrs), NowMs(), project);
  if (!r) return Fail(Wrap("update project attributes", r.error()));
  // SQLite counts the rows the WHERE clause matched, even if the values stay the same, so zero
  // means the name is absent.
  if (r->rows_affected == 0) return Fail(ErrNotFound);
  // Reads through the same executor, so inside a transaction it sees the update before it is
  // committed.
  return ProjectByNameOn(ex, ctx, project);
}

Result<Project> AddProjectAttribute(DB& db, const Context& ctx, std::string_view project, std::string_view attr) {
  return EditAttributes(db, ctx, project, [&](Tx& tx, Project& p) -> Result<Project> {
    // Runs after the project look-up, so an unknown or built-in project is reported ahead of a
    // reserved attribute.
    if (auto st = ValidateAttribute(attr); !st) return Fail(st.error());
    // A copy, which leaves the project intact to be returned when the attribute is already there.
    std::vector<std::string> list = p.Attributes.value_or(std::vector<std::string>{});
    if (std::find(list.begin(), list.end(), attr) != list.end()) return std::move(p);
    list.emplace_back(attr);
    return saveProjectAttributes(tx, ctx, project, list);
  });
}

Result<Project> RemoveProjectAttribute(DB& db, const Context& ctx, std::string_view project, std::string_view attr) {
  return EditAttributes(db, ctx, project, [&](Tx& tx, Project& p) -> Result<Project> {
    std::vector<std::string> list = p.Attributes.value_or(std::vector<std::string>{});
    // std::erase returns the number removed: taking a from [a, b, a] gives 2 and leaves [b], while
    // 0 means nothing matched and becomes an error.
    auto kept = std::erase(list, std::string(attr));
    if (kept == 0) return Fail(Errorf("project {} has no attribute {}", Quote(project), Quote(attr)));
    return saveProjectAttributes(tx, ctx, project, list);
  });
}

}  // namespace kiv::db
