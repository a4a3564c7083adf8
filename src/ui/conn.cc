#include "ui/conn.h"

#include "rpc/client.h"

namespace kiv::ui {

Status ClientConn::Call(const Context& ctx, const std::string& method, std::optional<nlohmann::ordered_json> params,
                        nlohmann::ordered_json* result) {
  return client_->Call(ctx, method, std::move(params), result);
}

Result<nlohmann::ordered_json> ClientConn::ChatSend(const Context& ctx, int64_t session_id, const std::string& content,
                                                    TokenFn on_token, EventFn on_event) {
  return client_->ChatSend(ctx, session_id, content, std::move(on_token), std::move(on_event));
}

Result<nlohmann::ordered_json> ClientConn::ChatResend(const Context& ctx, int64_t session_id, TokenFn on_token,
                                                      EventFn on_event) {
  return client_->ChatResend(ctx, session_id, std::move(on_token), std::move(on_event));
}

}  // namespace kiv::ui
