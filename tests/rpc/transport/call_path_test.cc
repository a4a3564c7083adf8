// The path of a small call through the transport: which threads it wakes, and that answers still
// reach their own callers when many call at once, when one gives up, and when the connection ends.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "rpc_fixture.h"
#include "testing/threads.h"

namespace kiv::rpc {
namespace {

// Threads of this process that went to sleep (and so were woken again) so far.
long Sleeps() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

json::Value Tagged(int caller, int n) {
  json::Value p = json::Value::object();
  p["caller"] = caller;
  p["n"] = n;
  return p;
}

class CallPathTest : public TransportTest {
 protected:
  // model.list answers with its params; a call carrying "hold" waits for gate_ first.
  void StartEchoServer() {
    StartServer([this](Server& s) {
      s.conns().router().Install(Family::kModel, [this](const Call& c) -> std::optional<Response> {
        const json::Value p = c.req.params.value_or(json::Value::object());
        if (p.is_object() && p.contains("hold")) {
          held_.fetch_add(1);
          gate_.Wait();
        }
        return c.answer.result(p);
      });
    });
  }
  // A client of the echo server (client_), with one call held on the server, made under ctx by
  // a thread of its own; its result comes back through held_call_.
  Client* DialWithOneCallHeld(const Context& ctx) {
    StartEchoServer();
    client_ = Dial();
    if (client_ == nullptr) return nullptr;
    json::Value hold = json::Value::object();
    hold["hold"] = true;
    held_call_ = std::async(std::launch::async, [raw = client_.get(), ctx, hold] { return raw->Call(ctx, "model.list", hold); });
    EXPECT_TRUE(Eventually([&] { return held_.load() == 1; }));
    return client_.get();
  }
  void TearDown() override {
    gate_.Open();  // a held handler must not keep the server from shutting down
    if (held_call_.valid()) held_call_.wait();
    TransportTest::TearDown();
  }
  Gate gate_;
  std::atomic<int> held_{0};
  std::unique_ptr<Client> client_;
  std::future<Status> held_call_;  // ends before the client it calls on
};

// A call and its answer, on a connection nothing else uses, put few threads to sleep: the caller
// waiting for its answer, the server's I/O thread and worker, and the client's I/O thread. Two
// I/O threads handing one connection's events to each other, the I/O thread woken to write what a
// caller or worker could send itself, or to run the end of a write the socket took at once, cost
// more. Counted over blocks of calls; the median block is judged, so a neighbour's burst of
// work on a shared machine does not decide it.
TEST_F(CallPathTest, ASmallCallPutsFewThreadsToSleep) {
  StartEchoServer();
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Call(Within(5s), "model.list", std::nullopt));
  constexpr int kBlocks = 15;
  constexpr int kCalls = 40;
  std::vector<double> per_call;
  // One deadline for all: each new one would wake the thread that keeps deadlines.
  const Context ctx = Within(60s);
  for (int b = 0; b < kBlocks; ++b) {
    const long before = Sleeps();
    for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(c->Call(ctx, "model.list", Tagged(0, i)));
    per_call.push_back(static_cast<double>(Sleeps() - before) / kCalls);
  }
  std::sort(per_call.begin(), per_call.end());
  const double median = per_call[per_call.size() / 2];
  // About 4 here; 5.5 when each write's end woke its I/O thread; 9 when every event crossed
  // between two I/O threads and writes waited for them.
  EXPECT_LE(median, 7.0) << "threads put to sleep per call (median of " << kBlocks << " blocks)";
}

// Many threads calling at once on one connection each get the answer to their own request.
TEST_F(CallPathTest, ManyCallersAtOnceEachGetTheirOwnAnswer) {
  StartEchoServer();
  auto c = Dial();
  ASSERT_NE(c, nullptr);
  constexpr int kCallers = 16;
  constexpr int kCalls = 60;
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        json::Value out;
        if (!c->Call(Within(20s), "model.list", Tagged(t, i), &out)) {
          failed.fetch_add(1);
          continue;
        }
        if (out != Tagged(t, i)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

// A caller that gives up leaves the others waiting for their own answers: the late answer to the
// abandoned call goes to nobody, and the calls behind it are answered.
TEST_F(CallPathTest, ACallerThatGivesUpStrandsNoOtherCaller) {
  auto [ctx, cancel] = Context::WithCancel(Within(10s));
  Client* c = DialWithOneCallHeld(ctx);
  ASSERT_NE(c, nullptr);
  // Queued behind the held request on the server (a connection's requests run in order).
  constexpr int kOthers = 8;
  std::vector<std::future<std::pair<Status, json::Value>>> others;
  for (int t = 0; t < kOthers; ++t) {
    others.push_back(std::async(std::launch::async, [&, t] {
      json::Value out;
      Status st = c->Call(Within(10s), "model.list", Tagged(t, 0), &out);
      return std::make_pair(st, out);
    }));
  }
  cancel();
  Status st = held_call_.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), Canceled)) << st.error().message();
  gate_.Open();
  for (int t = 0; t < kOthers; ++t) {
    auto [ost, out] = others[t].get();
    ASSERT_TRUE(ost) << ost.error().message();
    EXPECT_EQ(out, Tagged(t, 0));
  }
  json::Value out;
  ASSERT_TRUE(c->Call(Within(5s), "model.list", Tagged(99, 1), &out));
  EXPECT_EQ(out, Tagged(99, 1));
}

