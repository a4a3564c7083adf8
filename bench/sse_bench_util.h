// The loopback stream benchmark shared by the model clients: builds a provider's server-sent
// stream of about 10 MB of text deltas and times one client folding it, in bytes per second.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "llm/llm.h"
#include "testing/http_stub.h"

namespace kiv::bench {

inline constexpr size_t kStreamBytes = 10 * 1000 * 1000;

// A text delta's content: delta_bytes of one letter, a different letter for each i.
inline std::string DeltaText(size_t i, size_t delta_bytes) {
  return std::string(delta_bytes, 'a' + static_cast<char>(i % 26));
}

// A stream's script and how much text its deltas carry.
struct SseScript {
  std::vector<kiv::testing::StubChunk> pieces;
  size_t content_bytes = 0;
  size_t stream_bytes = 0;
};

// head, then text deltas (event(i) carrying delta_bytes of text each) until the stream reaches
// kStreamBytes, then tail; grouped into pieces of about 16 KiB as a server's socket writes would be.
inline SseScript SseStream(std::string head, const std::function<std::string(size_t i)>& event, size_t delta_bytes,
                           const std::string& tail) {
  SseScript s;
  std::string piece = std::move(head);
  size_t total = piece.size();
  for (size_t i = 0; total < kStreamBytes; ++i) {
    std::string e = event(i);
    total += e.size();
    s.content_bytes += delta_bytes;
    piece += e;
    if (piece.size() >= 16 * 1024) {
      s.pieces.push_back({std::move(piece), std::chrono::milliseconds(0)});
      piece.clear();
    }
  }
  piece += tail;
  s.pieces.push_back({std::move(piece), std::chrono::milliseconds(0)});
  for (const auto& p : s.pieces) s.stream_bytes += p.data.size();
  return s;
}

// Times client's Chat reading script from a loopback stand-in, one whole stream per iteration.
template <typename Client>
inline void RunStreamBench(benchmark::State& state, const SseScript& script) {
  kiv::testing::HttpStub stub;
  Client client;
  client.base_url = stub.url();
  kiv::llm::ChatRequest req;
  req.model = "bench-model";
  req.messages = {kiv::llm::Message{.role = "user", .content = "stream please"}};
  for (auto _ : state) {
    state.PauseTiming();  // copying the script is the stand-in's work, not the client's
    stub.Enqueue(kiv::testing::StubResponse::Raw(script.pieces));
    state.ResumeTiming();
    size_t seen = 0;
    auto out = client.Chat(kiv::Context::Background(), req, [&](std::string_view t) { seen += t.size(); }, nullptr);
    if (!out.ok() || seen != script.content_bytes) {
      state.SkipWithError(out.ok() ? "short stream" : out.error->message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.result->content.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.stream_bytes));
  state.counters["stream_MB"] = static_cast<double>(script.stream_bytes) / 1e6;
}

}  // namespace kiv::bench
