// The tool-host registry: registrations from real clients over TLS on loopback against a real
// store, with the refusals a host, an operator and the rest of the server rely on.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string_view>

#include "agent/interfaces.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/toolhosts.h"
#include "db/transcript/sessions.h"
#include "rpc/turns/attach.h"
#include "rpc/turns/hosts.h"
#include "rpc/turns/turn_event.h"
#include "rpc_fixture.h"
#include "testing/temp_dir.h"

namespace kiv::rpc {
namespace {

// An empty argument is still sent as an empty string, so the refusal cases built on this cover a
// blank field, not an absent one.
json::Value Reg(const std::string& name, const std::string& hostname, const std::string& user, int64_t pid) {
  return json::Value{{"name", name}, {"hostname", hostname}, {"username", user}, {"pid", pid}};
}

// Gives each test its own database file, log sink, server and URL, so no registration or host
// record carries over from one test to the next. The helpers split by outcome: Call hands back an
// answer or an error, while Refusal is for calls that have to fail.
class ToolHostTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body but still run TearDown. Tests can
  // therefore count on a live server_, while TearDown cannot.
  void SetUp() override {
    auto db = db::DB::Open(tmp_.Join("agent.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    sink_ = std::make_shared<MemorySink>();
    // The server gets a bare pointer to the database and db_ keeps ownership, so the database has
    // to outlive the server.
    server_ = ServeOnLoopback(db_.get(), nullptr, sink_, &url_);
    ASSERT_TRUE(server_);
  }
  // The check covers a SetUp that stopped before the server existed, for example because the
  // database did not open.
  void TearDown() override {
    if (server_) server_->Shutdown();
  }
  // ASSERT macros return void and cannot be used in a function with a result, so a failed dial is
  // recorded with EXPECT and comes back as null.
  std::unique_ptr<Client> Dial() {
    auto c = Client::Dial(Within(5s), url_, kToken, Ident().fp);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // The answer, or the failure's text.
  Result<json::Value> Call(Client& c, const std::string& method, json::Value params) {
    json::Value out;
    auto st = c.Call(Within(5s), method, std::move(params), &out);
    if (!st) return Fail(st.error());
    return out;
  }
  // When the call succeeds against expectation, this records a failure that shows the answer and
  // returns an empty string, so the caller's own text comparison runs without touching an error
  // that is not there. The returned text carries the "rpc -32000: " prefix, which is why callers
  // compare it whole or search inside it.
  std::string Refusal(Client& c, const std::string& method, json::Value params) {
    auto r = Call(c, method, std::move(params));
    EXPECT_FALSE(r) << method << " answered " << (r ? r->dump() : "");
    return r ? "" : r.error().message();
  }
  // An empty host leaves the project without a pin of its own. A fatal failure in here returns
  // only from this helper, not from the test that called it.
  void AddProject(const std::string& name, const std::string& host) {
    db::Project p;
    p.Name = name;
    p.Host = host;
    auto r = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Members are destroyed in reverse order, and the declaration order relies on it: server_ goes
  // before the db_ it points into, and db_ closes before tmp_, whose directory holds the database
  // file.
  kiv::testing::TempDir tmp_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<Server> server_;
  std::string url_;
};

// All cases go over one connection, so a refusal must also leave that connection usable. The last
// case has neither hostname nor username, yet the answer is about the type of name: that check
// comes first.
TEST_F(ToolHostTest, IncompleteRegistrationsAreRefusedAndStoreNothing) {
  struct Case {
    json::Value params;
    std::string text;
  } cases[] = {
      {Reg("", "box", "ann", 1), "toolhost.register: name is required (projects pin a host by name)"},
      {Reg("h", "", "ann", 1), "toolhost.register: hostname and username are required (the monitoring surface)"},
      {Reg("h", "box", "", 1), "toolhost.register: hostname and username are required (the monitoring surface)"},
      {json::Value{{"name", 7}}, "toolhost.register: name must be a string"},
  };
  auto c = Dial();
  for (const auto& tc : cases) EXPECT_EQ(Refusal(*c, "toolhost.register", tc.params), "rpc -32000: " + tc.text);
  // The store and the live registry are checked separately, since a registration touches both.
  // With nothing in either, the listing gives "hosts" as an empty array but "records" as null, and
  // the exact dump holds that difference in place.
  auto recs = db::HostRecords(*db_, ctx_);
  ASSERT_TRUE(recs);
  EXPECT_TRUE(recs->empty());
  auto list = Call(*c, "toolhost.list", nullptr);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->dump(), R"({"hosts":[],"records":null})");
}

// The first registration of a name writes a record of hostname and username, and later ones are
// measured against it. The pid is not part of the record. The test then changes one property at a
// time to show which check answers.
TEST_F(ToolHostTest, FirstRegistrationPinsTheMachineAndTheAccount) {
  auto a = Dial();
  json::Value p = Reg("build", "box", "ann", 41);
  p["version"] = "1.2";
  // The job list is sent with the registration but is not echoed in its answer. It turns up again
  // in toolhost.list.
  p["jobs"] = json::Value::array({json::Value{{"id", 3}, {"state", "running"}}});
  auto info = Call(*a, "toolhost.register", p);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)["name"], "build");
  EXPECT_EQ((*info)["pid"], 41);
  // The client sends no "since", so this value comes from the server.
  EXPECT_GT((*info)["since"].get<int64_t>(), 0);
  EXPECT_EQ((*info)["version"], "1.2");
  EXPECT_FALSE(info->contains("jobs"));
  EXPECT_FALSE(info->contains("git_identity"));
  auto rec = db::GetHostRecord(*db_, ctx_, "build");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (db::HostRecord{"build", "box", "ann"}));
  EXPECT_NE(sink_->Text().find("tool host registered"), std::string::npos);

