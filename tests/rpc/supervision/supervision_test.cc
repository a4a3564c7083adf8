// Server-driven turns, the subagent completion gate and the ending of session trees, against a
// real store, the mock model, and a real tool host on loopback that answers the host-side
// requests and runs tools against real git repositories (a bare origin and its clone).
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "agent/interfaces.h"
#include "agent/job_tool.h"
#include "agent/service.h"
#include "agent/subagents.h"
#include "base/clock.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/messages.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "db/work/notices.h"
#include "db/work/usage.h"
#include "llm/mock.h"
#include "rpc/supervision/completion.h"
#include "rpc/turns/chat_client.h"
#include "rpc/turns/toolrun.h"
#include "rpc/turns/turn_stop.h"
#include "rpc_fixture.h"
#include "testing/served_store.h"
#include "toolhost/workspace/clientprotocol.h"
#include "toolhost/git_fixture.h"
#include "toolhost/core/toolhost.h"

namespace kiv::rpc {
namespace {

// The notifications of some methods a client receives; shared with the handlers, which may run
// after the recorder is gone.
class Heard {
 public:
  Heard(Client& c, const std::vector<std::string>& methods) {
    for (const auto& m : methods) {
      unsubs_.push_back(c.Subscribe(m, [st = st_, m](const Notification& n) {
        std::lock_guard<std::mutex> g(st->mu);
        st->seen.emplace_back(m, n.params.value_or(json::Value()));
      }));
    }
  }
  ~Heard() {
    for (auto& u : unsubs_) u();
  }
  std::vector<json::Value> Of(const std::string& method) {
    std::lock_guard<std::mutex> g(st_->mu);
    std::vector<json::Value> out;
    for (auto& [m, p] : st_->seen) {
      if (m == method) out.push_back(p);
    }
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::pair<std::string, json::Value>> seen;  // guarded by mu
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::vector<std::function<void()>> unsubs_;
};

class SupervisionTest : public toolhost::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    MakeOriginAndBase();
    mock_ = std::make_shared<llm::Mock>();
    mock_->prefix = "[mock] ";
    auto store = kiv::testing::OpenModelStore(tmp_.Join("agent.db"), mock_);
    ASSERT_TRUE(store.db);
    db_ = std::move(store.db);
    svc_ = std::move(store.svc);
    sink_ = std::make_shared<MemorySink>();
    server_ = ServeOnLoopback(db_.get(), svc_.get(), sink_, &url_);
    ASSERT_TRUE(server_);
    AddProject("app", "worktree", "build");
    AddProject("free", "shared", "caller");
  }
  void TearDown() override {
    if (host_) host_->Close();
    if (listener_) listener_->Close();
    if (server_) server_->Shutdown();
    GitFixture::TearDown();
  }

  void AddProject(const std::string& name, const std::string& strategy, const std::string& host,
                  const std::string& model = "") {
    db::Project p;
    p.Name = name;
    p.Base = base_;
    p.Host = host;
    p.Strategy = strategy;
    p.DefaultBranch = "main";
    p.Model = model;
    auto r = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(r) << r.error().message();
  }
  db::Project Project(const std::string& name) {
    auto p = db::ProjectByName(*db_, ctx_, name);
    EXPECT_TRUE(p) << name << ": " << p.error().message();
    return p ? *p : db::Project{};
  }
  // A tool host named "build" answering the host-side requests and running tools for real.
  void StartHost() {
    auto c = Client::Dial(Within(5s), url_, kToken, Ident().fp);
    ASSERT_TRUE(c) << c.error().message();
    host_ = std::move(*c);
    toolhost::RegisterWorkspaceHandlers(*host_);
    host_->OnRequest("tool.run", [](const Context& ctx, const json::Value& params) -> Result<json::Value> {
      auto p = ToolRunParams::FromJSON(params);
      if (!p) return Fail(p.error());
      toolhost::Executor exec;
      auto [cctx, cancel] = ToolRunContext(ctx, *p);
      auto r = exec.Run(cctx, p->cwd, p->tool, json::Encode(p->args));
      cancel();
      if (!r) return Fail(r.error());
      return r->ToJSON();
    });
    json::Value out;
    auto st = host_->Call(Within(5s), "toolhost.register",
                          json::Value{{"name", "build"}, {"hostname", "box"}, {"username", "ann"}, {"pid", 7}}, &out);
    ASSERT_TRUE(st) << st.error().message();
  }
  // A client that only listens to the server's broadcasts.
  Client& Listener() {
    auto c = Client::Dial(Within(5s), url_, kToken, Ident().fp);
    if (!c) throw std::runtime_error("dial the listener: " + c.error().message());
    listener_ = std::move(*c);
    return *listener_;
  }

