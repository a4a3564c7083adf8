/*
 * Stores which tool messages must be kept whole because they hold a refetched copy, and keeps
 * their total size within a cap per session. RecordRefetchPin checks the message, makes room by
 * deleting the pins refetched longest ago, and then inserts or replaces the item's row.
 * PinnedMessageIDs gives the ids to be spared, PinnedCopy asks about one exact message, and
 * ReleaseRefetchPins drops the pins that a write has made stale. All state is in the elide_pins
 * table, and sizes are read from the messages each time and not stored with the pin.
 */
#include "db/transcript/elision_pins.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "db/core/db.h"
#include "db/transcript/markers.h"

namespace kiv::db {

namespace {

// The pin among the session's others (not ref's item) refetched longest ago; none when there is
// no such pin or the list cannot be read.
std::optional<RefetchPin> refetchPinVictim(DB& db, const Context& ctx, int64_t session_id, const ReadRef& ref) {
  auto pins = RefetchPins(db, ctx, session_id);
  if (!pins) return std::nullopt;
  std::optional<RefetchPin> best;
  for (const auto& p : *pins) {
    if (p.Kind == ref.Kind && p.Key == ref.Key) continue;
    // Equal times are settled by the lower id, so the choice does not depend on the order of the
    // list.
    if (!best || p.RefetchedAt < best->RefetchedAt || (p.RefetchedAt == best->RefetchedAt && p.ID < best->ID)) {
      best = p;
    }
  }
  return best;
}

}  // namespace

bool ReadRef::Matches(const ReadRef& other) const {
  if (Kind != other.Kind || Key != other.Key) return false;
  if (Kind != "file") return true;
  const bool other_reaches = other.To == 0 || other.To >= From;
  const bool this_reaches = To == 0 || To >= other.From;
  return other_reaches && this_reaches;
}

bool MessageContentElided(std::string_view content) {
  return findDigestMarker(content).has_value() || findHeaderMarker(content).has_value();
}

Result<std::vector<RefetchPin>> RefetchPins(DB& db, const Context& ctx, int64_t session_id) {
  // LENGTH on text counts characters, so the cast to BLOB is what makes it count bytes, the unit
  // of content.size() in RecordRefetchPin.
  auto rows = db.Query(ctx,
                       "SELECT p.id, p.session_id, p.kind, p.key, p.release, p.message_id, p.refetched_at, "
                       "LENGTH(CAST(m.content AS BLOB)) FROM elide_pins p JOIN messages m ON m.id = p.message_id "
                       "WHERE p.session_id = ? ORDER BY p.refetched_at, p.id",
                       session_id);
  if (!rows) return Fail(Wrap("refetch pins", rows.error()));
  std::vector<RefetchPin> out;
  while (rows->Next()) {
    RefetchPin p;
    std::optional<int64_t> bytes;
    if (auto st = rows->Scan({&p.ID, &p.SessionID, &p.Kind, &p.Key, &p.Release, &p.MessageID, &p.RefetchedAt,
                              &bytes});
        !st) {
      return Fail(Wrap("refetch pins", st.error()));
    }
    p.Bytes = bytes.value_or(0);
    out.push_back(std::move(p));
  }
  // Next() also ends the loop on a read error, so without this check a cut-off list would pass for
  // a complete one.
  if (auto st = rows->Err(); !st) return Fail(Wrap("refetch pins", st.error()));
  return out;
}

Status RecordRefetchPin(DB& db, const Context& ctx, int64_t session_id, const ReadRef& ref,
                        int64_t message_id) {
  // Held across these few statements so the message id stays the one the caller read.
  SharedRepairLock guard(db);
  std::string content;
  auto st = db.QueryRow(ctx, "SELECT content FROM messages WHERE id = ? AND session_id = ?", message_id, session_id)
                .Scan({&content});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return Ok();
    return Fail(Wrap("record refetch pin", st.error()));
  }
  const auto size = static_cast<int64_t>(content.size());
  // 512 bytes are too few and 513 enough; 65536 still fit and 65537 do not. Content that already
  // carries a marker is no longer the full copy a pin is meant to keep.
  if (size <= RefetchPinMinBytes || size > RefetchPinMaxBytes || MessageContentElided(content)) return Ok();

