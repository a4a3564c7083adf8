// Reading a project and storing its context-file cache over the wire: a real client over TLS on
// loopback against a server on a real store file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "db/projects/context_cache.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "rpc/admin/dispatch_project.h"
#include "store_server_fixture.h"

namespace kiv::rpc {
namespace {

using ::testing::HasSubstr;

// Drives the project.* requests through a client and then reads the store, so that an answer and
// the rows behind it are checked apart. The tests count on Seed having stored a parent and two
// children, one that inherits the parent's context-file list and one that sets its own. Call sends
// a method with JSON parameters and gives back a result or an error; Cache and the db functions
// show what was written. The steps of a test often build on one another: a later upload, edit or
// delete is judged against what the earlier ones left behind, so their order matters.
class ProjectFamilyTest : public StoreServerTest {
 protected:
  // The parent goes in before its children, whose names place them beneath it ("app/web" under
  // "app") and whose unset values are read from it. The tests compare against these exact values,
  // so a change here reaches most of the expectations below.
  void Seed() override {
    db::Project app;
    app.Name = "app";
    app.Base = "/src/app";
    app.ContextFiles = db::StringList{"AGENTS.md", "docs/notes.md"};
    ASSERT_TRUE(db::AddProject(*db_, ctx_, app));
    db::Project web;  // inherits the list, and with it the parent's cache
    web.Name = "app/web";
    web.Languages = db::StringList{"ts"};
    ASSERT_TRUE(db::AddProject(*db_, ctx_, web));
    db::Project own;  // sets a list of its own, so it keeps a cache of its own
    own.Name = "app/own";
    own.ContextFiles = db::StringList{"README.md"};
    ASSERT_TRUE(db::AddProject(*db_, ctx_, own));
  }
  // Reads the rows kept under the project's own id, without following inheritance, so a child
  // whose list comes from its parent shows an empty cache here. A failed lookup records a test
  // failure and gives an empty list; a test that expects an empty cache therefore still fails when
  // the lookup itself went wrong.
  std::vector<db::ProjectContextEntry> Cache(const std::string& name) {
    auto p = db::ProjectByName(*db_, ctx_, name);
    // EXPECT is used because the fatal ASSERT macros need a function that returns void. The
    // streamed text is evaluated just when the check fails, so error() is not called on a result
    // that holds a value.
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    auto c = db::ProjectContext(*db_, ctx_, p->ID);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : std::vector<db::ProjectContextEntry>{};
  }
  // Flattens the entries so that one comparison covers names, contents, order and count: an entry
  // AGENTS.md holding "be brief" becomes "AGENTS.md=be brief".
  static std::vector<std::string> Files(const std::vector<db::ProjectContextEntry>& cache) {
    std::vector<std::string> out;
    for (const auto& e : cache) out.push_back(e.File + "=" + e.Content);
    return out;
  }
};

// Asks for the child because one answer then shows both kinds of value: base and context_files
// come from app, while languages is set by app/web. The table afterwards covers a name the store
// lacks, a request without parameters and a parameter of the wrong type.
TEST_F(ProjectFamilyTest, GetAnswersTheResolvedProject) {
  auto web = Call("project.get", ProjectNameParams{"app/web"}.ToJSON());
  ASSERT_TRUE(web) << web.error().message();
  EXPECT_EQ((*web)["name"], "app/web");
  // Inherited values are the resolved ones, with the project that supplies them.
  EXPECT_EQ((*web)["base"], "/src/app");
  EXPECT_EQ((*web)["context_files"], json::Value::array({"AGENTS.md", "docs/notes.md"}));
  EXPECT_EQ((*web)["sources"]["context_files"], "app");
  EXPECT_EQ((*web)["languages"], json::Value::array({"ts"}));

  struct Case {
    // An empty optional sends no parameters at all, which the server reports as a missing
    // "params"; an empty object would be a different request.
    std::optional<json::Value> params;
    std::string want;
  };
  // The temporary vector is bound to the loop's range and lives until the loop ends, so holding
  // its elements by reference is fine.
  for (const auto& c : std::vector<Case>{
           {ProjectNameParams{"nosuch"}.ToJSON(),
            "project \"nosuch\" not found; `project list` shows the ones that exist"},
           {std::nullopt, "missing parameter \"params\": project.get takes its parameters as a JSON object"},
           {json::Value{{"name", 7}}, "name: a number where a string is expected"},
       }) {
    auto r = Call("project.get", c.params);
    ASSERT_FALSE(r) << (c.params ? c.params->dump() : "no params");
    // The code is part of the wanted text, so a row passes when the handler itself refused the
    // request, and not when, say, the method was unknown, which JSON-RPC reports as -32601.
    EXPECT_THAT(r.error().message(), HasSubstr("rpc -32000: " + c.want));
  }
}

// Each upload is checked against the cache the one before it left: app's holds two files, then
// one, still one after app/own's upload, then none. Reordering the steps would change what the
// later checks prove.
TEST_F(ProjectFamilyTest, ContextSyncReplacesTheOwnersWholeCache) {
  ProjectContextSyncParams first{"app", {{"AGENTS.md", "be brief"}, {"docs/notes.md", "old notes"}}};
  auto r = Call("project.context.sync", first.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  // Comparing the whole encoded answer also catches a member that should not be there. "project"
  // is the name that was asked for and "cache" the project whose cache was written; for the child
  // below the two differ.
  EXPECT_EQ(json::Encode(*r), R"({"project":"app","cache":"app","files":2})");
  EXPECT_EQ(Files(Cache("app")), (std::vector<std::string>{"AGENTS.md=be brief", "docs/notes.md=old notes"}));

  // The child reads the list from its parent: its upload replaces the parent's cache, whole,
  // and an entry without a name is counted but not stored.
  ProjectContextSyncParams child{"app/web", {{"docs/notes.md", "new notes"}, {"", "nameless"}}};
  r = Call("project.context.sync", child.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::Encode(*r), R"({"project":"app/web","cache":"app","files":2})");
  // The upload had two entries and the answer counts 2, yet one row remains: the nameless entry
  // was dropped, and AGENTS.md from the first upload went because the new set replaces the old one
  // instead of being merged into it.
  EXPECT_EQ(Files(Cache("app")), (std::vector<std::string>{"docs/notes.md=new notes"}));
  // The rows were written under the owner's id, so reading the child's own cache finds nothing.
  EXPECT_TRUE(Cache("app/web").empty());

  // A project with its own list keeps its own cache; the parent's is untouched.
  r = Call("project.context.sync", ProjectContextSyncParams{"app/own", {{"README.md", "hi"}}}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["cache"], "app/own");
  EXPECT_EQ(Files(Cache("app")), (std::vector<std::string>{"docs/notes.md=new notes"}));

  // No entries empty the cache.
  r = Call("project.context.sync", json::Value{{"project", "app"}, {"entries", json::Value::array()}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["files"], 0);
  // The cache held one row just before this request, so finding it empty shows a removal and not a
  // cache that had yet to be filled.
  EXPECT_TRUE(Cache("app").empty());
}

// Stores one entry first, so that there is something to lose, and then sends requests that must
// fail. The cache is compared once after the loop: a failure there says that some row wrote to it,
// but not which.
TEST_F(ProjectFamilyTest, ContextSyncRefusalsKeepTheCache) {
  ASSERT_TRUE(Call("project.context.sync", ProjectContextSyncParams{"app", {{"AGENTS.md", "kept"}}}.ToJSON()));
  struct Case {
    std::optional<json::Value> params;
    std::string want;
  };
  // After the unknown project, the rows go deeper into the request: no parameters, entries of the
  // wrong type, then a bad file name inside the first entry. Each message names the spot that
  // failed, and positions count from zero, hence entries[0].file.
  for (const auto& c : std::vector<Case>{
           {ProjectContextSyncParams{"nosuch", {{"AGENTS.md", "x"}}}.ToJSON(), "project \"nosuch\" not found; `project list` shows the ones that exist"},
           {std::nullopt, "missing parameter \"params\": project.context.sync takes its parameters as a JSON object"},
           {json::Value{{"project", "app"}, {"entries", "AGENTS.md"}}, "entries: a string where an array is expected"},
           {json::Value{{"project", "app"}, {"entries", json::Value::array({json::Value{{"file", 1}}})}},
            "entries[0].file: a number where a string is expected"},
       }) {
    auto r = Call("project.context.sync", c.params);
    ASSERT_FALSE(r) << (c.params ? c.params->dump() : "no params");
    EXPECT_THAT(r.error().message(), HasSubstr("rpc -32000: " + c.want));
  }
  EXPECT_EQ(Files(Cache("app")), (std::vector<std::string>{"AGENTS.md=kept"}));
}

// Checks how the two numbers of a request become the ledger's bounds. Days of zero, below zero or
// too many give a since of 0, which is the whole history. A min_sessions of zero or less becomes
// 20, 3 stays 3, and INT64_MAX is held at INT32_MAX.
TEST_F(ProjectFamilyTest, EffortReportsTheLedgerOfTheProjectTree) {
  // Taken before the first request. The server works out its window from a later clock reading, so
  // a start seven days back must still lie below this value.
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    json::Value params;
    // True when the row should give a start time above 0, false when since should be 0.
    bool windowed;
    int min_sessions;
  };
  for (const auto& c : std::vector<Case>{
           {ProjectEffortParams{"app", 0, 0}.ToJSON(), false, 20},
           {ProjectEffortParams{"app", -5, 3}.ToJSON(), false, 3},
           {ProjectEffortParams{"app", 7, 0}.ToJSON(), true, 20},
           // Days past any calendar reach back before every session; counts past the store's range are
           // held, never wrapped.
           {json::Value{{"name", "app"}, {"days", INT64_MAX}, {"min_sessions", INT64_MAX}}, false, INT32_MAX},
           {json::Value{{"name", "app"}, {"min_sessions", INT64_MIN}}, false, 20},
       }) {
    auto r = Call("project.effort", c.params);
    ASSERT_TRUE(r) << c.params.dump() << ": " << r.error().message();
    const json::Value& e = (*r)["effort"];
    EXPECT_EQ(e["project_name"], "app") << c.params.dump();
    EXPECT_EQ(e["min_sessions"], c.min_sessions) << c.params.dump();
    // Seed creates no session and the lowest min_sessions among the rows is 3, so the project is
    // short of its bound in all of them.
    EXPECT_EQ(e["cold_start"], true) << c.params.dump();
    const int64_t since = e["since"];
    if (c.windowed) {
      EXPECT_GT(since, 0) << c.params.dump();
      EXPECT_LT(since, before) << c.params.dump();
    } else {
      EXPECT_EQ(since, 0) << c.params.dump();
    }
  }
  // Seven calendar days back, give or take a clock change.
  auto week = Call("project.effort", ProjectEffortParams{"app", 7, 0}.ToJSON());
  ASSERT_TRUE(week);
  const int64_t since = (*week)["effort"]["since"];
  // Seven days are 604,800,000 ms. Calendar days may hold 23 or 25 hours when the clocks change,
  // which accounts for the 3,600,000 ms of slack; the further 60,000 ms cover the time that passes
  // between reading the clock and the server's answer.
  EXPECT_NEAR(static_cast<double>(before - since), 7.0 * 86400000, 3600000 + 60000);

  auto unknown = Call("project.effort", ProjectEffortParams{"nosuch", 0, 0}.ToJSON());
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("rpc -32000: project \"nosuch\" not found; `project list` shows the ones that exist"));
}

TEST_F(ProjectFamilyTest, AddStoresOnlyTheRequestsFieldsAndAnswersAnExistingNameAsItStands) {
  // A request that claims the project is built in, or sets fields the family does not take,
  // still adds an ordinary project that can be deleted.
  json::Value add = ProjectAddParams{.name = "svc", .base = "/src/svc", .host = "build", .purpose = ""}.ToJSON();
  // These two keys are put in beside what ToJSON wrote. The request still succeeds, so they are
  // ignored and not refused.
  add["builtin"] = true;
  add["model"] = "fast";
  auto r = Call("project.add", add);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["created"], true);
  EXPECT_EQ((*r)["project"]["name"], "svc");
  EXPECT_EQ((*r)["project"]["base"], "/src/svc");
  EXPECT_EQ((*r)["project"]["host"], "build");
  EXPECT_EQ((*r)["project"]["builtin"], false);
  // Looks at the stored row as well as the answer: a model that had slipped through would show up
  // in the row's set even if the answer left it out.
  auto row = db::projectRowByName(*db_, ctx_, "svc");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->set.contains("model"));

