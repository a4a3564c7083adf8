/*
 * Checks the interpolated quantile and the effort ledger, a per-project summary of sessions, cost,
 * tool output, repeated research and reading done before the first edit. The fixture seeds a small
 * project tree with a priced and an unpriced model; tests then insert sessions, messages and tool
 * calls and read the result through GetEffortLedger. Expected figures are worked out by hand, so
 * they depend on the seeded rates and on the byte sizes of the inserted outputs. Sessions are
 * listed from the since time on, while the session count and the cold start flag take in older
 * ones too.
 */
#include "db/work/effort.h"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/work/quantile.h"
#include "db/report_fixture.h"

namespace kiv::db {
namespace {

TEST(QuantileTest, Cases) {
  struct Case {
    std::vector<double> s;
    double q;
    double want;
  };
  // The position is q times (n - 1) in the ascending list, with linear interpolation between
  // neighbours: ten values at 0.9 give 8.1, a tenth of the way from 9 to 10, hence 9.1. A q
  // outside 0 to 1 is clamped, so 7 picks the last value and -1 the first, and an empty list gives
  // 0.
  const std::vector<Case> cases = {
      {{}, 0.5, 0},
      {{5}, 0.5, 5},
      {{5}, 0.9, 5},
      {{1, 2, 3, 4}, 0.5, 2.5},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.9, 9.1},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1, 10},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, 1},
      {{1, 2, 3}, 7, 3},
      {{1, 2, 3}, -1, 1},
      {{0, 10}, 0.75, 7.5},
  };
  for (const auto& c : cases) EXPECT_NEAR(Quantile(c.s, c.q), c.want, 1e-12) << c.s.size() << " at " << c.q;
}

class EffortTest : public testing::ReportStoreTest {
 protected:
  void Seed() override {
    app_ = InsertProject("app");
    sub_ = InsertProject("app/sub", std::nullopt, app_);
    other_ = InsertProject("other");
    auto p = AddProvider(*db_, ctx_, "p", "http://127.0.0.1:8080/v1", "", "");
    ASSERT_TRUE(p) << p.error().message();
    provider_ = p->ID;
    priced_ = MustModel("priced");
    free_ = MustModel("free");
    // Rates per million tokens, in order: uncached input 10, cached input 1, cache writes 2,
    // output 100. The model free gets no cost row, which is what leaves its messages unbilled.
    auto c = SetModelCost(*db_, ctx_, provider_, "priced", 10, 1, 2, 100, "$");
    ASSERT_TRUE(c) << c.error().message();
  }
  int64_t MustModel(const std::string& name) {
    auto m = AddModel(*db_, ctx_, provider_, name, "");
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->ID : 0;
  }
  // A default argument can't name a member of the object, so project 0 stands for app_.
  int64_t Session(int64_t created_at = 1000, std::string purpose = "code", int64_t project = 0) {
    return AddSession({.project_id = project ? project : app_, .purpose = std::move(purpose), .created_at = created_at});
  }
  void Assistant(int64_t s, std::optional<int64_t> model, int64_t in, int64_t cached = 0, int64_t cw = 0,
                 int64_t out = 0) {
    // The stored cost of 99 is far from the computed figures, so a ledger that summed it would
    // fail the cost tests.
    InsertMessage({.session_id = s, .role = "assistant", .model_id = model, .tokens_in = in, .tokens_cached = cached,
                   .tokens_cache_write = cw, .tokens_out = out, .measured_cost = 99});
  }
  // A session whose cost is exactly `cost` (output tokens at 100 per million).
  int64_t SessionCosting(double cost) {
    const int64_t s = Session();
    Assistant(s, priced_, 0, 0, 0, static_cast<int64_t>(std::llround(cost * 10000)));
    return s;
  }
  // On error this records a failure and returns an empty ledger, so callers check a list's size
  // with ASSERT before indexing into it.
  EffortLedger Ledger(int64_t since = 0, int min = 0, const std::string& name = "app") {
    auto r = GetEffortLedger(*db_, ctx_, name, since, min);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : EffortLedger{};
  }

  int64_t app_ = 0, sub_ = 0, other_ = 0, provider_ = 0, priced_ = 0, free_ = 0;
};

