// The effort reports over a store the size of a busy project: 1,000 ended sessions with 100,000
// tool calls (reads, shell commands, git, edits, web research) and 20,000 priced assistant
// messages. Measures the whole effort ledger, the harvest inputs (on a read-only handle, as the
// harvest step opens the store) and the orientation report alone.
#include "bench_main.h"
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_store.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/work/effort.h"
#include "db/work/harvest.h"
#include "db/work/orientation.h"

namespace KIV_BENCH_ID {

namespace fs = std::filesystem;
using kiv::Context;
using kiv::db::DB;

// Seeds one database on first use and runs three reports against it, timing only the report calls.
// The store owns two handles to the same file: a writable one that seeds and serves two of the
// reports, and a read-only one opened after the seeding. Its ok flag joins the result of both
// steps, and each benchmark checks it before touching a handle. The rows are computed from loop
// indexes, so runs see the same data.
constexpr int kSessions = 1000;
constexpr int kCallsPerSession = 100;
constexpr int kMessagesPerSession = 20;

// The flag stays false if the base class could not open its database, if seeding fails or if the
// read-only open fails, so a true value means both handles can be dereferenced.
struct Store : kiv::bench::BenchStore {
  std::unique_ptr<DB> ro;
  bool ok = false;

  Store() : BenchStore("effort") {
    if (!db) return;
    ok = Seed();
    // Opened only after Seed has returned, so this handle starts on a file that already holds the
    // tables and the rows.
    auto r = DB::OpenReadOnly(Path());
    if (!r) ok = false;
    else ro = std::move(*r);
  }
  // The body of a derived destructor runs before the base destructor, so the second handle is
  // closed before the base class gives up its own resources.
  ~Store() { ro.reset(); }

