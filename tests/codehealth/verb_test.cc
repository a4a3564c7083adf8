// `kiv-agent codehealth` from the shell on a real committed checkout.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "codehealth/codehealth.h"
#include "codehealth/fixture.h"

namespace kiv::codehealth {
namespace {

// Status starts at -1, which no test here expects, so a program that could not be run fails the
// comparison instead of passing as 0.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Gives each test a fresh checkout with a single commit. SetUp writes the config, the baseline,
// the metrics and two text files before committing, so the tree is clean when a test begins, and a
// later edit counts as uncommitted until the test commits it.
class Verb : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = tmp_.Join("repo");
    std::filesystem::create_directories(repo_ + "/.kiv/health");
    // The metric command prints metrics.json, so a test sets the measured numbers by rewriting
    // that file.
    WriteFile(repo_ + "/.kiv/health/config.json",
              R"({"questions":".kiv/health/questions.json","alias":"nav","per_question":"15m","runs_per_night":1,)"
              R"("baseline":".kiv/health/baseline.json","metrics":[{"command":["sh","-c","cat metrics.json"]}]})");
    WriteFile(repo_ + "/.kiv/health/baseline.json", GoodBaseline().dump());
    WriteFile(repo_ + "/metrics.json", R"({"funcs > 80 lines": 10, "docs/index.md bytes": 2000})");
    WriteFile(repo_ + "/a.txt", "a");
    WriteFile(repo_ + "/b.txt", "b");
    Sh("git init -q -b main && git add . && git commit -qm first");
  }
  // ASSERT_EQ returns from this helper alone: when a command fails in a test body, the failure is
  // recorded and the body carries on.
  void Sh(const std::string& cmd) {
    auto r = Exec("/bin/sh", {"-c", cmd});
    ASSERT_EQ(r.status, 0) << cmd << ": " << r.err;
  }
  Ran Exec(const std::string& program, const std::vector<std::string>& args) {
    Ran ran;
    process::RunOptions opts;
    opts.on_output = [&](process::Stream s, std::string_view b) {
      (s == process::Stream::kStdout ? ran.out : ran.err).append(b);
    };
    // The temp bin directory comes first on PATH, so a program put there wins over an installed
    // one. HOME and the two GIT_CONFIG settings keep the machine's own git configuration out,
    // which is why author and committer are named here: git needs an identity to commit.
    std::vector<std::string> env = {"PATH=" + tmp_.Join("bin") + ":/usr/bin:/bin", "HOME=" + tmp_.path(), "GIT_AUTHOR_NAME=T",
                                    "GIT_AUTHOR_EMAIL=t@example.invalid", "GIT_COMMITTER_NAME=T",
                                    "GIT_COMMITTER_EMAIL=t@example.invalid", "GIT_CONFIG_NOSYSTEM=1",
                                    "GIT_CONFIG_GLOBAL=/dev/null"};
    auto r = process::Run(Context::Background(), {.program = program, .args = args, .dir = repo_, .env = env}, opts);
    if (r) ran.status = r->status.Code();
    return ran;
  }
  Ran Agent(std::vector<std::string> args) {
    args.insert(args.begin(), "codehealth");
    return Exec(KIV_AGENT_PATH, args);
  }
  testing::TempDir tmp_;
  std::string repo_;
};