TEST_F(EffortTest, UnknownProjectIsNotFoundUnchanged) {
  auto r = GetEffortLedger(*db_, ctx_, "nope", 0, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotFound));
  EXPECT_EQ(r.error().message(), "not found");
}

TEST_F(EffortTest, MinimumAndColdStart) {
  for (int i = 0; i < 7; ++i) Session(500);
  struct Case {
    int min;
    int want_min;
    bool cold;
  };
  // Zero and negative minimums fall back to 20. Seven sessions are cold below the minimum but not
  // at it, so 7 against 7 is warm and 7 against 8 is cold.
  for (const Case& c : {Case{0, 20, true}, Case{-4, 20, true}, Case{5, 5, false}, Case{7, 7, false},
                        Case{8, 8, true}}) {
    auto l = Ledger(1000, c.min);
    EXPECT_EQ(l.MinSessions, c.want_min) << c.min;
    EXPECT_EQ(l.ColdStart, c.cold) << c.min;
    EXPECT_EQ(l.SessionCount, 7);
  }
  // Everything before since: nothing listed, every figure zero, the collections still present.
  auto l = Ledger(1000, 0);
  // The whole text is compared, so key order counts as well as values. An empty session list
  // encodes as null, while activity_bytes stays an object and repeated_research an array. Doubled
  // braces are fmt's escape for a single one.
  EXPECT_EQ(json::Encode(l.ToJSON()),
            fmt::format(R"({{"project_id":{},"project_name":"app","since":1000,"min_sessions":20,"cold_start":true,)"
                        R"("session_count":7,"sessions":null,"median_cost":0,"p90_cost":0,"runaway_sessions":0,)"
                        R"("runaway_share":0,"median_input_tokens":0,"p90_input_tokens":0,"activity_bytes":{{}},)"
                        R"("repeated_research":[],"orientation_view":{{"purposes":["code","freehand"],)"
                        R"("sessions_without_edit":0,"sessions":null,"median_orient_bytes":0,"p75_orient_bytes":0,)"
                        R"("orient_bytes":0,"read_bytes":0,"orient_share":0,"median_reads_before_edit":0,)"
                        R"("p75_reads_before_edit":0}}}})",
                        app_));
}

TEST_F(EffortTest, OldSessionsCountedNotListed) {
  for (int i = 0; i < 20; ++i) Session(500);
  for (int i = 0; i < 5; ++i) Session(500, "monitor", sub_);  // any purpose, any subproject
  Session(500, "code", other_);                                // another tree: not counted
  // Created exactly at since, so this session shows that the bound is inclusive.
  const int64_t a = Session(1000);
  const int64_t b = Session(1500, "navbench", sub_);
  auto l = Ledger(1000);
  // 20 old sessions in app, 5 old ones in app/sub and the 2 that are listed.
  EXPECT_EQ(l.SessionCount, 27);
  EXPECT_FALSE(l.ColdStart);
  ASSERT_EQ(l.Sessions.size(), 2u);
  EXPECT_EQ(l.Sessions[0].SessionID, a);
  EXPECT_EQ(l.Sessions[1].SessionID, b);
  EXPECT_EQ(l.Sessions[1].Purpose, "navbench");
  // The subproject alone.
  auto s = Ledger(0, 0, "app/sub");
  EXPECT_EQ(s.SessionCount, 6);
  EXPECT_EQ(s.ProjectID, sub_);
  EXPECT_EQ(s.ProjectName, "app/sub");
}

TEST_F(EffortTest, CostFigures) {
  struct Case {
    std::vector<double> costs;
    double median, p90;
    int runaway;
    double share;
  };
  // Runaway sessions are the costliest tenth, rounded up: 11 sessions give 2, so the share is 55 +
  // 10 out of 110. Four sessions give 1, here 4 out of 10, and their p90 sits at position 2.7,
  // between 3 and 4. When the total is zero the share is 0, not the result of dividing by zero.
  // The last row is out of order, so its figures come out right only if the costs are sorted
  // first.
  const std::vector<Case> cases = {
      {{3}, 3, 3, 1, 1},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 55}, 6, 10, 2, 65.0 / 110.0},
      {{0, 0, 0}, 0, 0, 1, 0},
      {{4, 1, 3, 2}, 2.5, 3.7, 1, 0.4},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM messages");
    Exec("DELETE FROM sessions");
    for (double cost : c.costs) SessionCosting(cost);
    auto l = Ledger();
    ASSERT_EQ(l.Sessions.size(), c.costs.size());
    EXPECT_NEAR(l.MedianCost, c.median, 1e-9) << c.costs.size();
    EXPECT_NEAR(l.P90Cost, c.p90, 1e-9) << c.costs.size();
    EXPECT_EQ(l.RunawaySessions, c.runaway) << c.costs.size();
    EXPECT_NEAR(l.RunawayShare, c.share, 1e-9) << c.costs.size();
  }
}

