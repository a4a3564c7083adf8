// Large messages from signed-in peers, on a real TLS server on 127.0.0.1: one is read off the I/O
// threads while other peers are served, each shape of one is read small or refused before a tree
// is built, a message trickled past its deadline is cut, and unfinished messages over the
// server's budget cost the connection holding the most.
#include <utility>  // before Boost.Asio, which uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "raw_ws_client.h"
#include "rpc_fixture.h"

namespace kiv::rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

class BigMessageTest : public TransportTest {
 protected:
  uint16_t Port() const { return static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1))); }
};

// A raw client sending text messages, which reads what comes back.
struct RawPeer : RawBeastClient {
  explicit RawPeer(uint16_t port) : RawBeastClient(port) { ws.text(true); }
  // The next message, or the close that ended the connection (code, or -1 on another failure).
  std::pair<std::string, int> Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec == websocket::error::closed) return {"", static_cast<int>(ws.reason().code)};
    if (ec) return {ec.message(), -1};
    return {beast::buffers_to_string(buf.data()), 0};
  }
};

// A frame of the request envelope around params text.
std::string RequestFrame(int id, const std::string& params) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"model.list","params":{}}})", id, params);
}

// Params of about n bytes of one shape.
std::string ShapedParams(const std::string& shape, size_t n) {
  std::string s;
  s.reserve(n + 64);
  if (shape == "one long string") return "{\"x\":\"" + std::string(n, 'a') + "\"}";
  if (shape == "deep but legal nesting") {
    s = "[";
    const std::string block = std::string(500, '[') + "0" + std::string(500, ']');
    while (s.size() < n) s += (s.size() > 1 ? "," : "") + block;
    return s + "]";
  }
  const std::string item = shape == "dense numbers" ? "0" : shape == "dense objects" ? "{}" : "\"abcdefgh\"";
  s = "[" + item;
  while (s.size() < n) {
    s += ',';
    s += item;
  }
  return s + "]";
}

long ProcStatusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

TEST_F(BigMessageTest, AnHonestCallIsAnsweredWhileALargeMessageIsRead) {
  // One I/O thread, so that both peers' sockets share it; a bound of values that lets the
  // large message be read whole.
  StartAnswering([](Server& s) {
    s.conns().IOThreads = 1;
    s.conns().MaxMessageValues = 8u << 20;
  });
  auto honest = Dial();
  ASSERT_NE(honest, nullptr);
  ASSERT_TRUE(honest->Call(Within(5s), "model.list", std::nullopt));
  RawPeer big(Port());
  const std::string frame = RequestFrame(1, ShapedParams("dense numbers", 12u << 20));

  std::atomic<bool> answered{false};
  std::chrono::steady_clock::duration took{};
  auto sender = std::async(std::launch::async, [&] {
    const auto t0 = std::chrono::steady_clock::now();
    big.ws.write(asio::buffer(frame));
    auto [text, code] = big.Read();
    took = std::chrono::steady_clock::now() - t0;
    answered.store(true);
    return text;
  });
  std::chrono::steady_clock::duration slowest{};
  int calls = 0;
  while (!answered.load()) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(honest->Call(Within(30s), "model.list", std::nullopt));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    ++calls;
  }
  const std::string text = sender.get();
  EXPECT_NE(text.find("\"result\":\"ok\""), std::string::npos) << text.substr(0, 200);
  EXPECT_GT(calls, 1);
  // Reading the large message delayed its own peer only.
  EXPECT_LT(slowest * 3, took) << "slowest honest call "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                               << " ms; the large message answered after "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// Honest calls on a connection of their own while two peers send large messages in pieces, in the
