// Metric commands: each prints one JSON object of metric names to numbers; a failure is kept as
// a line of the comment and never counts as a zero.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/process.h"
#include "codehealth/codehealth.h"

namespace kiv::codehealth {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Collected {
  std::string out, err;
  process::ExitStatus status;
  bool timed_out = false;
  bool canceled = false;
  std::string overflow;  // the stream that passed the cap
};

// Runs the command to its end: both output pipes read until they close (a background child that
// holds them keeps the command running, as long as the limit allows), the leader reaped, and the
// whole process group killed when the limit passes, the caller's context ends or the output
// passes the cap.
Result<Collected> collect(const Context& parent, const std::string& dir, const std::vector<std::string>& argv,
                          const MetricLimits& limits) {
  int op[2], ep[2];
  if (::pipe2(op, O_CLOEXEC) != 0) return Fail(process::OsError("pipe", errno));
  Fd out_r(op[0]), out_w(op[1]);
  if (::pipe2(ep, O_CLOEXEC) != 0) return Fail(process::OsError("pipe", errno));
  Fd err_r(ep[0]), err_w(ep[1]);
  process::Spec spec{.program = argv[0],
                     .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                     .dir = dir,
                     .group = process::Group::kOwnGroup};
  auto pid = process::Start(spec, {.in = -1, .out = out_w.get(), .err = err_w.get()});
  out_w.Reset();
  err_w.Reset();
  if (!pid) return Fail(pid.error());

  auto [ctx, cancel] = Context::WithTimeout(parent, limits.timeout);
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
  Fd pidfd(process::PidfdOpen(*pid));

  Collected c;
  bool reaped = false, killed = false;
  auto kill_group = [&] {
    if (!killed) (void)process::Kill(*pid, SIGKILL, true);
    killed = true;
  };
  auto try_reap = [&] {
    int wst = 0;
    if (::waitpid(*pid, &wst, WNOHANG) == *pid) {
      c.status = process::FromWaitStatus(wst);
      reaped = true;
    }
  };
  auto on_ctx_end = [&] {
    if (killed) return;
    // A leader that already ended well is no failure: only its descendants, which held the
    // output open, are ended here.
    if (!reaped) (parent.Done() ? c.canceled : c.timed_out) = true;
    kill_group();
  };
  std::string buf(64 * 1024, '\0');
  auto drain = [&](Fd& fd, std::string& into, const char* name) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      if (into.size() + static_cast<size_t>(n) > limits.max_output) {
        if (c.overflow.empty()) c.overflow = name;
        kill_group();
        // Nothing more of this command is read: its group is gone or going.
        out_r.Reset();
        err_r.Reset();
        return;
      }
      into.append(buf.data(), static_cast<size_t>(n));
      return;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) fd.Reset();
  };

  while (!reaped || out_r.valid() || err_r.valid()) {
    if (!wake.valid() && ctx.Done()) on_ctx_end();
    if (!pidfd.valid() && !reaped) try_reap();
    if (reaped && !out_r.valid() && !err_r.valid()) break;
    std::array<pollfd, 4> pfds;
    int n = 0, i_out = -1, i_err = -1, i_pid = -1, i_wake = -1;
    if (out_r.valid()) {
      i_out = n;
      pfds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.valid()) {
      i_err = n;
      pfds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (pidfd.valid() && !reaped) {
      i_pid = n;
      pfds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (wake.valid() && !killed) {
      i_wake = n;
      pfds[n++] = {wake.get(), POLLIN, 0};
    }
    // Without a pidfd or an eventfd (old kernels) the leader and the deadline are checked on a
    // short tick.
    int timeout = ((!pidfd.valid() && !reaped) || !wake.valid()) ? 20 : -1;
    // After the kill the pipes close as the group dies; a descendant that left the group is not
    // waited for long.
    if (killed && reaped) timeout = timeout < 0 ? 2000 : timeout;
    int pr = ::poll(pfds.data(), static_cast<nfds_t>(n), timeout);
    if (pr == 0 && killed && reaped && timeout == 2000) {
      out_r.Reset();
      err_r.Reset();
      continue;
    }
    if (pr < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      kill_group();
      while (!reaped) {
        int wst = 0;
        if (::waitpid(*pid, &wst, 0) == *pid || errno != EINTR) reaped = true;
      }
      return Fail(process::OsError("wait for " + argv[0], e));
    }
    if (i_wake >= 0 && pfds[i_wake].revents) on_ctx_end();
    if (i_out >= 0 && pfds[i_out].revents && out_r.valid()) drain(out_r, c.out, "stdout");
    if (i_err >= 0 && pfds[i_err].revents && err_r.valid()) drain(err_r, c.err, "stderr");
    if (i_pid >= 0 && pfds[i_pid].revents) try_reap();
  }
  // The leader is gone; whatever of its group is left goes with it once the limit is reached,
  // which reading the pipes to their end already waited for.
  cancel();
  return c;
}

std::string waitText(const Collected& c, const MetricLimits& limits) {
  if (c.timed_out) return fmt::format("killed with its process group at the {} limit", DurationText(limits.timeout));
  if (c.canceled) return "killed with its process group: the comparison was stopped";
  if (c.status.signaled) return fmt::format("killed by signal {}", c.status.signal);
  return fmt::format("exit status {}", c.status.code);
}

bool hasControl(const std::string& s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

}  // namespace

void Measurement::Failed(const std::string& name) {
  values.erase(name);
  ambiguous_.insert(name);
}

std::string QuoteCommand(const std::vector<std::string>& argv) {
  std::string s;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) s += ' ';
    s += Quote(argv[i]);
  }
  return s;
}

