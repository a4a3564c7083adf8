// The transport under hostile peers and floods, on 127.0.0.1: deep frames both ways, binary
// frames, silent sockets past the caps and past the descriptor limit, silent listeners, and a
// server asking an unpinned client to act as the user.
#include <dirent.h>
#include <utility>  // before Boost.Asio, which uses std::exchange without it
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <fstream>
#include <future>
#include <gmock/gmock.h>

#include "raw_ws_client.h"
#include "rpc_fixture.h"
#include "testing/threads.h"

namespace kiv::rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The fixture's class is per file (it lives in an unnamed namespace), so this file's suite has a
// name of its own.
class HostileTest : public TransportTest {};

// Stops a flood's thread and joins it on every way out of a test.
struct StopAndJoin {
  std::atomic<bool>& stop;
  std::thread& t;
  ~StopAndJoin() {
    stop.store(true);
    t.join();
  }
};

std::string Deep(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A plain TCP connection that never speaks; closed with the object.
class SilentSocket {
 public:
  explicit SilentSocket(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The server closed it within the limit.
  bool ClosedWithin(std::chrono::milliseconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
};

TEST_F(HostileTest, DeepFramesAreRefusedBothWaysAndTheConnectionLives) {
  StartAnswering();
  auto ws = RawDial();
  ASSERT_NE(ws, nullptr);
  // 100,000 levels in params, in the id and in a stray answer's result: each is a parse error,
  // answered with the request's id when it came first (a stray answer's id is the server's own).
  const std::string deep = Deep(100000);
  const std::pair<std::string, std::string> frames[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"model.list","params":)" + deep + "}", "1"},
      {R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"model.list"})", "null"},
      {R"({"jsonrpc":"2.0","id":7,"result":)" + deep + "}", "null"},
  };
  for (const auto& [f, id] : frames) {
    Send(*ws, f);
    auto got = ws->Read();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, R"({"jsonrpc":"2.0","id":)" + id +
                        R"(,"error":{"code":-32700,"message":"parse error: a message may nest at most 512 levels"}})");
  }
  // The reader's bound still admits an ordinary nested value.
  Send(*ws, R"({"jsonrpc":"2.0","id":2,"method":"model.list","params":)" + Deep(100) + "}");
  EXPECT_EQ(ReadJSON(*ws)["result"], "ok");

  // The other way: the server sends a client a frame nested 100,000 deep. The client drops it
  // and goes on.
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  std::atomic<int> seen{0};
  auto unsub = c->Subscribe("chat.phase", [&](const Notification&) { seen.fetch_add(1); });
  ServerConnNo(2);
  json::Value deep_value = json::Value::array();
  json::Value* at = &deep_value;
  for (int i = 0; i < 100000; ++i) {
    at->push_back(json::Value::array());
    at = &(*at)[0];
  }
  server_->conns().BroadcastNotification(nullptr, "chat.phase", std::move(deep_value), false);
  json::Value small = json::Value::object();
  small["session_id"] = 1;
  server_->conns().BroadcastNotification(nullptr, "chat.phase", small, false);
  ASSERT_TRUE(Eventually([&] { return seen.load() == 1; }));
  ASSERT_TRUE(c->Call(Within(5s), "model.list", std::nullopt));
  EXPECT_FALSE(c->Err().has_value());
  unsub();
}

