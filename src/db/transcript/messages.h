// Stored messages: the transcript of a session, one row per message, in id order.
//
// Message ids come from one sequence shared by all sessions and are the transcript order; a
// message keeps its id for ever (a tool-call repair only adds and drops rows, see repair.h).
// Every writer that takes a message id is scoped to its session. Thread-safe as the handle is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/transcript/repair.h"

namespace kiv::db {

class DB;
class Executor;
class RowScanner;

// The input of AddMessage.
struct NewMessage {
  int64_t SessionID = 0;
  std::string Role;
  std::string Content;
  std::string ToolCalls;  // the JSON text of the tool-call list; '' when none
  std::string ToolCallID;
  std::optional<int64_t> ModelID;  // absent stores NULL
  int64_t TokensIn = 0;
  int64_t TokensCached = 0;
  int64_t TokensOut = 0;
  int64_t TokensCacheWrite = 0;
  int64_t TokensCacheWrite1h = 0;  // the part of TokensCacheWrite kept for an hour
  double MeasuredCost = 0;
  std::string ReasoningContent;
  bool ReasoningPresent = false;
  std::string ReasoningSignature;
  std::string ReasoningBlocks;  // the JSON text of the reasoning-block list; '' when none
  std::string FinishReason;
  std::string StopKind;
};

struct Message {
  int64_t ID = 0;
  int64_t SessionID = 0;
  std::string Role;
  std::string Content;
  std::string ToolCalls;
  std::string ToolCallID;
  std::optional<int64_t> ModelID;
  std::string ProviderName;  // joined from the model row; '' when none
  std::string ModelName;
  int64_t TokensIn = 0;
  int64_t TokensCached = 0;
  int64_t TokensOut = 0;
  int64_t TokensCacheWrite = 0;
  int64_t TokensCacheWrite1h = 0;  // the part of TokensCacheWrite kept for an hour
  double MeasuredCost = 0;
  std::string ReasoningContent;
  bool ReasoningPresent = false;
  std::string ReasoningSignature;
  std::string ReasoningBlocks;
  std::string FinishReason;
  std::string StopKind;
  int64_t CreatedAt = 0;

  // The message carried reasoning when it was produced.
  bool ReasoningSent() const { return !ReasoningContent.empty() || ReasoningPresent; }
  nlohmann::ordered_json ToJSON() const;
};

// A stop note: the agent telling the user why a turn stopped (a limit, a loop). Stored beside the
// user's messages but never the user's words: no request to a model carries it.
inline bool IsStopNote(const Message& m) { return m.Role == "user" && !m.StopKind.empty(); }

// The byte size of a message wherever a transcript is budgeted: content plus tool-call text.
inline int64_t MessageBytes(const Message& m) {
  return static_cast<int64_t>(m.Content.size() + m.ToolCalls.size());
}

// Stores one message with created_at = now.
Result<Message> AddMessage(DB& db, const Context& ctx, const NewMessage& m);
// AddMessage through a caller's executor (a transaction that writes more beside it). The caller
// holds `guard` from before its Begin; the returned id belongs to the guard's generation.
Result<Message> addMessageOn(Executor& ex, const Context& ctx, const SharedRepairLock& guard, const NewMessage& m);
// Every message of the session, by id, with provider and model names joined.
Result<std::vector<Message>> ListMessages(DB& db, const Context& ctx, int64_t session_id);
// The same for the messages above after_id.
Result<std::vector<Message>> ListMessagesAfter(DB& db, const Context& ctx, int64_t session_id, int64_t after_id);
// The message with that id if it belongs to the session; ErrNotFound otherwise.
Result<Message> MessageByID(DB& db, const Context& ctx, int64_t session_id, int64_t id);

struct MessageWindow {
  std::vector<Message> Messages;
  int64_t Next = 0;        // id of the last message returned, or the given from_id
  bool Truncated = false;  // stopped because the next message did not fit
};
// Pages forward: messages above from_id while they fit max_bytes; the first non-empty message is
// always returned, however large.
Result<MessageWindow> SessionMessagesWindow(DB& db, const Context& ctx, int64_t session_id, int64_t from_id,
                                            int64_t max_bytes);
// Deletes one message of the session (its refetch pins go with it). A missing row is no error.
Status DeleteMessage(DB& db, const Context& ctx, int64_t session_id, int64_t id);

// The reader's columns and scan, shared with the tool-call log.
Status scanMessage(RowScanner& row, Message& m);
extern const std::string_view kMessageSelect;

}  // namespace kiv::db
