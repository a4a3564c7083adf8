// The server's life around serving: a listener bound before the server is built, and a shutdown
// after which none of the server's threads is left running.
#include <atomic>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc_fixture.h"

namespace kiv::rpc {
namespace {

std::shared_ptr<Logger> quietLogger() {
  return std::make_shared<Logger>(std::make_shared<MemorySink>(), Logger::Format::kStructured);
}

TEST(ServerLife, ABoundListenerHoldsItsPortAndServesOnceHandedOver) {
  auto l = TlsListener::Bind("127.0.0.1", 0, 1, quietLogger());
  ASSERT_TRUE(l) << l.error().message();
  const uint16_t port = (*l)->Port();
  ASSERT_NE(port, 0);

  // The address is taken: a second bind of it fails with the cause alone.
  auto again = TlsListener::Bind("127.0.0.1", port, 1, quietLogger());
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), ::testing::Not(::testing::HasSubstr("127.0.0.1")));

  Server server(nullptr, nullptr, kToken, quietLogger());
  // A peer that dials before serving starts waits in the backlog and gets through once it does.
  const std::string url = fmt::format("wss://127.0.0.1:{}", port);
  auto early = std::async(std::launch::async, [&] { return Client::Dial(Within(20s), url, kToken, Ident().fp); });
  EXPECT_EQ(early.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(server.ServeListener(std::move(*l), Ident().cert, Ident().key));
  auto c = early.get();
  ASSERT_TRUE(c) << c.error().message();
  auto st = (*c)->Call(Within(5s), "frob.x", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rpc -32601: method not found: frob.x");
  (*c)->Close();
  server.Shutdown();
}

TEST(ServerLife, ABadCertificateIsRefusedAtHandOver) {
  auto l = TlsListener::Bind("127.0.0.1", 0, 1, quietLogger());
  ASSERT_TRUE(l);
  Server server(nullptr, nullptr, kToken, quietLogger());
  auto st = server.ServeListener(std::move(*l), "not a certificate", Ident().key);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("load server certificate: "));
  server.Shutdown();
}

class LifecycleTest : public TransportTest {};

TEST_F(LifecycleTest, ShutdownEndsTurnsThenRunsTheRegisteredStopsLastFirst) {
  StartServer();
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](std::string what) {
    std::lock_guard<std::mutex> g(mu);
    order.push_back(std::move(what));
  };
  server_->OnShutdown([&] { note("supervisor"); });
  server_->OnShutdown([&] { note("drivers"); });

  // A wire turn that runs until it is cancelled, on a thread of its own.
  auto [turn_ctx, cancel] = Context::WithCancel(Context::Background());
  server_->gate().beginTurn(7, cancel);
  server_->gate().wireTurns().Add();
  std::thread turn([&, ctx = turn_ctx] {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    (void)ctx.Wait(lk, cv, [] { return false; });
    note("turn ended");
    server_->gate().endTurn(7);
    server_->gate().wireTurns().Done();
  });

  server_->Shutdown();
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"turn ended", "drivers", "supervisor"}));
  }
  turn.join();
  // A stop registered after the shutdown runs at once.
  server_->OnShutdown([&] { note("late"); });
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(order.back(), "late");
}

}  // namespace
}  // namespace kiv::rpc