  // A top-level session of the project with its workspace at path (the base when empty).
  int64_t NewSession(const std::string& project, const std::string& title = "t") {
    db::Project p = Project(project);
    auto s = db::CreateSession(*db_, ctx_, title, p.ID, "");
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return 0;
    db::WorkspaceSnapshot snap{base_, p.Strategy, base_, p.Host, "", ""};
    EXPECT_TRUE(db::SetSessionBinding(*db_, ctx_, s->ID, project, snap));
    return s->ID;
  }
  // A subagent of parent pinned to host "build", in a workspace of strategy: a worktree or clone
  // at the session's own path under the base (made on the host when make_tree), or the base.
  struct Child {
    int64_t session = 0;
    int64_t activity = 0;
    std::string path;
  };
  Child NewChild(int64_t parent, const std::string& strategy, bool make_tree, const std::string& task = "do the thing",
                 const std::string& title = "helper") {
    db::Project p = Project("app");
    Child c;
    auto s = db::CreateSession(*db_, ctx_, title, p.ID, "");
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return c;
    c.session = s->ID;
    c.path = strategy == "shared" ? base_
                                  : base_ + (strategy == "clone" ? "/.kiv/clone/s" : "/.kiv/wt/s") + std::to_string(c.session);
    if (make_tree) {
      db::Project q = p;
      q.Strategy = strategy;
      auto st = server_->workspaces().createWorkspaceOnHost(ctx_, "build", "", "", q, c.path);
      EXPECT_TRUE(st) << st.error().message();
    }
    EXPECT_TRUE(db::SetSessionSubagent(*db_, ctx_, c.session, parent, "main", 1, "build", "", "", "", 0));
    db::WorkspaceSnapshot snap{c.path, strategy, base_, "build", "", ""};
    EXPECT_TRUE(db::SetSessionBinding(*db_, ctx_, c.session, "app", snap));
    db::Activity a;
    a.Kind = "subagent";
    a.RefID = c.session;
    a.OwnerSession = parent;
    a.State = "starting";
    // Far off: a slow run meets the supervisor's first pass (15 s in), which must not time it out.
    a.DeadlineAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                       (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch())
                       .count();
    auto made = db::CreateActivity(*db_, ctx_, a);
    EXPECT_TRUE(made) << made.error().message();
    if (made) c.activity = made->ID;
    if (!task.empty()) AddMessage(c.session, "user", task);
    return c;
  }
  db::Message AddMessage(int64_t sid, const std::string& role, const std::string& content,
                         const std::string& tool_calls = "", int64_t tokens_in = 0) {
    db::NewMessage m;
    m.SessionID = sid;
    m.Role = role;
    m.Content = content;
    m.ToolCalls = tool_calls;
    m.TokensIn = tokens_in;
    auto r = db::AddMessage(*db_, ctx_, m);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : db::Message{};
  }
  std::vector<db::Message> Messages(int64_t sid) {
    auto m = db::ListMessages(*db_, ctx_, sid);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : std::vector<db::Message>{};
  }
  int Count(int64_t sid, const std::string& role, const std::string& part) {
    int n = 0;
    for (const auto& m : Messages(sid)) n += m.Role == role && m.Content.find(part) != std::string::npos;
    return n;
  }
  db::Activity Activity(int64_t id) {
    auto a = db::ActivityByID(*db_, ctx_, id);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : db::Activity{};
  }
  db::Session Session(int64_t id) {
    auto s = db::GetSession(*db_, ctx_, id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : db::Session{};
  }
  bool StateBecomes(int64_t activity, const std::string& state, std::chrono::nanoseconds limit = 20s) {
    return Eventually([&] { return Activity(activity).State == state; }, limit);
  }
  // Every driver has left (joined).
  bool DriversGone() {
    return Eventually([&] { return server_->drivers().DriverThreadsForTest() == 0; }, 20s);
  }
  bool Logged(const std::string& part) { return sink_->Text().find(part) != std::string::npos; }
  db::Notice AddNotice(int64_t sid, const std::string& kind, const std::string& body, int64_t activity = 0) {
    db::Notice n;
    n.SessionID = sid;
    n.Kind = kind;
    n.Body = body;
    n.ActivityID = activity;
    auto r = db::AddNotice(*db_, ctx_, n);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : db::Notice{};
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<llm::Mock> mock_;
  std::unique_ptr<agent::Service> svc_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> host_;
  std::unique_ptr<Client> listener_;
  std::string url_;
};

// ---- texts ----

TEST(CompletionTextTest, VerdictLineIsTheFirstNonBlankLineCutAt120CodePoints) {
  const std::string long_line = std::string(119, 'a') + " " + std::string(10, 'b');  // 130 code points
  const std::string accented = std::string(118, 'x') + "éé" + "tail";                 // cut inside no rune
  struct Case {
    std::string answer, want;
  } cases[] = {
      {"", ""},
      {"\n   \n\t\n", ""},
      {"\n  verdict: fine  \nmore", "verdict: fine"},
      {long_line, std::string(119, 'a') + "…"},  // the cut ends in a blank, trimmed away
      {accented, std::string(118, 'x') + "éé…"},
      {std::string(120, 'c'), std::string(120, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(answerVerdictLine(c.answer), c.want) << c.answer;
}

TEST(CompletionTextTest, FinishedNoticeBodyCarriesTitleTimeCountsAndVerdict) {
  db::Activity a;
  a.RefID = 42;
  EXPECT_EQ(finishedNoticeBody(a, " \"fix \\\"it\\\"\"", 45400ms, 6, 1200, "done\nall of it", nullptr),
            "subagent 42 \"fix \\\"it\\\"\" finished in 45s (6 turns, 1200 tokens): done");
  EXPECT_EQ(finishedNoticeBody(a, "", 187000ms, 2, 0, "", nullptr), "subagent 42 finished in 3m7s (2 turns, 0 tokens)");
  EXPECT_EQ(finishedNoticeBody(a, "", 3612000ms, 1, 5, "  \n", nullptr),
            "subagent 42 finished in 1h0m12s (1 turns, 5 tokens)");
  db::Job job;
  job.ID = 7;
  job.State = "running";
  job.BytesProduced = 99;
  const std::string with_job = finishedNoticeBody(a, "", 1000ms, 1, 1, "ok", &job);
  EXPECT_EQ(with_job, "subagent 42 finished in 1s (1 turns, 1 tokens)" + agent::WatchedJobClause(&job) + ": ok");
  EXPECT_NE(with_job.find("(7)"), std::string::npos);
}

// ---- response due, wakes and drivers ----

TEST_F(SupervisionTest, ResponseIsDueByTheLastMessageThatIsNeitherSystemNorStanding) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> roles;  // role, tool calls
    bool due;
  } cases[] = {
      {{}, false},
      {{{"system", ""}, {"standing", ""}}, false},
      {{{"user", ""}}, true},
      {{{"user", ""}, {"assistant", ""}, {"standing", ""}, {"system", ""}}, false},
      {{{"user", ""}, {"assistant", R"([{"id":"c1","name":"shell","arguments":"{}"}])"}}, true},
      {{{"assistant", R"([{"id":"c1","name":"shell","arguments":"{}"}])"}, {"tool", ""}}, true},
      {{{"user", ""}, {"error", ""}}, false},
      {{{"user", ""}, {"assistant", ""}, {"user", ""}, {"error", ""}, {"standing", ""}}, false},
      {{{"notice", ""}}, false},
  };
  for (const auto& c : cases) {
    const int64_t sid = NewSession("free");
    for (const auto& [role, calls] : c.roles) AddMessage(sid, role, role + " text", calls);
    EXPECT_EQ(server_->drivers().respondDue(ctx_, sid), c.due) << "case with " << c.roles.size() << " messages";
  }
  EXPECT_FALSE(server_->drivers().respondDue(ctx_, 987654));  // no such session
}

TEST_F(SupervisionTest, WakesCoalesceIntoOnePendingWake) {
  const int64_t sid = NewSession("free");
  AddNotice(sid, "poke", "anyone there?");
  ASSERT_TRUE(db::EndSession(*db_, ctx_, sid));
  // The ended session's drivers leave at once, delivering nothing and leaving the wakes pending.
  for (int i = 0; i < 10; ++i) server_->drivers().wake(sid);
  ASSERT_TRUE(DriversGone());
  auto undelivered = db::UndeliveredNotices(*db_, ctx_, sid);
  ASSERT_TRUE(undelivered);
  EXPECT_EQ(undelivered->size(), 1u);
  EXPECT_TRUE(Messages(sid).empty());

  auto t0 = std::chrono::steady_clock::now();
  server_->drivers().waitWake(ctx_, sid, 10s);  // the one pending wake: returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  t0 = std::chrono::steady_clock::now();
  server_->drivers().waitWake(ctx_, sid, 100ms);  // nothing pending: runs to its limit
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

  // A wake for a session that does not exist finds no transcript and leaves its driver idle.
  server_->drivers().wake(555555);
  EXPECT_TRUE(DriversGone());
}

TEST_F(SupervisionTest, ACallerPinnedSessionGetsItsNoticesAndItsTurnIsDeferred) {
  const int64_t sid = NewSession("free");
  AddNotice(sid, "poke", "the build is red");
  server_->drivers().wake(sid);
  ASSERT_TRUE(Eventually([&] { return Logged("driven turn deferred"); }, 10s));
  EXPECT_EQ(Count(sid, "user", "the build is red"), 1);
  EXPECT_EQ(Count(sid, "assistant", ""), 0);
  EXPECT_TRUE(Logged("runs on the calling connection (host: caller)"));
  auto undelivered = db::UndeliveredNotices(*db_, ctx_, sid);
  ASSERT_TRUE(undelivered);
  EXPECT_TRUE(undelivered->empty());
}

TEST_F(SupervisionTest, APlainSessionOnANamedHostAnswersItsNoticeThenHoldsNoThread) {
  StartHost();
  AddProject("remote", "shared", "build");
  const int64_t sid = NewSession("remote");
  Client& l = Listener();
  // Streamed pieces go to the session's watchers: the listener attaches.
  ASSERT_TRUE(l.Call(Within(5s), "session.attach", json::Value{{"session_id", sid}}));
  Heard heard(l, {"chat.token", "chat.done", "chat.input"});
  AddNotice(sid, "steer", "look at the logs");
  server_->drivers().wake(sid);
  ASSERT_TRUE(Eventually([&] { return Count(sid, "assistant", "[mock] look at the logs") == 1; }, 20s));
  ASSERT_TRUE(Eventually([&] { return !heard.Of("chat.done").empty(); }));
  auto done = heard.Of("chat.done");
  EXPECT_EQ(done[0]["session_id"], sid);
  EXPECT_EQ(done[0]["message_id"], Messages(sid).back().ID);
  EXPECT_FALSE(heard.Of("chat.token").empty());
  ASSERT_EQ(heard.Of("chat.input").size(), 1u);
  // Answered: no response is due, so the driver leaves instead of sleeping.
  EXPECT_TRUE(DriversGone());
  EXPECT_GT(Session(sid).LastTurnAt, 0);
}

TEST_F(SupervisionTest, AFailedDrivenTurnStoresOneErrorAndIsNotRetried) {
  StartHost();
  AddProject("unbound", "shared", "build", "nosuchalias");
  const int64_t sid = NewSession("unbound");
  Client& l = Listener();
  Heard heard(l, {"chat.done"});
  AddNotice(sid, "poke", "wake up");
  server_->drivers().wake(sid);
  ASSERT_TRUE(Eventually([&] { return Count(sid, "error", "") == 1; }, 10s));
  ASSERT_TRUE(Eventually([&] { return !heard.Of("chat.done").empty(); }));
  EXPECT_EQ(heard.Of("chat.done")[0]["message_id"], 0);
  EXPECT_TRUE(Logged("driven turn failed"));
  EXPECT_FALSE(server_->drivers().respondDue(ctx_, sid));
  server_->drivers().wake(sid);  // a wake without news runs nothing
  EXPECT_TRUE(DriversGone());
  EXPECT_EQ(Count(sid, "error", ""), 1);
}

TEST_F(SupervisionTest, ADrivenTurnStoppedBySessionCancelIsStoredAsAStop) {
  StartHost();
  AddProject("remote", "shared", "build");
  const int64_t sid = NewSession("remote");
  mock_->delay = 200ms;
  AddNotice(sid, "steer", "a long answer with many words to echo slowly");
  server_->drivers().wake(sid);
  ASSERT_TRUE(Eventually([&] { return server_->gate().turnInFlight(sid); }, 10s));
  json::Value out;
  ASSERT_TRUE(Listener().Call(Within(10s), "session.cancel", json::Value{{"session_id", sid}}, &out));
  ASSERT_TRUE(Eventually([&] { return Count(sid, "error", "") == 1; }, 10s));
  EXPECT_EQ(Count(sid, "error", std::string(kTurnStoppedText)), 1);
  EXPECT_EQ(Count(sid, "error", "context canceled"), 0);
}

// ---- subagents end to end on the tool host ----

TEST_F(SupervisionTest, ASubagentWithACleanWorktreeAnswersEndsAndTellsItsOwner) {
  StartHost();
  const int64_t owner = NewSession("free");
  Child c = NewChild(owner, "worktree", true, "count the files");
  ASSERT_TRUE(Exists(c.path + "/README"));
  server_->drivers().wake(c.session);
  ASSERT_TRUE(StateBecomes(c.activity, "exited"));
  EXPECT_EQ(Count(c.session, "assistant", "[mock] count the files"), 1);
  EXPECT_GT(Session(c.session).EndedAt, 0);
  EXPECT_FALSE(Exists(c.path));
  // The owner (pinned to caller) has the notice in its transcript; its own turn waits.
  ASSERT_TRUE(Eventually([&] { return Count(owner, "user", "finished in") == 1; }, 10s));
  auto stats = db::SessionStats(*db_, ctx_, c.session);
  ASSERT_TRUE(stats);
  std::string body;
  for (const auto& m : Messages(owner)) {
    if (m.Content.find("finished in") != std::string::npos) body = m.Content;
  }
  EXPECT_NE(body.find(fmt::format("subagent {} \"helper\" finished in ", c.session)), std::string::npos) << body;
  EXPECT_NE(body.find(fmt::format("({} turns, {} tokens): [mock] count the files", stats->turns, stats->tokens)),
            std::string::npos)
      << body;
  EXPECT_TRUE(Eventually([&] { return Logged("driven turn deferred"); }));
}

TEST_F(SupervisionTest, ADirtyWorktreeIsRefusedThreeTimesAndFailsAtTheFourth) {
  StartHost();
  const int64_t owner = NewSession("free");
  Child c = NewChild(owner, "worktree", true);
  Write(c.path + "/junk.txt", "wip");
  server_->drivers().wake(c.session);
  ASSERT_TRUE(StateBecomes(c.activity, "failed", 30s));
  EXPECT_EQ(Count(c.session, "user", "Your session cannot end yet: the completion gate refused it. The workspace at " +
                                         c.path + " has uncommitted or untracked work:\n  "),
            0);  // the reason starts lower-case, after the sentence
  EXPECT_EQ(Count(c.session, "user", "Your session cannot end yet: the completion gate refused it. the workspace at " +
                                         c.path + " has uncommitted or untracked work:"),
            3);
  auto turns = db::ActivityCleanupTurns(*db_, ctx_, c.activity);
  ASSERT_TRUE(turns);
  EXPECT_EQ(*turns, 4);
  ASSERT_TRUE(Eventually([&] { return Count(owner, "user", "failed: subagent") == 1; }, 10s));
  std::string body;
  for (const auto& m : Messages(owner)) {
    if (m.Content.find("failed: subagent") != std::string::npos) body = m.Content;
  }
  EXPECT_NE(body.find(fmt::format("subagent {} failed: subagent {}: its workspace refused to end after 4 refused final "
                                  "answers: the workspace at {} has uncommitted or untracked work:\n  ",
                                  c.session, c.session, c.path)),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("junk.txt"), std::string::npos);
  EXPECT_NE(body.find(fmt::format("; whatever its teardown leaves in its workspace {} is legible", c.path)),
            std::string::npos);
  // The failed subagent's driver ends its session and leaves the unsaved work on the host.
  ASSERT_TRUE(Eventually([&] { return Session(c.session).EndedAt > 0; }, 20s));
  EXPECT_TRUE(Exists(c.path + "/junk.txt"));
  EXPECT_TRUE(Eventually([&] { return Logged("ended session: tree left in place (recorded leak)"); }));
}

TEST_F(SupervisionTest, ASubagentWhoseHostIsNotRegisteredNeverStartsOrFails) {
  // No host: the spawn-level failure makes a child that used no tokens "unstarted".
  const int64_t owner = NewSession("free");
  Child fresh = NewChild(owner, "worktree", false);
  server_->drivers().wake(fresh.session);
  ASSERT_TRUE(StateBecomes(fresh.activity, "unstarted"));
  EXPECT_EQ(Activity(fresh.activity).Reason, "host_unreachable");
  const std::string unregistered = "tool host \"build\" is not registered — start it with 'kiv-agent tool-host -name build'";
  ASSERT_TRUE(Eventually([&] { return Count(owner, "user", "never reached the model") == 1; }, 10s));
  EXPECT_EQ(Count(owner, "user",
                  fmt::format("subagent {} never reached the model (host_unreachable): {}; whatever its teardown "
                              "leaves in its workspace {} is legible",
                              fresh.session, unregistered, fresh.path)),
            1);
  // Its driver ends the session; the tree's state cannot be read, so nothing is removed.
  ASSERT_TRUE(Eventually([&] { return Session(fresh.session).EndedAt > 0; }, 10s));
  EXPECT_TRUE(Eventually([&] { return Logged("ended session: workspace state unreadable — tree left in place"); }));

  // A child that already used tokens fails instead.
  Child used = NewChild(owner, "shared", false, "");
  AddMessage(used.session, "user", "go on", "", 120);
  server_->drivers().wake(used.session);
  ASSERT_TRUE(StateBecomes(used.activity, "failed"));
  ASSERT_TRUE(Eventually([&] {
    return Count(owner, "user", fmt::format("subagent {} failed (host_unreachable): {}", used.session, unregistered)) == 1;
  }, 10s));
  EXPECT_EQ(Count(owner, "user", fmt::format("subagent {} failed (host_unreachable): {};", used.session, unregistered)),
            0);  // a shared workspace gets no salvage hint
}

TEST_F(SupervisionTest, SalvageHintNamesOnlyASessionsOwnTree) {
  const int64_t owner = NewSession("free");
  struct Case {
    std::string path;
    bool hint;
  } cases[] = {
      {base_ + "/.kiv/wt/s42", true},   {base_ + "/.kiv/clone/s7", true}, {base_ + "/.kiv/wt/x42", false},
      {base_ + "/.kiv/wt/s", false},    {base_, false},                   {base_ + "/.kiv/other/s42", false},
      {base_ + "/.kiv/wt/s42/sub", false},
  };
  for (const auto& c : cases) {
    Child ch = NewChild(owner, "worktree", false, "");
    ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, ch.session, c.path));
    const std::string hint = server_->drivers().salvageHint(ctx_, ch.session);
    if (c.hint) {
      EXPECT_EQ(hint, fmt::format("; whatever its teardown leaves in its workspace {} is legible — its session no "
                                  "longer running, a call that names the tree runs",
                                  c.path));
    } else {
      EXPECT_EQ(hint, "") << c.path;
    }
  }
}

TEST_F(SupervisionTest, ASpawnedSubagentAnswersOnItsHostAndItsParentsWaitHandsTheAnswerOver) {
  StartHost();
  AddProject("pinned", "shared", "build");
  const int64_t parent = NewSession("pinned");
  auto c = Client::Dial(Within(5s), url_, kToken, Ident().fp);
  ASSERT_TRUE(c) << c.error().message();
  listener_ = std::move(*c);
  auto spawned = rpc::ChatSend(
      *listener_, Within(30s), parent,
      R"(TOOL:subagent:{"verb":"spawn","name":"kid","project":"app","prompt":"report the weather","timeout":"10m"})",
      nullptr, nullptr);
  ASSERT_TRUE(spawned) << spawned.error().message();
  auto children = db::ChildrenSessions(*db_, ctx_, parent);
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 1u) << Messages(parent).back().Content;
  const db::Session child = (*children)[0];
  auto act = db::ActivityBySession(*db_, ctx_, child.ID);
  ASSERT_TRUE(act) << act.error().message();
  ASSERT_TRUE(StateBecomes(act->ID, "exited"));
  EXPECT_EQ(Count(child.ID, "assistant", "[mock] report the weather"), 1);
  EXPECT_FALSE(Exists(child.WorkspacePath));