std::expected<std::map<std::string, double>, MetricFailure> RunMetricCommand(const Context& ctx,
                                                                              const std::string& dir,
                                                                              const MetricCommand& cmd,
                                                                              const MetricLimits& limits) {
  std::string quoted = QuoteCommand(cmd.command);
  auto fail = [&](std::string err) { return std::unexpected(MetricFailure{quoted, std::move(err)}); };
  if (cmd.command.empty() || cmd.command[0].empty()) return fail("metrics: a command must be a non-empty argv list");
  auto c = collect(ctx, dir, cmd.command, limits);
  if (!c) return fail(c.error().message());
  if (!c->overflow.empty()) {
    return fail(fmt::format("printed more than {} bytes on {}; killed with its process group, nothing of it is scored",
                            limits.max_output, c->overflow));
  }
  if (c->timed_out || c->canceled || !c->status.Success()) {
    std::string text(TrimSpace(c->err));
    if (text.empty()) text = waitText(*c, limits);
    if (text.size() > 300) text = "\xE2\x80\xA6" + text.substr(text.size() - 300);
    return fail(std::move(text));
  }
  auto v = json::Parse(TrimSpace(c->out));
  std::map<std::string, double> numbers;
  auto notObject = [&](const std::string& why) {
    return fail(fmt::format("stdout is not one JSON object of {{\"name\": number}}: {}", why));
  };
  if (!v) return notObject(v.error().message());
  if (v->is_null()) return numbers;
  if (!v->is_object()) return notObject(fmt::format("{} where an object is expected", json::TypeText(*v)));
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_number()) {
      return notObject(fmt::format("{}: {} where a number is expected", Quote(it.key()), json::TypeText(it.value())));
    }
    numbers[it.key()] = it.value().get<double>();
  }
  for (const auto& [name, value] : numbers) {
    if (name.empty()) return fail("a metric name must not be empty");
    if (hasControl(name)) return fail(fmt::format("metric name {} carries a control character", Quote(name)));
    if (!std::isfinite(value)) return fail(fmt::format("metric {} is not a finite number", Quote(name)));
  }
  return numbers;
}

Result<Measurement> MeasureCommands(const Context& ctx, const std::string& dir,
                                    const std::vector<MetricCommand>& commands, const MetricLimits& limits) {
  Measurement m;
  for (const MetricCommand& cmd : commands) {
    if (cmd.command.empty() || cmd.command[0].empty()) {
      return Fail(std::string("metrics: a command must be a non-empty argv list"));
    }
    auto numbers = RunMetricCommand(ctx, dir, cmd, limits);
    if (!numbers) {
      m.failures.push_back(std::move(numbers.error()));
      continue;
    }
    for (const auto& [name, value] : *numbers) {
      if (m.Has(name) || m.Ambiguous(name)) {
        m.Failed(name);
        m.failures.push_back(
            {QuoteCommand(cmd.command),
             fmt::format("reports {}, which an earlier command already reported — the name is ambiguous, neither number is scored",
                         Quote(name))});
      } else {
        m.values[name] = value;
      }
    }
  }
  return m;
}

}  // namespace kiv::codehealth
