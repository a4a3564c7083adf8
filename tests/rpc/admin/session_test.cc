// Creating, attaching and ending sessions over the wire: real clients over TLS on loopback, a real
// store file and real git repositories in a temp dir, with tool hosts that answer the host-side
// requests from this machine.
#include <gtest/gtest.h>

#include <atomic>

#include "agent/service.h"
#include "db/config/aliases.h"
#include "db/config/costs.h"
#include "db/config/models.h"
#include "db/config/prompts.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "db/transcript/toolcalls.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "rpc/admin/dispatch_session.h"
#include "rpc_fixture.h"
#include "toolhost/workspace/clientprotocol.h"
#include "toolhost/git_fixture.h"

namespace kiv::rpc {
namespace {

// Sends the session.* requests from real clients to a server and then checks the store, the
// worktrees on disk and the running turns. The git fixture supplies an origin and a checkout at
// base_; the server works on the store opened beside them. One client plays the caller and
// another, when a test starts it, the tool host "build". Both also answer requests that the server
// sends back while it handles a create or an end. Call is for requests that may succeed, Refusal
// for those that must fail, and AddProject has to come before any create that names the project.
class SessionTest : public toolhost::GitFixture {
 protected:
  // The order follows the dependencies: the temp dir and the checkout come from the git fixture,
  // the service takes the store, and the server takes store, service and sink. ServeOnLoopback
  // fills in url_, so no client can be dialled before it has run.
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
  }
  // Tests dial only the peers they need, and SetUp may have stopped early, hence the null checks.
  // Clients close before the server shuts down, and the git fixture goes last because it was set
  // up first.
  void TearDown() override {
    if (client_) client_->Close();
    if (host_) host_->Close();
    if (server_) server_->Shutdown();
    GitFixture::TearDown();
  }
  // A connection that answers the host-side requests, as every dialled peer does.
  std::unique_ptr<Client> DialPeer() {
    auto c = Client::Dial(Within(5s), url_, kToken, Ident().fp);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    // The handlers are in place before the client is handed out, so a request the server sends
    // back during the very first call finds them.
    toolhost::RegisterWorkspaceHandlers(**c);
    return std::move(*c);
  }
  // The headless tool host "build".
  void StartHost() {
    host_ = DialPeer();
    ASSERT_TRUE(host_);
    json::Value out;
    // Makes the connection known under the name "build", the name that AddProject takes as its
    // host; a create for such a project fails until this has run. The hostname "box" later appears
    // as the session's workspace_hostname.
    auto st = host_->Call(Within(5s), "toolhost.register",
                          json::Value{{"name", "build"}, {"hostname", "box"}, {"username", "ann"}, {"pid", 7}}, &out);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Dials at the first use and then keeps to one connection, so an attachment made by one request
  // still belongs to the same peer at the next.
  Client& Caller() {
    if (!client_) client_ = DialPeer();
    return *client_;
  }
  Result<json::Value> Call(Client& c, const std::string& method, json::Value params) {
    json::Value out;
    // The time limit turns a request that is stuck waiting, for instance on a host that does not
    // answer, into a failed call and not a hung test.
    auto st = c.Call(Within(20s), method, std::move(params), &out);
    if (!st) return Fail(st.error());
    return out;
  }
  // The text of a refused request, after the failure code every refusal of these methods carries.
  std::string Refusal(Client& c, const std::string& method, std::optional<json::Value> params) {
    json::Value out;
    auto st = c.Call(Within(20s), method, std::move(params), &out);
    EXPECT_FALSE(st) << method << " answered " << out.dump();
    if (st) return "";
    const std::string text = st.error().message();
    constexpr std::string_view kCode = "rpc -32000: ";
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    // The code is then cut off: "rpc -32000: session 999 not found" gives "session 999 not found",
    // which lets the tests compare exact texts.
    EXPECT_EQ(text.rfind(kCode, 0), 0u) << text;
    return text.starts_with(kCode) ? text.substr(kCode.size()) : text;
  }
  // Stores the project and reads it back by name, so the caller gets its id and the values it
  // inherits. With host and purpose left empty, "web/a" comes back with those of "web". All these
  // projects share the one checkout at base_.
  db::Project AddProject(const std::string& name, const std::string& strategy, const std::string& host,
                         const std::string& purpose = "", const std::string& setup = "") {
    db::Project p;
    p.Name = name;
    p.Base = base_;
    p.Host = host;
    p.Strategy = strategy;
    p.Purpose = purpose;
    p.SetupCmd = setup;
    p.DefaultBranch = "main";
    auto r = db::AddProject(*db_, ctx_, p);
    EXPECT_TRUE(r) << r.error().message();
    auto resolved = db::ProjectByName(*db_, ctx_, name);
    EXPECT_TRUE(resolved) << resolved.error().message();
    return resolved ? *resolved : p;
  }
  void AddPurpose(const std::string& name, const std::string& write) {
    db::Purpose p;
    p.Name = name;
    p.Write = write;
    ASSERT_TRUE(db::AddPurpose(*db_, ctx_, p));
  }
  // The title "t" tells sessions made by a request from the "marker" rows that NextSessionID adds.
  // The empty fourth value means that there is no session to copy from.
  json::Value Create(const std::string& project) {
    return SessionCreateParams{"t", project, tmp_.path(), std::nullopt, false}.ToJSON();
  }
  std::vector<db::Session> Sessions() {
    auto all = db::ListSessions(*db_, ctx_);
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : std::vector<db::Session>{};
  }
  // The id the next session row takes (none is deleted before it).
  int64_t NextSessionID() {
    auto p = db::ProjectByName(*db_, ctx_, "local");
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return 0;
    // The id is found by using one up: if the marker row gets 7, the next session gets 8. Call
    // this right before the create it predicts, since a session made in between would take the
    // number. The marker row stays in the store.
    auto s = db::CreateSession(*db_, ctx_, "marker", p->ID, "");
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->ID + 1 : 0;
  }
  // The host's workspace.status, answering like the real one but naming no baseline and no
  // default branch (as for a checkout whose origin names none).
  void HostWithoutBaselines(Client& c) {
    // Wraps the real handler and registers it again under the same method, so the client's host
    // must already be connected. A purpose that writes to a branch is then refused at the bind,
    // which gives the tests a create that fails after its worktree was made.
    for (auto& [method, handler] : toolhost::WorkspaceHandlers()) {
      if (method != "workspace.status") continue;
      // The handler is copied into the closure because the loop variable is gone by the time a
      // request arrives.
      c.OnRequest(method, [h = handler](const Context& ctx, const json::Value& params) -> Result<json::Value> {
        auto r = h(ctx, params);
        if (r && r->is_object()) {
          r->erase("baseline");
          r->erase("default_branch");
        }
        return r;
      });
    }
  }
  // The job is already in the state "exited", so there is nothing to stop and just its spool to
  // reap. An empty host means that no tool host is asked to remove the spool; a named one is sent
  // job.remove.
  int64_t AddJob(int64_t session, const std::string& host) {
    db::Job j;
    j.SessionID = session;
    j.Host = host;
    j.Command = "sleep 1";
    j.State = "exited";
    j.Spool = "/spool/" + std::to_string(session);
    auto r = db::CreateJob(*db_, ctx_, j);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->ID : 0;
  }
  bool JobExists(int64_t id) { return db::GetJob(*db_, ctx_, id).has_value(); }
  db::Session Get(int64_t id) {
    auto s = db::GetSession(*db_, ctx_, id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : db::Session{};
  }

  Context ctx_ = Context::Background();
  // Members are destroyed in the reverse of this order: the clients first, then the server, then
  // the service, and the store last. The server holds plain pointers to the service and the store,
  // so both must be declared before it.
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<agent::Service> svc_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> host_;
  std::unique_ptr<Client> client_;
  std::string url_;
};

TEST_F(SessionTest, CreateBindsAWorktreeOnTheNamedHostAndAnswersTheStoredRow) {
  StartHost();
  AddProject("app", "worktree", "build");
  auto s = Call(Caller(), "session.create", Create("app"));
  ASSERT_TRUE(s) << s.error().message();
  const int64_t id = (*s)["id"];
  // The directory is named after the session, so session 7 gets <base>/.kiv/wt/s7. Several tests
  // below use this rule to know the path before the create runs.
  const std::string path = fmt::format("{}/.kiv/wt/s{}", base_, id);
  EXPECT_EQ((*s)["project_name"], "app");
  EXPECT_EQ((*s)["title"], "t");
  EXPECT_EQ((*s)["workspace_path"], path);
  EXPECT_EQ((*s)["workspace_strategy"], "worktree");
  EXPECT_EQ((*s)["workspace_host"], "build");
  EXPECT_EQ((*s)["workspace_hostname"], "box");
  EXPECT_TRUE(Exists(path + "/README"));
}

// The same request is sent twice, with no project named. As long as the user has added no project
// it lands in __setup__; once one exists it goes to local, and not to the project that was just
// added.
TEST_F(SessionTest, CreateWithoutAProjectSetsUpFirstThenUsesLocal) {
  auto first = Call(Caller(), "session.create", json::Value{{"cwd", tmp_.path()}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)["project_name"], "__setup__");
  AddProject("mine", "shared", "caller");
  auto second = Call(Caller(), "session.create", json::Value{{"cwd", tmp_.path()}});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)["project_name"], "local");
}

// The server has to ask this client for the worktree while the client is still waiting for its own
// create to be answered. A client that did not serve requests during a pending call would run into
// the time limit.
TEST_F(SessionTest, TheCallerServesTheWorktreeWhileItsOwnCreateWaits) {
  AddProject("mine", "worktree", "caller");
  std::atomic<int> served{0};
  Client& c = Caller();
  for (auto& [method, handler] : toolhost::WorkspaceHandlers()) {
    if (method != "workspace.create") continue;
    // Replaces the real handler with one that counts and then passes the request on, so the
    // worktree is still made. The counter is atomic because the handler may run on another thread
    // than the test.
    c.OnRequest(method, [&served, h = handler](const Context& ctx, const json::Value& params) {
      ++served;
      return h(ctx, params);
    });
  }
  auto s = Call(c, "session.create", Create("mine"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(served.load(), 1);
  EXPECT_TRUE(Exists((*s)["workspace_path"].get<std::string>() + "/README"));
  EXPECT_EQ((*s)["workspace_host"], "caller");
}

TEST_F(SessionTest, RefusedCreatesLeaveNoRow) {
  // No peer registers as "nohost", so the first row fails at the bind. The other rows name an
  // unknown project or seed and get messages about those; the seed row uses this same project, so
  // the seed is looked up before the host is asked for.
  AddProject("app", "worktree", "nohost");
  struct Case {
    std::string name;
    json::Value params;
    std::string text;  // a prefix, and what the rest must hold
    // The first message has the session's id in its middle, which the test does not know, so it is
    // checked as a prefix and a fragment. An empty fragment is found in any string, so the other
    // rows rest on the prefix alone.
    std::string holds;
  } cases[] = {
      {"unregistered host", Create("app"), "bind session ",
       " to project \"app\": project \"app\" requires tool host \"nohost\", but it is not registered — start it with "
       "'kiv-agent tool-host -name nohost' (or set the project's host to caller)"},
      {"unknown project", Create("ghost"), "project \"ghost\" not found; `project list` shows the ones that exist", ""},
      {"unknown seed", SessionCreateParams{"t", "app", "/", 999, false}.ToJSON(),
       "seed from session 999 not found; `session list` shows the ones that exist", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string r = Refusal(Caller(), "session.create", tc.params);
    EXPECT_EQ(r.rfind(tc.text, 0), 0u) << r;
    EXPECT_NE(r.find(tc.holds), std::string::npos) << r;
  }
  EXPECT_EQ(Refusal(Caller(), "session.create", std::nullopt), "missing parameter \"params\": session.create takes its parameters as a JSON object");
  // The first refusal names a session id, and yet no row is left behind for it.
  EXPECT_TRUE(Sessions().empty());
}

TEST_F(SessionTest, APromptOverTheModelsBudgetRefusesTheCreateBeforeAnyTreeIsMade) {
  StartHost();
  AddProject("app", "worktree", "build");
  auto prov = db::AddProvider(*db_, ctx_, "mock", "http://127.0.0.1:9/", "", "mock");
  ASSERT_TRUE(prov) << prov.error().message();
  svc_->SetProvider("mock", agent::ClientFor(*prov));
  auto model = db::AddModel(*db_, ctx_, prov->ID, "echo", "");
  ASSERT_TRUE(model) << model.error().message();
  // A budget of 1 against a system prompt of 1500 characters cannot hold, whatever else goes into
  // the prompt. Neither has an effect until the alias "main" leads to this model.
  ASSERT_TRUE(db::SetModelBudget(*db_, ctx_, prov->ID, "echo", 1));
  ASSERT_TRUE(db::SetSystemPrompt(*db_, ctx_, std::string(1500, 'b')));
  // No model behind the alias yet: nothing to hold the prompt against.
  auto unbound = Call(Caller(), "session.create", Create("app"));
  ASSERT_TRUE(unbound) << unbound.error().message();

  // Binding the alias is the one change between the create that passes and the one that is
  // refused, so the refusal comes from the budget of the model behind "main".
  ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "main", model->ID, ""));
  const int64_t id = NextSessionID();
  std::string refused = Refusal(Caller(), "session.create", Create("app"));
  EXPECT_EQ(refused.rfind(fmt::format("session create: session {}: assembled system prompt is", id), 0), 0u)
      << refused;
  // The host is connected and served the earlier create, so a missing tree means that the prompt
  // was checked before the host was asked to make one.
  EXPECT_FALSE(Exists(fmt::format("{}/.kiv/wt/s{}", base_, id)));
  EXPECT_FALSE(db::GetSession(*db_, ctx_, id));
}

TEST_F(SessionTest, ASeededCreateCopiesTheTranscript) {
  AddProject("mine", "shared", "caller");
  auto seed = Call(Caller(), "session.create", Create("mine"));
  ASSERT_TRUE(seed);
  for (int i = 0; i < 3; ++i) {
    db::NewMessage m;
    m.SessionID = (*seed)["id"];
    m.Role = "user";
    m.Content = "line " + std::to_string(i);
    ASSERT_TRUE(db::AddMessage(*db_, ctx_, m));
  }
  auto s = Call(Caller(), "session.create", SessionCreateParams{"t", "mine", tmp_.path(), (*seed)["id"], false}.ToJSON());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)["seed_from"], (*seed)["id"]);
  auto msgs = db::ListMessages(*db_, ctx_, (*s)["id"]);
  ASSERT_TRUE(msgs) << msgs.error().message();
  ASSERT_EQ(msgs->size(), 3u);
  EXPECT_EQ(msgs->back().Content, "line 2");
}

