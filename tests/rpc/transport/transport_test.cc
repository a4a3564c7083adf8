// The transport over real TLS WebSockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "rpc/server.h"
#include "rpc/transport/client.h"
#include "rpc/transport/connwrite.h"
#include "rpc/transport/protocol.h"
#include "rpc/transport/wsconn.h"
#include "rpc/turns/chat_client.h"
#include "raw_ws_client.h"
#include "rpc_fixture.h"

namespace kiv::rpc {
namespace {

using namespace std::chrono_literals;

TEST_F(TransportTest, TokenIsCheckedOnTheUpgrade) {
  StartServer();
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"wrong token", "Bearer " + std::string(64, 'd')},
      {"missing header", ""},
      {"lower-case scheme", "bearer " + kToken},
      {"short", "Bearer c"},
  };
  for (const auto& [name, header] : bad) {
    DialOptions o{url_, {}, Ident().fp};
    if (!header.empty()) o.headers.emplace_back("Authorization", header);
    auto ws = DialWs(Within(5s), o);
    ASSERT_FALSE(ws) << name;
    EXPECT_NE(ws.error().message().find("HTTP 401 unauthorized"), std::string::npos)
        << name << ": " << ws.error().message();
  }
  auto ok = Dial();
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(ok->Pinned());
}

TEST_F(TransportTest, PinMismatchRefusedBeforeTheTokenIsSent) {
  StartServer();
  const std::string other(64, 'e');
  auto c = Client::Dial(Within(5s), url_, kToken, other);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), fmt::format("dial {}: server certificate fingerprint {} does not match pinned {}",
                                             url_, Ident().fp, other));
  // Upper-case hex never matches.
  std::string upper = Ident().fp;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_FALSE(Client::Dial(Within(5s), url_, kToken, upper));
  // Without a pin, the self-signed certificate fails the system's verification.
  auto unpinned = Client::Dial(Within(5s), url_, kToken, "");
  ASSERT_FALSE(unpinned);
  EXPECT_NE(unpinned.error().message().find("tls handshake"), std::string::npos) << unpinned.error().message();
  EXPECT_EQ(server_->conns().UpgradeRequestsForTest(), 0u);
}

TEST(DialTest, PlainWebSocketOnlyToLoopback) {
  auto ws = DialWs(Within(5s), DialOptions{"ws://192.0.2.1:9/", {}, ""});
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(),
            "dial ws://192.0.2.1:9/: ws:// is allowed only to a loopback address; use wss:// with the server's "
            "fingerprint");
}

TEST_F(TransportTest, ReaderRefusalsAndEnvelopes) {
  StartServer();
  auto ws = RawDial();
  ASSERT_NE(ws, nullptr);
  struct Case {
    std::string frame;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"model.list\"}]",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"{\"method\":5}", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"{}", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid message"}})"},
      {R"({"jsonrpc":"2.0","method":"chat.done"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid message"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"method not found: nope"}})"},
      {R"({"jsonrpc":"2.0","id":"abc","method":"chat.token"})",
       R"({"jsonrpc":"2.0","id":"abc","error":{"code":-32601,"message":"method not found: chat.token"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"test.nosuch"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found: test.nosuch"}})"},
      // Ids come back as the bytes the peer wrote.
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"test.nosuch"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"error":{"code":-32601,"message":"method not found: test.nosuch"}})"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"test.nosuch"})",
       R"({"jsonrpc":"2.0","id":1.50,"error":{"code":-32601,"message":"method not found: test.nosuch"}})"},
      {R"({"jsonrpc":"2.0","id":"aé<","method":"test.nosuch"})",
       R"({"jsonrpc":"2.0","id":"aé<","error":{"code":-32601,"message":"method not found: test.nosuch"}})"},
  };
  for (const auto& c : cases) {
    Send(*ws, c.frame);
    auto got = ws->Read();
    ASSERT_TRUE(got) << c.frame;
    EXPECT_EQ(*got, c.want) << c.frame;
  }
  // A request with an id and no method (none, an empty one, a null one) is answered with its
  // id: no call of the server's waits on these ids. A probe request follows each, so that a
  // frame left unanswered shows as the probe's answer coming first instead of a read that waits.
  const std::vector<Case> no_method = {
      {R"({"jsonrpc":"2.0","id":3})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid message"}})"},
      {R"({"jsonrpc":"2.0","id":"q","method":"","params":{}})",
       R"({"jsonrpc":"2.0","id":"q","error":{"code":-32600,"message":"invalid message"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":null})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid message"}})"},
  };
  const std::string probe = R"({"jsonrpc":"2.0","id":"probe","method":"test.nosuch"})";
  const std::string probe_answer =
      R"({"jsonrpc":"2.0","id":"probe","error":{"code":-32601,"message":"method not found: test.nosuch"}})";
  for (const auto& c : no_method) {
    Send(*ws, c.frame);
    Send(*ws, probe);
    auto got = ws->Read();
    ASSERT_TRUE(got) << c.frame;
    ASSERT_EQ(*got, c.want) << c.frame;
    auto after = ws->Read();
    ASSERT_TRUE(after) << c.frame;
    EXPECT_EQ(*after, probe_answer) << c.frame;
  }
  // Dropped without an answer: a bad envelope, job traffic, tool output, a stray answer.
  Send(*ws, R"({"jsonrpc":7,"id":1,"method":"model.list"})");
  Send(*ws, R"({"jsonrpc":"2.0","method":"job.heartbeat","params":{"host":"h","jobs":[]}})");
  Send(*ws, R"({"jsonrpc":"2.0","method":"tool.output","params":{}})");
  Send(*ws, R"({"jsonrpc":"2.0","id":77,"result":"ok"})");
  Send(*ws, R"({"jsonrpc":"2.0","id":10,"method":"test.nosuch"})");
  EXPECT_EQ(ReadJSON(*ws)["id"], 10);
}

