/*
 * Builds sessions row by row with plain SQL, asks for a session's token profile and compares its
 * JSON, mostly as encoded text so that field order and left-out fields count too. Messages naming
 * a model act as the billed calls, the tool log supplies outputs and re-fetches, and cost rows
 * turn tokens into money. Seed runs first and leaves the models, their prices and the session s_
 * that the simpler tests share. Tests driven by a table open a new session for each case, because
 * a profile sums up everything in its session.
 */
#include "db/work/token_profile.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/store_fixture.h"
#include "db/transcript/elision.h"

namespace kiv::db {
namespace {

// One stored call: an assistant message naming a model.
struct Call {
  std::string model;  // "usd", "eur", "zero" (rates all 0, "CHF") or "free" (no cost row)
  // cached and written are parts of in, not additions to it: 10000 in with 6000 cached and 2000
  // written leaves 2000 tokens at the plain input rate.
  int64_t in = 0, cached = 0, written = 0, out = 0;
  // 0 means nothing was measured, and the call is then estimated from its model's cost row.
  double measured = 0;
  // Later than the creation time of 1000 that most sessions here get.
  int64_t at = 2000;
};

// The helpers report a failed insert and return 0 or an empty value, so a test goes on and shows
// what else breaks.
class TokenProfileTest : public testing::StoreTest {
 protected:
  void Seed() override {
    project_ = InsertProject("app");
    auto prov = db_->Exec(ctx_, "INSERT INTO providers (name, kind, base_url, created_at) VALUES ('p', 'openai', "
                                "'http://127.0.0.1:1/v1', 1)");
    ASSERT_TRUE(prov) << prov.error().message();
    const int64_t provider = prov->last_insert_id;
    for (const char* name : {"usd", "eur", "zero", "free"}) {
      auto m = db_->Exec(ctx_, "INSERT INTO models (provider_id, name, created_at) VALUES (?, ?, 1)", provider, name);
      ASSERT_TRUE(m) << m.error().message();
      // AddCall finds a model's ID by its name here.
      models_[name] = m->last_insert_id;
    }
    // The rates are input, cached, cache write and output, per million tokens. "free" gets no cost
    // row on purpose, which is not the same as "zero", whose row holds rates of 0.
    ASSERT_TRUE(SetModelCost(*db_, ctx_, provider, "usd", 3, 0.3, 3.75, 15, "$"));
    ASSERT_TRUE(SetModelCost(*db_, ctx_, provider, "eur", 1, 0, 0, 2, "€"));
    ASSERT_TRUE(SetModelCost(*db_, ctx_, provider, "zero", 0, 0, 0, 0, "CHF"));
    // The session row refers to project_, so the project has to be inserted first.
    s_ = NewSession(1000);
  }

  // The title is fixed to "s", a text the expected JSON repeats.
  int64_t NewSession(int64_t created_at, std::optional<int64_t> parent = std::nullopt) {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO sessions (title, created_at, updated_at, project_id, parent_id) VALUES "
                       "('s', ?, 1, ?, ?)",
                       created_at, project_, parent);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }

  // Stores no model, so even an assistant message written here is not counted as a call.
  int64_t Msg(int64_t session, const std::string& role, const std::string& content, int64_t at,
              const std::string& tool_calls = "", const std::string& call_id = "") {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO messages (session_id, role, content, tool_calls, tool_call_id, created_at) "
                       "VALUES (?, ?, ?, ?, ?, ?)",
                       session, role, content, tool_calls, call_id, at);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }

  // at() throws on a name Seed did not create, where operator[] would quietly insert 0 as the
  // model's ID.
  int64_t AddCall(int64_t session, const Call& c) {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO messages (session_id, role, model_id, tokens_in, tokens_cached, "
                       "tokens_cache_write, tokens_out, measured_cost, created_at) "
                       "VALUES (?, 'assistant', ?, ?, ?, ?, ?, ?, ?)",
                       session, models_.at(c.model), c.in, c.cached, c.written, c.out, c.measured, c.at);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }

