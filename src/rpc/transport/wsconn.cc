#include "rpc/transport/wsconn.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <charconv>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/format.h"
#include "base/log.h"
#include "rpc/transport/msgbudget.h"

namespace kiv::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

void NameThread(const char* name) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s", name);
  pthread_setname_np(pthread_self(), buf);
}

// ---- the I/O pool ----

namespace {
thread_local const IoPool* tls_pool = nullptr;  // the pool whose thread this is, if any
}

// A fixed set of threads, each running an io_context of its own. A connection lives on one of
// them (NextContext hands them out in turn), so all its events are handled on one thread: with
// several threads on one context, each event would wake one thread to wait for the next while
// another handles it. Stop lets the threads finish the handlers left (owners close their sockets
// and cancel their timers first, so those are only completions) and joins them. A handler that
// throws is logged and the thread goes on running its context.
class IoPool {
 public:
  IoPool(int threads, const char* name, std::shared_ptr<Logger> logger)
      : logger_(logger ? std::move(logger) : DefaultLogger()) {
    for (int i = 0; i < threads; ++i) {
      auto ioc = std::make_shared<asio::io_context>(1);
      // The context's reactor (its epoll and wake-up descriptors) is made now, by the first timer:
      // made when the first connection lands on this thread, it could fail for want of
      // descriptors in the middle of accepting, and end the accept loop with it.
      { asio::steady_timer make_reactor(*ioc); }
      guards_.push_back(asio::make_work_guard(*ioc));
      iocs_.push_back(std::move(ioc));
    }
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, name, ioc = iocs_[i]] {
        tls_pool = this;
        NameThread(name);
        for (;;) {
          try {
            ioc->run();
            return;
          } catch (const std::exception& e) {
            logger_->Error("I/O handler failed", {{"err", std::string(e.what())}});
          }
        }
      });
    }
  }
  ~IoPool() { Stop(); }
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The first thread's context: the listener's, or a dialled connection's.
  asio::io_context& ioc() { return *iocs_.front(); }
  // The context of the next connection.
  const std::shared_ptr<asio::io_context>& NextContext() {
    return iocs_[next_.fetch_add(1, std::memory_order_relaxed) % iocs_.size()];
  }
  bool OnPoolThread() const { return tls_pool == this; }

  void Stop() {
    std::lock_guard<std::mutex> g(stop_mu_);
    guards_.clear();
    for (auto& t : threads_) {
      if (!t.joinable()) continue;
      // Stopped from one of its own handlers: that thread ends when its handler returns.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
    threads_.clear();
    stopped_.store(true);
    RunLeftovers();
  }

  // Handlers queued on a pool whose threads have ended would never run, and each holds its
  // connection, which holds the I/O context: a cycle nothing frees. Whoever queues work after
  // the stop runs it here (the stop itself runs what was queued before it was seen).
  void RunLeftovers() {
    if (!stopped_.load()) return;
    for (const auto& ioc : iocs_) {
      ioc->restart();
      ioc->poll();
    }
  }

 private:
  std::atomic<bool> stopped_{false};
  std::shared_ptr<Logger> logger_;
  std::vector<std::shared_ptr<asio::io_context>> iocs_;  // fixed after construction
  std::atomic<size_t> next_{0};
  std::mutex stop_mu_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;  // guarded by stop_mu_ once running
  std::vector<std::thread> threads_;  // guarded by stop_mu_ once running
};

namespace {

// A blocking call made on one of the pool's own threads would wait for itself.
void RequireOffPool(const IoPool& pool, const char* what) {
  if (pool.OnPoolThread()) {
    std::fprintf(stderr, "rpc: blocking websocket %s on an I/O thread\n", what);
    std::abort();
  }
}

// An executor of an io_context whose dispatch runs the function at once on whichever thread
// asks, not only on the context's own thread (post still queues it there). A connection's
// strand sits on top of it, so its work still runs one piece at a time: a thread that queues a
// frame while the connection is not busy starts the write itself, and the frame leaves without
// waking the I/O thread and waiting for it. Its completion runs there too when the socket takes
// the bytes at once (see DirectWrites); otherwise on the I/O thread.
template <class Inner>
class CallerRuns {
 public:
  explicit CallerRuns(Inner inner) noexcept : inner_(std::move(inner)) {}

  template <class F>
  void execute(F&& f) const {
    if (asio::query(inner_, asio::execution::blocking) == asio::execution::blocking.never) {
      inner_.execute(std::forward<F>(f));
      return;
    }
    std::decay_t<F> run(std::forward<F>(f));
    run();
  }

  template <class Property>
  auto query(const Property& p) const noexcept -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> CallerRuns<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return CallerRuns<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>>(
        asio::require(inner_, p));
  }

  friend bool operator==(const CallerRuns& a, const CallerRuns& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const CallerRuns& a, const CallerRuns& b) noexcept { return a.inner_ != b.inner_; }

 private:
  Inner inner_;
};

// The executor of one connection's socket, timers and stream: its strand.
auto ConnStrand(asio::io_context& ioc) { return asio::make_strand(CallerRuns(ioc.get_executor())); }

// The socket under the TLS layer (or under the WebSocket, without TLS). Reads go to Asio as
// they are. A write is offered to the kernel at once, on whichever thread runs the strand, and
// when the kernel takes some of it the write completes there and then: through Asio, a write
// started off the I/O thread would post its completion to the I/O context, waking the I/O thread
// once per frame just to run it. What the kernel does not take at once (a full send buffer, an
// error) goes to Asio, which waits for room or reports the failure. The layers above write one
// piece at a time (the TLS stream holds its other writers back while one is under way, the
// WebSocket its own), so nothing overtakes a write that waits. A completion that would nest in
// another one goes to Asio instead, so that a run of writes cannot deepen the stack.
// On the connection's strand only, like the stream above it.
class DirectWrites {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using next_layer_type = tcp::socket;

  template <class... Args>
  explicit DirectWrites(Args&&... args) : sock_(std::forward<Args>(args)...) {}

  tcp::socket& socket() { return sock_; }
  tcp::socket& next_layer() { return sock_; }
  const tcp::socket& next_layer() const { return sock_; }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }
  executor_type get_executor() noexcept { return sock_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return sock_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& buffers) {
          const ssize_t sent = nesting_ > 0 ? -1 : TrySend(buffers);
          if (sent <= 0) {
            sock_.async_write_some(buffers, std::move(handler));
            return;
          }
          Nested nested;
          handler(error_code{}, static_cast<size_t>(sent));
        },
        token, buffers);
  }

 private:
  // What the kernel takes without waiting; -1 when nothing (Asio then tries again and waits).
  template <class Buffers>
  ssize_t TrySend(const Buffers& buffers) {
    if (!sock_.is_open()) return -1;
    constexpr size_t kMaxPieces = 16;
    iovec iov[kMaxPieces];
    size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < kMaxPieces;
         ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(b.data());
      iov[n].iov_len = b.size();
      ++n;
    }
    if (n == 0) return -1;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    return ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Completions of writes run at once on this thread that have not returned yet.
  static thread_local int nesting_;
  struct Nested {
    Nested() { ++nesting_; }
    ~Nested() { --nesting_; }
    Nested(const Nested&) = delete;
    Nested& operator=(const Nested&) = delete;
  };
  tcp::socket sock_;
};

thread_local int DirectWrites::nesting_ = 0;

// Teardown of a connection without TLS: the socket's own.
template <class Handler>
void async_teardown(beast::role_type role, DirectWrites& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.socket(), std::forward<Handler>(handler));
}
inline void teardown(beast::role_type role, DirectWrites& s, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.socket(), ec);
}