TEST_F(TransportTest, CallsCarryResultsAndErrors) {
  StartServer([](Server& s) {
    s.conns().router().Install(Family::kModel, [](const Call& c) -> std::optional<Response> {
      if (c.req.method == "model.rm") return c.answer.error(Error("model 3 is in use"));
      json::Value v = json::Value::object();
      v["echo"] = c.req.params.value_or(nullptr);
      return c.answer.result(v);
    });
  });
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  json::Value p = json::Value::object();
  p["x"] = 1;
  json::Value out;
  ASSERT_TRUE(c->Call(Within(5s), "model.list", p, &out));
  EXPECT_EQ(out["echo"]["x"], 1);

  auto st = c->Call(Within(5s), "model.rm", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rpc -32000: model 3 is in use");
  ASSERT_NE(As<RPCError>(st.error()), nullptr);
  EXPECT_EQ(As<RPCError>(st.error())->code, -32000);
  EXPECT_NE(sink_->Text().find("method failed"), std::string::npos);

  auto nf = c->Call(Within(5s), "session.nonesuch", std::nullopt);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().message(), "rpc -32601: method not found: session.nonesuch");
}

TEST_F(TransportTest, ExecutorRefusesThe33rdWaitingRequest) {
  Gate gate;
  std::promise<void> first_running;
  std::atomic<int> calls{0};
  StartServer([&](Server& s) {
    s.conns().router().Install(Family::kModel, [&](const Call& c) -> std::optional<Response> {
      if (calls.fetch_add(1) == 0) {
        first_running.set_value();
        gate.Wait();
      }
      return c.answer.result(c.req.id.value);
    });
  });
  auto ws = RawDial();
  ASSERT_NE(ws, nullptr);
  auto frame = [](int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"model.list"}})", id); };
  Send(*ws, frame(1));
  first_running.get_future().wait();
  for (int id = 2; id <= 34; ++id) Send(*ws, frame(id));
  // 32 wait behind the running one; the next is refused at once.
  auto busy = ReadJSON(*ws);
  EXPECT_EQ(busy["id"], 34);
  EXPECT_EQ(busy["error"]["message"], "server busy: this connection has too many requests queued");
  EXPECT_EQ(busy["error"]["code"], -32000);
  gate.Open();
  for (int id = 1; id <= 33; ++id) {
    auto r = ReadJSON(*ws);
    EXPECT_EQ(r["id"], id);
    EXPECT_EQ(r["result"], id);
  }
}

// A peer asked for more calls at once than it serves side by side (a tool host given 100 calls
// by busy sessions) serves them all: those past its cap wait their turn instead of failing, and
// no more than the cap ever run at once.
TEST_F(TransportTest, CallsPastAPeersCapWaitTheirTurnAndAllComplete) {
  StartServer();
  auto host = Dial();
  ASSERT_NE(host, nullptr);
  constexpr int kCalls = Client::kMaxServedRequests + 36;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, started = 0;
  bool release = false;
  host->OnRequest("custom.slow", [&](const Context& ctx, const json::Value& p) -> Result<json::Value> {
    std::unique_lock<std::mutex> lk(mu);
    ++started;
    most = std::max(most, ++running);
    cv.notify_all();
    // The first calls hold their threads until the cap is full, so later ones must wait.
    if (auto st = ctx.Wait(lk, cv, [&] { return release; }); !st) return Fail(st.error());
    --running;
    return json::Value(p["n"]);
  });
  auto conn = ServerConnNo(1);
  ASSERT_NE(conn, nullptr);
  std::vector<std::promise<Result<Response>>> answers(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      answers[i].set_value(server_->conns().CallPeer(Within(60s), conn, "custom.slow", json::Value{{"n", i}}));
    });
  }
  struct Joiner {
    std::vector<std::thread>& ts;
    ~Joiner() {
      for (auto& t : ts) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{callers};
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return started >= static_cast<int>(Client::kMaxServedRequests); }));
    release = true;
    cv.notify_all();
  }
  for (int i = 0; i < kCalls; ++i) {
    auto got = answers[i].get_future().get();
    ASSERT_TRUE(got) << i << ": " << got.error().message();
    ASSERT_FALSE(got->error.has_value()) << i << ": " << got->error->message;
    EXPECT_EQ(*got->result, i);
  }
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(started, kCalls);
  EXPECT_LE(most, static_cast<int>(Client::kMaxServedRequests));
}

