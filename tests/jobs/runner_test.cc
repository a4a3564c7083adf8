#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/process.h"
#include "jobs/job.h"
#include "jobs/jobs.h"
#include "jobs/keeper.h"
#include "jobs/proc_linux.h"
#include "jobs/spool.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"
#include "testing/threads.h"

namespace kiv::jobs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using kiv::testing::TempDir;
using namespace std::chrono_literals;

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every event the runner reported, with waits on them.
class Events {
 public:
  void Add(const Event& e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
  }
  std::vector<Event> All() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::optional<Event> Wait(const std::function<bool(const Event&)>& pred, std::chrono::milliseconds d = 15s) {
    std::unique_lock lock(mu_);
    std::optional<Event> found;
    cv_.wait_for(lock, d, [&] {
      for (const auto& e : events_) {
        if (pred(e)) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int Count(const std::function<bool(const Event&)>& pred) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), pred));
  }
  // The count once it has reached n, or as it stands after d.
  int WaitCount(const std::function<bool(const Event&)>& pred, int n, std::chrono::milliseconds d = 15s) {
    std::unique_lock lock(mu_);
    auto count = [&] { return static_cast<int>(std::count_if(events_.begin(), events_.end(), pred)); };
    cv_.wait_for(lock, d, [&] { return count() >= n; });
    return count();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Every test runs twice: with jobs as the runner's own children, and under a keeper (this
// package's test helper in that role), as the tool host starts them.
class RunnerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { root_ = tmp_.Join("spool"); }

  RunnerOptions Fast() {
    RunnerOptions o;
    if (GetParam()) o.keeper = {KIV_RUNNER_HELPER, "keep"};
    o.loop_period = 10ms;
    o.watch_period = 20ms;
    o.drain_grace = 300ms;
    o.kill_poll = 5ms;
    o.adopted_kill_poll = 5ms;
    o.after_sigkill = 3000ms;
    o.finalize_wait = 3000ms;
    o.default_grace = 3000ms;
    o.close_grace = 500ms;
    o.on_tick = [this] {
      {
        std::lock_guard lock(tick_mu_);
        ++ticks_;
      }
      tick_cv_.notify_all();
    };
    return o;
  }

  std::unique_ptr<Runner> Make(RunnerOptions o, const std::string& host = "testhost") {
    auto r = Runner::New(host, root_, log_, std::move(o));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    if (!r) return nullptr;
    (*r)->OnEvent([this](const Event& e) { events_.Add(e); });
    return std::move(*r);
  }
  std::unique_ptr<Runner> Make() { return Make(Fast()); }

  Spec PipeSpec(int64_t id, std::vector<std::string> argv) {
    Spec s;
    s.id = id;
    s.argv = std::move(argv);
    s.cwd = tmp_.path();
    s.mode = "pipe";
    s.want_stdout = true;
    s.want_stderr = true;
    s.host = "testhost";
    return s;
  }
  Spec Sh(int64_t id, const std::string& script) { return PipeSpec(id, {"sh", "-c", script}); }

  Event WaitExit(int64_t id) {
    auto e = events_.Wait([id](const Event& e) { return e.kind == "exit" && e.job_id == id; });
    EXPECT_TRUE(e.has_value()) << "no exit event for job " << id;
    return e.value_or(Event{});
  }

  // Waits until n more loop ticks have run than when called.
  void WaitTicks(int n) {
    std::unique_lock lock(tick_mu_);
    const int target = ticks_ + n;
    ASSERT_TRUE(tick_cv_.wait_for(lock, 10s, [&] { return ticks_ >= target; }));
  }

  // Polls a stream until its text holds want.
  std::string ReadUntil(Runner& r, int64_t id, const std::string& stream, const std::string& want) {
    std::string data;
    for (int i = 0; i < 1000; ++i) {
      auto w = r.Read(id, stream, 0, 0);
      if (w) data = w->data;
      if (data.find(want) != std::string::npos) break;
      std::this_thread::sleep_for(5ms);
    }
    return data;
  }

  TempDir tmp_;
  std::string root_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::shared_ptr<Logger> log_ = std::make_shared<Logger>(sink_, Logger::Format::kStructured, LogLevel::kDebug);
  Events events_;
  std::mutex tick_mu_;
  std::condition_variable tick_cv_;
  int ticks_ = 0;
};

// ---- creation and start ----

TEST_P(RunnerTest, NewRefusesMissingHostOrRootBeforeTouchingTheDisk) {
  auto a = Runner::New("", root_, log_, Fast());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "jobs: a runner needs its host name: it names the metas it may adopt");
  auto b = Runner::New("h", "", log_, Fast());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "jobs: a runner needs a spool root");
  EXPECT_FALSE(Exists(root_));

  auto c = Make();
  ASSERT_TRUE(c);
  struct stat st;
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(c->List().empty());
  EXPECT_EQ(c->Host(), "testhost");
  EXPECT_EQ(c->Root(), root_);
}

TEST_P(RunnerTest, RefusedStartsLeaveNoDirectory) {
  auto r = Make();
  ASSERT_TRUE(r);
  std::ofstream(tmp_.Join("plainfile")) << "x";
  struct Case {
    std::function<void(Spec&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](Spec& s) { s.id = 0; }, "jobs: job id 0 is not a job (the id names the spool directory)"},
      {[](Spec& s) { s.argv.clear(); }, "jobs: argv is empty: a job needs a program to run"},
      {[](Spec& s) { s.argv = {""}; }, "jobs: argv is empty: a job needs a program to run"},
      {[](Spec& s) { s.mode = ""; }, "jobs: no mode: say pipe or pty"},
      {[](Spec& s) { s.mode = "PIPE"; }, "jobs: mode \"PIPE\" is not pipe or pty"},
      {[](Spec& s) { s.cwd = ""; }, "jobs: no cwd: a job runs in a directory"},
      {[this](Spec& s) { s.cwd = tmp_.Join("plainfile"); },
       "jobs: cwd " + tmp_.Join("plainfile") + " is not a directory"},
      {[](Spec& s) { s.mode = "pty", s.want_stdout = false; },
       "jobs: a pty job's streams cannot be off: the terminal is the stream"},
      {[](Spec& s) { s.argv = {"kiv-no-such-program-here"}; },
       "jobs: start kiv-no-such-program-here: executable file not found in PATH"},
      {[this](Spec& s) { s.argv = {"./missing-tool"}, s.cwd = tmp_.path(); }, "jobs: start ./missing-tool: "},
  };
  for (const auto& c : cases) {
    Spec s = Sh(7, "true");
    s.notify = true;
    c.edit(s);
    auto st = r->Start(s);
    ASSERT_FALSE(st) << c.want;
    EXPECT_THAT(st.error().message(), StartsWith(c.want));
    EXPECT_FALSE(Exists(root_ + "/7")) << c.want;
    EXPECT_FALSE(r->Status(7)) << c.want;
  }
  EXPECT_EQ(r->Status(7).error().message(), "job 7 is not on this host");
}

TEST_P(RunnerTest, AnExistingDirectoryRefusesTheId) {
  auto r = Make();
  ASSERT_TRUE(r);
  ASSERT_EQ(::mkdir((root_ + "/3").c_str(), 0700), 0);
  std::ofstream(root_ + "/3/keep") << "mine";
  std::ofstream(root_ + "/4") << "a file";
  auto a = r->Start(Sh(3, "true"));
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), ErrSpoolExists));
  EXPECT_EQ(a.error().message(), "spool directory already exists: " + root_ + "/3 (remove it to reuse the id)");
  EXPECT_EQ(ReadFile(root_ + "/3/keep"), "mine");
  auto b = r->Start(Sh(4, "true"));
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), ErrSpoolExists));
  EXPECT_EQ(ReadFile(root_ + "/4"), "a file");
}

TEST_P(RunnerTest, OverlappingStartsOfOneIdCannotBothGoOn) {
  auto r = Make();
  ASSERT_TRUE(r);
  std::atomic<int> ok{0}, exists{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      auto st = r->Start(Sh(9, "sleep 0.2"));
      if (st) ++ok;
      if (!st && Is(st.error(), ErrSpoolExists)) ++exists;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(exists.load(), 7);
  WaitExit(9);
}

TEST_P(RunnerTest, StartWritesMetaAndStatus) {
  auto r = Make();
  ASSERT_TRUE(r);
  // The job runs until the test lets it go: a kept job that has already ended when its start is
  // recorded has no start time left to read.
  const std::string go = tmp_.Join("go");
  Spec s = Sh(5, "while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo out; echo err >&2");
  s.heartbeat_ms = 5000;
  auto st = r->Start(s);
  ASSERT_TRUE(st) << st.error().message();
  std::ofstream(go) << "";
  EXPECT_EQ(st->state, "running");
  EXPECT_GT(st->pid, 0);
  EXPECT_EQ(st->pid, st->pgid);
  EXPECT_GT(st->started_at, 0);
  EXPECT_EQ(st->spool, root_ + "/5");
  EXPECT_EQ(st->mode, "pipe");
  Event e = WaitExit(5);
  EXPECT_EQ(e.state, "exited");
  EXPECT_EQ(e.tail, "out\n");
  EXPECT_EQ(e.tail_stream, "stdout");
  EXPECT_EQ(e.bytes, 8);

  auto m = ReadMeta(root_ + "/5");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->spec, s);
  EXPECT_EQ(m->state, "exited");
  EXPECT_EQ(m->pid, st->pid);
  EXPECT_EQ(m->owner_pid, ::getpid());
  EXPECT_EQ(m->owner_start, ProcStart(::getpid()));
  EXPECT_NE(m->pid_start, 0u);
  EXPECT_EQ(m->bytes, 8);
  EXPECT_EQ(r->Read(5, "stderr", 0, 0)->data, "err\n");
  auto status = r->Status(5);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ended_at, m->ended_at);
  EXPECT_EQ(json::Encode(status->ToJSON()),
            fmt::format(R"({{"id":5,"state":"exited","pid":{},"pgid":{},"started_at":{},"ended_at":{},)"
                        R"("last_output_at":{},"bytes":8,"spool":"{}","mode":"pipe"}})",
                        st->pid, st->pid, st->started_at, m->ended_at, m->last_output_at, root_ + "/5"));
}

TEST_P(RunnerTest, EnvironmentReplacesFollowsAndEndsWithTheNotifyPath) {
  ::setenv("KIV_RUNNER_TEST_INHERITED", "yes", 1);
  ::setenv("KIV_RUNNER_TEST_REPLACED", "old", 1);
  auto r = Make();
  ASSERT_TRUE(r);
  Spec s = PipeSpec(11, {"env"});
  s.env = {"PATH=/kiv-nowhere", "KIV_RUNNER_TEST_REPLACED=new", "DUP=1", "DUP=2"};
  s.notify = true;
  ASSERT_TRUE(r->Start(s));
  WaitExit(11);
  std::string out = r->Read(11, "stdout", 0, 0)->data;
  std::vector<std::string> lines;
  std::stringstream ss(out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "KIV_JOB_NOTIFY=" + root_ + "/11/notify");
  EXPECT_EQ(lines[lines.size() - 2], "DUP=2");
  EXPECT_EQ(lines[lines.size() - 3], "KIV_RUNNER_TEST_REPLACED=new");
  EXPECT_EQ(lines[lines.size() - 4], "PATH=/kiv-nowhere");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "KIV_RUNNER_TEST_INHERITED=yes"), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("PATH="); }), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("DUP="); }), 1);
  ::unsetenv("KIV_RUNNER_TEST_INHERITED");
  ::unsetenv("KIV_RUNNER_TEST_REPLACED");
}

TEST(JobEnvTest, LastEntryOfAKeyWins) {
  Spec s;
  s.env = {"A=1", "B", "KIV_JOB_NOTIFY=/elsewhere", "A=3"};
  s.notify = true;
  EXPECT_EQ(JobEnv(s, "/r/1", {"HOME=/h", "A=0", "B=0", "C=c"}),
            (std::vector<std::string>{"HOME=/h", "C=c", "B", "A=3", "KIV_JOB_NOTIFY=/r/1/notify"}));
}

TEST_P(RunnerTest, RelativeProgramRunsFromCwd) {
  auto r = Make();
  ASSERT_TRUE(r);
  std::ofstream(tmp_.Join("tool.sh")) << "#!/bin/sh\necho from-tool\n";
  ::chmod(tmp_.Join("tool.sh").c_str(), 0755);
  ASSERT_TRUE(r->Start(PipeSpec(12, {"./tool.sh"})));
  WaitExit(12);
  EXPECT_EQ(r->Read(12, "stdout", 0, 0)->data, "from-tool\n");
}

