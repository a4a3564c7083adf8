/*
 * Checks what is read from /proc about processes and their groups, the opening of
 * pseudo-terminals, and the translation between signal names and numbers. Parsing is tested on
 * stat lines built by StatLine; the rest runs against the live kernel, with real children started
 * through Child, which makes each one the leader of its own group so that GroupProcs can be asked
 * for its pid. What comes over pipes and terminals is collected by ReadUntil under a time limit,
 * so a failing test ends instead of hanging.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "jobs/proc_linux.h"
#include "jobs/pty_linux.h"
#include "jobs/signal.h"
#include "testing/temp_dir.h"

// Passed to posix_spawnp, so children get this process's environment. POSIX leaves the declaration
// to the program.
extern char** environ;

namespace kiv::jobs {
namespace {

using kiv::testing::TempDir;

// A child the test started: killed and reaped by pid on every way out of the test.
class Child {
 public:
  // With both descriptors given, stdio is applied first and stdout_fd then replaces descriptor 1.
  struct Options {
    bool new_session = false;  // else a new process group
    int stdio = -1;            // descriptor for the child's 0, 1 and 2
    int stdout_fd = -1;        // descriptor for the child's 1
  };

  Child(const std::vector<std::string>& argv, const Options& o) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    if (o.new_session) {
      // A session leader also leads a new process group, so with either choice the group's number
      // is the child's pid.
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    } else {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      // 0 asks for a group numbered like the child's own pid.
      posix_spawnattr_setpgroup(&attr, 0);
    }
    if (o.stdio >= 0) {
      // The copies made by dup2 don't carry close-on-exec, so descriptors opened with it still
      // reach the child as 0, 1 and 2, while the originals close at the exec.
      for (int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&fa, o.stdio, fd);
    }
    if (o.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, o.stdout_fd, 1);
    std::vector<char*> args;
    // The call wants char* but doesn't write to the strings. The pointers borrow from argv, which
    // outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Looks the program up in PATH and returns the error number instead of setting errno.
    int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
  }
  ~Child() {
    // Without the check a failed spawn would pass -1 to kill, which signals every process this
    // user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // The wait blocks until the child is gone, so the kill has to come first; some children here
      // would sleep for 100 seconds.
      Reap();
    }
  }
  // Two copies would kill and reap the same pid, and by the second time the number could belong to
  // another process.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Reap() {
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may be given out again, so the destructor must not signal it.
    pid_ = -1;
  }
  // Waits until the child has exited, leaving it unreaped: a zombie.
  void AwaitZombie() {
    siginfo_t info;
    // WNOWAIT leaves the exit status in place, so the destructor's waitpid still finds the child.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }

 private:
  pid_t pid_ = -1;
};

// Reads fd until pred holds for what was read, or 5 s pass.
std::string ReadUntil(int fd, const std::function<bool(const std::string&)>& pred) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The condition is tested before the first wait, so one that already holds doesn't block. The
  // result is whatever arrived, even after a timeout, and the caller has to check it.
  while (!pred(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides whether to
    // go on.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file and a read error both end the loop with what has been read so far.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A stat line: pid (comm) and fields 3 to 52, with the given values in place.
std::string StatLine(int pid, const std::string& comm, const std::string& state, const std::string& ppid,
                     const std::string& pgrp, const std::string& start, const std::string& rss, int fields = 50) {
  // Index 0 is field 3, the first one after the name; fields that aren't set stay "0".
  std::vector<std::string> f(static_cast<size_t>(fields), "0");
  auto set = [&](int field, const std::string& v) {
    // Values past the last field are dropped. With 22 fields the last is field 24, the resident
    // size; with 21 that value has no place, which gives the row that is one field short.
    if (field - 3 < fields) f[static_cast<size_t>(field - 3)] = v;
  };
  set(3, state);
  set(4, ppid);
  set(5, pgrp);
  set(22, start);
  set(24, rss);
  std::string out = std::to_string(pid) + " (" + comm + ")";
  for (const auto& v : f) out += " " + v;
  return out + "\n";
}

TEST(ProcStatTest, ParseCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // empty: parses
    std::string comm;
    char state = 0;
    int ppid = 0, pgrp = 0;
    // Covers the full unsigned 64-bit range: one row uses 18446744073709551615, the largest value,
    // and -1 is refused.
    uint64_t start = 0;
    int64_t rss = 0;
  };
  // The name ends at the last closing parenthesis, so "a) R 9 (b)" survives whole. In the row
  // without an opening one, substr(4) cuts "0 ()" off a built line and "5 odd)" takes its place;
  // all text before the parenthesis, the 5 included, is then the name.
  const std::vector<Case> cases = {
      {"plain", StatLine(5, "sleep", "S", "1", "5", "123456", "250"), "", "sleep", 'S', 1, 5, 123456, 250},
      {"name holding \") \" and parentheses", StatLine(5, "a) R 9 (b)", "Z", "2", "7", "18446744073709551615", "0"),
       "", "a) R 9 (b)", 'Z', 2, 7, 18446744073709551615u, 0},
      {"name without an opening parenthesis", "5 odd)" + StatLine(0, "", "T", "3", "4", "9", "1").substr(4), "",
       "5 odd", 'T', 3, 4, 9, 1},
      {"exactly 22 fields after the name", StatLine(5, "x", "R", "1", "1", "7", "8", 22), "", "x", 'R', 1, 1, 7, 8},
      {"no closing parenthesis", "5 (sleep S 1 5", "/proc/5/stat: no comm field"},
      {"21 fields after the name", StatLine(5, "x", "R", "1", "1", "7", "8", 21),
       "/proc/5/stat: 21 fields, want at least 22"},
      {"state of two letters", StatLine(5, "x", "RS", "1", "1", "7", "8"), "/proc/5/stat: state \"RS\""},
      {"parent not a number", StatLine(5, "x", "R", "x", "1", "7", "8"),
       "/proc/5/stat: field 4: \"x\" is not a decimal number"},
      {"group out of range", StatLine(5, "x", "R", "1", "99999999999", "7", "8"),
       "/proc/5/stat: field 5: number \"99999999999\" is out of range"},
      {"negative start time", StatLine(5, "x", "R", "1", "1", "-1", "8"),
       "/proc/5/stat: starttime: \"-1\" is not a decimal number"},
      {"rss not a number", StatLine(5, "x", "R", "1", "1", "7", "abc"), "/proc/5/stat: rss: \"abc\" is not a decimal number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ParseProcStat(5, c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->pid, 5);
    EXPECT_EQ(st->comm, c.comm);
    EXPECT_EQ(st->state, c.state);
    EXPECT_EQ(st->ppid, c.ppid);
    EXPECT_EQ(st->pgrp, c.pgrp);
    EXPECT_EQ(st->start, c.start);
    EXPECT_EQ(st->rss, c.rss);
  }
}

TEST(ProcTest, ThisProcess) {
  auto st = ReadProcStat(::getpid());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->ppid, ::getppid());
  EXPECT_EQ(st->pgrp, ::getpgrp());
  // The process is running while it reads its own entry, so no other state can show.
  EXPECT_EQ(st->state, 'R');
  EXPECT_GT(st->start, 0u);
  EXPECT_GT(st->rss, 0);
  EXPECT_EQ(ProcStart(::getpid()), st->start);
  ProcLiveness live = ProcLive(::getpid());
  EXPECT_TRUE(live.alive);
  EXPECT_EQ(live.start, st->start);
  auto up = UptimeSeconds();
  ASSERT_TRUE(up);
  EXPECT_GT(*up, 0.0);
  // Expects the test binary to have jobs_test in its command line; a renamed target would fail
  // here.
  EXPECT_NE(ProcCmdline(::getpid(), "x").find("jobs_test"), std::string::npos);
}

TEST(ProcTest, ANameHoldingAParenthesisAndABlank) {
  TempDir dir;
  const std::string link = dir.Join("a) R 1 (b");
  // The kernel names a process after the file it was started by, here the link and not its target.
  // The nine characters fit within the 15 a name may have.
  ASSERT_EQ(::symlink("/bin/sleep", link.c_str()), 0);
  Child child({link, "100"}, {});
  ASSERT_GT(child.pid(), 0);
  auto st = ReadProcStat(child.pid());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->comm, "a) R 1 (b");
  EXPECT_TRUE(st->state == 'S' || st->state == 'R') << st->state;
  EXPECT_EQ(st->ppid, ::getpid());
  EXPECT_EQ(st->pgrp, child.pid());

  // The kernel folds a new process's resident pages into the counter it reports lazily, so
  // right after the exec the size may still read 0 for a moment.
  auto procs = GroupProcs(child.pid());
  // Waits at most 400 times 5 ms, about 2 seconds. An error or an unexpected number of processes
  // ends the loop early and is left to the assertions below.
  for (int i = 0; i < 400 && procs && procs->size() == 1 && (*procs)[0].rss_bytes == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    procs = GroupProcs(child.pid());
  }
  ASSERT_TRUE(procs) << procs.error().message();
  ASSERT_EQ(procs->size(), 1u);
  const Proc& p = (*procs)[0];
  EXPECT_EQ(p.pid, child.pid());
  EXPECT_EQ(p.ppid, ::getpid());
  EXPECT_EQ(p.argv, link + " 100");
  EXPECT_GT(p.rss_bytes, 0);
  EXPECT_GE(p.elapsed_ms, 0);
  // A wide upper bound that still catches a wrong unit or a wrong starting point, such as the time
  // since boot on a host that has been up for more than a minute.
  EXPECT_LT(p.elapsed_ms, 60000);
  // stat gives the resident size in pages, so the value in bytes must be a multiple of the page
  // size.
  EXPECT_EQ(p.rss_bytes % ::sysconf(_SC_PAGESIZE), 0);
}

TEST(ProcTest, AGroupOfTwoLowestPidFirst) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::optional<Child> leader;
  // The shell starts one sleep in the background, prints its pid and then becomes the second sleep
  // itself. The exec keeps the leader's pid, so the group has exactly two members and the
  // background one still has the leader as parent.
  leader.emplace(std::vector<std::string>{"sh", "-c", "sleep 100 & echo $!; exec sleep 100"},
                 Child::Options{.stdout_fd = fds[1]});
  ::close(fds[1]);
  ASSERT_GT(leader->pid(), 0);
  // Reads up to the newline and not to end of file, which wouldn't come: both sleeps hold the
  // pipe's write end as their stdout.
  std::string line = ReadUntil(fds[0], [](const std::string& s) { return s.find('\n') != std::string::npos; });
  ::close(fds[0]);
  const int bg = std::atoi(line.c_str());
  // atoi gives 0 when nothing arrived, and kill with 0 would hit the test's own group.
  ASSERT_GT(bg, 0);
  // Child ends the leader alone, so the background sleep needs its own kill. Declared after
  // leader, this runs first, while the leader is still the parent and has not reaped the sleep, so
  // the pid can't have passed to another process.
  struct KillBg {
    int pid;
    ~KillBg() { ::kill(pid, SIGKILL); }
  } kill_bg{bg};

  auto procs = GroupProcs(leader->pid());
  ASSERT_TRUE(procs) << procs.error().message();
  ASSERT_EQ(procs->size(), 2u);
  std::set<int> pids{(*procs)[0].pid, (*procs)[1].pid};
  EXPECT_EQ(pids, (std::set<int>{leader->pid(), bg}));
  // Pids can wrap around, so the test doesn't assume that the leader has the lower one; it
  // requires the order and nothing more.
  EXPECT_LT((*procs)[0].pid, (*procs)[1].pid);
  for (const auto& p : *procs) EXPECT_EQ(p.ppid, p.pid == bg ? leader->pid() : ::getpid());

  // A group without members is an empty list, not an error.
  auto none = GroupProcs(1 << 30);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ProcTest, AZombieIsListedWithStateZAndItsBracketedName) {
  Child child({"true"}, {});
  ASSERT_GT(child.pid(), 0);
  // Until the child has exited it could still be listed as running, with its command line intact.
  child.AwaitZombie();
  auto procs = GroupProcs(child.pid());
  ASSERT_TRUE(procs) << procs.error().message();
  ASSERT_EQ(procs->size(), 1u);
  EXPECT_EQ((*procs)[0].pid, child.pid());
  EXPECT_EQ((*procs)[0].state, "Z");
  // A zombie's command line reads as empty, so the name from stat is shown in brackets instead.
  EXPECT_EQ((*procs)[0].argv, "[true]");
  EXPECT_EQ(json::Encode((*procs)[0].ToJSON()).rfind("{\"pid\":" + std::to_string(child.pid()) + ",\"ppid\":", 0), 0u);
  ProcLiveness live = ProcLive(child.pid());
  EXPECT_FALSE(live.alive);
  // Not alive, yet the start time is still there; for a pid that is gone altogether it is 0, as
  // AVanishedPid checks. The two cases can be told apart by it.
  EXPECT_GT(live.start, 0u);
  EXPECT_EQ(ProcCmdline(child.pid(), "true"), "[true]");
}

TEST(ProcTest, AVanishedPid) {
  const int pid = 1 << 30;  // above any pid the kernel hands out
  auto st = ReadProcStat(pid);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open /proc/1073741824/stat: No such file or directory");
  EXPECT_TRUE(IsNotExist(st.error()));
  ProcLiveness live = ProcLive(pid);
  EXPECT_FALSE(live.alive);
  EXPECT_EQ(live.start, 0u);
  EXPECT_EQ(ProcStart(pid), 0u);
  // Without a process to ask, the name passed in is the one put in brackets.
  EXPECT_EQ(ProcCmdline(pid, "gone"), "[gone]");
}

TEST(ProcJSONTest, KeysInOrder) {
  // Filled in by position, so reordering the members of Proc breaks this line or mixes up the
  // values.
  Proc p{12, 1, "sleep 5", "S", 4096, 1500};
  EXPECT_EQ(json::Encode(p.ToJSON()),
            R"({"pid":12,"ppid":1,"argv":"sleep 5","state":"S","rss_bytes":4096,"elapsed_ms":1500})");
}

TEST(PtyTest, APairCarriesBytesBothWays) {
  auto pair = OpenPTY();
  ASSERT_TRUE(pair) << pair.error().message();
  // Close-on-exec on both ends keeps children from inheriting the terminal by accident; Child
  // passes the slave on explicitly.
  EXPECT_TRUE(::fcntl(pair->master.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pair->slave.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::isatty(pair->slave.get()));

  // The terminal hands input over line by line, so without the newline the slave would have
  // nothing to read.
  ASSERT_EQ(::write(pair->master.get(), "ping\n", 5), 5);
  EXPECT_EQ(ReadUntil(pair->slave.get(), [](const std::string& s) { return s.find('\n') != std::string::npos; }),
            "ping\n");
  ASSERT_EQ(::write(pair->slave.get(), "pong\n", 5), 5);
  // The master also receives the echo of "ping", so the reply is searched for and not compared
  // whole. The terminal turns the newline written by the slave into a carriage return and a
  // newline.
  std::string out = ReadUntil(pair->master.get(),
                              [](const std::string& s) { return s.find("pong\r\n") != std::string::npos; });
  EXPECT_NE(out.find("pong\r\n"), std::string::npos) << out;
}

TEST(PtyTest, AChildOnTheSlave) {
  auto pair = OpenPTY();
  ASSERT_TRUE(pair) << pair.error().message();
  Child child({"cat"}, {.new_session = true, .stdio = pair->slave.get()});
  ASSERT_GT(child.pid(), 0);
  // The child has its own copies by now. With this one closed, the master's read ends if cat dies,
  // instead of waiting out the time limit.
  pair->slave.Reset();
  ASSERT_EQ(::write(pair->master.get(), "hello\n", 6), 6);
  // The terminal echoes the line, then cat writes it back.
  auto count = [](const std::string& s) {
    size_t n = 0;
    for (size_t p = s.find("hello\r\n"); p != std::string::npos; p = s.find("hello\r\n", p + 1)) ++n;
    return n;
  };
  std::string out = ReadUntil(pair->master.get(), [&](const std::string& s) { return count(s) >= 2; });
  // One copy means that either the echo or cat's output is missing.
  EXPECT_EQ(count(out), 2u) << out;
}

TEST(SignalTest, ParseCases) {
  const std::string names =
      "SIGALRM, SIGCONT, SIGHUP, SIGINT, SIGKILL, SIGPIPE, SIGQUIT, SIGSTOP, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH";
  struct Case {
    std::string in;
    int want;  // 0: refused
  };
  // Blanks around the name and its case don't matter, but the SIG prefix is required and numbers
  // are refused. SIGSEGV is a real signal and still refused, since it isn't among the names listed
  // above.
  const std::vector<Case> cases = {
      {" sigusr1 ", 10}, {"SIGTERM", 15}, {"sigkill", 9}, {"\tSigWinch\n", 28}, {"SIGHUP", 1},
      {"SIGINT", 2},     {"SIGQUIT", 3},  {"SIGUSR2", 12}, {"SIGPIPE", 13},       {"SIGALRM", 14},
      {"SIGCONT", 18},   {"SIGSTOP", 19}, {"KILL", 0},     {"9", 0},              {"SIGRTMIN", 0},
      {"SIGSEGV", 0},    {"", 0},         {"SIG KILL", 0},
  };
  for (const auto& c : cases) {
    auto r = ParseSignal(c.in);
    if (c.want != 0) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
      continue;
    }
    ASSERT_FALSE(r) << c.in;
  }
  auto kill = ParseSignal("KILL");
  ASSERT_FALSE(kill);
  EXPECT_EQ(kill.error().message(), "jobs: \"KILL\" is not a signal this host sends (it sends " + names + ")");
  auto blank = ParseSignal(" kill\n");
  ASSERT_FALSE(blank);
  // The message quotes the input as it was given, neither trimmed nor capitalized, with the
  // newline escaped.
  EXPECT_EQ(blank.error().message(), "jobs: \" kill\\n\" is not a signal this host sends (it sends " + names + ")");
}

TEST(SignalTest, NamesAndNumbers) {
  EXPECT_EQ(SignalNames(), (std::vector<std::string>{"SIGALRM", "SIGCONT", "SIGHUP", "SIGINT", "SIGKILL", "SIGPIPE",
                                                     "SIGQUIT", "SIGSTOP", "SIGTERM", "SIGUSR1", "SIGUSR2",
                                                     "SIGWINCH"}));
  for (const auto& n : SignalNames()) {
    auto sig = ParseSignal(n);
    ASSERT_TRUE(sig);
    // Every listed name must survive the trip to its number and back.
    EXPECT_EQ(SignalName(*sig), n);
  }
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
  // Naming reaches further than parsing: ParseSignal refuses SIGSEGV, but a process may still die
  // of it and need a name for it.
  EXPECT_EQ(SignalName(SIGSEGV), "SIGSEGV");  // named as the table names its own
  // A number without a name falls back to the number itself.
  EXPECT_EQ(SignalName(34), "signal 34");
}

}  // namespace
}  // namespace kiv::jobs
