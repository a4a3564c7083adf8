/*
 * Copies the tail of one session's transcript into another session, and checks and walks the seed
 * links between sessions. A copy reads the source messages, picks a start index within the caps,
 * and moves that index back where a tool answer would lose its request. It then writes the rows in
 * order inside one transaction, tracking unanswered calls so that each gets a synthetic answer
 * before its window closes. A link is checked and stored in one transaction too, so the check
 * still holds when the link is written.
 */
#include "db/transcript/seed.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/transcript/digests.h"
#include "db/transcript/repair.h"
#include "db/transcript/sessions.h"

namespace kiv::db {

namespace {

// The calls a stored list names, in order; empty for none or a list that does not read.
std::vector<std::string> listedCallIDs(const std::string& list) {
  std::vector<std::string> ids;
  if (list.empty()) return ids;
  auto v = json::Parse(list);
  if (!v || !v->is_array()) return ids;
  for (const auto& c : *v) {
    // An entry without a string id is skipped and the rest still count: [{"id":"a"}, 5] gives one
    // id. This is looser than requesterByCallID, which ignores the whole list for one bad entry.
    auto it = c.is_object() ? c.find("id") : c.end();
    if (c.is_object() && it != c.end() && it->is_string()) ids.push_back(it->get<std::string>());
  }
  return ids;
}

// Stores m as a new row of session `to`. The content comes apart from m because the caller
// relabels tool output. Token counts, reasoning text and created_at are carried over, while
// model_id becomes NULL and the reasoning signature empty. Each row takes the next free id, so
// calls must come in transcript order.
Status InsertCopy(Executor& ex, const Context& ctx, int64_t to, const Message& m, std::string_view content) {
  auto r = ex.Exec(ctx,
                   "INSERT INTO messages (session_id, role, content, tool_calls, tool_call_id, model_id, tokens_in, "
                   "tokens_cached, tokens_cache_write, tokens_out, reasoning_content, reasoning_present, "
                   "reasoning_signature, created_at) VALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, '', ?)",
                   to, m.Role, content, m.ToolCalls, m.ToolCallID, m.TokensIn, m.TokensCached, m.TokensCacheWrite,
                   m.TokensOut, m.ReasoningContent, m.ReasoningPresent, m.CreatedAt);
  if (!r) return Fail(r.error());
  // As AddMessage does: one id per call kept free after a requester, so a later repair of the
  // copy answers in place instead of dropping the call.
  if (m.Role == "assistant") {
    if (const size_t calls = listedCallIDs(m.ToolCalls).size(); calls > 0) {
      // Raises the table's id counter past the reserved ids. With the requester stored as id 40
      // and 3 calls, the counter becomes 43, so the next row gets 44 and 41 to 43 stay free. MAX
      // keeps the counter from ever going back.
      auto kept = ex.Exec(ctx, "UPDATE sqlite_sequence SET seq = MAX(seq, ? + ?) WHERE name = 'messages'",
                          r->last_insert_id, static_cast<int64_t>(calls));
      if (!kept) return Fail(kept.error());
    }
  }
  return Ok();
}

// The calls of the copy's open requester that the copy has not answered: a call still running in
// the seed session when it was copied. Each gets an answer in the copy before the window closes,
// so the new session's first request carries no call without its answer.
class OpenCalls {
 public:
  // Called with every copied message before it is inserted.
  Status Before(Executor& ex, const Context& ctx, int64_t to, const Message& m) {
    // An answer only strikes its call off the list. The roles in the next test neither answer a
    // call nor close the window, so they leave the list alone.
    if (m.Role == "tool") {
      std::erase(open_, m.ToolCallID);
      return Ok();
    }
    if (m.Role == "system" || m.Role == "error" || m.Role == "standing") return Ok();
    // Any other role closes the window. The missing answers go in now, ahead of m, because the
    // caller inserts m only after this returns. For calls a and b, an answer to a and then a user
    // message, the answer for b lands just before the user message.
    if (auto st = Close(ex, ctx, to); !st) return st;
    if (m.Role == "assistant") open_ = listedCallIDs(m.ToolCalls);
    return Ok();
  }
  // Answers what is still open. The caller must also run it after the last message, since a
  // transcript that ends inside a window has no later message to trigger it.
  Status Close(Executor& ex, const Context& ctx, int64_t to) {
    for (const auto& id : open_) {
      auto r = ex.Exec(ctx,
                       "INSERT INTO messages (session_id, role, content, tool_call_id, created_at) "
                       "VALUES (?, 'tool', ?, ?, ?)",
                       to, std::string(kSeededRunningCallAnswer), id, NowMs());
      if (!r) return Fail(r.error());
    }
    // Cleared so that a later Close does not answer the same calls again.
    open_.clear();
    return Ok();
  }

