// Session workspaces and context files through a real tool host: a pinned client over TLS on
// loopback answering the host-side requests against real git repositories in a temp dir.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "db/core/db.h"
#include "db/projects/context_cache.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/transcript/apilog.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "git_host_fixture.h"

namespace kiv::rpc {
namespace {

// Runs workspace creation, status, teardown, baseline recording and session binding through
// server_->workspaces(), with a tool host registered as "build" doing the git work under base_.
// Results are checked in three places: the returned value, the files on disk and the rows in db_.
// The helpers write projects, purposes and sessions straight into db_, where the server finds
// them, so they can run before or after StartHost(), while a host request made before StartHost()
// is refused as not registered. Some calls report success although something was skipped or lost,
// and only the log text gathered in sink_ shows it.
class WorkspaceTest : public GitHostTest {
 protected:
  // Returns the row read back by name, because sessions and cached files hang on the ID that the
  // stored row carries. If the read fails, the failure is recorded and the value without a stored
  // ID comes back, so the test goes on instead of dereferencing an error.
  db::Project AddProject(const std::string& name, const std::string& strategy, const std::string& host,
                         std::vector<std::string> context_files = {}, const std::string& purpose = "") {
    db::Project p;
    p.Name = name;
    p.Base = base_;
    p.Host = host;
    p.Strategy = strategy;
    p.Purpose = purpose;
    p.DefaultBranch = "main";
    p.Env = db::StringMap{{"ZED", "1"}, {"ALPHA", "two"}};
    // Without a list the field keeps its default; it is not set to an empty list.
    if (!context_files.empty()) p.ContextFiles = context_files;
    auto r = db::AddProject(*db_, ctx_, p);
    EXPECT_TRUE(r) << r.error().message();
    auto resolved = db::ProjectByName(*db_, ctx_, name);
    EXPECT_TRUE(resolved) << resolved.error().message();
    return resolved ? *resolved : p;
  }
  // A fatal assertion in a helper returns from the helper alone, so the calling test carries on
  // after a failed insert, already marked as failed.
  void AddPurpose(const std::string& name, const std::string& write) {
    db::Purpose p;
    p.Name = name;
    p.Write = write;
    auto r = db::AddPurpose(*db_, ctx_, p);
    ASSERT_TRUE(r) << r.error().message();
  }
  // A failed read also comes back as an empty list, but it has marked the test as failed by then,
  // so an expected empty cache cannot pass by way of a database error.
  std::vector<db::ProjectContextEntry> Cache(const db::Project& p) {
    auto rows = db::ProjectContext(*db_, ctx_, p.ID);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<db::ProjectContextEntry>{};
  }
  // The session takes over the project's purpose, and that is what ties it to a write level in the
  // baseline test. 0 stands for a failed insert.
  int64_t NewSession(const db::Project& p) {
    auto s = db::CreateSession(*db_, ctx_, "t", p.ID, p.Purpose);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->ID : 0;
  }

};

TEST_F(WorkspaceTest, ProjectEnvironmentIsSortedKeyValueTexts) {
  db::Project p;
  // A project with no environment gives an empty list, not an error.
  EXPECT_TRUE(projectEnvEntries(p).empty());
  // The keys are given out of order, and uppercase sorts first: "A" (0x41) comes before "a"
  // (0x61). An empty value still yields "A=", and only the first "=" parts key from value, so "b"
  // with "x=y" becomes "b=x=y".
  p.Env = db::StringMap{{"b", "x=y"}, {"A", ""}, {"a", "1"}};
  EXPECT_EQ(projectEnvEntries(p), (std::vector<std::string>{"A=", "a=1", "b=x=y"}));
}

TEST_F(WorkspaceTest, WorktreeLivesOnTheHostFromCreateToDestroy) {
  StartHost();
  db::Project p = AddProject("app", "worktree", "build", {"README", "absent.md", "notes.md"});
  const std::string path = base_ + "/.kiv/wt/s1";
  auto st = server_->workspaces().createWorkspaceOnHost(ctx_, "build", "", "", p, path);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(Exists(path + "/README"));

  // The context files the host could read land in the cache in list order.
  auto rows = Cache(p);
  // Three names are listed, but absent.md leaves no row at all, not an empty one, so notes.md
  // moves up to index 1.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].File, "README");
  EXPECT_EQ(rows[0].Content, "hello\n");
  EXPECT_EQ(rows[1].File, "notes.md");

  // The snapshot alone names the path, strategy, base and host. No session row exists in this
  // test, so the status calls below have only this to find the tree by.
  db::WorkspaceSnapshot snap{path, "worktree", base_, "build", "", ""};
  auto clean = server_->workspaces().statusWorkspace(ctx_, nullptr, nullptr, "app", snap, "", "", "");
  ASSERT_TRUE(clean) << clean.error().message();
  EXPECT_TRUE(clean->exists);
  EXPECT_TRUE(clean->dirty.empty());

  // The file is never added to git; an untracked file is enough to make the tree dirty, and it
  // shows up as one entry.
  Write(path + "/scratch.txt", "wip");
  auto dirty = server_->workspaces().statusWorkspace(ctx_, nullptr, nullptr, "app", snap, "", "", "");
  ASSERT_TRUE(dirty) << dirty.error().message();
  ASSERT_EQ(dirty->dirty.size(), 1u);
  EXPECT_NE(dirty->dirty[0].find("scratch.txt"), std::string::npos);

  // Unforced, the host keeps a tree with work in it; forced, it goes.
  ASSERT_TRUE(server_->workspaces().destroyWorkspaceOnHost(ctx_, "build", "", "", p, path, false));
  // The unforced call above returned success although the tree stayed, so its result does not tell
  // whether the tree is gone. destroySessionWorkspace differs: it turns a dirty tree into
  // ErrWorkspaceDirty.
  EXPECT_TRUE(Exists(path + "/scratch.txt"));
  ASSERT_TRUE(server_->workspaces().destroyWorkspaceOnHost(ctx_, "build", "", "", p, path, true));
  EXPECT_FALSE(Exists(path));
}

TEST_F(WorkspaceTest, ReadThroughOnlyFillsWhatTheCacheLacks) {
  StartHost();
  db::Project p = AddProject("app", "shared", "build", {"notes.md", "README"});
  // The seeded text differs from what notes.md holds in the checkout, so an overwrite by the
  // host's copy would show in the content check below.
  ASSERT_TRUE(db::ReplaceProjectContext(*db_, ctx_, p.ID, {{"notes.md", "cached notes", 0}}));
  auto conn = server_->workspaces().hostConn("build", "", "", "app", nullptr, nullptr);
  ASSERT_TRUE(conn) << conn.error().message();

  server_->workspaces().readThroughContextFiles(ctx_, conn->first, &p, base_);
  // The project lists notes.md before README, yet README is expected at index 0: the rows come
  // back sorted, and "R" sorts before "n".
  auto rows = Cache(p);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].File, "README");  // the cache answers by file name
  EXPECT_EQ(rows[0].Content, "hello\n");
  EXPECT_EQ(rows[1].Content, "cached notes");  // never refreshed from the checkout

