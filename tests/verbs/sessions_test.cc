// The session verbs against a recording caller: what each sends, how answers and refusals read.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "verbs/sessions.h"
#include "verbs/verbs.h"
#include "recorder.h"

namespace kiv::verbs {
namespace {

using Json = nlohmann::ordered_json;

// Records every call with its params; answers from a table by method, refusing the listed ids.
class SessionRecorder : public Caller {
 public:
  // Keyed by method name, so a verb that calls the same method for several ids gets the same
  // answer for each of them.
  std::map<std::string, Json> answers;
  std::set<int64_t> refuse;
  std::vector<std::pair<std::string, Json>> calls;
  // A call is recorded before it can be refused, so refused calls count in `calls` too. A call
  // made without params is stored as a JSON null, which tells it apart from one that sent an empty
  // object.
  Status Call(const Context&, const std::string& method, std::optional<Json> params, Json* result) override {
    calls.emplace_back(method, params ? *params : Json());
    // Refusal looks at `session_id` alone. Calls without that key, such as the listing, go through
    // whatever `refuse` holds.
    if (params && params->contains("session_id") && refuse.contains((*params)["session_id"].get<int64_t>())) {
      return Fail(Errorf("rpc -32000: refused {}", (*params)["session_id"].get<int64_t>()));
    }
    // The lookup goes through count first because operator[] would insert a null entry for an
    // unknown method. Such a method succeeds with an empty object, so the verb has to cope with
    // absent fields.
    if (result != nullptr) *result = answers.count(method) ? answers[method] : Json::object();
    return Ok();
  }
};

TEST(SessionFigures, ContextAndAmount) {
  struct Case {
    int64_t n;
    std::string want;
  };
  // Below a thousand the number stands as it is. Whole thousands drop the decimal (5000 is "5k"),
  // others are rounded to one: 1999 is 1.999 thousand and reads "2.0k", keeping its zero because
  // the count was not a whole thousand.
  for (const Case& c : std::vector<Case>{{0, "0"}, {999, "999"}, {5000, "5k"}, {1234, "1.2k"}, {1999, "2.0k"}}) {
    EXPECT_EQ(formatCtx(c.n), c.want) << c.n;
  }
  struct Amount {
    double v;
    std::string want;
  };
  // The amounts under one keep up to four decimals without trailing zeros, so 0.12345 rounds to
  // "0.1235" and 0.1 stays "0.1", while 1.5 is padded to two decimals.
  for (const Amount& a : std::vector<Amount>{{0.5, "0.5"}, {0.12345, "0.1235"}, {1.5, "1.50"}, {0.1, "0.1"}}) {
    EXPECT_EQ(formatAmount(a.v), a.want) << a.v;
  }
}

TEST(SessionListVerb, RowsFiltersAndRefusals) {
  SessionRecorder r;
  // The rows cover what may be absent or empty: no title, no project, no token count, no cost. An
  // empty title reads "(untitled)" and an empty project "-", while a missing count or cost drops
  // its whole column. A short title is padded so the projects line up; a longer one is not cut and
  // pushes the rest of its row right.
  r.answers["session.list"] = Json::parse(R"({"sessions": [
    {"id": 3, "title": "a title of exactly thirty chars", "project": "app", "tokens_in": 1234,
     "cost_currency": "$", "cost_amount": 0.5},
    {"id": 4, "title": "", "project": "", "parent_id": 3, "alias": "fast", "ended": true},
    {"id": 5, "title": "m", "project": "app", "tokens_in": 2000, "cost_amount": 0, "cost_mixed": true,
     "cost_by_currency": {"$": 0.01, "€": 2.5}}]})");
  auto out = SessionListArgs(kCtx, r, {"--live", "--parent=3"});
  ASSERT_TRUE(out) << out.error().message();
  // Amounts in two currencies are shown apart, as the profile shows them, never added up.
  EXPECT_EQ(*out,
            "3  a title of exactly thirty chars  app  ctx: 1.2k  cost: $0.5\n"
            "4  (untitled)                -  (subagent of 3, alias fast)  [ended]\n"
            "5  m                         app  ctx: 2k  cost: mixed currencies ($0.01, €2.50) — not summed");
  ASSERT_EQ(r.calls.size(), 1u);
  // ordered_json keeps insertion order, so comparing the dumped text also pins the order of the
  // keys. The one `--parent=3` flag fills both `parent` and `ids`.
  EXPECT_EQ(r.calls[0].second.dump(), R"({"live":true,"parent":3,"ids":[3]})");

  auto all = SessionListArgs(kCtx, r, {});
  ASSERT_TRUE(all);
  // With no filter the verb still sends an object: a call without params would have been recorded
  // as "null".
  EXPECT_EQ(r.calls.back().second.dump(), "{}");

  r.answers["session.list"] = Json::parse(R"({"sessions": []})");
  EXPECT_EQ(*SessionListArgs(kCtx, r, {}), "no sessions");

