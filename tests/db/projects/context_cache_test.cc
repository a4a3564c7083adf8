/*
 * Tests the stored copy of a project's context files: replacing it, reading it back, and finding
 * which project's copy applies to a given project. Rows go in through ReplaceProjectContext and
 * come back through ProjectContext, while ContextProject walks up slash-separated names such as
 * a/b/c. A replace is all or nothing and touches one project's rows, and deleting a project takes
 * its rows along. The helpers record a failure and let the running test go on.
 */
#include "db/projects/context_cache.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class ContextCacheTest : public testing::StoreTest {
 protected:
  // Leaving out the list keeps the field unset, which is what sends a project up its chain to find
  // an owner.
  Project MustAdd(const std::string& name, std::optional<StringList> context_files = std::nullopt) {
    return MustAddProject(name, [&](Project& p) { p.ContextFiles = std::move(context_files); });
  }
  // An error also yields an empty vector, but a failure is recorded first, so a test that expects
  // no rows can't pass on a broken read.
  std::vector<ProjectContextEntry> Cache(int64_t id) {
    auto list = ProjectContext(*db_, ctx_, id);
    EXPECT_TRUE(list) << list.error().message();
    return list ? *list : std::vector<ProjectContextEntry>{};
  }
  std::string ContextOwner(const std::string& name) {
    auto owner = ContextProject(*db_, ctx_, MustGetProject(name));
    EXPECT_TRUE(owner) << owner.error().message();
    return owner ? owner->Name : "";
  }
};

TEST_F(ContextCacheTest, ReplaceStoresOrderedWithOneTime) {
  Project p = MustAdd("app", StringList{"docs/SPEC.md", "AGENTS.md"});
  // The entry with an empty file name is dropped, so three entries give two rows. They read back
  // sorted by file name, AGENTS.md first although it was passed last.
  ASSERT_TRUE(ReplaceProjectContext(*db_, ctx_, p.ID,
                                    {{"docs/SPEC.md", "spec", 1}, {"", "skipped", 2}, {"AGENTS.md", "agents", 3}}));
  auto got = Cache(p.ID);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].File, "AGENTS.md");
  EXPECT_EQ(got[0].Content, "agents");
  EXPECT_EQ(got[1].File, "docs/SPEC.md");
  EXPECT_EQ(got[0].UpdatedAt, got[1].UpdatedAt);
  EXPECT_GT(got[0].UpdatedAt, int64_t{1000000000000});  // now, not the entries' own times
  EXPECT_EQ(json::Encode(got[1].ToJSON()),
            fmt::format(R"({{"file":"docs/SPEC.md","content":"spec","updated_at":{}}})", got[1].UpdatedAt));

  // Replacing with an empty list clears it.
  ASSERT_TRUE(ReplaceProjectContext(*db_, ctx_, p.ID, {}));
  EXPECT_TRUE(Cache(p.ID).empty());
}

TEST_F(ContextCacheTest, FailedReplaceKeepsThePreviousCache) {
  Project p = MustAdd("app", StringList{"AGENTS.md"});
  ASSERT_TRUE(ReplaceProjectContext(*db_, ctx_, p.ID, {{"AGENTS.md", "old", 0}}));
  // The repeated a.md breaks a unique key. Finding "old" afterwards shows that removing the
  // earlier rows and inserting the new ones stand or fall together.
  auto st = ReplaceProjectContext(*db_, ctx_, p.ID, {{"a.md", "x", 0}, {"a.md", "y", 0}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("store project context \"a.md\": ")) << st.error().message();
  EXPECT_TRUE(IsUniqueViolation(st.error()));
  auto got = Cache(p.ID);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Content, "old");
}

TEST_F(ContextCacheTest, ReplacingOneProjectLeavesOthers) {
  Project a = MustAdd("a", StringList{"AGENTS.md"});
  Project b = MustAdd("b", StringList{"AGENTS.md"});
  ASSERT_TRUE(ReplaceProjectContext(*db_, ctx_, a.ID, {{"AGENTS.md", "a", 0}}));
  ASSERT_TRUE(ReplaceProjectContext(*db_, ctx_, b.ID, {{"AGENTS.md", "b", 0}}));
  ASSERT_TRUE(ReplaceProjectContext(*db_, ctx_, a.ID, {}));
  ASSERT_EQ(Cache(b.ID).size(), 1u);
  EXPECT_TRUE(Cache(a.ID).empty());
  // An id that no project has reads as an empty list, not as an error.
  EXPECT_TRUE(Cache(9999).empty());
}

TEST_F(ContextCacheTest, OwnerIsTheProjectThatSetsTheList) {
  MustAdd("a", StringList{"AGENTS.md"});
  MustAdd("a/b");
  MustAdd("a/b/c");
  MustAdd("loose");
  // Neither a/b/c nor a/b sets a list, so the walk ends at a.
  EXPECT_EQ(ContextOwner("a/b/c"), "a");
  EXPECT_EQ(ContextOwner("a"), "a");
  EXPECT_EQ(ContextOwner("loose"), "loose");  // no project of the chain sets it
  // A root owner comes read by name, with its id.
  auto owner = ContextProject(*db_, ctx_, MustGetProject("a/b"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->ID, MustGetProject("a").ID);

  // Once a/b sets its own list it owns its cache, and a's rows stay.
  Project a = MustGetProject("a");
  ASSERT_TRUE(ReplaceProjectContext(*db_, ctx_, a.ID, {{"AGENTS.md", "root", 0}}));
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET context_files = '[\"B.md\"]' WHERE name = 'a/b'"));
  EXPECT_EQ(ContextOwner("a/b/c"), "a/b");
  EXPECT_EQ(ContextOwner("a/b"), "a/b");
  EXPECT_EQ(Cache(a.ID).size(), 1u);
}

TEST_F(ContextCacheTest, DeletingTheProjectRemovesItsRows) {
  Project p = MustAdd("gone", StringList{"AGENTS.md"});
  ASSERT_TRUE(ReplaceProjectContext(*db_, ctx_, p.ID, {{"AGENTS.md", "x", 0}}));
  ASSERT_TRUE(DeleteProject(*db_, ctx_, "gone"));
  // Starts at -1 so that the 0 expected below must come from the query.
  int64_t n = -1;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT COUNT(*) FROM project_context WHERE project_id = ?", p.ID).Scan({&n}));
  EXPECT_EQ(n, 0);
}

}  // namespace
}  // namespace kiv::db
