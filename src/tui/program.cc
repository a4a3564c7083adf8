#include "tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "tui/style.h"
#include "tui/text.h"

namespace kiv::tui {

namespace {

// Internal messages of the loop.
struct SignalMsg {
  int sig;
};
struct InputFailMsg {
  Error err;
};

// Signals that end the program (the terminal is restored first); SIGTSTP suspends it and
// SIGCONT brings it back.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
constexpr int kJobSignals[] = {SIGTSTP, SIGCONT};
constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// Every other signal whose default ends the process ends the program the same way, when nothing
// in the process has taken it over: the timers' (SIGALRM, SIGVTALRM, SIGPROF), SIGIO, SIGPWR,
// SIGSTKFLT and the real-time signals end it as a stop signal does; those whose default also
// dumps core (SIGSYS, SIGTRAP, SIGXCPU, SIGXFSZ) and SIGPIPE as a crash does, the terminal put
// back before the default action.
constexpr int kMoreStopSignals[] = {SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT};
constexpr int kMoreCrashSignals[] = {SIGSYS, SIGTRAP, SIGXCPU, SIGXFSZ, SIGPIPE};

// The signals of `always` and those of `if_default` whose action is the default now.
std::vector<int> SignalsToCatch(std::span<const int> always, std::span<const int> if_default, bool realtime) {
  std::vector<int> out(always.begin(), always.end());
  auto take = [&out](int sig) {
    struct sigaction cur {};
    if (sigaction(sig, nullptr, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_DFL) {
      out.push_back(sig);
    }
  };
  for (int sig : if_default) take(sig);
  if (realtime) {
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take(sig);
  }
  return out;
}

// Process-wide state of the signal handlers: only one program handles signals at a time.
std::atomic<bool> g_active{false};
volatile sig_atomic_t g_sig_fd = -1;
// What a crash handler needs to put the terminal back: set before raw mode, cleared after.
volatile sig_atomic_t g_crash_armed = 0;
int g_crash_in = -1;
int g_crash_out = -1;
struct termios g_crash_termios;
char g_leave_seq[64];
size_t g_leave_len = 0;

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (g_sig_fd >= 0) (void)!write(g_sig_fd, &b, 1);
  errno = saved;
}

void OnCrash(int sig) {
  if (g_crash_armed) {
    (void)!write(g_crash_out, g_leave_seq, g_leave_len);
    tcsetattr(g_crash_in, TCSANOW, &g_crash_termios);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGALRM: return "SIGALRM";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSTKFLT: return "SIGSTKFLT";
    default:
      if (sig >= SIGRTMIN && sig <= SIGRTMAX) return fmt::format("SIGRTMIN+{}", sig - SIGRTMIN);
      return fmt::format("signal {}", sig);
  }
}

Status WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 1000);
        continue;
      }
      return Fail(Errorf("write terminal: {}", std::strerror(errno)));
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string LeaveSequence(bool alt, bool paste) {
  std::string s = "\x1b[0m";
  if (paste) s += "\x1b[?2004l";
  // The cursor is shown after leaving the alternate screen: leaving it may restore the cursor
  // state saved on entering, hidden cursor included.
  if (alt) s += "\x1b[?1049l";
  s += "\x1b[?25h";
  return s;
}

}  // namespace

TerminalTraits TerminalFromEnv(const char* term, const char* no_color) {
  TerminalTraits t;
  t.dumb = term == nullptr || *term == '\0' || std::string_view(term) == "dumb";
  t.colour = !t.dumb && (no_color == nullptr || *no_color == '\0');
  return t;
}

Cmd Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return cmds[0];
  return [cmds = std::move(cmds)](const Context&) -> Msg { return BatchMsg{cmds}; };
}

Cmd Sequence(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return cmds[0];
  return [cmds = std::move(cmds)](const Context&) -> Msg { return SequenceMsg{cmds}; };
}

Cmd Tick(std::chrono::nanoseconds d, std::function<Msg()> fn) {
  return [d, fn = std::move(fn)](const Context& ctx) -> Msg {
    if (!ctx.Sleep(d)) return {};
    return fn();
  };
}

Cmd Quit() {
  return [](const Context&) -> Msg { return QuitMsg{}; };
}

Cmd FailWith(Error err) {
  return [err = std::move(err)](const Context&) -> Msg { return FailMsg{err}; };
}

