// Streaming a large command output through the shell tool, against the same pipeline writing to
// /dev/null (and through one more pipe hop), and the memory the tool host holds while doing it
// (bounded by the output cap, not by what the command prints).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

#include "base/context.h"
#include "base/process.h"
#include "toolhost/toolhost.h"

namespace {

constexpr int64_t kBytes = 100ll << 20;  // head -c 100M

double MaxRSSMiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_PlainPipe(benchmark::State& state) {
  kiv::process::Spec spec{.program = "sh", .args = {"-c", "yes | head -c 100M > /dev/null"}};
  for (auto _ : state) {
    auto r = kiv::process::Run(kiv::Context::Background(), spec);
    if (!r || !r->status.Success()) state.SkipWithError("the plain pipe failed");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_PlainPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with one more pipe hop into a reader that only copies: the floor for any consumer.
void BM_PipeThroughCat(benchmark::State& state) {
  kiv::process::Spec spec{.program = "sh", .args = {"-c", "yes | head -c 100M | cat > /dev/null"}};
  for (auto _ : state) {
    auto r = kiv::process::Run(kiv::Context::Background(), spec);
    if (!r || !r->status.Success()) state.SkipWithError("the pipe failed");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_PipeThroughCat)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShellToolStream(benchmark::State& state) {
  kiv::toolhost::Executor ex;
  double rss_before = MaxRSSMiB();
  int64_t streamed = 0, lines = 0;
  size_t output = 0;
  for (auto _ : state) {
    auto r = ex.Run(kiv::Context::Background(), "/", "shell", R"({"cmd":"yes | head -c 100M"})",
                    [&](std::string_view, std::string_view text) {
                      streamed += static_cast<int64_t>(text.size());
                      ++lines;
                    });
    if (!r || r->ExitCode != 0) {
      state.SkipWithError("the shell tool failed");
      break;
    }
    output = r->Output.size();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  state.counters["result_MiB"] = static_cast<double>(output) / (1 << 20);
  state.counters["streamed_MiB_per_call"] =
      static_cast<double>(streamed) / static_cast<double>(state.iterations()) / (1 << 20);
  state.counters["maxrss_MiB"] = MaxRSSMiB();
  state.counters["maxrss_growth_MiB"] = MaxRSSMiB() - rss_before;
}
BENCHMARK(BM_ShellToolStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