TEST_F(EffortTest, UsageAndPricing) {
  const int64_t s = Session();
  // One group (the priced model): the clamp applies to the sums: in 100 - cached 80 - written 40
  // prices no uncached input, though the first message alone has 100 uncached tokens.
  Assistant(s, priced_, 100);
  Assistant(s, priced_, 0, 80, 40, 0);
  // A model without a cost row: counted, not billed.
  Assistant(s, free_, 1000, 0, 0, 5000);
  // No model: counts nowhere.
  Assistant(s, std::nullopt, 7777, 0, 0, 7777);
  // Not an assistant message: counts nowhere.
  InsertMessage({.session_id = s, .role = "user", .model_id = priced_, .tokens_in = 5555});
  const int64_t bare = Session();
  Assistant(bare, free_, 30);
  auto l = Ledger();
  ASSERT_EQ(l.Sessions.size(), 2u);
  const auto& e = l.Sessions[0];
  EXPECT_EQ(e.Turns, 3);
  EXPECT_EQ(e.InputTokens, 1100);
  EXPECT_DOUBLE_EQ(e.Cost, (80.0 * 1 + 40.0 * 2) / 1e6);  // measured cost ignored too
  EXPECT_EQ(l.Sessions[1].Turns, 1);
  EXPECT_EQ(l.Sessions[1].InputTokens, 30);
  EXPECT_EQ(l.Sessions[1].Cost, 0);
  // Over inputs 30 and 1100 the median is their midpoint, and p90 lies 0.9 of the way up, at 993.
  EXPECT_DOUBLE_EQ(l.MedianInputTokens, 565);
  EXPECT_DOUBLE_EQ(l.P90InputTokens, 30 + 0.9 * 1070);
}

// Cache writes kept for an hour are priced at their own rate; a cost row without one prices them
// as the five-minute writes.
TEST_F(EffortTest, HourLongCacheWritesArePricedAtTheirRate) {
  const int64_t s = Session();
  Assistant(s, priced_, 1000, 0, 600, 0);
  // The hour-long writes are a part of tokens_cache_write, not an addition to it: 400 of the 600.
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE messages SET tokens_cache_write_1h = 400 WHERE session_id = ?", s));
  struct Case {
    std::optional<double> hour_rate;
    double want;
  };
  // Uncached input is 1000 - 600 = 400 in both cases. With an hour rate of 5 the sum is 4000 + 400
  // + 2000, or 0.0064 after dividing by a million; without one all 600 writes cost 2, giving
  // 0.0052.
  const Case cases[] = {{5, (400.0 * 10 + 200.0 * 2 + 400.0 * 5) / 1e6},
                        {std::nullopt, (400.0 * 10 + 600.0 * 2) / 1e6}};
  for (const Case& c : cases) {
    ASSERT_TRUE(SetModelCost(*db_, ctx_, provider_, "priced", 10, 1, 2, 100, "$", c.hour_rate));
    auto l = Ledger();
    ASSERT_EQ(l.Sessions.size(), 1u);
    EXPECT_NEAR(l.Sessions[0].Cost, c.want, 1e-15) << c.hour_rate.value_or(-1);
  }
}