  // Everything cached: no request goes out, so even a directory that cannot be read changes nothing.
  Write(base_ + "/README", "changed\n");
  // The log only grows, so its present length serves as a mark, and the substring from there on
  // holds just what the next call adds.
  const size_t logged = sink_->Text().size();
  server_->workspaces().readThroughContextFiles(ctx_, conn->first, &p, "");
  // The checkout now says "changed", but a cached file wins over the one on disk until its row is
  // replaced.
  EXPECT_EQ(Cache(p)[0].Content, "hello\n");
  EXPECT_EQ(sink_->Text().substr(logged), "");

  // A host that reads none of the missing files leaves the cache alone and says so.
  db::Project q = AddProject("other", "shared", "build", {"nowhere.md"});
  server_->workspaces().readThroughContextFiles(ctx_, conn->first, &q, base_);
  EXPECT_TRUE(Cache(q).empty());
  EXPECT_NE(sink_->Text().find("the host read none of the files the cache cannot serve"), std::string::npos);
}

TEST_F(WorkspaceTest, BaselineFollowsThePurposeWriteLevel) {
  StartHost();
  // Both purposes are stored first because the projects and sessions below refer to them by name.
  AddPurpose("ship", "branch");
  AddPurpose("look", "no-commit");
  // The new worktree gets no commits of its own in this test, so its baseline must be the commit
  // the base checkout is on. The shared workspace is the base checkout itself, so the same value
  // is expected there.
  const std::string head = Trim(Sh(base_, "git rev-parse HEAD"));

  db::Project wt = AddProject("wt", "worktree", "build", {}, "ship");
  const std::string path = base_ + "/.kiv/wt/s9";
  // The tree has to stand before the baseline is recorded, since the commit is read from the tree
  // on the host.
  ASSERT_TRUE(server_->workspaces().createWorkspaceOnHost(ctx_, "build", "", "", wt, path));
  int64_t sid = NewSession(wt);
  db::WorkspaceSnapshot snap{path, "worktree", base_, "build", "", ""};
  auto st = server_->workspaces().recordWorkspaceBaseline(ctx_, nullptr, nullptr, wt, sid, snap);
  ASSERT_TRUE(st) << st.error().message();
  auto baseline = db::WorkspaceBaseline(*db_, ctx_, sid);
  ASSERT_TRUE(baseline) << baseline.error().message();
  EXPECT_EQ(*baseline, head);

  // A shared workspace names no default branch: refused at "branch"; at "no-commit" the commit
  // its HEAD is on is recorded, so that the after-turn check runs there too.
  db::Project shared = AddProject("sh", "shared", "build", {}, "ship");
  int64_t s2 = NewSession(shared);
  db::WorkspaceSnapshot ssnap{base_, "shared", base_, "build", "", ""};
  // The refusal carries all that is needed to act on it: the session, its purpose and level, the
  // path and the default branch that was tried. The project does name "main", so a configured name
  // alone does not satisfy the "branch" level.
  auto refused = server_->workspaces().recordWorkspaceBaseline(ctx_, nullptr, nullptr, shared, s2, ssnap);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("session {} is bound to purpose \"ship\" (write level `branch`), but its workspace {} is not a "
                        "git tree or names no default branch to work against (project default_branch \"main\", and "
                        "origin/HEAD names none); bind a purpose at another write level, or give the project a git "
                        "workspace with a default branch",
                        s2, base_));
  // This project gets the very same snapshot as the refused one; only the purpose differs, so the
  // write level alone decides between refusal and a recorded commit.
  db::Project look = AddProject("lk", "shared", "build", {}, "look");
  int64_t s3 = NewSession(look);
  EXPECT_TRUE(server_->workspaces().recordWorkspaceBaseline(ctx_, nullptr, nullptr, look, s3, ssnap));
  auto recorded = db::WorkspaceBaseline(*db_, ctx_, s3);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(*recorded, head);

  // An unreachable host only loses the baseline.
  db::WorkspaceSnapshot gone{path, "worktree", base_, "elsewhere", "", ""};
  // The session is bound to "ship" again, the level that refused above. A host that cannot be
  // asked is not treated like a workspace that fails the check: the call succeeds and leaves a log
  // line.
  int64_t s4 = NewSession(wt);
  EXPECT_TRUE(server_->workspaces().recordWorkspaceBaseline(ctx_, nullptr, nullptr, wt, s4, gone));
  EXPECT_NE(sink_->Text().find("session workspace baseline not recorded"), std::string::npos);
}

