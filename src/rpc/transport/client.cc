#include "rpc/transport/client.h"

#include <algorithm>
#include <system_error>

#include "base/format.h"
#include "rpc/transport/connwrite.h"
#include "rpc/transport/wsconn.h"

namespace kiv::rpc {

using namespace std::chrono_literals;

namespace {

// Requests through which the server acts as the user on this machine; only a connection that
// pinned the server's certificate serves them.
bool ActsAsUser(std::string_view method) {
  return method == "tool.run" || method.starts_with("job.") || method == "file.read" ||
         method.starts_with("workspace.") || method == "skills.scan" || method.starts_with("project.context.");
}

}  // namespace

Result<std::unique_ptr<Client>> Client::Dial(const Context& ctx, const std::string& url, const std::string& token,
                                             const std::string& fingerprint) {
  DialOptions opts;
  opts.url = url;
  opts.fingerprint = fingerprint;
  if (!token.empty()) opts.headers.emplace_back("Authorization", "Bearer " + token);
  auto ws = DialWs(ctx, opts);
  if (!ws) return Fail(ws.error());
  (*ws)->SetReadLimit(kMaxMessageBytes);
  (*ws)->StartKeepalive(kPingInterval);
  std::unique_ptr<Client> c(new Client(std::move(*ws), !fingerprint.empty()));
  c->OnRequest("drain", [raw = c.get()](const Context& ctx, const json::Value&) -> Result<json::Value> {
    if (auto st = raw->WaitIdle(ctx); !st) return Fail(st.error());
    return json::Value("ok");
  });
  c->reader_ = std::thread([raw = c.get()] { raw->readLoop(); });
  return c;
}

std::unique_ptr<Client> Client::Unconnected(Error why) {
  std::unique_ptr<Client> c(new Client(nullptr, false));
  {
    std::lock_guard<std::mutex> g(c->mu_);
    c->read_err_ = std::move(why);
  }
  c->closed_ = true;
  c->cancel_conn_();
  return c;
}

Client::Client(std::unique_ptr<WsConn> ws, bool pinned) : ws_(std::move(ws)), pinned_(pinned) {
  // The writer does not own the connection: ~Client ends it before the connection goes.
  if (ws_) {
    writer_ = std::make_unique<ConnWriter>(std::shared_ptr<WsConn>(std::shared_ptr<WsConn>(), ws_.get()),
                                           kWriteTimeout, nullptr);
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  conn_ctx_ = ctx;
  cancel_conn_ = cancel;
}

Client::~Client() {
  Close();
  if (!ws_) return;  // never connected: no thread, no socket
  ws_->CloseNow();
  if (reader_.joinable()) reader_.join();
  std::vector<RequestThread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    threads.swap(request_threads_);
  }
  for (auto& t : threads) t.thread.join();
  // A write still under way ends with the socket; its completion runs while the connection
  // stops its I/O thread, before ws_ is gone.
  writer_->Halt();
}

void Client::Close() {
  if (closed_.exchange(true)) return;
  // What was queued before the close leaves before the closing handshake.
  (void)writer_->WaitFlushed(std::chrono::steady_clock::now() + kWriteTimeout);
  ws_->Close(1000, "bye", kWriteTimeout);
}

std::optional<Error> Client::Err() const {
  std::lock_guard<std::mutex> g(mu_);
  return read_err_;
}

void Client::SetTrafficHook(std::function<void(const TrafficEvent&)> hook) {
  std::lock_guard<std::mutex> g(mu_);
  traffic_ = std::move(hook);
}

void Client::emit(const TrafficEvent& ev) {
  std::function<void(const TrafficEvent&)> hook;
  {
    std::lock_guard<std::mutex> g(mu_);
    hook = traffic_;
  }
  if (hook) hook(ev);
}

void Client::emitDone(const Traffic& t, int64_t answer_bytes) {
  emit(TrafficEvent{t.id, t.out, t.method, t.req_bytes, t.req_bytes + answer_bytes,
                    std::chrono::steady_clock::now() - t.start, true, false});
}

Status Client::writeFrame(std::string frame, const Context& ctx, bool awaited) {
  // A caller whose context ends while its frame waits for room drops the frame; a frame once
  // queued is written whole (bounded by the write timeout), because a frame cut short would break
  // the connection for every other call on it.
  if (auto st = ctx.Err(); !st) return st;
  if (!writer_) return Fail(Err().value_or(Error("not connected")));
  return writer_->Enqueue(std::move(frame), ctx, awaited);
}

bool Client::startReadLocked() {
  if (read_pending_ || read_over_ || inbox_bytes_ >= kReadAheadBytes || inbox_.size() >= kReadAheadFrames) {
    return false;
  }
  read_pending_ = true;
  return true;
}

void Client::issueRead() {
  ws_->ReadAsync([this](Result<std::string> frame) { onFrame(std::move(frame)); });
}

void Client::onFrame(Result<std::string> frame) {
  std::unique_lock<std::mutex> lk(inbox_mu_);
  read_pending_ = false;
  if (!frame) {
    // The last thing this callback does: ~Client may go on once the loop has seen it.
    read_over_ = true;
    inbox_.push_back(Inbound{std::move(frame), std::nullopt});
    inbox_cv_.notify_all();
    return;
  }
  const size_t bytes = frame->size();
  std::optional<FrameHead> head;
  if (loop_idle_ && inbox_.empty()) {
    // Nothing is ahead of this frame (only this thread adds to the inbox, and the loop has
    // handled all it was given): an answer may go to its caller from here, in order, without
    // waking the loop. Anything else goes to the loop with its head decoded.
    lk.unlock();
    auto decoded = DecodeHead(*frame);
    if (decoded && decoded->has_id && !decoded->has_method &&
        deliverResponse(*decoded, static_cast<int64_t>(bytes), true)) {
      lk.lock();
      const bool start = startReadLocked();
      lk.unlock();
      if (start) issueRead();
      return;
    }
    if (decoded) head = std::move(*decoded);
    lk.lock();
  }
  inbox_bytes_ += bytes;
  inbox_.push_back(Inbound{std::move(frame), std::move(head)});
  const bool start = startReadLocked();
  lk.unlock();
  // Outside the lock, so that the loop does not wake only to wait for it. The client outlives
  // this: it ends only once the loop has seen the failure that ends reading.
  inbox_cv_.notify_all();
  if (start) issueRead();
}

Client::Inbound Client::nextFrame(size_t done_bytes) {
  std::unique_lock<std::mutex> lk(inbox_mu_);
  inbox_bytes_ -= done_bytes;
  loop_idle_ = true;
  if (startReadLocked()) {
    lk.unlock();
    issueRead();
    lk.lock();
  }
  inbox_cv_.wait(lk, [&] { return !inbox_.empty(); });
  loop_idle_ = false;
  Inbound in = std::move(inbox_.front());
  inbox_.pop_front();
  return in;
}

void Client::readLoop() {
  size_t done_bytes = 0;
  for (;;) {
    Inbound in = nextFrame(done_bytes);
    auto& msg = in.frame;
    done_bytes = msg ? msg->size() : 0;
    if (!msg) {
      // The connection's context ends before anyone can see the failure, so a caller that saw a
      // call fail or read Err() also finds DoneContext() ended.
      cancel_conn_();
      std::vector<std::shared_ptr<PendingCall>> dropped;
      std::vector<Traffic> dropped_traffic;
      {
        std::lock_guard<std::mutex> g(mu_);
        // A write the server took nothing of closed the socket: that, not the read it cut, is why.
        read_err_ = writer_->Failure().value_or(msg.error());
        for (auto& [_, p] : pending_) {
          dropped.push_back(p);
          if (p->traffic) dropped_traffic.push_back(*p->traffic);
        }
        pending_.clear();
      }
      // The traffic hook hears of every dropped call before its caller wakes.
      for (const auto& t : dropped_traffic) emitDone(t, 0);
      {
        std::lock_guard<std::mutex> g(mu_);
        for (const auto& p : dropped) p->closed = true;
      }
      for (const auto& p : dropped) p->cv.notify_all();
      return;
    }
    const int64_t frame_bytes = static_cast<int64_t>(msg->size());
    auto head = in.head ? Result<FrameHead>(std::move(*in.head)) : DecodeHead(*msg);
    if (!head) continue;
    if (head->has_id || !head->has_method) {
      if (head->has_method) {
        auto req = DecodeRequest(*head);
        if (!req) continue;
        auto id = IDAsInt(req->id);
        const int64_t iid = id ? *id : 0;
        Traffic t{iid, false, req->method, frame_bytes, std::chrono::steady_clock::now()};
        {
          std::lock_guard<std::mutex> g(mu_);
          in_meta_[iid] = t;
        }
        emit(TrafficEvent{iid, false, req->method, frame_bytes, frame_bytes, 0ns, false, false});
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::unique_lock<std::mutex> g(mu_);
        // Join the request threads that have ended, then start this one.
        for (auto it = request_threads_.begin(); it != request_threads_.end();) {
          if (it->finished->load()) {
            it->thread.join();
            it = request_threads_.erase(it);
          } else {
            ++it;
          }
        }
        const bool full = request_threads_.size() >= kMaxServedRequests;
        if (full && waiting_requests_.size() >= kMaxQueuedRequests) {
          // A server cannot make this process hold a thread, nor a place in line, per request
          // it sends.
          in_meta_.erase(iid);
          g.unlock();
          (void)writeFrame(EncodeResponse(ErrorResponse(
                               req->id, kCodeFailure,
                               fmt::format("client busy: {} server requests run and {} wait; try again once some end",
                                           kMaxServedRequests, kMaxQueuedRequests))),
                           conn_ctx_);
          continue;
        }
        // Made here, on the reader, so that a cancel read right after the request finds it.
        // A second run under an id already running keeps the connection's context only.
        Context req_ctx = conn_ctx_;
        const bool cancellable = req->method == "tool.run" && !tool_runs_.contains(iid);
        if (cancellable) {
          auto [c, cancel] = Context::WithCancel(conn_ctx_);
          req_ctx = c;
          tool_runs_[iid] = cancel;
        }
        ServedRequest served{*req, iid, req_ctx, cancellable, std::chrono::steady_clock::now()};
        if (full) {
          // Every thread is busy: the first to end serves it (none ends without looking).
          waiting_requests_.push_back(std::move(served));
          continue;
        }
        try {
          request_threads_.push_back(RequestThread{
              std::thread([this, r = std::move(served), finished]() mutable { serveRequests(std::move(r), finished); }),
              finished});
        } catch (const std::system_error&) {
          in_meta_.erase(iid);
          CancelFunc unused;
          if (cancellable) unused = std::move(tool_runs_.extract(iid).mapped());
          g.unlock();
          unused();
          (void)writeFrame(EncodeResponse(ErrorResponse(req->id, kCodeFailure, "client busy: out of threads")),
                           conn_ctx_);
        }
        continue;
      }
      (void)deliverResponse(*head, frame_bytes, false);
      continue;
    }
    auto n = DecodeNotification(*head);
    if (!n) continue;
    emit(TrafficEvent{0, false, n->method, frame_bytes, frame_bytes, 0ns, true, true});
    if (n->method == "tool.cancel") cancelToolRun(*n);
    std::vector<NotificationHandler> copy;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (auto it = handlers_.find(n->method); it != handlers_.end()) {
        for (const auto& [_, h] : it->second) copy.push_back(h);
      }
    }
    for (const auto& h : copy) h(*n);
  }
}

