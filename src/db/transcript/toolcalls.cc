/*
 * Keeps the log of tool calls and stores the messages that answer them. A call's output lives in
 * two places: the row in tool_calls and the pieces streamed into tool_output_chunks. Readers that
 * give output join the row's text and then its pieces by id, while a fold or a replacement moves
 * everything into the row and deletes the pieces. An answer is tied to its request by call id
 * within a session; when a model reuses an id, the newest request, its block list and its log rows
 * are renamed before the answer is stored under the new id.
 */
#include "db/transcript/toolcalls.h"

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/toolcall.h"
#include "db/core/db.h"
#include "db/core/wire.h"

namespace kiv::db {

nlohmann::ordered_json ArgAlias::ToJSON() const {
  nlohmann::ordered_json j;
  j["alias"] = Alias;
  j["argument"] = Argument;
  // An empty kind is left out, so DecodeAliases has to accept an object without that member.
  if (!Kind.empty()) j["kind"] = Kind;
  return j;
}

nlohmann::ordered_json ToolCall::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["session_id"] = SessionID;
  j["call_id"] = CallID;
  j["tool"] = Tool;
  j["arguments"] = Arguments;
  if (!ArgAliases.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& a : ArgAliases) list.push_back(a.ToJSON());
    j["arg_aliases"] = std::move(list);
  }
  j["status"] = Status;
  j["output"] = Output;
  // Tested for presence, not for value: an exit code of 0 is sent, while a call without one has no
  // such member. Output, by contrast, is sent even when empty.
  if (ExitCode) j["exit_code"] = *ExitCode;
  if (!Error.empty()) j["error"] = Error;
  j["message_id"] = MessageID;
  j["created_at"] = CreatedAt;
  if (FinishedAt) j["finished_at"] = *FinishedAt;
  return j;
}

// The search text that instr looks for in a stored call list. It relies on the list being stored
// without a blank after the colon and with the same escaping. The closing quote belongs to it: the
// fragment for call_1 does not match inside an entry for call_10.
std::string callIDFragment(std::string_view call_id) {
  std::string out = "\"id\":";
  json::AppendString(out, call_id);
  return out;
}

namespace {

// No aliases are stored as an empty list, not as NULL; DecodeAliases reads both the same way.
std::string EncodeAliases(const std::vector<ArgAlias>& aliases) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& a : aliases) list.push_back(a.ToJSON());
  return json::Encode(list);
}

// NULL, '' and anything but a list of alias objects read as no aliases.
std::vector<ArgAlias> DecodeAliases(const std::optional<std::string>& text) {
  std::vector<ArgAlias> out;
  if (!text || text->empty()) return out;
  auto v = json::Parse(*text);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    // One bad element discards the whole list, including aliases already read: a list holding a
    // good object and then the number 3 gives no aliases at all.
    if (!e.is_object()) return {};
    ArgAlias a;
    auto str = [&](const char* key, std::string& dst) {
      auto it = e.find(key);
      // A missing or null member leaves its field empty and is accepted; a member of another type
      // makes the caller drop the list.
      if (it == e.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      dst = it->get<std::string>();
      return true;
    };
    if (!str("alias", a.Alias) || !str("argument", a.Argument) || !str("kind", a.Kind)) return {};
    out.push_back(std::move(a));
  }
  return out;
}

// The column order is a contract with ScanToolCall, which reads by position. A column added or
// moved here has to change there and in the select of ToolCallHeadByID as well.
constexpr std::string_view kToolCallSelect =
    "SELECT id, session_id, call_id, tool, arguments, arg_aliases, status, output, exit_code, error, message_id, "
    "created_at, finished_at FROM tool_calls ";

// Reads the row alone: Output holds what the row has, without streamed pieces, which the callers
// add with piecesOf or a joined query. The aliases go through an optional because the column may
// be NULL.
Status ScanToolCall(RowScanner& row, ToolCall& c) {
  std::optional<std::string> aliases;
  auto st = row.Scan({&c.ID, &c.SessionID, &c.CallID, &c.Tool, &c.Arguments, &aliases, &c.Status, &c.Output,
                      &c.ExitCode, &c.Error, &c.MessageID, &c.CreatedAt, &c.FinishedAt});
  if (!st) return st;
  c.ArgAliases = DecodeAliases(aliases);
  return Ok();
}