  auto waited = rpc::ChatSend(*listener_, Within(30s), parent, R"(TOOL:subagent:{"verb":"wait","up_to":"20s"})",
                              nullptr, nullptr);
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(Count(parent, "tool", "finished: [mock] report the weather"), 1);
}

// ---- the gate, asked directly ----

TEST_F(SupervisionTest, TheGateWaitsForLiveChildrenPendingNoticesAndAFinalAnswer) {
  const int64_t owner = NewSession("free");
  Child c = NewChild(owner, "shared", false);
  auto complete = [&] {
    auto r = server_->completion().subagentComplete(ctx_, Activity(c.activity));
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  };
  EXPECT_FALSE(complete());  // the last message is the task
  AddMessage(c.session, "assistant", "calling", R"([{"id":"c1","name":"shell","arguments":"{}"}])");
  EXPECT_FALSE(complete());
  AddMessage(c.session, "tool", "ok");
  auto answer = AddMessage(c.session, "assistant", "all done");

  // A running grandchild keeps it alive, and nothing is stored meanwhile.
  Child grand = NewChild(c.session, "shared", false, "");
  const size_t before = Messages(c.session).size();
  EXPECT_FALSE(complete());
  EXPECT_EQ(Messages(c.session).size(), before);
  ASSERT_TRUE(db::SetActivityState(*db_, ctx_, grand.activity, "exited"));

  // A notice it has not read keeps it alive; an outcome it already heard through a wait does not.
  auto news = AddNotice(c.session, "poke", "one more thing");
  EXPECT_FALSE(complete());
  ASSERT_TRUE(db::MarkNoticeDelivered(*db_, ctx_, news.ID));
  ASSERT_TRUE(db::MarkActivityOutcomeReported(*db_, ctx_, grand.activity, c.session));
  auto heard = AddNotice(c.session, "finished", "grandchild done", grand.activity);

  // It wrote again after its recorded answer: asked once more, and the record is cleared.
  ASSERT_TRUE(db::RecordActivityAnswer(*db_, ctx_, c.session, answer.ID));
  AddMessage(c.session, "assistant", "afterthought");
  EXPECT_FALSE(complete());
  EXPECT_EQ(Messages(c.session).back().Content, std::string(kReaskFinalAnswer));
  auto recorded = db::ActivityAnswerMessage(*db_, ctx_, c.activity);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, 0);

