#include "db/transcript/repair.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/transcript/digests.h"
#include "db/transcript/toolcalls.h"

namespace kiv::db {

// ---- the repair lock ----

struct SessionCheckpoint;

struct RepairLockState {
  // Shared: one statement that reads or writes message ids. Exclusive: a repair's transaction.
  std::shared_mutex mu;
  // Per session: how far its transcript is known clean. Guarded by mu (exclusive).
  std::map<int64_t, std::shared_ptr<SessionCheckpoint>> checkpoints;
};

namespace {

std::mutex g_states_mu;
std::map<std::string, std::shared_ptr<RepairLockState>> g_states;  // guarded by g_states_mu

// One state per database file: handles of the same file share it.
std::shared_ptr<RepairLockState> StateOf(DB& db) {
  std::lock_guard lock(g_states_mu);
  auto& s = g_states[db.path()];
  if (!s) s = std::make_shared<RepairLockState>();
  return s;
}

}  // namespace

SharedRepairLock::SharedRepairLock(DB& db) : state_(StateOf(db)), lock_(state_->mu) {}

SharedRepairLock::~SharedRepairLock() = default;

namespace {

// The repair lock held exclusively for one repair.
class RepairHold {
 public:
  explicit RepairHold(DB& db) : state_(StateOf(db)), lock_(state_->mu) {}
  RepairLockState& state() { return *state_; }

 private:
  std::shared_ptr<RepairLockState> state_;
  std::unique_lock<std::shared_mutex> lock_;
};

}  // namespace


// ---- the repairs ----

namespace {

struct inflightPairing {
  inflight call;
  int64_t position = 0;
  bool found = false;
};

struct orphanedCall {
  int64_t requester = 0;
  int64_t session = 0;
  std::string call_id;
};

struct msg {
  int64_t id = 0;
  int64_t session = 0;
  std::string role;
  std::string tool_calls;
  std::string tool_call_id;
};

// Opens the repair's transaction.
Result<std::unique_ptr<Tx>> BeginRepair(DB& db, const Context& ctx) {
  auto tx = db.Begin(ctx, DB::TxMode::kImmediate);
  if (!tx) return Fail(tx.error());
  if (auto r = (*tx)->Exec(ctx, "PRAGMA defer_foreign_keys = ON"); !r) return Fail(r.error());
  return tx;
}

// The sequence never goes below the largest id: an answer may take a new id past it, and an id
// deleted by a repair is not handed out again (a turn may still hold it).
Status fixMessageSequence(Tx& tx, const Context& ctx) {
  auto r = tx.Exec(ctx,
                   "UPDATE sqlite_sequence SET seq = MAX(seq, (SELECT MAX(id) FROM messages)) "
                   "WHERE name = 'messages' AND EXISTS (SELECT 1 FROM messages)");
  if (!r) return Fail(r.error());
  return Ok();
}

Status insertAnswer(Tx& tx, const Context& ctx, int64_t id, int64_t session, std::string_view content,
                    std::string_view call_id, int64_t now) {
  auto r = tx.Exec(ctx,
                   "INSERT INTO messages (id, session_id, role, content, tool_call_id, created_at) "
                   "VALUES (?, ?, 'tool', ?, ?, ?)",
                   id, session, content, call_id, now);
  if (!r) return Fail(r.error());
  return Ok();
}

// Inserts an answer at id; a call id the session already answered elsewhere is rewritten in the
// requester (found at requester, called N = requester at the start) and the answer stored under
// the new id. Returns false when the rewrite found nothing to rewrite.
Result<bool> insertAnswerOrRewrite(Tx& tx, const Context& ctx, int64_t id, int64_t session, int64_t requester,
                                   std::string_view content, std::string_view call_id, int64_t now) {
  auto st = insertAnswer(tx, ctx, id, session, content, call_id, now);
  if (st) return true;
  if (!IsUniqueViolation(st.error())) return Fail(st.error());
  auto scoped = rewriteReusedCallIDAt(tx, ctx, session, call_id, requester, requester);
  if (!scoped) return Fail(scoped.error());
  if (scoped->empty()) return false;
  if (auto again = insertAnswer(tx, ctx, id, session, content, *scoped, now); !again) return Fail(again.error());
  return true;
}

// The synthetic answers tell what the log knows of the call, so a model is not told that a
// command never ran when it did. Long outputs are digested as any answer is, pointing at the row.
std::string recoveredToolAnswer(const std::optional<ToolCall>& row) {
  if (!row || row->Output.empty()) return kRecoveredToolAnswer;
  return DigestToolContent(std::string(kRecoveredToolAnswer) + "\npartial output:\n" + row->Output, row->ID);
}

std::string orphanedToolAnswer(const std::optional<ToolCall>& row) {
  if (!row || row->Status == "pending") return kOrphanedToolAnswer;
  std::string text;
  if (row->Status == "done") {
    text = "ERROR: the turn that requested this call was aborted before its answer was stored; the call itself ran "
           "to its end";
    if (row->ExitCode) text += fmt::format(" (exit code {})", *row->ExitCode);
    text += row->Output.empty() ? "." : ". Output:\n" + row->Output;
  } else {
    text = "ERROR: tool call was interrupted \u2014 the turn that requested it was aborted while it ran";
    if (!row->Error.empty()) text += " (" + row->Error + ")";
    text += row->Output.empty() ? "; it printed nothing." : "; partial output:\n" + row->Output;
  }
  return DigestToolContent(text, row->ID);
}

// Where the answers to `count` unanswered calls of requester r go, without moving any message:
// while the requester's window reaches the end of its session, new ids from the sequence (the
// answers follow everything the window holds); once a later message closed the window, the ids
// kept free after the requester when it was stored (one per call it lists). Fewer ids than asked
// when the window is closed and has no such room: a message stored before ids were kept free.
class AnswerRoom {
 public:
  explicit AnswerRoom(Tx& tx) : tx_(tx) {}

