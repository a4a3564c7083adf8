// The skills a turn offers: asked of the turn's tool host once per turn.
#include <chrono>

#include "agent/service.h"
#include "agent/turn_run.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/workspace.h"

namespace kiv::agent {

// How long a turn waits for its tool host's skills scan.
inline constexpr std::chrono::seconds skillsScanTimeout{5};

SkillInventory scanSkills(Service& s, const Context& ctx, const db::Session& session, SkillScanner* scanner) {
  SkillInventory inv;
  if (!scanner) {
    inv.fail = "no tool host connected";
    return inv;
  }
  auto [scan_ctx, cancel] = Context::WithTimeout(ctx, skillsScanTimeout);
  toolhost::SkillScanParams params;
  params.session_id = session.ID;
  params.cwd = session.WorkspacePath;
  if (auto p = db::ProjectBySession(s.DB, ctx, session.ID)) params.skills_dir = p->SkillsDir;
  auto r = scanner->ScanSkills(scan_ctx, params);
  cancel();
  if (!r) {
    s.log().Warn("skill inventory: the scan failed", {{"session", session.ID}, {"err", r.error()}});
    inv.fail = r.error().message();
    return inv;
  }
  for (const auto& note : r->notes) s.log().Warn("skill inventory: " + note, {{"session", session.ID}});
  // Which skills are withheld (reserved names, duplicates) is decided when the skills listing
  // joins the system prompt; until then every scanned skill is kept.
  inv.offered = std::move(r->skills);
  return inv;
}

}  // namespace kiv::agent
