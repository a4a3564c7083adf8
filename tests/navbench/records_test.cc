// The benchmark's records and the decisions that need no server: the run line as written, the
// tallies, how a transcript is classified and an answer settled, the state file, the tree look-up
// in a real git checkout, project selection over real checkouts, and the question file.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "navbench/navbench.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace kiv::navbench {
namespace {

using kiv::testing::ReadFileText;
using kiv::testing::WriteFileText;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs a command in dir and fails the test when it fails.
void runIn(const std::string& dir, std::vector<std::string> argv) {
  // argv needs a program and at least one argument, since the failure message reads argv[1].
  process::Spec spec{.program = argv[0], .args = {argv.begin() + 1, argv.end()}, .dir = dir};
  // The fixed environment keeps the machine's and the user's git settings out, so the results
  // don't depend on who runs the test.
  spec.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir, "GIT_CONFIG_NOSYSTEM=1"};
  auto r = process::Run(Context::Background(), spec);
  // A failed ASSERT leaves this helper, not the calling test, which goes on with its next line.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.Success()) << argv[0] << " " << argv[1];
}

// The encoded text is compared, not a parsed value, because key order is part of what is checked.
// Empty strings such as tag, tree and question_set vanish, while zero counts are written out.
TEST(RunRecord, KeysInOrderAndEmptyOnesLeftOut) {
  NavbenchRun run;
  run.started = "2026-12-15T08:00:00Z";
  run.project = "app";
  run.model = "main";
  run.purpose = "research";
  run.model_resolved = {.provider = "mock", .model = "echo"};
  // An empty run: no tag, tree or question set; outcomes written as [].
  EXPECT_EQ(json::Encode(ToJSON(run)),
            R"({"started":"2026-12-15T08:00:00Z","project":"app","model":"main","purpose":"research",)"
            R"("questions":0,"scored":0,"outcomes":[],"model_resolved":{"provider":"mock","model":"echo"},)"
            R"("correct":0,"missed":0,"degenerate":0,"degenerate_rate":0,"usage_incomplete":0,)"
            R"("clean":{"questions":0,"input_tokens":0,"tool_calls":0}})");

  run.tag = "manual";
  run.tree = "abc123";
  run.question_set = "0123456789abcdef";
  NavbenchOutcome full{.id = "q1", .ok = true, .file_ok = true, .anchor_ok = true, .tool_calls = 2,
                       .tools = {"grep", "read_file"}, .input_tokens = 10, .cached_tokens = 4, .output_tokens = 3,
                       .model_calls = 2, .duration_ms = 55, .session_id = 7};
  full.answer = "a <b> & c";
  full.outcome = "correct";
  NavbenchOutcome bare{.id = "q2"};
  // One call sets three things seen in the record below: the outcome "degenerate", its kind, and
  // the error text.
  bare.Degenerate("turn-error", "session create: boom");
  bare.usage_incomplete = true;
  run.outcomes = {full, bare};
  run.questions = 2;
  run.scored = 1;
  // The 0 in the local settings is an output cap that is not set, so the record shows just context
  // and sampler.
  run.model_resolved = {.provider = "p", .model = "m", .effort = "high", .served = "m-2026", .fingerprint = "fp",
                        .observed_at = "2026-12-15T07:00:00Z", .local = NavbenchLocal{8192, 0, "greedy"}};
  // Split has to run after the outcomes and the question count are in place and before encoding,
  // since it fills the tallies. Here one of two questions is degenerate, which gives the rate 0.5,
  // and clean holds the numbers of q1 alone.
  Split(run);
  EXPECT_EQ(json::Encode(ToJSON(run)),
            R"({"tag":"manual","started":"2026-12-15T08:00:00Z","project":"app","model":"main",)"
            R"("purpose":"research","tree":"abc123","questions":2,"scored":1,"question_set":"0123456789abcdef",)"
            R"("outcomes":[{"id":"q1","ok":true,"file_ok":true,"anchor_ok":true,"tool_calls":2,)"
            R"("tools":["grep","read_file"],"input_tokens":10,"cached_tokens":4,"output_tokens":3,"model_calls":2,)"
            R"("duration_ms":55,"session_id":7,"answer":"a \u003cb\u003e \u0026 c","outcome":"correct"},)"
            R"({"id":"q2","ok":false,"file_ok":false,"anchor_ok":false,"tool_calls":0,"input_tokens":0,)"
            R"("cached_tokens":0,"output_tokens":0,"model_calls":0,"duration_ms":0,"session_id":0,)"
            R"("error":"session create: boom","outcome":"degenerate","degenerate_kind":"turn-error",)"
            R"("usage_incomplete":true}],)"
            R"("model_resolved":{"provider":"p","model":"m","effort":"high","served":"m-2026","fingerprint":"fp",)"
            R"("observed_at":"2026-12-15T07:00:00Z","local":{"context":8192,"sampler":"greedy"}},)"
            R"("correct":1,"missed":0,"degenerate":1,"degenerate_rate":0.5,"usage_incomplete":1,)"
            R"("clean":{"questions":1,"input_tokens":10,"tool_calls":2}})");
}

