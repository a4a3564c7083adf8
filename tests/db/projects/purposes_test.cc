/*
 * Checks purposes, named settings that projects and sessions refer to, from text parsing up to
 * stored rows. The plain tests call the parsers and formatters on literals and need no database;
 * the fixture tests seed rows through the inherited db_ and ctx_, call the store functions and
 * compare results. Many refusals are compared as whole messages, so a change of wording fails
 * here. One distinction runs through both halves: an absent tools list means open, an empty one
 * means closed with no tools, and text, JSON and the SQL column must keep the two apart.
 */
#include "db/projects/purposes.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

using Tools = std::optional<std::vector<std::string>>;

class PurposesTest : public testing::StoreTest {
 protected:
  // Uses EXPECT rather than ASSERT because an ASSERT returns without a value and so cannot stand
  // in a function that returns a Purpose. On failure the test is marked failed and goes on with a
  // default Purpose.
  Purpose MustAdd(const std::string& name, const std::string& write = "none", Tools tools = std::nullopt) {
    Purpose p;
    p.Name = name;
    p.Write = write;
    p.Tools = std::move(tools);
    auto r = AddPurpose(*db_, ctx_, p);
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    return r ? *r : Purpose{};
  }
  Project MustAddProject(const std::string& name, const std::string& purpose = "") {
    // The StoreTest:: qualifier is needed: this method hides the base one of the same name, so an
    // unqualified call would find only this overload, which takes no callback.
    return StoreTest::MustAddProject(name, [&](Project& p) { p.Purpose = purpose; });
  }
  int64_t AddSession(int64_t project_id, const std::string& title, const std::string& purpose, int64_t ended = 0) {
    // An ended value of 0 marks a live session. DeletePurpose counts live sessions as blockers and
    // skips ended ones.
    return InsertSession({.project_id = project_id, .title = title, .purpose = purpose, .ended_at = ended});
  }
  // Reads the raw column, past the code that turns it into a Purpose, so a test can tell SQL NULL
  // (nullopt, open) from the text "[]" (closed and empty).
  std::optional<std::string> StoredTools(const std::string& name) {
    std::optional<std::string> v;
    auto st = db_->QueryRow(ctx_, "SELECT tools FROM purposes WHERE name = ?", name).Scan({&v});
    EXPECT_TRUE(st) << st.error().message();
    return v;
  }
};

TEST(PurposeTextTest, ValidPurposeName) {
  EXPECT_TRUE(ValidPurposeName("code-review-2"));
  EXPECT_TRUE(ValidPurposeName("-"));
  // The message quotes the first character outside the set. For "caf\xc3\xa9" that is the two-byte
  // UTF-8 sequence as a whole, not the lone byte \xc3, which would make the message invalid UTF-8.
  const std::pair<std::string, std::string> bad[] = {
      {"", "purpose name is required"},
      {"Review", "purpose name \"Review\": \"R\" is not in [a-z0-9-]"},
      {"a_b", "purpose name \"a_b\": \"_\" is not in [a-z0-9-]"},
      {"caf\xc3\xa9", "purpose name \"caf\xc3\xa9\": \"\xc3\xa9\" is not in [a-z0-9-]"},
  };
  for (const auto& [name, want] : bad) {
    auto st = ValidPurposeName(name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), want);
  }
}

TEST(PurposeTextTest, ParsePurposeTools) {
  // Blank text and the word "open" both give nullopt after trimming. The keyword is matched by
  // exact case, so "Open" is read as a closed list holding one tool of that name.
  const std::pair<std::string, Tools> ok[] = {
      {"open", std::nullopt},
      {"", std::nullopt},
      {"  open  ", std::nullopt},
      {"read_file, grep , glob", Tools{{"read_file", "grep", "glob"}}},
      {"Open", Tools{{"Open"}}},
  };
  for (const auto& [text, want] : ok) {
    auto r = ParsePurposeTools(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, want) << text;
  }
  // A stray comma is a typo, never a wider list: every empty name is refused.
  for (const char* text : {",", " , ,, ", "read_file, grep,,glob", "grep,", ",grep"}) {
    auto r = ParsePurposeTools(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "tools list contains an empty name") << text;
  }
  // A repeated name is refused rather than merged, and the message says which one.
  auto twice = ParsePurposeTools("grep,grep");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "tools list names \"grep\" twice");
  EXPECT_EQ(FormatPurposeTools(std::nullopt), "open");
  EXPECT_EQ(FormatPurposeTools(Tools{{"a", "b"}}), "closed: a, b");
  // An empty closed list still prints the "closed: " prefix, trailing space included, so it cannot
  // be mistaken for "open".
  EXPECT_EQ(FormatPurposeTools(Tools{std::vector<std::string>{}}), "closed: ");
}

