// Stored output fetched by a client over one TLS WebSocket on loopback. toolcall.output of a
// stored 1 MiB tool output: the whole output (max 1 MiB), a 4 MiB output cut to 1 MiB with head
// and tail kept, and the default 64 KiB cut; api.log of a session with 1,000 entries of about
// 4 KB (the call behind `kiv-agent raw-log`, without the process around it). Bytes/s counts the
// text answered over the wall time.
#include "bench_main.h"

#include <memory>
#include <string>

#include "agent/service.h"
#include "bench_store.h"
#include "wire_rig.h"
#include "db/transcript/apilog.h"
#include "db/transcript/messages.h"
#include "db/transcript/toolcalls.h"
#include "netcfg/cert.h"
#include "rpc/transport/client.h"
#include "rpc/admin/dispatch_settings.h"
#include "rpc/server.h"

namespace KIV_BENCH_ID {

using namespace kiv;

const std::string kToken(64, 'o');
constexpr int64_t kMiB = 1 << 20;

// Text of n bytes in lines, as a build or test log is.
std::string logText(int64_t n) {
  // Whole lines are appended until n is reached, then the last one is cut. For n = 100, the first
  // three lines are 41 bytes each, so 123 bytes shrink to 100 and the third line keeps 18.
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t line = 0; static_cast<int64_t>(out.size()) < n; ++line) {
    out += "step " + std::to_string(line) + ": compiling src/module_" + std::to_string(line % 97) + ".cc ... ok\n";
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

// Members are destroyed in reverse order, so net goes before the store whose database it was
// started on; keep store declared first.
struct Rig {
  bench::SessionBenchStore store{"stored-output"};
  bench::LoopbackServer net;
  int64_t session = 0, call_1mib = 0, call_4mib = 0, logged = 0;
  bool ok = false;

  // Needs session to be set already. A tool call hangs off a message, so an assistant message is
  // added first, and its ID also keeps the call names distinct. Returns the tool call's row ID, or
  // 0 when any step fails.
  int64_t callWith(const std::string& text) {
    const Context ctx = Context::Background();
    db::NewMessage m;
    m.SessionID = session;
    m.Role = "assistant";
    auto a = db::AddMessage(*store.db, ctx, m);
    if (!a) return 0;
    auto row = db::CreateToolCall(*store.db, ctx, session, a->ID, "call_" + std::to_string(a->ID), "shell", "{}", {});
    if (!row || !db::SetToolOutput(*store.db, ctx, row->ID, text)) return 0;
    return row->ID;
  }

  // Each failed step returns early and leaves ok false, which is the only sign of failure the
  // benchmarks check.
  Rig() {
    if (!store.db) return;
    session = store.NewSession();
    if (session == 0) return;
    call_1mib = callWith(logText(kMiB));
    call_4mib = callWith(logText(4 * kMiB));
    if (call_1mib == 0 || call_4mib == 0) return;
    const Context ctx = Context::Background();
    // The log gets a session of its own, apart from the one holding the tool outputs.
    logged = store.NewSession();
    const std::string payload = logText(4000);
    // Even i are requests and odd i responses. Every tenth entry (i = 9, 19, ...) is a pinned
    // response, which gives 500 requests, 400 plain responses and 100 pinned ones.
    for (int i = 0; i < 1000; ++i) {
      auto r = i % 10 == 9 ? db::AppendAPILogPinned(*store.db, ctx, logged, "response", payload)
                           : db::AppendAPILog(*store.db, ctx, logged, i % 2 ? "response" : "request", payload);
      if (!r) return;
    }
    ok = net.Start(*store.db, kToken);
  }
};

// Built on first use and shared by all the benchmarks, so filling the store stays outside the
// timed loops. A failed setup is kept too, and every benchmark then skips.
Rig& TheRig() {
  static Rig rig;
  return rig;
}

void run(benchmark::State& state, bool big, int64_t max) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("rig did not start");
    return;
  }
  const json::Value params = rpc::ToolCallOutputParams{rig.session, big ? rig.call_4mib : rig.call_1mib, max}.ToJSON();
  int64_t bytes = 0;
  for (auto _ : state) {
    json::Value out;
    if (auto st = rig.net.client->Call(Context::Background(), "toolcall.output", params, &out); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    // Counts the decoded text, not the JSON around it; an answer without "output" adds 0.
    bytes += static_cast<int64_t>(out.value("output", std::string()).size());
  }
  state.SetBytesProcessed(bytes);
  state.counters["answer_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_APILog1000Entries(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("rig did not start");
    return;
  }
  const json::Value params{{"session_id", rig.logged}};
  int64_t bytes = 0;
  for (auto _ : state) {
    json::Value out;
    if (auto st = rig.net.client->Call(Context::Background(), "api.log", params, &out); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    // Must match the number of entries Rig appends; a shorter answer would time less work. A full
    // one adds 1,000 x 4,000 = 4,000,000 payload bytes.
    if (out["entries"].size() != 1000) {
      state.SkipWithError("api.log did not answer 1,000 entries");
      return;
    }
    for (const auto& e : out["entries"]) bytes += static_cast<int64_t>(e.value("payload", std::string()).size());
  }
  state.SetBytesProcessed(bytes);
}

void BM_ToolCallOutput1MiBWhole(benchmark::State& state) { run(state, false, kMiB); }
void BM_ToolCallOutput4MiBCutTo1MiB(benchmark::State& state) { run(state, true, kMiB); }
// A max of 0 leaves the cut to the server's default.
void BM_ToolCallOutput1MiBDefault64KiB(benchmark::State& state) { run(state, false, 0); }

// Real time, because the calling thread's CPU time would miss its wait for the answer.
BENCHMARK(BM_ToolCallOutput1MiBWhole)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolCallOutput4MiBCutTo1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolCallOutput1MiBDefault64KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_APILog1000Entries)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KIV_BENCH_MAIN();