TEST_F(WorkspaceTest, SessionWorkspaceDestroyKeepsWorkAndSharedTrees) {
  StartHost();
  db::Project p = AddProject("app", "worktree", "build");
  int64_t a = NewSession(p);
  int64_t b = NewSession(p);
  // This is the layout that binding uses too, .kiv/wt/s followed by the session's id, so session 1
  // would get .kiv/wt/s1.
  const std::string path = base_ + "/.kiv/wt/s" + std::to_string(a);
  ASSERT_TRUE(server_->workspaces().createWorkspaceOnHost(ctx_, "build", "", "", p, path));
  db::WorkspaceSnapshot snap{path, "worktree", base_, "build", "", ""};
  // Both bindings are written by hand to the same path. Binding through bindNewSession puts the
  // session's own id in the path, so it would not produce this overlap here.
  ASSERT_TRUE(db::SetSessionBinding(*db_, ctx_, a, "app", snap));
  ASSERT_TRUE(db::SetSessionBinding(*db_, ctx_, b, "app", snap));

  // Another live session records the same tree: left in place, logged, no failure.
  EXPECT_TRUE(server_->workspaces().destroySessionWorkspace(ctx_, nullptr, nullptr, a, true));
  EXPECT_TRUE(Exists(path + "/README"));
  EXPECT_NE(sink_->Text().find("another live session holds the same tree"), std::string::npos);
  // The same conflict one level down is an error: destroyWorkspace returns ErrWorkspaceHeld and
  // names session b, while destroySessionWorkspace logs it and reports success.
  auto held = server_->workspaces().destroyWorkspace(ctx_, nullptr, nullptr, "app", a, snap, true);
  ASSERT_FALSE(held);
  EXPECT_TRUE(Is(held.error(), ErrWorkspaceHeld));
  EXPECT_EQ(held.error().message(), fmt::format("workspace belongs to another live session: live session {} records "
                                                "the same path \"{}\"",
                                                b, path));

  // Once ended, b no longer counts as live, so its record stops holding the tree and the next
  // refusal can only be about the changes in it.
  ASSERT_TRUE(db::EndSession(*db_, ctx_, b));
  // Two files are needed to see how the refusal lists several entries.
  Write(path + "/a.txt", "1");
  Write(path + "/b.txt", "2");
  auto status = server_->workspaces().sessionWorkspaceStatus(ctx_, nullptr, nullptr, a);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->dirty.size(), 2u);

  auto dirty = server_->workspaces().destroySessionWorkspace(ctx_, nullptr, nullptr, a, false);
  ASSERT_FALSE(dirty);
  EXPECT_TRUE(Is(dirty.error(), ErrWorkspaceDirty));
  EXPECT_NE(dirty.error().message().find(fmt::format(
                "workspace holds uncommitted or untracked changes \"{}\"; delete with --force to discard:\n  ",
                path)),
            std::string::npos)
      << dirty.error().message();
  // The newline and two spaces after a.txt show that each entry stands on its own indented line
  // and that another one follows.
  EXPECT_NE(dirty.error().message().find("a.txt\n  "), std::string::npos) << dirty.error().message();
  EXPECT_TRUE(Exists(path + "/a.txt"));

  ASSERT_TRUE(server_->workspaces().destroySessionWorkspace(ctx_, nullptr, nullptr, a, true));
  EXPECT_FALSE(Exists(path));

  // A host that is gone only costs a WARN line: the tree is a recorded leak.
  host_->Close();
  host_.reset();
  // The earlier destroy left the session's binding in place, so this call still tries to reach
  // "build", which is no longer there.
  EXPECT_TRUE(server_->workspaces().destroySessionWorkspace(ctx_, nullptr, nullptr, a, true));
  EXPECT_NE(sink_->Text().find("recorded leak"), std::string::npos);
}