// When the connection ends, every caller still waiting is told so, at once.
TEST_F(CallPathTest, TheEndOfTheConnectionWakesEveryWaitingCaller) {
  Client* c = DialWithOneCallHeld(Within(20s));
  ASSERT_NE(c, nullptr);
  // Queued behind the held request on the server.
  constexpr int kOthers = 5;
  std::vector<std::future<Status>> others;
  for (int t = 0; t < kOthers; ++t) {
    others.push_back(std::async(std::launch::async, [c, t] { return c->Call(Within(20s), "model.list", Tagged(t, 0)); }));
  }
  ServerConnNo(1)->ws().CloseNow();
  ASSERT_EQ(held_call_.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(held_call_.get());
  for (auto& f : others) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(f.get());
  }
}

// All the events of one connection are handled on one I/O thread, even when the listener has
// several: its reads and writes never hand over between threads.
TEST(ConnThreads, OneConnectionsEventsRunOnOneIOThread) {
  auto l = TlsListener::Listen("127.0.0.1", 0, Ident().cert, Ident().key, 3,
                               std::make_shared<Logger>(std::make_shared<MemorySink>(), Logger::Format::kStructured));
  ASSERT_TRUE(l) << l.error().message();
  std::mutex mu;
  std::set<std::thread::id> seen;          // guarded by mu: threads the server's callbacks ran on
  std::shared_ptr<WsConn> served;          // guarded by mu
  std::shared_ptr<PendingConn> pending;    // guarded by mu
  // Echoes each message back, from the callback of its read.
  std::function<void()> echo_next = [&] {
    std::shared_ptr<WsConn> ws;
    {
      std::lock_guard<std::mutex> g(mu);
      ws = served;
    }
    ws->ReadAsync([&, ws](Result<std::string> msg) {
      {
        std::lock_guard<std::mutex> g(mu);
        seen.insert(std::this_thread::get_id());
      }
      if (!msg) return;
      ws->WriteAsync(*msg, 5s, [&](Status st) {
        {
          std::lock_guard<std::mutex> g(mu);
          seen.insert(std::this_thread::get_id());
        }
        if (st) echo_next();
      });
    });
  };
  (*l)->Start([&](std::unique_ptr<PendingConn> p) {
    std::shared_ptr<PendingConn> sp(std::move(p));
    {
      std::lock_guard<std::mutex> g(mu);
      pending = sp;
    }
    sp->UpgradeAsync([](std::string_view) -> std::optional<UpgradeRefusal> { return std::nullopt; }, 5s, [&](Result<std::unique_ptr<WsConn>> ws) {
      if (!ws) return;
      {
        std::lock_guard<std::mutex> g(mu);
        served = std::shared_ptr<WsConn>(std::move(*ws));
      }
      echo_next();
    });
  });
  {
    DialOptions o{fmt::format("wss://127.0.0.1:{}/", (*l)->Port()), {}, Ident().fp};
    auto ws = DialWs(Within(5s), o);
    ASSERT_TRUE(ws) << ws.error().message();
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE((*ws)->Write("ping " + std::to_string(i), Within(5s), 5s));
      auto back = (*ws)->Read();
      ASSERT_TRUE(back) << back.error().message();
      ASSERT_EQ(*back, "ping " + std::to_string(i));
    }
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(seen.size(), 1u) << "threads that handled the connection's events";
  }
  std::shared_ptr<WsConn> ws;
  {
    std::lock_guard<std::mutex> g(mu);
    ws = served;
  }
  if (ws) ws->CloseNow();
  (*l)->Stop();
  std::lock_guard<std::mutex> g(mu);
  served.reset();
  pending.reset();
}

