// What a server does at its first start over a store a previous process left behind: subagents
// whose driver died mid-turn are lost, the others and sessions with undelivered notices are woken
// once their host registered (or at the bound), restart wakes become notices; and Stop.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/toolhosts.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "db/work/notices.h"
#include "netcfg/cert.h"
#include "rpc_fixture.h"
#include "testing/temp_dir.h"

namespace kiv::rpc {
namespace {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::DB::Open(tmp_.Join("agent.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    sink_ = std::make_shared<MemorySink>();
    wakes_ = std::make_shared<Wakes>();
  }
  void TearDown() override {
    for (auto& c : clients_) c->Close();
    if (server_) server_->Shutdown();
  }
  void Serve(std::chrono::nanoseconds host_wait) {
    server_ = ServeOnLoopback(db_.get(), nullptr, sink_, &url_, [w = wakes_, host_wait](Server& s) {
      s.contextRefresh().StartupHostWait = host_wait;
      s.drivers().SetWakeObserverForTest([w](int64_t id) {
        std::lock_guard<std::mutex> g(w->mu);
        w->ids.insert(id);
      });
    });
    ASSERT_TRUE(server_);
  }
  void Project(const std::string& name, const std::string& host) {
    db::Project p;
    p.Name = name;
    p.Host = host;
    auto r = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(r) << r.error().message();
  }
  int64_t Session(const std::string& project) {
    auto p = db::ProjectByName(*db_, ctx_, project);
    EXPECT_TRUE(p) << project << ": " << p.error().message();
    if (!p) return 0;
    auto s = db::CreateSession(*db_, ctx_, "t", p->ID, "");
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->ID : 0;
  }
  int64_t Subagent(int64_t owner, const std::string& state, int64_t last_heartbeat, int64_t* activity = nullptr) {
    const int64_t child = Session("free");
    EXPECT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET parent_id = ? WHERE id = ?", owner, child));
    auto a = db::CreateActivity(*db_, ctx_,
                                db::Activity{.Kind = "subagent", .RefID = child, .OwnerSession = owner, .State = state,
                                             .DeadlineAt = NowMs() + 3'600'000, .HeartbeatInterval = 30'000,
                                             .LastHeartbeatAt = last_heartbeat});
    EXPECT_TRUE(a) << a.error().message();
    if (a && activity != nullptr) *activity = a->ID;
    return child;
  }
  std::set<int64_t> WokenSoon(const std::set<int64_t>& want) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::set<int64_t> got;
      {
        std::lock_guard<std::mutex> g(wakes_->mu);
        got = wakes_->ids;
      }
      bool all = std::includes(got.begin(), got.end(), want.begin(), want.end());
      if (all || std::chrono::steady_clock::now() >= until) return got;
      std::this_thread::sleep_for(5ms);
    }
  }
  std::set<int64_t> Woken() {
    std::lock_guard<std::mutex> g(wakes_->mu);
    return wakes_->ids;
  }
  std::vector<db::Notice> Notices(int64_t session) {
    auto n = db::UndeliveredNotices(*db_, ctx_, session);
    EXPECT_TRUE(n);
    return n ? *n : std::vector<db::Notice>{};
  }
  bool HasLog(const std::string& text) { return sink_->Text().find(text) != std::string::npos; }
  // A client that registers as the tool host name and serves nothing.
  void RegisterHost(const std::string& name) {
    auto c = Client::Dial(Within(5s), url_, kToken, Ident().fp);
    ASSERT_TRUE(c) << c.error().message();
    clients_.push_back(std::move(*c));
    ASSERT_TRUE(clients_.back()->Call(
        Within(5s), "toolhost.register",
        json::Value{{"name", name}, {"hostname", "box"}, {"username", "ann"}, {"pid", 7}}, nullptr));
  }

