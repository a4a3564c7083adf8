// The parts of `session profile` for a session of 10,000 model calls (every other one asking for
// a tool, whose answer follows half a second later; two priced models): the store's accounting,
// the JSON answer as the server encodes it (its size is the answer_bytes counter), and the report
// the verb makes of that answer (report_bytes). The shell end of the same call is
// bench/session_profile_bench.sh.
#include "bench_main.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "bench_store.h"
#include "db/work/token_profile.h"
#include "verbs/reports.h"

namespace KIV_BENCH_ID {

using kiv::Context;

constexpr int kCalls = 10000;

struct Store : kiv::bench::SessionBenchStore {
  int64_t session = 0;

  Store() : SessionBenchStore("session-profile") {
    if (!db) return;
    const Context ctx = Context::Background();
    session = NewSession();
    const char* seed[] = {
        "INSERT INTO providers (name, kind, base_url, created_at) VALUES ('bench', 'openai', 'http://127.0.0.1:1/v1', 1)",
        "INSERT INTO models (provider_id, name, created_at) SELECT id, 'small', 1 FROM providers",
        "INSERT INTO models (provider_id, name, created_at) SELECT id, 'large', 1 FROM providers",
        "INSERT INTO model_costs (provider_id, model_name, input, cache_read, cache_write, output, currency, "
        "created_at, updated_at) SELECT id, 'small', 0.25, 0.025, 0.3, 2, '$', 1, 1 FROM providers",
        "INSERT INTO model_costs (provider_id, model_name, input, cache_read, cache_write, output, currency, "
        "created_at, updated_at) SELECT id, 'large', 3, 0.3, 3.75, 15, '$', 1, 1 FROM providers",
    };
    for (const char* sql : seed) {
      if (!db->Exec(ctx, sql)) return;
    }
    auto calls = db->Exec(
        ctx,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO messages (session_id, role, content, tool_calls, tool_call_id, model_id, tokens_in, "
        "tokens_cached, tokens_cache_write, tokens_out, created_at) "
        "SELECT ?, r.role, CASE r.role WHEN 'tool' THEN printf('%0200d', n.i) ELSE 'step ' || n.i END, "
        "CASE WHEN r.role = 'assistant' AND n.i % 2 = 0 THEN '[{\"id\":\"c' || n.i || '\"}]' ELSE '' END, "
        "CASE r.role WHEN 'tool' THEN 'c' || n.i ELSE '' END, "
        "CASE r.role WHEN 'tool' THEN NULL ELSE (SELECT id FROM models WHERE name = "
        "CASE n.i % 3 WHEN 0 THEN 'large' ELSE 'small' END) END, "
        "CASE r.role WHEN 'tool' THEN 0 ELSE 2000 + n.i * 17 END, "
        "CASE r.role WHEN 'tool' THEN 0 ELSE 1000 + n.i * 11 END, "
        "CASE r.role WHEN 'tool' THEN 0 ELSE n.i % 500 END, "
        "CASE r.role WHEN 'tool' THEN 0 ELSE 100 + n.i % 400 END, "
        "1700000000000 + n.i * 1000 + r.k "
        "FROM n, (SELECT 'assistant' AS role, 0 AS k UNION ALL SELECT 'tool', 500) r "
        "WHERE r.role = 'assistant' OR n.i % 2 = 0 ORDER BY n.i, r.k",
        kCalls, session);
    if (!calls) session = 0;
  }
};

Store& TheStore() {
  static Store s;
  return s;
}

// The server's side: the accounting read from the store and encoded as the answer.
void BM_ProfileAnswer(benchmark::State& state) {
  Store& s = TheStore();
  if (s.session == 0) return state.SkipWithError("store not seeded");
  size_t bytes = 0;
  for (auto _ : state) {
    auto p = kiv::db::GetSessionTokenProfile(*s.db, Context::Background(), s.session, std::nullopt);
    if (!p || p->CallCount != kCalls) return state.SkipWithError("profile failed");
    const std::string answer = kiv::json::Encode(kiv::json::Value{{"profile", p->ToJSON()}});
    bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProfileAnswer)->Unit(benchmark::kMillisecond);

// The verb's side: the answer parsed and arranged as the report.
void BM_ProfileReport(benchmark::State& state) {
  Store& s = TheStore();
  if (s.session == 0) return state.SkipWithError("store not seeded");
  auto p = kiv::db::GetSessionTokenProfile(*s.db, Context::Background(), s.session, std::nullopt);
  if (!p) return state.SkipWithError("profile failed");
  const std::string answer = kiv::json::Encode(p->ToJSON());
  size_t bytes = 0;
  for (auto _ : state) {
    const auto profile = nlohmann::ordered_json::parse(answer);
    const std::string report = kiv::verbs::formatSessionProfile(profile);
    bytes = report.size();
    benchmark::DoNotOptimize(report.data());
  }
  state.counters["report_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProfileReport)->Unit(benchmark::kMillisecond);

}  // namespace

KIV_BENCH_MAIN();