  AddMessage(c.session, "assistant", "final: all done\ndetails");
  EXPECT_TRUE(complete());
  EXPECT_EQ(Activity(c.activity).State, "exited");
  EXPECT_GT(Session(c.session).EndedAt, 0);
  EXPECT_GT(Session(grand.session).EndedAt, 0);  // descendants end with it
  auto left = db::UndeliveredNotices(*db_, ctx_, c.session);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);  // the duplicate stays undelivered
  EXPECT_EQ((*left)[0].ID, heard.ID);
  auto inbox = db::UndeliveredNotices(*db_, ctx_, owner);
  bool told = false;
  for (const auto& n : inbox ? *inbox : std::vector<db::Notice>{}) {
    told |= n.Kind == "finished" && n.ActivityID == c.activity && n.Body.ends_with(": final: all done");
  }
  // The owner may have been woken and read it already.
  told |= Count(owner, "user", ": final: all done") == 1;
  EXPECT_TRUE(told);
}

TEST_F(SupervisionTest, AnUnpushedBranchIsRefusedAndAMissingCloneIsClean) {
  StartHost();
  const int64_t owner = NewSession("free");
  Child ahead = NewChild(owner, "worktree", true);
  Sh(ahead.path, "echo more > more.txt && git add more.txt && git commit -qm more");
  const std::string branch = Trim(Sh(ahead.path, "git rev-parse --abbrev-ref HEAD"));
  AddMessage(ahead.session, "assistant", "done");
  auto r = server_->completion().subagentComplete(ctx_, Activity(ahead.activity));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(Messages(ahead.session).back().Content,
            completionRefusedMessage(fmt::format(
                "the current branch {} holds commits no remote ref reaches — push them, or discard them", branch)));
  // Pushed, it passes.
  Sh(ahead.path, "git push -q origin HEAD");
  AddMessage(ahead.session, "assistant", "pushed");
  r = server_->completion().subagentComplete(ctx_, Activity(ahead.activity));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Activity(ahead.activity).State, "exited");
  EXPECT_FALSE(Exists(ahead.path));

  Child gone = NewChild(owner, "clone", false);
  AddMessage(gone.session, "assistant", "nothing to keep");
  auto gate = server_->completion().subagentEndGate(ctx_, gone.session);
  ASSERT_TRUE(gate) << gate.error().message();
  EXPECT_TRUE(gate->clean);
  r = server_->completion().subagentComplete(ctx_, Activity(gone.activity));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_GT(Session(gone.session).EndedAt, 0);
}