  // Writes to the tool log, which is separate from the messages: the answer the model saw is added
  // with Msg, and the shared call_id ties the two together. The returned row ID is what a later
  // tool_output call names in its arguments.
  int64_t LogRow(int64_t session, const std::string& tool, const std::string& call_id, const std::string& args,
                 const std::string& output = "") {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO tool_calls (session_id, call_id, tool, arguments, status, output, created_at) "
                       "VALUES (?, ?, ?, ?, 'done', ?, 1)",
                       session, call_id, tool, args, output);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }

  ModelCost Price(const std::string& model) {
    auto c = ModelCostFor(*db_, ctx_, "p", model);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : ModelCost{};
  }

  // Without a price each call is billed by its own measurement or model; with one, all calls are
  // estimated at that price.
  nlohmann::ordered_json Profile(int64_t session, const std::optional<ModelCost>& price = std::nullopt) {
    auto p = GetSessionTokenProfile(*db_, ctx_, session, price);
    EXPECT_TRUE(p) << p.error().message();
    return p ? p->ToJSON() : nlohmann::ordered_json();
  }

  // The billing fields of a profile that are present, and each call's [cost or null, currency].
  static std::string Billing(const nlohmann::ordered_json& j) {
    // An ordered object keeps the keys in the order of the list below, so the encoded text can be
    // compared directly.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const char* key : {"priced_at", "cost_amount", "cost_currency", "cost_mixed", "cost_by_currency",
                            "unpriced_calls", "cost_clamped"}) {
      if (j.contains(key)) out[key] = j[key];
    }
    auto bills = nlohmann::ordered_json::array();
    // "calls" is null for a session without calls, and the bills then stay an empty array.
    if (j["calls"].is_array()) {
      for (const auto& c : j["calls"]) {
        // A missing cost becomes null while a priced zero stays 0, so the text tells an unpriced
        // call from a free one.
        bills.push_back({c.contains("cost") ? c["cost"] : nlohmann::ordered_json(), c.value("currency", "")});
      }
    }
    out["bills"] = bills;
    return json::Encode(out);
  }

  int64_t project_ = 0, s_ = 0;
  std::map<std::string, int64_t> models_;
};

TEST_F(TokenProfileTest, ASessionWithoutCallsStillListsItsBytes) {
  // Sizes are counted in bytes: "hello" is 5, and "é" below is 2 in UTF-8. The empty system
  // message still gets its entry of 0.
  Msg(s_, "user", "hello", 1000);
  Msg(s_, "tool", "é", 1001, "", "c1");
  Msg(s_, "assistant", "x", 1002, R"([{"id":"c1"}])");  // names no model: not a call
  Msg(s_, "system", "", 1003);
  // The 13 argument bytes are the length of the text [{"id":"c1"}] stored in the assistant
  // message; nothing was logged, so the output bytes are 0.
  EXPECT_EQ(json::Encode(Profile(s_)),
            R"({"session_id":)" + std::to_string(s_) +
                R"(,"title":"s","calls":null,"call_count":0,"input_total":0,"cached_total":0,"cache_write_total":0,)"
                R"("output_total":0,"first_in":0,"max_in":0,"last_in":0,)"
                R"("bytes_by_role":{"assistant":1,"system":0,"tool":2,"user":5},"tool_arg_bytes":13,)"
                R"("tool_output_bytes":0,"refetch_elide":0,"refetch_digest":0,"refetch_plain":0,"refetch_other":0})");
  // No messages at all: an empty table, and the parent shows.
  const int64_t child = NewSession(1000, s_);
  EXPECT_EQ(json::Encode(Profile(child)),
            R"({"session_id":)" + std::to_string(child) + R"(,"title":"s","parent_id":)" + std::to_string(s_) +
                R"(,"calls":null,"call_count":0,"input_total":0,"cached_total":0,"cache_write_total":0,)"
                R"("output_total":0,"first_in":0,"max_in":0,"last_in":0,"bytes_by_role":{},"tool_arg_bytes":0,)"
                R"("tool_output_bytes":0,"refetch_elide":0,"refetch_digest":0,"refetch_plain":0,"refetch_other":0})");
}

