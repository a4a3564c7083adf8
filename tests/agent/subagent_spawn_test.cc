// Spawning children through the subagent tool against a real store, with recording fakes of the
// workspace and context hooks: the refusals in their order, the rows a spawn leaves, the first
// input with its harness facts, and what a failed spawn undoes.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/projects/context_cache.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/projects/toolhosts.h"
#include "db/transcript/seed.h"
#include "db/transcript/session_workspace.h"
#include "subagent_fixture.h"

namespace kiv::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::SubagentTest;

// What the workspace hooks were asked, and how they answer.
struct WorkspaceHooks {
  // Held while a hook records its call and picks its answer.
  std::mutex mu;
  std::vector<std::string> created, destroyed, context_reads;
  // An empty string lets the matching hook succeed. Any other text becomes the error it returns,
  // and it stays in force for later calls until a test clears it.
  std::string create_error, destroy_error, context_error, status_error;
  // Handed out by WorkspaceStatus as the uncommitted files, one entry a file.
  std::vector<std::string> dirty;
  std::function<void(int64_t child)> on_create;  // runs inside WorkspaceCreate
};

class SpawnTest : public SubagentTest {
 protected:
  void SetUp() override {
    SubagentTest::SetUp();
    if (HasFatalFailure()) return;
    // Gives the alias "main" a model. Without it a spawn would be refused like the project bound
    // to "nobody" below. The "high" effort is expected again on the spawned session.
    BindMain(model_.ID, "high");
    // Captured by value in place of this, so the hooks keep the record alive for as long as they
    // exist themselves.
    auto ws = ws_;
    svc_->WorkspaceCreate = [ws](const Context&, const std::string& host, const std::string&, const std::string&,
                                 const db::Project& p, int64_t child, const std::string& path) -> Status {
      // Called before the lock is taken, so the callback may look at the record itself; std::mutex
      // cannot be locked twice by one thread.
      if (ws->on_create) ws->on_create(child);
      std::lock_guard l(ws->mu);
      // Recorded before the error is looked at, so a failed attempt is listed too. An empty list
      // means that the hook was not called at all.
      ws->created.push_back(host + " " + p.Name + " " + path);
      if (!ws->create_error.empty()) return Fail(Error(ws->create_error));
      return Ok();
    };
    svc_->WorkspaceDestroy = [ws](const Context&, const std::string& host, const std::string&, const std::string&,
                                  const db::Project& p, const std::string& path, bool force) -> Status {
      std::lock_guard l(ws->mu);
      // The suffix makes a forced removal visible in the recorded text, which the rollback test
      // relies on.
      ws->destroyed.push_back(host + " " + p.Name + " " + path + (force ? " force" : ""));
      if (!ws->destroy_error.empty()) return Fail(Error(ws->destroy_error));
      return Ok();
    };
    svc_->ContextFiles = [ws](const Context&, const std::string& host, const std::string&, const std::string&,
                              const db::Project& p, const std::string& path) -> Status {
      std::lock_guard l(ws->mu);
      ws->context_reads.push_back(host + " " + p.Name + " " + path);
      if (!ws->context_error.empty()) return Fail(Error(ws->context_error));
      return Ok();
    };
    svc_->WorkspaceStatus = [ws](const Context&, agent::ToolRunner*, const db::WorkspaceSnapshot&, const std::string&,
                                 const std::string&, const std::string&,
                                 const std::string&) -> Result<agent::WorkspaceStatus> {
      std::lock_guard l(ws->mu);
      // The error takes precedence over dirty, so files left there by an earlier step of a test
      // are not reported while it is set.
      if (!ws->status_error.empty()) return Fail(Error(ws->status_error));
      agent::WorkspaceStatus st;
      st.exists = true;
      st.dirty = ws->dirty;
      return st;
    };
    // The plain target for most spawns. It names no strategy or purpose, and the first test shows
    // the child ending up with strategy "shared".
    Project("worker", [](db::Project& p) {
      p.Host = "build";
      p.Base = "/srv/worker";
    });
  }

  // Only name is set before fill runs, so what a test leaves out keeps the default of db::Project.
  // The returned row is the stored one, with its id.
  db::Project Project(const std::string& name, const std::function<void(db::Project&)>& fill) {
    db::Project p;
    p.Name = name;
    fill(p);
    auto made = db::AddProject(*db_, ctx_, p);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : db::Project{};
  }

