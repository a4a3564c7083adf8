// A model-update-view program on the terminal.
//
// The Program owns one loop thread (the thread that calls Run) and a message queue. It calls the
// model's Init once for the start command, then Update for every message and View after every
// update, and draws the latest view whenever the queue runs empty. A command is a function the
// program runs on a thread of its own (never a fixed pool: a command may hold its thread for a
// whole chat turn); the one message it returns is queued like any other. Batch runs commands
// together, Sequence one after another, each to its end; Tick fires once after a delay; Quit
// ends the program.
//
// Run puts the terminal into raw mode on the alternate screen with bracketed paste, reports the
// size at the start and on every SIGWINCH (and repaints the whole screen then, whatever the
// size), decodes keys (keys.h), and restores the terminal on every way out: quit, a stop signal
// (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, and every other signal whose default ends
// the process and that nothing else in it handles: SIGALRM, SIGVTALRM, SIGPROF, the real-time
// ones, …), a failure of the terminal or of the model, and a crash signal (the mode and screen are
// put back before the process dies). ctrl+z and
// SIGTSTP suspend it as terminal programs do, and ctrl+l repaints the whole screen: the terminal is restored and the process group
// stopped; on SIGCONT (after that or after SIGSTOP) raw mode and the screen come back, repainted.
//
// Send may be called from any thread: it queues the message and waits until the loop takes it,
// so messages of one thread arrive in order; once the program has ended it returns at once.
// Commands get a Context that ends when Run returns; a command that waits must end with it, as
// the Program's destructor joins every command thread.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tui/keys.h"

namespace kiv::tui {

// A message: any plain record. Models look at its type (std::any_cast).
using Msg = std::any;
// A command: runs off the loop thread and returns one message (an empty Msg for none). An
// empty Cmd is "no command".
using Cmd = std::function<Msg(const Context&)>;

struct KeyMsg {
  Key key;
};
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};
struct QuitMsg {};
// Ends the program with an error (Run returns it after restoring the terminal).
struct FailMsg {
  Error err;
};
struct BatchMsg {
  std::vector<Cmd> cmds;
};
struct SequenceMsg {
  std::vector<Cmd> cmds;
};

// Run together, in no fixed order. Empty commands are dropped; a single remaining command is
// returned itself; none gives the empty command.
Cmd Batch(std::vector<Cmd> cmds);
// Run one after another, each to its end (its message taken by the loop, or all of its own batch
// or sequence done) before the next starts. Same dropping rules as Batch.
Cmd Sequence(std::vector<Cmd> cmds);
// Fires once after d and yields fn(); yields nothing when the program ends first.
Cmd Tick(std::chrono::nanoseconds d, std::function<Msg()> fn);
// Ends the program.
Cmd Quit();
// Ends the program with the error.
Cmd FailWith(Error err);

class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  virtual std::string View() = 0;
};

// What the environment says of the terminal: TERM unset, empty or "dumb" names one that takes
// no more than text and cursor moves (no alternate screen, no modes, no queries, no colour);
// NO_COLOR set to a non-empty text asks for no colour.
struct TerminalTraits {
  bool dumb = false;
  bool colour = true;
};
TerminalTraits TerminalFromEnv(const char* term, const char* no_color);

struct ProgramOptions {
  int input_fd = 0;
  int output_fd = 1;
  bool alt_screen = true;
  bool bracketed_paste = true;
  // False: every frame is drawn without its colours (attributes stay).
  bool colour = true;
  // Catch SIGWINCH, the stop signals and the job-control ones (one program per process may do
  // so at a time).
  bool handle_signals = true;
  // ctrl+z suspends the program as SIGTSTP does (the key never reaches the model).
  bool suspend_key = true;
  // How long a lone ESC waits for the rest of a sequence before it counts as the esc key.
  std::chrono::milliseconds esc_timeout{KeyDecoder::kEscTimeout};
  // How long a terminal report whose introducer came waits for its end before it is dropped.
  std::chrono::milliseconds report_timeout{KeyDecoder::kReportTimeout};
  // A report is due for this long from the start (the terminal was asked and has not answered
  // whole yet): a lone ESC meanwhile waits as a report does.
  std::chrono::milliseconds report_due{0};
  // Bytes read from the terminal before the program started (keys typed meanwhile), decoded as
  // keys ahead of anything the terminal sends next.
  std::string typed_ahead;
};

class Program {
 public:
  explicit Program(Model& model, ProgramOptions options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs until quit (Ok) or a failure or stop signal (the error); the terminal is restored
  // before it returns. A program runs once.
  Status Run();

  // Queues a message and waits until the loop takes it; returns at once after the end. Called
  // on the loop thread itself (from Update or View) it only queues, as waiting would never end.
  void Send(Msg msg);
  // Asks the program to end, without waiting.
  void Quit();

  // Ends when Run returns.
  const Context& context() const { return ctx_; }

 private:
  struct Entry {
    Msg msg;
    uint64_t seq;
    bool more = false;  // more keys of the same read follow: no frame in between
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  struct Terminal;

  void Post(Msg msg);  // queues without waiting
  // Queues the keys of one read together and waits until the loop has taken the last: they are
  // handled one after another with no frame drawn between them.
  void SendKeys(std::vector<Key>& keys);
  void Exec(Cmd cmd);  // runs a command on a thread of its own
  void RunToEnd(const Cmd& cmd);
  void Spawn(std::function<void()> fn);
  void ReapWorkers();
  void ReadInput(int stop_fd);
  void WatchSignals(int sig_fd, int stop_fd);
  Status Loop(Terminal& term);
  Status Suspend(Terminal& term);
  void End();

  Model& model_;
  ProgramOptions opts_;
  Context ctx_;
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable queued_cv_;  // the loop waits for messages
  std::condition_variable taken_cv_;   // senders wait for their message to be taken
  std::deque<Entry> queue_;            // guarded by mu_
  uint64_t pushed_ = 0;                // guarded by mu_
  uint64_t taken_ = 0;                 // guarded by mu_
  bool ended_ = false;                 // guarded by mu_
  bool started_ = false;               // guarded by mu_
  std::thread::id loop_thread_;        // guarded by mu_

  std::mutex workers_mu_;
  std::list<Worker> workers_;  // guarded by workers_mu_
};

}  // namespace kiv::tui
