/*
 * Exercises adding and removing one project attribute against a store where a child project
 * inherits its parent's list until it has its own. The first edit on an inheriting project copies
 * the inherited list into its row, and from then on the two lists live apart. The tests therefore
 * look at both the returned, resolved project and the project's own row.
 */
#include "db/projects/attributes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/config/aliases.h"
#include "db/config/capabilities.h"
#include "db/core/db.h"
#include "db/config/models.h"
#include "db/projects/projects.h"
#include "db/config/providers.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

using Strings = std::vector<std::string>;

class ProjectAttributesTest : public testing::StoreTest {
 protected:
  // Reads the project's own row. A list that was never set comes back as the marker "<unset>",
  // which keeps it distinct from a list that is set but empty.
  Strings OwnAttributes(const std::string& name) {
    auto row = projectRowByName(*db_, ctx_, name);
    EXPECT_TRUE(row) << row.error().message();
    return row && row->Attributes ? *row->Attributes : Strings{"<unset>"};
  }
};

TEST_F(ProjectAttributesTest, AddCopiesTheInheritedList) {
  MustAddProject("a", [](Project& p) { p.Attributes = Strings{"x"}; });
  MustAddProject("a/b");
  // The child has no list yet and inherits {"x"}. The add stores {"x","y"} in its own row, so the
  // field's source becomes "a/b".
  auto r = AddProjectAttribute(*db_, ctx_, "a/b", "y");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Attributes, (Strings{"x", "y"}));
  EXPECT_EQ(r->FieldSource("attributes"), "a/b");
  EXPECT_EQ(OwnAttributes("a/b"), (Strings{"x", "y"}));
  // The parent's later additions no longer reach the child.
  ASSERT_TRUE(AddProjectAttribute(*db_, ctx_, "a", "z"));
  EXPECT_EQ(OwnAttributes("a"), (Strings{"x", "z"}));
  EXPECT_EQ(MustGetProject("a/b").Attributes, (Strings{"x", "y"}));
}

TEST_F(ProjectAttributesTest, AddingAPresentAttributeWritesNothing) {
  MustAddProject("app", [](Project& p) { p.Attributes = Strings{"team:infra"}; });
  // Plants an old timestamp: a write to the row would replace the 5, so the value shows whether
  // the add touched it.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET updated_at = 5 WHERE name = 'app'"));
  auto r = AddProjectAttribute(*db_, ctx_, "app", "team:infra");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Attributes, Strings{"team:infra"});
  EXPECT_EQ(MustGetProject("app").UpdatedAt, 5);

  ASSERT_TRUE(AddProjectAttribute(*db_, ctx_, "app", "team:web"));
  EXPECT_GT(MustGetProject("app").UpdatedAt, 5);
}

TEST_F(ProjectAttributesTest, AddRefusals) {
  MustAddProject("app");
  struct Case {
    std::string project, attr, want;
  };
  // "project:under:a" matches both "project:under:" and "project:", and the message must name the
  // longer namespace. The last two rows use an acceptable attribute, so the refusal comes from the
  // project.
  const Case cases[] = {
      {"app", "write:none", "attribute \"write:none\" uses the reserved \"write:\" namespace owned by the purpose source"},
      {"app", "host:up", "attribute \"host:up\" uses the reserved \"host:\" namespace owned by the host source"},
      {"app", "project:under:a",
       "attribute \"project:under:a\" uses the reserved \"project:under:\" namespace owned by the project source"},
      {"app", "project:lang:x",
       "attribute \"project:lang:x\" uses the reserved \"project:\" namespace owned by the project source"},
      {"local", "team:x", "project \"local\" is built-in and not editable"},
      {"ghost", "team:x", "not found"},
  };
  for (const auto& c : cases) {
    auto r = AddProjectAttribute(*db_, ctx_, c.project, c.attr);
    ASSERT_FALSE(r) << c.attr;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(OwnAttributes("app"), Strings{"<unset>"});
  EXPECT_TRUE(Is(AddProjectAttribute(*db_, ctx_, "ghost", "a").error(), ErrNotFound));
}

TEST_F(ProjectAttributesTest, RemoveDropsEveryCopy) {
  MustAddProject("a", [](Project& p) { p.Attributes = Strings{"x", "y", "x"}; });
  MustAddProject("a/b");
  // The inherited {"x","y","x"} is filtered for the child alone: both copies of "x" go and {"y"}
  // is stored, while the parent keeps its three entries.
  auto r = RemoveProjectAttribute(*db_, ctx_, "a/b", "x");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Attributes, Strings{"y"});
  EXPECT_EQ(OwnAttributes("a"), (Strings{"x", "y", "x"}));
  // Removing the last leaves an empty list that the row sets.
  ASSERT_TRUE(RemoveProjectAttribute(*db_, ctx_, "a/b", "y"));
  EXPECT_EQ(OwnAttributes("a/b"), Strings{});
  std::string stored;
  // The raw column must hold "[]". An unset column would let the parent's list through again.
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT attributes FROM projects WHERE name = 'a/b'").Scan({&stored}));
  EXPECT_EQ(stored, "[]");

  // The parent still lists "y", yet the child's own empty list decides, so there is nothing to
  // remove.
  auto missing = RemoveProjectAttribute(*db_, ctx_, "a/b", "y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project \"a/b\" has no attribute \"y\"");
  auto builtin = RemoveProjectAttribute(*db_, ctx_, "local", "y");
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().message(), "project \"local\" is built-in and not editable");
}

TEST_F(ProjectAttributesTest, ReservedStoredAttributeCanBeRemoved) {
  MustAddProject("app");
  // Plain SQL is needed here because AddProjectAttribute refuses the "host:" namespace. Removal
  // does not apply that check, so such a stored value can still be cleared.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET attributes = '[\"host:up\",\"k:v\"]' WHERE name = 'app'"));
  auto r = RemoveProjectAttribute(*db_, ctx_, "app", "host:up");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Attributes, Strings{"k:v"});
}

}  // namespace
}  // namespace kiv::db
