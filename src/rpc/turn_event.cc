/*
 * Turns a chat event, given as a method name and JSON params, into a DecodedEvent: the method
 * picks the kind and with it the Event fields that are filled. Absent members take defaults, while
 * an unknown method or a member of the wrong type fails the whole decode.
 */
#include "rpc/turn_event.h"

#include <nlohmann/json.hpp>

namespace kiv::rpc {
namespace {

// An explicit null counts as absent, so {"attempt": null} reads as 0; an unconvertible value
// throws, for DecodeChatEvent to catch.
template <class T>
T Get(const json::Value& p, const char* key, T def = T{}) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return def;
  return it->get<T>();
}

}  // namespace

Result<DecodedEvent> DecodeChatEvent(const std::string& method, const json::Value& params) {
  // Without this check, find on an array or string would report each key absent and yield an event
  // of defaults.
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
      u.TokensOut = Get<int64_t>(params, "tokens_out");
      u.MeasuredCost = Get<double>(params, "measured_cost");
      // An absent or null cost leaves u.Cost as constructed; otherwise the value goes through text
      // to become a Sorted.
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
    } else {
      // A wrongly typed session_id has already thrown by here, so it is reported ahead of an
      // unknown method.
      return Fail(Errorf("{} is not a chat event", method));
    }
    return d;
  } catch (const nlohmann::json::exception& ex) {
    return Fail(Errorf("{}: {}", method, ex.what()));
  }
}

}  // namespace kiv::rpc
