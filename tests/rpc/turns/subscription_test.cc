// Live table subscriptions over a real TLS WebSocket on 127.0.0.1 against a real store file: the
// snapshot of "sub.open", the paced and numbered diffs that follow store commits, the refusals,
// and the client's watch with its sequence check.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "db/core/db.h"
#include "db/work/activities.h"
#include "rpc/turns/chat_client.h"
#include "rpc/turns/subscription.h"
#include "rpc_fixture.h"
#include "testing/temp_dir.h"

namespace kiv::rpc {
namespace {

// Counts the updates a watch applied; tests wait on it instead of sleeping. The count lives
// apart from the object, since a callback already under way may outlast it.
class Changes {
 public:
  std::function<void()> Fn() {
    return [s = s_] {
      std::lock_guard<std::mutex> g(s->mu);
      ++s->n;
      s->cv.notify_all();
    };
  }
  int Count() {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->n;
  }
  bool WaitFor(int n, std::chrono::nanoseconds limit = 5s) {
    std::unique_lock<std::mutex> lk(s_->mu);
    return s_->cv.wait_for(lk, limit, [&] { return s_->n >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;  // guarded by mu
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Every "sub.update" a client receives, with when it arrived. The handler keeps the log's state
// alive: the client may be running it while the log goes away.
class UpdateLog {
 public:
  void Attach(Client& c) {
    unsub_ = c.Subscribe("sub.update", [s = s_](const Notification& n) {
      std::lock_guard<std::mutex> g(s->mu);
      s->events.push_back(SubUpdateEvent::FromJSON(n.params.value_or(json::Value())));
      s->at.push_back(std::chrono::steady_clock::now());
      s->cv.notify_all();
    });
  }
  ~UpdateLog() {
    if (unsub_) unsub_();
  }
  bool WaitFor(size_t n, std::chrono::nanoseconds limit = 5s) {
    std::unique_lock<std::mutex> lk(s_->mu);
    return s_->cv.wait_for(lk, limit, [&] { return s_->events.size() >= n; });
  }
  std::vector<SubUpdateEvent> Events() {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->events;
  }
  std::chrono::steady_clock::time_point At(size_t a) {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->at.at(a);
  }
  std::chrono::nanoseconds Gap(size_t a, size_t b) {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->at.at(b) - s_->at.at(a);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<SubUpdateEvent> events;                   // guarded by mu
    std::vector<std::chrono::steady_clock::time_point> at;  // guarded by mu
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
  std::function<void()> unsub_;
};

std::vector<std::string> Keys(const std::vector<SubRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.key);
  return out;
}

class SubscriptionTest : public TransportTest {
 protected:
  void SetUp() override {
    auto db = db::DB::Open(tmp_.Join("agent.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto p = db_->Exec(ctx_, "INSERT INTO projects (name, created_at, updated_at) VALUES ('app', 1, 1)");
    ASSERT_TRUE(p) << p.error().message();
    project_ = p->last_insert_id;
    // The back-pressure test's peer stops reading (and answering pings) while the test fills its
    // socket, which takes seconds on a sanitized build under load: neither the write stall
    // bound nor the keepalive may cut it meanwhile.
    StartServer([](Server& s) {
      s.conns().WriteTimeout = 120s;
      s.conns().PingInterval = 120s;
    }, db_.get());
  }
  void TearDown() override {
    TransportTest::TearDown();
    server_.reset();  // before the store it was given
  }

  SubscriptionEngine& Engine() { return *server_->subscriptions(); }

  int64_t AddSession(const std::string& title) {
    auto r = db_->Exec(ctx_, "INSERT INTO sessions (title, created_at, updated_at, project_id) VALUES (?, 1, ?, ?)",
                       title, ++clock_, project_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  void Retitle(int64_t id, const std::string& title) {
    auto r = db_->Exec(ctx_, "UPDATE sessions SET title = ?, updated_at = ? WHERE id = ?", title, ++clock_, id);
    ASSERT_TRUE(r) << r.error().message();
  }
  void DeleteSession(int64_t id) {
    auto r = db_->Exec(ctx_, "DELETE FROM sessions WHERE id = ?", id);
    ASSERT_TRUE(r) << r.error().message();
  }
  // A commit to a table of the sessions topic that changes no row of it.
  void TouchProject() {
    auto r = db_->Exec(ctx_, "UPDATE projects SET updated_at = updated_at + 1 WHERE id = ?", project_);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The answer, or the failure's text.
  std::string Refusal(Client& c, const std::string& method, json::Value params) {
    json::Value out;
    auto st = c.Call(Within(5s), method, std::move(params), &out);
    EXPECT_FALSE(st) << method << " answered " << out.dump();
    return st ? "" : st.error().message();
  }
  // Returns once every frame the client read before it has been handled: the answer of a call is
  // read on the same thread, after the notifications ahead of it.
  static void Barrier(Client& c) { (void)c.Call(Within(5s), "sub.close", json::Value{{"sub_id", -1}}); }
  static std::map<std::string, std::string> Titles(const Watch& w) {
    std::map<std::string, std::string> out;
    for (const auto& r : w.Rows()) out[std::to_string(r.at("id").get<int64_t>())] = r.at("title").get<std::string>();
    return out;
  }

  kiv::testing::TempDir tmp_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  int64_t project_ = 0;
  int64_t clock_ = 100;
};

TEST_F(SubscriptionTest, OpenRefusesWhatItCannotServe) {
  auto c = Dial();
  ASSERT_TRUE(c);
  const std::string long_topic(5000, 'x');
  json::Value big = json::Value::object();
  big["pad"] = std::string(70 << 10, 'p');
  struct Case {
    std::string method;
    json::Value params;
    std::string want;  // whole text, or its start when it ends with "*"
  } cases[] = {
      {"sub.open", {{"topic", "nope"}},
       R"(rpc -32000: unknown topic "nope" (known: sessions, spend, activities))"},
      {"sub.open", {{"topic", long_topic}},
       "rpc -32000: unknown topic \"" + std::string(64, 'x') + "...\" (known: sessions, spend, activities)"},
      {"sub.open", {{"topic", "spend"}},
       R"(rpc -32000: topic "spend": the spend topic's filter names the day (db.SpendFilter, unix seconds))"},
      {"sub.open", {{"topic", "spend"}, {"filter", nullptr}},
       R"(rpc -32000: topic "spend": the spend topic's filter names the day (db.SpendFilter, unix seconds))"},
      {"sub.open", {{"topic", "spend"}, {"filter", {{"since", 0}}}},
       R"(rpc -32000: topic "spend": spend: since 0 is not a unix timestamp)"},
      {"sub.open", {{"topic", "spend"}, {"filter", "today"}}, R"(rpc -32000: topic "spend": bad filter: *)"},
      {"sub.open", {{"topic", "sessions"}, {"filter", {{"live", "yes"}}}},
       R"(rpc -32000: topic "sessions": bad filter: *)"},
      {"sub.open", {{"topic", "activities"}, {"filter", {{"session_id", "one"}}}},
       R"(rpc -32000: topic "activities": bad filter: activities filter session_id: want an integer)"},
      {"sub.open", {{"topic", "sessions"}, {"min_interval_ms", -1}}, "rpc -32000: min_interval_ms -1 is negative"},
      {"sub.open", {{"topic", "sessions"}, {"filter", big}}, "rpc -32000: filter is 71690 bytes, over the limit of 65536 — narrow it"},
      {"sub.open", {{"topic", 7}}, "rpc -32000: topic: *"},
      {"sub.open", json::Value::array(), "rpc -32000: *"},
      {"sub.close", {{"sub_id", 99}}, "rpc -32000: sub.close: no subscription with that sub_id on this connection"},
      {"sub.close", {{"sub_id", "one"}}, "rpc -32000: sub_id: *"},
      {"sub.nope", json::Value::object(), "rpc -32601: method not found: sub.nope"},
  };
  for (const auto& tc : cases) {
    const std::string got = Refusal(*c, tc.method, tc.params);
    if (tc.want.ends_with("*")) {
      EXPECT_EQ(got.substr(0, tc.want.size() - 1), tc.want.substr(0, tc.want.size() - 1)) << tc.params.dump().substr(0, 200);
    } else {
      EXPECT_EQ(got, tc.want) << tc.params.dump().substr(0, 200);
    }
  }
  EXPECT_EQ(Engine().SubscriptionsForTest(), 0u);
}

TEST_F(SubscriptionTest, SnapshotThenDiffsOfInsertedChangedAndRemovedRows) {
  const int64_t a = AddSession("alpha");
  const int64_t b = AddSession("beta");
  auto c = Dial();
  ASSERT_TRUE(c);
  Changes changes;
  auto w = rpc::OpenWatch(*c, Within(5s), "sessions", std::nullopt, 250, changes.Fn());
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_GT((*w)->SubID(), 0);
  EXPECT_EQ(Titles(**w), (std::map<std::string, std::string>{{std::to_string(a), "alpha"}, {std::to_string(b), "beta"}}));

  UpdateLog log;
  log.Attach(*c);
  const int64_t g = AddSession("gamma");
  Retitle(a, "alpha 2");
  DeleteSession(b);
  // The three commits may reach the engine in one update or in more; the final state is what the
  // client holds either way, and each update carries only rows that differ.
  ASSERT_TRUE(Eventually([&] {
    return Titles(**w) == std::map<std::string, std::string>{{std::to_string(a), "alpha 2"}, {std::to_string(g), "gamma"}};
  })) << json::Value(Titles(**w)).dump();
  EXPECT_FALSE((*w)->Broken());
  Barrier(*c);  // the log's handler has seen what the watch's did
  auto events = log.Events();
  ASSERT_FALSE(events.empty());
  std::set<std::string> upserted, removed;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].sub_id, (*w)->SubID());
    EXPECT_EQ(events[i].seq, static_cast<int64_t>(i) + 1);
    for (const auto& r : events[i].upsert) upserted.insert(r.key);
    for (const auto& k : events[i].remove) removed.insert(k);
  }
  EXPECT_EQ(upserted, (std::set<std::string>{std::to_string(a), std::to_string(g)}));
  EXPECT_EQ(removed, (std::set<std::string>{std::to_string(b)}));

  // Decode hands the rows over in key order.
  json::Value decoded;
  ASSERT_TRUE((*w)->Decode(decoded));
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].at("title"), "alpha 2");
}

TEST_F(SubscriptionTest, RowsOrderKeysAsText) {
  for (int i = 1; i <= 10; ++i) AddSession(fmt::format("s{}", i));
  auto c = Dial();
  ASSERT_TRUE(c);
  auto w = rpc::OpenWatch(*c, Within(5s), "sessions", json::Value{{"limit", 100}}, 0, nullptr);
  ASSERT_TRUE(w) << w.error().message();
  std::vector<int64_t> ids;
  for (const auto& r : (*w)->Rows()) ids.push_back(r.at("id").get<int64_t>());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 10, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(SubscriptionTest, CommitsThatChangeNoRowSendNothing) {
  const int64_t a = AddSession("alpha");
  auto c = Dial();
  ASSERT_TRUE(c);
  UpdateLog log;
  log.Attach(*c);
  auto w = rpc::OpenWatch(*c, Within(5s), "sessions", std::nullopt, 250, nullptr);
  ASSERT_TRUE(w) << w.error().message();

  // A commit to one of the topic's tables, and a mark by hand: each makes the engine take a
  // snapshot, and neither changes a row.
  uint64_t before = Engine().SnapshotsForTest();
  TouchProject();
  ASSERT_TRUE(Eventually([&] { return Engine().SnapshotsForTest() > before; }));
  before = Engine().SnapshotsForTest();
  server_->MarkSubscriptionsDirty("sessions");
  ASSERT_TRUE(Eventually([&] { return Engine().SnapshotsForTest() > before; }));
  // A commit to a table of another topic takes no snapshot of this one at all.
  before = Engine().SnapshotsForTest();
  auto act = db::CreateActivity(*db_, ctx_, db::Activity{.Kind = "job", .OwnerSession = a, .State = "running"});
  ASSERT_TRUE(act) << act.error().message();

  Retitle(a, "alpha 2");
  ASSERT_TRUE(log.WaitFor(1));
  auto events = log.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].seq, 1);
  ASSERT_EQ(events[0].upsert.size(), 1u);
  EXPECT_EQ(events[0].upsert[0].row.at("title"), "alpha 2");
  EXPECT_EQ(Engine().SnapshotsForTest(), before + 1);
  EXPECT_FALSE((*w)->Broken());
}

// The engine's pump thread may start long after the engine subscribed to the change feed (a
// loaded machine, the first moments of a server). A commit in between still reaches a view that
// was open before it, with no later commit to carry it.
TEST_F(SubscriptionTest, ACommitBeforeThePumpStartsStillReachesTheView) {
  server_->Shutdown();
  server_.reset();
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;   // guarded by mu
    bool released = false;  // guarded by mu
  };
  auto hold = std::make_shared<Hold>();
  // Every path out releases the pump, so the server's stop never waits on it.
  auto release = [hold] {
    std::lock_guard<std::mutex> g(hold->mu);
    hold->released = true;
    hold->cv.notify_all();
  };
  struct Releaser {
    std::function<void()> fn;
    ~Releaser() { fn(); }
  } releaser{release};
  StartServer([hold](Server& s) {
    s.SubscriptionPumpStartForTest = [hold] {
      std::unique_lock<std::mutex> lk(hold->mu);
      hold->entered = true;
      hold->cv.notify_all();
      hold->cv.wait_for(lk, 30s, [&] { return hold->released; });
    };
  }, db_.get());
  {
    std::unique_lock<std::mutex> lk(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lk, 5s, [&] { return hold->entered; })) << "the pump never started";
  }

  const int64_t a = AddSession("alpha");
  auto c = Dial();
  ASSERT_TRUE(c);
  UpdateLog log;
  log.Attach(*c);
  auto w = rpc::OpenWatch(*c, Within(5s), "sessions", std::nullopt, 250, nullptr);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_EQ(Titles(**w), (std::map<std::string, std::string>{{std::to_string(a), "alpha"}}));

  Retitle(a, "alpha 2");
  release();
  ASSERT_TRUE(log.WaitFor(1)) << "the commit made before the pump started never reached the view";
  auto events = log.Events();
  ASSERT_EQ(events[0].upsert.size(), 1u);
  EXPECT_EQ(events[0].upsert[0].row.at("title"), "alpha 2");
}

// Views of one topic with one filter share the snapshot of a change: twenty views cost one
// query per change, not twenty; a view with another filter has its own. A loaded machine may hand
// the engine a commit in pieces, or the fixture's own commits late: each piece is a change that
// each filter may look at once more, so snapshots are counted against the changes the engine took
// in, never against the number of views.
TEST_F(SubscriptionTest, ViewsOfOneTopicAndFilterShareASnapshot) {
  const int64_t a = AddSession("alpha");
  AddSession("beta");
  auto c1 = Dial();
  auto c2 = Dial();
  ASSERT_TRUE(c1 && c2);
  constexpr uint64_t kFilters = 2;  // the twenty views' own, and the limited view's
  const uint64_t before_open = Engine().SnapshotsForTest();
  const uint64_t changes_before_open = Engine().TopicChangesForTest();
  std::vector<std::unique_ptr<Watch>> views;
  for (int i = 0; i < 20; ++i) {
    auto w = rpc::OpenWatch(i % 2 ? *c1 : *c2, Within(60s), "sessions", std::nullopt, 250, nullptr);
    ASSERT_TRUE(w) << w.error().message();
    views.push_back(std::move(*w));
  }
  auto limited = rpc::OpenWatch(*c1, Within(60s), "sessions", json::Value{{"limit", 1}}, 250, nullptr);
  ASSERT_TRUE(limited) << limited.error().message();
  const uint64_t opened_changes = Engine().TopicChangesForTest() - changes_before_open;
  EXPECT_LE(Engine().SnapshotsForTest() - before_open, kFilters * (opened_changes + 1))
      << "opening twenty views of one table, " << opened_changes << " changes meanwhile";
  EXPECT_EQ((*limited)->Rows().size(), 1u);

  for (const char* title : {"alpha 2", "alpha 3"}) {
    SCOPED_TRACE(title);
    const uint64_t before = Engine().SnapshotsForTest();
    const uint64_t changes_before = Engine().TopicChangesForTest();
    Retitle(a, title);
    ASSERT_TRUE(Eventually([&] {
      return std::all_of(views.begin(), views.end(),
                         [&](const auto& w) { return Titles(*w)[std::to_string(a)] == title; });
    }, 60s));
    ASSERT_TRUE(Eventually([&] { return Titles(**limited)[std::to_string(a)] == title; }, 60s));
    // Per filter, one look per change taken in (and one more for a look that was due when the
    // change came): twenty views add none.
    const uint64_t changes = Engine().TopicChangesForTest() - changes_before;
    EXPECT_GE(changes, 1u);
    EXPECT_LE(Engine().SnapshotsForTest() - before, kFilters * (changes + 1)) << changes << " changes";
  }
  for (const auto& w : views) EXPECT_FALSE(w->Broken());
}

TEST_F(SubscriptionTest, UpdatesArePacedByTheIntervalAndCommitsBetweenCoalesce) {
  const int64_t a = AddSession("alpha");
  auto c = Dial();
  ASSERT_TRUE(c);
  UpdateLog log;
  log.Attach(*c);
  auto w = rpc::OpenWatch(*c, Within(5s), "sessions", std::nullopt, 600, nullptr);
  ASSERT_TRUE(w) << w.error().message();

  Retitle(a, "one");  // never fired: goes out at once
  ASSERT_TRUE(log.WaitFor(1));
  const int64_t b = AddSession("beta");
  const int64_t g = AddSession("gamma");
  Retitle(a, "two");
  ASSERT_TRUE(log.WaitFor(2));
  auto events = log.Events();
  EXPECT_EQ(events[1].seq, 2);
  EXPECT_EQ(Keys(events[1].upsert), (std::vector<std::string>{std::to_string(a), std::to_string(g), std::to_string(b)}));
  // The second waited out the interval (less the first frame's trip to the client).
  EXPECT_GE(log.Gap(0, 1), 500ms);
}

// Two subscriptions on one topic, one at the default interval, one asking for less than the
// floor; a change, then another as soon as both have sent the first. Each waits its own interval
// after its last look. A look may find nothing new (a late notice of the fixture's own commit)
// just before the first change lands, and hold back the slow one's first update by its whole
// interval: so the fast one is judged by how soon it follows the second change, not by how its
// gap compares with the slow one's.
TEST_F(SubscriptionTest, DefaultIntervalIsTwoSecondsAndTheFloorIsAQuarterSecond) {
  const int64_t a = AddSession("alpha");
  auto c = Dial();
  ASSERT_TRUE(c);
  UpdateLog log;
  log.Attach(*c);
  auto slow = rpc::OpenWatch(*c, Within(5s), "sessions", std::nullopt, 0, nullptr);
  ASSERT_TRUE(slow) << slow.error().message();
  auto fast = rpc::OpenWatch(*c, Within(5s), "sessions", std::nullopt, 100, nullptr);
  ASSERT_TRUE(fast) << fast.error().message();

  Retitle(a, "one");
  ASSERT_TRUE(log.WaitFor(2, 10s));
  const auto two = std::chrono::steady_clock::now();
  Retitle(a, "two");
  ASSERT_TRUE(log.WaitFor(4, 10s));
  auto events = log.Events();
  std::map<int64_t, std::vector<size_t>> by_sub;
  for (size_t i = 0; i < events.size(); ++i) by_sub[events[i].sub_id].push_back(i);
  const auto& s = by_sub[(*slow)->SubID()];
  const auto& f = by_sub[(*fast)->SubID()];
  ASSERT_EQ(s.size(), 2u);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_GE(log.Gap(s[0], s[1]), 1800ms);
  // The floor, not the 100 ms asked for (the times are when the client read them).
  EXPECT_GE(log.Gap(f[0], f[1]), 150ms);
  EXPECT_LT(log.At(f[1]) - two, 1s) << "the fast one waited as long as the default interval";
}

TEST_F(SubscriptionTest, NoUpdateOvertakesTheOpenAnswer) {
  const int64_t a = AddSession("alpha");
  std::atomic<bool> stop{false};
  // Commits keep coming while the subscription opens.
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      (void)db_->Exec(ctx_, "UPDATE sessions SET title = ? WHERE id = ?", fmt::format("t{}", i), a);
      std::this_thread::sleep_for(1ms);  // leaves the store's one connection to the snapshots
    }
  });
  auto ws = RawDial();
  ASSERT_TRUE(ws);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(ws->Write(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"sub.open","params":{{"topic":"sessions","min_interval_ms":250}}}})", i),
                          Within(5s), 5s));
  }
  // Each subscription's first frame is its answer; its updates only follow it.
  std::set<int64_t> answered;
  int updates = 0;
  while (answered.size() < 5 || updates < 5) {
    json::Value f = ReadJSON(*ws);
    ASSERT_TRUE(f.is_object());
    if (f.contains("id")) {
      ASSERT_TRUE(f.contains("result")) << f.dump();
      answered.insert(f["result"]["sub_id"].get<int64_t>());
    } else {
      ASSERT_EQ(f["method"], "sub.update");
      EXPECT_TRUE(answered.contains(f["params"]["sub_id"].get<int64_t>())) << f.dump();
      ++updates;
    }
  }
  stop = true;
  writer.join();
}