TEST_F(SupervisionTest, ACompletionWithoutAnOwnerEndsQuietlyAndAHeldTreeStays) {
  StartHost();
  const int64_t owner = NewSession("free");
  Child c = NewChild(owner, "worktree", true);
  // Another live session records the same path: the tree is not removed, the session still ends.
  const int64_t other = NewSession("app");
  ASSERT_TRUE(db::SetSessionWorkspace(*db_, ctx_, other, c.path));
  AddMessage(c.session, "assistant", "done");
  ASSERT_TRUE(db::DeleteSession(*db_, ctx_, owner));
  ASSERT_EQ(Activity(c.activity).OwnerSession, 0);
  auto r = server_->completion().subagentComplete(ctx_, Activity(c.activity));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Activity(c.activity).State, "exited");
  EXPECT_GT(Session(c.session).EndedAt, 0);
  EXPECT_TRUE(Exists(c.path));
  EXPECT_TRUE(Logged("subagent completion: workspace left in place (destroy failed — recorded leak)"));
  EXPECT_TRUE(Logged(fmt::format("live session {} records the same path", other)));
}

TEST_F(SupervisionTest, AnOutcomeReportedWhileTheGateRanIsNotOverwritten) {
  const int64_t owner = NewSession("free");
  Child c = NewChild(owner, "shared", false);
  AddMessage(c.session, "assistant", "all done");
  // The driver read the activity live; the supervisor timed it out before the gate wrote.
  const db::Activity read = Activity(c.activity);
  ASSERT_TRUE(db::SetActivityState(*db_, ctx_, c.activity, "timed_out"));
  auto r = server_->completion().subagentComplete(ctx_, read);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Activity(c.activity).State, "timed_out");
  EXPECT_EQ(Count(owner, "user", ": all done"), 0);
  auto inbox = db::UndeliveredNotices(*db_, ctx_, owner);
  ASSERT_TRUE(inbox);
  for (const auto& n : *inbox) EXPECT_NE(n.Kind, "finished") << n.Body;
  // The guarded write changes live activities only.
  auto again = db::SetActivityStateIfLive(*db_, ctx_, c.activity, "idle");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(Activity(c.activity).State, "timed_out");
}

// ---- stopping and ending trees ----

class TreeTest : public SupervisionTest {
 protected:
  // Root R with children A and C (A first) and grandchild B under A.
  struct Tree {
    int64_t root = 0;
    std::map<std::string, Child> kids;
  };
  Tree MakeTree() {
    Tree t;
    t.root = NewSession("free");
    t.kids["A"] = NewChild(t.root, "shared", false, "");
    t.kids["C"] = NewChild(t.root, "shared", false, "");
    t.kids["B"] = NewChild(t.kids["A"].session, "shared", false, "");
    return t;
  }
};

TEST_F(TreeTest, CancelStopsEverySessionChildrenFirstAndEndsNone) {
  Tree t = MakeTree();
  std::vector<int64_t> order;
  std::mutex mu;
  const std::vector<int64_t> all = {t.root, t.kids["A"].session, t.kids["B"].session, t.kids["C"].session};
  for (int64_t id : all) {
    server_->gate().beginTurn(id, CancelFunc([&, id] {
                         std::lock_guard<std::mutex> g(mu);
                         order.push_back(id);
                       }));
  }
  json::Value out;
  Client& l = Listener();
  ASSERT_TRUE(l.Call(Within(10s), "session.cancel", json::Value{{"session_id", t.root}}, &out));
  for (int64_t id : all) server_->gate().endTurn(id);
  EXPECT_EQ(order, (std::vector<int64_t>{t.kids["B"].session, t.kids["A"].session, t.kids["C"].session, t.root}));
  for (const auto& [name, k] : t.kids) {
    EXPECT_EQ(Activity(k.activity).State, "killed") << name;
    EXPECT_EQ(Session(k.session).EndedAt, 0) << name;
  }
  EXPECT_EQ(Session(t.root).EndedAt, 0);
}