TEST_F(TokenProfileTest, OneCallInFull) {
  Msg(s_, "user", "go", 1500);
  // Traced at the "usd" rates: 2000 plain tokens at 3, 6000 cached at 0.3, 2000 written at 3.75
  // and 500 out at 15 give 6000 + 1800 + 7500 + 7500 = 22800, which per million is 0.0228.
  const int64_t id = AddCall(s_, {.model = "usd", .in = 10000, .cached = 6000, .written = 2000, .out = 500, .at = 1750});
  // The duration is the gap to the user message before the call: 1750 - 1500 = 250.
  EXPECT_EQ(json::Encode(Profile(s_)["calls"]),
            R"([{"message_id":)" + std::to_string(id) +
                R"(,"tokens_in":10000,"tokens_cached":6000,"tokens_cache_write":2000,"tokens_out":500,)"
                R"("tool_calls":false,"provider":"p","model":"usd","created_at":1750,"cost":0.0228,"currency":"$",)"
                R"("duration_ms":250}])");
}

TEST_F(TokenProfileTest, Billing) {
  struct Case {
    const char* name;
    std::vector<Call> calls;
    // With a price the measured costs are ignored and the model's own row plays no part.
    const char* price;  // a cost row's model, or nullptr
    // Fields left out matter here: a total of 0 has no cost_amount but keeps its currency, and a
    // mix of currencies has no single total, just one sum for each.
    const char* want;
  };
  // "estimated" is 1000000 at 1 plus 500000 at 2 per million, so 2. In the clamped cases 1500
  // cached of 1000 in would leave -500 plain tokens; that remainder is raised to 0 while the
  // cached tokens are billed in full: 1500 at 0.3 plus 200 at 15 is 3450, or 0.00345. The clamp is
  // reported just where an estimate was really used, so not for a measured call or one without a
  // cost row, unless a price is given.
  const Case cases[] = {
      {"measured", {{.model = "usd", .in = 100, .out = 10, .measured = 0.5}, {.model = "free", .measured = 0.25}},
       nullptr, R"({"cost_amount":0.75,"cost_currency":"$","bills":[[0.5,"$"],[0.25,"$"]]})"},
      {"estimated", {{.model = "eur", .in = 1000000, .out = 500000}}, nullptr,
       R"({"cost_amount":2,"cost_currency":"€","bills":[[2,"€"]]})"},
      {"unpriced", {{.model = "free", .in = 5, .out = 5}}, nullptr, R"({"unpriced_calls":1,"bills":[[null,""]]})"},
      {"unpriced beside priced", {{.model = "eur", .in = 1000000, .out = 500000}, {.model = "free", .in = 9}}, nullptr,
       R"({"cost_amount":2,"cost_currency":"€","unpriced_calls":1,"bills":[[2,"€"],[null,""]]})"},
      {"mixed", {{.model = "usd", .measured = 0.5}, {.model = "eur", .in = 1000000, .out = 500000}}, nullptr,
       R"({"cost_mixed":true,"cost_by_currency":{"$":0.5,"€":2},"bills":[[0.5,"$"],[2,"€"]]})"},
      {"a priced zero is a bill", {{.model = "zero", .in = 50, .out = 50}}, nullptr,
       R"({"cost_currency":"CHF","bills":[[0,"CHF"]]})"},
      {"clamped estimate", {{.model = "usd", .in = 1000, .cached = 1500, .out = 200}}, nullptr,
       R"({"cost_amount":0.00345,"cost_currency":"$","cost_clamped":true,"bills":[[0.00345,"$"]]})"},
      {"clamped but measured", {{.model = "usd", .in = 1000, .cached = 1500, .out = 200, .measured = 0.1}}, nullptr,
       R"({"cost_amount":0.1,"cost_currency":"$","bills":[[0.1,"$"]]})"},
      {"clamped without a cost row", {{.model = "free", .in = 1000, .cached = 1500}}, nullptr,
       R"({"unpriced_calls":1,"bills":[[null,""]]})"},
      {"a price estimates every call in its currency",
       {{.model = "usd", .in = 1000000, .measured = 0.5}, {.model = "free", .in = 1000000}, {.model = "zero"}}, "eur",
       R"({"priced_at":"p/eur","cost_amount":2,"cost_currency":"€","bills":[[1,"€"],[1,"€"],[0,"€"]]})"},
      {"a price clamps a measured call", {{.model = "eur", .in = 1000, .cached = 1500, .out = 200, .measured = 0.1}},
       "usd",
       R"({"priced_at":"p/usd","cost_amount":0.00345,"cost_currency":"$","cost_clamped":true,)"
       R"("bills":[[0.00345,"$"]]})"},
      {"a price and no calls", {}, "eur", R"({"priced_at":"p/eur","cost_currency":"€","bills":[]})"},
  };
  for (const auto& c : cases) {
    // Calls of earlier cases would otherwise add to this case's totals.
    const int64_t s = NewSession(1000);
    for (const auto& call : c.calls) AddCall(s, call);
    std::optional<ModelCost> price;
    if (c.price) price = Price(c.price);
    EXPECT_EQ(Billing(Profile(s, price)), c.want) << c.name;
  }
}

