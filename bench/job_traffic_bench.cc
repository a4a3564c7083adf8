// One job heartbeat of a tool host holding 1,000 live jobs, as the server handles it on the
// connection's reader: the reader stall (the heartbeat and a call behind it, less the call alone,
// over one TLS WebSocket on loopback) and the store work per reported status (rows written, read
// through SQLite's change counter of the store's one connection).
#include "bench_main.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/service.h"
#include "bench_store.h"
#include "wire_rig.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "netcfg/cert.h"
#include "rpc/transport/client.h"
#include "rpc/supervision/job_wire.h"
#include "rpc/server.h"

namespace KIV_BENCH_ID {

using namespace kiv;
using Clock = std::chrono::steady_clock;

const std::string kToken(64, 'h');
constexpr int kJobs = 1000;

struct Rig {
  bench::BenchStore store{"job-traffic"};
  bench::LoopbackServer net;
  json::Value heartbeat;
  bool ok = false;

  Rig() {
    if (!store.db) return;
    auto jobs = bench::AddRunningJobs(*store.db, "bench", kJobs);
    if (static_cast<int>(jobs.size()) != kJobs) return;
    rpc::JobHeartbeatParams hb;
    hb.host = "bench";
    for (const auto& [id, pid] : jobs) {
      hb.jobs.push_back(jobs::Status{.id = id, .state = "running", .pid = pid, .pgid = pid, .started_at = 1000,
                                     .last_output_at = 2000, .bytes = 100, .spool = "/spool", .mode = "pipe"});
    }
    heartbeat = hb.ToJSON();
    if (!net.Start(*store.db, kToken)) return;
    ok = static_cast<bool>(net.client->Call(
        Context::Background(), "toolhost.register",
        json::Value{{"name", "bench"}, {"hostname", "h"}, {"username", "u"}, {"pid", 1}}, nullptr));
  }
  void Flush() { (void)net.client->Call(Context::Background(), "bench.flush", std::nullopt, nullptr); }
  int64_t TotalChanges() {
    auto row = store.db->QueryRow(Context::Background(), "SELECT total_changes()");
    int64_t n = 0;
    (void)row.Scan({&n});
    return n;
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

// The reader's time on one heartbeat of 1,000 live jobs.
void BM_HeartbeatOf1000LiveJobs(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("rig did not start");
    return;
  }
  double stall_ns = 0;
  int64_t changes = 0;
  int64_t beats = 0;
  for (auto _ : state) {
    const int64_t before = rig.TotalChanges();
    auto t0 = Clock::now();
    rig.Flush();
    auto t1 = Clock::now();
    rig.net.client->Notify("job.heartbeat", rig.heartbeat);
    rig.Flush();
    auto t2 = Clock::now();
    changes += rig.TotalChanges() - before;
    stall_ns += std::chrono::duration<double, std::nano>((t2 - t1) - (t1 - t0)).count();
    ++beats;
  }
  state.counters["stall_ms"] = stall_ns / beats / 1e6;
  state.counters["rows_written_per_status"] = static_cast<double>(changes) / beats / kJobs;
}
BENCHMARK(BM_HeartbeatOf1000LiveJobs)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

KIV_BENCH_MAIN();