// Requests the reader refuses for what their params hold are answered with their id, so their
// callers hear at once instead of waiting out their calls; the connection lives on.
TEST_F(HostileTest, RefusedRequestsAreAnsweredWithTheirID) {
  // 63 MiB take a sanitized build tens of seconds to send and read: more than the write bound of
  // the fixture, the server's message deadline and its keepalive (the raw peer answers no ping
  // while it writes), which this test is not about.
  constexpr auto kLong = 5min;
  StartAnswering([&](Server& s) {
    s.conns().MessageTimeout = kLong;
    s.conns().PingInterval = kLong;
  });
  auto ws = RawDial();
  ASSERT_NE(ws, nullptr);
  struct Case {
    const char* name;
    std::string params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"past the depth bound", Deep(600), "parse error: a message may nest at most 512 levels"},
      {"a 5,000-digit number", "[" + std::string(5000, '7') + "]", "parse error"},
      {"1e400", "[1e400]", "parse error"},
      {"a lone surrogate", R"(["\ud800"])", "parse error"},
      {"63 MiB of digits", std::string(63u << 20, '9'), "parse error"},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ASSERT_TRUE(ws->Write(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"model.list","params":{}}})", id, c.params),
                          Within(kLong), kLong));
    auto got = ws->Read();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{{"code":-32700,"message":"{}"}}}})", id, c.message));
  }
  // A string id is echoed as written; a notification, having none, is answered with null.
  Send(*ws, R"({"jsonrpc":"2.0","id":"call-9","method":"model.list","params":[1e400]})");
  EXPECT_EQ(ReadJSON(*ws)["id"], "call-9");
  Send(*ws, R"({"jsonrpc":"2.0","method":"tool.output","params":[1e400]})");
  EXPECT_TRUE(ReadJSON(*ws)["id"].is_null());
  Send(*ws, R"({"jsonrpc":"2.0","id":3,"method":"model.list"})");
  EXPECT_EQ(ReadJSON(*ws)["result"], "ok");
}

TEST_F(HostileTest, BinaryMessagesAreClosedWith1003) {
  StartServer();
  uint16_t port = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  RawBeastClient raw(port);
  ServerConnNo(1);
  raw.ws.binary(true);
  const std::string payload = R"({"jsonrpc":"2.0","id":1,"method":"test.nosuch"})";
  raw.ws.write(asio::buffer(payload));
  beast::flat_buffer buf;
  beast::error_code ec;
  raw.ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(raw.ws.reason().code, 1003);
  EXPECT_TRUE(Eventually([&] { return server_->conns().Connections().empty(); }));
}

TEST_F(HostileTest, SilentSocketsCannotLockHonestPeersOut) {
  StartServer([](Server& s) {
    s.conns().MaxPendingUpgrades = 4;
    s.conns().MaxConnections = 6;
    s.conns().UpgradeTimeout = 2s;
  });
  const uint16_t port = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  {
    // A socket that never finishes its upgrade is closed at its deadline.
    SilentSocket silent(port);
    ASSERT_TRUE(silent.ok());
    EXPECT_TRUE(silent.ClosedWithin(20s));
    EXPECT_TRUE(Eventually([&] {
      return sink_->Text().find("reason=\"upgrade not finished in time\"") != std::string::npos;
    })) << sink_->Text();
  }
  // A flood renewed faster than the deadline keeps every pending slot taken; each new socket
  // drops the oldest, an honest dial's included, so an honest dial gets in.
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::deque<std::unique_ptr<SilentSocket>> live;
    // Bounded in count; paced so that four new sockets take far longer than an honest handshake,
    // even a sanitized one on a loaded machine, and far less than the upgrade deadline, so that
    // the pending slots stay full.
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      live.push_back(std::make_unique<SilentSocket>(port));
      if (live.back()->ok()) opened.fetch_add(1);
      if (live.size() > 12) live.pop_front();
      std::this_thread::sleep_for(150ms);
    }
  });
  StopAndJoin join{stop, flood};
  ASSERT_TRUE(Eventually([&] { return opened.load() >= 8; }));
  // Six honest peers, each on its first dial; the sockets pending meanwhile do not count
  // against the open-connection cap.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    auto c = Client::Dial(Within(5s), url_, kToken, Ident().fp);
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    clients.push_back(std::move(*c));
  }
  EXPECT_TRUE(Eventually([&] {
    return sink_->Text().find("reason=\"socket stalled longest in its upgrade dropped for a new one\"") !=
           std::string::npos;
  })) << sink_->Text();
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 6; }));
  // The seventh is over the connection cap.
  auto seventh = Client::Dial(Within(5s), url_, kToken, Ident().fp);
  EXPECT_FALSE(seventh);
  EXPECT_TRUE(Eventually([&] {
    return sink_->Text().find("reason=\"too many open connections\"") != std::string::npos;
  }));
  for (auto& c : clients) {
    EXPECT_EQ(c->Call(Within(5s), "test.nosuch", std::nullopt).error().message(),
              "rpc -32601: method not found: test.nosuch");
  }
}

