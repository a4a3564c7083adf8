// The context-file caches refreshed from origin through a real tool host, and the repository's
// configuration file that origin carries checked and applied: a pinned client over TLS on
// loopback answering project.context.fetch against real git repositories in a temp dir.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/core/db.h"
#include "db/projects/config_sync.h"
#include "db/projects/context_cache.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/projects/toolhosts.h"
#include "git_host_fixture.h"
#include "rpc/admin/config_sync.h"
#include "rpc/admin/context_refresh.h"

namespace kiv::rpc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs refreshes against a git origin and a checkout, with the tool host started by each test when
// it wants one. Add and Seed prepare projects and old cache content in the store, Call triggers
// the work, and Cache shows what was replaced or kept. The log text in sink_ is checked where a
// failure must not fail the whole request. The last three tests call the server's config check and
// start-up walk directly.
class ContextRefreshTest : public GitHostTest {
 protected:
  // Creates the project with its name alone and then sets the fields one by one in the order
  // given. An ASSERT in here ends only this helper, not the test that called it.
  void Add(const std::string& name, std::initializer_list<std::pair<const char*, std::string>> fields) {
    db::Project p;
    p.Name = name;
    ASSERT_TRUE(db::AddProject(*db_, ctx_, p));
    for (const auto& [field, value] : fields) {
      auto r = db::UpdateProjectField(*db_, ctx_, name, field, value);
      ASSERT_TRUE(r) << field << ": " << r.error().message();
    }
  }
  // Gives each cached file as name=content, in the order the store returns them. Tests compare the
  // whole vector, so an extra row or another order fails too. A project without a cache gives an
  // empty vector.
  std::vector<std::string> Cache(const std::string& name) {
    auto p = db::ProjectByName(*db_, ctx_, name);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    auto rows = db::ProjectContext(*db_, ctx_, p->ID);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    for (const auto& e : rows.value_or(std::vector<db::ProjectContextEntry>{})) out.push_back(e.File + "=" + e.Content);
    return out;
  }
  // Writes a cache without a refresh, so a test can tell whether the old content was kept.
  void Seed(const std::string& name, std::vector<db::ProjectContextEntry> entries) {
    auto p = db::ProjectByName(*db_, ctx_, name);
    ASSERT_TRUE(p);
    ASSERT_TRUE(db::ReplaceProjectContext(*db_, ctx_, p->ID, entries));
  }
  // Sends the request over host_, so the tests that use it call StartHost first. The 20 seconds
  // bound a request that waits for git work.
  Result<json::Value> Call(const std::string& method, std::optional<json::Value> params) {
    json::Value out;
    auto st = host_->Call(Within(20s), method, std::move(params), &out);
    if (!st) return Fail(st.error());
    return out;
  }

};

