// Reconciliation of a tool host that registers holding 1,000 jobs, against 1,000 live rows the
// server recorded for it, over one TLS WebSocket on loopback: from the registration's send until
// the reconciliation thread has finished. Two cases: every reported job matches its row (the
// usual reconnect), and every reported job is unknown to the server (1,000 orphans).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "agent/service.h"
#include "bench_store.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "netcfg/cert.h"
#include "rpc/client.h"
#include "rpc/server.h"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

const std::string kToken(64, 'r');
constexpr int kJobs = 1000;

struct Rig {
  bench::BenchStore store{"job-reconcile"};
  std::unique_ptr<agent::Service> svc;
  std::unique_ptr<rpc::Server> server;
  std::unique_ptr<rpc::Client> host;
  json::Value matched = json::Value::array();
  json::Value unknown = json::Value::array();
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
    for (int i = 0; i < kJobs; ++i) {
      db::Job j;
      j.SessionID = session->ID;
      j.Host = "bench";
      j.Command = "make test";
      auto row = db::CreateJob(*store.db, ctx, j);
      if (!row) return;
      auto act = db::CreateActivity(*store.db, ctx,
                                    db::Activity{.Kind = "job", .RefID = row->ID, .OwnerSession = session->ID,
                                                 .State = "running", .HeartbeatInterval = 60000});
      if (!act || !db::SetJobActivity(*store.db, ctx, row->ID, act->ID)) return;
      const int pid = 10000 + i;
      if (!db::SetJobStarted(*store.db, ctx, row->ID, pid, pid, "/spool/" + std::to_string(row->ID), 1000)) return;
      matched.push_back(jobs::Status{.id = row->ID, .state = "running", .pid = pid, .pgid = pid, .started_at = 1000,
                                     .bytes = 100, .spool = "/spool", .mode = "pipe"}
                            .ToJSON());
      unknown.push_back(jobs::Status{.id = 1'000'000 + i, .state = "running", .pid = pid, .pgid = pid}.ToJSON());
    }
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
    ok = true;
  }
  ~Rig() {
    if (host) host->Close();
    if (server) server->Shutdown();
  }
  // One registration with the reported list, waited for until its reconciliation is done.
  bool Register(const json::Value& jobs) {
    auto st = host->Call(Context::Background(), "toolhost.register",
                         json::Value{{"name", "bench"}, {"hostname", "h"}, {"username", "u"}, {"pid", 1}, {"jobs", jobs}},
                         nullptr);
    server->WaitReconciliationsForTest();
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

BENCHMARK_MAIN();