TEST_P(RunnerTest, JobsDoNotInheritIgnoredSignalsOrDescriptors) {
  auto r = Make();
  ASSERT_TRUE(r);
  auto old = ::signal(SIGPIPE, SIG_IGN);
  int extra = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_TRUE(r->Start(Sh(13, "grep SigIgn /proc/self/status; ls /proc/self/fd | sort -n | tr '\\n' ' '")));
  WaitExit(13);
  ::signal(SIGPIPE, old);
  ::close(extra);
  std::string out = r->Read(13, "stdout", 0, 0)->data;
  auto ign = out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  const uint64_t ignored = std::stoull(out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out;
  EXPECT_THAT(out, ::testing::EndsWith("\n0 1 2 3 "));  // 3 is ls reading the directory
}

// ---- streams ----

TEST_P(RunnerTest, StreamsOffAndStreamNames) {
  auto r = Make();
  ASSERT_TRUE(r);
  Spec s = Sh(20, "echo gone; echo gone >&2");
  s.want_stdout = s.want_stderr = false;
  s.notify = true;
  ASSERT_TRUE(r->Start(s));
  Event e = WaitExit(20);
  EXPECT_EQ(e.state, "exited");
  EXPECT_EQ(e.tail, "");
  EXPECT_EQ(e.tail_stream, "");
  EXPECT_FALSE(Exists(root_ + "/20/stdout"));
  EXPECT_FALSE(Exists(root_ + "/20/stderr"));
  EXPECT_EQ(r->Read(20, "stdout", 0, 0).error().message(),
            "job 20 has no stdout spool (it was started with the stream off, or it is a pty job)");
  EXPECT_EQ(r->Read(20, "stderr", 0, 0).error().message(),
            "job 20 has no stderr spool (it was started with the stream off, or it is a pty job)");
  // Neither the FIFO nor a path out of the directory is opened.
  EXPECT_EQ(r->Read(20, "notify", 0, 0).error().message(), "job 20 has no stream named \"notify\": it has no streams");
  EXPECT_EQ(r->Grep(20, "../../etc/passwd", "root", 0, 0, 0).error().message(),
            "job 20 has no stream named \"../../etc/passwd\": it has no streams");
  EXPECT_EQ(r->Read(20, "meta.json", 0, 0).error().message(),
            "job 20 has no stream named \"meta.json\": it has no streams");

  Spec one = Sh(21, "echo x");
  one.want_stderr = false;
  ASSERT_TRUE(r->Start(one));
  WaitExit(21);
  EXPECT_EQ(r->Read(21, "", 0, 0).error().message(), "job 21 has no stream named \"\": it has stdout");
  EXPECT_EQ(r->Read(21, "pty", 0, 0).error().message(), "job 21 has no stream named \"pty\": it has stdout");
  ASSERT_TRUE(r->Start(Sh(22, "true")));
  WaitExit(22);
  EXPECT_EQ(r->Read(22, "x", 0, 0).error().message(), "job 22 has no stream named \"x\": it has stdout and stderr");
}

TEST_P(RunnerTest, NotifyFifoWaitsForNoWriterWhenTheJobHasEnded) {
  auto r = Make();
  ASSERT_TRUE(r);
  Spec s = Sh(23, "true");
  s.notify = true;
  ASSERT_TRUE(r->Start(s));
  WaitExit(23);
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/23/notify").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(r->Read(23, "notify", 0, 0));
}

TEST_P(RunnerTest, PtyJobEchoesInputAndEndsOnCtrlD) {
  auto r = Make();
  ASSERT_TRUE(r);
  Spec s = Sh(30, "read line; echo got:$line; (: </dev/tty) && echo has-ctty; cat");
  s.mode = "pty";
  s.want_stderr = false;
  s.want_stdin = false;
  ASSERT_TRUE(r->Start(s));
  auto w = r->Write(30, "hello\n", 300);
  ASSERT_TRUE(w) << w.error().message();
  ReadUntil(*r, 30, "pty", "has-ctty");
  std::string all = r->Read(30, "", 0, 0)->data;
  // The terminal echoes the input ahead of the program's answer.
  size_t echo = all.find("hello\r\n");
  size_t answer = all.find("got:hello\r\n");
  ASSERT_NE(echo, std::string::npos) << all;
  ASSERT_NE(answer, std::string::npos) << all;
  EXPECT_LT(echo, answer);
  EXPECT_THAT(all, HasSubstr("has-ctty"));  // the slave is its controlling terminal
  EXPECT_EQ(r->Read(30, "stdout", 0, 0)->data, all);
  EXPECT_EQ(r->Read(30, "stderr", 0, 0).error().message(), "job 30 is a pty job: its output is one stream, named pty");
  EXPECT_EQ(r->CloseStdin(30).error().message(),
            "job 30 runs on a terminal: there is no stdin to close — send the terminal's end-of-input "
            "(usually Ctrl-D) with a write instead");
  ASSERT_TRUE(r->Write(30, "\x04", 0));
  Event e = WaitExit(30);
  EXPECT_EQ(e.state, "exited");
  EXPECT_EQ(e.tail_stream, "pty");
  EXPECT_THAT(e.tail, HasSubstr("got:hello"));
  auto procs = r->PS(30);
  ASSERT_TRUE(procs);
  EXPECT_TRUE(procs->empty());
}

TEST(ProcessStartTest, TerminalNeedsASessionOfItsOwn) {
  process::Spec spec{.program = "true"};
  auto r = process::Start(spec, {.terminal = "/dev/ptmx"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start true: a controlling terminal needs a session of its own");
}

TEST_P(RunnerTest, PtyJobLeadsASessionOfItsOwn) {
  auto r = Make();
  ASSERT_TRUE(r);
  Spec s = Sh(31, "echo sid=$(cut -d' ' -f6 /proc/$$/stat) pgrp=$(cut -d' ' -f5 /proc/$$/stat)");
  s.mode = "pty";
  auto st = r->Start(s);
  ASSERT_TRUE(st);
  WaitExit(31);
  std::string out = r->Read(31, "pty", 0, 0)->data;
  const std::string pid = std::to_string(st->pid);
  EXPECT_EQ(out, "sid=" + pid + " pgrp=" + pid + "\r\n");
}

// ---- notify ----

TEST_P(RunnerTest, NotifyLinesAreTrimmedSpacedAndBounded) {
  auto clock = std::make_shared<FakeClock>();
  RunnerOptions o = Fast();
  o.clock = clock;
  auto r = Make(o);
  ASSERT_TRUE(r);
  Spec s = Sh(40, "while IFS= read -r l; do printf '%s\\n' \"$l\" > \"$KIV_JOB_NOTIFY\"; echo done; done");
  s.want_stdin = true;
  s.notify = true;
  ASSERT_TRUE(r->Start(s));
  auto is_notify = [](const Event& e) { return e.kind == "notify"; };

  auto send = [&](const std::string& line, int n) {
    ASSERT_TRUE(r->Write(40, line, 0));
    for (int i = 0; i < 1000; ++i) {
      auto d = r->Read(40, "stdout", 0, 0)->data;
      size_t count = 0;
      for (size_t p = d.find("done"); p != std::string::npos; p = d.find("done", p + 1)) ++count;
      if (static_cast<int>(count) >= n) break;
      std::this_thread::sleep_for(2ms);
    }
    WaitTicks(2);  // the line written ahead of the echo has been read
  };
  // Under a keeper the output reaches the spool apart from the notify line, so an expected
  // notice is waited for; the ticks above give a refused one its chance to show.
  send(" \t  first message\t \r\n", 1);
  ASSERT_EQ(events_.WaitCount(is_notify, 1), 1);
  EXPECT_EQ(events_.Wait(is_notify)->message, "first message");
  send("second, too soon\n", 2);
  send("   \t \n", 3);
  EXPECT_EQ(events_.Count(is_notify), 1);
  clock->Advance(9999);
  send("third, still too soon\n", 4);
  EXPECT_EQ(events_.Count(is_notify), 1);
  clock->Advance(1);
  send(std::string(10000, 'x') + "\n", 5);
  ASSERT_EQ(events_.WaitCount(is_notify, 2), 2);
  auto all = events_.All();
  std::vector<Event> notes;
  for (const auto& e : all) {
    if (e.kind == "notify") notes.push_back(e);
  }
  EXPECT_EQ(notes[1].message, std::string(kNotifyLineMax, 'x'));
  EXPECT_EQ(notes[1].job_id, 40);
  clock->Advance(10000);
  send("after the long one\n", 6);
  EXPECT_EQ(events_.WaitCount(is_notify, 3), 3);
  ASSERT_TRUE(r->CloseStdin(40));
  WaitExit(40);
}

TEST_P(RunnerTest, NotifyLineWithoutNewlineAtTheEndIsStillReported) {
  auto r = Make();
  ASSERT_TRUE(r);
  Spec s = Sh(41, "printf 'partial' > \"$KIV_JOB_NOTIFY\"");
  s.notify = true;
  ASSERT_TRUE(r->Start(s));
  WaitExit(41);
  auto all = events_.All();
  auto note = std::find_if(all.begin(), all.end(), [](const Event& e) { return e.kind == "notify"; });
  auto exit = std::find_if(all.begin(), all.end(), [](const Event& e) { return e.kind == "exit"; });
  ASSERT_NE(note, all.end());
  EXPECT_EQ(note->message, "partial");
  EXPECT_LT(note, exit);
}

// A notify line reaches the runner's callback as it is written, not on the loop's next tick (set
// far off here), whether the runner reads the FIFO or a keeper spools it.
TEST_P(RunnerTest, ANotifyLineIsReportedWithoutWaitingForTheTick) {
  RunnerOptions o = Fast();
  o.loop_period = 60s;
  auto r = Make(o);
  ASSERT_TRUE(r);
  Spec s = Sh(43, "echo half way > \"$KIV_JOB_NOTIFY\"; exec sleep 30");
  s.notify = true;
  ASSERT_TRUE(r->Start(s));
  auto note = events_.Wait([](const Event& e) { return e.kind == "notify" && e.job_id == 43; }, 5s);
  ASSERT_TRUE(r->Kill(43, 500ms, "killed"));
  ASSERT_TRUE(note.has_value()) << "no notify event within 5s";
  EXPECT_EQ(note->message, "half way");
  WaitExit(43);
}

TEST_P(RunnerTest, AFloodedFifoDoesNotHoldUpOtherJobs) {
  auto r = Make();
  ASSERT_TRUE(r);
  Spec flood = Sh(42, "exec yes flooding > \"$KIV_JOB_NOTIFY\"");
  flood.notify = true;
  ASSERT_TRUE(r->Start(flood));
  ASSERT_TRUE(events_.Wait([](const Event& e) { return e.kind == "notify"; }));
  ASSERT_TRUE(r->Start(Sh(43, "echo other")));
  EXPECT_EQ(WaitExit(43).tail, "other\n");
  auto k = r->Kill(42, 1000ms, "killed");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->status.state, "killed");
  EXPECT_EQ(events_.Count([](const Event& e) { return e.kind == "notify"; }), 1);
}

// ---- the end of a job ----

TEST(ExitStateTest, Rules) {
  struct Case {
    bool have;
    int status;
    std::string reason;
    ExitOutcome want;
  };
  auto exited = [](int code) { return code << 8; };
  const std::vector<Case> cases = {
      {true, exited(0), "", {"exited", 0, ""}},
      {true, exited(3), "", {"failed", 3, ""}},
      {true, SIGTERM, "", {"failed", 0, "SIGTERM"}},
      {true, 11, "", {"failed", 0, "SIGSEGV"}},
      {true, exited(143), "killed", {"killed", 143, ""}},
      {true, SIGKILL, "killed", {"killed", 0, "SIGKILL"}},
      {true, exited(143), "timed_out", {"timed_out", 143, ""}},
      {true, 0x7f | (SIGSTOP << 8), "", {"failed", -1, ""}},
      {false, 0, "", {"exited", 0, ""}},
      {false, 0, "timed_out", {"timed_out", 0, ""}},
  };
  for (const auto& c : cases) {
    ExitOutcome got = ExitState(c.have, c.status, c.reason);
    EXPECT_EQ(got.state, c.want.state) << c.status << " " << c.reason;
    EXPECT_EQ(got.exit_code, c.want.exit_code) << c.status << " " << c.reason;
    EXPECT_EQ(got.term_signal, c.want.term_signal) << c.status << " " << c.reason;
  }
}

TEST_P(RunnerTest, FinalStatesAndTails) {
  auto r = Make();
  ASSERT_TRUE(r);
  struct Case {
    std::string script;
    bool stderr_on;
    std::string state;
    int code;
    std::string sig;
    std::string tail;
    std::string tail_stream;
  };
  const std::vector<Case> cases = {
      {"echo only-err >&2", true, "exited", 0, "", "", "stdout"},
      {"echo o; echo bad thing >&2; exit 3", true, "failed", 3, "", "bad thing\n", "stderr"},
      {"echo o; echo bad thing >&2; exit 3", false, "failed", 3, "", "o\n", "stdout"},
      {"exit 4", true, "failed", 4, "", "", "stdout"},
      {"echo t; kill -TERM $$", true, "failed", 0, "SIGTERM", "t\n", "stdout"},
      {"echo x >&2; kill -SEGV $$", true, "failed", 0, "SIGSEGV", "", "stdout"},
  };
  int64_t id = 50;
  for (const auto& c : cases) {
    Spec s = Sh(id, "ulimit -c 0; " + c.script);
    s.want_stderr = c.stderr_on;
    ASSERT_TRUE(r->Start(s)) << c.script;
    Event e = WaitExit(id);
    EXPECT_EQ(e.state, c.state) << c.script;
    EXPECT_EQ(e.exit_code, c.code) << c.script;
    EXPECT_EQ(e.term_signal, c.sig) << c.script;
    EXPECT_EQ(e.tail, c.tail) << c.script;
    EXPECT_EQ(e.tail_stream, c.tail_stream) << c.script;
    auto m = ReadMeta(root_ + "/" + std::to_string(id));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->state, c.state);
    EXPECT_EQ(m->exit_code, c.code);
    EXPECT_EQ(m->term_signal, c.sig);
    ++id;
  }
}

// A job's last output comes before its end, also when the last bytes are read a moment after its
// leader was reaped: jobs that print to standard error and exit at once, many of them.
TEST_P(RunnerTest, ALastOutputIsNeverAfterTheEnd) {
  auto r = Make();
  ASSERT_TRUE(r);
  constexpr int64_t kFirst = 600, kJobs = 30;
  for (int64_t id = kFirst; id < kFirst + kJobs; ++id) {
    ASSERT_TRUE(r->Start(Sh(id, "echo out; echo oops >&2; exit 3")));
  }
  for (int64_t id = kFirst; id < kFirst + kJobs; ++id) {
    Event e = WaitExit(id);
    auto m = ReadMeta(root_ + "/" + std::to_string(id));
    ASSERT_TRUE(m);
    EXPECT_LE(m->last_output_at, m->ended_at) << "job " << id;
    EXPECT_LE(e.last_output_at, m->ended_at) << "job " << id;
  }
}

TEST_P(RunnerTest, SilentJobHasItsEndAsLastOutput) {
  auto r = Make();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Start(Sh(60, "true")));
  Event e = WaitExit(60);
  auto m = ReadMeta(root_ + "/60");
  ASSERT_TRUE(m);
  EXPECT_GT(m->ended_at, 0);
  EXPECT_EQ(m->last_output_at, m->ended_at);
  EXPECT_EQ(e.last_output_at, m->ended_at);
  EXPECT_EQ(e.bytes, 0);
  EXPECT_FALSE(Exists(root_ + "/60/meta.json.tmp"));
}