TEST_F(WorkspaceTest, BindingMakesTheWorktreeAndStoresTheSnapshot) {
  db::Project p = AddProject("app", "worktree", "build", {"README"});
  int64_t sid = NewSession(p);
  // The host is not started yet, so making the worktree has to fail. The failure leaves the
  // session fit for another try: the same id is bound successfully below.
  auto down = server_->workspaces().bindNewSession(ctx_, nullptr, nullptr, sid, "app", "/tmp");
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message().find("but it is not registered"), std::string::npos);

  StartHost();
  auto st = server_->workspaces().bindNewSession(ctx_, nullptr, nullptr, sid, "app", "/tmp");
  ASSERT_TRUE(st) << st.error().message();
  const std::string path = fmt::format("{}/.kiv/wt/s{}", base_, sid);
  EXPECT_TRUE(Exists(path + "/README"));
  auto s = db::GetSession(*db_, ctx_, sid);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->WorkspacePath, path);
  EXPECT_EQ(s->WorkspaceStrategy, "worktree");
  EXPECT_EQ(s->WorkspaceHost, "build");
  EXPECT_EQ(s->WorkspaceHostname, "box");  // the record the registration pinned
  // Binding fills the context cache as well as making the tree, so the project's single listed
  // file is there without a separate read.
  ASSERT_EQ(Cache(p).size(), 1u);

  // A project pinned to the caller with nobody calling cannot make a worktree.
  db::Project q = AddProject("mine", "worktree", "caller");
  // "build" is registered by now, but a project pinned to the caller does not fall back to another
  // host.
  auto none = server_->workspaces().bindNewSession(ctx_, nullptr, nullptr, NewSession(q), "mine", "/tmp");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "project \"mine\" pins host 'caller' and no client is attached: attach a client or pin a tool host "
            "(project set mine host <name>)");
}

