// The marker paths that run on every tool answer and every tool call: the head-and-tail digest
// (TruncateHeadTail, as the toolcall.output request and the pipeline call it) and the check of a
// call's arguments for a quoted marker (FindElidedArgument), both on 1 MiB inputs.
#include "bench_main.h"

#include <string>

#include "db/transcript/digests.h"
#include "db/transcript/markers.h"

namespace KIV_BENCH_ID {

constexpr size_t kMiB = 1 << 20;

std::string MixedText(size_t n) {
  std::string s;
  s.reserve(n + 4);
  while (s.size() < n) s += (s.size() % 97 == 0) ? "€" : "line of tool output\n";
  s.resize(n);
  return s;
}

void BM_TruncateHeadTail_8KiB(benchmark::State& state) {
  const std::string in = MixedText(kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(kiv::db::TruncateHeadTail(in, 8192, "; full output: tool_output id=7"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_TruncateHeadTail_8KiB);

void BM_TruncateHeadTail_64KiB(benchmark::State& state) {
  const std::string in = MixedText(kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(kiv::db::TruncateHeadTail(in, 65536, ""));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_TruncateHeadTail_64KiB);

// A write_file call whose 1 MiB content holds no marker: the whole value is scanned.
void BM_FindElidedArgument_Clean(benchmark::State& state) {
  std::string content = MixedText(kMiB);
  for (auto& c : content) {
    if (c == '\n') c = ' ';
  }
  const std::string args = R"({"content":")" + content + R"(","path":"a.txt"})";
  for (auto _ : state) benchmark::DoNotOptimize(kiv::db::FindElidedArgument("write_file", args));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(args.size()));
}
BENCHMARK(BM_FindElidedArgument_Clean);

// The same with a digest marker near the end and many near-miss openings on the way.
void BM_FindElidedArgument_NearMisses(benchmark::State& state) {
  std::string content;
  while (content.size() < kMiB) content += "[elided: x] [truncated: y] ";
  content += "[truncated: 9 bytes total; full output: tool_output id=3]";
  const std::string args = R"({"content":")" + content + R"(","path":"a.txt"})";
  for (auto _ : state) benchmark::DoNotOptimize(kiv::db::FindElidedArgument("write_file", args));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(args.size()));
}
BENCHMARK(BM_FindElidedArgument_NearMisses);

}  // namespace

KIV_BENCH_MAIN();
