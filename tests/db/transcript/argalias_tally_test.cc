/*
 * Checks how repaired argument names in logged tool calls are counted, per session and per model,
 * and how those counts are written as JSON. The fixture seeds one project, two sessions and two
 * models; tests that query then insert raw rows into messages and tool_calls. A row's arg_aliases
 * text decides its part: NULL leaves it out, "[]" counts as a call without drift, and a list with
 * entries counts as drifted. Per-model results follow the message a call points at, so that
 * message is inserted first to get its id.
 */
#include "db/transcript/argalias_tally.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "db/core/db.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class ArgAliasTallyTest : public testing::StoreTest {
 protected:
  // Leaves the ids in s1_, s2_ and models_ for the tests. Both models hang off one provider, and
  // models_ keeps insertion order, so models_[0] is "m1".
  void Seed() override {
    project_ = InsertProject("app");
    s1_ = InsertSession({.project_id = project_});
    s2_ = InsertSession({.project_id = project_});
    auto prov = db_->Exec(ctx_, "INSERT INTO providers (name, kind, base_url, created_at) VALUES ('p', 'openai', "
                                "'http://127.0.0.1:1/v1', 1)");
    ASSERT_TRUE(prov) << prov.error().message();
    for (const char* name : {"m1", "m2"}) {
      auto m = db_->Exec(ctx_, "INSERT INTO models (provider_id, name, created_at) VALUES (?, ?, 1)",
                         prov->last_insert_id, name);
      ASSERT_TRUE(m) << m.error().message();
      models_.push_back(m->last_insert_id);
    }
  }

  // An assistant message that requests calls; model absent for one no model produced.
  int64_t Asst(int64_t session, std::optional<int64_t> model, int64_t tokens_in = 1000) {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO messages (session_id, role, model_id, tokens_in, created_at) "
                       "VALUES (?, 'assistant', ?, ?, 1)",
                       session, model, tokens_in);
    // EXPECT rather than ASSERT, because gtest's fatal asserts need a function that returns void.
    // A failed insert gives 0, the same value that Call uses for a call without a requesting
    // message.
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  // A log row; aliases nullopt stores NULL (a row older than the list column).
  void Call(int64_t session, const std::string& tool, std::optional<std::string> aliases, int64_t message = 0) {
    // The call_id is 'c' on each row, so the tally can't be telling calls apart by it.
    auto r = db_->Exec(ctx_,
                       "INSERT INTO tool_calls (session_id, message_id, call_id, tool, arguments, arg_aliases, status, "
                       "created_at) VALUES (?, ?, 'c', ?, '{}', ?, 'done', 1)",
                       session, message, tool, aliases);
    ASSERT_TRUE(r) << r.error().message();
  }

  std::vector<ArgAliasTally> MustTally(int64_t session) {
    auto t = GetArgAliasTally(*db_, ctx_, session);
    EXPECT_TRUE(t) << t.error().message();
    // A failed query is recorded as a test failure and then reads as an empty list, so callers
    // check the size before they index into it.
    return t ? *t : std::vector<ArgAliasTally>{};
  }
  static std::string JSONOf(const std::vector<ArgAliasTally>& list) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& t : list) a.push_back(t.ToJSON());
    return json::Encode(a);
  }

  int64_t project_ = 0, s1_ = 0, s2_ = 0;
  std::vector<int64_t> models_;
};

TEST_F(ArgAliasTallyTest, RowsWithoutAListAreNotCounted) {
  Call(s1_, "read_file", std::nullopt);
  Call(s1_, "grep", std::nullopt);
  EXPECT_TRUE(MustTally(s1_).empty());
  // No session 9999 was inserted. An unknown session gives an empty list, not an error, just like
  // a session whose rows all lack a list.
  EXPECT_TRUE(MustTally(9999).empty());
}

TEST_F(ArgAliasTallyTest, CountsCallsDriftAndPairsPerTool) {
  Call(s1_, "read_file", "[]");
  Call(s1_, "read_file", R"([{"alias":"file","argument":"path"}])");
  Call(s1_, "read_file", "[]");
  Call(s1_, "grep", "[]");
  Call(s1_, "grep", std::nullopt);  // older than the column: not a call of the tally
  // Another session's repairs stay out of this one.
  Call(s2_, "read_file", R"([{"alias":"filename","argument":"path"}])");

  // Tools come out sorted by name, although read_file was logged first. Its three rows hold one
  // non-empty list, hence calls 3 and drifted 1. The "aliases" member is left out when a tool has
  // no pairs, as for grep.
  EXPECT_EQ(JSONOf(MustTally(s1_)),
            R"([{"tool":"grep","calls":1,"drifted":0},)"
            R"({"tool":"read_file","calls":3,"drifted":1,"aliases":[{"alias":"file","argument":"path","calls":1}]}])");
  EXPECT_EQ(JSONOf(MustTally(s2_)),
            R"([{"tool":"read_file","calls":1,"drifted":1,"aliases":[{"alias":"filename","argument":"path","calls":1}]}])");
}