  // The same name again: answered as stored, nothing written, whatever else the request says.
  r = Call("project.add", ProjectAddParams{.name = "svc", .base = "/elsewhere", .host = "caller"}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["created"], false);
  EXPECT_EQ((*r)["project"]["base"], "/src/svc");
  EXPECT_EQ(db::ProjectByName(*db_, ctx_, "svc")->Base, "/src/svc");

  // A built-in name is answered as the built-in project, not re-created.
  r = Call("project.add", ProjectAddParams{.name = "local"}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["created"], false);
  EXPECT_EQ((*r)["project"]["builtin"], true);

  // A child added without lists inherits its parent's; lists it names are its own.
  r = Call("project.add", ProjectAddParams{.name = "app/kid"}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["project"]["context_files"], json::Value::array({"AGENTS.md", "docs/notes.md"}));
  EXPECT_EQ((*r)["project"]["sources"]["context_files"], "app");
  r = Call("project.add", ProjectAddParams{.name = "app/kid2", .languages = {"go"}}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["project"]["languages"], json::Value::array({"go"}));

  // That this delete goes through is the second proof that the builtin flag sent with svc was not
  // kept.
  ASSERT_TRUE(Call("project.delete", ProjectDeleteParams{"svc"}.ToJSON()));

  // The store's refusals pass unchanged.
  r = Call("project.add", ProjectAddParams{.name = "bad name!"}.ToJSON());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("rpc -32000: "));
  r = Call("project.add", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("missing parameter \"params\": project.add takes its parameters as a JSON object"));
}

