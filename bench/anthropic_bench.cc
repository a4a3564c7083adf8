// Throughput of the Anthropic Messages client folding a server-sent event stream from a loopback
// stand-in provider: about 10 MB of stream per iteration, reported as bytes per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "llm/anthropic.h"
#include "testing/http_stub.h"

namespace {

constexpr size_t kStreamBytes = 10 * 1000 * 1000;

std::string Event(const char* type, const std::string& data) {
  return std::string("event: ") + type + "\ndata: " + data + "\n\n";
}

// One text delta the way the API sends it.
std::string TextDelta(size_t i, size_t delta_bytes) {
  std::string text(delta_bytes, 'a' + static_cast<char>(i % 26));
  return Event("content_block_delta",
               R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + R"("}})");
}

// The stream, grouped into pieces of about 16 KiB as a server's socket writes would be.
std::vector<kiv::testing::StubChunk> Stream(size_t delta_bytes, size_t* content_bytes) {
  std::vector<kiv::testing::StubChunk> pieces;
  std::string piece =
      Event("message_start",
            R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant",)"
            R"("model":"bench-model","content":[],"stop_reason":null,"usage":{"input_tokens":10,"output_tokens":1}}})") +
      Event("content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  size_t total = piece.size();
  *content_bytes = 0;
  for (size_t i = 0; total < kStreamBytes; ++i) {
    std::string e = TextDelta(i, delta_bytes);
    total += e.size();
    *content_bytes += delta_bytes;
    piece += e;
    if (piece.size() >= 16 * 1024) {
      pieces.push_back({std::move(piece), std::chrono::milliseconds(0)});
      piece.clear();
    }
  }
  piece += Event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
           Event("message_delta",
                 R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":20}})") +
           Event("message_stop", R"({"type":"message_stop"})");
  pieces.push_back({std::move(piece), std::chrono::milliseconds(0)});
  return pieces;
}

void BM_AnthropicStream(benchmark::State& state) {
  const size_t delta_bytes = static_cast<size_t>(state.range(0));
  size_t content_bytes = 0;
  auto pieces = Stream(delta_bytes, &content_bytes);
  size_t stream_bytes = 0;
  for (const auto& p : pieces) stream_bytes += p.data.size();

  kiv::testing::HttpStub stub;
  kiv::llm::Anthropic client;
  client.base_url = stub.url();
  kiv::llm::ChatRequest req;
  req.model = "bench-model";
  req.messages = {kiv::llm::Message{.role = "user", .content = "stream please"}};
  for (auto _ : state) {
    state.PauseTiming();  // copying the script is the stand-in's work, not the client's
    stub.Enqueue(kiv::testing::StubResponse::Raw(pieces));
    state.ResumeTiming();
    size_t seen = 0;
    auto out = client.Chat(kiv::Context::Background(), req, [&](std::string_view t) { seen += t.size(); }, nullptr);
    if (!out.ok() || seen != content_bytes) {
      state.SkipWithError(out.ok() ? "short stream" : out.error->message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.result->content.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream_bytes));
  state.counters["stream_MB"] = static_cast<double>(stream_bytes) / 1e6;
}
// Text deltas of a few tokens, and of larger pieces.
BENCHMARK(BM_AnthropicStream)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