// A dial to a server at its connection cap is refused with a reason the client shows, as a wrong
// token is; once a connection closes, the next dial gets in.
TEST_F(HostileTest, ADialToAFullServerIsToldWhy) {
  StartServer([](Server& s) { s.conns().MaxConnections = 2; });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 2; ++i) {
    auto c = Client::Dial(Within(5s), url_, kToken, Ident().fp);
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    clients.push_back(std::move(*c));
  }
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 2; }));
  auto third = Client::Dial(Within(5s), url_, kToken, Ident().fp);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(),
            "dial " + url_ +
                ": websocket handshake: HTTP 503 the server is at its 2-connection limit; try again once a client "
                "disconnects");
  // A wrong token still hears that first.
  auto wrong = Client::Dial(Within(5s), url_, std::string(64, '0'), Ident().fp);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), ::testing::HasSubstr("HTTP 401 unauthorized"));
  EXPECT_TRUE(Eventually([&] {
    return sink_->Text().find("reason=\"too many open connections\"") != std::string::npos;
  }));
  clients.front()->Close();
  clients.erase(clients.begin());
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 1; }));
  auto again = Client::Dial(Within(5s), url_, kToken, Ident().fp);
  EXPECT_TRUE(again) << again.error().message();
}

// A socket of a flood that stalls part way through its upgrade; closed with the object.
class StalledSocket {
 public:
  enum class Shape {
    kSilent,            // connects, sends nothing
    kOneByte,           // connects, sends one byte of a TLS record, then nothing
    kHeadersUnfinished  // finishes TLS, sends half an upgrade request, then nothing
  };

  StalledSocket(asio::io_context& ioc, ssl::context& tls, uint16_t port, Shape shape) : tls_(ioc, tls) {
    beast::error_code ec;
    tcp::socket& sock = tls_.next_layer();
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return;
    ok_ = true;
    if (shape == Shape::kOneByte) {
      const char first = 0x16;  // a TLS handshake record's first byte
      asio::write(sock, asio::buffer(&first, 1), ec);
    } else if (shape == Shape::kHeadersUnfinished) {
      tls_.handshake(ssl::stream_base::client, ec);
      if (!ec) asio::write(tls_, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n")), ec);
    }
  }
  ~StalledSocket() {
    beast::error_code ignored;
    tls_.next_layer().close(ignored);
  }
  StalledSocket(const StalledSocket&) = delete;
  StalledSocket& operator=(const StalledSocket&) = delete;
  bool ok() const { return ok_; }

 private:
  ssl::stream<tcp::socket> tls_;
  bool ok_ = false;
};

// A slow link in front of the server: a relay on its own port that carries each connection's
// bytes to the server after `delay`, and the server's back at once, as an honest peer's first
// bytes arrive a round trip after its connection was accepted. One connection at a time.
class SlowLink {
 public:
  SlowLink(uint16_t server_port, std::chrono::milliseconds delay) : server_port_(server_port), delay_(delay) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    relay_ = std::thread([this] { Run(); });
  }
  ~SlowLink() {
    stop_.store(true);
    relay_.join();
    ::close(listen_fd_);
  }
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;
  uint16_t port() const { return port_; }