struct Program::Terminal {
  int in = 0;
  int out = 1;
  bool alt = true;
  bool paste = true;
  bool colour = true;
  struct termios saved {};
  struct termios raw_mode {};
  bool raw = false;
  bool entered = false;
  bool resumed = false;  // entered again after a suspension; the SIGCONT that follows is no news
  int width = 0;
  int height = 0;
  std::vector<std::string> last;      // the rows on the screen, as written
  std::vector<std::string> last_raw;  // the same rows as the view gave them
  bool repaint = true;

  Status Enter() {
    if (tcgetattr(in, &saved) != 0) return Fail(Errorf("read terminal mode: {}", std::strerror(errno)));
    struct termios r = saved;
    r.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    r.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    r.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    r.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    r.c_cflag |= CS8;
    r.c_cc[VMIN] = 1;
    r.c_cc[VTIME] = 0;
    raw_mode = r;
    // Arm the crash handler before the mode changes, so no moment leaves it unprotected.
    std::string leave = LeaveSequence(alt, paste);
    std::memcpy(g_leave_seq, leave.data(), std::min(leave.size(), sizeof g_leave_seq));
    g_leave_len = std::min(leave.size(), sizeof g_leave_seq);
    g_crash_in = in;
    g_crash_out = out;
    g_crash_termios = saved;
    g_crash_armed = 1;
    if (tcsetattr(in, TCSANOW, &r) != 0) {
      g_crash_armed = 0;
      return Fail(Errorf("set terminal raw mode: {}", std::strerror(errno)));
    }
    raw = true;
    entered = true;
    return WriteAll(out, EnterSequence());
  }

  std::string EnterSequence() const {
    std::string enter;
    if (alt) enter += "\x1b[?1049h";
    enter += "\x1b[?25l";
    if (paste) enter += "\x1b[?2004h";
    enter += "\x1b[2J\x1b[H";
    return enter;
  }

  // After the process was stopped and continued (by SIGSTOP, or a shell that put its own mode
  // back meanwhile): raw mode and the screen again, and a full repaint.
  Status Resume() {
    if (!raw || !entered) return Enter();
    if (resumed) {
      // Our own suspension came back already (SIGCONT follows it): a repaint is all.
      resumed = false;
      repaint = true;
      return Ok();
    }
    if (tcsetattr(in, TCSANOW, &raw_mode) != 0) return Fail(Errorf("set terminal raw mode: {}", std::strerror(errno)));
    repaint = true;
    return WriteAll(out, EnterSequence());
  }

  void Leave() {
    if (entered) (void)WriteAll(out, LeaveSequence(alt, paste));
    if (raw) tcsetattr(in, TCSANOW, &saved);
    entered = raw = false;
    g_crash_armed = 0;
  }

  WindowSizeMsg QuerySize() const {
    struct winsize ws {};
    if (ioctl(out, TIOCGWINSZ, &ws) != 0 && ioctl(in, TIOCGWINSZ, &ws) != 0) return {};
    return {ws.ws_col, ws.ws_row};
  }

  Status Render(const std::string& view) {
    std::vector<std::string> lines = SplitLines(view);
    if (height > 0 && static_cast<int>(lines.size()) > height) {
      // A screen taller than the terminal keeps its bottom rows, where the input is.
      lines.erase(lines.begin(), lines.end() - height);
    }
    std::string out_buf;
    if (repaint) {
      out_buf += "\x1b[0m\x1b[2J";
      last.clear();
      last_raw.clear();
      repaint = false;
    }
    std::vector<std::string> raw = std::move(lines);
    lines.assign(raw.size(), std::string());
    for (size_t i = 0; i < raw.size(); ++i) {
      // A row the view gave as it did last time is on the screen already, as written then: only
      // the rows that changed are fitted to the width and written.
      if (i < last_raw.size() && last_raw[i] == raw[i]) {
        lines[i] = std::move(last[i]);
        continue;
      }
      lines[i] = width > 0 ? Truncate(raw[i], width) : raw[i];
      if (!colour) lines[i] = WithoutColour(lines[i]);
      if (i < last.size() && last[i] == lines[i]) continue;
      out_buf += fmt::format("\x1b[{};1H", i + 1);
      out_buf += lines[i];
      out_buf += "\x1b[0m";
      // Erasing from a full row's pending-wrap position would wipe its last cell.
      if (width <= 0 || Width(lines[i]) < width) out_buf += "\x1b[K";
    }
    if (lines.size() < last.size()) out_buf += fmt::format("\x1b[{};1H\x1b[0m\x1b[J", lines.size() + 1);
    last = std::move(lines);
    last_raw = std::move(raw);
    if (out_buf.empty()) return Ok();
    return WriteAll(out, out_buf);
  }
};

