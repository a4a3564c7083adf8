#include "base/process.h"

#include "base/landlock.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kiv::process {

namespace {

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Keeps a descriptor above 2, so that dup2 onto the child's 0, 1 or 2 never meets itself (a
// process started with its standard streams closed hands those numbers out to pipes).
Result<Fd> AboveStdio(int fd) {
  if (fd > 2) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return Fail(OsError("move descriptor", err));
  return Fd(moved);
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(OsError("create pipe", errno));
  auto r = AboveStdio(fds[0]);
  if (!r) {
    ::close(fds[1]);
    return Fail(r.error());
  }
  auto w = AboveStdio(fds[1]);
  if (!w) return Fail(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

constexpr int kPipeSize = 256 << 10;

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// A null-terminated argv or envp over strings that outlive it.
std::vector<char*> CArray(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The argument and environment arrays exec takes, pointing into strings this object keeps.
struct ExecWords {
  explicit ExecWords(const Spec& spec) : env_set(spec.env.has_value()) {
    strings.reserve(spec.args.size() + 1);
    strings.push_back(spec.program);
    strings.insert(strings.end(), spec.args.begin(), spec.args.end());
    argv = CArray(strings);
    if (spec.env) envp = CArray(*spec.env);
  }
  char** env() { return env_set ? envp.data() : environ; }

  bool env_set;
  std::vector<std::string> strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
};


bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// The signal is blocked on this thread for the write and a SIGPIPE it caused is taken back.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t w = ::write(fd, data, n);
  int err = errno;
  if (w < 0 && err == EPIPE && !was_pending) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return w;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error OsError(std::string_view op, int err) {
  std::string msg = op.empty() ? ErrnoText(err) : std::string(op) + ": " + ErrnoText(err);
  return Error(std::move(msg)).WithPayload(Errno{err});
}

std::string_view StreamName(Stream s) { return s == Stream::kStdout ? "stdout" : "stderr"; }

ExitStatus FromWaitStatus(int wstatus) {
  ExitStatus st;
  if (WIFSIGNALED(wstatus)) {
    st.signaled = true;
    st.signal = WTERMSIG(wstatus);
  } else if (WIFEXITED(wstatus)) {
    st.code = WEXITSTATUS(wstatus);
  }
  return st;
}

Status Kill(pid_t pid, int sig, bool group) {
  if (pid <= 0) return Ok();
  if (::kill(group ? -pid : pid, sig) == 0 || errno == ESRCH) return Ok();
  return Fail(OsError(group ? "kill process group" : "kill process", errno));
}

MountStep MountStepFor(MountStep::Kind kind, std::string path) {
  MountStep m{.kind = kind, .path = std::move(path)};
  struct statvfs vfs;
  // A file is covered by the null device: its mount's flags are the ones to keep.
  const char* of = kind == MountStep::Kind::kHideFile ? "/dev/null" : m.path.c_str();
  if ((kind == MountStep::Kind::kReadOnly || kind == MountStep::Kind::kHideFile) && ::statvfs(of, &vfs) == 0) {
    // A remount in a user namespace must keep what the file system's mount was given outside it.
    if (vfs.f_flag & ST_NOSUID) m.keep_flags |= MS_NOSUID;
    if (vfs.f_flag & ST_NODEV) m.keep_flags |= MS_NODEV;
    if (vfs.f_flag & ST_NOEXEC) m.keep_flags |= MS_NOEXEC;
    if (vfs.f_flag & ST_NOATIME) m.keep_flags |= MS_NOATIME;
    if (vfs.f_flag & ST_NODIRATIME) m.keep_flags |= MS_NODIRATIME;
    if (vfs.f_flag & ST_RELATIME) m.keep_flags |= MS_RELATIME;
  }
  return m;
}

namespace {

struct MountState {
  bool ok = false;
  std::string reason;
};

const MountState& MountProbe() {
  static const MountState s = [] {
    MountState st;
    if (const char* off = std::getenv(std::string(kMountNamespaceOffVariable).c_str());
        off && std::string_view(off) == "off") {
      st.reason = "turned off by " + std::string(kMountNamespaceOffVariable) + "=off";
      return st;
    }
    // One child that takes an empty plan and ends at once.
    auto sh = LookPath("sh");
    if (!sh) {
      st.reason = "no sh to try them with";
      return st;
    }
    MountPlan plan;
    Spec spec{.program = *sh, .args = {"-c", ":"}, .group = Group::kInherit, .mounts = &plan};
    Stdio io;
    auto pid = Start(spec, io);
    if (!pid) {
      const auto* e = kiv::As<Errno>(pid.error());
      st.reason = "the kernel offers no unprivileged user and mount namespaces (" +
                  (e != nullptr ? ErrnoText(e->value) : pid.error().message()) + ")";
      return st;
    }
    int ws = 0;
    while (::waitpid(*pid, &ws, 0) < 0 && errno == EINTR) {
    }
    st.ok = WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
    if (!st.ok) st.reason = "a child in namespaces of its own did not run";
    return st;
  }();
  return s;
}

}  // namespace

bool MountNamespaces() { return MountProbe().ok; }

std::string UnavailableMountReason() { return MountProbe().reason; }

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (IsExecutableFile(p)) return p;
    return std::nullopt;
  }
  const char* env_path = std::getenv("PATH");
  std::string path = env_path ? env_path : "/bin:/usr/bin";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + std::string(name);
    if (IsExecutableFile(cand)) return cand;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// One started child with this side's ends of its pipes.
struct Child {
  pid_t pid = -1;
  Fd stdin_w, stdout_r, stderr_r;
};

// Refuses a spec that cannot start, before anything is opened.
Status Precheck(const Spec& spec, const std::string& start_op) {
  if (spec.program.empty()) return Fail(Error("start: no program given"));
  // A C string ends at a NUL: an argument holding one would silently run a shorter command.
  auto has_nul = [](std::string_view v) { return v.find('\0') != std::string_view::npos; };
  bool nul = has_nul(spec.program) || has_nul(spec.dir);
  for (const auto& a : spec.args) nul = nul || has_nul(a);
  if (spec.env) {
    for (const auto& e : *spec.env) nul = nul || has_nul(e);
  }
  if (nul)
    return Fail(Errorf("{}: an argument, the directory or an environment entry holds a NUL byte",
                       start_op));
  if (spec.program.find('/') == std::string::npos && !LookPath(spec.program)) {
    return Fail(Errorf("{}: executable file not found in PATH", start_op));
  }
  if (!spec.dir.empty()) {
    struct stat st;
    if (::stat(spec.dir.c_str(), &st) != 0) {
      return Fail(OsError(start_op + ": chdir " + spec.dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(OsError(start_op + ": chdir " + spec.dir, ENOTDIR));
  }
  return Ok();
}

#ifndef SYS_close_range
#define SYS_close_range 436
#endif

// One step of a MountPlan as the child takes it.
struct ChildMount {
  const char* path;
  MountStep::Kind kind;
  unsigned long keep_flags;
};

// What a child started by ForkCore does between vfork and exec, prepared in the parent.
struct ChildPlan {
  bool namespaces;  // take the mounts below in namespaces of its own
  const ChildMount* mounts;
  size_t n_mounts;
  const char* uid_map;
  const char* gid_map;
  const char* path;
  char* const* argv;
  char* const* env;
  const char* dir;
  const char* terminal;
  int in, out, err, extra, extra2;
  int ruleset;
  Group group;
  int report;
};

// Writes text to a file of /proc; 0 or an errno. System calls only.
int WriteProcFile(const char* path, const char* text) noexcept {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t n = std::strlen(text);
  ssize_t w = ::write(fd, text, n);
  int e = w == static_cast<ssize_t>(n) ? 0 : (w < 0 ? errno : EIO);
  ::close(fd);
  return e;
}

// A user namespace in which this process keeps its uid and gid, with a mount namespace; 0 or an
// errno.
int EnterOwnNamespaces(const ChildPlan* p) noexcept {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
  if (int e = WriteProcFile("/proc/self/setgroups", "deny"); e != 0 && e != ENOENT) return e;
  if (int e = WriteProcFile("/proc/self/uid_map", p->uid_map); e != 0) return e;
  if (int e = WriteProcFile("/proc/self/gid_map", p->gid_map); e != 0) return e;
  return 0;
}

// Takes the plan's view of the file system; 0 or an errno. System calls only.
int TakeMounts(const ChildPlan* p) noexcept {
  if (int e = EnterOwnNamespaces(p); e != 0) return e;
  // Nothing done here may reach the mounts of other processes.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  for (size_t i = 0; i < p->n_mounts; ++i) {
    const ChildMount& m = p->mounts[i];
    switch (m.kind) {
      case MountStep::Kind::kWritable:
        if (::mount(m.path, m.path, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
          if (errno == ENOENT) continue;
          return errno;
        }
        break;
      case MountStep::Kind::kReadOnly:
        if (::mount(m.path, m.path, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
          if (errno == ENOENT) continue;
          return errno;
        }
        if (::mount(nullptr, m.path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | m.keep_flags, nullptr) != 0) {
          return errno;
        }
        break;
      case MountStep::Kind::kHideFile:
        if (::mount("/dev/null", m.path, nullptr, MS_BIND, nullptr) != 0) {
          if (errno == ENOENT || errno == ENOTDIR) continue;
          return errno;
        }
        if (::mount(nullptr, m.path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | m.keep_flags, nullptr) != 0) {
          return errno;
        }
        break;
      case MountStep::Kind::kHide:
        if (::mount("none", m.path, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=0") != 0) {
          if (errno == ENOENT || errno == ENOTDIR) continue;
          return errno;
        }
        break;
    }
  }
  // A second pair locks the mounts above as one: a process that is root in these namespaces (the
  // host's user is root) cannot unmount or remount any of them.
  return EnterOwnNamespaces(p);
}

// Runs in the child: system calls only (it shares the parent's memory), then exec; why it could
// not run goes to the report pipe.
[[noreturn]] __attribute__((noinline)) void RunChild(const ChildPlan* p) {
  int e = 0;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  if (p->group == Group::kOwnGroup && ::setpgid(0, 0) != 0) goto fail;
  if (p->group == Group::kOwnSession && ::setsid() < 0) goto fail;
  if (p->terminal != nullptr) {
    int t = ::open(p->terminal, O_RDWR);
    if (t < 0 || ::dup2(t, 0) < 0 || ::dup2(t, 1) < 0 || ::dup2(t, 2) < 0) goto fail;
    if (t > 2) ::close(t);
  } else if (::dup2(p->in, 0) < 0 || ::dup2(p->out, 1) < 0 || ::dup2(p->err, 2) < 0) {
    goto fail;
  }
  if (p->extra >= 0 && ::dup2(p->extra, 3) < 0) goto fail;
  if (p->extra2 >= 0 && ::dup2(p->extra2, 4) < 0) goto fail;
  if (p->namespaces && (e = TakeMounts(p)) != 0) goto report;
  if (p->dir != nullptr && ::chdir(p->dir) != 0) goto fail;
  if (p->ruleset >= 0 && (e = landlock::RestrictSelf(p->ruleset)) != 0) goto report;
  // Every other descriptor closes at exec; the report pipe must stay open until then.
  (void)::syscall(SYS_close_range, p->extra2 >= 0 ? 5 : p->extra >= 0 ? 4 : 3, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p->path, p->argv, p->env);
fail:
  e = errno;
report:
  ssize_t ignored = ::write(p->report, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

// The clean slate of SpawnCore by vfork and exec, for a child that must apply a Landlock ruleset
// between the two (posix_spawn has no step for it). Why the child could not run comes back
// through a close-on-exec pipe.
Result<pid_t> ForkCore(const Spec& spec, const std::string& start_op, int in, int out, int err,
                       const std::string& terminal, int extra, int extra2) {
  std::string path = spec.program;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return Fail(Errorf("{}: executable file not found in PATH", start_op));
    path = *found;
  }
  ExecWords words(spec);
  char** env = words.env();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(OsError(start_op, errno));
  // Above every descriptor the child moves into place (0 to 3). A failure closes both ends,
  // whichever of the two it met.
  for (int i = 0; i < 2; ++i) {
    int moved = ::fcntl(report[i], F_DUPFD_CLOEXEC, 10);
    int e = errno;
    ::close(report[i]);
    report[i] = moved;
    if (moved < 0) {
      ::close(report[1 - i]);
      return Fail(OsError(start_op, e));
    }
  }
  std::vector<ChildMount> mounts;
  std::string uid_map, gid_map;
  if (spec.mounts != nullptr) {
    for (const auto& m : spec.mounts->steps) mounts.push_back({m.path.c_str(), m.kind, m.keep_flags});
    uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
    gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  }
  ChildPlan plan{.namespaces = spec.mounts != nullptr,
                 .mounts = mounts.data(),
                 .n_mounts = mounts.size(),
                 .uid_map = uid_map.c_str(),
                 .gid_map = gid_map.c_str(),
                 .path = path.c_str(),
                 .argv = words.argv.data(),
                 .env = env,
                 .dir = spec.dir.empty() ? nullptr : spec.dir.c_str(),
                 .terminal = terminal.empty() ? nullptr : terminal.c_str(),
                 .in = in,
                 .out = out,
                 .err = err,
                 .extra = extra,
                 .extra2 = extra2,
                 .ruleset = spec.landlock,
                 .group = spec.group,
                 .report = report[1]};

  // No handler of this process may run in the child before the dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // The child shares this process's memory until it execs (as posix_spawn's does), so the start
  // costs no copy of the page tables; it only makes system calls and never returns.
  pid_t pid = ::vfork();
  if (pid == 0) RunChild(&plan);
  int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Fail(OsError(start_op, fork_err));
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Fail(OsError(start_op, child_err));
  }
  return pid;
}

// posix_spawn with the clean slate: the child gets in, out and err (descriptors above 2) as its
// 0, 1 and 2, or opens terminal as all three when it is not empty; and extra and extra2 (above 4)
// as its 3 and 4 when they are not -1. With a Landlock ruleset, ForkCore does the same.
Result<pid_t> SpawnCore(const Spec& spec, const std::string& start_op, int in, int out, int err,
                        const std::string& terminal, int extra = -1, int extra2 = -1) {
  if (spec.landlock >= 0 || spec.mounts != nullptr) {
    return ForkCore(spec, start_op, in, out, err, terminal, extra, extra2);
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&fa); e != 0) return Fail(OsError(start_op, e));
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return Fail(OsError(start_op, e));
  }
  int rc = 0;
  auto step = [&rc](int e) {
    if (rc == 0) rc = e;
  };
  if (!terminal.empty()) {
    // Opened after setsid and without O_NOCTTY, the terminal becomes the controlling one.
    step(posix_spawn_file_actions_addopen(&fa, 0, terminal.c_str(), O_RDWR, 0));
    step(posix_spawn_file_actions_adddup2(&fa, 0, 1));
    step(posix_spawn_file_actions_adddup2(&fa, 0, 2));
  } else {
    step(posix_spawn_file_actions_adddup2(&fa, in, 0));
    step(posix_spawn_file_actions_adddup2(&fa, out, 1));
    step(posix_spawn_file_actions_adddup2(&fa, err, 2));
  }
  if (extra >= 0) step(posix_spawn_file_actions_adddup2(&fa, extra, 3));
  if (extra2 >= 0) step(posix_spawn_file_actions_adddup2(&fa, extra2, 4));
  if (!spec.dir.empty()) step(posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str()));
  step(posix_spawn_file_actions_addclosefrom_np(&fa, extra2 >= 0 ? 5 : extra >= 0 ? 4 : 3));

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.group == Group::kOwnGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    step(posix_spawnattr_setpgroup(&attr, 0));
  } else if (spec.group == Group::kOwnSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  step(posix_spawnattr_setsigdefault(&attr, &all));
  step(posix_spawnattr_setsigmask(&attr, &none));
  step(posix_spawnattr_setflags(&attr, flags));

  ExecWords words(spec);
  char** env = words.env();

  pid_t pid = -1;
  if (rc == 0) {
    if (spec.program.find('/') == std::string::npos) {
      rc = posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, words.argv.data(), env);
    } else {
      rc = posix_spawn(&pid, spec.program.c_str(), &fa, &attr, words.argv.data(), env);
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(OsError(start_op, rc));
  return pid;
}

Result<Fd> OpenNull() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open /dev/null", errno));
  return AboveStdio(fd);
}

Result<Child> Spawn(const Spec& spec, bool with_input) {
  std::string start_op = "start " + spec.program;
  if (auto ok = Precheck(spec, start_op); !ok) return Fail(ok.error());

  Child child;
  Fd child_in;
  if (with_input) {
    auto p = MakePipe();
    if (!p) return Fail(p.error());
    child_in = std::move(p->read);
    child.stdin_w = std::move(p->write);
  } else {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(OsError("open /dev/null", errno));
    auto moved = AboveStdio(fd);
    if (!moved) return Fail(moved.error());
    child_in = std::move(*moved);
  }
  auto out = MakePipe();
  if (!out) return Fail(out.error());
  auto err = MakePipe();
  if (!err) return Fail(err.error());

  auto pid = SpawnCore(spec, start_op, child_in.get(), out->write.get(), err->write.get(), "");
  if (!pid) return Fail(pid.error());
  child.pid = *pid;

  child.stdout_r = std::move(out->read);
  child.stderr_r = std::move(err->read);
  // A larger pipe lets a fast writer run ahead between two reads; the system may refuse, which
  // only costs speed.
  (void)::fcntl(child.stdout_r.get(), F_SETPIPE_SZ, kPipeSize);
  SetNonBlocking(child.stdout_r.get());
  SetNonBlocking(child.stderr_r.get());
  if (child.stdin_w.valid()) SetNonBlocking(child.stdin_w.get());
  return child;
}

// Reaps the child if Run leaves early (a throwing output callback), so no process outlives the
// call unreaped or unkilled.
class Reaper {
 public:
  Reaper(pid_t pid, bool group) : pid_(pid), group_(group) {}
  ~Reaper() {
    if (pid_ <= 0) return;
    (void)Kill(pid_, SIGKILL, group_);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  void Done() { pid_ = -1; }

 private:
  pid_t pid_;
  bool group_;
};

constexpr size_t kReadChunk = 256 * 1024;

}  // namespace

Result<pid_t> Start(const Spec& spec, const Stdio& stdio) {
  std::string start_op = "start " + spec.program;
  if (!stdio.terminal.empty() && spec.group != Group::kOwnSession) {
    return Fail(Errorf("{}: a controlling terminal needs a session of its own", start_op));
  }
  if (auto ok = Precheck(spec, start_op); !ok) return Fail(ok.error());
  // The child's descriptors above 4 for the spawn (see AboveStdio), so that no dup2 onto 0 to 4
  // overwrites one still to be copied; -1 becomes the null device (the extras: none).
  std::array<Fd, 5> held;
  std::array<int, 5> fds{stdio.in, stdio.out, stdio.err, stdio.extra, stdio.extra2};
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] < 0 && i >= 3) continue;
    if (!stdio.terminal.empty() && i < 3) continue;
    if (fds[i] < 0) {
      auto null = OpenNull();
      if (!null) return Fail(Wrap(start_op, null.error()));
      held[i] = std::move(*null);
      fds[i] = held[i].get();
    }
    if (fds[i] <= 4) {
      int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 5);
      if (moved < 0) return Fail(OsError(start_op + ": move descriptor", errno));
      held[i] = Fd(moved);
      fds[i] = moved;
    }
  }
  if (stdio.extra2 >= 0 && stdio.extra < 0) return Fail(Errorf("{}: a fifth descriptor needs a fourth", start_op));
  if (!stdio.terminal.empty()) return SpawnCore(spec, start_op, -1, -1, -1, stdio.terminal, fds[3], fds[4]);
  return SpawnCore(spec, start_op, fds[0], fds[1], fds[2], "", fds[3], fds[4]);
}

Result<RunOutcome> Run(const Context& ctx, const Spec& spec, const RunOptions& opts) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto spawned = Spawn(spec, opts.input.has_value());
  if (!spawned) return Fail(spawned.error());
  Child child = std::move(*spawned);
  const bool group_kill = spec.group != Group::kInherit;
  Reaper reaper(child.pid, group_kill);

