/*
 * Checks the session list: which sessions a filter selects, in what order they page, and how rows
 * get their model alias, tokens and cost. IDs() calls listSessionRows and suits tests of
 * membership and order, while MustList() goes through SessionListRows for complete rows. Sessions
 * sort by updated_at, then by id, both descending, and the paging cursor needs both values. The
 * last test covers reading the filter from JSON and needs no store.
 */
#include "db/work/session_list.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class SessionListTest : public testing::StoreTest {
 protected:
  void Seed() override { project_ = InsertProject("app"); }

  // The time of last activity comes first because it decides the position in the list. With the
  // defaults, the session is live and has no parent.
  int64_t Add(int64_t updated_at, std::optional<int64_t> parent = std::nullopt, int64_t ended_at = 0) {
    return InsertSession({.project_id = project_, .parent_id = parent, .ended_at = ended_at, .updated_at = updated_at});
  }

  // A failed query adds a test failure and returns no ids, so a comparison with an expected list
  // fails too.
  std::vector<int64_t> IDs(const SessionListFilter& f) {
    auto rows = listSessionRows(*db_, ctx_, f);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<int64_t> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.ID);
    }
    return out;
  }

  std::vector<SessionRow> MustList(const SessionListFilter& f = {}) {
    auto rows = SessionListRows(*db_, ctx_, f);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<SessionRow>{};
  }

  // Model m of provider p, priced in euros: 1 per million tokens in, 2 out.
  int64_t EuroModel() {
    auto prov = db_->Exec(ctx_, "INSERT INTO providers (name, kind, base_url, created_at) VALUES ('p', 'openai', "
                                "'http://127.0.0.1:1/v1', 1)");
    EXPECT_TRUE(prov);
    // Helpers that return a value cannot use ASSERT, so 0 reports the failure and callers check
    // for it.
    if (!prov) return 0;
    auto model = db_->Exec(ctx_, "INSERT INTO models (provider_id, name, created_at) VALUES (?, 'm', 1)",
                           prov->last_insert_id);
    EXPECT_TRUE(model);
    if (!model) return 0;
    EXPECT_TRUE(SetModelCost(*db_, ctx_, prov->last_insert_id, "m", 1, 0, 0, 2, "€"));
    return model->last_insert_id;
  }

  int64_t project_ = 0;
};

TEST_F(SessionListTest, RefusesFiltersInOrder) {
  struct Case {
    SessionListFilter filter;
    const char* want;
  };
  // One more than the 512 ids a filter may carry.
  const std::vector<int64_t> too_many(513, 1);
  // Checks run in a fixed order: limit, cursor, parent, then ids. The cases with two faults pin
  // that order.
  const Case cases[] = {
      {{.Limit = -1}, "session list: negative limit -1"},
      {{.Before = 5}, "session list: the paging cursor is (updated_at, id); got before=5 before_id=0"},
      {{.BeforeID = 7}, "session list: the paging cursor is (updated_at, id); got before=0 before_id=7"},
      {{.Parent = -2}, "session list: negative parent -2"},
      {{.IDs = too_many}, "session list: 513 ids exceeds the maximum of 512 for one filter"},
      // The first failing check names the fault.
      {{.Parent = -2, .Limit = -1}, "session list: negative limit -1"},
      {{.Parent = -2, .Before = 3}, "session list: the paging cursor is (updated_at, id); got before=3 before_id=0"},
      {{.Parent = -2, .IDs = too_many}, "session list: negative parent -2"},
  };
  // The accepted filters at the end need a session to find. As the first in the store it has id 1,
  // which the id list there relies on.
  Add(1);
  for (const auto& c : cases) {
    auto rows = SessionListRows(*db_, ctx_, c.filter);
    ASSERT_FALSE(rows) << c.want;
    EXPECT_EQ(rows.error().message(), c.want);
  }
  // The bound itself is accepted, and both cursor halves at 0 mean the first page.
  std::vector<int64_t> ids(512, 0);
  // The other 511 entries are 0 and match no session.
  ids[0] = 1;
  EXPECT_EQ(IDs({.IDs = ids}), (std::vector<int64_t>{1}));
  // A limit of 0 does not mean an empty page.
  EXPECT_EQ(IDs({.Limit = 0}), (std::vector<int64_t>{1}));
}