  // A reported job this server has no record of is listed as an orphan once reconciled.
  server_->jobs().WaitReconciliationsForTest();
  auto list = Call(*a, "toolhost.list", nullptr);
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["hosts"].size(), 1u);
  // The host reported only id 3 and its state; the orphan mark was added by the server.
  EXPECT_EQ((*list)["hosts"][0]["jobs"].dump(), R"([{"id":3,"state":"running","orphan":true}])");
  EXPECT_EQ((*list)["records"].dump(), R"([{"name":"build","hostname":"box","user":"ann"}])");

  // The record is checked before the live registration: a moved host is told how to move it.
  auto b = Dial();
  // Username and pid match the live registration and only the hostname differs, "other" against
  // the recorded "box", so the refusal can come only from the hostname.
  std::string moved = Refusal(*b, "toolhost.register", Reg("build", "other", "ann", 41));
  EXPECT_NE(moved.find("toolhost.register: tool host \"build\" runs on other; its record pins box — it is already "
                       "taken by a different host (move the record with `tool-host set build hostname <value>`"),
            std::string::npos)
      << moved;
  // The Error is built from the message text alone, so IsHostNameTaken has only the wording to go
  // on. Rewording the refusal can change how it is classified.
  EXPECT_TRUE(IsHostNameTaken(Error(moved)));
  std::string as = Refusal(*b, "toolhost.register", Reg("build", "box", "bob", 41));
  EXPECT_NE(as.find("runs as bob; its record pins ann"), std::string::npos) << as;
  EXPECT_NE(as.find("`tool-host set build user <value>`"), std::string::npos) << as;

  // An empty pin pins nothing.
  ASSERT_TRUE(db::SetHostRecordField(*db_, ctx_, "build", "user", ""));
  // With the user pin blank and the hostname equal to the record, bob passes the record check and
  // reaches the next one. There the live registration of ann@box with pid 41 still holds the name,
  // so the refusal names that host instead of the record.
  std::string other = Refusal(*b, "toolhost.register", Reg("build", "box", "bob", 99));
  EXPECT_NE(other.find("toolhost.register: name \"build\" is already taken by a different host ann@box (pid 41) — "
                       "pick another name or stop that host first"),
            std::string::npos)
      << other;
}

