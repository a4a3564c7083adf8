// What the full-screen client needs of its server connection: plain calls (the verbs' Caller)
// and the two chat streams. The connected RPC client serves it through ClientConn; model tests
// put a scripted fake in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/event.h"
#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::rpc {
class Client;
}

namespace kiv::ui {

using TokenFn = std::function<void(const std::string& delta)>;
using EventFn = std::function<void(const agent::Event&)>;
using NotifyFn = std::function<void(const nlohmann::ordered_json& params)>;

// A live view of one server table (see rpc::Watch): thread-safe; its change callback runs on the
// connection's reader thread, so Close must not be called while holding a lock that callback takes.
class LiveWatch {
 public:
  virtual ~LiveWatch() = default;
  // An update was missed: the rows are stale for good.
  virtual bool Broken() const = 0;
  // The rows, ordered by key.
  virtual std::vector<nlohmann::ordered_json> Rows() const = 0;
  virtual Status Close(const Context& ctx) = 0;
};

class Conn : public verbs::Caller {
 public:
  // chat.send / chat.resend: the turn's notifications for the session reach the callbacks, in
  // arrival order, before the call returns the stored final assistant message.
  virtual Result<nlohmann::ordered_json> ChatSend(const Context& ctx, int64_t session_id, const std::string& content,
                                                  TokenFn on_token, EventFn on_event) = 0;
  virtual Result<nlohmann::ordered_json> ChatResend(const Context& ctx, int64_t session_id, TokenFn on_token,
                                                    EventFn on_event) = 0;
  // sub.open of a topic with its filter (none for no filter) and minimum interval (0 for the
  // server's default); on_change runs after each applied update.
  virtual Result<std::unique_ptr<LiveWatch>> Watch(const Context& ctx, const std::string& topic,
                                                   std::optional<nlohmann::ordered_json> filter,
                                                   int64_t min_interval_ms, std::function<void()> on_change) = 0;
  // A local handler for a server notification (params null when absent); returns its removal.
  virtual std::function<void()> Subscribe(const std::string& method, NotifyFn handler) = 0;
  // A command row run on its words, and the words of a line walked through the command tree.
  virtual Result<std::string> RunVerb(const Context& ctx, const verbs::Verb& row, const verbs::Args& args) = 0;
  virtual Result<std::string> Dispatch(const Context& ctx, const std::vector<std::string>& words) = 0;
};

// The connected client as a Conn; shares ownership of the client.
class ClientConn : public Conn {
 public:
  explicit ClientConn(std::shared_ptr<rpc::Client> client) : client_(std::move(client)) {}
  Status Call(const Context& ctx, const std::string& method, std::optional<nlohmann::ordered_json> params,
              nlohmann::ordered_json* result) override;
  Result<nlohmann::ordered_json> ChatSend(const Context& ctx, int64_t session_id, const std::string& content,
                                          TokenFn on_token, EventFn on_event) override;
  Result<nlohmann::ordered_json> ChatResend(const Context& ctx, int64_t session_id, TokenFn on_token,
                                            EventFn on_event) override;
  Result<std::unique_ptr<LiveWatch>> Watch(const Context& ctx, const std::string& topic,
                                           std::optional<nlohmann::ordered_json> filter, int64_t min_interval_ms,
                                           std::function<void()> on_change) override;
  std::function<void()> Subscribe(const std::string& method, NotifyFn handler) override;
  Result<std::string> RunVerb(const Context& ctx, const verbs::Verb& row, const verbs::Args& args) override;
  Result<std::string> Dispatch(const Context& ctx, const std::vector<std::string>& words) override;
  rpc::Client& client() { return *client_; }

 private:
  std::shared_ptr<rpc::Client> client_;
};

}  // namespace kiv::ui