// The store also holds built-in projects, so the test asks for sorted names and for the seeded
// ones among them, not for one exact list.
TEST_F(ProjectFamilyTest, ListAnswersEveryProjectResolvedByName) {
  auto r = Call("project.list", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  for (const auto& p : (*r)["projects"]) names.push_back(p["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* want : {"app", "app/own", "app/web"}) EXPECT_THAT(names, ::testing::Contains(want));
  for (const auto& p : (*r)["projects"]) {
    // If app/web were absent, this loop would check nothing and still pass; the Contains check
    // above rules that out.
    if (p["name"] == "app/web") {
      EXPECT_EQ(p["base"], "/src/app");
    }
  }
}

TEST_F(ProjectFamilyTest, SetUnsetAndAttributesEditAndAnswerTheProject) {
  // The request calls the field "test" while the answer's key is "test_command". A later test
  // sends "test_command" as the field, so requests may use either spelling.
  auto r = Call("project.set", ProjectSetParams{.name = "app", .field = "test", .value = "make check"}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["test_command"], "make check");
  // One value carries several variables, split at the spaces: "A=1 B=2" stores A and B. Unsetting
  // A then leaves {"B":"2"}, with the value still a string.
  r = Call("project.set", ProjectSetParams{.name = "app/web", .field = "env", .value = "A=1 B=2"}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  r = Call("project.unset", ProjectUnsetParams{"app/web", "env", "A"}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["env"], json::Value({{"B", "2"}}));
  // With an empty key the whole field is cleared. Since app has no parent to inherit from, the
  // answer then shows an empty command.
  r = Call("project.unset", ProjectUnsetParams{"app", "test", ""}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["test_command"], "");

  r = Call("project.attribute.add", ProjectAttributeParams{"app", "team:infra"}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::Encode(*r), R"({"project":"app","attributes":["team:infra"]})");
  // Adding an attribute that is already there succeeds and leaves the list with one copy, so a
  // client may repeat the request. Removing one that is absent is refused, as the table below
  // shows.
  r = Call("project.attribute.add", ProjectAttributeParams{"app", "team:infra"}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["attributes"], json::Value::array({"team:infra"}));
  r = Call("project.attribute.rm", ProjectAttributeParams{"app", "team:infra"}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::Encode(*r), R"({"project":"app","attributes":[]})");

  struct Case {
    std::string method;
    json::Value params;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"project.unset", ProjectUnsetParams{"app", "test", "PATH"}.ToJSON(),
            "project unset app test: only env takes a key (project unset <name> env <key>)"},
           {"project.unset", ProjectUnsetParams{"app/web", "env", "NOPE"}.ToJSON(), "NOPE"},
           {"project.set", ProjectSetParams{.name = "app", .field = "colour", .value = "red"}.ToJSON(),
            "unknown project field"},
           {"project.set", ProjectSetParams{.name = "nosuch", .field = "test", .value = "x"}.ToJSON(), "not found"},
           {"project.attribute.rm", ProjectAttributeParams{"app", "never:added"}.ToJSON(), "never:added"},
           {"project.attribute.add", ProjectAttributeParams{"local", "team:x"}.ToJSON(), "local"},
       }) {
    auto got = Call(c.method, c.params);
    ASSERT_FALSE(got) << c.method << " " << c.params.dump();
    EXPECT_THAT(got.error().message(), HasSubstr("rpc -32000: ")) << c.method;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want)) << c.method;
  }
}

