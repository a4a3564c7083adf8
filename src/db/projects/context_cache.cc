/*
 * Replaces and reads the cached files of one project in project_context, and finds which project's
 * cache applies. ContextProject picks the owner from the sources left by resolution; the owner's
 * ID is then the key for ReplaceProjectContext and ProjectContext, neither of which looks at
 * inheritance itself.
 */
#include "db/projects/context_cache.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/projects.h"

namespace kiv::db {

nlohmann::ordered_json ProjectContextEntry::ToJSON() const {
  nlohmann::ordered_json j;
  j["file"] = File;
  j["content"] = Content;
  j["updated_at"] = UpdatedAt;
  return j;
}

Status ReplaceProjectContext(DB& db, const Context& ctx, int64_t project_id,
                             const std::vector<ProjectContextEntry>& entries) {
  const int64_t now = NowMs();
  return db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    // The old rows go first, so an empty entries list simply clears the cache.
    if (auto r = tx.Exec(ctx, "DELETE FROM project_context WHERE project_id = ?", project_id); !r) {
      return Fail(Wrap("clear project context", r.error()));
    }
    for (const auto& e : entries) {
      if (e.File.empty()) continue;
      auto r = tx.Exec(ctx, "INSERT INTO project_context (project_id, file, content, updated_at) VALUES (?, ?, ?, ?)",
                       project_id, e.File, e.Content, now);
      if (!r) {
        return Fail(WrapText(fmt::format("store project context {}: {}", Quote(e.File), r.error().message()),
                             r.error()));
      }
    }
    return Ok();
  });
}

Result<Project> ContextProject(DB& db, const Context& ctx, const Project& p) {
  if (p.Sources) {
    auto it = p.Sources->find("context_files");
    // Resolution stores an empty source when no project of the chain sets the list, and p's own
    // name when p does; both fall through to p. With source "a" and p named "a/b", project "a" is
    // loaded instead.
    if (it != p.Sources->end() && !it->second.empty() && it->second != p.Name) {
      return ProjectByName(db, ctx, it->second);
    }
  }
  return p;
}

Result<std::vector<ProjectContextEntry>> ProjectContext(DB& db, const Context& ctx, int64_t project_id) {
  auto rows = db.Query(ctx, "SELECT file, content, updated_at FROM project_context WHERE project_id = ? ORDER BY file",
                       project_id);
  if (!rows) return Fail(rows.error());
  std::vector<ProjectContextEntry> out;
  while (rows->Next()) {
    ProjectContextEntry e;
    if (auto st = rows->Scan({&e.File, &e.Content, &e.UpdatedAt}); !st) return Fail(st.error());
    out.push_back(std::move(e));
  }
  // Next also returns false on a read error, so without this check a partial list would pass as
  // complete.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace kiv::db
