// The rows a turn's history is built from once its window has a cutoff.
//
// Below the cutoff a request carries only the turn's opener, "standing" rows and the rounds of
// keep-args tools, so the reader fetches those by index and everything else from the cutoff on:
// its cost follows what the window keeps, not the session's length.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/core/changes.h"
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

// The messages of whole sessions (a history with no cutoff), kept between the iterations and
// turns of a session so that each reads from the store only what was added since. A session's
// rows are read whole again when any message at or below the last one kept may have changed (an
// edit, a deletion, a rewind, a repair, an elision, another connection's commit), as the store's
// record of row changes tells; messages added and deleted above it leave the rows standing. A few
// sessions and a bounded number of bytes are kept, the least recently read going first.
//
// Thread-safe. Lock order: the memo's lock before the store's connection.
class HistoryRowsMemo {
 public:
  static constexpr size_t kSessions = 16;
  static constexpr int64_t kBytes = int64_t{256} << 20;

  // What ListMessages gives for the session. The list is shared: it stays as it is while held.
  // With `version`, also a number unique to the session's rows as last read whole: two lists
  // with the same number agree on every row the shorter one holds, so what was derived from a
  // list's rows still holds for those rows of a later list with the same number.
  Result<std::shared_ptr<const std::vector<Message>>> Rows(DB& db, const Context& ctx, int64_t session_id,
                                                           uint64_t* version = nullptr);

 private:
  struct Entry {
    ChangeMark mark;
    int64_t lastID = 0;
    int64_t bytes = 0;
    uint64_t used = 0;
    uint64_t version = 0;
    std::shared_ptr<std::vector<Message>> rows;
  };
  void Keep(int64_t session_id, Entry e);

  std::mutex mu_;
  std::map<int64_t, Entry> entries_;  // guarded by mu_
  int64_t bytes_ = 0;                  // guarded by mu_: the rows' bytes over all entries
  uint64_t clock_ = 0;                 // guarded by mu_
  uint64_t versions_ = 0;              // guarded by mu_: the last version given
};

}  // namespace kiv::db