TEST_F(ArgAliasTallyTest, PairsIgnoreTheKindAndSortByCountThenAlias) {
  // "p" twice in one call (two kinds), "b" and "a" once each, "c" twice over two calls.
  Call(s1_, "edit",
       R"([{"alias":"p","argument":"path"},{"alias":"p","argument":"path","kind":"coerce"},)"
       R"({"alias":"b","argument":"new"}])");
  Call(s1_, "edit", R"([{"alias":"c","argument":"old","kind":"fill"},{"alias":"a","argument":"new"}])");
  Call(s1_, "edit", R"([{"alias":"c","argument":"old"}])");
  // Calls and Drifted count rows, while the pairs count list entries: the three rows hold 3 + 2 +
  // 1 = 6 entries, which matches the pair counts 2 + 2 + 1 + 1. So a pair's count can exceed the
  // number of calls it came from.
  auto t = MustTally(s1_);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Calls, 3);
  EXPECT_EQ(t[0].Drifted, 3);
  std::vector<std::string> got;
  for (const auto& a : t[0].Aliases) got.push_back(a.Alias + "->" + a.Argument + "=" + std::to_string(a.Calls));
  // Higher counts come first and the alias breaks ties, so "c" precedes "p" at 2 and "a" precedes
  // "b" at 1. The "kind" member doesn't split a pair: "p" with and without "coerce" is one entry.
  EXPECT_EQ(got, (std::vector<std::string>{"c->old=2", "p->path=2", "a->new=1", "b->new=1"}));
}

TEST_F(ArgAliasTallyTest, DamagedListsCountWithoutFailingTheReport) {
  struct Case {
    const char* list;
    int drifted;  // 1 when the row counts as drifted
  };
  const Case cases[] = {
      {"not json", 0},                                   // malformed: counted, no repair readable
      {R"({"alias":"x","argument":"y"})", 0},            // an object, not a list
      {"[1, \"loose\"]", 1},                             // entries that name no pair
      {R"([{"alias":3,"argument":"path"}])", 1},         // a member that is not text reads as ''
  };
  // All four rows go to one tool, so one tally must absorb them: 4 calls, and 0 + 0 + 1 + 1 = 2
  // drifted. A single unreadable row must not make the query return an error.
  for (const auto& c : cases) Call(s1_, "shell", c.list);
  auto t = MustTally(s1_);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Calls, 4);
  EXPECT_EQ(t[0].Drifted, 2);
  // The entries 1 and "loose" make their row drifted but add no pair. The one pair comes from the
  // object whose alias is the number 3, which reads as empty text while its argument is kept.
  ASSERT_EQ(t[0].Aliases.size(), 1u);
  EXPECT_EQ(t[0].Aliases[0].Alias, "");
  EXPECT_EQ(t[0].Aliases[0].Argument, "path");
}

TEST_F(ArgAliasTallyTest, ModelTalliesFollowTheRequestingMessage) {
  const int64_t a1 = Asst(s1_, models_[0]);
  const int64_t a2 = Asst(s2_, models_[1]);
  const int64_t user_made = Asst(s1_, std::nullopt);
  Call(s1_, "grep", R"([{"alias":"q","argument":"pattern"}])", a1);
  Call(s1_, "grep", "[]", a1);
  Call(s2_, "grep", "[]", a2);
  Call(s2_, "glob", "[]", a2);
  Call(s1_, "grep", R"([{"alias":"x","argument":"pattern"}])", 0);          // no requester
  Call(s1_, "grep", R"([{"alias":"y","argument":"pattern"}])", user_made);  // requester names no model
  Call(s1_, "grep", std::nullopt, a1);                                      // no list

  // Takes no session: calls are grouped by the model of the requesting message, across both
  // sessions.
  auto t = ModelArgAliasTallies(*db_, ctx_);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->size(), 2u);
  const auto& m1 = t->at(models_[0]);
  ASSERT_EQ(m1.size(), 1u);
  // Three rows point at a1, but the one with a NULL list drops out, which leaves 2 calls. The "x"
  // and "y" repairs must not show up here, since their rows lead to no model.
  EXPECT_EQ(m1[0].Calls, 2);
  EXPECT_EQ(m1[0].Drifted, 1);
  ASSERT_EQ(m1[0].Aliases.size(), 1u);
  EXPECT_EQ(m1[0].Aliases[0].Alias, "q");
  const auto& m2 = t->at(models_[1]);
  ASSERT_EQ(m2.size(), 2u);
  // Sorted by tool name again: grep was logged before glob.
  EXPECT_EQ(m2[0].Tool, "glob");
  EXPECT_EQ(m2[1].Tool, "grep");
  EXPECT_TRUE(m2[1].Aliases.empty());
}

