#include "rpc/wsconn.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/format.h"

namespace kiv::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;
using PlainWs = websocket::stream<tcp::socket>;

// An io_context with the one thread that runs it. Stop lets the thread finish the work left
// (callers close their sockets first, so that work is only completions) and joins it.
class IoThread {
 public:
  // The work guard keeps run() from returning while the context is idle, for instance between two
  // messages. The thread's lambda holds its own share of the context, so the context outlives
  // run().
  IoThread() : ioc_(std::make_shared<asio::io_context>(1)), guard_(asio::make_work_guard(*ioc_)) {
    thread_ = std::thread([ioc = ioc_] { ioc->run(); });
  }
  // Takes over a context made earlier: the listener accepts a socket onto the connection's own
  // context, and nothing runs there until this thread starts.
  explicit IoThread(std::shared_ptr<asio::io_context> ioc)
      : ioc_(std::move(ioc)), guard_(asio::make_work_guard(*ioc_)) {
    thread_ = std::thread([ioc = ioc_] { ioc->run(); });
  }
  ~IoThread() { Stop(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& ioc() { return *ioc_; }
  // The join returns once no work is outstanding, so a read still pending on an open socket would
  // hold it up. Call it from another thread, as a thread cannot join itself; a repeated call finds
  // nothing to join and returns.
  void Stop() {
    guard_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<asio::io_context> ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Runs fn on the I/O thread and waits for the value it hands to its callback.
template <class T, class Fn>
T RunAndWait(asio::io_context& ioc, Fn fn) {
  // p and fn are captured by reference, which relies on this frame staying blocked in f.get(). So
  // fn must see that its callback runs exactly once on each path: with no call the caller waits
  // for good, and a second set_value throws. Called from the I/O thread itself this would
  // deadlock, since the posted work could not start.
  std::promise<T> p;
  auto f = p.get_future();
  asio::post(ioc, [&p, &fn] { fn([&p](T v) { p.set_value(std::move(v)); }); });
  return f.get();
}

std::string ECText(const error_code& ec) { return ec.message(); }

// The TLS stack is WebSocket over ssl::stream over socket, two steps down; the plain one is a
// single step. The overloads let one template close either kind.
tcp::socket& Lowest(TlsWs& ws) { return ws.next_layer().next_layer(); }
tcp::socket& Lowest(PlainWs& ws) { return ws.next_layer(); }

}  // namespace

// Hides the stream type, so that TLS and plain connections share one public class. A Read, a Write
// and a Ping may overlap, each from its own thread, but two of the same kind must not: Beast
// allows one outstanding operation of each kind.
class WsConn::Impl {
 public:
  virtual ~Impl() = default;
  virtual Result<std::string> Read() = 0;
  virtual Status Write(std::string_view text, const Context& ctx, std::chrono::nanoseconds timeout) = 0;
  virtual Status Ping(std::chrono::nanoseconds timeout) = 0;
  virtual void Close(int code, std::string_view reason, std::chrono::nanoseconds timeout) = 0;
  virtual void CloseNow() = 0;
  virtual void SetReadLimit(uint64_t bytes) = 0;
};

namespace {

template <class Stream>
class WsImpl final : public WsConn::Impl {
 public:
  WsImpl(std::unique_ptr<IoThread> io, std::unique_ptr<Stream> ws, std::shared_ptr<ssl::context> sslctx)
      : io_(std::move(io)),
        sslctx_(std::move(sslctx)),
        ws_(std::move(ws)),
        write_timer_(io_->ioc()),
        close_timer_(io_->ioc()) {
    // The stream is touched on the I/O thread alone, even for this set-up. Beast runs the control
    // callback from within a read operation, so pongs are counted only while some thread is in
    // Read.
    RunAndWait<bool>(io_->ioc(), [this](auto done) {
      ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::pong) return;
        std::lock_guard<std::mutex> g(pong_mu_);
        ++pongs_;
        pong_cv_.notify_all();
      });
      ws_->text(true);
      done(true);
    });
  }

  // The socket is closed before the join because a pending read would otherwise keep the I/O
  // thread busy. No close frame is sent here; a caller that wants the closing handshake calls
  // Close first.
  ~WsImpl() override {
    asio::post(io_->ioc(), [this] { CloseSocket(); });
    io_->Stop();
  }

  // Blocks for one whole message, with no time limit of its own; closing the socket is what ends
  // the wait. When the peer closed with a close frame, the error carries its code and reason as a
  // CloseInfo payload, so callers can tell that from a broken connection without parsing text.
  Result<std::string> Read() override {
    struct Out {
      error_code ec;
      std::string data;
      std::optional<CloseInfo> close;
    };
    Out out = RunAndWait<Out>(io_->ioc(), [this](auto done) {
      ws_->async_read(read_buf_, [this, done](error_code ec, size_t) {
        Out o;
        o.ec = ec;
        if (!ec) {
          o.data = beast::buffers_to_string(read_buf_.data());
        } else if (ec == websocket::error::closed) {
          o.close = CloseInfo{static_cast<int>(ws_->reason().code), std::string(ws_->reason().reason.data(), ws_->reason().reason.size())};
        }
        // The buffer is emptied even after an error, as the next message would otherwise be
        // appended to this one.
        read_buf_.consume(read_buf_.size());
        if (ec) MarkClosed();
        done(std::move(o));
      });
    });
    if (!out.ec) return std::move(out.data);
    if (out.close) {
      return Fail(Error(fmt::format("websocket closed: status {} reason {}", out.close->code,
                                    Quote(out.close->reason)))
                      .WithPayload(*out.close));
    }
    return Fail(Error(fmt::format("websocket read: {}", ECText(out.ec))));
  }

  // Sends text as one message and waits until it is written. The caller's bytes are not copied
  // before the write, so they must stay valid until this returns.
  Status Write(std::string_view text, const Context& ctx, std::chrono::nanoseconds timeout) override {
    if (auto st = ctx.Err(); !st) return st;
    // The end of ctx closes the whole connection and not just this write: a message cut off
    // halfway leaves the stream unusable for the next one.
    auto reg = ctx.AfterFunc([this] { CloseNow(); });
    struct Out {
      error_code ec;
      bool timed_out = false;
    };
    Out out = RunAndWait<Out>(io_->ioc(), [this, text, timeout](auto done) {
      // Cancelling the timer cannot recall a handler that is already queued. Say write 1 completes
      // just as its timer expires and write 2 then starts: the late handler holds seq 1 while
      // write_seq_ is 2, so it returns without closing the socket under write 2.
      const uint64_t seq = ++write_seq_;
      auto timed_out = std::make_shared<bool>(false);
      write_timer_.expires_after(timeout);
      write_timer_.async_wait([this, seq, timed_out](error_code ec) {
        if (ec || seq != write_seq_ || !writing_) return;
        *timed_out = true;
        CloseSocket();
      });
      writing_ = true;
      ws_->async_write(asio::buffer(text.data(), text.size()), [this, done, timed_out](error_code ec, size_t) {
        writing_ = false;
        write_timer_.cancel();
        done(Out{ec, *timed_out});
      });
    });
    reg.reset();
    if (!out.ec) return Ok();
    // Both an ended context and a timeout show up in out.ec as an aborted operation, so the causes
    // are checked first, the context before the timeout. A write that succeeded is reported as
    // such even if ctx ended meanwhile.
    if (auto st = ctx.Err(); !st) return st;
    if (out.timed_out) return Fail(Errorf("websocket write: timed out after {}", DurationText(timeout)));
    return Fail(Errorf("websocket write: {}", ECText(out.ec)));
  }

  // One deadline covers both sending the ping and waiting for the pong. It needs a Read in
  // progress on another thread, since that is where the pong is picked up.
  Status Ping(std::chrono::nanoseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint64_t before;
    {
      // The count is taken before the ping goes out, so a pong that arrives at once is not missed.
      // With 3 pongs before, a count of 4 ends the wait; the payload is not compared, so any pong
      // counts.
      std::lock_guard<std::mutex> g(pong_mu_);
      before = pongs_;
    }
    std::promise<error_code> p;
    auto f = p.get_future();
    asio::post(io_->ioc(), [this, &p] { ws_->async_ping({}, [&p](error_code ec) { p.set_value(ec); }); });
    if (f.wait_until(deadline) != std::future_status::ready) {
      // p lives on this stack and the ping's handler writes to it, so returning at once would
      // leave that handler a dangling reference. Closing the socket makes the ping complete, and
      // f.wait() sees it done.
      CloseNow();
      f.wait();
      return Fail(std::string("ping: timed out"));
    }
    if (error_code ec = f.get()) return Fail(Errorf("ping: {}", ECText(ec)));
    std::unique_lock<std::mutex> lk(pong_mu_);
    // The wait also ends when the connection closes. Comparing the count again afterwards tells a
    // real pong from such a wake-up, and a pong that came before the close still counts as
    // success.
    if (!pong_cv_.wait_until(lk, deadline, [&] { return pongs_ != before || closed_; }) || pongs_ == before) {
      return Fail(std::string("ping: no pong before the deadline"));
    }
    return Ok();
  }

  void Close(int code, std::string_view reason, std::chrono::nanoseconds timeout) override {
    // The closing handshake is started once. A later or concurrent call returns immediately,
    // without waiting for the first to finish.
    if (close_started_.exchange(true)) return;
    RunAndWait<bool>(io_->ioc(), [this, code, reason, timeout](auto done) {
      close_timer_.expires_after(timeout);
      // If the peer does not answer the close frame in time, the socket is closed and async_close
      // completes with an error. A cancelled timer arrives with ec set and does nothing.
      close_timer_.async_wait([this](error_code ec) {
        if (!ec) CloseSocket();
      });
      websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), reason.size()));
      ws_->async_close(cr, [this, done](error_code) {
        close_timer_.cancel();
        done(true);
      });
    });
  }

  void CloseNow() override {
    // Returns before the socket is closed. Posting keeps the stream on its own thread, and lets
    // context callbacks and timed-out pings call this without waiting.
    asio::post(io_->ioc(), [this] { CloseSocket(); });
  }

  void SetReadLimit(uint64_t bytes) override {
    RunAndWait<bool>(io_->ioc(), [this, bytes](auto done) {
      ws_->read_message_max(bytes);
      done(true);
    });
  }

 private:
  // On the I/O thread only.
  void CloseSocket() {
    error_code ignored;
    Lowest(*ws_).close(ignored);
    MarkClosed();
  }
  // Ends a ping's wait for its pong: none will come.
  void MarkClosed() {
    // The flag is set under the lock that Ping's wait holds, so a close cannot slip in between its
    // check and its sleep.
    std::lock_guard<std::mutex> g(pong_mu_);
    closed_ = true;
    pong_cv_.notify_all();
  }

  // Declared first and so destroyed last: the stream and both timers refer to the context it
  // holds, and their initialisers use it.
  std::unique_ptr<IoThread> io_;
  std::shared_ptr<ssl::context> sslctx_;  // outlives the stream that uses it
  std::unique_ptr<Stream> ws_;
  beast::flat_buffer read_buf_;  // used by the one read in flight
  // I/O-thread state of the one write in flight.
  asio::steady_timer write_timer_;
  // Numbers the writes, so that a timer handler can recognise whether the write it was armed for
  // is still the current one.
  uint64_t write_seq_ = 0;
  bool writing_ = false;
  asio::steady_timer close_timer_;
  std::atomic<bool> close_started_{false};

  std::mutex pong_mu_;
  std::condition_variable pong_cv_;
  uint64_t pongs_ = 0;   // guarded by pong_mu_
  bool closed_ = false;  // guarded by pong_mu_
};

}  // namespace

