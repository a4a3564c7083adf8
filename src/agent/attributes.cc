// The attribute pile of a turn: assembled at its start, stored as the session's next numbered
// record, and compared with the previous turn's so the log shows what changed.
#include "agent/service.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/transcript/attribute_pile.h"

namespace kiv::agent {
namespace {

// The names of a that b lacks, in a's order.
std::vector<std::string> missingFrom(const std::vector<db::Attribute>& a, const std::vector<db::Attribute>& b) {
  std::vector<std::string> out;
  for (const auto& x : a) {
    bool found = false;
    for (const auto& y : b) found = found || y.Name == x.Name;
    if (!found) out.push_back(x.Name);
  }
  return out;
}

}  // namespace

Result<std::vector<db::Attribute>> Service::recordTurnAttributes(const Context& ctx, int64_t session_id,
                                                                 const db::Session& session, bool driven,
                                                                 ToolRunner* runner) {
  db::Runtime rt;
  rt.Attached = runner && runner->ClientLocus();
  rt.HostUp = runner != nullptr;
  rt.Driven = driven;
  auto pile = db::AssemblePile(DB, ctx, session, rt);
  if (!pile) return Fail(pile.error());

  int64_t count = 0;
  if (auto n = db::CountTurnAttributes(DB, ctx, session_id)) {
    count = *n;
  } else {
    log().Warn("session attribute pile", {{"session", session_id}, {"err", n.error()}});
  }
  int64_t latest = 0;
  if (auto id = db::LatestMessageID(DB, ctx, session_id)) {
    latest = *id;
  } else {
    log().Warn("session attribute pile", {{"session", session_id}, {"err", id.error()}});
  }
  auto prev = db::GetTurnAttributes(DB, ctx, session_id, count);
  if (auto st = db::RecordTurnAttributes(DB, ctx, session_id, count + 1, latest, *pile); !st) {
    log().Warn("record session attribute pile", {{"session", session_id}, {"err", st.error()}});
  }
  if (prev && prev->Attrs != *pile) {
    log().Info("session attribute pile changed", {{"session", session_id},
                                                  {"turn", count + 1},
                                                  {"added", ListText(missingFrom(*pile, prev->Attrs))},
                                                  {"removed", ListText(missingFrom(prev->Attrs, *pile))}});
  }
  return pile;
}

}  // namespace kiv::agent
