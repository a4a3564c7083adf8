#include "verbs/chat.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "agent/event.h"
#include "base/format.h"
#include "rpc/transport/client.h"
#include "rpc/turns/chat_client.h"
#include "rpc/turns/turn_event.h"
#include "rpc/turns/turn_stop.h"

namespace kiv::verbs {
namespace {

// A stopped turn's words tell a client's user to /retry; from the shell the verb resumes it.
Error forTheShell(const Error& err, int64_t session_id) {
  const auto* e = As<rpc::RPCError>(err);
  if (e == nullptr || !rpc::IsTurnStop(e->message)) return err;
  rpc::RPCError shell = *e;
  shell.message = ShellForms(shell.message, session_id);
  return rpc::RPCErrorAsError(shell);
}

std::string stringAt(const json::Value& answer, const char* key) {
  if (!answer.is_object()) return "";
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The turn's answer, or, when a limit stopped the turn (the context budget, the iteration cap,
// the cost ceiling, a tool loop), its stop note as the failure it is.
Result<std::string> replyOrStop(const json::Value& answer, int64_t session_id) {
  if (!stringAt(answer, "stop_kind").empty()) return Fail(Error(ShellForms(stringAt(answer, "content"), session_id)));
  return stringAt(answer, "content");
}

std::mutex notices_mu;
std::function<void(const std::string&)> notices;  // guarded by notices_mu

void notice(const std::string& line) {
  std::lock_guard lk(notices_mu);
  if (notices) notices(line);
}

// What the turn waits for, said as the line client says it: a model call that failed and is made
// again after a delay, a call whose answer does not stream.
void onEvent(const rpc::Event& e) {
  if (e.Kind == agent::EventKind::kRetry) {
    notice(RetryNotice(e));
  } else if (e.Kind == agent::EventKind::kWait) {
    notice(fmt::format("({})\n", e.Text));
  }
}

}  // namespace

std::string RetryNotice(const agent::Event& e) {
  return fmt::format("(the model call failed: {}; trying again in {}, attempt {})\n", e.RetryCause,
                     DurationText(std::max(e.RetryDelay, std::chrono::milliseconds(0))), e.RetryAttempt + 1);
}

void SetChatNotices(std::function<void(const std::string&)> sink) {
  std::lock_guard lk(notices_mu);
  notices = std::move(sink);
}

std::string ShellForms(std::string_view note, int64_t session_id) {
  std::string out;
  size_t i = 0;
  while (i < note.size()) {
    const std::string_view rest = note.substr(i);
    if (rest.starts_with("/retry")) {
      out += fmt::format("`kiv-agent chat resend {}`", session_id);
      i += 6;
    } else if (rest.starts_with("/new --seed")) {
      out += fmt::format("`kiv-agent session new --seed {}`", session_id);
      i += 11;
    } else if (rest.starts_with("/project set ")) {
      // "/project set <project> <field> <value>": the value ends at a blank or a comma.
      size_t end = 13;
      for (int word = 0; word < 3 && end < rest.size(); ++word) {
        while (end < rest.size() && rest[end] != ' ' && rest[end] != ',') ++end;
        if (word < 2 && end < rest.size() && rest[end] == ' ') ++end;
      }
      out += "`kiv-agent " + std::string(rest.substr(1, end - 1)) + "`";
      i += end;
    } else {
      out += note[i];
      ++i;
    }
  }
  return out;
}

Result<std::string> Chat(const Context& ctx, rpc::Client& client, int64_t session_id, const std::string& message) {
  auto answer = rpc::ChatSend(client, ctx, session_id, message, nullptr, onEvent);
  if (!answer) return Fail(forTheShell(answer.error(), session_id));
  return replyOrStop(*answer, session_id);
}

Result<std::string> ChatResend(const Context& ctx, rpc::Client& client, int64_t session_id) {
  auto answer = rpc::ChatResend(client, ctx, session_id, nullptr, onEvent);
  if (!answer) return Fail(forTheShell(answer.error(), session_id));
  return replyOrStop(*answer, session_id);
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
