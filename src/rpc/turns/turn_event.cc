/*
 * Maps turn events to the notifications that carry them to peers, and chat notifications back to
 * events. DecodeChatEvent picks the event kind by method name and fills the fields of that kind;
 * ChatEventNotification does the reverse by kind. The two must agree on member names and defaults:
 * the encoder drops some zero or empty members, and the decoder reads a missing member as its
 * type's default.
 */
#include "rpc/turns/turn_event.h"

#include <nlohmann/json.hpp>

#include "toolline/toolline.h"

namespace kiv::rpc {
namespace {

// An absent member and a null one both give the default. A value of the wrong type makes get
// throw, which DecodeChatEvent catches, so this must be called inside its try block.
template <class T>
T Get(const json::Value& p, const char* key, T def = T{}) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return def;
  return it->get<T>();
}

}  // namespace

Result<DecodedEvent> DecodeChatEvent(const std::string& method, const json::Value& params) {
  // Without this check an array or a string would decode as an event with default fields, because
  // find on a non-object finds nothing.
  if (!params.is_object()) return Fail(Errorf("{}: params are not an object", method));
  try {
    DecodedEvent d;
    d.session_id = Get<int64_t>(params, "session_id");
    Event& e = d.event;
    if (method == "chat.phase") {
      e.Kind = EventKind::kPhase;
      e.Phase = Get<std::string>(params, "phase");
    } else if (method == "chat.narration") {
      e.Kind = EventKind::kNarration;
      e.Narration = Get<std::string>(params, "content");
    } else if (method == "chat.usage") {
      e.Kind = EventKind::kUsage;
      Usage u;
      u.Provider = Get<std::string>(params, "provider");
      u.Model = Get<std::string>(params, "model");
      u.TokensIn = Get<int64_t>(params, "tokens_in");
      u.CachedIn = Get<int64_t>(params, "cached_in");
      u.CacheWrite = Get<int64_t>(params, "cache_write");
      u.CacheWrite1h = Get<int64_t>(params, "cache_write_1h");
      u.TokensOut = Get<int64_t>(params, "tokens_out");
      u.MeasuredCost = Get<double>(params, "measured_cost");
      // The cost goes through text because the event keeps it as a json::Sorted, another JSON type
      // than the params. Absent or null leaves u.Cost unset, which the encoder tells apart from a
      // cost that is present.
      if (auto it = params.find("cost"); it != params.end() && !it->is_null()) {
        u.Cost = json::Sorted::parse(json::Encode(*it));
      }
      e.Usage = std::move(u);
    } else if (method == "chat.retry") {
      e.Kind = EventKind::kRetry;
      e.RetryAttempt = Get<int>(params, "attempt");
      e.RetryDelay = std::chrono::milliseconds(Get<int64_t>(params, "delay_ms"));
      e.RetryCause = Get<std::string>(params, "cause");
    } else if (method == "chat.input") {
      e.Kind = EventKind::kInput;
      e.Text = Get<std::string>(params, "text");
    } else if (method == "chat.wait") {
      e.Kind = EventKind::kWait;
      e.Text = Get<std::string>(params, "text");
      e.WaitBound = std::chrono::milliseconds(Get<int64_t>(params, "bound_ms"));
    } else {
      // The tool.event method that ChatEventNotification produces also ends here: this decoder
      // takes chat methods alone.
      return Fail(Errorf("{} is not a chat event", method));
    }
    return d;
  } catch (const nlohmann::json::exception& ex) {
    // Wrongly typed members, such as tokens_in sent as a string, become an ordinary failure that
    // names the method, so no JSON exception leaves this function.
    return Fail(Errorf("{}: {}", method, ex.what()));
  }
}

std::optional<ChatNotification> ChatEventNotification(int64_t session_id, const Event& e) {
  ChatNotification n;
  n.params = json::Value::object();
  n.params["session_id"] = session_id;
  switch (e.Kind) {
    case EventKind::kPhase:
      n.method = "chat.phase";
      n.params["phase"] = e.Phase;
      break;
    case EventKind::kNarration:
      n.method = "chat.narration";
      n.params["content"] = e.Narration;
      break;
    case EventKind::kUsage: {
      n.method = "chat.usage";
      // A usage event that holds no record is still sent, with the values of a default Usage.
      Usage u = e.Usage.value_or(Usage{});
      n.params["provider"] = u.Provider;
      n.params["model"] = u.Model;
      n.params["tokens_in"] = u.TokensIn;
      n.params["cached_in"] = u.CachedIn;
      // Zero cache writes are left out and decode as zero again, so the round trip loses nothing.
      if (u.CacheWrite != 0) n.params["cache_write"] = u.CacheWrite;
      if (u.CacheWrite1h != 0) n.params["cache_write_1h"] = u.CacheWrite1h;
      n.params["tokens_out"] = u.TokensOut;
      if (u.MeasuredCost != 0) n.params["measured_cost"] = u.MeasuredCost;
      if (u.Cost) n.params["cost"] = json::Value::parse(u.Cost->dump());
      break;
    }
    case EventKind::kRetry:
      n.method = "chat.retry";
      if (e.RetryAttempt != 0) n.params["attempt"] = e.RetryAttempt;
      if (e.RetryDelay.count() != 0) n.params["delay_ms"] = static_cast<int64_t>(e.RetryDelay.count());
      if (!e.RetryCause.empty()) n.params["cause"] = e.RetryCause;
      break;
    case EventKind::kInput:
      n.method = "chat.input";
      n.params["text"] = e.Text;
      break;
    case EventKind::kWait:
      n.method = "chat.wait";
      n.params["text"] = e.Text;
      if (e.WaitBound.count() != 0) n.params["bound_ms"] = static_cast<int64_t>(e.WaitBound.count());
      break;
    case EventKind::kTool:
      n.method = "tool.event";
      n.params["call_id"] = e.Tool.CallID;
      n.params["phase"] = e.Tool.Phase;
      n.params["tool"] = e.Tool.Tool;
      if (!e.Tool.Args.empty()) n.params["args"] = e.Tool.Args;
      if (e.Tool.ExitCode != 0) n.params["exit_code"] = e.Tool.ExitCode;
      if (!e.Tool.Error.empty()) n.params["error"] = e.Tool.Error;
      if (e.Tool.OutputSize != 0) n.params["output_size"] = e.Tool.OutputSize;
      // The format is looked up by the tool's name, not by its output, and a tool with no known
      // format sends no member.
      if (auto f = toolline::FormatOf(e.Tool.Tool); !f.empty()) n.params["output_format"] = std::move(f);
      n.terminal = e.Tool.Phase == "done";
      break;
    // Kinds without a notification end here, and FanOut::broadcastChatEvent then sends nothing for
    // them.
    default:
      return std::nullopt;
  }
  return n;
}

}  // namespace kiv::rpc
