// The tool-call log: one row per tool call a model made, with its arguments, status, full output,
// exit code and error; and the storing of the "tool" message that answers a call, at most one per
// call id and session.
//
// Thread-safe as the handle is. The per-session turn lock of the RPC layer keeps other writers of
// one session away while AddToolMessage runs its count, insert and rewrite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/transcript/messages.h"
#include "db/transcript/repair.h"

namespace kiv::db {

class DB;
class Executor;

// One argument repair applied before a call ran.
struct ArgAlias {
  std::string Alias;     // the key the model sent
  std::string Argument;  // the schema argument it was taken as
  std::string Kind;      // '' (another name), "fill" or "coerce"

  nlohmann::ordered_json ToJSON() const;
};

struct ToolCall {
  int64_t ID = 0;
  int64_t SessionID = 0;
  std::string CallID;
  std::string Tool;
  std::string Arguments;
  std::vector<ArgAlias> ArgAliases;
  std::string Status;
  std::string Output;
  std::optional<int64_t> ExitCode;
  std::string Error;
  int64_t MessageID = 0;  // the requesting assistant message; 0 = not paired
  int64_t CreatedAt = 0;
  std::optional<int64_t> FinishedAt;

  nlohmann::ordered_json ToJSON() const;
};

// One call still in flight, as the start-up recovery reads it.
struct inflight {
  int64_t ID = 0;
  int64_t SessionID = 0;
  int64_t MessageID = 0;
  std::string CallID;
};

// The compact JSON member that names a call in a stored tool-call list: "id":"<call id>".
std::string callIDFragment(std::string_view call_id);

// ---- call lifecycle ----

// A "pending" row. message_id is the requesting assistant message as read (ID 0 = not paired);
// it must belong to the session.
// A call id must be valid UTF-8: the assistant's call list is JSON, which holds nothing else, and
// an answer must name its call with the very bytes the list holds.
Status checkCallID(std::string_view call_id);
Result<ToolCall> CreateToolCall(DB& db, const Context& ctx, int64_t session_id, int64_t message_id,
                                std::string_view call_id, std::string_view tool, std::string_view arguments,
                                const std::vector<ArgAlias>& aliases);
Status MarkToolRunning(DB& db, const Context& ctx, int64_t id);
// The SQL expression for the size in bytes of a call's output as every read of it gives it (the
// row's output and the pieces streamed since), for the tool_calls row named row in the query.
std::string ToolOutputBytesSQL(std::string_view row);

// Adds a streamed piece to the call's output. Pieces are kept apart from the row while the call
// runs (the row is never rewritten for one, so the cost of an append is its own size); every read
// of the call gives its output with the pieces after it, and setting the output, or ending the
// call in failure, folds them into the row.
Status AppendToolOutput(DB& db, const Context& ctx, int64_t id, std::string_view data);
// Replaces the output, the streamed pieces included.
Status SetToolOutput(DB& db, const Context& ctx, int64_t id, std::string_view text);
// Sets the output only while it is empty (nothing streamed either).
Status SetToolOutputIfEmpty(DB& db, const Context& ctx, int64_t id, std::string_view text);
Status FinishToolCall(DB& db, const Context& ctx, int64_t id, std::optional<int64_t> exit_code);
// Keeps the output (the streamed pieces folded in) and exit code.
Status FailToolCall(DB& db, const Context& ctx, int64_t id, std::string_view err_msg);
// Fails every "pending" or "running" row of the session with err_msg, keeping output and exit
// code: what a turn that ended early leaves open. Returns the number of rows ended.
Result<int64_t> FailOpenToolCalls(DB& db, const Context& ctx, int64_t session_id, std::string_view err_msg);
// Moves the call's streamed pieces into its row's output, in order.
Status foldToolOutput(Executor& ex, const Context& ctx, int64_t id);

// ---- the answer ----

// Stores the "tool" message answering call_id, or nothing (nullopt, no error) when the call is
// already answered after its latest requester or its reused id cannot be rewritten.
Result<std::optional<Message>> AddToolMessage(DB& db, const Context& ctx, int64_t session_id,
                                              std::string_view call_id, std::string_view content);
// Rewrites call_id in the newest assistant message of the session listing it (and its log rows) to
// "<call id>_<that message's id>" (the call id
// made portable, toolcall::PortableIDOf), in its tool-call list and block order list alike; returns the new id, '' when no message lists it. Call it under a
// SharedRepairLock (or inside a repair).
Result<std::string> rewriteReusedCallID(Executor& ex, const Context& ctx, int64_t session_id, std::string_view call_id);
// Rewrites call_id to "<call id>_<scoped>" in the list of message asst_id of the session and in
// that message's log rows; '' when the message does not exist or lists no such call.
Result<std::string> rewriteReusedCallIDAt(Executor& ex, const Context& ctx, int64_t session_id,
                                          std::string_view call_id, int64_t asst_id, int64_t scoped);

// ---- reads ----

Result<ToolCall> ToolCallByID(DB& db, const Context& ctx, int64_t id);
// The same with its output left empty: for a reader of the call's state and arguments, who need
// not hold a build log to learn them.
Result<ToolCall> ToolCallHeadByID(DB& db, const Context& ctx, int64_t id);
// Of call id's output as ToolCallByID gives it, at most size bytes from byte skip (fewer when it
// holds fewer): the output a peer left out of its answer because it is that part of what it
// streamed.
Result<std::string> StreamedToolOutput(DB& db, const Context& ctx, int64_t id, int64_t skip, int64_t size);
Result<std::vector<ToolCall>> ListToolCalls(DB& db, const Context& ctx, int64_t session_id);
// The same for the calls of messages after after_message_id (every call when it is 0).
Result<std::vector<ToolCall>> ListToolCallsAfter(DB& db, const Context& ctx, int64_t session_id,
                                                 int64_t after_message_id);
// The session has a running ask_parent call.
Result<bool> PendingAskParent(DB& db, const Context& ctx, int64_t session_id);

// ---- for the repair ----

// The session answers call_id after window_start before any message of a role other than "tool",
// "system", "error" and "standing".
Result<bool> callAnsweredInWindow(Executor& ex, const Context& ctx, int64_t session_id, int64_t window_start,
                                  std::string_view call_id);
// Every "pending" or "running" row of every session, by row id.
Result<std::vector<inflight>> inflightToolCalls(Executor& ex, const Context& ctx);
// The newest row of the session for call_id asked by message_id (by row id when row_id is above
// 0), or nullopt: what the log knows of a call the repair answers.
Result<std::optional<ToolCall>> toolCallOf(Executor& ex, const Context& ctx, int64_t session_id, int64_t message_id,
                                           std::string_view call_id, int64_t row_id = 0);

}  // namespace kiv::db
