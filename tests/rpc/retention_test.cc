// The retention pass over the wire and on its own thread: a real store file with sessions and raw
// API log rows of chosen ages, a real server on loopback TLS and a real client.
#include <gtest/gtest.h>

#include <thread>

#include "agent/service.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/apilog.h"
#include "db/transcript/sessions.h"
#include "rpc_fixture.h"
#include "testing/temp_dir.h"

namespace kiv::rpc {
namespace {

using std::chrono::system_clock;
constexpr int64_t kDayMs = 86400000;

// Ages are made by back-dating rows against one frozen instant, which the server also gets as its
// retention clock, so cut-offs and reported times can be compared exactly. A test first fills the
// store with Session and LogRow, then calls Start, and then either asks for passes through GC or
// lets the server's interval trigger them. Results are read back from the store directly.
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
  // Kept apart from SetUp so that rows can be in place before any pass can run. With the default
  // interval the first test counts on no passes except those it requests.
  void Start(std::chrono::nanoseconds interval = 0ns) {
    std::string url;
    server_ = ServeOnLoopback(db_.get(), svc_.get(), sink_, &url, [&](Server& s) {
      s.RetentionInterval = interval;
      // The clock holds its own copy of the instant and does not advance, however long the test
      // takes.
      s.RetentionClock = [t = now_] { return t; };
    });
    ASSERT_TRUE(server_);
    auto c = Client::Dial(Within(5s), url, kToken, Ident().fp);
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
  }
  // Either pointer may be null if set-up stopped early. A test may also have closed both already,
  // so these calls can be the second ones.
  void TearDown() override {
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
    auto s = db::CreateSession(*db_, ctx_, "t", p->ID, "");
    EXPECT_TRUE(s) << s.error().message();
    if (parent != 0) {
      EXPECT_TRUE(db::SetSessionSubagent(*db_, ctx_, s->ID, parent, "main", 1, "", "", "", "", 0));
    }
    // The end time is rewritten in SQL because it must lie in the past: 40 days gives now_ms_ -
    // 3,456,000,000. Zero means ended exactly at the test's now.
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
    // MAX(id) picks the row just appended, which holds only while nothing else is writing to
    // api_log.
    ASSERT_TRUE(db_->Exec(ctx_, "UPDATE api_log SET created_at = ? WHERE id = (SELECT MAX(id) FROM api_log)",
                          now_ms_ - days_ago * kDayMs));
  }
  int64_t Count(const std::string& sql) {
    // Starts at -1 so that a failed query cannot pass for a count of zero.
    int64_t n = -1;
    auto st = db_->QueryRow(ctx_, sql).Scan({&n});
    EXPECT_TRUE(st) << st.error().message();
    return n;
  }
  // A failed read also counts as absent.
  bool Exists(int64_t id) { return db::GetSession(*db_, ctx_, id).has_value(); }

  kiv::testing::TempDir tmp_;
  Context ctx_ = Context::Background();
  // Members are destroyed in reverse order, so the client, server and service go before the store
  // they use.
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<agent::Service> svc_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
  system_clock::time_point now_;
  int64_t now_ms_ = 0;
};

TEST_F(RetentionTest, APassPrunesOldLogsAndDeletesEndedSessionsOldestFirst) {
  // Created in the order b, a, c but ended 40, 50 and 45 days ago, so the expected [a,b] shows
  // that deletion follows the end time and not the order of creation.
  const int64_t b = Session(40);
  const int64_t a = Session(50);
  const int64_t c = Session(45);
  const int64_t child = Session(-1, c);  // live: c waits for it
  const int64_t live = Session(-1);
  const int64_t young = Session(10);
  // The one row due for pruning; its payload is 16 characters long, the raw_log_bytes expected
  // below.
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
  // Counts a, b and c: the deferred session is included, while the one that ended 10 days ago is
  // not.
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
  // Still three, although two of them have just been deleted by this same pass.
  EXPECT_EQ(real["ended_sessions"], 3);
  EXPECT_FALSE(Exists(a));
  EXPECT_FALSE(Exists(b));
  for (int64_t id : {c, child, live, young}) EXPECT_TRUE(Exists(id)) << id;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log WHERE payload = 'old and unpinned'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_log"), 2);

  // Once the descendant has ended, the next pass takes the parent and leaves the child.
  ASSERT_TRUE(db::EndSession(*db_, ctx_, child));
  // The child has only just ended, so c alone is past the bound. Comparing the whole text also
  // proves that no deferred list is present.
  const json::Value next = GC(false);
  EXPECT_EQ(next.dump(), fmt::format(R"({{"dry_run":false,"raw_log_rows":0,"raw_log_bytes":0,"deleted":[{}],)"
                                     R"("ended_sessions":1,"oldest_ended":{}}})",
                                     c, now_ms_ - 45 * kDayMs));
  EXPECT_FALSE(Exists(c));
  EXPECT_TRUE(Exists(child));
  // The surviving child must not keep pointing at its deleted parent.
  EXPECT_FALSE(db::GetSession(*db_, ctx_, child)->ParentID.has_value());

  // Nothing left past the bounds: an empty report.
  EXPECT_EQ(GC(false).dump(), R"({"dry_run":false,"raw_log_rows":0,"raw_log_bytes":0})");
}

TEST_F(RetentionTest, TheServersOwnThreadRunsPassesOnItsInterval) {
  // The two ages lie on either side of the retention bound.
  const int64_t old = Session(31);
  const int64_t young = Session(29);
  // Passes repeat every 2ms of real time, yet the frozen clock keeps the younger session at 29
  // days through all of them.
  ASSERT_NO_FATAL_FAILURE(Start(2ms));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Exists(old) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // The loop also ends on its deadline, so this tells a deletion from a timeout.
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(young));
  // Shutdown stops and joins the thread before the store may close.
  client_->Close();
  server_->Shutdown();
  // The session can vanish before its pass has written its log line, so the log is read only after
  // the thread has been joined.
  const std::string logged = sink_->Text();
  EXPECT_NE(logged.find("retention pass"), std::string::npos) << logged;
  EXPECT_NE(logged.find("sessions_deleted=1"), std::string::npos) << logged;
}

}  // namespace
}  // namespace kiv::rpc