// A failed create takes away the worktree it made, never one that stood there before it.
TEST_F(SessionTest, AFailedCreateDestroysOnlyTheTreeItMade) {
  StartHost();
  // Needs host_, so StartHost comes first. The purpose "ship" writes at the level "branch", and
  // without a baseline from the host the bind is refused once the worktree is there.
  HostWithoutBaselines(*host_);
  AddPurpose("ship", "branch");
  AddProject("app", "worktree", "build", "ship");

  int64_t id = NextSessionID();
  std::string path = fmt::format("{}/.kiv/wt/s{}", base_, id);
  std::string refused = Refusal(Caller(), "session.create", Create("app"));
  EXPECT_EQ(refused.rfind(fmt::format("bind session {} to project \"app\": session {} is bound to purpose \"ship\" "
                                      "(write level `branch`)",
                                      id, id),
                          0),
            0u)
      << refused;
  EXPECT_FALSE(Exists(path));

  // A tree already at the path (left by an earlier store, say) stays.
  id = NextSessionID();
  path = fmt::format("{}/.kiv/wt/s{}", base_, id);
  auto p = db::ProjectByName(*db_, ctx_, "app");
  // Builds the tree at the very path the next session will use. The create that follows fails for
  // the same reason as the first, but finds the tree in place and so has no claim to remove it.
  ASSERT_TRUE(server_->workspaces().createWorkspaceOnHost(ctx_, "build", "", "", *p, path));
  EXPECT_FALSE(Call(Caller(), "session.create", Create("app")));
  EXPECT_TRUE(Exists(path + "/README"));

  // Rows made by a create would have the title "t". Finding just markers shows that neither of the
  // two failed creates left one.
  for (const auto& s : Sessions()) EXPECT_EQ(s.Title, "marker");
}