  // Joins the JSON by hand without escaping, so the arguments must not hold quotes or backslashes.
  // extra has to start with its own comma, as in ,"seed":5, since it lands right after the
  // timeout.
  static std::string Spawn(const std::string& name, const std::string& project, const std::string& extra = "") {
    return R"({"verb":"spawn","name":")" + name + R"(","project":")" + project +
           R"(","prompt":"do it","timeout":"30m")" + extra + "}";
  }

  // The id in "subagent N spawned ...".
  static int64_t SpawnedID(const std::string& answer) {
    // Stays 0 when the text does not have the expected form, so a check for a value above 0 also
    // catches an answer that is no spawn.
    int64_t id = 0;
    sscanf(answer.c_str(), "subagent %ld spawned", &id);
    return id;
  }

  std::shared_ptr<WorkspaceHooks> ws_ = std::make_shared<WorkspaceHooks>();
};

// Follows one shared spawn through all it writes: the session row, the activity, the notice
// holding the prompt, and finally the wake.
TEST_F(SpawnTest, ASpawnLeavesTheChildBoundWithItsActivityAndInput) {
  // The project only names "build". The hostname and user expected on the child come from this
  // record.
  ASSERT_TRUE(db::CreateHostRecord(*db_, ctx_, db::HostRecord{"build", "box1", "alice"}));
  std::string answer = SubOK(Spawn("fixer", "worker", R"(,"tools":["read_file","job.grep"])"));
  int64_t child = SpawnedID(answer);
  ASSERT_GT(child, 0) << answer;
  EXPECT_EQ(answer, "subagent " + std::to_string(child) + " spawned (project \"worker\", alias main, deadline in 30m0s)");

  db::Session s = Session(child);
  EXPECT_EQ(s.Title, "fixer");
  EXPECT_EQ(s.ProjectName, "worker");
  EXPECT_EQ(s.ParentID.value_or(0), session_);
  EXPECT_EQ(s.Depth, 1);
  // With strategy "shared" the child works in the project's base itself, so path and base are
  // equal.
  EXPECT_EQ(s.WorkspacePath, "/srv/worker");
  EXPECT_EQ(s.WorkspaceStrategy, "shared");
  EXPECT_EQ(s.WorkspaceBase, "/srv/worker");
  EXPECT_EQ(s.WorkspaceHost, "build");
  EXPECT_EQ(s.WorkspaceHostname, "box1");
  EXPECT_EQ(s.WorkspaceUser, "alice");
  EXPECT_EQ(s.Host, "build");
  EXPECT_EQ(s.Hostname, "box1");
  EXPECT_EQ(s.User, "alice");
  // The tool list is expected back as the same JSON text that was passed in.
  EXPECT_EQ(s.AllowedTools, R"(["read_file","job.grep"])");
  EXPECT_EQ(s.ModelID.value_or(0), model_.ID);
  EXPECT_EQ(s.ModelEffort, "high");
  EXPECT_FALSE(s.SeedFrom.has_value());

  db::Activity a = ActivityOf(child);
  EXPECT_EQ(a.Kind, "subagent");
  EXPECT_EQ(a.OwnerSession, session_);
  EXPECT_EQ(a.State, "starting");
  // 30 minutes are 1800000 ms. The tolerance of 2000 ms allows for time passing between the clock
  // readings.
  EXPECT_NEAR(a.OriginalDurationMs, 1800000, 2000);
  EXPECT_NEAR(a.DeadlineAt - a.CreatedAt, 1800000, 2000);
  // A tenth of the requested time: 1800000 / 10 = 180000 ms, three minutes, which lies within the
  // limits of spawnHeartbeat.
  EXPECT_EQ(a.HeartbeatInterval, 180000);

  // The prompt waits as an undelivered notice of kind "input" tied to the child's activity, ready
  // for the child's first turn.
  auto inbox = Pending(child);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].Kind, "input");
  EXPECT_EQ(inbox[0].ActivityID, a.ID);
  EXPECT_EQ(inbox[0].Body, "do it");
  // Exactly one wake, and it carries the child's session id, not the parent's or the activity's.
  EXPECT_THAT(hooks_->wakes(), ElementsAre(child));
  // Shared workspace: the context files are read through, no workspace is made.
  EXPECT_THAT(ws_->context_reads, ElementsAre("build worker /srv/worker"));
  EXPECT_TRUE(ws_->created.empty());
}

