#include "rpc/transport/conn_server.h"

#include <tuple>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/heap.h"
#include "rpc/transport/admission.h"
#include "rpc/transport/msgbudget.h"
#include "rpc/transport/read_gate.h"
#include "rpc/transport/wsconn.h"

namespace kiv::rpc {

using namespace std::chrono_literals;

namespace {
constexpr int kDefaultMaxPendingUpgrades = 256;
constexpr int kDefaultMaxConnections = 512;
constexpr int kDefaultMaxWorkers = 64;
constexpr int kDefaultMaxParkedWorkers = 512;
constexpr int kDefaultFrameReaders = 4;
constexpr size_t kDefaultMaxUnfinishedBytes = 256u << 20;
constexpr size_t kDefaultMaxReadingBytes = 128u << 20;
constexpr size_t kDefaultMaxMessageValues = 1u << 20;
constexpr auto kDefaultMessageTimeout = 30s;
constexpr std::string_view kTooManyConnections = "too many open connections";
constexpr auto kWorkerIdleExit = 30s;
constexpr auto kRefusalLogEvery = 5s;
constexpr auto kFullCloseTimeout = 1s;
}  // namespace

ConnServer::ConnServer(std::string token, std::shared_ptr<Logger> logger)
    : token_(std::move(token)), logger_(logger ? std::move(logger) : DefaultLogger()), router_(logger_) {
  std::tie(base_ctx_, cancel_base_) = Context::WithCancel(Context::Background());
}

ConnServer::~ConnServer() { Shutdown(); }

std::chrono::nanoseconds ConnServer::writeTimeout() const { return WriteTimeout > 0ns ? WriteTimeout : 10s; }
std::chrono::nanoseconds ConnServer::pingInterval() const { return PingInterval > 0ns ? PingInterval : 15s; }
std::chrono::nanoseconds ConnServer::closeTimeout() const { return CloseTimeout > 0ns ? CloseTimeout : 5s; }
std::chrono::nanoseconds ConnServer::drainTimeout() const { return DrainTimeout != 0ns ? DrainTimeout : 30s; }
std::chrono::nanoseconds ConnServer::upgradeTimeout() const { return UpgradeTimeout > 0ns ? UpgradeTimeout : 5s; }
int ConnServer::maxPendingUpgrades() const {
  return MaxPendingUpgrades > 0 ? MaxPendingUpgrades : kDefaultMaxPendingUpgrades;
}
int ConnServer::maxConnections() const { return MaxConnections > 0 ? MaxConnections : kDefaultMaxConnections; }
size_t ConnServer::maxMessageValues() const {
  return MaxMessageValues > 0 ? MaxMessageValues : kDefaultMaxMessageValues;
}

Result<std::unique_ptr<TlsListener>> ConnServer::Bind(const std::string& host, uint16_t port) const {
  auto l = TlsListener::Bind(host, port, IOThreads > 0 ? IOThreads : kDefaultIOThreads, logger_);
  if (!l) return Fail(Errorf("listen {}:{}: {}", host, port, l.error().message()));
  return l;
}

Status ConnServer::TakeListener(std::unique_ptr<TlsListener> listener, const std::string& cert_pem,
                                const std::string& key_pem) {
  if (listener_) return Fail(std::string("server already serving"));
  if (shut_down_.load()) return Fail(std::string("server shut down"));
  listener_ = std::move(listener);
  return listener_->UseCertificate(cert_pem, key_pem);
}

void ConnServer::Start() {
  admission_ = std::make_unique<Admission>(maxPendingUpgrades(), kRefusalLogEvery, logger_);
  workers_ = std::make_unique<WorkerPool>(MaxWorkers > 0 ? MaxWorkers : kDefaultMaxWorkers, kWorkerIdleExit,
                                          "kiv-work", MaxParkedWorkers > 0 ? MaxParkedWorkers : kDefaultMaxParkedWorkers);
  readers_ = std::make_unique<WorkerPool>(FrameReaders > 0 ? FrameReaders : kDefaultFrameReaders, kWorkerIdleExit,
                                          "kiv-read");
  gate_ = std::make_unique<ReadGate>(MaxReadingBytes > 0 ? MaxReadingBytes : kDefaultMaxReadingBytes);
  budget_ = std::make_shared<MessageBudget>(MaxUnfinishedBytes > 0 ? MaxUnfinishedBytes : kDefaultMaxUnfinishedBytes,
                                            kRefusalLogEvery, logger_);
  listener_->Start([this](std::unique_ptr<PendingConn> pending) { accept(std::move(pending)); });
}

void ConnServer::accept(std::unique_ptr<PendingConn> pending) {
  if (shut_down_.load()) return;
  std::shared_ptr<PendingConn> p(std::move(pending));
  std::shared_ptr<PendingConn> dropped;  // closed when it goes out of scope, outside every lock
  const uint64_t key = admission_->Admit(p, &dropped);
  if (key == 0) return;
  p->UpgradeAsync(
      [this](std::string_view authorization) -> std::optional<UpgradeRefusal> {
        upgrade_requests_.fetch_add(1);
        const std::string expected = "Bearer " + token_;
        // A length mismatch is refused at once; equal lengths compare in constant time.
        if (authorization.size() != expected.size() || !ConstantTimeEqual(authorization, expected)) {
          return UpgradeRefusal{401, "unauthorized"};
        }
        // A full server says so, for the dialling client to show (a socket still in its upgrade
        // does not count: it cannot keep an honest peer out).
        if (Connections().size() >= static_cast<size_t>(maxConnections())) {
          admission_->Note(kTooManyConnections);
          return UpgradeRefusal{503, fullText()};
        }
        return std::nullopt;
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

void ConnServer::upgraded(std::unique_ptr<WsConn> ws) {
  std::shared_ptr<WsConn> wsp(std::move(ws));
  if (shut_down_.load()) {
    wsp->CloseNow();
    return;
  }
  wsp->SetReadLimit(kMaxMessageBytes);
  wsp->SetMessageBounds(MessageTimeout > 0ns ? MessageTimeout : std::chrono::nanoseconds(kDefaultMessageTimeout),
                        budget_);
  wsp->SetCloseTimeout(closeTimeout());
  auto conn = std::make_shared<ServerConn>(++conn_next_, wsp,
                                           std::make_unique<ConnWriter>(wsp, writeTimeout(), logger_), workers_.get());
  std::tie(conn->req_ctx, conn->cancel_req) = Context::WithCancel(base_ctx_);
  std::tie(conn->conn_ctx, conn->cancel_conn) = Context::WithCancel(conn->req_ctx);
  // A peer cut for not reading gets nothing more: its requests stop, once, rather than each
  // building an answer that cannot be sent.
  conn->writer().OnEnd([weak = std::weak_ptr<ServerConn>(conn)] {
    if (auto c = weak.lock()) c->cancel_req();
  });
  {
    // Upgrades finish in any order: the cap is checked again as this one joins the table.
    std::unique_lock<std::mutex> g(conns_mu_);
    if (conns_.size() >= static_cast<size_t>(maxConnections())) {
      g.unlock();
      admission_->Note(kTooManyConnections);
      conn->writer().Halt();
      // 1013: try again later.
      wsp->CloseAsync(1013, fullText(), kFullCloseTimeout, nullptr);
      return;
    }
    conns_[conn.get()] = conn;
  }
  {
    std::lock_guard<std::mutex> g(serve_ctx_mu_);
    serve_ctxs_.insert_or_assign(conn.get(), conn->conn_ctx);
  }
  wsp->StartKeepalive(pingInterval());
  ResumeReading(conn);
  // A Shutdown that began after the check above may have missed this connection in its
  // snapshot: it is registered now, so whichever of the two looks second closes it.
  if (shut_down_.load()) wsp->CloseNow();
}

std::string ConnServer::fullText() const {
  return fmt::format("the server is at its {}-connection limit; try again once a client disconnects",
                     maxConnections());
}

void ConnServer::ResumeReading(const ConnPtr& conn) {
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
    if (msg->size() > kInlineFrameBytes) {
      // A large message is read on a frame reader, this connection's reading paused meanwhile;
      // one that builds a large tree waits its turn at the gate first.
      auto frame = std::make_shared<std::string>(std::move(*msg));
      if (readers_->Post([this, conn, frame] { readLarge(conn, frame); })) return;
      *msg = std::move(*frame);
    }
    serveFrame(conn, std::move(*msg), nullptr);
  });
}

void ConnServer::readLarge(const ConnPtr& conn, const std::shared_ptr<std::string>& frame) {
  // An answer one of our calls on this connection waits for passes: the call may be what frees
  // the gate. Anything else that builds a large tree waits its turn there.
  bool passes = frame->size() < kReleaseHeapAfterBytes;
  if (!passes) {
    const RawHead h = WalkHead(*frame);
    if (h.id && !h.method) {
      auto id = json::Parse(*h.id, json::Limits{64, 1, 1});
      passes = id && id->is_number_integer() && awaited(conn, id->get<int64_t>());
    }
  }
  if (passes) return serveFrame(conn, std::move(*frame), nullptr);
  gate_->Enter(frame->size(), [this, conn, frame](ReadGate::Ticket ticket) {
    if (readers_->Post([this, conn, frame, ticket] { serveFrame(conn, std::move(*frame), ticket); })) return;
    serveFrame(conn, std::move(*frame), std::move(ticket));
  });
}

void ConnServer::serveFrame(const ConnPtr& conn, std::string frame, ReadGate::Ticket ticket) {
  if (frame.size() >= kReleaseHeapAfterBytes) {
    // The text and the tree of a large message are freed on different threads in either order
    // (this reader, the request's worker): the heap's free memory goes back to the system when
    // the last of them goes, then the gate's bytes. A text held in its own size may sit in the
    // heap rather than a mapping of its own, once the allocator has raised its mapping threshold.
    ticket = ReadGate::Ticket(static_cast<void*>(nullptr), [held = std::move(ticket)](void*) { ReleaseFreeHeap(); });
  }
  const bool read_on = handleFrame(conn->req_ctx, conn, conn->conn_ctx, frame, ticket);
  std::string().swap(frame);  // a large frame is freed before the next read
  ticket.reset();
  // Otherwise the application holds the reading (a tool call whose output queue is full) and
  // resumes it once it has room: the peer's writes wait meanwhile, as for any slow reader.
  if (read_on) ResumeReading(conn);
}

void ConnServer::StopAccepting() {
  std::lock_guard<std::mutex> once(shutdown_mu_);
  if (shut_down_.exchange(true)) return;
  if (listener_) listener_->StopAccepting();
  cancel_base_();
  if (admission_) admission_->Close().clear();  // their sockets close; their upgrades fail
}

void ConnServer::Shutdown() {
  StopAccepting();
  std::lock_guard<std::mutex> once(shutdown_mu_);
  if (stopped_) return;
  stopped_ = true;
  for (const auto& c : Connections()) c->ws().CloseNow();
  // Messages being read hand their requests to the workers: they finish first; those waiting
  // at the gate are dropped.
  if (gate_) gate_->Close();
  if (readers_) readers_->Stop();
  // The handlers still running or queued on workers finish first (their contexts have ended),
  // while the I/O threads can still carry their last writes and close their connections; then
  // the I/O threads end once every socket's last handler has run.
  if (workers_) workers_->Stop();
  if (listener_) listener_->Stop();
}

std::vector<ConnPtr> ConnServer::Connections() const {
  std::lock_guard<std::mutex> g(conns_mu_);
  std::vector<ConnPtr> out;
  out.reserve(conns_.size());
  for (const auto& [_, c] : conns_) out.push_back(c);
  return out;
}

std::optional<Context> ConnServer::ServeContext(const ServerConn* conn) const {
  std::lock_guard<std::mutex> g(serve_ctx_mu_);
  auto it = serve_ctxs_.find(conn);
  if (it == serve_ctxs_.end()) return std::nullopt;
  return it->second;
}

ConnWriter* ConnServer::connWriterFor(const ServerConn* conn) const {
  std::lock_guard<std::mutex> g(conns_mu_);
  auto it = conns_.find(conn);
  return it == conns_.end() ? nullptr : &it->second->writer();
}

void ConnServer::Queue(const ConnPtr& conn, const ID& id, std::function<void()> work) {
  if (!conn->exec().TryPush(std::move(work))) TryWrite(conn, ErrorResponse(id, kCodeFailure, std::string(kBusyText)));
}

bool ConnServer::handleFrame(const Context& req_ctx, const ConnPtr& conn, const Context& conn_ctx,
                             const std::string& frame, const ReadGate::Ticket& ticket) {
  auto head = DecodeHead(frame, maxMessageValues());
  if (!head) {
    // Refused unread: the id, when it came before what could not be read, lets the caller match
    // the answer instead of waiting out its call.
    std::string why = "parse error";
    if (Is(head.error(), json::ErrTooMany)) {
      why = fmt::format("parse error: a message may hold at most {} values", maxMessageValues());
    } else if (Is(head.error(), json::ErrTooDeep)) {
      why = fmt::format("parse error: a message may nest at most {} levels", json::kMaxDepth);
    }
    TryWrite(conn, ErrorResponse(RefusedFrameID(frame), kCodeParseError, why));
    return true;
  }
  if (head->has_id && head->has_method) {
    auto req = DecodeRequest(*head);
    if (!req) return true;
    if (app_ != nullptr && app_->TakeRequest(conn, *req)) return true;
    const ID id = req->id;
    // The ticket goes with the request's tree: the gate's bytes are given back once it is freed,
    // and for a large message the tree's many small blocks, which the allocator would keep.
    Queue(conn, id, [this, req_ctx, conn, conn_ctx, r = std::move(*req), held = ticket]() mutable {
      if (auto resp = router_.Dispatch(req_ctx, conn, conn_ctx, r)) Write(conn, *resp);
      r = Request{};
      held.reset();
    });
    return true;
  }
  if (head->has_id) {
    // Neither a result nor an error: an answer with no value to a call of ours waiting on this
    // id, or else a request that names no method, whose caller waits on its id for an answer.
    if (!head->object.contains("result") && !head->object.contains("error")) {
      auto id = IDAsInt(head->id);
      if (!id || !awaited(conn, *id)) {
        TryWrite(conn, ErrorResponse(head->id, kCodeInvalidMessage, "invalid message"));
        return true;
      }
    }
    auto resp = DecodeResponse(*head);
    if (!resp) return true;
    auto id = IDAsInt(resp->id);
    if (!id) return true;
    routeConnResponse(conn, *id, std::move(*resp));
    return true;
  }
  if (app_ != nullptr) {
    if (auto read_on = app_->OnNotification(req_ctx, conn, *head)) return *read_on;
  }
  TryWrite(conn, ErrorResponse(nullptr, kCodeInvalidMessage, "invalid message"));
  return true;
}

bool ConnServer::awaited(const ConnPtr& conn, int64_t id) const {
  std::lock_guard<std::mutex> g(conn->pending_mu);
  return conn->pending.contains(id);
}

void ConnServer::routeConnResponse(const ConnPtr& conn, int64_t id, Response r) {
  std::lock_guard<std::mutex> g(conn->pending_mu);
  auto it = conn->pending.find(id);
  if (it == conn->pending.end()) return;  // nothing asked with that id on this connection
  it->second->response = std::move(r);
  conn->pending.erase(it);
  conn->pending_cv.notify_all();
}

void ConnServer::cleanup(const ConnPtr& conn, const Error& cause) {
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
  if (app_ != nullptr) app_->OnClosed(conn, cause);
  // Not waited for: this runs on the connection's I/O thread.
  conn->ws().CloseAsync(1000, "bye", writeTimeout(), nullptr);
}

void ConnServer::Write(const ConnPtr& conn, const Response& r) {
  ConnWriter* w = connWriterFor(conn.get());
  if (w == nullptr) return;
  w->Enqueue(EncodeResponse(r), true);
}

void ConnServer::TryWrite(const ConnPtr& conn, const Response& r) {
  ConnWriter* w = connWriterFor(conn.get());
  if (w == nullptr) return;
  w->TryEnqueue(EncodeResponse(r));
}

Status ConnServer::WriteErr(const ConnPtr& conn, const std::string& frame, bool awaited) {
  ConnWriter* w = connWriterFor(conn.get());
  if (w == nullptr) return Fail(ErrConnGone);
  if (!w->Enqueue(frame, awaited)) return Fail(ErrConnUnwritable);
  return Ok();
}

bool ConnServer::WriteFrame(const ConnPtr& conn, const std::string& frame) {
  ConnWriter* w = connWriterFor(conn.get());
  if (w == nullptr) return false;
  w->Enqueue(frame);
  return true;
}

Result<Response> ConnServer::CallPeer(const Context& ctx, const ConnPtr& conn, const std::string& method,
                                      std::optional<json::Value> params) {
  // One counter for every negative id, so host-side requests and "drain" never share one,
  // and neither can meet a tool call's (positive) id.
  return CallPeerWithID(ctx, conn, NextPeerCallID(), method, std::move(params));
}

Result<Response> ConnServer::CallPeerWithID(const Context& ctx, const ConnPtr& conn, int64_t id,
                                            const std::string& method, std::optional<json::Value> params) {
  auto slot = StartPeerCall(conn, id, method, std::move(params));
  if (!slot) return Fail(slot.error());
  return AwaitPeerCall(ctx, conn, id, *slot);
}

Result<std::shared_ptr<AnswerSlot>> ConnServer::StartPeerCall(const ConnPtr& conn, int64_t id,
                                                              const std::string& method,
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

Result<Response> ConnServer::AwaitPeerCall(const Context& ctx, const ConnPtr& conn, int64_t id,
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

void ConnServer::BroadcastNotification(const ServerConn* except, const std::string& method,
                                       std::optional<json::Value> params, bool terminal) {
  BroadcastFrame(except, EncodeNotification(Notification{method, std::move(params)}), terminal);
}

void ConnServer::BroadcastFrame(const ServerConn* except, const std::string& frame, bool terminal) {
  std::vector<ConnPtr> targets;
  {
    std::lock_guard<std::mutex> g(conns_mu_);
    for (const auto& [c, conn] : conns_) {
      if (c != except) targets.push_back(conn);
    }
  }
  SendFrameTo(targets, nullptr, frame, terminal);
}

void ConnServer::SendFrameTo(const std::vector<ConnPtr>& targets, const ServerConn* except, const std::string& frame,
                             bool terminal) {
  for (const auto& c : targets) {
    if (c.get() == except) continue;
    if (terminal) {
      c->writer().EnqueueTerminal(frame);
    } else {
      c->writer().DropEnqueue(frame);
    }
  }
}

bool ConnServer::DrainPeers(const Context& ctx) {
  if (draining_.exchange(true)) return false;
  // Every peer is asked at once; the answers are then awaited one by one under the one deadline.
  // A failed send counts as finished.
  std::vector<std::tuple<ConnPtr, int64_t, std::shared_ptr<AnswerSlot>>> asked;
  for (const auto& conn : Connections()) {
    const int64_t id = NextPeerCallID();
    if (auto slot = StartPeerCall(conn, id, "drain", std::nullopt)) asked.emplace_back(conn, id, *slot);
  }
  for (const auto& [conn, id, slot] : asked) (void)AwaitPeerCall(ctx, conn, id, slot);
  return true;
}

void ConnServer::CloseAllConnections() {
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
