// Frames queued together leave a peer in one TLS write: counted as TLS records by a relay that
// sits between a client and a real server on loopback and reads the record headers it passes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "rpc/server.h"
#include "rpc/transport/client.h"
#include "rpc_fixture.h"

namespace kiv::rpc {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Relays one connection to a port on 127.0.0.1, both ways, counting the TLS application-data
// records each way (a record header is 5 bytes: type, version, 2-byte length).
class RecordCountingRelay {
 public:
  explicit RecordCountingRelay(uint16_t target)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), target_(target) {
    accept_ = std::thread([this] { Serve(); });
  }
  ~RecordCountingRelay() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto* s : sockets_) s->shutdown(tcp::socket::shutdown_both, ignored);
    }
    if (accept_.joinable()) accept_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int64_t ToServer() const { return records_[0].load(); }
  int64_t ToClient() const { return records_[1].load(); }
  // While held, nothing the client sends is read: once the sockets' buffers are full, the
  // client's write under way waits.
  void HoldToServer(bool hold) { hold_.store(hold); }

 private:
  void Serve() {
    boost::system::error_code ec;
    tcp::socket client(ioc_);
    acceptor_.accept(client, ec);
    if (ec) return;
    tcp::socket server(ioc_);
    server.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target_), ec);
    if (ec) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      sockets_ = {&client, &server};
    }
    std::thread back([&] { Pump(server, client, records_[1], nullptr); });
    Pump(client, server, records_[0], &hold_);
    server.shutdown(tcp::socket::shutdown_both, ec);
    back.join();
    std::lock_guard<std::mutex> g(mu_);
    sockets_.clear();
  }

  static void Pump(tcp::socket& from, tcp::socket& to, std::atomic<int64_t>& records, const std::atomic<bool>* hold) {
    std::vector<unsigned char> buf(64 << 10);
    unsigned char head[5];
    size_t head_have = 0;
    size_t body_left = 0;
    for (;;) {
      while (hold != nullptr && hold->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      boost::system::error_code ec;
      const size_t n = from.read_some(asio::buffer(buf), ec);
      if (ec) break;
      for (size_t i = 0; i < n;) {
        if (body_left > 0) {
          const size_t k = std::min(body_left, n - i);
          body_left -= k;
          i += k;
          continue;
        }
        head[head_have++] = buf[i++];
        if (head_have < 5) continue;
        head_have = 0;
        body_left = (size_t{head[3]} << 8) | head[4];
        if (head[0] == 23) records.fetch_add(1);
      }
      asio::write(to, asio::buffer(buf.data(), n), ec);
      if (ec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  const uint16_t target_;
  std::array<std::atomic<int64_t>, 2> records_{};
  std::atomic<bool> hold_{false};
  std::mutex mu_;
  std::vector<tcp::socket*> sockets_;  // guarded by mu_: the two relayed sockets, while relayed
  std::thread accept_;
};

json::Value Seq(int i) {
  json::Value p = json::Value::object();
  p["seq"] = i;
  return p;
}

class JoinedWritesTest : public TransportTest {
 protected:
  // A client dialled through the relay, its handshake and upgrade already behind it.
  std::unique_ptr<Client> DialThroughRelay() {
    const uint16_t port = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
    relay_ = std::make_unique<RecordCountingRelay>(port);
    auto c = Client::Dial(Within(5s), fmt::format("wss://127.0.0.1:{}/rpc", relay_->Port()), kToken, Ident().fp);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->Call(Within(5s), "model.list", std::nullopt));
    return std::move(*c);
  }
  void TearDown() override {
    TransportTest::TearDown();
    relay_.reset();
  }
  std::unique_ptr<RecordCountingRelay> relay_;
};

// Notifications sent back to back, and the call behind them, reach the server in fewer TLS
// records than messages (before, each message took two: its header and its payload). Whether
// messages sent one after another find the writer busy depends on how the machine schedules the
// two threads, so here it is made busy: a message too large for the sockets' buffers is under way
// while the relay reads nothing, and the notifications queue behind it. What that message takes
// alone is counted first, and taken off.
TEST_F(JoinedWritesTest, NotificationsSentTogetherShareTlsRecords) {
  std::mutex mu;
  std::vector<int> seen;  // guarded by mu
  StartServer([&](Server& s) {
    s.conns().router().Install(Family::kModel, [&](const Call& c) -> std::optional<Response> {
      std::lock_guard<std::mutex> g(mu);
      const json::Value p = c.req.params.value_or(json::Value::object());
      if (p.is_object() && p.contains("seq")) seen.push_back(p["seq"].get<int>());
      return c.answer.result(json::Value(static_cast<int64_t>(seen.size())));
    });
  });
  auto c = DialThroughRelay();
  ASSERT_NE(c, nullptr);
  json::Value large = json::Value::object();
  large["text"] = std::string(8u << 20, 'x');
  int64_t before = relay_->ToServer();
  c->Notify("test.large", large);
  ASSERT_TRUE(c->Call(Within(120s), "model.list", std::nullopt));
  const int64_t alone = relay_->ToServer() - before;

  constexpr int kMessages = 200;
  before = relay_->ToServer();
  relay_->HoldToServer(true);
  c->Notify("test.large", large);
  for (int i = 0; i < kMessages; ++i) c->Notify("tool.output", Seq(i));
  relay_->HoldToServer(false);
  // Frames are read in order: the answer means every notification before it was read.
  ASSERT_TRUE(c->Call(Within(120s), "model.list", std::nullopt));
  const int64_t records = relay_->ToServer() - before - alone;
  EXPECT_LE(records, (kMessages + 1) / 2) << "records for " << kMessages + 1 << " messages";

  // Calls made at once from many threads are joined the same way and are still a message each.
  constexpr int kCallers = 20;
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      if (c->Call(Within(120s), "model.list", Seq(i))) answered.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), kCallers);
  std::lock_guard<std::mutex> g(mu);
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), static_cast<size_t>(kCallers));
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(seen[i], i);
}

// The server's notifications queued while one write is under way go out together; the client
// still delivers each, in order, before the answer that followed them.
TEST_F(JoinedWritesTest, ServerNotificationsQueuedTogetherShareTlsRecords) {
  constexpr int kNotes = 200;
  StartServer([&](Server& s) {
    s.conns().router().Install(Family::kModel, [&s](const Call& c) -> std::optional<Response> {
      if (c.req.params && c.req.params->is_object() && c.req.params->contains("notes")) {
        // The client's connection is the only one.
        for (const auto& conn : s.conns().Connections()) {
          for (int i = 0; i < kNotes; ++i) {
            if (!s.conns().WriteErr(conn, EncodeNotification(Notification{"test.note", Seq(i)}))) break;
          }
        }
      }
      return c.answer.result("done");
    });
  });
  auto c = DialThroughRelay();
  ASSERT_NE(c, nullptr);
  std::mutex mu;
  std::vector<int> got;  // guarded by mu
  auto unsub = c->Subscribe("test.note", [&](const Notification& n) {
    std::lock_guard<std::mutex> g(mu);
    got.push_back((*n.params)["seq"].get<int>());
  });
  const int64_t before = relay_->ToClient();
  json::Value ask = json::Value::object();
  ask["notes"] = true;
  ASSERT_TRUE(c->Call(Within(10s), "model.list", ask));
  const int64_t records = relay_->ToClient() - before;
  unsub();
  EXPECT_LE(records, (kNotes + 1) / 2) << "records for " << kNotes + 1 << " messages";
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(got.size(), static_cast<size_t>(kNotes));
  for (int i = 0; i < kNotes; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace kiv::rpc