// Keeps a running turn in a session of app/web, which inherits its test command, and in one of
// app/kid, which sets its own, then edits their parent. Counting the cancels shows which turns an
// edit reached.
TEST_F(ProjectFamilyTest, AnEditStopsExactlyTheTurnsWhoseValueChanged) {
  db::Project kid;  // sets its own test command, so a parent's edit leaves it as it reads
  kid.Name = "app/kid";
  kid.TestCmd = "own test";
  ASSERT_TRUE(db::AddProject(*db_, ctx_, kid));
  auto web = db::ProjectByName(*db_, ctx_, "app/web");
  // Despite its name this is app/kid, the child with its own test command, and not the seeded
  // app/own.
  auto own = db::ProjectByName(*db_, ctx_, "app/kid");
  ASSERT_TRUE(web && own);
  auto s_web = db::CreateSession(*db_, ctx_, "w", web->ID, "");
  auto s_own = db::CreateSession(*db_, ctx_, "k", own->ID, "");
  ASSERT_TRUE(s_web && s_own);
  // Shared pointers, because the cancel functions held by the gate carry their own copies and so
  // do not depend on this scope. Atomic, because the server may call them from a different thread
  // than the test's.
  auto cancelled_web = std::make_shared<std::atomic<int>>(0);
  auto cancelled_own = std::make_shared<std::atomic<int>>(0);
  // Marks a turn as running in both sessions. The counters are not reset, so the numbers below add
  // up over the rounds.
  auto arm = [&] {
    server_->gate().beginTurn(s_web->ID, CancelFunc([cancelled_web] { ++*cancelled_web; }));
    server_->gate().beginTurn(s_own->ID, CancelFunc([cancelled_own] { ++*cancelled_own; }));
  };
  arm();
  // Model and purpose are read afresh at the next turn: their edits stop nothing.
  ASSERT_TRUE(Call("project.set", ProjectSetParams{.name = "app", .field = "model", .value = "fast"}.ToJSON()));
  EXPECT_EQ(*cancelled_web, 0);
  EXPECT_EQ(*cancelled_own, 0);

  ASSERT_TRUE(Call("project.set", ProjectSetParams{.name = "app", .field = "test_command", .value = "t2"}.ToJSON()));
  // The parent's new value is what app/web reads, so that turn stops. The resolved value of
  // app/kid is "own test" before and after, so its turn goes on.
  EXPECT_EQ(*cancelled_web, 1);
  EXPECT_EQ(*cancelled_own, 0);

  // A refused edit stops nothing.
  server_->gate().endTurn(s_web->ID);
  server_->gate().endTurn(s_own->ID);
  arm();
  ASSERT_FALSE(Call("project.set", ProjectSetParams{.name = "app", .field = "strategy", .value = "bogus"}.ToJSON()));
  EXPECT_EQ(*cancelled_web, 1);

  // An attribute added on the parent shows in both children's inherited lists... except one that
  // sets its own list; here neither does, so both stop.
  ASSERT_TRUE(Call("project.attribute.add", ProjectAttributeParams{"app", "team:x"}.ToJSON()));
  // Web's count goes from 1 to 2 and kid's from 0 to 1. The turns are those armed before the
  // refused edit, which had left them running.
  EXPECT_EQ(*cancelled_web, 2);
  EXPECT_EQ(*cancelled_own, 1);
  server_->gate().endTurn(s_web->ID);
  server_->gate().endTurn(s_own->ID);
}