  Result<std::vector<int64_t>> For(const Context& ctx, int64_t session, int64_t r, size_t calls, size_t count) {
    std::vector<int64_t> out;
    int64_t closer = 0;
    auto st = tx_.QueryRow(ctx,
                           "SELECT COALESCE(MIN(id), 0) FROM messages WHERE session_id = ? AND id > ? "
                           "AND role NOT IN ('tool', 'system', 'error', 'standing')",
                           session, r)
                  .Scan({&closer});
    if (!st) return Fail(st.error());
    if (closer == 0) {
      if (next_ == 0) {
        auto top = tx_.QueryRow(ctx,
                                "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'messages'), 0), "
                                "COALESCE((SELECT MAX(id) FROM messages), 0))")
                       .Scan({&next_});
        if (!top) return Fail(top.error());
        ++next_;
      }
      for (size_t i = 0; i < count; ++i) out.push_back(next_++);
      return out;
    }
    const int64_t last = std::min<int64_t>(closer - 1, r + static_cast<int64_t>(calls));
    auto rows = tx_.Query(ctx, "SELECT id FROM messages WHERE id > ? AND id <= ? ORDER BY id", r, last);
    if (!rows) return Fail(rows.error());
    std::vector<int64_t> used;
    while (rows->Next()) {
      int64_t id = 0;
      if (auto sc = rows->Scan({&id}); !sc) return Fail(sc.error());
      used.push_back(id);
    }
    if (auto e = rows->Err(); !e) return Fail(e.error());
    for (int64_t id = r + 1; id <= last && out.size() < count; ++id) {
      if (!std::binary_search(used.begin(), used.end(), id)) out.push_back(id);
    }
    return out;
  }