TEST_F(TreeTest, CancellingAChildTellsItsParentAndNoOwnerInsideTheTree) {
  Tree t = MakeTree();
  std::vector<int64_t> woken;
  std::mutex mu;
  server_->drivers().SetWakeObserverForTest([&](int64_t id) {
    std::lock_guard<std::mutex> g(mu);
    woken.push_back(id);
  });
  json::Value out;
  Client& l = Listener();
  const Child a = t.kids["A"];
  ASSERT_TRUE(l.Call(Within(10s), "session.cancel", json::Value{{"session_id", a.session}}, &out));
  EXPECT_EQ(Activity(a.activity).State, "killed");
  EXPECT_EQ(Activity(t.kids["B"].activity).State, "killed");
  auto inbox = db::UndeliveredNotices(*db_, ctx_, t.root);
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].Kind, "killed");
  EXPECT_EQ((*inbox)[0].ActivityID, a.activity);
  EXPECT_EQ((*inbox)[0].Body, fmt::format("subagent {} killed by session cancel", a.session));
  // A, the owner of B, is stopped with it and hears nothing.
  auto own = db::UndeliveredNotices(*db_, ctx_, a.session);
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->empty());
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(woken, std::vector<int64_t>{t.root});
  }
  // Cancelled again, nothing live is killed and nobody is told twice.
  ASSERT_TRUE(l.Call(Within(10s), "session.cancel", json::Value{{"session_id", a.session}}, &out));
  inbox = db::UndeliveredNotices(*db_, ctx_, t.root);
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->size(), 1u);
  // The root has no owner: its cancel kills C and tells no one.
  ASSERT_TRUE(l.Call(Within(10s), "session.cancel", json::Value{{"session_id", t.root}}, &out));
  EXPECT_EQ(Activity(t.kids["C"].activity).State, "killed");
  inbox = db::UndeliveredNotices(*db_, ctx_, t.root);
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->size(), 1u);
}

TEST_F(TreeTest, EndingATreeEndsTheDeepestFirstAndEachSessionOnce) {
  StartHost();
  // The host's teardown of each shared workspace tells the order in which sessions end.
  std::vector<int64_t> order;
  std::mutex mu;
  for (auto& [method, handler] : toolhost::WorkspaceHandlers()) {
    if (method != "workspace.destroy") continue;
    host_->OnRequest(method, [&, h = handler](const Context& ctx, const json::Value& p) -> Result<json::Value> {
      {
        std::lock_guard<std::mutex> g(mu);
        order.push_back(p.value("session_id", int64_t{0}));
      }
      return h(ctx, p);
    });
  }
  // The root is a subagent too here, so it has a workspace of its own to tear down.
  const int64_t top = NewSession("free");
  Child root = NewChild(top, "shared", false, "");
  Child a = NewChild(root.session, "shared", false, "");
  Child c = NewChild(root.session, "shared", false, "");
  Child b = NewChild(a.session, "shared", false, "");
  // An ended child is not ended again, but its live descendants are.
  Child d = NewChild(root.session, "shared", false, "");
  Child e = NewChild(d.session, "shared", false, "");
  ASSERT_TRUE(db::EndSession(*db_, ctx_, d.session));
  const int64_t d_ended = Session(d.session).EndedAt;

  server_->trees().endSubagentSession(ctx_, root.session);
  EXPECT_EQ(order, (std::vector<int64_t>{b.session, a.session, c.session, e.session, root.session}));
  for (const Child& k : {root, a, b, c, e}) {
    EXPECT_GT(Session(k.session).EndedAt, 0);
    EXPECT_EQ(Activity(k.activity).State, "killed");
  }
  EXPECT_EQ(Session(d.session).EndedAt, d_ended);
  // Ending it again finds it ended and does nothing.
  server_->trees().endSubagentSession(ctx_, root.session);
  EXPECT_EQ(order.size(), 5u);
}

TEST_F(TreeTest, OneThreadEndsASessionWhileOthersLeaveItOrWaitForIt) {
  auto first = server_->trees().claimEndWatch(7);
  ASSERT_TRUE(first.claimed);
  auto second = server_->trees().claimEndWatch(7);
  EXPECT_FALSE(second.claimed);
  ASSERT_TRUE(second.holder);
  EXPECT_TRUE(server_->trees().claimEndWatch(8).claimed);  // claims are per session

  // A waiter whose context ends gives up; one without a deadline takes it once released.
  auto [short_ctx, cancel] = Context::WithTimeout(ctx_, 50ms);
  EXPECT_FALSE(server_->trees().claimEndWait(short_ctx, 7).claimed);
  cancel();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto c = server_->trees().claimEndWait(ctx_, 7);
    got = c.claimed;
    if (c.claimed) c.release();
  });
  EXPECT_FALSE(second.holder->Fired());
  first.release();
  first.release();  // a second release changes nothing
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(second.holder->Fired());
  EXPECT_TRUE(server_->trees().claimEndWatch(7).claimed);

  // While one thread holds a session's claim, a non-waiting end leaves the session alone.
  const int64_t owner = NewSession("free");
  Child k = NewChild(owner, "shared", false, "");
  auto held = server_->trees().claimEndWatch(k.session);
  ASSERT_TRUE(held.claimed);
  server_->trees().endSubagentSession(ctx_, k.session);
  EXPECT_EQ(Session(k.session).EndedAt, 0);
  held.release();
}

TEST_F(TreeTest, ADescendantWithWorkInItsTreeOrAnUnreachableHostEndsAndKeepsItsTree) {
  StartHost();
  const int64_t top = NewSession("free");
  Child dirty = NewChild(top, "worktree", true, "");
  Write(dirty.path + "/wip.txt", "unsaved");
  server_->trees().endDescendants(ctx_, top);
  EXPECT_GT(Session(dirty.session).EndedAt, 0);
  EXPECT_TRUE(Exists(dirty.path + "/wip.txt"));
  EXPECT_TRUE(Logged("ended session: tree left in place (recorded leak)"));
  EXPECT_TRUE(Logged("wip.txt"));

  host_->Close();
  ASSERT_TRUE(Eventually([&] { return !server_->hosts().Has("build"); }));
  Child away = NewChild(top, "worktree", false, "");
  server_->trees().endDescendants(ctx_, top);
  EXPECT_GT(Session(away.session).EndedAt, 0);
  EXPECT_TRUE(Logged("ended session: workspace state unreadable — tree left in place (recorded leak)"));
}

TEST_F(TreeTest, TheScanEndsEveryLiveSessionWhoseSubagentHasFinished) {
  StartHost();
  const int64_t top = NewSession("free");
  Child done = NewChild(top, "worktree", true, "");
  Child live = NewChild(top, "shared", false, "");
  ASSERT_TRUE(db::SetActivityState(*db_, ctx_, done.activity, "timed_out"));
  server_->trees().endFinishedSubagentSessions(ctx_);
  EXPECT_GT(Session(done.session).EndedAt, 0);
  EXPECT_FALSE(Exists(done.path));  // clean: torn down
  EXPECT_EQ(Session(live.session).EndedAt, 0);
}

// ---- deadlines met while waiting ----

// The assistant messages of a session: one per model call that answered.
int ModelAnswers(const std::vector<db::Message>& msgs) {
  int n = 0;
  for (const auto& m : msgs) n += m.Role == "assistant";
  return n;
}