TEST_F(EffortTest, ActivityBytesAndNulls) {
  const int64_t a = Session();
  AddCall(a, "read_file", "{}", std::string(10, 'x'));
  AddCall(a, "shell", R"({"cmd":"make all"})", std::string(7, 'x'), /*failed=*/true);
  AddCall(a, "shell", R"({"cmd":"make"})", "\u00e9");  // 2 bytes
  AddCall(a, "git", R"({"args":["push"]})", "");
  const int64_t b = Session(1000, "freehand");
  AddCall(b, "job", "{}", "123");
  const int64_t quiet = Session();
  AddCall(Session(1000, "code", other_), "read_file", "{}", "elsewhere");
  auto l = Ledger();
  ASSERT_EQ(l.Sessions.size(), 3u);
  EXPECT_EQ(l.Sessions[0].ToolOutputBytes, 19);
  ASSERT_TRUE(l.Sessions[0].ActivityBytes);
  // The failed make call counts: its 7 bytes and the 2 of the next one make 9. The git call
  // printed nothing yet keeps its key with 0.
  EXPECT_EQ(*l.Sessions[0].ActivityBytes,
            (std::map<std::string, int64_t>{{"reading", 10}, {"run:make", 9}, {"run:git", 0}}));
  EXPECT_EQ(l.Sessions[2].SessionID, quiet);
  EXPECT_FALSE(l.Sessions[2].ActivityBytes);
  EXPECT_EQ(l.ActivityBytes,
            (std::map<std::string, int64_t>{{"reading", 10}, {"run:make", 9}, {"run:git", 0}, {"monitoring", 3}}));
  auto j = l.ToJSON();
  EXPECT_EQ(json::Encode(j["activity_bytes"]), R"({"monitoring":3,"reading":10,"run:git":0,"run:make":9})");
  EXPECT_TRUE(j["sessions"][2]["activity_bytes"].is_null());
  EXPECT_EQ(json::Encode(j["sessions"][1]),
            fmt::format(R"({{"session_id":{},"created_at":1000,"purpose":"freehand","depth":0,"cost":0,"turns":0,)"
                        R"("input_tokens":0,"tool_output_bytes":3,"activity_bytes":{{"monitoring":3}}}})",
                        b));
}

