// Projects made from other projects: a parent's watcher child, a copy of a row's own fields.
#include <fmt/core.h>

#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/project_fields.h"
#include "db/projects/projects.h"

namespace kiv::db {

// "web" gives "web/watcher". WatcherProject both looks up and creates the child by this string, so
// changing the form would orphan watcher projects that already exist.
std::string WatcherProjectName(std::string_view parent) { return std::string(parent) + "/watcher"; }

Result<Project> WatcherProject(DB& db, const Context& ctx, const Project& parent) {
  std::string name = WatcherProjectName(parent.Name);
  auto found = ProjectByName(db, ctx, name);
  if (found) return found;
  // Only a missing row leads on to the insert. Any other failure leaves open whether the child
  // exists, so it goes back to the caller.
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
  // Checked after the template, so a wrong template name is reported first.
  if (auto existing = ProjectByName(db, ctx, name); existing) {
    return Fail(Errorf("project {} already exists", Quote(name)));
  }
  Project p;
  p.Name = std::string(name);
  for (const auto& f : projectFields()) {
    // Fields the template merely inherits are skipped, so values of its ancestors are not frozen
    // into the copy.
    if (f.set(*tmpl)) f.copy(p, *tmpl);
  }
  return addProjectOn(db.conn(), ctx, p);
}

}  // namespace kiv::db