TEST_F(TransportTest, ServerRequestsAreAnsweredOnlyByTheirConnection) {
  StartServer();
  Gate gate;
  auto a = Dial();
  ASSERT_NE(a, nullptr);
  a->OnRequest("custom.slow", [&](const Context&, const json::Value& p) -> Result<json::Value> {
    gate.Wait();
    return json::Value(p["n"]);
  });
  a->OnRequest("custom.fail", [](const Context&, const json::Value&) -> Result<json::Value> {
    return Fail(std::string("no such file"));
  });
  auto conn_a = ServerConnNo(1);
  auto b = RawDial();
  ServerConnNo(2);

  std::promise<Result<Response>> answered;
  std::thread caller([&] {
    json::Value p = json::Value::object();
    p["n"] = 41;
    answered.set_value(server_->conns().CallPeerWithID(Within(5s), conn_a, 5, "custom.slow", p));
  });
  // Another peer forging the answer to id 5 is ignored. b's frames are read in order, so once
  // its next request is answered the forged answer has been handled.
  Send(*b, R"({"jsonrpc":"2.0","id":5,"result":"forged"})");
  Send(*b, R"({"jsonrpc":"2.0","id":6,"method":"test.nosuch"})");
  EXPECT_EQ(ReadJSON(*b)["id"], 6);
  gate.Open();
  auto got = answered.get_future().get();
  caller.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got->result, 41);

  // An answer with neither a result nor an error is still the answer of the call waiting on
  // its id (a success with no value), not a request to refuse.
  std::promise<Result<Response>> bare;
  std::thread bare_caller(
      [&] { bare.set_value(server_->conns().CallPeerWithID(Within(5s), ServerConnNo(2), 8, "custom.bare", std::nullopt)); });
  auto asked = ReadJSON(*b);
  EXPECT_EQ(asked["method"], "custom.bare");
  Send(*b, R"({"jsonrpc":"2.0","id":8})");
  auto bare_got = bare.get_future().get();
  bare_caller.join();
  ASSERT_TRUE(bare_got) << bare_got.error().message();
  EXPECT_FALSE(bare_got->result.has_value());
  EXPECT_FALSE(bare_got->error.has_value());
  Send(*b, R"({"jsonrpc":"2.0","id":9,"method":"test.nosuch"})");
  EXPECT_EQ(ReadJSON(*b)["id"], 9) << "the bare answer was itself answered";

  auto fail = server_->conns().CallPeer(Within(5s), conn_a, "custom.fail", std::nullopt);
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->error->code, -32000);
  EXPECT_EQ(fail->error->message, "no such file");
  auto missing = server_->conns().CallPeer(Within(5s), conn_a, "custom.none", std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error->code, -32601);
  EXPECT_EQ(missing->error->message, "method not implemented on this client: custom.none");

  // A call whose connection goes away fails with the connection-gone text.
  Gate never_entered;
  a->OnRequest("custom.never", [&](const Context& ctx, const json::Value&) -> Result<json::Value> {
    never_entered.Open();
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    (void)ctx.Wait(lk, cv, [] { return false; });
    return json::Value();
  });
  std::thread closer([&] {
    never_entered.Wait();
    a->Close();
  });
  auto gone = server_->conns().CallPeer(Within(5s), conn_a, "custom.never", std::nullopt);
  closer.join();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrConnGone)) << gone.error().message();
}

