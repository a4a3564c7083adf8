#include "db/transcript/apilog.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "db/core/db.h"
#include "db/transcript/repair.h"
#include "db/config/models.h"

namespace kiv::db {

nlohmann::ordered_json APILogEntry::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = ID;
  j["session_id"] = SessionID;
  j["direction"] = Direction;
  j["payload"] = Payload;
  if (!Headers.empty()) j["headers"] = Headers;
  if (!Origin.empty()) j["origin"] = Origin;
  if (Pinned) j["pinned"] = true;
  j["created_at"] = CreatedAt;
  return j;
}

// ---- API log ----

Result<APILogAppend> appendAPILogEntry(DB& db, const Context& ctx, int64_t session_id, std::string_view direction,
                                  std::string_view payload, bool pinned, std::string_view headers,
                                  std::string_view origin) {
  auto r = db.Exec(ctx,
                   "INSERT INTO api_log (session_id, direction, bytes, payload, headers, origin, pinned, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   session_id, direction, static_cast<int64_t>(payload.size()), payload, headers, origin, pinned,
                   NowMs());
  if (!r) return Fail(Wrap("append api log", r.error()));
  APILogAppend out{r->last_insert_id, std::nullopt};
  if (auto st = pruneAPILog(db, ctx, session_id, true); !st) {
    out.PruneErr = st.error();
    return out;
  }
  if (!pinned) {
    if (auto st = pruneAPILog(db, ctx, session_id, false); !st) out.PruneErr = st.error();
  }
  return out;
}

Result<APILogAppend> AppendAPILog(DB& db, const Context& ctx, int64_t session_id, std::string_view direction,
                                  std::string_view payload) {
  return appendAPILogEntry(db, ctx, session_id, direction, payload, false, "", "");
}
Result<APILogAppend> AppendAPILogHeaders(DB& db, const Context& ctx, int64_t session_id, std::string_view direction,
                                         std::string_view payload, std::string_view headers) {
  return appendAPILogEntry(db, ctx, session_id, direction, payload, false, headers, "");
}
Result<APILogAppend> AppendAPILogOrigin(DB& db, const Context& ctx, int64_t session_id, std::string_view direction,
                                        std::string_view payload, std::string_view headers,
                                        std::string_view origin) {
  return appendAPILogEntry(db, ctx, session_id, direction, payload, false, headers, origin);
}
Result<APILogAppend> AppendAPILogPinned(DB& db, const Context& ctx, int64_t session_id, std::string_view direction,
                                        std::string_view payload) {
  return appendAPILogEntry(db, ctx, session_id, direction, payload, true, "", "");
}
Result<APILogAppend> AppendAPILogPinnedOrigin(DB& db, const Context& ctx, int64_t session_id,
                                              std::string_view direction, std::string_view payload,
                                              std::string_view origin) {
  return appendAPILogEntry(db, ctx, session_id, direction, payload, true, "", origin);
}

Status pruneAPILog(DB& db, const Context& ctx, int64_t session_id, bool pinned) {
  if (!pinned) {
    // An unpinned entry over the cap can never stay: remove it first, so that trimming oldest
    // first does not empty the rest of the pool on its way to it.
    auto r = db.Exec(ctx,
                     "DELETE FROM api_log WHERE id = (SELECT MAX(id) FROM api_log WHERE session_id = ? AND pinned = 0) "
                     "AND bytes > ?",
                     session_id, MaxAPILogBytesPerSession);
    if (!r) return Fail(Wrap("prune api log", r.error()));
  }
  while (true) {
    int64_t total = 0;
    std::optional<int64_t> oldest, newest;
    auto st = db.QueryRow(ctx,
                          "SELECT COALESCE(SUM(bytes), 0), MIN(id), MAX(id) FROM api_log "
                          "WHERE session_id = ? AND pinned = ?",
                          session_id, pinned)
                  .Scan({&total, &oldest, &newest});
    if (!st) return Fail(Wrap("api log size", st.error()));
    if (total <= MaxAPILogBytesPerSession) return Ok();
    if (!oldest) return Ok();
    // The newest pinned entry is the evidence of the latest failure: it stays whatever its size.
    if (pinned && oldest == newest) return Ok();
    auto r = db.Exec(ctx, "DELETE FROM api_log WHERE id = ?", *oldest);
    if (!r) return Fail(Wrap("prune api log", r.error()));
  }
}

Status PinAPILogEntry(DB& db, const Context& ctx, int64_t session_id, int64_t id) {
  auto r = db.Exec(ctx, "UPDATE api_log SET pinned = 1 WHERE id = ? AND session_id = ?", id, session_id);
  if (!r) return Fail(Wrap("pin api log", r.error()));
  return Ok();
}

