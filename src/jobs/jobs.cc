// The runner: creation and closing, the start of a job, and the operations on the jobs it holds.
#include "jobs/jobs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/process.h"
#include "jobs/job.h"
#include "jobs/keeper.h"
#include "jobs/pty_linux.h"
#include "jobs/signal.h"

extern char** environ;

namespace kiv::jobs {

namespace {

Error Cause(int code) { return Error(process::ErrnoText(code)).WithPayload(OsErrno{code}); }

Error WrapCause(std::string op, int code) { return Wrap(op, Cause(code)); }

// Creates dir and its missing parents with mode 0700; existing ones are left as they are.
kiv::Status MkdirAll(const std::string& dir) {
  for (size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    const std::string part = dir.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Cause(errno));
    if (pos == std::string::npos) break;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail(Cause(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Cause(ENOTDIR));
  return Ok();
}

void StatusFields(json::Value& v, const jobs::Status& s) {
  v["id"] = s.id;
  v["state"] = s.state;
  v["pid"] = s.pid;
  v["pgid"] = s.pgid;
  if (s.exit_code != 0) v["exit_code"] = s.exit_code;
  if (!s.term_signal.empty()) v["term_signal"] = s.term_signal;
  if (s.started_at != 0) v["started_at"] = s.started_at;
  if (s.ended_at != 0) v["ended_at"] = s.ended_at;
  if (s.last_output_at != 0) v["last_output_at"] = s.last_output_at;
  if (s.bytes != 0) v["bytes"] = s.bytes;
  v["spool"] = s.spool;
  v["mode"] = s.mode;
  if (s.adopted) v["adopted"] = true;
  if (s.orphan) v["orphan"] = true;
  if (s.ended_away) v["ended_away"] = true;
  if (s.dropped != 0) v["dropped"] = s.dropped;
  if (!s.lost.empty()) v["lost"] = s.lost;
  if (!s.tail.empty()) v["tail"] = s.tail;
  if (!s.tail_stream.empty()) v["tail_stream"] = s.tail_stream;
  if (!s.notes.empty()) v["notes"] = s.notes;
  if (s.left != 0) v["left"] = s.left;
  if (s.leader_ended_at != 0) v["leader_ended_at"] = s.leader_ended_at;
  if (!s.escaped.empty()) v["escaped"] = s.escaped;
}

std::string EnvKey(std::string_view entry) { return std::string(entry.substr(0, entry.find('='))); }

// Starts job under a keeper (keeper.h): the keeper gets the job's environment, directory and
// input (or the terminal's master) and starts the job itself, reading its output into the spool
// files already made; its report on descriptor 3 gives the job's pid, or why the
// job could not start. A Landlock ruleset (job.landlock) goes to the keeper as its descriptor 4,
// and a private view (job.mounts) as an argument, for the job alone. keeper_pid is set once the job runs.
Result<pid_t> StartKept(const std::vector<std::string>& keeper, const process::Spec& job,
                        const process::Stdio& stdio, int master, const std::string& dir,
                        std::chrono::milliseconds drain, int64_t bound, std::chrono::milliseconds wait,
                        int& keeper_pid) {
  process::Spec ks;
  ks.program = keeper[0];
  ks.args.assign(keeper.begin() + 1, keeper.end());
  ks.args.push_back(dir);
  ks.args.push_back(stdio.terminal);
  const char* path = std::getenv("PATH");
  ks.args.push_back(path != nullptr ? path : "");
  ks.args.push_back(std::to_string(drain.count()));
  ks.args.push_back(std::to_string(std::max<int64_t>(bound, 0)));
  ks.args.push_back(job.landlock >= 0 ? std::to_string(kKeeperRulesetFd) : std::string());
  ks.args.push_back(job.mounts != nullptr ? EncodeMountPlan(*job.mounts) : std::string());
  ks.args.push_back(job.program);
  ks.args.insert(ks.args.end(), job.args.begin(), job.args.end());
  ks.dir = job.dir;
  ks.env = job.env;
  // Outside the job's group and any terminal: neither a kill of the job nor the tool host's
  // terminal going away ends the keeper before it has recorded the job's end.
  ks.group = process::Group::kOwnSession;
  // The keeper makes and reads the output streams itself; it gets the job's input, or the
  // terminal's master, as its own.
  process::Stdio kio;
  kio.in = stdio.terminal.empty() ? stdio.in : master;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(WrapCause("start the job's keeper: report pipe", errno));
  UniqueFd report(fds[0]), report_w(fds[1]);
  kio.extra = report_w.get();
  kio.extra2 = job.landlock;
  auto kp = process::Start(ks, kio);
  report_w.Reset();
  if (!kp) return Fail(Wrap("start the job's keeper", kp.error()));
  auto reap = [&](bool kill) {
    if (kill) (void)::kill(*kp, SIGKILL);
    int st;
    while (::waitpid(*kp, &st, 0) < 0 && errno == EINTR) {
    }
  };

  // One line, read to the keeper's close of the channel, within the bound.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      reap(true);
      return Fail(Errorf("the job's keeper did not report within {}", DurationText(wait)));
    }
    pollfd p{report.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[512];
    ssize_t got = ::read(report.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(buf, static_cast<size_t>(got));
    if (line.size() > 8192) break;
  }
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (line.starts_with("error: ")) {
    reap(false);
    return Fail(Error(line.substr(7)));
  }
  int pid = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
  if (line.empty() || ec != std::errc() || end != line.data() + line.size() || pid <= 0) {
    reap(true);
    return Fail(Errorf("the job's keeper reported {} instead of the job's pid", Quote(line.substr(0, 200))));
  }
  keeper_pid = *kp;
  return pid;
}

bool WaitReleased(std::mutex& mu, std::condition_variable& cv, const bool& flag,
                  std::chrono::milliseconds d) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, d, [&] { return flag; });
}

}  // namespace

json::Value jobs::Status::ToJSON() const {
  json::Value v = json::Value::object();
  StatusFields(v, *this);
  return v;
}