  struct Wakes {
    std::mutex mu;
    std::set<int64_t> ids;  // guarded by mu
  };
  kiv::testing::TempDir tmp_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<Wakes> wakes_;  // shared: the server's observer may outlive a test body
  std::unique_ptr<Server> server_;
  std::string url_;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(StartupTest, ReconcilesSubagentsNoticesAndRestartWakesOnce) {
  Project("free", "");
  const int64_t owner = Session("free");
  int64_t stale_act = 0;
  const int64_t stale = Subagent(owner, "running", NowMs() - 61'000, &stale_act);
  const int64_t fresh = Subagent(owner, "running", NowMs());
  const int64_t never = Subagent(owner, "running", 0);
  const int64_t idle = Subagent(owner, "idle", NowMs() - 3'600'000);
  const int64_t starting = Subagent(owner, "starting", 0);
  // A live job activity is left to its host's registration.
  db::Job j;
  j.SessionID = owner;
  j.Host = "build";
  j.Command = "make";
  auto job = db::CreateJob(*db_, ctx_, j);
  ASSERT_TRUE(job);
  auto job_act = db::CreateActivity(*db_, ctx_,
                                    db::Activity{.Kind = "job", .RefID = job->ID, .OwnerSession = owner,
                                                 .State = "running", .DeadlineAt = NowMs() - 1,
                                                 .HeartbeatInterval = 1000, .LastHeartbeatAt = 1});
  ASSERT_TRUE(job_act);
  const int64_t noticed = Session("free");
  ASSERT_TRUE(db::AddNotice(*db_, ctx_, db::Notice{.SessionID = noticed, .Kind = "message", .Body = "hi"}));
  const int64_t restart = Session("free");
  ASSERT_TRUE(db::SetRestartWake(*db_, ctx_, restart, "carry on"));
  const int64_t ended = Session("free");
  ASSERT_TRUE(db::SetRestartWake(*db_, ctx_, ended, "never"));
  ASSERT_TRUE(db::EndSession(*db_, ctx_, ended));

  Serve(5s);
  // Reconciled before serving: the stale subagent is lost and its owner told at once.
  auto lost = db::ActivityByID(*db_, ctx_, stale_act);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->State, "lost");
  auto owner_notices = Notices(owner);
  ASSERT_EQ(owner_notices.size(), 1u);
  EXPECT_EQ(owner_notices[0].Kind, "lost");
  EXPECT_TRUE(owner_notices[0].Body.starts_with(fmt::format(
      "subagent {} lost: its turn driver vanished mid-turn (server restart; no heartbeat for 1m", stale)))
      << owner_notices[0].Body;
  // The job is neither ended nor woken for.
  EXPECT_EQ(db::ActivityByID(*db_, ctx_, job_act->ID)->State, "running");
  // The restart wake became one notice; the ended session's text stays undelivered.
  auto rn = Notices(restart);
  ASSERT_EQ(rn.size(), 1u);
  EXPECT_EQ(rn[0].Kind, "restart");
  EXPECT_EQ(rn[0].Body, "carry on");
  EXPECT_EQ(db::GetSession(*db_, ctx_, restart)->RestartWake, "");
  EXPECT_TRUE(Notices(ended).empty());

  const std::set<int64_t> want = {owner, fresh, never, idle, starting, noticed, restart};
  EXPECT_EQ(WokenSoon(want), want);
  EXPECT_FALSE(Woken().contains(stale));
  EXPECT_FALSE(Woken().contains(ended));

  // A second start of the same server is refused before it reconciles anything: a subagent gone
  // stale since, and a restart wake set since, are left as they are.
  int64_t again_act = 0;
  (void)Subagent(owner, "running", NowMs() - 61'000, &again_act);
  ASSERT_TRUE(db::SetRestartWake(*db_, ctx_, restart, "again"));
  auto cert = netcfg::GenerateCert("127.0.0.1");
  ASSERT_TRUE(cert.has_value());
  EXPECT_FALSE(server_->Serve("127.0.0.1", 0, cert->CertPEM, cert->KeyPEM).has_value());
  EXPECT_EQ(db::ActivityByID(*db_, ctx_, again_act)->State, "running");
  EXPECT_EQ(db::GetSession(*db_, ctx_, restart)->RestartWake, "again");
  EXPECT_EQ(Notices(restart).size(), 1u);

  server_->Stop();
  server_->Stop();  // once
}

TEST_F(StartupTest, APinnedSessionWaitsForItsHostOrTheBound) {
  Project("pinned", "build");
  Project("away", "nowhere");
  Project("loose", "");
  const int64_t on_build = Session("pinned");
  const int64_t on_nowhere = Session("away");
  const int64_t on_caller = Session("loose");
  for (int64_t id : {on_build, on_nowhere, on_caller}) {
    ASSERT_TRUE(db::AddNotice(*db_, ctx_, db::Notice{.SessionID = id, .Kind = "message", .Body = "x"}));
  }
  Serve(1500ms);
  EXPECT_EQ(server_->startup().sessionHostPin(ctx_, on_build), "build");
  EXPECT_EQ(server_->startup().sessionHostPin(ctx_, on_caller), "");
  // Without a pin only the refresh is waited for.
  EXPECT_EQ(WokenSoon({on_caller}).count(on_caller), 1u);
  EXPECT_FALSE(Woken().contains(on_build));

  RegisterHost("build");
  EXPECT_EQ(WokenSoon({on_build}).count(on_build), 1u);
  // The host that never registers: woken at the bound, with the warning.
  EXPECT_EQ(WokenSoon({on_nowhere}).count(on_nowhere), 1u);
  EXPECT_TRUE(HasLog("startup wake: tool host did not register within the bound; waking anyway"));
}

TEST_F(StartupTest, WakesWaitForTheStartupContextRefreshToEnd) {
  // A project whose context files live in a checkout on "build": the start-up walk waits for that
  // host to register, and every held wake waits for the walk, even one with no host of its own.
  db::Project p;
  p.Name = "docs";
  p.Host = "build";
  p.Base = "/srv/docs";
  p.ContextFiles = db::StringList{"AGENTS.md"};
  ASSERT_TRUE(db::AddProject(*db_, ctx_, p));
  ASSERT_TRUE(db::CreateHostRecord(*db_, ctx_, db::HostRecord{.Name = "build"}));
  Project("loose", "");
  const int64_t loose = Session("loose");
  ASSERT_TRUE(db::AddNotice(*db_, ctx_, db::Notice{.SessionID = loose, .Kind = "message", .Body = "x"}));

  Serve(20s);
  auto gate = server_->contextRefresh().startupRefreshGate();
  ASSERT_TRUE(gate);
  // The walk is waiting for "build": several turns of the waiter pass without a wake.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(gate->Fired());
  EXPECT_FALSE(Woken().contains(loose));

  // "build" registers but serves nothing: the walk's group fails, the walk ends, the wake goes.
  RegisterHost("build");
  EXPECT_EQ(WokenSoon({loose}).count(loose), 1u);
  EXPECT_TRUE(gate->Fired());
}

TEST_F(StartupTest, AHostPinComesFromTheSessionThenItsProject) {
  Project("pinned", "build");
  Project("free", "");
  Serve(1s);
  const int64_t top = Session("pinned");
  const int64_t own = Session("free");
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET host = 'gpu' WHERE id = ?", own));
  const int64_t child = Session("pinned");
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET parent_id = ? WHERE id = ?", top, child));
  const std::vector<std::pair<int64_t, std::string>> cases = {{top, "build"}, {own, "gpu"}, {child, ""}, {999, ""}};
  for (const auto& [id, want] : cases) EXPECT_EQ(server_->startup().sessionHostPin(ctx_, id), want) << id;
  EXPECT_FALSE(server_->startup().waitHostRegistered("build", 20ms));
}

}  // namespace
}  // namespace kiv::rpc