  bool Seed() {
    const Context ctx = Context::Background();
    // All rows go in under one transaction: 1,000 sessions of 122 rows each (the session, one user
    // message, 20 assistant messages, 100 tool calls), so 122,000 inserts share one commit. The
    // first insert that fails ends the callback with its error.
    auto st = db->WithTx(ctx, DB::TxMode::kImmediate, [&](kiv::db::Tx& tx) -> kiv::Status {
      auto fail = [](const kiv::Error& e) { return kiv::Status(std::unexpected(e)); };
      auto root = tx.Exec(ctx, "INSERT INTO projects (name, created_at, updated_at) VALUES ('bench', 1, 1)");
      if (!root) return fail(root.error());
      auto sub = tx.Exec(ctx, "INSERT INTO projects (name, parent_id, created_at, updated_at) VALUES ('bench/api', ?, 1, 1)",
                         root->last_insert_id);
      if (!sub) return fail(sub.error());
      auto prov = tx.Exec(ctx, "INSERT INTO providers (name, kind, base_url, created_at) "
                               "VALUES ('p', 'openai', 'http://127.0.0.1:1/v1', 1)");
      if (!prov) return fail(prov.error());
      auto model = tx.Exec(ctx, "INSERT INTO models (provider_id, name, created_at) VALUES (?, 'm', 1)",
                           prov->last_insert_id);
      if (!model) return fail(model.error());
      // The price row is tied to the model by provider id and the name 'm', not by the model's row
      // id, so the two names must stay equal.
      auto cost = tx.Exec(ctx, "INSERT INTO model_costs (provider_id, model_name, input, cache_read, cache_write, "
                               "output, currency, created_at, updated_at) VALUES (?, 'm', 3, 0.3, 3.75, 15, '$', 1, 1)",
                          prov->last_insert_id);
      if (!cost) return fail(cost.error());
      const std::string read_out(2048, 'r');
      const std::string small_out(256, 's');
      for (int i = 0; i < kSessions; ++i) {
        // Sessions 0, 3, 6 and so on go to the child project: 334 of them, against 666 in the
        // root. The ledger and the harvest are asked for "bench" by name.
        const int64_t project = i % 3 == 0 ? sub->last_insert_id : root->last_insert_id;
        // Each session ends 99,000 time units after it was created, and every fourth one, 250 in
        // all, is freehand instead of code.
        auto s = tx.Exec(ctx, "INSERT INTO sessions (title, created_at, updated_at, project_id, purpose, ended_at) "
                              "VALUES ('s', ?, 1, ?, ?, ?)",
                         1000 + i, project, i % 4 == 0 ? "freehand" : "code", 100000 + i);
        if (!s) return fail(s.error());
        const int64_t sid = s->last_insert_id;
        auto u = tx.Exec(ctx, "INSERT INTO messages (session_id, role, content, created_at) VALUES (?, 'user', ?, 1)",
                         sid, std::string(400, 'q'));
        if (!u) return fail(u.error());
        for (int m = 0; m < kMessagesPerSession; ++m) {
          // Input grows over the session from 20,000 to 21,900 tokens and the cached count from
          // 15,000 to 16,710, so their difference moves only from 5,000 to 5,190.
          auto a = tx.Exec(ctx, "INSERT INTO messages (session_id, role, model_id, tokens_in, tokens_cached, "
                                "tokens_cache_write, tokens_out, created_at) VALUES (?, 'assistant', ?, ?, ?, 500, 300, 1)",
                           sid, model->last_insert_id, 20000 + 100 * m, 15000 + 90 * m);
          if (!a) return fail(a.error());
        }
        for (int c = 0; c < kCallsPerSession; ++c) {
          std::string tool, args, out = small_out;
          // The last digit of c picks the tool, so each session gets 30 reads, 20 shell commands
          // and 10 each of git, edit, search, fetch and job calls. Output is 256 bytes unless a
          // case replaces it; the reads and the grep take 2,048, which makes 40 * 2048 + 60 * 256
          // = 97,280 bytes a session, or about 97 MB in the store.
          switch (c % 10) {
            case 0: case 1: case 2: tool = "read_file"; args = R"({"path":"src/f)" + std::to_string(c) + R"(.go"})"; out = read_out; break;
            case 3: tool = "shell"; args = R"({"cmd":"grep -rn handler ./internal"})"; out = read_out; break;
            case 4: tool = "shell"; args = R"({"cmd":"go test ./..."})"; break;
            case 5: tool = "git"; args = R"({"args":["diff","--stat"]})"; break;
            // The edits touch only f0 to f6. Of these, f0, f1 and f2 are also among the files the
            // session reads.
            case 6: tool = "edit"; args = R"({"path":"src/f)" + std::to_string(c % 7) + R"(.go","old":"a","new":"b"})"; break;
            case 7: tool = "websearch"; args = R"({"query":"sqlite  json_each )" + std::to_string(c % 5) + R"("})"; break;
            // The address depends on the session and not on the call: one session fetches the same
            // page ten times, and sessions 50 apart share it.
            case 8: tool = "webfetch"; args = R"({"url":"https://docs.example/)" + std::to_string(i % 50) + R"("})"; break;
            default: tool = "job"; args = R"({"action":"output","id":3})"; break;
          }
          auto t = tx.Exec(ctx, "INSERT INTO tool_calls (session_id, call_id, tool, arguments, status, output, created_at) "
                                "VALUES (?, 'c', ?, ?, 'done', ?, 1)",
                           sid, tool, args, out);
          if (!t) return fail(t.error());
        }
      }
      return kiv::Ok();
    });
    // The benchmarks report just "seed failed", so the cause is printed here.
    if (!st) std::fprintf(stderr, "seed: %s\n", st.error().message().c_str());
    return static_cast<bool>(st);
  }
};

// The static is built by whichever benchmark runs first, before its timed loop, and a failed build
// is not tried again: later benchmarks get the same store and skip.
Store& Shared() {
  static Store store;
  return store;
}

void BM_EffortLedger(benchmark::State& state) {
  Store& s = Shared();
  if (!s.ok) {
    state.SkipWithError("seed failed");
    return;
  }
  const Context ctx = Context::Background();
  size_t sessions = 0;
  for (auto _ : state) {
    auto l = kiv::db::GetEffortLedger(*s.db, ctx, "bench", 0, 0);
    if (!l) {
      state.SkipWithError(l.error().message().c_str());
      return;
    }
    sessions = l->Sessions.size();
    benchmark::DoNotOptimize(l->MedianCost);
  }
  state.counters["sessions"] = static_cast<double>(sessions);
  // The library multiplies this value by the iterations and divides by the elapsed time. With
  // 100,000 calls per iteration, an iteration of half a second shows as 200,000 calls/s.
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(kSessions) * kCallsPerSession, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EffortLedger)->Unit(benchmark::kMillisecond);

void BM_HarvestInputsReadOnly(benchmark::State& state) {
  Store& s = Shared();
  if (!s.ok) {
    state.SkipWithError("seed failed");
    return;
  }
  const Context ctx = Context::Background();
  size_t harvested = 0;
  for (auto _ : state) {
    // The read-only pointer is set whenever ok is true, so the check above covers this
    // dereference.
    auto h = kiv::db::HarvestInputs(*s.ro, ctx, "bench", 0);
    if (!h) {
      state.SkipWithError(h.error().message().c_str());
      return;
    }
    harvested = h->size();
  }
  state.counters["harvested"] = static_cast<double>(harvested);
  state.counters["calls/s"] =
      benchmark::Counter(static_cast<double>(kSessions) * kCallsPerSession, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_HarvestInputsReadOnly)->Unit(benchmark::kMillisecond);

void BM_OrientationCost(benchmark::State& state) {
  Store& s = Shared();
  if (!s.ok) {
    state.SkipWithError("seed failed");
    return;
  }
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto o = kiv::db::GetOrientationCost(*s.db, ctx, 0);
    if (!o) {
      state.SkipWithError(o.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(o->Sessions.size());
  }
}
BENCHMARK(BM_OrientationCost)->Unit(benchmark::kMillisecond);

}  // namespace

KIV_BENCH_MAIN();