TEST_F(TransportTest, DrainWaitsForToolRunsThenPeerAnswersOk) {
  StartServer();
  Gate gate;
  Gate running;
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  c->OnRequest("tool.run", [&](const Context&, const json::Value&) -> Result<json::Value> {
    running.Open();
    gate.Wait();
    return json::Value("ran");
  });
  auto conn = ServerConnNo(1);
  std::promise<Result<Response>> run;
  std::thread runner([&] { run.set_value(server_->conns().CallPeerWithID(Within(5s), conn, 1, "tool.run", nullptr)); });
  running.Wait();  // the run is being served

  std::atomic<bool> drained{false};
  std::thread drainer([&] {
    server_->Drain(Within(5s));
    drained = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(drained.load());
  EXPECT_TRUE(server_->Draining());

  // New chat turns are refused while draining; other requests still run.
  auto chat = rpc::ChatSend(*c, Within(5s), 1, "hi", nullptr, nullptr);
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().message(), "rpc -32000: server is draining; retry after it restarts");
  auto other = c->Call(Within(5s), "test.nosuch", std::nullopt);
  EXPECT_EQ(other.error().message(), "rpc -32601: method not found: test.nosuch");

  gate.Open();
  ASSERT_TRUE(Eventually([&] { return drained.load(); }));
  drainer.join();
  runner.join();
  auto r = run.get_future().get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->result, "ran");
  auto t0 = std::chrono::steady_clock::now();
  server_->Drain(Within(5s));  // a second call returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST_F(TransportTest, ChatTurnsOfAServerWithoutAStoreAreRefusedAndNotPersisted) {
  StartServer();
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  auto sent = rpc::ChatSend(*c, Within(5s), 1, "hi", nullptr, nullptr);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "rpc -32000: resolve tool host for session 1: the server has no store");
  const RPCError* e = As<RPCError>(sent.error());
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->persisted);
  auto steer = rpc::ChatSteer(*c, Within(5s), 1, "go");
  EXPECT_EQ(steer.error().message(), "rpc -32000: the server has no store");
}

TEST_F(TransportTest, CloseAllSendsByeAndWaitingCallsFail) {
  // A closed connection still runs the requests it had queued, after this body has returned:
  // the handler owns what it waits on.
  auto gate = std::make_shared<Gate>();
  auto entered = std::make_shared<Gate>();
  StartServer([&](Server& s) {
    s.conns().router().Install(Family::kModel, [gate, entered](const Call& c) -> std::optional<Response> {
      entered->Open();
      gate->Wait();
      return c.answer.result(nullptr);
    });
  });
  // Declared before the client: its hook may still run while the client shuts down.
  std::vector<TrafficEvent> done_events;
  std::mutex ev_mu;
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  c->SetTrafficHook([&](const TrafficEvent& e) {
    std::lock_guard<std::mutex> g(ev_mu);
    if (e.Done && e.Out && !e.OneWay) done_events.push_back(e);
  });
  std::vector<std::thread> calls;
  std::vector<std::string> errors(3);
  for (int i = 0; i < 3; ++i) {
    calls.emplace_back([&, i] {
      auto st = c->Call(Within(5s), "model.list", std::nullopt);
      errors[i] = st ? "ok" : st.error().message();
    });
  }
  // All three reached the server: one is being served, two wait behind it.
  entered->Wait();
  auto conn = ServerConnNo(1);
  ASSERT_TRUE(Eventually([&] { return conn->exec().Waiting() == 2; }));
  server_->CloseAllConnections();
  for (auto& t : calls) t.join();
  gate->Open();
  for (const auto& e : errors) EXPECT_EQ(e, "connection closed while waiting for response");
  ASSERT_TRUE(Eventually([&] { return c->Err().has_value(); }));
  const CloseInfo* info = As<CloseInfo>(*c->Err());
  ASSERT_NE(info, nullptr) << c->Err()->message();
  EXPECT_EQ(info->code, 1000);
  EXPECT_EQ(info->reason, "bye");
  EXPECT_TRUE(c->DoneContext().Done());
  std::lock_guard<std::mutex> g(ev_mu);
  EXPECT_EQ(done_events.size(), 3u);
}

