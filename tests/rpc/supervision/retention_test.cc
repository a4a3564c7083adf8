// The retention pass over the wire and on its own thread: a real store file with sessions and raw
// API log rows of chosen ages, a real server on loopback TLS and a real client.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/service.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/apilog.h"
#include "db/transcript/sessions.h"
#include "db/work/jobs.h"
#include "rpc/admin/dispatch_session.h"
#include "rpc_fixture.h"
#include "testing/temp_dir.h"
#include "toolhost/workspace/clientprotocol.h"
#include "toolhost/git_fixture.h"

namespace kiv::rpc {
namespace {

using std::chrono::system_clock;
constexpr int64_t kDayMs = 86400000;

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::DB::Open(tmp_.Join("agent.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    sink_ = std::make_shared<MemorySink>();
    svc_ = agent::NewService(*db_, {});
    now_ = system_clock::now();
    now_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count();
  }
  void Start(std::chrono::nanoseconds interval = 0ns, const std::function<void(Server&)>& tune = {}) {
    std::string url;
    server_ = ServeOnLoopback(db_.get(), svc_.get(), sink_, &url, [&](Server& s) {
      s.retention().RetentionInterval = interval;
      s.retention().RetentionClock = [t = now_] { return t; };
      if (tune) tune(s);
    });
    ASSERT_TRUE(server_);
    auto c = Client::Dial(Within(5s), url, kToken, Ident().fp);
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
  }
  void TearDown() override {
    passes_->Release();  // a pass held at the gate would keep Shutdown waiting for its thread
    if (client_) client_->Close();
    if (server_) server_->Shutdown();
  }
  json::Value GC(bool dry_run) {
    json::Value out;
    auto st = client_->Call(Within(10s), "session.gc", json::Value{{"dry_run", dry_run}}, &out);
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }
  // A top-level session, ended days_ago days before the test's now (live when negative).
  int64_t Session(int64_t ended_days_ago, int64_t parent = 0) {
    auto p = db::ProjectByName(*db_, ctx_, "local");
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return 0;
    auto s = db::CreateSession(*db_, ctx_, "t", p->ID, "");
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return 0;
    if (parent != 0) {
      EXPECT_TRUE(db::SetSessionSubagent(*db_, ctx_, s->ID, parent, "main", 1, "", "", "", "", 0));
    }
    if (ended_days_ago >= 0) {
      EXPECT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET ended_at = ? WHERE id = ?", now_ms_ - ended_days_ago * kDayMs,
                            s->ID));
    }
    return s->ID;
  }
  void LogRow(int64_t session, const std::string& payload, int64_t days_ago, bool pinned) {
    auto r = pinned ? db::AppendAPILogPinned(*db_, ctx_, session, "request", payload)
                    : db::AppendAPILog(*db_, ctx_, session, "request", payload);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(db_->Exec(ctx_, "UPDATE api_log SET created_at = ? WHERE id = (SELECT MAX(id) FROM api_log)",
                          now_ms_ - days_ago * kDayMs));
  }
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    auto st = db_->QueryRow(ctx_, sql).Scan({&n});
    EXPECT_TRUE(st) << st.error().message();
    return n;
  }
  bool Exists(int64_t id) { return db::GetSession(*db_, ctx_, id).has_value(); }

  // What the passes told the observer, and a gate that holds the first real pass once it holds
  // the pass lock. Shared with the server's threads, which may outlive a failed test body.
  struct Passes {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;  // guarded by mu
    bool held = false, released = false;
    void Release() {
      std::lock_guard<std::mutex> g(mu);
      released = true;
      cv.notify_all();
    }
    // Waits until some event satisfies pred; false after 10 s.
    template <class Pred>
    bool Await(Pred pred) {
      std::unique_lock<std::mutex> lk(mu);
      return cv.wait_for(lk, 10s, [&] { return std::any_of(events.begin(), events.end(), pred); });
    }
  };

  kiv::testing::TempDir tmp_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<Passes> passes_ = std::make_shared<Passes>();
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<agent::Service> svc_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
  system_clock::time_point now_;
  int64_t now_ms_ = 0;
};

