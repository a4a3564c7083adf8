#include "verbs/chat.h"

#include <fmt/format.h>

#include "agent/event.h"
#include "base/format.h"
#include "rpc/transport/client.h"
#include "rpc/turns/chat_client.h"
#include "rpc/turns/turn_stop.h"

namespace kiv::verbs {
namespace {

// A stopped turn's words tell a client's user to /retry; from the shell the verb resumes it.
Error forTheShell(const Error& err, int64_t session_id) {
  const auto* e = As<rpc::RPCError>(err);
  if (e == nullptr || !rpc::IsTurnStop(e->message)) return err;
  rpc::RPCError shell = *e;
  if (size_t at = shell.message.find("/retry"); at != std::string::npos) {
    shell.message.replace(at, 6, fmt::format("`kiv-agent chat resend {}`", session_id));
  }
  return rpc::RPCErrorAsError(shell);
}

// Tells ChatProgress of a turn's waits as they come.
rpc::EventFn progress() {
  if (!ChatProgress) return nullptr;
  return [](const rpc::Event& e) {
    if (e.Kind == agent::EventKind::kRetry) {
      ChatProgress(RetryNotice(e));
    } else if (e.Kind == agent::EventKind::kWait) {
      ChatProgress(fmt::format("({})\n", e.Text));
    }
  };
}

std::string replyText(const json::Value& answer) {
  if (!answer.is_object()) return "";
  auto it = answer.find("content");
  if (it == answer.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::function<void(const std::string&)> ChatProgress;

std::string RetryNotice(const agent::Event& e) {
  return fmt::format("(the model call failed: {}; trying again in {}, attempt {})\n", e.RetryCause,
                     DurationText(std::max(e.RetryDelay, std::chrono::milliseconds(0))), e.RetryAttempt + 1);
}

Result<std::string> Chat(const Context& ctx, rpc::Client& client, int64_t session_id, const std::string& message) {
  auto answer = rpc::ChatSend(client, ctx, session_id, message, nullptr, progress());
  if (!answer) return Fail(forTheShell(answer.error(), session_id));
  return replyText(*answer);
}

Result<std::string> ChatResend(const Context& ctx, rpc::Client& client, int64_t session_id) {
  auto answer = rpc::ChatResend(client, ctx, session_id, nullptr, progress());
  if (!answer) return Fail(forTheShell(answer.error(), session_id));
  return replyText(*answer);
}

Result<std::string> RunChat(const Context& ctx, rpc::Client& client, const Args& args) {
  if (args.size() < 2) return Fail(UsageError("usage: chat <session_id> <message...>"));
  auto id = ParseSessionID(args[0]);
  if (!id) return Fail(id.error());
  return Chat(ctx, client, *id, JoinWords(args, 1));
}

Result<std::string> RunChatResend(const Context& ctx, rpc::Client& client, const Args& args) {
  if (args.size() != 1) return Fail(UsageError("usage: chat resend <session_id>"));
  auto id = ParseSessionID(args[0]);
  if (!id) return Fail(id.error());
  return ChatResend(ctx, client, *id);
}

}  // namespace kiv::verbs