 private:
  Tx& tx_;
  int64_t next_ = 0;  // the next new id; 0 until first needed
};

// How many calls the requester's stored list holds.
Result<size_t> requestedCount(Tx& tx, const Context& ctx, int64_t requester) {
  std::string list;
  if (auto st = tx.QueryRow(ctx, "SELECT tool_calls FROM messages WHERE id = ?", requester).Scan({&list}); !st) {
    return Fail(st.error());
  }
  auto v = json::Parse(list);
  return v && v->is_array() ? v->size() : size_t{0};
}

// The last resort for a call with no room in its closed window: it leaves the requester's list,
// so no request carries a call without its answer; its log row keeps what is known of it.
Status dropUnanswerableCall(Tx& tx, const Context& ctx, int64_t requester, std::string_view call_id) {
  std::string list;
  if (auto st = tx.QueryRow(ctx, "SELECT tool_calls FROM messages WHERE id = ?", requester).Scan({&list}); !st) {
    return Fail(st.error());
  }
  auto v = json::Parse(list);
  if (!v || !v->is_array()) return Ok();
  json::Value kept = json::Value::array();
  for (const auto& c : *v) {
    auto id = c.is_object() ? c.find("id") : c.end();
    if (c.is_object() && id != c.end() && id->is_string() && id->get<std::string>() == call_id) continue;
    kept.push_back(c);
  }
  // A message left with neither text nor calls would be dropped from every request, and the
  // model would not learn that it asked for anything: it keeps a line saying what was lost.
  auto r = tx.Exec(ctx,
                   "UPDATE messages SET tool_calls = ?, content = CASE WHEN ? AND content = '' THEN ? ELSE content END "
                   "WHERE id = ?",
                   kept.empty() ? std::string() : json::Encode(kept), kept.empty() ? 1 : 0,
                   std::string(kDroppedCallsNote), requester);
  if (!r) return Fail(r.error());
  return Ok();
}

// Answers one in-flight call after p unless its window already answers it.
Status healInflightToolCall(Tx& tx, const Context& ctx, AnswerRoom& room, int64_t now, int64_t p,
                            const inflight& call) {
  auto answered = callAnsweredInWindow(tx, ctx, call.SessionID, p, call.CallID);
  if (!answered) return Fail(answered.error());
  if (*answered) return Ok();
  auto row = toolCallOf(tx, ctx, call.SessionID, p, call.CallID, call.ID);
  if (!row) return Fail(row.error());
  auto calls = requestedCount(tx, ctx, p);
  if (!calls) return Fail(calls.error());
  auto ids = room.For(ctx, call.SessionID, p, *calls, 1);
  if (!ids) return Fail(ids.error());
  if (ids->empty()) return dropUnanswerableCall(tx, ctx, p, call.CallID);
  auto ins = insertAnswerOrRewrite(tx, ctx, ids->front(), call.SessionID, p, recoveredToolAnswer(*row), call.CallID,
                                   now);
  if (!ins) return Fail(ins.error());
  return Ok();
}

using Carriers = std::map<std::pair<int64_t, std::string>, std::vector<int64_t>>;

Result<Carriers> toolCallCarriers(Executor& ex, const Context& ctx, const std::vector<inflight>& calls) {
  Carriers out;
  for (const auto& c : calls) {
    if (c.MessageID > 0) continue;
    auto key = std::make_pair(c.SessionID, c.CallID);
    if (out.count(key)) continue;
    auto rows = ex.Query(ctx,
                         "SELECT id FROM messages WHERE session_id = ? AND role = 'assistant' "
                         "AND instr(tool_calls, ?) > 0 ORDER BY id",
                         c.SessionID, callIDFragment(c.CallID));
    if (!rows) return Fail(rows.error());
    auto& ids = out[key];
    while (rows->Next()) {
      int64_t id = 0;
      if (auto st = rows->Scan({&id}); !st) return Fail(st.error());
      ids.push_back(id);
    }
    if (auto st = rows->Err(); !st) return Fail(st.error());
  }
  return out;
}

Result<std::vector<inflightPairing>> pairInflightToolCalls(Tx& tx, const Context& ctx,
                                                           const std::vector<inflight>& calls, Carriers carriers) {
  std::vector<inflightPairing> out;
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    inflightPairing p{*it, 0, false};
    if (it->MessageID > 0) {
      // Scoped to the session: a recorded id that is not a message of the call's session pairs
      // with nothing.
      int64_t n = 0;
      auto st = tx.QueryRow(ctx, "SELECT COUNT(*) FROM messages WHERE id = ? AND session_id = ?", it->MessageID,
                            it->SessionID)
                    .Scan({&n});
      if (!st) return Fail(st.error());
      if (n > 0) {
        p.position = it->MessageID;
        p.found = true;
      }
    } else if (auto c = carriers.find({it->SessionID, it->CallID}); c != carriers.end() && !c->second.empty()) {
      p.position = c->second.back();
      p.found = true;
      c->second.pop_back();
    }
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const inflightPairing& a, const inflightPairing& b) { return a.position > b.position; });
  return out;
}