bool Client::deliverResponse(FrameHead& head, int64_t frame_bytes, bool from_io_thread) {
  if (from_io_thread) {
    std::lock_guard<std::mutex> g(mu_);
    if (traffic_) return false;
  }
  auto resp = DecodeResponse(head);
  if (!resp) return true;
  auto id = IDAsInt(resp->id);
  if (!id) return true;
  std::shared_ptr<PendingCall> call;
  std::optional<Traffic> traffic;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) return true;  // nobody waits for this id
    call = it->second;
    traffic = call->traffic;
    pending_.erase(it);
  }
  if (traffic) emitDone(*traffic, frame_bytes);
  {
    std::lock_guard<std::mutex> g(mu_);
    call->response = std::move(*resp);
    call->answer_bytes = frame_bytes;
  }
  // Outside the lock, so that the caller does not wake only to wait for it.
  call->cv.notify_all();
  return true;
}

void Client::cancelToolRun(const Notification& n) {
  if (!n.params || !n.params->is_object()) return;
  auto it = n.params->find("call_id");
  if (it == n.params->end() || !it->is_number_integer()) return;
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto run = tool_runs_.find(it->get<int64_t>());
    if (run == tool_runs_.end()) return;  // already answered, or never asked here
    cancel = run->second;
  }
  cancel();
}

