// A job's streams and end, the runner's loop, and the adoption of jobs left by an earlier runner.
#include "jobs/job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
#include <unordered_map>

#include <fmt/core.h>

#include "base/format.h"
#include "base/process.h"
#include "jobs/keeper.h"
#include "jobs/proc_linux.h"
#include "jobs/signal.h"

namespace kiv::jobs {

namespace {

bool IsFileNotDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Spaces, tabs and carriage returns around a notify line.
std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> StreamNames(const Spec& spec) {
  if (spec.mode == "pty") return {"pty"};
  std::vector<std::string> names;
  if (spec.want_stdout) names.push_back("stdout");
  if (spec.want_stderr) names.push_back("stderr");
  return names;
}

}  // namespace

bool IsLive(std::string_view state) { return state == kStarting || state == kRunning; }

bool RunnerID::Alive() const {
  if (pid <= 0 || start == 0) return false;
  ProcLiveness l = ProcLive(pid);
  return l.alive && l.start == start;
}

RunnerID SelfRunnerID() {
  int pid = static_cast<int>(::getpid());
  return RunnerID{pid, ProcStart(pid)};
}

// ---- the record ----

jobs::Status Runner::Job::StatusLocked() const {
  jobs::Status s;
  s.id = id;
  s.state = state;
  s.pid = pid;
  s.pgid = pgid;
  s.exit_code = exit_code;
  s.term_signal = term_signal;
  s.started_at = started_at;
  s.ended_at = ended_at;
  s.last_output_at = last_output_at;
  s.bytes = bytes;
  s.spool = dir;
  s.mode = spec.mode;
  s.adopted = adopted;
  s.ended_away = ended_away;
  for (const auto& st : streams) s.dropped += st->DroppedRange().dropped();
  s.lost = lost;
  s.left = left;
  s.leader_ended_at = leader_ended_at;
  s.escaped = escaped;
  if (ended_away) {
    auto [tail, tail_stream] = TailLocked(*this);
    s.tail = std::move(tail);
    s.tail_stream = std::move(tail_stream);
    s.notes = notes;
  }
  return s;
}

Meta Runner::Job::MetaLocked() const {
  Meta m;
  m.id = id;
  m.spec = spec;
  m.pid = pid;
  m.pgid = pgid;
  m.pid_start = pid_start;
  m.state = state;
  m.exit_code = exit_code;
  m.term_signal = term_signal;
  m.started_at = started_at;
  m.ended_at = ended_at;
  m.last_output_at = last_output_at;
  m.bytes = bytes;
  m.spool = dir;
  m.owner_pid = owner.pid;
  m.owner_start = owner.start;
  m.keeper_pid = keeper_pid;
  m.keeper_start = keeper_start;
  m.ended_away = ended_away;
  m.lost = lost;
  m.notify_next = notify_next;
  return m;
}

// ---- streams ----

Result<std::shared_ptr<SpoolStream>> JobStream(const Runner::Job& job, std::string_view name_in) {
  const bool pty = job.spec.mode == "pty";
  std::string name(name_in);
  if (pty) {
    if (name.empty() || name == "stdout") name = "pty";
    if (name == "stderr") {
      return Fail(Errorf("job {} is a pty job: its output is one stream, named pty", job.id));
    }
  }
  // Only the three stream names are looked for; anything else (notify above all, whose open
  // would wait for a writer, or a path leading out of the directory) is refused unread.
  const bool known = name == "stdout" || name == "stderr" || name == "pty";
  if (known) {
    for (const auto& s : job.streams) {
      if (s->name() == name) return s;
    }
    const std::string path = job.dir + "/" + name;
    if (IsFileNotDir(path)) return std::shared_ptr<SpoolStream>(SpoolStream::ReadOnly(path, name));
  }
  if (pty) return Fail(Errorf("job {} has no spool for its terminal: the directory is {}", job.id, job.dir));
  if (name == "stderr" || name == "stdout") {
    return Fail(Errorf("job {} has no {} spool (it was started with the stream off, or it is a pty job)",
                       job.id, name));
  }
  std::vector<std::string> have;
  for (const auto& s : job.streams) have.push_back(s->name());
  std::string list;
  for (size_t i = 0; i < have.size(); ++i) list += (i ? " and " : "") + have[i];
  if (have.empty()) list = "no streams";
  return Fail(Errorf("job {} has no stream named {}: it has {}", job.id, Quote(name_in), list));
}

ExitOutcome ExitState(bool have_status, int wait_status, std::string_view kill_reason) {
  int code = 0;
  std::string sig;
  if (have_status) {
    if (WIFSIGNALED(wait_status)) {
      sig = SignalName(WTERMSIG(wait_status));
    } else if (WIFEXITED(wait_status)) {
      code = WEXITSTATUS(wait_status);
    } else {
      code = -1;
    }
  }
  if (kill_reason == kKilled) return {std::string(kKilled), code, sig};
  if (kill_reason == kTimedOut) return {std::string(kTimedOut), code, sig};
  if (!sig.empty()) return {std::string(kFailed), 0, sig};
  if (code != 0) return {std::string(kFailed), code, ""};
  return {std::string(kExited), 0, ""};
}

void RecordAdoptedEndLocked(Runner::Job& job, const KeptEnd& end, int64_t now) {
  job.ended_at = now;
  if (!end.status) {
    job.state = std::string(kLost);
    return;
  }
  ExitOutcome out = ExitState(true, *end.status, "");
  job.state = out.state;
  job.exit_code = out.exit_code;
  job.term_signal = out.term_signal;
  job.left = end.left;
  job.leader_ended_at = end.leader_ended_at;
  job.escaped = end.escaped;
  // The job ended when its keeper wrote the status, which may be long before this runner came:
  // its run time is to that moment. A time outside the job's life (a clock set back) is not used.
  if (end.ended_at > 0 && end.ended_at >= job.started_at && end.ended_at <= now) job.ended_at = end.ended_at;
}

bool TakeLostWrites(Runner::Job& job, Logger& log) {
  job.lost_seen.resize(job.streams.size());
  bool found = false;
  for (size_t i = 0; i < job.streams.size(); ++i) {
    if (job.lost_seen[i]) continue;
    const SpoolStream& s = *job.streams[i];
    std::optional<Lost> lost = job.follow ? ReadLostRecord(job.dir, s.name()) : s.LostWrite();
    if (!lost) continue;
    job.lost_seen[i] = 1;
    found = true;
    log.Error("jobs: spool write", {{"job", job.id}, {"stream", s.name()}, {"offset", lost->offset}, {"err", lost->error}});
    std::lock_guard lock(job.mu);
    if (job.lost.empty()) job.lost = fmt::format("{} from offset {}: {}", s.name(), lost->offset, lost->error);
  }
  return found;
}

bool FollowStreams(Runner::Job& job, Logger& log) {
  if (!job.follow) return false;
  bool grew = false;
  for (const auto& s : job.streams) grew = s->Follow() || grew;
  const bool lost = TakeLostWrites(job, log);
  if (!grew) return lost;
  int64_t bytes = 0, last = 0;
  for (const auto& s : job.streams) {
    auto c = s->Stats();
    bytes += c.bytes;
    last = std::max(last, c.last_at);
  }
  std::lock_guard lock(job.mu);
  // What the spool holds counts; a record of more (a meta from a runner that lost a write) stays.
  job.bytes = std::max(job.bytes, bytes);
  job.last_output_at = std::max(job.last_output_at, last);
  job.dirty = true;
  return lost;
}

bool FollowToTheEnd(Runner::Job& job, Logger& log) {
  if (!job.follow) return false;
  const bool lost = FollowStreams(job, log);
  for (const auto& s : job.streams) s->LoadTail();
  return lost;
}

void SplitNotifyLines(std::string& line, bool& overflow, std::string_view bytes,
                      const std::function<void(const std::string&)>& emit) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    if (!overflow) {
      const size_t room = kNotifyLineMax - line.size();
      if (part.size() > room) {
        line.append(part.substr(0, room));
        overflow = true;
      } else {
        line.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    emit(line);
    line.clear();
    overflow = false;
    bytes.remove_prefix(nl + 1);
  }
}

std::vector<std::string> UnreportedNotes(const Runner::Job& job) {
  std::vector<std::string> notes;
  if (!job.notify_spool) return notes;
  std::string line;
  bool overflow = false;
  auto keep = [&](const std::string& l) {
    std::string_view msg = TrimBlanks(l);
    if (msg.empty()) return;
    notes.emplace_back(msg);
    if (notes.size() > kMaxAdoptedNotes) notes.erase(notes.begin());
  };
  int64_t from = job.notify_next;
  // The keeper's spool is held to its bound, so this reads a bounded amount.
  for (int i = 0; i < 1 << 16; ++i) {
    auto w = job.notify_spool->ReadWindow(from, kMaxWindow);
    if (!w) break;
    if (w->dropped > 0) line.clear(), overflow = false;
    SplitNotifyLines(line, overflow, w->data, keep);
    from = w->next;
    if (w->eof) break;
  }
  keep(line);
  return notes;
}

Event ExitEventLocked(const Runner::Job& job, bool with_output) {
  Event ev;
  ev.kind = "exit";
  ev.job_id = job.id;
  ev.state = job.state;
  ev.exit_code = job.exit_code;
  ev.term_signal = job.term_signal;
  if (with_output) {
    auto [tail, tail_stream] = TailLocked(job);
    ev.bytes = job.bytes;
    ev.last_output_at = job.last_output_at;
    ev.tail = std::move(tail);
    ev.tail_stream = std::move(tail_stream);
  }
  const jobs::Status st = job.StatusLocked();
  ev.dropped = st.dropped;
  ev.lost = st.lost;
  ev.ended_at = job.ended_at;
  ev.left = job.left;
  ev.leader_ended_at = job.leader_ended_at;
  ev.escaped = job.escaped;
  return ev;
}

std::pair<std::string, std::string> TailLocked(const Runner::Job& job) {
  const SpoolStream* primary = nullptr;
  const SpoolStream* err = nullptr;
  for (const auto& s : job.streams) {
    if (s->name() == "stdout" || s->name() == "pty") primary = s.get();
    if (s->name() == "stderr") err = s.get();
  }
  if (primary == nullptr && job.streams.size() == 1) primary = job.streams[0].get();
  if (job.state == kFailed && job.exit_code != 0 && job.term_signal.empty() && err != nullptr &&
      err->Stats().bytes > 0) {
    return {err->TailString(), err->name()};
  }
  if (primary == nullptr) return {"", ""};
  return {primary->TailString(), primary->name()};
}

// ---- the loop ----

namespace {

// Reads of one stream per wake-up, so one busy job cannot starve the others.
constexpr int kReadsPerWake = 16;
// The epoll token of the notify spools' inotify descriptor (the sources' tokens count up from 1).
constexpr uint64_t kSpoolWatchToken = UINT64_MAX;

}  // namespace

Runner::Loop::Loop(Runner& r) : r_(r) {}

Runner::Loop::~Loop() { Shutdown(); }

kiv::Status Runner::Loop::Open() {
  ep_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!ep_) return Fail(OsError("epoll_create1", "", errno));
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return Fail(OsError("eventfd", "", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) {
    return Fail(OsError("epoll_ctl", "", errno));
  }
  // Without it (the instances are used up) the notify spools are read on the tick alone.
  spool_watch_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (spool_watch_) {
    ev.data.u64 = kSpoolWatchToken;
    if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, spool_watch_.get(), &ev) != 0) spool_watch_.Reset();
  }
  return Ok();
}