struct ScanResult {
  std::vector<int64_t> doomed;
  std::vector<orphanedCall> orphans;
};

// The call ids of a stored tool-call list, or nullopt when the text is not a list of objects.
std::optional<std::vector<std::string>> RequestedIDs(const std::string& text) {
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& call : *v) {
    if (!call.is_object()) return std::nullopt;
    auto id = call.find("id");
    ids.push_back(id != call.end() && id->is_string() ? id->get<std::string>() : std::string());
  }
  return ids;
}

// Walks messages in (session, id) order with the window of the latest requester. Copyable, so a
// walk can stop after any row and go on later from the same state.
class WindowWalker {
 public:
  void Feed(const msg& m, ScanResult& out) {
    if (m.session != session_) {
      Close(out);
      session_ = m.session;
    }
    last_id_ = m.id;
    if (m.role == "tool") {
      auto requested = requester_ != 0 ? answers_.find(m.tool_call_id) : answers_.end();
      if (requested != answers_.end()) {
        if (requested->second != 0) out.doomed.push_back(requested->second);
        requested->second = m.id;
      } else {
        out.doomed.push_back(m.id);
      }
    } else if (m.role == "error" || m.role == "system" || m.role == "standing") {
      // not a window boundary
    } else if (m.role == "assistant") {
      Close(out);
      if (!m.tool_calls.empty()) {
        if (auto ids = RequestedIDs(m.tool_calls)) {
          requester_ = m.id;
          ids_ = std::move(*ids);
          for (const auto& id : ids_) answers_.emplace(id, 0);
        }
      }
    } else {
      Close(out);
    }
  }
  // The end of the rows closes the window.
  void Finish(ScanResult& out) {
    Close(out);
    std::stable_sort(out.orphans.begin(), out.orphans.end(),
                     [](const orphanedCall& a, const orphanedCall& b) { return a.requester < b.requester; });
  }
  int64_t last_id() const { return last_id_; }

 private:
  void Close(ScanResult& out) {
    if (requester_ != 0) {
      for (const auto& id : ids_) {
        if (answers_[id] == 0) out.orphans.push_back(orphanedCall{requester_, session_, id});
      }
    }
    requester_ = 0;
    ids_.clear();
    answers_.clear();
  }

  int64_t session_ = 0;
  int64_t last_id_ = 0;
  int64_t requester_ = 0;  // 0: no window
  std::vector<std::string> ids_;
  std::map<std::string, int64_t> answers_;  // requested id -> answer seen so far (0: none)
};

// Feeds the rows of a query of (id, session_id, role, tool_calls, tool_call_id) to w.
Status Walk(Result<Rows> rows, WindowWalker& w, ScanResult& out) {
  if (!rows) return Fail(rows.error());
  msg m;
  while (rows->Next()) {
    if (auto st = rows->Scan({&m.id, &m.session, &m.role, &m.tool_calls, &m.tool_call_id}); !st) {
      return Fail(st.error());
    }
    w.Feed(m, out);
  }
  return rows->Err();
}

constexpr std::string_view kScanColumns = "SELECT id, session_id, role, tool_calls, tool_call_id FROM messages ";

Result<ScanResult> scanToolMessageWindows(Tx& tx, const Context& ctx, int64_t session_id, WindowWalker& w) {
  ScanResult out;
  auto rows = session_id != 0
                  ? tx.Query(ctx, std::string(kScanColumns) + "WHERE session_id = ? ORDER BY session_id, id",
                             session_id)
                  : tx.Query(ctx, std::string(kScanColumns) + "ORDER BY session_id, id");
  if (auto st = Walk(std::move(rows), w, out); !st) return Fail(st.error());
  WindowWalker end = w;
  end.Finish(out);
  return out;
}

}  // namespace