void Client::serveRequests(ServedRequest r, const std::shared_ptr<std::atomic<bool>>& finished) {
  for (bool queued = false;; queued = true) {
    std::optional<std::string> refusal;
    const auto waited = std::chrono::steady_clock::now() - r.at;
    if (queued && waited > kQueuedRequestWait) {
      refusal = fmt::format("client busy: the request waited {} min for one of the {} server requests running to end",
                            std::chrono::duration_cast<std::chrono::minutes>(waited).count(), kMaxServedRequests);
    } else if (queued && r.ctx.Done()) {
      // Cancelled (or its connection gone) while it waited: nothing of it is started.
      refusal = "the request was cancelled before it started";
    }
    serveRequest(std::move(r.req), r.id, r.ctx, r.cancellable, std::move(refusal));
    std::lock_guard<std::mutex> g(mu_);
    if (waiting_requests_.empty()) {
      // Under mu_, so the read loop never queues behind a thread that has stopped looking.
      finished->store(true);
      return;
    }
    r = std::move(waiting_requests_.front());
    waiting_requests_.pop_front();
  }
}

void Client::serveRequest(Request req, int64_t id, const Context& ctx, bool cancellable,
                          std::optional<std::string> refusal) {
  RequestHandler handler;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = requests_.find(req.method); it != requests_.end()) handler = it->second;
  }
  if (!pinned_ && ActsAsUser(req.method)) handler = nullptr;
  const bool counts = req.method != "drain";
  if (counts) busy_.fetch_add(1);
  Response resp;
  if (refusal) {
    resp = ErrorResponse(req.id, kCodeFailure, *refusal);
  } else if (!handler) {
    resp = ErrorResponse(req.id, kCodeMethodNotFound, "method not implemented on this client: " + req.method);
  } else {
    auto out = handler(ctx, req.params.value_or(json::Value()));
    resp = out ? ResultResponse(req.id, std::move(*out)) : ErrorResponse(req.id, kCodeFailure, out.error().message());
  }
  if (cancellable) {
    CancelFunc done;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (auto node = tool_runs_.extract(id)) done = std::move(node.mapped());
    }
    done();
  }
  std::string frame = EncodeResponse(resp);
  const auto frame_bytes = static_cast<int64_t>(frame.size());
  (void)writeFrame(std::move(frame), conn_ctx_, true);
  if (counts) busy_.fetch_sub(1);
  std::optional<Traffic> t;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = in_meta_.find(id); it != in_meta_.end()) {
      t = it->second;
      in_meta_.erase(it);
    }
  }
  if (t) emitDone(*t, frame_bytes);
}