TEST_F(SupervisionTest, AChildAskingItsParentAtItsDeadlineIsTimedOutWithNoModelCallAfter) {
  StartHost();
  const int64_t owner = NewSession("free");
  Child c = NewChild(owner, "shared", false, R"(TOOL:ask_parent:{"question":"which branch?"})");
  // Two seconds, well before the supervisor's first pass (15 s in).
  ASSERT_TRUE(db::ExtendActivityDeadline(*db_, ctx_, c.activity, NowMs() + 2000));
  server_->drivers().wake(c.session);
  ASSERT_TRUE(Eventually([&] { return !db::IsActivityLive(Activity(c.activity).State); }, 12s));
  EXPECT_EQ(Activity(c.activity).State, "timed_out");
  ASSERT_TRUE(DriversGone());
  EXPECT_EQ(ModelAnswers(Messages(c.session)), 1) << "the call that asked, and none after the deadline";
  ASSERT_TRUE(Eventually([&] { return Count(owner, "user", "notice (timed_out)") == 1; }, 10s));
  EXPECT_EQ(Count(owner, "user", fmt::format("subagent {} timed out (deadline reached)", c.session)), 1);
  EXPECT_EQ(Count(owner, "user", "notice (finished)"), 0);
}

// The owner's notices (delivered into its transcript or still waiting) whose body holds part.
int OwnerHeard(db::DB& store, int64_t owner, const std::string& part) {
  int64_t n = -1;
  EXPECT_TRUE(store.QueryRow(Context::Background(),
                             "SELECT COUNT(*) FROM notices WHERE session_id = ? AND instr(body, ?) > 0", owner, part)
                  .Scan({&n}));
  return static_cast<int>(n);
}

// A child blocked in ask_parent waits until the deadline its activity has now: one the parent
// lengthens while it waits is not cut at the old deadline, one it shortens ends the child at the
// new one; either way the child ends timed out within a second of that deadline, its owner is told
// once, and no model call follows. A reply sent after the end is refused.
TEST_F(SupervisionTest, AChildInAskParentEndsAtItsDeadlineAsItIsNow) {
  StartHost();
  struct Case {
    std::string name;
    int64_t first_ms;  // the deadline it starts with, from its start
    int64_t moved_ms;  // the deadline the parent gives it once it asks, from then
  };
  const std::vector<Case> cases = {
      {"lengthened", 2000, 3500},
      {"shortened", 60000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t owner = NewSession("free");
    Child ch = NewChild(owner, "shared", false, R"(TOOL:ask_parent:{"question":"which branch?"})");
    const int64_t first = NowMs() + c.first_ms;
    ASSERT_TRUE(db::ExtendActivityDeadline(*db_, ctx_, ch.activity, first));
    server_->drivers().wake(ch.session);
    ASSERT_TRUE(Eventually([&] { return OwnerHeard(*db_, owner, "asks: which branch?") == 1; }, 10s));
    const int64_t moved = NowMs() + c.moved_ms;
    ASSERT_TRUE(db::ExtendActivityDeadline(*db_, ctx_, ch.activity, moved));
    ASSERT_TRUE(Eventually([&] { return !db::IsActivityLive(Activity(ch.activity).State); }, 20s));
    const db::Activity a = Activity(ch.activity);
    EXPECT_EQ(a.State, "timed_out");
    ASSERT_TRUE(a.FinishedAt.has_value());
    EXPECT_GE(*a.FinishedAt, moved);
    EXPECT_LT(*a.FinishedAt - moved, 1000) << "ended " << *a.FinishedAt - moved << "ms after its deadline";
    ASSERT_TRUE(DriversGone());
    EXPECT_EQ(ModelAnswers(Messages(ch.session)), 1) << "the call that asked, and none after";
    ASSERT_TRUE(Eventually([&] { return OwnerHeard(*db_, owner, "timed out (deadline reached)") == 1; }, 10s));
    EXPECT_EQ(OwnerHeard(*db_, owner, "finished"), 0);
    // Its transcript says it ended at its deadline, not that /retry resumes it.
    EXPECT_EQ(Count(ch.session, "error", std::string(kTurnDeadlineText)), 1);
    EXPECT_EQ(Count(ch.session, "error", "/retry"), 0);
    auto sent = agent::subagentDispatch(*svc_, ctx_, owner, nullptr,
                                        fmt::format(R"({{"verb":"send","id":{},"text":"main"}})", ch.session));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "subagent is not live (state timed_out)");
  }
}

// A child past its deadline that the supervisor's pass has not ended yet takes no more text: a
// send ends it timed out (its owner told once) and is refused as such.
TEST_F(SupervisionTest, ASendPastAChildsDeadlineIsRefusedAndEndsIt) {
  const int64_t owner = NewSession("free");
  Child ch = NewChild(owner, "shared", false, "");
  ASSERT_TRUE(db::ExtendActivityDeadline(*db_, ctx_, ch.activity, NowMs() - 3000));
  auto sent = agent::subagentDispatch(*svc_, ctx_, owner, nullptr,
                                      fmt::format(R"({{"verb":"send","id":{},"text":"main"}})", ch.session));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(),
            fmt::format("subagent {} reached its deadline 3s ago and is timed out: it reads nothing more, this text "
                        "included (extend a child before its deadline to keep it going)",
                        ch.session));
  EXPECT_EQ(Activity(ch.activity).State, "timed_out");
  EXPECT_EQ(OwnerHeard(*db_, owner, "timed out (deadline reached)"), 1);
  auto steer = db::UndeliveredNotices(*db_, ctx_, ch.session);
  ASSERT_TRUE(steer);
  EXPECT_TRUE(steer->empty()) << "the text was left for it";
}

// A session cancel and the deadline of the same child, at once: the child ends one way, and its
// owner is told once, in the words of that end.
TEST_F(SupervisionTest, ACancelRacingADeadlineEndsTheChildOnceWithOneNotice) {
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const int64_t owner = NewSession("free");
    Child ch = NewChild(owner, "shared", false, "");
    ASSERT_TRUE(db::ExtendActivityDeadline(*db_, ctx_, ch.activity, NowMs() - 1));
    std::atomic<bool> go{false};
    std::thread deadline([&] {
      while (!go.load()) {
      }
      (void)server_->supervisor().timeOutAtDeadline(ctx_, ch.session);
    });
    std::thread cancel([&] {
      while (!go.load()) {
      }
      server_->trees().cancelSessionTree(ctx_, ch.session);
    });
    go.store(true);
    deadline.join();
    cancel.join();
    const std::string state = Activity(ch.activity).State;
    ASSERT_TRUE(state == "timed_out" || state == "killed") << state;
    // Every notice of the activity, delivered or not.
    auto told = [&](const std::string& kind) {
      int64_t n = -1;
      EXPECT_TRUE(db_->QueryRow(ctx_, "SELECT COUNT(*) FROM notices WHERE session_id = ? AND activity_id = ? AND kind = ?",
                                owner, ch.activity, kind)
                      .Scan({&n}));
      return static_cast<int>(n);
    };
    const int timed_out = told("timed_out");
    const int killed = told("killed");
    EXPECT_EQ(timed_out + killed, 1) << "told it timed out " << timed_out << " times and killed " << killed
                                     << " times; it ended " << state;
    EXPECT_EQ(state == "timed_out" ? timed_out : killed, 1) << state;
  }
}