TEST_F(ArgAliasTallyTest, DriftBucketsByPromptSize) {
  struct Case {
    int64_t tokens_in;
    size_t bucket;
  };
  // Pairs on both sides of a boundary show that a bucket includes its lower bound and excludes its
  // upper one: 24999 is in bucket 0 and 25000 in bucket 1. Steps are 25000 wide at first, then
  // 50000 from 200000 on, and the last bucket takes everything from 300000 up.
  const Case cases[] = {{0, 0},       {24999, 0},  {25000, 1},  {49999, 1},  {99999, 3},     {100000, 4},
                        {199999, 7},  {200000, 8}, {249999, 8}, {250000, 9}, {299999, 9},    {300000, 10},
                        {5000000, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens_in);
    // A fresh model each case, so each table holds that one call.
    auto m = db_->Exec(ctx_, "INSERT INTO models (provider_id, name, created_at) SELECT provider_id, ?, 1 FROM models "
                             "LIMIT 1",
                       "case" + std::to_string(c.tokens_in));
    ASSERT_TRUE(m) << m.error().message();
    Call(s1_, "edit", R"([{"alias":"a","argument":"b"}])", Asst(s1_, m->last_insert_id, c.tokens_in));
    auto drift = ModelArgAliasDrift(*db_, ctx_);
    ASSERT_TRUE(drift) << drift.error().message();
    // at() throws when the model or tool is missing, so a lost entry fails the test instead of
    // being created empty.
    const auto& buckets = drift->at(m->last_insert_id).at("edit");
    // The whole bucket table comes back, including buckets without calls, so a position in it
    // always matches the same position in ArgAliasDriftBuckets.
    ASSERT_EQ(buckets.size(), ArgAliasDriftBuckets.size());
    for (size_t i = 0; i < buckets.size(); ++i) {
      EXPECT_EQ(buckets[i].MinTokens, ArgAliasDriftBuckets[i].MinTokens);
      EXPECT_EQ(buckets[i].MaxTokens, ArgAliasDriftBuckets[i].MaxTokens);
      EXPECT_EQ(buckets[i].Calls, i == c.bucket ? 1 : 0) << "bucket " << i;
      EXPECT_EQ(buckets[i].Drifted, i == c.bucket ? 1 : 0) << "bucket " << i;
    }
  }
}

TEST_F(ArgAliasTallyTest, DriftCountsPerModelAndToolOnly) {
  const int64_t big = Asst(s1_, models_[0], 80000);  // bucket 3
  Call(s1_, "grep", "[]", big);
  Call(s1_, "grep", R"([{"alias":"q","argument":"pattern"}])", big);
  Call(s1_, "grep", "[]", Asst(s1_, std::nullopt, 80000));  // no model: left out
  Call(s1_, "glob", std::nullopt, big);                      // no list: left out
  auto drift = ModelArgAliasDrift(*db_, ctx_);
  ASSERT_TRUE(drift) << drift.error().message();
  ASSERT_EQ(drift->size(), 1u);
  const auto& tools = drift->at(models_[0]);
  // The only glob row has no list, so glob gets no entry at all rather than a row of zeros.
  ASSERT_EQ(tools.size(), 1u);
  const auto& b = tools.at("grep");
  EXPECT_EQ(b[3].Calls, 2);
  EXPECT_EQ(b[3].Drifted, 1);
  int zero = 0;
  for (const auto& x : b) zero += x.Calls == 0 ? 1 : 0;
  // One bucket holds both calls; the other ten of the eleven are present with zero counts.
  EXPECT_EQ(zero, 10);
}

TEST_F(ArgAliasTallyTest, TablesAreKeyedByDecimalModelIdInByteOrder) {
  ArgAliasTallies t;
  // Ids 9 and 10 are chosen because text order differs from number order: as JSON keys, "10" sorts
  // before "9".
  t[9] = {ArgAliasTally{.Tool = "grep", .Calls = 1}};
  t[10] = {ArgAliasTally{.Tool = "glob", .Calls = 2, .Drifted = 1, .Aliases = {{"g", "pattern", 1}}}};
  EXPECT_EQ(json::Encode(ArgAliasTalliesJSON(t)),
            R"({"10":[{"tool":"glob","calls":2,"drifted":1,"aliases":[{"alias":"g","argument":"pattern","calls":1}]}],)"
            R"("9":[{"tool":"grep","calls":1,"drifted":0}]})");

  ArgAliasDrift d;
  auto& b = d[12]["edit"];
  // Copies just the first bucket so the expected text stays short. The bounds 0 and 25000 come
  // from the shared table, and the counts are set by hand.
  b.assign(ArgAliasDriftBuckets.begin(), ArgAliasDriftBuckets.begin() + 1);
  b[0].Calls = 4;
  b[0].Drifted = 2;
  EXPECT_EQ(json::Encode(ArgAliasDriftJSON(d)),
            R"({"12":{"edit":[{"MinTokens":0,"MaxTokens":25000,"Calls":4,"Drifted":2}]}})");
  // An empty table is written as an object, not as null.
  EXPECT_EQ(json::Encode(ArgAliasTalliesJSON({})), "{}");
}

}  // namespace
}  // namespace kiv::db