// Hostname, username and pid all match the live registration, but the request comes over a second
// connection. That is treated as the same process whose earlier connection has not been dropped
// yet, and it gets a refusal of its own.
TEST_F(ToolHostTest, StaleRegistrationOfTheSameProcessClearsWhenItsConnectionDrops) {
  auto old_conn = Dial();
  ASSERT_TRUE(Call(*old_conn, "toolhost.register", Reg("h", "box", "ann", 7)));
  auto fresh = Dial();
  std::string stale = Refusal(*fresh, "toolhost.register", Reg("h", "box", "ann", 7));
  EXPECT_NE(stale.find("toolhost.register: name \"h\" is already taken by this host's stale registration (pid 7)"),
            std::string::npos)
      << stale;
  // This refusal also says "already taken", yet it must not count as another host owning the name.
  // Compare the moved host in the test above, where the same function returns true.
  EXPECT_FALSE(IsHostNameTaken(Error(stale)));

  old_conn->Close();
  // The server notices the closed connection on its own time. Registering before the drop is
  // logged could meet the stale entry once more, so the test waits for the log line first.
  ASSERT_TRUE(Eventually([&] { return sink_->Text().find("tool host connection dropped") != std::string::npos; }));
  auto again = Call(*fresh, "toolhost.register", Reg("h", "box", "ann", 7));
  EXPECT_TRUE(again) << again.error().message();
}

// A store that cannot keep the first record of a name: the refusal names the step and the host
// once each.
TEST_F(ToolHostTest, ARecordTheStoreRefusesRefusesTheRegistration) {
  // The trigger makes each insert into tool_hosts fail with a known text, which then has to appear
  // at the end of the refusal.
  ASSERT_TRUE(db_->Exec(ctx_, "CREATE TRIGGER no_hosts BEFORE INSERT ON tool_hosts BEGIN "
                              "SELECT RAISE(FAIL, 'the disk is full'); END"));
  auto c = Dial();
  EXPECT_EQ(Refusal(*c, "toolhost.register", Reg("h", "box", "ann", 1)),
            "rpc -32000: toolhost.register: record tool host \"h\": the disk is full");
  // A name whose record could not be stored must not be left registered either, so the live list
  // is checked after the refusal.
  auto list = Call(*c, "toolhost.list", nullptr);
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)["hosts"].empty());
}

// A name held by the same connection is not a conflict, unlike in the stale case above. The pid
// moves from 1 to 2 and the list still has one entry.
TEST_F(ToolHostTest, SameConnectionRegisteringAgainReplacesItsEntry) {
  auto c = Dial();
  auto first = Call(*c, "toolhost.register", Reg("h", "box", "ann", 1));
  ASSERT_TRUE(first);
  auto second = Call(*c, "toolhost.register", Reg("h", "box", "ann", 2));
  ASSERT_TRUE(second) << second.error().message();
  auto list = Call(*c, "toolhost.list", nullptr);
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["hosts"].size(), 1u);
  EXPECT_EQ((*list)["hosts"][0]["pid"], 2);
  // Greater or equal, because both registrations can fall within the same tick of the clock.
  EXPECT_GE((*list)["hosts"][0]["since"].get<int64_t>(), (*first)["since"].get<int64_t>());
}