// Closing every connection lets each writer send what it still holds first: a frame queued
// behind a backlog (a turn's answer, say) reaches the peer before the close.
TEST_F(TransportTest, CloseAllSendsWhatIsQueuedBeforeTheClose) {
  // The close waits up to the write bound for the queue to drain; reading 8 MiB of pads takes
  // far longer on a sanitized build under load than on a quiet one.
  StartServer([](Server& s) {
    s.conns().WriteTimeout = 120s;
    s.conns().PingInterval = 120s;
  });
  auto ws = RawDial();
  ASSERT_TRUE(ws);
  auto conn = ServerConnNo(1);
  ASSERT_NE(conn, nullptr);
  // The peer is not reading yet: large frames fill the socket's buffers, then wait in the writer.
  json::Value pad{{"pad", std::string(256 << 10, 'p')}};
  int sent = 0;
  while (!conn->writer().Backlogged() && sent < 400) {
    server_->conns().BroadcastNotification(nullptr, "test.pad", pad, false);
    ++sent;
  }
  ASSERT_TRUE(conn->writer().Backlogged());
  server_->conns().BroadcastNotification(nullptr, "test.marker", std::nullopt, false);
  std::thread closer([&] { server_->CloseAllConnections(); });

  int pads = 0;
  bool marker = false;
  Result<std::string> msg = Fail(std::string("nothing read"));
  while ((msg = ws->Read())) {
    json::Value f = json::Value::parse(*msg);
    if (f["method"] == "test.marker") {
      marker = true;
    } else {
      EXPECT_FALSE(marker) << "a pad after the marker";
      ++pads;
    }
  }
  closer.join();
  EXPECT_EQ(pads, sent);
  EXPECT_TRUE(marker);
  const CloseInfo* info = As<CloseInfo>(msg.error());
  ASSERT_NE(info, nullptr) << msg.error().message();
  EXPECT_EQ(info->code, 1000);
  EXPECT_EQ(info->reason, "bye");
}

TEST_F(TransportTest, CallContextEndsWithoutDisturbingOthers) {
  Gate gate;
  StartServer([&](Server& s) {
    s.conns().router().Install(Family::kModel, [&](const Call& c) -> std::optional<Response> {
      if (c.req.method == "model.list") gate.Wait();
      return c.answer.result(json::Value(c.req.method));
    });
  });
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  auto st = c->Call(Within(100ms), "model.list", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), DeadlineExceeded));
  gate.Open();  // the late answer is dropped
  json::Value out;
  ASSERT_TRUE(c->Call(Within(5s), "model.add", std::nullopt, &out));
  EXPECT_EQ(out, "model.add");
}

TEST_F(TransportTest, KeepaliveClosesADeadPeer) {
  // A period a sanitized build at load still answers within, and long enough that the dead
  // peer is seen connected before its second ping is due.
  StartServer([](Server& s) { s.conns().PingInterval = 400ms; });
  auto live = Dial();  // its read loop answers pings
  ASSERT_NE(live, nullptr);
  auto dead = RawDial();  // never reads, so never answers a ping
  ASSERT_NE(dead, nullptr);
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 1; }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server_->conns().Connections().size(), 1u);
  EXPECT_FALSE(live->Err().has_value());
}

// A peer sees a ping only once it has read what was sent before it: a peer still taking a
// backlog, however slowly, is alive, and a ping behind that backlog says nothing about it.
TEST_F(TransportTest, KeepaliveSparesAPeerStillTakingWhatWasSentBeforeThePing) {
  // The reader's pace is a seventh of a period, so that a reader a sanitizer slows on a busy
  // machine still takes bytes within every period; the backlog lasts several periods all the same.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr auto kPeriod = 1400ms;
#else
  constexpr auto kPeriod = 200ms;
#endif
  constexpr auto kPace = kPeriod / 7;
  StartServer([&](Server& s) {
    s.conns().PingInterval = kPeriod;
    s.conns().WriteTimeout = 60s;
  });
  auto ws = RawDial();
  ASSERT_NE(ws, nullptr);
  auto conn = ServerConnNo(1);
  ASSERT_NE(conn, nullptr);
  const std::string frame =
      R"({"jsonrpc":"2.0","method":"chat.token","params":")" + std::string(512 * 1024, 'x') + "\"}";
  constexpr int kFrames = 40;  // 20 MiB: far more than the socket buffers hold
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      if (!conn->writer().Enqueue(frame)) return;
    }
  });
  int read = 0;
  for (; read < kFrames; ++read) {
    std::this_thread::sleep_for(kPace);  // a slow reader: what the buffers hold takes several periods
    if (!ws->Read()) break;
  }
  writer.join();
  EXPECT_EQ(read, kFrames) << "the connection was closed after " << read << " frames";
  EXPECT_FALSE(conn->writer().Done());
}