// Appends to out the pieces of call id streamed and not yet folded into its row, in order. Room
// for all of them is made first: a build log grown by doubling would hold two copies at once.
Status piecesOf(Executor& ex, const Context& ctx, int64_t id, std::string& out) {
  // Counted in bytes through the BLOB cast, since length() of text counts characters and would
  // reserve too little for anything beyond ASCII. A total of 0 also spares the second query for a
  // call with no pieces.
  int64_t total = 0;
  if (auto st = ex.QueryRow(ctx, "SELECT COALESCE(SUM(length(CAST(data AS BLOB))), 0) FROM tool_output_chunks "
                                 "WHERE call_id = ?",
                            id)
                    .Scan({&total});
      !st) {
    return st;
  }
  if (total == 0) return Ok();
  out.reserve(out.size() + static_cast<size_t>(total));
  auto rows = ex.Query(ctx, "SELECT data FROM tool_output_chunks WHERE call_id = ? ORDER BY id", id);
  if (!rows) return Fail(rows.error());
  std::string data;
  while (rows->Next()) {
    if (auto st = rows->Scan({&data}); !st) return st;
    out += data;
  }
  // Next() also ends the loop on a failure, so the error is checked here; otherwise a cut-off
  // output would pass for a whole one.
  return rows->Err();
}

// Runs one statement and puts op in front of its error. The number of rows changed is not looked
// at, so an update whose id matches no row still returns Ok. The span points into the caller's
// argument list, which lives until this call returns.
Status ExecWrapped(DB& db, const Context& ctx, std::string_view op, std::string_view sql,
                   std::initializer_list<Arg> args) {
  auto r = db.conn().ExecArgs(ctx, sql, std::span<const Arg>(args.begin(), args.size()));
  if (!r) return Fail(Wrap(op, r.error()));
  return Ok();
}

}  // namespace

Status checkCallID(std::string_view call_id) {
  if (validUTF8(call_id)) return Ok();
  return Fail(Errorf("tool call id {} is not valid UTF-8: the call list that names it cannot hold those bytes",
                     Quote(call_id)));
}

// Inserts through a SELECT with a condition, so the check of the message and the insert are one
// statement. With message_id 0 the condition holds at once; with message 7 of session 2 and
// session_id 1 the SELECT gives no row, nothing is inserted and the call fails. The returned
// record is built from the arguments and the same timestamp that was stored, without reading the
// row back.
Result<ToolCall> CreateToolCall(DB& db, const Context& ctx, int64_t session_id, int64_t message_id,
                                std::string_view call_id, std::string_view tool, std::string_view arguments,
                                const std::vector<ArgAlias>& aliases) {
  if (auto st = checkCallID(call_id); !st) return Fail(Wrap("create tool call", st.error()));
  const std::string alias_text = EncodeAliases(aliases);
  const int64_t now = NowMs();
  SharedRepairLock guard(db);
  // Scoped to the session: a message id of another session is never paired with this call.
  auto r = db.Exec(ctx,
                   "INSERT INTO tool_calls (session_id, message_id, call_id, tool, arguments, arg_aliases, status, "
                   "created_at) SELECT ?, ?, ?, ?, ?, ?, 'pending', ? "
                   "WHERE ? = 0 OR EXISTS (SELECT 1 FROM messages WHERE id = ? AND session_id = ?)",
                   session_id, message_id, call_id, tool, arguments, alias_text, now, message_id, message_id,
                   session_id);
  if (!r) return Fail(Wrap("create tool call", r.error()));
  // The condition in the INSERT is what can leave no row behind, so a count of 0 means that the
  // message is absent from this session.
  if (r->rows_affected == 0) {
    return Fail(Error(fmt::format("create tool call: message {} is not in session {}", message_id, session_id)));
  }
  ToolCall c;
  c.ID = r->last_insert_id;
  c.SessionID = session_id;
  c.MessageID = message_id;
  c.CallID = std::string(call_id);
  c.Tool = std::string(tool);
  c.Arguments = std::string(arguments);
  c.ArgAliases = aliases;
  c.Status = "pending";
  c.CreatedAt = now;
  return c;
}

