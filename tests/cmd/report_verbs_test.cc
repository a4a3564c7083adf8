// The report verbs run from the shell: session profile, session orientation, project effort and
// session gc through the built binary as one-shot commands, against a real server on loopback
// whose store file holds the sessions, calls and tool-call logs each report reads.
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/config/costs.h"
#include "db/transcript/apilog.h"
#include "db/transcript/elision.h"
#include "served_store.h"

namespace kiv::cmd {
namespace {

using Outcome = kiv::testing::Finished;

using ::testing::HasSubstr;
using kiv::testing::WithoutLogLines;

constexpr int64_t kDayMs = 86400000;
// A fixed instant will do here because session profile takes no time window; the window-based
// reports below build their rows from NowMs() instead.
constexpr int64_t kT0 = 1700000000000;  // the profile sessions' clock

// Milliseconds since the Unix epoch, the unit of the created_at and ended_at columns. The server
// runs on the same host, so its own clock can be bracketed by two readings of this one.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each test writes its rows straight into the store through db_, runs the binary with ok() or
// refused(), and compares the printed text. The row helpers return the new row's id, since reports
// print ids and later rows refer to them.
class ReportVerbs : public ServedStoreTest {
 protected:
  ReportVerbs() : ServedStoreTest('r') {}
  void SetUp() override {
    ServeAndLogin();
    // The tests never insert the 'local' project, so it has to exist by the time ServeAndLogin()
    // returns. Session() files every session under project_, which a test may point at another
    // project first.
    project_ = Scalar("SELECT id FROM projects WHERE name = 'local'");
  }

