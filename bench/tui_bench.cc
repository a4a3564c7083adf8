// Terminal text at the transcript's scale: display width, word wrap at 120 columns and markdown
// rendering of 1 MB of model replies; and the full-screen client's model at 120 by 40 with a
// 2,000-item transcript: a key press to the updated screen, and a refresh with its view.
#include "bench_main.h"

#include <string>
#include <vector>

#include "tui/markdown.h"
#include "tui/text.h"
#include "ui/messages.h"
#include "ui/model.h"
#include "ui/theme.h"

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

}  // namespace

KIV_BENCH_MAIN();
