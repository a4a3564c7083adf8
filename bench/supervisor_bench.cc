// The activity supervisor's pass over 10,000 live subagent activities (none due: the steady state
// of a busy server), and what a turn writing to the store at the same time sees: the latency of
// its message writes while passes run, against the same writes with no pass running.
#include "bench_main.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "agent/service.h"
#include "bench_store.h"
#include "db/projects/projects.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "llm/mock.h"
#include "rpc/server.h"

namespace KIV_BENCH_ID {

using namespace kiv;
using Clock = std::chrono::steady_clock;

constexpr int kActivities = 10000;
constexpr int64_t kNow = 1'800'000'000'000;  // the pass's clock, Unix milliseconds

// A store with one owner session and 10,000 child sessions, each with a running subagent
// activity created a minute ago and due in an hour; a server over it that is not serving.
struct Rig {
  bench::BenchStore store{"supervisor"};
  std::unique_ptr<agent::Service> svc;
  std::unique_ptr<rpc::Server> server;
  Context ctx = Context::Background();
  int64_t owner = 0;
  bool ok = false;

  Rig() {
    if (!store.db) return;
    db::DB& d = *store.db;
    db::Project p;
    p.Name = "idle";
    p.Base = store.dir.string();
    p.Host = "caller";
    p.Strategy = "shared";
    auto added = db::AddProject(d, ctx, p);
    if (!added) return;
    auto o = db::CreateSession(d, ctx, "owner", added->ID, "");
    if (!o) return;
    owner = o->ID;
    for (int i = 0; i < kActivities; ++i) {
      auto s = db::CreateSession(d, ctx, "child", added->ID, "");
      if (!s) return;
      auto a = db::CreateActivity(d, ctx,
                                  db::Activity{.Kind = "subagent", .RefID = s->ID, .OwnerSession = owner,
                                               .State = "running", .DeadlineAt = kNow + 3'600'000,
                                               .HeartbeatInterval = 60'000, .CreatedAt = kNow - 60'000});
      if (!a) return;
    }
    agent::ProviderTable table;
    table["mock"] = std::make_shared<llm::Mock>();
    svc = agent::NewService(d, std::move(table));
    server = std::make_unique<rpc::Server>(
        &d, svc.get(), std::string(64, 's'),
        std::make_shared<Logger>(StreamSink(), Logger::Format::kStructured, LogLevel::kError));
    server->supervisor().SupervisorClock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow)); };
    ok = true;
  }
  ~Rig() {
    if (server) server->Shutdown();
  }

  // One message write, as a turn stores its reply; its duration in microseconds.
  double WriteOnce() {
    db::NewMessage m{.SessionID = owner, .Role = "assistant", .Content = "a reply"};
    auto t0 = Clock::now();
    (void)db::AddMessage(*store.db, ctx, m);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_SuperviseOnceOverTenThousandActivities(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("rig failed");
    return;
  }
  rig.server->supervisor().superviseOnce(rig.ctx);  // the first pass may poke; the steady passes are measured
  for (auto _ : state) rig.server->supervisor().superviseOnce(rig.ctx);
  state.SetItemsProcessed(state.iterations() * kActivities);
}
BENCHMARK(BM_SuperviseOnceOverTenThousandActivities)->UseRealTime()->Unit(benchmark::kMillisecond);

// A turn's message writes while passes run back to back on another thread (arg 1), or alone
// (arg 0): mean and worst write latency.
void BM_TurnWritesDuringPasses(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("rig failed");
    return;
  }
  const bool passes = state.range(0) != 0;
  std::atomic<bool> stop{false};
  std::thread super;
  if (passes) {
    super = std::thread([&] {
      while (!stop.load()) rig.server->supervisor().superviseOnce(rig.ctx);
    });
  }
  double total = 0, worst = 0;
  int64_t n = 0;
  for (auto _ : state) {
    double us = rig.WriteOnce();
    total += us;
    worst = std::max(worst, us);
    ++n;
  }
  stop.store(true);
  if (super.joinable()) super.join();
  state.counters["write_mean_us"] = n > 0 ? total / static_cast<double>(n) : 0;
  state.counters["write_worst_us"] = worst;
}
BENCHMARK(BM_TurnWritesDuringPasses)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

KIV_BENCH_MAIN();