  // A bad value after `--parent=` gets the longer text that says what the flag takes. `--parent 5`
  // gets the plain usage, because the value must be joined to the flag with "=".
  const std::string hint = "usage: session list [--live] [--parent=<id>] (--parent takes a session number)";
  for (const auto& [words, want] : std::vector<std::pair<Args, std::string>>{
           {{"--parent=0"}, hint},
           {{"--parent=x"}, hint},
           {{"--parent", "5"}, "usage: session list [--live] [--parent=<id>]"},
       }) {
    auto bad = SessionListArgs(kCtx, r, words);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(IsUsageError(bad.error()));
    EXPECT_EQ(bad.error().message(), want);
  }
}

TEST(SessionBulkVerbs, EveryIdIsTriedAndEachRefusalIsNamed) {
  SessionRecorder r;
  // The range expands to 3, 4 and 5, which with 8 makes four separate deletes. The trailing `-f`
  // applies to the ids before it as well.
  auto rm = SessionRmArgs(kCtx, r, {"3-5", "8", "-f"});
  ASSERT_TRUE(rm) << rm.error().message();
  EXPECT_EQ(*rm, "4 sessions deleted");
  ASSERT_EQ(r.calls.size(), 4u);
  std::vector<int64_t> sent;
  for (const auto& [m, p] : r.calls) {
    EXPECT_EQ(m, "session.delete");
    EXPECT_EQ(p["force"], true);
    sent.push_back(p["session_id"]);
  }
  EXPECT_EQ(sent, (std::vector<int64_t>{3, 4, 5, 8}));

  r.calls.clear();
  // A single id is reported by its number, several by their count.
  EXPECT_EQ(*SessionEndArgs(kCtx, r, {"4"}), "session 4 ended");
  // Without the flag no `force` key is sent at all, not even a false one.
  EXPECT_EQ(r.calls[0].second.dump(), R"({"session_id":4})");
  // What the server says stayed behind is told, session by session.
  r.answers["session.end"] = Json{{"left", "workspace \"/w\" not fully removed: branch kept"}};
  EXPECT_EQ(*SessionEndArgs(kCtx, r, {"2-3"}),
            "2 sessions ended\n  session 2: workspace \"/w\" not fully removed: branch kept\n  session 3: workspace "
            "\"/w\" not fully removed: branch kept");
  // Back to the empty answer, or the leftover text would also show up in the results below.
  r.answers.erase("session.end");

  r.refuse = {5};
  auto one = SessionEndArgs(kCtx, r, {"5"});
  ASSERT_FALSE(one);
  // A refusal by the server is not a misuse of the command, so it must not carry the usage mark.
  EXPECT_FALSE(IsUsageError(one.error()));
  EXPECT_EQ(one.error().message(), "session 5: rpc -32000: refused 5");

  // Session 4 is ended even though 5 is refused, yet the result as a whole is an error. Its
  // message counts both outcomes, and its causes hold one error for the refusal.
  auto mixed = SessionEndArgs(kCtx, r, {"4", "5"});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "1 of 2 sessions ended; 1 refused:\n  session 5: rpc -32000: refused 5");
  ASSERT_EQ(mixed.error().causes().size(), 1u);
  EXPECT_EQ(mixed.error().causes()[0].message(), "session 5: rpc -32000: refused 5");

  r.refuse = {6, 7};
  r.calls.clear();
  auto none = SessionCancelArgs(kCtx, r, {"6-7"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "0 of 2 sessions canceled; 2 refused:\n  session 6: rpc -32000: refused 6\n  session 7: rpc -32000: "
            "refused 7");
  EXPECT_EQ(none.error().causes().size(), 2u);
  // Two calls show that the refusal of 6 did not stop the attempt on 7.
  EXPECT_EQ(r.calls.size(), 2u);

  r.calls.clear();
  // The flag is refused before anything is sent, and the message names it as `--force` even when
  // it was typed as `-f`.
  auto forced = SessionCancelArgs(kCtx, r, {"-f", "4"});
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().message(), "session cancel takes no --force: it stops a turn, it destroys nothing");
  EXPECT_TRUE(r.calls.empty());
  // A range that runs backwards, an id of zero and no id at all. `calls` is not cleared again
  // after the forced cancel, so the check below the loop covers these cases too.
  for (const Args& bad : std::vector<Args>{{"5-3"}, {"0"}, {}}) {
    auto st = SessionRmArgs(kCtx, r, bad);
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsUsageError(st.error()));
  }
  EXPECT_TRUE(r.calls.empty());
}

