// One job heartbeat of a tool host holding 1,000 live jobs, as the server handles it on the
// connection's reader: the reader stall (the heartbeat and a call behind it, less the call alone,
// over one TLS WebSocket on loopback) and the store work per reported status (rows written, read
// through SQLite's change counter of the store's one connection).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/service.h"
#include "bench_store.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "netcfg/cert.h"
#include "rpc/client.h"
#include "rpc/job_wire.h"
#include "rpc/server.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

const std::string kToken(64, 'h');
constexpr int kJobs = 1000;

struct Rig {
  bench::BenchStore store{"job-traffic"};
  std::unique_ptr<agent::Service> svc;
  std::unique_ptr<rpc::Server> server;
  std::unique_ptr<rpc::Client> host;
  json::Value heartbeat;
  bool ok = false;

  Rig() {
    if (!store.db) return;
    const Context ctx = Context::Background();
    db::Project p;
    p.Name = "bench";
    p.Host = "bench";
    if (!db::AddProject(*store.db, ctx, p)) return;
    auto proj = db::ProjectByName(*store.db, ctx, "bench");
    auto session = db::CreateSession(*store.db, ctx, "b", proj->ID, "");
    if (!session) return;
    rpc::JobHeartbeatParams hb;
    hb.host = "bench";
    for (int i = 0; i < kJobs; ++i) {
      db::Job j;
      j.SessionID = session->ID;
      j.Host = "bench";
      j.Command = "make test";
      auto row = db::CreateJob(*store.db, ctx, j);
      auto act = db::CreateActivity(*store.db, ctx,
                                    db::Activity{.Kind = "job", .RefID = row->ID, .OwnerSession = session->ID,
                                                 .State = "running", .HeartbeatInterval = 60000});
      if (!row || !act || !db::SetJobActivity(*store.db, ctx, row->ID, act->ID)) return;
      const int pid = 10000 + i;
      if (!db::SetJobStarted(*store.db, ctx, row->ID, pid, pid, "/spool/" + std::to_string(row->ID), 1000)) return;
      hb.jobs.push_back(jobs::Status{.id = row->ID, .state = "running", .pid = pid, .pgid = pid, .started_at = 1000,
                                     .last_output_at = 2000, .bytes = 100, .spool = "/spool", .mode = "pipe"});
    }
    heartbeat = hb.ToJSON();
    auto cert = netcfg::GenerateCert("127.0.0.1");
    svc = agent::NewService(*store.db, {});
    server = std::make_unique<rpc::Server>(store.db.get(), svc.get(), kToken,
                                           std::make_shared<Logger>(std::make_shared<MemorySink>(),
                                                                    Logger::Format::kStructured));
    auto port = server->Serve("127.0.0.1", 0, cert->CertPEM, cert->KeyPEM);
    if (!port) return;
    auto c = rpc::Client::Dial(ctx, fmt::format("wss://127.0.0.1:{}/rpc", *port), kToken,
                               *netcfg::Fingerprint(cert->CertPEM));
    if (!c) return;
    host = std::move(*c);
    ok = static_cast<bool>(host->Call(ctx, "toolhost.register",
                                      json::Value{{"name", "bench"}, {"hostname", "h"}, {"username", "u"}, {"pid", 1}},
                                      nullptr));
  }
  ~Rig() {
    if (host) host->Close();
    if (server) server->Shutdown();
  }
  // A request answered right away; its answer means every frame sent before it was handled.
  void Flush() { (void)host->Call(Context::Background(), "bench.flush", std::nullopt, nullptr); }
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
    rig.host->Notify("job.heartbeat", rig.heartbeat);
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

BENCHMARK_MAIN();