TEST_F(TokenProfileTest, TotalsAndInputGrowth) {
  // The largest input sits in the middle, so first, maximum and last are three different numbers.
  // With equal times, the order of insertion decides which call is first and which is last.
  AddCall(s_, {.model = "free", .in = 300, .cached = 1, .written = 2, .out = 30, .at = 2000});
  AddCall(s_, {.model = "free", .in = 900, .cached = 3, .written = 4, .out = 40, .at = 2000});
  AddCall(s_, {.model = "free", .in = 500, .cached = 5, .written = 6, .out = 50, .at = 2000});
  const auto j = Profile(s_);
  EXPECT_EQ(j["call_count"], 3);
  EXPECT_EQ(j["input_total"], 1700);
  EXPECT_EQ(j["cached_total"], 9);
  EXPECT_EQ(j["cache_write_total"], 12);
  EXPECT_EQ(j["output_total"], 120);
  EXPECT_EQ(j["first_in"], 300);
  EXPECT_EQ(j["max_in"], 900);
  EXPECT_EQ(j["last_in"], 500);
  EXPECT_FALSE(j.contains("wall_seconds"));  // all at one instant
}

TEST_F(TokenProfileTest, WallTimeFromFirstCallToLast) {
  struct Case {
    std::vector<int64_t> at;  // one call at each time, tokens_in 10*(i+1), tokens_out i+1
    const char* want;         // the four span fields
  };
  // The span runs from the first call to the last, rounded to whole seconds with halves going up:
  // 499 ms is 0 and drops all four fields, 500 ms is 1, 2499 ms is 2 and 2500 ms is 3. The first
  // call only starts the clock, so its tokens are left out: for three calls the input is 20 + 30 =
  // 50 and the output 2 + 3 = 5.
  const Case cases[] = {
      {{2000}, "{}"},
      {{2000, 2400}, "{}"},
      {{2000, 2499}, "{}"},
      {{2000, 2500}, R"({"wall_seconds":1,"span_calls":1,"span_input":20,"span_output":2})"},
      {{2000, 3500}, R"({"wall_seconds":2,"span_calls":1,"span_input":20,"span_output":2})"},
      {{2000, 4499}, R"({"wall_seconds":2,"span_calls":1,"span_input":20,"span_output":2})"},
      {{2000, 4500}, R"({"wall_seconds":3,"span_calls":1,"span_input":20,"span_output":2})"},
      {{2000, 3000, 9000}, R"({"wall_seconds":7,"span_calls":2,"span_input":50,"span_output":5})"},
      {{5000, 1000}, "{}"},  // a clock stepped back
  };
  for (const auto& c : cases) {
    const int64_t s = NewSession(1000);
    for (size_t i = 0; i < c.at.size(); ++i) {
      // Every call gets its own token counts, so the sums show which calls were included.
      const auto n = static_cast<int64_t>(i + 1);
      AddCall(s, {.model = "free", .in = 10 * n, .out = n, .at = c.at[i]});
    }
    const auto j = Profile(s);
    nlohmann::ordered_json got = nlohmann::ordered_json::object();
    for (const char* key : {"wall_seconds", "span_calls", "span_input", "span_output"}) {
      if (j.contains(key)) got[key] = j[key];
    }
    EXPECT_EQ(json::Encode(got), c.want) << c.at.size() << " calls, last at " << c.at.back();
  }
}

