// The keeper of one job: start, report, wait, leave the status behind.
#include "jobs/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/process.h"
#include "jobs/osfile.h"
#include "jobs/proc_linux.h"
#include "jobs/spool.h"

extern char** environ;

namespace kiv::jobs {
namespace {

constexpr int kReportFd = 3;

void WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The report line, then the channel closed: the runner reads to its end.
void Report(std::string_view line) {
  WriteFully(kReportFd, line);
  ::close(kReportFd);
}

// The keeper's standard streams go to the null device once the job holds its own: it keeps only
// what it reads (the output pipes' read ends, the terminal's master) and never the job's input.
void LetGoOfStdio() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  if (null > 2) ::close(null);
}

// Reads of one stream per turn, so a flood on one stream does not starve the other.
constexpr int kReadsPerTurn = 16;

// One output stream of the job (or its notify FIFO): what the keeper reads, and the spool file it
// appends to.
struct Pumped {
  UniqueFd src;
  std::unique_ptr<SpoolStream> spool;
  std::string dir;
  bool notify = false;  // the FIFO: its end is the job's, not the reads'
};

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Reads what the stream holds now (a bounded number of reads) into its spool; false once the
// stream has ended (end of file, or the terminal gone).
bool PumpOnce(Pumped& p, std::vector<char>& buf) {
  for (int reads = 0; reads < kReadsPerTurn; ++reads) {
    ssize_t n = ::read(p.src.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    // The stream is still read after a write failed, so the job never blocks on it; what it
    // writes from there on is lost, and the record beside the spool says so once.
    if (p.spool->LostWrite()) continue;
    if (!p.spool->AppendFrames(std::string_view(buf.data(), static_cast<size_t>(n)), NowMs(), kPumpFrameMax)) {
      if (auto lost = p.spool->LostWrite()) (void)WriteLostRecord(p.dir, p.spool->name(), *lost);
    }
  }
  return true;
}

// The room held for the exit record and each stream's lost record from the job's start: on a
// disk that fills up while the job runs, how it ended and what was lost are still written.
constexpr size_t kExitRecordRoom = 512;
constexpr size_t kLostRecordRoom = 1024;

std::string LostRecordPath(const std::string& dir, std::string_view stream) {
  return fmt::format("{}/{}.lost", dir, stream);
}

// How often the rest of a job's group is looked for once its leader has ended.
constexpr auto kGroupLookPeriod = std::chrono::milliseconds(200);

kiv::Status WriteStatus(const std::string& dir, const ExitRecord& record, std::chrono::system_clock::time_point ended) {
  // The file's time is the job's end, not the end of the drain after it. No sync: the file must
  // outlive this process, not the machine, whose crash takes the job too; the rename alone makes
  // a reader see the whole record or no file.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(ended.time_since_epoch()).count();
  AtomicWrite how;
  how.reserved = true;
  how.mtime = timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  std::string text = fmt::format("{}\n", record.status);
  if (record.left > 0) text += fmt::format("left {} {}\n", record.left, record.leader_ended_at);
  if (!record.escaped.empty()) {
    text += "escaped";
    for (size_t i = 0; i < record.escaped.size() && i < kMaxEscapedListed; ++i) text += fmt::format(" {}", record.escaped[i]);
    text += "\n";
  }
  return WriteFileAtomic(dir + "/" + kExitFile, text, how);
}

// Reaps every child that has ended: the leader's status goes to *leader_st (true when it was among
// them); descendants that came back to this subreaper are reaped and forgotten.
bool ReapChildren(pid_t leader, int* leader_st) {
  bool got = false;
  for (;;) {
    int s = 0;
    pid_t r = ::waitpid(-1, &s, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (r == leader) {
      *leader_st = s;
      got = true;
    }
  }
  return got;
}

// This keeper's live children other than the job's leader: descendants that left the job's group
// and came back here when their parent ended.
struct Escapee {
  int pid = 0;
  int pgrp = 0;
};
std::vector<Escapee> EscapedChildren(pid_t leader) {
  std::vector<Escapee> out;
  const int self = ::getpid();
  (void)EachProcess([&](int pid, const ProcStat& st) {
    if (st.ppid == self && pid != leader && st.state != 'Z' && st.state != 'X') out.push_back({pid, st.pgrp});
  });
  std::sort(out.begin(), out.end(), [](const Escapee& a, const Escapee& b) { return a.pid < b.pid; });
  return out;
}

// A descendant outside the job's group, and the group it leads when it leads one.
void SignalEscaped(int pid, int sig) {
  (void)::kill(-pid, sig);  // fails harmlessly when it leads no group
  (void)::kill(pid, sig);
}

char mountKindLetter(process::MountStep::Kind k) {
  switch (k) {
    case process::MountStep::Kind::kWritable: return 'w';
    case process::MountStep::Kind::kReadOnly: return 'r';
    case process::MountStep::Kind::kHide: return 'h';
    case process::MountStep::Kind::kHideFile: return 'f';
  }
  return '?';
}

// A decimal number at the front of text, up to the separator sep (taken too).
std::optional<uint64_t> takeNumber(std::string_view& text, char sep) {
  const size_t at = text.find(sep);
  if (at == std::string_view::npos || at == 0 || at > 20) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + at, v);
  if (ec != std::errc() || p != text.data() + at) return std::nullopt;
  text.remove_prefix(at + 1);
  return v;
}

}  // namespace

// Each step as <kind letter><flags>:<path length>:<path>, one after another: a path may hold any
// byte but NUL.
std::string EncodeMountPlan(const process::MountPlan& plan) {
  std::string out;
  for (const auto& s : plan.steps) {
    out += fmt::format("{}{}:{}:", mountKindLetter(s.kind), s.keep_flags, s.path.size());
    out += s.path;
  }
  return out;
}

std::optional<process::MountPlan> DecodeMountPlan(std::string_view text) {
  process::MountPlan plan;
  while (!text.empty()) {
    if (plan.steps.size() >= kMaxKeptMountSteps) return std::nullopt;
    process::MountStep step;
    switch (text.front()) {
      case 'w': step.kind = process::MountStep::Kind::kWritable; break;
      case 'r': step.kind = process::MountStep::Kind::kReadOnly; break;
      case 'h': step.kind = process::MountStep::Kind::kHide; break;
      case 'f': step.kind = process::MountStep::Kind::kHideFile; break;
      default: return std::nullopt;
    }
    text.remove_prefix(1);
    auto flags = takeNumber(text, ':');
    auto len = takeNumber(text, ':');
    if (!flags || !len || *len == 0 || *len > 4096 || *len > text.size()) return std::nullopt;
    step.keep_flags = static_cast<unsigned long>(*flags);
    step.path = std::string(text.substr(0, *len));
    text.remove_prefix(*len);
    if (step.path.front() != '/' || step.path.find('\0') != std::string::npos) return std::nullopt;
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

namespace {

// The keeper's words, read: what to start and how to keep it.
struct KeeperCall {
  std::string dir;
  std::string terminal;
  int64_t drain_ms = 0;
  int64_t bound = 0;
  // The job's Landlock ruleset, moved out of the way of the descriptors the job's start sets up;
  // closed once the job has started (the job holds its domain, not the descriptor).
  UniqueFd ruleset;
  // The job's private view of the file system; spec points at it.
  std::optional<process::MountPlan> view;
  process::Spec spec;
};

// Reads the keeper's words into call. On a wrong call (or a ruleset it cannot hold) the report
// says why and the keeper's exit code comes back.
std::optional<int> ReadCall(const std::vector<std::string>& args, KeeperCall& call) {
  if (args.size() < 8 || args[0].empty() || args[7].empty()) {
    Report("error: the job keeper needs the job's directory, its terminal, the runner's PATH, the drain time, the "
           "spool bound, the ruleset descriptor, the private view and a program\n");
    return 2;
  }
  call.dir = args[0];
  call.terminal = args[1];
  auto number = [](const std::string& d, int64_t& out) {
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
    return !d.empty() && ec == std::errc() && p == d.data() + d.size() && out >= 0;
  };
  if (!number(args[3], call.drain_ms)) {
    Report("error: the job keeper's drain time " + args[3] + " is not a number of milliseconds\n");
    return 2;
  }
  if (!number(args[4], call.bound)) {
    Report("error: the job keeper's spool bound " + args[4] + " is not a number of bytes\n");
    return 2;
  }
  if (!args[5].empty()) {
    int64_t fd = -1;
    if (!number(args[5], fd) || fd != kKeeperRulesetFd) {
      Report("error: the job keeper's ruleset descriptor " + args[5] + " is not " +
             std::to_string(kKeeperRulesetFd) + "\n");
      return 2;
    }
    call.ruleset.Reset(::fcntl(kKeeperRulesetFd, F_DUPFD_CLOEXEC, 10));
    if (!call.ruleset) {
      Report(fmt::format("error: jobs: hold the job's ruleset: {}\n", process::ErrnoText(errno)));
      return 1;
    }
    ::close(kKeeperRulesetFd);
  }
  // The job's private view of the file system, taken by the job alone.
  if (!args[6].empty()) {
    call.view = DecodeMountPlan(args[6]);
    if (!call.view) {
      Report("error: the job keeper's private view is not one\n");
      return 2;
    }
  }
  process::Spec& spec = call.spec;
  spec.program = args[7];
  spec.args.assign(args.begin() + 8, args.end());
  spec.landlock = call.ruleset ? call.ruleset.get() : -1;
  spec.mounts = call.view ? &*call.view : nullptr;
  if (call.view) {
    // The job enters its directory again once in its view: a working directory held from before
    // would reach the files beneath it past the view's read-only binds.
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      Report(fmt::format("error: jobs: the job's directory: {}\n", process::ErrnoText(errno)));
      return 1;
    }
    spec.dir = cwd;
  }
  // The job gets the environment this keeper was given; its program is looked up as the runner
  // would have, on the runner's PATH.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  spec.env = std::move(env);
  if (args[2].empty()) {
    ::unsetenv("PATH");
  } else {
    ::setenv("PATH", args[2].c_str(), 1);
  }
  return std::nullopt;
}

// The job's streams as the keeper holds them. The streams the runner made spool files for are
// read here for the job's whole life, so they outlive the runner: its death neither breaks the
// job's pipes nor hangs up its terminal.
struct KeptStreams {
  std::vector<Pumped> pumped;         // what is read into a spool file
  std::vector<UniqueFd> child_ends;   // the job's ends of the pipes, let go once it holds them
  process::Stdio stdio;
  UniqueFd notify;                    // the notify FIFO, when it is held without a spool
  std::vector<std::string> names;     // the output streams' spool files, with room for a lost record
};

// The spool file name in dir held to held_to bytes, when the runner made it; else none.
std::unique_ptr<SpoolStream> SpoolOf(const std::string& dir, const char* name, int64_t held_to) {
  const std::string path = dir + "/" + name;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto s = SpoolStream::OpenAppend(path, name);
  if (!s) return nullptr;
  (*s)->SetBound(held_to);
  return std::move(*s);
}

// A pipe for each output stream that has a spool file, or the terminal's master (which came as
// this process's standard input); the job's group or session is chosen to match. On a failure the
// report says why and the keeper's exit code comes back.
std::optional<int> OpenOutputStreams(KeeperCall& call, KeptStreams& s) {
  if (call.terminal.empty()) {
    call.spec.group = process::Group::kOwnGroup;
    s.stdio.in = 0;
    for (const char* name : {"stdout", "stderr"}) {
      auto spool = SpoolOf(call.dir, name, call.bound);
      if (!spool) continue;
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        Report(fmt::format("error: jobs: {} pipe: {}\n", name, process::ErrnoText(errno)));
        return 1;
      }
      UniqueFd r(fds[0]), w(fds[1]);
      SetNonBlocking(r.get());
      // A larger pipe lets a fast writer run ahead of the spool writes; refusal only costs speed.
      (void)::fcntl(r.get(), F_SETPIPE_SZ, 1 << 20);
      (std::string_view(name) == "stdout" ? s.stdio.out : s.stdio.err) = w.get();
      s.child_ends.push_back(std::move(w));
      s.pumped.push_back(Pumped{std::move(r), std::move(spool), call.dir});
    }
    return std::nullopt;
  }
  call.spec.group = process::Group::kOwnSession;
  s.stdio.terminal = call.terminal;
  if (auto spool = SpoolOf(call.dir, "pty", call.bound)) {
    int master = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    if (master < 0) {
      Report(fmt::format("error: jobs: hold the terminal: {}\n", process::ErrnoText(errno)));
      return 1;
    }
    SetNonBlocking(master);
    s.pumped.push_back(Pumped{UniqueFd(master), std::move(spool), call.dir});
  }
  return std::nullopt;
}

// The notify FIFO is held open (both ends), so a job that writes to it never waits at the open
// for a reader; and read into its spool for the job's whole life, so its lines outlive this
// process and wait for a runner. Without that spool (a runner that reads the FIFO itself) it is
// only held.
void HoldNotifyFifo(const KeeperCall& call, KeptStreams& s) {
  const std::string path = call.dir + "/notify";
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    s.notify.Reset(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  }
  if (!s.notify) return;
  const int64_t held_to = call.bound > 0 ? std::min(call.bound, kNotifySpoolBound) : kNotifySpoolBound;
  if (auto spool = SpoolOf(call.dir, kNotifySpool, held_to)) {
    s.pumped.push_back(Pumped{std::move(s.notify), std::move(spool), call.dir, true});
  }
}

// Room for the records of the job's end, taken while there is some. Without it they are still
// tried at the end.
void HoldEndRoom(const std::string& dir, KeptStreams& s) {
  (void)ReserveAtomicWrite(dir + "/" + kExitFile, kExitRecordRoom);
  for (const auto& p : s.pumped) {
    if (p.notify) continue;
    s.names.push_back(p.spool->name());
    (void)ReserveAtomicWrite(LostRecordPath(dir, p.spool->name()), kLostRecordRoom);
  }
}

// Follows a started job to its end: reads its streams into their spools, waits for its leader and
// then for the rest of its group, ends the descendants that left the group and came back here, and
// reads for at most the drain time what they held open. Used by the keeper's one thread.
class JobWatch {
 public:
  JobWatch(pid_t leader, int64_t drain_ms, std::vector<Pumped>& pumped)
      : leader_(leader), drain_(drain_ms), pumped_(pumped), pidfd_(process::PidfdOpen(leader)) {}

  // Returns at the job's end.
  void Run() {
    for (;;) {
      if (!waited_ && Reap(false)) {
        waited_ = true;
        ended_ = std::chrono::system_clock::now();
        next_group_look_ = std::chrono::steady_clock::now();
      }
      LookForGroup();
      std::erase_if(pumped_, [](const Pumped& p) { return !p.src; });
      const bool escaped_left = waited_ && group_gone_ && EndEscaped();
      if (waited_ && group_gone_ && !escaped_left && Drained()) break;
      if (pumped_.empty() && !waited_) {
        WaitWithNothingToRead();
        continue;
      }
      if (!PollAndPump(escaped_left)) break;
    }
    if (!waited_) {
      Reap(true);
      ended_ = std::chrono::system_clock::now();
    }
  }

  // Whether the leader was waited for, and then its wait status.
  bool reaped() const { return reaped_; }
  int status() const { return status_; }
  // When the job ended: its leader, or the last of its group after it.
  std::chrono::system_clock::time_point ended() const { return ended_; }
  // What the exit record tells besides the status.
  const ExitRecord& record() const { return record_; }

 private:
  // True once the job has been waited for (or there is none to wait for). Children that came
  // back to this subreaper are reaped on the way.
  bool Reap(bool block) {
    if (reaped_) return true;
    if (!block) {
      if (ReapChildren(leader_, &status_)) reaped_ = true;
      if (reaped_) return true;
      // The leader gone without a status for us: nothing left to wait for.
      return ::kill(leader_, 0) != 0 && errno == ESRCH;
    }
    pid_t r;
    do {
      r = ::waitpid(leader_, &status_, 0);
    } while (r < 0 && errno == EINTR);
    if (r == leader_) reaped_ = true;
    return r == leader_ || r < 0;
  }

  // After the leader's end, the rest of its group (its own pid names it) is looked for on a
  // short period: the job lasts while any of it lives, its output read and spooled as before.
  void LookForGroup() {
    if (!waited_ || group_gone_ || std::chrono::steady_clock::now() < next_group_look_) return;
    auto members = LiveGroupMembers(leader_);
    if (!members || *members == 0) {
      group_gone_ = true;
      if (record_.left > 0) ended_ = std::chrono::system_clock::now();
      drain_until_ = std::chrono::steady_clock::now() + drain_;
    } else {
      if (!group_looked_) {
        record_.left = *members;
        record_.leader_ended_at =
            std::chrono::duration_cast<std::chrono::milliseconds>(ended_.time_since_epoch()).count();
      }
      next_group_look_ = std::chrono::steady_clock::now() + kGroupLookPeriod;
    }
    group_looked_ = true;
  }

  // What left the group and came back here ends with the job: SIGTERM, then SIGKILL after the
  // drain time. Its own children come back in turn and are ended the same way. True while some
  // are still being ended.
  bool EndEscaped() {
    (void)ReapChildren(leader_, &status_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<Escapee> escaped = EscapedChildren(leader_);
    if (!escaped.empty() && !ending_escaped_) {
      ending_escaped_ = true;
      escaped_kill_at_ = now + drain_;
    }
    auto named = [&](int pid) {
      return std::find(record_.escaped.begin(), record_.escaped.end(), pid) != record_.escaped.end();
    };
    for (const Escapee& e : escaped) {
      if (named(e.pid)) continue;
      // A member of a group already named (signalled with it, and handed here as its leader
      // died before it did) is ended the same way without being named again.
      if (e.pgrp == e.pid || !named(e.pgrp)) record_.escaped.push_back(e.pid);
      SignalEscaped(e.pid, escaped_killed_ ? SIGKILL : SIGTERM);
    }
    if (!escaped.empty() && !escaped_killed_ && now >= escaped_kill_at_) {
      escaped_killed_ = true;
      for (const Escapee& e : escaped) SignalEscaped(e.pid, SIGKILL);
    }
    // Bounded: SIGKILL is not refused, but a process in uninterruptible sleep may take a while.
    const bool left = !escaped.empty() && now < escaped_kill_at_ + std::chrono::milliseconds(5000);
    // The drain of output they held open counts from when they are gone.
    if (left) drain_until_ = std::max(drain_until_, now + drain_);
    return left;
  }

  // Whether the reading is over once the job and its group are gone. Output still held open by
  // the job's descendants is cut after the drain time. The FIFO (which this process holds open
  // itself) is read for what waits in it, then let go.
  bool Drained() {
    const bool streams_left = std::any_of(pumped_.begin(), pumped_.end(), [](const Pumped& p) { return !p.notify; });
    if (streams_left && std::chrono::steady_clock::now() < drain_until_) return false;
    for (auto& p : pumped_) {
      if (p.notify) (void)PumpOnce(p, buf_);
    }
    return true;
  }

  // Nothing to read: the job's end is all there is to wait for.
  void WaitWithNothingToRead() {
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      (void)::poll(&p, 1, -1);
    } else {
      Reap(true);
    }
  }

  // Waits for output, the leader's end or the next look, and reads what came; false when the
  // wait itself failed.
  bool PollAndPump(bool escaped_left) {
    fds_.clear();
    for (const auto& p : pumped_) fds_.push_back(pollfd{p.src.get(), POLLIN, 0});
    if (!waited_ && pidfd_) fds_.push_back(pollfd{pidfd_.get(), POLLIN, 0});
    int timeout = -1;
    if (waited_) {
      auto until = group_gone_ ? drain_until_ : next_group_look_;
      // While descendants outside the group are being ended, they are looked for on the group's
      // period.
      if (escaped_left) until = std::min(until, std::chrono::steady_clock::now() + kGroupLookPeriod);
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
    } else if (!pidfd_) {
      timeout = 50;  // without a pidfd the end is looked for on a short tick
    }
    int n = ::poll(fds_.data(), fds_.size(), timeout);
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) return true;
    for (size_t i = 0; i < pumped_.size(); ++i) {
      if (fds_[i].revents == 0) continue;
      if (!PumpOnce(pumped_[i], buf_)) pumped_[i].src.Reset();
    }
    return true;
  }

  const pid_t leader_;
  const std::chrono::milliseconds drain_;
  std::vector<Pumped>& pumped_;
  UniqueFd pidfd_;
  // One read takes what the pipe holds up to this much, framed 4 KiB at a time and written with
  // one call: a fast writer costs two system calls per 64 KiB.
  std::vector<char> buf_ = std::vector<char>(64 << 10);
  std::vector<pollfd> fds_;

  bool reaped_ = false;
  int status_ = 0;
  bool waited_ = false;  // the leader has ended
  std::chrono::system_clock::time_point ended_;
  bool group_gone_ = false;
  bool group_looked_ = false;
  std::chrono::steady_clock::time_point next_group_look_;
  std::chrono::steady_clock::time_point drain_until_;
  // Descendants outside the job's group, ended once the group is gone: when the SIGKILL is due,
  // and whether it was sent.
  bool ending_escaped_ = false;
  std::chrono::steady_clock::time_point escaped_kill_at_;
  bool escaped_killed_ = false;
  ExitRecord record_;
};

}  // namespace