void Client::SetCallBound(std::chrono::nanoseconds bound, std::string server) {
  std::lock_guard<std::mutex> g(mu_);
  call_bound_ = bound;
  call_bound_server_ = std::move(server);
}

Status Client::Call(const Context& ctx, const std::string& method, std::optional<json::Value> params,
                    json::Value* result) {
  return boundedCall(ctx, method, std::move(params), result, false);
}

Status Client::StreamingCall(const Context& ctx, const std::string& method, std::optional<json::Value> params,
                             json::Value* result) {
  return boundedCall(ctx, method, std::move(params), result, true);
}

bool Client::CallInFlight(std::string_view prefix) const {
  std::lock_guard g(in_flight_mu_);
  auto it = in_flight_.lower_bound(std::string(prefix));
  return it != in_flight_.end() && it->starts_with(prefix);
}

Status Client::boundedCall(const Context& ctx, const std::string& method, std::optional<json::Value> params,
                    json::Value* result, bool streaming) {
  {
    std::lock_guard g(in_flight_mu_);
    in_flight_.insert(method);
  }
  struct Done {
    Client* c;
    const std::string& method;
    ~Done() {
      std::lock_guard g(c->in_flight_mu_);
      if (auto it = c->in_flight_.find(method); it != c->in_flight_.end()) c->in_flight_.erase(it);
    }
  } done{this, method};
  std::chrono::nanoseconds bound;
  std::string server;
  {
    std::lock_guard<std::mutex> g(mu_);
    bound = call_bound_;
    server = call_bound_server_;
  }
  if (streaming || bound <= 0ns) return callOnce(ctx, method, std::move(params), result);
  auto [bctx, cancel] = Context::WithTimeout(ctx, bound);
  Status st = callOnce(bctx, method, std::move(params), result);
  const bool ran_out = !st && bctx.Done() && !ctx.Done();
  cancel();
  if (ran_out) {
    return Fail(WrapText(fmt::format("{}: no answer from the server at {} within {}", method, server,
                                     DurationText(bound)),
                         st.error()));
  }
  return st;
}