// 64 KiB fragments the project's own writers use and in 64 large ones, all on one I/O thread:
// putting a message together stops nobody else for long. The bound is loose (a loaded machine, a
// sanitizer); peer_flood_bench measures the figures.
TEST_F(BigMessageTest, HonestCallsStayQuickWhilePeersSendLargeMessagesInPieces) {
  StartAnswering([](Server& s) { s.conns().IOThreads = 1; });
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr size_t kMessage = 16u << 20;
  constexpr auto kBound = 2s;
#else
  constexpr size_t kMessage = 48u << 20;
  constexpr auto kBound = 100ms;
#endif
  const std::string frame = RequestFrame(1, "{\"x\":\"" + std::string(kMessage, 'a') + "\"}");
  for (const size_t fragment : {size_t{64} << 10, frame.size() / 64 + 1}) {
    SCOPED_TRACE(fragment);
    auto honest = Dial();
    ASSERT_NE(honest, nullptr);
    ASSERT_TRUE(honest->Call(Within(5s), "model.list", std::nullopt));
    std::atomic<int> sending{2};
    std::vector<std::future<std::string>> senders;
    for (int i = 0; i < 2; ++i) {
      senders.push_back(std::async(std::launch::async, [&] {
        std::string answers;
        {
          RawPeer peer(Port());
          peer.ws.auto_fragment(false);
          for (int m = 0; m < 2; ++m) {
            beast::error_code ec;
            for (size_t at = 0; at < frame.size() && !ec; at += fragment) {
              const size_t n = std::min(fragment, frame.size() - at);
              peer.ws.write_some(at + n == frame.size(), asio::buffer(frame.data() + at, n), ec);
            }
            answers += peer.Read().first.substr(0, 100) + "\n";
          }
        }
        sending.fetch_sub(1);
        return answers;
      }));
    }
    std::vector<std::chrono::steady_clock::duration> took;
    while (sending.load() > 0 || took.size() < 20) {
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_TRUE(honest->Call(Within(30s), "model.list", std::nullopt));
      took.push_back(std::chrono::steady_clock::now() - t0);
      std::this_thread::sleep_for(5ms);
    }
    for (auto& f : senders) EXPECT_EQ(f.get(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"ok\"}\n"
                                               "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"ok\"}\n");
    std::sort(took.begin(), took.end());
    const auto p99 = took[took.size() * 99 / 100];
    EXPECT_LT(p99, kBound) << "p99 " << std::chrono::duration_cast<std::chrono::milliseconds>(p99).count()
                           << " ms over " << took.size() << " calls; max "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took.back()).count() << " ms";
  }
}

// A message that arrives in many pieces is held once while it grows: no copy of what has come so
// far is made beside it for each piece, nor for every doubling.
TEST_F(BigMessageTest, AMessageInPiecesIsHeldOnceWhileItArrives) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory grows with every byte the process touches";
#endif
  // Refused for its values once whole, so no tree is built: what the server holds is the text.
  StartAnswering([](Server& s) { s.conns().MaxMessageValues = 1024; });
  RawPeer peer(Port());
  peer.ws.auto_fragment(false);
  const std::string frame = RequestFrame(1, ShapedParams("dense numbers", 40u << 20));
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long base = ProcStatusKB("VmRSS:");
  beast::error_code ec;
  constexpr size_t kFragment = 64u << 10;
  for (size_t at = 0; at < frame.size() && !ec; at += kFragment) {
    const size_t n = std::min(kFragment, frame.size() - at);
    peer.ws.write_some(at + n == frame.size(), asio::buffer(frame.data() + at, n), ec);
  }
  ASSERT_FALSE(ec) << ec.message();
  auto [text, code] = peer.Read();
  ASSERT_EQ(code, 0) << text;
  EXPECT_NE(text.find("\"id\":1,\"error\""), std::string::npos) << text;
  const long extra = (ProcStatusKB("VmHWM:") - base) * 1024;
  // Grown by doubling it would be 64 MiB at the last copy, the 32 MiB before it beside that.
  EXPECT_LT(extra, static_cast<long>(frame.size() * 13 / 10)) << extra / (1 << 20) << " MiB at the peak for a "
                                                              << frame.size() / (1 << 20) << " MiB message";
}

// The memory of a large message's tree (many short strings, many small blocks) goes back to the
// system once its request has been served, instead of staying with the allocator.
TEST_F(BigMessageTest, TheMemoryOfAServedLargeMessageGoesBack) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory by design";
#endif
  StartAnswering();
  RawPeer peer(Port());
  std::string params = "[";
  for (int i = 0; i < 400000; ++i) params += fmt::format("{}\"{:050d}\"", i > 0 ? "," : "", i);
  params += "]";
  const std::string frame = RequestFrame(1, params);
  std::string().swap(params);
  const long base = ProcStatusKB("VmRSS:");
  peer.ws.write(asio::buffer(frame));
  auto [text, code] = peer.Read();
  ASSERT_EQ(code, 0) << text;
  EXPECT_EQ(text, R"({"jsonrpc":"2.0","id":1,"result":"ok"})");
  // The tree took several times the 22 MB text (kept by the allocator, some 57 MiB stay); once
  // handed back, a few MiB.
  long extra = 0;
  EXPECT_TRUE(Eventually([&] {
    extra = ProcStatusKB("VmRSS:") - base;
    return extra < 24 * 1024;
  })) << extra / 1024 << " MiB still held";
}