int KeepJob(const std::vector<std::string>& args) {
  KeeperCall call;
  if (auto code = ReadCall(args, call)) return *code;
  // A write past a file-size limit fails as any other write instead of ending the keeper. The
  // job starts with the default disposition (process::Start).
  ::signal(SIGXFSZ, SIG_IGN);
  // Descendants that leave the job's group come back here when their parent ends (see keeper.h).
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);

  KeptStreams streams;
  if (auto code = OpenOutputStreams(call, streams)) return *code;
  HoldNotifyFifo(call, streams);
  HoldEndRoom(call.dir, streams);

  auto pid = process::Start(call.spec, streams.stdio);
  streams.child_ends.clear();
  call.ruleset.Reset();
  if (!pid) {
    Report("error: " + pid.error().message() + "\n");
    return 1;
  }
  Report(fmt::format("{}\n", *pid));
  LetGoOfStdio();

  JobWatch watch(*pid, call.drain_ms, streams.pumped);
  watch.Run();
  for (auto& p : streams.pumped) p.spool->CloseWriter();
  streams.pumped.clear();
  streams.notify.Reset();
  // The room held for lost records nobody needed.
  for (const auto& name : streams.names) ::unlink((LostRecordPath(call.dir, name) + ".tmp").c_str());
  if (!watch.reaped()) return 1;
  ExitRecord record = watch.record();
  record.status = watch.status();
  return WriteStatus(call.dir, record, watch.ended()) ? 0 : 1;
}