TEST_F(SessionListTest, NewestActivityFirstThenHigherID) {
  const int64_t a = Add(10), b = Add(30), c = Add(10), d = Add(20);
  // Sessions a and c tie at 10, and the higher id, c, comes first.
  EXPECT_EQ(IDs({}), (std::vector<int64_t>{b, d, c, a}));
  EXPECT_EQ(IDs({.Limit = 2}), (std::vector<int64_t>{b, d}));
  // An id without a session gives an empty list, not an error.
  EXPECT_TRUE(MustList({.IDs = {9999}}).empty());
}

TEST_F(SessionListTest, MembershipIsChildrenOrListedThenLive) {
  // Ids are stored from index 1; s[0] stays 0 and is not used.
  std::vector<int64_t> s(8);
  for (int i = 1; i <= 7; ++i) s[i] = Add(100 - i);
  const int64_t child_live = Add(50, s[7]);
  const int64_t child_ended = Add(49, s[7], 123);
  const int64_t other_child = Add(48, s[1]);
  // Ending s[4] gives the listed ids one ended member, as child_ended does for the children.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET ended_at = 5 WHERE id = ?", s[4]));

  auto sorted = [](std::vector<int64_t> v) { return std::set<int64_t>(v.begin(), v.end()); };
  EXPECT_EQ(sorted(IDs({.Parent = s[7]})), (std::set<int64_t>{child_live, child_ended}));
  EXPECT_EQ(sorted(IDs({.IDs = {s[3], s[4]}})), (std::set<int64_t>{s[3], s[4]}));
  // Parent and IDs widen each other: a session qualifies by either one.
  EXPECT_EQ(sorted(IDs({.Parent = s[7], .IDs = {s[3], s[4]}})),
            (std::set<int64_t>{child_live, child_ended, s[3], s[4]}));
  // Live then narrows that union, dropping child_ended and s[4]. Of the ten sessions in the store,
  // those are the two that ended, which leaves 8 for the filter on its own.
  EXPECT_EQ(sorted(IDs({.Live = true, .Parent = s[7], .IDs = {s[3], s[4]}})), (std::set<int64_t>{child_live, s[3]}));
  // Live alone keeps every session not ended.
  EXPECT_EQ(IDs({.Live = true}).size(), 8u);
  (void)other_child;
}

TEST_F(SessionListTest, PagingWithTiesNeitherSkipsNorRepeats) {
  // Runs of equal updated_at that straddle the page boundaries.
  const int64_t updated[] = {5, 5, 5, 5, 3, 3, 3, 9, 1, 1, 1, 3};
  for (int64_t u : updated) Add(u);
  const std::vector<int64_t> all = IDs({});
  ASSERT_EQ(all.size(), 12u);
  for (int64_t limit : {1, 2, 3, 5, 7}) {
    SCOPED_TRACE(limit);
    std::vector<int64_t> paged;
    // With a limit of 3, the first page holds the 9 and two of the four 5s, so the second page has
    // to start in the middle of a tie.
    SessionListFilter f{.Limit = limit};
    // The cap ends the loop if the cursor fails to move. The longest run, with a limit of 1, needs
    // 13 requests: twelve full pages and an empty one.
    for (int pages = 0; pages < 20; ++pages) {
      auto rows = SessionListRows(*db_, ctx_, f);
      ASSERT_TRUE(rows) << rows.error().message();
      for (const auto& r : *rows) paged.push_back(r.ID);
      // A short page is the last. When the limit divides 12 evenly, the end only shows as an empty
      // page.
      if (rows->size() < static_cast<size_t>(limit)) break;
      // Both halves come from the last row read. The time alone could not say which of several
      // equal rows were already delivered.
      f.Before = rows->back().UpdatedAt;
      f.BeforeID = rows->back().ID;
    }
    EXPECT_EQ(paged, all);
  }
  // The cursor combines with the other conditions.
  const int64_t parent = all[0];
  const int64_t c1 = Add(4, parent), c2 = Add(4, parent), c3 = Add(2, parent);
  EXPECT_EQ(IDs({.Parent = parent, .Limit = 1}), (std::vector<int64_t>{c2}));
  // c1 shares the cursor's time but has a lower id, so it still follows; c3 is older.
  EXPECT_EQ(IDs({.Parent = parent, .Before = 4, .BeforeID = c2}), (std::vector<int64_t>{c1, c3}));
}

