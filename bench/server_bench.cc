// The server process as a user starts it: wall time from the start of `kiv-agent server` to its
// "listening" line, on a fresh store (lock, create and migrate, first-run set-up with a new
// certificate) and on an existing one; and the resident memory of a server that sits idle.
#include <signal.h>
#include <sys/stat.h>

#include "bench_main.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace KIV_BENCH_ID {

using namespace std::chrono_literals;

std::unique_ptr<kiv::testing::Child> startServer(const kiv::testing::TempDir& dir, const std::string& db) {
  std::ofstream(dir.Join("empty")).flush();
  ::mkdir(dir.Join("home").c_str(), 0700);
  return std::make_unique<kiv::testing::Child>(
      KIV_AGENT_PATH,
      std::vector<std::string>{"-db", db, "server", "-host", "bench.test:7373", "-alias", "bench", "-listen",
                               "127.0.0.1:0"},
      dir.Join("home"), dir.Join("empty"), "/dev/null");
}

bool stop(kiv::testing::Child& c) {
  c.Signal(SIGTERM);
  auto st = c.Wait(60s);
  return st && *st == 0;
}

// Resident set size in bytes, from /proc/<pid>/status.
int64_t rssBytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

void BM_ServerStartFreshStore(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    kiv::testing::TempDir dir;
    state.ResumeTiming();
    auto c = startServer(dir, dir.Join("store/agent.db"));
    if (!c->WaitFor("msg=listening", 60s)) {
      state.SkipWithError("the server did not reach \"listening\"");
      return;
    }
    state.PauseTiming();
    if (!stop(*c)) state.SkipWithError("the server did not stop cleanly");
    c.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ServerStartFreshStore)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_ServerStartExistingStore(benchmark::State& state) {
  kiv::testing::TempDir dir;
  const std::string db = dir.Join("store/agent.db");
  {
    auto first = startServer(dir, db);
    if (!first->WaitFor("msg=listening", 60s) || !stop(*first)) {
      state.SkipWithError("could not set the store up");
      return;
    }
  }
  for (auto _ : state) {
    auto c = startServer(dir, db);
    if (!c->WaitFor("msg=listening", 60s)) {
      state.SkipWithError("the server did not reach \"listening\"");
      return;
    }
    state.PauseTiming();
    if (!stop(*c)) state.SkipWithError("the server did not stop cleanly");
    c.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ServerStartExistingStore)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// A figure, not a speed: the resident memory of a server that has started and sits idle for a
// second, reported in the counters (goal: at most 20 MB).
void BM_ServerIdleResidentMemory(benchmark::State& state) {
  int64_t rss = 0;
  for (auto _ : state) {
    kiv::testing::TempDir dir;
    auto c = startServer(dir, dir.Join("store/agent.db"));
    if (!c->WaitFor("msg=listening", 60s)) {
      state.SkipWithError("the server did not reach \"listening\"");
      return;
    }
    std::this_thread::sleep_for(1s);
    rss = rssBytes(c->pid());
    if (!stop(*c)) state.SkipWithError("the server did not stop cleanly");
  }
  state.counters["rss_MB"] = static_cast<double>(rss) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ServerIdleResidentMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

KIV_BENCH_MAIN();