kiv::Status WriteLostRecord(const std::string& dir, const std::string& stream, const Lost& lost) {
  // One line each: the cause is made one line.
  std::string cause = lost.error;
  std::replace(cause.begin(), cause.end(), '\n', ' ');
  std::string text = fmt::format("{}\n{}", lost.offset, cause);
  // Within the room held for it (the cause shortened when it must be).
  if (text.size() + 1 > kLostRecordRoom) text.resize(kLostRecordRoom - 1);
  text += '\n';
  return WriteFileAtomic(LostRecordPath(dir, stream), text, AtomicWrite{.reserved = true});
}

std::optional<Lost> ReadLostRecord(const std::string& dir, const std::string& stream) {
  auto text = ReadRegularFile(dir + "/" + stream + ".lost", 4096);
  if (!text || text->size() > 4096) return std::nullopt;
  std::string_view t = *text;
  const size_t nl = t.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  Lost lost;
  std::string_view off = t.substr(0, nl);
  auto [p, ec] = std::from_chars(off.data(), off.data() + off.size(), lost.offset);
  if (off.empty() || ec != std::errc() || p != off.data() + off.size() || lost.offset < 0) return std::nullopt;
  std::string_view cause = t.substr(nl + 1);
  while (!cause.empty() && cause.back() == '\n') cause.remove_suffix(1);
  lost.error = std::string(cause);
  return lost;
}