// The refusal names the projects that pin the host themselves, in sorted order: "web" was added
// before "api" but is listed after it. Since the whole text is compared, "web/sub" showing up
// would fail the test.
TEST_F(ToolHostTest, ForgetIsRefusedWhileAProjectPinsTheNameItself) {
  AddProject("web", "h");
  AddProject("api", "h");
  AddProject("web/sub", "");  // inherits: does not block
  auto c = Dial();
  ASSERT_TRUE(Call(*c, "toolhost.register", Reg("h", "box", "ann", 1)));
  EXPECT_EQ(Refusal(*c, "toolhost.forget", json::Value{{"name", "h"}}),
            "rpc -32000: tool host \"h\" is pinned by \"api\", \"web\" — move the project(s) to another host first "
            "(project set <project> host <name>), or keep the record: forgetting it would let the next host to "
            "register re-pin the name");

  // A second name on the same connection adds an entry instead of replacing "h", which is why the
  // list further down holds two hosts.
  ASSERT_TRUE(Call(*c, "toolhost.register", Reg("free", "box", "ann", 1)));
  auto gone = Call(*c, "toolhost.forget", json::Value{{"name", "free"}});
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(gone->dump(), R"({"forgotten":"free"})");
  // The registration stays; the next registration records what the host reports now.
  auto list = Call(*c, "toolhost.list", nullptr);
  ASSERT_TRUE(list);
  // Both hosts are still listed, so forgetting removed the stored record and left the live
  // registration alone. The second forget below then finds no record, although "free" is still
  // registered.
  EXPECT_EQ((*list)["hosts"].size(), 2u);
  // The host is named once, though the store and the handler both know it.
  EXPECT_EQ(Refusal(*c, "toolhost.forget", json::Value{{"name", "free"}}),
            "rpc -32000: tool host \"free\" not found; `tool-host list` shows the ones that exist");
  EXPECT_EQ(Refusal(*c, "toolhost.forget", json::Value::object()), "rpc -32000: toolhost.forget: name is required");
  // Both hostname and username differ from the first registration of "free". With the old record
  // in place this would be refused; with it forgotten, the new values are recorded.
  ASSERT_TRUE(Call(*c, "toolhost.register", Reg("free", "laptop", "zoe", 1)));
  auto rec = db::GetHostRecord(*db_, ctx_, "free");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Hostname, "laptop");
}

// toolhost.set changes the stored record, while the live registration keeps what the host
// reported. hostConn compares the two, so the name that resolved before the change is refused
// after it without the host doing anything.
TEST_F(ToolHostTest, SetMovesTheRecordAndHostConnThenRefusesTheOldMachine) {
  auto c = Dial();
  ASSERT_TRUE(Call(*c, "toolhost.register", Reg("h", "box", "ann", 1)));
  auto ok = server_->workspaces().hostConn("h", "box", "ann", "web", nullptr, nullptr);
  ASSERT_TRUE(ok) << ok.error().message();

  auto rec = Call(*c, "toolhost.set", json::Value{{"name", "h"}, {"field", "hostname"}, {"value", "newbox"}});
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->dump(), R"({"name":"h","hostname":"newbox","user":"ann"})");
  // The pins are read back from the store, so the refusal below rests on what toolhost.set really
  // saved: the host reported "box" and the record now says "newbox".
  auto pins = db::HostPins(*db_, ctx_, "h");
  ASSERT_TRUE(pins);
  auto refused = server_->workspaces().hostConn("h", pins->Hostname, pins->User, "web", nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tool host \"h\" runs on box; its record pins newbox");

  EXPECT_EQ(Refusal(*c, "toolhost.set", json::Value{{"name", "h"}, {"field", "port"}, {"value", "1"}}),
            "rpc -32000: unknown tool host field \"port\" (want hostname or user)");
  EXPECT_EQ(Refusal(*c, "toolhost.set", json::Value{{"name", "nope"}, {"field", "user"}, {"value", "x"}}),
            "rpc -32000: tool host \"nope\" not found; `tool-host list` shows the ones that exist");
  // With no parameters at all, the missing name is reported before the missing field.
  EXPECT_EQ(Refusal(*c, "toolhost.set", json::Value::object()), "rpc -32000: toolhost.set: name is required");
}