TEST_F(SessionTest, ATreeTheSetUpLeftDirtyIsLoggedAsALeak) {
  StartHost();
  HostWithoutBaselines(*host_);
  AddPurpose("ship", "branch");
  // The set-up command leaves an untracked file in the new worktree. When the create then fails,
  // removing the tree is refused because of that file, which is how the test reaches the path
  // where a tree stays behind.
  AddProject("app", "worktree", "build", "ship", "echo x > junk.txt");
  const int64_t id = NextSessionID();
  const std::string path = fmt::format("{}/.kiv/wt/s{}", base_, id);
  EXPECT_FALSE(Call(Caller(), "session.create", Create("app")));
  EXPECT_TRUE(Exists(path + "/junk.txt"));  // set-up output is work the server does not throw away
  const std::string log = sink_->Text();
  auto at = log.find("session create: workspace left in place (destroy failed — recorded leak)");
  ASSERT_NE(at, std::string::npos) << log;
  // Searches from the position of the message onwards, so that a path logged by some earlier entry
  // does not count.
  EXPECT_NE(log.find(path, at), std::string::npos) << log;
  // The row is removed although the tree could not be, so the log entry is what remains to tell of
  // the tree.
  EXPECT_FALSE(db::GetSession(*db_, ctx_, id));
}

TEST_F(SessionTest, AttachRecordsTheConnectionAndSaysWhetherATurnRuns) {
  AddProject("mine", "shared", "caller");
  auto a = Call(Caller(), "session.create", Create("mine"));
  auto b = Call(Caller(), "session.create", Create("mine"));
  ASSERT_TRUE(a && b);
  const int64_t ida = (*a)["id"], idb = (*b)["id"];

  auto first = Call(Caller(), "session.attach", SessionAttachParams{ida}.ToJSON());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->dump(), fmt::format(R"({{"session_id":{},"turn_in_flight":false}})", ida));
  // Checked on the server's side as well, since the answer itself says nothing about who is
  // attached.
  EXPECT_TRUE(server_->attachments().HasAttachedClient(ida));
  const db::Session sa = Get(ida);
  EXPECT_TRUE(server_->workspaces().sessionHostUp(ctx_, &sa));

  auto [turn, cancel] = Context::WithCancel(Context::Background());
  // A turn exists for the gate as soon as it is registered, without any model behind it. That is
  // enough for the attach to answer turn_in_flight as true.
  server_->gate().beginTurn(idb, cancel);
  auto second = Call(Caller(), "session.attach", SessionAttachParams{idb}.ToJSON());
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)["turn_in_flight"].get<bool>());
  EXPECT_FALSE(server_->attachments().HasAttachedClient(ida));  // moved off the first
  server_->gate().endTurn(idb);

  EXPECT_EQ(Refusal(Caller(), "session.attach", SessionAttachParams{999}.ToJSON()),
            "session 999 not found; `session list` shows the ones that exist");
  // The attachment ends with its connection.
  client_->Close();
  // With the pointer reset, TearDown has no client left to close. The server notices the lost
  // connection in its own time, so the check polls for the detachment.
  client_.reset();
  EXPECT_TRUE(Eventually([&] { return !server_->attachments().HasAttachedClient(idb); }));
}

