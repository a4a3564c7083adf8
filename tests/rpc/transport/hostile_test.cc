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
  StartServer([](Server& s) {
    s.conns().router().Install(Family::kModel, [](const Call& c) -> std::optional<Response> {
      return c.answer.result("ok");
    });
  });
  auto ws = RawDial();
  ASSERT_NE(ws, nullptr);
  // 100,000 levels in params, in the id and in a stray answer's result: each is a parse error.
  const std::string deep = Deep(100000);
  const std::string frames[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"model.list","params":)" + deep + "}",
      R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"model.list"})",
      R"({"jsonrpc":"2.0","id":7,"result":)" + deep + "}",
  };
  for (const auto& f : frames) {
    Send(*ws, f);
    auto got = ws->Read();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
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

// A WebSocket client of our own, to send what ours never does.
struct RawBeastClient {
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
  websocket::stream<ssl::stream<tcp::socket>> ws{ioc, tls};

  explicit RawBeastClient(uint16_t port) {
    tls.set_verify_mode(ssl::verify_none);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("Authorization", "Bearer " + kToken); }));
    ws.handshake("127.0.0.1", "/");
  }
};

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
    s.conns().UpgradeTimeout = 500ms;
  });
  const uint16_t port = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  {
    // A socket that never finishes its upgrade is closed at its deadline.
    SilentSocket silent(port);
    ASSERT_TRUE(silent.ok());
    EXPECT_TRUE(silent.ClosedWithin(5s));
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
    // Bounded in count; paced so that four new sockets take longer than an honest handshake.
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      live.push_back(std::make_unique<SilentSocket>(port));
      if (live.back()->ok()) opened.fetch_add(1);
      if (live.size() > 12) live.pop_front();
      std::this_thread::sleep_for(25ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop.store(true);
      t.join();
    }
  } join{stop, flood};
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
    return sink_->Text().find("reason=\"oldest socket awaiting its upgrade dropped for a new one\"") !=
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

  const auto t0 = std::chrono::steady_clock::now();
  auto ws = DialWs(Context::Background(), DialOptions{url, {}, std::string(64, 'a'), 300ms});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(),
            fmt::format("dial {}: no answer from 127.0.0.1:{} within 300ms (tls handshake did not finish); is the "
                        "server running there?",
                        url, port));
  EXPECT_LT(took, 3s);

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