WsConn::WsConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConn::~WsConn() = default;
Result<std::string> WsConn::Read() { return impl_->Read(); }
Status WsConn::Write(std::string_view text, const Context& ctx, std::chrono::nanoseconds timeout) {
  return impl_->Write(text, ctx, timeout);
}
Status WsConn::Ping(std::chrono::nanoseconds timeout) { return impl_->Ping(timeout); }
void WsConn::Close(int code, std::string_view reason, std::chrono::nanoseconds timeout) {
  impl_->Close(code, reason, timeout);
}
void WsConn::CloseNow() { impl_->CloseNow(); }
void WsConn::SetReadLimit(uint64_t bytes) { impl_->SetReadLimit(bytes); }

// ---- server side ----

class PendingConn::Impl {
 public:
  Impl(std::shared_ptr<asio::io_context> ioc, tcp::socket sock, std::shared_ptr<ssl::context> sslctx)
      : io_(std::make_unique<IoThread>(std::move(ioc))),
        sslctx_(std::move(sslctx)),
        ws_(std::make_unique<TlsWs>(std::move(sock), *sslctx_)),
        timer_(io_->ioc()) {}

  ~Impl() {
    // io_ is null after a successful Upgrade, which has moved the thread and stream into the
    // WsConn. Otherwise the connection was refused, failed or was dropped unused, and its socket
    // is closed here.
    if (io_) {
      asio::post(io_->ioc(), [this] {
        error_code ignored;
        if (ws_) Lowest(*ws_).close(ignored);
      });
      io_->Stop();
    }
  }