// A peer that takes nothing of a write for the write timeout is closed with a close frame saying
// why, which it reads behind what it was sent before, once it reads again; the log says so too.
// The wait for the cut is judged by the writer's end, not by the clock.
TEST_F(TransportTest, APeerThatStopsReadingIsClosedWith1008AndItsReason) {
  StartServer([](Server& s) {
    s.conns().PingInterval = 600s;  // the keepalive stays out of it
    s.conns().WriteTimeout = 3s;
  });
  auto ws = RawDial();
  ASSERT_NE(ws, nullptr);
  auto conn = ServerConnNo(1);
  ASSERT_NE(conn, nullptr);
  const std::string frame =
      R"({"jsonrpc":"2.0","method":"chat.token","params":")" + std::string(512 * 1024, 'x') + "\"}";
  constexpr int kFrames = 40;  // 20 MiB: far more than the socket buffers hold
  std::atomic<int> queued{0};
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) {
      if (!conn->writer().Enqueue(frame)) return;
      queued.fetch_add(1);
    }
  });
  // The peer reads nothing until the server has given it up.
  ASSERT_TRUE(Eventually([&] { return conn->writer().Done(); }, 120s));
  writer.join();
  EXPECT_LT(queued.load(), kFrames);
  // Reading again, it gets whole messages and then the close frame.
  std::optional<Error> ended;
  for (int i = 0; i <= kFrames && !ended; ++i) {
    auto got = ws->Read();
    if (!got) ended = got.error();
  }
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->message(), "websocket closed: status 1008 reason \"too much waits to be sent: the peer reads too slowly\"");
  EXPECT_TRUE(Eventually([&] { return sink_->Text().find("connection closed: its outgoing queue is over its bound") != std::string::npos; }));
  EXPECT_EQ(sink_->Text().find("ws write failed"), std::string::npos) << sink_->Text();
}

// A peer busy writing reads nothing meanwhile, so it answers no ping until it is done (as a
// tool host streaming a long output to a server that reads it slowly); what it sends shows it
// alive, and it is not cut for the pongs it owes.
TEST_F(TransportTest, KeepaliveSparesAPeerThatWritesThroughManyPeriodsWithoutReading) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr auto kPeriod = 1s;
#else
  constexpr auto kPeriod = 300ms;
#endif
  StartAnswering([&](Server& s) { s.conns().PingInterval = kPeriod; });
  auto ws = RawDial();  // its blocking writes read nothing, so no ping is answered
  ASSERT_NE(ws, nullptr);
  auto conn = ServerConnNo(1);
  ASSERT_NE(conn, nullptr);
  // Eight periods of writing, a frame every 10 ms, while the server's keepalive pings. The
  // frames are answers nobody waits for, which the server drops without a word: it writes
  // nothing back meanwhile, so only what it hears can tell it the peer is alive.
  const auto until = std::chrono::steady_clock::now() + 8 * kPeriod;
  int sent = 0;
  while (std::chrono::steady_clock::now() < until) {
    const std::string frame = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":"done"}})", 1000 + sent);
    auto st = ws->Write(frame, Within(5s), 5s);
    ASSERT_TRUE(st) << "write " << sent + 1 << ": " << st.error().message();
    ++sent;
    std::this_thread::sleep_for(10ms);
  }
  Send(*ws, R"({"jsonrpc":"2.0","id":1,"method":"model.list"})");
  auto got = ws->Read();
  ASSERT_TRUE(got) << "cut after " << sent << " frames: " << got.error().message();
  EXPECT_EQ(*got, R"({"jsonrpc":"2.0","id":1,"result":"ok"})");
  EXPECT_FALSE(conn->writer().Done());
  EXPECT_EQ(server_->conns().Connections().size(), 1u);
}

TEST_F(TransportTest, ToolHostRegistrationsDropWithTheirConnection) {
  StartServer();
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  auto conn = ServerConnNo(1);
  server_->hosts().Register(conn, Context::Background(), ToolHostInfo{.name = "build-box"}, json::Value::array());
  server_->hosts().Register(conn, Context::Background(), ToolHostInfo{.name = "gpu-box"}, json::Value::array());
  server_->attachments().Attach(conn, 42);
  c->Close();
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().empty(); }));
  ASSERT_TRUE(Eventually([&] { return sink_->Text().find("gpu-box") != std::string::npos; }));
  std::string text = sink_->Text();
  EXPECT_NE(text.find("level=INFO msg=\"tool host connection dropped — the host must re-register before sessions "
                      "pinned to it run again\" host=build-box"),
            std::string::npos)
      << text;
  EXPECT_FALSE(server_->attachments().HasAttachedClient(42));
  EXPECT_EQ(server_->hosts().NameForConn(conn.get()), "");
}

