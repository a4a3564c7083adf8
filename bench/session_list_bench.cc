// The session list and spend over a store the size of a long-used install: 10,000 sessions (every
// fifth a subagent of the one before, updated_at in runs of three equal values, half of them in a
// project that inherits its model alias) and 100,000 priced assistant messages, ten per session,
// one a second. Measures the whole list with usage, one page, paging through every session, and
// spend over the last day and over every message.
#include "bench_main.h"
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_store.h"
#include "db/core/db.h"
#include "db/work/session_list.h"
#include "db/work/spend.h"

namespace KIV_BENCH_ID {

namespace fs = std::filesystem;
using kiv::Context;
using kiv::db::DB;

constexpr int kSessions = 10000;
constexpr int kMessagesPerSession = 10;
// Stamps run from here to 99,999 seconds later, since the store holds 100,000 messages; the spend
// benchmarks derive their ranges from this value.
constexpr int64_t kFirstMessageMs = 1'700'000'000'000;  // one message a second from here

// A store that fills itself on construction. ok stays false when the database did not open or an
// insert failed, and each benchmark checks it before touching db.
struct Store : kiv::bench::BenchStore {
  bool ok = false;

  Store() : BenchStore("session-list") { ok = db && Seed(); }

  bool Seed() {
    const Context ctx = Context::Background();
    // One transaction holds all the inserts, more than 110,000 of them, so seeding does not pay
    // for a commit per row. The first failed insert ends the seeding with its error.
    auto st = db->WithTx(ctx, DB::TxMode::kImmediate, [&](kiv::db::Tx& tx) -> kiv::Status {
      auto fail = [](const kiv::Error& e) { return kiv::Status(std::unexpected(e)); };
      auto root = tx.Exec(ctx, "INSERT INTO projects (name, model, created_at, updated_at) VALUES ('bench', 'cheap', 1, 1)");
      if (!root) return fail(root.error());
      auto sub = tx.Exec(ctx, "INSERT INTO projects (name, parent_id, created_at, updated_at) VALUES ('bench/api', ?, 1, 1)",
                         root->last_insert_id);
      if (!sub) return fail(sub.error());
      auto prov = tx.Exec(ctx, "INSERT INTO providers (name, kind, base_url, created_at) "
                               "VALUES ('p', 'openai', 'http://127.0.0.1:1/v1', 1)");
      if (!prov) return fail(prov.error());
      int64_t models[2] = {0, 0};
      for (int i = 0; i < 2; ++i) {
        auto m = tx.Exec(ctx, "INSERT INTO models (provider_id, name, created_at) VALUES (?, ?, 1)",
                         prov->last_insert_id, i == 0 ? "m" : "n");
        if (!m) return fail(m.error());
        models[i] = m->last_insert_id;
      }
      // Only model 'm' gets a cost row; 'n' has none, so the usage and spend queries meet both
      // cases.
      auto cost = tx.Exec(ctx, "INSERT INTO model_costs (provider_id, model_name, input, cache_read, cache_write, "
                               "output, currency, created_at, updated_at) VALUES (?, 'm', 3, 0.3, 3.75, 15, '$', 1, 1)",
                          prov->last_insert_id);
      if (!cost) return fail(cost.error());
      int64_t prev = 0;
      int64_t at = kFirstMessageMs;
      for (int i = 0; i < kSessions; ++i) {
        const int64_t project = i % 2 == 0 ? sub->last_insert_id : root->last_insert_id;
        std::optional<int64_t> parent;
        // prev still holds the session inserted in the previous pass: i = 4 becomes a child of i =
        // 3, i = 9 of i = 8. A parent is never itself a child, so the trees are one level deep,
        // and prev is set by the time it is first used.
        if (i % 5 == 4) parent = prev;
        // i / 3 gives i = 0, 1 and 2 the same updated_at of 1000, and i = 3 starts 1001. These
        // ties are what make a page cursor need the id as well. ended_at is 5 for every seventh
        // session, beginning with the first, and 0 for the rest.
        auto s = tx.Exec(ctx, "INSERT INTO sessions (title, created_at, updated_at, project_id, parent_id, ended_at) "
                              "VALUES ('s', 1, ?, ?, ?, ?)",
                         1000 + i / 3, project, parent, i % 7 == 0 ? 5 : 0);
        if (!s) return fail(s.error());
        prev = s->last_insert_id;
        for (int m = 0; m < kMessagesPerSession; ++m) {
          // Models alternate within a session: even m uses 'm', odd m uses 'n'. The one measured
          // cost, at m = 3, therefore falls on a message of the model without a cost row. Cached
          // tokens stay below input tokens throughout, from 15,000 of 20,000 at m = 0 to 15,810 of
          // 20,900 at m = 9.
          auto a = tx.Exec(ctx, "INSERT INTO messages (session_id, role, model_id, tokens_in, tokens_cached, "
                                "tokens_cache_write, tokens_out, measured_cost, created_at) "
                                "VALUES (?, 'assistant', ?, ?, ?, 500, 300, ?, ?)",
                           prev, models[m % 2], 20000 + 100 * m, 15000 + 90 * m, m == 3 ? 0.01 : 0.0, at);
          if (!a) return fail(a.error());
          // The clock runs on across sessions, so created_at rises strictly in insertion order:
          // message m of session i is stamped (10 * i + m) seconds after the first.
          at += 1000;
        }
      }
      return kiv::Ok();
    });
    if (!st) std::fprintf(stderr, "seed: %s\n", st.error().message().c_str());
    return static_cast<bool>(st);
  }
};

// The store is built on the first call and then shared by every benchmark in the process, so none
// of them may change its rows. Each calls this before its timed loop, which keeps the seeding out
// of the measurements.
Store& Shared() {
  static Store store;
  return store;
}

void BM_SessionListAll(benchmark::State& state) {
  Store& s = Shared();
  if (!s.ok) return state.SkipWithError("seed failed");
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto rows = kiv::db::SessionListRows(*s.db, ctx, {});
    // The count check keeps a truncated list from passing as a fast one.
    if (!rows || rows->size() != kSessions) return state.SkipWithError("list failed");
    benchmark::DoNotOptimize(rows->data());
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_SessionListAll)->Unit(benchmark::kMillisecond);

// The rows and aliases alone, without the usage statements.
void BM_SessionListRowsOnly(benchmark::State& state) {
  Store& s = Shared();
  if (!s.ok) return state.SkipWithError("seed failed");
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto rows = kiv::db::listSessionRows(*s.db, ctx, {});
    if (!rows || rows->size() != kSessions) return state.SkipWithError("list failed");
    benchmark::DoNotOptimize(rows->data());
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_SessionListRowsOnly)->Unit(benchmark::kMillisecond);

void BM_SessionListLive(benchmark::State& state) {
  Store& s = Shared();
  if (!s.ok) return state.SkipWithError("seed failed");
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // Only success is checked here, not the number of rows.
    auto rows = kiv::db::SessionListRows(*s.db, ctx, {.Live = true});
    if (!rows) return state.SkipWithError("list failed");
    benchmark::DoNotOptimize(rows->data());
  }
}
BENCHMARK(BM_SessionListLive)->Unit(benchmark::kMillisecond);