void Runner::Loop::Run() { thread_ = std::thread([this] { Main(); }); }

void Runner::Loop::Wake() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  (void)ignored;
}

void Runner::Loop::Add(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mu_);
    add_q_.push_back(std::move(job));
  }
  Wake();
}

void Runner::Loop::Watch(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mu_);
    watch_q_.push_back(std::move(job));
  }
  Wake();
}

void Runner::Loop::Drain(const std::shared_ptr<Job>& job) {
  bool no_loop;
  {
    std::lock_guard lock(mu_);
    drain_q_.push_back(job);
    no_loop = !thread_.joinable() || shutdown_;
  }
  // Without a loop nothing reads the streams any more; on the loop itself (an event callback
  // that kills) the drain starts at the next turn and cannot be waited for here.
  if (no_loop) job->drained.Release();
  Wake();
  if (OnLoopThread()) return;
  job->drained.Wait();
}

bool Runner::Loop::OnLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void Runner::Loop::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) loop_done_.Wait();
}

void Runner::Loop::Shutdown() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    shutdown_ = true;
  }
  if (wake_) Wake();
  if (thread_.joinable()) thread_.join();
}

uint64_t Runner::Loop::Register(int fd, const std::shared_ptr<Job>& job, SourceKind kind, size_t idx) {
  const uint64_t token = next_token_++;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = token;
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    r_.log_->Error("jobs: watch a job's descriptor", {{"job", job->id}, {"err", OsError("epoll_ctl", "", errno)}});
    return 0;
  }
  sources_[token] = Source{job, kind, idx, fd};
  return token;
}

