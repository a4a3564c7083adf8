/*
 * Decides whether a new base value may be written for a project, and writes nothing itself. The
 * checks that need no query come first, then the project's current base, its tree's sessions and
 * the set of projects the write would move. The sessions that block the write are gathered into
 * one refusal.
 */
#include "db/work/repoint_guard.h"

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"

namespace kiv::db {

// A failed lookup of the project, the sessions or the moved set comes back as an error too, so Ok
// is returned only when a check has cleared the write.
Status RefuseDetectBaseRepoint(DB& db, const Context& ctx, std::string_view name, std::string_view field,
                               std::string_view value, bool force) {
  if (field != "base" || force) return Ok();
  auto cur = ProjectByName(db, ctx, name);
  if (!cur) return Fail(cur.error());
  if (value == cur->Base) return Ok();
  auto sessions = SessionsByProjectTree(db, ctx, cur->ID);
  if (!sessions) return Fail(sessions.error());
  if (sessions->empty()) return Ok();
  auto moved = movedByBaseWrite(db, ctx, name);
  if (!moved) return Fail(moved.error());

  std::vector<std::string> labels;
  for (const auto& s : *sessions) {
    // A live session blocks only when its own project is in the moved set; other live sessions of
    // the tree do not hold the write back.
    if (!s.live() || !moved->contains(s.ProjectName)) continue;
    std::string label = fmt::format("{} {} ({})", s.ID, Quote(s.Title), s.ProjectName);
    // The count only adds detail to the refusal: a failed read leaves it out.
    auto inflight = LiveActivitiesByOwner(db, ctx, s.ID);
    // Session 12 of project api with two live activities gets a label that starts with 12 and ends
    // "(api) +2 in flight".
    if (inflight && !inflight->empty()) label += fmt::format(" +{} in flight", inflight->size());
    labels.push_back(std::move(label));
  }
  if (labels.empty()) return Ok();
  std::string action = cur->Base.empty()
                           ? fmt::format("set the base to {}", Quote(value))
                           : fmt::format("re-point the base from {} to {}", Quote(cur->Base), Quote(value));
  const std::string joined = fmt::format("{}", fmt::join(labels, ", "));
  return Fail(
      Errorf("project {}: refusing to {} under {} live session(s): {} — detection does not move the base under "
             "live work; end them first, or force the write anyway (--force on the CLI, force true on the "
             "configure-project tool)",
             Quote(name), action, labels.size(), joined));
}

}  // namespace kiv::db
