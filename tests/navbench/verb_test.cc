// The `navbench` verb from the shell against a real server on loopback: the mock model answers
// the questions (a plain one it echoes, a TOOL:grep one whose grep runs in the verb's own
// process), a local HTTP stand-in plays a provider that cuts its reply at the output cap, and the
// store behind the server shows which sessions the benchmark made and ended.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/service.h"
#include "base/json.h"
#include "base/log.h"
#include "base/format.h"
#include "base/process.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "llm/mock.h"
#include "navbench/navbench.h"
#include "netcfg/cert.h"
#include "rpc/server.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/http_stub.h"
#include "testing/temp_dir.h"

namespace kiv::navbench {
namespace {

using kiv::testing::ReadFileText;
using kiv::testing::WriteFileText;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Outcome = kiv::testing::Finished;

// Splits on newlines with getline, so a final newline adds no empty element: "a\nb\n" gives two
// entries and empty text gives none. The size can therefore be compared directly with an expected
// line count, and blank lines in the middle still count.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns the keys in iteration order. Callers compare them with ElementsAre, so a renamed,
// missing, extra or reordered key in a record fails the test.
std::vector<std::string> keysOf(const json::Value& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// A question whose answer (file and heading) stands in the question itself, so the mock's echo
// is right without looking.
constexpr char kPlain[] =
    R"({"id":"plain","question":"docs/guide.md holds Deploy steps","file":"docs/guide.md",)"
    R"("anchor":{"kind":"heading","value":"Deploy steps"}})";
// A question the mock answers by running grep and reporting what it found.
constexpr char kGrep[] =
    R"({"id":"grep","question":"TOOL:grep:{\"pattern\":\"Deploy steps\",\"path\":\"docs/guide.md\"}",)"
    R"("file":"docs/guide.md",)"
    R"("anchor":{"kind":"heading","value":"Deploy steps"}})";

// Pastes both arguments in without escaping, so they must be plain text. The alias has to equal
// the one the project resolves to, or the verb refuses to run. runs_per_night is 1, which is why a
// run without -runs leaves one line per project.
std::string healthConfig(const std::string& alias, const std::string& per_question = "30s") {
  return R"({"questions":".kiv/health/questions.json","alias":")" + alias + R"(","per_question":")" + per_question +
         R"(","runs_per_night":1,"baseline":".kiv/health/baseline.json","metrics":[{"command":["true"]}]})";
}