// What most of a connection's writes cost is not their bytes but their count: each write to a
// TLS stream is a record, an encryption and a system call. The WebSocket layer writes a frame's
// header and payload as two buffers, which the TLS stream would write as two records; this layer
// between the two gathers whatever the WebSocket writes and passes it on in one write. While
// `held` is set (by the writer of a batch, between its frames), writes are only gathered and
// complete at once: the batch's last frame, written with `held` clear, carries them all. Control
// frames the WebSocket writes meanwhile (pongs, pings, a close) join the batch and leave with it.
// On the connection's strand only, like the stream above it.
template <class Next>
class JoinedWrites {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit JoinedWrites(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& buffers) {
          const size_t n = asio::buffer_size(buffers);
          const size_t at = out_.size();
          out_.resize(at + n);
          asio::buffer_copy(asio::buffer(out_.data() + at, n), buffers);
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          if (held) {
            asio::post(next_.get_executor(),
                       asio::bind_executor(ex, [handler = std::move(handler), n]() mutable { handler(error_code{}, n); }));
            return;
          }
          Flush(asio::bind_executor(ex, [handler = std::move(handler), n](error_code ec) mutable {
            handler(ec, ec ? 0 : n);
          }));
        },
        token, buffers);
  }

  // Writes what was gathered, then done(ec).
  template <class Done>
  void Flush(Done done) {
    if (out_.empty()) {
      auto ex = asio::get_associated_executor(done, next_.get_executor());
      asio::post(next_.get_executor(), asio::bind_executor(ex, [done = std::move(done)]() mutable { done(error_code{}); }));
      return;
    }
    auto ex = asio::get_associated_executor(done, next_.get_executor());
    asio::async_write(next_, asio::buffer(out_),
                      asio::bind_executor(ex, [this, done = std::move(done)](error_code ec, size_t) mutable {
                        // A large frame's copy is not kept for the life of the connection.
                        if (out_.capacity() > kKeptWriteBuffer) {
                          std::string().swap(out_);
                        } else {
                          out_.clear();
                        }
                        done(ec);
                      }));
  }

  bool held = false;

 private:
  static constexpr size_t kKeptWriteBuffer = 16u << 10;
  Next next_;
  std::string out_;
};

// The closing handshake ends with a teardown: what was gathered goes out before it.
template <class Next, class Handler>
void async_teardown(beast::role_type role, JoinedWrites<Next>& s, Handler&& handler) {
  s.held = false;
  s.Flush([&s, role, handler = std::forward<Handler>(handler)](error_code) mutable {
    using beast::async_teardown;
    using beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::move(handler));
  });
}
template <class Next>
void teardown(beast::role_type role, JoinedWrites<Next>& s, error_code& ec) {
  using beast::teardown;
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

using TlsWs = websocket::stream<JoinedWrites<ssl::stream<DirectWrites>>>;
using PlainWs = websocket::stream<JoinedWrites<DirectWrites>>;

std::string ECText(const error_code& ec) { return ec.message(); }

tcp::socket& Lowest(TlsWs& ws) { return ws.next_layer().next_layer().next_layer().socket(); }
tcp::socket& Lowest(PlainWs& ws) { return ws.next_layer().next_layer().socket(); }
ssl::stream<DirectWrites>& Tls(TlsWs& ws) { return ws.next_layer().next_layer(); }

// Closes a connection whose closing handshake was never answered.
constexpr auto kRefusalCloseTimeout = 5s;
// Default bound of a closing handshake the peer began.
constexpr auto kPeerCloseTimeout = 5s;
// A pause between two reads longer than this keeps the keepalive from judging the peer.
constexpr auto kReadHeldLong = 200ms;
// The fragment size of a long message: the unit a write's timeout is counted in.
constexpr size_t kWritePiece = 64u << 10;

}  // namespace

namespace {

// The read target of one message: a std::string grown as the frames' headers say, whose new room
// is not filled first, so its pages are touched only as bytes arrive, and which is handed on as
// the message without a copy. A dynamic buffer as the WebSocket layer wants one.
//
// The WebSocket layer asks for the rest of a frame in one request once its header is read. The
// first request past kGrowByDoubling gets exactly what it asks: a message in one frame (the usual
// shape) is held in its own size and handed on with no room past its end.
//
// A message in many fragments says its size only as each arrives. Grown by doubling, a large one
// would be copied again and again, each copy a long stop of the I/O thread that every other
// connection on it waits behind, and the old and new buffers would be held together. When it
// grows past kGrowByDoubling in small requests, or past the exact room of its first large
// fragment, it takes room for the largest message at once instead: address space only, whose
// pages are touched as bytes arrive and given back to the system when the message is freed (an
// allocation that large is a mapping of its own). Such a message is handed on with that room.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;
  static constexpr size_t kGrowByDoubling = 1u << 20;

  // limit: the largest message (0: none). A message that would grow past it is over: its bytes
  // go to a scratch area from then on, and its reader ends it (Over), so that the connection is
  // closed with a reason (the WebSocket layer's own bound closes with none).
  MessageBuffer(std::string& s, size_t limit) : s_(s), limit_(limit) { s_.clear(); }
  size_t size() const { return size_; }
  size_t max_size() const { return s_.max_size() / 2; }
  size_t capacity() const { return s_.capacity(); }
  const_buffers_type data() const { return {s_.data(), size_}; }
  bool Over() const { return over_; }
  mutable_buffers_type prepare(size_t n) {
    if (over_ || (limit_ > 0 && n > limit_ - size_)) {
      over_ = true;
      if (scratch_.empty()) scratch_.resize(kScratch);
      return {scratch_.data(), std::min(n, kScratch)};
    }
    if (n > max_size() - size_) throw std::length_error("message buffer overflow");
    if (s_.size() < size_ + n) {
      // Only what has arrived is kept (and copied, when the string moves).
      s_.resize(size_);
      if (size_ + n > s_.capacity() && size_ + n > kGrowByDoubling && size_ + n <= limit_) {
        const bool exact = n > kGrowByDoubling && !sized_;
        sized_ = true;
        try {
          s_.reserve(exact ? size_ + n : limit_);
        } catch (const std::bad_alloc&) {
          // No room for that much address space: grown as the bytes come after all.
        }
      }
      s_.resize_and_overwrite(size_ + n, [](char*, size_t k) { return k; });
    }
    return {s_.data() + size_, n};
  }
  void commit(size_t n) {
    if (!over_) size_ += std::min(n, s_.size() - size_);
  }
  void consume(size_t n) {
    n = std::min(n, size_);
    s_.erase(0, n);
    size_ -= n;
  }
  // The string holds the message and nothing past it.
  void Finish() { s_.resize(size_); }

 private:
  static constexpr size_t kScratch = 16u << 10;
  std::string& s_;
  const size_t limit_;
  size_t size_ = 0;
  bool sized_ = false;  // a frame's rest has had its exact room once
  bool over_ = false;
  std::string scratch_;
};

// How long the socket of a connection cut for its message is given to finish its closing
// handshake: what it holds is freed when it closes.
constexpr auto kCutCloseTimeout = 1s;

}  // namespace

class WsConn::Impl {
 public:
  virtual ~Impl() = default;
  virtual IoPool& pool() = 0;
  virtual void ReadAsync(std::function<void(Result<std::string>)> done) = 0;
  virtual void WriteAsync(std::vector<std::string> texts, std::chrono::nanoseconds timeout,
                          std::function<void(Status)> done, bool start_here) = 0;
  virtual void CloseAsync(int code, std::string reason, std::chrono::nanoseconds timeout,
                          std::function<void()> done) = 0;
  virtual void CloseNow() = 0;
  // CloseNow, but a closing handshake already under way is left to finish (its own deadline
  // cuts it short).
  virtual void Release() = 0;
  virtual void SetReadLimit(uint64_t bytes) = 0;
  virtual void SetMessageBounds(std::chrono::nanoseconds deadline, std::shared_ptr<MessageBudget> budget) = 0;
  virtual void SetCloseTimeout(std::chrono::nanoseconds timeout) = 0;
  virtual void StartKeepalive(std::chrono::nanoseconds period) = 0;
};

