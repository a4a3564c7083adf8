// `kiv-agent health-setup` from the shell: each subcommand's JSON byte for byte, the usage texts,
// the refusals and the exit statuses.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "healthsetup/fixture.h"
#include "healthsetup/healthsetup.h"

namespace kiv::healthsetup {
namespace {

// Runs the built kiv-agent binary for the tests below and hands back its exit status, stdout and
// stderr. Commands read the checkout under root_, which is why totals without -checkout finds what
// Write put there, while inputs such as surveys, questions and run files go through tmp_.
class Verb : public Checkout {
 protected:
  // The arguments come by value, so putting the verb in front leaves the caller's vector alone;
  // the table tests still read c.args[0] as the subcommand after the run.
  Ran Agent(std::vector<std::string> args) {
    args.insert(args.begin(), "health-setup");
    return Exec(root_, tmp_.path(), KIV_AGENT_PATH, args);
  }
  std::string WriteTemp(const std::string& name, const std::string& text) {
    const std::string path = tmp_.Join(name);
    // The stream is a temporary, closed and flushed at the end of this statement, so the bytes are
    // on disk before the agent is started on the path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
};

// Compared byte for byte, with four blanks and a tab before each description. The per-area default
// of 2 shown here is also what SampleCapsBelowOneTakeTheDefaults counts on, so the two change
// together.
const char kSampleListing[] =
    "Usage of health-setup:\n"
    "  -checkout string\n"
    "    \tthe checkout to read (default: the current directory) (default \".\")\n"
    "  -max int\n"
    "    \tthe most candidates sampled (default 36)\n"
    "  -per-area int\n"
    "    \tcandidates per area (default 2)\n"
    "  -survey string\n"
    "    \ta survey's JSON, from health-setup survey (default: survey the checkout)\n";

TEST_F(Verb, UsageAndUnknownSubcommands) {
  Ran r = Agent({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, HealthSetupUsage());
  // HealthSetupUsage() is the program's own text, so comparing with it alone would accept any
  // rewording; this literal pins how the text begins.
  EXPECT_TRUE(r.err.starts_with("Usage: kiv-agent health-setup <subcommand> [flags]\n\nThe health setup's"));
  r = Agent({"frobnicate"});
  EXPECT_EQ(r.status, 2);
  // The complaint comes first and the whole usage follows, both on stderr.
  EXPECT_EQ(r.err, "health-setup: unknown subcommand \"frobnicate\"\n" + HealthSetupUsage());
}

TEST_F(Verb, FlagErrorsPrintTheListing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"survey", "-h"}, "Usage: kiv-agent health-setup survey [-checkout DIR]\n"},
      {{"survey", "-bogus"}, "flag provided but not defined: -bogus\nUsage: kiv-agent health-setup survey [-checkout DIR]\n"},
      {{"sample", "-h"}, kSampleListing},
      {{"sample", "-max", "many"},
       std::string("invalid value \"many\" for flag -max: parse error\n") + kSampleListing},
      {{"select", "-x"},
       "flag provided but not defined: -x\nUsage of health-setup:\n  -checkout string\n    \tthe checkout to read "
       "(default: the current directory) (default \".\")\n  -runs string\n    \tnavbench's state file, one run object per "
       "JSON line\n"},
  };
  // The loop picks its checks by args[1], so a new row needs at least a subcommand and one flag.
  for (const Case& c : cases) {
    Ran r = Agent(c.args);
    if (c.args[1] == "-h") {  // help asked for is no misuse: the listing on stdout, exit 0
      EXPECT_EQ(r.status, 0) << c.args[0];
      EXPECT_EQ(r.out, c.err) << c.args[0];
      EXPECT_EQ(r.err, "") << c.args[0];
      continue;
    }
    // Misuse leaves stdout empty, so a caller that parses stdout as JSON gets no usage text mixed
    // in.
    EXPECT_EQ(r.status, 2) << c.args[1];
    EXPECT_EQ(r.out, "");
    if (c.args[1] == "-max") {
      // The value's parse error is the flag parser's own wording; the frame around it is fixed.
      EXPECT_TRUE(r.err.starts_with("invalid value \"many\" for flag -max: ")) << r.err;
      EXPECT_TRUE(r.err.ends_with(kSampleListing)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.args[1];
    }
  }
}

TEST_F(Verb, MissingFlagsAndUnreadableInputs) {
  struct Case {
    std::vector<std::string> args;
    // 2 when the command line itself is at fault, 1 when the command line is accepted but an input
    // can't be opened. The harvest row with -max -1 names a database and a project, yet expects 2
    // and the message about -max, so that check comes before any complaint about x.db.
    int status;
    // Whole stderr. Leak without -candidates is no usage error: the empty name goes to the open,
    // which is why its message has nothing between "open" and the colon.
    std::string err;
  } cases[] = {
      {{"select"}, 2, "health-setup: select needs -runs (navbench -out's file)\n"},
      {{"harvest", "-db", "x.db"}, 2, "health-setup: harvest needs -db (the server database) and -project\n"},
      {{"harvest", "-project", "app"}, 2, "health-setup: harvest needs -db (the server database) and -project\n"},
      {{"harvest", "-db", "x.db", "-project", "app", "-max", "-1"}, 2, "health-setup: harvest -max must be 0 or more, not -1\n"},
      {{"leak"}, 1, "health-setup: open : no such file or directory\n"},
      {{"leak", "-candidates", "nope.json"}, 1, "health-setup: open nope.json: no such file or directory\n"},
      {{"select", "-runs", "nope.jsonl"}, 1, "health-setup: open nope.jsonl: no such file or directory\n"},
      {{"sample", "-survey", "nope.json"}, 1, "health-setup: open nope.json: no such file or directory\n"},
      {{"survey", "-checkout", "nope"}, 1, "health-setup: lstat nope: no such file or directory\n"},
      {{"totals", "-checkout", "nope"}, 1, "health-setup: lstat nope: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    Ran r = Agent(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.size();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The database must exist: it is opened read-only and never created.
  Ran r = Agent({"harvest", "-db", tmp_.Join("none.db"), "-project", "app"});
  // The error's wording is left open here; what counts is the exit status, the prefix, and that no
  // file appeared at the path.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("health-setup: ")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(tmp_.Join("none.db")));
}

TEST_F(Verb, SurveyAndTotalsPrintIndentedJSON) {
  // "# R\n" is 4 bytes and "k: v\n" is 5, which gives the 4, the 5 and the sum 9 expected below.
  Write("README.md", "# R\n");
  Write("a.yaml", "k: v\n");
  Ran r = Agent({"totals"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\n  \"largest_config_bytes\": 5,\n  \"largest_doc_bytes\": 4,\n  \"readme_md_bytes\": 4\n}\n");
  r = Agent({"survey", "-checkout", "."});
  EXPECT_EQ(r.status, 0) << r.err;
  // No commit is made in this test, and the survey still succeeds: areas and file_touches come out
  // as an empty list and an empty object, not as null.
  EXPECT_EQ(r.out, R"({
  "root": ".",
  "files": 2,
  "bytes": 9,
  "languages": [
    {
      "ext": ".md",
      "files": 1,
      "bytes": 4
    },
    {
      "ext": ".yaml",
      "files": 1,
      "bytes": 5
    }
  ],
  "docs": [
    {
      "path": "README.md",
      "bytes": 4
    }
  ],
  "docs_files": 1,
  "docs_bytes": 4,
  "areas": [],
  "file_touches": {}
}
)");
  std::filesystem::remove(root_ + "/README.md");
  std::filesystem::remove(root_ + "/a.yaml");
  // With both files gone the three totals are left out instead of printed as 0. The extra words
  // after the subcommand change nothing.
  r = Agent({"totals", "ignored", "words"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
}

TEST_F(Verb, SampleFromACheckoutAndFromASurveyFile) {
  Write("docs/guide.md", "# Install <it>\nrun make\n");
  // The commit has to follow Write, since the one touch expected below is this commit's.
  Sh("git init -q -b main && git add -A && git commit -qm one");
  const std::string want = R"([
  {
    "area": "docs",
    "file": "docs/guide.md",
    "anchor": {
      "kind": "heading",
      "value": "Install \u003cit\u003e"
    },
    "content": "# Install \u003cit\u003e\nrun make",
    "touches": 1
  }
]
)";
  // Zeros for both caps give the same answer as the run below that leaves the flags out.
  Ran r = Agent({"sample", "-checkout", ".", "-max", "0", "-per-area", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  Ran survey = Agent({"survey"});
  // Stops here on failure, because the survey's output is the input of the next run.
  ASSERT_EQ(survey.status, 0) << survey.err;
  const std::string file = WriteTemp("survey.json", survey.out);
  r = Agent({"sample", "-survey", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, want);
  // A survey file that does not parse: the parser's error, without the file's name.
  r = Agent({"sample", "-survey", WriteTemp("bad.json", "{nope")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("health-setup: ")) << r.err;
  // Leak and select do put the file's name before a parse error; sample doesn't.
  EXPECT_EQ(r.err.find("bad.json"), std::string::npos) << r.err;
  // Nothing to sample prints null.
  std::filesystem::remove_all(root_ + "/docs");
  // The saved survey still lists docs/guide.md, so the null shows that the candidate's text is
  // read from the checkout at sampling time and that a file gone since then is passed over without
  // an error.
  r = Agent({"sample", "-survey", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
}

TEST_F(Verb, SampleCapsBelowOneTakeTheDefaults) {
  // One area of three files with two headings each: two per area by default, whatever -per-area 0
  // or -max 0 say; -per-area 3 takes a third.
  for (int i = 0; i < 3; ++i) Write(fmt::format("docs/d{}.md", i), fmt::format("# A{0}\nx\n# B{0}\ny\n", i));
  Sh("git init -q -b main && git add -A && git commit -qm one");
  // Counts candidates by their "area" key. The quotes are part of the needle, so the word area
  // inside a content string isn't counted.
  auto count = [](const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find("\"area\""); at != std::string::npos; at = out.find("\"area\"", at + 1)) ++n;
    return n;
  };
  Ran r = Agent({"sample", "-max", "0", "-per-area", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out), 2u) << r.out;
  r = Agent({"sample", "-per-area", "3", "-max", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The six headings would allow more, so it is -per-area that stops at three; -max 0 stands for
  // its default and doesn't cut the answer.
  EXPECT_EQ(count(r.out), 3u) << r.out;
  r = Agent({"sample", "-per-area", "3", "-max", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // -max bounds the whole answer, so 1 wins over the 3 allowed per area.
  EXPECT_EQ(count(r.out), 1u) << r.out;
}

TEST_F(Verb, LeakWithQuestionsFileAndOwnQuestions) {
  // One candidate for each way a question can come: the first gets it from the questions file, the
  // second carries its own, the third has none.
  const std::string candidates = WriteTemp("c.json", R"([
    {"area":"conf","file":"conf/common.yaml","anchor":{"kind":"yaml-path","value":"map.min_zoom"},"content":"x","touches":2},
    {"area":"docs","file":"docs/a.md","anchor":{"kind":"heading","value":"Setup"},"content":"y","touches":1,"question":"How do I get going?"},
    {"area":"docs","file":"docs/b.md","anchor":{"kind":"heading","value":"Deploy"},"content":"z","touches":1}
  ])");
  // Keys have the form file#kind:value, the same id the rejected list prints. "min zoom" with a
  // blank still counts as naming min_zoom, the last part of the path map.min_zoom, so this
  // question gives its answer away.
  const std::string questions = WriteTemp("q.json", R"({"conf/common.yaml#yaml-path:map.min_zoom":"Which setting decides the min zoom?"})");
  Ran r = Agent({"leak", "-candidates", candidates, "-questions", questions});
  EXPECT_EQ(r.status, 0) << r.err;
  // The second candidate isn't in the questions file and keeps its own question. A candidate
  // without a question is rejected with a reason, not dropped silently.
  EXPECT_EQ(r.out, R"({
  "clean": [
    {
      "area": "docs",
      "file": "docs/a.md",
      "anchor": {
        "kind": "heading",
        "value": "Setup"
      },
      "content": "y",
      "touches": 1,
      "question": "How do I get going?"
    }
  ],
  "rejected": [
    {
      "id": "conf/common.yaml#yaml-path:map.min_zoom",
      "why": "names its anchor \"min_zoom\""
    },
    {
      "id": "docs/b.md#heading:Deploy",
      "why": "no question arrived"
    }
  ]
}
)");
  // Lists that got no entry print as null, and -questions may be left out.
  r = Agent({"leak", "-candidates", WriteTemp("e.json", "[]")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"clean\": null,\n  \"rejected\": null\n}\n");

  const std::string bad = WriteTemp("bad.json", "[{\"touches\":\"x\"}]");
  r = Agent({"leak", "-candidates", bad});
  EXPECT_EQ(r.status, 1);
  // A value of the wrong type is reported with the file and the path to the value inside it, here
  // element 0 and its touches.
  EXPECT_EQ(r.err, "health-setup: " + bad + ": [0].touches: a string where a whole number is expected\n");
  r = Agent({"leak", "-candidates", candidates, "-questions", WriteTemp("qbad.json", "[1]")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "health-setup: " + tmp_.Join("qbad.json") + ": an array where an object of questions is expected\n");
  r = Agent({"leak", "-candidates", candidates, "-questions", tmp_.Join("qnone.json")});
  EXPECT_EQ(r.status, 1);
  // A file that can't be opened is named after "open", unlike the parse errors above, where the
  // name stands in front.
  EXPECT_EQ(r.err, "health-setup: open " + tmp_.Join("qnone.json") + ": no such file or directory\n");
}

TEST_F(Verb, SelectReadsEveryRunLine) {
  // q1 is answered in all three runs with 1, 0 and 1 tool calls, so correct and quiet both reach 3
  // and it is dropped. q2 needs 5 calls once and degenerates once, so it is kept.
  const std::string line1 =
      R"({"tag":"setup","outcomes":[{"id":"q1","ok":true,"tool_calls":1,"input_tokens":100},{"id":"q2","ok":true,"tool_calls":5,"input_tokens":300}]})";
  const std::string line2 =
      R"({"tag":"setup","outcomes":[{"id":"q1","ok":true,"tool_calls":0,"input_tokens":100},{"id":"q2","outcome":"degenerate","input_tokens":50}]})";
  const std::string line3 = R"({"tag":"setup","outcomes":[{"id":"q1","ok":true,"tool_calls":1,"input_tokens":100}]})";
  // The empty line between the first two runs is stepped over: spend still says 3 runs.
  const std::string runs = WriteTemp("runs.jsonl", line1 + "\n\n" + line2 + "\n" + line3 + "\n");
  Ran r = Agent({"select", "-runs", runs});
  EXPECT_EQ(r.status, 0) << r.err;
  // Tokens add up to 300 for q1 and 300 + 50 = 350 for q2, 650 in all. 650 / 3 is cut to 216, and
  // 650 / 2 gives 325. The degenerate outcome names no tool_calls, yet doesn't count as quiet.
  EXPECT_EQ(r.out, R"({
  "kept": [
    {
      "id": "q2",
      "correct": 1,
      "degenerate": 1,
      "quiet": 0,
      "input_tokens": 350,
      "keep": true
    }
  ],
  "dropped": [
    {
      "id": "q1",
      "correct": 3,
      "degenerate": 0,
      "quiet": 3,
      "input_tokens": 300,
      "keep": false,
      "why": "answered 3/3 with at most 1 tool call(s) — no navigation needed"
    }
  ],
  "spend": {
    "runs": 3,
    "questions": 2,
    "input_tokens": 650,
    "tokens_per_run": 216,
    "tokens_per_question": 325,
    "over_ceiling": false
  }
}
)");
  const std::string broken = WriteTemp("broken.jsonl", line1 + "\n{\"outcomes\":\"no\"}\n");
  r = Agent({"select", "-runs", broken});
  EXPECT_EQ(r.status, 1);
  // The first line is valid, but one bad line refuses the whole file, so no partial result is
  // printed.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "health-setup: " + broken + ": outcomes: a string where an array is expected\n");
  r = Agent({"select", "-runs", WriteTemp("empty.jsonl", "")});
  EXPECT_EQ(r.status, 0) << r.err;
  // Without runs or questions the averages are 0; the empty divisors must not reach a division.
  EXPECT_EQ(r.out, R"({
  "kept": null,
  "dropped": null,
  "spend": {
    "runs": 0,
    "questions": 0,
    "input_tokens": 0,
    "tokens_per_run": 0,
    "tokens_per_question": 0,
    "over_ceiling": false
  }
}
)");
}

}  // namespace
}  // namespace kiv::healthsetup