TEST_F(ProjectFamilyTest, DeleteIsRefusedWhileTheSubtreeHasLiveSessions) {
  auto web = db::ProjectByName(*db_, ctx_, "app/web");
  ASSERT_TRUE(web);
  auto live = db::CreateSession(*db_, ctx_, "fix \"it\"", web->ID, "");
  ASSERT_TRUE(live);
  // The refusal is the same for both values: asking for a recursive delete does not override a
  // live session. The session belongs to app/web, so the check covers the children as well as app,
  // and the quotes in its title come back escaped.
  for (bool recursive : {false, true}) {
    auto r = Call("project.delete", ProjectDeleteParams{"app", recursive}.ToJSON());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(),
                HasSubstr(fmt::format("project \"app\" is still bound to 1 live session(s): {} \"fix \\\"it\\\"\" "
                                      "(app/web) — end or delete them first (session end / session delete); ending "
                                      "releases the workspace once it holds no unsaved work",
                                      live->ID)));
  }
  // Ended straight in the store. The ended row no longer blocks the delete, so the refusal that
  // follows has a different cause.
  ASSERT_TRUE(db::EndSession(*db_, ctx_, live->ID));
  // Without -r a project with children is the store's refusal.
  auto r = Call("project.delete", ProjectDeleteParams{"app", false}.ToJSON());
  ASSERT_FALSE(r);
  r = Call("project.delete", ProjectDeleteParams{"app", true}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::Encode(*r), R"({"name":"app"})");
  EXPECT_FALSE(db::ProjectByName(*db_, ctx_, "app/web"));
  // The session's row outlives its project: after the recursive delete it is filed under
  // __legacy__.
  auto moved = db::GetSession(*db_, ctx_, live->ID);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->ProjectName, "__legacy__");
  r = Call("project.delete", ProjectDeleteParams{"app", false}.ToJSON());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("not found"));
}