// The session in "web/sub" reaches host "h" only through its parent project, so this also covers
// inherited pins. The session in "mine" has no host and serves as the control.
TEST_F(ToolHostTest, SetCancelsTheRunningTurnsOfSessionsOnThatHostOnly) {
  AddProject("web", "h");
  AddProject("web/sub", "");
  AddProject("mine", "");
  auto web = db::ProjectByName(*db_, ctx_, "web/sub");
  auto local = db::ProjectByName(*db_, ctx_, "mine");
  ASSERT_TRUE(web && local);
  auto a = db::CreateSession(*db_, ctx_, "a", web->ID, "code");
  auto b = db::CreateSession(*db_, ctx_, "b", local->ID, "code");
  ASSERT_TRUE(a && b);
  auto on_host = db::GetSession(*db_, ctx_, a->ID);
  auto elsewhere = db::GetSession(*db_, ctx_, b->ID);
  ASSERT_TRUE(on_host && elsewhere);
  auto [t1, cancel1] = Context::WithCancel(Context::Background());
  auto [t2, cancel2] = Context::WithCancel(Context::Background());
  // Each turn is entered with its own cancel function. That is what lets a change to a host record
  // stop a turn, and separate contexts show which of the two was stopped.
  server_->gate().beginTurn(on_host->ID, cancel1);
  server_->gate().beginTurn(elsewhere->ID, cancel2);
  EXPECT_TRUE(server_->gate().turnInFlight(on_host->ID));

  auto c = Dial();
  // The same session is asked before and after the registration, so the change in the answer comes
  // from the host arriving.
  EXPECT_FALSE(server_->workspaces().sessionHostUp(ctx_, &*on_host));
  ASSERT_TRUE(Call(*c, "toolhost.register", Reg("h", "box", "ann", 1)));
  EXPECT_TRUE(server_->workspaces().sessionHostUp(ctx_, &*on_host));
  EXPECT_FALSE(server_->workspaces().sessionHostUp(ctx_, &*elsewhere));  // nobody attached
  EXPECT_FALSE(server_->workspaces().sessionHostUp(ctx_, nullptr));

  // The record now pins zoe while the host runs as ann. The turn on that host is cancelled and the
  // other one keeps running.
  ASSERT_TRUE(Call(*c, "toolhost.set", json::Value{{"name", "h"}, {"field", "user"}, {"value", "zoe"}}));
  EXPECT_TRUE(t1.Done());
  EXPECT_FALSE(t2.Done());
  server_->gate().endTurn(on_host->ID);
  EXPECT_FALSE(server_->gate().turnInFlight(on_host->ID));
  // The change left the second turn running, so the test cancels its context itself.
  cancel2();
}

// lockSession returns the function that releases the lock, and the lock is held until that
// function is called.
TEST_F(ToolHostTest, SessionLockSerialisesOneSessionAndLeavesOthersFree) {
  auto unlock = server_->gate().lockSession(5);
  // Takes and releases in one statement. If sessions shared one lock, this line would block
  // forever, because session 5 is still held.
  server_->gate().lockSession(6)();  // another session is not held up
  std::atomic<bool> entered{false};
  std::thread second([&] {
    auto u = server_->gate().lockSession(5);
    entered = true;
    u();
  });
  // The second holder cannot get in until the first lets go.
  EXPECT_FALSE(Eventually([&] { return entered.load(); }, 50ms));
  // Must come before the join, since the second thread cannot finish while session 5 is locked
  // here.
  unlock();
  second.join();
  EXPECT_TRUE(entered);
}

// The name "caller" stands for the attached client and is not looked up as a registered host.
// Empty hostname and user arguments pin nothing, so the calls below that leave them empty test
// only whether the name resolves.
TEST_F(ToolHostTest, HostConnResolvesCallerAndRefusesUnregisteredNames) {
  auto none = server_->workspaces().hostConn("caller", "", "", "web", nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "project \"web\" pins host 'caller' and no client is attached: attach a client or pin a tool host "
            "(project set web host <name>)");
  // The error has to keep its identity as well as its text, so that code can test for it without
  // comparing messages.
  EXPECT_TRUE(Is(none.error(), agent::ErrNoClientAttached));
  // The built-in project local takes no host: a project of one's own is advised instead.
  auto builtin = server_->workspaces().hostConn("caller", "", "", "local", nullptr, nullptr);
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().message(),
            "project \"local\" pins host 'caller' and no client is attached: attach a client or pin a tool host "
            "(project add <project> <dir>, then project set <project> host <name>, and start the session in <project> "
            "(project local is built-in and takes no edit but its limits))");
  auto missing = server_->workspaces().hostConn("h", "", "", "web", nullptr, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "project \"web\" requires tool host \"h\", but it is not registered — start it with 'kiv-agent tool-host "
            "-name h' (or set the project's host to caller)");

  auto c = Dial();
  ASSERT_TRUE(Call(*c, "toolhost.register", Reg("h", "box", "ann", 1)));
  auto conn = server_->workspaces().hostConn("h", "", "", "web", nullptr, nullptr);
  ASSERT_TRUE(conn);
  // The reverse lookup, from the connection back to the name it registered under.
  EXPECT_EQ(server_->workspaces().hostNameForConn(conn->first.get()), "h");
  EXPECT_EQ(server_->workspaces().hostConn("h", "", "bob", "web", nullptr, nullptr).error().message(),
            "tool host \"h\" runs as ann; its record pins bob");
}