namespace {

// Every member but the counters of what was heard is touched only on the stream's strand. Handlers
// hold a shared_ptr to the object, so it lives until the last of them has run.
template <class Stream>
class WsImpl final : public WsConn::Impl,
                     public MessageBudget::Account,
                     public std::enable_shared_from_this<WsImpl<Stream>> {
 public:
  WsImpl(IoPool& pool, std::shared_ptr<asio::io_context> ioc, std::unique_ptr<Stream> ws,
         std::shared_ptr<ssl::context> sslctx)
      : pool_(pool),
        ioc_(std::move(ioc)),
        sslctx_(std::move(sslctx)),
        ws_(std::move(ws)),
        msg_timer_(ws_->get_executor()),
        write_timer_(ws_->get_executor()),
        close_timer_(ws_->get_executor()),
        ping_timer_(ws_->get_executor()) {}
  ~WsImpl() override {
    if (budget_) budget_->Release(this);
  }

  // Wires the control callback; called once, right after construction.
  void Init() {
    asio::dispatch(ws_->get_executor(), [self = this->shared_from_this()] {
      self->ws_->control_callback([raw = self.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) return raw->PeerClosing();
        // A ping of the peer's own keepalive tells as much as a pong.
        raw->Heard();
      });
      self->ws_->text(true);
      // A message, or a long message's piece, is one frame: one write, not one per 4 KiB.
      self->ws_->auto_fragment(false);
    });
  }

  IoPool& pool() override { return pool_; }

  void ReadAsync(std::function<void(Result<std::string>)> done) override {
    asio::dispatch(ws_->get_executor(), [self = this->shared_from_this(), done = std::move(done)]() mutable {
      if (!self->reading_ && std::chrono::steady_clock::now() - self->read_done_at_ > kReadHeldLong) {
        self->read_held_ = true;
      }
      self->reading_ = true;
      // The last message has been served: it holds nothing of the budget any more.
      self->ReleaseHeld();
      self->msg_buf_.emplace(self->msg_, self->read_limit_);
      self->ReadSome(std::move(done));
    });
  }

  void SetMessageBounds(std::chrono::nanoseconds deadline, std::shared_ptr<MessageBudget> budget) override {
    asio::dispatch(ws_->get_executor(), [self = this->shared_from_this(), deadline, budget = std::move(budget)] {
      self->msg_deadline_ = deadline;
      self->budget_ = budget;
    });
  }

  // Another connection's bytes took the budget over, and this one holds the most.
  void Cut() override {
    asio::dispatch(ws_->get_executor(), [self = this->shared_from_this()] {
      self->CutMessage(kCloseTooBig, std::string(MessageBudget::kOverBudget));
    });
  }