  // The binary with args; the local time zone is UTC so times print with Z.
  Outcome run(const std::vector<std::string>& args) {
    return RunBinary(args, "", {{"TZ", "UTC"}});
  }
  // Runs a command that must succeed and returns its standard output. Anything on standard error
  // fails the test too, so a stray warning does not go unnoticed. The checks are non-fatal: the
  // output comes back even after a failure, and the caller's own comparison still runs.
  std::string ok(const std::vector<std::string>& args) {
    Outcome r = run(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << ": " << r.err;
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(args);
    return r.out;
  }
  // A refused command: its exit status and the error line it wrote.
  void refused(const std::vector<std::string>& args, int status, const std::string& text) {
    // A refused command must leave standard output empty, so a script reading it never takes a
    // partial report for a result. The error text is matched as a substring because a usage
    // refusal prints help around it.
    Outcome r = run(args);
    EXPECT_EQ(r.status, status) << ::testing::PrintToString(args) << ": " << r.err;
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
    EXPECT_THAT(r.err, HasSubstr(text)) << ::testing::PrintToString(args);
  }

  // Runs one statement and returns the inserted row's id. On an error it records a non-fatal
  // failure and returns 0, so later rows may then point at id 0; the first failure in the log is
  // the one to read.
  template <class... A>
  int64_t Exec(const std::string& sql, A&&... args) {
    auto r = db_->Exec(ctx_, sql, std::forward<A>(args)...);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  // Reads a single integer. A failed query is reported as a test failure and yields 0, the value n
  // starts with.
  int64_t Scalar(const std::string& sql) {
    int64_t n = 0;
    auto st = db_->QueryRow(ctx_, sql).Scan({&n});
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return n;
  }
  // Adds a session whose updated_at equals its created_at. It has no ended_at yet, which counts as
  // still live for session gc. Passing a parent makes it a subagent session.
  int64_t Session(const std::string& title, int64_t created_at, const std::string& purpose = "",
                  std::optional<int64_t> parent = std::nullopt) {
    return Exec("INSERT INTO sessions (title, purpose, created_at, updated_at, project_id, parent_id) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                title, purpose, created_at, created_at, project_, parent);
  }
  // Adds a plain transcript message. For role "tool", call_id repeats the id found in the
  // assistant's tool_calls JSON, which ties the result to its call.
  int64_t Message(int64_t session, const std::string& role, const std::string& content, int64_t at,
                  const std::string& tool_calls = "", const std::string& call_id = "") {
    return Exec("INSERT INTO messages (session_id, role, content, tool_calls, tool_call_id, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                session, role, content, tool_calls, call_id, at);
  }
  // The token counts, price and time of one model call. Tests fill it with designated
  // initializers, which C++ requires in declaration order, so reordering these fields breaks the
  // callers. A measured cost of 0 stands for no measurement, and the model's rates apply.
  struct Call {
    std::string model;
    int64_t in = 0, cached = 0, written = 0, out = 0;
    int64_t at = 0;
    std::string tool_calls;
    double measured = 0;
  };
  // Stores a model call as an assistant message with empty content, so the call adds no text bytes
  // to the transcript beyond its tool_calls. models_.at throws for a name that Models() has not
  // registered, so Models() must run first.
  int64_t ModelCall(int64_t session, const Call& c) {
    return Exec("INSERT INTO messages (session_id, role, content, tool_calls, model_id, tokens_in, tokens_cached, "
                "tokens_cache_write, tokens_out, measured_cost, created_at) "
                "VALUES (?, 'assistant', '', ?, ?, ?, ?, ?, ?, ?, ?)",
                session, c.tool_calls, models_.at(c.model), c.in, c.cached, c.written, c.out, c.measured, c.at);
  }
  // Adds a finished tool call. Every row gets created_at 1, so time cannot tell which came first:
  // insert rows in the order the calls are meant to have happened. It also shows that the report
  // windows go by the session's time, since these rows count even in a 30-day window.
  int64_t ToolRow(int64_t session, const std::string& tool, const std::string& call_id, const std::string& args,
                  const std::string& output, std::optional<std::string> aliases = std::nullopt) {
    return Exec("INSERT INTO tool_calls (session_id, call_id, tool, arguments, status, output, arg_aliases, "
                "created_at) VALUES (?, ?, ?, ?, 'done', ?, ?, 1)",
                session, call_id, tool, args, output, aliases);
  }
  // The provider "p" with the models usd ($3 in, $0.30 cached, $3.75 written, $15 out per
  // million), eur (€1 in, €2 out) and free (no cost row).
  void Models() {
    // Nothing is ever sent to this address; the calls are inserted as finished rows and the
    // provider only has to exist for its models and prices.
    const int64_t provider = Exec(
        "INSERT INTO providers (name, kind, base_url, created_at) VALUES ('p', 'openai', 'http://127.0.0.1:1/v1', 1)");
    for (const char* name : {"usd", "eur", "free"}) {
      models_[name] = Exec("INSERT INTO models (provider_id, name, created_at) VALUES (?, ?, 1)", provider, name);
    }
    // ASSERT_TRUE returns from this helper alone, not from the test, which is why callers wrap
    // Models() in ASSERT_NO_FATAL_FAILURE. The arguments after the name are the input, cache-read,
    // cache-write and output rates, then the currency sign.
    ASSERT_TRUE(db::SetModelCost(*db_, ctx_, provider, "usd", 3, 0.3, 3.75, 15, "$"));
    ASSERT_TRUE(db::SetModelCost(*db_, ctx_, provider, "eur", 1, 0, 0, 2, "€"));
  }

  Context ctx_ = Context::Background();
  int64_t project_ = 0;
  // Model name to row id, filled by Models() and read by ModelCall().
  std::map<std::string, int64_t> models_;
};

TEST_F(ReportVerbs, SessionProfilePrintsTheAccountingOfTheStoredCalls) {
  ASSERT_NO_FATAL_FAILURE(Models());
  const int64_t a = Session("refactor", kT0);
  Message(a, "user", "fix the parser", kT0);
  // Comes 1.5 s after the user message, which is the "took 1.5s" of the first row. The tool_calls
  // text is 13 bytes long and is counted as such in the transcript line.
  ModelCall(a, {.model = "usd", .in = 1000, .out = 200, .at = kT0 + 1500, .tool_calls = R"([{"id":"c1"}])"});
  Message(a, "tool", "parser.c text", kT0 + 2000, "", "c1");
  // This call comes 60 s after the tool message at kT0 + 2000, so it prints as 1m0s: the time is
  // measured from the message just before, not from the previous model call.
  const int64_t second = ModelCall(a, {.model = "usd", .in = 3000, .cached = 1000, .written = 500, .out = 400,
                                       .at = kT0 + 62000});
  // ModelCall() leaves content empty, so the text is set afterwards; its 4 bytes are the
  // "assistant 4 (9.1%)" share of the 44.
  Exec("UPDATE messages SET content = 'done' WHERE id = ?", second);
  // The same 13 bytes already sit in the tool message. The report counts this copy apart, as the
  // out-of-band bytes in tool_calls.output. The alias list says the model wrote "file" where the
  // tool's argument is "path".
  const int64_t read = ToolRow(a, "read_file", "c1", R"({"path":"parser.c"})", "parser.c text",
                               R"([{"alias":"file","argument":"path"}])");
  // A re-fetch names the earlier call by its tool_calls row id, not by its call id "c1". The
  // output of that call is stored whole, so the fetch counts as verbatim. Its own output is empty
  // and adds nothing to the out-of-band bytes.
  ToolRow(a, "tool_output", "c2", fmt::format(R"({{"id":{}}})", read), "");
  // Fields left unset here print as 0, as in "freed 0" and "shrunk 0". The pressure agrees with
  // the other numbers: 3,000 / 200,000 = 0.015.
  db::ElideDecision d;
  d.Bytes = 52000;
  d.Tail = 4096;
  d.R = 0.1;
  d.NRemaining = 100;
  d.Rent = 2500;
  d.TokensIn = 3000;
  d.UsableContext = 200000;
  d.Pressure = 0.015;
  d.Verdict = "declined";
  auto decision = db::RecordElideDecision(*db_, ctx_, a, d);
  ASSERT_TRUE(decision) << decision.error().message();
  // The call after the decision: 2,500 in, 1,000 of them cached.
  db::elideCostAwait(*db_, a, decision->ID);
  // The realized figure is 2,500 - 1,000 = 1,500 uncached tokens. The await above names the
  // decision this cost belongs to, so it has to come first. No further call cost is recorded,
  // hence "next_uncached not observed".
  ASSERT_TRUE(db::RecordElideCallCost(*db_, ctx_, a, 2500, 1000));

  const std::string id = std::to_string(a);
  // Only the four money fields and the priced note vary between the two runs. The calls lie 60.5 s
  // apart, shown as 1m1s, and the rates use 61 s and leave out the first call: 400 output tokens *
  // 60 / 61 = 393 and 3,000 * 60 / 61 = 2,951. The ratio 4,000:600 rounds to 7:1.
  auto report = [&](const std::string& priced, const std::string& total, const std::string& first,
                    const std::string& later) {
    return fmt::format(
        "session {} (refactor): 2 calls{}\n"
        "  input 4,000, output 600, cached 1,000, cache-written 500 tokens (in:out 7:1)\n"
        "  cost: {}\n"
        "  wall 1m1s: 1.0 calls/min, out 393 tok/min, in 2,951 tok/min\n"
        "  input per call: first 1,000, max 3,000, last 3,000\n"
        "  transcript 44 bytes: user 14 (31.8%), assistant tool_calls 13 (29.5%), tool 13 (29.5%), assistant 4 "
        "(9.1%) (+ 13 out-of-band in tool_calls.output)\n"
        "  tool_output re-fetches: 1 (0 elided, 0 digest-capped, 1 verbatim)\n"
        "  argument aliases: read_file 1 of 1 calls (file->path 1)\n"
        "  elision declined: bytes 52,000, tail 4,096, freed 0, r 0.1, n_remaining 100, rent 2,500, shrunk 0\n"
        "  elision realized: uncached 1,500, next_uncached not observed\n"
        "  elision headroom: tokens_in 3,000, usable_context 200,000, pressure 0.015\n"
        "\n"
        "call  in     out  cached  tool  took  model  cost\n"
        "1     1,000  200  0       yes   1.5s  usd    {}\n"
        "2     3,000  400  1,000   no    1m0s  usd    {}\n",
        a, priced, total, first, later);
  };
  // At the models' own rates: 1,000 in and 200 out cost $0.006; 1,500 uncached, 1,000 cached,
  // 500 written and 400 out cost $0.012675.
  EXPECT_EQ(ok({"session", "profile", id}), report("", "$0.0187", "$0.006", "$0.0127"));
  // Repriced at eur: €0.0014 and €0.0023.
  EXPECT_EQ(ok({"session", "profile", id, "--price", "p/eur"}),
            report(", priced at p/eur", "€0.0037", "€0.0014", "€0.0023"));

  // A subagent that paid in two currencies, one call measured by its provider and one reporting
  // more cached tokens than input.
  const int64_t b = Session("", kT0, "", a);
  // With 3,000 cached against 1,000 input, the uncached part is clamped to zero instead of going
  // negative. Cached tokens are free at eur, so only the output is paid: 1,000 * €2 per million =
  // €0.002.
  ModelCall(b, {.model = "eur", .in = 1000, .cached = 3000, .out = 1000, .at = kT0 + 100});
  // The measured $0.25 replaces the price from the rates, which would have been $0.003 for 1,000
  // input tokens.
  ModelCall(b, {.model = "usd", .in = 1000, .at = kT0 + 600, .measured = 0.25});
  // An empty title prints as (untitled), and with no message text there is no transcript line. The
  // calls are 500 ms apart, shown as 1s, so one call and 1,000 input tokens give 60 calls and
  // 60,000 tokens a minute. The first call has no message before it, so its time is a dash.
  EXPECT_EQ(ok({"session", "profile", std::to_string(b)}),
            fmt::format("session {} ((untitled)): 2 calls (subagent of {})\n"
                        "  input 2,000, output 1,000, cached 3,000 tokens (in:out 2:1)\n"
                        "  cost: mixed currencies ($0.25, €0.002) — not summed (clamped: a call reported more cached "
                        "tokens than input)\n"
                        "  wall 1s: 60.0 calls/min, out 0.0 tok/min, in 60,000 tok/min\n"
                        "  input per call: first 1,000, max 1,000, last 1,000\n"
                        "\n"
                        "call  in     out    cached  tool  took   model  cost\n"
                        "1     1,000  1,000  3,000   no    -      eur    €0.002\n"
                        "2     1,000  0      0       no    500ms  usd    $0.25\n",
                        b, a));

  // Calls of a model without a cost row are named once; one call alone has no wall line.
  const int64_t c = Session("unpriced", kT0);
  // All three calls share one timestamp, so no time passes between the first and the last and
  // there is nothing to compute a rate from.
  ModelCall(c, {.model = "free", .in = 10, .out = 5, .at = kT0});
  ModelCall(c, {.model = "free", .in = 20, .out = 5, .at = kT0});
  ModelCall(c, {.model = "usd", .in = 30, .out = 5, .at = kT0});
  const std::string unpriced = ok({"session", "profile", std::to_string(c)});
  // One unpriced call is enough to withhold the total, since a sum of the priced rest would read
  // as the full cost. The usd call is priced, which makes it 2 of 3.
  EXPECT_THAT(unpriced, HasSubstr("\n  cost: unavailable — no cost set for p/free (2 of 3 calls unpriced; `model cost list` lists the "
                                  "priced models)\n"));
  EXPECT_THAT(unpriced, HasSubstr("\n1     10  5    0       no    -     free   unpriced\n"));
  EXPECT_THAT(unpriced, ::testing::Not(HasSubstr("wall")));

  const int64_t empty = Session("idle", kT0);
  // A session can hold messages and still have no model call; the profile is then a single line
  // and exits 0.
  Message(empty, "user", "hello", kT0);
  EXPECT_EQ(ok({"session", "profile", std::to_string(empty)}), fmt::format("session {}: no model calls\n", empty));

  // Refused words exit 2 with the command's help; server refusals exit 1 with the server's text.
  refused({"session", "profile"}, 2, "session profile <id> [--price <provider>/<model>]");
  refused({"session", "profile", id, "--price"}, 2, "session profile <id> [--price <provider>/<model>]");
  refused({"session", "profile", id, "--cost", "p/usd"}, 2, "session profile <id> [--price <provider>/<model>]");
  refused({"session", "profile", "twelve"}, 2, "invalid session id: twelve");
  refused({"session", "profile", id, "--price", "usd"}, 2,
          "kiv-agent: --price takes <provider>/<model>, got \"usd\"\n");
  // A slash alone is not enough: the model part after it must not be empty.
  refused({"session", "profile", id, "--price", "p/"}, 2,
          "kiv-agent: --price takes <provider>/<model>, got \"p/\"\n");
  // Calls that ran on an unpriced model are merely marked in the report, but asking to price by
  // such a model is an error. It is found by the server, so the exit status is 1 and not 2.
  refused({"session", "profile", id, "--price", "p/free"}, 1,
          "kiv-agent: rpc -32000: no cost set for p/free (`model cost list` lists the priced models; `model cost "
          "p/free <in> <cache-read> <cache-write> <out> <cur>` sets one)\n");
  refused({"session", "profile", "99999"}, 1,
          "kiv-agent: rpc -32000: session 99999 not found; `session list` shows the ones that exist\n");
}

// The orientation report's "since" is the server's clock moved back; it is read from the output
// and checked against the window around the run.
std::string WithSince(const std::string& out, int64_t days, int64_t before, int64_t after, int64_t* since) {
  // Checks the report's "since" against the days asked for and passes it back through *since, so
  // the caller can put it into the expected text and compare the whole output. When the field is
  // missing, the failure is recorded and *since keeps the caller's value.
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("\"since\": (\\d+),"))) {
    ADD_FAILURE() << "no since in " << out;
    return out;
  }
  *since = std::stoll(m[1]);
  if (days > 0) {
    // Calendar days in local time: a change of clocks in the window moves it by up to an hour.
    EXPECT_GE(*since, before - days * kDayMs - 3600000);
    EXPECT_LE(*since, after - days * kDayMs + 3600000);
  } else {
    // Zero days means no lower bound, and the report then starts at the epoch.
    EXPECT_EQ(*since, 0);
  }
  return out;
}

TEST_F(ReportVerbs, SessionOrientationReportsReadsBeforeTheFirstEdit) {
  const std::string caveat =
      "the mix of tasks is not controlled for: the sessions in a window differ in what they were asked to do, so a "
      "lower number can mean an easier mix of tasks rather than a cheaper codebase";
  int64_t before = NowMs(), since = 0;
  std::string out = ok({"session", "orientation"});
  // The clock is read before the command and again after it has returned, so the server's own
  // reading must fall between the two.
  WithSince(out, 30, before, NowMs(), &since);
  // With no sessions at all, the share and the percentiles come out as 0 rather than as a division
  // by zero or a null.
  EXPECT_EQ(out, fmt::format("{{\n"
                             "  \"window_days\": 30,\n"
                             "  \"since\": {},\n"
                             "  \"sessions\": 0,\n"
                             "  \"sessions_without_edit\": 0,\n"
                             "  \"orient_bytes\": 0,\n"
                             "  \"read_bytes\": 0,\n"
                             "  \"orient_share\": 0,\n"
                             "  \"median_orient_bytes\": 0,\n"
                             "  \"p75_orient_bytes\": 0,\n"
                             "  \"median_reads_before_edit\": 0,\n"
                             "  \"p75_reads_before_edit\": 0,\n"
                             "  \"caveat\": \"{}\",\n"
                             "  \"per_session\": []\n"
                             "}}\n",
                             since, caveat));

  // Two coding sessions that edited, one that only read, and one outside the default window.
  const int64_t now = NowMs();
  const int64_t first = Session("one", now - kDayMs, "code");
  ToolRow(first, "read_file", "a1", "{}", std::string(100, 'x'));
  ToolRow(first, "grep", "a2", "{}", std::string(50, 'x'));
  ToolRow(first, "edit", "a3", "{}", "ok");
  // This read follows the edit, so it counts in read_bytes (160) and reads_total (3) but not in
  // orient_bytes (150) or reads_before_edit (2).
  ToolRow(first, "read_file", "a4", "{}", std::string(10, 'x'));
  const int64_t second = Session("two", now - 2 * kDayMs, "freehand");
  ToolRow(second, "shell", "b1", "{}", std::string(40, 'x'));
  ToolRow(second, "write_file", "b2", "{}", "ok");
  const int64_t reader = Session("reader", now - kDayMs, "code");
  // With no edit there is no point up to which to measure, so this session adds only to
  // sessions_without_edit and stays out of the sums and of per_session.
  ToolRow(reader, "read_file", "c1", "{}", "x");
  const int64_t old = Session("old", now - 40 * kDayMs, "code");
  ToolRow(old, "read_file", "d1", "{}", std::string(1000, 'x'));
  ToolRow(old, "edit", "d2", "{}", "ok");

  // One per_session element exactly as printed, without the trailing comma, which the caller's
  // format adds between elements.
  auto entry = [](int64_t id, int64_t created, const char* purpose, int orient, int read, int before_edit,
                  int total) {
    return fmt::format("    {{\n"
                       "      \"session_id\": {},\n"
                       "      \"created_at\": {},\n"
                       "      \"purpose\": \"{}\",\n"
                       "      \"orient_bytes\": {},\n"
                       "      \"read_bytes\": {},\n"
                       "      \"reads_before_edit\": {},\n"
                       "      \"reads_total\": {}\n"
                       "    }}",
                       id, created, purpose, orient, read, before_edit, total);
  };
  before = NowMs();
  out = ok({"session", "orientation"});
  WithSince(out, 30, before, NowMs(), &since);
  // Sums: 150 + 40 = 190 and 160 + 40 = 200, a share of 0.95. Percentiles interpolate between
  // neighbours: for 40 and 150 the median is 95 and p75 is 40 + 0.75 * 110 = 122.5; for 1 and 2
  // reads they are 1.5 and 1.75.
  EXPECT_EQ(out, fmt::format("{{\n"
                             "  \"window_days\": 30,\n"
                             "  \"since\": {},\n"
                             "  \"sessions\": 2,\n"
                             "  \"sessions_without_edit\": 1,\n"
                             "  \"orient_bytes\": 190,\n"
                             "  \"read_bytes\": 200,\n"
                             "  \"orient_share\": 0.95,\n"
                             "  \"median_orient_bytes\": 95,\n"
                             "  \"p75_orient_bytes\": 122.5,\n"
                             "  \"median_reads_before_edit\": 1.5,\n"
                             "  \"p75_reads_before_edit\": 1.75,\n"
                             "  \"caveat\": \"{}\",\n"
                             "  \"per_session\": [\n"
                             "{},\n"
                             "{}\n"
                             "  ]\n"
                             "}}\n",
                             since, caveat, entry(first, now - kDayMs, "code", 150, 160, 2, 3),
                             entry(second, now - 2 * kDayMs, "freehand", 40, 40, 1, 1)));

  // All time takes in the old session too.
  const nlohmann::json all = nlohmann::json::parse(ok({"session", "orientation", "--days", "0"}));
  EXPECT_EQ(all["window_days"], 0);
  EXPECT_EQ(all["since"], 0);
  EXPECT_EQ(all["sessions"], 3);
  EXPECT_EQ(all["per_session"][2]["session_id"], old);
  // The orient bytes are now 40, 150 and 1,000, so the median is the middle value itself. A mean
  // would have been pulled up to about 397.
  EXPECT_EQ(all["median_orient_bytes"], 150);

  // A missing value, a negative number, the --days=3 spelling and an unknown flag all end in the
  // usage text and status 2.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"--days"}, {"--days", "-1"}, {"--days=3"}, {"--weeks", "2"}}) {
    std::vector<std::string> args = {"session", "orientation"};
    args.insert(args.end(), words.begin(), words.end());
    refused(args, 2, "session orientation [--days N]");
  }
}

TEST_F(ReportVerbs, ProjectEffortPrintsTheLedgerOrItsMetrics) {
  ASSERT_NO_FATAL_FAILURE(Models());
  Exec("INSERT INTO projects (name, created_at, updated_at) VALUES ('app', 1, 1)");
  // Session() reads project_, so from here on the sessions belong to 'app' and not to 'local'.
  project_ = Scalar("SELECT id FROM projects WHERE name = 'app'");
  const int64_t now = NowMs();
  const int64_t s1 = Session("s1", now - kDayMs, "code");
  ModelCall(s1, {.model = "usd", .in = 1000, .out = 200, .at = now - kDayMs});
  ToolRow(s1, "read_file", "a1", R"({"path":"a.c"})", std::string(100, 'x'));
  ToolRow(s1, "edit", "a2", "{}", "ok");
  const int64_t s2 = Session("s2", now - kDayMs, "code");
  ModelCall(s2, {.model = "usd", .in = 3000, .out = 400, .at = now - kDayMs});
  ToolRow(s2, "shell", "b1", R"({"cmd":"git commit -m wip"})", std::string(30, 'x'));

  // The cold report carries a note in place of the cost and token percentiles and the runaway
  // fields. The order matters as well, since the keys are compared as a list.
  const std::vector<std::string> cold_keys = {"project",          "window_days",    "since",
                                              "min_sessions",     "session_count",  "cold_start",
                                              "note",             "sessions",       "activity_bytes",
                                              "repeated_research", "orientation_view", "per_session"};
  // Needs ordered_json: the plain json type sorts its keys, which would hide a change in the
  // printed order.
  auto keys = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  const std::string cold_text = ok({"project", "effort", "app", "--days", "0"});
  const auto cold = nlohmann::ordered_json::parse(cold_text);
  EXPECT_EQ(keys(cold), cold_keys);
  EXPECT_EQ(cold["project"], "app");
  EXPECT_EQ(cold["window_days"], 0);
  EXPECT_EQ(cold["since"], 0);
  // The default threshold; the two sessions fall short of it and make this a cold start.
  EXPECT_EQ(cold["min_sessions"], 20);
  EXPECT_EQ(cold["session_count"], 2);
  EXPECT_EQ(cold["cold_start"], true);
  EXPECT_EQ(cold["note"],
            "cold start: the project tree holds fewer than min_sessions sessions in total, so the spend percentiles "
            "and the runaway share are not printed — a report built from that few sessions has percentile noise "
            "wider than any trend a reader could act on; the orientation view keeps its numbers, it is the measure "
            "session orientation reports");
  EXPECT_EQ(cold["sessions"], 2);
  EXPECT_EQ(cold["per_session"].size(), 2u);
  EXPECT_EQ(cold["per_session"][0]["session_id"], s1);
  // Parsing discards whitespace, so the two-space indentation is checked on the raw text.
  EXPECT_TRUE(cold_text.starts_with("{\n  \"project\": \"app\",\n  \"window_days\": 0,\n")) << cold_text;
  // A cold start exits 0 with an empty object, so a collector gets valid JSON with no misleading
  // numbers in it.
  EXPECT_EQ(ok({"project", "effort", "app", "--metrics"}), "{}\n");

  // Lowering the threshold to 1 lets the same two sessions produce the full report.
  const std::string warm_text = ok({"project", "effort", "app", "--min-sessions", "1"});
  const auto warm = nlohmann::ordered_json::parse(warm_text);
  EXPECT_EQ(keys(warm), (std::vector<std::string>{"project", "window_days", "since", "min_sessions",
                                                  "session_count", "cold_start", "sessions", "median_cost",
                                                  "p90_cost", "runaway_sessions", "runaway_share",
                                                  "median_input_tokens", "p90_input_tokens", "activity_bytes",
                                                  "repeated_research", "orientation_view", "per_session"}));
  EXPECT_EQ(warm["window_days"], 30);
  EXPECT_GT(warm["since"].get<int64_t>(), 0);
  EXPECT_EQ(warm["min_sessions"], 1);
  EXPECT_EQ(warm["cold_start"], false);
  // The inputs are 1,000 and 3,000 tokens: the median is 2,000 and p90 is 1,000 + 0.9 * 2,000 =
  // 2,800.
  EXPECT_EQ(warm["median_input_tokens"], 2000);
  EXPECT_EQ(warm["p90_input_tokens"], 2800);
  const auto activity = warm["activity_bytes"];
  // Builds the expected --metrics line from the full report. The report splits shell activity into
  // "run:" kinds; the metrics fold them into the single key "activity:run", and every other kind
  // keeps its name behind "activity:".
  int64_t run = 0;
  std::map<std::string, int64_t> kinds;
  for (const auto& [k, v] : activity.items()) {
    if (k.starts_with("run:")) {
      run += v.get<int64_t>();
    } else {
      kinds["activity:" + k] = v.get<int64_t>();
    }
  }
  EXPECT_EQ(run, 30) << activity.dump();  // the shell call ran git
  std::string metrics = "{";
  kinds["activity:run"] = run;
  // std::map iterates in sorted key order, which is the order the metrics are expected in, with
  // runaway_share last. The line is compact, without spaces after colons or commas.
  for (const auto& [k, v] : kinds) metrics += fmt::format("\"{}\":{},", k, v);
  metrics += fmt::format("\"runaway_share\":{}}}\n", warm["runaway_share"].dump());
  EXPECT_EQ(ok({"project", "effort", "app", "--metrics", "--min-sessions", "1"}), metrics);

  refused({"project", "effort", "nosuch"}, 1,
          "kiv-agent: rpc -32000: project \"nosuch\" not found; `project list` shows the ones that exist\n");
  for (const auto& words : std::vector<std::vector<std::string>>{
           {}, {"app", "--days"}, {"app", "--days", "-1"}, {"app", "--what", "2"}}) {
    std::vector<std::string> args = {"project", "effort"};
    args.insert(args.end(), words.begin(), words.end());
    refused(args, 2, "project effort <name> [--days N] [--min-sessions N] [--metrics]");
  }
}

// Formats a time as session gc prints it, dropping the milliseconds. It agrees with the binary's
// output because run() sets TZ to UTC.
std::string UTC(int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST_F(ReportVerbs, SessionGCPrunesDeletesAndDefers) {
  const int64_t now = NowMs();
  // Adds a session created 60 days ago and ended the given number of days ago; a negative number
  // leaves it live. As all share one creation time, only ended_at can decide which are past the
  // window.
  auto ended = [&](const std::string& title, int64_t days, std::optional<int64_t> parent = std::nullopt) {
    const int64_t id = Session(title, now - 60 * kDayMs, "", parent);
    if (days >= 0) Exec("UPDATE sessions SET ended_at = ? WHERE id = ?", now - days * kDayMs, id);
    return id;
  };
  // Ended longest ago of all, yet it cannot be deleted while its child is live.
  const int64_t held = ended("held", 45);
  const int64_t child = ended("child", -1, held);
  const int64_t older = ended("older", 40);
  const int64_t newer = ended("newer", 35);
  const int64_t recent = ended("recent", 5);
  ASSERT_TRUE(db::AppendAPILog(*db_, ctx_, recent, "request", std::string(1024, 'x')));
  // The update has no WHERE clause and ages every row in the log, so it must run before the
  // "fresh" row is appended; after it, both rows would be past their bound.
  Exec("UPDATE api_log SET created_at = ?", now - 8 * kDayMs);
  ASSERT_TRUE(db::AppendAPILog(*db_, ctx_, recent, "request", "fresh"));
  const std::string wait = fmt::format("  session {} deferred: live descendant {} — cancel or end it first\n", held,
                                       child);

  // The three sessions are held, older and newer: a deferred session still counts as past the
  // window. The repeated flag is accepted. The counts below prove that a dry run removes nothing.
  EXPECT_EQ(ok({"session", "gc", "--dry-run", "--dry-run"}),
            fmt::format("would delete 1 raw-log row(s) (1.0KiB)\n"
                        "3 ended session(s) past the window; oldest ended {}\n"
                        "{}\n",
                        UTC(now - 45 * kDayMs), wait));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sessions"), 5);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM api_log"), 2);

