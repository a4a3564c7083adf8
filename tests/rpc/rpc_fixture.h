// The transport tests' shared parts: a server identity, deadlines that end themselves, a gate,
// and a fixture serving a real TLS WebSocket server on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "netcfg/cert.h"
#include "rpc/server.h"
#include "rpc/transport/client.h"
#include "rpc/transport/wsconn.h"

namespace kiv::rpc {
namespace {

using namespace std::chrono_literals;

const std::string kToken(64, 'c');

struct Identity {
  std::string cert, key, fp;
};

const Identity& Ident() {
  static const Identity id = [] {
    auto c = netcfg::GenerateCert("127.0.0.1");
    EXPECT_TRUE(c);
    return Identity{c->CertPEM, c->KeyPEM, *netcfg::Fingerprint(c->CertPEM)};
  }();
  return id;
}

Context Within(std::chrono::nanoseconds d) {
  static std::mutex mu;
  static std::vector<CancelFunc> keep;  // the deadline ends them
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
  std::lock_guard<std::mutex> g(mu);
  keep.push_back(cancel);
  return ctx;
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::nanoseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A server on a port of its own on 127.0.0.1, logging into sink, with the store and the service
// when given; tune runs before it serves. Its URL goes to *url; null (and a test failure) when it
// cannot serve.
std::unique_ptr<Server> ServeOnLoopback(db::DB* db, agent::Service* svc, const std::shared_ptr<MemorySink>& sink,
                                        std::string* url, const std::function<void(Server&)>& tune = {}) {
  auto server = std::make_unique<Server>(db, svc, kToken, std::make_shared<Logger>(sink, Logger::Format::kStructured));
  server->conns().WriteTimeout = 2s;
  if (tune) tune(*server);
  auto port = server->Serve("127.0.0.1", 0, Ident().cert, Ident().key);
  if (!port) {
    ADD_FAILURE() << port.error().message();
    return nullptr;
  }
  *url = fmt::format("wss://127.0.0.1:{}/rpc", *port);
  return server;
}

// A one-shot gate that a blocked handler waits on.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

[[maybe_unused]] json::Value ReadJSON(WsConn& ws) {
  auto msg = ws.Read();
  EXPECT_TRUE(msg) << msg.error().message();
  if (!msg) return nullptr;
  return json::Value::parse(*msg);
}

class TransportTest : public ::testing::Test {
 protected:
  // A server on a port of its own; with a store when db is given.
  void StartServer(std::function<void(Server&)> tune = {}, db::DB* db = nullptr) {
    sink_ = std::make_shared<MemorySink>();
    server_ = ServeOnLoopback(db, nullptr, sink_, &url_, [&](Server& s) {
      s.conns().PingInterval = 10s;
      s.conns().DrainTimeout = 5s;
      if (tune) tune(s);
    });
    ASSERT_TRUE(server_);
  }
  // A server whose model family answers every call "ok".
  void StartAnswering(std::function<void(Server&)> tune = {}) {
    StartServer([tune](Server& s) {
      s.conns().router().Install(Family::kModel, [](const Call& c) -> std::optional<Response> {
        return c.answer.result("ok");
      });
      if (tune) tune(s);
    });
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  std::unique_ptr<Client> Dial() {
    auto c = Client::Dial(Within(5s), url_, kToken, Ident().fp);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<WsConn> RawDial() {
    DialOptions o{url_, {{"Authorization", "Bearer " + kToken}}, Ident().fp};
    auto ws = DialWs(Within(5s), o);
    EXPECT_TRUE(ws) << ws.error().message();
    return ws ? std::move(*ws) : nullptr;
  }
  // The server's side of the n-th connection, once it is registered.
  ConnPtr ServerConnNo(size_t n) {
    EXPECT_TRUE(Eventually([&] { return server_->conns().Connections().size() >= n; }));
    auto conns = server_->conns().Connections();
    std::sort(conns.begin(), conns.end(), [](const ConnPtr& a, const ConnPtr& b) { return a->id() < b->id(); });
    return conns.size() >= n ? conns[n - 1] : nullptr;
  }
  void Send(WsConn& ws, const std::string& frame) { ASSERT_TRUE(ws.Write(frame, Within(5s), 5s)); }

  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<Server> server_;
  std::string url_;
};

}  // namespace
}  // namespace kiv::rpc