  void WriteAsync(std::vector<std::string> texts, std::chrono::nanoseconds timeout, std::function<void(Status)> done,
                  bool start_here) override {
    auto start = [self = this->shared_from_this(), texts = std::move(texts), timeout,
                  done = std::move(done)]() mutable {
      if (texts.empty()) return self->Later(std::move(done), Ok());
      if (self->write_cut_) {
        // A write given up leaves its message unfinished: nothing may follow it but the close.
        return self->Later(std::move(done), Fail(std::string("websocket write: the connection is closing")));
      }
      self->writing_ = true;
      self->write_done_ = std::move(done);
      self->WritePiece(std::make_shared<std::vector<std::string>>(std::move(texts)), 0, 0, timeout);
    };
    if (start_here) {
      asio::dispatch(ws_->get_executor(), std::move(start));
    } else {
      asio::post(ws_->get_executor(), std::move(start));
    }
  }
  void CloseAsync(int code, std::string reason, std::chrono::nanoseconds timeout,
                  std::function<void()> done) override {
    asio::dispatch(ws_->get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason), timeout,
                                         done = std::move(done)]() mutable {
      if (self->close_started_) {
        if (done) asio::post(self->ws_->get_executor(), std::move(done));
        return;
      }
      self->close_started_ = true;
      self->close_timer_.expires_after(timeout);
      self->close_timer_.async_wait([self](error_code ec) {
        if (!ec) self->CloseSocket();
      });
      websocket::close_reason cr(static_cast<websocket::close_code>(code),
                                 beast::string_view(reason.data(), reason.size()));
      self->ws_->async_close(cr, [self, done = std::move(done)](error_code) {
        self->close_timer_.cancel();
        self->EndWatchUnlessWriting();
        if (done) done();
      });
    });
  }

  void CloseNow() override {
    asio::dispatch(ws_->get_executor(), [self = this->shared_from_this()] { self->CloseSocket(); });
  }

  void Release() override {
    asio::dispatch(ws_->get_executor(), [self = this->shared_from_this()] {
      if (!self->close_started_) self->CloseSocket();
    });
  }

  void SetCloseTimeout(std::chrono::nanoseconds timeout) override {
    asio::dispatch(ws_->get_executor(), [self = this->shared_from_this(), timeout] {
      if (timeout > std::chrono::nanoseconds::zero()) self->close_timeout_ = timeout;
    });
  }

  void SetReadLimit(uint64_t bytes) override {
    asio::dispatch(ws_->get_executor(), [self = this->shared_from_this(), bytes] {
      // The message buffer holds the bound, so that a message over it is closed with a reason.
      self->read_limit_ = static_cast<size_t>(bytes);
      self->ws_->read_message_max(0);
    });
  }

  void StartKeepalive(std::chrono::nanoseconds period) override {
    asio::dispatch(ws_->get_executor(), [self = this->shared_from_this(), period] {
      self->ping_period_ = period;
      self->KeepaliveTick();
    });
  }

 private:
  // Runs done(st) on the I/O thread: this may be running on the thread that asked.
  void Later(std::function<void(Status)> done, Status st) {
    asio::post(ws_->get_executor(), [done = std::move(done), st = std::move(st)]() mutable { done(std::move(st)); });
  }

  // On the strand, from the read that met the peer's close frame. The reply and the teardown
  // that follow wait on the peer, which may never take the reply nor close its end (and a ping
  // queued behind the reply never leaves, so the keepalive cannot judge it): the closing
  // handshake gets close_timeout_, then the socket is closed.
  void PeerClosing() {
    if (close_started_) return;
    close_started_ = true;
    closing_by_peer_ = true;
    close_timer_.expires_after(close_timeout_);
    close_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->CloseSocket();
    });
  }

  // On the strand: reads what has arrived of the message, until it is whole.
  void ReadSome(std::function<void(Result<std::string>)> done) {
    ws_->async_read_some(*msg_buf_, 0, [self = this->shared_from_this(), done = std::move(done)](error_code ec,
                                                                                                size_t n) mutable {
      if (!ec && !self->cut_reason_.empty()) ec = asio::error::operation_aborted;
      if (!ec && n > 0) self->Heard();
      if (!ec) self->CountBytes(n);
      if (!ec && self->msg_buf_->Over()) {
        const size_t limit = self->read_limit_;
        self->CutMessage(kCloseTooBig, limit % (1u << 20) == 0
                                           ? fmt::format("message too big: a message may hold at most {} MiB", limit >> 20)
                                           : fmt::format("message too big: a message may hold at most {} bytes", limit));
      }
      if (ec || !self->cut_reason_.empty()) {
        self->reading_ = false;
        self->read_done_at_ = std::chrono::steady_clock::now();
        return done(self->TakeMessage(ec));
      }
      if (!self->ws_->is_message_done()) {
        if (!self->msg_open_) self->OpenMessage();
        return self->ReadSome(std::move(done));
      }
      self->reading_ = false;
      self->read_done_at_ = std::chrono::steady_clock::now();
      done(self->TakeMessage(ec));
    });
  }

  // The peer sent something: a pong, a ping or a message's bytes. A peer busy writing answers a
  // ping only once its write lets it read, or sends its pong behind all it wrote before, which
  // may take longer than a period to arrive: what arrives meanwhile shows it alive all the same.
  void Heard() {
    std::lock_guard<std::mutex> g(heard_mu_);
    ++heard_;
  }

  // On the strand: n more bytes of the message have arrived.
  void CountBytes(size_t n) {
    msg_bytes_ += n;
    if (!budget_ || msg_bytes_ <= MessageBudget::kUncountedBytes) return;
    const size_t counted = std::min(msg_bytes_ - MessageBudget::kUncountedBytes, n);
    held_ += counted;
    // Over the budget, this connection held the most: its bytes no longer count.
    if (!budget_->Add(this->shared_from_this(), counted)) CutMessage(kCloseTooBig, std::string(MessageBudget::kOverBudget));
  }

  // On the strand: the message has begun but is not whole; it has its deadline from now.
  void OpenMessage() {
    msg_open_ = true;
    ++msg_seq_;
    if (msg_deadline_ <= std::chrono::nanoseconds::zero()) return;
    msg_timer_.expires_after(msg_deadline_);
    msg_timer_.async_wait([self = this->shared_from_this(), seq = msg_seq_](error_code ec) {
      // A wait that fired as its message ended is not the next message's.
      if (ec || !self->msg_open_ || seq != self->msg_seq_ || self->stopped_) return;
      if (self->budget_) self->budget_->NoteDeadline(self->msg_bytes_);
      self->CutMessage(kClosePolicy, fmt::format("{} (within {})", MessageBudget::kPastDeadline,
                                                 DurationText(self->msg_deadline_)));
    });
  }

  // On the strand: the message under way will not be finished. The connection is closed with
  // code and reason, and the read under way fails once it returns.
  void CutMessage(int code, std::string reason) {
    if (!cut_reason_.empty() || stopped_) return;
    cut_reason_ = reason;
    CloseAsync(code, std::move(reason), kCutCloseTimeout, nullptr);
  }

  // On the strand: the message's bytes leave the budget.
  void ReleaseHeld() {
    // Only a message that was not whole at its first read armed the timer: most never do.
    if (msg_open_) msg_timer_.cancel();
    msg_open_ = false;
    msg_bytes_ = 0;
    if (held_ > 0 && budget_) budget_->Release(this);
    held_ = 0;
  }

  // On the strand. The message just read, or the failure that ended reading.
  Result<std::string> TakeMessage(error_code ec) {
    if (msg_open_) msg_timer_.cancel();
    msg_open_ = false;
    if (ec || !cut_reason_.empty()) {
      std::optional<CloseInfo> close;
      if (ec == websocket::error::closed) {
        close = CloseInfo{static_cast<int>(ws_->reason().code),
                          std::string(ws_->reason().reason.data(), ws_->reason().reason.size())};
      }
      ReleaseBuffer();
      ReleaseHeld();
      // Reading is over: so is the keepalive (a pending ping timer would hold the pool), and the
      // stall watch once no write is under way.
      stopped_ = true;
      ping_timer_.cancel();
      // The read that met the peer's close frame ends once the teardown has: its deadline is moot.
      if (closing_by_peer_) close_timer_.cancel();
      EndWatchUnlessWriting();
      if (!cut_reason_.empty()) return Fail(Errorf("websocket read: {}", cut_reason_));
      if (close) {
        return Fail(Error(fmt::format("websocket closed: status {} reason {}", close->code, Quote(close->reason)))
                        .WithPayload(*close));
      }
      return Fail(Errorf("websocket read: {}", ECText(ec)));
    }
    if (ws_->got_binary()) {
      ReleaseBuffer();
      CloseAsync(1003, "binary messages are not accepted", kRefusalCloseTimeout, nullptr);
      return Fail(std::string("websocket read: a binary message was refused"));
    }
    msg_buf_->Finish();
    msg_buf_.reset();
    std::string data = std::move(msg_);
    msg_ = std::string();
    return data;
  }

  void ReleaseBuffer() {
    msg_buf_.reset();
    msg_ = std::string();
  }

  // Bytes written to the socket that the peer has not taken yet (-1 when unknown).
  int Unsent() {
    int n = -1;
    if (::ioctl(Lowest(*ws_).native_handle(), TIOCOUTQ, &n) != 0) return -1;
    return n;
  }

  // On the strand. The stall watch: while writes go on it looks once every timeout, and cuts
  // the write when the same piece was under way at two looks in a row with the socket's unsent
  // byte count (TIOCOUTQ) unmoved between them: the peer took nothing for a whole period (the
  // kernel wakes a blocked writer only once half its buffer is free, so a slow reader can take a
  // lot before a piece ends). Armed by the first write after a quiet spell and not per write, so
  // a busy connection pays for one timer a period instead of a timer and a look per write.
  void WatchWrites(std::chrono::nanoseconds timeout) {
    if (watching_) return;
    watching_ = true;
    write_timer_.expires_after(timeout);
    write_timer_.async_wait([self = this->shared_from_this(), timeout](error_code ec) {
      self->watching_ = false;
      if (ec || !self->writing_) return;
      const int unsent = self->Unsent();
      const bool moved = unsent >= 0 && unsent != self->watched_unsent_;
      if (self->watched_seq_ == self->write_seq_ && !moved) {
        // The write is given up, not the socket: its owner closes the connection, with a close
        // frame that leaves once the piece under way has (the peer may read again), or at once.
        self->write_cut_ = true;
        if (auto done = std::move(self->write_done_)) {
          self->write_done_ = nullptr;
          done(Fail(Error(fmt::format("websocket write: the peer took nothing for {}", DurationText(timeout)))
                        .WithKind(ErrPeerTookNothing)));
        }
        return;
      }
      self->watched_seq_ = self->write_seq_;
      self->watched_unsent_ = unsent;
      self->WatchWrites(timeout);
    });
  }

  // On the strand. A connection whose reading or closing is over ends its stall watch as soon as
  // no write is under way: an armed timer would hold the I/O pool for up to a period.
  void EndWatchUnlessWriting() {
    if (!writing_) write_timer_.cancel();
  }

  // On the strand. Writes message msg of the batch from byte at on. A message longer than one
  // piece goes out as fragments of kWritePiece, each a piece for the stall watch: a slow reader
  // that keeps taking bytes is never cut, one that takes nothing for the timeout is, and pings go
  // out between fragments. The messages of a batch (each shorter than a piece) are gathered by
  // the layer below and leave together with the last one, in one socket write.
  void WritePiece(std::shared_ptr<std::vector<std::string>> batch, size_t msg, size_t at,
                  std::chrono::nanoseconds timeout) {
    const std::string& frame = (*batch)[msg];
    const size_t n = std::min(kWritePiece, frame.size() - at);
    const bool fin = at + n == frame.size();
    const bool last = msg + 1 == batch->size();
    // A held write only gathers: it touches no socket.
    ws_->next_layer().held = fin && !last;
    ++write_seq_;
    WatchWrites(timeout);
    auto written = [self = this->shared_from_this(), batch, msg, at, n, fin, last, timeout](error_code ec,
                                                                                             size_t) mutable {
      // A write the stall watch gave up ends with its piece: its owner has its failure already.
      const bool given_up = self->write_cut_;
      if (!ec && !given_up && !fin) return self->WritePiece(std::move(batch), msg, at + n, timeout);
      if (!ec && !given_up && !last) return self->WritePiece(std::move(batch), msg + 1, 0, timeout);
      self->ws_->next_layer().held = false;
      self->writing_ = false;
      if (self->stopped_ || given_up) self->EndWatchUnlessWriting();
      auto done = std::move(self->write_done_);
      self->write_done_ = nullptr;
      if (!done) return;
      if (!ec) return done(Ok());
      done(Fail(Errorf("websocket write: {}", ECText(ec))));
    };
    if (at == 0 && fin) {
      ws_->async_write(asio::buffer(frame), std::move(written));
    } else {
      ws_->async_write_some(fin, asio::buffer(frame.data() + at, n), std::move(written));
    }
  }

  void KeepaliveTick() {
    if (stopped_) return;
    ping_timer_.expires_after(ping_period_);
    ping_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      // A connection being closed has its close's own bound: a peer that reads the close frame
      // only once it reads again is not cut for the pongs it owes meanwhile.
      if (ec || self->stopped_ || self->close_started_) return;
      // One ping at a time: the last has not even left, it waits behind a write (which the stall
      // watch judges), so the peer cannot have answered it yet.
      if (self->ping_in_flight_) return self->KeepaliveTick();
      bool unanswered;
      // Anything heard from the peer since the last ping answers it: a pong, or a frame the peer
      // sent before it could read the ping. What the peer sends is seen only while a read is
      // under way: a period in which this side held its reading (its reader busy, or waiting for
      // room) tells nothing about the peer. Nor does a ping sent behind a backlog the peer has
      // taken bytes of since: it reads the ping only after what came before it, and a peer that
      // takes nothing is cut by the stall watch.
      const int unsent = self->Unsent();
      const bool taking = self->backlog_at_ping_ &&
                          (self->write_seq_ != self->seq_at_ping_ || (unsent >= 0 && unsent < self->unsent_at_ping_));
      const bool judge = self->reading_ && !self->read_held_ && !taking;
      self->read_held_ = false;
      self->backlog_at_ping_ = self->writing_ || unsent > 0;
      self->seq_at_ping_ = self->write_seq_;
      self->unsent_at_ping_ = unsent;
      {
        std::lock_guard<std::mutex> g(self->heard_mu_);
        unanswered = judge && self->ping_outstanding_ && self->heard_ == self->heard_at_ping_;
        self->heard_at_ping_ = self->heard_;
        self->ping_outstanding_ = !unanswered;
      }
      if (unanswered) {
        self->CloseSocket();  // nothing heard for a whole period after the previous ping
        return;
      }
      self->ping_in_flight_ = true;
      self->ws_->async_ping({}, [self](error_code ec) {
        self->ping_in_flight_ = false;
        if (ec) self->CloseSocket();
      });
      self->KeepaliveTick();
    });
  }

  // On the strand only.
  void CloseSocket() {
    stopped_ = true;
    error_code ignored;
    Lowest(*ws_).close(ignored);
    write_timer_.cancel();
    close_timer_.cancel();
    ping_timer_.cancel();
    msg_timer_.cancel();
  }

  IoPool& pool_;
  std::shared_ptr<asio::io_context> ioc_;  // outlives the stream that uses it
  std::shared_ptr<ssl::context> sslctx_;   // outlives the stream that uses it
  std::unique_ptr<Stream> ws_;
  // Strand state of the message being read: its text and the buffer over it; its bytes so far,
  // and those of them counted against the budget; whether it has begun (its deadline running);
  // why it was cut, when it was.
  std::string msg_;
  std::optional<MessageBuffer> msg_buf_;
  size_t read_limit_ = 0;  // the largest message (0: the WebSocket layer's default bound)
  size_t msg_bytes_ = 0;
  size_t held_ = 0;
  bool msg_open_ = false;
  uint64_t msg_seq_ = 0;  // counts the messages that were not whole at their first read
  std::string cut_reason_;
  asio::steady_timer msg_timer_;
  std::chrono::nanoseconds msg_deadline_{0};  // set before the first read
  std::shared_ptr<MessageBudget> budget_;     // set before the first read; null on a client
  // Strand state of reading: a read is under way; when the last one ended; reading was held
  // longer than kReadHeldLong since the keepalive last looked.
  bool reading_ = false;
  std::chrono::steady_clock::time_point read_done_at_{};
  bool read_held_ = false;
  // Strand state of the one write in flight, the close and the keepalive.
  asio::steady_timer write_timer_;
  uint64_t write_seq_ = 0;  // counts the pieces written
  bool writing_ = false;
  bool watching_ = false;         // the stall watch is armed
  uint64_t watched_seq_ = 0;      // the piece under way at the watch's last look
  int watched_unsent_ = -1;       // the socket's unsent bytes at that look
  bool write_cut_ = false;        // the watch gave up the write under way; no other write follows
  std::function<void(Status)> write_done_;  // the completion of the write under way, until it is told
  asio::steady_timer close_timer_;
  bool close_started_ = false;
  bool closing_by_peer_ = false;  // the peer's close frame started the closing handshake
  std::chrono::nanoseconds close_timeout_{kPeerCloseTimeout};  // bound of a closing handshake the peer began
  asio::steady_timer ping_timer_;
  std::chrono::nanoseconds ping_period_{0};
  bool ping_in_flight_ = false;  // a ping is being written (the stream takes one at a time)
  // What was ahead of the last ping: a write under way or unsent bytes, the piece count and the
  // socket's unsent bytes when it left.
  bool backlog_at_ping_ = false;
  uint64_t seq_at_ping_ = 0;
  int unsent_at_ping_ = -1;
  bool stopped_ = false;

  // Pongs, pings and reads that brought bytes, counted; and their count when the last ping left.
  std::mutex heard_mu_;
  uint64_t heard_ = 0;             // guarded by heard_mu_
  uint64_t heard_at_ping_ = 0;     // guarded by heard_mu_
  bool ping_outstanding_ = false;  // guarded by heard_mu_
};

