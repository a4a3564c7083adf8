// What the full-screen client needs of its server connection: plain calls (the verbs' Caller)
// and the two chat streams. The connected RPC client serves it through ClientConn; model tests
// put a scripted fake in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

class Conn : public verbs::Caller {
 public:
  // chat.send / chat.resend: the turn's notifications for the session reach the callbacks, in
  // arrival order, before the call returns the stored final assistant message.
  virtual Result<nlohmann::ordered_json> ChatSend(const Context& ctx, int64_t session_id, const std::string& content,
                                                  TokenFn on_token, EventFn on_event) = 0;
  virtual Result<nlohmann::ordered_json> ChatResend(const Context& ctx, int64_t session_id, TokenFn on_token,
                                                    EventFn on_event) = 0;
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
  rpc::Client& client() { return *client_; }

 private:
  std::shared_ptr<rpc::Client> client_;
};

}  // namespace kiv::ui