TEST_F(WorkspaceTest, FailuresNameTheHostAndTheMethod) {
  db::Project p = AddProject("app", "worktree", "build");
  // Nothing is registered yet, and the refusal names the missing host before any request could go
  // out.
  auto unregistered = server_->workspaces().createWorkspaceOnHost(ctx_, "build", "", "", p, base_ + "/.kiv/wt/s1");
  ASSERT_FALSE(unregistered);
  EXPECT_NE(unregistered.error().message().find("requires tool host \"build\", but it is not registered"),
            std::string::npos);
  // The project row pins "build", yet the message speaks of 'caller': the host argument decides
  // both where the request goes and how the refusal is worded.
  auto caller = server_->workspaces().createWorkspaceOnHost(ctx_, "caller", "", "", p, base_ + "/.kiv/wt/s1");
  ASSERT_FALSE(caller);
  EXPECT_EQ(caller.error().message(),
            "project \"app\" pins host 'caller' and no client is attached: attach a client or pin a tool host "
            "(project set app host <name>)");

  StartHost();
  // A host's refusal that names the method already keeps its one prefix.
  ASSERT_EQ(::mkdir((base_ + "/.kiv").c_str(), 0755), 0);
  // mkdir makes one level at a time, hence three calls. The last one puts a plain directory where
  // the worktree should go, which the host must refuse to take over.
  ASSERT_EQ(::mkdir((base_ + "/.kiv/wt").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base_ + "/.kiv/wt/s1").c_str(), 0755), 0);
  auto taken = server_->workspaces().createWorkspaceOnHost(ctx_, "build", "", "", p, base_ + "/.kiv/wt/s1");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "workspace.create worktree: \"" + base_ + "/.kiv/wt/s1\" exists but is not a "
                                     "worktree of \"" + base_ + "\" — remove it or use another session");
  // The peer's own refusal comes back after the method name.
  host_->OnRequest("workspace.create", [](const Context&, const json::Value&) -> Result<json::Value> {
    return Fail(std::string("disk full"));
  });
  // The handler's bare "disk full" gains the method name, whereas the refusal above already began
  // with it and was not given a second one. Comparing whole messages catches a doubled prefix in
  // either case.
  auto refused = server_->workspaces().createWorkspaceOnHost(ctx_, "build", "", "", p, base_ + "/.kiv/wt/s1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "workspace.create: disk full");

  // The host goes away while it works on the request.
  auto started = std::make_shared<std::promise<void>>();
  // The handler shares ownership of the promise, so it stays valid for as long as the handler
  // does. A promise can be set only once, so this handler must serve a single request.
  host_->OnRequest("workspace.create", [started](const Context& c, const json::Value&) -> Result<json::Value> {
    started->set_value();
    // Ten seconds is longer than the caller's limit of five, so an ordinary answer cannot arrive
    // before the disconnect does.
    c.Sleep(10s);
    return json::Value::object();
  });
  // The create call below blocks this thread, so another one has to close the host, and it waits
  // for the handler to start so that the connection drops in the middle of the request and not
  // before it.
  std::thread closer([&] {
    started->get_future().wait();
    host_->Close();
  });
  auto dropped = server_->workspaces().createWorkspaceOnHost(Within(5s), "build", "", "", p, base_ + "/.kiv/wt/s1");
  closer.join();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message(), "workspace.create: tool host disconnected");
  // The answer is released before the registration is dropped; register again only after.
  ASSERT_TRUE(Eventually([&] { return sink_->Text().find("tool host connection dropped") != std::string::npos; }));
  StartHost();

  // A host answering nothing before the caller's context ends.
  host_->OnRequest("workspace.status", [](const Context& c, const json::Value&) -> Result<json::Value> {
    c.Sleep(10s);
    return json::Value::object();
  });
  db::WorkspaceSnapshot snap{base_, "shared", base_, "build", "", ""};
  // The caller gives up after 200 ms while the handler sleeps for up to 10 s, so the caller's
  // context is what ends the call.
  auto slow = server_->workspaces().statusWorkspace(Within(200ms), nullptr, nullptr, "app", snap, "", "", "");
  ASSERT_FALSE(slow);
  // rfind with position 0 is a starts-with test. The text between the method name and the closing
  // remark is left open.
  EXPECT_EQ(slow.error().message().rfind("workspace.status: ", 0), 0u) << slow.error().message();
  EXPECT_NE(slow.error().message().find("(the caller's context ended while the tool host may still be running the "
                                        "work it accepted)"),
            std::string::npos);
}