 private:
  std::vector<std::string> open_;
};

}  // namespace

std::map<std::string, size_t> requesterByCallID(const std::vector<Message>& msgs) {
  std::map<std::string, size_t> out;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const Message& m = msgs[i];
    if (m.Role != "assistant" || m.ToolCalls.empty()) continue;
    auto v = json::Parse(m.ToolCalls);
    if (!v || !v->is_array()) continue;
    // Ids are gathered first and entered only once the whole list has proved readable, so a
    // malformed list adds none of its calls.
    std::vector<std::string> ids;
    bool ok = true;
    for (const auto& c : *v) {
      if (!c.is_object()) {
        ok = false;
        break;
      }
      auto it = c.find("id");
      if (it == c.end() || !it->is_string()) {
        ok = false;
        break;
      }
      ids.push_back(it->get<std::string>());
    }
    if (!ok) continue;
    for (auto& id : ids) {
      // Overwrites an earlier entry, so a call id used twice points to its latest requester. Empty
      // ids are left out.
      if (!id.empty()) out[id] = i;
    }
  }
  return out;
}

std::pair<size_t, bool> seedWindow(const std::vector<Message>& msgs, const SeedOptions& opts) {
  const size_t n = msgs.size();
  if (n == 0 || (opts.MaxMessages == 0 && opts.MaxBytes == 0)) return {0, false};
  // The last message is taken whatever its size, so a capped copy of a non-empty transcript is
  // never empty, even when that message alone exceeds MaxBytes.
  size_t start = n - 1;
  int64_t count = 1;
  int64_t bytes = MessageBytes(msgs[n - 1]);
  // Walks from n - 2 down to 0; the test comes before the decrement, so the unsigned index does
  // not wrap inside the body. It stops at the first message that breaks a cap, which keeps the
  // window contiguous.
  for (size_t i = n - 1; i-- > 0;) {
    if (opts.MaxMessages > 0 && count >= opts.MaxMessages) break;
    const int64_t b = MessageBytes(msgs[i]);
    if (opts.MaxBytes > 0 && bytes + b > opts.MaxBytes) break;
    start = i;
    ++count;
    bytes += b;
  }
  if (start == 0) return {0, false};
  const auto requesters = requesterByCallID(msgs);
  // Moves start back to the earliest requester needed, then scans again, because the added
  // messages may hold answers with still earlier requesters. It ends because start falls on every
  // pass. For user, assistant asking x, answer x, assistant with MaxMessages 2, start is first 2,
  // then 1, and three messages are copied. Widening thus may exceed both caps.
  while (true) {
    size_t candidate = start;
    for (size_t i = start; i < n; ++i) {
      if (msgs[i].Role != "tool") continue;
      auto it = requesters.find(msgs[i].ToolCallID);
      if (it == requesters.end()) continue;
      if (it->second < i && it->second < candidate) candidate = it->second;
    }
    if (candidate >= start) break;
    start = candidate;
  }
  return {start, start > 0};
}

std::string seedWindowNote(const std::vector<Message>& msgs, size_t start) {
  int64_t copied = 0, bytes = 0;
  for (size_t i = start; i < msgs.size(); ++i) {
    ++copied;
    bytes += MessageBytes(msgs[i]);
  }
  return fmt::format(
      "Harness fact: this session's seed is the last {} of {} messages of the parent session ({} bytes of context); "
      "the full parent transcript was not copied, because the seed window is capped. Any context earlier than these "
      "{} messages is absent — re-derive it from the repositories or your tools if you need it.",
      copied, msgs.size(), bytes, copied);
}

