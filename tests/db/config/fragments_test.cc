/*
 * Exercises prompt fragments as table rows and as JSON. Fragments are added under a unique trimmed
 * name, then read, replaced, listed and deleted by that name, with raw SQL used to inspect or
 * damage the stored selectors. Seed clears the table before the tests' own rows go in, which lets
 * them compare whole listings. The last test needs no database: it feeds FromJSON numbers that do
 * not fit their fields.
 */
#include "db/config/fragments.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/core/db.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class FragmentsTest : public testing::StoreTest {
 protected:
  // The migrations leave no fragment behind; the tests start from an empty table.
  void Seed() override { ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM prompt_fragments")); }
  // Adds a fragment whose creation is not what the test is about. A failure is recorded and gives
  // 0 instead of stopping the test, and the fields not set here keep their defaults.
  int64_t MustAdd(const std::string& name, const std::string& category, int order) {
    PromptFragment f;
    f.Name = name;
    f.Content = "text of " + name;
    f.Category = category;
    f.SortOrder = order;
    auto id = AddPromptFragment(*db_, ctx_, f);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  // On a failed listing it returns an empty vector, but the failure is already recorded, so a test
  // expecting no names cannot pass by mistake.
  std::vector<std::string> ListedNames() {
    auto list = ListPromptFragments(*db_, ctx_);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list) {
      for (const auto& f : *list) out.push_back(f.Name);
    }
    return out;
  }
};

TEST_F(FragmentsTest, CategoryOrders) {
  struct Case {
    std::string category;
    int order;
    bool found;
  };
  // The lookup trims its argument but keeps case: " purpose\t" is found, "Purpose" is not. An
  // unknown category yields order 0, the same as "base", so only the found flag tells the two
  // apart.
  const Case cases[] = {
      {"base", 0, true},     {"project", 10, true}, {"write", 20, true},   {"purpose", 30, true},
      {"model", 40, true},   {"memory", 50, true},  {"context", 60, true}, {"skills", 70, true},
      {"standing", 100, true}, {" purpose\t", 30, true}, {"Purpose", 0, false}, {"release-notes", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    auto [order, found] = FragmentCategoryOrder(c.category);
    EXPECT_EQ(order, c.order) << c.category;
    EXPECT_EQ(found, c.found) << c.category;
  }
  // Nine exact names are listed above. The count makes a newly added category fail here until it
  // gets a case of its own.
  EXPECT_EQ(fragmentCategoryOrders().size(), 9u);
}

TEST_F(FragmentsTest, AddTrimsAndReadsBack) {
  PromptFragment f;
  f.Name = "  go-style \n";
  f.Content = "";
  f.Requires = {"project:lang:go"};
  f.Category = " model ";
  f.SortOrder = 40;
  f.Enabled = false;
  auto id = AddPromptFragment(*db_, ctx_, f);
  ASSERT_TRUE(id) << id.error().message();

  // f still carries the untrimmed name, so the clash is found only because trimming comes before
  // the insert. The message shows the trimmed form.
  auto twice = AddPromptFragment(*db_, ctx_, f);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "prompt fragment \"go-style\": already exists");

  auto got = GetPromptFragment(*db_, ctx_, "go-style");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, *id);
  EXPECT_EQ(got->Name, "go-style");
  EXPECT_EQ(got->Category, "model");
  EXPECT_EQ(got->Requires, std::vector<std::string>{"project:lang:go"});
  EXPECT_TRUE(got->Forbids.empty());
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->SortOrder, 40);
  // Unix seconds: ten digits.
  EXPECT_EQ(std::to_string(got->CreatedAt).size(), 10u);
  EXPECT_EQ(got->CreatedAt, got->UpdatedAt);

  // Reads the raw columns to pin the stored form: both selectors are JSON arrays, and an empty one
  // is "[]".
  std::string requires_text, forbids_text;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT requires, forbids FROM prompt_fragments WHERE id = ?", *id)
                  .Scan({&requires_text, &forbids_text}));
  EXPECT_EQ(requires_text, R"(["project:lang:go"])");
  EXPECT_EQ(forbids_text, "[]");

  // Found by the untrimmed name too.
  EXPECT_TRUE(GetPromptFragment(*db_, ctx_, " go-style "));
}