  // Runs the TLS handshake, the request read and the WebSocket accept under one common timeout. An
  // empty failure text stands for success. It works once: after success this object has given up
  // its thread and stream.
  Result<std::unique_ptr<WsConn>> Upgrade(const std::function<bool(std::string_view)>& authorize,
                                          std::chrono::nanoseconds timeout) {
    std::string failure = RunAndWait<std::string>(io_->ioc(), [this, &authorize, timeout](auto done) {
      timer_.expires_after(timeout);
      // Expiry closes the socket, which fails whichever stage is pending; the caller then sees
      // that stage's error, such as "tls handshake: ..." with the abort text. finish cancels the
      // timer on each way out.
      timer_.async_wait([this](error_code ec) {
        if (ec) return;
        error_code ignored;
        Lowest(*ws_).close(ignored);
      });
      auto finish = [this, done](std::string failure) {
        timer_.cancel();
        done(std::move(failure));
      };
      ws_->next_layer().async_handshake(ssl::stream_base::server, [this, &authorize, finish](error_code ec) {
        if (ec) return finish("tls handshake: " + ECText(ec));
        http::async_read(ws_->next_layer(), buf_, req_, [this, &authorize, finish](error_code ec, size_t) {
          if (ec) return finish("read upgrade request: " + ECText(ec));
          // Answers with plain HTTP, then shuts down only the sending side, so the peer can read
          // the response to its end. A write error is ignored because the refusal itself is the
          // failure to report.
          auto refuse = [this, finish](http::status status, std::string body, std::string failure) {
            res_.result(status);
            res_.version(req_.version());
            res_.set(http::field::content_type, "text/plain; charset=utf-8");
            res_.keep_alive(false);
            res_.body() = std::move(body);
            res_.prepare_payload();
            http::async_write(ws_->next_layer(), res_, [this, finish, failure](error_code, size_t) {
              error_code ignored;
              Lowest(*ws_).shutdown(tcp::socket::shutdown_send, ignored);
              finish(failure);
            });
          };
          // A request with no Authorization header gives an empty text here, and authorize decides
          // on that too. The check comes before the upgrade check, so an unauthorised peer gets
          // 401 whatever it asked for. authorize runs on the I/O thread while the caller of
          // Upgrade waits.
          auto auth = req_[http::field::authorization];
          if (!authorize(std::string_view(auth.data(), auth.size()))) {
            return refuse(http::status::unauthorized, "unauthorized\n", "unauthorized");
          }
          if (!websocket::is_upgrade(req_)) {
            return refuse(http::status::bad_request, "not a websocket upgrade\n", "not a websocket upgrade");
          }
          // The request has already been taken off the stream to inspect it, so it is handed to
          // async_accept instead of being read again.
          ws_->async_accept(req_, [finish](error_code ec) {
            finish(ec ? "websocket accept: " + ECText(ec) : std::string());
          });
        });
      });
    });
    if (!failure.empty()) return Fail(failure);
    auto impl = std::make_unique<WsImpl<TlsWs>>(std::move(io_), std::move(ws_), sslctx_);
    return std::make_unique<WsConn>(std::move(impl));
  }

