// The elision pass before a model call: the skip of a transcript under the threshold (paid before
// every model call, so it must cost next to nothing), the memo skip of a large transcript, and a
// full pass over a 10,000-message transcript, both refused by the gate (nothing written, so every
// iteration does the same work) and applied to a fresh transcript.
#include "bench_main.h"
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_store.h"
#include "db/core/db.h"
#include "db/transcript/elision.h"

namespace KIV_BENCH_ID {

namespace fs = std::filesystem;
using kiv::Context;
using kiv::db::DB;

struct Store : kiv::bench::SessionBenchStore {
  explicit Store(const std::string& what) : SessionBenchStore("elision-" + what) {}
  // The newest assistant message calls tools under a signed thinking block: the gate refuses
  // every pass, after the whole scan and the price.
  bool MakeLiveBlock(int64_t session) {
    return db
        ->Exec(Context::Background(),
               "UPDATE messages SET reasoning_signature = 'sig' WHERE id = (SELECT MAX(id) FROM messages "
               "WHERE session_id = ? AND role = 'assistant')",
               session)
        .has_value();
  }
};

// rounds × (an assistant message calling one tool, its log row, a tool answer of `bytes`), in one
// transaction; 2 messages per round.
bool SeedRounds(DB& db, int64_t session, int rounds, size_t bytes, benchmark::State& state) {
  const Context ctx = Context::Background();
  const std::string output(bytes, 'x');
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](kiv::db::Tx& tx) -> kiv::Status {
    for (int i = 0; i < rounds; ++i) {
      const std::string id = "c" + std::to_string(i);
      const std::string calls = "[{\"id\":\"" + id +
                                "\",\"type\":\"function\",\"function\":{\"name\":\"bash\",\"arguments\":"
                                "\"{\\\"command\\\":\\\"ls\\\"}\"}}]";
      auto a = tx.Exec(ctx,
                       "INSERT INTO messages (session_id, role, content, tool_calls, created_at) "
                       "VALUES (?, 'assistant', 'looking', ?, 1)",
                       session, calls);
      if (!a) return kiv::Fail(a.error());
      auto c = tx.Exec(ctx,
                       "INSERT INTO tool_calls (session_id, call_id, tool, arguments, status, output, exit_code, "
                       "message_id, created_at) VALUES (?, ?, 'bash', '{\"command\":\"ls\"}', 'done', ?, 0, ?, 1)",
                       session, id, output, a->last_insert_id);
      if (!c) return kiv::Fail(c.error());
      auto t = tx.Exec(ctx,
                       "INSERT INTO messages (session_id, role, content, tool_call_id, created_at) "
                       "VALUES (?, 'tool', ?, ?, 1)",
                       session, output, id);
      if (!t) return kiv::Fail(t.error());
    }
    return kiv::Ok();
  });
  if (!st) {
    state.SkipWithError(st.error().message().c_str());
    return false;
  }
  return true;
}

// A 200-message transcript of about 40 KiB, with a 10,000-message session beside it.
void BM_ElideSkipUnderThreshold(benchmark::State& state) {
  Store store("skip");
  if (!store.db) return state.SkipWithError("open");
  const int64_t session = store.NewSession();
  const int64_t other = store.NewSession();
  if (!SeedRounds(*store.db, session, 100, 300, state)) return;
  if (!SeedRounds(*store.db, other, 5000, 1024, state)) return;
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto d = kiv::db::ElideIfNeeded(*store.db, ctx, session);
    if (!d || d->Verdict != kiv::db::VerdictUnderThreshold) return state.SkipWithError("not under threshold");
  }
}
BENCHMARK(BM_ElideSkipUnderThreshold)->Unit(benchmark::kMicrosecond);

// A 10,000-message transcript after a pass that changed nothing: the memo answers.
void BM_ElideMemoSkipped10000(benchmark::State& state) {
  Store store("memo");
  if (!store.db) return state.SkipWithError("open");
  const int64_t session = store.NewSession();
  if (!SeedRounds(*store.db, session, 5000, 1024, state) || !store.MakeLiveBlock(session)) {
    return state.SkipWithError("seed");
  }
  const Context ctx = Context::Background();
  auto first = kiv::db::ElideIfNeeded(*store.db, ctx, session);
  if (!first || first->Verdict != kiv::db::VerdictLiveBlock) return state.SkipWithError("first pass");
  for (auto _ : state) {
    auto d = kiv::db::ElideIfNeeded(*store.db, ctx, session);
    if (!d || d->Verdict != kiv::db::VerdictMemoSkipped) return state.SkipWithError("not memo-skipped");
  }
}
BENCHMARK(BM_ElideMemoSkipped10000)->Unit(benchmark::kMicrosecond);

// The full pass over 10,000 messages (load, index, target, price, gate), refused by the gate
// after the price.
void BM_ElideFullPass10000(benchmark::State& state) {
  Store store("full");
  if (!store.db) return state.SkipWithError("open");
  const int64_t session = store.NewSession();
  if (!SeedRounds(*store.db, session, 5000, 1024, state) || !store.MakeLiveBlock(session)) {
    return state.SkipWithError("seed");
  }
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto d = kiv::db::ElideConsumed(*store.db, ctx, session);
    if (!d || d->Verdict != kiv::db::VerdictLiveBlock) return state.SkipWithError("not refused");
  }
}
BENCHMARK(BM_ElideFullPass10000)->Unit(benchmark::kMillisecond);

// The full pass that rewrites: each iteration seeds a fresh 10,000-message session (not timed).
void BM_ElideApply10000(benchmark::State& state) {
  Store store("apply");
  if (!store.db) return state.SkipWithError("open");
  const Context ctx = Context::Background();
  int64_t shrunk = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t session = store.NewSession();
    if (!SeedRounds(*store.db, session, 5000, 1024, state)) return;
    state.ResumeTiming();
    auto d = kiv::db::ElideIfNeeded(*store.db, ctx, session);
    if (!d || d->Verdict != kiv::db::VerdictElided) return state.SkipWithError("not elided");
    shrunk += d->Shrunk;
  }
  state.counters["shrunk"] = benchmark::Counter(static_cast<double>(shrunk) / state.iterations());
}
BENCHMARK(BM_ElideApply10000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

KIV_BENCH_MAIN();