TEST_F(RetentionTest, APassPrunesOldLogsAndDeletesEndedSessionsOldestFirst) {
  const int64_t b = Session(40);
  const int64_t a = Session(50);
  const int64_t c = Session(45);
  const int64_t child = Session(-1, c);  // live: c waits for it
  const int64_t live = Session(-1);
  const int64_t young = Session(10);
  LogRow(live, "old and unpinned", 8, false);
  LogRow(live, "old but pinned", 8, true);
  LogRow(live, "recent", 1, false);
  ASSERT_NO_FATAL_FAILURE(Start());

  const std::string deferral =
      fmt::format(R"([{{"session_id":{},"reason":"live descendant {} — cancel or end it first"}}])", c, child);
  const json::Value dry = GC(true);
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["raw_log_rows"], 1);
  EXPECT_EQ(dry["raw_log_bytes"], 16);
  EXPECT_EQ(dry["ended_sessions"], 3);
  EXPECT_EQ(dry["oldest_ended"], now_ms_ - 50 * kDayMs);
  EXPECT_FALSE(dry.contains("deleted"));
  EXPECT_EQ(dry["deferred"].dump(), deferral);
  // A dry run changes nothing.
  for (int64_t id : {a, b, c, child, live, young}) EXPECT_TRUE(Exists(id)) << id;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log"), 3);

  const json::Value real = GC(false);
  EXPECT_EQ(real["dry_run"], false);
  EXPECT_EQ(real["raw_log_rows"], 1);
  EXPECT_EQ(real["raw_log_bytes"], 16);
  EXPECT_EQ(real["deleted"].dump(), fmt::format("[{},{}]", a, b));
  EXPECT_EQ(real["deferred"].dump(), deferral);
  EXPECT_EQ(real["ended_sessions"], 3);
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
  for (int64_t id : {c, child, live, young}) EXPECT_TRUE(Exists(id)) << id;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log WHERE payload = 'old and unpinned'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log"), 2);

  // Once the descendant has ended, the next pass takes the parent and leaves the child.
  ASSERT_TRUE(db::EndSession(*db_, ctx_, child));
  const json::Value next = GC(false);
  EXPECT_EQ(next.dump(), fmt::format(R"({{"dry_run":false,"raw_log_rows":0,"raw_log_bytes":0,"deleted":[{}],)"
                                     R"("ended_sessions":1,"oldest_ended":{}}})",
                                     c, now_ms_ - 45 * kDayMs));
  EXPECT_FALSE(Exists(c));
  EXPECT_TRUE(Exists(child));
  EXPECT_FALSE(db::GetSession(*db_, ctx_, child)->ParentID.has_value());

  // Nothing left past the bounds: an empty report.
  EXPECT_EQ(GC(false).dump(), R"({"dry_run":false,"raw_log_rows":0,"raw_log_bytes":0})");
}

TEST_F(RetentionTest, TheServersOwnThreadRunsPassesOnItsInterval) {
  const int64_t old = Session(31);
  const int64_t young = Session(29);
  ASSERT_NO_FATAL_FAILURE(Start(2ms));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Exists(old) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(young));
  // Shutdown stops and joins the thread before the store may close.
  client_->Close();
  server_->Shutdown();
  const std::string logged = sink_->Text();
  EXPECT_NE(logged.find("retention pass"), std::string::npos) << logged;
  EXPECT_NE(logged.find("sessions_deleted=1"), std::string::npos) << logged;
}

// The hourly pass is held once it has the pass lock; a session.gc sent meanwhile reaches the lock,
// waits there, and runs its scan only after the hourly pass has deleted what it found.
TEST_F(RetentionTest, ASessionGCDuringAnHourlyPassWaitsForIt) {
  const int64_t old = Session(31);
  db::DB* db = db_.get();
  ASSERT_NO_FATAL_FAILURE(Start(1ms, [p = passes_, db, old](Server& s) {
    s.retention().RetentionObserverForTest = [p, db, old](bool dry_run, bool holding) {
      std::unique_lock<std::mutex> lk(p->mu);
      if (!dry_run) {
        if (!holding || p->held) return;  // only the first real pass is held, at its lock
        p->held = true;
        p->events.push_back("hourly holds");
        p->cv.notify_all();
        p->cv.wait(lk, [&] { return p->released; });
        return;
      }
      if (!holding) {
        p->events.push_back("gc waits");
      } else {
        const bool gone = !db::GetSession(*db, Context::Background(), old).has_value();
        p->events.push_back(gone ? "gc holds after the hourly deletion" : "gc holds beside the hourly pass");
      }
      p->cv.notify_all();
    };
  }));
  ASSERT_TRUE(passes_->Await([](const std::string& e) { return e == "hourly holds"; }));

  auto answer = std::make_shared<json::Value>();
  std::jthread gc([c = client_.get(), answer] {
    auto st = c->Call(Within(20s), "session.gc", json::Value{{"dry_run", true}}, answer.get());
    EXPECT_TRUE(st) << st.error().message();
  });
  ASSERT_TRUE(passes_->Await([](const std::string& e) { return e == "gc waits"; }));
  passes_->Release();
  gc.join();

  {
    std::lock_guard<std::mutex> g(passes_->mu);
    EXPECT_EQ(passes_->events,
              (std::vector<std::string>{"hourly holds", "gc waits", "gc holds after the hourly deletion"}));
  }
  // The dry run scanned after the deletion: nothing past the bounds is left to report.
  EXPECT_EQ(answer->dump(), R"({"dry_run":true,"raw_log_rows":0,"raw_log_bytes":0})");
  EXPECT_FALSE(Exists(old));
}