// Each early call supplies one argument more than the one before, so the message shows which check
// comes next. Reordering the checks in the tool changes which message a caller sees first.
TEST_F(SpawnTest, RefusalsComeInOrder) {
  // Arguments: name, project, prompt, timeout.
  EXPECT_EQ(SubErr(R"({"verb":"spawn"})"), "subagent.spawn: name is required");
  EXPECT_EQ(SubErr(R"({"verb":"spawn","name":"a"})"), "subagent.spawn: project is required");
  EXPECT_EQ(SubErr(R"({"verb":"spawn","name":"a","project":"worker"})"), "subagent.spawn: prompt is required");
  // Empty, zero, negative and unparsable values all get the same message as a missing timeout, so
  // no child can start without a real deadline.
  for (const char* bad : {"", "0s", "-5m", "soon"}) {
    EXPECT_EQ(SubErr(R"({"verb":"spawn","name":"a","project":"worker","prompt":"p","timeout":")" + std::string(bad) +
                     "\"}"),
              "subagent.spawn: timeout is required and must be a positive duration like \"30m\"")
        << bad;
  }
  // A value of the wrong JSON type is reported as well. Only the field's name is matched, not the
  // exact wording.
  EXPECT_THAT(SubErr(R"({"verb":"spawn","name":1})"), HasSubstr("name"));

  // An unknown project wraps the store's not-found.
  EXPECT_THAT(SubErr(Spawn("a", "nowhere")), StartsWith("subagent.spawn: project \"nowhere\": "));

  // A watcher project.
  Project("watch", [](db::Project& p) {
    // This project has no host or base either, yet the refusal is about its purpose, so that check
    // comes before the one for a host.
    p.Purpose = "monitor";
    p.Strategy = "attach";
  });
  EXPECT_EQ(SubErr(Spawn("a", "watch")),
            "subagent.spawn: project \"watch\" has purpose \"monitor\", which is closed: a watcher is spawned by "
            "job.start, not by subagent.spawn");

  // An alias no model is bound to, with the remedies.
  Project("odd", [](db::Project& p) {
    // Host and base are filled in so that the unbound alias is the only thing left to refuse.
    p.Host = "build";
    p.Base = "/srv/odd";
    p.Model = "nobody";
  });
  std::string unbound = SubErr(Spawn("a", "odd"));
  EXPECT_THAT(unbound, StartsWith("subagent.spawn: project \"odd\" uses alias \"nobody\", which no model is bound to"));
  // The refusal goes on over further lines with the remedies, and the seed hint carries the id of
  // the calling session.
  EXPECT_THAT(unbound, HasSubstr("\n"));
  EXPECT_THAT(unbound, HasSubstr("nobody"));
  EXPECT_THAT(unbound, HasSubstr("--seed " + std::to_string(session_)));

  // A top-level parent cannot spawn into a project without a named host.
  Project("nohost", [](db::Project& p) { p.Base = "/srv/nohost"; });
  EXPECT_THAT(SubErr(Spawn("a", "nohost")), StartsWith("subagent.spawn: project \"nohost\" cannot run a session: no host"));

  // A spawns list set to empty on the parent's chain refuses every spawn.
  db::Project boss = Project("boss", [](db::Project& p) { p.Spawns = db::StringList{}; });
  // Leaves its own spawns list unset and so takes the one of "boss", the project above it by name.
  // Empty and unset differ: empty allows no project, unset allows any.
  Project("boss/sub", [](db::Project&) {});
  // The caller has to be a session of "boss/sub", because the list checked is that of the spawning
  // session's project, not of the target.
  auto bossy = db::CreateSession(*db_, ctx_, "b", db::ProjectByName(*db_, ctx_, "boss/sub")->ID, "");
  ASSERT_TRUE(bossy);
  EXPECT_EQ(SubErr(Spawn("a", "worker"), bossy->ID),
            "subagent.spawn: project \"worker\" is not in the spawns list of \"boss/sub\" (set on \"boss\"; allowed: "
            "none) — `spawns` is inherited and unset means any project");
  (void)boss;
  // Checked once at the end for the refusals above: a refused spawn must wake nobody.
  EXPECT_TRUE(hooks_->wakes().empty());
  auto children = db::ChildrenSessions(*db_, ctx_, session_);
  ASSERT_TRUE(children);
  EXPECT_TRUE(children->empty()) << "no refusal writes a row";
}

