#include "tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "ui/model.h"

namespace kiv::tui {
namespace {

// A pseudo-terminal whose output is drained, so a program can run on it in this process.
class PtyPair {
 public:
  PtyPair() {
    struct winsize ws {};
    ws.ws_col = 40;
    ws.ws_row = 10;
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    EXPECT_EQ(pipe(stop_), 0);
    drain_ = std::thread([this] {
      char buf[4096];
      while (true) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (read(master_, buf, sizeof buf) <= 0) return;
      }
    });
  }
  ~PtyPair() {
    (void)!write(stop_[1], "x", 1);
    drain_.join();
    for (int fd : {master_, slave_, stop_[0], stop_[1]}) close(fd);
  }
  int slave() const { return slave_; }
  int master() const { return master_; }

 private:
  int master_ = -1, slave_ = -1;
  int stop_[2] = {-1, -1};
  std::thread drain_;
};

struct Numbered {
  int thread;
  int n;
};
struct Named {
  std::string name;
};
struct Go {};

// Records what it receives; Init's command and the reaction to Go are set by each test.
class Recorder : public Model {
 public:
  Cmd init;
  std::function<Cmd()> on_go;

  Cmd Init() override { return init; }
  Cmd Update(const Msg& msg) override {
    std::lock_guard lk(mu);
    if (auto* n = std::any_cast<Numbered>(&msg)) numbered.push_back(*n);
    if (auto* n = std::any_cast<Named>(&msg)) {
      names.push_back(n->name);
      if (n->name == "quit") return Quit();
    }
    if (auto* ws = std::any_cast<WindowSizeMsg>(&msg)) sizes.push_back(*ws);
    if (std::any_cast<Go>(&msg) && on_go) return on_go();
    return {};
  }
  std::string View() override { return "recorder"; }

  std::mutex mu;
  std::vector<Numbered> numbered;
  std::vector<std::string> names;
  std::vector<WindowSizeMsg> sizes;
};

ProgramOptions Opts(const PtyPair& p) {
  ProgramOptions o;
  o.input_fd = p.slave();
  o.output_fd = p.slave();
  o.handle_signals = false;
  return o;
}

Cmd Say(std::string name) {
  return [name](const Context&) -> Msg { return Named{name}; };
}

TEST(ProgramTest, SendFromManyThreadsKeepsOrderAndReturnsAfterTheEnd) {
  PtyPair pty;
  Recorder model;
  Program prog(model, Opts(pty));
  std::thread runner([&] { EXPECT_TRUE(prog.Run().has_value()); });
  constexpr int kThreads = 10, kEach = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) prog.Send(Numbered{t, i});
    });
  }
  for (auto& s : senders) s.join();
  prog.Send(Named{"quit"});
  runner.join();
  {
    std::lock_guard lk(model.mu);
    ASSERT_EQ(model.numbered.size(), static_cast<size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& n : model.numbered) {
      EXPECT_EQ(n.n, next[n.thread]) << "thread " << n.thread;
      next[n.thread] = n.n + 1;
    }
    ASSERT_FALSE(model.sizes.empty());
    EXPECT_EQ(model.sizes.front().width, 40);
    EXPECT_EQ(model.sizes.front().height, 10);
  }
  // After the end Send returns at once, from any thread.
  std::thread late([&] {
    for (int i = 0; i < 1000; ++i) prog.Send(Numbered{0, 0});
  });
  late.join();
  EXPECT_EQ(model.numbered.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(ProgramTest, SendersWaitingAtTheEndAreReleased) {
  PtyPair pty;
  Recorder model;
  Program prog(model, Opts(pty));
  // The loop quits on the first message; senders queued behind it must all come back.
  std::thread runner([&] { EXPECT_TRUE(prog.Run().has_value()); });
  prog.Send(Named{"first"});
  std::vector<std::thread> senders;
  for (int t = 0; t < 5; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 100; ++i) prog.Send(Named{"x"});
    });
  }
  prog.Send(Named{"quit"});
  for (auto& s : senders) s.join();
  runner.join();
}