  const std::string vacuum =
      "the freed space stays in the store file for its next writes; to give it back to the disk, stop the server "
      "and run `sqlite3 <store file> VACUUM`\n";
  // The session ended earlier is listed first, then the deferral. The VACUUM hint follows because
  // sessions were deleted; the next run deletes nothing and prints no hint.
  EXPECT_EQ(ok({"session", "gc"}), fmt::format("deleted 1 raw-log row(s) (1.0KiB)\n"
                                               "  session {} deleted\n"
                                               "  session {} deleted\n"
                                               "{}{}\n",
                                               older, newer, wait, vacuum));
  // What remains is held, its child and recent.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM sessions"), 3);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM api_log"), 1);
  EXPECT_EQ(ok({"session", "gc"}), "deleted 0 raw-log row(s) (0B)\n" + wait + "\n");

  // Ending the child is enough to release the parent, however recently it happened; the child need
  // not be past the window itself.
  Exec("UPDATE sessions SET ended_at = ? WHERE id = ?", now, child);
  EXPECT_EQ(ok({"session", "gc"}), fmt::format("deleted 0 raw-log row(s) (0B)\n  session {} deleted\n{}\n", held, vacuum));
  // The child ended only just now and recent ended 5 days ago, so neither qualifies, and the
  // report says so in place of a list.
  EXPECT_EQ(ok({"session", "gc"}), "deleted 0 raw-log row(s) (0B)\nnothing past the retention bounds\n\n");
  // Flags are matched whole: an abbreviation of --dry-run is refused instead of being ignored,
  // which would have run a real deletion.
  refused({"session", "gc", "--dry"}, 2, "session gc [--dry-run]");
}

}  // namespace
}  // namespace kiv::cmd