// Ends, when the test does, the process whose pid a job wrote to a file (with its group), on every
// path out.
class EndsWrittenPid {
 public:
  explicit EndsWrittenPid(std::string pidfile) : pidfile_(std::move(pidfile)) {}
  ~EndsWrittenPid() {
    if (int pid = Pid(); pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
  }
  EndsWrittenPid(const EndsWrittenPid&) = delete;
  EndsWrittenPid& operator=(const EndsWrittenPid&) = delete;
  // The pid once the file holds it (waited for generously); 0 when it never did.
  int Pid() const {
    for (int i = 0; i < 3000; ++i) {
      const std::string text = ReadFile(pidfile_);
      if (!text.empty() && text.back() == '\n') return std::atoi(text.c_str());
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }

 private:
  std::string pidfile_;
};

// A process that left the job's group (its own session) and holds the output open past the
// leader's end is not the job's output: the job ends after the drain, without waiting for it, and
// what it prints later is not spooled.
TEST_P(RunnerTest, OutputHeldOpenByADescendantIsCutAfterTheDrain) {
  auto r = Make();
  ASSERT_TRUE(r);
  const std::string pidfile = tmp_.Join("daemon.pid"), go = tmp_.Join("go"), tried = tmp_.Join("tried");
  EndsWrittenPid daemon(pidfile);
  auto st = r->Start(Sh(61, "setsid sh -c 'echo $$ > " + pidfile + "; while [ ! -e " + go +
                                " ]; do sleep 0.02; done; echo late; touch " + tried + "; sleep 60' & echo early"));
  ASSERT_TRUE(st);
  const int daemon_pid = daemon.Pid();
  ASSERT_GT(daemon_pid, 0);
  Event e = WaitExit(61);
  EXPECT_EQ(e.state, "exited");
  // The descendant prints only now; its line never reaches the spool (with the pipe cut it dies
  // of the write, or lives on without a reader).
  std::ofstream(go) << "";
  for (int i = 0; i < 6000 && ProcLive(daemon_pid).alive && !Exists(tried); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(r->Read(61, "stdout", 0, 0)->data, "early\n");
}

// A job is as long as its leader: a descendant outside its group that holds the output open on
// past the leader's end (cut after the drain) does not lengthen its recorded run time. The
// descendant execs its sleep, so it is one process whenever the job's end finds it.
TEST_P(RunnerTest, ARunTimeIsItsLeadersWhateverItsDescendantsHoldOpen) {
  RunnerOptions o = Fast();
  o.drain_grace = 2000ms;
  auto r = Make(o);
  ASSERT_TRUE(r);
  const std::string pidfile = tmp_.Join("daemon.pid");
  auto st = r->Start(Sh(63, "setsid sh -c 'echo $$ > " + pidfile + ".tmp; mv " + pidfile + ".tmp " + pidfile +
                                "; exec sleep 6' & while [ ! -e " + pidfile + " ]; do sleep 0.01; done; echo hi"));
  ASSERT_TRUE(st) << st.error().message();
  Event e = WaitExit(63);
  const int64_t told = NowMs();
  EXPECT_EQ(e.state, "exited");
  auto m = ReadMeta(root_ + "/63");
  ASSERT_TRUE(m);
  if (GetParam()) {
    // Under a keeper the descendant came back to it and was ended with the job, named in its end.
    EXPECT_EQ(e.escaped, std::vector<int>{std::stoi(ReadFile(pidfile))});
  } else {
    // Told after the drain; ended before it, with the leader.
    EXPECT_GE(told - m->ended_at, 1500) << "run time " << m->ended_at - m->started_at << "ms";
  }
  EXPECT_EQ(r->Status(63)->ended_at, m->ended_at);
  const std::string daemon = ReadFile(pidfile);
  if (!daemon.empty()) ::kill(-std::stoi(daemon), SIGKILL);
}

// What a leader leaves behind in its group is still the job: the job runs until it is gone, what
// it prints is spooled, a signal to the group reaches it, and a kill (or the deadline, which kills
// with the reason timed_out) ends it, also when it ignores SIGTERM. The end says how many members
// the leader left and when the leader ended.
TEST_P(RunnerTest, WhatALeaderLeavesBehindIsStillTheJob) {
  struct Case {
    std::string name;
    std::string child;  // the body of the child's loop, after its trap
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"plain, killed", "", "killed"},
      {"ignoring TERM, at its deadline", "trap '' TERM;", "timed_out"},
  };
  auto r = Make();
  ASSERT_TRUE(r);
  int64_t id = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s = Sh(id, "(" + c.child + " i=0; while :; do i=$((i+1)); echo child $i; sleep 0.05; done) & "
                    "echo leader; exit 0");
    s.grace_ms = 300;
    auto st = r->Start(s);
    ASSERT_TRUE(st) << st.error().message();
    // Well after the leader's end the child still prints, into the spool.
    const std::string out = ReadUntil(*r, id, "stdout", "child 8\n");
    ASSERT_THAT(out, HasSubstr("leader\n"));
    ASSERT_THAT(out, HasSubstr("child 8\n"));
    EXPECT_FALSE(ProcLive(st->pid).alive) << "the leader still runs";
    auto now = r->Status(id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->state, "running");
    EXPECT_EQ(events_.Count([id](const Event& e) { return e.kind == "exit" && e.job_id == id; }), 0);
    auto cont = r->Signal(id, "SIGCONT", true);
    ASSERT_TRUE(cont) << cont.error().message();
    EXPECT_TRUE(cont->delivered);

    auto k = r->Kill(id, 0ms, c.reason);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(k->status.state, c.reason);
    EXPECT_TRUE(k->survivors.empty());
    EXPECT_EQ(LiveGroupMembers(st->pgid).value_or(-1), 0);
    Event e = WaitExit(id);
    EXPECT_EQ(e.state, c.reason);
    EXPECT_GE(e.left, 1);
    EXPECT_GT(e.leader_ended_at, 0);
    EXPECT_LT(e.leader_ended_at, e.ended_at);
    EXPECT_EQ(r->Status(id)->left, e.left);
    EXPECT_EQ(r->Status(id)->ToJSON()["leader_ended_at"], e.leader_ended_at);
    ++id;
  }
}

// A child that outlives its leader and then ends on its own ends the job: with its output kept,
// and the run time to its end.
TEST_P(RunnerTest, AJobEndsWithTheLastOfItsGroup) {
  auto r = Make();
  ASSERT_TRUE(r);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(r->Start(Sh(66, "(sleep 0.8; echo child-late) & echo leader; exit 3")));
  Event e = WaitExit(66);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 700ms);
  EXPECT_EQ(e.state, "failed");
  EXPECT_EQ(e.exit_code, 3);
  EXPECT_GE(e.left, 1);
  EXPECT_GE(e.ended_at - e.leader_ended_at, 400);
  EXPECT_EQ(r->Read(66, "stdout", 0, 0)->data, "leader\nchild-late\n");
  EXPECT_EQ(e.tail, "leader\nchild-late\n");
  auto m = ReadMeta(root_ + "/66");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ended_at, e.ended_at);
}

TEST(AppendFramesTest, ReadsAsOneAppendPerPiece) {
  TempDir tmp;
  auto a = SpoolStream::Create(tmp.Join("a"), "stdout");
  auto b = SpoolStream::Create(tmp.Join("b"), "stdout");
  ASSERT_TRUE(a && b);
  std::string data;
  for (int i = 0; data.size() < (3u << 20) + 777; ++i) data += "line " + std::to_string(i) + "\n";
  for (size_t off = 0; off < data.size(); off += 65536) {
    std::string_view chunk = std::string_view(data).substr(off, 65536);
    ASSERT_TRUE((*a)->AppendFrames(chunk, 42, 4096));
    for (size_t p = 0; p < chunk.size(); p += 4096) ASSERT_TRUE((*b)->Append(chunk.substr(p, 4096), 42));
  }
  EXPECT_EQ(ReadFile(tmp.Join("a")), ReadFile(tmp.Join("b")));
  EXPECT_EQ((*a)->Index(), (*b)->Index());
  EXPECT_EQ((*a)->Index().size(), 3u);
  EXPECT_EQ((*a)->TailString(), (*b)->TailString());
  EXPECT_EQ((*a)->Stats().bytes, (*b)->Stats().bytes);
  EXPECT_EQ((*a)->End(), (*b)->End());
}

TEST_P(RunnerTest, LargeOutputIsSpooledWhole) {
  auto r = Make();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Start(Sh(62, "head -c 3000001 /dev/zero | tr '\\0' 'z'")));
  Event e = WaitExit(62);
  EXPECT_EQ(e.bytes, 3000001);
  EXPECT_EQ(e.tail, std::string(2048, 'z'));
  int64_t from = 0, total = 0;
  for (;;) {
    auto w = r->Read(62, "stdout", from, 4096);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_LE(w->data.size(), 4096u);
    total += static_cast<int64_t>(w->data.size());
    from = w->next;
    if (w->eof) break;
  }
  EXPECT_EQ(total, 3000001);
}

// A job that writes far past the spool's bound (lowered here) runs on to its end; its spool
// holds no more than the bound on disk, keeps its first and its last lines, and the dropped middle
// is reported by the read that meets it, the job's status and its exit event.
TEST_P(RunnerTest, AStreamPastTheSpoolBoundKeepsItsBeginningAndEnd) {
  constexpr int64_t kBound = 512 << 10;
  RunnerOptions o = Fast();
  o.spool_bound = kBound;
  auto r = Make(o);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Start(Sh(64, "seq 1 400000")));
  Event e = WaitExit(64);
  EXPECT_EQ(e.state, "exited");
  int64_t total = 0;
  for (int i = 1; i <= 400000; ++i) total += static_cast<int64_t>(std::to_string(i).size()) + 1;
  EXPECT_EQ(e.bytes, total);
  EXPECT_GE(e.dropped, total - kBound);
  EXPECT_EQ(r->Status(64)->dropped, e.dropped);
  struct stat sb;
  ASSERT_EQ(::stat((root_ + "/64/stdout").c_str(), &sb), 0);
  EXPECT_LE(static_cast<int64_t>(sb.st_blocks) * 512, kBound + (8 << 10)) << "on disk";
  // The job's disk use, as its vitals give it (and a watcher's disk_over reads it), is what the
  // spool holds, not how long the stream is.
  auto v = r->Vitals(64);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_LE(v->disk_bytes, kBound + (64 << 10)) << "of " << total << " bytes written";

  std::string data;
  int64_t from = 0, dropped = 0;
  for (int i = 0; i < 10000; ++i) {
    auto w = r->Read(64, "stdout", from, 262144);
    ASSERT_TRUE(w) << w.error().message();
    data += w->data;
    dropped += w->dropped;
    from = w->next;
    if (w->eof) break;
  }
  EXPECT_EQ(dropped, e.dropped);
  EXPECT_TRUE(data.starts_with("1\n2\n3\n"));
  EXPECT_TRUE(data.ends_with("399999\n400000\n"));
  EXPECT_EQ(static_cast<int64_t>(data.size()), total - e.dropped);
  auto g = r->Grep(64, "stdout", "^400000$", 0, 0, 0);
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_EQ(g->matches.size(), 1u);
  EXPECT_EQ(g->matches[0].line_no, 400000);
}

// ---- input ----