// The wake is taken before anything registers. The waiter thread may begin waiting before or after
// the registration lands, and must report true in both cases.
TEST_F(ToolHostTest, RegistrationFiresTheWakeAWaiterHolds) {
  auto wake = server_->hosts().RegistrationWake();
  EXPECT_FALSE(wake->Fired());
  std::atomic<bool> seen{false};
  std::thread waiter([&] { seen = server_->hosts().WaitRegistered(Within(5s), "h"); });
  auto c = Dial();
  ASSERT_TRUE(Call(*c, "toolhost.register", Reg("h", "box", "ann", 1)));
  waiter.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(wake->Fired());
  // A wake works once: after it fires, the next request gets a new one that has not fired. Code
  // that waits must therefore take its wake before it checks for the host, or a registration in
  // between goes unnoticed.
  EXPECT_FALSE(server_->hosts().RegistrationWake()->Fired());
  EXPECT_FALSE(server_->hosts().WaitRegistered(Within(50ms), "absent"));
}

// What a host's traffic hook sees for each kind of exchange, with the server's own requests
// reaching the host through its registration.
TEST_F(ToolHostTest, TrafficEventsOfEveryExchangeKind) {
  std::mutex mu;
  std::vector<TrafficEvent> events;
  auto c = Dial();
  c->SetTrafficHook([&](const TrafficEvent& ev) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(ev);
  });
  c->OnRequest("workspace.status", [](const Context&, const json::Value& params) -> Result<json::Value> {
    return json::Value{{"echo", params}};
  });
  Gate got_note;
  auto unsub = c->Subscribe("chat.event", [&](const Notification&) { got_note.Open(); });
  ASSERT_TRUE(Call(*c, "toolhost.register", Reg("h", "box", "ann", 1)));

  auto host = server_->workspaces().hostConn("h", "box", "ann", "web", nullptr, nullptr);
  ASSERT_TRUE(host) << host.error().message();
  // Two requests, so that the ids of consecutive server requests can be compared at the end.
  for (int i = 0; i < 2; ++i) {
    auto r = server_->conns().CallPeer(Within(5s), host->first, "workspace.status", json::Value{{"path", "/repo"}});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->result);
    EXPECT_EQ((*r->result)["echo"]["path"], "/repo");
  }
  server_->conns().BroadcastNotification(nullptr, "chat.event", json::Value{{"session_id", 1}}, false);
  got_note.Wait();
  c->Notify("job.heartbeat", json::Value{{"jobs", json::Value::array()}});
  // Eight events are due: two for the registration, two for each of the two status requests, and
  // one each for chat.event and job.heartbeat.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return events.size() >= 8;
  }));
  unsub();

  // The lock is kept to the end of the test because find returns pointers into events, and another
  // push_back could move the elements.
  std::lock_guard<std::mutex> g(mu);
  // Returns the first match, so for workspace.status both the start and the end found belong to
  // the first of the two requests.
  auto find = [&](const std::string& method, bool out, bool done) -> const TrafficEvent* {
    for (const auto& e : events) {
      if (e.Method == method && e.Out == out && e.Done == done) return &e;
    }
    return nullptr;
  };
  struct Row {
    std::string method;
    bool out, done, one_way;
    int id_sign;  // +1 a call of this client, -1 a server request, 0 a notification
    bool answered;  // Bytes holds an answer beyond the request
  } rows[] = {
      {"toolhost.register", true, false, false, +1, false},
      {"toolhost.register", true, true, false, +1, true},
      {"workspace.status", false, false, false, -1, false},
      {"workspace.status", false, true, false, -1, true},
      {"chat.event", false, true, true, 0, false},
      {"job.heartbeat", true, true, true, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + (row.out ? " out" : " in") + (row.done ? " done" : " start"));
    const TrafficEvent* e = find(row.method, row.out, row.done);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->OneWay, row.one_way);
    EXPECT_EQ(row.id_sign > 0 ? e->ID > 0 : row.id_sign < 0 ? e->ID < 0 : e->ID == 0, true) << e->ID;
    EXPECT_GT(e->ReqBytes, 0);
    // Bytes counts the whole exchange: it equals the request size until an answer is added. A
    // notification has no answer, so the two stay equal even though it is reported as done.
    if (row.answered) {
      EXPECT_GT(e->Bytes, e->ReqBytes);
    } else {
      EXPECT_EQ(e->Bytes, e->ReqBytes);
    }
    // Only a finished call can have taken time. The duration of a finished call is left unchecked
    // here.
    if (!row.done || row.one_way) {
      EXPECT_EQ(e->Duration.count(), 0);
    }
  }
  // Host-side requests take ids counting down from -1.
  std::vector<int64_t> ids;
  for (const auto& e : events) {
    if (e.Method == "workspace.status" && !e.Done) ids.push_back(e.ID);
  }
  // The ids run downwards one by one, for instance -1 and then -2.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], ids[0] - 1);
  // The start and the end of one exchange carry the same request size.
  EXPECT_EQ(find("workspace.status", false, false)->ReqBytes, find("workspace.status", false, true)->ReqBytes);
}