template <class Stream>
std::shared_ptr<WsConn::Impl> MakeWsImpl(IoPool& pool, std::shared_ptr<asio::io_context> ioc, std::unique_ptr<Stream> ws,
                                        std::shared_ptr<ssl::context> sslctx) {
  auto impl = std::make_shared<WsImpl<Stream>>(pool, std::move(ioc), std::move(ws), std::move(sslctx));
  impl->Init();
  return impl;
}

}  // namespace

WsConn::WsConn(std::shared_ptr<Impl> impl, std::shared_ptr<IoPool> owned_pool)
    : impl_(std::move(impl)), owned_pool_(std::move(owned_pool)) {}

WsConn::~WsConn() {
  impl_->Release();
  impl_->pool().RunLeftovers();
  if (owned_pool_) owned_pool_->Stop();
}

Result<std::string> WsConn::Read() {
  RequireOffPool(impl_->pool(), "read");
  auto p = std::make_shared<std::promise<Result<std::string>>>();
  auto f = p->get_future();
  impl_->ReadAsync([p](Result<std::string> r) { p->set_value(std::move(r)); });
  return f.get();
}

Status WsConn::Write(std::string_view text, const Context& ctx, std::chrono::nanoseconds timeout) {
  RequireOffPool(impl_->pool(), "write");
  if (auto st = ctx.Err(); !st) return st;
  auto reg = ctx.AfterFunc([impl = impl_] { impl->CloseNow(); });
  auto p = std::make_shared<std::promise<Status>>();
  auto f = p->get_future();
  std::vector<std::string> one;
  one.push_back(std::string(text));
  impl_->WriteAsync(std::move(one), timeout, [p](Status st) { p->set_value(std::move(st)); }, true);
  Status st = f.get();
  reg.reset();
  if (st) return st;
  // A blocking write's failure ends the connection at once, a stalled peer's too.
  if (Is(st.error(), ErrPeerTookNothing)) impl_->CloseNow();
  if (auto cst = ctx.Err(); !cst) return cst;
  return st;
}