TEST_P(RunnerTest, WriteAndCloseStdinOfAPipeJob) {
  auto r = Make();
  ASSERT_TRUE(r);
  Spec s = Sh(70, "while IFS= read -r l; do echo \"echo:$l\"; done; echo bye");
  s.want_stdin = true;
  ASSERT_TRUE(r->Start(s));
  EXPECT_EQ(r->Write(70, "x", -1).error().message(), "jobs: settle -1ms is negative");
  auto w = r->Write(70, "one\n", 300);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->output, "echo:one\n");
  EXPECT_EQ(w->tail, "echo:one\n");
  EXPECT_TRUE(w->eof);
  EXPECT_FALSE(w->truncated);
  auto again = r->Write(70, "two\n", 300);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->output, "echo:two\n");
  EXPECT_EQ(again->tail, "echo:one\necho:two\n");
  auto plain = r->Write(70, "", 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->output, "");
  EXPECT_EQ(plain->next, again->next);
  ASSERT_TRUE(r->CloseStdin(70));
  EXPECT_EQ(r->CloseStdin(70).error().message(), "job 70 has no open stdin to close");
  EXPECT_EQ(r->Write(70, "three\n", 0).error().message(),
            "job 70 has no open stdin: it was started without one, or the write end was closed");
  Event e = WaitExit(70);
  EXPECT_EQ(e.tail, "echo:one\necho:two\nbye\n");
}

// Input to a job that floods its output while it reads: every input is answered without error
// and reaches the job once, whatever frame its writer is in the middle of when the input comes.
TEST_P(RunnerTest, InputWhileTheJobFloodsItsOutputIsAnsweredAndDeliveredOnce) {
  RunnerOptions o = Fast();
  o.spool_bound = 8 << 20;  // the flood's disk stays small
  auto r = Make(o);
  ASSERT_TRUE(r);
  int64_t id = 75;
  for (const std::string mode : {"pipe", "pty"}) {
    SCOPED_TRACE(mode);
    const std::string got = tmp_.Join("got-" + mode);
    Spec s = Sh(id, "head -c 100000000000 /dev/zero & while read l; do echo \"got $l\" >> " + got + "; done");
    s.mode = mode;
    s.want_stdin = true;
    if (mode == "pty") s.want_stderr = false;
    auto st = r->Start(s);
    ASSERT_TRUE(st) << st.error().message();
    const std::string stream = mode == "pty" ? "pty" : "stdout";
    // The flood is under way.
    for (int i = 0; i < 1000 && r->Status(id)->bytes < (1 << 20); ++i) std::this_thread::sleep_for(5ms);
    std::vector<std::string> want;
    for (int i = 1; i <= 7; ++i) {
      const std::string line = "x" + std::to_string(i);
      auto w = r->Write(id, line + "\n", 30);
      EXPECT_TRUE(w) << line << ": " << (w ? "" : w.error().message());
      want.push_back("got " + line);
    }
    std::vector<std::string> lines;
    // Generous: a loaded machine may take seconds to schedule the job's reads.
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      std::istringstream in(ReadFile(got));
      lines.clear();
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= want.size()) break;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);  // a second delivery would show by now
    std::istringstream in(ReadFile(got));
    lines.clear();
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    EXPECT_EQ(lines, want);
    ASSERT_TRUE(r->Kill(id, 500ms, "killed"));
    ++id;
  }
}

TEST_P(RunnerTest, SettleIsCappedAndCutShortByClose) {
  RunnerOptions o = Fast();
  o.max_settle = 200ms;
  auto r = Make(o);
  ASSERT_TRUE(r);
  Spec s = Sh(74, "cat");
  s.want_stdin = true;
  ASSERT_TRUE(r->Start(s));
  auto t0 = std::chrono::steady_clock::now();
  auto w = r->Write(74, "a\n", 100000);
  ASSERT_TRUE(w);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(w->output, "a\n");

  o.max_settle = 60s;
  root_ = tmp_.Join("spool2");
  auto r2 = Make(o);
  ASSERT_TRUE(r2);
  ASSERT_TRUE(r2->Start(s));
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    r2->Close();
  });
  t0 = std::chrono::steady_clock::now();
  auto w2 = r2->Write(74, "b\n", 100000);
  closer.join();
  ASSERT_TRUE(w2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(r2->Status(74)->state, "killed");
}

// Input to a job that takes none of it holds the caller for the longer of the write's wait and the
// settle time, not for both one after the other (the settle counts from the call).
TEST_P(RunnerTest, InputAJobNeverReadsLastsTheSettleNotTwice) {
  auto r = Make();
  ASSERT_TRUE(r);
  Spec s = Sh(76, "exec sleep 600");
  s.want_stdin = true;
  ASSERT_TRUE(r->Start(s));
  constexpr int64_t kSettleMs = 6000;
  const auto t0 = std::chrono::steady_clock::now();
  auto w = r->Write(76, std::string(4u << 20, 'x'), kSettleMs);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_GT(w->not_taken, 0);
  EXPECT_GE(took, std::chrono::milliseconds(kSettleMs));
  // Both waits one after the other would take twice the settle.
  EXPECT_LT(took, std::chrono::milliseconds(kSettleMs * 2 - 1500));
  EXPECT_TRUE(r->Kill(76, 100ms, "killed"));
}

TEST_P(RunnerTest, ACallbackMayKillFromTheLoop) {
  auto r = Make();
  ASSERT_TRUE(r);
  std::atomic<bool> killed{false};
  Runner* raw = r.get();
  r->OnEvent([&](const Event& e) {
    events_.Add(e);
    if (e.kind == "notify" && !killed.exchange(true)) {
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_TRUE(raw->Kill(e.job_id, 500ms, "killed"));
      // The grace at most: not the wait for an end that only this thread can record.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    }
  });
  Spec s = Sh(75, "echo stop-me > \"$KIV_JOB_NOTIFY\"; sleep 30");
  s.notify = true;
  ASSERT_TRUE(r->Start(s));
  EXPECT_EQ(WaitExit(75).state, "killed");
}

TEST_P(RunnerTest, WriteRefusals) {
  auto r = Make();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Start(Sh(71, "sleep 5")));
  EXPECT_EQ(r->Write(71, "x", 0).error().message(),
            "job 71 has no open stdin: it was started without one, or the write end was closed");
  EXPECT_EQ(r->CloseStdin(71).error().message(), "job 71 has no open stdin to close");
  Spec quiet = Sh(72, "cat >/dev/null");
  quiet.want_stdin = true;
  quiet.want_stdout = false;
  ASSERT_TRUE(r->Start(quiet));
  EXPECT_EQ(r->Write(72, "x", 0).error().message(),
            "job 72 has no stdout spool (it was started with the stream off, or it is a pty job)");
  EXPECT_EQ(r->Write(99, "x", 0).error().message(), "job 99 is not on this host");
}

TEST_P(RunnerTest, WriteToAJobThatStopsReadingEndsWhenItsInputCloses) {
  auto r = Make();
  ASSERT_TRUE(r);
  // The job echoes the first byte it reads and then reads no more, holding on a FIFO nobody
  // writes to.
  const std::string hold = tmp_.Join("hold");
  ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
  Spec s = Sh(73, "head -c 1; exec cat '" + hold + "'");
  s.want_stdin = true;
  ASSERT_TRUE(r->Start(s));
  // The close comes once the write is under way: its first byte has been through the job.
  std::thread closer([&] {
    EXPECT_EQ(ReadUntil(*r, 73, "stdout", "x"), "x");
    EXPECT_TRUE(r->CloseStdin(73));
  });
  // A settle time long enough that the write's bound never comes first, however slow the run.
  auto w = r->Write(73, std::string(4 << 20, 'x'), 60000);
  closer.join();
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), StartsWith("jobs: write to job 73: its stdin was closed while the input was written ("));
  EXPECT_THAT(w.error().message(), HasSubstr(" of 4194304 bytes taken)"));
}

// A job that never reads its input takes what its pipe holds; the write waits for it no longer
// than its bound and answers how much was taken. A job that closed its input is refused with a
// text that says so.
TEST_P(RunnerTest, InputToAJobThatDoesNotReadIsBoundedAndSaysWhatWasTaken) {
  auto r = Make();
  ASSERT_TRUE(r);
  Spec s = Sh(74, "echo ready; exec sleep 60");
  s.want_stdin = true;
  ASSERT_TRUE(r->Start(s));
  ASSERT_THAT(ReadUntil(*r, 74, "stdout", "ready"), HasSubstr("ready"));
  const int64_t size = 8 << 20;
  const auto t0 = std::chrono::steady_clock::now();
  auto w = r->Write(74, std::string(size, 'x'), 0);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_GT(w->taken, 0) << "the pipe takes some";
  EXPECT_LT(w->taken, size);
  EXPECT_EQ(w->taken + w->not_taken, size);
  EXPECT_EQ(w->ToJSON()["not_taken"], w->not_taken);
  // Within its bound: not until the job ends (a minute), nor stuck.
  EXPECT_GE(took, kInputWriteWait);
  EXPECT_LT(took, 30s);
  ASSERT_TRUE(r->Kill(74, 0ms, "killed"));

  Spec closes = Sh(75, "exec 0<&-; echo closed; exec sleep 60");
  closes.want_stdin = true;
  ASSERT_TRUE(r->Start(closes));
  ASSERT_THAT(ReadUntil(*r, 75, "stdout", "closed"), HasSubstr("closed"));
  auto refused = r->Write(75, "more\n", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "jobs: write to job 75: the job has closed its input, so nothing reads it any more "
                                       "(0 of 5 bytes taken before)");
  ASSERT_TRUE(r->Kill(75, 0ms, "killed"));
}

// ---- signals and kills ----

TEST_P(RunnerTest, SignalStopContinueAndRefusals) {
  auto r = Make();
  ASSERT_TRUE(r);
  auto st = r->Start(Sh(80, "sleep 30 & wait"));
  ASSERT_TRUE(st);
  auto stop = r->Signal(80, "sigstop", true);
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_TRUE(stop->delivered);
  EXPECT_TRUE(stop->gone.empty());
  ASSERT_TRUE(r->Signal(80, " SIGCONT ", true));
  EXPECT_THAT(r->Signal(80, "KILL", true).error().message(),
              StartsWith("jobs: \"KILL\" is not a signal this host sends (it sends SIGALRM, "));
  for (int i = 0; i < 200 && (*r->PS(80)).size() < 2; ++i) std::this_thread::sleep_for(5ms);
  auto procs = r->PS(80);
  ASSERT_TRUE(procs);
  ASSERT_EQ(procs->size(), 2u);
  int child = (*procs)[0].pid == st->pid ? (*procs)[1].pid : (*procs)[0].pid;
  auto term = r->Signal(80, "SIGTERM", true);
  ASSERT_TRUE(term);
  Event e = WaitExit(80);
  EXPECT_EQ(e.state, "failed");
  EXPECT_EQ(e.term_signal, "SIGTERM");
  (void)child;
  EXPECT_EQ(r->Signal(80, "SIGTERM", false).error().message(), "jobs: job 80 is failed: its leader is gone");
}

TEST_P(RunnerTest, KillEscalatesAfterAnIgnoredTerm) {
  auto r = Make();
  ASSERT_TRUE(r);
  Spec s = Sh(90, "trap '' TERM; echo ready; while :; do sleep 0.05; done");
  s.grace_ms = 200;
  ASSERT_TRUE(r->Start(s));
  ReadUntil(*r, 90, "stdout", "ready");
  const auto t0 = std::chrono::steady_clock::now();
  auto k = r->Kill(90, 0ms, "");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->status.state, "killed");
  EXPECT_EQ(k->status.term_signal, "SIGKILL");
  EXPECT_TRUE(k->survivors.empty());
  EXPECT_GE(took, 200ms);  // the grace the job was started with, not the default
  EXPECT_LT(took, 2500ms);
  Event e = WaitExit(90);
  EXPECT_EQ(e.state, "killed");
  EXPECT_EQ(events_.Count([](const Event& e) { return e.kind == "exit" && e.job_id == 90; }), 1);
  EXPECT_EQ(k->ToJSON()["state"], "killed");
  EXPECT_FALSE(k->ToJSON().contains("survivors"));

  // An ended job: its status, no signal.
  auto again = r->Kill(90, 10ms, "timed_out");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status.state, "killed");
  EXPECT_TRUE(again->survivors.empty());
}

TEST_P(RunnerTest, KillReasonsAndCaughtTerm) {
  auto r = Make();
  ASSERT_TRUE(r);
  Spec s = Sh(91, "trap 'exit 143' TERM; echo ready; while :; do sleep 0.05; done");
  ASSERT_TRUE(r->Start(s));
  ReadUntil(*r, 91, "stdout", "ready");
  auto k = r->Kill(91, 2000ms, "timed_out");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->status.state, "timed_out");
  EXPECT_EQ(k->status.exit_code, 143);
  EXPECT_EQ(k->status.term_signal, "");
  s.id = 92;
  ASSERT_TRUE(r->Start(s));
  ReadUntil(*r, 92, "stdout", "ready");
  auto l = r->Kill(92, 2000ms, "lost");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->status.state, "killed");
  EXPECT_EQ(l->status.exit_code, 143);
}