 private:
  std::unique_ptr<IoThread> io_;
  std::shared_ptr<ssl::context> sslctx_;
  std::unique_ptr<TlsWs> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

PendingConn::PendingConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PendingConn::~PendingConn() = default;
Result<std::unique_ptr<WsConn>> PendingConn::Upgrade(const std::function<bool(std::string_view)>& authorize,
                                                     std::chrono::nanoseconds timeout) {
  return impl_->Upgrade(authorize, timeout);
}

class TlsListener::Impl {
 public:
  Impl(std::shared_ptr<ssl::context> sslctx) : sslctx_(std::move(sslctx)), acceptor_(io_.ioc()) {}
  ~Impl() { Stop(); }

  // host must be an IP address in text form; names such as "localhost" are not resolved and fail
  // here.
  Status Open(const std::string& host, uint16_t port) {
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return Fail(Errorf("listen {}: {}", host, ECText(ec)));
    tcp::endpoint ep(addr, port);
    acceptor_.open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec keeps the first failure for the
    // message below.
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Errorf("listen {}:{}: {}", host, port, ECText(ec)));
    // Read back from the socket because port 0 asks the system to choose one.
    port_ = acceptor_.local_endpoint().port();
    return Ok();
  }

  // on_accept runs on the listener's thread, and the next accept is started after it returns. A
  // callback that waits in Upgrade would therefore hold back other clients, and one that calls
  // Stop would make the thread join itself.
  void Start(std::function<void(std::unique_ptr<PendingConn>)> on_accept) {
    on_accept_ = std::move(on_accept);
    asio::post(io_.ioc(), [this] { DoAccept(); });
  }