TEST_F(ContextRefreshTest, OneFetchPerCheckoutFeedsEveryOwnerAndMarksAbsentFiles) {
  StartHost();
  Add("app", {{"base", base_}, {"host", "build"}, {"default_branch", "main"},
              {"context_files", "README, notes.md, missing.md"}});
  Add("app/web", {});  // same checkout, reads app's cache
  Add("side", {{"base", base_}, {"host", "build"}, {"default_branch", "main"}, {"context_files", "README"}});
  Add("mine", {{"base", base_}, {"host", "caller"}, {"context_files", "README"}});
  Add("plain", {{"base", base_}, {"host", "build"}});  // lists nothing: passed over silently
  // Origin moves ahead while the checkout keeps its old README, so the cached text shows which of
  // the two was read.
  PushToOrigin("README", "from origin");

  auto r = Call("project.context.refresh", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  auto res = ContextRefreshResult::FromJSON(*r);
  ASSERT_TRUE(res) << res.error().message();
  // app and side share host, base and branch, so they are served by one fetch. Neither app/web nor
  // plain adds a pair.
  ASSERT_EQ(res->pairs.size(), 1u) << r->dump();
  EXPECT_EQ(res->pairs[0], (ContextRefreshPair{"build", base_, "main", "main", {"app", "side"}, 2, ""}));
  EXPECT_EQ(res->cached, 2);
  // A project whose host is caller has no tool host that could be asked, so it is reported as
  // skipped with a reason. plain, which lists no files, does not appear at all.
  ASSERT_EQ(res->skipped.size(), 1u);
  EXPECT_EQ(res->skipped[0].project, "mine");
  EXPECT_THAT(res->skipped[0].reason, HasSubstr("no pinned tool host"));
  // Origin carries no configuration file here, so no run is reported.
  EXPECT_TRUE((*r)["ConfigRuns"].is_null());

  // The cache reads back by file name.
  EXPECT_EQ(Cache("app"), (std::vector<std::string>{"README=from origin",
                                                    "missing.md=(absent from origin/main at refresh time)",
                                                    "notes.md=notes\n"}));
  // The child project gets no rows of its own.
  EXPECT_TRUE(Cache("app/web").empty());
  EXPECT_EQ(Cache("side"), (std::vector<std::string>{"README=from origin"}));
  // The checkout itself did not move.
  EXPECT_EQ(Read(base_ + "/README"), "hello\n");
  EXPECT_THAT(sink_->Text(), HasSubstr("context refresh: replaced the cache(s) from origin's default branch"));
}

TEST_F(ContextRefreshTest, AGroupThatCannotBeReadKeepsItsCaches) {
  // Neither file exists on origin, unlike the case of a single absent file beside others that are
  // found.
  Add("app", {{"base", base_}, {"host", "build"}, {"context_files", "a.md, b.md"}});
  // No tool host of this name is ever started, so the second group fails for a different reason
  // than the first.
  Add("gone", {{"base", base_}, {"host", "elsewhere"}, {"context_files", "README"}});
  // Both caches are filled beforehand; otherwise a cache that was kept could not be told from one
  // that was never written.
  Seed("app", {{"a.md", "kept", 0}});
  Seed("gone", {{"README", "kept too", 0}});
  StartHost();

  auto r = Call("project.context.refresh", std::nullopt);
  // The request as a whole succeeds although both groups fail; each failure is carried in the
  // error of its own pair.
  ASSERT_TRUE(r) << r.error().message();
  auto res = ContextRefreshResult::FromJSON(*r);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->pairs.size(), 2u);
  // Groups in host order: build, then elsewhere. No default branch configured: the host reads
  // origin's and says which.
  EXPECT_EQ(res->pairs[0].host, "build");
  EXPECT_EQ(res->pairs[0].branch, "");
  EXPECT_EQ(res->pairs[0].default_branch, "main");
  EXPECT_EQ(res->pairs[0].error,
            "none of [a.md b.md] is on origin/main — is the base a checkout at a pushed revision?");
  EXPECT_EQ(res->pairs[1].host, "elsewhere");
  // The group may serve several projects: the message names the host and every project it serves.
  EXPECT_EQ(res->pairs[1].error,
            "tool host \"elsewhere\" is not registered — start it with 'kiv-agent tool-host -name elsewhere' (or set "
            "the host of project \"gone\" to caller)");
  // The refresh must not appear in the log as if its own description were a project's name.
  EXPECT_THAT(sink_->Text(), Not(HasSubstr("project \"the context refresh\"")));
  EXPECT_EQ(res->cached, 0);
  EXPECT_EQ(Cache("app"), (std::vector<std::string>{"a.md=kept"}));
  EXPECT_EQ(Cache("gone"), (std::vector<std::string>{"README=kept too"}));
  EXPECT_THAT(sink_->Text(), HasSubstr("context refresh: pair keeps its old cache"));
  EXPECT_THAT(sink_->Text(), HasSubstr("none of the cache's files is on origin's default branch; cache left as it was"));
}