// The deepest allowed level is 3, so the cases sit on both sides of it: a parent at 2 succeeds and
// a parent at 3 is refused.
TEST_F(SpawnTest, DepthLimits) {
  // Depth 2 may spawn a child at depth 3; depth 3 is dropped by the dispatch.
  int64_t d1 = Child(session_, "d1", "running");
  // Child() gives each session its parent's depth plus one, so the chain has depths 1, 2 and 3.
  int64_t d2 = Child(d1, "d2", "running");
  int64_t d3 = Child(d2, "d3", "running");
  ASSERT_EQ(Session(d2).Depth, 2);
  // Parent and depth stay as they were; only the host changes, to the "build" that the worker
  // project also names.
  ASSERT_TRUE(db::SetSessionSubagent(*db_, ctx_, d2, d1, "main", 2, "build", "", "", "", 0));
  int64_t grandchild = SpawnedID(SubOK(Spawn("deep", "worker"), d2));
  EXPECT_EQ(Session(grandchild).Depth, 3);
  // The text lacks the "subagent.spawn:" prefix because the call is turned away before the verb's
  // own code runs.
  EXPECT_EQ(SubErr(Spawn("deeper", "worker"), d3),
            "dropped by structural filter: subagent at maximum depth (this session is at depth 3 and may not "
            "spawn)");
  // The spawn verb keeps its own guard for callers past the dispatch.
  auto direct = subagentSpawn(*svc_, ctx_, d3, Spawn("deeper", "worker"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(),
            "subagent.spawn: depth limit reached (max 3): this session is at depth 3 and may not spawn");
}

// The limit of four counts live children only. Freshly spawned ones are in state "starting", so
// that state counts as live.
TEST_F(SpawnTest, AFifthLiveChildIsRefusedUntilOneEnds) {
  std::vector<int64_t> ids;
  // The names differ because a repeated live name would be refused for another reason.
  for (int i = 0; i < 4; ++i) ids.push_back(SpawnedID(SubOK(Spawn("w" + std::to_string(i), "worker"))));
  EXPECT_EQ(SubErr(Spawn("w4", "worker")),
            "subagent.spawn: fan-out limit reached (4 live children, max 4) — wait for a child to finish "
            "(subagent.wait) or kill one (subagent.kill)");
  // Ending one child brings the live count from 4 to 3, and the name "w4" is still free because
  // its refused spawn left no row.
  SetState(ids[1], "exited");
  EXPECT_GT(SpawnedID(SubOK(Spawn("w4", "worker"))), 0);
  // Four spawns and the one after the slot was freed; the refused one adds no wake.
  EXPECT_EQ(hooks_->wakes().size(), 5u);
}

// A name is taken only while a child holding it is live and has the same parent. The cases change
// one of these conditions at a time.
TEST_F(SpawnTest, LiveNamesAreUniqueUnderOneParent) {
  int64_t first = SpawnedID(SubOK(Spawn("fixer", "worker")));
  EXPECT_EQ(SubErr(Spawn("fixer", "worker")),
            "subagent.spawn: this session already has a live worker named \"fixer\" (subagent " +
                std::to_string(first) +
                ") — wait for it (subagent.wait) or kill it (subagent.kill), or spawn under a different name");
  // Another parent's child of that name does not count; an ended one frees the name.
  int64_t other = NewSession();
  // Runs under the other session, so session_ may still use "fixer2" for a child of its own.
  Child(other, "fixer2", "running");
  EXPECT_GT(SpawnedID(SubOK(Spawn("fixer2", "worker"))), 0);
  // Only the state changes; the old row keeps its title. The name check must therefore look at
  // live children, not at all titles under the parent.
  SetState(first, "exited");
  EXPECT_GT(SpawnedID(SubOK(Spawn("fixer", "worker"))), 0);
}

// A seed may be the calling session or one of its descendants. Copying from elsewhere would let a
// child read the messages of an unrelated session.
TEST_F(SpawnTest, SeedsComeFromThisSessionsTreeOnly) {
  // Five messages m0 to m4, starting with the user and alternating, so a limit of 2 should keep m3
  // and m4.
  for (int i = 0; i < 5; ++i) Say(session_, i % 2 ? "assistant" : "user", "m" + std::to_string(i));
  int64_t mine = Child(session_, "mine", "exited");
  int64_t sibling = NewSession();
  // A byte limit of 0 does not stop the two messages from being copied; only the message count
  // restricts this seed.
  int64_t child = SpawnedID(SubOK(Spawn("seeded", "worker", R"(,"seed":)" + std::to_string(session_) +
                                                              R"(,"seed_max_messages":2,"seed_max_bytes":0)")));
  ASSERT_GT(child, 0);
  EXPECT_EQ(Session(child).SeedFrom.value_or(0), session_);
  auto copied = Messages(child);
  // The seed note and the last two messages.
  ASSERT_EQ(copied.size(), 3u);
  // Index 0 is the seed note, which does not count towards seed_max_messages.
  EXPECT_EQ(copied[1].Content, "m3");
  EXPECT_EQ(copied[2].Content, "m4");

  // The descendant has exited and has no messages, and neither prevents it from serving as a seed.
  EXPECT_GT(SpawnedID(SubOK(Spawn("from-child", "worker", R"(,"seed":)" + std::to_string(mine)))), 0);
  // The session exists but hangs under another root, so the refusal is about the tree. The unknown
  // id after it gets a different answer, not found.
  EXPECT_EQ(SubErr(Spawn("x", "worker", R"(,"seed":)" + std::to_string(sibling))),
            "subagent.spawn: seed session " + std::to_string(sibling) +
                " is not this session or one of its descendants");
  EXPECT_EQ(SubErr(Spawn("x", "worker", R"(,"seed":99999)")), "subagent.spawn: seed session 99999: not found");
}

// The middle session has ten minutes left while the leaf asks for 30, so the parent's limit has to
// win.
TEST_F(SpawnTest, AChildOfAChildIsClampedToItsParentsDeadline) {
  db::Activity act;
  int64_t mid = Child(session_, "mid", "running", &act, 10 * 60 * 1000);
  // Must come before the spawns: the last part of the test expects this host, hostname and user on
  // a grandchild.
  ASSERT_TRUE(db::SetSessionSubagent(*db_, ctx_, mid, session_, "main", 1, "build", "box", "bob", "", 0));
  int64_t leaf = SpawnedID(SubOK(Spawn("leaf", "worker"), mid));
  db::Activity a = ActivityOf(leaf);
  // Compared exactly, without a tolerance: the leaf gets the parent's deadline itself, not a new
  // one computed from the time left.
  EXPECT_EQ(a.DeadlineAt, act.DeadlineAt);
  // The stored duration is the clamped one, about 600000 ms, not the 1800000 ms asked for.
  EXPECT_NEAR(a.OriginalDurationMs, 600000, 2000);
  // A little less than ten minutes is left, so a tenth falls just short of a minute. The lower
  // limit lifts it back to 60000, which is why an exact comparison holds.
  EXPECT_EQ(a.HeartbeatInterval, 60000);
  // The spawned parent's own pin stands for a project that names none... here it names "build".
  EXPECT_EQ(Session(leaf).Host, "build");

  // Names no host, which a top-level parent would be refused for. Under a pinned parent the child
  // takes over host, hostname and user together.
  Project("inherit", [](db::Project& p) { p.Base = "/srv/inherit"; });
  int64_t inherited = SpawnedID(SubOK(Spawn("inh", "inherit"), mid));
  db::Session s = Session(inherited);
  EXPECT_EQ(s.Host, "build");
  EXPECT_EQ(s.Hostname, "box");
  EXPECT_EQ(s.User, "bob");
}

TEST(SpawnHeartbeat, ATenthClampedToAMinuteAndAnHour) {
  using std::chrono::minutes;
  // A tenth of five minutes is 30 seconds, which is raised to the lower limit of 60.
  EXPECT_EQ(spawnHeartbeat(minutes(5)), std::chrono::seconds(60));
  // Five hours are 300 minutes, so a tenth is 30 minutes and lies between the limits.
  EXPECT_EQ(spawnHeartbeat(std::chrono::hours(5)), minutes(30));
  // A tenth of 20 hours is two hours, cut to the upper limit of one.
  EXPECT_EQ(spawnHeartbeat(std::chrono::hours(20)), std::chrono::hours(1));
  // Zero also gives the minimum, so the interval is never zero even when no time is left.
  EXPECT_EQ(spawnHeartbeat(std::chrono::milliseconds(0)), std::chrono::seconds(60));
}

TEST_F(SpawnTest, AttachChildrenShareTheParentsTreeReadOnly) {
  // The parent works in /work/tree on host "build".
  int64_t parent = NewSession();
  // Puts the parent into a tree of its own, so the child's path can only have come from this
  // binding.
  ASSERT_TRUE(db::SetSessionBinding(*db_, ctx_, parent, "app",
                                    db::WorkspaceSnapshot{"/work/tree", "shared", "", "build", "", ""}));
  // The hostname and user are pinned here and not through a host record, so the "box" expected on
  // the child can only come from the parent.
  ASSERT_TRUE(db::SetSessionSubagent(*db_, ctx_, parent, session_, "main", 1, "build", "box", "bob", "", 0));
  Project("peek", [](db::Project& p) {
    // Neither base nor host is given: with "attach" both come from the parent session. The purpose
    // "research" passes the write level check that "review" fails below.
    p.Strategy = "attach";
    p.Purpose = "research";
  });
  int64_t child = SpawnedID(SubOK(Spawn("peek", "peek"), parent));
  db::Session s = Session(child);
  EXPECT_EQ(s.WorkspacePath, "/work/tree");
  EXPECT_EQ(s.Host, "build");
  EXPECT_EQ(s.Hostname, "box");

  Project("writer", [](db::Project& p) {
    p.Strategy = "attach";
    // Only the purpose differs from the accepted project. "review" is at write level "no-commit",
    // and anything above "none" is refused in a shared tree.
    p.Purpose = "review";
  });
  EXPECT_EQ(SubErr(Spawn("w", "writer"), parent),
            "subagent.spawn: project \"writer\" uses strategy `attach`, which requires write level `none` — a session "
            "that may write cannot share the parent session's tree; purpose \"review\" is "
            "at write level \"no-commit\"");
  Project("far", [](db::Project& p) {
    p.Strategy = "attach";
    p.Purpose = "research";
    // The purpose is acceptable this time, so only the host stands in the way: "elsewhere" does
    // not match the parent's "build".
    p.Host = "elsewhere";
  });
  EXPECT_EQ(SubErr(Spawn("f", "far"), parent),
            "subagent.spawn: project \"far\" uses strategy `attach`, which runs in the parent session's tree on the "
            "parent session's host \"build\"; its host pin \"elsewhere\" names another machine (project set far host "
            "build, or unset it)");
}

// Calls parentHost directly and tries its sources in turn. The session's own pin comes first, then
// the project's host, completed from the host record if there is one.
TEST_F(SpawnTest, ParentHostIsThePinElseTheProjectsHostWithItsRecord) {
  ASSERT_TRUE(db::CreateHostRecord(*db_, ctx_, db::HostRecord{"build", "box1", "alice"}));
  db::Session top = Session(session_);
  db::Project proj;
  proj.Name = "p";
  // Both names come back unchanged without hostname or user. An empty host is no error at this
  // level, so a caller that needs a host must check for it.
  for (const char* host : {"", "caller"}) {
    proj.Host = host;
    auto h = parentHost(*svc_, ctx_, top, proj);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->host, host);
    EXPECT_EQ(h->hostname, "");
    EXPECT_EQ(h->user, "");
  }
  proj.Host = "build";
  auto named = parentHost(*svc_, ctx_, top, proj);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->hostname, "box1");
  EXPECT_EQ(named->user, "alice");
  // A host without a record is no error either: the name is kept and the rest stays empty.
  proj.Host = "unrecorded";
  auto bare = parentHost(*svc_, ctx_, top, proj);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->host, "unrecorded");
  EXPECT_EQ(bare->hostname, "");

  // Changed in memory only. The project still says "unrecorded", so getting "other" shows that the
  // pin goes before the project, and all three values come from the session.
  db::Session pinned = top;
  pinned.Host = "other";
  pinned.Hostname = "box2";
  pinned.User = "carol";
  auto own = parentHost(*svc_, ctx_, pinned, proj);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->host, "other");
  EXPECT_EQ(own->hostname, "box2");
  EXPECT_EQ(own->user, "carol");
}

