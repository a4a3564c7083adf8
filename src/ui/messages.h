// The messages the full-screen client's loop receives, besides the framework's key and
// window-size messages. Each is a plain record; Update routes it by its type.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "db/config/costs.h"

namespace kiv::ui {

class QuestionSlot;

// ---- chat turns ----
struct inputTakenMsg {
  std::string text;
};
// `watched`: of a turn another client (or the server) drives, seen through the session's
// notifications; otherwise of this client's own call.
struct chatTokenMsg {
  std::string delta;
  bool watched = false;
};
struct narrationMsg {
  std::string content;
  bool watched = false;
};
struct retryMsg {
  int attempt = 0;
  std::chrono::milliseconds delay{0};
  std::string cause;
  bool watched = false;

  // "retrying…" or "retry N/5", then " in <delay>" and ": <cause>" when present.
  std::string note() const;
};
struct chatDoneMsg {
  std::optional<Error> err;
  std::string content;
  bool streamed = false;
};
struct drivenDoneMsg {};
struct phaseMsg {
  std::string phase;
};
struct tickMsg {
  int64_t gen = 0;
};
struct usageMsg {
  std::string provider;
  std::string model;
  int64_t tokensIn = 0;
  int64_t cachedIn = 0;
  int64_t cacheWrite = 0;
  int64_t tokensOut = 0;
  double measuredCost = 0;
  std::optional<db::ModelCost> cost;
  int64_t cacheWrite1h = 0;  // the part of cacheWrite kept for an hour
  bool watched = false;
};

// ---- local and remote tool runs ----
struct toolStartedMsg {
  std::string name;
  std::string args;
  int64_t callID = 0;
};
struct toolOutputMsg {
  std::string stream;
  std::string data;
};
struct toolDoneMsg {
  std::string name;
  std::string output;
  int exitCode = 0;
  int64_t bytes = 0;
  std::optional<Error> err;
};
// One tool.event notification.
struct toolEventRecord {
  int64_t session_id = 0;
  int64_t call_id = 0;
  std::string phase;
  std::string tool;
  std::string args;
  int exit_code = 0;
  std::string error;
  int64_t output_size = 0;
  std::string output_format;

  // Unknown keys are ignored; a member of the wrong type is refused.
  static Result<toolEventRecord> FromJSON(const nlohmann::ordered_json& v);
};
struct toolEventMsg {
  toolEventRecord ev;
};
struct toolFetchMsg {
  int64_t callID = 0;
  std::string output;
  std::optional<Error> err;
};

// ---- transcript ----
struct storedMessage {
  int64_t id = 0;
  std::string role;
  std::string content;
  bool hasToolCalls = false;
  std::string toolCallID;
  std::string reasoning;
  std::string provider;
  std::string model;
  int64_t tokensIn = 0;
  int64_t tokensCached = 0;
  int64_t tokensCacheWrite = 0;
  int64_t tokensOut = 0;
  double measuredCost = 0;
  int64_t tokensCacheWrite1h = 0;  // the part of tokensCacheWrite kept for an hour
};
struct toolCallInfo {
  int64_t id = 0;
  std::string callID;
  std::string tool;
  std::string arguments;
  std::string status;
  std::optional<int64_t> exitCode;
  std::string error;
  int64_t outputBytes = 0;
  int64_t messageID = 0;  // the assistant message that asked for it; 0 when not known
};
struct sessionUsage {
  std::string currency;
  double amount = 0;
};
struct messagesMsg {
  int64_t session = 0;  // 0: the attached one
  int64_t after = 0;    // above 0: msgs and calls are only those after this message
  bool watched = false;  // read because another client's turn ended (see Model::watchReload)
  std::vector<storedMessage> msgs;
  std::vector<toolCallInfo> calls;
  std::optional<db::ModelCost> cost;
  std::optional<sessionUsage> usage;
  std::optional<Error> err;
};
struct activitiesMsg {
  int64_t session = 0;
  int subagents = 0;
  int jobs = 0;
};
struct errMsg {
  Error err;
};
struct configMsg {
  std::string text;
};

// ---- sessions ----
struct ConnLost {};
struct sessionInfoMsg {
  int64_t id = 0;
  std::string title;
  std::string project;
  std::string hostWarn;
  std::optional<Error> err;
};
struct attachMsg {
  std::optional<Error> err;
  bool turnInFlight = false;
};
struct sessionMsg {
  int64_t id = 0;
};
struct newSessionMsg {
  int64_t id = 0;
  std::string prompt;  // a first message to send; may be empty
  int64_t endPrev = 0;  // the session to end afterwards; 0 for none
};
struct rotateEndMsg {
  int64_t id = 0;
  std::string text;
  std::optional<Error> err;
};
struct detachDoneMsg {
  int64_t pid = 0;
  std::optional<Error> err;
  std::string name;      // the started host's name
  std::optional<bool> builtin = false;  // the session's project is built-in; nullopt: could not be read
};

// ---- live watches ----
struct sessionRowMsg {
  int64_t session = 0;
  std::string title;
  std::string project;
  bool ended = false;
  int64_t ctx = 0;
  std::string currency;
  double amount = 0;
};
struct liveMsg {
  int sessions = 0;
  int subagents = 0;
};
struct spendMsg {
  int64_t day = 0;  // Unix seconds of the local midnight the total counts from
  std::string text;
};
struct midnightMsg {};
struct chatWatchMsg {
  std::string method;
  std::string params;  // the notification's params as JSON text
};

// The wire readers of the transcript load (lenient: absent or mistyped members stay empty).
storedMessage storedMessageFromJSON(const nlohmann::ordered_json& v);
toolCallInfo toolCallInfoFromJSON(const nlohmann::ordered_json& v);
// A price record; none when the value is not an object.
std::optional<db::ModelCost> modelCostFromJSON(const nlohmann::ordered_json& v);

}  // namespace kiv::ui
