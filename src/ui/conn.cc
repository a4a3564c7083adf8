/*
 * Carries each Conn operation over one shared RPC client: plain calls and subscriptions go to the
 * client itself, chat turns and watches through the rpc helpers, and command rows and typed lines
 * into the verb code, with the client as their caller. An opened watch takes its own share of the
 * client, so it can outlive the connection object that made it.
 */
#include "ui/conn.h"

#include "rpc/turns/chat_client.h"
#include "rpc/transport/client.h"

namespace kiv::ui {

Status ClientConn::Call(const Context& ctx, const std::string& method, std::optional<nlohmann::ordered_json> params,
                        nlohmann::ordered_json* result) {
  return client_->Call(ctx, method, std::move(params), result);
}

Result<nlohmann::ordered_json> ClientConn::ChatSend(const Context& ctx, int64_t session_id, const std::string& content,
                                                    TokenFn on_token, EventFn on_event) {
  return rpc::ChatSend(*client_, ctx, session_id, content, std::move(on_token), std::move(on_event));
}

Result<nlohmann::ordered_json> ClientConn::ChatResend(const Context& ctx, int64_t session_id, TokenFn on_token,
                                                      EventFn on_event) {
  return rpc::ChatResend(*client_, ctx, session_id, std::move(on_token), std::move(on_event));
}

namespace {

// Keeps the client alive as long as the watch that points into it.
class ClientWatch : public LiveWatch {
 public:
  ClientWatch(std::shared_ptr<rpc::Client> client, std::unique_ptr<rpc::Watch> w)
      : client_(std::move(client)), w_(std::move(w)) {}
  // The watch is dropped while client_ is still held, since it points into the client; the
  // explicit reset keeps that order even if the members are reordered.
  ~ClientWatch() override { w_.reset(); }
  bool Broken() const override { return w_->Broken(); }
  std::vector<nlohmann::ordered_json> Rows() const override { return w_->Rows(); }
  Status Close(const Context& ctx) override { return w_->Close(ctx); }

 private:
  std::shared_ptr<rpc::Client> client_;
  std::unique_ptr<rpc::Watch> w_;
};

}  // namespace

Result<std::unique_ptr<LiveWatch>> ClientConn::Watch(const Context& ctx, const std::string& topic,
                                                     std::optional<nlohmann::ordered_json> filter,
                                                     int64_t min_interval_ms, std::function<void()> on_change) {
  auto w = rpc::OpenWatch(*client_, ctx, topic, std::move(filter), min_interval_ms, std::move(on_change));
  if (!w) return Fail(w.error());
  return std::unique_ptr<LiveWatch>(new ClientWatch(client_, std::move(*w)));
}

std::function<void()> ClientConn::Subscribe(const std::string& method, NotifyFn handler) {
  return client_->Subscribe(method, [handler = std::move(handler)](const rpc::Notification& n) {
    // A notification without params reaches the handler as a default-built JSON value, which is
    // null, so a handler must check the type before it reads fields.
    handler(n.params ? *n.params : nlohmann::ordered_json());
  });
}

Result<std::string> ClientConn::RunVerb(const Context& ctx, const verbs::Verb& row, const verbs::Args& args) {
  // A row can come without a function to run; the call then fails here, with the row's command in
  // the message, before the client is used.
  if (!row.Run) return Fail(Error(row.Command + ": no such command in this build"));
  return row.Run(ctx, *client_, args);
}

Result<std::string> ClientConn::Dispatch(const Context& ctx, const std::vector<std::string>& words) {
  return verbs::Dispatch(ctx, *client_, words);
}

}  // namespace kiv::ui