  Fd pidfd(PidfdOpen(child.pid));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Context::Registration reg;
  if (wake.valid()) {
    int wfd = wake.get();
    reg = ctx.AfterFunc([wfd] {
      uint64_t one = 1;
      ssize_t ignored = ::write(wfd, &one, sizeof one);
      (void)ignored;
    });
  }

  RunOutcome out;
  bool leader_done = false;
  std::optional<SteadyTime> grace_end;
  auto start_grace = [&] {
    if (!grace_end) grace_end = std::chrono::steady_clock::now() + opts.pipe_grace;
  };
  std::string_view input = opts.input ? std::string_view(*opts.input) : std::string_view();
  if (child.stdin_w.valid() && input.empty()) child.stdin_w.Reset();
  std::string buf(kReadChunk, '\0');

  auto try_reap = [&] {
    int wst = 0;
    pid_t r = ::waitpid(child.pid, &wst, WNOHANG);
    if (r == child.pid) {
      out.status = FromWaitStatus(wst);
      leader_done = true;
      reaper.Done();
      child.stdin_w.Reset();
      start_grace();
    }
  };
  auto on_ctx_end = [&] {
    if (!leader_done && !out.killed) {
      (void)Kill(child.pid, SIGKILL, group_kill);
      out.killed = true;
      start_grace();
    }
  };
  // Reads what one pipe holds now; closes it at end of file.
  auto drain = [&](Fd& fd, Stream s) {
    for (int i = 0; i < 16 && fd.valid(); ++i) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        if (opts.on_output) opts.on_output(s, std::string_view(buf.data(), static_cast<size_t>(n)));
        if (static_cast<size_t>(n) < buf.size()) return;
        continue;
      }
      if (n == 0) {
        fd.Reset();
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) fd.Reset();
      return;
    }
  };

  while (!(leader_done && !child.stdout_r.valid() && !child.stderr_r.valid())) {
    if (!pidfd.valid() && !leader_done) try_reap();
    if (!wake.valid() && ctx.Done()) on_ctx_end();

    std::array<pollfd, 5> pfds;
    int n = 0;
    int i_out = -1, i_err = -1, i_pid = -1, i_wake = -1, i_in = -1;
    if (child.stdout_r.valid()) {
      i_out = n;
      pfds[n++] = {child.stdout_r.get(), POLLIN, 0};
    }
    if (child.stderr_r.valid()) {
      i_err = n;
      pfds[n++] = {child.stderr_r.get(), POLLIN, 0};
    }
    if (pidfd.valid() && !leader_done) {
      i_pid = n;
      pfds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (wake.valid() && !out.killed && !leader_done) {
      i_wake = n;
      pfds[n++] = {wake.get(), POLLIN, 0};
    }
    if (child.stdin_w.valid()) {
      i_in = n;
      pfds[n++] = {child.stdin_w.get(), POLLOUT, 0};
    }

    int timeout = -1;
    auto now = std::chrono::steady_clock::now();
    if (grace_end && (child.stdout_r.valid() || child.stderr_r.valid())) {
      if (now >= *grace_end) {
        child.stdout_r.Reset();
        child.stderr_r.Reset();
        out.pipes_forced_closed = true;
        continue;
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*grace_end - now).count();
      timeout = static_cast<int>(ms);
    }
    // Without a pidfd (an old kernel) the leader's end is checked on a short tick.
    if ((!pidfd.valid() && !leader_done) || !wake.valid()) {
      timeout = timeout < 0 ? 20 : std::min(timeout, 20);
    }
    int pr = ::poll(pfds.data(), static_cast<nfds_t>(n), timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("wait for " + spec.program, errno));
    }
    if (pr == 0) continue;

    if (i_pid >= 0 && pfds[i_pid].revents) try_reap();
    if (i_wake >= 0 && pfds[i_wake].revents) on_ctx_end();
    if (i_out >= 0 && pfds[i_out].revents) drain(child.stdout_r, Stream::kStdout);
    if (i_err >= 0 && pfds[i_err].revents) drain(child.stderr_r, Stream::kStderr);
    if (i_in >= 0 && pfds[i_in].revents && child.stdin_w.valid()) {
      if (pfds[i_in].revents & (POLLERR | POLLHUP)) {
        child.stdin_w.Reset();
      } else {
        ssize_t w = WriteNoSigpipe(child.stdin_w.get(), input.data(), input.size());
        if (w > 0) {
          input.remove_prefix(static_cast<size_t>(w));
          if (input.empty()) child.stdin_w.Reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          child.stdin_w.Reset();  // the child stopped reading; what it did not take is dropped
        }
      }
    }
  }
  reg.reset();
  return out;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace kiv::process
