// A small full-screen program for the terminal tests: it shows the terminal size, every key by
// name, pastes as one value, and ends on ctrl+c (exit 0, "bye"), ctrl+e (a run error, exit 1)
// or a stop signal (exit 1). With the word "detect" it reports the terminal's background;
// with "theme SETTING" the dark flag of a theme setting; with "send" ten threads send numbered
// messages while it runs, and again after it has ended.
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/format.h"
#include "tui/program.h"
#include "tui/style.h"
#include "ui/theme.h"

namespace {

using namespace kiv;

struct TickedMsg {};
struct NumberedMsg {
  int thread;
  int n;
};
constexpr int kSendThreads = 10;
constexpr int kSendsEach = 100;

class Demo : public tui::Model {
 public:
  tui::Cmd Init() override {
    return tui::Tick(std::chrono::milliseconds(1), [] { return tui::Msg(TickedMsg{}); });
  }

  tui::Cmd Update(const tui::Msg& msg) override {
    if (auto* ws = std::any_cast<tui::WindowSizeMsg>(&msg)) {
      width_ = ws->width;
      height_ = ws->height;
      Log(fmt::format("size {}x{}", width_, height_));
    } else if (auto* k = std::any_cast<tui::KeyMsg>(&msg)) {
      std::string name = k->key.String();
      if (name == "ctrl+c") return tui::Quit();
      if (name == "ctrl+e") return tui::FailWith(Error("demo run error"));
      if (k->key.paste) {
        std::string text = k->key.Text();
        int lines = 1;
        for (char c : text) lines += c == '\n';
        Log(fmt::format("paste lines={} value={}", lines, Quote(text)));
      } else {
        Log("key " + name);
      }
    } else if (std::any_cast<TickedMsg>(&msg)) {
      Log("ticked");
    } else if (auto* n = std::any_cast<NumberedMsg>(&msg)) {
      if (next_.empty()) next_.assign(kSendThreads, 0);
      if (n->n != next_[n->thread]) out_of_order_ = true;
      next_[n->thread] = n->n + 1;
      if (++received_ == kSendThreads * kSendsEach) {
        Log(fmt::format("sends received: {} {}", received_, out_of_order_ ? "out of order" : "in order"));
      }
    }
    return {};
  }

  std::string View() override {
    std::string out = tui::Style().Fg(75).Render(fmt::format("tui demo {}x{}", width_, height_));
    int room = std::max(height_ - 2, 1);
    size_t first = log_.size() > static_cast<size_t>(room) ? log_.size() - room : 0;
    for (size_t i = first; i < log_.size(); ++i) out += "\n" + log_[i];
    for (int i = static_cast<int>(log_.size() - first); i < room; ++i) out += "\n";
    out += "\n" + tui::Style().Bg(236).Fg(252).Width(width_).Render("ctrl+c quits");
    return out;
  }

 private:
  void Log(std::string line) {
    log_.push_back(std::move(line));
    if (log_.size() > 200) log_.pop_front();
  }

  int width_ = 0;
  int height_ = 0;
  std::deque<std::string> log_;
  std::vector<int> next_;
  int received_ = 0;
  bool out_of_order_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "detect" || mode == "theme") {
    bool dark = mode == "detect" ? kiv::ui::DetectDarkBackground() : kiv::ui::ThemeDark(argc > 2 ? argv[2] : "");
    std::printf("background: %s\n", dark ? "dark" : "light");
    std::fflush(stdout);
    // Stay until a line arrives, so the terminal's mode can be read meanwhile.
    char buf[256];
    (void)!read(0, buf, sizeof buf);
    return 0;
  }
  Demo demo;
  kiv::tui::Program program(demo);
  auto send_all = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kSendThreads; ++t) {
      threads.emplace_back([&program, t] {
        for (int i = 0; i < kSendsEach; ++i) program.Send(NumberedMsg{t, i});
      });
    }
    for (auto& t : threads) t.join();
  };
  std::thread senders;
  if (mode == "send") senders = std::thread(send_all);
  kiv::Status st = program.Run();
  if (senders.joinable()) senders.join();
  if (mode == "send") {
    send_all();  // after the end every Send returns at once
    std::printf("late sends returned\n");
  }
  if (!st) {
    std::fprintf(stderr, "demo: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("bye\n");
  return 0;
}