TEST(ProgramTest, SequenceRunsInOrderAndBatchRunsAll) {
  PtyPair pty;
  Recorder model;
  model.init = Sequence({Say("a"), Batch({Say("b1"), Say("b2"), Say("b3")}), Cmd(), Say("c"),
                         Sequence({Say("d"), Say("e")}), Say("quit")});
  Program prog(model, Opts(pty));
  ASSERT_TRUE(prog.Run().has_value());
  ASSERT_EQ(model.names.size(), 8u);
  EXPECT_EQ(model.names[0], "a");
  std::vector<std::string> batch(model.names.begin() + 1, model.names.begin() + 4);
  std::sort(batch.begin(), batch.end());
  EXPECT_EQ(batch, (std::vector<std::string>{"b1", "b2", "b3"}));
  EXPECT_EQ(std::vector<std::string>(model.names.begin() + 4, model.names.end()),
            (std::vector<std::string>{"c", "d", "e", "quit"}));
}

TEST(ProgramTest, SendOnTheLoopThreadOnlyQueues) {
  PtyPair pty;
  Recorder model;
  Program prog(model, Opts(pty));
  model.on_go = [&] {
    prog.Send(Named{"from update"});  // waiting here would wait for itself
    return Say("quit");
  };
  model.init = [](const Context&) -> Msg { return Go{}; };
  ASSERT_TRUE(prog.Run().has_value());
  ASSERT_FALSE(model.names.empty());
  EXPECT_EQ(model.names.front(), "from update");
}

TEST(ProgramTest, BatchAndSequenceDropEmptyCommands) {
  EXPECT_FALSE(Batch({}));
  EXPECT_FALSE(Sequence({Cmd(), Cmd()}));
  Cmd one = Batch({Cmd(), Say("only"), Cmd()});
  Msg m = one(Context::Background());
  ASSERT_NE(std::any_cast<Named>(&m), nullptr);  // the command itself, not a batch of one
  Msg many = Sequence({Say("a"), Say("b")})(Context::Background());
  EXPECT_NE(std::any_cast<SequenceMsg>(&many), nullptr);
}

TEST(ProgramTest, TicksFireAndPendingTicksEndWithTheProgram) {
  PtyPair pty;
  Recorder model;
  model.init = Batch({Tick(std::chrono::hours(1), [] { return Msg(Named{"never"}); }),
                      Tick(std::chrono::milliseconds(1), [] { return Msg(Named{"quit"}); })});
  {
    Program prog(model, Opts(pty));
    ASSERT_TRUE(prog.Run().has_value());
  }  // the destructor joins the hour-long tick at once: it ends with the program
  EXPECT_EQ(model.names, std::vector<std::string>{"quit"});
}

TEST(ProgramTest, KeysArriveByNameAndFailuresEndTheRun) {
  PtyPair pty;
  Recorder model;
  std::vector<std::string> keys;
  class KeyModel : public Model {
   public:
    std::vector<std::string>* keys;
    Cmd Init() override { return {}; }
    Cmd Update(const Msg& msg) override {
      if (auto* k = std::any_cast<KeyMsg>(&msg)) {
        keys->push_back(k->key.String());
        if (k->key.String() == "ctrl+e") return FailWith(Error("boom"));
      }
      return {};
    }
    std::string View() override { return "keys"; }
  } km;
  km.keys = &keys;
  Program prog(km, Opts(pty));
  ASSERT_EQ(write(pty.master(), "a\x1b[A\x05", 5), 5);
  Status st = prog.Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "up", "ctrl+e"}));
}

