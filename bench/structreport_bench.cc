// The structure report of a generated Go tree: 2,000 files of 500 lines each (a million lines),
// in 40 directories, with doc comments, long and short functions and trailing comments. Reports
// the time of one whole Measure and the process's peak resident memory.
#include <sys/resource.h>

#include "bench_main.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "structreport/goparse.h"
#include "structreport/structreport.h"

namespace KIV_BENCH_ID {

constexpr int kFiles = 2000;
constexpr int kLinesPerFile = 500;

// One Go file of exactly kLinesPerFile lines.
std::string goFile(int n) {
  std::string s = "package p" + std::to_string(n % 40) + "\n\nimport \"fmt\"\n\n";
  int lines = 4;
  int f = 0;
  while (lines + 30 <= kLinesPerFile) {
    // A doc comment of 8 lines on every third function, of 2 lines otherwise.
    int doc = f % 3 == 0 ? 8 : 2;
    for (int i = 0; i < doc; ++i) s += "// F" + std::to_string(f) + " does its part of the work, line " + std::to_string(i) + ".\n";
    // Every fifth function is long.
    int body = f % 5 == 0 ? 90 : 15;
    if (lines + doc + body + 3 > kLinesPerFile) body = kLinesPerFile - lines - doc - 3;
    s += "func F" + std::to_string(f) + "(a, b int) (int, error) {\n";
    for (int i = 0; i < body; ++i) {
      if (i % 4 == 0) {
        s += "\tif a > " + std::to_string(i) + " { // keep it bounded\n\t\treturn a, fmt.Errorf(\"x %d\", b)\n\t}\n";
        i += 2;
      } else {
        s += "\ta = a*" + std::to_string(i) + " + b - len(\"<&>\")\n";
      }
    }
    s += "\treturn a + b, nil\n}\n\n";
    ++f;
    lines = static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
  while (lines < kLinesPerFile) {
    s += "// filler\n";
    ++lines;
  }
  return s;
}

const std::string& tree() {
  static const std::string root = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "kiv-structreport-bench").string();
    std::filesystem::remove_all(dir);
    for (int i = 0; i < kFiles; ++i) {
      std::filesystem::path p = std::filesystem::path(dir) / ("pkg" + std::to_string(i % 40)) /
                                ("file" + std::to_string(i) + (i % 4 == 0 ? "_test.go" : ".go"));
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p) << goFile(i);
    }
    std::filesystem::create_directories(std::filesystem::path(dir) / "docs");
    std::ofstream(std::filesystem::path(dir) / "docs/index.md") << "# Index\n";
    std::ofstream(std::filesystem::path(dir) / "AGENTS.md") << "Agents\n";
    return dir;
  }();
  return root;
}

double peakRSSMiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_MeasureMillionLines(benchmark::State& state) {
  const std::string& root = tree();
  int64_t lines = 0;
  for (auto _ : state) {
    auto r = kiv::structreport::Measure(root);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    lines = r->total.source_lines + r->total.test_lines;
    benchmark::DoNotOptimize(r);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_MeasureMillionLines)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseGoFile(benchmark::State& state) {
  const std::string src = goFile(1);
  for (auto _ : state) {
    auto r = kiv::structreport::ParseGo(src);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_ParseGoFile)->Unit(benchmark::kMicrosecond);

}  // namespace

KIV_BENCH_MAIN();
