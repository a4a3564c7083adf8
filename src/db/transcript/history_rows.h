// The rows a turn's history is built from once its window has a cutoff.
//
// Below the cutoff a request carries only the turn's opener, "standing" rows and the rounds of
// keep-args tools, so the reader fetches those by index and everything else from the cutoff on:
// its cost follows what the window keeps, not the session's length.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/transcript/messages.h"

namespace kiv::db {

class DB;

// Which assistant rounds below the start travel anyway. Only rows whose tool-call text holds one of
// `names` between double quotes are looked at (the stored text is this program's own encoding);
// `carries` decides on each. A carried round takes the tool results right after it.
struct CarriedRoundFilter {
  std::vector<std::string> names;
  std::function<bool(const std::string& tool_calls)> carries;
};

// The messages a history with this cutoff reads, in id order: from the start every message; below it
// the "standing" rows, the last user message without a stop kind, and the carried rounds. The start
// is the cutoff, or with `whole_turn` the earlier of the cutoff and the last user message (for a
// reasoning retention that counts the rounds of the current turn; with no user message then, the
// whole session). With no cutoff, every message of the session.
Result<std::vector<Message>> ListHistoryMessages(DB& db, const Context& ctx, int64_t session_id, int64_t cutoff,
                                                 const CarriedRoundFilter& carried, bool whole_turn = false);

}  // namespace kiv::db