TEST_F(SessionListTest, AliasIsTheProjectsOwnElseInherited) {
  const int64_t root = InsertProject("team");
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET model = 'cheap' WHERE id = ?", root));
  // The child sets no model and so inherits "cheap" from its parent, while its sibling's own
  // "vision" wins over the inherited one.
  const int64_t child = InsertProject("team/sub", std::nullopt, root);
  const int64_t own = InsertProject("team/own", std::nullopt, root);
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE projects SET model = 'vision' WHERE id = ?", own));

  const int64_t s_child = InsertSession({.project_id = child, .updated_at = 3});
  const int64_t s_own = InsertSession({.project_id = own, .updated_at = 2});
  // A project row that is gone (only possible with the references unchecked).
  Exec("PRAGMA foreign_keys = OFF");
  // The session points at a project that does not exist. It must stay in the list with an empty
  // name and alias, not vanish for want of a match.
  auto none = db_->Exec(ctx_, "INSERT INTO sessions (title, created_at, updated_at, project_id) VALUES ('s', 1, 1, 999)");
  Exec("PRAGMA foreign_keys = ON");
  ASSERT_TRUE(none) << none.error().message();
  const int64_t s_none = none->last_insert_id;
  // Activity times 3, 2, 1 and 0 fix the position of each row checked below.
  const int64_t s_default = Add(0);

  auto rows = MustList();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].ID, s_child);
  EXPECT_EQ(rows[0].ProjectName, "team/sub");
  EXPECT_EQ(rows[0].Alias, "cheap");
  EXPECT_EQ(rows[1].ID, s_own);
  EXPECT_EQ(rows[1].Alias, "vision");
  EXPECT_EQ(rows[2].ID, s_none);
  EXPECT_EQ(rows[2].ProjectName, "");
  EXPECT_EQ(rows[2].Alias, "");
  EXPECT_EQ(rows[3].ID, s_default);
  EXPECT_EQ(rows[3].Alias, "main");  // a project that sets no model anywhere takes the default
}

TEST_F(SessionListTest, RowsWithAnAliasNeedNoProjectRead) {
  std::vector<SessionRow> rows(2);
  rows[0].Alias = "cheap";
  rows[0].ProjectID = 999;  // no such project: never looked at
  // Neither an alias nor a project: this row gives nothing to look up either.
  rows[1].ProjectID = std::nullopt;
  // A broken projects table would fail any read of it.
  Exec("ALTER TABLE projects RENAME TO projects_gone");
  ASSERT_TRUE(resolveRowAliases(*db_, ctx_, rows));
  EXPECT_EQ(rows[0].Alias, "cheap");
  // This row has a project but no alias, so the table must be read and the call fails. That proves
  // the earlier success came from not reading it.
  rows.push_back(SessionRow{.ProjectID = 1});
  EXPECT_FALSE(resolveRowAliases(*db_, ctx_, rows));
}

TEST_F(SessionListTest, TokensAreTheSessionsOwnCostIsTheTrees) {
  const int64_t m = EuroModel();
  ASSERT_NE(m, 0);

  const int64_t parent = Add(3);
  const int64_t child = Add(2, parent);
  const int64_t idle = Add(1);
  // TokensIn is the figure of the latest message that has one, not a sum: 2000 here, not 1002000.
  // The user message that follows does not reset it.
  InsertMessage({.session_id = parent, .model_id = m, .tokens_in = 1000000});
  InsertMessage({.session_id = parent, .model_id = m, .tokens_in = 2000});
  InsertMessage({.session_id = parent, .role = "user"});
  InsertMessage({.session_id = child, .model_id = m, .tokens_in = 500000, .tokens_out = 1000000});

  auto rows = MustList();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ID, parent);
  EXPECT_EQ(rows[0].TokensIn, 2000);
  EXPECT_EQ(rows[0].CostCurrency, "€");
  // The parent spent 1 + 0.002, the child 0.5 for input and 2 for output, so the tree costs 3.502.
  // The child's 2.5 shows again in its own row, so adding up the rows would count it twice.
  EXPECT_NEAR(rows[0].CostAmount, 1.002 + 0.5 + 2, 1e-12);
  EXPECT_EQ(rows[1].ID, child);
  EXPECT_EQ(rows[1].TokensIn, 500000);
  EXPECT_NEAR(rows[1].CostAmount, 2.5, 1e-12);
  EXPECT_EQ(rows[2].ID, idle);
  // Empty fields are left out of the JSON, here the tokens, the currency and the parent, but
  // cost_amount is written even at 0.
  EXPECT_EQ(json::Encode(rows[2].ToJSON()),
            R"({"id":)" + std::to_string(idle) + R"(,"title":"s","project":"app","alias":"main","updated_at":1,)"
            R"("cost_amount":0})");
  EXPECT_EQ(json::Encode(rows[1].ToJSON()),
            R"({"id":)" + std::to_string(child) + R"(,"title":"s","project":"app","parent_id":)" +
                std::to_string(parent) +
                R"(,"alias":"main","updated_at":2,"tokens_in":500000,"cost_currency":"€","cost_amount":2.5})");
}

