#include "rpc/server.h"

#include "base/crypto.h"
#include "rpc/wsconn.h"

namespace kiv::rpc {

using namespace std::chrono_literals;

// ---- WaitGroup ----

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> g(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard<std::mutex> g(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

Status WaitGroup::Wait(const Context& ctx) {
  std::unique_lock<std::mutex> lk(mu_);
  return ctx.Wait(lk, cv_, [&] { return count_ <= 0; });
}

// ---- ConnExec ----

ConnExec::~ConnExec() {
  Close();
  Join();
}

void ConnExec::Start() {
  thread_ = std::thread([this] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // closed and nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  });
}

bool ConnExec::TryPush(std::function<void()> job) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_ || jobs_.size() >= kQueueRequests) return false;
  jobs_.push_back(std::move(job));
  cv_.notify_all();
  return true;
}

void ConnExec::Close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  cv_.notify_all();
}

void ConnExec::Join() {
  if (thread_.joinable()) thread_.join();
}

// ---- Server ----

Server::Server(db::DB* db, agent::Service* agent, std::string token, std::shared_ptr<Logger> logger)
    : db_(db), agent_(agent), token_(std::move(token)), logger_(logger ? std::move(logger) : DefaultLogger()),
      router_(logger_) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  base_ctx_ = ctx;
  cancel_base_ = cancel;
  router_.Install(Family::kToolHost, DispatchToolHost);
  router_.Install(Family::kSubscribe, DispatchSubscribe);
}

Server::~Server() { Shutdown(); }

std::chrono::nanoseconds Server::writeTimeout() const { return WriteTimeout > 0ns ? WriteTimeout : 10s; }
std::chrono::nanoseconds Server::pingInterval() const { return PingInterval > 0ns ? PingInterval : 15s; }
std::chrono::nanoseconds Server::drainTimeout() const { return DrainTimeout != 0ns ? DrainTimeout : 30s; }

Result<uint16_t> Server::Serve(const std::string& host, uint16_t port, const std::string& cert_pem,
                               const std::string& key_pem) {
  if (listener_) return Fail(std::string("server already serving"));
  wireSupervision();
  if (!subs_) subs_ = std::make_unique<SubscriptionEngine>();
  auto l = TlsListener::Listen(host, port, cert_pem, key_pem);
  if (!l) return Fail(l.error());
  listener_ = std::move(*l);
  listener_->Start([this](std::unique_ptr<PendingConn> pending) {
    reapHandlers(false);
    std::lock_guard<std::mutex> g(handlers_mu_);
    if (shut_down_) return;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<PendingConn> p(std::move(pending));
    handlers_.push_back(Handler{std::thread([this, p, finished]() mutable {
                                  handleConn(std::move(p));
                                  finished->store(true);
                                }),
                                finished});
  });
  return listener_->Port();
}

void Server::reapHandlers(bool all) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> g(handlers_mu_);
    for (auto it = handlers_.begin(); it != handlers_.end();) {
      if (all || it->finished->load()) {
        done.push_back(std::move(it->thread));
        it = handlers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) t.join();
}