// A session's transcript known clean up to the walker's last id, as of a mark of the store's
// record of row changes.
struct SessionCheckpoint {
  WindowWalker walker;
  ChangeMark mark;
};

namespace {

// How many sessions keep a checkpoint; past that the table starts again.
constexpr size_t kCheckpoints = 4096;

// The per-turn check: true when the rows added since the session's checkpoint leave it clean, so
// the check reads only those rows. False sends the caller to the full scan.
Result<bool> CleanSinceCheckpoint(DB& db, const Context& ctx, RepairLockState& state, int64_t session_id) {
  auto it = state.checkpoints.find(session_id);
  if (it == state.checkpoints.end()) return false;
  // The new mark first: a commit that lands while the old one is judged is then looked at again.
  auto mark = db.MarkChanges(ctx);
  if (!mark) return Fail(mark.error());
  auto changed = db.RowsChanged(ctx, it->second->mark, "messages", it->second->walker.last_id());
  if (!changed) return Fail(changed.error());
  if (*changed) return false;
  WindowWalker w = it->second->walker;
  ScanResult out;
  auto rows = db.Query(ctx, std::string(kScanColumns) + "WHERE session_id = ? AND id > ? ORDER BY session_id, id",
                       session_id, w.last_id());
  if (auto st = Walk(std::move(rows), w, out); !st) return Fail(st.error());
  WindowWalker end = w;
  end.Finish(out);
  if (!out.doomed.empty() || !out.orphans.empty()) return false;
  it->second->walker = std::move(w);
  it->second->mark = *mark;
  return true;
}

void SaveCheckpoint(RepairLockState& state, int64_t session_id, const WindowWalker& w, const ChangeMark& mark) {
  if (state.checkpoints.size() >= kCheckpoints) state.checkpoints.clear();
  state.checkpoints[session_id] = std::make_shared<SessionCheckpoint>(SessionCheckpoint{w, mark});
}

}  // namespace

Result<int64_t> RecoverInterruptedToolCalls(DB& db, const Context& ctx) {
  RepairHold hold(db);
  auto calls = inflightToolCalls(db.conn(), ctx);
  if (!calls) return Fail(calls.error());
  if (calls->empty()) return int64_t{0};
  auto carriers = toolCallCarriers(db.conn(), ctx, *calls);
  if (!carriers) return Fail(carriers.error());
  auto tx = BeginRepair(db, ctx);
  if (!tx) return Fail(tx.error());
  const int64_t now = NowMs();
  auto pairings = pairInflightToolCalls(**tx, ctx, *calls, std::move(*carriers));
  if (!pairings) return Fail(pairings.error());
  AnswerRoom room(**tx);
  for (const auto& p : *pairings) {
    if (p.found) {
      if (auto st = healInflightToolCall(**tx, ctx, room, now, p.position, p.call); !st) return Fail(st.error());
    }
    if (auto st = foldToolOutput(**tx, ctx, p.call.ID); !st) return Fail(st.error());
    auto r = (*tx)->Exec(ctx, "UPDATE tool_calls SET status = 'failed', error = ?, finished_at = ? WHERE id = ?",
                         kRecoveredToolError, now, p.call.ID);
    if (!r) return Fail(r.error());
  }
  if (auto st = fixMessageSequence(**tx, ctx); !st) return Fail(st.error());
  if (auto st = (*tx)->Commit(); !st) return Fail(st.error());
  return static_cast<int64_t>(calls->size());
}