// A message whose frame header gives its size is held in that size, and handed on with no room
// past its end; a large first fragment followed by more still arrives whole.
TEST(MessageRoomTest, AMessageInOneFrameIsHandedOnInItsOwnSize) {
  struct Case {
    const char* name;
    size_t bytes;
    size_t fragment;   // bytes per frame
    bool exact_room;   // handed on with no spare room
  };
  const Case cases[] = {
      {"2 MiB in one frame", 2u << 20, 2u << 20, true},
      {"20 MiB in one frame", 20u << 20, 20u << 20, true},
      {"3 MiB in two frames", 3u << 20, 3u << 19, false},
  };
  auto l = TlsListener::Listen("127.0.0.1", 0, Ident().cert, Ident().key, 1,
                               std::make_shared<Logger>(std::make_shared<MemorySink>(), Logger::Format::kStructured));
  ASSERT_TRUE(l) << l.error().message();
  std::mutex mu;
  std::shared_ptr<PendingConn> pending;  // guarded by mu
  std::promise<std::shared_ptr<WsConn>> served_p;
  (*l)->Start([&](std::unique_ptr<PendingConn> p) {
    std::lock_guard<std::mutex> g(mu);
    pending = std::shared_ptr<PendingConn>(std::move(p));
    pending->UpgradeAsync([](std::string_view) -> std::optional<UpgradeRefusal> { return std::nullopt; }, 5s,
                          [&](Result<std::unique_ptr<WsConn>> ws) {
                            served_p.set_value(ws ? std::shared_ptr<WsConn>(std::move(*ws)) : nullptr);
                          });
  });
  std::shared_ptr<WsConn> served;
  {
    RawPeer peer((*l)->Port());
    peer.ws.auto_fragment(false);
    auto served_f = served_p.get_future();
    ASSERT_EQ(served_f.wait_for(5s), std::future_status::ready);
    served = served_f.get();
    ASSERT_NE(served, nullptr);
    served->SetReadLimit(64u << 20);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string text(c.bytes, 'a');
      for (size_t i = 0; i < text.size(); i += 4096) text[i] = static_cast<char>('b' + i / 4096 % 20);
      auto sent = std::async(std::launch::async, [&] {
        beast::error_code ec;
        for (size_t at = 0; at < text.size() && !ec; at += c.fragment) {
          const size_t n = std::min(c.fragment, text.size() - at);
          peer.ws.write_some(at + n == text.size(), asio::buffer(text.data() + at, n), ec);
        }
        return ec;
      });
      auto got = served->Read();
      EXPECT_FALSE(sent.get());
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == text);
      if (c.exact_room) {
        EXPECT_EQ(got->capacity(), got->size()) << got->capacity() - got->size() << " bytes of spare room";
      }
    }
  }
  served->CloseNow();
  (*l)->Stop();
  std::lock_guard<std::mutex> g(mu);
  pending.reset();
}

TEST_F(BigMessageTest, EveryShapeIsReadSmallOrRefusedBeforeATreeIsBuilt) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Sending and reading 16 MiB under a sanitizer takes tens of seconds on a loaded machine: more
  // than the server's message deadline and its keepalive (the raw peer answers no ping while it
  // writes), which this test is not about.
  constexpr auto kTook = 5min;
#else
  constexpr auto kTook = 10s;
#endif
  StartAnswering([&](Server& s) {
    s.conns().MaxMessageValues = 1u << 18;
    s.conns().MessageTimeout = 2 * kTook;
    s.conns().PingInterval = 2 * kTook;
  });
  RawPeer peer(Port());
  constexpr size_t kFrame = 16u << 20;
  struct Case {
    std::string shape;
    bool read;  // else refused for its values
  };
  const Case cases[] = {
      {"dense numbers", false},       {"dense objects", false}, {"dense short strings", false},
      {"one long string", true},      {"deep but legal nesting", false},
  };
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // A sanitizer's shadow memory grows with every byte the process touches, whatever it holds.
  constexpr bool kResidentSizeIsTheProgramsOwn = false;