TEST(RunRecord, SplitTalliesByOutcome) {
  auto outcome = [](std::string kind, int64_t in, int64_t calls, bool incomplete) {
    NavbenchOutcome o;
    o.outcome = std::move(kind);
    o.input_tokens = in;
    o.tool_calls = calls;
    o.usage_incomplete = incomplete;
    return o;
  };
  // The degenerate answers used 150 tokens and 3 calls, yet clean stays at zero. Incomplete usage
  // is still counted for them, because that tally covers degenerate outcomes too.
  NavbenchRun all_degenerate;
  all_degenerate.outcomes = {outcome("degenerate", 100, 3, true), outcome("degenerate", 50, 0, false)};
  all_degenerate.questions = 2;
  Split(all_degenerate);
  EXPECT_EQ(all_degenerate.degenerate, 2);
  EXPECT_EQ(all_degenerate.degenerate_rate, 1.0);
  EXPECT_EQ(all_degenerate.usage_incomplete, 1);
  EXPECT_EQ(all_degenerate.clean.questions, 0);
  EXPECT_EQ(all_degenerate.clean.input_tokens, 0);
  EXPECT_EQ(all_degenerate.clean.tool_calls, 0);

  // A missed answer is clean, a degenerate one is not: tokens are 10+20+5 = 35 and calls 1+2+4 =
  // 7, without the 1000 and 9 of the third outcome. The rate is 1 of 4.
  NavbenchRun mixed;
  mixed.outcomes = {outcome("correct", 10, 1, false), outcome("missed", 20, 2, false),
                    outcome("degenerate", 1000, 9, false), outcome("correct", 5, 4, false)};
  mixed.questions = 4;
  Split(mixed);
  EXPECT_EQ(mixed.correct, 2);
  EXPECT_EQ(mixed.missed, 1);
  EXPECT_EQ(mixed.degenerate, 1);
  EXPECT_EQ(mixed.degenerate_rate, 0.25);
  EXPECT_EQ(mixed.clean.questions, 3);
  EXPECT_EQ(mixed.clean.input_tokens, 35);
  EXPECT_EQ(mixed.clean.tool_calls, 7);

  // With no questions the rate must be a plain 0; dividing 0 by 0 would give NaN, which equals
  // nothing and would fail this check.
  NavbenchRun empty;
  Split(empty);
  EXPECT_EQ(empty.degenerate_rate, 0.0);
}