// A worktree child cannot see all that its parent sees, so facts about what is missing are put in
// front of the prompt. The second half removes the grounds for each fact and expects the bare
// prompt.
TEST_F(SpawnTest, WorktreeChildrenGetAWorkspaceAndTheHarnessFacts) {
  Project("tree", [](db::Project& p) {
    p.Host = "build";
    p.Base = "/srv/repo";
    p.Strategy = "worktree";
    // Nothing is cached for these two files yet, which is what produces the first fact.
    p.ContextFiles = db::StringList{"NOTES.md", "ARCH.md"};
  });
  // Two entries, hence "2 uncommitted file(s)" in the second fact; the file names themselves are
  // not passed on.
  ws_->dirty = {" M a.go", "?? b.go"};
  int64_t child = SpawnedID(SubOK(Spawn("t", "tree")));
  ASSERT_GT(child, 0);
  // The path holds the child's id, as in /srv/repo/.kiv/wt/s12 for child 12, so the session row
  // has to exist before the workspace is made.
  EXPECT_THAT(ws_->created, ElementsAre("build tree /srv/repo/.kiv/wt/s" + std::to_string(child)));
  // Unlike the shared case, nothing is read through the hook here, so the cache stays empty.
  EXPECT_TRUE(ws_->context_reads.empty());
  auto inbox = Pending(child);
  ASSERT_EQ(inbox.size(), 1u);
  // The facts come first, each ended by a blank line, and the prompt stays last and unchanged.
  EXPECT_EQ(inbox[0].Body,
            "Harness fact: this session's project \"tree\" lists context file(s) NOTES.md, ARCH.md, but the server has "
            "no cached contents for them — the cache belongs to \"tree\" and is empty — so they are not in this "
            "prompt. Anything you need from them has to come from your tree or be passed to you in a message.\n\n"
            "Harness fact: the parent session " +
                std::to_string(session_) +
                " has 2 uncommitted file(s) in its workspace, which this session cannot see; this session's worktree "
                "is a fresh branch off the base repo's HEAD, with none of the parent's uncommitted changes. Anything "
                "you need that is not committed and reachable from a ref — or passed in this prompt — is absent from "
                "your tree.\n\ndo it");

  // A clean parent, a filled cache and an unreadable status add no fact.
  auto tree = db::ProjectByName(*db_, ctx_, "tree");
  ASSERT_TRUE(tree);
  // Only one of the two listed files is cached, and that is enough: the fact is about an empty
  // cache, not about each missing file.
  ASSERT_TRUE(db::ReplaceProjectContext(*db_, ctx_, tree->ID, {{"NOTES.md", "notes", 0}}));
  // ws_->dirty still holds its two entries, but the status error keeps them from being reported.
  ws_->status_error = "host down";
  int64_t quiet = SpawnedID(SubOK(Spawn("q", "tree")));
  ASSERT_EQ(Pending(quiet).size(), 1u);
  EXPECT_EQ(Pending(quiet)[0].Body, "do it");
  // A status that cannot be read does not fail the spawn. It is written to the log only, so the
  // child gets no hint of it.
  EXPECT_THAT(sink_->Text(), HasSubstr("subagent.spawn: parent workspace status unavailable"));
}