json::Value InputResult::ToJSON() const {
  json::Value v = json::Value::object();
  v["output"] = output;
  v["next"] = next;
  v["tail"] = tail;
  v["at_current_end"] = eof;
  v["truncated"] = truncated;
  if (dropped != 0) v["dropped"] = dropped;
  if (taken != 0) v["taken"] = taken;
  if (not_taken != 0) v["not_taken"] = not_taken;
  return v;
}

json::Value KillResult::ToJSON() const {
  json::Value v = json::Value::object();
  StatusFields(v, status);
  if (!survivors.empty()) v["survivors"] = survivors;
  return v;
}

json::Value jobs::Vitals::ToJSON() const {
  json::Value v = json::Value::object();
  StatusFields(v, status);
  v["elapsed_ms"] = elapsed_ms;
  v["rss_bytes"] = rss_bytes;
  v["disk_bytes"] = disk_bytes;
  v["procs"] = procs;
  v["procs_known"] = procs_known;
  return v;
}

// ---- spec ----

kiv::Status ValidateSpec(const Spec& spec) {
  if (spec.id <= 0) {
    return Fail(Errorf("jobs: job id {} is not a job (the id names the spool directory)", spec.id));
  }
  if (spec.argv.empty() || spec.argv[0].empty()) {
    return Fail(Error("jobs: argv is empty: a job needs a program to run"));
  }
  if (spec.mode.empty()) return Fail(Error("jobs: no mode: say pipe or pty"));
  if (spec.mode != "pipe" && spec.mode != "pty") {
    return Fail(Errorf("jobs: mode {} is not pipe or pty", Quote(spec.mode)));
  }
  if (spec.cwd.empty()) return Fail(Error("jobs: no cwd: a job runs in a directory"));
  struct stat st;
  if (::stat(spec.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Errorf("jobs: cwd {} is not a directory", spec.cwd));
  }
  if (spec.mode == "pty" && !spec.want_stdout) {
    return Fail(Error("jobs: a pty job's streams cannot be off: the terminal is the stream"));
  }
  return Ok();
}

std::vector<std::string> JobEnv(const Spec& spec, const std::string& dir,
                                const std::vector<std::string>& host_env) {
  std::set<std::string> named;
  for (const auto& e : spec.env) named.insert(EnvKey(e));
  std::vector<std::string> out;
  for (const auto& e : host_env) {
    if (!named.contains(EnvKey(e))) out.push_back(e);
  }
  out.insert(out.end(), spec.env.begin(), spec.env.end());
  if (spec.notify) out.push_back("KIV_JOB_NOTIFY=" + dir + "/notify");
  // The C library reads the first entry of a key, so only the last of each is kept.
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    if (seen.insert(EnvKey(*it)).second) kept.push_back(std::move(*it));
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

// ---- the runner ----

Runner::Runner(std::string host, std::string root, std::shared_ptr<Logger> log, RunnerOptions opts)
    : host_(std::move(host)),
      root_(std::move(root)),
      log_(log ? std::move(log) : DefaultLogger()),
      opts_([&] {
        if (!opts.clock) opts.clock = SystemClock();
        return std::move(opts);
      }()),
      self_(SelfRunnerID()) {}

Result<std::unique_ptr<Runner>> Runner::New(std::string host, std::string root,
                                            std::shared_ptr<Logger> log, RunnerOptions opts) {
  if (host.empty()) return Fail(Error("jobs: a runner needs its host name: it names the metas it may adopt"));
  if (root.empty()) return Fail(Error("jobs: a runner needs a spool root"));
  if (auto ok = MkdirAll(root); !ok) {
    return Fail(Wrap(fmt::format("jobs: create spool root {}", root), ok.error()));
  }
  std::unique_ptr<Runner> r(new Runner(std::move(host), std::move(root), std::move(log), std::move(opts)));
  r->loop_ = std::make_unique<Loop>(*r);
  if (auto ok = r->loop_->Open(); !ok) return Fail(Wrap("jobs: start the runner loop", ok.error()));
  r->Reconcile();
  r->loop_->Run();
  return r;
}

Runner::~Runner() {
  Close();
  StopEscalation();
  loop_->Shutdown();
}

void Runner::OnEvent(Callback cb) {
  std::unique_lock lock(emit_mu_);
  emit_ = std::move(cb);
  deliverLocked(lock);
}

void Runner::HoldEvents(bool hold) {
  std::unique_lock lock(emit_mu_);
  hold_ = hold;
  deliverLocked(lock);
}

void Runner::Emit(const Event& ev) {
  std::optional<Event> dropped;
  {
    std::unique_lock lock(emit_mu_);
    if (hold_ || !emit_) {
      // Output counts and heartbeats are restated by the next ones; the rest are kept.
      if (ev.kind == "output" || ev.kind == "heartbeat") return;
      if (pending_.size() >= kMaxHeldEvents) {
        // A job's end is never dropped: there is one per job, and nothing else tells it.
        auto it = std::find_if(pending_.begin(), pending_.end(), [](const Event& e) { return e.kind != "exit"; });
        if (it != pending_.end()) {
          dropped = std::move(*it);
          pending_.erase(it);
        }
      }
    }
    pending_.push_back(ev);
    deliverLocked(lock);
  }
  if (dropped) NotifySettled(*dropped, false);
}

void Runner::NotifySettled(const Event& ev, bool told) {
  if (ev.kind != "notify" || ev.notify_next <= 0) return;
  auto job = Lookup(ev.job_id);
  if (!job) return;
  {
    std::lock_guard lock((*job)->mu);
    if ((*job)->notify_held > 0) --(*job)->notify_held;
    // A dropped line is not moved past: the runner after this one may still tell it.
    if (!told || ev.notify_next <= (*job)->notify_next) return;
    (*job)->notify_next = ev.notify_next;
  }
  WriteMetaLogged(**job);
}

void Runner::deliverLocked(std::unique_lock<std::mutex>& lock) {
  const std::thread::id self = std::this_thread::get_id();
  // An event the callback itself caused (a kill of an adopted job) waits in the queue: the loop
  // below hands it on once the callback has returned.
  if (deliverer_ == self) return;
  // Another thread is handing events on: it takes ours too, in order, before it stops.
  deliver_cv_.wait(lock, [&] { return deliverer_ == std::thread::id(); });
  deliverer_ = self;
  struct Done {
    Runner& r;
    std::unique_lock<std::mutex>& lock;
    ~Done() {
      if (!lock.owns_lock()) lock.lock();
      r.deliverer_ = std::thread::id();
      r.deliver_cv_.notify_all();
    }
  } done{*this, lock};
  while (!hold_ && emit_ && !pending_.empty()) {
    Event ev = std::move(pending_.front());
    pending_.pop_front();
    Callback cb = emit_;
    lock.unlock();
    cb(ev);
    NotifySettled(ev, true);
    lock.lock();
  }
}

void Runner::Close() {
  {
    std::lock_guard lock(stop_mu_);
    stopped_ = true;
  }
  stop_cv_.notify_all();
  loop_->Stop();
  for (const auto& job : Snapshot()) {
    bool live;
    {
      std::lock_guard lock(job->mu);
      live = job->LiveLocked();
    }
    if (!live) continue;
    auto r = Kill(job->id, opts_.close_grace, kKilled);
    if (!r) log_->Warn("jobs: terminate on shutdown", {{"job", job->id}, {"err", r.error()}});
  }
}

Result<std::shared_ptr<Runner::Job>> Runner::Lookup(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return Fail(Errorf("job {} is not on this host", id));
  return it->second;
}

std::vector<std::shared_ptr<Runner::Job>> Runner::Snapshot() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Job>> out;
  out.reserve(jobs_.size());
  for (const auto& [id, job] : jobs_) out.push_back(job);
  return out;
}