// Each test gets a fresh home, git checkout, database and in-process server. The verb itself runs
// as a child process that reaches this server over loopback, while the assertions read the
// database directly through db_.
class NavbenchVerb : public ::testing::Test {
 protected:
  // The order matters: model rows need provider IDs, the provider table must be filled before the
  // service takes it, and login needs the port that Serve reports.
  void SetUp() override {
    ASSERT_EQ(::mkdir(home().c_str(), 0700), 0);
    makeRepo();
    // The certificate is issued for the address the server listens on. Its fingerprint goes into
    // the login input below, so server and client have to use this same certificate.
    auto cert = netcfg::GenerateCert("127.0.0.1");
    ASSERT_TRUE(cert.has_value());
    auto fp = netcfg::Fingerprint(cert->CertPEM);
    ASSERT_TRUE(fp.has_value());
    auto db = db::DB::Open(dir_.Join("server.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);

    // The row exists so that a model and an alias can hang on it. Replies for this provider come
    // from the llm::Mock placed in the table under the same name, "mock".
    auto mock_row = db::AddProvider(*db_, ctx_, "mock", "http://127.0.0.1:9/", "", "mock");
    ASSERT_TRUE(mock_row) << mock_row.error().message();
    auto echo = db::AddModel(*db_, ctx_, mock_row->ID, "echo", "");
    ASSERT_TRUE(echo) << echo.error().message();
    // "main" is the alias that both healthConfig("main") and the default project name, so the two
    // agree.
    ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "main", echo->ID, ""));
    // A provider of our own on loopback for replies the mock never gives.
    auto stub_row = db::AddProvider(*db_, ctx_, "stub", stub_.url() + "/v1", "", "openai");
    ASSERT_TRUE(stub_row) << stub_row.error().message();
    auto cut = db::AddModel(*db_, ctx_, stub_row->ID, "cut-model", "");
    ASSERT_TRUE(cut) << cut.error().message();
    ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "cut", cut->ID, ""));

    auto mock = std::make_shared<llm::Mock>();
    // The prefix shows up in echoed answers, so the plain question comes back as "[mock]
    // docs/guide.md holds Deploy steps", which a test compares word for word.
    mock->prefix = "[mock] ";
    // The keys must match the provider names in the rows added above, since those names link a
    // model to its client.
    agent::ProviderTable table;
    table["mock"] = mock;
    table["stub"] = agent::ClientFor(*stub_row);
    svc_ = agent::NewService(*db_, std::move(table));
    // The server gets raw pointers to the database and the service, so both must outlive it. Its
    // log goes to a memory sink.
    server_ = std::make_unique<rpc::Server>(
        db_.get(), svc_.get(), kToken,
        std::make_shared<Logger>(std::make_shared<MemorySink>(), Logger::Format::kStructured));
    // Port 0 lets the system choose a free port, so parallel tests do not collide. Serve returns
    // the port actually bound.
    auto port = server_->Serve("127.0.0.1", 0, cert->CertPEM, cert->KeyPEM);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    // Login reads its form from standard input: a title line, then alias, host, token and
    // fingerprint. It runs with the same home as the later navbench calls, which is how they find
    // the server without being given an address.
    Outcome login = run({"login"}, "kiv-agent login\nalias: local\nhost: 127.0.0.1:" + std::to_string(*port) +
                                       "\ntoken: " + kToken + "\nfingerprint: " + *fp + "\n");
    ASSERT_EQ(login.status, 0) << login.err;

    addProject("bench", [](db::Project&) {});
  }
  // This runs even when an ASSERT ended SetUp early, and one test resets the server itself, so
  // server_ may be null here.
  void TearDown() override {
    if (server_) server_->Shutdown();
    stub_.Stop();
  }

  // A git checkout carrying a health configuration, its question file and the answers.
  void makeRepo() {
    // Parents come before children because mkdir creates one level at a time. The empty entry is
    // the checkout root itself.
    for (std::string d : {"", "/docs", "/.kiv", "/.kiv/health"}) ASSERT_EQ(::mkdir((repo() + d).c_str(), 0755), 0);
    // "Deploy steps" is the heading both standard questions are anchored to. Changing it here
    // makes their anchors fail to resolve before any session starts.
    WriteFileText(repo() + "/docs/guide.md", "# Guide\n\n## Deploy steps\n\nrun make\n");
    WriteFileText(repo() + "/.kiv/health/config.json", healthConfig("main"));
    // The order is relied on: outcomes[0] is the plain question and outcomes[1] the grep one.
    writeQuestions({kPlain, kGrep});
    git({"init", "-q"});
    git({"add", "-A"});
    // The identity is given on the command line so the commit works without any git configuration.
    // The commit must exist because a test compares HEAD with the record's tree field.
    git({"-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "start"});
  }
  // Joins ready-made JSON objects into an array. An empty path means the checkout's own question
  // file; the tests pass a path outside the checkout and hand it over with -questions, which
  // leaves the committed tree unchanged.
  void writeQuestions(const std::vector<std::string>& qs, const std::string& path = "") {
    std::string text = "[";
    for (size_t i = 0; i < qs.size(); ++i) text += (i > 0 ? "," : "") + qs[i];
    WriteFileText(path.empty() ? repo() + "/.kiv/health/questions.json" : path, text + "]");
  }
  std::string git(std::vector<std::string> args) {
    std::string out;
    process::RunOptions opts;
    opts.on_output = [&out](process::Stream s, std::string_view d) {
      if (s == process::Stream::kStdout) out.append(d);
    };
    // After this insert, args[2] is the first word the caller passed, which is what the failure
    // message below shows.
    args.insert(args.begin(), {"-C", repo()});
    auto r = process::Run(ctx_, process::Spec{.program = "git", .args = args}, opts);
    // Covers both git failing to start and git exiting with an error.
    EXPECT_TRUE(r && r->status.Success()) << "git " << args[2];
    // Trimming drops git's trailing newline, so a commit hash can be compared for equality.
    return std::string(TrimSpace(out));
  }

  // A project whose tools run in the calling process, read-only, bound to the mock.
  void addProject(const std::string& name, const std::function<void(db::Project&)>& edit) {
    db::Project p;
    p.Name = name;
    // A name with a slash is a child project. Its fields stay empty here so that it inherits from
    // its parent, and only what edit sets differs: "bench/rw" sets nothing but Purpose.
    if (name.find('/') == std::string::npos) {
      p.Base = repo();
      p.Host = "caller";
      p.Purpose = "research";
      p.Model = "main";
    }
    // Runs after the defaults, so a caller can replace any of them, as "elsewhere" does with Base.
    edit(p);
    auto added = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(added) << added.error().message();
  }

  Outcome run(const std::vector<std::string>& args, const std::string& input = "") {
    Outcome r = testing::RunToEnd(KIV_AGENT_PATH, args, home(), dir_.path(), input);
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_NE(r.status, -1) << "killed or still running: " << ::testing::PrintToString(args);
    return r;
  }
  Outcome navbench(std::vector<std::string> args) {
    args.insert(args.begin(), "navbench");
    return run(args);
  }

  std::vector<db::Session> sessions() {
    auto list = db::ListSessions(*db_, ctx_);
    EXPECT_TRUE(list) << list.error().message();
    // On a failed query the result is an empty list, but the EXPECT above has already failed the
    // test, so a caller's check for no sessions cannot pass unnoticed.
    return list ? *list : std::vector<db::Session>{};
  }

  // Doubles as the base of projects meant to have no health configuration, since nothing creates a
  // .kiv directory with one in it.
  std::string home() const { return dir_.Join("home"); }
  std::string repo() const { return dir_.Join("repo"); }

  // The same value is given to the server and typed into the login form; they must match for the
  // verb to get in.
  const std::string kToken = std::string(64, 'n');
  const Context ctx_ = Context::Background();
  kiv::testing::TempDir dir_;
  kiv::testing::HttpStub stub_;
  // Members are destroyed in reverse order of declaration. The server goes first, then the
  // service, then the database, and the directory holding the database file goes after them.
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<agent::Service> svc_;
  std::unique_ptr<rpc::Server> server_;
};

TEST_F(NavbenchVerb, MeasuresAProjectAndAppendsOneLinePerRun) {
  const std::string out = dir_.Join("runs.jsonl");
  // An existing line shows whether the verb appends or overwrites.
  WriteFileText(out, "{\"earlier\":true}\n");
  // -runs 2 overrides the configured single run, so the file should end with 1 earlier line + 2
  // new ones = 3.
  Outcome r = navbench({"-project", "bench", "-out", out, "-tag", "manual", "-runs", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // With -out given, the records go to the file and standard output stays empty.
  EXPECT_EQ(r.out, "");

  const std::string head = git({"rev-parse", "HEAD"});
  auto file = lines(ReadFileText(out));
  ASSERT_EQ(file.size(), 3u) << ReadFileText(out);
  EXPECT_EQ(file[0], "{\"earlier\":true}");  // appended, never truncated
  // Collects IDs across both runs. Two runs of two questions must give 4 distinct values; a
  // session reused for another question would make the set smaller.
  std::set<int64_t> session_ids;
  std::string question_set;
  for (size_t i = 1; i < file.size(); ++i) {
    auto rec = json::Parse(file[i]);
    ASSERT_TRUE(rec) << file[i];
    const json::Value& v = *rec;
    EXPECT_THAT(keysOf(v), ElementsAre("tag", "started", "project", "model", "purpose", "tree", "questions", "scored",
                                       "question_set", "outcomes", "model_resolved", "correct", "missed", "degenerate",
                                       "degenerate_rate", "usage_incomplete", "clean"));
    EXPECT_EQ(v["tag"], "manual");
    EXPECT_THAT(v["started"].get<std::string>(), ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
    EXPECT_EQ(v["project"], "bench");
    EXPECT_EQ(v["model"], "main");
    EXPECT_EQ(v["purpose"], "research");
    EXPECT_EQ(v["tree"], head);
    EXPECT_EQ(v["questions"], 2);
    // The echo is right but did not look: degenerate, yet scored.
    EXPECT_EQ(v["scored"], 2);
    EXPECT_EQ(v["correct"], 1);
    EXPECT_EQ(v["missed"], 0);
    EXPECT_EQ(v["degenerate"], 1);
    // One degenerate answer out of two questions gives 1 / 2 = 0.5. The counts also add up: 1
    // correct + 0 missed + 1 degenerate = 2 scored.
    EXPECT_EQ(v["degenerate_rate"], 0.5);
    EXPECT_EQ(v["usage_incomplete"], 0);
    EXPECT_EQ(v["model_resolved"], (json::Value{{"provider", "mock"}, {"model", "echo"}}));
    question_set = v["question_set"].get<std::string>();
    EXPECT_EQ(question_set.size(), 16u);

    const json::Value& plain = v["outcomes"][0];
    EXPECT_EQ(plain["id"], "plain");
    // ok judges the text of the answer, while outcome also weighs how it was reached. An echo that
    // names the right file and heading is therefore ok and degenerate at once.
    EXPECT_EQ(plain["ok"], true);
    EXPECT_EQ(plain["outcome"], "degenerate");
    EXPECT_EQ(plain["degenerate_kind"], "no-look");
    EXPECT_EQ(plain["error"], "answer given with no tool call: the model did not look");
    EXPECT_EQ(plain["answer"], "[mock] docs/guide.md holds Deploy steps");
    EXPECT_EQ(plain["tool_calls"], 0);
    // The tools key is left out when no tool was called, instead of appearing as an empty list.
    EXPECT_FALSE(plain.contains("tools"));
    EXPECT_EQ(plain["model_calls"], 1);
    EXPECT_GT(plain["input_tokens"].get<int64_t>(), 0);

    const json::Value& grep = v["outcomes"][1];
    // A correct outcome carries neither error nor degenerate_kind, and tools appears because a
    // call was made.
    EXPECT_THAT(keysOf(grep), ElementsAre("id", "ok", "file_ok", "anchor_ok", "tool_calls", "tools", "input_tokens",
                                          "cached_tokens", "output_tokens", "model_calls", "duration_ms",
                                          "session_id", "answer", "outcome"));
    EXPECT_EQ(grep["outcome"], "correct") << grep;
    EXPECT_EQ(grep["tool_calls"], 1);
    EXPECT_EQ(grep["tools"], json::Value::array({"grep"}));
    // One call in which the model asks for grep, and a second that answers from its result.
    EXPECT_EQ(grep["model_calls"], 2);
    EXPECT_THAT(grep["answer"].get<std::string>(), HasSubstr("docs/guide.md"));
    // The clean totals leave out degenerate questions, so the input tokens must equal those of the
    // grep question alone.
    EXPECT_EQ(v["clean"], (json::Value{{"questions", 1},
                                       {"input_tokens", grep["input_tokens"]},
                                       {"tool_calls", 1}}));
    session_ids.insert(plain["session_id"].get<int64_t>());
    session_ids.insert(grep["session_id"].get<int64_t>());
  }
  // A fresh session per question, each one ended, titled after its question.
  auto all = sessions();
  EXPECT_EQ(session_ids.size(), 4u);
  ASSERT_EQ(all.size(), 4u);
  for (const auto& s : all) {
    EXPECT_TRUE(session_ids.count(s.ID)) << s.ID;
    EXPECT_GT(s.EndedAt, 0) << s.ID;
    EXPECT_THAT(s.Title, ::testing::AnyOf("navbench plain", "navbench grep"));
  }
  // The header, then one line per question.
  const std::string err = kiv::testing::WithoutLogLines(r.err);
  EXPECT_THAT(err, StartsWith("navbench bench: 2 questions, question set " + question_set +
                              ", 2 run(s) at 30s per question\n"));
  EXPECT_THAT(err, ::testing::ContainsRegex(
                       "navbench bench plain: DEGENERATE \\(no-look\\): answer given with no tool call: the model did "
                       "not look \\(0 tool calls, 1 model calls, in [0-9]+ / out [0-9]+ tokens\\)\n"));
  EXPECT_THAT(err, ::testing::ContainsRegex(
                       "navbench bench grep: correct \\(1 tool calls, 2 model calls, in [0-9]+ / out [0-9]+ tokens\\)\n"));
  // One header plus 2 runs of 2 questions each makes 5 lines.
  EXPECT_EQ(lines(err).size(), 5u) << err;
}

TEST_F(NavbenchVerb, EveryConfiguredProjectIntoItsOwnStateFile) {
  // A child inherits the base (and so the health configuration) but may write: refused before any
  // session, while the read-only parent is still measured.
  addProject("bench/rw", [](db::Project& p) { p.Purpose = "code"; });
  // Its base holds no health configuration. Without -project such a project is skipped and not
  // counted as failed, which is why the summary below says 1 of 2 and not 1 of 3.
  addProject("elsewhere", [this](db::Project& p) { p.Base = dir_.Join("home"); });
  // Neither level of this path exists yet, so the verb has to create both.
  const std::string state = dir_.Join("state/nightly");
  Outcome r = navbench({"-state-dir", state, "-tag", "scheduled"});
  // One refused project makes the exit status 1, even though the other was measured and its line
  // written.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string err = kiv::testing::WithoutLogLines(r.err);
  EXPECT_THAT(err, ::testing::ContainsRegex("navbench: [0-9]+ of [0-9]+ projects carry no health config, skipping: "
                                            "[^\n]*elsewhere"));
  EXPECT_THAT(err, HasSubstr("kiv-agent: 1 of 2 project(s) failed: bench/rw: its purpose code has write level branch, "
                             "and the benchmark only runs read-only — give the project a purpose with write level "
                             "none\n"));
  auto file = lines(ReadFileText(state + "/bench.jsonl"));
  ASSERT_EQ(file.size(), 1u);
  auto rec = json::Parse(file[0]);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["tag"], "scheduled");
  EXPECT_EQ((*rec)["questions"], 2);
  struct stat st {};
  // A child's slash would put its file in a subdirectory named after the parent, so a missing
  // "bench" directory shows that nothing was written for bench/rw.
  EXPECT_NE(::stat((state + "/bench").c_str(), &st), 0) << "nothing was made for the refused child";
  for (const auto& s : sessions()) EXPECT_GT(s.EndedAt, 0);
  // One configured run of two questions for bench, and none for the refused child.
  EXPECT_EQ(sessions().size(), 2u);
}

TEST_F(NavbenchVerb, RefusalsComeBeforeAnySession) {
  addProject("bare", [this](db::Project& p) {
    p.Base = dir_.Join("home");
    p.Host = "caller";
    p.Purpose = "research";
    p.Model = "main";
  });
  // No alias "nobody" was added, so this project's model cannot be resolved.
  addProject("bench/unbound", [](db::Project& p) { p.Model = "nobody"; });
  // "cut" is a real alias, so the refusal this provokes is about the mismatch with the project's
  // "main" and not about an unknown name.
  WriteFileText(dir_.Join("other-alias.json"), healthConfig("cut"));
  writeQuestions({R"({"id":"moved","question":"q","file":"docs/guide.md","anchor":{"kind":"heading","value":"Gone"}})"},
                 dir_.Join("moved.json"));
  // a.md does not exist either, yet the expected message is about the duplicate id, so that check
  // has to come before anchors are looked up.
  writeQuestions({R"({"id":"dup","question":"q","file":"a.md","anchor":{"kind":"text","value":"x"}})",
                  R"({"id":"dup","question":"q","file":"a.md","anchor":{"kind":"text","value":"x"}})"},
                 dir_.Join("dup.json"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-project", "nope"},
       "kiv-agent: project nope is not configured on this server (navbench runs a project that is already "
       "configured; it does not configure one)\n"},
      {{"-project", "bench", "-health-config", dir_.Join("other-alias.json")},
       "kiv-agent: 1 of 1 project(s) failed: bench: the health config names alias cut but the project resolves main "
       "— the config and the project must name the same model\n"},
      {{"-project", "bare"},
       "kiv-agent: 1 of 1 project(s) failed: bare: open " + dir_.Join("home") +
           "/.kiv/health/config.json: no such file or directory\n"},
      {{"-project", "bench/unbound"}, "kiv-agent: 1 of 1 project(s) failed: bench/unbound: refusing to run: "},
      {{"-project", "bench", "-questions", dir_.Join("moved.json")},
       "kiv-agent: 1 of 1 project(s) failed: bench: question moved: heading anchor \"Gone\": no heading \"Gone\" in " +
           repo() + "/docs/guide.md\n"},
      {{"-project", "bench", "-questions", dir_.Join("dup.json")},
       "kiv-agent: 1 of 1 project(s) failed: bench: question dup: duplicate id\n"},
  };
  for (const auto& c : cases) {
    Outcome r = navbench(c.args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args) << "\n" << r.err;
    // Compares only the start, which lets the unbound case stop at "refusing to run: " and leave
    // the rest of the message open.
    EXPECT_THAT(kiv::testing::WithoutLogLines(r.err), StartsWith(c.err)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(sessions().empty());
}

TEST_F(NavbenchVerb, UsageRefusalsComeBeforeAnyConnection) {
  // The server goes away: a refusal that reached for it would fail differently.
  server_->Shutdown();
  // TearDown tests server_ for null, so dropping it here is fine.
  server_.reset();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-runs", "-1"}, "kiv-agent: -runs must not be negative\n"},
      {{"-project", "bench", "-out", "a", "-state-dir", "b"}, "kiv-agent: -out and -state-dir are alternatives\n"},
      {{"-questions", "q.json"},
       "kiv-agent: -out, -questions and -health-config override one project; name it with -project\n"},
      {{"-no-such-flag"}, "flag provided but not defined: -no-such-flag\n" + Usage()},
      {{"-per-question", "soon"}, "invalid value \"soon\" for flag -per-question: "},
  };
  for (const auto& c : cases) {
    Outcome r = navbench(c.args);
    // Misuse of the command line exits with 2, whereas a well-formed command that fails exits with
    // 1.
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(c.args) << "\n" << r.err;
    EXPECT_THAT(r.err, StartsWith(c.err)) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
  Outcome help = navbench({"-h"});  // help asked for is no misuse
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, Usage());
  EXPECT_EQ(help.err, "");
  // This command line is valid, so it gets as far as connecting. Its failure confirms that the
  // server is really gone and that the refusals above did not depend on it.
  Outcome down = navbench({"-project", "bench"});
  EXPECT_EQ(down.status, 1);
  EXPECT_THAT(down.err, HasSubstr("kiv-agent: connect: "));
}

// Pulls the one run line a single-question invocation printed on standard output.
json::Value onlyOutcome(const Outcome& r) {
  // These invocations pass neither -out nor -state-dir, so the record is printed on standard
  // output.
  auto out = lines(r.out);
  EXPECT_EQ(out.size(), 1u) << r.out << r.err;
  // EXPECT does not stop the function, so an empty object is returned here before out[0] could be
  // read from an empty list.
  if (out.size() != 1) return json::Value::object();
  auto rec = json::Parse(out[0]);
  EXPECT_TRUE(rec) << out[0];
  if (!rec) return json::Value::object();
  EXPECT_EQ((*rec)["questions"], 1);
  EXPECT_EQ((*rec)["degenerate"], 1);
  EXPECT_EQ((*rec)["degenerate_rate"], 1);
  // The sole question is degenerate, so nothing is left to count as clean and every total is 0.
  EXPECT_EQ((*rec)["clean"], (json::Value{{"questions", 0}, {"input_tokens", 0}, {"tool_calls", 0}}));
  return (*rec)["outcomes"][0];
}

TEST_F(NavbenchVerb, DegenerateKinds) {
  writeQuestions({kGrep}, dir_.Join("grep.json"));
  writeQuestions({kPlain}, dir_.Join("plain.json"));

  // The iteration cap stops the turn after its tool call: the stop note decides.
  addProject("bench/capped", [](db::Project& p) { p.MaxTurnIterations = 1; });
  Outcome capped = navbench({"-project", "bench/capped", "-questions", dir_.Join("grep.json")});
  // A degenerate answer is a measurement and not a failure of the verb, so the exit status stays 0
  // for each kind in this test.
  ASSERT_EQ(capped.status, 0) << capped.err;
  json::Value o = onlyOutcome(capped);
  EXPECT_EQ(o["degenerate_kind"], "iteration-cap") << o;
  EXPECT_THAT(o["error"].get<std::string>(), StartsWith("turn stopped before an answer: "));
  EXPECT_EQ(o["tool_calls"], 1);
  EXPECT_FALSE(o.contains("usage_incomplete"));

  // A session that cannot be made: its workspace needs a tool host that is not there.
  addProject("bench/ghost", [](db::Project& p) {
    p.Host = "ghost";
    p.Strategy = "worktree";
  });
  Outcome ghost = navbench({"-project", "bench/ghost", "-questions", dir_.Join("plain.json")});
  ASSERT_EQ(ghost.status, 0) << ghost.err;
  o = onlyOutcome(ghost);
  // With no session there was no turn, so the answer key is absent, while session_id is still
  // present as 0.
  EXPECT_THAT(keysOf(o), ElementsAre("id", "ok", "file_ok", "anchor_ok", "tool_calls", "input_tokens", "cached_tokens",
                                     "output_tokens", "model_calls", "duration_ms", "session_id", "error", "outcome",
                                     "degenerate_kind"));
  EXPECT_EQ(o["degenerate_kind"], "turn-error");
  EXPECT_THAT(o["error"].get<std::string>(), StartsWith("session create: rpc "));
  EXPECT_EQ(o["session_id"], 0);
  EXPECT_EQ(o["duration_ms"], 0);
  EXPECT_THAT(kiv::testing::WithoutLogLines(ghost.err), HasSubstr("navbench bench/ghost plain: DEGENERATE (turn-error): session create: "));

  // A reply cut at the endpoint's output cap, though it names the right file and heading.
  addProject("bench/cut", [](db::Project& p) { p.Model = "cut"; });
  // The project now resolves to "cut", so it needs a configuration naming that alias; the
  // checkout's own names "main" and would be refused.
  WriteFileText(dir_.Join("cut.json"), healthConfig("cut"));
  // The reply must be queued before the verb runs, because the call blocks until the child has
  // finished. The finish_reason "length" is what marks the text as cut.
  stub_.Enqueue(kiv::testing::StubResponse::Json(
      R"({"model":"cut-model","choices":[{"message":{"role":"assistant","content":"docs/guide.md Deploy steps"},)"
      R"("finish_reason":"length"}],"usage":{"prompt_tokens":12,"completion_tokens":5}})"));
  Outcome cut = navbench(
      {"-project", "bench/cut", "-health-config", dir_.Join("cut.json"), "-questions", dir_.Join("plain.json")});
  ASSERT_EQ(cut.status, 0) << cut.err;
  o = onlyOutcome(cut);
  // This reply made no tool call either, so the output cap takes precedence over no-look when the
  // kind is chosen.
  EXPECT_EQ(o["degenerate_kind"], "output-cap") << o;
  EXPECT_EQ(o["error"], "the endpoint cut the reply at its output cap (finish reason length)");
  // Unlike the no-look echo, a cut reply is not ok even though its text names the right file and
  // heading.
  EXPECT_EQ(o["ok"], false);
  EXPECT_EQ(o["model_calls"], 1);

  // A budget already spent: the question times out, its turn is cancelled and its session ended.
  Outcome late = navbench({"-project", "bench", "-questions", dir_.Join("plain.json"), "-per-question", "-1s"});
  ASSERT_EQ(late.status, 0) << late.err;
  o = onlyOutcome(late);
  EXPECT_EQ(o["degenerate_kind"], "timeout");
  EXPECT_EQ(o["error"], "no answer within -1s (turn cancelled)");
  // The turn was cancelled midway, so its token counts may be partial and the record says so. The
  // capped turn above ended by itself and lacks this key.
  EXPECT_EQ(o["usage_incomplete"], true);
  EXPECT_THAT(kiv::testing::WithoutLogLines(late.err), HasSubstr("1 run(s) at -1s per question\n"));

  for (const auto& s : sessions()) EXPECT_GT(s.EndedAt, 0) << s.ID << " " << s.Title;
  // The capped, cut and late runs made one session each: 3.
  EXPECT_EQ(sessions().size(), 3u);  // the ghost's never existed
}

}  // namespace
}  // namespace kiv::navbench
