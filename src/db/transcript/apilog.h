// The raw log of a session's model API exchanges, and the small per-session records beside the
// transcript: the commit its workspace started from, its rolling summary, the byte total of its
// keep-args calls' arguments; and the rule that decides which stored reasoning goes back to a
// model with the history.
//
// Each pool of the API log, one per (session, pinned), is trimmed to MaxAPILogBytesPerSession
// after every insert: the pinned pool (evidence of failed calls) always keeps its newest entry,
// while an unpinned entry over the cap is removed right after it is appended. An append and its
// pruning are separate statements. Thread-safe as the handle is.
//
// A large request body is usually the previous one plus a few messages, so it is stored as the
// bytes it shares with an earlier body of the session (kept once in api_log_bodies) and what
// differs; `bytes` and every reader still see the whole payload, and the cap counts those bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/transcript/repair.h"
#include "db/transcript/messages.h"

namespace kiv::db {

class DB;

inline constexpr int64_t MaxAPILogBytesPerSession = 5242880;
// The K of the "last-K-rounds" reasoning policy.
inline constexpr int64_t ReasoningKeepRounds = 3;
// The think tool's caps on one thought and on the session's standing thoughts.
inline constexpr int64_t KeepArgsCallMaxBytes = 2048;
inline constexpr int64_t KeepArgsSessionMaxBytes = 16384;

struct APILogEntry {
  int64_t ID = 0;
  int64_t SessionID = 0;
  std::string Direction;
  std::string Payload;
  std::string Headers;  // left out of the JSON form when empty
  std::string Origin;   // left out when empty
  bool Pinned = false;  // left out when false
  int64_t CreatedAt = 0;

  nlohmann::ordered_json ToJSON() const;
};

// The id of an append, and the pruning failure that followed it when there was one (the entry
// is stored all the same).
struct APILogAppend {
  int64_t ID = 0;
  std::optional<Error> PruneErr;
};

// Append an entry and prune; an insert failure is the error.
Result<APILogAppend> AppendAPILog(DB& db, const Context& ctx, int64_t session_id, std::string_view direction,
                             std::string_view payload);
Result<APILogAppend> AppendAPILogHeaders(DB& db, const Context& ctx, int64_t session_id, std::string_view direction,
                                    std::string_view payload, std::string_view headers);
Result<APILogAppend> AppendAPILogOrigin(DB& db, const Context& ctx, int64_t session_id, std::string_view direction,
                                   std::string_view payload, std::string_view headers, std::string_view origin);
Result<APILogAppend> AppendAPILogPinned(DB& db, const Context& ctx, int64_t session_id, std::string_view direction,
                                   std::string_view payload);
Result<APILogAppend> AppendAPILogPinnedOrigin(DB& db, const Context& ctx, int64_t session_id, std::string_view direction,
                                         std::string_view payload, std::string_view origin);

Result<APILogAppend> appendAPILogEntry(DB& db, const Context& ctx, int64_t session_id, std::string_view direction,
                                  std::string_view payload, bool pinned, std::string_view headers,
                                  std::string_view origin);
// Trims one pool of the session to the cap. After an append to the unpinned pool, appended_over_cap
// says whether the entry just added is over the cap alone (when it is not, the newest entry is
// within it, or newer than it and trimmed by its own append).
Status pruneAPILog(DB& db, const Context& ctx, int64_t session_id, bool pinned, bool appended_over_cap = true);
// Deletes the stored request bodies that no entry names any more: of one session, or of all when
// none is given. Whoever deletes entries other than by the pruning above calls it afterwards.
Status SweepAPILogBodies(DB& db, const Context& ctx, std::optional<int64_t> session_id);
// Moves an entry of the session into the pinned pool; prunes nothing.
Status PinAPILogEntry(DB& db, const Context& ctx, int64_t session_id, int64_t id);
// An entry's payload from its stored parts: the first head bytes of the body it shares, what it
// keeps itself, the last tail bytes of the body. Parts that do not add up to bytes are an error.
Result<std::string> JoinAPILogParts(std::string_view body, int64_t head, std::string_view kept, int64_t tail,
                                    int64_t bytes);
// Every entry of the session by id.
Result<std::vector<APILogEntry>> APILog(DB& db, const Context& ctx, int64_t session_id);

// The commit the session's workspace started from; '' when none is recorded.
Result<std::string> WorkspaceBaseline(DB& db, const Context& ctx, int64_t session_id);
Status SetWorkspaceBaseline(DB& db, const Context& ctx, int64_t session_id, std::string_view commit);

struct SessionSummary {
  int64_t SessionID = 0;
  int64_t Boundary = 0;  // the context cutoff (a message id) the summary was written for
  std::string Summary;
  int64_t UpdatedAt = 0;
};
Status SetSessionSummary(DB& db, const Context& ctx, int64_t session_id, int64_t boundary,
                         std::string_view summary);
// A session without a summary gives a record with only SessionID set.
Result<SessionSummary> GetSessionSummary(DB& db, const Context& ctx, int64_t session_id);

// The byte total of the arguments of the session's calls to keep-args tools.
Result<int64_t> SessionKeepArgsBytes(DB& db, const Context& ctx, int64_t session_id);

// One flag per message: whether its reasoning is sent back with the history under the policy
// ("all", "current-turn", "last-K-rounds", "none"; anything else counts as "all").
std::vector<bool> ReasoningRetained(const std::vector<Message>& msgs, std::string_view policy);

}  // namespace kiv::db
