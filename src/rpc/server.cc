#include "rpc/server.h"

#include "base/crypto.h"
#include "base/format.h"
#include <tuple>

#include "rpc/dispatch_catalog.h"
#include "rpc/dispatch_config.h"
#include "rpc/dispatch_memory.h"
#include "rpc/dispatch_prompt.h"
#include "rpc/dispatch_settings.h"
#include "rpc/dispatch_project.h"
#include "rpc/dispatch_credential.h"
#include "rpc/admission.h"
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

// ---- Server ----

namespace {
constexpr int kDefaultMaxPendingUpgrades = 256;
constexpr int kDefaultMaxConnections = 512;
constexpr int kDefaultIOThreads = 2;
constexpr int kDefaultMaxWorkers = 64;
constexpr int kDefaultMaxParkedWorkers = 512;
constexpr std::string_view kTooManyConnections = "too many open connections";
// Wire turns running at once; past it a turn waits for a thread (it holds none while queued).
constexpr size_t kMaxWireTurns = 256;
constexpr auto kWorkerIdleExit = 30s;
constexpr auto kRefusalLogEvery = 5s;
}  // namespace

Server::Server(db::DB* db, agent::Service* agent, std::string token, std::shared_ptr<Logger> logger)
    : db_(db), agent_(agent), token_(std::move(token)), logger_(logger ? std::move(logger) : DefaultLogger()),
      router_(logger_) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  base_ctx_ = ctx;
  cancel_base_ = cancel;
  router_.Install(Family::kToolHost, [this](const Call& c) { return dispatchToolHost(c); });
  router_.Install(Family::kSession, [this](const Call& c) { return dispatchSession(c); });
  router_.Install(Family::kProvider, [this](const Call& c) { return dispatchProvider(c); });
  router_.Install(Family::kPurpose, [this](const Call& c) { return dispatchPurpose(c); });
  router_.Install(Family::kModel, [this](const Call& c) { return dispatchModel(c); });
  router_.Install(Family::kConfig, [this](const Call& c) { return DispatchConfig(*this, c); });
  router_.Install(Family::kCatalog, [this](const Call& c) { return DispatchCatalog(*this, c); });
  router_.Install(Family::kCredential, [this](const Call& c) { return DispatchCredential(*this, c); });
  router_.Install(Family::kPrompt, [this](const Call& c) { return DispatchPrompt(*this, c); });
  router_.Install(Family::kSettings, [this](const Call& c) { return DispatchSettings(*this, c); });
  router_.Install(Family::kTodo, [this](const Call& c) { return DispatchTodo(*this, c); });
  router_.Install(Family::kTool, [this](const Call& c) { return DispatchTool(*this, c); });
  router_.Install(Family::kMemory, [this](const Call& c) { return DispatchMemory(*this, c); });
  router_.Install(Family::kAPILog, [this](const Call& c) { return DispatchAPILog(*this, c); });
  router_.Install(Family::kActivity, [this](const Call& c) { return dispatchActivity(c); });
  router_.Install(Family::kProject, [this](const Call& c) { return DispatchProject(*this, c); });
  router_.Install(Family::kSubscribe, [this](const Call& c) { return DispatchSubscribe(*this, c); });
}

Server::~Server() { Shutdown(); }

std::chrono::nanoseconds Server::writeTimeout() const { return WriteTimeout > 0ns ? WriteTimeout : 10s; }
std::chrono::nanoseconds Server::pingInterval() const { return PingInterval > 0ns ? PingInterval : 15s; }
std::chrono::nanoseconds Server::drainTimeout() const { return DrainTimeout != 0ns ? DrainTimeout : 30s; }
std::chrono::nanoseconds Server::upgradeTimeout() const { return UpgradeTimeout > 0ns ? UpgradeTimeout : 5s; }
std::chrono::nanoseconds Server::hostCallTimeout() const {
  return HostCallTimeout > 0ns ? HostCallTimeout : std::chrono::nanoseconds(2min);
}
int Server::maxPendingUpgrades() const {
  return MaxPendingUpgrades > 0 ? MaxPendingUpgrades : kDefaultMaxPendingUpgrades;
}
int Server::maxConnections() const { return MaxConnections > 0 ? MaxConnections : kDefaultMaxConnections; }

Result<uint16_t> Server::Serve(const std::string& host, uint16_t port, const std::string& cert_pem,
                               const std::string& key_pem) {
  auto l = TlsListener::Bind(host, port, IOThreads > 0 ? IOThreads : kDefaultIOThreads, logger_);
  if (!l) return Fail(Errorf("listen {}:{}: {}", host, port, l.error().message()));
  const uint16_t bound = (*l)->Port();
  if (auto st = ServeListener(std::move(*l), cert_pem, key_pem); !st) return Fail(st.error());
  return bound;
}

