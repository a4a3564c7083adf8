// Throughput of the Anthropic Messages client folding a server-sent event stream from a loopback
// stand-in provider: about 10 MB of stream per iteration, reported as bytes per second.
#include "bench_main.h"

#include <string>

#include "llm/anthropic.h"
#include "sse_bench_util.h"

namespace KIV_BENCH_ID {

std::string Event(const char* type, const std::string& data) {
  return std::string("event: ") + type + "\ndata: " + data + "\n\n";
}

// One text delta the way the API sends it.
std::string TextDelta(size_t i, size_t delta_bytes) {
  return Event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                                          kiv::bench::DeltaText(i, delta_bytes) + R"("}})");
}

void BM_AnthropicStream(benchmark::State& state) {
  const size_t delta_bytes = static_cast<size_t>(state.range(0));
  std::string head =
      Event("message_start",
            R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant",)"
            R"("model":"bench-model","content":[],"stop_reason":null,"usage":{"input_tokens":10,"output_tokens":1}}})") +
      Event("content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  std::string tail = Event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
                     Event("message_delta",
                           R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":20}})") +
                     Event("message_stop", R"({"type":"message_stop"})");
  auto script = kiv::bench::SseStream(
      std::move(head), [&](size_t i) { return TextDelta(i, delta_bytes); }, delta_bytes, tail);
  kiv::bench::RunStreamBench<kiv::llm::Anthropic>(state, script);
}
// Text deltas of a few tokens, and of larger pieces.
BENCHMARK(BM_AnthropicStream)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KIV_BENCH_MAIN();