 private:
  void Run() {
    while (!stop_.load()) {
      pollfd l{listen_fd_, POLLIN, 0};
      if (::poll(&l, 1, 20) != 1) continue;
      const int down = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (down < 0) continue;
      const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(server_port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Pump(down, up);
      ::close(up);
      ::close(down);
    }
  }

  // Until either end closes (or the link stops).
  void Pump(int down, int up) {
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> late;  // bound for the server
    char buf[16384];
    while (!stop_.load()) {
      const auto now = std::chrono::steady_clock::now();
      while (!late.empty() && late.front().first <= now) {
        if (::send(up, late.front().second.data(), late.front().second.size(), MSG_NOSIGNAL) < 0) return;
        late.pop_front();
      }
      int wait_ms = 20;
      if (!late.empty()) {
        wait_ms = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(late.front().first - now).count());
      }
      pollfd p[2] = {{down, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(p, 2, std::max(wait_ms, 0)) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(down, buf, sizeof buf, 0);
        if (n <= 0) return;
        late.emplace_back(std::chrono::steady_clock::now() + delay_, std::string(buf, static_cast<size_t>(n)));
      }
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(up, buf, sizeof buf, 0);
        if (n <= 0 || ::send(down, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  const uint16_t server_port_;
  const std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

// Whatever a flood's sockets send before they stall, an honest peer dialling over a slow link,
// whose socket has sent nothing yet when the next flood socket arrives, gets in and is answered.
TEST_F(HostileTest, StalledFloodsOfEveryShapeLetHonestPeersIn) {
  constexpr int kPending = 16;
  StartServer([](Server& s) {
    s.conns().MaxPendingUpgrades = kPending;
    // Past every dial of the test: the flood's sockets leave the set only to make room.
    s.conns().UpgradeTimeout = 30s;
  });
  const uint16_t port = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  SlowLink link(port, 20ms);
  const std::string link_url = fmt::format("wss://127.0.0.1:{}/rpc", link.port());
  struct Case {
    const char* name;
    StalledSocket::Shape shape;
  };
  const Case cases[] = {
      {"silent", StalledSocket::Shape::kSilent},
      {"one byte", StalledSocket::Shape::kOneByte},
      {"headers unfinished", StalledSocket::Shape::kHeadersUnfinished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::thread flood([&] {
      asio::io_context ioc;
      ssl::context tls(ssl::context::tls_client);
      tls.set_verify_mode(ssl::verify_none);
      std::deque<std::unique_ptr<StalledSocket>> live;
      // Bounded in count; one every 10 ms, so a socket's turn to go comes some 160 ms after
      // its last step: far more than an honest dial's steps take, even over the slow link.
      for (int i = 0; i < 3000 && !stop.load(); ++i) {
        live.push_back(std::make_unique<StalledSocket>(ioc, tls, port, c.shape));
        if (live.back()->ok()) opened.fetch_add(1);
        if (live.size() > 3 * kPending) live.pop_front();
        std::this_thread::sleep_for(10ms);
      }
    });
    StopAndJoin join{stop, flood};
    ASSERT_TRUE(Eventually([&] { return opened.load() >= 2 * kPending; }, 10s));
    std::vector<std::string> failures;
    for (int i = 0; i < 8; ++i) {
      auto dialled = Client::Dial(Within(5s), link_url, kToken, Ident().fp);
      if (!dialled) {
        failures.push_back(dialled.error().message());
        continue;
      }
      auto st = (*dialled)->Call(Within(5s), "test.nosuch", std::nullopt);
      if (st || st.error().message() != "rpc -32601: method not found: test.nosuch") {
        failures.push_back(st ? "answered" : st.error().message());
      }
      (*dialled)->Close();
    }
    EXPECT_THAT(failures, ::testing::IsEmpty());
  }
  // The drops were logged once per interval, under their reason.
  const std::string text = sink_->Text();
  EXPECT_NE(text.find("reason=\"socket stalled longest in its upgrade dropped for a new one\""), std::string::npos)
      << text;
}

// A peer that exchanges close frames and then holds its socket, neither reading nor writing,
// is cut within the close bound, and what it held goes with it.
TEST_F(HostileTest, APeerThatClosesButKeepsItsSocketIsCut) {
  StartServer([](Server& s) {
    s.conns().CloseTimeout = 300ms;
    s.conns().PingInterval = 200ms;
  });
  const uint16_t port = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  RawBeastClient raw(port);
  auto conn = ServerConnNo(1);
  ASSERT_NE(conn, nullptr);
  server_->hosts().Register(conn, Context::Background(), ToolHostInfo{.name = "build-box"}, json::Value::array());
  ASSERT_EQ(server_->hosts().NameForConn(conn.get()), "build-box");

  // A masked close frame, status 1000, written under the WebSocket layer so that nothing more
  // follows it (no teardown, no TCP close).
  const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
  const unsigned char close_frame[] = {0x88, 0x82, mask[0], mask[1], mask[2], mask[3],
                                       static_cast<unsigned char>(0x03 ^ mask[0]),
                                       static_cast<unsigned char>(0xE8 ^ mask[1])};
  asio::write(raw.ws.next_layer(), asio::buffer(close_frame, sizeof close_frame));
  const auto sent = std::chrono::steady_clock::now();
  // The server's close frame comes back.
  unsigned char reply[4] = {};
  asio::read(raw.ws.next_layer(), asio::buffer(reply, sizeof reply));
  EXPECT_EQ(reply[0], 0x88);

  // Then the peer does nothing at all.
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().empty(); }, 5s))
      << "a peer holding its socket after the close frames was never cut";
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  EXPECT_EQ(server_->hosts().NameForConn(conn.get()), "");
  EXPECT_TRUE(Eventually([&] {
    return sink_->Text().find("msg=\"tool host connection dropped — the host must re-register before sessions "
                              "pinned to it run again\" host=build-box") != std::string::npos;
  })) << sink_->Text();
  // The socket itself is closed: past what the server sent before the cut, the peer reads the
  // end of the stream.
  const int fd = raw.ws.next_layer().next_layer().native_handle();
  bool ended = false;
  for (int i = 0; i < 16 && !ended; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1) break;
    char more[256];
    ended = ::recv(fd, more, sizeof more, 0) <= 0;
  }
  EXPECT_TRUE(ended) << "the server left the socket open";
}

// Lowers this process's descriptor limit for a scope.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit l = saved_;
    l.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &l);
  }
  ~FileLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own
}