  auto pins = RefetchPins(db, ctx, session_id);
  if (!pins) return Fail(pins.error());
  int64_t other = 0;
  for (const auto& p : *pins) {
    // A pin of the same item is about to be replaced, so it takes no room.
    if (!(p.Kind == ref.Kind && p.Key == ref.Key)) other += p.Bytes;
  }
  // With 30000 new bytes and other pins of 20000 and 25000 the total is 75000, over 65536.
  // Evicting the older pin of 20000 brings it to 55000 and the loop ends.
  while (size + other > RefetchPinMaxBytes) {
    auto victim = refetchPinVictim(db, ctx, session_id, ref);
    if (!victim) {
      // The new message fits the cap alone, so some other pin was counted when this is reached.
      // Having no victim means that the list could not be read again or no longer holds one; the
      // error also keeps the loop from running forever.
      return Fail(Errorf("record refetch pin: cap over {} with no pin to evict", RefetchPinMaxBytes));
    }
    auto del = db.Exec(ctx, "DELETE FROM elide_pins WHERE id = ?", victim->ID);
    if (!del) return Fail(Wrap("record refetch pin: evict", del.error()));
    other -= victim->Bytes;
  }
  // The conflict key is session and key without the kind, so a pin with the same key takes over
  // the row and its kind is rewritten too.
  auto up = db.Exec(ctx,
                    "INSERT INTO elide_pins (session_id, kind, key, release, message_id, refetched_at) "
                    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (session_id, key) DO UPDATE SET kind = excluded.kind, "
                    "release = excluded.release, message_id = excluded.message_id, "
                    "refetched_at = excluded.refetched_at",
                    session_id, ref.Kind, ref.Key, ref.Release, message_id, NowMs());
  if (!up) return Fail(Wrap("record refetch pin", up.error()));
  return Ok();
}

// The message id is part of the test, so a pin of the same item on another message answers false.
Result<bool> PinnedCopy(DB& db, const Context& ctx, int64_t session_id, const ReadRef& ref,
                        int64_t message_id) {
  SharedRepairLock guard(db);
  int64_t n = 0;
  auto st = db.QueryRow(ctx,
                        "SELECT COUNT(*) FROM elide_pins WHERE session_id = ? AND kind = ? AND key = ? AND "
                        "message_id = ?",
                        session_id, ref.Kind, ref.Key, message_id)
                .Scan({&n});
  if (!st) return Fail(Wrap("pinned copy", st.error()));
  return n > 0;
}

Result<int64_t> ReleaseRefetchPins(DB& db, const Context& ctx, int64_t session_id, std::string_view key) {
  // Pins may have an empty release key, and an empty argument would delete all of those in the
  // session.
  if (key.empty()) return int64_t{0};
  auto r = db.Exec(ctx, "DELETE FROM elide_pins WHERE session_id = ? AND release = ?", session_id, key);
  if (!r) return Fail(Wrap("release refetch pins", r.error()));
  return r->rows_affected;
}

Result<std::set<int64_t>> PinnedMessageIDs(DB& db, const Context& ctx, int64_t session_id) {
  auto rows = db.Query(ctx, "SELECT message_id FROM elide_pins WHERE session_id = ?", session_id);
  if (!rows) return Fail(Wrap("pinned messages", rows.error()));
  auto ids = ColumnValues<int64_t>(*rows);
  if (!ids) return Fail(Wrap("pinned messages", ids.error()));
  return std::set<int64_t>(ids->begin(), ids->end());
}

Result<std::optional<Message>> ToolMessageForCall(DB& db, const Context& ctx, int64_t session_id,
                                                  std::string_view call_id) {
  SharedRepairLock guard(db);
  Message m;
  // Several tool messages may answer the same call id; the highest id wins. Fields not selected
  // here keep their defaults in the returned Message.
  auto st = db.QueryRow(ctx,
                        "SELECT id, session_id, role, content, tool_calls, tool_call_id FROM messages "
                        "WHERE session_id = ? AND role = 'tool' AND tool_call_id = ? ORDER BY id DESC LIMIT 1",
                        session_id, call_id)
                .Scan({&m.ID, &m.SessionID, &m.Role, &m.Content, &m.ToolCalls, &m.ToolCallID});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return std::optional<Message>{};
    return Fail(Wrap("tool message for call", st.error()));
  }
  return std::optional<Message>(std::move(m));
}

}  // namespace kiv::db