// Builds a tree of sessions with a running turn, an activity and two jobs, ends the topmost one
// and checks that the end reached all of them. The worktree has no changes, so no force is needed.
TEST_F(SessionTest, EndStopsTheTreeReapsSpoolsAndRemovesACleanWorktree) {
  StartHost();
  std::atomic<int> removed{0};
  // Stands in for the host's removal of a spool and counts the requests; there is no spool on disk
  // in this test.
  host_->OnRequest("job.remove", [&](const Context&, const json::Value& params) -> Result<json::Value> {
    EXPECT_TRUE(params.contains("job_id"));
    ++removed;
    return json::Value{{"removed", true}};
  });
  db::Project p = AddProject("app", "worktree", "build");
  auto s = Call(Caller(), "session.create", Create("app"));
  ASSERT_TRUE(s) << s.error().message();
  const int64_t id = (*s)["id"];
  const std::string path = (*s)["workspace_path"];

  // A live child with a live subagent activity and a running turn, and a grandchild below it.
  auto child = db::CreateSession(*db_, ctx_, "child", p.ID, "");
  auto grandchild = db::CreateSession(*db_, ctx_, "grandchild", p.ID, "");
  ASSERT_TRUE(child && grandchild);
  // Links the rows into a chain: the child's parent is the session being ended, and the
  // grandchild's parent is the child. The end must follow the chain and not stop at the direct
  // children.
  ASSERT_TRUE(db::SetSessionSubagent(*db_, ctx_, child->ID, id, "main", 1, "build", "", "", "", 0));
  ASSERT_TRUE(db::SetSessionSubagent(*db_, ctx_, grandchild->ID, child->ID, "main", 2, "build", "", "", "", 0));
  db::Activity act;
  act.Kind = "subagent";
  // The activity belongs to the parent and refers to the child, so it can be looked up by the
  // child's id after the end.
  act.RefID = child->ID;
  act.OwnerSession = id;
  act.State = "running";
  auto a = db::CreateActivity(*db_, ctx_, act);
  ASSERT_TRUE(a) << a.error().message();
  auto [turn, cancel] = Context::WithCancel(Context::Background());
  server_->gate().beginTurn(child->ID, cancel);

  const int64_t local_job = AddJob(id, "");
  const int64_t host_job = AddJob(id, "build");
  auto ended = Call(Caller(), "session.end", SessionEndParams{id, false}.ToJSON());
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->dump(), fmt::format(R"({{"session_id":{}}})", id));

  EXPECT_FALSE(Exists(path));
  EXPECT_GT(Get(id).EndedAt, 0);
  EXPECT_GT(Get(child->ID).EndedAt, 0);
  EXPECT_GT(Get(grandchild->ID).EndedAt, 0);
  EXPECT_TRUE(turn.Done());
  EXPECT_EQ(db::ActivityBySession(*db_, ctx_, child->ID)->State, "killed");
  EXPECT_FALSE(JobExists(local_job));
  EXPECT_FALSE(JobExists(host_job));
  // Two jobs were reaped, but one request reached the host: the job without a host was dealt with
  // by the server alone.
  EXPECT_EQ(removed.load(), 1);
  // No real turn is running that would report its own end, so the test does it.
  server_->gate().endTurn(child->ID);

  EXPECT_EQ(Refusal(Caller(), "session.end", SessionEndParams{id, false}.ToJSON()),
            fmt::format("session {} has already ended — it is unrunnable and its transcript stays; `session rm {}` "
                        "deletes it if you want the row gone",
                        id, id));
}

// Takes one worktree through both reasons for a refusal. Untracked files block the end first; once
// they are committed the tree has no changes, but the commit exists nowhere else and blocks it
// too. Force then discards the commit along with the tree.
TEST_F(SessionTest, EndRefusalsLeaveEverythingInPlace) {
  StartHost();
  AddProject("app", "worktree", "build");
  auto s = Call(Caller(), "session.create", Create("app"));
  ASSERT_TRUE(s) << s.error().message();
  const int64_t id = (*s)["id"];
  const std::string path = (*s)["workspace_path"];
  const int64_t job = AddJob(id, "");

  Write(path + "/a.txt", "1");
  Write(path + "/b.txt", "2");
  std::string dirty = Refusal(Caller(), "session.end", SessionEndParams{id, false}.ToJSON());
  EXPECT_EQ(dirty, fmt::format("session {} cannot end: the workspace holds uncommitted or untracked work:\n"
                               "  ?? a.txt\n  ?? b.txt\nend with --force to discard it",
                               id));
  Sh(path, "git add a.txt b.txt && git commit -qm wip");
  std::string ahead = Refusal(Caller(), "session.end", SessionEndParams{id, false}.ToJSON());
  // The branch name sits between the two fragments, so the message is checked in two parts.
  EXPECT_NE(ahead.find(fmt::format("session {} cannot end: branch ", id)), std::string::npos) << ahead;
  EXPECT_NE(ahead.find(" holds commits no remote ref reaches; push them first (or end with --force to discard them)"),
            std::string::npos)
      << ahead;
  // Read after both refusals: the file, the job and the live row show that neither attempt did
  // part of the work.
  EXPECT_TRUE(Exists(path + "/a.txt"));
  EXPECT_TRUE(JobExists(job));
  EXPECT_EQ(Get(id).EndedAt, 0);

  auto forced = Call(Caller(), "session.end", SessionEndParams{id, true}.ToJSON());
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(JobExists(job));
}

// An end that leaves part of the workspace behind (a branch git will not delete: its commits are
// pushed but merged nowhere) says so in its answer, not only in the server's log.
TEST_F(SessionTest, EndSaysWhatOfTheWorkspaceStayed) {
  StartHost();
  AddProject("app", "worktree", "build");
  auto s = Call(Caller(), "session.create", Create("app"));
  ASSERT_TRUE(s) << s.error().message();
  const int64_t id = (*s)["id"];
  const std::string path = (*s)["workspace_path"];
  Write(path + "/a.txt", "1");
  // Pushing under another name makes the commit reachable from a remote ref, so the unforced end
  // is allowed. It is not part of main, however, so git will not delete the local branch without
  // force, and that branch is what stays.
  Sh(path, "git add a.txt && git commit -qm wip && git push -q origin HEAD:refs/heads/kept-work");

  auto ended = Call(Caller(), "session.end", SessionEndParams{id, false}.ToJSON());
  ASSERT_TRUE(ended) << ended.error().message();
  // The member appears when something stayed behind; the answer to a complete end is just
  // {"session_id":N}, as an earlier test pins.
  ASSERT_TRUE(ended->contains("left")) << ended->dump();
  const std::string left = (*ended)["left"];
  EXPECT_NE(left.find(fmt::format("workspace \"{}\" not fully removed: ", path)), std::string::npos) << left;
  EXPECT_NE(left.find(" kept (unmerged work?"), std::string::npos) << left;
  // A leftover branch does not keep the session alive: the row is marked as ended all the same.
  EXPECT_GT(Get(id).EndedAt, 0);
}