TEST_F(TokenProfileTest, DurationSinceThePreviousMessage) {
  // A seeded session created at 5000 holds copies that keep their source's older times.
  const int64_t s = NewSession(5000);
  const int64_t first = AddCall(s, {.model = "free", .at = 900});  // first message: nothing before it
  Msg(s, "user", "copied", 1000);
  // Subtracting would give 5000 ms, but that gap reaches back to a copied message and says nothing
  // about how long this call took.
  const int64_t after_copy = AddCall(s, {.model = "free", .at = 6000});  // previous is older than the session
  Msg(s, "user", "own", 6100);
  const int64_t timed = AddCall(s, {.model = "free", .at = 6500});  // 400 ms after a message of any role
  const int64_t same = AddCall(s, {.model = "free", .at = 6500});   // no gap
  const int64_t back = AddCall(s, {.model = "free", .at = 6400});   // a clock stepped back
  const auto calls = Profile(s)["calls"];
  // Just the five calls; the two user messages serve as predecessors.
  ASSERT_EQ(calls.size(), 5u);
  // Durations are kept as text, so that a missing field can be compared like a value.
  std::map<int64_t, std::string> got;
  for (const auto& c : calls) got[c["message_id"]] = c.contains("duration_ms") ? c["duration_ms"].dump() : "absent";
  EXPECT_EQ(got[first], "absent");
  EXPECT_EQ(got[after_copy], "absent");
  EXPECT_EQ(got[timed], "400");
  EXPECT_EQ(got[same], "absent");
  EXPECT_EQ(got[back], "absent");
}