TEST(PurposeTextTest, ParseBoolAndJoinNames) {
  // Compared with the value rather than tested for truth: a result for "no" is a success that
  // holds false, and testing the result itself would only say that parsing worked. Case and
  // surrounding spaces are ignored, and empty text counts as false.
  for (const char* t : {"Yes", " on ", "TRUE", "1"}) EXPECT_EQ(parseBool(t), true) << t;
  for (const char* f : {"", "0", "no", "Off", "false"}) EXPECT_EQ(parseBool(f), false) << f;
  auto bad = parseBool("2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "\"2\" is not a boolean (true or false)");

  // The second argument caps how many names are printed. Four names with a cap of 3 give three
  // names and "(1 more)"; exactly three fit without a tail.
  EXPECT_EQ(joinNames({"a", "b", "c"}, 3), "a, b, c");
  EXPECT_EQ(joinNames({"a", "b", "c", "d"}, 3), "a, b, c, … (1 more)");
  // A cap of 0 means no cap, not an empty result.
  EXPECT_EQ(joinNames({"a", "b", "c", "d"}, 0), "a, b, c, d");
  // The order matters as well as the contents, since refusals of a bad write level print the
  // levels in this order.
  EXPECT_EQ(WriteLevels(), (std::vector<std::string>{"none", "no-commit", "branch", "any"}));
  EXPECT_TRUE(ValidWriteLevel("no-commit"));
  // Levels are matched exactly, with no trimming or case folding, unlike the booleans above.
  EXPECT_FALSE(ValidWriteLevel("None"));
  EXPECT_FALSE(ValidWriteLevel(" any"));
}

TEST(PurposeTextTest, JSONForm) {
  Purpose open;
  open.Name = "x";
  open.Write = "any";
  // Comparing the encoded text also pins the key order and the fields that are written although
  // empty. An open list must appear as null, not be left out.
  EXPECT_EQ(json::Encode(open.ToJSON()),
            R"({"name":"x","description":"","write":"any","tools":null,"instructions":"","bare":false,)"
            R"("created_at":0,"updated_at":0})");
  Purpose closed = open;
  closed.Tools = std::vector<std::string>{};
  EXPECT_EQ(closed.ToJSON()["tools"].dump(), "[]");

  // A null and a missing "tools" key both read as open. Only an actual array closes the list, even
  // one with nothing in it.
  auto from_null = Purpose::FromJSON(nlohmann::ordered_json::parse(R"({"name":"a","write":"none","tools":null})"));
  ASSERT_TRUE(from_null);
  EXPECT_FALSE(from_null->Closed());
  auto from_missing = Purpose::FromJSON(nlohmann::ordered_json::parse(R"({"name":"a","write":"none"})"));
  ASSERT_TRUE(from_missing);
  EXPECT_FALSE(from_missing->Closed());
  auto from_empty = Purpose::FromJSON(nlohmann::ordered_json::parse(R"({"name":"a","tools":[],"bare":true})"));
  ASSERT_TRUE(from_empty);
  EXPECT_TRUE(from_empty->Closed());
  EXPECT_TRUE(from_empty->Tools->empty());
  EXPECT_TRUE(from_empty->Bare);
  // A bare string is an error. Reading it as "no list" would turn an intended limit into an open
  // purpose.
  EXPECT_FALSE(Purpose::FromJSON(nlohmann::ordered_json::parse(R"({"tools":"grep"})")));
}

TEST_F(PurposesTest, AddStoresAndReadsBack) {
  auto open = MustAdd("triage", "no-commit");
  EXPECT_EQ(open.Write, "no-commit");
  EXPECT_FALSE(open.Closed());
  EXPECT_GT(open.CreatedAt, 0);
  EXPECT_EQ(open.CreatedAt, open.UpdatedAt);
  // Open is stored as NULL and the empty closed list below as "[]", so the difference survives in
  // the row itself.
  EXPECT_EQ(StoredTools("triage"), std::nullopt);

  auto closed = MustAdd("silent", "none", std::vector<std::string>{});
  EXPECT_TRUE(closed.Closed());
  EXPECT_EQ(StoredTools("silent"), "[]");

  auto list = ListPurposes(*db_, ctx_);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& p : *list) names.push_back(p.Name);
  // The list comes back in name order. "monitor" is found although this test never adds it: a
  // fresh store already holds it.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "silent"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "monitor"), names.end());
}