Status MarkToolRunning(DB& db, const Context& ctx, int64_t id) {
  return ExecWrapped(db, ctx, "mark tool call running", "UPDATE tool_calls SET status = 'running' WHERE id = ?",
                     {Arg(id)});
}

// Both lengths are taken of BLOBs to count bytes: "é" counts 2, not 1. COALESCE is needed because
// SUM over no pieces is NULL, which would turn the whole sum into NULL. The name row is pasted
// into the SQL text, so it must be the table name or alias that the surrounding query uses.
std::string ToolOutputBytesSQL(std::string_view row) {
  return fmt::format(
      "(length(CAST({0}.output AS BLOB)) + COALESCE((SELECT SUM(length(CAST(oc.data AS BLOB))) FROM "
      "tool_output_chunks oc WHERE oc.call_id = {0}.id), 0))",
      row);
}

Status AppendToolOutput(DB& db, const Context& ctx, int64_t id, std::string_view data) {
  // An empty piece must not become a row: SetToolOutputIfEmpty takes any piece row as a sign that
  // output exists.
  if (data.empty()) return Ok();
  // A piece of its own: rewriting the row with every piece would cost the whole output each time.
  return ExecWrapped(db, ctx, "append tool output", "INSERT INTO tool_output_chunks (call_id, data) VALUES (?1, ?2)",
                     {Arg(id), Arg(TextRef{data})});
}

// The update and the delete share one transaction. If the new text were stored and the old pieces
// stayed, every read that joins them would show the replaced output after the new one.
Status SetToolOutput(DB& db, const Context& ctx, int64_t id, std::string_view text) {
  return db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    if (auto r = tx.Exec(ctx, "UPDATE tool_calls SET output = ?1 WHERE id = ?2", TextRef{text}, id); !r) {
      return Fail(Wrap("set tool output", r.error()));
    }
    if (auto r = tx.Exec(ctx, "DELETE FROM tool_output_chunks WHERE call_id = ?", id); !r) {
      return Fail(Wrap("set tool output", r.error()));
    }
    return Ok();
  });
}

// The test and the write are one statement, so no piece can arrive between them. When output is
// already there, nothing changes and the result is still Ok; the caller is not told which case it
// was.
Status SetToolOutputIfEmpty(DB& db, const Context& ctx, int64_t id, std::string_view text) {
  return ExecWrapped(db, ctx, "set tool output",
                     "UPDATE tool_calls SET output = ?1 WHERE id = ?2 AND output = '' "
                     "AND NOT EXISTS (SELECT 1 FROM tool_output_chunks WHERE call_id = ?2)",
                     {Arg(text), Arg(id)});
}

// Run this inside a transaction, as FailToolCall and FailOpenToolCalls do: between the update and
// the delete the pieces exist twice, and a reader would see them doubled. A row holding "ab" with
// pieces "c" and "d" ends as "abcd" with no pieces, so its joined output stays the same.
Status foldToolOutput(Executor& ex, const Context& ctx, int64_t id) {
  std::string pieces;
  if (auto st = piecesOf(ex, ctx, id, pieces); !st) return st;
  if (pieces.empty()) return Ok();
  if (auto r = ex.Exec(ctx, "UPDATE tool_calls SET output = output || ?1 WHERE id = ?2", TextRef{pieces}, id); !r) {
    return Fail(r.error());
  }
  if (auto r = ex.Exec(ctx, "DELETE FROM tool_output_chunks WHERE call_id = ?", id); !r) return Fail(r.error());
  return Ok();
}

// Streamed pieces are not folded here; they stay in their own table and readers go on joining
// them. The error text is cleared, and a call without an exit code stores none.
Status FinishToolCall(DB& db, const Context& ctx, int64_t id, std::optional<int64_t> exit_code) {
  auto r = db.Exec(ctx,
                   "UPDATE tool_calls SET status = 'done', exit_code = ?, error = '', finished_at = ? WHERE id = ?",
                   exit_code, NowMs(), id);
  if (!r) return Fail(Wrap("finish tool call", r.error()));
  return Ok();
}