TEST_F(TokenProfileTest, RefetchesByHowTheTargetWasSeen) {
  const int64_t other = NewSession(1000);
  // Targets with their answers in this session, one logged by another session (seeded copies).
  struct Target {
    const char* call_id;
    const char* answer;
    int64_t session;  // 0: this session
  };
  // The answer text decides the class. "capped" carries both marks and counts as a digest, and
  // "pointer" has a reference to the full output but no known mark, so it falls under other.
  // "plain" is logged by the other session but answered in this one, and the answer is what
  // counts.
  const Target targets[] = {
      {"digest", "head\n[truncated: 9000 bytes total; full output: tool_output id=1]\ntail", 0},
      {"capped", "[elided: read 3+ rounds ago; digest-capped] full output: tool_output id=2", 0},
      {"elided", "[elided: read 3+ rounds ago] full output: tool_output id=3", 0},
      {"plain", "the whole output", other},
      {"pointer", "something; full output: tool_output id=4", 0},
  };
  std::map<std::string, int64_t> row;
  for (const auto& t : targets) {
    // Both halves are needed: the log row gives the ID to re-fetch, and the message with the same
    // call_id holds what the model saw.
    row[t.call_id] = LogRow(t.session ? t.session : s_, "read_file", t.call_id, "{}", "out");
    Msg(s_, "tool", t.answer, 2000, "", t.call_id);
  }
  // A target whose answer sits only in the other session.
  row["elsewhere"] = LogRow(other, "read_file", "elsewhere", "{}");
  Msg(other, "tool", "the whole output", 2000, "", "elsewhere");

  // A re-fetch is itself a logged tool_output call whose JSON arguments name the target's row.
  auto refetch = [&](const std::string& args) { LogRow(s_, "tool_output", "r", args); };
  // The name must be a key of row, since operator[] would add an unknown one with ID 0.
  auto id = [&](const char* name) { return std::to_string(row[name]); };
  refetch(R"({"id":)" + id("digest") + "}");
  refetch(R"({"id":)" + id("capped") + R"(,"offset":0})");
  refetch(R"({"id":)" + id("elided") + "}");
  refetch(R"({"id":)" + id("elided") + "}");
  refetch(R"({"id":)" + id("plain") + "}");
  refetch(R"({"id":)" + id("pointer") + "}");         // other
  refetch(R"({"id":")" + id("plain") + R"("})");      // text, not an integer: other
  refetch(R"({"id":)" + id("plain") + ".0}");         // a real: other
  refetch(R"({"id":999999})");                        // no such row: other
  refetch(R"({"id":)" + id("elsewhere") + "}");       // no answer here: other
  refetch("{not json");                               // other, and no failure
  refetch("[]");                                      // other
  LogRow(other, "tool_output", "r", R"({"id":)" + id("plain") + "}");  // another session's re-fetch
  const auto j = Profile(s_);
  // The same elided target fetched twice counts twice.
  EXPECT_EQ(j["refetch_elide"], 2);
  EXPECT_EQ(j["refetch_digest"], 2);
  EXPECT_EQ(j["refetch_plain"], 1);
  // The seven are the bare pointer, the ID as text, the ID as a real number, the unknown row, the
  // target without an answer here, the broken JSON and the array. The other session's re-fetch is
  // in none of the counts.
  EXPECT_EQ(j["refetch_other"], 7);
}

TEST(RefetchClass, FirstMatchWins) {
  struct Case {
    RefetchAnswer a;
    RefetchClass want;
  };
  // The order of the checks: no answer beats every other flag, digest beats elided, and elided
  // beats the pointer. A pointer on its own gives other and not plain, because the answer was not
  // the whole output.
  const Case cases[] = {
      {{.found = false, .saysDigest = true}, RefetchClass::kOther},
      {{.found = true, .saysDigest = true, .saysElided = true, .hasPointer = true}, RefetchClass::kDigest},
      {{.found = true, .saysElided = true, .hasPointer = true}, RefetchClass::kElide},
      {{.found = true}, RefetchClass::kPlain},
      {{.found = true, .hasPointer = true}, RefetchClass::kOther},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(refetchClass(cases[i].a), cases[i].want) << i;
}

TEST_F(TokenProfileTest, BytesAndTheTail) {
  Msg(s_, "assistant", "", 1000, R"([{"id":"c1","name":"é"}])");  // 25 bytes of arguments, 24 characters
  LogRow(s_, "read_file", "c1", "{}", "ünï");                      // 5 bytes of output, 3 characters
  // Belongs to another session, so its 9 bytes must not show up in the output total.
  LogRow(NewSession(1000), "read_file", "c9", "{}", "elsewhere");
  // LogRow leaves this column alone. An empty list still marks the call as checked, which gives 1
  // call and 0 drifted below.
  auto alias = db_->Exec(ctx_, "UPDATE tool_calls SET arg_aliases = '[]' WHERE session_id = ? AND call_id = 'c1'", s_);
  ASSERT_TRUE(alias) << alias.error().message();
  ElideDecision older, newer;
  older.Verdict = "skip";
  newer.Verdict = "applied";
  newer.Bytes = 4096;
  // The recording order matters: the profile shows the decision stored last.
  ASSERT_TRUE(RecordElideDecision(*db_, ctx_, s_, older));
  ASSERT_TRUE(RecordElideDecision(*db_, ctx_, s_, newer));
  auto sum = db_->Exec(ctx_, "INSERT INTO session_summaries (session_id, boundary, summary) VALUES (?, 42, 'résumé')",
                       s_);
  ASSERT_TRUE(sum) << sum.error().message();

  const auto j = Profile(s_);
  EXPECT_EQ(j["tool_arg_bytes"], 25);
  EXPECT_EQ(j["tool_output_bytes"], 5);
  auto last = LastElideDecision(*db_, ctx_, s_);
  // The result and the optional inside it must both be set before the record is read.
  ASSERT_TRUE(last && *last);
  // Comparing with the record read back from the store covers its fields without spelling them out
  // here.
  EXPECT_EQ(json::Encode(j["last_elide"]), json::Encode((*last)->ToJSON()));
  EXPECT_EQ(j["last_elide"]["bytes"], 4096);
  EXPECT_EQ(json::Encode(j["arg_aliases"]), R"([{"tool":"read_file","calls":1,"drifted":0}])");
  EXPECT_EQ(j["summary_boundary"], 42);
  // "résumé" has 6 characters but 8 bytes, as each é takes two.
  EXPECT_EQ(j["summary_bytes"], 8);
  // The tail's fields are left out where there is nothing.
  const auto bare = Profile(NewSession(1000));
  for (const char* key : {"last_elide", "arg_aliases", "summary_boundary", "summary_bytes"}) {
    EXPECT_FALSE(bare.contains(key)) << key;
  }
}

TEST_F(TokenProfileTest, AnUnknownSessionIsNotFound) {
  // A session that does not exist is an error, unlike one without messages, which gives a profile
  // full of zeros.
  auto p = GetSessionTokenProfile(*db_, ctx_, 424242);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrNotFound)) << p.error().message();
}