TEST(Transcript, TheNewestDecidingMessageClassifies) {
  // The opening user message is the question itself and decides nothing. A later user message is
  // read as a note that the turn was stopped.
  const json::Value question = {{"role", "user"}, {"content", "where?"}};
  struct Case {
    std::string name;
    json::Value messages;
    std::string answer, kind, reason;
  };
  // Reading goes from the newest message back to the first one that decides. Tool and standing
  // messages don't, so "looking" is the answer even though that reply also asked for tools. A
  // reply with finish reason length is given up whole, even if it holds the right words. Error and
  // stop texts are trimmed, so " boom \n" is reported as "boom", and a stop note without a kind
  // counts as turn-error.
  const std::vector<Case> cases = {
      {"answer",
       json::Value::array({question, {{"role", "assistant"}, {"content", "in a.go"}, {"finish_reason", "stop"}}}),
       "in a.go", "", ""},
      {"tool results and standing messages are passed over",
       json::Value::array({question, {{"role", "assistant"}, {"content", "looking"}, {"tool_calls", "[…]"}},
                           {{"role", "tool"}, {"content", "a.go:1"}}, {{"role", "standing"}, {"content", "s"}}}),
       "looking", "", ""},
      {"cut at the output cap, even when right",
       json::Value::array({question, {{"role", "assistant"}, {"content", "a.go Main"}, {"finish_reason", "length"}}}),
       "", "output-cap", "the endpoint cut the reply at its output cap (finish reason length)"},
      {"failed turn",
       json::Value::array({question, {{"role", "assistant"}, {"content", "x"}}, {{"role", "error"}, {"content", " boom \n"}}}),
       "", "turn-error", "turn failed: boom"},
      {"stop note",
       json::Value::array({question, {{"role", "tool"}, {"content", "out"}},
                           {{"role", "user"}, {"content", "\nstopped: cap\n"}, {"stop_kind", "iteration-cap"}}}),
       "", "iteration-cap", "turn stopped before an answer: stopped: cap"},
      {"stop note without a kind",
       json::Value::array({question, {{"role", "user"}, {"content", "later"}}}), "", "turn-error",
       "turn stopped before an answer: later"},
      {"only the question", json::Value::array({question}), "", "turn-error", "no assistant answer in session 42"},
      {"nothing at all", json::Value::array(), "", "turn-error", "no assistant answer in session 42"},
  };
  for (const auto& c : cases) {
    // The session number 42 shows up just in the reason for a transcript without an answer.
    AnswerRead r = NavbenchClassifyFromMessages(c.messages, 42);
    EXPECT_EQ(r.answer, c.answer) << c.name;
    EXPECT_EQ(r.kind, c.kind) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    // A transcript without an answer is a failed turn, not a failed read, and the two must stay
    // apart.
    EXPECT_FALSE(r.read_failed) << c.name;
  }
}

TEST(Settle, GradesAndCatchesAnAnswerThatDidNotLook) {
  // The last member is the anchor text that answers are searched for; the file is looked for by
  // its path as written here.
  NavbenchAsked asked{{"q1", "where is Deploy?", "docs/guide.md", {"heading", "Deploy steps"}}, "Deploy steps"};
  struct Case {
    std::string answer;
    int64_t tool_calls;
    bool ok, file_ok, anchor_ok;
    std::string outcome, kind, verdict;
  };
  // ok needs both file and anchor. "guide.md" alone does not count as the file, because the answer
  // must contain docs/guide.md.
  const std::vector<Case> cases = {
      {"see docs/guide.md, Deploy steps.", 2, true, true, true, "correct", "", "correct"},
      {"see docs/guide.md, Rollback", 1, false, true, false, "missed", "", "file right, anchor wrong"},
      {"guide.md: Deploy steps", 1, false, false, true, "missed", "", "anchor right, file wrong"},
      {"no idea", 1, false, false, false, "missed", "", "missed"},
      // Right, but without looking: degenerate, and ok still counts for the run's scored.
      {"docs/guide.md Deploy steps", 0, true, true, true, "degenerate", "no-look",
       "DEGENERATE (no-look): answer given with no tool call: the model did not look"},
  };
  for (const auto& c : cases) {
    NavbenchOutcome o;
    // The call count has to be set before settling, which reads it: the same right answer is
    // correct with 2 calls and degenerate with 0.
    o.tool_calls = c.tool_calls;
    NavbenchSettleAnswer(o, c.answer, asked);
    EXPECT_EQ(o.ok, c.ok) << c.answer;
    EXPECT_EQ(o.file_ok, c.file_ok) << c.answer;
    EXPECT_EQ(o.anchor_ok, c.anchor_ok) << c.answer;
    // The answer is kept whatever the outcome, so a degenerate or missed one can still be read in
    // the record.
    EXPECT_EQ(o.answer, c.answer);
    EXPECT_EQ(o.outcome, c.outcome) << c.answer;
    EXPECT_EQ(o.degenerate_kind, c.kind) << c.answer;
    EXPECT_EQ(NavbenchVerdict(o), c.verdict) << c.answer;
  }
}