// Folding and the status change commit together, so a failed call is not seen with its output half
// moved. The exit code is not in the update and keeps its value.
Status FailToolCall(DB& db, const Context& ctx, int64_t id, std::string_view err_msg) {
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    if (auto st = foldToolOutput(tx, ctx, id); !st) return st;
    auto r = tx.Exec(ctx, "UPDATE tool_calls SET status = 'failed', error = ?, finished_at = ? WHERE id = ?", err_msg,
                     NowMs(), id);
    if (!r) return Fail(r.error());
    return Ok();
  });
  if (!st) return Fail(Wrap("fail tool call", st.error()));
  return Ok();
}

Result<int64_t> FailOpenToolCalls(DB& db, const Context& ctx, int64_t session_id, std::string_view err_msg) {
  int64_t ended = 0;
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    // The ids are gathered before any fold, so no read of tool_calls is open while its rows are
    // rewritten. The immediate transaction keeps other writers out from the start: the rows folded
    // here are the ones that the update below ends.
    std::vector<int64_t> open;
    {
      auto rows = tx.Query(ctx, "SELECT id FROM tool_calls WHERE session_id = ? AND status IN ('pending', 'running')",
                           session_id);
      if (!rows) return Fail(rows.error());
      while (rows->Next()) {
        int64_t id = 0;
        if (auto st = rows->Scan({&id}); !st) return st;
        open.push_back(id);
      }
      if (auto st = rows->Err(); !st) return st;
    }
    for (int64_t id : open) {
      if (auto st = foldToolOutput(tx, ctx, id); !st) return st;
    }
    auto r = tx.Exec(ctx,
                     "UPDATE tool_calls SET status = 'failed', error = ?, finished_at = ? "
                     "WHERE session_id = ? AND status IN ('pending', 'running')",
                     err_msg, NowMs(), session_id);
    if (!r) return Fail(r.error());
    ended = r->rows_affected;
    return Ok();
  });
  if (!st) return Fail(Wrap("fail open tool calls", st.error()));
  return ended;
}

// Counts the answers stored after the newest request for this id, and stores nothing if there is
// one. Otherwise it inserts, and treats a unique violation as a reused id: the request is renamed
// and the answer inserted again under the new id.
Result<std::optional<Message>> AddToolMessage(DB& db, const Context& ctx, int64_t session_id,
                                              std::string_view call_id, std::string_view content) {
  if (auto st = checkCallID(call_id); !st) return Fail(Wrap("add tool message", st.error()));
  const std::string fragment = callIDFragment(call_id);
  int64_t answered = 0;
  // The requester and the count in one statement, so no renumbering falls between them.
  auto st = db.QueryRow(ctx,
                        "SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND role = 'tool' AND tool_call_id = ?2 "
                        "AND id > COALESCE((SELECT MAX(id) FROM messages WHERE session_id = ?1 AND role = 'assistant' "
                        "AND instr(tool_calls, ?3) > 0), 0)",
                        session_id, call_id, fragment)
                .Scan({&answered});
  if (!st) return Fail(st.error());
  if (answered > 0) return std::optional<Message>{};
  NewMessage m;
  m.SessionID = session_id;
  m.Role = "tool";
  m.Content = std::string(content);
  m.ToolCallID = std::string(call_id);
  auto added = AddMessage(db, ctx, m);
  if (added) return std::optional<Message>(std::move(*added));
  // Say message 10 asks for call_1, message 11 answers it, and message 20 asks for call_1 again.
  // The count looks past 20 and finds 0, but the insert collides with 11. The request in 20 is
  // then renamed, its id ending in _20, and the answer is stored under that name. Other errors are
  // returned as they are.
  if (!IsUniqueViolation(added.error())) return Fail(added.error());
  std::string scoped;
  {
    SharedRepairLock guard(db);  // the requester found is the one rewritten
    auto rewritten = rewriteReusedCallID(db.conn(), ctx, session_id, call_id);
    if (!rewritten) return Fail(rewritten.error());
    scoped = std::move(*rewritten);
  }
  // No request could be renamed, so an answer would have nothing to refer to and none is stored.
  if (scoped.empty()) return std::optional<Message>{};
  m.ToolCallID = scoped;
  // There is no third attempt: a failure here, a second collision included, goes to the caller.
  auto again = AddMessage(db, ctx, m);
  if (!again) return Fail(again.error());
  return std::optional<Message>(std::move(*again));
}