Program::Program(Model& model, ProgramOptions options)
    : model_(model), opts_(options), ctx_(Context::Background()) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Program::~Program() {
  End();
  std::list<Worker> workers;
  {
    std::lock_guard lk(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void Program::End() {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
    queue_.clear();
  }
  queued_cv_.notify_all();
  taken_cv_.notify_all();
  cancel_();
}

void Program::Post(Msg msg) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    queue_.push_back({std::move(msg), ++pushed_});
  }
  queued_cv_.notify_one();
}

void Program::Send(Msg msg) {
  std::unique_lock lk(mu_);
  if (ended_) return;
  uint64_t seq = ++pushed_;
  queue_.push_back({std::move(msg), seq});
  queued_cv_.notify_one();
  if (std::this_thread::get_id() == loop_thread_) return;
  taken_cv_.wait(lk, [&] { return ended_ || taken_ >= seq; });
}

void Program::SendKeys(std::vector<Key>& keys) {
  if (keys.empty()) return;
  std::unique_lock lk(mu_);
  if (ended_) return;
  for (size_t i = 0; i < keys.size(); ++i) {
    queue_.push_back({KeyMsg{std::move(keys[i])}, ++pushed_, i + 1 < keys.size()});
  }
  const uint64_t seq = pushed_;
  queued_cv_.notify_one();
  taken_cv_.wait(lk, [&] { return ended_ || taken_ >= seq; });
}

void Program::Quit() { Post(QuitMsg{}); }

void Program::ReapWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Program::Spawn(std::function<void()> fn) {
  std::lock_guard lk(workers_mu_);
  ReapWorkers();
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            }),
                            done});
}

void Program::RunToEnd(const Cmd& cmd) {
  Msg msg;
  try {
    msg = cmd(ctx_);
  } catch (const std::exception& e) {
    msg = FailMsg{Errorf("command failed: {}", e.what())};
  }
  if (!msg.has_value()) return;
  if (auto* b = std::any_cast<BatchMsg>(&msg)) {
    std::vector<std::thread> threads;
    threads.reserve(b->cmds.size());
    for (const Cmd& c : b->cmds) {
      if (c) threads.emplace_back([this, c] { RunToEnd(c); });
    }
    for (auto& t : threads) t.join();
  } else if (auto* s = std::any_cast<SequenceMsg>(&msg)) {
    for (const Cmd& c : s->cmds) {
      if (c) RunToEnd(c);
      if (ctx_.Done()) return;
    }
  } else {
    Send(std::move(msg));
  }
}

void Program::Exec(Cmd cmd) {
  if (!cmd) return;
  if (ctx_.Done()) return;
  Spawn([this, cmd = std::move(cmd)] { RunToEnd(cmd); });
}