TEST(SessionRestartableVerb, DefaultPromptClearAndReport) {
  SessionRecorder r;
  r.answers["session.restartable"] = Json{{"session_id", 6}, {"prompt", std::string(kDefaultRestartWake)}};
  auto armed = SessionRestartableArgs(kCtx, r, {"6"});
  ASSERT_TRUE(armed) << armed.error().message();
  // Compared with the literal text, not with kDefaultRestartWake, so a change of the constant
  // shows up here. The request and the report are checked apart because the report repeats the
  // prompt of the answer.
  EXPECT_EQ(r.calls[0].second["prompt"], "server restarted, keep doing what you were doing.");
  EXPECT_EQ(*armed, "session 6: will be woken at the next server start: \"server restarted, keep doing what you "
                    "were doing.\"");

  // Clearing is sent as an empty prompt, and the words after the id are dropped. The report comes
  // from the empty prompt in the answer.
  r.answers["session.restartable"] = Json{{"session_id", 6}, {"prompt", ""}};
  auto cleared = SessionRestartableArgs(kCtx, r, {"--clear", "6", "more", "words"});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(r.calls[1].second["prompt"], "");
  EXPECT_EQ(*cleared, "session 6: no restart wake pending");

  auto none = SessionRestartableArgs(kCtx, r, {"--clear"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "usage: session restartable [--clear] <id> [prompt ...]");
}

TEST(SessionMessagesVerb, EntriesByRole) {
  SessionRecorder r;
  // One entry for each way a role is shown: `system` is printed as [error], an unknown role is
  // left out, and an assistant entry without text still gets its tag and the space after it. The
  // second line of a tool result is not indented.
  r.answers["session.messages"] = Json::parse(R"({"messages": [
    {"role": "user", "content": "hi"}, {"role": "assistant", "content": ""},
    {"role": "tool", "content": "line1\nline2"}, {"role": "system", "content": "boom"},
    {"role": "standing", "content": "rule"}, {"role": "other", "content": "hidden"}]})");
  auto out = SessionMessagesArgs(kCtx, r, {"12"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(r.calls[0].second.dump(), R"({"session_id":12})");
  EXPECT_EQ(*out, "[user] hi\n[assistant] \n[tool] line1\nline2\n[error] boom\n[standing] rule");
  auto bad = SessionMessagesArgs(kCtx, r, {"0"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("invalid session id: ", 0), 0u);
  r.answers["session.messages"] = Json{{"messages", Json::array()}};
  // An empty transcript prints nothing, unlike the empty session list, which says so in words.
  EXPECT_EQ(*SessionMessagesArgs(kCtx, r, {"3"}), "");
}

TEST(SessionGCVerb, ReportsAndWords) {
  // Units step by 1024, so 1023 stays in bytes and 1536 is 1.5KiB. The 3 is widened to int64_t
  // before the shift because 3 << 30 does not fit a 32-bit int.
  for (const auto& [n, want] : std::vector<std::pair<int64_t, std::string>>{
           {0, "0B"}, {1023, "1023B"}, {1536, "1.5KiB"}, {2 << 20, "2.0MiB"}, {int64_t{3} << 30, "3.0GiB"}}) {
    EXPECT_EQ(humanBytes(n), want) << n;
  }
  SessionRecorder r;
  // The recorder has no answer for this method yet, so the report is built from an empty object
  // and each missing figure reads as zero.
  auto empty = SessionGC(kCtx, r, {});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "deleted 0 raw-log row(s) (0B)\nnothing past the retention bounds\n");
  EXPECT_EQ(r.calls[0].second.dump(), "{}");

  r.answers["session.gc"] = Json::parse(R"({"dry_run": true, "raw_log_rows": 3, "raw_log_bytes": 2048,
    "deleted": [4], "deferred": [{"session_id": 5, "reason": "a job is live"}], "ended_sessions": 2,
    "oldest_ended": 0})");
  // Repeating the flag changes nothing in the request.
  auto dry = SessionGC(kCtx, r, {"--dry-run", "--dry-run"});
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(r.calls[1].second.dump(), R"({"dry_run":true})");
  // The check stops at "oldest ended ", leaving the rendering of the time itself open.
  EXPECT_EQ(dry->rfind("would delete 3 raw-log row(s) (2.0KiB)\n2 ended session(s) past the window; oldest ended ", 0),
            0u)
      << *dry;
  EXPECT_NE(dry->find("\n  session 4 deleted\n  session 5 deferred: a job is live\n"), std::string::npos) << *dry;

  EXPECT_EQ(dry->find("VACUUM"), std::string::npos) << "a dry run frees nothing";

  // What a pass freed stays in the file: the report says so and how to give it back.
  r.answers["session.gc"] = Json::parse(R"({"raw_log_rows": 10000, "raw_log_bytes": 175849062})");
  auto freed = SessionGC(kCtx, r, {});
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_EQ(*freed,
            "deleted 10000 raw-log row(s) (167.7MiB)\n"
            "the freed space stays in the store file for its next writes; to give it back to the disk, stop the "
            "server and run `sqlite3 <store file> VACUUM`\n");

  // A shortened flag is not matched to the full one.
  auto bad = SessionGC(kCtx, r, {"--dry"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(IsUsageError(bad.error()));
  EXPECT_EQ(bad.error().message(), "usage: session gc [--dry-run]");
}

}  // namespace
}  // namespace kiv::verbs
