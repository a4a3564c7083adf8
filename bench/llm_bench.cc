// Throughput of the OpenAI-compatible client reading a server-sent event stream from a loopback
// stand-in provider: 10 MB of stream per iteration, reported as bytes per second.
#include "bench_main.h"

#include <string>

#include "llm/openai.h"
#include "sse_bench_util.h"

namespace KIV_BENCH_ID {

// One chunk line the way providers send them: a short text delta inside the usual envelope.
std::string Event(size_t i, size_t delta_bytes) {
  std::string line = R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1767225600,)"
                     R"("model":"bench-model","system_fingerprint":"fp_bench","choices":[{"index":0,"delta":{"content":")";
  line += kiv::bench::DeltaText(i, delta_bytes);
  line += R"("},"finish_reason":null}]})";
  line += "\n\n";
  return line;
}

void BM_OpenAIStream(benchmark::State& state) {
  const size_t delta_bytes = static_cast<size_t>(state.range(0));
  auto script = kiv::bench::SseStream(
      "", [&](size_t i) { return Event(i, delta_bytes); }, delta_bytes,
      R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":20}})"
      "\n\ndata: [DONE]\n\n");
  kiv::bench::RunStreamBench<kiv::llm::OpenAI>(state, script);
}
// Text deltas of a few tokens, and of larger pieces.
BENCHMARK(BM_OpenAIStream)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KIV_BENCH_MAIN();