Result<std::string> rewriteReusedCallID(Executor& ex, const Context& ctx, int64_t session_id,
                                        std::string_view call_id) {
  int64_t asst = 0;
  auto st = ex.QueryRow(ctx,
                        "SELECT COALESCE(MAX(id), 0) FROM messages WHERE session_id = ? AND role = 'assistant' "
                        "AND instr(tool_calls, ?) > 0",
                        session_id, callIDFragment(call_id))
                .Scan({&asst});
  if (!st) return Fail(st.error());
  if (asst == 0) return std::string();
  // The message's own id serves as the suffix, so ids renamed in different messages get different
  // endings.
  return rewriteReusedCallIDAt(ex, ctx, session_id, call_id, asst, asst);
}

// Makes its changes with two updates and opens no transaction, so keeping them together is up to
// the caller. It parses and checks everything before the first write; an early return, empty or
// failed, leaves the tables as they were.
Result<std::string> rewriteReusedCallIDAt(Executor& ex, const Context& ctx, int64_t session_id,
                                          std::string_view call_id, int64_t asst_id, int64_t scoped) {
  std::string text;
  std::string blocks;
  auto st = ex.QueryRow(ctx, "SELECT tool_calls, reasoning_blocks FROM messages WHERE id = ? AND session_id = ?",
                        asst_id, session_id)
                .Scan({&text, &blocks});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return std::string();
    return Fail(st.error());
  }
  // The new id is one every provider takes as it is: no separator outside [A-Za-z0-9_-].
  const std::string new_id = fmt::format("{}_{}", toolcall::PortableIDOf(call_id), scoped);
  if (text.empty()) return std::string();
  auto list = json::Parse(text);
  if (!list) return Fail(list.error());
  if (!list->is_array()) return Fail(Error("json: cannot unmarshal a non-array into a tool-call list"));
  bool changed = false;
  // Only ids change: the members keep their order, so the text stays in the list's stored form.
  for (auto& call : *list) {
    if (!call.is_object()) return Fail(Error("json: cannot unmarshal a non-object into a tool call"));
    auto id = call.find("id");
    // Compares the id member of the call itself, byte for byte. The instr search that chose the
    // message is a plain text match, so this decides whether the call is really listed.
    if (id != call.end() && id->is_string() && id->get<std::string>() == call_id) {
      *id = new_id;
      changed = true;
    }
  }
  if (!changed) return std::string();
  // The block order list names the calls by id as well: renamed with them, or the call loses its
  // place when the answer is replayed.
  std::string new_blocks = blocks;
  // Blocks that are empty, do not parse or are not a list are written back as read; they do not
  // stop the rename. The text is encoded anew only if an entry was renamed.
  if (!TrimSpace(blocks).empty()) {
    auto order = json::Parse(blocks);
    if (order && order->is_array()) {
      bool renamed = false;
      for (auto& b : *order) {
        if (!b.is_object()) continue;
        auto kind = b.find("kind");
        auto data = b.find("data");
        // Only entries of kind tool_use name a call in data; another kind whose data happens to
        // equal the id must stay as it is.
        if (kind == b.end() || !kind->is_string() || kind->get<std::string>() != "tool_use") continue;
        if (data == b.end() || !data->is_string() || data->get<std::string>() != call_id) continue;
        *data = new_id;
        renamed = true;
      }
      if (renamed) new_blocks = json::Encode(*order);
    }
  }
  if (auto r = ex.Exec(ctx, "UPDATE messages SET tool_calls = ?, reasoning_blocks = ? WHERE id = ? AND session_id = ?",
                       json::Encode(*list), new_blocks, asst_id, session_id);
      !r) {
    return Fail(r.error());
  }
  // Limited to the rows of this message: rows that an earlier message logged under the same id
  // keep it, and so still match their own answers.
  if (auto r = ex.Exec(ctx,
                       "UPDATE tool_calls SET call_id = ? WHERE message_id = ? AND call_id = ? AND session_id = ?",
                       new_id, asst_id, call_id, session_id);
      !r) {
    return Fail(r.error());
  }
  return new_id;
}

