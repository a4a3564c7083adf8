/*
 * Runs a command on a pseudo-terminal and feeds its output to a libvterm screen, so a test can
 * type keys and read back text, colours and terminal modes. Start sets up the pty, the emulator
 * and the child, then a thread running Pump reads output until the stop pipe or the pty ends it.
 * Pump updates the screen, the raw output and the query count under mu_ and signals cv_, on which
 * the waiting calls sleep. That thread must be joined before the master descriptor or the emulator
 * is released.
 */
#include "testing/pty_screen.h"

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <vterm.h>

#include "base/format.h"

extern char** environ;

namespace kiv::testing {

namespace {

constexpr std::string_view kBackgroundQuery = "\x1b]11;?";

// libvterm calls this from within vterm_input_write, where Pump already holds mu_, so it writes
// through the sink and must not lock.
int OnTermProp(VTermProp prop, VTermValue* val, void* user) {
  auto* sink = static_cast<PtyScreen::PropSink*>(user);
  if (prop == VTERM_PROP_ALTSCREEN) *sink->alt = val->boolean != 0;
  if (prop == VTERM_PROP_CURSORVISIBLE) *sink->cursor = val->boolean != 0;
  return 1;
}

std::string KeyBytes(std::string_view name) {
  if (name.starts_with("alt+") && name.size() > 4) {
    std::string_view rest = name.substr(4);
    if (rest == "left") return "\x1b[1;3D";
    if (rest == "right") return "\x1b[1;3C";
    // Alt is sent as an escape byte before the plain key, so "alt+enter" gives ESC and a carriage
    // return.
    return "\x1b" + KeyBytes(rest);
  }
  if (name.starts_with("ctrl+") && name.size() == 6) {
    char c = name[5];
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 1));
    if (c == '@') return std::string(1, '\0');
    return std::string(1, static_cast<char>(c & 0x1f));
  }
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"enter", "\r"},       {"tab", "\t"},         {"esc", "\x1b"},       {"backspace", "\x7f"},
      {"space", " "},        {"up", "\x1b[A"},      {"down", "\x1b[B"},    {"right", "\x1b[C"},
      {"left", "\x1b[D"},    {"home", "\x1b[H"},    {"end", "\x1b[F"},     {"pgup", "\x1b[5~"},
      {"pgdown", "\x1b[6~"}, {"delete", "\x1b[3~"}, {"shift+tab", "\x1b[Z"},
  };
  for (const auto& [n, bytes] : kTable) {
    if (n == name) return std::string(bytes);
  }
  return std::string(name);
}

}  // namespace