TEST_F(ContextRefreshTest, TheHostsRefusalNamesTheMethodOnce) {
  // This path is never created, so the host is reached but has to refuse the fetch.
  const std::string lost = tmp_.Join("no-such-checkout");
  Add("lost", {{"base", lost}, {"host", "build"}, {"context_files", "README"}});
  Seed("lost", {{"README", "kept", 0}});
  StartHost();
  auto r = Call("project.context.refresh", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  auto res = ContextRefreshResult::FromJSON(*r);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->pairs.size(), 1u);
  // The exact comparison catches a method name that is put in front twice, once by the host and
  // once by the server.
  EXPECT_EQ(res->pairs[0].error, "project.context.fetch: " + lost + " is not a directory on this host");
  EXPECT_EQ(Cache("lost"), (std::vector<std::string>{"README=kept"}));
}

TEST_F(ContextRefreshTest, OriginsConfigFileUpdatesInstructionsAndContextFilesOnly) {
  // The lint command is set to something other than what the repository's file will say, to leave
  // one difference that is not applied automatically.
  Add("app", {{"base", base_}, {"host", "build"}, {"context_files", "README"}, {"instructions", "old"},
              {"lint_command", "make lint"}});
  StartHost();
  // Commits both the current and the legacy file name with different instructions, so the value
  // stored afterwards tells which file was used.
  Sh(tmp_.Join("seed"), "mkdir -p .kiv && printf 'config: 1\\nprojects:\\n  app:\\n    instructions: from repo\\n"
                        "    context_files: [README, notes.md]\\n    lint: make check\\n' > .kiv/config.yaml && "
                        "printf 'config: 1\\nprojects:\\n  app:\\n    instructions: legacy\\n' > kiv.config.yaml && "
                        "git add . && git commit -qm cfg && git push -q origin main");
  // Taken after the push, to be compared with the commit in the sync record. Trim removes the
  // newline that git prints.
  const std::string rev = Trim(Sh(tmp_.Join("seed"), "git rev-parse HEAD"));

  auto r = Call("project.context.refresh", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE((*r)["ConfigRuns"].is_array()) << r->dump();
  EXPECT_EQ((*r)["ConfigRuns"].size(), 1u);
  auto app = db::projectRowByName(*db_, ctx_, "app");
  ASSERT_TRUE(app);
  // .kiv/config.yaml wins over the legacy file; only the two automatic fields are applied.
  EXPECT_EQ(app->Instructions, "from repo");
  EXPECT_EQ(app->ContextFiles, (db::StringList{"README", "notes.md"}));
  // The file asks for make check, but this field is not among those applied by themselves, so the
  // stored command stays.
  EXPECT_EQ(app->LintCmd, "make lint");
  auto rec = db::ConfigSyncState(*db_, ctx_, "app");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->Commit, rev);
  EXPECT_FALSE((*rec)->Blob.empty());
  // Only the lint command is left as drift, because the other two fields equal the file once they
  // are applied.
  EXPECT_EQ((*rec)->Drift, (std::vector<std::string>{"app.lint_command"}));

  // The status answers the record and its drift; with refresh, the check's report.
  r = Call("config.sync.status", ConfigSyncStatusParams{"app/web", false}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  auto st = ConfigSyncStatusResult::FromJSON(*r);
  ASSERT_TRUE(st) << st.error().message();
  // The question named app/web, and the answer is given for its root.
  EXPECT_EQ(st->root, "app");
  EXPECT_TRUE(st->out_of_sync);
  // Without refresh the report is made from the stored record and says so; it needs no new check.
  EXPECT_EQ(st->report, "out of sync (1 field(s) recorded at the last check): app.lint_command");
  // The same question with refresh runs a check, and the report then describes that check instead
  // of the record.
  r = Call("config.sync.status", ConfigSyncStatusParams{"app", true}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT((*r)["report"].get<std::string>(), HasSubstr("check: .kiv/config.yaml → this server (roots: app)"));
}

TEST_F(ContextRefreshTest, ANoticeOnlyRootIsCheckedButNotApplied) {
  Add("app", {{"base", base_}, {"host", "build"}, {"context_files", "README"}, {"instructions", "old"}});
  db::ConfigSyncRecord rec;
  rec.Root = "app";
  // This flag keeps the check but switches off applying, and it must be stored before the refresh
  // runs.
  rec.NoticeOnly = true;
  ASSERT_TRUE(db::SetConfigSync(*db_, ctx_, rec));
  StartHost();
  // Only the legacy file name is pushed this time, so it is the one that gets read.
  Sh(tmp_.Join("seed"), "printf 'config: 1\\nprojects:\\n  app:\\n    instructions: from repo\\n' > kiv.config.yaml "
                        "&& git add . && git commit -qm cfg && git push -q origin main");
  auto r = Call("project.context.refresh", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  // A run is reported even though nothing is written to the project.
  EXPECT_EQ((*r)["ConfigRuns"].size(), 1u);
  EXPECT_EQ(db::projectRowByName(*db_, ctx_, "app")->Instructions, "old");
  auto after = db::ConfigSyncState(*db_, ctx_, "app");
  // The check updates the record and keeps its flag. Instructions are drift here, since the file's
  // value was not taken over.
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE((*after)->NoticeOnly);
  EXPECT_EQ((*after)->Drift, (std::vector<std::string>{"app.instructions"}));
  // The new record started without a sync time, so a value other than zero shows that the check
  // was noted.
  EXPECT_NE((*after)->SyncedAt, 0);
  // The legacy name is used, with its note in the log.
  EXPECT_THAT(sink_->Text(), HasSubstr("kiv.config.yaml"));
}

TEST_F(ContextRefreshTest, AFileDeclaringAnUnknownRootAppliesNothing) {
  Add("app", {{"base", base_}, {"host", "build"}, {"context_files", "README"}, {"instructions", "old"}});
  StartHost();
  // app is a known project and stranger is not. One unknown root rejects the whole file, so the
  // valid change to app is dropped with it.
  Sh(tmp_.Join("seed"), "mkdir -p .kiv && printf 'config: 1\\nprojects:\\n  app:\\n    instructions: new\\n"
                        "  stranger:\\n    instructions: x\\n' > .kiv/config.yaml && git add . && "
                        "git commit -qm cfg && git push -q origin main");
  auto r = Call("project.context.refresh", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  // A file that does not check counts as no run, and the reason goes to the log.
  EXPECT_TRUE((*r)["ConfigRuns"].is_null());
  EXPECT_EQ((*r)["cached"], 1);  // the caches are written all the same
  EXPECT_EQ(db::projectRowByName(*db_, ctx_, "app")->Instructions, "old");
  EXPECT_THAT(sink_->Text(), HasSubstr("config check: the repository's config file did not check"));

  // No file covering the root: the status with refresh says so, even when a record exists.
  db::ConfigSyncRecord rec;
  rec.Root = "app";
  // The record is stored so that the refusal below cannot be put down to a missing one.
  ASSERT_TRUE(db::SetConfigSync(*db_, ctx_, rec));
  r = Call("config.sync.status", ConfigSyncStatusParams{"app", true}.ToJSON());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("config.sync.status: origin's default branch carries no .kiv/config.yaml"));
  // Two requests that fail on the project name itself: one gives none, the other has a parent that
  // does not exist.
  for (const auto& [params, want] : std::vector<std::pair<json::Value, std::string>>{
           {ConfigSyncStatusParams{"", false}.ToJSON(), "config.sync.status: no project named"},
           {ConfigSyncStatusParams{"nosuch/child", false}.ToJSON(), "not found"}}) {
    r = Call("config.sync.status", params);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(want));
  }
  // Without refresh the stored record is enough, so the request succeeds although origin's file is
  // unusable. The record has no drift, and the report key is left out of the reply.
  r = Call("config.sync.status", ConfigSyncStatusParams{"app", false}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::Encode(*r).find("report"), std::string::npos);
  EXPECT_EQ((*r)["out_of_sync"], false);
}

TEST_F(ContextRefreshTest, TheSessionStartCheckRunsOneAtATimeAndThenWaitsItsInterval) {
  Add("app", {{"base", base_}, {"host", "build"}, {"context_files", "README"}});
  StartHost();
  PushToOrigin("README", "v2");
  // The check is asked for by a child's path, yet it is app's cache that is refreshed, as seen
  // further down.
  server_->configSync().maybeCheckConfig("app/web");
  server_->configSync().maybeCheckConfig("app");  // while the first runs, or within the interval after it
  // Starts are counted before maybeCheckConfig returns, so the number can be read without waiting
  // for the check to end.
  EXPECT_EQ(server_->configSync().ConfigChecksStartedForTest(), 1);
  // The check runs in the background, so its end has to be polled for before the cache is read.
  ASSERT_TRUE(Eventually([&] { return !server_->configSync().ConfigCheckRunningForTest(); }, 20s));
  EXPECT_EQ(Cache("app"), (std::vector<std::string>{"README=v2"}));
  // The first check is over by now, so what holds this one back is the interval and no longer the
  // running check.
  server_->configSync().maybeCheckConfig("app");
  EXPECT_EQ(server_->configSync().ConfigChecksStartedForTest(), 1);

  // Past the interval the next creation starts another.
  server_->configSync().ConfigCheckInterval = 1ns;
  // With an interval of one nanosecond the earlier check is long enough ago, and a second one
  // starts.
  server_->configSync().maybeCheckConfig("app");
  EXPECT_EQ(server_->configSync().ConfigChecksStartedForTest(), 2);
  // A check still running at the server's stop is ended and joined by it.
}

TEST_F(ContextRefreshTest, TheStartupWalkWaitsForARecordedHostAndOpensTheGate) {
  Add("app", {{"base", base_}, {"host", "build"}, {"context_files", "README"}});
  // Makes the host known to the store although none is connected yet. That is the situation in
  // which the walk waits.
  ASSERT_TRUE(db::CreateHostRecord(*db_, ctx_, db::HostRecord{"build", "", ""}));
  // Serving began the start-up walk (over the store as it was then); a second begin starts none.
  auto first = server_->contextRefresh().startupRefreshGate();
  // This gate belongs to the walk that began with serving, not to the one started by hand below.
  ASSERT_NE(first, nullptr);
  server_->contextRefresh().beginStartupRefresh(Context::Background());  // once per process
  // The same gate after a second begin shows that no new walk replaced the first.
  EXPECT_EQ(server_->contextRefresh().startupRefreshGate(), first);
  // Has to be set before the walk starts and must outlast the start of the host; with a short wait
  // the walk would give up before the host registers.
  server_->contextRefresh().StartupHostWait = 30s;
  // Calls the walk directly, past the once-per-process guard, and gets a gate of its own that
  // fires when this walk is done.
  auto gate = server_->contextRefresh().refreshContextsAtStartup(Context::Background());
  // The host is not connected yet, so the walk cannot have finished.
  EXPECT_FALSE(gate->Fired());
  // The host registers while the walk waits for it: the walk goes on and reads the checkout.
  StartHost();
  // The gate fires only after the cache is written, so the cache can be read right after this
  // wait.
  ASSERT_TRUE(gate->Wait(Within(20s)));
  EXPECT_EQ(Cache("app"), (std::vector<std::string>{"README=hello\n"}));
}

TEST_F(ContextRefreshTest, AStartupWalkGivesUpOnAHostThatNeverComes) {
  Add("app", {{"base", base_}, {"host", "build"}, {"context_files", "README"}});
  // Old content that the walk must leave alone when it gives up.
  Seed("app", {{"README", "kept", 0}});
  ASSERT_TRUE(db::CreateHostRecord(*db_, ctx_, db::HostRecord{"build", "", ""}));
  // A short wait keeps the test quick, as no host is started here at all.
  server_->contextRefresh().StartupHostWait = 50ms;
  auto done = server_->contextRefresh().refreshContextsAtStartup(Context::Background());
  // The gate fires after a walk that gave up as well, so whoever waits on it is not held for ever
  // by an absent host.
  ASSERT_TRUE(done->Wait(Within(20s)));
  EXPECT_EQ(Cache("app"), (std::vector<std::string>{"README=kept"}));
  EXPECT_THAT(sink_->Text(), HasSubstr("context refresh: pair keeps its old cache"));
}

}  // namespace
}  // namespace kiv::rpc
