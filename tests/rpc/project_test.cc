// Reading a project and storing its context-file cache over the wire: a real client over TLS on
// loopback against a server on a real store file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/projects/context_cache.h"
#include "db/projects/projects.h"
#include "rpc/dispatch_project.h"
#include "store_server_fixture.h"

namespace kiv::rpc {
namespace {

using ::testing::HasSubstr;

class ProjectFamilyTest : public StoreServerTest {
 protected:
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
  std::vector<db::ProjectContextEntry> Cache(const std::string& name) {
    auto p = db::ProjectByName(*db_, ctx_, name);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    auto c = db::ProjectContext(*db_, ctx_, p->ID);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : std::vector<db::ProjectContextEntry>{};
  }
  static std::vector<std::string> Files(const std::vector<db::ProjectContextEntry>& cache) {
    std::vector<std::string> out;
    for (const auto& e : cache) out.push_back(e.File + "=" + e.Content);
    return out;
  }
};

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
    std::optional<json::Value> params;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {ProjectNameParams{"nosuch"}.ToJSON(), "not found"},
           {std::nullopt, "unexpected end of JSON input"},
           {json::Value{{"name", 7}}, "name: a number where a string is expected"},
       }) {
    auto r = Call("project.get", c.params);
    ASSERT_FALSE(r) << (c.params ? c.params->dump() : "no params");
    EXPECT_THAT(r.error().message(), HasSubstr("rpc -32000: " + c.want));
  }
}

TEST_F(ProjectFamilyTest, ContextSyncReplacesTheOwnersWholeCache) {
  ProjectContextSyncParams first{"app", {{"AGENTS.md", "be brief"}, {"docs/notes.md", "old notes"}}};
  auto r = Call("project.context.sync", first.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::Encode(*r), R"({"project":"app","cache":"app","files":2})");
  EXPECT_EQ(Files(Cache("app")), (std::vector<std::string>{"AGENTS.md=be brief", "docs/notes.md=old notes"}));

  // The child reads the list from its parent: its upload replaces the parent's cache, whole,
  // and an entry without a name is counted but not stored.
  ProjectContextSyncParams child{"app/web", {{"docs/notes.md", "new notes"}, {"", "nameless"}}};
  r = Call("project.context.sync", child.ToJSON());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::Encode(*r), R"({"project":"app/web","cache":"app","files":2})");
  EXPECT_EQ(Files(Cache("app")), (std::vector<std::string>{"docs/notes.md=new notes"}));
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
  EXPECT_TRUE(Cache("app").empty());
}

TEST_F(ProjectFamilyTest, ContextSyncRefusalsKeepTheCache) {
  ASSERT_TRUE(Call("project.context.sync", ProjectContextSyncParams{"app", {{"AGENTS.md", "kept"}}}.ToJSON()));
  struct Case {
    std::optional<json::Value> params;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {ProjectContextSyncParams{"nosuch", {{"AGENTS.md", "x"}}}.ToJSON(), "not found"},
           {std::nullopt, "unexpected end of JSON input"},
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

TEST_F(ProjectFamilyTest, EffortReportsTheLedgerOfTheProjectTree) {
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    json::Value params;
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
  EXPECT_NEAR(static_cast<double>(before - since), 7.0 * 86400000, 3600000 + 60000);

  auto unknown = Call("project.effort", ProjectEffortParams{"nosuch", 0, 0}.ToJSON());
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("rpc -32000: not found"));
}

TEST_F(ProjectFamilyTest, TheOtherProjectNamesAreNotServedYet) {
  for (const std::string m : {"project.add", "project.list", "project.set", "project.context.refresh",
                              "project.attribute.add"}) {
    auto r = Call(m, json::Value{{"name", "app"}});
    ASSERT_FALSE(r) << m;
    EXPECT_THAT(r.error().message(), HasSubstr("method not found: " + m));
  }
}

}  // namespace
}  // namespace kiv::rpc
