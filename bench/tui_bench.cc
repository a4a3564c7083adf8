// Terminal text at the transcript's scale: display width, word wrap at 120 columns and markdown
// rendering of 1 MB of model replies; and the full-screen client's model at 120 by 40 with a
// 2,000-item transcript: a key press to the updated screen, and a refresh with its view.
#include "bench_main.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "tui/markdown.h"
#include "tui/program.h"
#include "tui/text.h"
#include "tui/textarea.h"
#include "ui/messages.h"
#include "ui/model.h"
#include "ui/theme.h"
#include "ui/transcript.h"

namespace KIV_BENCH_ID {

// About 1 MB of replies of the kind a coding model writes: headings, paragraphs, lists, inline
// and fenced code, a table, some wide characters.
const std::vector<std::string>& Replies() {
  static const std::vector<std::string> replies = [] {
    std::vector<std::string> out;
    size_t total = 0;
    for (int i = 0; total < (1u << 20); ++i) {
      std::string r = "## Step " + std::to_string(i) + "\n\n";
      r += "The function `parseConfig` reads the **whole** file before it checks the header, so a large "
           "input costs memory in proportion to its size; reading it in pieces keeps the peak small. "
           "See [the docs](https://example.com/docs/config) for the format — 設定ファイルの形式.\n\n";
      r += "- first, open the file and check its size\n- then read the header\n  - refuse a bad magic\n"
           "- finally stream the records\n\n";
      r += "```go\nfunc parseConfig(path string) (*Config, error) {\n\tf, err := os.Open(path)\n"
           "\tif err != nil {\n\t\treturn nil, err\n\t}\n\tdefer f.Close()\n\treturn decode(f)\n}\n```\n\n";
      r += "| field | type | meaning |\n|---|---|---|\n| name | text | the record's name |\n"
           "| size | integer | bytes |\n\n";
      r += "> Note: the old reader stays for one release.\n";
      total += r.size();
      out.push_back(std::move(r));
    }
    return out;
  }();
  return replies;
}

size_t TotalBytes() {
  size_t n = 0;
  for (const auto& r : Replies()) n += r.size();
  return n;
}

void BM_Width(benchmark::State& state) {
  const auto& replies = Replies();
  for (auto _ : state) {
    int64_t w = 0;
    for (const auto& r : replies) w += kiv::tui::Width(r);
    benchmark::DoNotOptimize(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_Width)->Unit(benchmark::kMillisecond);

void BM_Wrap120(benchmark::State& state) {
  const auto& replies = Replies();
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& r : replies) n += kiv::tui::Wrap(r, 120).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_Wrap120)->Unit(benchmark::kMillisecond);

void BM_Markdown(benchmark::State& state) {
  const auto& replies = Replies();
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& r : replies) n += kiv::ui::renderMarkdown(r, kiv::ui::darkPalette).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_Markdown)->Unit(benchmark::kMillisecond);

// What the transcript does with a finished reply: markdown, then wrap to the pane.
void BM_MarkdownThenWrap120(benchmark::State& state) {
  const auto& replies = Replies();
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& r : replies) n += kiv::tui::Wrap(kiv::ui::renderMarkdown(r, kiv::ui::darkPalette), 118).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TotalBytes()));
}
BENCHMARK(BM_MarkdownThenWrap120)->Unit(benchmark::kMillisecond);

// 2,000 items of a long session: questions, replies in markdown, narration, reasoning and tool
// calls, laid out at 120 by 40.
kiv::ui::Model TranscriptModel(size_t count = 2000) {
  using namespace kiv::ui;
  Model m = New(nullptr, nullptr, 1, true);
  const auto& replies = Replies();
  for (int i = 0; m.items.size() < count; ++i) {
    Item u;
    u.Kind = KindUser;
    u.Content = "please look at step " + std::to_string(i) + " and fix what breaks";
    m.items.push_back(u);
    Item r;
    r.Kind = KindReasoning;
    r.Content = "thinking about step " + std::to_string(i);
    m.items.push_back(r);
    Item t;
    t.Kind = KindTool;
    t.Tool = "read_file";
    t.ToolArgs = R"({"path":"src/step)" + std::to_string(i) + R"(.cc"})";
    t.Content = std::string(300, 'x');
    t.CallID = i + 1;
    m.items.push_back(t);
    Item a;
    a.Kind = KindAssistant;
    a.Content = replies[i % replies.size()].substr(0, 600);
    m.items.push_back(a);
  }
  m.Update(kiv::tui::WindowSizeMsg{120, 40});
  return m;
}

