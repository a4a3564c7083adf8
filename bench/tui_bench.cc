// Terminal text at the transcript's scale: display width, word wrap at 120 columns and markdown
// rendering of 1 MB of model replies.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tui/markdown.h"
#include "tui/text.h"
#include "ui/theme.h"

namespace {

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

}  // namespace

BENCHMARK_MAIN();
