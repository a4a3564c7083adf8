// The health setup's survey and sample over a generated repository of 20,000 files (Go, Markdown,
// YAML and a few others in 100 top-level directories) and 10,000 commits, built once with git
// fast-import. Reports the time of one whole Survey and one whole Sample, and the process's peak
// resident memory.
#include <sys/resource.h>

#include "bench_main.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/process.h"
#include "healthsetup/healthsetup.h"

namespace KIV_BENCH_ID {

// Builds a synthetic git repository once per process and times the survey and the sampling on it,
// together and apart. Paths and contents are pure functions of a file index and a version, and the
// choice of changed files comes from a fixed seed, so every run measures the same history. The
// first benchmark to ask for the repository pays for its generation outside the timed loop. Each
// benchmark ends by reporting the process's peak memory.
constexpr int kFiles = 20000;
constexpr int kCommits = 10000;
constexpr int kAreas = 100;

// For example, 12345 gives area045/sub3/file12345.go: 12345 % 100 is 45, 123 % 10 is 3, and 12345
// % 8 is 1. An index maps to one path for good, so writing it again in a later commit changes that
// file instead of adding one.
std::string pathOf(int i) {
  static const char* exts[] = {".go", ".go", ".go", ".md", ".yaml", ".json", ".sh", ".txt"};
  return fmt::format("area{:03}/sub{}/file{:05}{}", i % kAreas, (i / kAreas) % 10, i, exts[i % 8]);
}

// The cases follow the extension table in pathOf, both keyed by i % 8, so an entry moved there
// must move here too. The version is the commit number.
std::string contentOf(int i, int version) {
  switch (i % 8) {
    case 0:
    case 1:
    case 2: {
      std::string s = fmt::format("package p{}\n\n", i % kAreas);
      for (int f = 0; f < 6; ++f) {
        s += fmt::format("// F{0}x{1} does part {2} of the work.\nfunc F{0}x{1}(a int) int {{\n", f, i, version);
        for (int l = 0; l < 8; ++l) s += fmt::format("\ta = a*{} + 1\n", l + version);
        s += "\treturn a\n}\n\n";
      }
      return s;
    }
    case 3: {
      std::string s;
      for (int h = 0; h < 5; ++h) s += fmt::format("# Section {} of {}\n\nText of version {}.\n\n", h, i, version);
      return s;
    }
    case 4:
      return fmt::format("server:\n  listen: :{}\n  name: s{}\nlimits:\n  max_rows: {}\n", 8000 + i % 100, i, version);
    case 5:
      // Version 0 is divisible by 7, so every JSON file starts out holding a query; a later change
      // keeps one only in commits whose number is a multiple of 7.
      return version % 7 == 0 ? fmt::format("{{\"q\": \"select a from t{} where b = 1\"}}\n", i)
                              : fmt::format("{{\"v\": {}}}\n", version);
    default:
      return fmt::format("echo {} {}\n", i, version);
  }
}

// fast-import reads exactly as many bytes as the data line announces, so the size must be that of
// the text without the newline added after it.
void appendFile(std::ofstream& stream, const std::string& path, const std::string& text) {
  stream << fmt::format("M 100644 inline {}\ndata {}\n", path, text.size()) << text << "\n";
}

// The repository, generated on first use.
const std::string& repo() {
  static const std::string root = [] {
    const std::string dir = (std::filesystem::temp_directory_path() / "kiv-healthsetup-bench").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The import stream goes to a file, so the process's peak memory stays the survey's own.
    const std::string stream_path = dir + ".stream";
    std::ofstream stream(stream_path, std::ios::binary | std::ios::trunc);
    uint64_t seed = 42;
    const auto next = [&seed] {
      // Unsigned arithmetic wraps, which the generator relies on. The shift leaves 31 bits, so the
      // result is never negative and fits an int.
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<int>((seed >> 33) % 1000003);
    };
    for (int c = 0; c < kCommits; ++c) {
      // No parent is named, so fast-import puts each commit on top of the branch's current tip.
      // The message is the two bytes "c" and newline, and commits are one second apart.
      stream << fmt::format("commit refs/heads/main\ncommitter T <t@example.invalid> {} +0000\ndata 2\nc\n",
                            1700000000 + c);
      if (c == 0) {
        for (int i = 0; i < kFiles; ++i) appendFile(stream, pathOf(i), contentOf(i, 0));
        continue;
      }
      // Changes land mostly in a few areas: half the commits touch the first ten.
      for (int k = 0; k < 3; ++k) {
        int i = next() % kFiles;
        // Keeps the hundreds and cuts the area to 0 to 9: 12345 becomes 12300 + 5 = 12305, in
        // area005. The result is never larger than the index drawn, so it stays below kFiles.
        if (c % 2 == 0) i = (i / kAreas) * kAreas + i % 10;
        appendFile(stream, pathOf(i), contentOf(i, c));
      }
    }
    // Closing flushes the buffered tail; the shell command below would otherwise read a truncated
    // stream.
    stream.close();
    // The branch given to init matches the ref in the stream. fast-import writes objects and refs
    // only, so the checkout is what puts files in the working tree.
    const std::string script = fmt::format(
        "git init -q -b main '{0}' && git -C '{0}' fast-import --quiet < '{1}' && git -C '{0}' checkout -q -f main",
        dir, stream_path);
    kiv::process::RunOptions opts;
    opts.on_output = [](kiv::process::Stream, std::string_view) {};
    auto r = kiv::process::Run(kiv::Context::Background(), {.program = "/bin/sh", .args = {"-c", script}}, opts);
    std::filesystem::remove(stream_path);
    if (!r || !r->status.Success()) {
      fmt::print(stderr, "generating the repository failed\n");
      std::abort();
    }
    return dir;
  }();
  return root;
}

// Linux gives ru_maxrss in KiB, so 204800 shows as 200. It is a high-water mark for the whole
// process and never falls: a later benchmark's figure includes the peaks of those before it.
void reportPeak(benchmark::State& state) {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Survey(benchmark::State& state) {
  const std::string& root = repo();
  for (auto _ : state) {
    auto r = kiv::healthsetup::Survey(kiv::Context::Background(), root);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
    state.counters["files"] = static_cast<double>(r->files);
    state.counters["paths_touched"] = static_cast<double>(r->file_touches.size());
  }
  reportPeak(state);
}
BENCHMARK(BM_Survey)->Unit(benchmark::kMillisecond)->Iterations(3);

// Sample with a fresh survey each time, as `health-setup sample -checkout .` runs it.
void BM_SurveyAndSample(benchmark::State& state) {
  const std::string& root = repo();
  for (auto _ : state) {
    auto r = kiv::healthsetup::Survey(kiv::Context::Background(), root);
    if (!r) state.SkipWithError(r.error().message().c_str());
    auto got = kiv::healthsetup::Sample(root, *r, {});
    benchmark::DoNotOptimize(got);
    state.counters["candidates"] = static_cast<double>(got.size());
  }
  reportPeak(state);
}
BENCHMARK(BM_SurveyAndSample)->Unit(benchmark::kMillisecond)->Iterations(3);

// Sample alone, from a survey read before.
void BM_Sample(benchmark::State& state) {
  const std::string& root = repo();
  // Surveyed once outside the loop; the iterations all sample from this one result.
  auto r = kiv::healthsetup::Survey(kiv::Context::Background(), root);
  if (!r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto got = kiv::healthsetup::Sample(root, *r, {});
    benchmark::DoNotOptimize(got);
  }
  reportPeak(state);
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

KIV_BENCH_MAIN();
