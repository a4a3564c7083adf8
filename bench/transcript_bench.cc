// The transcript store's hot paths: appending 10,000 messages, paging a 10,000-message
// transcript by the byte-budget window, and the tool-call repair check that runs before every
// turn on a clean 10,000-message transcript (it must cost next to nothing when there is nothing
// to repair: after its first full scan it reads only the rows added since), and the full scan.
#include "bench_main.h"
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_store.h"
#include "db/core/db.h"
#include "db/transcript/messages.h"
#include "db/transcript/repair.h"

namespace KIV_BENCH_ID {

namespace fs = std::filesystem;
using kiv::Context;
using kiv::db::DB;

constexpr int kMessages = 10000;

struct Store : kiv::bench::SessionBenchStore {
  explicit Store(const std::string& what) : SessionBenchStore("transcript-" + what) {}
};

// A turn-shaped transcript: a user message, an assistant message calling two tools, their two
// answers, and a closing assistant reply; about 1 KiB of tool output per answer.
bool AddTurnShaped(DB& db, int64_t session, int count, benchmark::State& state) {
  const std::string output(1024, 'x');
  for (int i = 0; i < count; ++i) {
    kiv::db::NewMessage m;
    m.SessionID = session;
    const int turn = i / 5;
    switch (i % 5) {
      case 0: m.Role = "user"; m.Content = "please look at file " + std::to_string(turn); break;
      case 1:
        m.Role = "assistant";
        m.ToolCalls = "[{\"id\":\"a" + std::to_string(turn) + "\",\"type\":\"function\",\"function\":{\"name\":"
                      "\"read\",\"arguments\":\"{\\\"path\\\":\\\"x.cc\\\"}\"}},{\"id\":\"b" + std::to_string(turn) +
                      "\",\"type\":\"function\",\"function\":{\"name\":\"grep\",\"arguments\":\"{}\"}}]";
        break;
      case 2: m.Role = "tool"; m.ToolCallID = "a" + std::to_string(turn); m.Content = output; break;
      case 3: m.Role = "tool"; m.ToolCallID = "b" + std::to_string(turn); m.Content = output; break;
      case 4: m.Role = "assistant"; m.Content = "done with " + std::to_string(turn); break;
    }
    if (auto r = kiv::db::AddMessage(db, Context::Background(), m); !r) {
      state.SkipWithError(r.error().message().c_str());
      return false;
    }
  }
  return true;
}

void BM_Append10000Messages(benchmark::State& state) {
  Store store("append");
  if (!store.db) return state.SkipWithError("open");
  for (auto _ : state) {
    int64_t session = store.NewSession();
    if (!AddTurnShaped(*store.db, session, kMessages, state)) return;
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Append10000Messages)->Unit(benchmark::kMillisecond);

// Pages through the whole transcript in windows of the given budget.
void BM_Page10000Messages(benchmark::State& state) {
  Store store("page");
  if (!store.db) return state.SkipWithError("open");
  int64_t session = store.NewSession();
  if (!AddTurnShaped(*store.db, session, kMessages, state)) return;
  const int64_t budget = state.range(0);
  int64_t pages = 0;
  for (auto _ : state) {
    int64_t from = 0;
    for (;;) {
      auto w = kiv::db::SessionMessagesWindow(*store.db, Context::Background(), session, from, budget);
      if (!w) return state.SkipWithError(w.error().message().c_str());
      ++pages;
      if (w->Messages.empty() || !w->Truncated) break;
      from = w->Next;
    }
  }
  state.counters["pages"] = benchmark::Counter(static_cast<double>(pages) / state.iterations());
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Page10000Messages)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// The per-turn check on a clean transcript, with another session's 10,000 messages beside it.
void BM_RepairCheckClean10000(benchmark::State& state) {
  Store store("repair");
  if (!store.db) return state.SkipWithError("open");
  int64_t session = store.NewSession();
  int64_t other = store.NewSession();
  if (!AddTurnShaped(*store.db, session, kMessages, state)) return;
  if (!AddTurnShaped(*store.db, other, kMessages, state)) return;
  for (auto _ : state) {
    auto n = kiv::db::RepairSessionOrphanedToolMessages(*store.db, Context::Background(), session);
    if (!n || *n != 0) return state.SkipWithError("the clean transcript was changed");
  }
}
BENCHMARK(BM_RepairCheckClean10000)->Unit(benchmark::kMicrosecond);

// The full scan: what the per-turn check costs the first time a process sees a session (and the
// start-up repair of all sessions), here over 20,000 clean messages of two sessions.
void BM_RepairFullScanClean20000(benchmark::State& state) {
  Store store("repair-full");
  if (!store.db) return state.SkipWithError("open");
  int64_t session = store.NewSession();
  int64_t other = store.NewSession();
  if (!AddTurnShaped(*store.db, session, kMessages, state)) return;
  if (!AddTurnShaped(*store.db, other, kMessages, state)) return;
  for (auto _ : state) {
    auto n = kiv::db::RepairOrphanedToolMessages(*store.db, Context::Background());
    if (!n || *n != 0) return state.SkipWithError("the clean transcript was changed");
  }
}
BENCHMARK(BM_RepairFullScanClean20000)->Unit(benchmark::kMillisecond);

}  // namespace

KIV_BENCH_MAIN();