TEST_F(FragmentsTest, AddRefusals) {
  struct Case {
    std::string name, category, want;
  };
  // With name and category both empty, the name is reported, so it is checked first. Blanks alone
  // count as empty for either.
  const Case cases[] = {
      {"", "purpose", "prompt fragment: name is required"},
      {"  \t", "purpose", "prompt fragment: name is required"},
      {"x", "", "prompt fragment: category is required"},
      {"", "", "prompt fragment: name is required"},
      {"x", "  ", "prompt fragment: category is required"},
  };
  for (const auto& c : cases) {
    PromptFragment f;
    f.Name = c.name;
    f.Category = c.category;
    auto id = AddPromptFragment(*db_, ctx_, f);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().message(), c.want);
  }
  EXPECT_TRUE(ListedNames().empty());
}

TEST_F(FragmentsTest, NameWithBlanksIsTheSameFragment) {
  MustAdd("review", "purpose", 30);
  PromptFragment again;
  again.Name = " review ";
  again.Category = "purpose";
  auto id = AddPromptFragment(*db_, ctx_, again);
  ASSERT_FALSE(id);
  // The "already exists" error still has to be recognised as a unique violation after the
  // fragment's name was put in front of it.
  EXPECT_TRUE(IsUniqueViolation(id.error()));
  EXPECT_TRUE(id.error().message().starts_with("prompt fragment \"review\": ")) << id.error().message();

  PromptFragment set;
  set.Content = "new";
  set.Category = "purpose";
  set.SortOrder = 31;
  // Set and delete trim their argument as well, with blanks on either side, so all of these calls
  // reach the one row "review".
  ASSERT_TRUE(SetPromptFragment(*db_, ctx_, "  review", set));
  EXPECT_EQ(GetPromptFragment(*db_, ctx_, "review")->Content, "new");
  ASSERT_TRUE(DeletePromptFragment(*db_, ctx_, "review  "));
  EXPECT_TRUE(ListedNames().empty());
}

TEST_F(FragmentsTest, MissingFragmentTexts) {
  // set names the trimmed name; delete and get the name as given.
  auto set = SetPromptFragment(*db_, ctx_, " ghost ", PromptFragment{.Category = "purpose"});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "not found: prompt fragment ghost");
  EXPECT_TRUE(Is(set.error(), ErrNotFound));

  // The double space in the expected text is intended: one belongs to the message, the other to
  // the name as given.
  auto del = DeletePromptFragment(*db_, ctx_, " ghost ");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "not found: prompt fragment  ghost ");
  EXPECT_TRUE(Is(del.error(), ErrNotFound));

  auto get = GetPromptFragment(*db_, ctx_, "ghost ");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "not found: prompt fragment ghost ");
  EXPECT_TRUE(Is(get.error(), ErrNotFound));
}

TEST_F(FragmentsTest, SetReplacesEverythingButNameAndCreation) {
  MustAdd("notes", "purpose", 30);
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE prompt_fragments SET created_at = 5, updated_at = 5"));
  PromptFragment f;
  // The row is picked by the name argument. The name inside the struct is not used, so set cannot
  // rename a fragment.
  f.Name = "ignored";
  f.Content = "changed";
  f.Requires = {"a:b", "c:d"};
  f.Forbids = {"e:f"};
  f.Category = "   ";  // set does not refuse an empty category
  f.SortOrder = -3;
  f.Enabled = false;
  ASSERT_TRUE(SetPromptFragment(*db_, ctx_, "notes", f));
  auto got = GetPromptFragment(*db_, ctx_, "notes");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "notes");
  EXPECT_EQ(got->Content, "changed");
  EXPECT_EQ(got->Requires, (std::vector<std::string>{"a:b", "c:d"}));
  EXPECT_EQ(got->Forbids, std::vector<std::string>{"e:f"});
  // The blank category is trimmed and stored as an empty string, which AddPromptFragment would
  // have refused.
  EXPECT_EQ(got->Category, "");
  EXPECT_EQ(got->SortOrder, -3);
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->CreatedAt, 5);
  // The bounds check the unit: current Unix seconds have ten digits and fall between them, while
  // milliseconds have thirteen and would exceed the upper one.
  EXPECT_GT(got->UpdatedAt, 1000000000);
  EXPECT_LT(got->UpdatedAt, 10000000000);
  // A disabled fragment is still listed.
  EXPECT_EQ(ListedNames(), std::vector<std::string>{"notes"});
}