TEST_F(HostileTest, AFloodPastTheDescriptorLimitIsSurvived) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker that comes with this build probes memory through a pipe; out
  // of descriptors, its probes fail and it reports sound objects as bad.
  GTEST_SKIP() << "not under the address and undefined-behaviour sanitizers";
#endif
  StartServer([](Server& s) {
    s.conns().MaxPendingUpgrades = 1000;
    s.conns().MaxConnections = 1000;
  });
  const uint16_t port = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  ASSERT_TRUE(Eventually([&] { return kiv::testing::ThreadsNamed("kiv-io").size() == 2; }));
  {
    FileLimit limit(static_cast<rlim_t>(OpenDescriptors() + 40));
    std::vector<std::unique_ptr<SilentSocket>> flood;
    // Each connect costs this process two descriptors (ours and the server's accepted one) until
    // the server's accept fails for want of one.
    for (int i = 0; i < 60; ++i) {
      auto s = std::make_unique<SilentSocket>(port);
      if (!s->ok()) break;
      flood.push_back(std::move(s));
    }
    EXPECT_GE(flood.size(), 10u);
    ASSERT_TRUE(Eventually([&] { return sink_->Text().find("accept failed") != std::string::npos; }))
        << sink_->Text();
  }
  // The flood is gone and the limit restored: the server serves as before, on the same threads.
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Call(Within(5s), "test.nosuch", std::nullopt).error().message(),
            "rpc -32601: method not found: test.nosuch");
  EXPECT_TRUE(Eventually([] { return kiv::testing::ThreadsNamed("kiv-io").size() == 2; })) << kiv::testing::ThreadsNamed("kiv-io").size();
}

