// Masking a key in text the size of a large API-log body: plain text, a JSON body full of
// escapes, and hostile text that keeps decoding into more escapes.
#include <string>

#include "base/secret.h"
#include "bench_main.h"

namespace KIV_BENCH_ID {

constexpr size_t kSize = 1 << 20;
constexpr const char* kKey = "sk-proj-Ab12Cd34";

std::string repeat(const std::string& piece) {
  std::string out;
  while (out.size() < kSize) out += piece;
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(kiv::MaskSecret(text, kKey));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_MaskPlainText(benchmark::State& state) {
  static const std::string text = repeat("a line of output with no key in it at all, and sk-proj-Ab12Cd34 once\n");
  run(state, text);
}
BENCHMARK(BM_MaskPlainText);

void BM_MaskEscapedJSON(benchmark::State& state) {
  static const std::string text =
      repeat(R"(    \"content\": \"line\\n with \\\"quotes\\\" and sk-proj-Ab12Cd34 \\u00e9\"\n)");
  run(state, text);
}
BENCHMARK(BM_MaskEscapedJSON);

void BM_MaskEndlessEscapes(benchmark::State& state) {
  static const std::string text = "\\" + repeat("u005c");
  run(state, text);
}
BENCHMARK(BM_MaskEndlessEscapes);

void BM_MaskBackslashes(benchmark::State& state) {
  static const std::string text = repeat("\\");
  run(state, text);
}
BENCHMARK(BM_MaskBackslashes);

}  // namespace KIV_BENCH_ID

KIV_BENCH_MAIN();
