// Reconciliation of a tool host that registers holding 1,000 jobs, against 1,000 live rows the
// server recorded for it, over one TLS WebSocket on loopback: from the registration's send until
// the reconciliation thread has finished. Two cases: every reported job matches its row (the
// usual reconnect), and every reported job is unknown to the server (1,000 orphans).
#include "bench_main.h"

#include <chrono>
#include <memory>
#include <string>

#include "agent/service.h"
#include "bench_store.h"
#include "wire_rig.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "netcfg/cert.h"
#include "rpc/transport/client.h"
#include "rpc/server.h"

namespace KIV_BENCH_ID {

using namespace kiv;
using Clock = std::chrono::steady_clock;

const std::string kToken(64, 'r');
constexpr int kJobs = 1000;

struct Rig {
  bench::BenchStore store{"job-reconcile"};
  bench::LoopbackServer net;
  json::Value matched = json::Value::array();
  json::Value unknown = json::Value::array();
  bool ok = false;

  Rig() {
    if (!store.db) return;
    auto jobs = bench::AddRunningJobs(*store.db, "bench", kJobs);
    if (static_cast<int>(jobs.size()) != kJobs) return;
    for (int i = 0; i < kJobs; ++i) {
      const auto& [id, pid] = jobs[static_cast<size_t>(i)];
      matched.push_back(jobs::Status{.id = id, .state = "running", .pid = pid, .pgid = pid, .started_at = 1000,
                                     .bytes = 100, .spool = "/spool", .mode = "pipe"}
                            .ToJSON());
      unknown.push_back(jobs::Status{.id = 1'000'000 + i, .state = "running", .pid = pid, .pgid = pid}.ToJSON());
    }
    ok = net.Start(*store.db, kToken);
  }
  // One registration with the reported list, waited for until its reconciliation is done.
  bool Register(const json::Value& jobs) {
    auto st = net.client->Call(Context::Background(), "toolhost.register",
                         json::Value{{"name", "bench"}, {"hostname", "h"}, {"username", "u"}, {"pid", 1}, {"jobs", jobs}},
                         nullptr);
    net.server->jobs().WaitReconciliationsForTest();
    return static_cast<bool>(st);
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void run(benchmark::State& state, bool orphans) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("rig did not start");
    return;
  }
  const json::Value& jobs = orphans ? rig.unknown : rig.matched;
  double ns = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!rig.Register(jobs)) {
      state.SkipWithError("registration refused");
      return;
    }
    ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    ++n;
  }
  state.counters["ms_per_registration"] = ns / n / 1e6;
  state.counters["us_per_job"] = ns / n / kJobs / 1e3;
}

void BM_Reconcile1000MatchedJobs(benchmark::State& state) { run(state, false); }
void BM_Reconcile1000OrphanJobs(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_Reconcile1000MatchedJobs)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Reconcile1000OrphanJobs)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

KIV_BENCH_MAIN();