// Candidates past the budget wait for the next pass; deferred ones do not use the budget and are
// left out of the later listings of the same pass.
TEST_F(RetentionTest, APassDeletesAtMostAHundredAndDeferralsDoNotCountAgainstThem) {
  std::vector<int64_t> deferred, deletable;
  for (int i = 0; i < 100; ++i) {
    deferred.push_back(Session(300 - i));
    Session(-1, deferred.back());  // a live child
  }
  for (int i = 0; i < 150; ++i) deletable.push_back(Session(180 - i));
  ASSERT_NO_FATAL_FAILURE(Start());

  const json::Value first = GC(false);
  ASSERT_EQ(first["deleted"].size(), 100u);
  ASSERT_EQ(first["deferred"].size(), 100u);
  for (size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(first["deleted"][i], deletable[i]) << i;  // oldest end first
    EXPECT_EQ(first["deferred"][i]["session_id"], deferred[i]) << i;
  }
  EXPECT_EQ(first["ended_sessions"], 250);

  const json::Value second = GC(false);
  ASSERT_EQ(second["deleted"].size(), 50u);
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(second["deleted"][i], deletable[100 + i]) << i;
  EXPECT_EQ(second["deferred"].size(), 100u);
  EXPECT_EQ(second["ended_sessions"], 150);
  for (int64_t id : deferred) EXPECT_TRUE(Exists(id)) << id;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 200);
}

TEST_F(RetentionTest, AQuietPassLogsNothingAndAFailedOneLogsAWarning) {
  Session(3);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(GC(false).dump(), R"({"dry_run":false,"raw_log_rows":0,"raw_log_bytes":0})");
  client_->Close();
  server_->Shutdown();
  server_.reset();
  EXPECT_EQ(sink_->Text().find("retention pass"), std::string::npos) << sink_->Text();

  // The hourly thread keeps running after a failed pass: each one logs its failure.
  ASSERT_TRUE(db_->Exec(ctx_, "DROP TABLE api_log"));
  ASSERT_NO_FATAL_FAILURE(Start(1ms));
  EXPECT_TRUE(Eventually([&] {
    const std::string text = sink_->Text();
    const size_t first = text.find("level=WARN msg=\"retention pass failed\" err=");
    return first != std::string::npos && text.find("retention pass failed", first + 1) != std::string::npos;
  })) << sink_->Text();
  json::Value out;
  auto st = client_->Call(Within(10s), "session.gc", json::Value{{"dry_run", false}}, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("rpc -32000: ", 0), 0u) << st.error().message();
}

