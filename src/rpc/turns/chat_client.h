// What a client does over its connection beyond plain calls: a chat turn, whose calls stream
// the turn's tokens and events as notifications before the answer, and live views of server
// tables. Built on the transport's Client alone (its calls and notification subscriptions); each
// helper may run on any thread, as Client's calls may, and a turn's callbacks run on the client's
// read loop, one after another, so they must return promptly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "rpc/transport/client.h"
#include "rpc/turns/turn_event.h"

namespace kiv::rpc {

using TokenFn = std::function<void(const std::string& delta)>;
using EventFn = std::function<void(const Event&)>;

struct ChatRetractResult {
  int64_t retracted = 0;
  std::vector<std::string> pending;
};

// "chat.send" and "chat.resend": the turn's answer (an object, empty when the server sent none).
// on_token and on_event (either may be empty) get the session's streamed text and events while
// the turn runs, but not those of a turn the server runs by itself meanwhile (marked driven);
// the client's call bound does not cover the turn.
Result<json::Value> ChatSend(Client& client, const Context& ctx, int64_t session_id, const std::string& content,
                             TokenFn on_token, EventFn on_event);
Result<json::Value> ChatResend(Client& client, const Context& ctx, int64_t session_id, TokenFn on_token,
                               EventFn on_event);
// Whether a turn this client sent with ChatSend or ChatResend for that session is running: the
// caller tools the server asks this connection to run belong to such a turn, and a client runs
// no others.
bool OwnTurnRunning(const Client& client, int64_t session_id);
// Whether any turn this client sent is running, whatever its session.
bool AnyOwnTurnRunning(const Client& client);

Status ChatSteer(Client& client, const Context& ctx, int64_t session_id, const std::string& content);
Result<ChatRetractResult> ChatRetract(Client& client, const Context& ctx, int64_t session_id, int64_t count);

class Watch;

// Opens a live view of a server table ("sessions", "spend" or "activities"; see Watch).
// filter: the topic's filter, absent for none; min_interval_ms: 0 for the server's default;
// on_change (may be empty) runs on the read thread after each update is applied.
Result<std::unique_ptr<Watch>> OpenWatch(Client& client, const Context& ctx, const std::string& topic,
                                         std::optional<json::Value> filter, int64_t min_interval_ms,
                                         std::function<void()> on_change = nullptr);

// A live view of one server table, opened by OpenWatch: the rows by key, seeded from the
// "sub.open" answer and brought up to date by each "sub.update" whose seq follows the last one
// applied. An update that skips a seq breaks the watch for good: the rows stay as they were and
// later updates are ignored; whoever holds it opens a new watch to see the table again.
//
// Thread-safe. The watch must not outlive its client; do not Close it from on_change (which runs
// on the client's read thread, the one that reads Close's answer).
class Watch {
 public:
  ~Watch();  // closes, bounded by a few seconds
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  int64_t SubID() const;
  // A seq gap was seen.
  bool Broken() const;
  // The rows, ordered by key as byte strings.
  std::vector<json::Value> Rows() const;
  // The rows as one JSON array (in the order of Rows) read into out.
  template <class T>
  Status Decode(T& out) const;
  // Stops listening and closes the subscription on the server; once it returns, on_change is
  // not called again. A second Close does nothing.
  Status Close(const Context& ctx);

  // Updates that may wait before the open answer arrives; past it the watch is broken.
  static constexpr size_t kMaxPending = 4096;

 private:
  struct State;
  friend Result<std::unique_ptr<Watch>> OpenWatch(Client& client, const Context& ctx, const std::string& topic,
                                                  std::optional<json::Value> filter, int64_t min_interval_ms,
                                                  std::function<void()> on_change);
  Watch(Client* client, std::shared_ptr<State> st) : client_(client), st_(std::move(st)) {}
  json::Value rowsArray() const;

  Client* client_;
  std::shared_ptr<State> st_;
};

template <class T>
Status Watch::Decode(T& out) const {
  json::Value rows = rowsArray();
  try {
    out = rows.get<T>();
  } catch (const nlohmann::ordered_json::exception&) {
    return Fail(std::string("the watch's rows do not fit the record they are read into"));
  }
  return Ok();
}

}  // namespace kiv::rpc