TEST_P(RunnerTest, GraceIsCapped) {
  RunnerOptions o = Fast();
  o.max_grace = 150ms;
  auto r = Make(o);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Start(Sh(93, "trap '' TERM; echo ready; while :; do sleep 0.05; done")));
  ReadUntil(*r, 93, "stdout", "ready");
  const auto t0 = std::chrono::steady_clock::now();
  auto k = r->Kill(93, 10min, "killed");
  ASSERT_TRUE(k);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(k->status.state, "killed");
}

// ---- inspection ----

TEST_P(RunnerTest, PsVitalsListRemove) {
  auto r = Make();
  ASSERT_TRUE(r);
  auto a = r->Start(Sh(101, "echo hi; exec sleep 30"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(r->Start(Sh(100, "true")));
  ReadUntil(*r, 101, "stdout", "hi");
  // The resident size reads 0 for a moment after an exec (the kernel folds it in lazily).
  for (int i = 0; i < 400 && ((*r->PS(101))[0].argv != "sleep 30" || (*r->PS(101))[0].rss_bytes == 0); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  auto ps = r->PS(101);
  ASSERT_TRUE(ps);
  ASSERT_EQ(ps->size(), 1u);
  EXPECT_EQ((*ps)[0].pid, a->pid);
  EXPECT_EQ((*ps)[0].argv, "sleep 30");
  auto v = r->Vitals(101);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->procs_known);
  EXPECT_EQ(v->procs, 1);
  EXPECT_GT(v->rss_bytes, 0);
  EXPECT_GT(v->disk_bytes, 0);
  EXPECT_GE(v->elapsed_ms, 0);
  auto vj = v->ToJSON();
  EXPECT_EQ(vj["state"], "running");
  EXPECT_TRUE(vj.contains("procs_known"));

  auto list = r->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, 100);
  EXPECT_EQ(list[1].id, 101);

  EXPECT_EQ(r->Remove(101).error().message(), "job 101 is running: kill it before removing its spool");
  ASSERT_TRUE(r->Kill(101, 1000ms, "killed"));
  ASSERT_TRUE(r->Remove(101));
  EXPECT_FALSE(Exists(root_ + "/101"));
  EXPECT_EQ(r->Status(101).error().message(), "job 101 is not on this host");
  ASSERT_TRUE(r->Start(Sh(101, "echo again")));
  EXPECT_EQ(WaitExit(101).state, "killed");  // the first run's exit
  for (int i = 0; i < 500 && r->Status(101)->state == "running"; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(r->Status(101)->state, "exited");
  EXPECT_EQ(r->Read(101, "stdout", 0, 0)->data, "again\n");
}

TEST_P(RunnerTest, ReadAndGrepThroughTheRunner) {
  auto r = Make();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Start(Sh(110, "for i in 1 2 3 4 5; do echo line $i; done; echo oops >&2")));
  WaitExit(110);
  auto w = r->Read(110, "stdout", -7, 0);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->eof);
  auto g = r->Grep(110, "stdout", "line [24]", 1, 0, 0);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->total, 2);
  ASSERT_EQ(g->matches.size(), 2u);
  EXPECT_EQ(g->matches[0].line, "line 2");
  EXPECT_EQ(g->matches[0].before.size(), 1u);
  EXPECT_EQ(r->Grep(110, "stderr", "oops", 0, 0, 0)->total, 1);
  EXPECT_THAT(r->Grep(110, "stdout", "(", 0, 0, 0).error().message(), StartsWith("jobs: grep pattern: "));
  EXPECT_EQ(r->Grep(111, "stdout", "x", 0, 0, 0).error().message(), "job 111 is not on this host");
}

// ---- the loop ----

TEST_P(RunnerTest, OutputEventsAtMostOncePerTick) {
  RunnerOptions o = Fast();
  o.on_tick = [this] {
    events_.Add(Event{.kind = "tick"});
    {
      std::lock_guard lock(tick_mu_);
      ++ticks_;
    }
    tick_cv_.notify_all();
  };
  auto r = Make(o);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Start(Sh(120, "while :; do echo tick-tock; sleep 0.002; done")));
  auto is_output = [](const Event& e) { return e.kind == "output"; };
  for (int i = 0; i < 1000 && events_.Count(is_output) < 5; ++i) WaitTicks(1);
  ASSERT_TRUE(r->Kill(120, 1000ms, "killed"));
  auto all = events_.All();
  int outputs = 0, per_tick = 0;
  int64_t last_bytes = 0;
  for (const auto& e : all) {
    if (e.kind == "tick") {
      EXPECT_LE(per_tick, 1);
      per_tick = 0;
    } else if (e.kind == "output") {
      ++outputs;
      ++per_tick;
      EXPECT_EQ(e.job_id, 120);
      EXPECT_GE(e.bytes, last_bytes);
      EXPECT_GT(e.last_output_at, 0);
      last_bytes = e.bytes;
    }
  }
  EXPECT_GE(outputs, 5);
}

TEST_P(RunnerTest, HeartbeatSpacing) {
  auto clock = std::make_shared<FakeClock>();
  RunnerOptions o = Fast();
  o.clock = clock;
  auto r = Make(o);
  ASSERT_TRUE(r);
  auto beats = [this] { return events_.Count([](const Event& e) { return e.kind == "heartbeat"; }); };

  Spec quiet = Sh(130, "sleep 30");
  ASSERT_TRUE(r->Start(quiet));
  WaitTicks(3);
  EXPECT_EQ(beats(), 0);  // no job asks for heartbeats

  Spec slow = Sh(131, "sleep 30");
  slow.heartbeat_ms = 60000;
  ASSERT_TRUE(r->Start(slow));
  auto first = events_.Wait([](const Event& e) { return e.kind == "heartbeat"; });
  ASSERT_TRUE(first);
  ASSERT_EQ(first->jobs.size(), 2u);  // a job without an interval is listed too
  WaitTicks(2);
  ASSERT_EQ(beats(), 1);
  clock->Advance(19999);
  WaitTicks(3);
  EXPECT_EQ(beats(), 1);  // one job of 60 s: every 20 s
  clock->Advance(1);
  WaitTicks(3);
  EXPECT_EQ(beats(), 2);

  Spec fast = Sh(132, "sleep 30");
  fast.heartbeat_ms = 3000;
  ASSERT_TRUE(r->Start(fast));
  clock->Advance(20000);
  WaitTicks(3);
  EXPECT_EQ(beats(), 3);
  clock->Advance(1999);
  WaitTicks(3);
  EXPECT_EQ(beats(), 3);  // 3 s / 3 is below the 2 s floor
  clock->Advance(1);
  WaitTicks(3);
  EXPECT_EQ(beats(), 4);
  auto all = events_.All();
  for (const auto& e : all) {
    if (e.kind == "heartbeat") {
      for (const auto& st : e.jobs) EXPECT_EQ(st.state, "running");
    }
  }
}

TEST_P(RunnerTest, OneThreadHoweverManyJobs) {
  // Counted from the runner's start: the process's first thread may bring others with it (a
  // sanitizer's own), which stay after the runner is gone.
  auto r = Make();
  ASSERT_TRUE(r);
  const int started = static_cast<int>(kiv::testing::ThreadsNamed().size());
  for (int i = 0; i < 6; ++i) {
    Spec s = Sh(140 + i, "echo hi; echo there >&2; sleep 30");
    s.notify = true;
    s.want_stdin = true;
    ASSERT_TRUE(r->Start(s));
  }
  EXPECT_EQ(static_cast<int>(kiv::testing::ThreadsNamed().size()), started);
  r->Close();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r->Status(140 + i)->state, "killed");
  r->Close();  // a second close has nothing left to kill
  r.reset();
  EXPECT_EQ(static_cast<int>(kiv::testing::ThreadsNamed().size()), started - 1);
}

// ---- adoption ----

// A runner in another process that starts one job and is then killed, as a crashed tool host.
// With kept, the job runs under a keeper, as a tool host starts jobs; without, as the host's own
// child, as jobs started before keepers were.
class DeadRunner {
 public:
  // before_kill, when given, runs once the helper has started the job, before it is killed; it
  // may wait for a line the helper prints (Printed).
  DeadRunner(const std::string& root, const std::string& host, int64_t id, int64_t heartbeat_ms,
             const std::vector<std::string>& argv, bool kept = false, const std::string& streams = "out",
             const std::function<void(DeadRunner&)>& before_kill = nullptr) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    process::Spec spec;
    spec.program = KIV_RUNNER_HELPER;
    spec.args = {root, host, std::to_string(id), std::to_string(heartbeat_ms), kept ? "kept" : "direct", streams};
    spec.args.insert(spec.args.end(), argv.begin(), argv.end());
    auto pid = process::Start(spec, {.out = fds[1]});
    ::close(fds[1]);
    out_ = fds[0];
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().message());
    helper_ = pid.value_or(0);
    const std::string line = Printed("started ");
    EXPECT_TRUE(line.starts_with("started ")) << line;
    if (line.starts_with("started ")) job_pid_ = std::stoi(line.substr(8));
    if (before_kill) before_kill(*this);
    ::close(out_);
    out_ = -1;
    if (helper_ > 0) {
      ::kill(helper_, SIGKILL);
      int st;
      ::waitpid(helper_, &st, 0);
    }
  }
  ~DeadRunner() {
    if (out_ >= 0) ::close(out_);
    if (job_pid_ > 0) ::kill(-job_pid_, SIGKILL);
  }
  int job_pid() const { return job_pid_; }

  // The first line the helper printed that starts with prefix (read until it comes, or the helper's
  // output ends: then empty).
  std::string Printed(const std::string& prefix) {
    for (;;) {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) return l;
      }
      std::string line;
      char c;
      bool got = false;
      while (::read(out_, &c, 1) == 1) {
        got = true;
        if (c == '\n') break;
        line += c;
      }
      if (!got) return "";
      lines_.push_back(line);
    }
  }

 private:
  pid_t helper_ = 0;
  int job_pid_ = 0;
  int out_ = -1;
  std::vector<std::string> lines_;
};

TEST_P(RunnerTest, AdoptsALiveJobOfAKilledRunnerAndWatchesItEnd) {
  std::string flag = tmp_.Join("go");
  DeadRunner dead(root_, "testhost", 200, 0, {"sh", "-c", "echo adopted-output; while [ ! -e " + flag + " ]; do sleep 0.02; done"});
  ASSERT_GT(dead.job_pid(), 0);
  auto r = Make();
  ASSERT_TRUE(r);
  auto st = r->Status(200);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->state, "running");
  EXPECT_TRUE(st->adopted);
  EXPECT_EQ(st->ToJSON()["adopted"], true);
  auto m = ReadMeta(root_ + "/200");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->owner_pid, ::getpid());
  EXPECT_THAT(sink_->Text(), HasSubstr("msg=\"jobs: reconciled a job from a previous run\" job=200 state=running adopted=true"));
  EXPECT_EQ(ReadUntil(*r, 200, "stdout", "adopted-output"), "adopted-output\n");
  EXPECT_EQ(r->Write(200, "x", 0).error().message(),
            "job 200 has no open stdin: it was started without one, or the write end was closed");

  std::ofstream(flag) << "";
  Event e = WaitExit(200);
  EXPECT_EQ(e.state, "lost");
  EXPECT_EQ(e.exit_code, 0);
  EXPECT_EQ(e.tail, "");
  m = ReadMeta(root_ + "/200");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->state, "lost");
  EXPECT_GT(m->ended_at, 0);
  ASSERT_TRUE(r->Remove(200));
}

// The job a dead runner started under a keeper ends on its own after the adoption: its end is
// recorded as it was, not as lost.
TEST_P(RunnerTest, AnAdoptedJobUnderAKeeperIsRecordedWithItsRealEnd) {
  struct Case {
    const char* end;
    std::string state;
    int exit_code;
    std::string term_signal;
  };
  const std::vector<Case> cases = {
      {"exit 3", "failed", 3, ""},
      {"exit 0", "exited", 0, ""},
      {"kill -USR1 $$", "failed", 0, "SIGUSR1"},
  };
  int64_t id = 210;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    const std::string flag = tmp_.Join("go" + std::to_string(id));
    DeadRunner dead(root_, "testhost", id, 0,
                    {"sh", "-c", "echo kept; while [ ! -e " + flag + " ]; do sleep 0.02; done; " + c.end}, true);
    ASSERT_GT(dead.job_pid(), 0);
    auto m = ReadMeta(root_ + "/" + std::to_string(id));
    ASSERT_TRUE(m);
    EXPECT_GT(m->keeper_pid, 0);
    EXPECT_NE(m->keeper_pid, m->pid);
    auto r = Make();
    ASSERT_TRUE(r);
    auto st = r->Status(id);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->state, "running");
    EXPECT_TRUE(st->adopted);

    std::ofstream(flag) << "";
    Event e = WaitExit(id);
    EXPECT_EQ(e.state, c.state);
    EXPECT_EQ(e.exit_code, c.exit_code);
    EXPECT_EQ(e.term_signal, c.term_signal);
    st = r->Status(id);
    EXPECT_EQ(st->state, c.state);
    EXPECT_EQ(st->exit_code, c.exit_code);
    m = ReadMeta(root_ + "/" + std::to_string(id));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->state, c.state);
    EXPECT_EQ(m->exit_code, c.exit_code);
    EXPECT_EQ(m->term_signal, c.term_signal);
    r.reset();
    ++id;
  }
}