// A sender's own stream (frames it waits to queue, as a turn's tokens) fills a stalled peer's
// queue; then other sessions' turns end, 1, 2 and 5 of them, each end a frame that must arrive.
// Once the peer reads again it gets every frame, the stream's in order, and nothing was closed.
TEST_F(TransportTest, EveryFrameThatMustArriveReachesAPeerWhoseQueueItsStreamFilled) {
  StartServer([](Server& s) {
    s.conns().WriteTimeout = 60s;
    s.conns().PingInterval = 600s;  // the stalled peer answers no ping
  });
  for (const int ends : {1, 2, 5}) {
    SCOPED_TRACE(fmt::format("{} ends", ends));
    auto ws = RawDial();
    ASSERT_NE(ws, nullptr);
    ConnPtr conn;
    ASSERT_TRUE(Eventually([&] {
      for (const auto& c : server_->conns().Connections()) {
        if (!conn || c->id() > conn->id()) conn = c;
      }
      return conn != nullptr && server_->conns().Connections().size() == 1;
    }));
    // Far more than the socket buffers and the queue hold together.
    constexpr int kTokens = 12000;
    const std::string pad(2048, 't');
    std::atomic<int> queued{0};
    std::thread stream([&] {
      for (int i = 0; i < kTokens; ++i) {
        json::Value p{{"session_id", 1}, {"i", i}, {"delta", pad}};
        if (!conn->writer().Enqueue(EncodeNotification(Notification{"chat.token", p}))) return;
        ++queued;
      }
    });
    struct Join {
      std::thread& t;
      ~Join() {
        if (t.joinable()) t.join();
      }
    } join{stream};
    ASSERT_TRUE(Eventually([&] { return conn->writer().QueuedBytes() >= ConnWriter::kQueueBytes; }, 30s));
    ASSERT_LT(queued.load(), kTokens) << "the stream never waited for room";
    for (int e = 0; e < ends; ++e) {
      server_->conns().BroadcastNotification(nullptr, "chat.done", json::Value{{"session_id", 100 + e}, {"message_id", e + 1}},
                                             true);
    }
    EXPECT_FALSE(conn->writer().Done());
    int next_token = 0;
    std::vector<int64_t> done;
    while (next_token < kTokens || static_cast<int>(done.size()) < ends) {
      auto m = ws->Read();
      ASSERT_TRUE(m) << "cut after " << next_token << " tokens and " << done.size() << " ends: " << m.error().message();
      auto f = json::Value::parse(*m);
      if (f["method"] == "chat.done") {
        done.push_back(f["params"]["session_id"].get<int64_t>());
      } else {
        ASSERT_EQ(f["params"]["i"], next_token) << "the stream arrived out of order";
        ++next_token;
      }
    }
    stream.join();
    std::vector<int64_t> want;
    for (int e = 0; e < ends; ++e) want.push_back(100 + e);
    EXPECT_EQ(done, want);
    EXPECT_FALSE(conn->writer().Done());
    ws.reset();
    ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().empty(); }, 10s));
  }
}

// A peer that reads nothing while even the room of the frames that must arrive fills is told why
// it is closed, in a close frame after what was already on its way, and the server logs it.
TEST_F(TransportTest, APeerThatLeavesEvenTheTerminalRoomFullIsClosedWithItsReason) {
  StartServer([](Server& s) {
    s.conns().WriteTimeout = 60s;
    s.conns().PingInterval = 600s;  // the stalled peer answers no ping
  });
  RawBeastClient raw(static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1))));
  auto conn = ServerConnNo(1);
  ASSERT_NE(conn, nullptr);
  const std::string big(512 * 1024, 'x');
  std::thread stream([&] {
    for (int i = 0; i < 200; ++i) {
      if (!conn->writer().Enqueue(EncodeNotification(Notification{"chat.token", json::Value(big)}))) return;
    }
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{stream};
  ASSERT_TRUE(Eventually([&] { return conn->writer().QueuedBytes() >= ConnWriter::kQueueBytes; }, 30s));
  int ends = 0;
  for (; ends < 100; ++ends) {
    if (!conn->writer().EnqueueTerminal(EncodeNotification(Notification{"tool.event", json::Value(big)}))) break;
  }
  EXPECT_LT(ends, 100) << "the frames that must arrive are not bounded";
  EXPECT_GE(static_cast<size_t>(ends) * big.size(), ConnWriter::kTerminalBytes / 2) << "the room was not used";
  ASSERT_TRUE(Eventually([&] { return sink_->Text().find("connection closed: its outgoing queue is over its bound") !=
                                      std::string::npos; }));
  boost::beast::error_code ec;
  for (int i = 0; i < 400 && !ec; ++i) {
    boost::beast::flat_buffer buf;
    raw.ws.read(buf, ec);
  }
  EXPECT_EQ(ec, boost::beast::websocket::error::closed) << ec.message();
  EXPECT_EQ(raw.ws.reason().code, ConnWriter::kOverrunCode);
  EXPECT_EQ(std::string(raw.ws.reason().reason.data(), raw.ws.reason().reason.size()), ConnWriter::kOverrunReason);
  stream.join();
  EXPECT_TRUE(Eventually([&] { return server_->conns().Connections().empty(); }));
}

TEST_F(TransportTest, MessageLimitIs64MiB) {
  // The raw peer answers no ping; a sanitized build on a busy machine moves 64 MiB slowly, so
  // neither the message's deadline nor the writes' total bound is what is tested here (the writes
  // still end once the peer takes nothing for 90 s).
  StartServer([](Server& s) {
    s.conns().PingInterval = 600s;
    s.conns().MessageTimeout = 600s;
  });
  auto ws = RawDial();
  const std::string head = R"({"jsonrpc":"2.0","method":"x","params":")";
  const std::string tail = "\"}";
  std::string exact = head + std::string(kMaxMessageBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), kMaxMessageBytes);
  ASSERT_TRUE(ws->Write(exact, Within(600s), 90s));
  EXPECT_EQ(ReadJSON(*ws)["error"]["message"], "invalid message");  // it was read whole
  exact.insert(exact.size() - tail.size(), "a");
  (void)ws->Write(exact, Within(600s), 90s);
  auto r = ws->Read();
  ASSERT_FALSE(r);
  const CloseInfo* info = As<CloseInfo>(r.error());
  ASSERT_NE(info, nullptr) << r.error().message();
  EXPECT_EQ(info->code, 1009);
  EXPECT_EQ(info->reason, "message too big: a message may hold at most 64 MiB");
}

