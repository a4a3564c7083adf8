// configure-project: detection of a checkout on the server's machine, written through the
// server's own store; and the stop of running turns that a project edit makes stale.
#include <set>

#include <fmt/format.h>

#include "agent/server_tools.h"
#include "agent/service.h"
#include "agent/tools.h"
#include "db/core/db.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/repoint_guard.h"
#include "detect/detect.h"

namespace kiv::agent {
namespace {

// Detection's writes inside the server: the store's own operations with their validation, and
// the running turns of the sessions a field edit changes stopped.
class dbStore : public detect::Store {
 public:
  explicit dbStore(Service& s) : s_(s) {}

  // Returns true with the new row, or false with the stored project as it stands; in that case p's
  // other fields are not written. Only ErrNotFound leads to an insert, so a failed lookup is not
  // mistaken for a missing project.
  Result<std::pair<bool, db::Project>> AddProject(const Context& ctx, const db::Project& p) override {
    auto found = db::ProjectByName(s_.DB, ctx, p.Name);
    if (found) return std::make_pair(false, std::move(*found));
    if (!Is(found.error(), db::ErrNotFound)) return Fail(found.error());
    auto added = db::AddProject(s_.DB, ctx, p);
    if (!added) return Fail(added.error());
    return std::make_pair(true, std::move(*added));
  }

  Status SetProjectField(const Context& ctx, const std::string& name, const std::string& field,
                         const std::string& value, bool force) override {
    // Read ahead of the write, because the stored values are the only record of what running turns
    // started from; the second read below is compared with it.
    auto before = db::FieldValues(s_.DB, ctx, name, field);
    if (!before) return Fail(before.error());
    // Runs before the update, so a refusal leaves the field unchanged and stops no turn.
    if (auto st = db::RefuseDetectBaseRepoint(s_.DB, ctx, name, field, value, force); !st) return st;
    if (auto r = db::UpdateProjectField(s_.DB, ctx, name, field, value); !r) return Fail(r.error());
    auto after = db::FieldValues(s_.DB, ctx, name, field);
    if (!after) return Fail(after.error());
    abortTurnsOnProjectEdit(s_, ctx, name, field, *before, *after);
    return Ok();
  }

 private:
  Service& s_;
};

}  // namespace

void abortTurnsOnProjectEdit(Service& s, const Context& ctx, std::string_view project, std::string_view field,
                             const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after) {
  abortTurnsOnProjectEdit(s.DB, ctx, s.log(), project, field, before, after, [&s](int64_t id) {
    // CancelTurn may be unset, and then the matching sessions are found but none is stopped.
    if (s.CancelTurn) s.CancelTurn(id);
  });
}

void abortTurnsOnProjectEdit(db::DB& db, const Context& ctx, const kiv::Logger& log, std::string_view project,
                             std::string_view field, const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after,
                             const std::function<void(int64_t)>& cancel) {
  if (!db::FieldAbortsTurn(field)) return;
  std::set<std::string, std::less<>> changed;
  // A project missing from after counts as changed, one found only in after does not. Before {a:
  // x, b: x} and after {a: y, b: x} give {a}, so b's sessions keep running.
  for (const auto& [name, value] : before) {
    auto it = after.find(name);
    if (it == after.end() || it->second != value) changed.insert(name);
  }
  if (changed.empty()) return;
  auto p = db::ProjectByName(db, ctx, project);
  // The function returns nothing, so a failed lookup just ends it.
  if (!p) return;
  auto sessions = db::SessionsByProjectTree(db, ctx, p->ID);
  if (!sessions) {
    log.Warn("project edit: sessions to abort", {{"project", std::string(project)}, {"err", sessions.error().message()}});
    return;
  }
  for (const auto& sess : *sessions) {
    // The query covers the project's whole tree, so this narrows it to live sessions of projects
    // whose own value changed.
    if (sess.live() && changed.count(sess.ProjectName)) cancel(sess.ID);
  }
}

Result<std::string> configureProject(Service& s, const Context& ctx, int64_t, ToolRunner*, const std::string& args) {
  std::string name, path;
  bool force = false;
  if (auto st = decodeToolArgs("configure-project", args, {{"name", &name}, {"path", &path}, {"force", &force}});
      !st) {
    return Fail(st.error());
  }
  // Name is tested first, so when both are empty only the name is reported. Both tests come before
  // the store is used.
  if (name.empty()) return Fail(Error("configure-project needs a name"));
  if (path.empty()) return Fail(Error("configure-project needs the path to the checkout"));
  // Holds only a reference to the service and lasts for this call. Fields that detection sets
  // through it pass the repoint guard and stop the turns they affect.
  dbStore store(s);
  return detect::Apply(ctx, store, name, path, force);
}

}  // namespace kiv::agent
