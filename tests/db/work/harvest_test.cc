/*
 * Checks which finished sessions HarvestInputs picks as worth harvesting, what it reports of them,
 * and how its failures surface. The tests store sessions, tool calls and messages through the
 * fixture, run the harvest on project "app", and compare session IDs or record fields. Most of
 * them start from a session that just meets the limits and change one thing, so a difference in
 * the result points at one rule. The request text is also tested directly through harvestShorten
 * and harvestRequest, because the harvest only shows their end result.
 */
#include "db/work/harvest.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/core/db.h"
#include "db/report_fixture.h"

namespace kiv::db {
namespace {

// Seeds project "app" with a child project below it. The helpers build sessions from there, and a
// project argument of 0 stands for "app", since a default argument cannot name a member.
class HarvestTest : public testing::ReportStoreTest {
 protected:
  void Seed() override {
    app_ = InsertProject("app");
    sub_ = InsertProject("app/sub", std::nullopt, app_);
  }
  // An ended session of app.
  int64_t Ended(const std::string& purpose = "code", int64_t created_at = 1000, int64_t project = 0) {
    return AddSession(
        {.project_id = project ? project : app_, .purpose = purpose, .created_at = created_at, .ended_at = 5000});
  }
  // Three reads of 8000, 8000 and 384 bytes, one edit and a request: just enough.
  int64_t Worthy(const std::string& purpose = "code", int64_t created_at = 1000, int64_t project = 0) {
    // The three reads add up to 8000 + 8000 + 384 = 16384 bytes, exactly the lower limit, so
    // taking one byte, one read or the edit away drops the session.
    const int64_t s = Ended(purpose, created_at, project);
    AddUserMessage(s, "fix the parser");
    AddRead(s, 8000);
    AddRead(s, 8000);
    AddRead(s, 384);
    AddEdit(s, "parser.go");
    return s;
  }
  // A null db means the fixture's own handle. A failed harvest is recorded with EXPECT and yields
  // an empty list, because ASSERT cannot be used in a function that returns a value.
  std::vector<HarvestSession> Harvest(int64_t since = 0, DB* db = nullptr) {
    auto r = HarvestInputs(db ? *db : *db_, ctx_, "app", since);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<HarvestSession>{};
  }
  std::vector<int64_t> IDs(const std::vector<HarvestSession>& list) {
    std::vector<int64_t> out;
    for (const auto& h : list) out.push_back(h.SessionID);
    return out;
  }

  int64_t app_ = 0, sub_ = 0;
};

TEST_F(HarvestTest, Thresholds) {
  const int64_t enough = Worthy();
  // One byte short: 8000 + 8000 + 383 = 16383, with the edit and the request in place.
  const int64_t short_bytes = Ended();
  AddUserMessage(short_bytes, "q");
  AddRead(short_bytes, 8000);
  AddRead(short_bytes, 8000);
  AddRead(short_bytes, 383);
  AddEdit(short_bytes);
  // 200000 bytes are far above the limit, but two reads are too few: the count and the volume must
  // both be met.
  const int64_t two_reads = Ended();
  AddUserMessage(two_reads, "q");
  AddRead(two_reads, 100000);
  AddRead(two_reads, 100000);
  AddEdit(two_reads);
  const int64_t no_edit = Ended();
  AddUserMessage(no_edit, "q");
  for (int i = 0; i < 3; ++i) AddRead(no_edit, 9000);
  // Reads through the shell and git count; a shell command that changes files is no read.
  const int64_t mixed = Ended();
  AddUserMessage(mixed, "q");
  // The three 6000-byte outputs give the 18000 bytes expected below, and the failed git call
  // counts among them. Had the sed call been counted as well, the session would show 4 reads and
  // 108000 bytes.
  AddCall(mixed, "shell", R"({"cmd":"cat a b"})", std::string(6000, 'x'));
  AddCall(mixed, "shell", R"({"cmd":"grep -rn x ."})", std::string(6000, 'x'));
  AddCall(mixed, "git", R"({"args":["log"]})", std::string(6000, 'x'), /*failed=*/true);
  AddCall(mixed, "shell", R"({"cmd":"sed -i s/a/b/ f"})", std::string(90000, 'x'));
  AddEdit(mixed);
  // Reads 27000 bytes and has an edit and a request, but gets no end time, so it is left out as
  // still running.
  const int64_t live = AddSession({.project_id = app_, .created_at = 1000});
  AddUserMessage(live, "q");
  for (int i = 0; i < 3; ++i) AddRead(live, 9000);
  AddEdit(live);

  auto h = Harvest();
  EXPECT_EQ(IDs(h), (std::vector<int64_t>{enough, mixed}));
  // Stops the test here if the size is wrong, since the lines below index into the list.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].ReadCalls, 3);
  EXPECT_EQ(h[0].ReadBytes, 16384);
  EXPECT_EQ(h[1].ReadCalls, 3);
  EXPECT_EQ(h[1].ReadBytes, 18000);
}

TEST_F(HarvestTest, SelectionOfSessions) {
  const int64_t code = Worthy();
  // These two match the first session in everything but the purpose, which alone keeps them out.
  Worthy("navbench");
  Worthy("monitor");
  // A session of the child project is harvested along with those of "app", while the unrelated
  // project below contributes nothing.
  const int64_t other = Worthy("review", 1000, sub_);
  const int64_t elsewhere_project = InsertProject("elsewhere");
  Worthy("code", 1000, elsewhere_project);
  const int64_t early = Worthy("code", 500);
  // The session created at 500 comes last, so the list is not sorted with the earliest creation
  // first. The lower bound in the next check is inclusive: sessions created at exactly 1000 stay
  // in.
  EXPECT_EQ(IDs(Harvest()), (std::vector<int64_t>{code, other, early}));
  // since bounds creation, not the end: the early session ended after it, and still is out.
  EXPECT_EQ(IDs(Harvest(1000)), (std::vector<int64_t>{code, other}));
  auto unknown = HarvestInputs(*db_, ctx_, "nope", 0);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrNotFound));
  EXPECT_EQ(unknown.error().message(), "not found");
}