void Server::Shutdown() {
  {
    std::lock_guard<std::mutex> g(handlers_mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  if (listener_) listener_->Stop();
  cancel_base_();
  for (const auto& c : Connections()) c->ws().CloseNow();
  reapHandlers(true);
}

std::vector<ConnPtr> Server::Connections() const {
  std::lock_guard<std::mutex> g(conns_mu_);
  std::vector<ConnPtr> out;
  out.reserve(conns_.size());
  for (const auto& [_, c] : conns_) out.push_back(c);
  return out;
}

std::optional<Context> Server::ServeContext(const ServerConn* conn) const {
  std::lock_guard<std::mutex> g(serve_ctx_mu_);
  auto it = serve_ctxs_.find(conn);
  if (it == serve_ctxs_.end()) return std::nullopt;
  return it->second;
}

ConnWriter* Server::connWriterFor(const ServerConn* conn) const {
  std::lock_guard<std::mutex> g(conns_mu_);
  auto it = conns_.find(conn);
  return it == conns_.end() ? nullptr : &it->second->writer();
}

// Accepting one connection, on a thread of its own.
void Server::handleConn(std::shared_ptr<PendingConn> pending) {
  const std::string expected = "Bearer " + token_;
  auto ws = pending->Upgrade(
      [this, &expected](std::string_view authorization) {
        upgrade_requests_.fetch_add(1);
        // A length mismatch is refused at once; equal lengths compare in constant time.
        return authorization.size() == expected.size() && ConstantTimeEqual(authorization, expected);
      },
      writeTimeout());
  pending.reset();
  if (!ws) return;
  std::shared_ptr<WsConn> wsp(std::move(*ws));
  wsp->SetReadLimit(kMaxMessageBytes);

  auto conn = std::make_shared<ServerConn>(++conn_next_, wsp,
                                           std::make_unique<ConnWriter>(wsp, writeTimeout(), logger_));
  conn->writer().Start();
  {
    std::lock_guard<std::mutex> g(conns_mu_);
    conns_[conn.get()] = conn;
  }
  auto [req_ctx, cancel_req] = Context::WithCancel(base_ctx_);
  std::thread keep([this, req_ctx = req_ctx, conn] { keepalive(req_ctx, conn); });

  Error cause = serveConn(req_ctx, conn);
  cleanup(conn, cause);

  cancel_req();
  keep.join();
  conn->exec().Join();
}

void Server::keepalive(const Context& req_ctx, const ConnPtr& conn) {
  const auto period = pingInterval();
  for (;;) {
    if (!req_ctx.Sleep(period)) return;
    if (!conn->ws().Ping(period)) {
      conn->ws().CloseNow();
      return;
    }
  }
}

Error Server::serveConn(const Context& req_ctx, const ConnPtr& conn) {
  auto [conn_ctx, cancel_conn] = Context::WithCancel(req_ctx);
  {
    std::lock_guard<std::mutex> g(serve_ctx_mu_);
    serve_ctxs_.insert_or_assign(conn.get(), conn_ctx);
  }
  conn->exec().Start();
  Error cause("connection ended");
  for (;;) {
    auto msg = conn->ws().Read();
    if (!msg) {
      cause = msg.error();
      break;
    }
    handleFrame(req_ctx, conn, conn_ctx, *msg);
  }
  cancel_conn();
  conn->exec().Close();
  {
    std::lock_guard<std::mutex> g(serve_ctx_mu_);
    serve_ctxs_.erase(conn.get());
  }
  return cause;
}

void Server::handleFrame(const Context& req_ctx, const ConnPtr& conn, const Context& conn_ctx,
                         const std::string& frame) {
  auto head = DecodeHead(frame);
  if (!head) {
    TryWrite(conn, ErrorResponse(nullptr, kCodeParseError, "parse error"));
    return;
  }
  if (head->has_id && head->has_method) {
    auto req = DecodeRequest(*head);
    if (!req) return;
    if (req->method == "chat.send" || req->method == "chat.resend") {
      if (draining_.load()) {
        TryWrite(conn, ErrorResponse(req->id, kCodeFailure, std::string(kDrainingText)));
        return;
      }
      bool queued = conn->exec().TryPush([this, conn, r = *req] {
        if (draining_.load()) {
          Write(conn, ErrorResponse(r.id, kCodeFailure, std::string(kDrainingText)));
          return;
        }
        chatEntry(conn, r);
      });
      if (!queued) TryWrite(conn, ErrorResponse(req->id, kCodeFailure, std::string(kBusyText)));
      return;
    }
    bool queued = conn->exec().TryPush([this, req_ctx, conn, conn_ctx, r = *req] {
      std::optional<Response> resp;
      if (r.method == "chat.steer" || r.method == "chat.retract") {
        resp = chatSteerOrRetract(conn, r);
      } else {
        resp = router_.Dispatch(req_ctx, conn, conn_ctx, r);
      }
      if (resp) Write(conn, *resp);
    });
    if (!queued) TryWrite(conn, ErrorResponse(req->id, kCodeFailure, std::string(kBusyText)));
    return;
  }
  if (head->has_id) {
    auto resp = DecodeResponse(*head);
    if (!resp) return;
    auto id = IDAsInt(resp->id);
    if (!id) return;
    routeConnResponse(conn, *id, std::move(*resp));
    return;
  }
  if (head->method == "tool.output") {
    handleToolOutput(req_ctx, frame);
  } else if (head->method == "job.event" || head->method == "job.heartbeat") {
    handleJobTraffic(req_ctx, conn, *head);
  } else {
    TryWrite(conn, ErrorResponse(nullptr, kCodeInvalidMessage, "invalid message"));
  }
}

void Server::handleJobTraffic(const Context& req_ctx, const ConnPtr& conn, const FrameHead& head) {
  const std::string host = hosts_.NameForConn(conn.get());
  auto n = DecodeNotification(head);
  if (!n) return;
  json::Value params = n->params.value_or(json::Value::object());
  if (!params.is_object()) return;
  if (n->method == "job.event") {
    handleJobEvent(req_ctx, host, params);
  } else {
    handleJobHeartbeat(req_ctx, host, params);
  }
}

void Server::routeConnResponse(const ConnPtr& conn, int64_t id, Response r) {
  std::lock_guard<std::mutex> g(conn->pending_mu);
  auto it = conn->pending.find(id);
  if (it == conn->pending.end()) return;  // nothing asked with that id on this connection
  it->second->response = std::move(r);
  conn->pending.erase(it);
  conn->pending_cv.notify_all();
}

void Server::cleanup(const ConnPtr& conn, const Error& cause) {
  {
    std::lock_guard<std::mutex> g(conns_mu_);
    conns_.erase(conn.get());
  }
  conn->writer().Halt();
  // Requests still waiting for this peer's answers will not get them.
  {
    std::lock_guard<std::mutex> g(conn->pending_mu);
    conn->closed = true;
    for (auto& [_, slot] : conn->pending) slot->gone = true;
    conn->pending.clear();
    conn->pending_cv.notify_all();
  }
  for (const std::string& name : hosts_.RemoveConn(conn.get())) {
    logger_->Info(
        "tool host connection dropped — the host must re-register before sessions pinned to it run again",
        {{"host", name}, {"cause", cause}});
  }
  attach_.Detach(conn.get());
  if (subs_) subs_->RemoveConn(conn.get());
  conn->ws().Close(1000, "bye", writeTimeout());
}

void Server::Write(const ConnPtr& conn, const Response& r) {
  ConnWriter* w = connWriterFor(conn.get());
  if (w == nullptr) return;
  w->Enqueue(EncodeResponse(r));
}

void Server::TryWrite(const ConnPtr& conn, const Response& r) {
  ConnWriter* w = connWriterFor(conn.get());
  if (w == nullptr) return;
  w->TryEnqueue(EncodeResponse(r));
}

Status Server::WriteErr(const ConnPtr& conn, const std::string& frame) {
  ConnWriter* w = connWriterFor(conn.get());
  if (w == nullptr) return Fail(ErrConnGone);
  if (!w->Enqueue(frame)) return Fail(ErrConnUnwritable);
  return Ok();
}

Result<Response> Server::CallPeer(const Context& ctx, const ConnPtr& conn, const std::string& method,
                                  std::optional<json::Value> params) {
  // One counter for every negative id, so host-side requests and "drain" never share one,
  // and neither can meet a tool call's (positive) id.
  const int64_t id = --host_call_next_;
  return CallPeerWithID(ctx, conn, id, method, std::move(params));
}

Result<Response> Server::CallPeerWithID(const Context& ctx, const ConnPtr& conn, int64_t id,
                                        const std::string& method, std::optional<json::Value> params) {
  auto slot = std::make_shared<AnswerSlot>();
  {
    std::lock_guard<std::mutex> g(conn->pending_mu);
    if (conn->closed) return Fail(ErrConnGone);
    if (conn->pending.contains(id)) return Fail(Errorf("request id {} is already waiting on this connection", id));
    conn->pending[id] = slot;
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> g(conn->pending_mu);
    auto it = conn->pending.find(id);
    if (it != conn->pending.end() && it->second == slot) conn->pending.erase(it);
  };
  if (auto st = WriteErr(conn, EncodeRequest(Request{id, method, std::move(params)})); !st) {
    forget();
    return Fail(st.error());
  }
  std::unique_lock<std::mutex> lk(conn->pending_mu);
  auto st = ctx.Wait(lk, conn->pending_cv, [&] { return slot->response.has_value() || slot->gone; });
  if (!st) {
    lk.unlock();
    forget();
    return Fail(st.error());
  }
  if (slot->response) return std::move(*slot->response);
  return Fail(ErrConnGone);
}

void Server::BroadcastNotification(const ServerConn* except, const std::string& method,
                                   std::optional<json::Value> params, bool terminal) {
  std::vector<ConnPtr> targets;
  {
    std::lock_guard<std::mutex> g(conns_mu_);
    for (const auto& [c, conn] : conns_) {
      if (c != except) targets.push_back(conn);
    }
  }
  const std::string frame = EncodeNotification(Notification{method, std::move(params)});
  for (const auto& c : targets) {
    if (terminal) {
      c->writer().EnqueueTerminal(frame);
    } else {
      c->writer().DropEnqueue(frame);
    }
  }
}

void Server::Drain(const Context& ctx) {
  if (draining_.exchange(true)) return;
  auto snapshot = Connections();
  auto [dctx, cancel] = Context::WithTimeout(ctx, drainTimeout());
  std::vector<std::thread> waits;
  waits.reserve(snapshot.size());
  for (const auto& conn : snapshot) {
    // The answer's content is not examined; a failed send counts as finished.
    waits.emplace_back([this, dctx = dctx, conn] { (void)CallPeer(dctx, conn, "drain", std::nullopt); });
  }
  for (auto& t : waits) t.join();
  (void)chat_wg_.Wait(dctx);
  cancel();
}

void Server::CloseAllConnections() {
  std::vector<std::thread> closers;
  for (const auto& conn : Connections()) {
    closers.emplace_back([this, conn] { conn->ws().Close(1000, "bye", writeTimeout()); });
  }
  for (auto& t : closers) t.join();
}

}  // namespace kiv::rpc