Result<std::vector<APILogEntry>> APILog(DB& db, const Context& ctx, int64_t session_id) {
  auto rows = db.Query(ctx,
                       "SELECT id, session_id, direction, payload, headers, origin, pinned, created_at "
                       "FROM api_log WHERE session_id = ? ORDER BY id",
                       session_id);
  if (!rows) return Fail(rows.error());
  std::vector<APILogEntry> out;
  while (rows->Next()) {
    APILogEntry e;
    if (auto st = rows->Scan({&e.ID, &e.SessionID, &e.Direction, &e.Payload, &e.Headers, &e.Origin, &e.Pinned,
                              &e.CreatedAt});
        !st) {
      return Fail(st.error());
    }
    out.push_back(std::move(e));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// ---- workspace baseline ----

Result<std::string> WorkspaceBaseline(DB& db, const Context& ctx, int64_t session_id) {
  std::optional<std::string> commit;
  auto st = db.QueryRow(ctx, "SELECT workspace_baseline FROM sessions WHERE id = ?", session_id).Scan({&commit});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(Wrap("workspace baseline", st.error()));
  }
  return commit.value_or("");
}

Status SetWorkspaceBaseline(DB& db, const Context& ctx, int64_t session_id, std::string_view commit) {
  auto r = db.Exec(ctx, "UPDATE sessions SET workspace_baseline = ? WHERE id = ?", commit, session_id);
  if (!r) return Fail(Wrap("set workspace baseline", r.error()));
  if (r->rows_affected == 0) return Fail(ErrNotFound);
  return Ok();
}

// ---- rolling summary ----

Status SetSessionSummary(DB& db, const Context& ctx, int64_t session_id, const MessageIDAt& boundary,
                         std::string_view summary) {
  MessageIDGuard guard(db);
  auto current = guard.Current(boundary);
  if (!current) return Fail(current.error());
  auto r = db.Exec(ctx,
                   "INSERT INTO session_summaries (session_id, boundary, summary, updated_at) VALUES (?, ?, ?, ?) "
                   "ON CONFLICT(session_id) DO UPDATE SET boundary = excluded.boundary, summary = excluded.summary, "
                   "updated_at = excluded.updated_at",
                   session_id, *current, summary, NowMs());
  if (!r) return Fail(r.error());
  return Ok();
}

Result<SessionSummary> GetSessionSummary(DB& db, const Context& ctx, int64_t session_id) {
  SessionSummary s;
  s.SessionID = session_id;
  auto st = db.QueryRow(ctx, "SELECT boundary, summary, updated_at FROM session_summaries WHERE session_id = ?",
                        session_id)
                .Scan({&s.Boundary, &s.Summary, &s.UpdatedAt});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return SessionSummary{session_id, 0, "", 0};
    return Fail(st.error());
  }
  return s;
}

// ---- keep-args bytes ----

Result<int64_t> SessionKeepArgsBytes(DB& db, const Context& ctx, int64_t session_id) {
  std::vector<std::string> names;
  {
    std::shared_lock lock(db.keepArgsMu);
    names.assign(db.keepArgs.begin(), db.keepArgs.end());
  }
  if (names.empty()) return int64_t{0};
  std::string sql =
      "SELECT COALESCE(SUM(LENGTH(CAST(arguments AS BLOB))), 0) FROM tool_calls WHERE session_id = ? AND tool IN (";
  std::vector<Arg> args;
  args.emplace_back(session_id);
  for (size_t i = 0; i < names.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(names[i]);
  }
  sql += ")";
  int64_t total = 0;
  if (auto st = db.conn().QueryRowArgs(ctx, sql, args).Scan({&total}); !st) {
    return Fail(WrapText(fmt::format("keep-args bytes: session {}: {}", session_id, st.error().message()), st.error()));
  }
  return total;
}

// ---- reasoning retention ----

namespace {

bool droppableReasoning(const Message& m) {
  return m.Role == "assistant" && !m.ReasoningContent.empty() && m.ReasoningSignature.empty() &&
         m.ReasoningBlocks.empty();
}

bool opensRound(const Message& m) { return m.Role == "assistant" && !m.ToolCalls.empty(); }

// How many of the oldest rounds of the turn lose their reasoning: it grows in steps of three.
int64_t reasoningDropThrough(int64_t rounds) {
  if (rounds <= ReasoningKeepRounds) return 0;
  return ReasoningKeepRounds * ((rounds - ReasoningKeepRounds) / ReasoningKeepRounds);
}

}  // namespace

std::vector<bool> ReasoningRetained(const std::vector<Message>& msgs, std::string_view policy) {
  std::vector<bool> keep(msgs.size(), true);
  if (policy.empty() || !ValidReasoningRoundtrip(policy) || policy == "all") return keep;
  if (policy == "none") {
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (droppableReasoning(msgs[i])) keep[i] = false;
    }
    return keep;
  }
  size_t turn = 0;
  for (size_t i = msgs.size(); i-- > 0;) {
    if (msgs[i].Role == "user") {
      turn = i + 1;
      break;
    }
  }
  for (size_t i = 0; i < turn; ++i) {
    if (droppableReasoning(msgs[i])) keep[i] = false;
  }
  if (policy == "last-K-rounds") {
    std::vector<size_t> rounds;
    for (size_t i = turn; i < msgs.size(); ++i) {
      if (opensRound(msgs[i])) rounds.push_back(i);
    }
    const int64_t drop = reasoningDropThrough(static_cast<int64_t>(rounds.size()));
    for (int64_t r = 0; r < drop; ++r) {
      if (droppableReasoning(msgs[rounds[r]])) keep[rounds[r]] = false;
    }
  }
  return keep;
}

}  // namespace kiv::db