// A turn still running at the first look leaves work behind as it is stopped: the second look
// refuses the end before any job spool or tree is touched.
TEST_F(SessionTest, EndLooksAgainAfterStoppingTheTurnBeforeReapingAnything) {
  StartHost();
  AddProject("app", "worktree", "build");
  auto s = Call(Caller(), "session.create", Create("app"));
  ASSERT_TRUE(s) << s.error().message();
  const int64_t id = (*s)["id"];
  const std::string path = (*s)["workspace_path"];
  const int64_t job = AddJob(id, "");
  // The cancel function writes the file itself, which places the new work exactly between the
  // first look, when the tree had no changes, and the second. It captures path by reference, so
  // the turn is ended before the test returns.
  server_->gate().beginTurn(id, CancelFunc([&] { Write(path + "/half-written.txt", "x"); }));

  std::string refused = Refusal(Caller(), "session.end", SessionEndParams{id, false}.ToJSON());
  EXPECT_NE(refused.find("cannot end: the workspace holds uncommitted or untracked work"), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("half-written.txt"), std::string::npos) << refused;
  // The job's row is still there, so the second look comes before the reaping.
  EXPECT_TRUE(JobExists(job));
  EXPECT_TRUE(Exists(path + "/README"));
  EXPECT_EQ(Get(id).EndedAt, 0);
  server_->gate().endTurn(id);
}

TEST_F(SessionTest, EndRefusesSubagentsAndUnknownSessions) {
  AddProject("mine", "shared", "caller");
  auto parent = Call(Caller(), "session.create", Create("mine"));
  auto child = Call(Caller(), "session.create", Create("mine"));
  ASSERT_TRUE(parent && child);
  // Both sessions were created the ordinary way; this link alone makes the second one a subagent
  // and its end refusable.
  ASSERT_TRUE(db::SetSessionSubagent(*db_, ctx_, (*child)["id"], (*parent)["id"], "main", 1, "", "", "", "", 0));
  EXPECT_EQ(Refusal(Caller(), "session.end", SessionEndParams{(*child)["id"], false}.ToJSON()),
            fmt::format("session {} is a subagent session: its driver ends it when its activity's life ends "
                        "— stop it with `session cancel {}`",
                        (*child)["id"].get<int64_t>(), (*child)["id"].get<int64_t>()));
  EXPECT_EQ(Refusal(Caller(), "session.end", SessionEndParams{4242, false}.ToJSON()),
            "session 4242 not found; `session list` shows the ones that exist");
  // A shared workspace has no state to check: the end goes through.
  EXPECT_TRUE(Call(Caller(), "session.end", SessionEndParams{(*parent)["id"], false}.ToJSON()));
  EXPECT_GT(Get((*parent)["id"]).EndedAt, 0);
}

TEST_F(SessionTest, ASpoolTheHostCannotRemoveKeepsItsRow) {
  AddProject("mine", "shared", "caller");
  auto s = Call(Caller(), "session.create", Create("mine"));
  ASSERT_TRUE(s);
  const int64_t id = (*s)["id"];
  // No peer registers as "gone", so this spool cannot be removed, while the job below needs no
  // host. One goes and the other stays, so a failure on one job does not hold up the other.
  const int64_t away = AddJob(id, "gone");
  const int64_t here = AddJob(id, "");
  // Called directly, not through session.end, so that the error it returns can be compared.
  auto st = server_->jobs().reapSessionSpools(ctx_, id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "tool host \"gone\" is not registered: its jobs cannot be reached until it reconnects");
  EXPECT_TRUE(JobExists(away));
  EXPECT_FALSE(JobExists(here));
  EXPECT_NE(sink_->Text().find("reap spool: left in place (recorded leak)"), std::string::npos);
}

// Edits fields of the project "web" and looks at which turns in its tree were cancelled. web/a
// leaves host and purpose empty and follows web, while web/b sets both for itself, so the same
// edit can reach one child and spare the other.
TEST_F(SessionTest, EditsCancelOnlyTheTurnsWhoseGroundMoved) {
  AddPurpose("ship", "any");
  AddPurpose("look", "none");
  AddProject("web", "shared", "h1", "ship");
  AddProject("web/a", "shared", "", "");
  AddProject("web/b", "shared", "h2", "look");
  struct Live {
    std::string project;
    bool ended = false;
    int64_t id = 0;
    Context turn = Context::Background();
  };
  // The fourth entry is a session in web/a that has already ended but still has a turn registered.
  // Its label carries "(ended)" and appears in none of the expected lists, so an edit must pass it
  // by.
  std::vector<Live> live = {{"web"}, {"web/a"}, {"web/b"}, {"web/a", true}};
  // Creates the sessions in the first round and keeps them. The turns are new in each round,
  // because a cancelled context stays done and would be counted again for the next edit.
  auto start = [&] {
    for (auto& l : live) {
      if (l.id == 0) {
        auto p = db::ProjectByName(*db_, ctx_, l.project);
        // The purpose is copied into the session here, at creation. A later change of the
        // project's purpose does not alter it, which is why that edit expects no cancelled turn.
        auto s = db::CreateSession(*db_, ctx_, "s", p->ID, p->Purpose);
        ASSERT_TRUE(s) << s.error().message();
        l.id = s->ID;
        if (l.ended) {
          ASSERT_TRUE(db::EndSession(*db_, ctx_, l.id));
        }
      }
      server_->gate().endTurn(l.id);
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      l.turn = ctx;
      server_->gate().beginTurn(l.id, cancel);
    }
  };
  auto cancelled = [&] {
    std::vector<std::string> out;
    for (const auto& l : live) {
      if (l.turn.Done()) out.push_back(l.project + (l.ended ? " (ended)" : ""));
    }
    return out;
  };
  struct Case {
    std::string field, value;
    std::vector<std::string> want;
  } cases[] = {
      {"host", "h3", {"web", "web/a"}},   // web/b sets its own host
      {"host", "h3", {}},                  // the same value again changes nothing
      {"model", "fast", {}},               // bound at the first turn
      {"purpose", "look", {}},             // bound at creation
      {"instructions", "be brief", {"web", "web/a", "web/b"}},  // joined down the chain
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.field + "=" + tc.value);
    start();
    // Must be read before the update, as it is the old side of the comparison. In the second host
    // row the old and the new value are both h3, so nothing counts as changed.
    auto before = db::FieldValues(*db_, ctx_, "web", tc.field);
    ASSERT_TRUE(before) << before.error().message();
    ASSERT_TRUE(db::UpdateProjectField(*db_, ctx_, "web", tc.field, tc.value));
    server_->chat().abortTurnsOnProjectEdit(ctx_, "web", tc.field, *before);
    EXPECT_EQ(cancelled(), tc.want);
  }

  start();
  // By now web's own purpose is "look" as well, from the fourth row. The sessions of web and web/a
  // were created while it was "ship", though, so the edit reaches just the one in web/b.
  server_->chat().abortTurnsOnPurposeEdit(ctx_, "look");
  EXPECT_EQ(cancelled(), (std::vector<std::string>{"web/b"}));
  for (auto& l : live) server_->gate().endTurn(l.id);
}

