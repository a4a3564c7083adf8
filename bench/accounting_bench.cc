// The token profile and the API log pruning over stores the size of long use.
//
// Profile: one session of 10,000 model calls, each requesting a tool, answered by a tool message
// and logged in the tool-call log (every tenth a re-fetch of an earlier output), beside a second
// session as large, so every statement has to pick its session's rows out of twice as many.
// Measured unpriced (each call at its model's cost row) and at a chosen price.
//
// Pruning: 200,000 due API log rows (4 KiB payloads) deleted by one call while a writer thread
// stores a message after another, as a running turn would; reported with the writer's count of
// writes and its slowest write during the prune.
#include "bench_main.h"
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench_store.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/work/retention.h"
#include "db/work/token_profile.h"

namespace KIV_BENCH_ID {

namespace fs = std::filesystem;
using kiv::Context;
using kiv::db::DB;

// Times two database jobs on throw-away stores. Each benchmark opens a Store, seeds it with SQL
// outside the timed part and passes every failure through Must, which marks the run as skipped
// before the function returns. The profile run seeds once, since its timed query only reads. The
// prune run must seed again in each iteration, because the timed call deletes the rows, and it
// shares the store and three atomics with its writer thread. Results beyond the time leave through
// state.counters.
constexpr int64_t kCalls = 10000;
// At 4,096 bytes a payload this is 819,200,000 bytes, about 781 MiB, inserted afresh for each
// prune.
constexpr int64_t kPruneRows = 200000;
// A fixed time in Unix milliseconds instead of the clock, so seeded timestamps and the retention
// cutoff are the same on each run.
constexpr int64_t kNowMs = 1'700'000'000'000;

struct Store : kiv::bench::BenchStore {
  // The first session SeedProfile makes, and the one profiled; 0 until then.
  int64_t session = 0;
  int64_t provider = 0;

