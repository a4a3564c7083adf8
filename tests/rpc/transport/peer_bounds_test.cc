// What one peer can hold of the server, and what a slow or silent peer costs the others, on a
// real TLS server on 127.0.0.1: requests waiting on a hung tool host leave the workers to
// everyone else, host calls end at their deadline, a peer leaving mid-bind leaves no session
// behind, a cancelled write never cuts the connection, and calls of a bounded client end.
#include <utility>  // before Boost.Asio, which uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "git_host_fixture.h"

namespace kiv::rpc {
namespace {

// A gate that a peer's handler waits on until it opens or the handler's context ends.
class CtxGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait(const Context& ctx) {
    std::unique_lock<std::mutex> lk(mu_);
    (void)ctx.Wait(lk, cv_, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A server with few workers whose tool host "build" takes every workspace request and answers
// none of them until released.
class HungHostTest : public GitHostTest {
 protected:
  static constexpr int kWorkers = 4;
  void Tune(Server& s) override { s.conns().MaxWorkers = kWorkers; }

  void StartHungHost() {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    for (const char* m : {"workspace.status", "workspace.create"}) {
      host_->OnRequest(m, [this](const Context& c, const json::Value&) -> Result<json::Value> {
        asked_.fetch_add(1);
        release_.Wait(c);
        return Fail(std::string("the host is stopping"));
      });
    }
    db::Project p;
    p.Name = "app";
    p.Base = base_;
    p.Host = "build";
    p.Strategy = "worktree";
    ASSERT_TRUE(db::AddProject(*db_, ctx_, p));
  }
  static json::Value CreateParams() { return json::Value{{"title", "t"}, {"project", "app"}, {"cwd", "/tmp"}}; }
  void TearDown() override {
    release_.Open();
    host_.reset();  // its handler threads end while the gate they wait on still stands
    GitHostTest::TearDown();
  }

  std::atomic<int> asked_{0};
  CtxGate release_;
};

TEST_F(HungHostTest, AFreshPeerIsServedWhileOthersWaitOnAHungHost) {
  ASSERT_NO_FATAL_FAILURE(StartHungHost());
  // Twice as many peers as workers, each with a session.create waiting on the hung host.
  constexpr int kPeers = 2 * kWorkers;
  std::vector<std::unique_ptr<Client>> peers;
  std::vector<std::thread> calls;
  for (int i = 0; i < kPeers; ++i) {
    auto c = Client::Dial(Within(5s), url_, kToken, Ident().fp);
    ASSERT_TRUE(c) << c.error().message();
    peers.push_back(std::move(*c));
  }
  for (auto& p : peers) {
    calls.emplace_back([&p] { (void)p->Call(Within(30s), "session.create", CreateParams()); });
  }
  // Every one of them reached the host: none waits for a worker.
  EXPECT_TRUE(Eventually([&] { return asked_.load() == kPeers; }, 10s)) << asked_.load();

  auto fresh = Client::Dial(Within(5s), url_, kToken, Ident().fp);
  ASSERT_TRUE(fresh) << fresh.error().message();
  json::Value hosts;
  auto st = (*fresh)->Call(Within(2s), "toolhost.list", std::nullopt, &hosts);
  EXPECT_TRUE(st) << st.error().message();

  release_.Open();
  for (auto& t : calls) t.join();
}

TEST_F(HungHostTest, APeerThatLeavesMidBindLeavesNoSession) {
  ASSERT_NO_FATAL_FAILURE(StartHungHost());
  auto leaver = Client::Dial(Within(5s), url_, kToken, Ident().fp);
  ASSERT_TRUE(leaver) << leaver.error().message();
  std::thread call([&] { (void)(*leaver)->Call(Within(30s), "session.create", CreateParams()); });
  ASSERT_TRUE(Eventually([&] { return asked_.load() == 1; }));
  auto rows = db::ListSessions(*db_, ctx_);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);  // the row being bound
  (*leaver)->Close();
  call.join();
  // The binding failed with the request's end; its row goes with it.
  EXPECT_TRUE(Eventually([&] {
    auto left = db::ListSessions(*db_, ctx_);
    return left && left->empty();
  })) << sink_->Text();
}

TEST_F(HungHostTest, MissingParamsNameWhatIsMissing) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  for (const char* m : {"session.get", "config.tree", "session.create"}) {
    auto st = host_->Call(Within(5s), m, std::nullopt);
    ASSERT_FALSE(st) << m;
    EXPECT_EQ(st.error().message(),
              fmt::format("rpc -32000: missing parameter \"params\": {} takes its parameters as a JSON object", m));
  }
}

class HostDeadlineTest : public GitHostTest {
 protected:
  void Tune(Server& s) override { s.workspaces().HostCallTimeout = 300ms; }
};

TEST_F(HostDeadlineTest, HostCallsEndAtTheirDeadlineNamingTheHostAndTheMethod) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // Shared with the handler, which may still be leaving its wait when the test ends.
  auto never = std::make_shared<CtxGate>();
  host_->OnRequest("workspace.status", [never](const Context& c, const json::Value&) -> Result<json::Value> {
    never->Wait(c);
    return json::Value::object();
  });
  db::WorkspaceSnapshot snap{base_, "shared", base_, "build", "", ""};
  const auto t0 = std::chrono::steady_clock::now();
  auto slow = server_->workspaces().statusWorkspace(Within(20s), nullptr, nullptr, "app", snap, "", "", "");
  const auto took = std::chrono::steady_clock::now() - t0;
  never->Open();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(),
            "workspace.status: tool host \"build\" gave no answer within 300ms (it may still be running the work it "
            "accepted)");
  EXPECT_LT(took, 5s);
}