TEST_F(SessionTest, ContextFilesComeFromOriginNotTheCheckout) {
  StartHost();
  PushToOrigin("notes.md", "pushed notes");
  // The output of git ends in a line break, which has to go before it can be compared with the
  // revision in the answer.
  const std::string tip = Trim(Sh(origin_, "git rev-parse main"));
  auto conn = server_->workspaces().hostConn("build", "", "", "the context refresh", nullptr, nullptr);
  ASSERT_TRUE(conn) << conn.error().message();

  // The empty branch name lets the host use the origin's default, here main. Three files are asked
  // for and two come back in the order of the request: absent.md is left out and is no error.
  auto got = server_->contextRefresh().fetchContextFiles(ctx_, conn->first, base_, {"README", "notes.md", "absent.md"}, "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->branch, "main");
  EXPECT_EQ(got->rev, tip);
  ASSERT_EQ(got->files.size(), 2u);
  EXPECT_EQ(got->files[0].file, "README");
  EXPECT_EQ(got->files[0].content, "hello\n");
  EXPECT_EQ(got->files[1].content, "pushed notes");
  EXPECT_FALSE(got->files[1].blob.empty());
  EXPECT_EQ(Read(base_ + "/notes.md"), "notes\n");  // the working tree is not moved

  auto none = server_->contextRefresh().fetchContextFiles(ctx_, conn->first, "", {"README"}, "");
  ASSERT_FALSE(none);
  // The host's text names the method already: it is given once.
  EXPECT_EQ(none.error().message(), "project.context.fetch: no directory to read from");
  // A branch that was named but does not exist is an error; there is no fallback to the default
  // branch, which does hold README.
  auto branch = server_->contextRefresh().fetchContextFiles(ctx_, conn->first, base_, {"README"}, "nope");
  ASSERT_FALSE(branch);
  EXPECT_NE(branch.error().message().find("origin has no branch \"nope\""), std::string::npos)
      << branch.error().message();
}

// A delete refused for the work in the tree stops nothing first: the running turn, the jobs, the
// live child and the row are all as they were; forced, all of them go.
TEST_F(SessionTest, DeleteRefusesDirtyWorkBeforeStoppingAnything) {
  StartHost();
  db::Project p = AddProject("app", "worktree", "build");
  auto s = Call(Caller(), "session.create", Create("app"));
  ASSERT_TRUE(s) << s.error().message();
  const int64_t id = (*s)["id"];
  const std::string path = (*s)["workspace_path"];
  auto child = db::CreateSession(*db_, ctx_, "child", p.ID, "");
  ASSERT_TRUE(child);
  ASSERT_TRUE(db::SetSessionSubagent(*db_, ctx_, child->ID, id, "main", 1, "build", "", "", "", 0));
  const int64_t job = AddJob(id, "");
  std::atomic<int> cancelled{0};
  // Counts how often the turn is cancelled: 0 after the refusal and 1 after the forced delete. The
  // second count is read after endTurn, so ending the turn must not cancel it again.
  server_->gate().beginTurn(id, CancelFunc([&] { ++cancelled; }));
  Write(path + "/wip.txt", "1");

  const std::string del = "session.delete";
  EXPECT_EQ(Refusal(Caller(), del, json::Value{{"session_id", id}, {"force", false}}),
            fmt::format("workspace holds uncommitted or untracked changes {}; delete with --force to discard:\n"
                        "  ?? wip.txt",
                        Quote(path)));
  // This and the next checks cover what a forced delete takes away. The refused one must have
  // touched none of it, which means that the tree is looked at before anything is stopped.
  EXPECT_EQ(cancelled.load(), 0);
  EXPECT_TRUE(JobExists(job));
  EXPECT_EQ(Get(child->ID).EndedAt, 0);
  EXPECT_TRUE(Exists(path + "/wip.txt"));
  EXPECT_EQ(Get(id).ID, id);

  auto forced = Call(Caller(), del, json::Value{{"session_id", id}, {"force", true}});
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(forced->dump(), fmt::format(R"({{"session_id":{}}})", id));
  server_->gate().endTurn(id);
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_FALSE(JobExists(job));
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(db::GetSession(*db_, ctx_, id));
  // The child is ended, not deleted, and no longer points at the gone row.
  EXPECT_GT(Get(child->ID).EndedAt, 0);
  EXPECT_FALSE(Get(child->ID).ParentID);
  EXPECT_EQ(Refusal(Caller(), "session.get", json::Value{{"session_id", id}}),
            fmt::format("session {} not found; `session list` shows the ones that exist", id));
  EXPECT_EQ(Refusal(Caller(), del, json::Value{{"session_id", 4242}}),
            "session 4242 not found; `session list` shows the ones that exist");
}

TEST_F(SessionTest, ListGetCancelAndActivities) {
  AddProject("mine", "shared", "caller");
  auto a = Call(Caller(), "session.create", Create("mine"));
  auto b = Call(Caller(), "session.create", Create("mine"));
  ASSERT_TRUE(a && b);
  const int64_t ida = (*a)["id"], idb = (*b)["id"];

  auto all = Call(Caller(), "session.list", json::Value());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ((*all)["sessions"].size(), 2u);
  auto one = Call(Caller(), "session.list", json::Value{{"ids", {idb}}});
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ((*one)["sessions"].size(), 1u);
  EXPECT_EQ((*one)["sessions"][0]["id"], idb);
  // The result is not needed: Refusal itself checks that the request failed and carries the
  // expected code.
  Refusal(Caller(), "session.list", json::Value{{"limit", "ten"}});

  auto got = Call(Caller(), "session.get", json::Value{{"session_id", ida}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["project_name"], "mine");

  auto [turn, cancel] = Context::WithCancel(Context::Background());
  server_->gate().beginTurn(ida, cancel);
  auto cancelled = Call(Caller(), "session.cancel", json::Value{{"session_id", ida}});
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  // A cancel stops the turn and leaves the session open, as the unchanged EndedAt shows; that is
  // what sets it apart from an end.
  EXPECT_TRUE(turn.Done());
  EXPECT_EQ(Get(ida).EndedAt, 0);
  server_->gate().endTurn(ida);
  EXPECT_EQ(Refusal(Caller(), "session.cancel", json::Value{{"session_id", 4242}}),
            "session 4242 not found; `session list` shows the ones that exist");

  db::Activity act;
  act.Kind = "job";
  act.RefID = 1;
  act.OwnerSession = ida;
  act.State = "running";
  ASSERT_TRUE(db::CreateActivity(*db_, ctx_, act));
  auto acts = Call(Caller(), "session.activities", json::Value{{"session_id", ida}});
  ASSERT_TRUE(acts) << acts.error().message();
  EXPECT_EQ((*acts)["jobs"], 1);
  EXPECT_EQ((*acts)["subagents"], 0);
  // Unlike get and cancel, this request does not refuse an unknown session: it answers with counts
  // of zero.
  auto none = Call(Caller(), "session.activities", json::Value{{"session_id", 4242}});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ((*none)["jobs"], 0);
  EXPECT_EQ((*none)["subagents"], 0);
}

TEST_F(SessionTest, MessagesCarryNoToolOutputAndTheNewestModelsCost) {
  AddProject("mine", "shared", "caller");
  auto s = Call(Caller(), "session.create", Create("mine"));
  ASSERT_TRUE(s);
  const int64_t id = (*s)["id"];
  auto prov = db::AddProvider(*db_, ctx_, "mock", "http://127.0.0.1:9/", "", "mock");
  ASSERT_TRUE(prov) << prov.error().message();
  auto priced = db::AddModel(*db_, ctx_, prov->ID, "echo", "");
  auto unpriced = db::AddModel(*db_, ctx_, prov->ID, "free", "");
  ASSERT_TRUE(priced && unpriced);
  // Just "echo" gets a cost, while "free" has none. The two assistant messages name one model
  // each, so the test can tell which of them decides the cost in the answer.
  ASSERT_TRUE(db::SetModelCost(*db_, ctx_, prov->ID, "echo", 1, 0.1, 1.25, 5, "USD"));

  ASSERT_TRUE(db::AddMessage(*db_, ctx_, {.SessionID = id, .Role = "user", .Content = "hi"}));
  auto asst = db::AddMessage(*db_, ctx_, {.SessionID = id, .Role = "assistant", .Content = "ok", .ModelID = priced->ID});
  ASSERT_TRUE(asst) << asst.error().message();
  auto call = db::CreateToolCall(*db_, ctx_, id, asst->ID, "c1", "read_file", R"({"path":"a"})", {});
  ASSERT_TRUE(call) << call.error().message();
  ASSERT_TRUE(db::SetToolOutput(*db_, ctx_, call->ID, "secret tool output"));

  auto got = Call(Caller(), "session.messages", json::Value{{"session_id", id}});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ((*got)["messages"].size(), 2u);
  EXPECT_EQ((*got)["messages"][1]["model_name"], "echo");
  ASSERT_EQ((*got)["tool_calls"].size(), 1u);
  const json::Value& info = (*got)["tool_calls"][0];
  // The text "secret tool output" is 18 bytes long. The size is reported in place of the output,
  // and the search through the whole answer below shows that the text is not carried anywhere else
  // either.
  EXPECT_EQ(info["output_bytes"], 18);
  EXPECT_EQ(info["tool"], "read_file");
  EXPECT_EQ(info["arguments"], R"({"path":"a"})");
  EXPECT_FALSE(info.contains("output"));
  EXPECT_EQ(got->dump().find("secret tool output"), std::string::npos);
  EXPECT_EQ((*got)["cost"]["model_name"], "echo");

  // The newest message naming a model decides; one without a cost row gives null.
  ASSERT_TRUE(db::AddMessage(*db_, ctx_, {.SessionID = id, .Role = "assistant", .Content = "x", .ModelID = unpriced->ID}));
  // This message names no model and so is passed over. The newest one that does name a model is
  // the one for "free"; the answer is null and does not fall back to the cost of "echo".
  ASSERT_TRUE(db::AddMessage(*db_, ctx_, {.SessionID = id, .Role = "user", .Content = "more"}));
  auto again = Call(Caller(), "session.messages", json::Value{{"session_id", id}});
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)["cost"].is_null());

  // A session that does not exist is named, not answered as an empty transcript.
  EXPECT_EQ(Refusal(Caller(), "session.messages", json::Value{{"session_id", 4242}}),
            "session 4242 not found; `session list` shows the ones that exist");
}

