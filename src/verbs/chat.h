// The chat verbs: one model turn of a session from the command line, answered with the final
// reply only (the stream is the server's and is not shown).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::agent {
struct Event;
}

namespace kiv::verbs {

// Where the chat verbs tell of a running turn's waits (a failed model call tried again, an answer
// awaited whole), one line each; unset tells nothing. The shell's runner points it at standard
// error for the length of one command.
extern std::function<void(const std::string&)> ChatProgress;
// The line a retried model call is told by.
std::string RetryNotice(const agent::Event& e);

// Sends the message as a turn of the session and waits for it to end. A refused or failed turn
// is the server's error unchanged; a reply without a text content is an empty text.
Result<std::string> Chat(const Context& ctx, rpc::Client& client, int64_t session_id, const std::string& message);
// Runs the session's last turn again when its previous turn failed.
Result<std::string> ChatResend(const Context& ctx, rpc::Client& client, int64_t session_id);

// The run operations of the `chat` and `chat resend` rows.
Result<std::string> RunChat(const Context& ctx, rpc::Client& client, const Args& args);
Result<std::string> RunChatResend(const Context& ctx, rpc::Client& client, const Args& args);

}  // namespace kiv::verbs