std::optional<ExitRecord> ReadExitRecord(const std::string& dir) {
  auto text = ReadRegularFile(dir + "/" + kExitFile, 1024);
  if (!text || text->size() > 1024) return std::nullopt;
  std::string_view t = *text;
  const size_t nl = t.find('\n');
  std::string_view first = t.substr(0, nl);
  while (!first.empty() && first.back() == ' ') first.remove_suffix(1);
  ExitRecord r;
  auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), r.status);
  if (first.empty() || ec != std::errc() || p != first.data() + first.size()) return std::nullopt;
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
  // "escaped <pid>...": descendants outside the group, ended with the job (on the last line).
  if (size_t at = rest.find("escaped "); at != std::string_view::npos && (at == 0 || rest[at - 1] == '\n')) {
    std::string_view list = rest.substr(at + 8);
    list = list.substr(0, list.find('\n'));
    while (!list.empty() && r.escaped.size() < kMaxEscapedListed) {
      int e = 0;
      auto [q, ec] = std::from_chars(list.data(), list.data() + list.size(), e);
      if (ec != std::errc() || e <= 0) break;
      r.escaped.push_back(e);
      list.remove_prefix(static_cast<size_t>(q - list.data()));
      while (!list.empty() && list.front() == ' ') list.remove_prefix(1);
    }
  }
  // "left <members> <leader's end>": the rest of the group outlived the leader.
  if (rest.starts_with("left ")) {
    rest.remove_prefix(5);
    rest = rest.substr(0, rest.find('\n'));
    int left = 0;
    int64_t at = 0;
    auto [q, ec1] = std::from_chars(rest.data(), rest.data() + rest.size(), left);
    if (ec1 == std::errc() && q < rest.data() + rest.size() && *q == ' ') {
      auto [e, ec2] = std::from_chars(q + 1, rest.data() + rest.size(), at);
      if (ec2 == std::errc() && e == rest.data() + rest.size() && left > 0 && at > 0) {
        r.left = left;
        r.leader_ended_at = at;
      }
    }
  }
  return r;
}

std::optional<int> ReadExitStatus(const std::string& dir) {
  auto r = ReadExitRecord(dir);
  if (!r) return std::nullopt;
  return r->status;
}

KeptEnd LookForKeptEnd(const std::string& dir, const std::function<bool()>& keeper_alive) {
  KeptEnd end;
  end.keeper_alive = keeper_alive();
  if (auto r = ReadExitRecord(dir)) {
    end.status = r->status;
    end.left = r->left;
    end.leader_ended_at = r->leader_ended_at;
    end.escaped = r->escaped;
  }
  struct stat st;
  if (end.status && ::stat((dir + "/" + kExitFile).c_str(), &st) == 0) {
    end.ended_at = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  }
  return end;
}

}  // namespace kiv::jobs
