/*
 * Stores messages and reads them back joined with the names of their model and provider. The reads
 * append their own WHERE to kMessageSelect and turn each row into a Message with scanMessage. A
 * SharedRepairLock is held around the work on the store; addMessageOn takes its caller's lock as
 * an argument instead. A message that asks for tool calls is followed by a gap in the ids, which
 * AddMessage reserves in the same transaction as the row.
 */
#include "db/transcript/messages.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/transcript/toolcalls.h"

namespace kiv::db {

// Role, content, time and the main token counts are present even when empty or zero. The optional
// fields are left out at their empty value, so a reader must take a missing key as empty, false or
// zero.
nlohmann::ordered_json Message::ToJSON() const {
  nlohmann::ordered_json j;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["id"] = ID;
  j["session_id"] = SessionID;
  j["role"] = Role;
  j["content"] = Content;
  text("tool_calls", ToolCalls);
  text("tool_call_id", ToolCallID);
  if (ModelID) j["model_id"] = *ModelID;
  text("provider_name", ProviderName);
  text("model_name", ModelName);
  j["tokens_in"] = TokensIn;
  j["tokens_cached"] = TokensCached;
  j["tokens_out"] = TokensOut;
  j["tokens_cache_write"] = TokensCacheWrite;
  if (TokensCacheWrite1h != 0) j["tokens_cache_write_1h"] = TokensCacheWrite1h;
  if (MeasuredCost != 0) j["measured_cost"] = MeasuredCost;
  text("reasoning_content", ReasoningContent);
  if (ReasoningPresent) j["reasoning_present"] = true;
  text("reasoning_signature", ReasoningSignature);
  text("reasoning_blocks", ReasoningBlocks);
  text("finish_reason", FinishReason);
  text("stop_kind", StopKind);
  j["created_at"] = CreatedAt;
  return j;
}

// The LEFT JOINs keep messages that have no model, or whose model row is gone, with empty names.
// The trailing space lets callers append a WHERE.
const std::string_view kMessageSelect =
    "SELECT m.id, m.session_id, m.role, m.content, m.tool_calls, m.tool_call_id, m.model_id, "
    "COALESCE(p.name, ''), COALESCE(md.name, ''), m.tokens_in, m.tokens_cached, m.tokens_out, "
    "m.tokens_cache_write, m.measured_cost, m.reasoning_content, m.reasoning_present, m.reasoning_signature, "
    "m.reasoning_blocks, m.finish_reason, m.stop_kind, m.created_at, m.tokens_cache_write_1h FROM messages m "
    "LEFT JOIN models md ON md.id = m.model_id LEFT JOIN providers p ON p.id = md.provider_id ";

// Scans by position: the order here must equal the column order of kMessageSelect, where
// tokens_cache_write_1h comes last.
Status scanMessage(RowScanner& row, Message& m) {
  return row.Scan({&m.ID, &m.SessionID, &m.Role, &m.Content, &m.ToolCalls, &m.ToolCallID, &m.ModelID,
                   &m.ProviderName, &m.ModelName, &m.TokensIn, &m.TokensCached, &m.TokensOut, &m.TokensCacheWrite,
                   &m.MeasuredCost, &m.ReasoningContent, &m.ReasoningPresent, &m.ReasoningSignature,
                   &m.ReasoningBlocks, &m.FinishReason, &m.StopKind, &m.CreatedAt, &m.TokensCacheWrite1h});
}

namespace {

// How many calls a tool-call list asks for; 0 for none or a list that does not read.
size_t requestedCalls(std::string_view list) {
  if (list.empty()) return 0;
  auto v = json::Parse(list);
  return v && v->is_array() ? v->size() : 0;
}

}  // namespace

Result<Message> AddMessage(DB& db, const Context& ctx, const NewMessage& in) {
  // Held so no repair's scan runs between this row and the ids kept free after it.
  SharedRepairLock guard(db);
  // Without calls there is no id to reserve, so one INSERT outside a transaction is enough. A call
  // list that is not a JSON array counts as none.
  if (requestedCalls(in.ToolCalls) == 0) return addMessageOn(db.conn(), ctx, guard, in);
  // The row and the ids kept free after it commit together, so no other row takes one of them.
  auto tx = db.Begin(ctx, DB::TxMode::kImmediate);
  if (!tx) return Fail(Wrap("add message", tx.error()));
  auto m = addMessageOn(**tx, ctx, guard, in);
  if (!m) return m;
  if (auto st = (*tx)->Commit(); !st) return Fail(Wrap("add message", st.error()));
  return m;
}

// The unnamed guard makes a caller show that it holds the lock. For a message with calls, ex
// should be inside a transaction: the INSERT and the reservation are two statements, and another
// insert between them could take a reserved id.
Result<Message> addMessageOn(Executor& ex, const Context& ctx, const SharedRepairLock& /*held*/,
                             const NewMessage& in) {
  if (auto st = checkCallID(in.ToolCallID); !st) return Fail(Wrap("add message", st.error()));
  const int64_t now = NowMs();
  auto r = ex.Exec(ctx,
                   "INSERT INTO messages (session_id, role, content, tool_calls, tool_call_id, model_id, tokens_in, "
                   "tokens_cached, tokens_out, tokens_cache_write, measured_cost, reasoning_content, "
                   "reasoning_present, reasoning_signature, reasoning_blocks, finish_reason, stop_kind, created_at, "
                   "tokens_cache_write_1h) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   in.SessionID, in.Role, in.Content, in.ToolCalls, in.ToolCallID, in.ModelID, in.TokensIn,
                   in.TokensCached, in.TokensOut, in.TokensCacheWrite, in.MeasuredCost, in.ReasoningContent,
                   in.ReasoningPresent, in.ReasoningSignature, in.ReasoningBlocks, in.FinishReason, in.StopKind, now,
                   in.TokensCacheWrite1h);
  if (!r) return Fail(Wrap("add message", r.error()));
  // One id per call is kept free after the message: a repair that must answer a call after a
  // later message closed its window puts the answer there, and no message ever moves for it.
  if (const size_t calls = requestedCalls(in.ToolCalls); calls > 0) {
    // Message 10 with 3 calls raises the sequence to at least 13, so 11 to 13 stay free and the
    // next insert gets 14 or later. MAX keeps a higher sequence from going back.
    auto kept = ex.Exec(ctx, "UPDATE sqlite_sequence SET seq = MAX(seq, ? + ?) WHERE name = 'messages'",
                        r->last_insert_id, static_cast<int64_t>(calls));
    if (!kept) return Fail(Wrap("add message", kept.error()));
  }
  // Built from the input, not read back: ProviderName and ModelName keep their defaults even when
  // ModelID is set, unlike in a message that was read.
  Message m;
  m.ID = r->last_insert_id;
  m.SessionID = in.SessionID;
  m.Role = in.Role;
  m.Content = in.Content;
  m.ToolCalls = in.ToolCalls;
  m.ToolCallID = in.ToolCallID;
  m.ModelID = in.ModelID;
  m.TokensIn = in.TokensIn;
  m.TokensCached = in.TokensCached;
  m.TokensOut = in.TokensOut;
  m.TokensCacheWrite = in.TokensCacheWrite;
  m.TokensCacheWrite1h = in.TokensCacheWrite1h;
  m.MeasuredCost = in.MeasuredCost;
  m.ReasoningContent = in.ReasoningContent;
  m.ReasoningPresent = in.ReasoningPresent;
  m.ReasoningSignature = in.ReasoningSignature;
  m.ReasoningBlocks = in.ReasoningBlocks;
  m.FinishReason = in.FinishReason;
  m.StopKind = in.StopKind;
  m.CreatedAt = now;
  return m;
}

Result<std::vector<Message>> ListMessages(DB& db, const Context& ctx, int64_t session_id) {
  return ListMessagesAfter(db, ctx, session_id, 0);
}

Result<std::vector<Message>> ListMessagesAfter(DB& db, const Context& ctx, int64_t session_id, int64_t after_id) {
  SharedRepairLock guard(db);
  // The comparison is strict, so passing the last id already held returns only newer rows.
  auto rows = db.Query(ctx, std::string(kMessageSelect) + "WHERE m.session_id = ? AND m.id > ? ORDER BY m.id",
                       session_id, after_id);
  if (!rows) return Fail(rows.error());
  std::vector<Message> out;
  while (rows->Next()) {
    Message m;
    if (auto st = scanMessage(*rows, m); !st) return Fail(st.error());
    out.push_back(std::move(m));
  }
  // The loop also ends when reading fails; without this check a list cut short would pass as
  // complete.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<Message> MessageByID(DB& db, const Context& ctx, int64_t session_id, int64_t id) {
  SharedRepairLock guard(db);
  Message m;
  // Both ids must match, so a message of another session gives ErrNotFound, the same as one that
  // does not exist.
  auto row = db.QueryRow(ctx, std::string(kMessageSelect) + "WHERE m.id = ? AND m.session_id = ?", id, session_id);
  if (auto st = scanMessage(row, m); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(Wrap("message by id", st.error()));
  }
  return m;
}

Result<MessageWindow> SessionMessagesWindow(DB& db, const Context& ctx, int64_t session_id, int64_t from_id,
                                            int64_t max_bytes) {
  SharedRepairLock guard(db);
  MessageWindow w;
  w.Next = from_id;
  auto rows = db.Query(ctx, std::string(kMessageSelect) + "WHERE m.session_id = ? AND m.id > ? ORDER BY m.id",
                       session_id, from_id);
  if (!rows) return Fail(rows.error());
  int64_t used = 0;
  // The cursor is read only as far as the budget reaches, so a page costs its own rows.
  while (rows->Next()) {
    Message m;
    if (auto st = scanMessage(*rows, m); !st) return Fail(st.error());
    const int64_t sum = used + MessageBytes(m);
    // The first row is taken whatever its size, or paging could never get past a large message.
    // With max_bytes 100 and rows of 60 and 50 bytes, the page holds the first, Next is its id,
    // and the second opens the next page.
    if (used > 0 && sum > max_bytes) {
      w.Truncated = true;
      break;
    }
    used = sum;
    w.Next = m.ID;
    w.Messages.push_back(std::move(m));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  rows->Close();
  return w;
}

Status DeleteMessage(DB& db, const Context& ctx, int64_t session_id, int64_t id) {
  SharedRepairLock guard(db);
  auto r = db.Exec(ctx, "DELETE FROM messages WHERE id = ? AND session_id = ?", id, session_id);
  // Deleting a message that is not there, or is in another session, succeeds too: the number of
  // rows removed is not looked at.
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace kiv::db