void Runner::Loop::Forget(const Job& job, SourceKind kind, size_t idx) {
  for (auto it = sources_.begin(); it != sources_.end(); ++it) {
    const Source& src = it->second;
    if (src.job.get() == &job && src.kind == kind && src.idx == idx) {
      ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, src.fd, nullptr);
      sources_.erase(it);
      return;
    }
  }
}

void Runner::Loop::AddJob(const std::shared_ptr<Job>& job) {
  for (size_t i = 0; i < job->srcs.size(); ++i) {
    if (job->srcs[i] && Register(job->srcs[i]->get(), job, SourceKind::kStream, i) == 0) {
      // Unreadable: counted as ended so the drain does not wait for it.
      job->srcs[i].reset();
      --job->readers;
    }
  }
  if (job->notify_f) Register(job->notify_f->get(), job, SourceKind::kNotify, 0);
  FollowNotifySpool(job);
  job->pidfd.Reset(process::PidfdOpen(job->pid));
  if (job->pidfd && Register(job->pidfd.get(), job, SourceKind::kPid, 0) == 0) job->pidfd.Reset();
  active_.push_back(job);
  TryReap(*job);  // one that has ended already is reaped at once
}

void Runner::Loop::EndStream(Job& job, size_t idx) {
  // Out of the epoll set before the descriptor may close.
  Forget(job, SourceKind::kStream, idx);
  if (job.srcs[idx]) {
    job.srcs[idx].reset();
    --job.readers;
  }
}