// A job that ended while no runner was there is recorded with its end at the adoption: with the
// time its leader ended as its keeper recorded it (not the adoption's, nor the end of the drain of
// what a descendant outside its group held open), and with the tail its end notice carries.
TEST_P(RunnerTest, AKeptJobThatEndedBetweenRunnersIsRecordedAtTheAdoption) {
  const std::string flag = tmp_.Join("go");
  DeadRunner dead(root_, "testhost", 220, 0,
                  {"sh", "-c",
                   "echo kept; while [ ! -e " + flag + " ]; do sleep 0.02; done; setsid sh -c \"trap '' TERM; touch " +
                       flag + ".trapped; sleep 3\" & while [ ! -e " + flag + ".trapped ]; do sleep 0.01; done; "
                   "echo err 1 >&2; echo err 2 >&2; echo err 3 >&2; exit 7"},
                  true, "out,err");
  ASSERT_GT(dead.job_pid(), 0);
  std::ofstream(flag) << "";
  // The keeper leaves the status once the job has gone and the descendant that left its group,
  // which ignores SIGTERM, is ended by SIGKILL after the dead runner's drain time (300 ms).
  for (int i = 0; i < 1000 && !Exists(root_ + "/220/exit"); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(Exists(root_ + "/220/exit"));
  const int64_t gone = NowMs();
  // The host comes back a while after the job ended.
  std::this_thread::sleep_for(700ms);
  const int64_t back = NowMs();
  auto r = Make();
  ASSERT_TRUE(r);
  auto st = r->Status(220);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->state, "failed");
  EXPECT_EQ(st->exit_code, 7);
  EXPECT_GT(st->ended_at, 0);
  EXPECT_GE(st->ended_at, st->started_at);
  EXPECT_LE(st->ended_at, gone - 200) << "ended " << st->ended_at - gone << "ms after the keeper's record was seen; "
                                      << "the runner came back " << back - gone << "ms after it";
  EXPECT_TRUE(st->ended_away);
  EXPECT_EQ(st->tail, "err 1\nerr 2\nerr 3\n");
  EXPECT_EQ(st->tail_stream, "stderr");
  const json::Value v = st->ToJSON();
  EXPECT_EQ(v["tail"], "err 1\nerr 2\nerr 3\n");
  EXPECT_EQ(v["tail_stream"], "stderr");
  EXPECT_EQ(r->List()[0].tail, st->tail);
  EXPECT_EQ(ReadMeta(root_ + "/220")->ended_at, st->ended_at);
  EXPECT_TRUE(ReadMeta(root_ + "/220")->ended_away);
  EXPECT_EQ(ReadMeta(root_ + "/220")->state, "failed");
  EXPECT_THAT(sink_->Text(), HasSubstr("msg=\"jobs: reconciled a job from a previous run\" job=220 state=failed"));
}

TEST_P(RunnerTest, KillsAnAdoptedJobThatIgnoresTerm) {
  DeadRunner dead(root_, "testhost", 201, 0, {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.02; done"});
  ASSERT_GT(dead.job_pid(), 0);
  auto r = Make();
  ASSERT_TRUE(r);
  const auto t0 = std::chrono::steady_clock::now();
  auto k = r->Kill(201, 200ms, "timed_out");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  EXPECT_EQ(k->status.state, "timed_out");
  EXPECT_TRUE(k->survivors.empty());
  Event e = WaitExit(201);
  EXPECT_EQ(e.state, "timed_out");
  WaitTicks(5);
  EXPECT_EQ(events_.Count([](const Event& e) { return e.kind == "exit" && e.job_id == 201; }), 1);
  EXPECT_EQ(ReadMeta(root_ + "/201")->state, "timed_out");
}

TEST_P(RunnerTest, ReconciliationOfMetasLeftInTheRoot) {
  ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
  const int self = ::getpid();
  const uint64_t self_start = ProcStart(self);
  auto meta = [&](int64_t id, std::function<void(Meta&)> edit) {
    std::string dir = root_ + "/" + std::to_string(id);
    ::mkdir(dir.c_str(), 0700);
    Meta m;
    m.id = id;
    m.spec.id = id;
    m.spec.argv = {"sleep", "1"};
    m.spec.mode = "pipe";
    m.spec.want_stdout = true;
    m.spec.host = "testhost";
    m.pid = 999999;
    m.pgid = 999999;
    m.pid_start = 1;
    m.state = "running";
    m.started_at = 1000;
    m.spool = dir;
    m.owner_pid = 999998;
    m.owner_start = 5;
    edit(m);
    EXPECT_TRUE(WriteMeta(m));
    return ReadFile(dir + "/meta.json");
  };
  meta(1, [&](Meta& m) { m.pid = self, m.pgid = self, m.pid_start = self_start + 1; });  // pid reused
  meta(2, [&](Meta& m) { m.pid = self, m.pgid = self, m.pid_start = 0; });               // start unknown
  std::string other = meta(3, [](Meta& m) { m.spec.host = "elsewhere"; });
  std::string owned = meta(4, [&](Meta& m) { m.owner_pid = self, m.owner_start = self_start; });
  std::string exited = meta(5, [](Meta& m) { m.state = "exited", m.ended_at = 2000; });
  meta(6, [&](Meta& m) { m.owner_pid = self, m.owner_start = 0; });  // no start: ownerless
  ::mkdir((root_ + "/7").c_str(), 0700);
  std::ofstream(root_ + "/7/meta.json") << "{broken";
  ::mkdir((root_ + "/8").c_str(), 0700);
  ::mkdir((root_ + "/notanumber").c_str(), 0700);
  std::ofstream(root_ + "/9") << "a file named like a job";

  auto r = Make();
  ASSERT_TRUE(r);
  auto list = r->List();
  std::vector<int64_t> ids;
  for (const auto& s : list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 5, 6}));
  EXPECT_EQ(r->Status(1)->state, "lost");
  EXPECT_GT(r->Status(1)->ended_at, 0);
  EXPECT_EQ(ReadMeta(root_ + "/1")->state, "lost");
  EXPECT_EQ(ReadMeta(root_ + "/1")->owner_pid, self);
  EXPECT_EQ(r->Status(2)->state, "lost");
  EXPECT_EQ(r->Status(6)->state, "lost");
  EXPECT_EQ(r->Status(5)->state, "exited");
  EXPECT_TRUE(r->Status(5)->adopted);
  EXPECT_EQ(ReadFile(root_ + "/5/meta.json"), exited);
  EXPECT_EQ(ReadFile(root_ + "/3/meta.json"), other);
  EXPECT_EQ(ReadFile(root_ + "/4/meta.json"), owned);
  EXPECT_EQ(ReadFile(root_ + "/7/meta.json"), "{broken");
  EXPECT_TRUE(Exists(root_ + "/8"));
  const std::string log = sink_->Text();
  EXPECT_THAT(log, HasSubstr("level=WARN msg=\"jobs: spool directory without a readable meta; left for the operator\" dir=" + root_ + "/7"));
  EXPECT_THAT(log, HasSubstr("dir=" + root_ + "/8"));
  EXPECT_THAT(log, HasSubstr("msg=\"jobs: reconciled a job from a previous run\" job=1 state=lost adopted=false"));
  EXPECT_EQ(r->Status(3).error().message(), "job 3 is not on this host");
  // An ended adopted job: a kill answers its status and sends nothing.
  auto k = r->Kill(5, 10ms, "killed");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->status.state, "exited");
  EXPECT_EQ(events_.Count([](const Event& e) { return e.kind == "exit"; }), 0);
  EXPECT_EQ(r->Read(1, "stdout", 0, 0).error().message(),
            "job 1 has no stdout spool (it was started with the stream off, or it is a pty job)");
}

// A keeper writes the status and exits right after its job: between the runner's two looks (the
// file, the keeper's liveness) both can happen. Whatever the moment, a status left is found.
TEST(KeptEndTest, AStatusWrittenAsTheKeeperExitsIsFound) {
  kiv::testing::TempDir dir;
  const std::string exit_file = dir.Join(kExitFile);
  struct Case {
    const char* name;
    bool written_before;           // the file is there before the look
    bool keeper_alive;             // what the liveness look reads
    bool written_during_liveness;  // the keeper writes and exits at the liveness look
    std::optional<int> want_status;
    bool want_alive;
  };
  for (const Case& c : std::vector<Case>{
           {"still writing", false, true, false, std::nullopt, true},
           {"written, then exited", true, false, false, 3 << 8, false},
           {"written and exited between the looks", false, false, true, 3 << 8, false},
           {"died without a word", false, false, false, std::nullopt, false},
       }) {
    ::unlink(exit_file.c_str());
    if (c.written_before) std::ofstream(exit_file) << (3 << 8) << "\n";
    const KeptEnd end = LookForKeptEnd(dir.path(), [&] {
      if (c.written_during_liveness) std::ofstream(exit_file) << (3 << 8) << "\n";
      return c.keeper_alive;
    });
    EXPECT_EQ(end.status, c.want_status) << c.name;
    EXPECT_EQ(end.keeper_alive, c.want_alive) << c.name;
  }
}

// ---- jobs outliving their runner ----

// The runner of a tool host starts every job under a keeper: these hold for such jobs only.
class KeptRunnerTest : public RunnerTest {
 protected:
  // Waits (generously) until the file at path holds want anywhere in its bytes; false when it
  // never did.
  static bool WaitForFileText(const std::string& path, const std::string& want) {
    for (int i = 0; i < 6000; ++i) {
      if (ReadFile(path).find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The whole stream, window after window.
  std::string ReadAll(Runner& r, int64_t id, const std::string& stream) {
    std::string data;
    int64_t from = 0;
    for (int i = 0; i < 100000; ++i) {
      auto w = r.Read(id, stream, from, 262144);
      EXPECT_TRUE(w) << (w ? "" : w.error().message());
      if (!w) break;
      data += w->data;
      from = w->next;
      if (w->eof && !w->truncated) break;
    }
    return data;
  }
  static std::vector<std::string> Lines(std::string text) {
    std::erase(text, '\r');
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static std::vector<std::string> Numbered(const std::string& word, int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(word + " " + std::to_string(i));
    return out;
  }
};

// A job that prints a numbered line every 0.1 s; its runner is SIGKILLed mid-output and a runner
// of the same host comes back a while later: the job runs on to its end, exits 0, and its spool
// holds every line, those printed while no runner ran included.
TEST_P(KeptRunnerTest, AJobPrintingThroughItsRunnersDeathKeepsEveryLine) {
  struct Case {
    std::string name;
    std::string streams;  // for the dead runner's spec
    std::string script;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;  // stream, its lines
  };
  constexpr int kLines = 30;
  const std::string loop = "i=1; while [ $i -le 30 ]; do echo \"line $i\"; ";
  const std::string next = "i=$((i+1)); sleep 0.1; done";
  const std::vector<Case> cases = {
      {"pipe with both streams", "out,err", loop + "echo \"err $i\" >&2; " + next,
       {{"stdout", Numbered("line", kLines)}, {"stderr", Numbered("err", kLines)}}},
      {"pipe with stdout only", "out", loop + "echo \"err $i\" >&2; " + next, {{"stdout", Numbered("line", kLines)}}},
      {"pty", "pty", loop + next, {{"pty", Numbered("line", kLines)}}},
  };
  int64_t id = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeadRunner dead(root_, "testhost", id, 0, {"sh", "-c", c.script}, true, c.streams);
    ASSERT_GT(dead.job_pid(), 0);
    // No runner runs for a while: the job goes on printing.
    std::this_thread::sleep_for(1200ms);
    auto r = Make();
    ASSERT_TRUE(r);
    auto st = r->Status(id);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->state, "running");
    EXPECT_TRUE(st->adopted);

    Event e = WaitExit(id);
    EXPECT_EQ(e.state, "exited");
    EXPECT_EQ(e.exit_code, 0);
    EXPECT_EQ(e.term_signal, "");
    EXPECT_THAT(e.tail, HasSubstr("line 30"));
    int64_t payload = 0;
    for (const auto& [stream, lines] : c.want) {
      const std::string data = ReadAll(*r, id, stream);
      payload += static_cast<int64_t>(data.size());
      EXPECT_EQ(Lines(data), lines) << stream;
    }
    st = r->Status(id);
    EXPECT_EQ(st->state, "exited");
    EXPECT_EQ(st->bytes, payload);
    EXPECT_EQ(e.bytes, payload);
    auto m = ReadMeta(root_ + "/" + std::to_string(id));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->state, "exited");
    EXPECT_EQ(m->bytes, payload);
    r.reset();
    ++id;
  }
}

// Output that floods the spool while no runner runs is spooled as a runner spools it: frames of
// at most 4096 bytes holding exactly what the job wrote, nothing else kept beside them, and a
// keeper whose memory does not grow with the output.
TEST_P(KeptRunnerTest, AFloodWhileNoRunnerRunsIsSpooledAsWithOne) {
  constexpr int64_t kFlood = 48 << 20;
  const std::string flag = tmp_.Join("go");
  DeadRunner dead(root_, "testhost", 320, 0,
                  {"sh", "-c", "echo go; while [ ! -e " + flag + " ]; do sleep 0.02; done; head -c " +
                                   std::to_string(kFlood) + " /dev/zero"},
                  true);
  ASSERT_GT(dead.job_pid(), 0);
  const std::string dir = root_ + "/320";
  auto m = ReadMeta(dir);
  ASSERT_TRUE(m);
  ASSERT_GT(m->keeper_pid, 0);
  // The keeper's peak resident size, before the flood and while it spools it. What it holds
  // before (its program, its libraries, a sanitizer's shadow) is its own baseline; only growth
  // with the output counts, and a keeper that kept what it spooled would grow by the flood.
  auto peak = [&]() -> int64_t {
    auto status = ReadProcFile("/proc/" + std::to_string(m->keeper_pid) + "/status", 1 << 16);
    if (!status) return 0;
    auto at = status->find("VmHWM:");
    return at == std::string::npos ? 0 : std::atoll(status->c_str() + at + 6);
  };
  const int64_t base_kb = peak();
  ASSERT_GT(base_kb, 0);
  std::ofstream(flag) << "";
  int64_t peak_kb = base_kb;
  for (int i = 0; i < 3000 && ProcLive(m->keeper_pid).alive; ++i) {
    peak_kb = std::max(peak_kb, peak());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(ProcLive(m->keeper_pid).alive) << "the keeper did not finish";
  EXPECT_LT(peak_kb - base_kb, 16 * 1024) << "the keeper's memory grew with the output: from " << base_kb << " KiB to "
                                          << peak_kb << " KiB for a flood of " << (kFlood >> 10) << " KiB";

  auto r = Make();
  ASSERT_TRUE(r);
  auto st = r->Status(320);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->state, "exited");
  EXPECT_TRUE(st->ended_away);
  EXPECT_EQ(st->bytes, kFlood + 3);

  // Every frame carries at most 4096 bytes and the file is header and frames alone.
  const std::string spool = ReadFile(dir + "/stdout");
  ASSERT_GE(spool.size(), 16u);
  EXPECT_EQ(spool.substr(0, 8), "KIVJOB01");
  size_t pos = 16;
  int64_t payload = 0, frames = 0;
  uint32_t largest = 0;
  while (pos + 16 <= spool.size() && spool.compare(pos, 4, "KJOB") == 0) {
    uint32_t n = 0;
    std::memcpy(&n, spool.data() + pos + 12, 4);
    largest = std::max(largest, n);
    payload += n;
    ++frames;
    pos += 16 + n;
  }
  EXPECT_EQ(pos, spool.size());
  EXPECT_EQ(payload, kFlood + 3);
  EXPECT_LE(largest, 4096u);
  EXPECT_GE(frames, kFlood / 4096);
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir)) entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"exit", "meta.json", "stdout"}));
}

