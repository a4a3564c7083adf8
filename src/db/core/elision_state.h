// The elision engine's per-session memory, kept on the store handle under DB::elideMu and lost at
// restart. The engine itself lives in db/transcript/elision.h.
#pragma once

#include <cstdint>

#include "db/core/changes.h"

namespace kiv::db {

// The last pass of a session that changed nothing: the transcript size it began with and its
// pressure bucket. It silences later passes until the transcript grows or the bucket moves.
struct ElideNoopMemo {
  int64_t bytes = 0;
  int bucket = 0;
};

// Spaces the rewrites of one session: bytes accrued since the last rewrite, and a noted deferral.
struct ElideRentClock {
  int64_t base = 0;  // transcript size right after the last rewrite
  int64_t rent = 0;  // bytes accrued since
  bool set = false;  // a rewrite happened in this process
  bool deferred = false;
  int64_t bytes = 0;  // transcript size when the deferral was noted
  int64_t price = 0;  // the price then, cut toward zero
  int bucket = 0;     // the pressure bucket then
};

// A session's transcript size up to its message lastID, as of a mark of the store's row changes:
// the next size check adds only what came after, unless a message up to lastID changed.
struct ElideBytesMemo {
  ChangeMark mark;
  int64_t lastID = 0;
  int64_t bytes = 0;
};

// A recorded rewrite waiting for the uncached input of the model calls after it.
struct ElideCostEntry {
  int64_t decisionID = 0;
  int filled = 0;  // calls already recorded for it: 0 or 1
};

}  // namespace kiv::db
