/*
 * Drives the shell, git and system-info tools with real processes in a temporary directory, and
 * checks lineWriter, which passes text on in whole lines. A call enters through Executor::Run with
 * JSON arguments; its text comes back as one result and, if a callback is given, in pieces as
 * well. An error stands for a call that could not be carried out, while a command that ran and
 * failed is a result with an exit code. Some tests change the process's signal handling or
 * environment, which commands inherit, so the order of those changes and the calls matters.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"
#include "toolhost/core/internal.h"
#include "toolhost/scoped_env.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Pieces = std::vector<std::pair<std::string, std::string>>;

// Text after the last newline is held back until its line is complete. "ab" yields no call; the
// next write completes "abc\n", sends "de\n" and holds "f", which the following write ends. A line
// begun in an earlier write goes out in a call of its own, ahead of the lines that came whole.
TEST(LineWriterTest, PassesWholeLinesAndTheRestOnFlush) {
  std::vector<std::string> got;
  lineWriter w([&](std::string_view t) { got.emplace_back(t); });
  w.Write("ab");
  w.Write("c\nde\nf");
  w.Write("\n\ng");
  EXPECT_EQ(got, (std::vector<std::string>{"abc\n", "de\n", "f\n", "\n"}));
  w.Flush();
  EXPECT_EQ(got.back(), "g");
  w.Flush();
  EXPECT_EQ(got.size(), 5u);

  // Whole lines that come together go on together.
  got.clear();
  w.Write("one\ntwo\nthr");
  w.Write("ee\nfour\nfive\n");
  EXPECT_EQ(got, (std::vector<std::string>{"one\ntwo\n", "three\n", "four\nfive\n"}));

  // An endless line is passed on in bounded pieces.
  got.clear();
  w.Write(std::string(lineWriter::kMaxLine * 2 + 10, 'x'));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), lineWriter::kMaxLine);
  w.Flush();
  EXPECT_EQ(got.back(), std::string(10, 'x'));
}

// Millions of short lines cost a call per kMaxLine bytes, not per line; no call carries more than
// kMaxLine; every call ends a line unless its line is longer than that; nothing is lost or reordered.
TEST(LineWriterTest, ManyShortLinesGoInFewBoundedCalls) {
  std::string text;
  for (int i = 0; i < 1'000'000; ++i) text += std::to_string(i) + "\n";
  // The L line is longer than kMaxLine and has to be cut; the M line with its newline is exactly
  // kMaxLine bytes, the longest line that still fits one call.
  text += std::string(lineWriter::kMaxLine * 3 + 7, 'L') + "\n" + std::string(lineWriter::kMaxLine - 1, 'M') + "\n";
  text += "the end without a break";
  std::string joined;
  size_t calls = 0;
  bool bounded = true, ends_lines = true;
  lineWriter w([&](std::string_view t) {
    ++calls;
    joined.append(t);
    bounded = bounded && !t.empty() && t.size() <= lineWriter::kMaxLine;
    ends_lines = ends_lines && (t.back() == '\n' || t.size() == lineWriter::kMaxLine || joined.size() == text.size());
  });
  // In reads of the sizes a pipe gives, from a few bytes to 256 KiB.
  size_t at = 0, step = 3;
  // step runs 3, 21, 147, 1029, 7203, 50421, 352947 and back to 3, so the writes end at shifting
  // places within lines.
  while (at < text.size()) {
    const size_t n = std::min(step, text.size() - at);
    w.Write(std::string_view(text).substr(at, n));
    at += n;
    step = step >= (256u << 10) ? 3 : step * 7;
  }
  w.Flush();
  EXPECT_TRUE(joined == text) << "the text passed on differs from what was written";
  EXPECT_TRUE(bounded) << "a call carried nothing or more than kMaxLine";
  EXPECT_TRUE(ends_lines) << "a call cut a short line";
  EXPECT_LT(calls, 2 * text.size() / lineWriter::kMaxLine + 2000) << "one call per line";
}

class CommandTest : public ::testing::Test {
 protected:
  kiv::Result<Result> Run(std::string_view tool, std::string_view args, Pieces* pieces = nullptr,
                          const Context& ctx = Context::Background()) {
    OutputFunc cb;
    if (pieces) {
      cb = [pieces](std::string_view s, std::string_view t) { pieces->emplace_back(s, t); };
    }
    return ex_.Run(ctx, dir_.path(), tool, args, cb);
  }
  // args is pasted into a JSON string as it is, so quotes or backslashes in it must come already
  // escaped. A failed ASSERT in a helper leaves only the helper: the calling test goes on.
  void Git(const std::string& args) {
    auto r = Run("shell", R"({"cmd":"git -c init.defaultBranch=main )" + args + R"("})");
    ASSERT_TRUE(r && r->ExitCode == 0) << (r ? r->Output : r.error().message());
  }

  testing::TempDir dir_;
  Executor ex_;
};

TEST_F(CommandTest, ShellCombinesStreamsInTheOrderRead) {
  auto r = Run("shell", R"({"cmd":"printf a; printf b >&2"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "a\nb");  // a stream switch after an unfinished line breaks it

  Pieces pieces;
  auto i = Run("shell", R"({"cmd":"echo out; echo err >&2; echo out2"})", &pieces);
  ASSERT_TRUE(i);
  std::string joined;
  std::map<std::string, std::string> by_stream;  // lines read together come in one piece
  for (auto& [stream, text] : pieces) {
    EXPECT_EQ(text.back(), '\n');
    joined += text;
    by_stream[stream] += text;
  }
  // Order is fixed within each stream only, since err may be read before or after out2; the joined
  // text is compared with the result instead.
  EXPECT_EQ(by_stream, (std::map<std::string, std::string>{{"stdout", "out\nout2\n"}, {"stderr", "err\n"}}));
  EXPECT_EQ(i->Output + "\n", joined);  // the result is the callback's text in the same order

  auto blank = Run("shell", R"({"cmd":"echo '  '; echo >&2"})");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Output, "");
}

TEST_F(CommandTest, ShellExitStatusAndArguments) {
  auto three = Run("shell", R"({"cmd":"exit 3"})");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->ExitCode, 3);
  EXPECT_EQ(three->Output, "");
  // $$ is the shell itself, so it dies by a signal and has no exit status of its own; -1 stands
  // for that.
  auto killed = Run("shell", R"({"cmd":"kill -9 $$"})");
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->ExitCode, -1);

  struct Bad {
    const char* args;
    const char* want;
  };
  const Bad bad[] = {
      {R"({"cmd":""})", "shell: cmd is empty"},
      {R"({})", "shell: cmd is empty"},
      {R"({"cmd":5})", "shell args: argument \"cmd\" must be a string, got number"},
      {R"(["ls"])", "shell args: arguments must be a JSON object"},
  };
  for (const auto& b : bad) {
    auto r = Run("shell", b.args);
    ASSERT_FALSE(r) << b.args;
    EXPECT_EQ(r.error().message(), b.want);
  }
  auto unparsable = Run("shell", R"({"cmd":)");
  ASSERT_FALSE(unparsable);
  EXPECT_THAT(unparsable.error().message(), StartsWith("shell args: "));

  auto missing = ex_.Run(Context::Background(), dir_.Join("gone"), "shell", R"({"cmd":"true"})");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("chdir " + dir_.Join("gone")));
}

TEST_F(CommandTest, AnIgnoredSigpipeOfTheHostIsNotHandedOn) {
  struct sigaction ign {}, old {};
  // An ignored signal stays ignored across fork and exec. If that were handed on, yes would get a
  // write error and print it instead of being ended quietly by SIGPIPE.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  auto r = Run("shell", R"({"cmd":"yes | head -c 10"})");
  // Restored before the checks, since a failed ASSERT leaves the test at once and would leave the
  // signal ignored for later tests.
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "y\ny\ny\ny\ny");  // no "yes: standard output: Broken pipe"
  EXPECT_EQ(r->ExitCode, 0);
}

TEST_F(CommandTest, ShellReadsNullInputAndRunsInTheWorkingDirectory) {
  auto r = Run("shell", R"({"cmd":"cat; pwd"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, dir_.path());
}

TEST_F(CommandTest, ABackgroundChildDoesNotHoldTheCall) {
  auto start = std::chrono::steady_clock::now();
  // sleep inherits the output pipe and keeps it open after the shell has exited, so end of file
  // does not come. The call waits pipeGrace for it and then returns, far short of the 100 seconds.
  auto r = Run("shell", R"({"cmd":"sleep 100 & echo $!"})");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_GE(took, pipeGrace);
  EXPECT_LT(took, pipeGrace + 3s);
  // The output ends with the pid, after the masked-status warning ("echo" follows "&").
  EXPECT_THAT(r->Output, StartsWith("Warning:"));
  pid_t bg = std::stoi(r->Output.substr(r->Output.rfind('\n') + 1));
  // Signal 0 only asks whether the process exists. The test then has to end it, or the sleep would
  // outlive the test.
  EXPECT_EQ(kill(bg, 0), 0);  // a command that ended on its own leaves its descendants alone
  kill(bg, SIGKILL);
}

TEST_F(CommandTest, OutputIsCapped) {
  Command c;
  c.spec = {
      .program = "sh", .args = {"-c", "yes | head -c 200000; echo last line"}, .dir = dir_.path()};
  std::string streamed;
  auto r = runStreaming(
      Context::Background(), c, [&](std::string_view, std::string_view t) { streamed.append(t); },
      8192);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ExitCode, 0);
  // The marker line is within the bound, so a bound on the way (the server's, which is the same)
  // never cuts the end again.
  EXPECT_LE(r->Output.size(), 8192u);
  EXPECT_THAT(r->Output, StartsWith("y\ny\n"));
  EXPECT_THAT(r->Output,
              HasSubstr("bytes of output dropped here: the command printed more than the "
                        "8 KiB a result keeps"));
  EXPECT_THAT(r->Output, ::testing::EndsWith("y\nlast line"));
  EXPECT_LT(streamed.size(), 8192u + 200);
  EXPECT_THAT(streamed, HasSubstr("[output past 8 KiB is not streamed; the result keeps its end]"));

  // The dropped count and what is kept add up to what the command printed.
  size_t marker = r->Output.find("[… ");
  ASSERT_NE(marker, std::string::npos);
  // find counts bytes and … takes three in UTF-8, so marker + 4 is the space before the number,
  // which stoul skips.
  size_t dropped = std::stoul(r->Output.substr(marker + 4));
  size_t end = r->Output.find("…]\n", marker);
  ASSERT_NE(end, std::string::npos);
  // marker is also the length of the kept head. "…]\n" is 3 + 1 + 1 = 5 bytes, so the kept tail
  // starts at end + 5.
  size_t kept = marker + (r->Output.size() - (end + 5));
  EXPECT_EQ(kept + dropped, 200000u + 9);  // "last line\n" less the trimmed final newline
}

TEST_F(CommandTest, GitRunsWithStringOrArrayArguments) {
  Git("init -q .");
  auto as_string = Run("git", R"({"args":"rev-parse --is-inside-work-tree"})");
  ASSERT_TRUE(as_string) << as_string.error().message();
  EXPECT_EQ(as_string->Output, "true");

  // The id is git's hash of the blob "hello\n"; a lost or added newline on the way to git's input
  // would change it.
  auto hashed = Run("git", R"({"args":["hash-object","--stdin"],"stdin":"hello\n"})");
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->Output, "ce013625030ba8dba906f756967f9e9ca394464a");

  // -q keeps git silent, so the exit code is the whole output; when git prints something, the code
  // follows on a line of its own.
  auto failed = Run("git", R"({"args":["rev-parse","--verify","-q","no-such-ref"]})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->ExitCode, 1);
  EXPECT_EQ(failed->Output, "exit code 1");

  auto with_output = Run("git", R"({"args":["no-such-subcommand"]})");
  ASSERT_TRUE(with_output);
  EXPECT_NE(with_output->ExitCode, 0);
  EXPECT_THAT(with_output->Output,
              ::testing::EndsWith(fmt::format("\nexit code {}", with_output->ExitCode)));

  auto none = Run("git", R"({"args":null})");
  ASSERT_TRUE(none);
  EXPECT_THAT(none->Output, HasSubstr("usage: git"));
}

TEST_F(CommandTest, GitArgumentErrors) {
  auto number = Run("git", R"({"args": 42})");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(),
            "git args: expected an array of strings or a single command-line string, got 42");
  auto mixed = Run("git", R"({"args":["log",1]})");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(
      mixed.error().message(),
      "git args: expected an array of strings or a single command-line string, got [\"log\",1]");
  // The quoted arguments are cut at 200 characters: the six of {"k":" and 194 of the 300 x.
  auto long_raw = gitArgs("{\"k\":\"" + std::string(300, 'x') + "\"}");
  ASSERT_FALSE(long_raw);
  EXPECT_THAT(long_raw.error().message(), ::testing::EndsWith(std::string(194, 'x') + "…"));
  auto stdin_kind = Run("git", R"({"args":["status"],"stdin":1})");
  ASSERT_FALSE(stdin_kind);
  EXPECT_EQ(stdin_kind.error().message(),
            "git args: argument \"stdin\" must be a string, got number");
}

TEST(NormalizeGitArgsTest, RepairsBareCommandLines) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Plain words are repaired by splitting them at spaces. Quotes rule that out, since '%h %s'
  // would fall into two arguments; an open bracket, an empty value and another key are also
  // returned unchanged.
  const Case cases[] = {
      {R"({"args": status --short})", R"({"args":["status","--short"]})"},
      {R"(  {"args":log   -3 }  )", R"({"args":["log","-3"]})"},
      {R"({"args": "status"})", R"({"args": "status"})"},  // valid JSON stays as it is
      {R"({"args": log --format='%h %s'})", R"({"args": log --format='%h %s'})"},
      {R"({"args": [log})", R"({"args": [log})"},
      {R"({"args": })", R"({"args": })"},
      {R"({"argv": log})", R"({"argv": log})"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeGitArgs(c.in), c.want) << c.in;
}

TEST_F(CommandTest, SystemInfoReportsTheHost) {
  auto r = Run("system-info", "");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Output, StartsWith("OS: linux/"));
  EXPECT_THAT(r->Output, HasSubstr("\nkernel: Linux "));
  EXPECT_THAT(r->Output, HasSubstr("\n\ninstalled tools:\n  git"));
  EXPECT_NE(r->Output.back(), '\n');

  // Without uname on the search path the kernel line is left out.
  ASSERT_EQ(symlink(process::LookPath("git")->c_str(), dir_.Join("git").c_str()), 0);
  // git was looked up before PATH is narrowed to dir_, where the link is the one program to be
  // found.
  ScopedEnv env;
  env.Set("PATH", dir_.path());
  auto bare = Run("system-info", "{}");
  ASSERT_TRUE(bare);
  EXPECT_THAT(bare->Output,
              ::testing::MatchesRegex("OS: linux/[a-z0-9]+\n\ninstalled tools:\n  git"));
}

TEST_F(CommandTest, CommandsOfASessionGetItsEnvironment) {
  ScopedEnv env;
  env.Set("XDG_RUNTIME_DIR", dir_.Join("run"));
  env.Set("KIV_TEST_HOST_ONLY", "host");
  // Three ranks meet here: TMPDIR=/x must lose to the session's scratch directory,
  // KIV_TEST_HOST_ONLY must win over the host's value, and FOO is simply added.
  Context ctx = WithProjectEnv(WithSessionID(Context::Background(), 7),
                               {"TMPDIR=/x", "FOO=bar", "KIV_TEST_HOST_ONLY=project"});
  auto r = Run(
      "shell",
      R"({"cmd":"echo $TMPDIR $TMP $TEMP $KIV_SESSION_ID $FOO $KIV_TEST_HOST_ONLY; stat -c %a $TMPDIR"})",
      nullptr, ctx);
  ASSERT_TRUE(r) << r.error().message();
  // The directory is named for session 7 under XDG_RUNTIME_DIR. The test itself never makes run,
  // so the call has to create the path, with the last part open to its owner alone (700).
  std::string scratch = dir_.Join("run") + "/kiv-agent/tmp/s7";
  EXPECT_EQ(r->Output, scratch + " " + scratch + " " + scratch + " 7 bar project\n700");

  // A project PATH replaces the host's (sh itself is still found on the host's).
  auto path = Run("shell", R"({"cmd":"echo $PATH"})", nullptr,
                  WithProjectEnv(WithSessionID(Context::Background(), 7), {"PATH=/opt/bin"}));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->Output, "/opt/bin");

  // Without a session neither scratch nor project entries apply.
  auto bare =
      Run("shell", R"({"cmd":"echo ${KIV_SESSION_ID:-none} ${FOO:-none} $KIV_TEST_HOST_ONLY"})",
          nullptr, WithProjectEnv(Context::Background(), {"FOO=bar"}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Output, "none none host");

  // A scratch root that cannot be used stops the command before it runs.
  ScopedEnv broken;
  // close(-1) fails, so this one check also catches a failed creat. With a regular file as the
  // runtime directory nothing can be made beneath it, and echo must not run.
  ASSERT_EQ(close(creat(dir_.Join("file").c_str(), 0600)), 0);
  broken.Set("XDG_RUNTIME_DIR", dir_.Join("file"));
  auto refused =
      Run("shell", R"({"cmd":"echo ran"})", nullptr, WithSessionID(Context::Background(), 8));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session scratch: host state directory " +
                                           dir_.Join("file") + "/kiv-agent/tmp: not a directory");
}

}  // namespace
}  // namespace kiv::toolhost