TEST_F(FragmentsTest, ListedBySortOrderThenName) {
  MustAdd("zeta", "purpose", 30);
  MustAdd("alpha", "purpose", 30);
  // Category and order are mismatched on purpose: "standing" has the order 100 of its own, yet the
  // 5 given here decides the place, as 100 does for "late".
  MustAdd("early", "standing", 5);
  MustAdd("Beta", "model", 30);  // byte order: upper case first
  MustAdd("late", "base", 100);
  EXPECT_EQ(ListedNames(), (std::vector<std::string>{"early", "Beta", "alpha", "zeta", "late"}));
}

TEST_F(FragmentsTest, UndecodableSelectorFailsReadAndList) {
  MustAdd("broken", "purpose", 30);
  // Valid JSON of the wrong type: an object where an array is needed. The list fails as a whole,
  // and its error names the fragment at fault.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE prompt_fragments SET forbids = '{\"a\":1}'"));
  auto get = GetPromptFragment(*db_, ctx_, "broken");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().message().starts_with("prompt fragment \"broken\" forbids: ")) << get.error().message();
  auto list = ListPromptFragments(*db_, ctx_);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("prompt fragment \"broken\" forbids: ")) << list.error().message();

  // Now both selectors are unreadable and the error names requires, so that one is decoded before
  // forbids.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE prompt_fragments SET requires = 'nope'"));
  get = GetPromptFragment(*db_, ctx_, "broken");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().message().starts_with("prompt fragment \"broken\" requires: ")) << get.error().message();
}

TEST_F(FragmentsTest, JSONForm) {
  PromptFragment f{.ID = 3, .Name = "n", .Content = "c", .Requires = {}, .Forbids = {"x:y"},
                   .Category = "purpose", .SortOrder = 30, .Enabled = true, .CreatedAt = 1700000000,
                   .UpdatedAt = 1700000001};
  const std::string want =
      R"({"id":3,"name":"n","content":"c","requires":[],"forbids":["x:y"],"category":"purpose",)"
      R"("sort_order":30,"enabled":true,"created_at":1700000000,"updated_at":1700000001})";
  EXPECT_EQ(json::Encode(f.ToJSON()), want);
  // The way back must restore each field, since the comparison is of whole structs. The line after
  // it shows that a plain string is not taken as a one-element selector.
  auto back = PromptFragment::FromJSON(f.ToJSON());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, f);
  EXPECT_FALSE(PromptFragment::FromJSON(nlohmann::ordered_json::parse(R"({"requires":"a"})")));
}

// Numbers from the wire are range-checked, never cast.
TEST(FragmentWireTest, NumbersOutOfRangeAreRefused) {
  // Each case would change silently if cast: 2147483648 is one more than a 32-bit int holds,
  // 18446744073709551615 would turn into -1 as a signed 64-bit id, and 1.5 would lose its
  // fraction. A number written as a string is refused too.
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"sort_order":1e20})", "prompt fragment: sort_order: 1e+20 is out of range (from -2147483648 to 2147483647)"},
      {R"({"sort_order":2147483648})", "prompt fragment: sort_order: 2147483648 is out of range (from -2147483648 to 2147483647)"},
      {R"({"id":18446744073709551615})", "prompt fragment: id: 18446744073709551615 is out of range (from -9223372036854775808 to 9223372036854775807)"},
      {R"({"created_at":1.5})", "prompt fragment: created_at: 1.5 is not a whole number"},
      {R"({"updated_at":"3"})", "prompt fragment: updated_at: want an integer"},
  };
  for (const auto& c : cases) {
    auto f = PromptFragment::FromJSON(nlohmann::ordered_json::parse(c.json));
    ASSERT_FALSE(f) << c.json;
    EXPECT_EQ(f.error().message(), c.want);
  }
  // -7.0 is written as a fraction but is whole, so it is accepted. The id is 2^53 + 1, which a
  // double cannot hold; going through one would give 9007199254740992. Keys left out of the object
  // are no error.
  auto whole = PromptFragment::FromJSON(nlohmann::ordered_json::parse(R"({"sort_order":-7.0,"id":9007199254740993})"));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->SortOrder, -7);
  EXPECT_EQ(whole->ID, 9007199254740993);
}

}  // namespace
}  // namespace kiv::db
