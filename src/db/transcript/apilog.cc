#include "db/transcript/apilog.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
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

namespace {

// The last body stored for a session's requests of one origin, per store handle: the next request
// is kept as what differs from it. Bodies are never changed and their ids never reused, so a
// remembered one is either still the stored text or gone (then the insert that names it fails its
// reference). Handles are told apart by their change record's id, which no other handle shares.
struct BodyMemo {
  struct Body {
    int64_t id = 0;
    std::shared_ptr<const std::string> text;
    uint64_t used = 0;
  };
  std::mutex mu;  // taken alone, never while a statement runs
  std::map<std::tuple<uint64_t, int64_t, std::string>, Body> bodies;  // guarded by mu
  size_t bytes = 0;                                                    // guarded by mu
  uint64_t clock = 0;                                                  // guarded by mu
};

BodyMemo& bodyMemo() {
  static BodyMemo* memo = new BodyMemo;  // never destroyed: appends may run while the process exits
  return *memo;
}

// Smaller requests are stored whole: the saving would not pay for the body row.
constexpr size_t kAPILogBodyMinBytes = 4096;
// At most this many bodies, and bytes of them, are remembered; least recently used go first.
constexpr size_t kAPILogBodyMemoEntries = 32;
constexpr size_t kAPILogBodyMemoBytes = size_t{64} << 20;

// What a new payload shares with a stored body: head bytes at its start and tail at its end, cut
// at character boundaries.
struct Shared {
  size_t head = 0;
  size_t tail = 0;
};

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Equal bytes run over blocks first: a request body is hundreds of kilobytes.
constexpr size_t kCompareBlock = 256;

Shared sharedWith(std::string_view body, std::string_view payload) {
  Shared s;
  const size_t n = std::min(body.size(), payload.size());
  while (s.head + kCompareBlock <= n && std::memcmp(body.data() + s.head, payload.data() + s.head, kCompareBlock) == 0) {
    s.head += kCompareBlock;
  }
  while (s.head < n && body[s.head] == payload[s.head]) ++s.head;
  while (s.head > 0 && s.head < payload.size() && continuationByte(payload[s.head])) --s.head;
  const size_t room = n - s.head;
  const char* b = body.data() + body.size();
  const char* p = payload.data() + payload.size();
  while (s.tail + kCompareBlock <= room &&
         std::memcmp(b - s.tail - kCompareBlock, p - s.tail - kCompareBlock, kCompareBlock) == 0) {
    s.tail += kCompareBlock;
  }
  while (s.tail < room && b[-1 - static_cast<ptrdiff_t>(s.tail)] == p[-1 - static_cast<ptrdiff_t>(s.tail)]) ++s.tail;
  while (s.tail > 0 && continuationByte(payload[payload.size() - s.tail])) --s.tail;
  return s;
}

// Worth keeping as a difference: the part stored is at most an eighth of the payload, and the
// body is at most twice what the entry takes from it (so bodies never hold much more than the
// entries a reader gets back).
bool worthSharing(const Shared& s, size_t body, size_t payload) {
  const size_t shared = s.head + s.tail;
  return payload - shared <= payload / 8 && shared >= body / 2;
}

using BodyKey = std::tuple<uint64_t, int64_t, std::string>;

std::optional<BodyMemo::Body> rememberedBody(const BodyKey& key) {
  BodyMemo& memo = bodyMemo();
  std::lock_guard lock(memo.mu);
  auto it = memo.bodies.find(key);
  if (it == memo.bodies.end()) return std::nullopt;
  it->second.used = ++memo.clock;
  return it->second;
}

void rememberBody(const BodyKey& key, int64_t id, std::shared_ptr<const std::string> text) {
  BodyMemo& memo = bodyMemo();
  std::lock_guard lock(memo.mu);
  auto& slot = memo.bodies[key];
  if (slot.text) memo.bytes -= slot.text->size();
  memo.bytes += text->size();
  slot = BodyMemo::Body{id, std::move(text), ++memo.clock};
  while (memo.bodies.size() > kAPILogBodyMemoEntries || memo.bytes > kAPILogBodyMemoBytes) {
    auto oldest = memo.bodies.begin();
    for (auto it = memo.bodies.begin(); it != memo.bodies.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    memo.bytes -= oldest->second.text->size();
    memo.bodies.erase(oldest);
  }
}

void forgetBody(const BodyKey& key, int64_t id) {
  BodyMemo& memo = bodyMemo();
  std::lock_guard lock(memo.mu);
  auto it = memo.bodies.find(key);
  if (it == memo.bodies.end() || it->second.id != id) return;
  memo.bytes -= it->second.text->size();
  memo.bodies.erase(it);
}

// A request body kept as a difference from the session's last body of its origin, or as a new
// body that later requests can share. Returns nothing when neither applies and the entry goes
// whole as before.
std::optional<Result<int64_t>> appendSharedRequest(DB& db, const Context& ctx, int64_t session_id,
                                                   std::string_view payload, bool pinned, std::string_view headers,
                                                   std::string_view origin, int64_t now) {
  // One over the cap is pruned as soon as it is in: no body for it.
  if (payload.size() < kAPILogBodyMinBytes || payload.size() > static_cast<size_t>(MaxAPILogBytesPerSession)) {
    return std::nullopt;
  }
  auto mark = db.MarkChanges(ctx);
  if (!mark || mark->watch == 0) return std::nullopt;
  const BodyKey key{mark->watch, session_id, std::string(origin)};
  if (auto last = rememberedBody(key)) {
    const Shared s = sharedWith(*last->text, payload);
    if (worthSharing(s, last->text->size(), payload.size())) {
      const std::string_view middle = payload.substr(s.head, payload.size() - s.head - s.tail);
      auto r = db.Exec(ctx,
                       "INSERT INTO api_log (session_id, direction, bytes, payload, headers, origin, pinned, "
                       "created_at, body_id, head, tail) VALUES (?, 'request', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       session_id, static_cast<int64_t>(payload.size()), middle, headers, origin, pinned, now,
                       last->id, static_cast<int64_t>(s.head), static_cast<int64_t>(s.tail));
      if (r) return Result<int64_t>(r->last_insert_id);
      // The body was pruned with the last entry naming it: start a new one.
      forgetBody(key, last->id);
    }
  }
  auto text = std::make_shared<const std::string>(payload);
  int64_t id = 0;
  int64_t body = 0;
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    auto b = tx.Exec(ctx, "INSERT INTO api_log_bodies (session_id, body) VALUES (?, ?)", session_id, payload);
    if (!b) return Fail(b.error());
    body = b->last_insert_id;
    auto r = tx.Exec(ctx,
                     "INSERT INTO api_log (session_id, direction, bytes, payload, headers, origin, pinned, "
                     "created_at, body_id, head, tail) VALUES (?, 'request', ?, '', ?, ?, ?, ?, ?, ?, 0)",
                     session_id, static_cast<int64_t>(payload.size()), headers, origin, pinned, now, body,
                     static_cast<int64_t>(payload.size()));
    if (!r) return Fail(r.error());
    id = r->last_insert_id;
    return Ok();
  });
  if (!st) return Result<int64_t>(Fail(st.error()));
  rememberBody(key, body, std::move(text));
  return Result<int64_t>(id);
}

}  // namespace