void WsConn::Close(int code, std::string_view reason, std::chrono::nanoseconds timeout) {
  RequireOffPool(impl_->pool(), "close");
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  impl_->CloseAsync(code, std::string(reason), timeout, [p] { p->set_value(); });
  f.wait();
}

void WsConn::CloseNow() { impl_->CloseNow(); }
void WsConn::SetReadLimit(uint64_t bytes) { impl_->SetReadLimit(bytes); }
void WsConn::SetMessageBounds(std::chrono::nanoseconds deadline, std::shared_ptr<MessageBudget> budget) {
  impl_->SetMessageBounds(deadline, std::move(budget));
}
void WsConn::SetCloseTimeout(std::chrono::nanoseconds timeout) { impl_->SetCloseTimeout(timeout); }
void WsConn::ReadAsync(std::function<void(Result<std::string>)> done) { impl_->ReadAsync(std::move(done)); }
void WsConn::WriteAsync(std::string text, std::chrono::nanoseconds timeout, std::function<void(Status)> done) {
  std::vector<std::string> one;
  one.push_back(std::move(text));
  impl_->WriteAsync(std::move(one), timeout, std::move(done), false);
}
void WsConn::WriteAsync(std::vector<std::string> texts, std::chrono::nanoseconds timeout,
                        std::function<void(Status)> done, bool start_here) {
  impl_->WriteAsync(std::move(texts), timeout, std::move(done), start_here);
}
void WsConn::CloseAsync(int code, std::string reason, std::chrono::nanoseconds timeout, std::function<void()> done) {
  impl_->CloseAsync(code, std::move(reason), timeout, std::move(done));
}
void WsConn::StartKeepalive(std::chrono::nanoseconds period) { impl_->StartKeepalive(period); }

// ---- server side ----

class PendingConn::Impl : public std::enable_shared_from_this<PendingConn::Impl> {
 public:
  Impl(IoPool& pool, std::shared_ptr<asio::io_context> ioc, tcp::socket sock, std::shared_ptr<ssl::context> sslctx)
      : pool_(pool),
        ioc_(std::move(ioc)),
        sslctx_(std::move(sslctx)),
        ws_(std::make_unique<TlsWs>(std::move(sock), *sslctx_)),
        timer_(ws_->get_executor()) {}

  // Closes the socket unless it was upgraded; safe from any thread.
  void Abort() {
    asio::dispatch(timer_.get_executor(), [self = shared_from_this()] {
      self->timer_.cancel();
      if (self->ws_) {
        error_code ignored;
        Lowest(*self->ws_).close(ignored);
      }
    });
  }

  void UpgradeAsync(std::function<std::optional<UpgradeRefusal>(std::string_view)> admit,
                    std::chrono::nanoseconds timeout, std::function<void(Result<std::unique_ptr<WsConn>>)> done) {
    admit_ = std::move(admit);
    done_ = std::move(done);
    asio::dispatch(timer_.get_executor(), [self = shared_from_this(), timeout] {
      self->timer_.expires_after(timeout);
      self->timer_.async_wait([self](error_code ec) {
        if (ec || !self->ws_) return;
        self->timed_out_ = true;
        error_code ignored;
        Lowest(*self->ws_).close(ignored);
      });
      self->Handshake();
    });
  }