TEST_F(TokenProfileTest, AFailingStepReturnsNoRecord) {
  struct Case {
    const char* sabotage;
    const char* cause;  // a text the unchanged error carries
  };
  // Renaming a column keeps the table usable for the steps that do not read it, so the failure
  // lands on one particular query.
  const Case cases[] = {
      {"DROP TABLE model_costs", "model_costs"},
      {"ALTER TABLE tool_calls RENAME COLUMN output TO output_gone", "output"},
      {"ALTER TABLE tool_calls RENAME COLUMN arguments TO arguments_gone", "arguments"},
      {"DROP TABLE session_summaries", "session_summaries"},
  };
  for (const auto& c : cases) {
    // Each case sabotages a fresh store: one step fails, the ones before it worked.
    kiv::testing::TempDir dir;
    // The database is declared after the directory and is therefore destroyed, and closed, before
    // the directory goes away.
    auto db = DB::Open(dir.Join("agent.db"));
    ASSERT_TRUE(db) << db.error().message();
    // The fixture's helpers write to db_, so the rows for this separate store are inserted by
    // hand.
    ASSERT_TRUE((*db)->Exec(ctx_, "INSERT INTO projects (name, created_at, updated_at) VALUES ('x', 1, 1)"));
    auto s = (*db)->Exec(ctx_, "INSERT INTO sessions (title, created_at, updated_at, project_id) VALUES ('s', 1, 1, "
                               "(SELECT id FROM projects WHERE name = 'x'))");
    ASSERT_TRUE(s) << s.error().message();
    // Comes after the inserts, so that the session is found and the failure stems from the damaged
    // schema.
    auto sab = (*db)->Exec(ctx_, c.sabotage);
    ASSERT_TRUE(sab) << c.sabotage << ": " << sab.error().message();
    // The session has no messages or calls, so the damaged query has to run, and its error has to
    // be returned, even when there is nothing to bill.
    auto p = GetSessionTokenProfile(**db, ctx_, s->last_insert_id);
    ASSERT_FALSE(p) << c.sabotage;
    EXPECT_NE(p.error().message().find(c.cause), std::string::npos) << p.error().message();
  }
}

}  // namespace
}  // namespace kiv::db