TEST(StateFile, PathStaysInsideTheDirectory) {
  EXPECT_EQ(NavbenchStatePath("/s", "app").value(), "/s/app.jsonl");
  // A name with "/" names a file in a subdirectory.
  EXPECT_EQ(NavbenchStatePath("/s", "app/api").value(), "/s/app/api.jsonl");
  // Two dots inside a longer name are harmless; what counts is a path component that is exactly
  // "..".
  EXPECT_EQ(NavbenchStatePath("/s", "a..b").value(), "/s/a..b.jsonl");
  // The name is judged by its components, not by where the path would end up: a/../b is refused
  // although it would resolve to /s/b. The message shows the path as joined, with the dots still
  // in it.
  for (std::string name : {"..", "../x", "a/../../x", "a/../b"}) {
    auto p = NavbenchStatePath("/s", name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().message(), "state file /s/" + name + ".jsonl leaves the state directory /s");
  }
}

TEST(StateFile, RunsAreAppendedNeverTruncated) {
  kiv::testing::TempDir dir;
  const std::string path = dir.Join("runs.jsonl");
  NavbenchRun run;
  run.started = "2026-12-15T08:00:00Z";
  run.project = "app";
  std::ostringstream out;
  ASSERT_TRUE(NavbenchWriteRun(path, run, out));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type, which stat keeps in the same field as the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  run.tag = "second";
  ASSERT_TRUE(NavbenchWriteRun(path, run, out));
  const std::string text = ReadFileText(path);
  // With a path given, nothing may go to the stream, which takes the record just when the path is
  // empty.
  EXPECT_EQ(out.str(), "");
  // run has a tag by now, so the first record is built anew from its two fields to show that the
  // second write left the first line as it was.
  const std::string first = json::Encode(ToJSON(NavbenchRun{.started = "2026-12-15T08:00:00Z", .project = "app"}));
  EXPECT_EQ(text.substr(0, first.size() + 1), first + "\n");
  // Two newlines for two runs: a record takes one line, and the last line is ended as well.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_THAT(text, HasSubstr("\n{\"tag\":\"second\""));

  // No path: standard output, one line.
  std::ostringstream stdout_text;
  ASSERT_TRUE(NavbenchWriteRun("", run, stdout_text));
  EXPECT_EQ(stdout_text.str(), json::Encode(ToJSON(run)) + "\n");

  // Missing directories are not created; the write fails, and the message carries the whole path
  // so that the user can see which file was meant.
  auto missing = NavbenchWriteRun(dir.Join("no/such/dir.jsonl"), run, out);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr(dir.Join("no/such/dir.jsonl")));
}