Result<int64_t> repairOrphanedToolMessages(DB& db, const Context& ctx, int64_t session_id) {
  RepairHold hold(db);
  if (session_id != 0) {
    auto clean = CleanSinceCheckpoint(db, ctx, hold.state(), session_id);
    if (!clean) return Fail(clean.error());
    if (*clean) return int64_t{0};
  }
  auto tx = BeginRepair(db, ctx);
  if (!tx) return Fail(tx.error());
  Tx& t = **tx;
  auto mark = db.MarkChanges(ctx, &t);
  if (!mark) return Fail(mark.error());
  // Scanned inside the transaction, so no other writer falls between the scan and the changes.
  WindowWalker walker;
  auto scan = scanToolMessageWindows(t, ctx, session_id, walker);
  if (!scan) return Fail(scan.error());
  for (int64_t id : scan->doomed) {
    if (auto r = t.Exec(ctx, "DELETE FROM messages WHERE id = ?", id); !r) return Fail(r.error());
  }
  const auto& o = scan->orphans;
  const int64_t deleted = static_cast<int64_t>(scan->doomed.size());
  if (o.empty()) {
    if (deleted == 0) {
      // Nothing changed: the transaction rolls back empty, and the next check of this session
      // reads only what is added after.
      if (session_id != 0) SaveCheckpoint(hold.state(), session_id, walker, *mark);
      return int64_t{0};
    }
    if (auto st = t.Commit(); !st) return Fail(st.error());
    return deleted;
  }
  const int64_t now = NowMs();
  AnswerRoom room(t);
  int64_t inserted = 0;
  // The orphans come by requester; each requester's answers take its room in the order of its calls.
  for (size_t i = 0; i < o.size();) {
    size_t j = i;
    while (j < o.size() && o[j].requester == o[i].requester && o[j].session == o[i].session) ++j;
    auto calls = requestedCount(t, ctx, o[i].requester);
    if (!calls) return Fail(calls.error());
    auto ids = room.For(ctx, o[i].session, o[i].requester, *calls, j - i);
    if (!ids) return Fail(ids.error());
    for (size_t k = i; k < j; ++k) {
      if (k - i >= ids->size()) {
        if (auto st = dropUnanswerableCall(t, ctx, o[k].requester, o[k].call_id); !st) return Fail(st.error());
        ++inserted;
        continue;
      }
      // Read before a rewrite of a reused id renames the row's call id.
      auto row = toolCallOf(t, ctx, o[k].session, o[k].requester, o[k].call_id);
      if (!row) return Fail(row.error());
      auto ok = insertAnswerOrRewrite(t, ctx, (*ids)[k - i], o[k].session, o[k].requester,
                                      orphanedToolAnswer(*row), o[k].call_id, now);
      if (!ok) return Fail(ok.error());
      if (*ok) ++inserted;
    }
    i = j;
  }
  if (auto st = fixMessageSequence(t, ctx); !st) return Fail(st.error());
  if (auto st = t.Commit(); !st) return Fail(st.error());
  return deleted + inserted;
}

Result<int64_t> NoteInterruptedTurns(DB& db, const Context& ctx, std::string_view note) {
  SharedRepairLock guard(db);
  auto tx = db.Begin(ctx, DB::TxMode::kImmediate);
  if (!tx) return Fail(tx.error());
  auto r = (*tx)->Exec(ctx,
                       "INSERT INTO messages (session_id, role, content, created_at) "
                       "SELECT s.id, 'error', ?, ? FROM sessions s "
                       "JOIN messages m ON m.id = (SELECT MAX(id) FROM messages WHERE session_id = s.id "
                       "AND role NOT IN ('system', 'standing')) "
                       // A stop note (a user-role row with its stop kind) ends its turn.
                       "WHERE ((m.role = 'user' AND m.stop_kind = '') OR m.role = 'tool') "
                       "AND NOT EXISTS (SELECT 1 FROM activities a WHERE a.kind = 'subagent' AND a.ref_id = s.id) "
                       "ORDER BY s.id",
                       note, NowMs());
  if (!r) return Fail(r.error());
  if (auto st = (*tx)->Commit(); !st) return Fail(st.error());
  return r->rows_affected;
}

Result<int64_t> RepairOrphanedToolMessages(DB& db, const Context& ctx) { return repairOrphanedToolMessages(db, ctx, 0); }

Result<int64_t> RepairSessionOrphanedToolMessages(DB& db, const Context& ctx, int64_t session_id) {
  return repairOrphanedToolMessages(db, ctx, session_id);
}

}  // namespace kiv::db
