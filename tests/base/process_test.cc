#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace kiv::process {
namespace {

using namespace std::chrono_literals;

struct Collected {
  std::string out, err, both;
};

Result<RunOutcome> RunSh(const Context& ctx, const std::string& script, Collected& c,
                         RunOptions opts = {}) {
  opts.on_output = [&c](Stream s, std::string_view b) {
    (s == Stream::kStdout ? c.out : c.err).append(b);
    c.both.append(b);
  };
  Spec spec{.program = "sh", .args = {"-c", script}};
  return process::Run(ctx, spec, opts);
}

// A process that is gone or a zombie no longer runs.
bool Running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(ProcessTest, RunsAndReportsStatusAndBothStreams) {
  Collected c;
  auto r = RunSh(Context::Background(), "echo out; echo err >&2; exit 3", c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(c.out, "out\n");
  EXPECT_EQ(c.err, "err\n");
  EXPECT_EQ(r->status.Code(), 3);
  EXPECT_FALSE(r->killed);

  Collected k;
  auto sig = RunSh(Context::Background(), "kill -TERM $$", k);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->status.signaled);
  EXPECT_EQ(sig->status.signal, SIGTERM);
  EXPECT_EQ(sig->status.Code(), -1);
}

TEST(ProcessTest, StartFailuresAreErrors) {
  testing::TempDir dir;
  auto missing_prog = process::Run(Context::Background(), {.program = "no-such-program-kiv"});
  ASSERT_FALSE(missing_prog);
  EXPECT_EQ(missing_prog.error().message(),
            "start no-such-program-kiv: executable file not found in PATH");

  auto missing_dir = process::Run(
      Context::Background(), {.program = "sh", .args = {"-c", "true"}, .dir = dir.Join("nope")});
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().message(),
            "start sh: chdir " + dir.Join("nope") + ": no such file or directory");

  std::string with_nul = "touch " + dir.Join("cut");
  with_nul += std::string(1, '\0') + "-and-more";
  auto nul = process::Run(Context::Background(), {.program = "sh", .args = {"-c", with_nul}});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(),
            "start sh: an argument, the directory or an environment entry holds a NUL byte");
  EXPECT_NE(access(dir.Join("cut").c_str(), F_OK), 0);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto ended = process::Run(ctx, {.program = "sh", .args = {"-c", "touch " + dir.Join("ran")}});
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), Canceled));
  EXPECT_NE(access(dir.Join("ran").c_str(), F_OK), 0);
}

TEST(ProcessTest, ChildStartsClean) {
  // A descriptor of this process without close-on-exec, an ignored SIGPIPE and a blocked signal
  // must not reach the child.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  struct sigaction old_pipe {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  Collected c;
  std::string script =
      "if [ -e /proc/self/fd/" + std::to_string(leaked) +
      " ]; then echo leaked; fi; "
      // The standard signals only: glibc's posix_spawn leaves its two internal real-time
      // signals (32, 33) ignored, and every glibc program resets them itself.
      "sed -n -E 's/^(SigBlk|SigIgn):[[:space:]]*([0-9a-f]+)$/\\2/p' /proc/self/status; "
      "pgid=$(cut -d' ' -f5 /proc/$$/stat); [ \"$pgid\" = \"$$\" ] && echo own-group; "
      "yes | head -c 10 >/dev/null";
  auto r = RunSh(Context::Background(), script, c);

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  close(leaked);

  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.Code(), 0);
  // Masks of signals 1 to 31 (bit n-1 for signal n).
  std::istringstream lines(c.out);
  std::string blk, ignored, group;
  std::getline(lines, blk);
  std::getline(lines, ignored);
  std::getline(lines, group);
  EXPECT_EQ(std::stoull(blk, nullptr, 16) & 0x7fffffffu, 0u) << blk;
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffu, 0u) << ignored;
  EXPECT_EQ(group, "own-group");
  EXPECT_EQ(c.err, "");  // no "yes: standard output: Broken pipe"
}

TEST(ProcessTest, FeedsInputAndSurvivesAChildThatDoesNotRead) {
  std::string big(1 << 20, 'x');
  Collected c;
  RunOptions opts;
  opts.input = big;
  auto r = RunSh(Context::Background(), "wc -c", c, opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::stoul(c.out), big.size());

  // The child exits without reading: the write fails quietly, with no SIGPIPE here.
  Collected d;
  auto q = RunSh(Context::Background(), "exit 0", d, opts);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status.Code(), 0);
}

TEST(ProcessTest, DeadlineKillsTheWholeGroup) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  Collected c;
  auto start = std::chrono::steady_clock::now();
  auto r = RunSh(ctx, "sleep 30 & echo $!; sleep 30", c, {.pipe_grace = 2s});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->killed);
  EXPECT_EQ(r->status.Code(), -1);
  EXPECT_LT(took, 5s);
  pid_t bg = std::stoi(c.out);
  // The background sleep was in the group and got the kill too (it may linger as a zombie).
  for (int i = 0; i < 200 && Running(bg); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(Running(bg));
}

TEST(ProcessTest, PipesHeldByADescendantCloseAfterTheGrace) {
  Collected c;
  auto start = std::chrono::steady_clock::now();
  auto r = RunSh(Context::Background(), "sleep 30 & echo $!", c, {.pipe_grace = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  pid_t bg = std::stoi(c.out);
  EXPECT_TRUE(r->pipes_forced_closed);
  EXPECT_FALSE(r->killed);
  EXPECT_EQ(r->status.Code(), 0);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  // A command that ended on its own is never killed: its descendant still runs.
  EXPECT_TRUE(Running(bg));
  kill(bg, SIGKILL);
}

TEST(ProcessTest, LookPathAndErrnoText) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  EXPECT_FALSE(LookPath("no-such-program-kiv"));
  EXPECT_FALSE(LookPath(""));
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  Error e = OsError("open x", EACCES);
  EXPECT_EQ(e.message(), "open x: permission denied");
  ASSERT_NE(As<Errno>(e), nullptr);
  EXPECT_EQ(As<Errno>(e)->value, EACCES);
}

}  // namespace
}  // namespace kiv::process

namespace kiv::process {
namespace {

// A start that must apply a Landlock ruleset (the vfork path) and cannot move its report pipe
// above the child's descriptors fails, and leaves neither end of that pipe open. Run in a child
// process, whose descriptor limit is lowered to just what the pipe takes.
TEST(ProcessStart, AFailedMoveOfTheReportPipeClosesBothEnds) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    struct rlimit lim {5, 5};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(2);
    Spec spec{.program = "/bin/true", .group = Group::kOwnSession, .landlock = 0};
    auto started = Start(spec, Stdio{.terminal = "/dev/null"});
    if (started) ::_exit(3);
    // The pipe took 3 and 4; neither may stay open.
    for (int fd = 3; fd < 5; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) ::_exit(10 + fd);
    }
    ::_exit(0);
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "3: the start succeeded; 13/14: that descriptor was left open";
}

}  // namespace
}  // namespace kiv::process