TEST_F(HarvestTest, EditedPaths) {
  // Worthy has already edited parser.go, so the write_file call below names it a second time, and
  // the list must hold it once, at its first place.
  const int64_t s = Worthy();
  AddCall(s, "write_file", R"({"path":"parser.go","content":"x"})", "ok");
  AddCall(s, "edit", R"({"path":"lexer.go"})", "ok");
  // An empty path, a number, a missing key and arguments that are not JSON are passed over without
  // failing the harvest or adding an entry.
  AddCall(s, "edit", R"({"path":""})", "ok");
  AddCall(s, "edit", R"({"path":5})", "ok");
  AddCall(s, "edit", R"({"file":"nope.go"})", "ok");
  AddCall(s, "edit", R"(not json)", "ok");
  // Neither a deletion nor a file changed by a shell command adds a path; the names are taken from
  // the write_file and edit calls.
  AddCall(s, "delete_file", R"({"path":"gone.go"})", "ok");
  AddCall(s, "shell", R"({"cmd":"sed -i x made.go"})", "");
  AddCall(s, "write_file", R"({"path":"/abs/Parser.go"})", "ok", /*failed=*/true);
  // Paths are compared as written, without normalizing: "./lexer.go" stands beside "lexer.go",
  // just as the failed write to "/abs/Parser.go" is listed beside "parser.go".
  AddCall(s, "edit", R"({"path":"./lexer.go"})", "ok");
  auto h = Harvest();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Edited, (std::vector<std::string>{"parser.go", "lexer.go", "/abs/Parser.go", "./lexer.go"}));
  // Fixes the key order of the encoded record too, as the text is compared whole. The doubled
  // braces are fmt's escape for single ones.
  EXPECT_EQ(json::Encode(h[0].ToJSON()),
            fmt::format(R"({{"session_id":{},"created_at":1000,"purpose":"code","request":"fix the parser",)"
                        R"("read_calls":3,"read_bytes":16384,"edited":["parser.go","lexer.go","/abs/Parser.go",)"
                        R"("./lexer.go"]}})",
                        s));
}

TEST_F(HarvestTest, Requests) {
  std::string words;  // "aaaa bbbb ..." until 301 characters
  // Each round after the first adds seven characters, so the text has 7n - 1 after n rounds and
  // the loop ends at 307. Index 300 is then a blank, which is why it is overwritten after the
  // resize: trimmed away, it would leave 300 characters and nothing to cut.
  for (char c = 'a'; words.size() < 301; c = c == 'z' ? 'a' : c + 1) {
    if (!words.empty()) words += ' ';
    words += std::string(6, c);
  }
  words.resize(301);
  words[300] = 'z';  // no trailing blank for the trim to take
  ASSERT_NE(words[299], ' ');
  const std::string exactly300 = std::string(296, 'x') + " end";
  const std::string letters400(400, 'q');
  // Multi-byte characters: the cut counts characters, never splits one.
  std::string euros;
  for (int i = 0; i < 350; ++i) euros += "\u20ac";
  const std::string tabbed = std::string(200, 'a') + "\t" + std::string(150, 'b');
  const std::string lines = std::string(100, 'a') + "\n" + std::string(100, 'b') + " " + std::string(150, 'c');

  // Blanks sit at 6, 13 and so on, so the last one before the limit is at 293 and the expected
  // text ends there.
  const size_t last_blank = words.substr(0, 300).rfind(' ');
  struct Case {
    std::string in;
    std::string want;
  };
  // The cases pin the order of work: trim first, then count, then cut. 300 characters pass whole;
  // longer text goes back to its last blank, or is cut at 300 if it has none. A tab or newline is
  // no place to cut. The euro signs take 3 bytes each, so 300 of them are 900 bytes. The ellipsis
  // comes on top of the limit.
  const std::vector<Case> cases = {
      {"  " + exactly300 + "\n\n", exactly300},
      {words, words.substr(0, last_blank) + "\u2026"},
      {letters400, std::string(300, 'q') + "\u2026"},
      {euros, euros.substr(0, 900) + "\u2026"},
      {tabbed, tabbed.substr(0, 300) + "\u2026"},
      {lines, std::string(100, 'a') + "\n" + std::string(100, 'b') + "\u2026"},
      {"\u3000short\u00a0", "short"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(harvestShorten(c.in), c.want) << c.in.size();
  }

  // Through the store: the first user message of the session is the request.
  const int64_t s = Ended();
  AddCall(s, "read_file", "{}", "x");
  AddUserMessage(s, letters400);
  AddUserMessage(s, "later");
  auto r = harvestRequest(*db_, ctx_, s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, std::string(300, 'q') + "\u2026");
  // A session without messages gives ErrNotFound, the error that makes the harvest skip one
  // session and go on.
  auto none = harvestRequest(*db_, ctx_, Ended());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNotFound));
}