void BM_KeyToScreen(benchmark::State& state) {
  kiv::ui::Model m = TranscriptModel();
  kiv::tui::KeyMsg key{kiv::tui::RunesKey("a")};
  kiv::tui::KeyMsg back{kiv::tui::NamedKey("backspace")};
  size_t n = 0;
  bool typed = false;
  for (auto _ : state) {
    m.Update(typed ? back : key);
    typed = !typed;
    n += m.View().size();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_KeyToScreen)->Unit(benchmark::kMillisecond);

void BM_PageKeyToScreen(benchmark::State& state) {
  kiv::ui::Model m = TranscriptModel();
  kiv::tui::KeyMsg up{kiv::tui::NamedKey("pgup")};
  size_t n = 0;
  for (auto _ : state) {
    m.Update(up);
    n += m.View().size();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_PageKeyToScreen)->Unit(benchmark::kMillisecond);

void BM_RefreshAndView2000(benchmark::State& state) {
  kiv::ui::Model m = TranscriptModel();
  size_t n = 0;
  for (auto _ : state) {
    m.refresh();
    n += m.View().size();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_RefreshAndView2000)->Unit(benchmark::kMillisecond);

// A 5,000-message session receiving a streamed answer (40 deltas a second in the field): what one
// delta costs the client's loop (update and the frame it draws), and a key typed meanwhile, to
// its screen. The client's share of a core while streaming is 40 x the delta's time per second;
// a key's echo is the key's own time plus what it waits behind a delta.
void BM_Stream5000DeltaToScreen(benchmark::State& state) {
  kiv::ui::Model m = TranscriptModel(5000);
  size_t n = 0;
  for (auto _ : state) {
    m.Update(kiv::ui::chatTokenMsg{"some more words of the answer, "});
    n += m.View().size();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_Stream5000DeltaToScreen)->Unit(benchmark::kMillisecond);

void BM_Stream5000KeyToScreen(benchmark::State& state) {
  kiv::ui::Model m = TranscriptModel(5000);
  m.Update(kiv::ui::chatTokenMsg{"the answer begins"});
  kiv::tui::KeyMsg key{kiv::tui::RunesKey("a")};
  kiv::tui::KeyMsg back{kiv::tui::NamedKey("backspace")};
  size_t n = 0;
  bool typed = false;
  for (auto _ : state) {
    m.Update(typed ? back : key);
    typed = !typed;
    n += m.View().size();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_Stream5000KeyToScreen)->Unit(benchmark::kMillisecond);

void BM_Idle5000KeyToScreen(benchmark::State& state) {
  kiv::ui::Model m = TranscriptModel(5000);
  kiv::tui::KeyMsg key{kiv::tui::RunesKey("a")};
  kiv::tui::KeyMsg back{kiv::tui::NamedKey("backspace")};
  size_t n = 0;
  bool typed = false;
  for (auto _ : state) {
    m.Update(typed ? back : key);
    typed = !typed;
    n += m.View().size();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_Idle5000KeyToScreen)->Unit(benchmark::kMillisecond);

void BM_Stream5000PageKeyToScreen(benchmark::State& state) {
  kiv::ui::Model m = TranscriptModel(5000);
  kiv::tui::KeyMsg up{kiv::tui::NamedKey("pgup")};
  size_t n = 0;
  for (auto _ : state) {
    m.Update(up);
    n += m.View().size();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_Stream5000PageKeyToScreen)->Unit(benchmark::kMillisecond);

// ---- a key in a long draft ----
//
// A key typed at the end of a draft of 0 or 4,000 characters, to its screen, over the 2,000-item
// transcript at 120 by 40; and a burst of 3,000 keys into an empty input (a paste the terminal
// does not bracket), all taken, then one screen. The earlier ways stay measurable (Draw below):
// each frame building every input row in view again, as before the rows of the last frame were
// kept; and, before the input kept its wrap, each key also doing the layout work of re-wrapping
// the whole draft several times over (kept here as it was).
namespace earlier {

std::vector<std::u32string> SoftWrap(std::u32string_view line, int width) {
  width = std::max(width, 1);
  std::vector<std::u32string> rows(1);
  std::u32string word;
  int spaces = 0;
  for (char32_t r : line) {
    if (kiv::IsSpace(r)) {
      ++spaces;
    } else {
      word.push_back(r);
    }
    if (spaces > 0) {
      if (kiv::tui::RunesWidth(rows.back()) + kiv::tui::RunesWidth(word) + spaces > width) rows.emplace_back();
      rows.back().append(word);
      rows.back().append(static_cast<size_t>(spaces), U' ');
      spaces = 0;
      word.clear();
    } else if (kiv::tui::RunesWidth(word) + kiv::tui::RuneWidth(word.back()) > width) {
      if (!rows.back().empty()) rows.emplace_back();
      const bool over = kiv::tui::RunesWidth(word) > width && word.size() > 1;
      rows.back().append(word, 0, over ? word.size() - 1 : word.size());
      word.erase(0, over ? word.size() - 1 : word.size());
    }
  }
  if (kiv::tui::RunesWidth(rows.back()) + kiv::tui::RunesWidth(word) + spaces >= width) rows.emplace_back();
  rows.back().append(word);
  rows.back().append(static_cast<size_t>(spaces) + 1, U' ');
  return rows;
}

int WrappedRows(std::u32string_view line, int width) { return static_cast<int>(SoftWrap(line, width).size()); }

// The work one key cost: reflow, settle (the wheel-up steps), and the view, each laying out the
// whole value again.
size_t KeyWork(const kiv::tui::TextArea& ta) {
  const auto& lines = ta.lines();
  const int tw = ta.TextWidth();
  auto displayRows = [&] {
    int n = 0;
    for (const auto& l : lines) n += WrappedRows(l, tw);
    return n;
  };
  auto keepCursorInView = [&] {
    int n = 0;
    for (int i = 0; i < ta.Line(); ++i) n += WrappedRows(lines[static_cast<size_t>(i)], tw);
    n += static_cast<int>(SoftWrap(lines[static_cast<size_t>(ta.Line())], tw).size());
    return static_cast<size_t>(n + displayRows());
  };
  size_t sink = 0;
  for (int i = 0; i < 4; ++i) sink += keepCursorInView();  // the edit, the key, the width, the height
  const int rows = displayRows();                          // reflow's rows
  sink += static_cast<size_t>(rows);
  sink += keepCursorInView() + static_cast<size_t>(displayRows());  // settle: in view, then its rows
  for (int i = 0; i < rows / 3 + 1; ++i) sink += keepCursorInView();
  for (const auto& l : lines) sink += SoftWrap(l, tw).size();  // the view
  return sink;
}

}  // namespace earlier

// How a key in a draft is handled: now; as the last round left it (the wrap kept, but every frame
// building every input row in view again); or the earlier way (every key re-wrapping the whole
// draft, and every row built again).
enum class Draw { kNow = 0, kEveryRow = 1, kWhole = 2 };

const char* DrawLabel(Draw d) {
  switch (d) {
    case Draw::kNow: return "what changed laid out and built";
    case Draw::kEveryRow: return "every input row in view built per frame (the last round)";
    case Draw::kWhole: return "the earlier way: every key re-wraps the whole draft";
  }
  return "";
}

struct DraftModel : kiv::ui::Model {
  Draw draw = Draw::kNow;
  size_t sink = 0;
  kiv::tui::Cmd Update(const kiv::tui::Msg& msg) override {
    kiv::tui::Cmd cmd = Model::Update(msg);
    if (draw == Draw::kWhole && std::any_cast<kiv::tui::KeyMsg>(&msg) != nullptr) sink += earlier::KeyWork(input);
    return cmd;
  }
  std::string View() override {
    if (draw != Draw::kNow) {
      input.SetPrompt(input.prompt());  // nothing of the last view kept
      inputBand.clear();
    }
    return Model::View();
  }
};

DraftModel DraftOf(size_t chars, Draw draw) {
  DraftModel m;
  static_cast<kiv::ui::Model&>(m) = TranscriptModel();
  m.draw = draw;
  std::string draft;
  while (draft.size() < chars) draft += "some words of a long draft ";
  draft.resize(chars);
  m.input.SetValue(draft);
  m.reflow();
  m.settleInput();
  return m;
}

void BM_KeyEchoInADraft(benchmark::State& state) {
  const size_t chars = static_cast<size_t>(state.range(0));
  const Draw draw = static_cast<Draw>(state.range(1));
  DraftModel m = DraftOf(chars, draw);
  kiv::tui::KeyMsg key{kiv::tui::RunesKey("a")};
  kiv::tui::KeyMsg back{kiv::tui::NamedKey("backspace")};
  size_t n = 0;
  bool typed = false;
  const int64_t laid = m.input.RowsLaidOut(), built = m.input.RowsRendered();
  for (auto _ : state) {
    m.Update(typed ? back : key);
    typed = !typed;
    n += m.View().size();
  }
  benchmark::DoNotOptimize(n + m.sink);
  const double keys = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["rows_laid_out_per_key"] = static_cast<double>(m.input.RowsLaidOut() - laid) / keys;
  state.counters["rows_built_per_key"] = static_cast<double>(m.input.RowsRendered() - built) / keys;
  state.SetLabel(DrawLabel(draw));
}
BENCHMARK(BM_KeyEchoInADraft)
    ->Args({0, 2})
    ->Args({4000, 2})
    ->Args({0, 1})
    ->Args({4000, 1})
    ->Args({0, 0})
    ->Args({4000, 0})
    ->Unit(benchmark::kMillisecond);

void BM_BurstOfKeys(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  const Draw draw = state.range(1) != 0 ? Draw::kWhole : Draw::kNow;
  size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DraftModel m = DraftOf(0, draw);
    state.ResumeTiming();
    for (int i = 0; i < keys; ++i) m.Update(kiv::tui::KeyMsg{kiv::tui::RunesKey(i % 7 == 6 ? " " : "w")});
    n += m.View().size() + m.sink;
  }
  benchmark::DoNotOptimize(n);
  state.SetLabel(DrawLabel(draw));
}
BENCHMARK(BM_BurstOfKeys)->Args({1000, 1})->Args({3000, 1})->Args({1000, 0})->Args({3000, 0})->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- key echo, end to end ----
//
// The client's program on a pseudo-terminal at 120 by 40 over a 5,000-item session: a key is
// written to the terminal and timed until a frame holding its echo comes out, idle and while 40
// deltas a second stream in; the process's CPU is read over three seconds of streaming alone.
// The earlier way, every delta and page key laying out the whole transcript again, stays
// switchable: a model that also renders every entry after each such message, as refresh did.
struct WholeRenderModel : kiv::ui::Model {
  bool whole = false;
  std::vector<std::string> lines;
  std::vector<int> lineItems;
  kiv::tui::Cmd Update(const kiv::tui::Msg& msg) override {
    kiv::tui::Cmd cmd = Model::Update(msg);
    bool relaid = msg.type() == typeid(kiv::ui::chatTokenMsg) || msg.type() == typeid(kiv::tui::WindowSizeMsg);
    if (auto* k = std::any_cast<kiv::tui::KeyMsg>(&msg)) {
      const std::string name = k->key.String();
      relaid = name == "pgup" || name == "pgdown" || name == "end";
    }
    if (whole && relaid) {
      kiv::ui::Merged merged = kiv::ui::mergeBlocks(items, blocks);
      kiv::ui::Rendered r =
          kiv::ui::renderItems(merged.items, std::max(viewport.width(), 1), spin, pal, clock->NowMs());
      lines = std::move(r.lines);
      lineItems = std::move(r.itemForLine);
    }
    return cmd;
  }
};

struct EchoFigures {
  std::vector<double> idle, streaming;  // milliseconds
  double cpu = 0;                       // share of one core while streaming, no keys
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The client's program on a pseudo-terminal at 120 by 40, everything it writes kept: a byte typed
// is timed until a frame holding its echo comes out. The program and the terminal's reader are
// stopped when the rig goes.
class PtyRig {
 public:
  explicit PtyRig(kiv::tui::Model& model) {
    winsize ws{};
    ws.ws_row = 40;
    ws.ws_col = 120;
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
    kiv::tui::ProgramOptions opts;
    opts.input_fd = slave_;
    opts.output_fd = slave_;
    opts.handle_signals = false;
    opts.suspend_key = false;
    program_ = std::make_unique<kiv::tui::Program>(model, opts);
    loop_ = std::thread([this] { (void)program_->Run(); });
    reader_ = std::thread([this] { Read(); });
    WaitFor(0, '>');  // the first frame, with the input's prompt
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~PtyRig() {
    if (!program_) return;
    program_->Quit();
    loop_.join();
    stop_ = true;
    reader_.join();
    close(master_);
    close(slave_);
  }
  bool ok() const { return program_ != nullptr; }
  kiv::tui::Program& program() { return *program_; }

  // Writes the bytes as typed.
  bool Type(std::string_view bytes) { return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()); }
  // Types c (a byte nothing else on the screen holds) and gives the milliseconds until a frame
  // holding it came out; none when it never did.
  std::optional<double> Echo(char c) {
    const size_t from = Mark();
    const auto t0 = std::chrono::steady_clock::now();
    if (!Type(std::string_view(&c, 1)) || !WaitFor(from, c)) return std::nullopt;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }

 private:
  size_t Mark() {
    std::lock_guard lk(mu_);
    return screen_.size();
  }
  bool WaitFor(size_t from, char c) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10),
                        [&] { return screen_.size() > from && screen_.find(c, from) != std::string::npos; });
  }
  void Read() {
    char buf[1 << 16];
    while (!stop_) {
      pollfd pfd{master_, POLLIN, 0};
      if (poll(&pfd, 1, 50) <= 0) continue;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      {
        std::lock_guard lk(mu_);
        screen_.append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
  }

  int master_ = -1, slave_ = -1;
  std::unique_ptr<kiv::tui::Program> program_;
  std::thread loop_, reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string screen_;  // guarded by mu_
};

EchoFigures MeasureEcho(bool whole, int keys) {
  using Clock = std::chrono::steady_clock;
  WholeRenderModel m;
  static_cast<kiv::ui::Model&>(m) = TranscriptModel(5000);
  m.whole = whole;
  PtyRig rig(m);
  if (!rig.ok()) return {};
  // Capitals the streamed words, the bars and the escapes never hold: the first frame with one is
  // its echo.
  const std::string letters = "QZXVWYUGNT";
  unsigned seed = 12345;
  int typed = 0;
  auto typeKeys = [&](std::vector<double>& out) {
    for (int i = 0; i < keys; ++i) {
      seed = seed * 1103515245u + 12345u;
      std::this_thread::sleep_for(std::chrono::microseconds(5000 + (seed >> 8) % 25000));
      auto echo = rig.Echo(letters[static_cast<size_t>(typed) % letters.size()]);
      if (!echo) return;
      out.push_back(*echo);
      if (++typed % 40 == 0) {
        if (!rig.Type(std::string(40, '\x7f'))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    }
  };

  EchoFigures f;
  typeKeys(f.idle);
  std::atomic<bool> streaming{true};
  std::thread deltas([&] {
    auto next = Clock::now();
    while (streaming) {
      rig.program().Send(kiv::ui::chatTokenMsg{"some more words of the answer, "});
      next += std::chrono::milliseconds(25);
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu0 = CPUSeconds();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  f.cpu = (CPUSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - w0).count();
  typeKeys(f.streaming);
  streaming = false;
  deltas.join();
  return f;
}

// A key typed at the end of a draft of 0 and of 4,000 characters, timed on a pseudo-terminal
// from its byte to the frame that shows it: two programs side by side, the keys going to one and
// the other in turn, so that the machine's load changing meanwhile weighs on both alike. The
// medians of 150 keys each.
struct DraftEcho {
  double empty = 0, full = 0;  // milliseconds
};

DraftEcho MeasureDraftEcho(Draw draw) {
  DraftModel empty_model = DraftOf(0, draw), full_model = DraftOf(4000, draw);
  PtyRig empty_rig(empty_model), full_rig(full_model);
  if (!empty_rig.ok() || !full_rig.ok()) return {};
  std::vector<double> empty, full;
  for (int i = 0; i < 150; ++i) {
    const char c = "QZXVWY"[i % 6];
    // Each goes first in turn: the first after the pause pays for the machine waking up.
    std::optional<double> e, f;
    if (i % 2 == 0) {
      e = empty_rig.Echo(c);
      f = full_rig.Echo(c);
    } else {
      f = full_rig.Echo(c);
      e = empty_rig.Echo(c);
    }
    if (!e || !f || !empty_rig.Type("\x7f") || !full_rig.Type("\x7f")) break;
    empty.push_back(*e);
    full.push_back(*f);
    std::this_thread::sleep_for(std::chrono::milliseconds(draw == Draw::kWhole ? 60 : 10));
  }
  return {Percentile(empty, 0.5), Percentile(full, 0.5)};
}

void BM_DraftKeyEchoEndToEnd(benchmark::State& state) {
  const Draw draw = static_cast<Draw>(state.range(0));
  DraftEcho e;
  for (auto _ : state) e = MeasureDraftEcho(draw);
  state.counters["empty_p50_ms"] = e.empty;
  state.counters["draft4000_p50_ms"] = e.full;
  state.counters["ratio"] = e.empty > 0 ? e.full / e.empty : 0;
  state.SetLabel(DrawLabel(draw));
}
BENCHMARK(BM_DraftKeyEchoEndToEnd)->Arg(2)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Stream5000KeyEchoEndToEnd(benchmark::State& state) {
  const bool whole = state.range(0) != 0;
  EchoFigures f;
  for (auto _ : state) f = MeasureEcho(whole, 120);
  const double idle = Percentile(f.idle, 0.5), live = Percentile(f.streaming, 0.5);
  state.counters["idle_p50_ms"] = idle;
  state.counters["idle_p90_ms"] = Percentile(f.idle, 0.9);
  state.counters["stream_p50_ms"] = live;
  state.counters["stream_p90_ms"] = Percentile(f.streaming, 0.9);
  state.counters["p50_ratio"] = idle > 0 ? live / idle : 0;
  state.counters["p90_ratio"] =
      Percentile(f.idle, 0.9) > 0 ? Percentile(f.streaming, 0.9) / Percentile(f.idle, 0.9) : 0;
  state.counters["cpu_core_pct"] = 100 * f.cpu;
  state.counters["keys"] = static_cast<double>(f.idle.size() + f.streaming.size());
  state.SetLabel(whole ? "every entry laid out per delta (the earlier way)" : "what changed laid out");
}
BENCHMARK(BM_Stream5000KeyEchoEndToEnd)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

KIV_BENCH_MAIN();