  void Stop() {
    if (stopped_.exchange(true)) return;
    asio::post(io_.ioc(), [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
    io_.Stop();
  }

  uint16_t port_ = 0;

 private:
  void DoAccept() {
    // The new socket is bound to a context of its own from the start, so its traffic later runs on
    // the connection's thread. The handler's copy keeps that context alive while the accept is
    // pending.
    auto conn_ioc = std::make_shared<asio::io_context>(1);
    acceptor_.async_accept(*conn_ioc, [this, conn_ioc](error_code ec, tcp::socket sock) {
      // Stop has closed the acceptor; not starting another accept leaves the context without work,
      // so the join can finish. After any other error the loop goes on to the next accept.
      if (!acceptor_.is_open()) return;
      if (!ec) {
        error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        on_accept_(std::make_unique<PendingConn>(
            std::make_unique<PendingConn::Impl>(conn_ioc, std::move(sock), sslctx_)));
      }
      DoAccept();
    });
  }

  IoThread io_;
  // Shared with each accepted connection, so a connection can outlive the listener.
  std::shared_ptr<ssl::context> sslctx_;
  tcp::acceptor acceptor_;
  std::function<void(std::unique_ptr<PendingConn>)> on_accept_;
  std::atomic<bool> stopped_{false};
};

Result<std::unique_ptr<TlsListener>> TlsListener::Listen(const std::string& host, uint16_t port,
                                                         const std::string& cert_pem, const std::string& key_pem) {
  auto sslctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // These calls report bad PEM data by throwing; the catch turns that into an ordinary failed
  // Result. The options leave TLS 1.2 and later.
  try {
    sslctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    sslctx->use_certificate_chain(asio::buffer(cert_pem));
    sslctx->use_private_key(asio::buffer(key_pem), ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    return Fail(Errorf("load server certificate: {}", e.what()));
  }
  auto impl = std::make_unique<Impl>(std::move(sslctx));
  if (auto st = impl->Open(host, port); !st) return Fail(st.error());
  return std::make_unique<TlsListener>(std::move(impl));
}

TlsListener::TlsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsListener::~TlsListener() = default;
uint16_t TlsListener::Port() const { return impl_->port_; }
void TlsListener::Start(std::function<void(std::unique_ptr<PendingConn>)> on_accept) {
  impl_->Start(std::move(on_accept));
}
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
    // For "[::1]:9000" the bracket closes at index 4, so the host is the 3 characters "::1" and
    // the rest, ":9000", gives port "9000".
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
  // Compared as text, so it must have the form that Sha256Hex produces.
  std::string expected;
  std::string failure;  // set on the I/O thread during the handshake
};

// Replaces OpenSSL's whole chain verification, so with a pin the issuer, expiry and host name play
// no part. Returning 1 accepts the certificate and 0 ends the handshake; the reason is left in
// pin->failure for DialWs to report.
int VerifyPin(X509_STORE_CTX* store, void* arg) {
  auto* pin = static_cast<PinCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    pin->failure = "server presented no certificate";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free once the hash is
  // taken.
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
    // The server answered with something other than a protocol switch, and its body explains why.
    // A refusal by PendingConn with body "unauthorized\n" becomes "websocket handshake: HTTP 401
    // unauthorized". res belongs to the caller and must live until finish is called.
    if (ec == websocket::error::upgrade_declined) {
      std::string body = res.body();
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
      return finish(fmt::format("websocket handshake: HTTP {} {}", res.result_int(), body));
    }
    finish("websocket handshake: " + ECText(ec));
  });
}

}  // namespace