TEST_F(Verb, PrintsTheComparisonOfACleanTree) {
  // The named runs file does not exist, and that is no error: the report still comes, with the
  // trigger marked as not evaluable.
  Ran r = Agent({"-runs", tmp_.Join("missing.jsonl")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("## Code health against the baseline\n\nBaseline: `0123456` (taken 2026-01-05T10:00:00Z)."))
      << r.out;
  EXPECT_NE(r.out.find("| funcs > 80 lines | 10 | 10 | 1.00× | not over |\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n**Benchmark trigger: not evaluable yet.**\n\nNo cleanup round is due.\n"), std::string::npos);
  EXPECT_EQ(r.out.find("uncommitted"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("same question set.*\n\n")) << r.out;
}

TEST_F(Verb, DirtyTreeNote) {
  WriteFile(repo_ + "/a.txt", "changed");
  WriteFile(repo_ + "/b.txt", "changed");
  Ran r = Agent({});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(
      "\n*The numbers are the working tree as it stands — 2 uncommitted path(s), not a clean commit.*\n\n"))
      << r.out;
}

TEST_F(Verb, ErrorLinesAndExits) {
  // Misused flags exit with 2; a run that fails on its inputs exits with 1.
  Ran r = Agent({"-issue", "-3"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kiv-agent: codehealth: -issue must be a non-negative issue number\n");
  r = Agent({"-h"});  // help asked for is no misuse
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, CodeHealthUsage());
  EXPECT_EQ(r.err, "");
  r = Agent({"-bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "flag provided but not defined: -bogus\n" + CodeHealthUsage());
  r = Agent({"-checkout", tmp_.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiv-agent: codehealth: " + tmp_.path() +
                       " carries no health config — a project declares itself measured by committing one\n");
  // Unlike a missing runs file, a directory in its place is a read error.
  r = Agent({"-runs", tmp_.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("kiv-agent: codehealth: " + tmp_.path() + ": read " + tmp_.path())) << r.err;
  // A relative checkout names the same files for git.
  r = Exec("/bin/sh", {"-c", "cd .. && exec " + std::string(KIV_AGENT_PATH) + " codehealth -checkout repo"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A baseline never committed.
  Sh("rm -rf .git && git init -q -b main && git add . ':!.kiv/health/baseline.json' && git commit -qm again");
  // The pathspec kept baseline.json out of the commit but it still lies in the working tree, so
  // the failure comes from the search for its commit.
  r = Agent({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiv-agent: codehealth: " + repo_ + ": the baseline's commit: git named none\n");
}

TEST_F(Verb, DueFiringPostsAndOpensTheRound) {
  // A fake gh first on PATH: answers run by run from fake/out.N and logs each argument vector,
  // and the body a write gives it on standard input.
  std::string fake = tmp_.Join("fake");
  std::filesystem::create_directories(fake);
  std::filesystem::create_directories(tmp_.Join("bin"));
  // Every run is a new process, so the run number is kept in fake/count. A run without an out.N
  // prints nothing and still exits with 0.
  WriteFile(tmp_.Join("bin/gh"), "#!/bin/sh\nd='" + fake + "'\nn=0; [ -f \"$d/count\" ] && read n < \"$d/count\"; "
                                 "n=$((n+1)); echo $n > \"$d/count\"\necho \"$*\" >> \"$d/log\"\n"
                                 "case \" $* \" in *' --input - '*) cat >> \"$d/log\"; echo >> \"$d/log\";; esac\n"
                                 "[ -f \"$d/out.$n\" ] && cat \"$d/out.$n\"\nexit 0\n");
  Sh("chmod +x " + tmp_.Join("bin/gh") + " && git remote add origin https://github.com/o/r.git");
  // The answers are tied to the order of the gh runs: one more call before the last would shift
  // them. The fourth supplies the 21 expected in the closing line of the output.
  WriteFile(fake + "/out.1", R"({"id":1,"body":"x"})");
  WriteFile(fake + "/out.2", "[]");
  WriteFile(fake + "/out.3", "[]");
  WriteFile(fake + "/out.4", R"({"number":21,"title":"Code health cleanup round"})");
  // The count goes from 10, level with the baseline, to 20, twice the baseline, which makes a
  // round due.
  WriteFile(repo_ + "/metrics.json", R"({"funcs > 80 lines": 20, "docs/index.md bytes": 2000})");
  Sh("git commit -qam due");
  Ran r = Agent({"-issue", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\ncleanup issue: opened #21\n")) << r.out;
  std::string log = ReadFile(fake + "/log");
  EXPECT_NE(log.find("/issues/5/comments"), std::string::npos) << log;
  EXPECT_NE(log.find("Baseline: .kiv/health/baseline.json at "), std::string::npos) << log;
  EXPECT_NE(log.find("code-health-cleanup"), std::string::npos) << log;
}

}  // namespace
}  // namespace kiv::codehealth