// A job host whose job runs on and on: keep_watching reads its vitals.
class RunningJobHost : public agent::JobHost {
 public:
  Status JobCloseStdin(const Context&, int64_t, int64_t) override { return Ok(); }
  Result<jobs::GrepResult> JobGrep(const Context&, int64_t, int64_t, const std::string&, const std::string&, int, int,
                                   int) override {
    return jobs::GrepResult{};
  }
  Result<std::string> JobHostName(const Context&, int64_t) override { return std::string("build"); }
  Result<jobs::InputResult> JobInput(const Context&, int64_t, int64_t, const std::string&, int64_t) override {
    return Fail(Error("no input here"));
  }
  Result<jobs::KillResult> JobKill(const Context&, int64_t, int64_t, std::chrono::milliseconds,
                                   const std::string&) override {
    return Fail(Error("no kill here"));
  }
  Result<jobs::Window> JobOutput(const Context&, int64_t, int64_t, const std::string&, int64_t, int64_t) override {
    return jobs::Window{};
  }
  Result<std::vector<jobs::Proc>> JobPS(const Context&, int64_t, int64_t) override {
    return std::vector<jobs::Proc>{};
  }
  Result<std::pair<bool, std::vector<int>>> JobSignal(const Context&, int64_t, int64_t, const std::string&,
                                                      bool) override {
    return Fail(Error("no signal here"));
  }
  Result<jobs::Status> JobStart(const Context&, int64_t, const jobs::Spec&) override {
    return Fail(Error("no start here"));
  }
  Result<jobs::Vitals> JobVitals(const Context&, int64_t, int64_t) override {
    jobs::Vitals v;
    v.status.state = "running";
    v.status.started_at = NowMs();
    v.status.last_output_at = NowMs();
    return v;
  }
};

// A watcher blocked in keep_watching ends at its own deadline as it is now: the one it started
// with, one its parent lengthened while it watched (not cut at the old one), or one its parent
// shortened; timed out within a second of it though its rounds are seconds apart, its owner told
// once, no model call after.
TEST_F(SupervisionTest, AWatcherAtItsDeadlineIsTimedOutWithNoModelCallAfter) {
  StartHost();
  AddProject("pinned", "shared", "build");
  auto model = db::ModelForAlias(*db_, ctx_, "main");
  ASSERT_TRUE(model) << model.error().message();
  ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "watcher", model->ID, ""));
  svc_->Jobs = std::make_shared<RunningJobHost>();
  const auto saved = agent::jobTiming();
  // The production pace of the watch: the wait between its rounds must not delay the end.
  agent::jobTiming().watch_poll = agent::jobPollTiming{}.watch_poll;
  struct Restore {
    agent::jobPollTiming saved;
    ~Restore() { agent::jobTiming() = saved; }
  } restore{saved};

  struct Case {
    std::string name;
    int64_t first_ms;  // its deadline, from its spawn
    int64_t moved_ms;  // the deadline its parent gives it once it watches, from then; 0: none
  };
  const std::vector<Case> cases = {
      {"its first deadline", 2000, 0},
      {"lengthened", 2000, 3500},
      {"shortened", 60000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t owner = NewSession("pinned");
    // The job's own deadline is an hour off; its watcher's is the case's.
    db::Job j;
    j.SessionID = owner;
    j.Host = "build";
    j.Workspace = base_;
    j.Command = "make test";
    j.Mode = "pipe";
    j.State = "starting";
    auto job = db::CreateJob(*db_, ctx_, j);
    ASSERT_TRUE(job) << job.error().message();
    db::Activity ja;
    ja.Kind = "job";
    ja.RefID = job->ID;
    ja.OwnerSession = owner;
    ja.State = "starting";
    ja.DeadlineAt = NowMs() + 3600000;
    ja.OriginalDurationMs = 3600000;
    ja.HeartbeatInterval = 360000;
    auto jact = db::CreateActivity(*db_, ctx_, ja);
    ASSERT_TRUE(jact) << jact.error().message();
    ASSERT_TRUE(db::SetJobActivity(*db_, ctx_, job->ID, jact->ID));
    ASSERT_TRUE(db::SetJobStarted(*db_, ctx_, job->ID, 4242, 4242, "/spool/x", 0));
    ASSERT_TRUE(db::SetJobActivityRunning(*db_, ctx_, jact->ID, job->ID));

    int64_t deadline = NowMs() + c.first_ms;
    auto w = agent::SpawnWatcher(*svc_, ctx_, owner, job->ID, false, deadline);
    ASSERT_TRUE(w) << w.error().message();
    auto wact = db::ActivityBySession(*db_, ctx_, w->ID);
    ASSERT_TRUE(wact) << wact.error().message();
    AddMessage(w->ID, "user", fmt::format(R"(TOOL:keep_watching:{{"id":{},"until":{{"max_wait":600}}}})", job->ID));
    server_->drivers().wake(w->ID);
    if (c.moved_ms > 0) {
      // It watches: the call that started the watch has been answered by the model.
      ASSERT_TRUE(Eventually([&] { return ModelAnswers(Messages(w->ID)) == 1; }, 10s));
      deadline = NowMs() + c.moved_ms;
      ASSERT_TRUE(db::ExtendActivityDeadline(*db_, ctx_, wact->ID, deadline));
    }
    ASSERT_TRUE(Eventually([&] { return !db::IsActivityLive(Activity(wact->ID).State); }, 20s))
        << Activity(wact->ID).State;
    const db::Activity a = Activity(wact->ID);
    EXPECT_EQ(a.State, "timed_out");
    ASSERT_TRUE(a.FinishedAt.has_value());
    EXPECT_GE(*a.FinishedAt, deadline);
    EXPECT_LT(*a.FinishedAt - deadline, 1000) << "ended " << *a.FinishedAt - deadline << "ms after its deadline";
    ASSERT_TRUE(DriversGone());
    EXPECT_EQ(ModelAnswers(Messages(w->ID)), 1) << "the call that watched, and none after the deadline";
    ASSERT_TRUE(Eventually(
        [&] { return OwnerHeard(*db_, owner, fmt::format("subagent {} timed out (deadline reached)", w->ID)) == 1; },
        10s));
    EXPECT_EQ(OwnerHeard(*db_, owner, "the job it was watching"), 0) << "no finished notice";
  }
}

// ---- shutdown ----

TEST_F(SupervisionTest, AShutdownEndsADrivenTurnWithoutStoringOrFailingAnything) {
  StartHost();
  mock_->delay = 200ms;
  const int64_t owner = NewSession("free");
  Child c = NewChild(owner, "shared", false, "a long answer with many words to echo slowly");
  server_->drivers().wake(c.session);
  ASSERT_TRUE(Eventually([&] { return server_->gate().turnInFlight(c.session); }, 10s));
  server_->Shutdown();
  EXPECT_EQ(server_->drivers().DriverThreadsForTest(), 0u);
  EXPECT_EQ(Count(c.session, "error", ""), 0);
  EXPECT_EQ(Activity(c.activity).State, "running");
  EXPECT_EQ(Session(c.session).EndedAt, 0);
  auto inbox = db::UndeliveredNotices(*db_, ctx_, owner);
  ASSERT_TRUE(inbox);
  EXPECT_TRUE(inbox->empty());
}

}  // namespace
}  // namespace kiv::rpc