TEST_F(HarvestTest, MissingRequestLeavesOutOnlyThatSession) {
  const int64_t a = Worthy();
  // Meets the read and edit limits with 27000 bytes, but its one message comes from the assistant,
  // so no request is found. The sessions before and after it must still be returned.
  const int64_t silent = Ended();
  for (int i = 0; i < 3; ++i) AddRead(silent, 9000);
  AddEdit(silent);
  InsertMessage({.session_id = silent, .role = "assistant"});
  const int64_t b = Worthy();
  EXPECT_EQ(IDs(Harvest()), (std::vector<int64_t>{a, b}));
}

TEST_F(HarvestTest, OtherRequestFailuresEndTheHarvest) {
  const int64_t a = Worthy();
  // Renaming a column makes one of the harvest's queries fail at a time. Each rename is undone
  // before the next, so that the message prefix can be tied to the query that broke.
  Exec("ALTER TABLE messages RENAME COLUMN content TO content_x");
  auto r = HarvestInputs(*db_, ctx_, "app", 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(fmt::format("harvest: request of session {}: ", a)))
      << r.error().message();
  // The database error must stay reachable under the added prefix.
  EXPECT_NE(As<SqliteError>(r.error()), nullptr);
  Exec("ALTER TABLE messages RENAME COLUMN content_x TO content");

  // Statements prepared by the first run fail when stepped, hence either form of the message.
  Exec("ALTER TABLE tool_calls RENAME COLUMN arguments TO arguments_x");
  r = HarvestInputs(*db_, ctx_, "app", 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("harvest: tool calls")) << r.error().message();
  Exec("ALTER TABLE tool_calls RENAME COLUMN arguments_x TO arguments");

  Exec("ALTER TABLE sessions RENAME COLUMN ended_at TO ended_x");
  r = HarvestInputs(*db_, ctx_, "app", 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("harvest: sessions")) << r.error().message();
  Exec("ALTER TABLE sessions RENAME COLUMN ended_x TO ended_at");
  // Shows that the columns are back and that the handle still works after three failed runs.
  EXPECT_EQ(Harvest().size(), 1u);
}

TEST_F(HarvestTest, ReadOnlyHandleBesideAWriter) {
  const int64_t first = Worthy();
  auto ro = DB::OpenReadOnly(path());
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_EQ(IDs(Harvest(0, ro->get())), (std::vector<int64_t>{first}));

  // The server writes in an open transaction: the reader sees what was committed and is not held.
  auto tx = db_->Begin(ctx_, DB::TxMode::kImmediate);
  ASSERT_TRUE(tx) << tx.error().message();
  auto ins = (*tx)->Exec(ctx_,
                         "INSERT INTO sessions (title, created_at, updated_at, project_id, purpose, ended_at) "
                         "VALUES ('s', 1000, 1, ?, 'code', 5000)",
                         app_);
  ASSERT_TRUE(ins) << ins.error().message();
  const int64_t second = ins->last_insert_id;
  // Three reads of 9000 bytes, with the edit and the message below, make the new session pass the
  // limits. Its absence before the commit can therefore only come from the open transaction.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*tx)->Exec(ctx_,
                            "INSERT INTO tool_calls (session_id, call_id, tool, arguments, output, created_at) "
                            "VALUES (?, 'c', 'read_file', '{}', ?, 1)",
                            second, std::string(9000, 'r')));
  }
  ASSERT_TRUE((*tx)->Exec(ctx_,
                          "INSERT INTO tool_calls (session_id, call_id, tool, arguments, output, created_at) "
                          "VALUES (?, 'c', 'edit', '{\"path\":\"b.go\"}', 'ok', 1)",
                          second));
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO messages (session_id, role, content, created_at) VALUES (?, 'user', 'q', 1)",
                          second));
  EXPECT_EQ(IDs(Harvest(0, ro->get())), (std::vector<int64_t>{first}));
  ASSERT_TRUE((*tx)->Commit());
  // The same read-only handle sees the new session on its next query, without being reopened.
  EXPECT_EQ(IDs(Harvest(0, ro->get())), (std::vector<int64_t>{first, second}));
  // The read-only handle wrote nothing.
  EXPECT_FALSE((*ro)->Exec(ctx_, "DELETE FROM tool_calls"));
}

}  // namespace
}  // namespace kiv::db
