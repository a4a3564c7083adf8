// A small full-screen program for the terminal tests: it shows the terminal size, every key by
// name, pastes as one value, and ends on ctrl+c (exit 0, "bye"), ctrl+e (a run error, exit 1)
// or a stop signal (exit 1). With the word "detect" it reports the terminal's background;
// with "theme SETTING" the dark flag of a theme setting.
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>

#include <fmt/core.h>

#include "base/format.h"
#include "tui/program.h"
#include "tui/style.h"
#include "ui/theme.h"

namespace {

using namespace kiv;

struct TickedMsg {};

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
  kiv::Status st = program.Run();
  if (!st) {
    std::fprintf(stderr, "demo: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("bye\n");
  return 0;
}