  std::chrono::steady_clock::time_point LastStep() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_step_.load()));
  }

 private:
  void Handshake() {
    auto self = shared_from_this();
    Tls(*ws_).async_handshake(ssl::stream_base::server, [self](error_code ec) {
      if (ec) return self->Finish("tls handshake: " + ECText(ec));
      self->Stepped();
      // The upgrade request is small: a peer cannot make the server hold a large one.
      self->parser_.emplace();
      self->parser_->header_limit(16 * 1024);
      self->parser_->body_limit(16 * 1024);
      http::async_read(self->ws_->next_layer(), self->buf_, *self->parser_, [self](error_code ec, size_t) {
        if (ec) return self->Finish("read upgrade request: " + ECText(ec));
        self->Stepped();
        self->OnRequest();
      });
    });
  }

  void Stepped() { last_step_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

  void OnRequest() {
    auto self = shared_from_this();
    req_ = parser_->release();
    auto refuse = [self](unsigned status, std::string body, std::string failure) {
      self->res_.result(status);
      self->res_.version(self->req_.version());
      self->res_.set(http::field::content_type, "text/plain; charset=utf-8");
      self->res_.keep_alive(false);
      self->res_.body() = std::move(body);
      self->res_.prepare_payload();
      http::async_write(self->ws_->next_layer(), self->res_, [self, failure](error_code, size_t) {
        error_code ignored;
        Lowest(*self->ws_).shutdown(tcp::socket::shutdown_send, ignored);
        self->Finish(failure);
      });
    };
    auto auth = req_[http::field::authorization];
    if (auto no = admit_(std::string_view(auth.data(), auth.size()))) {
      return refuse(static_cast<unsigned>(no->status), no->text + "\n", no->text);
    }
    if (!websocket::is_upgrade(req_)) {
      return refuse(static_cast<unsigned>(http::status::bad_request), "not a websocket upgrade\n",
                    "not a websocket upgrade");
    }
    ws_->async_accept(req_, [self](error_code ec) {
      self->Finish(ec ? "websocket accept: " + ECText(ec) : std::string());
    });
  }

  void Finish(const std::string& failure) {
    timer_.cancel();
    auto done = std::move(done_);
    done_ = nullptr;
    if (!done) return;
    if (!failure.empty()) {
      error_code ignored;
      Lowest(*ws_).close(ignored);
      if (timed_out_) return done(Fail(Error(fmt::format("{}: {}", ErrUpgradeTimedOut.text(), failure)).WithKind(ErrUpgradeTimedOut)));
      return done(Fail(failure));
    }
    auto impl = MakeWsImpl<TlsWs>(pool_, ioc_, std::move(ws_), sslctx_);
    done(std::make_unique<WsConn>(std::move(impl), nullptr));
  }

  IoPool& pool_;
  std::shared_ptr<asio::io_context> ioc_;
  std::shared_ptr<ssl::context> sslctx_;
  std::unique_ptr<TlsWs> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  std::function<std::optional<UpgradeRefusal>(std::string_view)> admit_;
  std::function<void(Result<std::unique_ptr<WsConn>>)> done_;
  bool timed_out_ = false;  // the deadline closed the socket; on the strand
  // LastStep's time (steady clock ticks); written on the strand, read by admission on any thread.
  std::atomic<std::chrono::steady_clock::rep> last_step_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

PendingConn::PendingConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PendingConn::~PendingConn() { impl_->Abort(); }
std::chrono::steady_clock::time_point PendingConn::LastStep() const { return impl_->LastStep(); }
void PendingConn::UpgradeAsync(std::function<std::optional<UpgradeRefusal>(std::string_view)> admit,
                               std::chrono::nanoseconds timeout,
                               std::function<void(Result<std::unique_ptr<WsConn>>)> done) {
  impl_->UpgradeAsync(std::move(admit), timeout, std::move(done));
}

namespace {

// Accept failures that free descriptors or memory would cure: pause instead of spinning.
bool ResourceShortage(const error_code& ec) {
  using boost::system::errc::errc_t;
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

constexpr auto kAcceptPause = 100ms;
constexpr auto kShortageLogEvery = 5s;

}  // namespace

class TlsListener::Impl {
 public:
  Impl(std::shared_ptr<ssl::context> sslctx, int io_threads, std::shared_ptr<Logger> logger)
      : logger_(logger ? std::move(logger) : DefaultLogger()),
        pool_(std::make_shared<IoPool>(io_threads, "kiv-io", logger_)),
        sslctx_(std::move(sslctx)),
        acceptor_(asio::make_strand(pool_->ioc())),
        pause_(acceptor_.get_executor()) {}
  ~Impl() { Stop(); }

  // Binds and listens; the error is the cause alone (callers name the address).
  Status Open(const std::string& host, uint16_t port) {
    error_code ec;
    // An empty host listens on every IPv4 address; a name is looked up and its first address used.
    const std::string h = host.empty() ? "0.0.0.0" : host;
    auto addr = asio::ip::make_address(h, ec);
    if (ec) {
      asio::io_context lookup;
      tcp::resolver resolver(lookup);
      auto found = resolver.resolve(h, std::to_string(port), ec);
      if (ec) return Fail(Errorf("look up {}: {}", h, ECText(ec)));
      if (found.empty()) return Fail(Errorf("look up {}: no address", h));
      addr = found.begin()->endpoint().address();
    }
    tcp::endpoint ep(addr, port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Error(ECText(ec)));
    port_ = acceptor_.local_endpoint().port();
    return Ok();
  }

  // Set before Start, never after: the accept loop reads it without a lock.
  void SetTLS(std::shared_ptr<ssl::context> sslctx) { sslctx_ = std::move(sslctx); }

  void Start(std::function<void(std::unique_ptr<PendingConn>)> on_accept) {
    on_accept_ = std::move(on_accept);
    asio::dispatch(acceptor_.get_executor(), [this] { DoAccept(); });
  }

  void StopAccepting() {
    std::promise<void> p;
    auto f = p.get_future();
    asio::dispatch(acceptor_.get_executor(), [this, &p] {
      error_code ignored;
      acceptor_.close(ignored);
      pause_.cancel();
      p.set_value();
    });
    f.wait();
  }

  void Stop() {
    if (stopped_.exchange(true)) return;
    if (!pool_->OnPoolThread()) StopAccepting();
    pool_->Stop();
  }

  uint16_t port_ = 0;

 private:
  void DoAccept() {
    // Each connection gets a strand of its own on one of the pool's threads.
    auto ioc = pool_->NextContext();
    acceptor_.async_accept(ConnStrand(*ioc), [this, ioc](error_code ec, tcp::socket sock) {
      if (!acceptor_.is_open()) return;
      if (ec) {
        if (!ResourceShortage(ec)) return DoAccept();
        NoteShortage(ec);
        pause_.expires_after(kAcceptPause);
        pause_.async_wait([this](error_code ec) {
          if (!ec && acceptor_.is_open()) DoAccept();
        });
        return;
      }
      try {
        error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        on_accept_(std::make_unique<PendingConn>(std::make_shared<PendingConn::Impl>(*pool_, ioc, std::move(sock), sslctx_)));
      } catch (const std::exception& e) {
        // Out of memory or threads for this one peer: it is refused, the listener goes on.
        error_code ignored;
        sock.close(ignored);
        logger_->Warn("connection refused: out of resources", {{"err", std::string(e.what())}});
      }
      DoAccept();
    });
  }

  // One line per shortage spell, not one per failed accept.
  void NoteShortage(const error_code& ec) {
    const auto now = std::chrono::steady_clock::now();
    ++shortage_count_;
    if (now - last_shortage_log_ < kShortageLogEvery) return;
    last_shortage_log_ = now;
    logger_->Warn("accept failed; new connections wait until resources free up",
                  {{"err", ECText(ec)}, {"failures", shortage_count_}});
  }

  std::shared_ptr<Logger> logger_;
  std::shared_ptr<IoPool> pool_;
  std::shared_ptr<ssl::context> sslctx_;
  tcp::acceptor acceptor_;  // on its own strand, like everything the accept loop touches
  asio::steady_timer pause_;
  std::chrono::steady_clock::time_point last_shortage_log_{};
  int64_t shortage_count_ = 0;
  std::function<void(std::unique_ptr<PendingConn>)> on_accept_;
  std::atomic<bool> stopped_{false};
};

namespace {

Result<std::shared_ptr<ssl::context>> serverTLS(const std::string& cert_pem, const std::string& key_pem) {
  auto sslctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  try {
    sslctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    sslctx->use_certificate_chain(asio::buffer(cert_pem));
    sslctx->use_private_key(asio::buffer(key_pem), ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    return Fail(Errorf("load server certificate: {}", e.what()));
  }
  return sslctx;
}

}  // namespace

Result<std::unique_ptr<TlsListener>> TlsListener::Bind(const std::string& host, uint16_t port, int io_threads,
                                                       std::shared_ptr<Logger> logger) {
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(nullptr, io_threads < 1 ? 1 : io_threads, std::move(logger));
  } catch (const std::exception& e) {
    return Fail(Errorf("start I/O threads: {}", e.what()));
  }
  if (auto st = impl->Open(host, port); !st) return Fail(st.error());
  return std::make_unique<TlsListener>(std::move(impl));
}

Status TlsListener::UseCertificate(const std::string& cert_pem, const std::string& key_pem) {
  auto sslctx = serverTLS(cert_pem, key_pem);
  if (!sslctx) return Fail(sslctx.error());
  impl_->SetTLS(std::move(*sslctx));
  return Ok();
}

Result<std::unique_ptr<TlsListener>> TlsListener::Listen(const std::string& host, uint16_t port,
                                                         const std::string& cert_pem, const std::string& key_pem,
                                                         int io_threads, std::shared_ptr<Logger> logger) {
  auto sslctx = serverTLS(cert_pem, key_pem);
  if (!sslctx) return Fail(sslctx.error());
  auto l = Bind(host, port, io_threads, std::move(logger));
  if (!l) return Fail(Errorf("listen {}:{}: {}", host, port, l.error().message()));
  (*l)->impl_->SetTLS(std::move(*sslctx));
  return l;
}

TlsListener::TlsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsListener::~TlsListener() = default;
uint16_t TlsListener::Port() const { return impl_->port_; }
void TlsListener::Start(std::function<void(std::unique_ptr<PendingConn>)> on_accept) {
  impl_->Start(std::move(on_accept));
}
void TlsListener::StopAccepting() { impl_->StopAccepting(); }
void TlsListener::Stop() { impl_->Stop(); }

// ---- client side ----

namespace {

struct ParsedURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

Result<ParsedURL> ParseURL(std::string_view url) {
  ParsedURL u;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    u.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return Fail(std::string("unsupported scheme (want ws:// or wss://)"));
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.empty()) return Fail(std::string("missing host"));
  u.host_header = std::string(authority);
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(std::string("bad IPv6 host"));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":")) u.port = std::string(after.substr(1));
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      u.host = std::string(authority.substr(0, colon));
      u.port = std::string(authority.substr(colon + 1));
    } else {
      u.host = std::string(authority);
    }
  }
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  return u;
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The pin: the first certificate the server presents must hash to the expected value. It runs
// inside the handshake, so nothing (least of all the bearer token) reaches a server that fails it.
struct PinCheck {
  std::string expected;
  std::string failure;  // set on the I/O thread during the handshake
};