TEST_F(PurposesTest, AddRefusals) {
  struct Case {
    std::string name, write;
    Tools tools;
    std::string want;
  };
  // AddPurpose takes a ready-made vector, so it must repeat the empty-name and duplicate checks
  // that ParsePurposeTools makes on text. The last row needs no setup because "review" is already
  // in a fresh store.
  const Case cases[] = {
      {"Bad", "none", std::nullopt, "purpose name \"Bad\": \"B\" is not in [a-z0-9-]"},
      {"x", "all", std::nullopt, "write level \"all\" is not one of none, no-commit, branch, any"},
      {"x", "none", Tools{{"grep", ""}}, "tools list contains an empty name"},
      {"x", "none", Tools{{"grep", "glob", "grep"}}, "tools list names \"grep\" twice"},
      {"review", "none", std::nullopt, "purpose \"review\" already exists"},
  };
  for (const auto& c : cases) {
    Purpose p;
    p.Name = c.name;
    p.Write = c.write;
    p.Tools = c.tools;
    auto r = AddPurpose(*db_, ctx_, p);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(PurposesTest, UpdateFields) {
  MustAdd("triage");
  struct Case {
    std::string field, value;
    std::function<void(const Purpose&)> check;
  };
  // The cases run in order on one row, so later ones undo earlier ones: the blank tools value
  // reopens the list set just before it, and the empty bare value clears the flag set by " Yes ".
  // Description keeps its spaces, while the text for tools and bare is trimmed.
  const Case cases[] = {
      {"description", "  look  ", [](const Purpose& p) { EXPECT_EQ(p.Description, "  look  "); }},
      {"instructions", "be careful", [](const Purpose& p) { EXPECT_EQ(p.Instructions, "be careful"); }},
      {"write", "branch", [](const Purpose& p) { EXPECT_EQ(p.Write, "branch"); }},
      {"tools", "read_file, grep, glob",
       [](const Purpose& p) {
         EXPECT_EQ(p.Tools, (Tools{{"read_file", "grep", "glob"}}));
       }},
      {"tools", "  ", [](const Purpose& p) { EXPECT_FALSE(p.Closed()); }},
      {"bare", " Yes ", [](const Purpose& p) { EXPECT_TRUE(p.Bare); }},
      {"bare", "", [](const Purpose& p) { EXPECT_FALSE(p.Bare); }},
  };
  for (const auto& c : cases) {
    auto r = UpdatePurposeField(*db_, ctx_, "triage", c.field, c.value);
    ASSERT_TRUE(r) << c.field << ": " << r.error().message();
    c.check(*r);
  }
  // NULL here shows that reopening clears the column. An update that stored "[]" would have left
  // the purpose closed to every tool.
  EXPECT_EQ(StoredTools("triage"), std::nullopt);

  // Field names are matched by exact case, so "Write" is unknown. The bare error gains a prefix
  // naming the purpose and field, while the write and tools errors come through as their
  // validators word them.
  const std::pair<std::pair<std::string, std::string>, std::string> bad[] = {
      {{"write", "None"}, "write level \"None\" is not one of none, no-commit, branch, any"},
      {{"tools", "grep,grep"}, "tools list names \"grep\" twice"},
      // A stray comma must not widen a list, least of all into an open one.
      {{"tools", "read_file, grep,,glob"}, "tools list contains an empty name"},
      {{"tools", " , ,"}, "tools list contains an empty name"},
      {{"bare", "2"}, "purpose \"triage\" bare: \"2\" is not a boolean (true or false)"},
      {{"Write", "none"},
       "purpose \"triage\" has no field \"Write\" — fields: description, write, tools, bare, instructions"},
  };
  for (const auto& [fv, want] : bad) {
    auto r = UpdatePurposeField(*db_, ctx_, "triage", fv.first, fv.second);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().message(), want);
  }
  // Both the purpose and the field are unknown here, and the missing purpose is what gets
  // reported.
  auto missing = UpdatePurposeField(*db_, ctx_, "nosuch", "colour", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found");
}

TEST_F(PurposesTest, PurposeWriteFailsClosed) {
  MustAdd("triage", "no-commit");
  EXPECT_EQ(PurposeWrite(*db_, ctx_, "triage"), "no-commit");
  // An empty name and an unknown name are both successes holding an empty level. Callers must
  // therefore check the result for an error before reading the level.
  EXPECT_EQ(PurposeWrite(*db_, ctx_, ""), "");
  EXPECT_EQ(PurposeWrite(*db_, ctx_, "nosuch"), "");
  ASSERT_TRUE(DeletePurpose(*db_, ctx_, "triage"));
  EXPECT_EQ(PurposeWrite(*db_, ctx_, "triage"), "");

  // A store failure is an error, never the empty level that means "no guard".
  Context done = Context::Background();
  auto [cancelled, cancel] = Context::WithCancel(done);
  // Cancelled before the call, so the lookup meets a context that is already done. "review" is a
  // stocked purpose, which means the failure comes from the context and not from a missing row.
  cancel();
  auto r = PurposeWrite(*db_, cancelled, "review");
  EXPECT_FALSE(r);
}

// Walks through the reasons a delete can be refused: built-in name, missing row, projects naming
// the purpose, then live sessions. Each blocker is cleared before the next is tried, and the last
// delete succeeds.
TEST_F(PurposesTest, DeleteRefusals) {
  for (const char* builtin : {"monitor", "setup"}) {
    ASSERT_TRUE(db_->Exec(ctx_, "DELETE FROM purposes WHERE name = ?", builtin));  // gone by hand: still refused
    auto st = DeletePurpose(*db_, ctx_, builtin);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), fmt::format("purpose \"{}\" is built in and cannot be deleted", builtin));
  }
  auto missing = DeletePurpose(*db_, ctx_, "nosuch");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));

  MustAdd("triage");
  // Only "a" names the purpose itself. The three children added below inherit it, which is how the
  // refusal reaches 4 projects; its list is cut after three names.
  auto parent = MustAddProject("a", "triage");
  MustAddProject("a/b");
  MustAddProject("a/c");
  MustAddProject("a/d");
  auto four = DeletePurpose(*db_, ctx_, "triage");
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message(),
            "purpose \"triage\" is named by 4 project(s) (a, a/b, a/c, … (1 more)): move them first (project set "
            "<project> purpose <other>) or unset it");
  // Returns the full list, without the cut made for the error message.
  auto projects = PurposeProjects(*db_, ctx_, "triage");
  ASSERT_TRUE(projects);
  EXPECT_EQ(*projects, (std::vector<std::string>{"a", "a/b", "a/c", "a/d"}));

  // Clearing "a" alone frees the three children too, as they held the purpose only through it. The
  // delete can then get as far as the session check.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET purpose = NULL WHERE name = 'a'"));
  // The quotes in the title show that titles are escaped in the message. Of the three sessions
  // added here, the one with an end time is left out, so the message counts 2.
  int64_t s1 = AddSession(parent.ID, "one \"q\"", "triage");
  AddSession(parent.ID, "ended", "triage", 9);
  int64_t s2 = AddSession(parent.ID, "two", "triage");
  auto live = DeletePurpose(*db_, ctx_, "triage");
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message(),
            fmt::format("purpose \"triage\" is set on 2 live session(s) (#{} \"one \\\"q\\\"\", #{} \"two\"): a "
                        "purpose is session-fixed, so end or delete them first",
                        s1, s2));

  // Ending the sessions is enough to allow the delete; their rows may stay.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET ended_at = 5"));
  ASSERT_TRUE(DeletePurpose(*db_, ctx_, "triage"));
  EXPECT_TRUE(Is(PurposeByName(*db_, ctx_, "triage").error(), ErrNotFound));
}

TEST_F(PurposesTest, InheritedPurposeCountsForItsChild) {
  MustAdd("triage");
  MustAddProject("a");
  MustAddProject("a/b");
  // Written as plain SQL to fix the exact column values: the parent holds the name and the child
  // holds NULL, which means inherit. The child must still be listed, or deleting the purpose would
  // pull it from under that child.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET purpose = 'triage' WHERE name = 'a'"));
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET purpose = NULL WHERE name = 'a/b'"));
  auto projects = PurposeProjects(*db_, ctx_, "triage");
  ASSERT_TRUE(projects);
  EXPECT_EQ(*projects, (std::vector<std::string>{"a", "a/b"}));
}

}  // namespace
}  // namespace kiv::db