// Gives the full output: the row is read first, then its pieces are appended to c.Output. A
// missing row becomes ErrNotFound, so callers need not know ErrNoRows.
Result<ToolCall> ToolCallByID(DB& db, const Context& ctx, int64_t id) {
  ToolCall c;
  {
    auto row = db.QueryRow(ctx, std::string(kToolCallSelect) + "WHERE id = ?", id);
    if (auto st = ScanToolCall(row, c); !st) {
      if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
      return Fail(st.error());
    }
  }
  if (auto st = piecesOf(db.conn(), ctx, c.ID, c.Output); !st) return Fail(st.error());
  return c;
}

Result<ToolCall> ToolCallHeadByID(DB& db, const Context& ctx, int64_t id) {
  ToolCall c;
  // The literal '' stands in the place of output, so ScanToolCall can read the row by position and
  // the stored text is never loaded. The pieces are not read either.
  auto row = db.QueryRow(ctx,
                         "SELECT id, session_id, call_id, tool, arguments, arg_aliases, status, '', exit_code, error, "
                         "message_id, created_at, finished_at FROM tool_calls WHERE id = ?",
                         id);
  if (auto st = ScanToolCall(row, c); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  return c;
}

Result<std::string> StreamedToolOutput(DB& db, const Context& ctx, int64_t id, int64_t skip, int64_t size) {
  auto c = ToolCallByID(db, ctx, id);
  if (!c) return Fail(c.error());
  std::string& out = c->Output;
  // Both numbers are clamped, negatives to 0, and count bytes. With 10 bytes of output, skip 4 and
  // size 20 give the last 6; skip 12 is cut to 10 and gives an empty string. The whole output is
  // loaded before the part is cut out.
  const size_t from = std::min(out.size(), static_cast<size_t>(std::max<int64_t>(skip, 0)));
  out.erase(0, from);
  out.resize(std::min(out.size(), static_cast<size_t>(std::max<int64_t>(size, 0))));
  return std::move(out);
}

Result<std::vector<ToolCall>> ListToolCalls(DB& db, const Context& ctx, int64_t session_id) {
  return ListToolCallsAfter(db, ctx, session_id, 0);
}

Result<std::vector<ToolCall>> ListToolCallsAfter(DB& db, const Context& ctx, int64_t session_id,
                                                 int64_t after_message_id) {
  // Without a bound every row, also those whose message is not known.
  const std::string later = after_message_id > 0 ? " AND message_id > ?" : " AND ? = 0";
  auto rows = db.Query(ctx, std::string(kToolCallSelect) + "WHERE session_id = ?" + later + " ORDER BY id", session_id,
                       after_message_id);
  if (!rows) return Fail(rows.error());
  std::vector<ToolCall> out;
  while (rows->Next()) {
    ToolCall c;
    if (auto st = ScanToolCall(*rows, c); !st) return Fail(st.error());
    out.push_back(std::move(c));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  rows->Close();
  // The pieces of every call of the session at once, in call order as the list is.
  auto pieces = db.Query(ctx,
                         "SELECT p.call_id, p.data FROM tool_output_chunks p JOIN tool_calls t ON t.id = p.call_id "
                         "WHERE t.session_id = ?" + std::string(after_message_id > 0 ? " AND t.message_id > ?" : " AND ? = 0") +
                             " ORDER BY p.call_id, p.id",
                         session_id, after_message_id);
  if (!pieces) return Fail(pieces.error());
  // Merges two lists sorted by call id in one pass, so the cursor only moves forward. For calls 3,
  // 5 and 8 with pieces of 5, 5 and 8, it stops at 5 for two appends and then moves to 8. Pieces
  // of a call that the first query did not return, such as one created since, are passed over.
  auto at = out.begin();
  int64_t call = 0;
  std::string data;
  while (pieces->Next()) {
    if (auto st = pieces->Scan({&call, &data}); !st) return Fail(st.error());
    while (at != out.end() && at->ID < call) ++at;
    if (at != out.end() && at->ID == call) at->Output += data;
  }
  if (auto st = pieces->Err(); !st) return Fail(st.error());
  return out;
}

// A call that is still pending does not count; it has to have been marked running.
Result<bool> PendingAskParent(DB& db, const Context& ctx, int64_t session_id) {
  int64_t n = 0;
  auto st = db.QueryRow(ctx,
                        "SELECT EXISTS (SELECT 1 FROM tool_calls WHERE session_id = ? AND status = 'running' "
                        "AND tool = 'ask_parent')",
                        session_id)
                .Scan({&n});
  if (!st) return Fail(Wrap("pending ask_parent", st.error()));
  return n != 0;
}

// Both ends are exclusive: window_start itself does not count, nor does the answer. With a window
// from 10, a system message 11 and the answer 12 give true; a user message at 11 gives false, even
// though the answer exists.
Result<bool> callAnsweredInWindow(Executor& ex, const Context& ctx, int64_t session_id, int64_t window_start,
                                  std::string_view call_id) {
  int64_t n = 0;
  auto st = ex.QueryRow(ctx,
                        "SELECT EXISTS (SELECT 1 FROM messages a WHERE a.session_id = ?1 AND a.role = 'tool' "
                        "AND a.tool_call_id = ?2 AND a.id > ?3 AND NOT EXISTS (SELECT 1 FROM messages b "
                        "WHERE b.session_id = ?1 AND b.id > ?3 AND b.id < a.id "
                        "AND b.role NOT IN ('tool', 'system', 'error', 'standing')))",
                        session_id, call_id, window_start)
                .Scan({&n});
  if (!st) return Fail(st.error());
  return n != 0;
}

// Covers all sessions and reads just what identifies a call, leaving arguments and output in the
// database.
Result<std::vector<inflight>> inflightToolCalls(Executor& ex, const Context& ctx) {
  auto rows = ex.Query(ctx,
                       "SELECT id, session_id, message_id, call_id FROM tool_calls "
                       "WHERE status IN ('pending', 'running') ORDER BY id");
  if (!rows) return Fail(rows.error());
  std::vector<inflight> out;
  while (rows->Next()) {
    inflight f;
    if (auto st = rows->Scan({&f.ID, &f.SessionID, &f.MessageID, &f.CallID}); !st) return Fail(st.error());
    out.push_back(std::move(f));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// A row_id above 0 decides alone and the other three keys are ignored. Otherwise the highest id
// wins: if rows 4 and 9 both match, 9 is returned. A missing row is an ordinary result here, not
// ErrNotFound, and the output includes the streamed pieces.
Result<std::optional<ToolCall>> toolCallOf(Executor& ex, const Context& ctx, int64_t session_id, int64_t message_id,
                                           std::string_view call_id, int64_t row_id) {
  ToolCall c;
  auto row = row_id > 0 ? ex.QueryRow(ctx, std::string(kToolCallSelect) + "WHERE id = ?", row_id)
                        : ex.QueryRow(ctx,
                                      std::string(kToolCallSelect) +
                                          "WHERE session_id = ? AND message_id = ? AND call_id = ? "
                                          "ORDER BY id DESC LIMIT 1",
                                      session_id, message_id, call_id);
  if (auto st = ScanToolCall(row, c); !st) {
    if (Is(st.error(), ErrNoRows)) return std::optional<ToolCall>{};
    return Fail(st.error());
  }
  if (auto st = piecesOf(ex, ctx, c.ID, c.Output); !st) return Fail(st.error());
  return std::optional<ToolCall>{std::move(c)};
}

}  // namespace kiv::db