Result<APILogAppend> appendAPILogEntry(DB& db, const Context& ctx, int64_t session_id, std::string_view direction,
                                  std::string_view payload, bool pinned, std::string_view headers,
                                  std::string_view origin) {
  const int64_t now = NowMs();
  std::optional<Result<int64_t>> shared;
  if (direction == "request") shared = appendSharedRequest(db, ctx, session_id, payload, pinned, headers, origin, now);
  int64_t id = 0;
  if (shared) {
    if (!*shared) return Fail(Wrap("append api log", shared->error()));
    id = **shared;
  } else {
    auto r = db.Exec(ctx,
                     "INSERT INTO api_log (session_id, direction, bytes, payload, headers, origin, pinned, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                     session_id, direction, static_cast<int64_t>(payload.size()), payload, headers, origin, pinned,
                     now);
    if (!r) return Fail(Wrap("append api log", r.error()));
    id = r->last_insert_id;
  }
  APILogAppend out{id, std::nullopt};
  if (auto st = pruneAPILog(db, ctx, session_id, true); !st) {
    out.PruneErr = st.error();
    return out;
  }
  if (!pinned) {
    const bool over = static_cast<int64_t>(payload.size()) > MaxAPILogBytesPerSession;
    if (auto st = pruneAPILog(db, ctx, session_id, false, over); !st) out.PruneErr = st.error();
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

Status SweepAPILogBodies(DB& db, const Context& ctx, std::optional<int64_t> session_id) {
  auto r = session_id ? db.Exec(ctx,
                                "DELETE FROM api_log_bodies WHERE session_id = ? AND NOT EXISTS "
                                "(SELECT 1 FROM api_log WHERE api_log.body_id = api_log_bodies.id)",
                                *session_id)
                      : db.Exec(ctx,
                                "DELETE FROM api_log_bodies WHERE NOT EXISTS "
                                "(SELECT 1 FROM api_log WHERE api_log.body_id = api_log_bodies.id)");
  if (!r) return Fail(r.error());
  return Ok();
}

Status pruneAPILog(DB& db, const Context& ctx, int64_t session_id, bool pinned, bool appended_over_cap) {
  bool deleted = false;
  // A body goes with the last entry that names it.
  const auto done = [&]() -> Status {
    if (!deleted) return Ok();
    if (auto st = SweepAPILogBodies(db, ctx, session_id); !st) return Fail(Wrap("prune api log", st.error()));
    return Ok();
  };
  if (!pinned && appended_over_cap) {
    // An unpinned entry over the cap can never stay: remove it first, so that trimming oldest
    // first does not empty the rest of the pool on its way to it. (A write statement, even one
    // that deletes nothing, takes the store's write lock: it runs only when it can delete.)
    auto r = db.Exec(ctx,
                     "DELETE FROM api_log WHERE id = (SELECT MAX(id) FROM api_log WHERE session_id = ? AND pinned = 0) "
                     "AND bytes > ?",
                     session_id, MaxAPILogBytesPerSession);
    if (!r) return Fail(Wrap("prune api log", r.error()));
    deleted = r->rows_affected > 0;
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
    if (total <= MaxAPILogBytesPerSession) return done();
    if (!oldest) return done();
    // The newest pinned entry is the evidence of the latest failure: it stays whatever its size.
    if (pinned && oldest == newest) return done();
    auto r = db.Exec(ctx, "DELETE FROM api_log WHERE id = ?", *oldest);
    if (!r) return Fail(Wrap("prune api log", r.error()));
    deleted = true;
  }
}

Status PinAPILogEntry(DB& db, const Context& ctx, int64_t session_id, int64_t id) {
  auto r = db.Exec(ctx, "UPDATE api_log SET pinned = 1 WHERE id = ? AND session_id = ?", id, session_id);
  if (!r) return Fail(Wrap("pin api log", r.error()));
  return Ok();
}

Result<std::vector<APILogEntry>> APILog(DB& db, const Context& ctx, int64_t session_id) {
  struct Shared {
    size_t entry;
    int64_t body, head, tail, bytes;
  };
  std::vector<APILogEntry> out;
  std::vector<Shared> shared;
  {
    auto rows = db.Query(ctx,
                         "SELECT id, session_id, direction, payload, headers, origin, pinned, created_at, body_id, "
                         "head, tail, bytes FROM api_log WHERE session_id = ? ORDER BY id",
                         session_id);
    if (!rows) return Fail(rows.error());
    while (rows->Next()) {
      APILogEntry e;
      std::optional<int64_t> body;
      Shared s{};
      if (auto st = rows->Scan({&e.ID, &e.SessionID, &e.Direction, &e.Payload, &e.Headers, &e.Origin, &e.Pinned,
                                &e.CreatedAt, &body, &s.head, &s.tail, &s.bytes});
          !st) {
        return Fail(st.error());
      }
      if (body) {
        s.entry = out.size();
        s.body = *body;
        shared.push_back(s);
      }
      out.push_back(std::move(e));
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
  }
  // Entries that keep only what differs from a body get it back around what they kept; each
  // body is read once.
  std::map<int64_t, std::string> bodies;
  for (const Shared& s : shared) {
    auto it = bodies.find(s.body);
    if (it == bodies.end()) {
      std::string text;
      if (auto st = db.QueryRow(ctx, "SELECT body FROM api_log_bodies WHERE id = ?", s.body).Scan({&text}); !st) {
        return Fail(WrapText(fmt::format("api log entry {}: body {}: {}", out[s.entry].ID, s.body, st.error().message()),
                             st.error()));
      }
      it = bodies.emplace(s.body, std::move(text)).first;
    }
    APILogEntry& e = out[s.entry];
    auto whole = JoinAPILogParts(it->second, s.head, e.Payload, s.tail, s.bytes);
    if (!whole) return Fail(WrapText(fmt::format("api log entry {}: {}", e.ID, whole.error().message()), whole.error()));
    e.Payload = std::move(*whole);
  }
  return out;
}

Result<std::string> JoinAPILogParts(std::string_view body, int64_t head, std::string_view kept, int64_t tail,
                                    int64_t bytes) {
  const uint64_t h = static_cast<uint64_t>(head), t = static_cast<uint64_t>(tail);
  if (head < 0 || tail < 0 || bytes < 0 || h > body.size() || t > body.size() - h ||
      h + t + kept.size() != static_cast<uint64_t>(bytes)) {
    return Fail(Error(fmt::format("its stored parts do not add up to {} bytes", bytes)));
  }
  std::string whole;
  whole.reserve(static_cast<size_t>(bytes));
  whole.append(body.substr(0, h));
  whole.append(kept);
  whole.append(body.substr(body.size() - t));
  return whole;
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

Status SetSessionSummary(DB& db, const Context& ctx, int64_t session_id, int64_t boundary,
                         std::string_view summary) {
  SharedRepairLock guard(db);
  auto r = db.Exec(ctx,
                   "INSERT INTO session_summaries (session_id, boundary, summary, updated_at) VALUES (?, ?, ?, ?) "
                   "ON CONFLICT(session_id) DO UPDATE SET boundary = excluded.boundary, summary = excluded.summary, "
                   "updated_at = excluded.updated_at",
                   session_id, boundary, summary, NowMs());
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
  return !m.ReasoningContent.empty() && m.Role == "assistant" && m.ReasoningSignature.empty() &&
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