// Encodes each event as a notification and decodes it again. The comparison covers fields the
// event never set, so a value leaking from one kind into another would fail too.
TEST(ChatEvents, EveryKindMapsToItsNotificationAndOnlyAFinishedToolIsTerminal) {
  std::vector<Event> evs(5);
  evs[0].Kind = EventKind::kPhase;
  evs[0].Phase = "working";
  evs[1].Kind = EventKind::kNarration;
  evs[1].Narration = "reading the tests";
  evs[2].Kind = EventKind::kUsage;
  evs[2].Usage = Usage{"acme", "m1", 100, 20, 5, 7, 0.25, std::nullopt};
  evs[2].Usage->CacheWrite1h = 3;
  evs[3].Kind = EventKind::kRetry;
  evs[3].RetryAttempt = 2;
  // A delay that is not a whole number of seconds: rounding to seconds on the way would turn 1500
  // ms into 1 s or 2 s and fail the comparison.
  evs[3].RetryDelay = std::chrono::milliseconds(1500);
  evs[3].RetryCause = "rate limited";
  evs[4].Kind = EventKind::kInput;
  evs[4].Text = "also fix the docs";
  for (const Event& e : evs) {
    auto n = ChatEventNotification(9, e);
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->terminal);
    auto back = DecodeChatEvent(n->method, n->params);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->session_id, 9);
    EXPECT_EQ(back->event.Kind, e.Kind);
    EXPECT_EQ(back->event.Phase, e.Phase);
    EXPECT_EQ(back->event.Narration, e.Narration);
    EXPECT_EQ(back->event.Text, e.Text);
    EXPECT_EQ(back->event.RetryAttempt, e.RetryAttempt);
    EXPECT_EQ(back->event.RetryDelay, e.RetryDelay);
    EXPECT_EQ(back->event.RetryCause, e.RetryCause);
    if (e.Usage) {
      ASSERT_TRUE(back->event.Usage);
      EXPECT_EQ(back->event.Usage->TokensOut, 7);
      EXPECT_EQ(back->event.Usage->CacheWrite, 5);
      EXPECT_EQ(back->event.Usage->CacheWrite1h, 3) << "hour-long writes reach the client's tally";
      EXPECT_EQ(back->event.Usage->MeasuredCost, 0.25);
    }
  }
  Event tool;
  tool.Kind = EventKind::kTool;
  tool.Tool = ToolEvent{4, "started", "shell", "ls", 0, "", 0};
  auto started = ChatEventNotification(9, tool);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->method, "tool.event");
  EXPECT_FALSE(started->terminal);
  // Only the phase changes from the event above, so the phase alone decides whether a tool event
  // is terminal.
  tool.Tool.Phase = "done";
  EXPECT_TRUE(ChatEventNotification(9, tool)->terminal);
  Event odd;
  // A value outside the kinds used above gives no notification at all, so the result has to be
  // tested before use.
  odd.Kind = static_cast<EventKind>(42);
  EXPECT_FALSE(ChatEventNotification(9, odd));
}