// ---- the client's side ----

class CallBoundTest : public TransportTest {};

TEST_F(CallBoundTest, ABoundedCallEndsNamingTheServerAndTheMethod) {
  CtxGate gate;
  StartServer([&](Server& s) {
    s.conns().router().Install(Family::kModel, [&](const Call& c) -> std::optional<Response> {
      if (c.req.method == "model.list") gate.Wait(c.req_ctx);
      return c.answer.result(json::Value(c.req.method));
    });
  });
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  c->SetCallBound(200ms, url_);
  // The server answers pings but never this call.
  auto st = c->Call(Within(10s), "model.list", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "model.list: no answer from the server at " + url_ + " within 200ms");
  gate.Open();
  json::Value out;
  ASSERT_TRUE(c->Call(Within(5s), "model.add", std::nullopt, &out));
  EXPECT_EQ(out, "model.add");
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A plain WebSocket server on loopback that reads nothing until told to, then answers every
// request with its method and reports the methods it read.
class StalledServer {
 public:
  StalledServer() : acceptor_(ioc_) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    // A small fixed window, inherited by the accepted socket: a frame of a few MiB stays under
    // way until the server reads, whatever the kernel's autotuning would allow.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(64 << 10));
    acceptor_.bind(at);
    acceptor_.listen();
    thread_ = std::thread([this] { Serve(); });
  }
  ~StalledServer() {
    StartReading();
    thread_.join();
  }
  std::string URL() const { return fmt::format("ws://127.0.0.1:{}/", acceptor_.local_endpoint().port()); }
  // More bytes have arrived than a control frame holds, and nobody has read them: a frame is
  // being written to us.
  bool Receiving() const { return receiving_.load(); }
  void StartReading() { reading_.store(true); }
  std::vector<std::string> Methods() {
    std::lock_guard<std::mutex> g(mu_);
    return methods_;
  }

 private:
  void Serve() {
    try {
      websocket::stream<tcp::socket> ws(acceptor_.accept());
      ws.read_message_max(64u << 20);
      ws.accept();
      while (!reading_.load()) {
        // More than a control frame (the client's keepalive ping) has arrived: a data frame.
        if (ws.next_layer().available() > (16u << 10)) receiving_.store(true);
        std::this_thread::sleep_for(2ms);  // polls the socket, as Eventually does
      }
      for (;;) {
        beast::flat_buffer buf;
        ws.read(buf);
        // Only the envelope's head is read (its keys come in order: id, jsonrpc, method, params):
        // decoding a frame of many MiB would keep this stand-in from reading, and so from
        // answering the client's pings, for long on a slow build.
        const std::string head = beast::buffers_to_string(buf.data()).substr(0, 256);
        const std::string id = Member(head, R"("id":)", ',');
        const std::string method = Member(head, R"("method":")", '"');
        {
          std::lock_guard<std::mutex> g(mu_);
          methods_.push_back(method);
        }
        ws.write(asio::buffer(fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":"{}"}})", id, method)));
      }
    } catch (const std::exception&) {
      // The client went away.
    }
  }

  // The text after key in head, up to end.
  static std::string Member(const std::string& head, std::string_view key, char end) {
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return head.substr(from, head.find(end, from) - from);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<bool> reading_{false};
  std::atomic<bool> receiving_{false};
  std::mutex mu_;
  std::vector<std::string> methods_;  // guarded by mu_
  std::thread thread_;
};

TEST(ClientWriteTest, ACancelledWriteNeverClosesTheConnection) {
  StalledServer server;
  auto c = Client::Dial(Within(5s), server.URL(), "", "");
  ASSERT_TRUE(c) << c.error().message();
  // A frame far bigger than the socket buffers (the client's send buffer grows to 4 MiB at most,
  // the server's window is fixed small): its write is under way until the server reads. The
  // bounds on waits below only guard against a hang: encoding and decoding a frame of this size
  // takes seconds on a sanitized build.
  json::Value big = json::Value::object();
  big["blob"] = std::string(12u << 20, 'x');
  auto [big_ctx, cancel_big] = Context::WithCancel(Context::Background());
  auto big_call = std::async(std::launch::async, [&, ctx = big_ctx] { return (*c)->Call(ctx, "big", big); });
  ASSERT_TRUE(Eventually([&] { return server.Receiving(); }, 120s));
  // A call queued behind it and cancelled ends now. Whether its frame still leaves depends on
  // whether it was queued before the cancel (a queued frame is written whole, like any other);
  // if it does, its answer finds no caller and is let go.
  auto [queued_ctx, cancel_queued] = Context::WithCancel(Context::Background());
  auto queued_call = std::async(std::launch::async, [&, ctx = queued_ctx] { return (*c)->Call(ctx, "dropped", std::nullopt); });
  cancel_queued();
  ASSERT_EQ(queued_call.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(Is(queued_call.get().error(), Canceled));
  // The frame under way is finished although its call is cancelled.
  cancel_big();
  server.StartReading();
  auto big_st = big_call.get();
  ASSERT_FALSE(big_st);
  EXPECT_TRUE(Is(big_st.error(), Canceled)) << big_st.error().message();
  // The connection lives on for every other call.
  json::Value out;
  auto after = (*c)->Call(Within(120s), "after", std::nullopt, &out);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(out, "after");
  auto methods = server.Methods();
  std::erase(methods, "dropped");
  EXPECT_EQ(methods, (std::vector<std::string>{"big", "after"}));
  EXPECT_FALSE((*c)->Err().has_value());
}

}  // namespace
}  // namespace kiv::rpc