TEST_F(EffortTest, RepeatedResearch) {
  const int64_t s1 = Session(), s2 = Session(), s3 = Session();
  // One finding across two sessions: queries differing only in white space.
  AddCall(s1, "websearch", R"({"query":"sqlite  wal"})", "");
  AddCall(s2, "websearch", R"({"query":" sqlite wal\n"})", "");
  // A URL fetched three times in one session is no finding.
  for (int i = 0; i < 3; ++i) AddCall(s1, "webfetch", R"({"url":"https://one.example/"})", "");
  // Three sessions ran the same psql query and fetched the same URL.
  for (int64_t s : {s1, s2, s3}) {
    AddCall(s, "shell", R"({"cmd":"psql -c 'select 1'"})", "");
    AddCall(s, "webfetch", R"({"url":"https://b.example/"})", "");
    AddCall(s, "webfetch", R"({"url":"https://a.example/"})", "");
  }
  auto l = Ledger();
  ASSERT_EQ(l.RepeatedResearch.size(), 4u);
  // Findings are ordered by session count downwards, then by kind, then by key. With 3 sessions
  // each, the query precedes both URLs, and a.example precedes b.example although b was inserted
  // first.
  const struct {
    const char* kind;
    const char* key;
    int sessions;
  } want[] = {{"query", "-c 'select 1'", 3},
              {"url", "https://a.example/", 3},
              {"url", "https://b.example/", 3},
              {"query", "sqlite wal", 2}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(l.RepeatedResearch[i].Kind, want[i].kind) << i;
    EXPECT_EQ(l.RepeatedResearch[i].Key, want[i].key) << i;
    EXPECT_EQ(l.RepeatedResearch[i].Sessions, want[i].sessions) << i;
  }
  EXPECT_EQ(json::Encode(l.RepeatedResearch[3].ToJSON()), R"({"kind":"query","key":"sqlite wal","sessions":2})");
}

TEST_F(EffortTest, OrientationView) {
  // Three reads, 3500 bytes in all, come before the first edit; the 300 read after it count toward
  // ReadBytes but not OrientBytes.
  const int64_t a = Session();
  AddRead(a, 1000);
  AddRead(a, 2000);
  AddRead(a, 500);
  AddEdit(a);
  AddRead(a, 300);
  const int64_t b = Session(1000, "freehand", sub_);
  AddEdit(b);
  AddRead(b, 100);
  const int64_t c = Session();
  AddRead(c, 9);                               // read, never wrote
  const int64_t w = Session(1000, "monitor");  // another purpose
  AddRead(w, 9);
  AddEdit(w);
  const int64_t o = Session(1000, "code", other_);  // another tree
  AddRead(o, 9);
  AddEdit(o);
  const int64_t old = Session(10);  // before since
  AddRead(old, 9);
  AddEdit(old);
  auto l = Ledger(1000);
  const auto& v = l.Orientation;
  ASSERT_EQ(v.Sessions.size(), 2u);
  EXPECT_EQ(v.Sessions[0].SessionID, a);
  EXPECT_EQ(v.Sessions[1].SessionID, b);
  EXPECT_EQ(v.SessionsWithoutEdit, 1);
  EXPECT_EQ(v.OrientBytes, 3500);
  // 3800 from a and 100 from b. Session c has no edit, so its 9 bytes stay out of both sums and it
  // shows up in SessionsWithoutEdit instead.
  EXPECT_EQ(v.ReadBytes, 3900);
  EXPECT_DOUBLE_EQ(v.OrientShare, 3500.0 / 3900.0);
  // With two sessions the quantiles interpolate between b and a: 0 and 3500 bytes, 0 and 3 reads.
  // So p75 is 0.75 of 3500 and 0.75 of 3.
  EXPECT_DOUBLE_EQ(v.MedianOrientBytes, 1750);
  EXPECT_DOUBLE_EQ(v.P75OrientBytes, 2625);
  EXPECT_DOUBLE_EQ(v.MedianReadsBeforeEdit, 1.5);
  EXPECT_DOUBLE_EQ(v.P75ReadsBeforeEdit, 2.25);
  EXPECT_EQ(v.Purposes, (std::vector<std::string>{"code", "freehand"}));
}

TEST_F(EffortTest, ErrorsNameTheirStep) {
  // The sql renames a column that one step reads, undo renames it back, and prefix is how the
  // error must begin.
  struct Case {
    const char* sql;
    const char* undo;
    const char* prefix;
  };
  const Case cases[] = {
      {"ALTER TABLE sessions RENAME COLUMN depth TO depth_x", "ALTER TABLE sessions RENAME COLUMN depth_x TO depth",
       "effort ledger: sessions: "},
      {"ALTER TABLE tool_calls RENAME COLUMN arguments TO arguments_x",
       "ALTER TABLE tool_calls RENAME COLUMN arguments_x TO arguments", "effort ledger: tool calls: "},
      {"ALTER TABLE model_costs RENAME COLUMN output TO output_x",
       "ALTER TABLE model_costs RENAME COLUMN output_x TO output", "effort ledger: usage: "},
  };
  Session();
  for (const auto& c : cases) {
    Exec(c.sql);
    auto r = GetEffortLedger(*db_, ctx_, "app", 0, 0);
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_NE(As<SqliteError>(r.error()), nullptr) << "the cause stays in the chain";
    // Without this the next case would run with two columns renamed and could fail at the wrong
    // step.
    Exec(c.undo);
  }
  auto [cancelled, cancel] = Context::WithCancel(ctx_);
  cancel();
  auto r = GetEffortLedger(*db_, cancelled, "app", 0, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), Canceled));
}

TEST_F(EffortTest, MoreSessionsThanOneStatementTakesParameters) {
  // Past SQLite's limit on the bound values of one statement (32766).
  Exec("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 33000) "
       "INSERT INTO sessions (title, created_at, updated_at, project_id, purpose) "
       "SELECT 's', 1000, 1, " + std::to_string(sub_) + ", 'code' FROM n");
  // The highest id gets all the activity and is listed last, so the check covers the far end of
  // the list, past the parameter limit.
  const int64_t last = Count("SELECT MAX(id) FROM sessions");
  AddRead(last, 10);
  AddEdit(last);
  Assistant(last, priced_, 0, 0, 0, 10000);
  auto l = Ledger();
  EXPECT_EQ(l.SessionCount, 33000);
  ASSERT_EQ(l.Sessions.size(), 33000u);
  // 10 bytes come from the read and 2 from the output that AddEdit records.
  EXPECT_EQ(l.Sessions.back().ToolOutputBytes, 12);
  EXPECT_DOUBLE_EQ(l.Sessions.back().Cost, 1);
  EXPECT_EQ(l.Orientation.Sessions.size(), 1u);
  // A tenth of 33000; the one session with a cost is among them, hence a share of 1.
  EXPECT_EQ(l.RunawaySessions, 3300);
  EXPECT_DOUBLE_EQ(l.RunawayShare, 1);
}

}  // namespace
}  // namespace kiv::db