TEST(Tree, HeadOfARealCheckoutElseEmpty) {
  kiv::testing::TempDir dir;
  const std::string repo = dir.Join("repo");
  ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0);
  // The repository has to exist before its first commit so that both states of HEAD can be tested
  // in the same directory.
  runIn(repo, {"git", "init", "-q"});
  // An unborn HEAD has no commit.
  EXPECT_EQ(NavbenchTree(Context::Background(), repo), "");
  WriteFileText(repo + "/a.txt", "x\n");
  runIn(repo, {"git", "add", "a.txt"});
  // The identity is given on the command line because runIn points HOME at the repository, where
  // no git settings exist, and git refuses to commit without a name and an address.
  runIn(repo, {"git", "-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "one"});
  const std::string tree = NavbenchTree(Context::Background(), repo);
  // The value can't be known beforehand, so its form is checked: 40 lowercase hex digits, the
  // length of a full SHA-1 object name.
  EXPECT_EQ(tree.size(), 40u) << tree;
  EXPECT_EQ(tree.find_first_not_of("0123456789abcdef"), std::string::npos) << tree;
  // This directory was never made. It and the empty path give an empty tree, which the run record
  // then leaves out, instead of an error that would end the run.
  EXPECT_EQ(NavbenchTree(Context::Background(), dir.Join("plain")), "");
  EXPECT_EQ(NavbenchTree(Context::Background(), ""), "");
}

TEST(Model, ResolveAnswerAndObservation) {
  // The serving object becomes local. It names no output cap here, and that reads as 0.
  auto r = NavbenchModelFromResolve(json::Value{{"alias", "main"}, {"provider", "p"}, {"model", "m"},
                                                {"serving", {{"context", 32768}, {"sampler", "min_p"}}}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->alias, "main");
  ASSERT_TRUE(r->local.has_value());
  EXPECT_EQ(r->local->context, 32768);
  EXPECT_EQ(r->local->output_cap, 0);
  EXPECT_EQ(r->local->sampler, "min_p");
  auto plain = NavbenchModelFromResolve(json::Value{{"alias", "main"}, {"provider", "p"}, {"model", "m"}});
  ASSERT_TRUE(plain);
  // Without serving, local stays unset rather than being filled with zeros, so a record can tell
  // the two apart.
  EXPECT_FALSE(plain->local.has_value());
  EXPECT_FALSE(NavbenchModelFromResolve(json::Value{{"alias", 3}}));

  NavbenchModelResolved base{.provider = "p", .model = "m"};
  // While observed is false, the other members don't count: the fingerprint "x" must not reach the
  // record.
  auto unseen = NavbenchApplyObservation(base, json::Value{{"observed", false}, {"fingerprint", "x"}});
  EXPECT_EQ(json::Encode(ToJSON(unseen)), R"({"provider":"p","model":"m"})");
  // The time is turned into UTC and its fraction cut off: 10:30:05.250 at +02:00 becomes
  // 08:30:05Z.
  auto seen = NavbenchApplyObservation(
      base, json::Value{{"observed", true}, {"served", "m-1"}, {"fingerprint", "fp_9"},
                        {"observed_at", "2026-12-15T10:30:05.250+02:00"}});
  EXPECT_EQ(json::Encode(ToJSON(seen)),
            R"({"provider":"p","model":"m","served":"m-1","fingerprint":"fp_9","observed_at":"2026-12-15T08:30:05Z"})");

  EXPECT_EQ(ParseRFC3339("1970-01-01T00:00:00Z"), 0);
  // Midnight at -01:00 is one hour later in UTC, hence the added 3600. The date lies just after a
  // leap day, 60 days into 2000, so a wrong leap-year rule would show.
  EXPECT_EQ(ParseRFC3339("2000-03-01T00:00:00-01:00"), 951868800 + 3600);
  // These lack the whole text, the time or the zone, name a thirteenth month, or carry a character
  // after the zone; a partly read time must not pass.
  for (std::string bad : {"", "2026-12-15", "2026-12-15T10:30:05", "2026-13-01T00:00:00Z", "2026-12-15T10:30:05Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Selection, NamedOrEveryConfiguredBase) {
  kiv::testing::TempDir dir;
  const std::string configured = dir.Join("configured"), bare = dir.Join("bare");
  ASSERT_EQ(::mkdir(configured.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(bare.c_str(), 0755), 0);
  // mkdir makes one level at a time, so .kiv must come before .kiv/health.
  ASSERT_EQ(::mkdir((configured + "/.kiv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((configured + "/.kiv/health").c_str(), 0755), 0);
  WriteFileText(configured + "/.kiv/health/config.json", "{}");
  // Two projects share one base, and "local" has none; together with "web", whose base lacks a
  // config, they cover each way a project can be chosen or passed over.
  const std::vector<NavbenchProject> all = {
      {"api", configured, "research"}, {"api/child", configured, "code"}, {"local", "", "research"},
      {"web", bare, "research"}};

  auto named = NavbenchSelectProjects(all, "web");
  ASSERT_TRUE(named) << named.error().message();
  ASSERT_EQ(named->measured.size(), 1u);
  EXPECT_EQ(named->measured[0].name, "web");  // measured even without a config
  EXPECT_TRUE(named->skipped.empty());

  // An empty name selects the projects whose base has a health config. Sharing a base does not
  // merge projects, the given order is kept, and the names passed over are reported.
  auto every = NavbenchSelectProjects(all, "");
  ASSERT_TRUE(every) << every.error().message();
  ASSERT_EQ(every->measured.size(), 2u);
  EXPECT_EQ(every->measured[0].name, "api");
  EXPECT_EQ(every->measured[1].name, "api/child");
  EXPECT_THAT(every->skipped, ElementsAre("local", "web"));

  // "ap" begins two of the names but equals none; a name has to match in full.
  auto missing = NavbenchSelectProjects(all, "ap");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "project ap is not configured on this server (navbench runs a project that is already configured; it "
            "does not configure one)");
  // Passing over the whole list is an error, since an empty success would look like a finished
  // measurement.
  auto none = NavbenchSelectProjects({{"web", bare, "research"}}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no project carries a health config: nothing to measure (each project's base checkout needs "
            ".kiv/health/config.json — kiv-agent manual health-setup)");

  auto list = ProjectsFromList(json::Value{
      {"projects", json::Value::array({{{"id", 1}, {"name", "api"}, {"base", "/b"}, {"purpose", "research"}}})}});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].base, "/b");
  // A projects member that is not a list is an error rather than an empty list.
  EXPECT_FALSE(ProjectsFromList(json::Value{{"projects", "api"}}));
}

TEST(Budget, OptionsOverTheConfig) {
  codehealth::HealthConfig hc;
  hc.per_question.value = std::chrono::minutes(15);
  hc.runs_per_night = 3;
  using std::chrono::seconds;
  struct Case {
    std::chrono::nanoseconds flag;
    int64_t runs;
    std::chrono::nanoseconds want_budget;
    int64_t want_runs;
  };
  // Zero means that the option was not given, so the config's 15 minutes and 3 runs apply. Any
  // other value wins, even the negative one: -5 seconds goes through unchanged, so the choice
  // tests for zero and not for a positive number.
  for (const Case& c : std::vector<Case>{{seconds(0), 0, std::chrono::minutes(15), 3},
                                         {seconds(90), 5, seconds(90), 5},
                                         {seconds(-5), 1, seconds(-5), 1}}) {
    Budget b = NavbenchBudget(NavbenchConfig{.per_question = c.flag, .runs = c.runs}, hc);
    EXPECT_EQ(b.per_question, c.want_budget);
    EXPECT_EQ(b.runs, c.want_runs);
  }
}

TEST(Questions, LoadedResolvedAndVersioned) {
  kiv::testing::TempDir dir;
  const std::string root = dir.Join("repo");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/docs").c_str(), 0755), 0);
  WriteFileText(root + "/docs/guide.md", "# Guide\n\n## Deploy steps\n\nrun make\n");
  // Both questions point at one file, by a heading and by plain text, so the two anchor kinds are
  // resolved against the same content.
  const std::string good = R"([{"id":"q1","question":"where?","file":"docs/guide.md",)"
                           R"("anchor":{"kind":"heading","value":"Deploy steps"}},)"
                           R"({"id":"q2","question":"which?","file":"docs/guide.md",)"
                           R"("anchor":{"kind":"text","value":"run make"}}])";
  WriteFileText(dir.Join("q.json"), good);
  // The question file lies outside the checkout: root is used to resolve the files the questions
  // name, not to find the list itself.
  auto loaded = NavbenchLoadQuestions(root, dir.Join("q.json"));
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->asked.size(), 2u);
  // The resolved text is without the "##" of the heading line, as an answer would quote it.
  EXPECT_EQ(loaded->asked[0].normal, "Deploy steps");
  EXPECT_EQ(loaded->asked[1].q.id, "q2");
  // The expected version is computed from the same text, so the check ties the loader to
  // anchors::Version without fixing a value here.
  EXPECT_EQ(loaded->version, anchors::Version(*anchors::Load(good)));

  WriteFileText(dir.Join("moved.json"), R"([{"id":"q1","question":"where?","file":"docs/guide.md",)"
                                        R"("anchor":{"kind":"heading","value":"Rollback"}}])");
  // An anchor that no longer resolves fails the whole load. Going on would grade answers against a
  // heading that isn't there, so the message names the question, the anchor and the file.
  auto moved = NavbenchLoadQuestions(root, dir.Join("moved.json"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "question q1: heading anchor \"Rollback\": no heading \"Rollback\" in " + root + "/docs/guide.md");

  WriteFileText(dir.Join("empty.json"), "[]");
  // An empty list is valid JSON but still refused, since a run over it would have nothing to
  // grade.
  auto empty = NavbenchLoadQuestions(root, dir.Join("empty.json"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "questions: no questions");

  auto unread = NavbenchLoadQuestions(root, dir.Join("absent.json"));
  ASSERT_FALSE(unread);
  // The error must stay recognizable as "does not exist" after passing through the loader, so that
  // a caller can tell an absent question file from a broken one.
  EXPECT_TRUE(codehealth::IsNotExist(unread.error())) << unread.error().message();
}

}  // namespace
}  // namespace kiv::navbench