TEST_F(SubscriptionTest, AnUpdateWaitsWhileTheConnectionIsBackloggedAndIsNotLost) {
  const int64_t a = AddSession("alpha");
  auto ws = RawDial();
  ASSERT_TRUE(ws);
  Send(*ws, R"({"jsonrpc":"2.0","id":1,"method":"sub.open","params":{"topic":"sessions","min_interval_ms":250}})");
  json::Value answer = ReadJSON(*ws);
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  auto conns = server_->conns().Connections();
  ASSERT_EQ(conns.size(), 1u);
  ConnWriter& w = conns[0]->writer();

  // The peer stops reading: large frames fill the socket, then the backlog's bytes wait in the
  // writer's queue, which still has room for more.
  json::Value pad{{"pad", std::string(256 << 10, 'p')}};
  int sent = 0;
  while (!w.Backlogged() && sent < 400) {
    server_->conns().BroadcastNotification(nullptr, "test.pad", pad, false);
    ++sent;
  }
  ASSERT_TRUE(w.Backlogged());
  // The writer still drains into the socket's buffers, which the kernel may grow. A thread of its
  // own keeps the queue full from before the change until the engine has looked, so that it
  // finds it backlogged.
  const uint64_t before = Engine().SnapshotsForTest();
  struct Topper {
    std::atomic<bool> stop{false};
    std::thread t;
    ~Topper() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } topper;
  topper.t = std::thread([&] {
    const size_t level = ConnWriter::kQueueBytes;
    while (!topper.stop.load() && !w.Done()) {
      while (!w.Done() && w.QueuedBytes() < level) {
        server_->conns().BroadcastNotification(nullptr, "test.pad", pad, false);
      }
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(Eventually([&] { return w.QueuedBytes() > ConnWriter::kBacklogBytes; }));
  Retitle(a, "changed under back-pressure");
  const bool looked = Eventually([&] { return Engine().SnapshotsForTest() > before; }, 10s);
  topper.stop = true;
  topper.t.join();
  ASSERT_TRUE(looked);
  ASSERT_FALSE(w.Done());
  // Queued after the engine looked, as a frame that is never dropped (the queue is full): an
  // update queued when it looked would come before this.
  server_->conns().BroadcastNotification(nullptr, "test.marker", std::nullopt, true);

  bool marker = false;
  for (;;) {
    json::Value f = ReadJSON(*ws);
    ASSERT_TRUE(f.is_object());
    if (f["method"] == "test.marker") {
      marker = true;
    } else if (f["method"] == "sub.update") {
      EXPECT_TRUE(marker) << "the update was queued while the connection was backlogged";
      EXPECT_EQ(f["params"]["seq"], 1);
      EXPECT_EQ(f["params"]["upsert"][0]["row"]["title"], "changed under back-pressure");
      break;
    }
  }
}

TEST_F(SubscriptionTest, ACommitBeforeArmingIsSentOnceArmed) {
  const int64_t a = AddSession("alpha");
  auto c = Dial();
  ASSERT_TRUE(c);
  UpdateLog log;
  log.Attach(*c);
  ConnPtr conn;
  ASSERT_TRUE(Eventually([&] {
    auto all = server_->conns().Connections();
    if (all.size() == 1) conn = all[0];
    return conn != nullptr;
  }));
  SubOpenParams p{"sessions", std::nullopt, 60000};
  auto opened = Engine().Open(Within(5s), conn, p);
  ASSERT_TRUE(opened) << opened.error().message();
  const uint64_t before = Engine().SnapshotsForTest();
  Retitle(a, "changed while unarmed");
  Engine().Arm(conn, opened->sub_id);
  // Never fired, so no wait for the minute's interval (the bound leaves a loaded machine its
  // slowness, and is still far short of the interval).
  ASSERT_TRUE(log.WaitFor(1, 20s));
  auto events = log.Events();
  EXPECT_EQ(events[0].seq, 1);
  ASSERT_EQ(events[0].upsert.size(), 1u);
  EXPECT_EQ(events[0].upsert[0].row.at("title"), "changed while unarmed");
  EXPECT_GT(Engine().SnapshotsForTest(), before);
}

TEST_F(SubscriptionTest, WatchBreaksOnASequenceGapAndKeepsItsRows) {
  const int64_t a = AddSession("alpha");
  const int64_t b = AddSession("beta");
  auto c = Dial();
  ASSERT_TRUE(c);
  UpdateLog log;
  log.Attach(*c);
  Changes changes;
  auto w = rpc::OpenWatch(*c, Within(5s), "sessions", std::nullopt, 250, changes.Fn());
  ASSERT_TRUE(w) << w.error().message();

  Retitle(a, "alpha 1");
  ASSERT_TRUE(changes.WaitFor(1));
  // An update numbered 3 arrives after 1: the watch stops applying anything.
  SubUpdateEvent forged{(*w)->SubID(), 3, {SubRow{std::to_string(b), json::Value{{"id", b}, {"title", "forged"}}}}, {}};
  server_->conns().BroadcastNotification(nullptr, "sub.update", forged.ToJSON(), false);
  ASSERT_TRUE(log.WaitFor(2));
  Barrier(*c);
  EXPECT_TRUE((*w)->Broken());
  Retitle(a, "alpha 2");  // seq 2 from the server: ignored
  ASSERT_TRUE(log.WaitFor(3));
  Barrier(*c);
  EXPECT_EQ(log.Events()[2].seq, 2);
  EXPECT_EQ(changes.Count(), 1);
  EXPECT_EQ(Titles(**w),
            (std::map<std::string, std::string>{{std::to_string(a), "alpha 1"}, {std::to_string(b), "beta"}}));
}

TEST_F(SubscriptionTest, CloseRemovesOnlyTheCallersOwnSubscriptionAndOnlyOnce) {
  const int64_t a = AddSession("alpha");
  auto owner = Dial();
  auto other = Dial();
  ASSERT_TRUE(owner && other);
  std::atomic<int> closes{0};
  owner->SetTrafficHook([&](const TrafficEvent& ev) {
    if (ev.Out && !ev.Done && ev.Method == "sub.close") closes.fetch_add(1);
  });
  Changes changes;
  auto w = rpc::OpenWatch(*owner, Within(5s), "sessions", std::nullopt, 250, changes.Fn());
  ASSERT_TRUE(w) << w.error().message();

  EXPECT_EQ(Refusal(*other, "sub.close", json::Value{{"sub_id", (*w)->SubID()}}),
            "rpc -32000: sub.close: no subscription with that sub_id on this connection");
  Retitle(a, "still served");
  ASSERT_TRUE(changes.WaitFor(1));
  EXPECT_EQ(Titles(**w)[std::to_string(a)], "still served");

  ASSERT_TRUE((*w)->Close(Within(5s)));
  ASSERT_TRUE((*w)->Close(Within(5s)));
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(Engine().SubscriptionsForTest(), 0u);
  w->reset();  // a closed watch sends nothing more when it goes
  EXPECT_EQ(closes.load(), 1);
}

// A dropped connection's subscriptions go with it, their pending timers too. Its two views wait
// out a minute between looks: a look that finds nothing new (a late notice of the fixture's own
// commit, on a loaded machine) would hold their first update back by that minute, so every
// commit made so far is seen to have reached the engine before they open.
TEST_F(SubscriptionTest, ADroppedConnectionLosesItsSubscriptionsAndTheirTimers) {
  const int64_t a = AddSession("alpha");
  auto keeper = Dial();
  ASSERT_TRUE(keeper);
  // On another topic, so that the only timers the session commits below start are the dropped one's.
  auto kept = rpc::OpenWatch(*keeper, Within(60s), "activities", std::nullopt, 250, nullptr);
  ASSERT_TRUE(kept);
  {
    auto c = Dial();
    ASSERT_TRUE(c);
    {
      // The engine takes commits in in order: once a view shows this one, it has every commit before.
      auto probe = rpc::OpenWatch(*c, Within(60s), "sessions", std::nullopt, 250, nullptr);
      ASSERT_TRUE(probe) << probe.error().message();
      Retitle(a, "probe");
      ASSERT_TRUE(Eventually([&] { return Titles(**probe)[std::to_string(a)] == "probe"; }, 60s));
      ASSERT_TRUE((*probe)->Close(Within(60s)));
    }
    UpdateLog log;
    log.Attach(*c);
    auto w1 = rpc::OpenWatch(*c, Within(60s), "sessions", std::nullopt, 60000, nullptr);
    auto w2 = rpc::OpenWatch(*c, Within(60s), "sessions", json::Value{{"live", true}}, 60000, nullptr);
    ASSERT_TRUE(w1 && w2);
    Retitle(a, "one");
    ASSERT_TRUE(log.WaitFor(2, 60s));
    Retitle(a, "two");  // each waits out a minute: two pending timers
    ASSERT_TRUE(Eventually([&] { return Engine().TimersForTest() == 2; }, 60s));
    EXPECT_EQ(Engine().SubscriptionsForTest(), 3u);
    c->Close();
    ASSERT_TRUE(Eventually([&] { return Engine().SubscriptionsForTest() == 1; }, 60s));
    EXPECT_EQ(Engine().TimersForTest(), 0u);
  }
  // The other connection's subscription carries on.
  auto act = db::CreateActivity(*db_, ctx_, db::Activity{.Kind = "job", .OwnerSession = a, .State = "running"});
  ASSERT_TRUE(act) << act.error().message();
  ASSERT_TRUE(Eventually([&] { return (*kept)->Rows().size() == 1; }, 60s));
  EXPECT_FALSE((*kept)->Broken());
}

TEST_F(SubscriptionTest, AConnectionHoldsABoundedNumberOfSubscriptions) {
  auto c = Dial();
  ASSERT_TRUE(c);
  std::vector<int64_t> ids;
  for (size_t i = 0; i < SubscriptionEngine::kMaxSubsPerConn; ++i) {
    json::Value out;
    ASSERT_TRUE(c->Call(Within(5s), "sub.open", json::Value{{"topic", "activities"}}, &out));
    ids.push_back(out["sub_id"].get<int64_t>());
  }
  EXPECT_EQ(Refusal(*c, "sub.open", json::Value{{"topic", "activities"}}),
            "rpc -32000: too many subscriptions on this connection (32 open) — close one with sub.close first");
  // Another connection is not held to this one's count.
  auto other = Dial();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Call(Within(5s), "sub.open", json::Value{{"topic", "activities"}}));
  json::Value closed;
  ASSERT_TRUE(c->Call(Within(5s), "sub.close", json::Value{{"sub_id", ids[3]}}, &closed));
  EXPECT_EQ(closed, (json::Value{{"sub_id", ids[3]}}));
  ASSERT_TRUE(c->Call(Within(5s), "sub.open", json::Value{{"topic", "activities"}}));
}

TEST_F(SubscriptionTest, ActivitiesAndSpendTopicsFollowTheirTables) {
  const int64_t a = AddSession("alpha");
  auto c = Dial();
  ASSERT_TRUE(c);
  Changes live_changes, spend_changes;
  auto live = rpc::OpenWatch(*c, Within(5s), "activities", json::Value{{"session_id", a}, {"live", true}}, 250,
                             live_changes.Fn());
  ASSERT_TRUE(live) << live.error().message();
  const int64_t day = NowMs() / 1000 - 60;
  auto spend = rpc::OpenWatch(*c, Within(5s), "spend", json::Value{{"since", day}}, 250, spend_changes.Fn());
  ASSERT_TRUE(spend) << spend.error().message();
  EXPECT_TRUE((*live)->Rows().empty());
  EXPECT_TRUE((*spend)->Rows().empty());

  auto act = db::CreateActivity(*db_, ctx_, db::Activity{.Kind = "job", .OwnerSession = a, .State = "running"});
  ASSERT_TRUE(act) << act.error().message();
  ASSERT_TRUE(Eventually([&] { return (*live)->Rows().size() == 1; }));
  auto row = (*live)->Rows()[0];
  EXPECT_EQ(row.at("id"), act->ID);
  EXPECT_EQ(row.at("kind"), "job");
  EXPECT_EQ(row.at("owner_session"), a);
  EXPECT_EQ(row.at("state"), "running");
  ASSERT_TRUE(db::SetActivityState(*db_, ctx_, act->ID, "exited"));
  ASSERT_TRUE(Eventually([&] { return (*live)->Rows().empty(); }));  // no longer live: removed

  auto prov = db_->Exec(ctx_, "INSERT INTO providers (name, kind, base_url, created_at) VALUES ('p', 'openai', "
                              "'http://127.0.0.1:1/v1', 1)");
  ASSERT_TRUE(prov) << prov.error().message();
  auto model = db_->Exec(ctx_, "INSERT INTO models (provider_id, name, created_at) VALUES (?, 'm', 1)",
                         prov->last_insert_id);
  ASSERT_TRUE(model) << model.error().message();
  auto msg = db_->Exec(ctx_,
                       "INSERT INTO messages (session_id, role, model_id, tokens_in, tokens_out, measured_cost, "
                       "created_at) VALUES (?, 'assistant', ?, 10, 10, 0.5, ?)",
                       a, model->last_insert_id, NowMs());
  ASSERT_TRUE(msg) << msg.error().message();
  ASSERT_TRUE(Eventually([&] { return (*spend)->Rows().size() == 1; }));
  EXPECT_EQ((*spend)->Rows()[0], (json::Value{{"currency", "$"}, {"amount", 0.5}}));
  EXPECT_FALSE((*live)->Broken());
  EXPECT_FALSE((*spend)->Broken());
}

TEST(SubscriptionEngineTest, AStoppedEngineRefusesOpenAndFindsNothingToClose) {
  SubscriptionEngine engine(nullptr, std::make_shared<Logger>(std::make_shared<MemorySink>(), Logger::Format::kStructured));
  engine.Stop();
  engine.Stop();  // idempotent
  auto conn = std::make_shared<ServerConn>(1, nullptr, nullptr);
  auto opened = engine.Open(Within(5s), conn, SubOpenParams{"sessions", std::nullopt, 0});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "server is shutting down");
  auto closed = engine.Close(Within(5s), conn.get(), 1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "sub.close: no subscription with that sub_id on this connection");
  engine.RemoveConn(conn.get());
  engine.MarkDirty("sessions");
}

TEST(SubscriptionWireTest, RecordsKeepTheirKeyOrderAndLeaveOutEmptyMembers) {
  SubUpdateEvent ev{4, 2, {}, {"9"}};
  EXPECT_EQ(json::Encode(ev.ToJSON()), R"({"sub_id":4,"seq":2,"remove":["9"]})");
  ev.upsert.push_back(SubRow{"10", json::Value{{"id", 10}}});
  ev.remove.clear();
  EXPECT_EQ(json::Encode(ev.ToJSON()), R"({"sub_id":4,"seq":2,"upsert":[{"key":"10","row":{"id":10}}]})");
  EXPECT_EQ(json::Encode(SubOpenParams{"spend", json::Value{{"since", 5}}, 0}.ToJSON()),
            R"({"topic":"spend","filter":{"since":5}})");
  EXPECT_EQ(json::Encode(SubOpenParams{"sessions", std::nullopt, 300}.ToJSON()),
            R"({"topic":"sessions","min_interval_ms":300})");
  EXPECT_EQ(json::Encode(SubOpenResult{7, {}}.ToJSON()), R"({"sub_id":7,"rows":[]})");
  // A malformed update reads as zero values, which no watch takes for its own.
  auto bad = SubUpdateEvent::FromJSON(json::Value{{"sub_id", "x"}, {"seq", 1.5}, {"upsert", 3}});
  EXPECT_EQ(bad.sub_id, 0);
  EXPECT_EQ(bad.seq, 0);
  EXPECT_TRUE(bad.upsert.empty());
  EXPECT_EQ(rowHash(R"({"id":1})"), "037c9214eef74cc3887f3a4f085b4e17d76280dafd273b0ee160c09c4ba1cfd4");
}

}  // namespace
}  // namespace kiv::rpc