// A turn the server runs by itself streams to the session's attached clients; its end reaches
// every peer.
TEST_F(ToolHostTest, ServerDrivenTurnEventsReachTheSessionsWatchers) {
  auto a = Dial();
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 1; }));
  // Waiting for exactly one connection before b dials makes sure that entry 0 is a. Only a is
  // attached to session 3.
  server_->attachments().Attach(server_->conns().Connections().at(0), 3);
  auto b = Dial();
  ASSERT_TRUE(Eventually([&] { return server_->conns().Connections().size() == 2; }));
  struct Heard {
    std::mutex mu;
    std::vector<std::string> seen;  // guarded by mu
    Gate done;
  };
  Heard ha, hb;
  // The handlers keep a reference to h. ha and hb are declared after the clients and so are
  // destroyed before them, which is why the test has to call the returned unsubscribe functions at
  // its end.
  auto listen = [](Client& c, Heard& h) {
    std::vector<std::function<void()>> unsubs;
    for (const char* m : {"chat.narration", "tool.event"}) {
      unsubs.push_back(c.Subscribe(m, [&h, m](const Notification& n) {
        std::lock_guard<std::mutex> g(h.mu);
        // Recorded before the gate opens, so once Wait returns the list already holds the closing
        // event.
        h.seen.push_back(m);
        if (std::string_view(m) == "tool.event" && n.params->value("phase", "") == "done") h.done.Open();
      }));
    }
    return unsubs;
  };
  auto ua = listen(*a, ha);
  auto ub = listen(*b, hb);
  Event e;
  e.Kind = EventKind::kNarration;
  e.Narration = "hello";
  server_->fanOut().broadcastChatEvent(3, e);
  // The end is sent after the narration, so by the time b hears it, a narration wrongly sent to b
  // should already be in its list.
  Event end;
  end.Kind = EventKind::kTool;
  end.Tool = ToolEvent{4, "done", "shell", "", 0, "", 0};
  server_->fanOut().broadcastChatEvent(3, end);
  ha.done.Wait();
  hb.done.Wait();
  {
    std::lock_guard<std::mutex> g(ha.mu);
    EXPECT_EQ(ha.seen, (std::vector<std::string>{"chat.narration", "tool.event"}));
  }
  {
    std::lock_guard<std::mutex> g(hb.mu);
    EXPECT_EQ(hb.seen, (std::vector<std::string>{"tool.event"}));
  }
  for (auto& u : ua) u();
  for (auto& u : ub) u();
}

// In the first case s3 appears under both wt and clone, and again through a subdirectory, yet is
// returned once. In the second, nothing counts: "x9", "s" and "s1a" are not an s followed by
// digits alone, and s2 lies under a different workspace.
TEST(DeadTrees, OnlyEndedSessionTreesBesideTheWorkspaceCount) {
  EXPECT_EQ(WorkspaceTreeBase("/repo/.kiv/wt/s7"), "/repo");
  EXPECT_EQ(WorkspaceTreeBase("/repo"), "/repo");
  struct Case {
    std::vector<std::string> ended;
    std::vector<std::string> want;
  } cases[] = {
      {{"/repo/.kiv/wt/s3", "/repo/.kiv/clone/s5", "/repo/.kiv/wt/s3/sub", "/repo/.kiv/clone/s3"}, {"s3", "s5"}},
      {{"/repo/.kiv/wt/x9", "/repo/.kiv/wt/s", "/repo/.kiv/wt/s1a", "/other/.kiv/wt/s2"}, {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(DeadTreeNames("/repo", tc.ended), tc.want);
}

}  // namespace
}  // namespace kiv::rpc
