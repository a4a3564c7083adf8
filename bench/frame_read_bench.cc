// Reading one 64 MiB message of each shape a hostile peer might send: nlohmann's own parser (the
// reader the server used before) against the bounded reader with the server's message bounds,
// in one run. Each row reports the time and the peak resident memory beyond the text itself
// (peak_extra_mib, and as a multiple of the message's size); a refused shape is one the reader
// turns away before building a tree. Goals: every shape within 1 s and 4 times its size, or
// refused within 0.1 s.
#include <malloc.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_main.h"
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace KIV_BENCH_ID {

constexpr size_t kFrame = 64u << 20;
constexpr size_t kMaxValues = 1u << 20;  // the server's default bound

const char* const kShapes[] = {"dense numbers", "dense objects", "dense short strings", "one long string",
                               "deep but legal nesting"};

std::string Frame(int shape) {
  std::string s = R"({"jsonrpc":"2.0","id":1,"method":"session.list","params":{"x":)";
  const size_t room = kFrame - s.size() - 8;
  s.reserve(kFrame);
  if (shape == 3) {
    s += '"';
    s.append(room, 'a');
    s += '"';
  } else if (shape == 4) {
    const std::string block = std::string(500, '[') + "0" + std::string(500, ']');
    s += '[';
    s += block;
    while (s.size() + block.size() + 1 < room) (s += ',') += block;
    s += ']';
  } else {
    const std::string item = shape == 0 ? "0" : shape == 1 ? "{}" : "\"abcdefgh\"";
    s += '[';
    s += item;
    while (s.size() + item.size() + 1 < room) (s += ',') += item;
    s += ']';
  }
  return s + "}}";
}

long StatusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return 0;
}

void Read(benchmark::State& state, bool bounded) {
  const int shape = static_cast<int>(state.range(0));
  const std::string text = Frame(shape);
  state.SetLabel(kShapes[shape]);
  double seconds = 0, extra = 0;
  bool refused = false;
  for (auto _ : state) {
    // What earlier rows freed goes back first, so that the peak is this row's own.
    malloc_trim(0);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long base = StatusKB("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    if (bounded) {
      auto v = kiv::json::Parse(text, kiv::json::Limits{kFrame, kiv::json::kMaxDepth, kMaxValues});
      refused = !v;
      benchmark::DoNotOptimize(v);
    } else {
      auto v = kiv::json::Value::parse(text);
      benchmark::DoNotOptimize(v);
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    extra = static_cast<double>(StatusKB("VmHWM:") - base) * 1024;
  }
  state.counters["seconds"] = seconds;
  state.counters["peak_extra_mib"] = extra / (1 << 20);
  state.counters["peak_over_size"] = (extra + static_cast<double>(text.size())) / static_cast<double>(text.size());
  state.counters["refused"] = refused ? 1 : 0;
}

void BM_Before_NlohmannParse(benchmark::State& state) { Read(state, false); }
void BM_After_BoundedReader(benchmark::State& state) { Read(state, true); }
BENCHMARK(BM_Before_NlohmannParse)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_After_BoundedReader)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace KIV_BENCH_ID

KIV_BENCH_MAIN();