// A client that holds the transcript up to a message reads only what follows it: the later
// messages and the calls they asked for.
TEST_F(SessionTest, MessagesAfterAnIDAreOnlyWhatFollowsIt) {
  AddProject("mine", "shared", "caller");
  auto s = Call(Caller(), "session.create", Create("mine"));
  ASSERT_TRUE(s);
  const int64_t id = (*s)["id"];
  auto add = [&](const char* role, const char* content) {
    auto m = db::AddMessage(*db_, ctx_, {.SessionID = id, .Role = role, .Content = content});
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : db::Message{};
  };
  add("user", "one");
  const db::Message early = add("assistant", "two");
  ASSERT_TRUE(db::CreateToolCall(*db_, ctx_, id, early.ID, "c1", "read_file", "{}", {}));
  const db::Message held = add("user", "three");
  const db::Message late = add("assistant", "four");
  ASSERT_TRUE(db::CreateToolCall(*db_, ctx_, id, late.ID, "c2", "shell", "{}", {}));

  struct Case {
    int64_t after;
    std::vector<std::string> contents;
    std::vector<std::string> calls;
  };
  // The calls follow their messages: after "three" come "four" and its call c2, while c1 belongs
  // to "two" and is left out. Asking after the last message gives two empty lists and no error.
  for (const Case& c : std::vector<Case>{{0, {"one", "two", "three", "four"}, {"c1", "c2"}},
                                         {held.ID, {"four"}, {"c2"}},
                                         {late.ID, {}, {}}}) {
    SCOPED_TRACE(c.after);
    json::Value params{{"session_id", id}};
    // For the row with 0 the parameter is left out, which asks for the whole transcript.
    if (c.after > 0) params["after_id"] = c.after;
    auto got = Call(Caller(), "session.messages", params);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> contents, calls;
    for (const auto& m : (*got)["messages"]) contents.push_back(m["content"]);
    for (const auto& t : (*got)["tool_calls"]) calls.push_back(t["call_id"]);
    EXPECT_EQ(contents, c.contents);
    EXPECT_EQ(calls, c.calls);
  }
}