// One page from a cursor in the middle of the list.
void BM_SessionListPage(benchmark::State& state) {
  Store& s = Shared();
  if (!s.ok) return state.SkipWithError("seed failed");
  const Context ctx = Context::Background();
  auto all = kiv::db::listSessionRows(*s.db, ctx, {});
  if (!all || all->size() != kSessions) return state.SkipWithError("list failed");
  // The size check above makes this index valid, and the middle leaves enough rows after the
  // cursor to fill even the page of 500.
  const auto& mid = (*all)[kSessions / 2];
  const kiv::db::SessionListFilter f{.Limit = state.range(0), .Before = mid.UpdatedAt, .BeforeID = mid.ID};
  for (auto _ : state) {
    auto rows = kiv::db::SessionListRows(*s.db, ctx, f);
    if (!rows || static_cast<int64_t>(rows->size()) != state.range(0)) return state.SkipWithError("page failed");
    benchmark::DoNotOptimize(rows->data());
  }
}
BENCHMARK(BM_SessionListPage)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

// Every session, a page at a time, each page from the previous page's last row.
void BM_SessionListPageThroughAll(benchmark::State& state) {
  Store& s = Shared();
  if (!s.ok) return state.SkipWithError("seed failed");
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // A fresh filter without a cursor starts every iteration at the first page.
    kiv::db::SessionListFilter f{.Limit = state.range(0)};
    size_t seen = 0;
    for (;;) {
      auto rows = kiv::db::SessionListRows(*s.db, ctx, f);
      if (!rows) return state.SkipWithError("page failed");
      seen += rows->size();
      // This test must come before back(), which is undefined on an empty page. Both page sizes
      // divide 10,000 evenly, so the last full page is followed by an empty one that ends the
      // loop: 101 queries at 100 rows, 21 at 500.
      if (rows->size() < static_cast<size_t>(state.range(0))) break;
      f.Before = rows->back().UpdatedAt;
      f.BeforeID = rows->back().ID;
    }
    if (seen != kSessions) return state.SkipWithError("paging skipped or repeated rows");
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_SessionListPageThroughAll)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

// Spend since a moment: the last day of messages (86,400 of 100,000) and every message.
void BM_SpendSince(benchmark::State& state) {
  Store& s = Shared();
  if (!s.ok) return state.SkipWithError("seed failed");
  const Context ctx = Context::Background();
  // One second past the last message, so that a range of N seconds covers exactly N messages.
  const int64_t last_ms = kFirstMessageMs + int64_t{kSessions} * kMessagesPerSession * 1000;
  // The argument is a length in seconds, with 0 meaning from the first message on. For 86400 the
  // start is 13,600 seconds after the first message, which leaves 86,400 of them. The result is in
  // seconds, while the stamps are in milliseconds.
  const int64_t since = state.range(0) == 0 ? kFirstMessageMs / 1000 : (last_ms - state.range(0) * 1000) / 1000;
  for (auto _ : state) {
    auto rows = kiv::db::SpendSince(*s.db, ctx, since);
    if (!rows || rows->empty()) return state.SkipWithError("spend failed");
    benchmark::DoNotOptimize(rows->data());
  }
}
BENCHMARK(BM_SpendSince)->Arg(3600)->Arg(86400)->Arg(0)->Unit(benchmark::kMillisecond);

// The boundary search alone.
void BM_SpendBoundary(benchmark::State& state) {
  Store& s = Shared();
  if (!s.ok) return state.SkipWithError("seed failed");
  const Context ctx = Context::Background();
  // Halfway through the messages: 50,000 seconds after the first. Unlike the argument of
  // SpendSince, this one is in milliseconds.
  const int64_t since_ms = kFirstMessageMs + 50'000'000;
  for (auto _ : state) {
    auto b = kiv::db::spendBoundary(*s.db, ctx, since_ms);
    if (!b) return state.SkipWithError("boundary failed");
    benchmark::DoNotOptimize(*b);
  }
}
BENCHMARK(BM_SpendBoundary)->Unit(benchmark::kMicrosecond);

}  // namespace

KIV_BENCH_MAIN();