// Blocks through resolve, connect, TLS and the WebSocket handshake, each started by the completion
// of the one before. It sets no time limit itself, so a caller that needs one gives it through
// ctx. Errors start with "dial" and the URL.
Result<std::unique_ptr<WsConn>> DialWs(const Context& ctx, const DialOptions& opts) {
  auto fail = [&](std::string_view cause) { return Fail(fmt::format("dial {}: {}", opts.url, cause)); };
  auto url = ParseURL(opts.url);
  if (!url) return fail(url.error().message());
  if (auto st = ctx.Err(); !st) return fail(st.error().message());

  // Declared before the resolver and the streams, so that it is destroyed after them: they all
  // refer to its context.
  auto io = std::make_unique<IoThread>();
  tcp::resolver resolver(io->ioc());
  std::shared_ptr<ssl::context> sslctx;
  auto pin = std::make_shared<PinCheck>();
  std::unique_ptr<TlsWs> tls_ws;
  std::unique_ptr<PlainWs> plain_ws;
  if (url->tls) {
    sslctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    sslctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // Without verify_peer a client handshake would carry on after a failed verification, and the
    // pin check would have no effect.
    sslctx->set_verify_mode(ssl::verify_peer);
    if (!opts.fingerprint.empty()) {
      // The callback receives a bare pointer, so pin must stay alive until the handshake has
      // ended.
      pin->expected = opts.fingerprint;
      SSL_CTX_set_cert_verify_callback(sslctx->native_handle(), VerifyPin, pin.get());
    } else {
      error_code ignored;
      sslctx->set_default_verify_paths(ignored);
    }
    tls_ws = std::make_unique<TlsWs>(io->ioc(), *sslctx);
    SSL* ssl_handle = tls_ws->next_layer().native_handle();
    // The TLS server name extension carries DNS names, not IP addresses, so it is left out for a
    // literal address.
    if (!IsIPLiteral(url->host)) SSL_set_tlsext_host_name(ssl_handle, url->host.c_str());
    if (opts.fingerprint.empty()) {
      // Ordinary verification: the system's authorities and the host name.
      SSL_set1_host(ssl_handle, url->host.c_str());
    }
  } else {
    plain_ws = std::make_unique<PlainWs>(io->ioc());
  }
  tcp::socket& sock = tls_ws ? Lowest(*tls_ws) : Lowest(*plain_ws);

  // The end of ctx aborts whatever stage the dial is in.
  auto reg = ctx.AfterFunc([&io, &sock, &resolver] {
    // Posted because the resolver and the socket are in use on the I/O thread.
    asio::post(io->ioc(), [&sock, &resolver] {
      error_code ignored;
      resolver.cancel();
      sock.close(ignored);
    });
  });

  http::response<http::string_body> res;
  std::string failure = RunAndWait<std::string>(io->ioc(), [&](auto done) {
    // The handlers below copy finish but take the rest by reference to this function's locals,
    // which holds because RunAndWait keeps the function blocked until finish is called.
    std::function<void(std::string)> finish = done;
    resolver.async_resolve(url->host, url->port, [&, finish](error_code ec, tcp::resolver::results_type eps) {
      if (ec) return finish("resolve " + url->host + ": " + ECText(ec));
      // Without TLS the headers travel in clear text, so the connection must stay on this machine.
      // The check looks at the resolved addresses and not the name, and one non-loopback result
      // refuses the dial, since async_connect may pick any of them.
      if (!url->tls) {
        for (const auto& e : eps) {
          if (!e.endpoint().address().is_loopback()) {
            return finish("ws:// is allowed only to a loopback address; use wss:// with the server's fingerprint");
          }
        }
      }
      asio::async_connect(sock, eps, [&, finish](error_code ec, const tcp::endpoint&) {
        if (ec) return finish("connect: " + ECText(ec));
        error_code ignored;
        sock.set_option(tcp::no_delay(true), ignored);
        if (!url->tls) return WsHandshake(*plain_ws, *url, opts, res, finish);
        tls_ws->next_layer().async_handshake(ssl::stream_base::client, [&, finish](error_code ec) {
          // A pin mismatch surfaces from OpenSSL as a general verification error, so the text left
          // by VerifyPin is preferred when there is one.
          if (ec) return finish(pin->failure.empty() ? "tls handshake: " + ECText(ec) : pin->failure);
          WsHandshake(*tls_ws, *url, opts, res, finish);
        });
      });
    });
  });
  reg.reset();
  // A context that ended names the failure better than the aborted stage does.
  if (auto st = ctx.Err(); !st) failure = st.error().message();
  if (!failure.empty()) {
    // The thread is joined before the function returns, so no handler can still be using the
    // stream, the resolver or res when they are destroyed.
    asio::post(io->ioc(), [&sock] {
      error_code ignored;
      sock.close(ignored);
    });
    io->Stop();
    return fail(failure);
  }
  std::unique_ptr<WsConn::Impl> impl;
  if (tls_ws) {
    impl = std::make_unique<WsImpl<TlsWs>>(std::move(io), std::move(tls_ws), sslctx);
  } else {
    impl = std::make_unique<WsImpl<PlainWs>>(std::move(io), std::move(plain_ws), nullptr);
  }
  return std::make_unique<WsConn>(std::move(impl));
}

}  // namespace kiv::rpc