Result<std::unique_ptr<PtyScreen>> PtyScreen::Start(Options opts) {
  if (opts.argv.empty()) return Fail(Error("pty screen: no command"));
  std::unique_ptr<PtyScreen> s(new PtyScreen());
  s->opts_ = opts;
  s->master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s->master_ < 0) return Fail(Errorf("open pty: {}", std::strerror(errno)));
  char name[128];
  if (grantpt(s->master_) != 0 || unlockpt(s->master_) != 0 || ptsname_r(s->master_, name, sizeof name) != 0) {
    return Fail(Errorf("prepare pty: {}", std::strerror(errno)));
  }
  // The parent keeps its own slave descriptor for Termios and SetTermios; on Linux it also keeps
  // the master from reporting a hangup once the child has exited.
  s->slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s->slave_ < 0) return Fail(Errorf("open pty slave: {}", std::strerror(errno)));
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(opts.cols);
  ws.ws_row = static_cast<unsigned short>(opts.rows);
  ioctl(s->master_, TIOCSWINSZ, &ws);
  if (pipe2(s->stop_, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));

  s->vt_ = vterm_new(opts.rows, opts.cols);
  vterm_set_utf8(s->vt_, 1);
  s->screen_ = vterm_obtain_screen(s->vt_);
  // libvterm keeps the pointers to the callbacks and the sink, so both must outlive this call: one
  // is static, the other a member.
  static VTermScreenCallbacks callbacks{};
  callbacks.settermprop = OnTermProp;
  s->sink_ = {&s->alt_screen_, &s->cursor_visible_};
  vterm_screen_set_callbacks(s->screen_, &callbacks, &s->sink_);
  vterm_screen_enable_altscreen(s->screen_, 1);
  vterm_screen_reset(s->screen_, 1);

  // Everything the child needs is built before fork: it only calls async-signal-safe functions.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TERM=", 5) != 0) env_strings.emplace_back(*e);
  }
  env_strings.emplace_back("TERM=xterm-256color");
  for (const auto& e : opts.env) env_strings.push_back(e);
  std::vector<char*> envp, argv;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : s->opts_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  const char* cwd = s->opts_.cwd.empty() ? nullptr : s->opts_.cwd.c_str();
  pid_t pid = fork();
  if (pid < 0) return Fail(Errorf("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    // A new session lets the child take the pty as its controlling terminal, and makes its pid a
    // process group id that the destructor can kill as a whole.
    setsid();
    int fd = open(name, O_RDWR);
    if (fd < 0) _exit(126);
    ioctl(fd, TIOCSCTTY, 0);
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    syscall(SYS_close_range, 3U, ~0U, 0U);
    if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
    // Blocked and ignored signals stay so across execve, so both are reset to keep the test's own
    // settings from reaching the command.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
    // execve does not search PATH, so argv[0] must be a path. A failure exits with 127, while
    // failed setup above exits with 126.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  s->pid_ = pid;
  s->pump_ = std::thread([p = s.get()] { p->Pump(); });
  return s;
}

PtyScreen::~PtyScreen() {
  bool reaped;
  {
    std::lock_guard lk(mu_);
    // Once WaitExit has reaped the child, its pid may belong to another process, so it is not
    // signalled again.
    reaped = exited_;
  }
  if (pid_ > 0 && !reaped) {
    kill(-pid_, SIGKILL);
    // The group does not exist until the child has run setsid; this second kill covers that gap.
    kill(pid_, SIGKILL);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
  if (pump_.joinable()) pump_.join();
  for (int fd : {master_, slave_, stop_[0], stop_[1]}) {
    if (fd >= 0) close(fd);
  }
  if (vt_ != nullptr) vterm_free(vt_);
}

void PtyScreen::ScanQueries(std::string_view chunk) {
  std::string hay = scan_tail_ + std::string(chunk);
  for (size_t at = hay.find(kBackgroundQuery); at != std::string::npos; at = hay.find(kBackgroundQuery, at + 1)) {
    ++queries_;
    if (opts_.answer == BackgroundAnswer::kNow) {
      reply_at_ = std::chrono::steady_clock::now();
    } else if (opts_.answer == BackgroundAnswer::kLate) {
      reply_at_ = std::chrono::steady_clock::now() + opts_.late_delay;
    }
  }
  // The query has 6 bytes, so 5 are carried over: one split as ESC ]11 and ;? is still found,
  // while a whole one cannot be counted twice.
  size_t keep = kBackgroundQuery.size() - 1;
  scan_tail_ = hay.size() > keep ? hay.substr(hay.size() - keep) : hay;
}

void PtyScreen::Pump() {
  char buf[8192];
  while (true) {
    int timeout = -1;
    {
      std::lock_guard lk(mu_);
      if (reply_at_) {
        // Rounded up, so 0.4 ms left waits 1 ms instead of polling in a tight loop with 0. A reply
        // already due gives 0, as a negative timeout would wait forever.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*reply_at_ - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
      }
    }
    pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int r = poll(fds, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    std::string reply;
    {
      std::lock_guard lk(mu_);
      if (reply_at_ && std::chrono::steady_clock::now() >= *reply_at_) {
        reply_at_.reset();
        reply = opts_.background_reply;
      }
    }
    if (!reply.empty()) (void)Write(reply);
    if (fds[0].revents & POLLIN) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      std::lock_guard lk(mu_);
      output_.append(buf, static_cast<size_t>(n));
      vterm_input_write(vt_, buf, static_cast<size_t>(n));
      ScanQueries(std::string_view(buf, static_cast<size_t>(n)));
      cv_.notify_all();
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      return;
    }
  }
}

Status PtyScreen::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("write pty: {}", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status PtyScreen::Key(std::string_view name) { return Write(KeyBytes(name)); }

Status PtyScreen::Paste(std::string_view text) {
  return Write("\x1b[200~" + std::string(text) + "\x1b[201~");
}

Status PtyScreen::Resize(int cols, int rows) {
  {
    std::lock_guard lk(mu_);
    // The emulator is resized first: the ioctl below makes the kernel send SIGWINCH, and the
    // program's repaint should meet a screen of the new size.
    vterm_set_size(vt_, rows, cols);
  }
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (ioctl(master_, TIOCSWINSZ, &ws) != 0) return Fail(Errorf("resize pty: {}", std::strerror(errno)));
  return Ok();
}

Status PtyScreen::Signal(int sig) {
  if (kill(pid_, sig) != 0) return Fail(Errorf("signal: {}", std::strerror(errno)));
  return Ok();
}

void PtyScreen::Hangup() {
  if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
  // Pump polls master_, so it must have ended before the descriptor is closed. Closing it hangs up
  // the child's terminal; the screen read so far stays available.
  if (pump_.joinable()) pump_.join();
  if (master_ >= 0) close(master_);
  master_ = -1;
}

// Needs mu_ held by the caller, since Pump changes the emulator from its own thread. Trailing
// blanks are dropped from each row.
std::vector<std::string> PtyScreen::RowsLocked() {
  int rows = 0, cols = 0;
  vterm_get_size(vt_, &rows, &cols);
  std::vector<std::string> out;
  for (int r = 0; r < rows; ++r) {
    std::string line;
    for (int c = 0; c < cols;) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
      if (cell.chars[0] == 0) {
        line.push_back(' ');
      } else {
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
          AppendRune(line, static_cast<char32_t>(cell.chars[i]));
        }
      }
      // A wide character takes two columns but is added once, so an index into line is not a
      // column number. The fallback of 1 keeps the loop moving.
      c += cell.width > 0 ? cell.width : 1;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> PtyScreen::Rows() {
  std::lock_guard lk(mu_);
  return RowsLocked();
}

std::string PtyScreen::Row(int row) {
  auto rows = Rows();
  return row >= 0 && row < static_cast<int>(rows.size()) ? rows[static_cast<size_t>(row)] : "";
}

std::string PtyScreen::Text() {
  std::string out;
  // Each row ends in a newline, blank ones too, so text that wraps on the screen is not found as
  // one string.
  for (const auto& r : Rows()) {
    out += r;
    out += '\n';
  }
  return out;
}

int PtyScreen::FgIndex(int col, int row) {
  std::lock_guard lk(mu_);
  VTermScreenCell cell;
  vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
  // Tested first, because a default colour also carries an indexed or RGB type. Results are -1 for
  // the default, the palette index, or -2 for a direct RGB colour.
  if (VTERM_COLOR_IS_DEFAULT_FG(&cell.fg)) return -1;
  if (VTERM_COLOR_IS_INDEXED(&cell.fg)) return cell.fg.indexed.idx;
  return -2;
}

int PtyScreen::BgIndex(int col, int row) {
  std::lock_guard lk(mu_);
  VTermScreenCell cell;
  vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
  if (VTERM_COLOR_IS_DEFAULT_BG(&cell.bg)) return -1;
  if (VTERM_COLOR_IS_INDEXED(&cell.bg)) return cell.bg.indexed.idx;
  return -2;
}

bool PtyScreen::AltScreen() {
  std::lock_guard lk(mu_);
  return alt_screen_;
}

bool PtyScreen::CursorVisible() {
  std::lock_guard lk(mu_);
  return cursor_visible_;
}

std::string PtyScreen::Output() {
  std::lock_guard lk(mu_);
  return output_;
}

int PtyScreen::BackgroundQueries() {
  std::lock_guard lk(mu_);
  return queries_;
}

bool PtyScreen::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  while (true) {
    // pred runs without mu_, because accessors such as Text, which WaitForText uses, lock it
    // themselves.
    lk.unlock();
    bool ok = pred();
    lk.lock();
    if (ok) return true;
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
      lk.unlock();
      return pred();
    }
  }
}

bool PtyScreen::WaitForText(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor([&] { return Text().find(text) != std::string::npos; }, timeout);
}

std::optional<int> PtyScreen::WaitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  // The status can be collected only once, so it is kept for later calls. Even a zero timeout
  // looks once before giving up.
  while (!exited_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      // A child ended by signal 9 is reported as 137, as a shell would.
      exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Output wakes us early; otherwise look again shortly (a bounded wait, not an ordering).
    cv_.wait_for(lk, std::chrono::milliseconds(10));
  }
  return exit_code_;
}

struct termios PtyScreen::Termios() {
  struct termios t {};
  tcgetattr(slave_, &t);
  return t;
}

Status PtyScreen::SetTermios(const struct termios& t) {
  if (tcsetattr(slave_, TCSANOW, &t) != 0) return Fail(Errorf("set pty mode: {}", std::strerror(errno)));
  return Ok();
}

pid_t PtyScreen::Grandchild() {
  // Lists the children started by the main thread, whose thread id equals the pid; the first is
  // returned, or 0 when there is none.
  std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  long id = 0;
  if (!(f >> id)) return 0;
  return static_cast<pid_t>(id);
}

}  // namespace kiv::testing
