// Peak memory of the model clients on oversized answers: a server-sent line of 50 MB through each
// client, a whole (non-streamed) answer of 60, 200 and 300 MB through the OpenAI-compatible
// client, and streams of 100 and 1000 MiB of text in 64 KiB deltas through each client, which the
// clients refuse once the answer passes their bound (refused = 1). Each case runs the stand-in
// provider and the client in two processes of their own, so the client's peak resident size
// (reported as peak_MB) counts only what the client held; idle_MB is the same client process
// after a tiny answer, for comparison.
#include "bench_main.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "llm/anthropic.h"
#include "llm/openai.h"
#include "testing/http_stub.h"

namespace KIV_BENCH_ID {

using kiv::testing::StubChunk;
using kiv::testing::StubResponse;

constexpr size_t kMB = 1000 * 1000;

std::string Event(const char* type, const std::string& data) {
  return std::string("event: ") + type + "\ndata: " + data + "\n\n";
}

StubResponse AnthropicLine(size_t text_bytes) {
  std::string head =
      Event("message_start",
            R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant",)"
            R"("model":"bench","content":[],"stop_reason":null,"usage":{"input_tokens":1,"output_tokens":1}}})") +
      Event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  std::string line = Event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                                                      std::string(text_bytes, 'a') + R"("}})");
  std::string tail = Event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
                     Event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})") +
                     Event("message_stop", R"({"type":"message_stop"})");
  return StubResponse::Raw({{head, {}}, {line, {}}, {tail, {}}});
}

StubResponse OpenAILine(size_t text_bytes) {
  return StubResponse::Raw({{R"(data: {"choices":[{"delta":{"content":")" + std::string(text_bytes, 'a') + "\"}}]}\n\n", {}},
                            {"data: [DONE]\n\n", {}}});
}

// A stream of mib MiB of text in 64 KiB deltas, sent from one piece so the stand-in holds little.
StubResponse AnthropicStream(size_t mib) {
  StubResponse r = AnthropicLine(1);
  r.chunks[1] = StubChunk{Event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                                                          std::string(64 << 10, 'a') + R"("}})"),
                          {}, mib * 16};
  return r;
}

StubResponse OpenAIStream(size_t mib) {
  StubResponse r = OpenAILine(1);
  r.chunks[0] = StubChunk{R"(data: {"choices":[{"delta":{"content":")" + std::string(64 << 10, 'a') + "\"}}]}\n\n", {},
                          mib * 16};
  return r;
}

StubResponse OpenAIWhole(size_t text_bytes) {
  return StubResponse::Json(R"({"model":"bench","choices":[{"message":{"content":")" + std::string(text_bytes, 'a') +
                            R"("},"finish_reason":"stop"}]})");
}

kiv::llm::ChatRequest Request(bool tools) {
  kiv::llm::ChatRequest req;
  req.model = "bench";
  req.messages = {kiv::llm::Message{.role = "user", .content = "go"}};
  if (tools) req.tools = {kiv::llm::Tool{"t", "a tool", R"({"type":"object"})"}};
  return req;
}

struct Peak {
  double peak_mb = 0;
  bool ok = false;
  bool refused = false;  // the answer was over the client's bound
};

constexpr int kRefusedExit = 4;

// Serves make_response() from one child process and runs call(url) in another; the peak resident
// size of the second.
Peak Measure(const std::function<StubResponse()>& make_response, const std::function<int(const std::string&)>& call) {
  int ports[2];
  if (pipe(ports) != 0) return {};
  pid_t server = fork();
  if (server == 0) {
    close(ports[0]);
    kiv::testing::HttpStub stub;
    stub.Enqueue(make_response());
    int port = stub.port();
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    for (;;) pause();
  }
  close(ports[1]);
  int port = 0;
  if (read(ports[0], &port, sizeof port) != sizeof port) {
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    return {};
  }
  close(ports[0]);
  pid_t client = fork();
  if (client == 0) _exit(call("http://127.0.0.1:" + std::to_string(port)));
  int status = 0;
  struct rusage ru {};
  wait4(client, &status, 0, &ru);
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return Peak{static_cast<double>(ru.ru_maxrss) / 1024.0, code == 0, code == kRefusedExit};
}

template <typename Client>
std::function<int(const std::string&)> Caller(bool tools) {
  return [tools](const std::string& url) {
    Client c;
    c.base_url = url;
    auto out = c.Chat(kiv::Context::Background(), Request(tools), nullptr, nullptr);
    if (out.ok()) return 0;
    std::fprintf(stderr, "  call failed: %.200s\n", out.error->message().c_str());
    return out.error->message().find("a turn keeps") != std::string::npos ? kRefusedExit : 3;
  };
}

void Report(benchmark::State& state, const std::function<StubResponse()>& make,
            const std::function<int(const std::string&)>& call, const std::function<StubResponse()>& tiny) {
  Peak p, idle;
  for (auto _ : state) {
    p = Measure(make, call);
    idle = Measure(tiny, call);
  }
  state.counters["peak_MB"] = p.peak_mb;
  state.counters["idle_MB"] = idle.peak_mb;
  state.counters["succeeded"] = p.ok ? 1 : 0;
  state.counters["refused"] = p.refused ? 1 : 0;
}

void BM_AnthropicLine50MB(benchmark::State& state) {
  Report(state, [] { return AnthropicLine(50 * kMB); }, Caller<kiv::llm::Anthropic>(false),
         [] { return AnthropicLine(10); });
}
void BM_OpenAILine50MB(benchmark::State& state) {
  Report(state, [] { return OpenAILine(50 * kMB); }, Caller<kiv::llm::OpenAI>(false), [] { return OpenAILine(10); });
}
void BM_OpenAIWholeAnswer(benchmark::State& state) {
  const size_t mb = static_cast<size_t>(state.range(0));
  Report(state, [mb] { return OpenAIWhole(mb * kMB); }, Caller<kiv::llm::OpenAI>(true), [] { return OpenAIWhole(10); });
}
void BM_AnthropicStreamMiB(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  Report(state, [mib] { return AnthropicStream(mib); }, Caller<kiv::llm::Anthropic>(false),
         [] { return AnthropicLine(10); });
}
void BM_OpenAIStreamMiB(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  Report(state, [mib] { return OpenAIStream(mib); }, Caller<kiv::llm::OpenAI>(false), [] { return OpenAILine(10); });
}

BENCHMARK(BM_AnthropicLine50MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenAILine50MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenAIWholeAnswer)->Arg(60)->Arg(200)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnthropicStreamMiB)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenAIStreamMiB)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KIV_BENCH_MAIN();