Status Server::ServeListener(std::unique_ptr<TlsListener> listener, const std::string& cert_pem,
                             const std::string& key_pem) {
  if (listener_) return Fail(std::string("server already serving"));
  if (shut_down_.load()) return Fail(std::string("server shut down"));
  listener_ = std::move(listener);
  if (auto st = listener_->UseCertificate(cert_pem, key_pem); !st) return st;
  wireSupervision();
  wireSubscriptions();
  admission_ = std::make_unique<Admission>(maxPendingUpgrades(), kRefusalLogEvery, logger_);
  workers_ = std::make_unique<WorkerPool>(MaxWorkers > 0 ? MaxWorkers : kDefaultMaxWorkers, kWorkerIdleExit,
                                          "kiv-work", MaxParkedWorkers > 0 ? MaxParkedWorkers : kDefaultMaxParkedWorkers);
  turn_workers_ = std::make_unique<WorkerPool>(kMaxWireTurns, kWorkerIdleExit, "kiv-turn");
  listener_->Start([this](std::unique_ptr<PendingConn> pending) { accept(std::move(pending)); });
  return Ok();
}

void Server::OnShutdown(std::function<void()> stop) {
  {
    std::lock_guard<std::mutex> g(stops_mu_);
    if (!stops_ran_) {
      stops_.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

void Server::accept(std::unique_ptr<PendingConn> pending) {
  if (shut_down_.load()) return;
  std::shared_ptr<PendingConn> p(std::move(pending));
  // Sockets still in their upgrade do not count here: they cannot keep an honest peer out.
  size_t open;
  {
    std::lock_guard<std::mutex> g(conns_mu_);
    open = conns_.size();
  }
  if (open >= static_cast<size_t>(maxConnections())) {
    admission_->Note(kTooManyConnections);
    return;  // p's socket closes with it
  }
  std::shared_ptr<PendingConn> dropped;  // closed when it goes out of scope, outside every lock
  const uint64_t key = admission_->Admit(p, &dropped);
  if (key == 0) return;
  p->UpgradeAsync(
      [this](std::string_view authorization) {
        upgrade_requests_.fetch_add(1);
        const std::string expected = "Bearer " + token_;
        // A length mismatch is refused at once; equal lengths compare in constant time.
        return authorization.size() == expected.size() && ConstantTimeEqual(authorization, expected);
      },
      upgradeTimeout(),
      [this, key](Result<std::unique_ptr<WsConn>> ws) {
        // Released after the set's entry, outside its lock.
        std::shared_ptr<PendingConn> self = admission_->Release(key);
        if (!ws) {
          if (Is(ws.error(), ErrUpgradeTimedOut)) admission_->Note(Admission::kTimedOut);
          return;
        }
        try {
          upgraded(std::move(*ws));
        } catch (const std::exception& e) {
          logger_->Warn("connection refused: out of resources", {{"err", std::string(e.what())}});
        }
      });
}

void Server::upgraded(std::unique_ptr<WsConn> ws) {
  std::shared_ptr<WsConn> wsp(std::move(ws));
  if (shut_down_.load()) {
    wsp->CloseNow();
    return;
  }
  wsp->SetReadLimit(kMaxMessageBytes);
  auto conn = std::make_shared<ServerConn>(++conn_next_, wsp,
                                           std::make_unique<ConnWriter>(wsp, writeTimeout(), logger_), workers_.get());
  std::tie(conn->req_ctx, conn->cancel_req) = Context::WithCancel(base_ctx_);
  std::tie(conn->conn_ctx, conn->cancel_conn) = Context::WithCancel(conn->req_ctx);
  {
    // Upgrades finish in any order: the cap is checked again as this one joins the table.
    std::unique_lock<std::mutex> g(conns_mu_);
    if (conns_.size() >= static_cast<size_t>(maxConnections())) {
      g.unlock();
      admission_->Note(kTooManyConnections);
      conn->writer().Halt();
      wsp->CloseNow();
      return;
    }
    conns_[conn.get()] = conn;
  }
  {
    std::lock_guard<std::mutex> g(serve_ctx_mu_);
    serve_ctxs_.insert_or_assign(conn.get(), conn->conn_ctx);
  }
  wsp->StartKeepalive(pingInterval());
  readNext(conn);
  // A Shutdown that began after the check above may have missed this connection in its
  // snapshot: it is registered now, so whichever of the two looks second closes it.
  if (shut_down_.load()) wsp->CloseNow();
}

void Server::readNext(const ConnPtr& conn) {
  conn->ws().ReadAsync([this, conn](Result<std::string> msg) {
    if (!msg) {
      // Reading has stopped: no new requests; those queued still run.
      conn->cancel_conn();
      conn->exec().Close();
      {
        std::lock_guard<std::mutex> g(serve_ctx_mu_);
        serve_ctxs_.erase(conn.get());
      }
      cleanup(conn, msg.error());
      conn->cancel_req();
      return;
    }
    const bool read_on = handleFrame(conn->req_ctx, conn, conn->conn_ctx, *msg);
    std::string().swap(*msg);  // a large frame is freed before the next read
    // Otherwise the tool call whose output queue is full reads on once it has emptied it: the
    // peer's writes wait meanwhile, as for any reader slower than its writer.
    if (read_on) readNext(conn);
  });
}

void Server::Shutdown() {
  std::lock_guard<std::mutex> once(shutdown_mu_);
  if (shut_down_.exchange(true)) return;
  if (listener_) listener_->StopAccepting();
  cancel_base_();
  if (admission_) admission_->Close().clear();  // their sockets close; their upgrades fail
  // Turns run under contexts detached from their connections: each is cancelled by name.
  std::vector<CancelFunc> turns;
  {
    std::lock_guard<std::mutex> g(turn_mu_);
    for (const auto& [_, cancel] : turns_) turns.push_back(cancel);
  }
  for (const auto& cancel : turns) cancel();
  for (const auto& c : Connections()) c->ws().CloseNow();
  // The handlers still running or queued on workers finish first (their contexts have ended),
  // while the I/O threads can still carry their last writes and close their connections; then
  // the I/O threads end once every socket's last handler has run.
  if (workers_) workers_->Stop();
  if (listener_) listener_->Stop();
  // Wire turns that outlived the drain hold the store until they return; cancelled above, they
  // end at their next wait.
  (void)chat_wg_.Wait(Context::Background());
  if (turn_workers_) turn_workers_->Stop();
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard<std::mutex> g(stops_mu_);
    stops_ran_ = true;
    stops.swap(stops_);
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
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

std::string Server::peerName(const ConnPtr& conn) const {
  const std::string name = hosts_.NameForConn(conn.get());
  if (!name.empty()) return fmt::format("tool host {}", Quote(name));
  return fmt::format("the peer on connection {}", conn->id());
}

ConnWriter* Server::connWriterFor(const ServerConn* conn) const {
  std::lock_guard<std::mutex> g(conns_mu_);
  auto it = conns_.find(conn);
  return it == conns_.end() ? nullptr : &it->second->writer();
}

bool Server::handleFrame(const Context& req_ctx, const ConnPtr& conn, const Context& conn_ctx,
                         const std::string& frame) {
  auto head = DecodeHead(frame);
  if (!head) {
    TryWrite(conn, ErrorResponse(nullptr, kCodeParseError, "parse error"));
    return true;
  }
  if (head->has_id && head->has_method) {
    auto req = DecodeRequest(*head);
    if (!req) return true;
    if (req->method == "chat.send" || req->method == "chat.resend") {
      if (draining_.load()) {
        TryWrite(conn, ErrorResponse(req->id, kCodeFailure, std::string(kDrainingText)));
        return true;
      }
      const ID id = req->id;
      bool queued = conn->exec().TryPush([this, conn, r = std::move(*req)] {
        if (draining_.load()) {
          Write(conn, ErrorResponse(r.id, kCodeFailure, std::string(kDrainingText)));
          return;
        }
        chatEntry(conn, r);
      });
      if (!queued) TryWrite(conn, ErrorResponse(id, kCodeFailure, std::string(kBusyText)));
      return true;
    }
    const ID id = req->id;
    bool queued = conn->exec().TryPush([this, req_ctx, conn, conn_ctx, r = std::move(*req)] {
      std::optional<Response> resp;
      if (r.method == "chat.steer" || r.method == "chat.retract") {
        resp = chatSteerOrRetract(conn, r);
      } else {
        resp = router_.Dispatch(req_ctx, conn, conn_ctx, r);
      }
      if (resp) Write(conn, *resp);
    });
    if (!queued) TryWrite(conn, ErrorResponse(id, kCodeFailure, std::string(kBusyText)));
    return true;
  }
  if (head->has_id) {
    auto resp = DecodeResponse(*head);
    if (!resp) return true;
    auto id = IDAsInt(resp->id);
    if (!id) return true;
    routeConnResponse(conn, *id, std::move(*resp));
    return true;
  }
  if (head->method == "tool.output") return handleToolOutput(conn, *head);
  if (head->method == "job.event" || head->method == "job.heartbeat") {
    handleJobTraffic(req_ctx, conn, *head);
  } else {
    TryWrite(conn, ErrorResponse(nullptr, kCodeInvalidMessage, "invalid message"));
  }
  return true;
}

void Server::handleJobTraffic(const Context& req_ctx, const ConnPtr& conn, FrameHead& head) {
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
  // Not waited for: this runs on the connection's I/O thread.
  conn->ws().CloseAsync(1000, "bye", writeTimeout(), nullptr);
}

void Server::Write(const ConnPtr& conn, const Response& r) {
  ConnWriter* w = connWriterFor(conn.get());
  if (w == nullptr) return;
  w->Enqueue(EncodeResponse(r), true);
}

void Server::TryWrite(const ConnPtr& conn, const Response& r) {
  ConnWriter* w = connWriterFor(conn.get());
  if (w == nullptr) return;
  w->TryEnqueue(EncodeResponse(r));
}

Status Server::WriteErr(const ConnPtr& conn, const std::string& frame, bool awaited) {
  ConnWriter* w = connWriterFor(conn.get());
  if (w == nullptr) return Fail(ErrConnGone);
  if (!w->Enqueue(frame, awaited)) return Fail(ErrConnUnwritable);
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
  auto slot = startPeerCall(conn, id, method, std::move(params));
  if (!slot) return Fail(slot.error());
  return awaitPeerCall(ctx, conn, id, *slot);
}

Result<std::shared_ptr<AnswerSlot>> Server::startPeerCall(const ConnPtr& conn, int64_t id, const std::string& method,
                                                          std::optional<json::Value> params) {
  auto slot = std::make_shared<AnswerSlot>();
  {
    std::lock_guard<std::mutex> g(conn->pending_mu);
    if (conn->closed) return Fail(ErrConnGone);
    if (conn->pending.contains(id)) return Fail(Errorf("request id {} is already waiting on this connection", id));
    conn->pending[id] = slot;
  }
  if (auto st = WriteErr(conn, EncodeRequest(Request{id, method, std::move(params)}), true); !st) {
    std::lock_guard<std::mutex> g(conn->pending_mu);
    auto it = conn->pending.find(id);
    if (it != conn->pending.end() && it->second == slot) conn->pending.erase(it);
    return Fail(st.error());
  }
  return slot;
}

Result<Response> Server::awaitPeerCall(const Context& ctx, const ConnPtr& conn, int64_t id,
                                       const std::shared_ptr<AnswerSlot>& slot) {
  // Waiting on a peer, the request gives its worker to someone else's request.
  ParkScope park;
  std::unique_lock<std::mutex> lk(conn->pending_mu);
  auto st = ctx.Wait(lk, conn->pending_cv, [&] { return slot->response.has_value() || slot->gone; });
  if (!st) {
    auto it = conn->pending.find(id);
    if (it != conn->pending.end() && it->second == slot) conn->pending.erase(it);
    return Fail(st.error());
  }
  if (slot->response) return std::move(*slot->response);
  return Fail(ErrConnGone);
}

void Server::BroadcastNotification(const ServerConn* except, const std::string& method,
                                   std::optional<json::Value> params, bool terminal) {
  broadcastFrame(except, EncodeNotification(Notification{method, std::move(params)}), terminal);
}

void Server::broadcastFrame(const ServerConn* except, const std::string& frame, bool terminal) {
  std::vector<ConnPtr> targets;
  {
    std::lock_guard<std::mutex> g(conns_mu_);
    for (const auto& [c, conn] : conns_) {
      if (c != except) targets.push_back(conn);
    }
  }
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
  // Every peer is asked at once; the answers are then awaited one by one under the one deadline.
  // The answer's content is not examined; a failed send counts as finished.
  std::vector<std::tuple<ConnPtr, int64_t, std::shared_ptr<AnswerSlot>>> asked;
  for (const auto& conn : snapshot) {
    const int64_t id = --host_call_next_;
    if (auto slot = startPeerCall(conn, id, "drain", std::nullopt)) asked.emplace_back(conn, id, *slot);
  }
  for (const auto& [conn, id, slot] : asked) (void)awaitPeerCall(dctx, conn, id, slot);
  (void)chat_wg_.Wait(dctx);
  cancel();
}

void Server::CloseAllConnections() {
  auto conns = Connections();
  // What is already queued goes out first: a turn that ended during the drain has its answer
  // queued, and the close must not overtake it.
  const auto flush_by = std::chrono::steady_clock::now() + writeTimeout();
  for (const auto& conn : conns) {
    if (ConnWriter* w = connWriterFor(conn.get())) (void)w->WaitFlushed(flush_by);
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t left = conns.size();
  for (const auto& conn : conns) {
    conn->ws().CloseAsync(1000, "bye", writeTimeout(), [&] {
      std::lock_guard<std::mutex> g(mu);
      if (--left == 0) cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lk(mu);
  cv.wait(lk, [&] { return left == 0; });
}

}  // namespace kiv::rpc