// How often the thread has gone to sleep so far; -1 when it cannot be read.
long ThreadSleeps(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// A frame written by a thread of its own on an idle connection leaves at once, and the kernel
// takes it whole: that write's end must not wake the connection's I/O thread, at either end of
// the connection. Nobody reads the frames: the socket buffers hold them all.
TEST(ConnThreads, AWriteTheSocketTakesAtOnceWakesNoIOThread) {
  struct Case {
    const char* name;
    bool server_writes;  // else the dialling side
  };
  const Case cases[] = {{"dialled end", false}, {"served end", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto io_before = kiv::testing::ThreadsNamed("kiv-io");
    const auto conn_before = kiv::testing::ThreadsNamed("kiv-conn");
    auto l = TlsListener::Listen("127.0.0.1", 0, Ident().cert, Ident().key, 1,
                                 std::make_shared<Logger>(std::make_shared<MemorySink>(), Logger::Format::kStructured));
    ASSERT_TRUE(l) << l.error().message();
    std::promise<std::shared_ptr<WsConn>> served_p;
    std::shared_ptr<PendingConn> pending;  // set once, on the listener's thread, before the upgrade ends
    (*l)->Start([&](std::unique_ptr<PendingConn> p) {
      pending = std::shared_ptr<PendingConn>(std::move(p));
      pending->UpgradeAsync([](std::string_view) -> std::optional<UpgradeRefusal> { return std::nullopt; }, 5s, [&](Result<std::unique_ptr<WsConn>> ws) {
        served_p.set_value(ws ? std::shared_ptr<WsConn>(std::move(*ws)) : nullptr);
      });
    });
    DialOptions o{fmt::format("wss://127.0.0.1:{}/", (*l)->Port()), {}, Ident().fp};
    auto dialled = DialWs(Within(5s), o);
    ASSERT_TRUE(dialled) << dialled.error().message();
    auto served_f = served_p.get_future();
    ASSERT_EQ(served_f.wait_for(5s), std::future_status::ready);
    std::shared_ptr<WsConn> served = served_f.get();
    ASSERT_NE(served, nullptr);

    // The I/O thread of the writing end: the one that was not there before.
    std::set<std::string> fresh;
    const auto now = kiv::testing::ThreadsNamed(tc.server_writes ? "kiv-io" : "kiv-conn");
    const auto& before = tc.server_writes ? io_before : conn_before;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::inserter(fresh, fresh.end()));
    ASSERT_EQ(fresh.size(), 1u);
    const std::string io_thread = *fresh.begin();
    WsConn& writer = tc.server_writes ? *served : **dialled;

    ASSERT_TRUE(writer.Write("warm-up", Within(5s), 5s));
    std::this_thread::sleep_for(50ms);  // the handshake's last events have run
    constexpr int kWrites = 100;
    const long sleeps_before = ThreadSleeps(io_thread);
    ASSERT_GE(sleeps_before, 0);
    for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(writer.Write("frame " + std::to_string(i), Within(5s), 5s));
    const long woken = ThreadSleeps(io_thread) - sleeps_before;
    // One wake-up per write when each write's end is run by the I/O thread.
    EXPECT_LE(woken, kWrites / 10) << "times the writing end's I/O thread was woken for " << kWrites << " writes";

    served->CloseNow();
    (*dialled)->CloseNow();
    served.reset();
    dialled->reset();
    (*l)->Stop();
    pending.reset();
  }
}

}  // namespace
}  // namespace kiv::rpc