TEST_F(HostileTest, ThreadsDoNotGrowWithConnections) {
  StartServer([](Server& s) { s.conns().IOThreads = 2; });
  std::vector<std::unique_ptr<WsConn>> conns;
  for (int i = 0; i < 50; ++i) {
    auto ws = RawDial();
    ASSERT_NE(ws, nullptr);
    conns.push_back(std::move(ws));
  }
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 50; }));
  for (auto& ws : conns) Send(*ws, R"({"jsonrpc":"2.0","id":1,"method":"test.nosuch"})");
  for (auto& ws : conns) EXPECT_EQ(ReadJSON(*ws)["id"], 1);
  EXPECT_TRUE(Eventually([] { return kiv::testing::ThreadsNamed("kiv-io").size() == 2; })) << kiv::testing::ThreadsNamed("kiv-io").size();
  // Handlers ran on workers, fewer than the connections (the cap is 64, and they were quick).
  EXPECT_LE(kiv::testing::ThreadsNamed("kiv-work").size(), 64u);
  // Each dialled connection has its one I/O thread on the client side.
  EXPECT_GE(kiv::testing::ThreadsNamed("kiv-conn").size(), 50u);
}

TEST(DialTest, ASilentServerIsABoundedFailure) {
  // A listener that accepts TCP (the kernel does) and never speaks TLS.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  const std::string url = fmt::format("wss://127.0.0.1:{}/", port);

  // The bound leaves a loaded machine time to start the dial's thread and connect, so the stage it
  // names is the handshake the silent server never answers.
  const auto t0 = std::chrono::steady_clock::now();
  auto ws = DialWs(Context::Background(), DialOptions{url, {}, std::string(64, 'a'), 2s});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(),
            fmt::format("dial {}: no answer from 127.0.0.1:{} within 2s (tls handshake did not finish); is the "
                        "server running there?",
                        url, port));
  EXPECT_LT(took, 30s);

  // A bound that is over before the socket is even open (a slow start) still ends the dial.
  auto short_dial = std::async(std::launch::async,
                               [&] { return DialWs(Context::Background(), DialOptions{url, {}, std::string(64, 'a'), 1ns}); });
  const bool ended = short_dial.wait_for(5s) == std::future_status::ready;
  ::close(fd);  // a dial still waiting ends here: the queued connection is reset
  EXPECT_TRUE(ended) << "the dial outlived its bound";
  auto st = short_dial.get();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith(fmt::format("dial {}: no answer from 127.0.0.1:{} within ", url, port)));
}

// A plain WebSocket server on loopback that asks its one client to act as the user.
TEST(UnpinnedClientTest, RefusesRequestsThatActAsTheUser) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  std::promise<std::vector<std::string>> answers;
  std::thread server([&] {
    std::vector<std::string> got;
    try {
      websocket::stream<tcp::socket> ws(acceptor.accept());
      ws.accept();
      beast::flat_buffer ready;  // the client's handlers are in place
      ws.read(ready);
      const char* methods[] = {"tool.run", "job.list", "file.read", "custom.fine"};
      int id = 1;
      for (const char* m : methods) {
        ws.write(asio::buffer(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", id++, m)));
        beast::flat_buffer buf;
        ws.read(buf);
        got.push_back(beast::buffers_to_string(buf.data()));
      }
      ws.close(websocket::close_code::normal);
    } catch (const std::exception& e) {
      got.push_back(std::string("server failed: ") + e.what());
    }
    answers.set_value(got);
  });
  auto c = Client::Dial(Within(5s), fmt::format("ws://127.0.0.1:{}/", port), "", "");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE((*c)->Pinned());
  for (const char* m : {"tool.run", "job.list", "file.read", "custom.fine"}) {
    (*c)->OnRequest(m, [](const Context&, const json::Value&) -> Result<json::Value> { return json::Value("ran"); });
  }
  (*c)->Notify("test.ready", std::nullopt);
  auto got = answers.get_future().get();
  server.join();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0],
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not implemented on this client: tool.run"}})");
  EXPECT_EQ(got[1],
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not implemented on this client: job.list"}})");
  EXPECT_EQ(got[2],
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not implemented on this client: file.read"}})");
  EXPECT_EQ(got[3], R"({"jsonrpc":"2.0","id":4,"result":"ran"})");
}

}  // namespace
}  // namespace kiv::rpc
