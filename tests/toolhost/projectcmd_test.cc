/*
 * Runs the `project-command` and `question` tools through an Executor and compares what comes back
 * with exact texts. A command that ran, even one that failed or was killed by a signal, comes back
 * as a Result with a verdict line, any output shown and a closing revision line; bad arguments and
 * an expired deadline come back as errors instead. The command tests work in a fresh one-commit
 * repository whose state the expected revision line is computed from. The question tests need no
 * repository and put a lambda in the executor's `Ask` hook to play the user.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "toolhost/git_fixture.h"
#include "toolhost/core/internal.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ProjectCommandTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    dir_ = tmp_.Join("repo");
    Sh(tmp_.path(), "git init -q -b main repo && cd repo && echo a > a && git add a && "
                    "git commit -qm one");
  }
  // The outer `kiv::Result` holds a value or an error; the inner `Result` is the tool's own output
  // and exit code. A test therefore checks `r` for a refusal and `r->ExitCode` for a failed
  // command.
  kiv::Result<Result> Run(const std::string& args, const Context& ctx = Context::Background()) {
    return ex_.Run(ctx, dir_, "project-command", args);
  }
  // Asks git for the hash at each call but takes the branch and cleanliness as given, so it is
  // right only while `main` is checked out with nothing changed.
  std::string Note() {
    return "revision: main " + Trim(Sh(dir_, "git rev-parse --short HEAD")) + " (clean)";
  }

  Executor ex_;
  std::string dir_;
};

TEST_F(ProjectCommandTest, PassingCommandAnswersTheVerdictAndTheRevisionOnly) {
  // Both streams are filled, 5000 lines and one on stderr, to show that neither reaches the reply
  // when the exit code is 0.
  auto r = Run(R"({"cmd":"seq 1 5000 && echo noise >&2","which":"test"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "test: ok (exit 0)\n" + Note());
  EXPECT_EQ(r->ExitCode, 0);
  // Without `which` the verdict is labelled `command`.
  r = Run(R"({"cmd":"true"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "command: ok (exit 0)\n" + Note());
}

TEST_F(ProjectCommandTest, FailingCommandShowsTheHeadOfItsOutput) {
  struct Case {
    std::string max_lines;  // JSON member text, empty for none
    int shown;
  };
  // A missing, zero or negative `max_lines` gives 40 lines. 100 equals the length of the output,
  // the edge at which nothing is left over.
  for (const Case& c : {Case{"", 40}, Case{R"(,"max_lines":5)", 5}, Case{R"(,"max_lines":0)", 40},
                        Case{R"(,"max_lines":-3)", 40}, Case{R"(,"max_lines":100)", 100}}) {
    SCOPED_TRACE(c.max_lines);
    // The object is left open so that the case can add its member before the closing brace.
    auto r = Run(R"({"cmd":"seq 1 100; exit 2","which":"lint")" + c.max_lines + "}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ExitCode, 2);
    // The revision comes last, after the output it describes.
    std::string want = "lint: FAIL (exit 2)\n";
    for (int i = 1; i <= c.shown; ++i) want += std::to_string(i) + "\n";
    // With 5 lines shown the trailer reads "…95 more line(s)"; with all 100 shown there is none.
    if (c.shown < 100) want += "…" + std::to_string(100 - c.shown) + " more line(s)\n";
    want += Note();
    EXPECT_EQ(r->Output, want);
  }
}

TEST_F(ProjectCommandTest, SignalEndsWithExitMinusOne) {
  // `$$` is the shell's own process id, so the shell kills itself and leaves no exit status; what
  // it had printed is still shown.
  auto r = Run(R"({"cmd":"echo before; kill -9 $$","which":"build"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_EQ(r->Output, "build: FAIL (exit -1)\nbefore\n" + Note());
}

TEST_F(ProjectCommandTest, RefusalsAndArgumentErrors) {
  struct Case {
    std::string args;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"which":"test"})", "project-command: cmd is empty"},
           {R"({"cmd":""})", "project-command: cmd is empty"},
           {R"({"cmd":7})", "project-command args: "},
           {R"("just text")", "project-command args: "},
           {R"({"cmd":"true","max_lines":"x"})", "project-command args: "},
       }) {
    SCOPED_TRACE(c.args);
    auto r = Run(c.args);
    ASSERT_FALSE(r);
    // Only the beginning is compared, as the parse errors go on with details after "args: ".
    EXPECT_THAT(r.error().message(), StartsWith(c.error));
  }
}

TEST_F(ProjectCommandTest, MaskedExitStatusIsWarnedAbout) {
  // The shell exits with the status of the last command, `echo`, so the failure of `false` is
  // lost. The verdict stays ok and the warning goes before it.
  auto r = Run(R"({"cmd":"false; echo done","which":"test"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Output, StartsWith("Warning: "));
  EXPECT_THAT(r->Output, HasSubstr("\ntest: ok (exit 0)\n"));
}

TEST_F(ProjectCommandTest, DeadlineGivesTheLimitError) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto r = Run(R"({"cmd":"sleep 30","which":"test"})", ctx);
  ASSERT_FALSE(r);
  // The text names the tool's fixed limit even though the caller's 200 ms deadline is what ended
  // the run.
  EXPECT_EQ(r.error().message(), "project-command: killed after the 5 min tool limit");
}

TEST_F(ProjectCommandTest, RevisionNotes) {
  EXPECT_EQ(projectRevisionNote(Context::Background(), dir_), Note());
  Sh(dir_, "git checkout -q --detach && echo b >> a");
  EXPECT_EQ(projectRevisionNote(Context::Background(), dir_),
            "revision: (detached) " + Trim(Sh(dir_, "git rev-parse --short HEAD")) + " (dirty)");
  Sh(tmp_.path(), "git init -q -b main fresh && mkdir plain");
  EXPECT_EQ(projectRevisionNote(Context::Background(), tmp_.Join("fresh")),
            "revision: none (no commit yet)");
  EXPECT_EQ(projectRevisionNote(Context::Background(), tmp_.Join("plain")),
            "revision: none (not a git checkout)");
  // The note reads without taking the index lock, so a held lock changes nothing.
  Sh(dir_, "git checkout -q main -- a && git checkout -q main && touch .git/index.lock");
  EXPECT_EQ(projectRevisionNote(Context::Background(), dir_), Note());
  // `plain` is an empty directory, so no git is found there. This comes last because `Sh` and
  // `Note` need git on the PATH too.
  env_.Set("PATH", tmp_.Join("plain"));
  EXPECT_EQ(projectRevisionNote(Context::Background(), tmp_.Join("plain")),
            "revision: none (git is not installed)");
}

class QuestionTest : public ::testing::Test {
 protected:
  kiv::Result<Result> Ask(const std::string& args) {
    return ex_.Run(Context::Background(), "/", "question", args);
  }
  Executor ex_;
};

TEST_F(QuestionTest, HeadlessHostHasNobodyToAsk) {
  auto r = Ask(R"({"prompt":"go on?"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "question: no interactive user on this tool host (attach an interactive client)");
}

TEST_F(QuestionTest, TheHookGetsTheQuestionAndItsAnswerIsTheOutput) {
  struct Asked {
    std::string prompt;
    std::vector<std::string> options;
    bool allow_custom;
  };
  std::vector<Asked> asked;
  // The hook records its arguments before answering, so `asked` also shows whether it was called
  // at all.
  ex_.Ask = [&](const Context&, const std::string& prompt, const std::vector<std::string>& options,
                bool allow_custom) -> kiv::Result<std::string> {
    asked.push_back({prompt, options, allow_custom});
    if (prompt == "fail") return Fail(Error("question dismissed by the user"));
    return "answer to " + prompt;
  };
  auto r = Ask(R"({"prompt":"free"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "answer to free");
  EXPECT_EQ(r->ExitCode, 0);
  r = Ask(R"({"prompt":"pick","options":["a","b"],"allow_custom":false})");
  ASSERT_TRUE(r);
  ASSERT_EQ(asked.size(), 2u);
  // The first question left `allow_custom` out, which means true.
  EXPECT_TRUE(asked[0].allow_custom);
  EXPECT_THAT(asked[1].options, ElementsAre("a", "b"));
  EXPECT_FALSE(asked[1].allow_custom);

  r = Ask(R"({"prompt":"fail"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "question dismissed by the user");

  // Refusals come before the hook is asked.
  asked.clear();
  for (auto [args, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"prompt":"x","allow_custom":false})",
            "question: no options and allow_custom is false — nothing to answer with"},
           {R"({"options":["a"]})", "question: prompt is empty"},
           {R"({"prompt":"x","options":"a"})", "question args: "},
           {R"([1])", "question args: "},
       }) {
    r = Ask(args);
    ASSERT_FALSE(r) << args;
    EXPECT_THAT(r.error().message(), StartsWith(error));
  }
  // Still empty after the clear above, so none of the refused calls reached the hook.
  EXPECT_TRUE(asked.empty());
}

TEST_F(QuestionTest, NobodyAnsweringEndsAtTheLimit) {
  ex_.Ask = [](const Context& ctx, const std::string&, const std::vector<std::string>&,
               bool) -> kiv::Result<std::string> {
    // The sleep is cut short when the context expires after 100 ms. The hook passes that error on,
    // and the executor answers with its own limit message in its place.
    auto st = ctx.Sleep(30s);
    if (!st) return Fail(st.error());
    return "too late";
  };
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  auto r = ex_.Run(ctx, "/", "question", R"({"prompt":"anyone?"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "question: killed after the 10 min tool limit");
}

}  // namespace
}  // namespace kiv::toolhost