int VerifyPin(X509_STORE_CTX* store, void* arg) {
  auto* pin = static_cast<PinCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    pin->failure = "server presented no certificate";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf, &der);
  if (n <= 0) {
    pin->failure = "server presented no certificate";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  std::string got = Sha256Hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  if (got != pin->expected) {
    pin->failure = fmt::format("server certificate fingerprint {} does not match pinned {}", got, pin->expected);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// The WebSocket handshake on an established stream, then the connection.
template <class Stream>
void WsHandshake(Stream& ws, const ParsedURL& u, const DialOptions& opts, http::response<http::string_body>& res,
                 std::function<void(std::string)> finish) {
  ws.set_option(websocket::stream_base::decorator([headers = opts.headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  ws.async_handshake(res, u.host_header, u.target, [&res, finish](error_code ec) {
    if (!ec) return finish("");
    if (ec == websocket::error::upgrade_declined) {
      std::string body = res.body();
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
      return finish(fmt::format("websocket handshake: HTTP {} {}", res.result_int(), body));
    }
    finish("websocket handshake: " + ECText(ec));
  });
}

}  // namespace

Result<std::unique_ptr<WsConn>> DialWs(const Context& parent, const DialOptions& opts) {
  auto fail = [&](std::string_view cause) { return Fail(fmt::format("dial {}: {}", opts.url, cause)); };
  auto url = ParseURL(opts.url);
  if (!url) return fail(url.error().message());
  if (auto st = parent.Err(); !st) return fail(st.error().message());
  const auto bound = opts.timeout > 0ns ? opts.timeout : std::chrono::nanoseconds(15s);
  auto [ctx, cancel_dial] = Context::WithTimeout(parent, bound);

  std::shared_ptr<IoPool> pool;
  try {
    pool = std::make_shared<IoPool>(1, "kiv-conn", nullptr);
  } catch (const std::exception& e) {
    cancel_dial();
    return fail(fmt::format("start I/O thread: {}", e.what()));
  }
  asio::io_context& ioc = pool->ioc();
  tcp::resolver resolver(ioc);
  std::shared_ptr<ssl::context> sslctx;
  auto pin = std::make_shared<PinCheck>();
  std::unique_ptr<TlsWs> tls_ws;
  std::unique_ptr<PlainWs> plain_ws;
  if (url->tls) {
    sslctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    sslctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    sslctx->set_verify_mode(ssl::verify_peer);
    if (!opts.fingerprint.empty()) {
      pin->expected = opts.fingerprint;
      SSL_CTX_set_cert_verify_callback(sslctx->native_handle(), VerifyPin, pin.get());
    } else {
      error_code ignored;
      sslctx->set_default_verify_paths(ignored);
    }
    tls_ws = std::make_unique<TlsWs>(ConnStrand(ioc), *sslctx);
    SSL* ssl_handle = Tls(*tls_ws).native_handle();
    if (!IsIPLiteral(url->host)) SSL_set_tlsext_host_name(ssl_handle, url->host.c_str());
    if (opts.fingerprint.empty()) {
      // Ordinary verification: the system's authorities and the host name.
      SSL_set1_host(ssl_handle, url->host.c_str());
    }
  } else {
    plain_ws = std::make_unique<PlainWs>(ConnStrand(ioc));
  }
  tcp::socket& sock = tls_ws ? Lowest(*tls_ws) : Lowest(*plain_ws);

  // The end of ctx (the caller's, or the dial's own bound) aborts whatever stage the dial is in,
  // and every later one: a bound that ends before the socket is open (a slow start) would
  // otherwise close nothing, and the stages after it would wait on a silent server for ever.
  bool aborted = false;  // on the I/O thread only
  auto reg = ctx.AfterFunc([&ioc, &sock, &resolver, &aborted] {
    asio::post(ioc, [&sock, &resolver, &aborted] {
      aborted = true;
      error_code ignored;
      resolver.cancel();
      sock.close(ignored);
    });
  });

  http::response<http::string_body> res;
  std::promise<std::string> result;
  auto result_f = result.get_future();
  std::string stage = "resolve";  // touched only on the I/O thread until the result is set
  asio::post(ioc, [&] {
    std::function<void(std::string)> finish = [&result](std::string f) { result.set_value(std::move(f)); };
    auto resolved = [&, finish](error_code ec, tcp::resolver::results_type eps) {
      if (aborted) return finish("aborted");
      if (ec) return finish("resolve " + url->host + ": " + ECText(ec));
      if (!url->tls) {
        for (const auto& e : eps) {
          if (!e.endpoint().address().is_loopback()) {
            return finish("ws:// is allowed only to a loopback address; use wss:// with the server's fingerprint");
          }
        }
      }
      stage = "connect";
      asio::async_connect(sock, eps, [&, finish](error_code ec, const tcp::endpoint&) {
        if (aborted) return finish("aborted");
        if (ec == asio::error::connection_refused) {
          return finish("connect: " + ECText(ec) + " — no server listens there; start one with 'kiv-agent server'");
        }
        if (ec) return finish("connect: " + ECText(ec));
        error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        stage = url->tls ? "tls handshake" : "websocket handshake";
        if (!url->tls) return WsHandshake(*plain_ws, *url, opts, res, finish);
        Tls(*tls_ws).async_handshake(ssl::stream_base::client, [&, finish](error_code ec) {
          if (aborted) return finish("aborted");
          if (ec && pin->failure.empty() && opts.fingerprint.empty()) {
            // A URL given as -server checks the certificate against the system's authorities,
            // which never signed a kiv-agent server's own: a login pins it instead.
            return finish("tls handshake: " + ECText(ec) +
                          " — a kiv-agent server's certificate is its own: log in with its blob ('kiv-agent "
                          "login') and give -server the login's alias instead of a wss:// URL");
          }
          if (ec) return finish(pin->failure.empty() ? "tls handshake: " + ECText(ec) : pin->failure);
          stage = "websocket handshake";
          WsHandshake(*tls_ws, *url, opts, res, finish);
        });
      });
    };
    // An address needs no look-up (and no resolver thread, which the look-up would start).
    error_code literal_ec;
    auto literal = asio::ip::make_address(url->host, literal_ec);
    uint16_t port_num = 0;
    auto [ptr, pec] = std::from_chars(url->port.data(), url->port.data() + url->port.size(), port_num);
    if (!literal_ec && pec == std::errc() && ptr == url->port.data() + url->port.size()) {
      resolved({}, tcp::resolver::results_type::create(tcp::endpoint(literal, port_num), url->host, url->port));
    } else {
      resolver.async_resolve(url->host, url->port, resolved);
    }
  });
  std::string failure = result_f.get();
  reg.reset();
  // A context that ended names the failure better than the aborted stage does.
  if (auto st = parent.Err(); !st) {
    failure = st.error().message();
  } else if (auto st = ctx.Err(); !st) {
    failure = fmt::format("no answer from {}:{} within {} ({} did not finish); is the server running there?",
                          url->host, url->port, DurationText(bound), stage);
  }
  cancel_dial();
  if (!failure.empty()) {
    asio::post(ioc, [&sock] {
      error_code ignored;
      sock.close(ignored);
    });
    pool->Stop();
    return fail(failure);
  }
  std::shared_ptr<WsConn::Impl> impl;
  // A client masks what it sends through this buffer, one socket write per buffer's worth.
  if (tls_ws) tls_ws->write_buffer_bytes(kWritePiece);
  if (plain_ws) plain_ws->write_buffer_bytes(kWritePiece);
  if (tls_ws) {
    impl = MakeWsImpl<TlsWs>(*pool, pool->NextContext(), std::move(tls_ws), sslctx);
  } else {
    impl = MakeWsImpl<PlainWs>(*pool, pool->NextContext(), std::move(plain_ws), nullptr);
  }
  return std::make_unique<WsConn>(std::move(impl), std::move(pool));
}

}  // namespace kiv::rpc
