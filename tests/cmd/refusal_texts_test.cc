// What a person reads when a verb is refused: the whole text of each refusal, from the real binary
// against a served store, so that no step of the way names the same thing twice.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "cmd/kiv-agent/entry.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "rpc/transport/client.h"
#include "rpc/turns/workspaces.h"
#include "served_store.h"

namespace kiv::cmd {
namespace {

class RefusalTexts : public ServedStoreTest {
 protected:
  RefusalTexts() : ServedStoreTest('r') {}
  void SetUp() override { ServeAndLogin(); }
};

TEST_F(RefusalTexts, EachPrefixIsGivenOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      // The store names the host in its not-found text; the handler adds nothing.
      {{"tool-host", "forget", "nosuch"}, "kiv-agent: rpc -32000: tool host \"nosuch\": not found\n"},
      {{"tool-host", "set", "nosuch", "user", "x"}, "kiv-agent: rpc -32000: tool host \"nosuch\": not found\n"},
      // The server names the session; the verb adds the id only where it does not.
      {{"session", "end", "999"}, "kiv-agent: rpc -32000: session 999: not found\n"},
      {{"session", "cancel", "999"}, "kiv-agent: rpc -32000: session 999: not found\n"},
      {{"session", "rm", "999"}, "kiv-agent: session 999: rpc -32000: not found\n"},
      {{"session", "end", "998", "999"},
       "kiv-agent: 0 of 2 sessions ended; 2 refused:\n  rpc -32000: session 998: not found\n"
       "  rpc -32000: session 999: not found\n"},
      {{"session", "restartable", "999"}, "kiv-agent: rpc -32000: session 999: not found\n"},
      {{"session", "new", "x", "nosuch"}, "kiv-agent: rpc -32000: bind session to project \"nosuch\": not found\n"},
      {{"chat", "999", "hi"}, "kiv-agent: rpc -32000: resolve tool host for session 999: not found\n"},
      {{"provider", "rm", "nosuch"}, "kiv-agent: rpc -32000: not found\n"},
      {{"model", "add", "nosuch/m"}, "kiv-agent: rpc -32000: provider \"nosuch\": not found\n"},
      {{"model", "alias", "set", "x", "nosuch/m"}, "kiv-agent: rpc -32000: provider \"nosuch\": not found\n"},
      {{"project", "template", "nosuch", "new"}, "kiv-agent: rpc -32000: template project \"new\": not found\n"},
      {{"config", "export", "projects/nosuch"}, "kiv-agent: rpc -32000: no projects node \"nosuch\"\n"},
      {{"job", "kill", "999"}, "kiv-agent: rpc -32000: no job 999\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = RunBinary(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A tool host that registers and then answers nothing. The server gives up on it at its host-call
// deadline (short here), and a one-shot verb waits longer than that by default, so the person
// reads the server's words naming the host, not that the server said nothing.
class SilentHost : public ServedStoreTest {
 protected:
  SilentHost() : ServedStoreTest('h') {}
  void SetUp() override {
    ServeAndLogin([](rpc::Server& s) { s.workspaces().HostCallTimeout = std::chrono::seconds(1); });
    db::Project p;
    p.Name = "app";
    p.Base = dir_.path();
    p.Host = "build";
    p.Strategy = "worktree";
    ASSERT_TRUE(db::AddProject(*db_, Context::Background(), p));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto c = rpc::Client::Dial(ctx, url_, kToken, fp_);
    cancel();
    ASSERT_TRUE(c) << c.error().message();
    host_ = std::move(*c);
    for (const char* m : {"workspace.status", "workspace.create"}) {
      host_->OnRequest(m, [gate = gate_](const Context& c, const json::Value&) -> Result<json::Value> {
        std::unique_lock<std::mutex> lk(gate->mu);
        (void)c.Wait(lk, gate->cv, [&] { return gate->open; });
        return json::Value::object();
      });
    }
    auto [rctx, rcancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto st = host_->Call(rctx, "toolhost.register",
                          json::Value{{"name", "build"}, {"hostname", "box"}, {"username", "ann"}, {"pid", 7}});
    rcancel();
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> g(gate_->mu);
      gate_->open = true;
    }
    gate_->cv.notify_all();
    host_.reset();  // its handler threads end while the gate they wait on still stands
    ServedStoreTest::TearDown();
  }

  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;  // guarded by mu
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<rpc::Client> host_;
};

TEST_F(SilentHost, SessionNewNamesTheHostAndLeavesNoSession) {
  auto r = RunBinary({"session", "new", "s1", "app"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kiv-agent: rpc -32000: bind session 1 to project \"app\": workspace.status: tool host \"build\" gave no "
            "answer within 1s (it may still be running the work it accepted)\n");
  auto rows = db::ListSessions(*db_, Context::Background());
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(rows->empty());
}

TEST(OneShotCallBound, LeavesTheServerRoomToAnswerPastItsHostCallDeadline) {
  // The server's words about a silent host come after its whole deadline and the clean-up of what
  // the request had made (at most 30 s).
  EXPECT_GT(kDefaultCallTimeout, rpc::Workspaces::kDefaultHostCallTimeout + std::chrono::seconds(30));
}

}  // namespace
}  // namespace kiv::cmd
