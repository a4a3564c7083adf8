// A command run on a new pseudo-terminal of a given size, with its screen read back.
//
// The command's output is fed to a terminal emulator (libvterm) so tests read the screen as the
// person would see it: rows of text, the colour-table index of each cell, whether the alternate
// screen is on. Tests type keys, paste (bracketed), resize the terminal (the command gets
// SIGWINCH), and wait for screen content with a bounded timeout. An OSC 11 background query
// from the command is answered with a given reply at once, after a delay, or never.
//
// The command runs as the leader of a new session with the pty as its controlling terminal. The
// destructor kills its process group by pid (SIGKILL) and reaps it on every path.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

struct VTerm;
struct VTermScreen;

namespace kiv::testing {

class PtyScreen {
 public:
  enum class BackgroundAnswer { kNow, kLate, kNever };

  struct Options {
    std::vector<std::string> argv;       // argv[0] is the program path
    std::vector<std::string> env;        // extra NAME=value entries
    std::string cwd;                     // working directory ("" keeps the test's)
    int cols = 80;
    int rows = 24;
    std::string background_reply;        // bytes written back for an OSC 11 query
    BackgroundAnswer answer = BackgroundAnswer::kNever;
    std::chrono::milliseconds late_delay{800};
  };

  static Result<std::unique_ptr<PtyScreen>> Start(Options opts);
  ~PtyScreen();
  PtyScreen(const PtyScreen&) = delete;
  PtyScreen& operator=(const PtyScreen&) = delete;

  pid_t pid() const { return pid_; }

  // Raw bytes to the command's input.
  Status Write(std::string_view bytes);
  // Typed text.
  Status Type(std::string_view text) { return Write(text); }
  // A key by name: "enter", "esc", "tab", "backspace", "up", "down", "left", "right", "pgup",
  // "pgdown", "home", "end", "delete", "ctrl+<letter>", "alt+<key>".
  Status Key(std::string_view name);
  // Text as one bracketed paste.
  Status Paste(std::string_view text);
  // Changes the terminal's size; the command gets SIGWINCH.
  Status Resize(int cols, int rows);
  // Sends a signal to the command.
  Status Signal(int sig);
  // Closes the terminal as a terminal emulator's window does: the pty's master side goes, the
  // command's terminal hangs up. The screen keeps what it showed.
  void Hangup();

  // The screen, row by row, trailing blanks trimmed.
  std::vector<std::string> Rows();
  std::string Row(int row);
  // All rows joined by line feeds.
  std::string Text();
  // Colour-table index of a cell's text and background; -1 for the default colour, -2 for RGB.
  int FgIndex(int col, int row);
  int BgIndex(int col, int row);
  bool AltScreen();
  bool CursorVisible();
  // Every byte the command wrote so far.
  std::string Output();
  // How many OSC 11 queries the command sent.
  int BackgroundQueries();

  // Waits until pred() holds (checked under the screen lock after every output) or the timeout
  // passes; returns whether it held.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the screen shows the text somewhere.
  bool WaitForText(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the command to end; its exit code, or 128 + signal number, or nothing at the
  // timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The terminal's current mode (as the command left it).
  struct termios Termios();
  // Sets the pty's mode, as a shell does when it takes the terminal back.
  Status SetTermios(const struct termios& t);
  // The child's own child (the command a job shell runs), or 0 when there is none.
  pid_t Grandchild();

  // Where the emulator reports mode changes (alternate screen, cursor visibility).
  struct PropSink {
    bool* alt;
    bool* cursor;
  };

 private:
  PtyScreen() = default;
  void Pump();
  void ScanQueries(std::string_view chunk);
  std::vector<std::string> RowsLocked();

  Options opts_;
  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;  // kept open so the screen stays readable after the command ends
  int stop_[2] = {-1, -1};
  std::thread pump_;

  std::mutex mu_;
  std::condition_variable cv_;
  VTerm* vt_ = nullptr;          // guarded by mu_
  VTermScreen* screen_ = nullptr;  // guarded by mu_
  bool alt_screen_ = false;      // guarded by mu_
  bool cursor_visible_ = true;   // guarded by mu_
  std::string output_;           // guarded by mu_
  std::string scan_tail_;        // guarded by mu_
  int queries_ = 0;              // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> reply_at_;  // guarded by mu_
  PropSink sink_{};
  bool exited_ = false;          // guarded by mu_
  int exit_code_ = 0;            // guarded by mu_
};

}  // namespace kiv::testing