// ---- start ----

Result<jobs::Status> Runner::Start(const Spec& spec_in, const Confine& confine) {
  const Spec spec = spec_in;
  if (auto ok = ValidateSpec(spec); !ok) return Fail(ok.error());
  const std::string dir = root_ + "/" + std::to_string(spec.id);

  // One mkdir: of two starts of one id, only one can create the directory.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int e = errno;
    if (e == ENOENT) {
      if (auto ok = MkdirAll(root_); ok && ::mkdir(dir.c_str(), 0700) == 0) {
        e = 0;
      } else {
        e = ok ? errno : ENOENT;
      }
    }
    if (e == EEXIST) {
      return Fail(WrapText(fmt::format("{}: {} (remove it to reuse the id)", ErrSpoolExists.text(), dir),
                           Error(ErrSpoolExists)));
    }
    if (e != 0) return Fail(WrapCause(fmt::format("jobs: create spool {}", dir), e));
  }

  auto job = std::make_shared<Job>();
  job->id = spec.id;
  job->spec = spec;
  job->dir = dir;
  job->owner = self_;
  job->state = std::string(kStarting);

  // Until the process runs, every failure closes what was opened and removes the directory.
  auto fail = [&](Error err) -> Result<jobs::Status> {
    for (auto& s : job->streams) s->CloseWriter();
    job->srcs.clear();
    job->notify_f.reset();
    job->stdin_f.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) {
      log_->Warn("jobs: clean up after a failed start", {{"job", spec.id}, {"dir", dir}, {"err", Cause(ec.value())}});
    }
    return Fail(std::move(err));
  };

  // The streams and the notify FIFO.
  const bool pty = spec.mode == "pty";
  std::vector<std::string> names;
  if (pty) {
    names.push_back("pty");
  } else {
    if (spec.want_stdout) names.push_back("stdout");
    if (spec.want_stderr) names.push_back("stderr");
  }
  // Under a keeper the keeper writes the spool files for the job's whole life; this runner only
  // follows them.
  const bool kept = !opts_.keeper.empty();
  job->follow = kept;
  for (const auto& name : names) {
    auto s = SpoolStream::Create(dir + "/" + name, name);
    if (!s) return fail(s.error());
    if (kept) {
      (*s)->CloseWriter();
    } else {
      (*s)->SetBound(opts_.spool_bound);
    }
    job->streams.push_back(std::shared_ptr<SpoolStream>(std::move(*s)));
  }
  job->lost_seen.assign(job->streams.size(), 0);
  if (spec.notify) {
    const std::string path = dir + "/notify";
    if (::mkfifo(path.c_str(), 0600) != 0) {
      return fail(WrapCause(fmt::format("jobs: create notify FIFO {}", path), errno));
    }
    if (kept) {
      // The keeper holds the FIFO and spools what the job writes to it: the lines wait there for
      // whichever runner reads them, this one or one that adopts the job.
      auto s = SpoolStream::Create(dir + "/" + kNotifySpool, kNotifySpool);
      if (!s) return fail(s.error());
      (*s)->CloseWriter();
      job->notify_spool = std::shared_ptr<SpoolStream>(std::move(*s));
    } else {
      // Both ends: the open does not wait for a writer, and writers coming and going never make
      // the reader see an end of file.
      int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return fail(WrapCause(fmt::format("jobs: open notify FIFO {}", path), errno));
      job->notify_f = std::make_shared<UniqueFd>(fd);
    }
  }

  process::Spec ps;
  ps.program = spec.argv[0];
  ps.args.assign(spec.argv.begin() + 1, spec.argv.end());
  ps.dir = spec.cwd;
  std::vector<std::string> host_env;
  for (char** e = environ; e && *e; ++e) host_env.emplace_back(*e);
  ps.env = JobEnv(spec, dir, host_env);
  ps.group = pty ? process::Group::kOwnSession : process::Group::kOwnGroup;

  // The child's ends, closed here once the child holds them.
  std::vector<UniqueFd> child_ends;
  process::Stdio stdio;
  int master_fd = -1;
  if (pty) {
    auto pair = OpenPTY();
    if (!pair) return fail(pair.error());
    int fl = ::fcntl(pair->master.get(), F_GETFL);
    if (fl >= 0) ::fcntl(pair->master.get(), F_SETFL, fl | O_NONBLOCK);
    // The master is the terminal's one source and the job's input: one descriptor, closed once.
    auto master = std::make_shared<UniqueFd>(std::move(pair->master));
    master_fd = master->get();
    // Under a keeper this runner only writes the job's input to it; the keeper reads it.
    if (!kept) job->srcs.push_back(master);
    job->stdin_f = master;
    job->stdin_open = true;
    stdio.terminal = pair->slave_path;
    child_ends.push_back(std::move(pair->slave));
  } else {
    for (const auto& name : kept ? std::vector<std::string>{} : names) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(WrapCause(fmt::format("jobs: {} pipe", name), errno));
      UniqueFd r(fds[0]), w(fds[1]);
      int fl = ::fcntl(r.get(), F_GETFL);
      if (fl >= 0) ::fcntl(r.get(), F_SETFL, fl | O_NONBLOCK);
      // A larger pipe lets a fast writer run ahead of the spool writes; refusal only costs speed.
      (void)::fcntl(r.get(), F_SETPIPE_SZ, 1 << 20);
      (name == "stdout" ? stdio.out : stdio.err) = w.get();
      job->srcs.push_back(std::make_shared<UniqueFd>(std::move(r)));
      child_ends.push_back(std::move(w));
    }
    if (spec.want_stdin) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return fail(WrapCause("jobs: stdin pipe", errno));
      UniqueFd r(fds[0]), w(fds[1]);
      int fl = ::fcntl(w.get(), F_GETFL);
      if (fl >= 0) ::fcntl(w.get(), F_SETFL, fl | O_NONBLOCK);
      stdio.in = r.get();
      child_ends.push_back(std::move(r));
      job->stdin_f = std::make_shared<UniqueFd>(std::move(w));
      job->stdin_open = true;
    } else {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return fail(WrapCause("jobs: open /dev/null", errno));
      stdio.in = fd;
      child_ends.emplace_back(fd);
    }
  }

  if (confine) {
    auto how = confine(dir);
    if (!how) return fail(Wrap("jobs: confine the job", how.error()));
    ps.landlock = how->landlock;
    ps.mounts = how->mounts;
  }
  int keeper_pid = 0;
  auto pid = !kept ? process::Start(ps, stdio)
                   : StartKept(opts_.keeper, ps, stdio, master_fd, dir, opts_.drain_grace, opts_.spool_bound,
                               opts_.keeper_report_wait, keeper_pid);
  child_ends.clear();
  if (!pid) return fail(WrapText("jobs: " + pid.error().message(), pid.error()));

  // The process runs.
  {
    std::lock_guard lock(job->mu);
    job->pid = *pid;
    job->pgid = *pid;
    job->started_at = opts_.clock->NowMs();
    job->pid_start = ProcStart(*pid);
    job->keeper_pid = keeper_pid;
    if (keeper_pid > 0) job->keeper_start = ProcStart(keeper_pid);
    job->state = std::string(kRunning);
  }
  job->readers = static_cast<int>(job->srcs.size());
  {
    std::lock_guard lock(mu_);
    jobs_[spec.id] = job;
  }
  WriteMetaLogged(*job);
  // Taken before the loop follows the job: a quick job may have ended by the time Start returns,
  // and the answer to a start is the running job.
  jobs::Status st;
  {
    std::lock_guard lock(job->mu);
    st = job->StatusLocked();
  }
  loop_->Add(job);
  return st;
}