// Killing an adopted job that kept printing (for a deadline or at a person's word) still ends
// its whole group, descendants that ignore SIGTERM included; the end is told with what its keeper
// recorded, as the kill of a job never adopted is.
TEST_P(KeptRunnerTest, KillAndDeadlineOfAnAdoptedPrintingJobEndTheWholeGroup) {
  int64_t id = 330;
  for (const std::string reason : {"killed", "timed_out"}) {
    SCOPED_TRACE(reason);
    DeadRunner dead(root_, "testhost", id, 0,
                    {"sh", "-c",
                     "trap '' TERM; (trap '' TERM; while :; do echo child; sleep 0.05; done) & "
                     "while :; do echo parent; sleep 0.05; done"},
                    true);
    ASSERT_GT(dead.job_pid(), 0);
    std::this_thread::sleep_for(300ms);
    auto r = Make();
    ASSERT_TRUE(r);
    auto st = r->Status(id);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(st->state, "running");
    auto before = GroupProcs(dead.job_pid());
    ASSERT_TRUE(before);
    EXPECT_GE(before->size(), 2u);
    auto k = r->Kill(id, 200ms, reason);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(k->status.state, reason);
    EXPECT_TRUE(k->survivors.empty());
    std::vector<int> alive;
    for (int i = 0; i < 200; ++i) {
      alive.clear();
      if (auto procs = GroupProcs(dead.job_pid())) {
        for (const auto& p : *procs) {
          if (p.state != "Z" && p.state != "X") alive.push_back(p.pid);
        }
      }
      if (alive.empty()) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(alive.empty()) << ::testing::PrintToString(alive);
    // Told as any kill is: with the signal its keeper saw end the leader, its tail and counts.
    Event e = WaitExit(id);
    EXPECT_EQ(e.state, reason);
    EXPECT_EQ(e.term_signal, "SIGKILL");
    EXPECT_THAT(e.tail, ::testing::EndsWith("\n"));
    EXPECT_THAT(e.tail, HasSubstr("parent\n"));
    EXPECT_EQ(e.tail_stream, "stdout");
    EXPECT_GT(e.bytes, 0);
    EXPECT_GT(e.last_output_at, 0);
    EXPECT_EQ(k->status.term_signal, "SIGKILL");
    EXPECT_EQ(ReadMeta(root_ + "/" + std::to_string(id))->state, reason);
    r.reset();
    ++id;
  }
}

// The input side of a job stays with the runner that started it: a pipe job sees the end of its
// input when that runner dies and runs on; an adopted terminal stays open (no hang-up) and refuses
// input with the reason.
TEST_P(KeptRunnerTest, TheInputOfAJobWhoseRunnerDied) {
  struct Case {
    std::string name;
    std::string streams;
    std::string script;
    std::string stream;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"pipe with stdin", "out,in", "echo ready; cat; sleep 1; echo input ended", "stdout",
       "job 340 has no open stdin: its input closed when the tool host that started it went away (the job saw the "
       "end of its input)"},
      {"pty", "pty", "echo ready; sleep 1; echo input ended", "pty",
       "job 341 runs on a terminal whose input side stayed with the tool host that started it, which is gone: the "
       "terminal is still open and its output still spooled, but it takes no more input; signal or kill the job "
       "instead"},
  };
  int64_t id = 340;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeadRunner dead(root_, "testhost", id, 0, {"sh", "-c", c.script}, true, c.streams);
    ASSERT_GT(dead.job_pid(), 0);
    auto r = Make();
    ASSERT_TRUE(r);
    auto w = r->Write(id, "more\n", 0);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), c.want_error);
    Event e = WaitExit(id);
    EXPECT_EQ(e.state, "exited");
    EXPECT_EQ(Lines(ReadAll(*r, id, c.stream)), (std::vector<std::string>{"ready", "input ended"}));
    r.reset();
    ++id;
  }
}

// A line the job writes to its notify FIFO while no runner runs neither holds the job up nor is
// lost: its keeper keeps it until a runner reads it. The adopting runner reports it as an event
// when the job still runs, and in the job's status (its notes) when the job ended meanwhile.
TEST_P(KeptRunnerTest, ANotifyLineWrittenWhileNoRunnerRunsIsReportedOnAdoption) {
  struct Case {
    std::string name;
    std::string script;
    bool after_end;  // the runner comes back once the job has ended
  };
  // The job writes its line once the first runner is dead (a slow machine may take longer than
  // any sleep to kill it, and a live runner tells the line itself), and goes on until the second
  // flag is there, which the test makes once the runner is back.
  const std::string dead = tmp_.Join("dead"), flag = tmp_.Join("go");
  const std::string notify = "echo ready; while [ ! -e " + dead +
                             " ]; do sleep 0.02; done; echo half way > \"$KIV_JOB_NOTIFY\"; echo done";
  const std::vector<Case> cases = {
      {"back while it runs", notify + "; while [ ! -e " + flag + " ]; do sleep 0.02; done", false},
      {"back after its end", notify, true},
  };
  int64_t id = 350;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_ + "/" + std::to_string(id);
    ::unlink(dead.c_str());
    DeadRunner runner(root_, "testhost", id, 0, {"sh", "-c", c.script}, true, "out,notify");
    ASSERT_GT(runner.job_pid(), 0);
    std::ofstream(dead) << "";
    if (c.after_end) {
      for (int i = 0; i < 3000 && !Exists(dir + "/exit"); ++i) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(Exists(dir + "/exit")) << "the job did not end";
    } else {
      ASSERT_TRUE(WaitForFileText(dir + "/stdout", "done")) << "the job did not write its line";
    }
    // Where the dead runner left the reading of the notify spool: it never read the line (written
    // once it was dead), and a read that passes no line is no move.
    const auto left = ReadMeta(dir);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->notify_next, 0);
    auto r = Make();
    ASSERT_TRUE(r);
    auto is_note = [id](const Event& e) { return e.kind == "notify" && e.job_id == id; };
    if (c.after_end) {
      auto st = r->Status(id);
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(st->state, "exited");
      EXPECT_TRUE(st->ended_away);
      EXPECT_EQ(st->notes, std::vector<std::string>{"half way"});
      EXPECT_EQ(events_.Count(is_note), 0);
    } else {
      EXPECT_EQ(r->Status(id)->state, "running");
      auto n = events_.Wait(is_note);
      ASSERT_TRUE(n);
      EXPECT_EQ(n->message, "half way");
      std::ofstream(flag) << "";
      EXPECT_EQ(WaitExit(id).state, "exited");
      EXPECT_TRUE(r->Status(id)->notes.empty());
    }
    // What was told is not told again: the reading of the spool, kept in the meta for the next
    // runner, has moved past a line sent as an event; a line carried in the status of a job that
    // ended away stays unread, for a runner that comes after one that died before telling it.
    const int64_t notify_spool = static_cast<int64_t>(ReadFile(dir + "/" + kNotifySpool).size());
    auto m = ReadMeta(dir);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->notify_next, c.after_end ? left->notify_next : notify_spool);
    r.reset();
    ++id;
  }
}

// A runner that reads a notify line while it cannot hand it on (a tool host without its server)
// holds it; when that runner then dies, the line has not been told, and the runner that adopts
// the job tells it.
TEST_P(KeptRunnerTest, ANotifyLineHeldWhenItsRunnerDiesIsToldByTheNext) {
  const std::string dir = root_ + "/357";
  const std::string flag = tmp_.Join("go");
  std::string read_by_dead;
  DeadRunner dead(root_, "testhost", 357, 0,
                  {"sh", "-c", "echo held note > \"$KIV_JOB_NOTIFY\"; echo ready; while [ ! -e " + flag +
                                   " ]; do sleep 0.02; done"},
                  true, "out,notify,stuck", [&](DeadRunner& d) {
                    // The helper's callback says when its runner has read the line, and never
                    // returns: the line is read and not handed on when the runner dies.
                    read_by_dead = d.Printed("read ");
                  });
  ASSERT_GT(dead.job_pid(), 0);
  ASSERT_EQ(read_by_dead, "read held note") << "the dead runner never read the line";
  EXPECT_EQ(ReadMeta(dir)->notify_next, 0);
  auto r = Make();
  ASSERT_TRUE(r);
  auto n = events_.Wait([](const Event& e) { return e.kind == "notify" && e.job_id == 357; });
  ASSERT_TRUE(n) << "the held line was never told";
  EXPECT_EQ(n->message, "held note");
  std::ofstream(flag) << "";
  EXPECT_EQ(WaitExit(357).state, "exited");
  EXPECT_EQ(ReadMeta(dir)->notify_next, static_cast<int64_t>(ReadFile(dir + "/" + kNotifySpool).size()));
}

// A descendant that leaves the job's group (setsid) comes back to the job's keeper when its parent
// ends: it is the job's, so it ends with the job, whether the job ends on its own, is killed or
// meets its deadline, also when it ignores SIGTERM; the end names it, and so does the kill's
// answer.
TEST_P(KeptRunnerTest, ADescendantThatLeftItsGroupIsEndedWithTheJobAndNamed) {
  struct Case {
    std::string name;
    std::string leader;  // what the leader does after starting the descendant
    std::string reason;  // the kill's reason; empty: the job ends on its own
  };
  const std::vector<Case> cases = {
      {"ends on its own", "echo started", ""},
      {"killed", "echo started; while :; do sleep 0.05; done", "killed"},
      {"at its deadline", "echo started; while :; do sleep 0.05; done", "timed_out"},
  };
  auto r = Make();
  ASSERT_TRUE(r);
  int64_t id = 370;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidfile = tmp_.Join("escaped." + std::to_string(id));
    EndsWrittenPid escaped(pidfile);
    // The leader goes on once the descendant has its session (its pid written).
    Spec s = Sh(id, "setsid sh -c 'trap \"\" TERM; echo $$ > " + pidfile + ".tmp; mv " + pidfile + ".tmp " + pidfile +
                        "; while :; do sleep 0.05; done' & while [ ! -e " + pidfile + " ]; do sleep 0.01; done; " +
                        c.leader);
    s.grace_ms = 300;
    auto st = r->Start(s);
    ASSERT_TRUE(st) << st.error().message();
    const int pid = escaped.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_THAT(ReadUntil(*r, id, "stdout", "started"), HasSubstr("started"));
    if (!c.reason.empty()) {
      auto k = r->Kill(id, 0ms, c.reason);
      ASSERT_TRUE(k) << k.error().message();
      EXPECT_EQ(k->status.state, c.reason);
      EXPECT_EQ(k->status.escaped, std::vector<int>{pid}) << "the kill's answer names it";
    }
    Event e = WaitExit(id);
    EXPECT_EQ(e.state, c.reason.empty() ? "exited" : c.reason);
    EXPECT_EQ(e.escaped, std::vector<int>{pid});
    EXPECT_EQ(r->Status(id)->escaped, std::vector<int>{pid});
    EXPECT_EQ(e.left, 0) << "the kill's own signal ended the group; nothing was left running";
    EXPECT_FALSE(ProcLive(pid).alive) << "the descendant outlived its job";
    ++id;
  }
}