#else
  constexpr bool kResidentSizeIsTheProgramsOwn = true;
#endif
  int id = 0;
  for (const auto& c : cases) {
    const std::string frame = RequestFrame(++id, ShapedParams(c.shape, kFrame));
    // The peak resident size from here on: the server's copy of the message and what it builds.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long base = ProcStatusKB("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    peer.ws.write(asio::buffer(frame));
    auto [text, code] = peer.Read();
    const auto took = std::chrono::steady_clock::now() - t0;
    const long extra = (ProcStatusKB("VmHWM:") - base) * 1024;
    ASSERT_EQ(code, 0) << c.shape << ": " << text;
    auto v = json::Value::parse(text);
    EXPECT_EQ(v["id"], id) << c.shape;
    if (c.read) {
      EXPECT_EQ(v["result"], "ok") << c.shape << ": " << text.substr(0, 200);
    } else {
      EXPECT_EQ(v["error"]["code"], kCodeParseError) << c.shape;
      EXPECT_EQ(v["error"]["message"], "parse error: a message may hold at most 262144 values") << c.shape;
    }
    if (kResidentSizeIsTheProgramsOwn) {
      EXPECT_LT(extra, static_cast<long>(4 * frame.size())) << c.shape << ": " << extra / (1 << 20) << " MiB extra";
    }
    EXPECT_LT(took, kTook) << c.shape;
  }
}

TEST_F(BigMessageTest, AMessageTrickledPastItsDeadlineIsCut) {
  StartAnswering([](Server& s) { s.conns().MessageTimeout = 1s; });
  RawPeer peer(Port());
  ServerConnNo(1);
  // A piece every 200 ms, each one in time, the message never whole; the pieces stop before the
  // server, having sent its close at the deadline, gives up on the closing handshake.
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"model.list","params":{"pad":")";
  beast::error_code ec;
  peer.ws.write_some(false, asio::buffer(head), ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string piece(1024, 'a');
  while (!ec && std::chrono::steady_clock::now() - t0 < 1600ms) {
    std::this_thread::sleep_for(200ms);
    peer.ws.write_some(false, asio::buffer(piece), ec);
  }
  auto [text, code] = peer.Read();
  EXPECT_EQ(code, kClosePolicy) << text;
  EXPECT_TRUE(Eventually([&] { return server_->conns().Connections().empty(); }));
  const std::string log = sink_->Text();
  EXPECT_NE(log.find("connection closed"), std::string::npos) << log;
  EXPECT_NE(log.find("message not finished in time"), std::string::npos) << log;
}

TEST_F(BigMessageTest, UnfinishedMessagesOverTheBudgetCostTheConnectionHoldingTheMost) {
  StartAnswering([](Server& s) { s.conns().MaxUnfinishedBytes = 4u << 20; });
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"model.list","params":{"pad":")";
  auto start = [&](RawPeer& p, size_t bytes) {
    beast::error_code ec;
    p.ws.write_some(false, asio::buffer(head), ec);
    const std::string piece(64u << 10, 'a');
    for (size_t sent = 0; !ec && sent < bytes; sent += piece.size()) p.ws.write_some(false, asio::buffer(piece), ec);
    return !ec;
  };
  RawPeer a(Port()), c(Port()), b(Port());
  ServerConnNo(3);
  ASSERT_TRUE(start(a, 1u << 20));
  ASSERT_TRUE(start(c, 3u << 19));
  std::this_thread::sleep_for(300ms);  // what they sent has arrived
  // b's bytes take the sum over: b then holds the most.
  (void)start(b, 2u << 20);
  auto [text, code] = b.Read();
  EXPECT_EQ(code, kCloseTooBig) << text;
  // The others finish their messages and are answered.
  for (RawPeer* p : {&a, &c}) {
    beast::error_code ec;
    p->ws.write_some(true, asio::buffer(std::string("\"}}")), ec);
    ASSERT_FALSE(ec) << ec.message();
    auto [answer, close] = p->Read();
    ASSERT_EQ(close, 0) << answer;
    EXPECT_EQ(json::Value::parse(answer)["result"], "ok");
  }
  const std::string log = sink_->Text();
  EXPECT_NE(log.find("unfinished messages over the server's budget"), std::string::npos) << log;
}

}  // namespace
}  // namespace kiv::rpc
