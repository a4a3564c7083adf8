/*
 * Supplies a session's messages in two ways: whole lists held in memory between calls, and a
 * shortened list built from the database. HistoryRowsMemo::Rows checks its entry against a change
 * mark, appends new rows or reloads everything, and hands the entry to Keep, which enforces the
 * limits on sessions and bytes. The entries, the byte total and the counters are shared under one
 * mutex. ListHistoryMessages does not use the memo: it takes all rows from a start id on, adds the
 * few older rows still needed, and returns them by id without duplicates.
 */
#include "db/transcript/history_rows.h"

#include <algorithm>
#include <span>

#include "db/core/db.h"

namespace kiv::db {

namespace {

// The id of the session's last message matching `where`, 0 when none.
Result<int64_t> lastID(Executor& ex, const Context& ctx, int64_t session_id, std::string_view where) {
  int64_t id = 0;
  // `where` is pasted into the SQL and only the session id is bound, so callers must pass fixed
  // text and no outside values.
  auto row = ex.QueryRow(ctx,
                         "SELECT id FROM messages WHERE session_id = ? AND " + std::string(where) +
                             " ORDER BY id DESC LIMIT 1",
                         session_id);
  if (auto st = row.Scan({&id}); !st) {
    if (Is(st.error(), ErrNoRows)) return int64_t{0};
    return Fail(st.error());
  }
  return id;
}

// Appends the rows of the query; with `tools_after` set, only the first row and the tool rows that
// follow it without a break.
Status appendRows(Executor& ex, const Context& ctx, std::string_view where, std::span<const Arg> args,
                  std::vector<Message>& out, bool tools_after = false) {
  auto rows = ex.QueryArgs(ctx, std::string(kMessageSelect) + std::string(where), args);
  if (!rows) return Fail(rows.error());
  bool first = true;
  while (rows->Next()) {
    Message m;
    if (auto st = scanMessage(*rows, m); !st) return Fail(st.error());
    // A round is an assistant row and the tool rows right behind it. The first row is taken
    // whatever its role; the next one that is not a tool row ends the round.
    if (tools_after && !first && m.Role != "tool") break;
    first = false;
    out.push_back(std::move(m));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  rows->Close();
  return Ok();
}

int64_t RowsBytes(const std::vector<Message>& rows) {
  int64_t n = 0;
  for (const Message& m : rows) n += MessageBytes(m);
  return n;
}

}  // namespace

// The mutex is held through the database reads, so callers wait for each other and a list is not
// loaded twice at once. `version` may be null.
Result<std::shared_ptr<const std::vector<Message>>> HistoryRowsMemo::Rows(DB& db, const Context& ctx,
                                                                         int64_t session_id, uint64_t* version) {
  std::lock_guard lock(mu_);
  ++clock_;
  if (auto it = entries_.find(session_id); it != entries_.end()) {
    // The entry leaves the map and the byte total first, and Keep puts it back at the end. A
    // failure in between returns without it, so the next call loads afresh and does not trust a
    // half-checked list.
    Entry e = std::move(it->second);
    bytes_ -= e.bytes;
    entries_.erase(it);
    // The new mark first: a commit that lands while the old one is judged is then looked at again.
    auto mark = db.MarkChanges(ctx);
    if (!mark) return Fail(mark.error());
    auto changed = db.RowsChanged(ctx, e.mark, "messages", e.lastID);
    if (!changed) return Fail(changed.error());
    if (!*changed) {
      auto added = ListMessagesAfter(db, ctx, session_id, e.lastID);
      if (!added) return Fail(added.error());
      if (!added->empty()) {
        // A list still held elsewhere stays as it is; the memo goes on with a copy.
        if (e.rows.use_count() > 1) e.rows = std::make_shared<std::vector<Message>>(*e.rows);
        e.bytes += RowsBytes(*added);
        // Has to follow the appended rows, or the next call would fetch and append the same ones
        // again.
        e.lastID = added->back().ID;
        e.rows->insert(e.rows->end(), std::make_move_iterator(added->begin()), std::make_move_iterator(added->end()));
      }
      e.mark = *mark;
      e.used = clock_;
      // Appending keeps the version and only a full reload takes a new one. An equal version thus
      // means that the rows handed out earlier are still the beginning of this list.
      if (version != nullptr) *version = e.version;
      std::shared_ptr<const std::vector<Message>> out = e.rows;
      Keep(session_id, std::move(e));
      return out;
    }
  }
  // Taken before the rows are read, so a commit between the two steps is examined on the next call
  // and not missed.
  auto mark = db.MarkChanges(ctx);
  if (!mark) return Fail(mark.error());
  auto rows = ListMessages(db, ctx, session_id);
  if (!rows) return Fail(rows.error());
  Entry e;
  e.mark = *mark;
  // An empty session gets 0, so the next call can pick up its first rows by the append path.
  e.lastID = rows->empty() ? 0 : rows->back().ID;
  e.bytes = RowsBytes(*rows);
  e.used = clock_;
  e.version = ++versions_;
  if (version != nullptr) *version = e.version;
  e.rows = std::make_shared<std::vector<Message>>(std::move(*rows));
  std::shared_ptr<const std::vector<Message>> out = e.rows;
  Keep(session_id, std::move(e));
  return out;
}

void HistoryRowsMemo::Keep(int64_t session_id, Entry e) {
  // Expects that the session has no entry at this point, as Rows ensures; overwriting one would
  // leave its bytes in the total.
  bytes_ += e.bytes;
  entries_[session_id] = std::move(e);
  // Evicts the least recently used entry until both limits hold. A single list larger than kBytes
  // stays, since the byte limit applies only with more than one entry. The entry just added has
  // the newest clock value and so goes last.
  while (entries_.size() > kSessions || (bytes_ > kBytes && entries_.size() > 1)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    bytes_ -= oldest->second.bytes;
    entries_.erase(oldest);
  }
}

Result<std::vector<Message>> ListHistoryMessages(DB& db, const Context& ctx, int64_t session_id, int64_t cutoff,
                                                 const CarriedRoundFilter& carried, bool whole_turn) {
  if (cutoff <= 0) return ListMessages(db, ctx, session_id);
  SharedRepairLock guard(db);
  std::vector<Message> out;
  // One read transaction, so the pieces come from one state of the transcript.
  auto st = db.WithTx(ctx, DB::TxMode::kDeferred, [&](Tx& tx) -> Status {
    // Starts from empty on each run of the body, so a repeated run could not leave rows from the
    // one before.
    out.clear();
    int64_t start = cutoff;
    if (whole_turn) {
      auto last_user = lastID(tx, ctx, session_id, "role = 'user'");
      if (!last_user) return Fail(last_user.error());
      // Moves the start back so that the last turn is not cut. With a cutoff of 120 and the last
      // user row at 100 it becomes 100; with a cutoff of 80 it stays 80. Without a user row it is
      // 0, which takes the whole session.
      start = *last_user > 0 ? std::min(cutoff, *last_user) : 0;
    }
    // Unlike the last user row above, this one must have no stop kind, so a stop note is not taken
    // for the message that opened the turn.
    auto opener = lastID(tx, ctx, session_id, "role = 'user' AND stop_kind = ''");
    if (!opener) return Fail(opener.error());
    if (start > 0) {
      const Arg below[] = {session_id, start};
      // Only the newest standing block can be sent (an older one said what was true then), and only
      // while its turn lasts: a final answer or a stop note after it ended that turn.
      if (auto st = appendRows(tx, ctx,
                               "WHERE m.id = (SELECT MAX(id) FROM messages WHERE session_id = ?1 AND role = 'standing' "
                               "AND id < ?2) AND NOT EXISTS (SELECT 1 FROM messages e WHERE e.session_id = ?1 AND "
                               "e.id > m.id AND ((e.role = 'assistant' AND e.tool_calls = '') OR (e.role = 'user' AND "
                               "e.stop_kind != '')))",
                               below, out);
          !st) {
        return st;
      }
      // An opener at or after the start comes with the final query anyway.
      if (*opener > 0 && *opener < start) {
        const Arg one[] = {session_id, *opener};
        if (auto st = appendRows(tx, ctx, "WHERE m.session_id = ? AND m.id = ?", one, out); !st) return st;
      }
      if (!carried.names.empty() && carried.carries) {
        // Named: left to itself the planner takes the role index and visits every assistant row.
        std::string sql =
            "SELECT id, tool_calls FROM messages INDEXED BY idx_messages_tool_rounds WHERE session_id = ? AND "
            "role = 'assistant' AND tool_calls != '' AND id < ? AND (";
        std::vector<Arg> args{session_id, start};
        for (size_t i = 0; i < carried.names.size(); ++i) {
          // A cheap first filter in SQL. The quotes are part of the search, so "read" does not
          // find "read_file". The name may still occur elsewhere in the JSON, so `carries` makes
          // the decision on each row found.
          sql += i == 0 ? "instr(tool_calls, ?) > 0" : " OR instr(tool_calls, ?) > 0";
          args.emplace_back("\"" + carried.names[i] + "\"");
        }
        sql += ") ORDER BY id";
        // The ids are collected first and the cursor's scope ends before appendRows sends further
        // queries on the same transaction.
        std::vector<int64_t> rounds;
        {
          auto rows = tx.QueryArgs(ctx, sql, args);
          if (!rows) return Fail(rows.error());
          while (rows->Next()) {
            int64_t id = 0;
            std::string calls;
            if (auto st = rows->Scan({&id, &calls}); !st) return Fail(st.error());
            if (carried.carries(calls)) rounds.push_back(id);
          }
          if (auto st = rows->Err(); !st) return Fail(st.error());
        }
        for (int64_t id : rounds) {
          // The upper bound stops a round at the start id; rows from there on belong to the final
          // query.
          const Arg round[] = {session_id, id, start};
          if (auto st = appendRows(tx, ctx, "WHERE m.session_id = ? AND m.id >= ? AND m.id < ? ORDER BY m.id", round,
                                   out, true);
              !st) {
            return st;
          }
        }
      }
    }
    const Arg from[] = {session_id, start};
    return appendRows(tx, ctx, "WHERE m.session_id = ? AND m.id >= ? ORDER BY m.id", from, out);
  });
  if (!st) return Fail(st.error());
  // The pieces were appended by kind and not by id, so they are put in order here. The sort must
  // come before std::unique, which removes only neighbouring duplicates.
  std::sort(out.begin(), out.end(), [](const Message& a, const Message& b) { return a.ID < b.ID; });
  out.erase(std::unique(out.begin(), out.end(), [](const Message& a, const Message& b) { return a.ID == b.ID; }),
            out.end());
  return out;
}

}  // namespace kiv::db