// ---- inspection ----

Result<jobs::Status> Runner::Status(int64_t id) {
  auto job = Lookup(id);
  if (!job) return Fail(job.error());
  std::lock_guard lock((*job)->mu);
  return (*job)->StatusLocked();
}

std::vector<jobs::Status> Runner::List() {
  std::vector<jobs::Status> out;
  for (const auto& job : Snapshot()) {
    std::lock_guard lock(job->mu);
    out.push_back(job->StatusLocked());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

namespace {

// The processes of a kept job outside its group: the keeper's children other than the leader
// (descendants that left the group and came back to their subreaper) and the members of the groups
// they lead. They are the job's, and end with it.
std::vector<Proc> EscapedProcs(const Runner::Job& job) {
  std::vector<Proc> out;
  if (job.keeper_pid <= 0) return out;
  std::vector<int> heads;
  (void)EachProcess([&](int pid, const ProcStat& st) {
    if (st.ppid == job.keeper_pid && pid != job.pid) heads.push_back(pid);
  });
  for (int head : heads) {
    auto procs = GroupProcs(head);
    bool listed = false;
    if (procs) {
      for (auto& p : *procs) {
        listed = listed || p.pid == head;
        out.push_back(std::move(p));
      }
    }
    if (!listed) {
      if (auto st = ReadProcStat(head)) {
        Proc p;
        p.pid = head;
        p.ppid = st->ppid;
        p.argv = ProcCmdline(head, st->comm);
        p.state = std::string(1, st->state);
        out.push_back(std::move(p));
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const Proc& a, const Proc& b) { return a.pid < b.pid; });
  out.erase(std::unique(out.begin(), out.end(), [](const Proc& a, const Proc& b) { return a.pid == b.pid; }),
            out.end());
  return out;
}

}  // namespace

Result<std::vector<Proc>> Runner::PS(int64_t id) {
  auto job = Lookup(id);
  if (!job) return Fail(job.error());
  int pgid;
  std::string state;
  {
    std::lock_guard lock((*job)->mu);
    pgid = (*job)->pgid;
    state = (*job)->state;
  }
  if (pgid == 0) return Fail(Errorf("job {} was never started ({}): it has no process group", id, state));
  auto procs = GroupProcs(pgid);
  if (!procs) return procs;
  // What left the group is still the job's: listed after its group.
  for (auto& p : EscapedProcs(**job)) procs->push_back(std::move(p));
  return procs;
}

Result<jobs::Vitals> Runner::Vitals(int64_t id) {
  auto job = Lookup(id);
  if (!job) return Fail(job.error());
  jobs::Vitals v;
  {
    std::lock_guard lock((*job)->mu);
    v.status = (*job)->StatusLocked();
  }
  if (v.status.started_at > 0) {
    const int64_t end = v.status.ended_at != 0 ? v.status.ended_at : opts_.clock->NowMs();
    v.elapsed_ms = end - v.status.started_at;
  }
  if (auto size = DirSize((*job)->dir)) v.disk_bytes = *size;
  if (v.status.pgid > 0) {
    if (auto procs = GroupProcs(v.status.pgid)) {
      for (auto& p : EscapedProcs(**job)) procs->push_back(std::move(p));
      v.procs = static_cast<int>(procs->size());
      v.procs_known = true;
      for (const auto& p : *procs) v.rss_bytes += p.rss_bytes;
    }
  }
  return v;
}

kiv::Status Runner::Remove(int64_t id) {
  auto job = Lookup(id);
  if (!job) return Fail(job.error());
  {
    std::lock_guard lock((*job)->mu);
    if ((*job)->LiveLocked()) {
      return Fail(Errorf("job {} is {}: kill it before removing its spool", id, (*job)->state));
    }
  }
  // An end being recorded finishes first, so its meta does not land in a removed directory.
  if ((*job)->has_finalized) (void)(*job)->finalized.WaitFor(opts_.finalize_wait);
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    if (it != jobs_.end() && it->second == *job) jobs_.erase(it);
  }
  std::error_code ec;
  std::filesystem::remove_all((*job)->dir, ec);
  if (ec) return Fail(Wrap(fmt::format("jobs: remove spool {}", (*job)->dir), Cause(ec.value())));
  return Ok();
}

Result<Window> Runner::Read(int64_t id, std::string_view stream, int64_t from, int64_t max) {
  auto job = Lookup(id);
  if (!job) return Fail(job.error());
  auto s = JobStream(**job, stream);
  if (!s) return Fail(s.error());
  return (*s)->ReadWindow(from, max);
}

Result<GrepResult> Runner::Grep(int64_t id, std::string_view stream, std::string_view pattern,
                                int before, int after, int max) {
  auto job = Lookup(id);
  if (!job) return Fail(job.error());
  auto s = JobStream(**job, stream);
  if (!s) return Fail(s.error());
  return (*s)->Grep(pattern, before, after, max);
}

// ---- input ----

Result<InputResult> Runner::Write(int64_t id, std::string_view data, int64_t settle_ms) {
  auto found = Lookup(id);
  if (!found) return Fail(found.error());
  Job& job = **found;
  if (settle_ms < 0) return Fail(Errorf("jobs: settle {}ms is negative", settle_ms));
  auto stream = JobStream(job, job.spec.mode == "pty" ? "pty" : "stdout");
  if (!stream) return Fail(stream.error());
  SharedFd in;
  {
    std::lock_guard lock(job.mu);
    if (job.stdin_open) in = job.stdin_f;
  }
  if (!in) {
    // The input of an adopted job went with the host process that held it.
    if (job.adopted && job.spec.mode == "pty") {
      return Fail(Errorf("job {} runs on a terminal whose input side stayed with the tool host that started it, "
                         "which is gone: the terminal is still open and its output still spooled, but it takes no "
                         "more input; signal or kill the job instead",
                         id));
    }
    if (job.adopted && job.spec.want_stdin) {
      return Fail(Errorf("job {} has no open stdin: its input closed when the tool host that started it went away "
                         "(the job saw the end of its input)",
                         id));
    }
    return Fail(Errorf("job {} has no open stdin: it was started without one, or the write end was closed", id));
  }
  // The end of the last whole frame: the file's length may fall inside a frame its writer (a
  // keeper, another process) is still writing, which is no offset to read from.
  const int64_t end = (*stream)->CompleteEnd();

  // The input descriptor does not block, so a job that stops reading cannot hold the caller
  // past the write's bound, the runner's close or the closing of its input.
  const int64_t size = static_cast<int64_t>(data.size());
  // The settle counts from the call, the write's wait inside it: a job that takes nothing holds
  // the caller for the longer of the two, not for both.
  const auto called = std::chrono::steady_clock::now();
  const auto write_wait = std::min<std::chrono::milliseconds>(
      std::max<std::chrono::milliseconds>(kInputWriteWait, std::chrono::milliseconds(settle_ms)), opts_.max_settle);
  const auto write_until = std::chrono::steady_clock::now() + write_wait;
  auto taken = [&] { return size - static_cast<int64_t>(data.size()); };
  while (!data.empty()) {
    ssize_t w = process::WriteNoSigpipe(in->get(), data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EPIPE) {
      return Fail(Errorf("jobs: write to job {}: the job has closed its input, so nothing reads it any more ({} of {} "
                         "bytes taken before)",
                         id, taken(), size));
    }
    if (w < 0 && errno != EAGAIN) return Fail(Wrap(fmt::format("jobs: write to job {}", id), Cause(errno)));
    const auto now = std::chrono::steady_clock::now();
    if (now >= write_until) break;  // the job does not take it: what is left is not sent
    const auto wait = std::min<std::chrono::milliseconds>(
        std::chrono::ceil<std::chrono::milliseconds>(write_until - now), std::chrono::milliseconds(100));
    pollfd p{in->get(), POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(wait.count()));
    bool open;
    {
      std::lock_guard lock(job.mu);
      open = job.stdin_open && job.stdin_f == in;
    }
    bool stopping;
    {
      std::lock_guard lock(stop_mu_);
      stopping = stopped_;
    }
    if (!open) {
      return Fail(Errorf("jobs: write to job {}: its stdin was closed while the input was written ({} of {} bytes "
                         "taken)",
                         id, taken(), size));
    }
    if (stopping) return Fail(Wrap(fmt::format("jobs: write to job {}", id), Error("the runner is closing")));
  }
  in.reset();
  const int64_t took = taken();

  if (settle_ms > 0) {
    const auto settle_until =
        called + std::min<std::chrono::milliseconds>(std::chrono::milliseconds(settle_ms), opts_.max_settle);
    const auto now = std::chrono::steady_clock::now();
    if (settle_until > now) {
      (void)WaitReleased(stop_mu_, stop_cv_, stopped_,
                         std::chrono::ceil<std::chrono::milliseconds>(settle_until - now));
    }
  }
  auto win = (*stream)->ReadWindow(end, kDefaultWindow);
  if (!win) return Fail(win.error());
  InputResult r;
  r.output = std::move(win->data);
  r.next = win->next;
  r.eof = win->eof;
  r.truncated = win->truncated;
  r.dropped = win->dropped;
  r.taken = took;
  r.not_taken = size - took;
  // A stream another process writes has its tail on disk only.
  if (job.follow) (*stream)->LoadTail();
  r.tail = (*stream)->TailString();
  return r;
}

kiv::Status Runner::CloseStdin(int64_t id) {
  auto found = Lookup(id);
  if (!found) return Fail(found.error());
  Job& job = **found;
  std::lock_guard lock(job.mu);
  if (job.spec.mode == "pty") {
    return Fail(Errorf("job {} runs on a terminal: there is no stdin to close — send the terminal's "
                       "end-of-input (usually Ctrl-D) with a write instead",
                       id));
  }
  if (!job.stdin_open || !job.stdin_f) return Fail(Errorf("job {} has no open stdin to close", id));
  SharedFd f = std::move(job.stdin_f);
  job.stdin_open = false;
  // Closed here unless a write is still using it; then the write's end closes it.
  if (f.use_count() == 1 && f->valid()) {
    if (::close(f->Release()) != 0 && errno != EINTR) {
      return Fail(Wrap(fmt::format("jobs: close stdin of job {}", id), Cause(errno)));
    }
  }
  return Ok();
}

// ---- signals ----

namespace {

// The pids of the job's group, zombies included; the leader alone when the group cannot be
// listed.
std::vector<int> GroupPIDs(const Runner::Job& job) {
  int pgid, pid;
  {
    std::lock_guard lock(job.mu);
    pgid = job.pgid;
    pid = job.pid;
  }
  if (pgid > 0) {
    if (auto procs = GroupProcs(pgid)) {
      std::vector<int> out;
      for (const auto& p : *procs) out.push_back(p.pid);
      return out;
    }
  }
  if (pid > 0) return {pid};
  return {};
}

// The pids of the job's group still alive (neither zombie nor dead).
std::vector<int> LiveGroupPIDs(const Runner::Job& job) {
  int pgid, pid;
  {
    std::lock_guard lock(job.mu);
    pgid = job.pgid;
    pid = job.pid;
  }
  if (pgid <= 0) return {};
  if (auto procs = GroupProcs(pgid)) {
    std::vector<int> out;
    for (const auto& p : *procs) {
      if (p.state != "Z" && p.state != "X") out.push_back(p.pid);
    }
    return out;
  }
  if (pid > 0 && !job.waited.Released()) return {pid};
  return {};
}

kiv::Status SignalJob(Runner::Job& job, int sig, bool group) {
  int pid, pgid;
  std::string state;
  bool gone;
  {
    std::lock_guard lock(job.mu);
    pid = job.pid;
    pgid = job.pgid;
    state = job.state;
    gone = job.group_gone;
  }
  if (pid == 0) {
    return Fail(Errorf("jobs: job {} was never started: it has no process to signal ({})", job.id, state));
  }
  if (!IsLive(state)) return Fail(Errorf("jobs: job {} is {}: its leader is gone", job.id, state));
  // Numbers of processes that are gone may already name others: they are not signalled.
  if (gone) return Fail(Errorf("jobs: job {} has ended: no process of its group is left to signal", job.id));
  if (!group && job.keeper_pid == 0 && job.waited.Released()) {
    return Fail(Errorf("jobs: job {} has lost its leader: only its group can be signalled", job.id));
  }
  const int target = group && pgid > 0 ? -pgid : pid;
  if (::kill(target, sig) != 0) {
    const int err = errno;
    if (err == ESRCH && target < 0) {
      std::lock_guard lock(job.mu);
      job.group_gone = true;
    }
    return Fail(Wrap(fmt::format("jobs: signal {} to {} of job {}", SignalName(sig), target, job.id), Cause(err)));
  }
  return Ok();
}

// What a kill's signal to the job's group found.
enum class KillSignal { kSent, kGone, kFailed };

// A kill's signal to the job's whole group. A group with no process left is the job's end, which
// its reaping records: nothing is sent, and it is no fault to warn of; other failures are
// logged as what.
KillSignal SignalForKill(Runner::Job& job, int sig, Logger& log, std::string_view what) {
  {
    std::lock_guard lock(job.mu);
    if (job.group_gone || !job.LiveLocked()) return KillSignal::kGone;
  }
  auto ok = SignalJob(job, sig, true);
  if (ok) return KillSignal::kSent;
  {
    std::lock_guard lock(job.mu);
    if (job.group_gone) return KillSignal::kGone;
  }
  log.Warn(std::string(what), {{"job", job.id}, {"err", ok.error()}});
  return KillSignal::kFailed;
}

bool LeaderGone(int pid, uint64_t start) {
  ProcLiveness l = ProcLive(pid);
  return !(l.alive && l.start == start);
}

}  // namespace

Result<SignalResult> Runner::Signal(int64_t id, std::string_view name, bool group) {
  auto found = Lookup(id);
  if (!found) return Fail(found.error());
  auto sig = ParseSignal(name);
  if (!sig) return Fail(sig.error());
  std::vector<int> before = GroupPIDs(**found);
  if (auto ok = SignalJob(**found, *sig, group); !ok) return Fail(ok.error());
  std::vector<int> after = GroupPIDs(**found);
  SignalResult r;
  r.delivered = true;
  for (int p : before) {
    if (std::find(after.begin(), after.end(), p) == after.end()) r.gone.push_back(p);
  }
  std::sort(r.gone.begin(), r.gone.end());
  return r;
}

bool Runner::AwaitGroupGone(Job& job, std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (LiveGroupPIDs(job).empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The group is listed at most once a poll while the leader runs; its reaping cuts the wait.
    if (!job.waited.Released()) {
      (void)job.waited.WaitFor(opts_.kill_poll);
    } else {
      std::this_thread::sleep_for(opts_.kill_poll);
    }
  }
}

Result<KillResult> Runner::Kill(int64_t id, std::chrono::milliseconds grace, std::string_view reason_in) {
  auto found = Lookup(id);
  if (!found) return Fail(found.error());
  const std::shared_ptr<Job>& job = *found;
  std::string reason = reason_in == kTimedOut ? std::string(kTimedOut) : std::string(kKilled);
  if (grace <= std::chrono::milliseconds(0)) {
    grace = job->spec.grace_ms > 0 ? std::chrono::milliseconds(job->spec.grace_ms) : opts_.default_grace;
  }
  grace = std::min(grace, opts_.max_grace);
  if (job->adopted) return KillAdopted(job, grace, reason);

  KillResult r;
  // The answer of a kill tells an ended job's end as its exit event does: with its tail, which the
  // end notice recorded from this answer carries.
  auto ended_status = [](const Job& j) {
    jobs::Status st = j.StatusLocked();
    if (!j.LiveLocked() && st.tail.empty()) std::tie(st.tail, st.tail_stream) = TailLocked(j);
    return st;
  };
  {
    std::lock_guard lock(job->mu);
    if (!job->LiveLocked()) {
      r.status = ended_status(*job);
      return r;
    }
    job->kill_reason = reason;
    if (job->kill_started_at == 0) job->kill_started_at = opts_.clock->NowMs();
  }
  (void)SignalForKill(*job, SIGTERM, *log_, "jobs: SIGTERM");
  if (!AwaitGroupGone(*job, grace)) {
    (void)SignalForKill(*job, SIGKILL, *log_, "jobs: SIGKILL");
    (void)AwaitGroupGone(*job, opts_.after_sigkill);
  }
  loop_->Drain(job);
  if (!loop_->OnLoopThread()) (void)job->finalized.WaitFor(opts_.finalize_wait);
  bool live;
  {
    std::lock_guard lock(job->mu);
    r.status = ended_status(*job);
    live = job->LiveLocked();
  }
  if (live) r.survivors = LiveGroupPIDs(*job);
  return r;
}

Result<KillResult> Runner::KillAdopted(const std::shared_ptr<Job>& job, std::chrono::milliseconds grace,
                                       std::string reason) {
  if (reason != kKilled && reason != kTimedOut) reason = std::string(kKilled);
  KillResult r;
  int pid, pgid;
  uint64_t start;
  {
    std::lock_guard lock(job->mu);
    if (!job->LiveLocked()) {
      r.status = job->StatusLocked();
      return r;
    }
    job->kill_reason = reason;
    if (job->kill_started_at == 0) job->kill_started_at = opts_.clock->NowMs();
    pid = job->pid;
    pgid = job->pgid;
    start = job->pid_start;
  }
  (void)SignalForKill(*job, SIGTERM, *log_, "jobs: SIGTERM (adopted)");
  // The whole group, not the leader alone: what its leader left behind is the job too.
  auto all_gone = [&] {
    if (!LeaderGone(pid, start)) return false;
    auto members = LiveGroupMembers(pgid);
    return !members || *members == 0;
  };
  auto poll_until = [&](std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (!all_gone() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(opts_.adopted_kill_poll);
    }
    return all_gone();
  };
  bool gone = poll_until(grace);
  if (!gone) {
    (void)SignalForKill(*job, SIGKILL, *log_, "jobs: SIGKILL (adopted)");
    gone = poll_until(opts_.after_sigkill);
  }
  (void)pgid;
  return FinishAdoptedKill(job, reason, gone);
}

KillResult Runner::FinishAdoptedKill(const std::shared_ptr<Job>& job, const std::string& reason, bool gone) {
  KillResult r;
  const int64_t ended_at = opts_.clock->NowMs();
  // The job's keeper, when it has one, leaves how the leader ended once the output is drained:
  // the end is told with its signal, tail and counts, as a kill of a job never adopted is.
  KeptEnd end;
  if (gone && job->keeper_pid > 0) {
    const auto until = std::chrono::steady_clock::now() + opts_.keeper_wait;
    for (;;) {
      end = LookForKeptEnd(job->dir, [&] { return RunnerID{job->keeper_pid, job->keeper_start}.Alive(); });
      if (end.status || !end.keeper_alive || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(opts_.adopted_kill_poll);
    }
  }
  if (gone && job->follow) {
    for (const auto& s : job->streams) {
      s->Follow();
      s->LoadTail();
    }
  }
  // Recorded only while the job is live: a watch that found the leader gone first has already
  // recorded the end and sent the one exit event.
  bool record = false;
  Event ev;
  {
    std::lock_guard lock(job->mu);
    if (job->LiveLocked()) {
      record = true;
      if (gone) {
        ExitOutcome out = ExitState(end.status.has_value(), end.status.value_or(0), reason);
        job->state = out.state;
        job->exit_code = out.exit_code;
        job->term_signal = out.term_signal;
        job->left = end.left;
        job->leader_ended_at = end.leader_ended_at;
        job->escaped = end.escaped;
        job->ForgetLeftOfAKillLocked();
        job->ended_at = ended_at;
        int64_t bytes = 0, last = 0;
        for (const auto& s : job->streams) {
          auto c = s->Stats();
          bytes += c.bytes;
          last = std::max(last, c.last_at);
        }
        job->bytes = std::max(job->bytes, bytes);
        job->last_output_at = std::max(job->last_output_at, last);
        ev = ExitEventLocked(*job, true);
      } else {
        job->state = std::string(kRunning);
        job->kill_reason.clear();  // the watch may record the leader's end again
      }
    }
    r.status = job->StatusLocked();
  }
  if (record) WriteMetaLogged(*job);
  if (record && gone) Emit(ev);
  if (!gone) r.survivors = LiveGroupPIDs(*job);
  return r;
}

// ---- kills that do not wait ----

struct Runner::PendingKill {
  std::shared_ptr<Job> job;
  std::string reason;
  std::chrono::steady_clock::time_point kill_at;     // SIGKILL when the group is still there
  std::chrono::steady_clock::time_point give_up_at;  // after the SIGKILL: no more waiting
  bool sigkilled = false;
};

Result<KillResult> Runner::KillDetached(int64_t id, std::chrono::milliseconds grace, std::string_view reason_in) {
  auto found = Lookup(id);
  if (!found) return Fail(found.error());
  const std::shared_ptr<Job>& job = *found;
  const std::string reason = reason_in == kTimedOut ? std::string(kTimedOut) : std::string(kKilled);
  if (grace <= std::chrono::milliseconds(0)) {
    grace = job->spec.grace_ms > 0 ? std::chrono::milliseconds(job->spec.grace_ms) : opts_.default_grace;
  }
  grace = std::min(grace, opts_.max_grace);
  KillResult r;
  {
    std::lock_guard kills(kills_mu_);
    const bool under_way = std::any_of(pending_kills_.begin(), pending_kills_.end(),
                                       [&](const std::unique_ptr<PendingKill>& k) { return k->job == job; });
    bool live, gone;
    {
      std::lock_guard lock(job->mu);
      live = job->LiveLocked();
      gone = job->group_gone;
      if (live && !under_way) {
        job->kill_reason = reason;
        if (job->kill_started_at == 0) job->kill_started_at = opts_.clock->NowMs();
      }
    }
    // A group already gone is not signalled again, however often its kill is asked for: its end
    // is on its way from the reaping (an adopted job's from the escalation thread, which records it).
    if (live && !under_way && !gone) {
      gone = SignalForKill(*job, SIGTERM, *log_, "jobs: SIGTERM") == KillSignal::kGone;
    }
    if (live && !under_way && (!gone || job->adopted)) {
      auto k = std::make_unique<PendingKill>();
      k->job = job;
      k->reason = reason;
      k->kill_at = std::chrono::steady_clock::now() + grace;
      const bool idle = pending_kills_.empty();
      pending_kills_.push_back(std::move(k));
      if (!escalator_.joinable()) escalator_ = std::thread([this] { EscalateKills(); });
      // An escalator with kills to watch looks again within a poll; waking it for each of a
      // batch's kills would have it list every process of the machine once per kill.
      if (idle) kills_cv_.notify_all();
    }
  }
  std::lock_guard lock(job->mu);
  r.status = job->StatusLocked();
  return r;
}

void Runner::EscalateKills() {
  std::unique_lock lock(kills_mu_);
  for (;;) {
    if (kills_stop_) return;
    if (pending_kills_.empty()) {
      kills_cv_.wait(lock);
      continue;
    }
    std::vector<PendingKill*> work;
    for (const auto& k : pending_kills_) work.push_back(k.get());
    lock.unlock();
    // One look at /proc for every group waited on, however many there are.
    std::unordered_map<int, int> members;
    const bool listed = static_cast<bool>(EachProcess([&](int, const ProcStat& st) {
      if (st.state != 'Z' && st.state != 'X') ++members[st.pgrp];
    }));
    const auto now = std::chrono::steady_clock::now();
    std::vector<PendingKill*> done;
    for (PendingKill* k : work) {
      Job& job = *k->job;
      int pid, pgid;
      uint64_t start;
      bool live;
      {
        std::lock_guard jl(job.mu);
        pid = job.pid;
        pgid = job.pgid;
        start = job.pid_start;
        live = job.LiveLocked();
      }
      bool gone = !live;
      if (live) {
        const bool group_gone = listed ? members[pgid] == 0 : job.waited.Released();
        gone = job.adopted ? LeaderGone(pid, start) && group_gone : group_gone;
      }
      if (gone) {
        if (live) {
          std::lock_guard jl(job.mu);
          job.group_gone = true;
        }
        // A job this runner started ends through its reaping (the end recorded and told there);
        // an adopted one here.
        if (live && job.adopted) (void)FinishAdoptedKill(k->job, k->reason, true);
        done.push_back(k);
      } else if (!k->sigkilled && now >= k->kill_at) {
        (void)SignalForKill(job, SIGKILL, *log_, "jobs: SIGKILL");
        k->sigkilled = true;
        k->give_up_at = now + opts_.after_sigkill;
      } else if (k->sigkilled && now >= k->give_up_at) {
        if (job.adopted) {
          (void)FinishAdoptedKill(k->job, k->reason, false);
        } else {
          log_->Warn("jobs: processes of the group outlived SIGKILL", {{"job", job.id}});
        }
        done.push_back(k);
      }
    }
    lock.lock();
    std::erase_if(pending_kills_, [&](const std::unique_ptr<PendingKill>& k) {
      return std::find(done.begin(), done.end(), k.get()) != done.end();
    });
    if (!pending_kills_.empty() && !kills_stop_) kills_cv_.wait_for(lock, opts_.kill_poll);
  }
}

void Runner::StopEscalation() {
  {
    std::lock_guard lock(kills_mu_);
    kills_stop_ = true;
  }
  kills_cv_.notify_all();
  if (escalator_.joinable()) escalator_.join();
}

}  // namespace kiv::jobs