// A message over the bound in fragments, each small, is closed with the same reason once its
// fragments take it over, and the server holds no more than the bound of it meanwhile.
TEST_F(TransportTest, AMessageOverTheLimitInFragmentsIsClosedWithTheReason) {
  StartServer([](Server& s) {
    s.conns().PingInterval = 600s;
    s.conns().MessageTimeout = 600s;  // a slow build's reading is not what is tested
  });
  RawBeastClient raw(static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1))));
  raw.ws.text(true);
  raw.ws.auto_fragment(false);
  const std::string piece(1u << 20, 'a');
  boost::beast::error_code ec;
  // Just over the bound: the server reads every byte up to it, so the writes end and the peer is
  // reading by the time the close comes, however slowly the server reads (a peer still blocked in
  // a write would not see the close frame before the socket's end).
  raw.ws.write_some(false, boost::asio::buffer(std::string(R"({"jsonrpc":"2.0","method":"x","params":")")), ec);
  for (int i = 0; i < 64 && !ec; ++i) raw.ws.write_some(false, boost::asio::buffer(piece), ec);
  boost::beast::flat_buffer buf;
  raw.ws.read(buf, ec);
  EXPECT_EQ(ec, boost::beast::websocket::error::closed) << ec.message();
  EXPECT_EQ(raw.ws.reason().code, 1009);
  EXPECT_EQ(std::string(raw.ws.reason().reason.data(), raw.ws.reason().reason.size()),
            "message too big: a message may hold at most 64 MiB");
}

TEST_F(TransportTest, NotificationsReachSubscribersOfTheirSession) {
  StartServer();
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  ServerConnNo(1);
  std::mutex mu;
  std::vector<std::string> got;
  auto unsub = c->Subscribe("chat.phase", [&](const Notification& n) {
    std::lock_guard<std::mutex> g(mu);
    got.push_back((*n.params)["phase"].get<std::string>());
  });
  json::Value p = json::Value::object();
  p["session_id"] = 3;
  p["phase"] = "thinking";
  server_->conns().BroadcastNotification(nullptr, "chat.phase", p, false);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return got.size() == 1;
  }));
  unsub();
  server_->conns().BroadcastNotification(nullptr, "chat.phase", p, false);
  ASSERT_TRUE(c->Call(Within(5s), "model.list", std::nullopt).error().message().size() > 0);  // a round trip
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(got.size(), 1u);
}

TEST(TurnEventTest, DecodesChatNotifications) {
  json::Value p = json::Value::parse(
      R"({"session_id":4,"provider":"anthropic","model":"m","tokens_in":10,"cached_in":2,"tokens_out":5,"measured_cost":0.5})");
  auto u = DecodeChatEvent("chat.usage", p);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->session_id, 4);
  ASSERT_TRUE(u->event.Usage);
  EXPECT_EQ(u->event.Usage->TokensIn, 10);
  EXPECT_EQ(u->event.Usage->CacheWrite, 0);
  EXPECT_DOUBLE_EQ(u->event.Usage->MeasuredCost, 0.5);
  auto r = DecodeChatEvent("chat.retry", json::Value::parse(R"({"session_id":4,"attempt":2,"delay_ms":1500})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->event.Kind, EventKind::kRetry);
  EXPECT_EQ(r->event.RetryDelay, 1500ms);
  EXPECT_FALSE(DecodeChatEvent("chat.input", json::Value::parse(R"({"session_id":"x"})")));
}

}  // namespace
}  // namespace kiv::rpc
