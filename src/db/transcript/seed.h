// Session seeding: a new session (created with a seed, or a spawned subagent) gets a copy of the
// tail of its seed session's transcript, and the seed link decides whose recorded tool output a
// session may read: its own and that of every session up its seed chain.
//
// The copy reads the seed transcript first, then writes the window in one transaction: the new
// session holds either the complete seed (note included) or none of it. Thread-safe as the
// handle is.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/transcript/messages.h"
#include "db/core/sql.h"

namespace kiv::db {

class DB;

// The caps of one copy; 0 means no cap. Both 0 copies the whole transcript.
struct SeedOptions {
  int64_t MaxMessages = 0;
  int64_t MaxBytes = 0;  // counted with MessageBytes
};

// The callers' defaults (the copy itself applies none).
inline constexpr int64_t SeedDefaultMaxMessages = 50;
inline constexpr int64_t SeedDefaultMaxBytes = 131072;

// The answer a copy gives a call its seed session had not answered when it was copied (a call
// still running there: a subagent seeded from its parent's own turn).
inline constexpr const char kSeededRunningCallAnswer[] =
    "ERROR: this call had no result yet when this session was copied from its seed session (it was still running "
    "there); its result is not in this session.";

// Copies the window of session from's transcript into session to; true when earlier messages
// were left out and the seed note was written first.
Result<bool> CopySessionMessages(DB& db, const Context& ctx, int64_t from, int64_t to, const SeedOptions& opts);

// The index of the first message to copy and whether it is above 0. Widened so that no tool
// answer in the window loses the assistant message that asked for it.
std::pair<size_t, bool> seedWindow(const std::vector<Message>& msgs, const SeedOptions& opts);
// Call id to the index of the (latest) assistant message that requested it.
std::map<std::string, size_t> requesterByCallID(const std::vector<Message>& msgs);
// The note that opens a copy starting at start.
std::string seedWindowNote(const std::vector<Message>& msgs, size_t start);

// A seed link that would make a session its own seed ancestor.
inline const ErrorKind ErrSeedCycle{"seed source would form a cycle"};

// Records session id's seed source (an existing session) and stamps updated_at. A session cannot
// seed from itself or from a session whose seed chain includes it (ErrSeedCycle).
Status SetSessionSeedFrom(DB& db, const Context& ctx, int64_t id, int64_t seed_from);
// ErrSeedCycle when id may not take seed_from as its seed source; seed_from 0 is always fine.
Status checkSeedLink(Executor& ex, const Context& ctx, int64_t id, int64_t seed_from);
// owner is session_id itself or one of its seed ancestors.
Result<bool> SeedChainIncludes(DB& db, const Context& ctx, int64_t session_id, int64_t owner);

}  // namespace kiv::db