  // The name becomes part of the directory, so "profile" and "prune" never share one within a
  // process.
  explicit Store(const char* name) : BenchStore(std::string("accounting-") + name) {}
};

// SkipWithError does not leave the calling function, so the caller has to return when this gives
// false.
bool Must(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
  return ok;
}

// Two sessions of kCalls calls each, laid down in one transaction with set-based inserts.
bool SeedProfile(Store& s) {
  const Context ctx = Context::Background();
  auto st = s.db->WithTx(ctx, DB::TxMode::kImmediate, [&](kiv::db::Tx& tx) -> kiv::Status {
    // Turns the error of a failed Exec into the Status the transaction body must return, which
    // decides st below.
    auto fail = [](const kiv::Error& e) { return kiv::Status(std::unexpected(e)); };
    auto run = [&](const std::string& sql, auto... args) -> kiv::Result<kiv::db::ExecResult> {
      return tx.Exec(ctx, sql, args...);
    };
    if (auto r = run("INSERT INTO projects (name, created_at, updated_at) VALUES ('bench', 1, 1)"); !r) {
      return fail(r.error());
    }
    auto prov = run("INSERT INTO providers (name, kind, base_url, created_at) VALUES ('p', 'openai', "
                    "'http://127.0.0.1:1/v1', 1)");
    if (!prov) return fail(prov.error());
    s.provider = prov->last_insert_id;
    auto model = run("INSERT INTO models (provider_id, name, created_at) VALUES (?, 'm', 1)", s.provider);
    if (!model) return fail(model.error());
    // The price that the priced variant looks up later by the names "p" and "m"; without this row
    // that variant stops with an error.
    if (auto r = run("INSERT INTO model_costs (provider_id, model_name, input, cache_read, cache_write, output, "
                     "currency, created_at, updated_at) VALUES (?, 'm', 3, 0.3, 3.75, 15, '$', 1, 1)",
                     s.provider);
        !r) {
      return fail(r.error());
    }
    for (int n = 0; n < 2; ++n) {
      auto sess = run("INSERT INTO sessions (title, created_at, updated_at, project_id) VALUES ('bench', ?, 1, "
                      "(SELECT id FROM projects WHERE name = 'bench'))",
                      kNowMs);
      if (!sess) return fail(sess.error());
      const int64_t sid = sess->last_insert_id;
      // Only the first session is kept for measuring; the second is there as rows the queries must
      // pass over.
      if (n == 0) s.session = sid;
      // Per call i: an assistant message requesting call "c<i>", its tool answer, its log row.
      const std::string seq = "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) ";
      // The recursive k yields 1 to kCalls, and its limit is the first placeholder, so kCalls is
      // bound before the session. Token counts grow with i: call 1 has 20,010 in and 15,009
      // cached, call 10,000 has 120,000 and 105,000.
      if (auto r = run(seq +
                           "INSERT INTO messages (session_id, role, content, model_id, tokens_in, tokens_cached, "
                           "tokens_cache_write, tokens_out, tool_calls, created_at) "
                           "SELECT ?, 'assistant', 'working on it', ?, 20000 + i * 10, 15000 + i * 9, 500, 300, "
                           "'[{\"id\":\"c' || i || '\",\"type\":\"function\",\"function\":{\"name\":\"read_file\","
                           "\"arguments\":\"{\\\"path\\\":\\\"src/file' || i || '.cc\\\"}\"}}]', ? + i * 3000 FROM k",
                       kCalls, sid, model->last_insert_id, kNowMs);
          !r) {
        return fail(r.error());
      }
      // The content cycles with i: 3 gives a truncated output, 4 an elided one, 5 a plain text of
      // 2,000 characters. The id 'c' || i ties each answer to its request, and the extra 1,500 ms
      // puts it between its own call and the next: +4,500 lies between +3,000 and +6,000.
      if (auto r = run(seq +
                           "INSERT INTO messages (session_id, role, content, tool_call_id, created_at) "
                           "SELECT ?, 'tool', CASE i % 3 WHEN 0 THEN 'head\n[truncated: 9000 bytes total; full "
                           "output: tool_output id=' || i || ']\ntail' WHEN 1 THEN '[elided: read 4+ rounds ago] "
                           "full output: tool_output id=' || i ELSE printf('%.2000c', 'x') END, 'c' || i, "
                           "? + i * 3000 + 1500 FROM k",
                       kCalls, sid, kNowMs);
          !r) {
        return fail(r.error());
      }
      // Every tenth row asks for the output five calls back: row 10 names id 5, row 20 id 15, row
      // 30 id 25. Those three land on a plain, a truncated and an elided answer, so the re-fetches
      // meet all the content forms above.
      if (auto r = run(seq +
                           "INSERT INTO tool_calls (session_id, call_id, tool, arguments, status, output, "
                           "created_at, arg_aliases) "
                           "SELECT ?, 'c' || i, CASE WHEN i % 10 = 0 THEN 'tool_output' ELSE 'read_file' END, "
                           "CASE WHEN i % 10 = 0 THEN '{\"id\":' || (i - 5) || '}' ELSE '{\"path\":\"src/f.cc\"}' "
                           "END, 'done', printf('%.3000c', 'o'), 1, '[]' FROM k",
                       kCalls, sid);
          !r) {
        return fail(r.error());
      }
    }
    return kiv::Ok();
  });
  return st.has_value();
}

void BM_TokenProfile(benchmark::State& state) {
  Store s("profile");
  // The null check has to come first, as SeedProfile dereferences s.db.
  if (!Must(s.db != nullptr && SeedProfile(s), state, "seed failed")) return;
  const Context ctx = Context::Background();
  // Stays empty for Arg(0), the unpriced case; for Arg(1) it is filled once, before timing starts.
  std::optional<kiv::db::ModelCost> price;
  if (state.range(0) == 1) {
    auto c = kiv::db::ModelCostFor(*s.db, ctx, "p", "m");
    if (!Must(c.has_value(), state, "price row missing")) return;
    price = *c;
  }
  int64_t calls = 0;
  for (auto _ : state) {
    auto p = kiv::db::GetSessionTokenProfile(*s.db, ctx, s.session, price);
    if (!Must(p.has_value(), state, "profile failed")) return;
    calls = p->CallCount;
    benchmark::DoNotOptimize(p->RefetchDigest);
  }
  state.counters["calls"] = static_cast<double>(calls);
}
BENCHMARK(BM_TokenProfile)->Arg(0)->Arg(1)->ArgName("priced")->Unit(benchmark::kMillisecond);

void BM_PruneBesideWriter(benchmark::State& state) {
  Store s("prune");
  if (!Must(s.db != nullptr, state, "open failed")) return;
  const Context ctx = Context::Background();
  auto proj = s.db->Exec(ctx, "INSERT INTO projects (name, created_at, updated_at) VALUES ('bench', 1, 1)");
  if (!Must(proj.has_value(), state, "project")) return;
  auto sess = s.db->Exec(ctx, "INSERT INTO sessions (title, created_at, updated_at, project_id) VALUES ('b', 1, 1, ?)",
                         proj->last_insert_id);
  if (!Must(sess.has_value(), state, "session")) return;
  const int64_t sid = sess->last_insert_id;
  // Derived from kNowMs, so the rows seeded at cutoff - 1 are due whatever the real date is.
  const int64_t cutoff = kiv::db::RetentionCutoff(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)), kiv::db::kAPILogRetention);

  // Writes add up over the iterations and the slowest write is a maximum, while rows holds only
  // the last prune's count.
  double writes = 0, slowest_ms = 0, rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto seeded = s.db->Exec(ctx,
                             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) "
                             "INSERT INTO api_log (session_id, direction, bytes, payload, created_at) "
                             "SELECT ?, 'request', 4096, printf('%.4096c', 'p'), ? FROM k",
                             kPruneRows, sid, cutoff - 1);
    if (!Must(seeded.has_value(), state, "seed api log")) return;
    // Declared before the writer so that these outlive the thread, which holds references to them.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> worst_us{0};
    std::jthread writer([&] {
      while (!stop.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        auto w = s.db->Exec(ctx, "INSERT INTO messages (session_id, role, content, created_at) VALUES (?, 'user', "
                                 "'steer', ?)",
                            sid, kNowMs);
        const int64_t us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        // A failed write ends the writer and is neither counted nor timed.
        if (!w) break;
        count.fetch_add(1);
        // Raises the maximum without a lock: a failed exchange reloads prev, and the loop ends
        // once the stored value is at least us.
        int64_t prev = worst_us.load();
        while (us > prev && !worst_us.compare_exchange_weak(prev, us)) {
        }
      }
    });
    state.ResumeTiming();
    kiv::db::PrunedAPILog pruned;
    auto st = kiv::db::PruneAPILogBefore(*s.db, ctx, cutoff, 0, pruned);
    state.PauseTiming();
    // The writer watches this flag, not the jthread's stop token, so it must be set before join or
    // the join could wait for ever.
    stop.store(true);
    writer.join();
    // Checked only after the join, so that an early return never leaves the writer running.
    if (!Must(st.has_value(), state, "prune failed")) return;
    writes += static_cast<double>(count.load());
    slowest_ms = std::max(slowest_ms, static_cast<double>(worst_us.load()) / 1000.0);
    rows = static_cast<double>(pruned.Rows);
    state.ResumeTiming();
  }
  state.counters["rows"] = rows;
  state.counters["writes_per_prune"] = writes / static_cast<double>(state.iterations());
  state.counters["slowest_write_ms"] = slowest_ms;
}
// The count is fixed because the library would choose it from the timed part alone, and the
// untimed seeding is heavy.
BENCHMARK(BM_PruneBesideWriter)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

KIV_BENCH_MAIN();