void Runner::Loop::Pump(Job& job, size_t idx) {
  for (int i = 0; i < kReadsPerWake; ++i) {
    SharedFd fd = job.srcs[idx];
    if (!fd) return;
    // One read takes what the pipe holds (up to the buffer), framed 4 KiB at a time and written
    // with one call: a fast writer costs a system call per 64 KiB instead of per frame.
    ssize_t n = ::read(fd->get(), buf_.data(), buf_.size());
    if (n > 0) {
      const int64_t at = r_.opts_.clock->NowMs();
      // After a failed write the stream is still read, so the job never blocks on it; what it
      // writes from there on is lost, and said so once.
      if (job.streams[idx]->LostWrite()) continue;
      auto ok = job.streams[idx]->AppendFrames(std::string_view(buf_.data(), static_cast<size_t>(n)), at, kPumpFrameMax);
      if (!ok) {
        if (TakeLostWrites(job, *r_.log_)) r_.WriteMetaLogged(job);
        continue;
      }
      std::lock_guard lock(job.mu);
      job.bytes += n;
      job.last_output_at = at;
      job.dirty = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // End of file, or the terminal gone (EIO): the stream is over.
    EndStream(job, idx);
    return;
  }
}

bool Runner::Loop::NotifyLine(Job& job, std::string_view line, int64_t spool_next) {
  std::string_view msg = TrimBlanks(line);
  if (msg.empty()) return false;
  const int64_t now = r_.opts_.clock->NowMs();
  {
    std::lock_guard lock(job.mu);
    if (job.notify_last != 0 && now - job.notify_last < r_.opts_.notify_spacing.count()) return false;
    job.notify_last = now;
    if (spool_next > 0) ++job.notify_held;
  }
  Event ev;
  ev.kind = "notify";
  ev.job_id = job.id;
  ev.message = std::string(msg);
  ev.notify_next = spool_next;
  r_.Emit(ev);
  return true;
}

void Runner::Loop::ReadNotify(Job& job, bool last) {
  if (!job.notify_f) return;
  // A job that floods its FIFO gets a share of the loop per wake-up, not all of it; at the end
  // what is left is read, up to a bound (a descendant may still be writing).
  const int max_reads = last ? 4 * kReadsPerWake : kReadsPerWake;
  auto line = [&](const std::string& l) { NotifyLine(job, l, 0); };
  for (int reads = 0; reads < max_reads; ++reads) {
    ssize_t n = ::read(job.notify_f->get(), buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    SplitNotifyLines(job.notify_line, job.notify_overflow, std::string_view(buf_.data(), static_cast<size_t>(n)), line);
  }
  if (last && !job.notify_line.empty()) {
    NotifyLine(job, job.notify_line, 0);
    job.notify_line.clear();
  }
}

void Runner::Loop::ReadNotifySpool(Job& job, bool last) {
  if (!job.notify_spool) return;
  if (job.notify_read < 0) {
    std::lock_guard lock(job.mu);
    job.notify_read = job.notify_next;
  }
  int64_t from = job.notify_read;
  bool emitted = false;
  // A line that goes out carries where the reading will be past it (the end of its window): the
  // reading is kept there for good once the event has been handed on, not while it is held.
  int64_t window_end = from;
  // Where the reading has passed a whole line (told or not); a read that passes none moves nothing.
  int64_t passed = -1;
  auto line = [&](const std::string& l) {
    passed = window_end;
    emitted = NotifyLine(job, l, window_end) || emitted;
  };
  // A share of the loop per look, and at the end what is left up to 4 MiB, as for the FIFO.
  const int max_reads = last ? 16 : 4;
  for (int reads = 0; reads < max_reads; ++reads) {
    auto w = job.notify_spool->ReadWindow(from, kMaxWindow);
    if (!w) break;
    if (w->dropped > 0) {
      job.notify_line.clear();
      job.notify_overflow = false;
    }
    window_end = w->next;
    SplitNotifyLines(job.notify_line, job.notify_overflow, w->data, line);
    from = w->next;
    if (w->eof) break;
  }
  if (last && !job.notify_line.empty()) {
    line(job.notify_line);
    job.notify_line.clear();
  }
  job.notify_read = std::max(job.notify_read, from);
  // Lines read and not told (blank, or within the spacing) are not told later either: with none
  // of this job's lines waiting to be handed on, the reading moves past them for good. A read that
  // passed no line (the header alone, or part of a line) is no move. The end writes the meta anyway.
  bool moved = false;
  {
    std::lock_guard lock(job.mu);
    if (!emitted && job.notify_held == 0 && passed > job.notify_next) {
      job.notify_next = passed;
      moved = true;
    }
  }
  if (moved && !last) r_.WriteMetaLogged(job);
}

void Runner::Loop::TryReap(Job& job) {
  if (job.waited.Released()) return;
  if (job.keeper_pid > 0) {
    TryReapKept(job);
    return;
  }
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(job.pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return;
  job.reaped_at = r_.opts_.clock->NowMs();
  if (r == job.pid) {
    job.have_wait_status = true;
    job.wait_status = st;
  }
  Forget(job, SourceKind::kPid, 0);
  job.pidfd.Reset();
  job.waited.Release();
  // The rest of the group is still the job: it is read, and its deadline and a kill reach it,
  // until it is gone. A group that ended whole with its leader, as most do, is known so from the
  // kernel at once; any other is counted in this turn's one look at every group (LookAtGroups).
  if (GroupEmpty(job.pgid)) {
    MarkGroupGone(job);
    StartDrain(job);
    return;
  }
  job.group_wait = true;
  job.group_first_look = true;
  job.next_group_look = std::chrono::steady_clock::now();
}

void Runner::Loop::TryReapKept(Job& job) {
  // The job is its keeper's child, not ours: its end shows on its pidfd (or in its liveness), and
  // how it ended in the file the keeper writes before it exits.
  ProcLiveness l = ProcLive(job.pid);
  if (l.alive && l.start == job.pid_start) return;
  if (job.reaped_at == 0) job.reaped_at = r_.opts_.clock->NowMs();
  if (!job.keeper_pidfd) {
    // From here the keeper's end is waited for: it comes once the rest of the job's group is
    // gone and the status written (on the short tick without a pidfd).
    job.keeper_pidfd = true;
    if (job.pidfd) {
      Forget(job, SourceKind::kPid, 0);
      job.pidfd.Reset();
    }
    job.pidfd.Reset(process::PidfdOpen(job.keeper_pid));
    auto self = std::find_if(active_.begin(), active_.end(), [&](const auto& j) { return j.get() == &job; });
    if (job.pidfd && (self == active_.end() || Register(job.pidfd.get(), *self, SourceKind::kPid, 0) == 0)) {
      job.pidfd.Reset();
    }
  }
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(job.keeper_pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return;  // the group still runs, or the status is being written
  if (job.pidfd) {
    Forget(job, SourceKind::kPid, 0);
    job.pidfd.Reset();
  }
  KeptEnd end = LookForKeptEnd(job.dir, [] { return false; });
  if (end.status) {
    job.have_wait_status = true;
    job.wait_status = *end.status;
    std::lock_guard lock(job.mu);
    if (end.left > 0) {
      job.left = end.left;
      job.leader_ended_at = end.leader_ended_at;
      job.group_ended_at = end.ended_at;
    }
    job.escaped = end.escaped;
  }
  // The keeper ends once the whole group has.
  MarkGroupGone(job);
  job.waited.Release();
  StartDrain(job);
}

void Runner::Loop::MarkGroupGone(Job& job) {
  std::lock_guard lock(job.mu);
  job.group_gone = true;
}

void Runner::Loop::StartDrain(Job& job) {
  if (job.drain_started) return;
  job.drain_started = true;
  job.drain_deadline = std::chrono::steady_clock::now() + r_.opts_.drain_grace;
}

void Runner::Loop::CloseStreams(Job& job) {
  for (size_t i = 0; i < job.srcs.size(); ++i) EndStream(job, i);
  for (auto& s : job.streams) s->CloseWriter();
  {
    std::lock_guard lock(job.mu);
    job.stdin_f.reset();
    job.stdin_open = false;
  }
  if (job.notify_f) {
    ReadNotify(job, true);
    Forget(job, SourceKind::kNotify, 0);
    job.notify_f.reset();
  }
}

void Runner::Loop::Finalize(Job& job) {
  // The keeper has ended: its spool files are complete.
  UnfollowNotifySpool(job);
  FollowToTheEnd(job, *r_.log_);
  ReadNotifySpool(job, true);
  std::string reason;
  {
    std::lock_guard lock(job.mu);
    reason = job.kill_reason;
  }
  ExitOutcome out = ExitState(job.have_wait_status, job.wait_status, reason);
  // A keeper that died before its job left no status: how the job ended is not known.
  if (job.keeper_pid > 0 && !job.have_wait_status && reason.empty()) out = ExitOutcome{std::string(kLost), 0, ""};
  Event ev;
  Meta meta;
  {
    std::lock_guard lock(job.mu);
    job.state = out.state;
    job.exit_code = out.exit_code;
    job.term_signal = out.term_signal;
    job.ForgetLeftOfAKillLocked();
    // The job ended with its leader (output held open after it does not make it longer), or, when
    // members of its group outlived it, with the last of them.
    if (job.left > 0) {
      job.ended_at = job.group_ended_at > 0 ? job.group_ended_at : r_.opts_.clock->NowMs();
    } else {
      job.ended_at = job.reaped_at > 0 ? job.reaped_at : r_.opts_.clock->NowMs();
    }
    // Output is stamped when it is read, which for the last of it may be a moment after the leader
    // was reaped; it was written before the end all the same.
    if (job.last_output_at == 0 || job.last_output_at > job.ended_at) job.last_output_at = job.ended_at;
    ev = ExitEventLocked(job, true);
    meta = job.MetaLocked();
  }
  if (auto ok = WriteMeta(meta); !ok) r_.log_->Error("jobs: write meta", {{"job", job.id}, {"err", ok.error()}});
  CloseStreams(job);
  job.finalize_done = true;
  job.finalized.Release();
  r_.Emit(ev);
}

void Runner::Loop::LookAtGroups(std::chrono::steady_clock::time_point now) {
  std::vector<Job*> due;
  for (const auto& j : active_) {
    if (j->group_wait && !j->drain_started && now >= j->next_group_look) due.push_back(j.get());
  }
  if (due.empty()) return;
  // One listing of /proc for every group looked at in this turn, and none when the kernel has no
  // process left in any of them: hundreds of jobs ending at once must not cost a listing each.
  // A listing that fails counts every group as gone, as the end of the wait.
  std::unordered_map<int, int> live;
  if (std::any_of(due.begin(), due.end(), [](const Job* j) { return !GroupEmpty(j->pgid); })) {
    (void)EachProcess([&](int, const ProcStat& st) {
      if (st.state != 'Z' && st.state != 'X') ++live[st.pgrp];
    });
  }
  for (Job* j : due) {
    Job& job = *j;
    const auto found = live.find(job.pgid);
    const int members = found == live.end() ? 0 : found->second;
    if (members > 0) {
      if (job.group_first_look) {
        std::lock_guard lock(job.mu);
        job.left = members;
        job.leader_ended_at = job.reaped_at;
      }
      job.group_first_look = false;
      job.next_group_look = now + r_.opts_.group_poll;
      continue;
    }
    // Gone by the first look: it ended with its leader. Gone later: with its last member.
    if (!job.group_first_look) job.group_ended_at = r_.opts_.clock->NowMs();
    job.group_first_look = false;
    job.group_wait = false;
    MarkGroupGone(job);
    StartDrain(job);
  }
}

void Runner::Loop::ServiceEnds() {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& j : active_) {
    if (!j->pidfd && !j->waited.Released()) TryReap(*j);
  }
  LookAtGroups(now);
  for (auto it = active_.begin(); it != active_.end();) {
    Job& job = **it;
    if (job.drain_started && !job.drained.Released()) {
      if (job.readers <= 0) {
        job.drained.Release();
      } else if (now >= job.drain_deadline) {
        // Descendants still hold the output open: what they write later is not spooled.
        for (size_t i = 0; i < job.srcs.size(); ++i) EndStream(job, i);
        job.drained.Release();
      }
    }
    if (job.waited.Released() && job.drained.Released() && !job.finalize_done) {
      Finalize(job);
      it = active_.erase(it);
      continue;
    }
    ++it;
  }
}

void Runner::Loop::Tick(int64_t& beat) {
  const int64_t t = r_.opts_.clock->NowMs();
  std::optional<int64_t> next_beat;
  for (const auto& job : r_.Snapshot()) {
    bool live, dirty;
    int64_t bytes, last, hb;
    if (job->follow || job->notify_spool) {
      {
        std::lock_guard lock(job->mu);
        live = job->LiveLocked();
      }
      if (live && FollowStreams(*job, *r_.log_)) r_.WriteMetaLogged(*job);
      if (live) ReadNotifySpool(*job, false);
    }
    {
      std::lock_guard lock(job->mu);
      live = job->LiveLocked();
      bytes = job->bytes;
      last = job->last_output_at;
      hb = job->spec.heartbeat_ms;
      dirty = job->dirty;
      job->dirty = false;
    }
    if (!live) continue;
    if (dirty) {
      Event ev;
      ev.kind = "output";
      ev.job_id = job->id;
      ev.bytes = bytes;
      ev.last_output_at = last;
      r_.Emit(ev);
    }
    if (hb > 0) {
      const int64_t every = std::max<int64_t>(hb / 3, r_.opts_.heartbeat_floor.count());
      if (!next_beat || t + every < *next_beat) next_beat = t + every;
    }
  }
  if (next_beat && t >= beat) {
    Event ev;
    ev.kind = "heartbeat";
    for (const auto& job : r_.Snapshot()) {
      std::lock_guard lock(job->mu);
      if (job->LiveLocked()) ev.jobs.push_back(job->StatusLocked());
    }
    r_.Emit(ev);
    beat = *next_beat;
  }
  if (r_.opts_.on_tick) r_.opts_.on_tick();
}

void Runner::Loop::WatchNotify(const std::shared_ptr<Job>& job) {
  // A keeper that spools the FIFO reads it itself.
  FollowNotifySpool(job);
  if (!job->spec.notify || job->notify_f || job->notify_spool) return;
  const std::string path = job->dir + "/notify";
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  job->notify_f = std::make_shared<UniqueFd>(fd);
  if (Register(fd, job, SourceKind::kNotify, 0) == 0) job->notify_f.reset();
}

void Runner::Loop::FollowNotifySpool(const std::shared_ptr<Job>& job) {
  if (!spool_watch_ || !job->notify_spool) return;
  const std::string path = job->dir + "/" + kNotifySpool;
  const int wd = ::inotify_add_watch(spool_watch_.get(), path.c_str(), IN_MODIFY);
  if (wd < 0) return;
  spool_watches_[wd] = job;
  // What the keeper spooled before the watch began has raised no event.
  bool live;
  {
    std::lock_guard lock(job->mu);
    live = job->LiveLocked();
  }
  if (live) ReadNotifySpool(*job, false);
}

void Runner::Loop::UnfollowNotifySpool(const Job& job) {
  for (auto it = spool_watches_.begin(); it != spool_watches_.end();) {
    if (it->second.get() != &job) {
      ++it;
      continue;
    }
    (void)::inotify_rm_watch(spool_watch_.get(), it->first);
    it = spool_watches_.erase(it);
  }
}

void Runner::Loop::NotifySpoolsGrew() {
  // Each job once per wake-up, however many writes its keeper made.
  std::vector<std::shared_ptr<Job>> grew;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(spool_watch_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      auto it = spool_watches_.find(e->wd);
      if (it == spool_watches_.end()) continue;
      if (e->mask & IN_IGNORED) {
        spool_watches_.erase(it);
        continue;
      }
      if (std::find(grew.begin(), grew.end(), it->second) == grew.end()) grew.push_back(it->second);
    }
  }
  for (const auto& job : grew) {
    bool live;
    {
      std::lock_guard lock(job->mu);
      live = job->LiveLocked();
    }
    if (live) ReadNotifySpool(*job, false);
  }
}

void Runner::Loop::EndNotify(Job& job) {
  UnfollowNotifySpool(job);
  if (!job.notify_f) return;
  ReadNotify(job, true);
  Forget(job, SourceKind::kNotify, 0);
  job.notify_f.reset();
}

void Runner::Loop::WatchAdopted() {
  for (auto it = watched_.begin(); it != watched_.end();) {
    Job& job = **it;
    ProcLiveness l = ProcLive(job.pid);
    if (l.alive && l.start == job.pid_start) {
      bool live;
      {
        std::lock_guard lock(job.mu);
        live = job.LiveLocked();
      }
      if (live) {
        ++it;
        continue;
      }
      EndNotify(job);
      it = watched_.erase(it);
      continue;
    }
    // The keeper, when the job has one, writes how it ended just after the end: it is given
    // keeper_wait to do so.
    KeptEnd end;
    if (job.keeper_pid > 0) {
      end = LookForKeptEnd(job.dir, [&] { return RunnerID{job.keeper_pid, job.keeper_start}.Alive(); });
      const auto now = std::chrono::steady_clock::now();
      // A keeper whose job's group outlives its leader writes the status once the group is gone.
      if (!end.status && end.keeper_alive) {
        if (auto members = LiveGroupMembers(job.pgid); members && *members > 0) job.keeper_awaited.reset();
      }
      if (!job.keeper_awaited) job.keeper_awaited = now + r_.opts_.keeper_wait;
      if (!end.status && end.keeper_alive && now < *job.keeper_awaited) {
        ++it;
        continue;
      }
    }
    bool record = false;
    bool killing = false;
    // The keeper has had its time to drain: the spool files are as complete as they get.
    FollowToTheEnd(job, *r_.log_);
    ReadNotifySpool(job, true);
    Event ev;
    {
      std::lock_guard lock(job.mu);
      // A kill under way records the end itself, with its own reason.
      killing = job.LiveLocked() && !job.kill_reason.empty();
      if (job.LiveLocked() && !killing) {
        RecordAdoptedEndLocked(job, end, r_.opts_.clock->NowMs());
        const bool output = job.follow && end.status;
        if (output && job.last_output_at == 0) job.last_output_at = job.ended_at;
        ev = ExitEventLocked(job, output);
        record = true;
      }
    }
    if (killing) {
      ++it;
      continue;
    }
    EndNotify(job);
    if (record) {
      r_.WriteMetaLogged(job);
      r_.Emit(ev);
    }
    it = watched_.erase(it);
  }
}

void Runner::Loop::Main() {
  using SteadyClock = std::chrono::steady_clock;
  auto next_tick = SteadyClock::now() + r_.opts_.loop_period;
  auto next_watch = SteadyClock::now() + r_.opts_.watch_period;
  bool ticking = true;
  int64_t beat = 0;
  std::array<epoll_event, 64> evs;
  for (;;) {
    std::vector<std::shared_ptr<Job>> adds, watches, drains;
    bool stop, shutdown;
    {
      std::lock_guard lock(mu_);
      adds.swap(add_q_);
      watches.swap(watch_q_);
      drains.swap(drain_q_);
      stop = stop_;
      shutdown = shutdown_;
    }
    for (auto& j : adds) AddJob(j);
    for (auto& j : watches) {
      watched_.push_back(j);
      WatchNotify(j);
    }
    for (auto& j : drains) {
      if (std::find(active_.begin(), active_.end(), j) != active_.end()) {
        StartDrain(*j);
      } else {
        j->drained.Release();
      }
    }
    if (stop && ticking) {
      ticking = false;
      for (auto& j : watched_) EndNotify(*j);
      watched_.clear();
      // No events after the stop: the spools are read by whichever runner comes next.
      for (const auto& [wd, j] : spool_watches_) (void)::inotify_rm_watch(spool_watch_.get(), wd);
      spool_watches_.clear();
      loop_done_.Release();
    }
    if (shutdown) break;
    ServiceEnds();

    auto now = SteadyClock::now();
    if (ticking && now >= next_tick) {
      Tick(beat);
      next_tick += r_.opts_.loop_period;
      if (next_tick <= now) next_tick = now + r_.opts_.loop_period;
    }
    if (ticking && now >= next_watch) {
      WatchAdopted();
      next_watch = now + r_.opts_.watch_period;
    }

    std::optional<SteadyClock::time_point> wake_at;
    auto earliest = [&](SteadyClock::time_point t) {
      if (!wake_at || t < *wake_at) wake_at = t;
    };
    if (ticking) {
      earliest(next_tick);
      if (!watched_.empty()) earliest(next_watch);
    }
    for (const auto& j : active_) {
      if (j->drain_started && !j->drained.Released()) earliest(j->drain_deadline);
      if (j->group_wait && !j->drain_started) earliest(j->next_group_look);
      // Without a pidfd the end of the process is looked for on a short tick.
      if (!j->pidfd && !j->waited.Released()) earliest(SteadyClock::now() + std::chrono::milliseconds(20));
    }
    int timeout = -1;
    if (wake_at) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - SteadyClock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
    }
    int n = ::epoll_wait(ep_.get(), evs.data(), static_cast<int>(evs.size()), timeout);
    if (n < 0) {
      if (errno != EINTR) {
        r_.log_->Error("jobs: wait for job events", {{"err", OsError("epoll_wait", "", errno)}});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t token = evs[static_cast<size_t>(i)].data.u64;
      if (token == 0) {
        uint64_t v;
        ssize_t ignored = ::read(wake_.get(), &v, sizeof v);
        (void)ignored;
        continue;
      }
      if (token == kSpoolWatchToken) {
        NotifySpoolsGrew();
        continue;
      }
      auto it = sources_.find(token);
      if (it == sources_.end()) continue;  // ended earlier in this batch
      std::shared_ptr<Job> job = it->second.job;
      switch (it->second.kind) {
        case SourceKind::kStream:
          Pump(*job, it->second.idx);
          break;
        case SourceKind::kNotify:
          ReadNotify(*job, false);
          break;
        case SourceKind::kPid:
          TryReap(*job);
          break;
      }
    }
  }
  // The runner is going away: nothing reads the jobs' files any more.
  for (auto& j : active_) {
    for (auto& s : j->srcs) s.reset();
    for (auto& s : j->streams) s->CloseWriter();
    j->notify_f.reset();
    j->pidfd.Reset();
    std::lock_guard lock(j->mu);
    j->stdin_f.reset();
    j->stdin_open = false;
  }
  for (auto& j : active_) j->drained.Release();
  for (auto& j : watched_) j->notify_f.reset();
  active_.clear();
  watched_.clear();
  spool_watches_.clear();
  sources_.clear();
  loop_done_.Release();
}

// ---- adoption ----

void Runner::Reconcile() {
  DIR* d = ::opendir(root_.c_str());
  if (d == nullptr) {
    log_->Error("jobs: read spool root", {{"root", root_}, {"err", OsError("open", root_, errno)}});
    return;
  }
  std::vector<std::pair<int64_t, std::string>> dirs;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    int64_t id = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (ec != std::errc() || p != name.data() + name.size() || id <= 0) continue;
    const std::string path = root_ + "/" + std::string(name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    dirs.emplace_back(id, path);
  }
  ::closedir(d);
  std::sort(dirs.begin(), dirs.end());

  for (const auto& [id, dir] : dirs) {
    auto meta = ReadMeta(dir);
    if (!meta) {
      log_->Warn("jobs: spool directory without a readable meta; left for the operator",
                 {{"dir", dir}, {"err", meta.error()}});
      continue;
    }
    if (meta->spec.host != host_) continue;
    if (RunnerID{meta->owner_pid, meta->owner_start}.Alive()) continue;

    auto job = std::make_shared<Job>();
    job->id = id;
    job->dir = dir;
    job->owner = self_;
    job->spec = meta->spec;
    job->spec.id = id;
    job->pid = meta->pid;
    job->pgid = meta->pgid;
    job->pid_start = meta->pid_start;
    job->state = meta->state;
    job->exit_code = meta->exit_code;
    job->term_signal = meta->term_signal;
    job->started_at = meta->started_at;
    job->ended_at = meta->ended_at;
    job->last_output_at = meta->last_output_at;
    job->bytes = meta->bytes;
    job->keeper_pid = meta->keeper_pid;
    job->keeper_start = meta->keeper_start;
    job->ended_away = meta->ended_away;
    job->lost = meta->lost;
    job->notify_next = meta->notify_next;
    job->adopted = true;
    job->has_finalized = false;
    // Its keeper may still be writing the spool files (a keeper of this release reads the job's
    // streams for the job's whole life): they are followed from here, the walk building the index.
    job->follow = true;
    for (const auto& name : StreamNames(job->spec)) {
      const std::string path = dir + "/" + name;
      if (!IsFileNotDir(path)) continue;
      std::shared_ptr<SpoolStream> s = SpoolStream::ReadOnly(path, name);
      job->streams.push_back(std::move(s));
    }
    if (job->spec.notify && IsFileNotDir(dir + "/" + kNotifySpool)) {
      job->notify_spool = SpoolStream::ReadOnly(dir + "/" + kNotifySpool, kNotifySpool);
    }
    FollowStreams(*job, *log_);
    job->dirty = false;

    if (IsLive(job->state)) {
      const bool ours = job->pid > 0 && job->pid_start != 0 && [&] {
        ProcLiveness l = ProcLive(job->pid);
        return l.alive && l.start == job->pid_start;
      }();
      // A job that ended while no runner was there: its keeper, if it had one and is done,
      // left how; one still writing is watched like a running job.
      KeptEnd end;
      if (job->keeper_pid > 0) {
        end = LookForKeptEnd(dir, [&] { return RunnerID{job->keeper_pid, job->keeper_start}.Alive(); });
      }
      const bool writing = !ours && !end.status && end.keeper_alive;
      if (ours || writing) {
        job->state = std::string(kRunning);
      } else {
        RecordAdoptedEndLocked(*job, end, opts_.clock->NowMs());
        job->ended_away = true;
      }
      WriteMetaLogged(*job);
      if (ours || writing) loop_->Watch(job);
      log_->Info("jobs: reconciled a job from a previous run",
                 {{"job", id}, {"state", job->state}, {"adopted", ours}});
    }
    // A job that ended while no runner ran is told by its status alone: its tail and the notify
    // lines no runner reported go with it (the reading of those is not moved on, so a runner that
    // dies before telling them leaves them to the next).
    if (job->ended_away) {
      for (const auto& s : job->streams) s->LoadTail();
      job->notes = UnreportedNotes(*job);
    }
    std::lock_guard lock(mu_);
    jobs_[id] = job;
  }
}

void Runner::WriteMetaLogged(Job& job) {
  Meta m;
  {
    std::lock_guard lock(job.mu);
    m = job.MetaLocked();
  }
  if (auto ok = WriteMeta(m); !ok) log_->Error("jobs: write meta", {{"job", job.id}, {"err", ok.error()}});
}

}  // namespace kiv::jobs