Result<bool> CopySessionMessages(DB& db, const Context& ctx, int64_t from, int64_t to, const SeedOptions& opts) {
  auto msgs = ListMessages(db, ctx, from);
  if (!msgs) return Fail(msgs.error());
  auto [start, truncated] = seedWindow(*msgs, opts);
  // Reached only for an empty transcript: nothing is written and nothing counts as left out.
  if (start >= msgs->size()) return false;
  // Taken before the transaction: the lock order is the repair lock, then the connection.
  SharedRepairLock guard(db);
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    // The note goes in first so that it has a lower id than the copied rows and opens the new
    // transcript.
    if (truncated) {
      auto r = tx.Exec(ctx, "INSERT INTO messages (session_id, role, content, created_at) VALUES (?, 'user', ?, ?)",
                       to, seedWindowNote(*msgs, start), NowMs());
      if (!r) return Fail(Wrap("seed truncation note", r.error()));
    }
    OpenCalls open;
    for (size_t i = start; i < msgs->size(); ++i) {
      const Message& m = (*msgs)[i];
      if (auto s = open.Before(tx, ctx, to, m); !s) return Fail(Wrap("copy session messages", s.error()));
      const std::string content = m.Role == "tool" ? seedRelabelToolMessage(m.Content) : m.Content;
      if (auto s = InsertCopy(tx, ctx, to, m, content); !s) return Fail(Wrap("copy session messages", s.error()));
    }
    if (auto s = open.Close(tx, ctx, to); !s) return Fail(Wrap("copy session messages", s.error()));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return truncated;
}

Status checkSeedLink(Executor& ex, const Context& ctx, int64_t id, int64_t seed_from) {
  if (seed_from == 0) return Ok();
  if (seed_from == id) return Fail(Errorf("session {} cannot seed from itself", id).WithKind(ErrSeedCycle));
  // UNION keeps each id once, so the walk ends even on a chain that already loops.
  int64_t loops = 0;
  // Walks up from seed_from and looks for id on the way. If 3 seeds from 2 and 2 from 1, a request
  // for 1 to seed from 3 visits 3, 2 and 1, finds 1 and is refused.
  auto st = ex.QueryRow(ctx,
                        "WITH RECURSIVE chain(id) AS (SELECT ? UNION SELECT s.seed_from FROM sessions s "
                        "JOIN chain c ON s.id = c.id WHERE s.seed_from IS NOT NULL) "
                        "SELECT EXISTS (SELECT 1 FROM chain WHERE id = ?)",
                        seed_from, id)
                .Scan({&loops});
  if (!st) return Fail(st.error());
  if (loops != 0) {
    return Fail(Errorf("session {} cannot seed from session {}: that session's seed chain already leads back to "
                       "session {}",
                       id, seed_from, id)
                    .WithKind(ErrSeedCycle));
  }
  return Ok();
}

Status SetSessionSeedFrom(DB& db, const Context& ctx, int64_t id, int64_t seed_from) {
  // An immediate transaction takes the write lock at its start, so no other connection can add a
  // link between the check and the update that would close a loop.
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    if (auto c = checkSeedLink(tx, ctx, id, seed_from); !c) return c;
    auto r = tx.Exec(ctx, "UPDATE sessions SET seed_from = ?, updated_at = ? WHERE id = ?", seed_from, NowMs(), id);
    if (!r) return Fail(r.error());
    return Ok();
  });
  if (!st) return Fail(Wrap("set session seed source", st.error()));
  return Ok();
}

Result<bool> SeedChainIncludes(DB& db, const Context& ctx, int64_t session_id, int64_t owner) {
  // A chain that loops (written before links were checked) ends at its first repeat.
  std::set<int64_t> seen;
  int64_t cur = session_id;
  while (cur != 0 && seen.insert(cur).second) {
    // Tested before the row is read, so a session matches itself without a query. With 5 seeded
    // from 3 and 3 from 1, owner 1 matches at the third step; a session with no seed source ends
    // the walk as false, and a failed read is returned as an error.
    if (cur == owner) return true;
    auto s = GetSession(db, ctx, cur);
    if (!s) return Fail(s.error());
    if (!s->SeedFrom) return false;
    cur = *s->SeedFrom;
  }
  return false;
}

}  // namespace kiv::db
