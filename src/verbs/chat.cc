#include "verbs/chat.h"

#include "rpc/turns/chat_client.h"
#include "rpc/transport/client.h"

namespace kiv::verbs {
namespace {

std::string replyText(const json::Value& answer) {
  if (!answer.is_object()) return "";
  auto it = answer.find("content");
  if (it == answer.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

Result<std::string> Chat(const Context& ctx, rpc::Client& client, int64_t session_id, const std::string& message) {
  auto answer = rpc::ChatSend(client, ctx, session_id, message, nullptr, nullptr);
  if (!answer) return Fail(answer.error());
  return replyText(*answer);
}

Result<std::string> ChatResend(const Context& ctx, rpc::Client& client, int64_t session_id) {
  auto answer = rpc::ChatResend(client, ctx, session_id, nullptr, nullptr);
  if (!answer) return Fail(answer.error());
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