// A host that cannot say whether the session's tree already stands ends session.create there,
// within one host-call deadline and naming the host, instead of being asked to make the tree;
// the session's row goes with the refusal.
class BindProbeTest : public WorkspaceTest {
 protected:
  static constexpr auto kDeadline = 1s;
  // Shortens the server's limit for one host call. The client in the test allows 30 s, so the
  // server's limit is the one that runs out.
  void Tune(Server& s) override { s.workspaces().HostCallTimeout = kDeadline; }
  void TearDown() override {
    // Opening the gate comes first, so that a handler still waiting returns at once and does not
    // hold up the host's teardown.
    never_->Open();
    host_.reset();  // its handler threads end while the gate they wait on still stands
    WorkspaceTest::TearDown();
  }

  // A gate that a silent handler waits on until the test ends or its context does.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu. Waiters test this flag and not just the notification, so an Open() that comes
    // before the wait is not lost.
    bool open = false;
    void Open() {
      std::lock_guard<std::mutex> g(mu);
      open = true;
      cv.notify_all();
    }
  };
  // Shared, because the silent handler keeps its own reference and may outlast the test body.
  std::shared_ptr<Gate> never_ = std::make_shared<Gate>();
};

TEST_F(BindProbeTest, AProbeWithoutAUsableAnswerEndsTheBinding) {
  AddProject("app", "worktree", "build");
  // A fatal failure inside StartHost() would only leave that function; the macro stops the test
  // here too.
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto gate = never_;
  struct Case {
    const char* name;
    std::function<Result<json::Value>(const Context&)> status;
    std::string want;  // after "bind session N to project "app": "
  };
  // Three ways to get no usable answer: none within the limit, an error from the host, and an
  // answer of the wrong shape, a text "yes" where exists is a yes-or-no value. The last expected
  // text stops after the colon, so the detail behind it is not pinned.
  const std::vector<Case> cases = {
      {"silent",
       [gate](const Context& c) -> Result<json::Value> {
         // The wait ends when the gate opens or the request's context does, so the handler cannot
         // hang for good.
         std::unique_lock<std::mutex> lk(gate->mu);
         (void)c.Wait(lk, gate->cv, [&] { return gate->open; });
         return json::Value::object();
       },
       "workspace.status: tool host \"build\" gave no answer within 1s (it may still be running the work it "
       "accepted)"},
      {"refusing", [](const Context&) -> Result<json::Value> { return Fail(std::string("git is not installed")); },
       "workspace.status: git is not installed"},
      {"unreadable", [](const Context&) -> Result<json::Value> { return json::Value{{"exists", "yes"}}; },
       "workspace.status: malformed answer: "},
  };
  // Atomic because the handler adds to it outside the test's own thread, which reads it after each
  // case.
  std::atomic<int> creates{0};
  host_->OnRequest("workspace.create", [&](const Context&, const json::Value&) -> Result<json::Value> {
    creates.fetch_add(1);
    return json::Value::object();
  });
  // A real client is used because the session row is made and removed by session.create, which a
  // direct call to workspaces() would bypass.
  auto user = Client::Dial(Within(5s), url_, kToken, Ident().fp);
  ASSERT_TRUE(user) << user.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering again replaces the handler of the previous case. The function is copied into it,
    // so it does not depend on the loop variable.
    host_->OnRequest("workspace.status", [f = c.status](const Context& ctx, const json::Value&) { return f(ctx); });
    const auto t0 = std::chrono::steady_clock::now();
    auto st = (*user)->Call(Within(30s), "session.create",
                            json::Value{{"title", "t"}, {"project", "app"}, {"cwd", "/tmp"}});
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(st);
    const std::string& msg = st.error().message();
    // The session number differs from case to case, so the text before it and the text after it
    // are checked separately.
    EXPECT_NE(msg.find("to project \"app\": " + c.want), std::string::npos) << msg;
    EXPECT_EQ(msg.rfind("rpc -32000: bind session ", 0), 0u) << msg;
    // 1 s plus 900 ms is 1.9 s, less than two full limits, so a second host call that also ran
    // into its limit would fail here.
    EXPECT_LT(took, kDeadline + 900ms);
    EXPECT_EQ(creates.load(), 0) << "the host was asked to make the tree after all";
    auto rows = db::ListSessions(*db_, ctx_);
    ASSERT_TRUE(rows) << rows.error().message();
    // Nothing else in this test creates sessions, so an empty list proves that the refused one was
    // removed, in this case and in those before it.
    EXPECT_TRUE(rows->empty()) << "a refused session stays listed";
  }
  (*user)->Close();
}

}  // namespace
}  // namespace kiv::rpc