// Keys that come in one burst (a paste the terminal does not bracket) are taken as one batch:
// the screen is drawn after them, not after each.
TEST(ProgramTest, ABurstOfKeysIsOneBatchBeforeOneFrame) {
  PtyPair pty;
  class Counting : public Model {
   public:
    Cmd Init() override { return {}; }
    Cmd Update(const Msg& msg) override {
      if (auto* k = std::any_cast<KeyMsg>(&msg)) {
        if (k->key.String() == "ctrl+e") return FailWith(Error("done"));
        if (keys++ == 0) views_at_first = views;
        views_at_last = views;
      }
      return {};
    }
    std::string View() override {
      ++views;
      return "typed " + std::to_string(keys);
    }
    int keys = 0, views = 0, views_at_first = 0, views_at_last = 0;
  } model;
  const std::string burst = std::string(1000, 'a') + "\x05";
  ASSERT_EQ(write(pty.master(), burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  Program prog(model, Opts(pty));
  Status st = prog.Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(model.keys, 1000);
  // The burst may come in a few reads; each is drawn once, never once a key.
  EXPECT_LE(model.views_at_last - model.views_at_first, 5);
}

// A key typed into a long draft writes the rows it changed, not the screen: after a whole first
// frame (every row), the key's frame addresses a row or two of the input and writes a small part
// of the bytes.
TEST(ProgramTest, AKeyInALongDraftWritesOnlyTheRowsItChanged) {
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_col = 120;
  ws.ws_row = 40;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  ui::Model m = ui::New(nullptr, nullptr, 1, true);
  m.Update(WindowSizeMsg{120, 40});
  std::string draft;
  while (draft.size() < 4000) draft += "some words of a long draft ";
  draft.resize(4000);
  m.input.SetValue(draft);
  m.reflow();
  m.settleInput();
  ASSERT_EQ(m.input.height(), 20);

  std::mutex mu;
  std::condition_variable cv;
  std::string written;  // guarded by mu
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  std::thread reader([&] {
    char buf[1 << 16];
    while (true) {
      pollfd fds[2] = {{master, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lk(mu);
        written.append(buf, static_cast<size_t>(n));
        cv.notify_all();
        continue;
      }
      if (fds[1].revents) return;
    }
  });
  auto seen = [&](char c, size_t from) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(60),
                       [&] { return written.size() > from && written.find(c, from) != std::string::npos; });
  };
  auto size = [&] {
    std::lock_guard lk(mu);
    return written.size();
  };

  ProgramOptions o;
  o.input_fd = slave;
  o.output_fd = slave;
  o.handle_signals = false;
  o.suspend_key = false;
  Program prog(m, o);
  Status st = Ok();
  std::thread loop([&] { st = prog.Run(); });
  // A first key's echo: the whole first screen is out before it.
  prog.Send(KeyMsg{RunesKey("Z")});
  const bool first = seen('Z', 0);
  const size_t mark = size();
  prog.Send(KeyMsg{RunesKey("Q")});
  const bool echoed = seen('Q', mark);
  prog.Quit();
  loop.join();
  (void)!write(stop[1], "x", 1);
  reader.join();
  for (int fd : {master, slave, stop[0], stop[1]}) close(fd);
  ASSERT_TRUE(first);
  ASSERT_TRUE(echoed);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  // What came after the mark up to the terminal's restoring: the key's frame (and at most the
  // end of the first key's).
  const size_t leave = written.find("\x1b[?2004l", mark);
  ASSERT_NE(leave, std::string::npos);
  const std::string whole = written.substr(0, mark), key = written.substr(mark, leave - mark);
  auto rows = [](const std::string& s) {
    static const std::regex at("\x1b\\[[0-9]+;1H");
    return std::distance(std::sregex_iterator(s.begin(), s.end(), at), std::sregex_iterator());
  };
  EXPECT_GE(rows(whole), 40);
  EXPECT_LE(rows(key), 4) << ::testing::PrintToString(key);
  EXPECT_LT(key.size() * 5, whole.size()) << key.size() << " bytes for the key, " << whole.size() << " for the screen";
}

TEST(ProgramTest, RefusesInputThatIsNoTerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Recorder model;
  ProgramOptions o;
  o.input_fd = p[0];
  o.output_fd = p[1];
  Program prog(model, o);
  Status st = prog.Run();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "input is not a terminal");
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace kiv::tui