// Fails the spawn at successively different points and checks that only what was already made is
// undone. The hook settings carry over between the blocks, so their order matters.
TEST_F(SpawnTest, FailedStepsUndoWhatTheyMade) {
  Project("tree", [](db::Project& p) {
    p.Host = "build";
    p.Base = "/srv/repo";
    // "clone" makes a workspace for each child, so the create and destroy hooks come into play.
    p.Strategy = "clone";
  });
  // A failed query gives 999, which cannot be mistaken for the expected 0.
  auto count = [&] {
    auto c = db::ChildrenSessions(*db_, ctx_, session_);
    return c ? c->size() : 999u;
  };

  // The workspace cannot be made: the child row goes, nothing is destroyed.
  ws_->create_error = "disk full";
  std::string err = SubErr(Spawn("a", "tree"));
  // The child's id follows this prefix, so the row existed before the workspace was attempted and
  // had to be removed again.
  EXPECT_THAT(err, StartsWith("subagent.spawn: create workspace for child "));
  EXPECT_THAT(err, HasSubstr(" on host \"build\": disk full"));
  EXPECT_EQ(count(), 0u);
  EXPECT_TRUE(ws_->destroyed.empty());

  // The binding fails after the workspace exists (the row vanished meanwhile): the workspace is
  // rolled back by force, and a failed rollback is a recorded leak.
  ws_->create_error.clear();
  // Makes the rollback fail as well, to show that its error goes to the log while the caller still
  // gets the binding error that came first.
  ws_->destroy_error = "busy";
  // Local copies, so that the callback does not capture the fixture: ws_ holds the callback and is
  // shared with the hooks.
  auto db = db_.get();
  auto ctx = ctx_;
  // Deletes the row from inside WorkspaceCreate, after the spawn has created it and before it
  // binds it. The hook itself then reports success.
  ws_->on_create = [db, ctx](int64_t child) { (void)db::DeleteSession(*db, ctx, child); };
  err = SubErr(Spawn("b", "tree"));
  EXPECT_THAT(err, StartsWith("subagent.spawn: bind child to project \"tree\": "));
  ASSERT_EQ(ws_->destroyed.size(), 1u);
  EXPECT_THAT(ws_->destroyed[0], StartsWith("build tree /srv/repo/.kiv/clone/s"));
  // Force is needed for the rollback to go through whatever state the new workspace is in.
  EXPECT_THAT(ws_->destroyed[0], HasSubstr(" force"));
  EXPECT_THAT(sink_->Text(), HasSubstr("subagent.spawn: workspace rollback failed (recorded leak)"));
  EXPECT_EQ(count(), 0u);
  // The wake is the last step of a spawn, so neither failure may have reached it.
  EXPECT_TRUE(hooks_->wakes().empty());

  // A shared project of a branch purpose cannot be bound.
  Project("flat", [](db::Project& p) {
    p.Host = "build";
    p.Base = "/srv/flat";
    // No strategy is named, so it is "shared". The purpose "code" needs a branch, which a tree
    // used directly as the project base does not provide.
    p.Purpose = "code";
  });
  EXPECT_EQ(SubErr(Spawn("c", "flat")),
            "subagent.spawn: project \"flat\" has strategy `shared`, whose tree is the project base and not a "
            "per-session git workspace; purpose \"code\" (write level `branch`) cannot be bound to it");
  EXPECT_EQ(count(), 0u);
}