// Events held while the runner cannot hand them on are bounded; what makes room is the oldest
// event that is not a job's end: every exit is still told.
TEST_P(RunnerTest, TheHoldNeverDropsAnExit) {
  RunnerOptions o = Fast();
  o.notify_spacing = 0ms;
  auto r = Make(o);
  ASSERT_TRUE(r);
  r->HoldEvents(true);
  Spec early = Sh(358, "true");
  ASSERT_TRUE(r->Start(early));
  for (int i = 0; i < 3000 && r->Status(358)->state == "running"; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(r->Status(358)->state, "exited");
  // Far more notify lines than the hold keeps.
  Spec flood = Sh(359, "i=0; while [ $i -lt 5000 ]; do echo note $i; i=$((i+1)); done > \"$KIV_JOB_NOTIFY\"");
  flood.notify = true;
  ASSERT_TRUE(r->Start(flood));
  for (int i = 0; i < 6000 && r->Status(359)->state == "running"; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(r->Status(359)->state, "exited");
  std::this_thread::sleep_for(300ms);  // its end recorded, the exit event follows
  EXPECT_EQ(events_.Count([](const Event&) { return true; }), 0);
  r->HoldEvents(false);
  EXPECT_EQ(events_.Count([](const Event& e) { return e.kind == "exit" && e.job_id == 358; }), 1);
  EXPECT_EQ(events_.Count([](const Event& e) { return e.kind == "exit" && e.job_id == 359; }), 1);
  // The hold was full (an exit that came after the release went straight on).
  EXPECT_GE(events_.Count([](const Event&) { return true; }), static_cast<int>(Runner::kMaxHeldEvents));
  EXPECT_LE(events_.Count([](const Event&) { return true; }), static_cast<int>(Runner::kMaxHeldEvents) + 1);
}

// A callback may kill the job an event is about, an adopted one too (whose kill records the end
// and tells it on the caller's thread), also when the event is one the adoption kept for it: the
// kill's exit event follows, handed on by the same thread once the callback has returned.
TEST_P(KeptRunnerTest, ACallbackMayKillAnAdoptedJobFromItsEvent) {
  const std::string dead = tmp_.Join("dead");
  const int64_t id = 360;
  const std::string dir = root_ + "/" + std::to_string(id);
  DeadRunner runner(root_, "testhost", id, 0,
                    {"sh", "-c",
                     "echo ready; while [ ! -e " + dead +
                         " ]; do sleep 0.02; done; echo stop-me > \"$KIV_JOB_NOTIFY\"; while :; do sleep 0.02; done"},
                    true, "out,notify");
  ASSERT_GT(runner.job_pid(), 0);
  std::ofstream(dead) << "";
  for (int i = 0; i < 3000 && ReadFile(dir + "/" + kNotifySpool).find("stop-me") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  auto made = Runner::New("testhost", root_, log_, Fast());
  ASSERT_TRUE(made) << made.error().message();
  Runner* raw = made->get();
  std::atomic<bool> killed{false};
  (*made)->OnEvent([&](const Event& e) {
    events_.Add(e);
    if (e.kind == "notify" && e.job_id == id && !killed.exchange(true)) {
      EXPECT_TRUE(raw->Kill(id, 500ms, "killed"));
    }
  });
  auto ex = events_.Wait([id](const Event& e) { return e.kind == "exit" && e.job_id == id; });
  ASSERT_TRUE(ex) << "no exit event";
  EXPECT_EQ(ex->state, "killed");
  std::vector<std::string> told;
  for (const Event& e : events_.All()) {
    if (e.job_id == id && (e.kind == "notify" || e.kind == "exit")) told.push_back(e.kind);
  }
  EXPECT_EQ(told, (std::vector<std::string>{"notify", "exit"}));
}

// A keeper whose spool write fails (a file-size limit stands in for a full disk) keeps the spool
// whole to its last frame and records from which offset output was lost; the runner logs it once
// with the job and the error, and the job's record, status and exit event say so. The job itself
// runs on to its end.
TEST_P(KeptRunnerTest, ASpoolWriteThatFailsIsReportedAndLeavesWholeFrames) {
  RunnerOptions o = Fast();
  // The keeper under a 32 KiB file-size limit; the job writes far past it.
  o.keeper = {"/bin/sh", "-c", "ulimit -c 0; ulimit -f 64; exec \"$0\" \"$@\"", KIV_RUNNER_HELPER, "keep"};
  auto r = Make(o);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Start(Sh(360, "echo first; sleep 0.2; head -c 200000 /dev/zero | tr '\\0' 'z'; echo; echo done >&2")));
  Event e = WaitExit(360);
  EXPECT_EQ(e.state, "exited");
  EXPECT_THAT(e.lost, StartsWith("stdout from offset "));
  EXPECT_THAT(e.lost, HasSubstr("File too large"));
  // Readable to the last whole frame, which ends the file.
  std::string data;
  int64_t from = 0;
  for (int i = 0; i < 1000; ++i) {
    auto w = r->Read(360, "stdout", from, 262144);
    ASSERT_TRUE(w) << w.error().message();
    data += w->data;
    from = w->next;
    if (w->eof) break;
  }
  EXPECT_EQ(from, static_cast<int64_t>(ReadFile(root_ + "/360/stdout").size()));
  ASSERT_THAT(data, StartsWith("first\n"));
  EXPECT_EQ(data.substr(6), std::string(data.size() - 6, 'z'));
  EXPECT_EQ(e.lost, "stdout from offset " + std::to_string(from) + ": write " + root_ + "/360/stdout: File too large");
  EXPECT_EQ(r->Status(360)->lost, e.lost);
  EXPECT_EQ(ReadMeta(root_ + "/360")->lost, e.lost);
  EXPECT_EQ(ReadUntil(*r, 360, "stderr", "done"), "done\n");
  const std::string log = sink_->Text();
  EXPECT_THAT(log, HasSubstr("level=ERROR msg=\"jobs: spool write\" job=360 stream=stdout offset=" + std::to_string(from)));
  size_t count = 0;
  for (size_t p = log.find("jobs: spool write"); p != std::string::npos; p = log.find("jobs: spool write", p + 1)) ++count;
  EXPECT_EQ(count, 1u);
}

using kiv::testing::SmallDisk;

// One checked write through a temporary: on a full disk a write that does not fit leaves the old
// file as it was and no temporary, and says so; one into room held before the disk filled up
// succeeds whole.
TEST(WriteFileAtomicTest, AFullDiskFailsTheWriteAndKeepsTheOldFile) {
  TempDir tmp;
  SmallDisk disk(tmp.Join("disk"), "256k");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const std::string path = tmp.Join("disk/record");
  ASSERT_TRUE(WriteFileAtomic(path, "old\n"));
  ASSERT_TRUE(ReserveAtomicWrite(tmp.Join("disk/held"), 64));
  disk.Fill();
  auto big = WriteFileAtomic(path, std::string(200000, 'x'));
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().message(), HasSubstr("No space left on device"));
  EXPECT_EQ(ReadFile(path), "old\n");
  EXPECT_FALSE(Exists(path + ".tmp"));
  auto held = WriteFileAtomic(tmp.Join("disk/held"), "512\n", AtomicWrite{.reserved = true});
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(ReadExitStatus(tmp.Join("disk")), std::nullopt);  // no exit file there
  std::string text = ReadFile(tmp.Join("disk/held"));
  EXPECT_EQ(text.substr(0, 4), "512\n");
  EXPECT_EQ(text.find_first_not_of('\n', 4), std::string::npos);
}

// A job whose spool fills the disk: its output from there on is lost and said so, and how it
// ended (its exit code) still reaches the runner, which tells it in the exit event and status.
TEST_P(KeptRunnerTest, AFullDiskKeepsTheExitCode) {
  SmallDisk disk(tmp_.Join("disk"), "1m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  root_ = tmp_.Join("disk/spool");
  auto r = Make();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Start(Sh(361, "head -c 3000000 /dev/zero | tr '\\0' 'z'; echo; echo final-line; exit 2")));
  Event e = WaitExit(361);
  EXPECT_EQ(e.state, "failed");
  EXPECT_EQ(e.exit_code, 2);
  EXPECT_THAT(e.lost, StartsWith("stdout from offset "));
  EXPECT_THAT(e.lost, HasSubstr("No space left on device"));
  auto st = r->Status(361);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->state, "failed");
  EXPECT_EQ(st->exit_code, 2);
  EXPECT_EQ(st->lost, e.lost);
  EXPECT_EQ(ReadExitStatus(root_ + "/361"), std::optional<int>(2 << 8));
  EXPECT_THAT(sink_->Text(), HasSubstr("level=ERROR msg=\"jobs: spool write\" job=361 stream=stdout"));
  r.reset();
}

// Jobs that are the runner's own children: their groups, and what the runner's loop does when
// they end, are the runner's alone.
class DirectRunnerTest : public RunnerTest {};

TEST_P(DirectRunnerTest, AGroupFoundGoneIsNeverSignalledAgainWhileItsEndIsRecorded) {
  RunnerOptions o = Fast();
  // The end waits for the output a descendant that left the group holds open, for as long as the
  // test needs it to.
  o.drain_grace = 10min;
  auto r = Make(o);
  ASSERT_TRUE(r);
  // The descendant tells its pid once it has a session of its own.
  Spec s = Sh(95, "setsid sh -c 'echo \"escaped $$.\"; exec sleep 600' & while :; do sleep 0.05; done");
  s.grace_ms = 60000;
  auto st = r->Start(s);
  ASSERT_TRUE(st) << st.error().message();
  const std::string out = ReadUntil(*r, 95, "stdout", ".");
  int escaped = 0;
  if (auto at = out.find("escaped "); at != std::string::npos) escaped = std::atoi(out.c_str() + at + 8);
  ASSERT_GT(escaped, 0) << out;
  struct Stop {
    int pid;
    ~Stop() {
      if (pid > 0) ::kill(pid, SIGKILL);
    }
  } stop{escaped};

  auto k = r->KillDetached(95, 0ms, "timed_out");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->status.state, "running");
  // The leader reaped and no process of the group left, while the end waits for the output.
  bool gone = false;
  for (int i = 0; i < 6000 && !gone; ++i) {
    gone = GroupEmpty(st->pgid);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(gone);
  ASSERT_EQ(r->Status(95)->state, "running");

  // Asked again, as a server's passes ask until they hear of the end: the group's number is not
  // signalled, and nothing is warned.
  for (int i = 0; i < 3; ++i) {
    auto again = r->KillDetached(95, 0ms, "timed_out");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->status.state, "running");
  }
  auto sig = r->Signal(95, "SIGTERM", true);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().message(), "jobs: job 95 has ended: no process of its group is left to signal");
  EXPECT_THAT(sink_->Text(), Not(HasSubstr("no such process")));
  EXPECT_THAT(sink_->Text(), Not(HasSubstr("jobs: SIGTERM")));

  // The output's last holder goes: the end is recorded, the kill's.
  ::kill(escaped, SIGKILL);
  stop.pid = 0;
  Event e = WaitExit(95);
  EXPECT_EQ(e.state, "timed_out");
  EXPECT_EQ(e.term_signal, "SIGTERM");
}

TEST_P(DirectRunnerTest, JobsEndingTogetherAreReapedWithoutAListingOfEveryProcessEach) {
  auto r = Make();
  ASSERT_TRUE(r);
  constexpr int kJobs = 40;
  std::vector<int> groups;
  struct Stop {
    std::vector<int>& groups;
    ~Stop() {
      for (int g : groups) ::kill(-g, SIGKILL);
    }
  } stop{groups};
  for (int i = 0; i < kJobs; ++i) {
    auto st = r->Start(Sh(400 + i, "exec sleep 600"));
    ASSERT_TRUE(st) << st.error().message();
    groups.push_back(st->pgid);
  }
  const uint64_t listings = ProcListings();
  for (int g : groups) ::kill(-g, SIGKILL);
  auto ended = [](const Event& e) { return e.kind == "exit" && e.job_id >= 400 && e.job_id < 400 + kJobs; };
  ASSERT_EQ(events_.WaitCount(ended, kJobs, 60s), kJobs);
  groups.clear();
  // Each leader's group ended with it: the kernel says so for each, and the loop does not read
  // every process of the machine once per job to learn it.
  EXPECT_LT(ProcListings() - listings, static_cast<uint64_t>(kJobs / 4));
  for (const Event& e : events_.All()) {
    if (!ended(e)) continue;
    EXPECT_EQ(e.state, "failed") << e.job_id;
    EXPECT_EQ(e.term_signal, "SIGKILL") << e.job_id;
    EXPECT_EQ(e.left, 0) << e.job_id;
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, DirectRunnerTest, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return "Direct"; });

INSTANTIATE_TEST_SUITE_P(Jobs, KeptRunnerTest, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "Kept"; });

INSTANTIATE_TEST_SUITE_P(Jobs, RunnerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Kept" : "Direct"; });

}  // namespace
}  // namespace kiv::jobs