Status Client::callOnce(const Context& ctx, const std::string& method, std::optional<json::Value> params,
                        json::Value* result) {
  auto call = std::make_shared<PendingCall>();
  int64_t id;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Writes are queued, so a dead connection is not found by writing: no answer can come once
    // the read loop has ended.
    if (read_err_) return Fail(*read_err_);
    id = ++next_id_;
    pending_[id] = call;
  }
  std::string frame = EncodeRequest(Request{id, method, std::move(params)});
  Traffic t{id, true, method, static_cast<int64_t>(frame.size()), std::chrono::steady_clock::now()};
  emit(TrafficEvent{id, true, method, t.req_bytes, t.req_bytes, 0ns, false, false});
  {
    std::lock_guard<std::mutex> g(mu_);
    call->traffic = t;
  }
  if (auto st = writeFrame(std::move(frame), ctx, true); !st) {
    {
      std::lock_guard<std::mutex> g(mu_);
      pending_.erase(id);
      call->traffic.reset();
    }
    emitDone(t, 0);
    return st;
  }
  std::unique_lock<std::mutex> lk(mu_);
  auto st = ctx.Wait(lk, call->cv, [&] { return call->response.has_value() || call->closed; });
  if (!st) {
    bool was_pending = pending_.erase(id) > 0;
    lk.unlock();
    if (was_pending) emitDone(t, 0);
    return st;
  }
  if (!call->response) return Fail(std::string("connection closed while waiting for response"));
  Response resp = std::move(*call->response);
  lk.unlock();
  if (resp.error) return Fail(RPCErrorAsError(*resp.error));
  if (result) *result = resp.result.value_or(json::Value());
  return Ok();
}

void Client::Notify(const std::string& method, std::optional<json::Value> params) {
  std::string frame = EncodeNotification(Notification{method, std::move(params)});
  const auto n = static_cast<int64_t>(frame.size());
  (void)writeFrame(std::move(frame), conn_ctx_);
  emit(TrafficEvent{0, true, method, n, n, 0ns, true, true});
}

std::function<void()> Client::Subscribe(const std::string& method, NotificationHandler handler) {
  uint64_t key;
  {
    std::lock_guard<std::mutex> g(mu_);
    key = ++next_sub_;
    handlers_[method][key] = std::move(handler);
  }
  return [this, method, key] {
    std::lock_guard<std::mutex> g(mu_);
    auto it = handlers_.find(method);
    if (it == handlers_.end()) return;
    it->second.erase(key);
    if (it->second.empty()) handlers_.erase(it);
  };
}

void Client::OnRequest(const std::string& method, RequestHandler handler) {
  std::lock_guard<std::mutex> g(mu_);
  requests_[method] = std::move(handler);
}

Status Client::WaitIdle(const Context& ctx) {
  for (;;) {
    if (busy_.load() == 0) return Ok();
    if (auto st = ctx.Sleep(20ms); !st) return st;
  }
}

}  // namespace kiv::rpc