void Program::ReadInput(int stop_fd) {
  KeyDecoder dec(opts_.esc_timeout, opts_.report_timeout);
  char buf[4096];
  std::vector<Key> keys;
  auto now = [] { return KeyDecoder::Clock::now(); };
  if (opts_.report_due.count() > 0) dec.ExpectReport(now() + opts_.report_due);
  dec.Feed(opts_.typed_ahead, &keys, now());
  SendKeys(keys);
  if (ctx_.Done()) return;
  while (true) {
    pollfd fds[2] = {{opts_.input_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int timeout = -1;
    if (auto due = dec.Deadline()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now());
      timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    int r = poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      Post(InputFailMsg{Errorf("read terminal: {}", std::strerror(errno))});
      return;
    }
    if (fds[1].revents != 0) return;
    keys.clear();
    if (r == 0) {
      dec.Expire(now(), &keys);
    } else if (fds[0].revents != 0) {
      ssize_t n = read(opts_.input_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        Post(InputFailMsg{Errorf("read terminal: {}", std::strerror(errno))});
        return;
      }
      if (n == 0) {
        Post(InputFailMsg{Error("read terminal: the terminal closed")});
        return;
      }
      dec.Feed(std::string_view(buf, static_cast<size_t>(n)), &keys, now());
    }
    // A burst (a paste the terminal does not bracket, keys typed ahead) is one batch: one frame
    // after all of it, not one per key.
    SendKeys(keys);
    if (ctx_.Done()) return;
  }
}

void Program::WatchSignals(int sig_fd, int stop_fd) {
  while (true) {
    pollfd fds[2] = {{sig_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    unsigned char sigs[64];
    ssize_t n = read(sig_fd, sigs, sizeof sigs);
    for (ssize_t i = 0; i < n; ++i) Post(SignalMsg{sigs[i]});
  }
}

Status Program::Loop(Terminal& term) {
  WindowSizeMsg size = term.QuerySize();
  term.width = size.width;
  term.height = size.height;
  bool dirty = true;
  bool mid_batch = false;  // the last message taken was a key with more of its batch queued
  // A steady flood of messages still gets a frame this often.
  constexpr auto kFrameInterval = std::chrono::milliseconds(16);
  auto last_frame = std::chrono::steady_clock::now();
  try {
    {
      // The size comes first, ahead of anything sent before the start.
      std::lock_guard lk(mu_);
      queue_.push_front({size, 0});
    }
    Exec(model_.Init());
    while (true) {
      if (dirty && !mid_batch) {
        bool idle;
        {
          std::lock_guard lk(mu_);
          idle = queue_.empty();
        }
        if (idle || std::chrono::steady_clock::now() - last_frame >= kFrameInterval) {
          if (auto st = term.Render(model_.View()); !st) return st;
          dirty = false;
          last_frame = std::chrono::steady_clock::now();
        }
      }
      Entry e;
      {
        std::unique_lock lk(mu_);
        queued_cv_.wait(lk, [&] { return !queue_.empty() || ended_; });
        if (ended_) return Ok();
        e = std::move(queue_.front());
        queue_.pop_front();
        taken_ = std::max(taken_, e.seq);
      }
      mid_batch = e.more;
      taken_cv_.notify_all();
      Msg& msg = e.msg;
      if (std::any_cast<QuitMsg>(&msg)) return Ok();
      if (auto* f = std::any_cast<FailMsg>(&msg)) return Fail(f->err);
      if (auto* f = std::any_cast<InputFailMsg>(&msg)) return Fail(f->err);
      if (auto* k = std::any_cast<KeyMsg>(&msg); k != nullptr && opts_.suspend_key && k->key.type == KeyType::kCtrl &&
                                                   k->key.ctrl == 'z' && !k->key.alt) {
        msg = SignalMsg{SIGTSTP};
      }
      if (auto* s = std::any_cast<SignalMsg>(&msg)) {
        if (s->sig == SIGTSTP) {
          if (auto st = Suspend(term); !st) return st;
        } else if (s->sig == SIGCONT) {
          if (auto st = term.Resume(); !st) return st;
        } else if (s->sig != SIGWINCH) {
          return Fail(Errorf("stopped by {}", SignalName(s->sig)));
        }
        // The size may have changed while stopped; a redraw is wanted either way after a stop,
        // and a resize signal of the size last drawn still repaints the whole screen, as the
        // terminal may have lost cells in between.
        WindowSizeMsg ws = term.QuerySize();
        term.repaint = true;
        dirty = true;
        if (ws.width == term.width && ws.height == term.height) continue;
        msg = ws;
      }
      if (auto* b = std::any_cast<BatchMsg>(&msg)) {
        for (Cmd& c : b->cmds) Exec(std::move(c));
        continue;
      }
      if (auto* s = std::any_cast<SequenceMsg>(&msg)) {
        Exec([cmds = std::move(s->cmds)](const Context&) -> Msg { return SequenceMsg{cmds}; });
        continue;
      }
      if (auto* k = std::any_cast<KeyMsg>(&msg); k != nullptr && k->key.type == KeyType::kCtrl && k->key.ctrl == 'l') {
        term.repaint = true;  // ctrl+l redraws the whole screen; the model sees the key too
      }
      if (auto* ws = std::any_cast<WindowSizeMsg>(&msg)) {
        term.width = ws->width;
        term.height = ws->height;
        term.repaint = true;
      }
      Exec(model_.Update(msg));
      dirty = true;
    }
  } catch (const std::exception& e) {
    return Fail(Errorf("terminal program failed: {}", e.what()));
  }
}

Status Program::Suspend(Terminal& term) {
  // As terminal programs do: the terminal as the shell left it, the process group stopped, and
  // on continuing raw mode and the screen again.
  term.Leave();
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGTSTP, &dfl, &old);
  sigset_t tstp, prev;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &tstp, &prev);
  kill(0, SIGTSTP);
  pthread_sigmask(SIG_SETMASK, &prev, nullptr);
  sigaction(SIGTSTP, &old, nullptr);
  if (auto st = term.Enter(); !st) return st;
  term.resumed = true;
  term.repaint = true;
  return Ok();
}

Status Program::Run() {
  {
    std::lock_guard lk(mu_);
    if (started_) return Fail(Error("the terminal program has already run"));
    started_ = true;
    loop_thread_ = std::this_thread::get_id();
  }
  if (!isatty(opts_.input_fd)) {
    End();
    return Fail(Error("input is not a terminal"));
  }
  if (opts_.handle_signals) {
    bool expected = false;
    if (!g_active.compare_exchange_strong(expected, true)) {
      End();
      return Fail(Error("another terminal program is running in this process"));
    }
  }
  int stop_pipe[2] = {-1, -1};
  int sig_pipe[2] = {-1, -1};
  if (pipe2(stop_pipe, O_CLOEXEC) != 0 || (opts_.handle_signals && pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0)) {
    Error err = Errorf("start terminal program: {}", std::strerror(errno));
    for (int fd : {stop_pipe[0], stop_pipe[1], sig_pipe[0], sig_pipe[1]}) {
      if (fd >= 0) close(fd);
    }
    if (opts_.handle_signals) g_active = false;
    End();
    return Fail(err);
  }

  std::vector<int> stop_sigs, crash_sigs;
  if (opts_.handle_signals) {
    stop_sigs = SignalsToCatch(kStopSignals, kMoreStopSignals, true);
    crash_sigs = SignalsToCatch(kCrashSignals, kMoreCrashSignals, false);
  }
  std::vector<struct sigaction> old_stop(stop_sigs.size()), old_crash(crash_sigs.size());
  struct sigaction old_winch {};
  struct sigaction old_job[std::size(kJobSignals)] {};
  if (opts_.handle_signals) {
    g_sig_fd = sig_pipe[1];
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &old_winch);
    for (size_t i = 0; i < stop_sigs.size(); ++i) sigaction(stop_sigs[i], &sa, &old_stop[i]);
    for (size_t i = 0; i < std::size(kJobSignals); ++i) sigaction(kJobSignals[i], &sa, &old_job[i]);
    struct sigaction crash {};
    crash.sa_handler = OnCrash;
    sigemptyset(&crash.sa_mask);
    crash.sa_flags = SA_RESETHAND;
    for (size_t i = 0; i < crash_sigs.size(); ++i) sigaction(crash_sigs[i], &crash, &old_crash[i]);
  }

  Terminal term;
  term.in = opts_.input_fd;
  term.out = opts_.output_fd;
  term.alt = opts_.alt_screen;
  term.paste = opts_.bracketed_paste;
  term.colour = opts_.colour;
  Status result = term.Enter();
  std::thread reader, watcher;
  if (result) {
    reader = std::thread([this, fd = stop_pipe[0]] { ReadInput(fd); });
    if (opts_.handle_signals) watcher = std::thread([this, sig = sig_pipe[0], fd = stop_pipe[0]] { WatchSignals(sig, fd); });
    result = Loop(term);
  }
  End();
  (void)!write(stop_pipe[1], "x", 1);
  if (reader.joinable()) reader.join();
  if (watcher.joinable()) watcher.join();
  term.Leave();

  if (opts_.handle_signals) {
    sigaction(SIGWINCH, &old_winch, nullptr);
    for (size_t i = 0; i < stop_sigs.size(); ++i) sigaction(stop_sigs[i], &old_stop[i], nullptr);
    for (size_t i = 0; i < std::size(kJobSignals); ++i) sigaction(kJobSignals[i], &old_job[i], nullptr);
    for (size_t i = 0; i < crash_sigs.size(); ++i) sigaction(crash_sigs[i], &old_crash[i], nullptr);
    g_sig_fd = -1;
    g_active = false;
  }
  for (int fd : {stop_pipe[0], stop_pipe[1], sig_pipe[0], sig_pipe[1]}) {
    if (fd >= 0) close(fd);
  }
  return result;
}

}  // namespace kiv::tui
