// A session's attribute pile: the facts its turn is given, assembled from its project, purpose,
// model and the moment, and the record of the pile each turn was given.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/projects/attributes.h"
#include "db/transcript/repair.h"

namespace kiv::db {

class DB;
struct Session;

// The facts of the moment that the caller passes to the assembly.
struct Runtime {
  bool Driven = false;    // the turn is driven by the server, not by a client's message
  bool Attached = false;  // a person's interactive client is attached
  bool HostUp = false;    // a tool host can run the session's commands
};

// The pile recorded for one turn of a session.
struct TurnAttributes {
  int64_t TurnNo = 0;
  int64_t MessageID = 0;  // the session's highest message id when the turn was recorded
  int64_t CreatedAt = 0;  // Unix ms
  std::vector<Attribute> Attrs;

  nlohmann::ordered_json ToJSON() const;
  bool operator==(const TurnAttributes&) const = default;
};

// The session's pile in its fixed order: project facts, user attributes, session, purpose, model,
// server, caller and host facts. Duplicates stay; values are not changed.
Result<std::vector<Attribute>> AssemblePile(DB& db, const Context& ctx, const Session& s, const Runtime& rt);

// Records the pile of one turn; a second record of the same turn is refused.
Status RecordTurnAttributes(DB& db, const Context& ctx, int64_t session_id, int64_t turn_no,
                            int64_t message_id, const std::vector<Attribute>& attrs);
// The record of one turn, or the bare ErrNotFound. (Get: a function may not share the record's
// name without hiding the type.)
Result<TurnAttributes> GetTurnAttributes(DB& db, const Context& ctx, int64_t session_id, int64_t turn_no);
// The record of the highest turn number, or the bare ErrNotFound.
Result<TurnAttributes> LatestTurnAttributes(DB& db, const Context& ctx, int64_t session_id);
// The number of recorded turns of the session.
Result<int64_t> CountTurnAttributes(DB& db, const Context& ctx, int64_t session_id);
// The highest message id of the session, 0 when it has none.
Result<int64_t> LatestMessageID(DB& db, const Context& ctx, int64_t session_id);

}  // namespace kiv::db
