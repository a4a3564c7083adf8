// The chat verbs: one model turn of a session from the command line, answered with the final
// reply only (the stream is the server's and is not shown).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::agent {
struct Event;
}

namespace kiv::verbs {

// The line a retried model call is told by, in the shell and in the line client alike.
std::string RetryNotice(const agent::Event& e);

// Sends the message as a turn of the session and waits for it to end. A refused or failed turn
// is the server's error unchanged; a turn a limit stopped (its stop note) fails with the note in
// shell forms; a reply without a text content is an empty text.
Result<std::string> Chat(const Context& ctx, rpc::Client& client, int64_t session_id, const std::string& message);
// Runs the session's last turn again when its previous turn failed.
Result<std::string> ChatResend(const Context& ctx, rpc::Client& client, int64_t session_id);

// Where a chat from the shell says what its turn waits for meanwhile (a model call made again
// after a failure, an answer that does not stream), apart from the answer: the one-shot runner
// points it at standard error, so a long wait is never silent. Empty: nowhere.
void SetChatNotices(std::function<void(const std::string&)> sink);

// A note written for a client's user in the forms the shell takes: /retry, /new --seed and
// /project set … become the kiv-agent commands that do the same for the session.
std::string ShellForms(std::string_view note, int64_t session_id);

// The run operations of the `chat` and `chat resend` rows.
Result<std::string> RunChat(const Context& ctx, rpc::Client& client, const Args& args);
Result<std::string> RunChatResend(const Context& ctx, rpc::Client& client, const Args& args);

}  // namespace kiv::verbs