// A provider's measured charge is in dollars, an estimate in the cost row's euros: the row keeps
// each currency's amount and adds nothing up.
TEST_F(SessionListTest, ChargesInTwoCurrenciesAreNotSummed) {
  const int64_t m = EuroModel();
  ASSERT_NE(m, 0);
  const int64_t s = Add(1);
  // A measured charge replaces the estimate for its message. Otherwise these 1000 tokens would add
  // 0.001 to the euro amount, which stays at 2.5.
  InsertMessage({.session_id = s, .model_id = m, .tokens_in = 1000, .measured_cost = 0.01});
  InsertMessage({.session_id = s, .model_id = m, .tokens_in = 2500000});

  auto rows = MustList();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].CostMixed);
  // With mixed currencies the single amount is 0 and carries no currency; the figures appear only
  // under cost_by_currency.
  EXPECT_EQ(json::Encode(rows[0].ToJSON()),
            R"({"id":)" + std::to_string(s) + R"(,"title":"s","project":"app","alias":"main","updated_at":1,)"
            R"("tokens_in":2500000,"cost_amount":0,"cost_mixed":true,"cost_by_currency":{"$":0.01,"€":2.5}})");
}

TEST_F(SessionListTest, EndedAndTimesInJSON) {
  // An updated_at of 0 is left out of the JSON, and the end time 77 is reduced to a plain true.
  const int64_t s = Add(0, std::nullopt, 77);
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE sessions SET last_turn_at = 66 WHERE id = ?", s));
  auto rows = MustList();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].Ended);
  EXPECT_EQ(json::Encode(rows[0].ToJSON()), R"({"id":)" + std::to_string(s) +
                                                R"(,"title":"s","project":"app","alias":"main","last_turn_at":66,)"
                                                R"("ended":true,"cost_amount":0})");
}

TEST(SessionListFilterJSON, ReadsEveryKeyAndRefusesWrongShapes) {
  auto f = SessionListFilter::FromJSON(nlohmann::ordered_json::parse(
      R"({"live":true,"parent":7,"ids":[3,4],"limit":10,"before":1700000000000,"before_id":42})"));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->Live);
  EXPECT_EQ(f->Parent, 7);
  EXPECT_EQ(f->IDs, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(f->Limit, 10);
  EXPECT_EQ(f->Before, 1700000000000);
  EXPECT_EQ(f->BeforeID, 42);

  // JSON null stands for absent parameters and gives the default filter.
  auto empty = SessionListFilter::FromJSON(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Live);
  EXPECT_TRUE(empty->IDs.empty());

  struct Case {
    const char* params;
    const char* want;
  };
  // Messages name the key and, inside an array, the zero-based index: in [3,"4"] the 3 passes and
  // ids[1] is reported. 18446744073709551615 is a whole number but exceeds the signed 64-bit
  // range, so it must be refused and not wrapped to -1.
  const Case cases[] = {
      {R"({"ids":"3"})", "ids: a string where an array is expected"},
      {R"({"ids":[3,"4"]})", "ids[1]: a string where a whole number is expected"},
      {R"({"ids":[1.5]})", "ids[0]: a number where a whole number is expected"},
      {R"({"ids":[18446744073709551615]})", "ids[0]: 18446744073709551615 is out of range"},
      {R"({"limit":"5"})", "limit: a string where a whole number is expected"},
      {R"({"live":1})", "live: a number where a boolean is expected"},
  };
  for (const auto& c : cases) {
    auto r = SessionListFilter::FromJSON(nlohmann::ordered_json::parse(c.params));
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace kiv::db