// Sessions bound to worktrees of a real git checkout on a registered tool host: a worktree
// holding work nobody committed keeps its session, the others go with their trees.
class RetentionWorkspaceTest : public toolhost::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    MakeOriginAndBase();
    auto db = db::DB::Open(tmp_.Join("agent.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    sink_ = std::make_shared<MemorySink>();
    svc_ = agent::NewService(*db_, {});
    server_ = ServeOnLoopback(db_.get(), svc_.get(), sink_, &url_);
    ASSERT_TRUE(server_);
    host_ = Dial();
    ASSERT_TRUE(host_);
    host_->OnRequest("job.remove", [removed = removed_](const Context&, const json::Value& params) {
      std::lock_guard<std::mutex> g(removed->mu);
      removed->ids.push_back(params.value("job_id", int64_t{0}));
      return Result<json::Value>(json::Value{{"removed", true}});
    });
    ASSERT_TRUE(host_->Call(Within(5s), "toolhost.register",
                            json::Value{{"name", "build"}, {"hostname", "box"}, {"username", "ann"}, {"pid", 7}},
                            nullptr));
    caller_ = Dial();
    ASSERT_TRUE(caller_);
    db::Project p;
    p.Name = "app";
    p.Base = base_;
    p.Host = "build";
    p.Strategy = "worktree";
    p.DefaultBranch = "main";
    ASSERT_TRUE(db::AddProject(*db_, ctx_, p));
  }
  void TearDown() override {
    if (caller_) caller_->Close();
    if (host_) host_->Close();
    if (server_) server_->Shutdown();
    GitFixture::TearDown();
  }
  std::unique_ptr<Client> Dial() {
    auto c = Client::Dial(Within(5s), url_, kToken, Ident().fp);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    toolhost::RegisterWorkspaceHandlers(**c);
    return std::move(*c);
  }
  Result<json::Value> Call(const std::string& method, json::Value params) {
    json::Value out;
    auto st = caller_->Call(Within(20s), method, std::move(params), &out);
    if (!st) return Fail(st.error());
    return out;
  }
  // A session of "app" with its own worktree, ended days ago; its id and worktree path.
  std::pair<int64_t, std::string> EndedSession(int64_t days) {
    auto s = Call("session.create", SessionCreateParams{"t", "app", tmp_.path(), std::nullopt, false}.ToJSON());
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return {0, ""};
    const int64_t id = (*s)["id"];
    const int64_t ended = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (system_clock::now() - std::chrono::hours(24 * days)).time_since_epoch())
                              .count();
    EXPECT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET ended_at = ? WHERE id = ?", ended, id));
    return {id, std::string((*s)["workspace_path"])};
  }

  struct Removed {
    std::mutex mu;
    std::vector<int64_t> ids;  // guarded by mu
  };
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<agent::Service> svc_;
  std::unique_ptr<Server> server_;
  std::string url_;
  std::unique_ptr<Client> host_, caller_;
  std::shared_ptr<Removed> removed_ = std::make_shared<Removed>();
};

TEST_F(RetentionWorkspaceTest, ADirtyWorktreeDefersItsSessionUntilItIsClean) {
  const auto [dirty, dirty_path] = EndedSession(40);
  const auto [clean, clean_path] = EndedSession(35);
  ASSERT_TRUE(dirty != 0 && clean != 0);
  ASSERT_TRUE(Exists(dirty_path) && Exists(clean_path));
  Write(dirty_path + "/wip.txt", "not committed");
  db::Job job;
  job.SessionID = dirty;
  job.Host = "build";
  job.Command = "sleep 1";
  job.State = "exited";
  job.Spool = "/spool/wip";
  auto j = db::CreateJob(*db_, ctx_, job);
  ASSERT_TRUE(j) << j.error().message();
  auto [turn, cancel] = Context::WithCancel(Context::Background());
  server_->gate().beginTurn(dirty, cancel);

  // A dry run looks at no workspace: it neither deletes nor defers either.
  auto dry = Call("session.gc", json::Value{{"dry_run", true}});
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ((*dry)["ended_sessions"], 2);
  EXPECT_FALSE(dry->contains("deleted"));
  EXPECT_FALSE(dry->contains("deferred"));
  EXPECT_TRUE(Exists(clean_path));
  EXPECT_FALSE(turn.Done());

  auto real = Call("session.gc", json::Value{{"dry_run", false}});
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_EQ((*real)["deleted"].dump(), fmt::format("[{}]", clean));
  ASSERT_EQ((*real)["deferred"].size(), 1u);
  EXPECT_EQ((*real)["deferred"][0]["session_id"], dirty);
  EXPECT_EQ((*real)["deferred"][0]["reason"],
            fmt::format("workspace holds uncommitted or untracked changes {}; delete with --force to discard:\n"
                        "  ?? wip.txt",
                        Quote(dirty_path)));
  EXPECT_FALSE(Exists(clean_path));
  EXPECT_FALSE(db::GetSession(*db_, ctx_, clean).has_value());
  // The deferred session keeps its row and its work, but its tree was stopped and its spools
  // removed before the workspace refused.
  EXPECT_TRUE(db::GetSession(*db_, ctx_, dirty).has_value());
  EXPECT_EQ(Read(dirty_path + "/wip.txt"), "not committed");
  EXPECT_TRUE(turn.Done());
  server_->gate().endTurn(dirty);
  {
    std::lock_guard<std::mutex> g(removed_->mu);
    EXPECT_EQ(removed_->ids, std::vector<int64_t>{j->ID});
  }

  // Committed, the work no longer holds the session back.
  Sh(dirty_path, "git add wip.txt && git commit -qm wip");
  auto next = Call("session.gc", json::Value{{"dry_run", false}});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ((*next)["deleted"].dump(), fmt::format("[{}]", dirty));
  EXPECT_FALSE(next->contains("deferred"));
  EXPECT_FALSE(db::GetSession(*db_, ctx_, dirty).has_value());
  EXPECT_FALSE(Exists(dirty_path));
}

}  // namespace
}  // namespace kiv::rpc