// The child's prompt is measured against the model's budget while spawning, so a child that could
// not run its first turn is refused at once.
TEST_F(SpawnTest, APromptOverTheModelsBudgetDeletesTheChild) {
  // A budget of 1 together with the 4096 characters of instructions set next puts the prompt far
  // over the limit.
  ASSERT_TRUE(db::SetModelBudget(*db_, ctx_, model_.ProviderID, model_.Name, 1));
  ASSERT_TRUE(db::UpdateProjectField(*db_, ctx_, "worker", "instructions", std::string(4096, 'i')));
  std::string err = SubErr(Spawn("big", "worker"));
  EXPECT_THAT(err, StartsWith("subagent.spawn: "));
  EXPECT_THAT(err, HasSubstr("Raise the budget"));
  // No row may remain: a leftover live child would hold its name and one of the four places.
  auto c = db::ChildrenSessions(*db_, ctx_, session_);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->empty());
}

TEST_F(SpawnTest, DispatchRefusesMissingAndUnknownVerbs) {
  // A verb made of blanks is treated like a missing one and gets the same message as the empty
  // object below.
  EXPECT_EQ(SubErr(R"({"verb":"  "})"),
            "subagent: verb is required (one of spawn, status, output, send, wait, extend, kill)");
  EXPECT_EQ(SubErr(R"({})"), "subagent: verb is required (one of spawn, status, output, send, wait, extend, kill)");
  EXPECT_EQ(SubErr(R"({"verb":"launch"})"),
            "subagent: unknown verb \"launch\" (want one of spawn, status, output, send, wait, extend, kill)");
  // A number as verb is a type error naming the field, distinct from the answer for an unknown
  // verb.
  EXPECT_THAT(SubErr(R"({"verb":7})"), HasSubstr("verb"));
}

}  // namespace
}  // namespace kiv::agent