// The first session is used live and then ended, the second is turned into a subagent. The
// successful requests therefore have to come first; once the end has gone through, the same
// request is refused for the first session.
TEST_F(SessionTest, RestartWakesOnlyForLiveTopLevelSessions) {
  AddProject("mine", "shared", "caller");
  auto a = Call(Caller(), "session.create", Create("mine"));
  auto b = Call(Caller(), "session.create", Create("mine"));
  ASSERT_TRUE(a && b);
  const int64_t ida = (*a)["id"], idb = (*b)["id"];
  const std::string m = "session.restartable";
  auto set = Call(Caller(), m, json::Value{{"session_id", ida}, {"prompt", "carry on"}});
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(set->dump(), fmt::format(R"({{"session_id":{},"prompt":"carry on"}})", ida));
  EXPECT_EQ(Get(ida).RestartWake, "carry on");
  // An empty prompt is accepted as a request to clear the wake that was stored before.
  auto cleared = Call(Caller(), m, json::Value{{"session_id", ida}, {"prompt", ""}});
  ASSERT_TRUE(cleared);
  EXPECT_EQ((*cleared)["prompt"], "");
  EXPECT_EQ(Get(ida).RestartWake, "");

  ASSERT_TRUE(db::SetSessionSubagent(*db_, ctx_, idb, ida, "main", 1, "", "", "", "", 0));
  EXPECT_EQ(Refusal(Caller(), m, json::Value{{"session_id", idb}, {"prompt", "x"}}),
            fmt::format("session {}: it is a subagent — its driver restarts with the server already", idb));
  ASSERT_TRUE(Call(Caller(), "session.end", SessionEndParams{ida, false}.ToJSON()));
  EXPECT_EQ(Refusal(Caller(), m, json::Value{{"session_id", ida}, {"prompt", "x"}}),
            fmt::format("session {}: it has ended — a restart wake wakes a live session", ida));
  EXPECT_EQ(Refusal(Caller(), m, json::Value{{"session_id", 4242}}),
            "session 4242 not found; `session list` shows the ones that exist");
}

TEST_F(SessionTest, ReportsOverOneSessionAndAllSessions) {
  AddProject("mine", "shared", "caller");
  auto s = Call(Caller(), "session.create", Create("mine"));
  ASSERT_TRUE(s);
  const int64_t id = (*s)["id"];

  struct Case {
    std::string price, refusal;
  };
  // A price needs text on both sides of the slash, so "mock/" and "/echo" are refused like a name
  // without one. "mock/echo" has the right form but no cost yet; once that is stored below, the
  // same value is accepted.
  for (const Case& c : std::vector<Case>{
           {"noslash", R"(price takes <provider>/<model>, got "noslash")"},
           {"mock/", R"(price takes <provider>/<model>, got "mock/")"},
           {"/echo", R"(price takes <provider>/<model>, got "/echo")"},
           {"mock/echo", "no cost set for mock/echo (`model cost list` lists the priced models; `model cost "
                         "mock/echo <in> <cache-read> <cache-write> <out> <cur>` sets one)"},
       }) {
    EXPECT_EQ(Refusal(Caller(), "session.profile", json::Value{{"session_id", id}, {"price", c.price}}), c.refusal);
  }
  auto prov = db::AddProvider(*db_, ctx_, "mock", "http://127.0.0.1:9/", "", "mock");
  ASSERT_TRUE(prov);
  ASSERT_TRUE(db::SetModelCost(*db_, ctx_, prov->ID, "echo", 1, 0.1, 1.25, 5, "USD"));
  auto prof = Call(Caller(), "session.profile", json::Value{{"session_id", id}, {"price", "mock/echo"}});
  ASSERT_TRUE(prof) << prof.error().message();
  EXPECT_TRUE((*prof)["profile"].is_object());

  auto usage = Call(Caller(), "session.usage", json::Value{{"session_id", id}});
  ASSERT_TRUE(usage) << usage.error().message();
  EXPECT_TRUE((*usage)["usage"].is_object());
  // Zero and a negative number of days are accepted like a real window and do not fail the
  // request.
  for (int days : {0, -3, 7}) {
    auto o = Call(Caller(), "session.orientation", json::Value{{"days", days}});
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_TRUE((*o)["orientation"].is_object());
  }

  // The id 1 is written out because this is the first session in a new store. Creating another one
  // earlier in the test would break the text.
  EXPECT_EQ(Refusal(Caller(), "session.attributes", json::Value{{"session_id", id}, {"turn", 5}}),
            "turn 5 of session 1 not found; the session has recorded no turn yet (`session attributes 1` shows it as it "
            "stands)");
  EXPECT_EQ(Refusal(Caller(), "session.attributes", json::Value{{"session_id", 4242}}),
            "session 4242 not found; `session list` shows the ones that exist");
  auto live = Call(Caller(), "session.attributes", json::Value{{"session_id", id}});
  ASSERT_TRUE(live) << live.error().message();
  // Without a turn number the answer describes the session as it stands, marked as live and not
  // recorded, with 0 in place of a turn.
  EXPECT_EQ((*live)["turn_no"], 0);
  EXPECT_EQ((*live)["recorded"], false);
  EXPECT_EQ((*live)["live"], true);
  EXPECT_TRUE((*live)["attributes"].is_array());

  auto gc = Call(Caller(), "session.gc", json::Value{{"dry_run", true}});
  ASSERT_TRUE(gc) << gc.error().message();
  // The test writes no raw log rows, so the dry run finds nothing that it would remove.
  EXPECT_EQ(gc->dump(), R"({"dry_run":true,"raw_log_rows":0,"raw_log_bytes":0})");
  json::Value out;
  // Goes through the client directly because Refusal insists on -32000, whereas an unknown method
  // gets JSON-RPC's own code, -32601.
  auto st = Caller().Call(Within(5s), "session.nothing", json::Value::object(), &out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("-32601"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace kiv::rpc