// The copy gets the README.md list because app/own sets it. Its base reads as empty because the
// name "copy" has no parent that could supply one.
TEST_F(ProjectFamilyTest, CloneCopiesWhatTheTemplateSetsItself) {
  auto r = Call("project.clone", ProjectCloneParams{"app/own", "copy"}.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["name"], "copy");
  EXPECT_EQ((*r)["context_files"], json::Value::array({"README.md"}));
  EXPECT_EQ((*r)["base"], "");  // inherited by the template, so not copied
  r = Call("project.clone", ProjectCloneParams{"nosuch", "copy2"}.ToJSON());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("not found"));
}

// With no named host to ask, the refresh reads nothing, and the projects appear under skipped with
// the reason. Comparing the full list also shows that no other project, such as local, is
// reported.
TEST_F(ProjectFamilyTest, ContextRefreshReportsProjectsNoHostCanBeAskedFor) {
  // app and app/own have a base but no named host; app/web inherits from app.
  auto r = Call("project.context.refresh", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["pairs"], json::Value::array());
  EXPECT_EQ((*r)["cached"], 0);
  EXPECT_TRUE((*r)["ConfigRuns"].is_null());
  std::vector<std::string> skipped;
  for (const auto& s : (*r)["skipped"]) skipped.push_back(s["project"].get<std::string>() + ": " + s["reason"].get<std::string>());
  const std::string no_host = "no pinned tool host — the refresh reads checkouts on named hosts only; run `project "
                              "context sync` from the client that reaches the checkout";
  const std::string no_base = "no base — its context files are read from the client's directory at sync time, and "
                              "the walk has no client";
  EXPECT_EQ(skipped, (std::vector<std::string>{"app: " + no_host, "app/own: " + no_host, "app/web: " + no_host}));

  // Clearing the base leaves app with neither base nor host. The reason then given is the missing
  // base, so that check comes first. Entry 0 is app, as in the ordered list above.
  ASSERT_TRUE(db::UpdateProjectField(*db_, ctx_, "app", "base", ""));
  r = Call("project.context.refresh", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["skipped"][0]["reason"], no_base);
}

}  // namespace
}  // namespace kiv::rpc
