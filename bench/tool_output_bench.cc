// A long command's output end to end: `seq 1 N` (2,000,000 lines, 14.9 MB, by default) as a
// `shell` call through the real kiv-agent binary, once run by a headless tool host
// (`tool-host -name box`) and once by the calling client (a one-shot `chat` of a project pinned
// to "caller"), against a TLS server in this process (mock model, SQLite store on disk).
// Counters: lines_per_s (the chat command's wall time, start to exit), idle_MB (this process's
// resident memory before the call: the server at rest) and peak_over_idle_MB (its highest
// resident memory during the call, less idle_MB). A call that does not end with the whole output
// stored fails the run.
#include <sys/stat.h>

#include "bench_main.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <memory>
#include <string>

#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "db/transcript/toolcalls.h"
#include "netcfg/cert.h"
#include "testing/child_process.h"
#include "testing/mock_server.h"
#include "testing/temp_dir.h"

namespace KIV_BENCH_ID {

using namespace std::chrono_literals;
using namespace kiv;

int64_t statusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(k, 0) == 0) return std::stoll(line.substr(k.size()));
  }
  return -1;
}

// Starts the peak count afresh at the present resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Rig {
  testing::TempDir dir;
  const std::string token = std::string(64, 'b');
  const Context ctx = Context::Background();
  std::unique_ptr<db::DB> db;
  std::unique_ptr<agent::Service> svc;
  std::unique_ptr<rpc::Server> server;
  std::unique_ptr<testing::Child> host;
  std::string error;

  std::string home() const { return dir.Join("home"); }
  std::string work() const { return dir.Join("work"); }

  bool Start() {
    ::mkdir(home().c_str(), 0700);
    ::mkdir(work().c_str(), 0700);
    auto cert = netcfg::GenerateCert("127.0.0.1");
    if (!cert) return fail("no certificate");
    auto fp = netcfg::Fingerprint(cert->CertPEM);
    auto opened = db::DB::Open(dir.Join("server.db"));
    if (!fp || !opened) return fail("set-up failed");
    db = std::move(*opened);
    if (!testing::BindMockMain(*db, ctx)) return fail("mock model");
    auto port = testing::StartMockServer(*db, token, cert->CertPEM, cert->KeyPEM, svc, server);
    if (!port) return fail(port.error().message());
    auto login = testing::RunToEnd(KIV_AGENT_PATH, {"login"}, home(), dir.path(),
                                   "kiv-agent login\nalias: local\nhost: 127.0.0.1:" + std::to_string(*port) +
                                       "\ntoken: " + token + "\nfingerprint: " + *fp + "\n");
    if (login.status != 0) return fail("login: " + login.err);
    host = std::make_unique<testing::Child>(KIV_AGENT_PATH, std::vector<std::string>{"tool-host", "-name", "box"},
                                            home(), "/dev/null", dir.Join("host.out"));
    if (!waitFile(dir.Join("host.out"), "will use it")) {
      return fail("the tool host did not register: " + host->Err());
    }
    return true;
  }

  static bool waitFile(const std::string& path, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream f(path);
      std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (all.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  int64_t Session(const std::string& pin) {
    db::Project p;
    p.Name = "bench-" + pin + "-" + std::to_string(++projects);
    p.Host = pin;
    auto proj = db::AddProject(*db, ctx, p);
    if (!proj) return 0;
    auto s = db::CreateSession(*db, ctx, "t", proj->ID, "");
    if (!s || !db::SetSessionWorkspace(*db, ctx, s->ID, work())) return 0;
    return s->ID;
  }

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }

  ~Rig() {
    host.reset();
    if (server) server->Shutdown();
    server.reset();
    svc.reset();
  }

  int projects = 0;
};

void BM_SeqThroughARunner(benchmark::State& state, const std::string& pin) {
  const int64_t lines = state.range(0);
  Rig rig;
  if (!rig.Start()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const std::string cmd = R"(TOOL:shell:{"cmd":"seq 1 )" + std::to_string(lines) + R"("})";
  double seconds = 0, peak_over = 0, idle = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t sid = rig.Session(pin);
    resetPeak();
    const int64_t idle_kb = statusKB("VmRSS");
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto chat = testing::RunToEnd(KIV_AGENT_PATH, {"chat", std::to_string(sid), cmd}, rig.home(), rig.dir.path());
    const auto took = std::chrono::steady_clock::now() - t0;
    state.PauseTiming();
    const int64_t peak_kb = statusKB("VmHWM");
    auto calls = db::ListToolCalls(*rig.db, rig.ctx, sid);
    if (chat.status != 0 || !calls || calls->size() != 1 || (*calls)[0].Status != "done") {
      state.SkipWithError(("the call failed: " + chat.err).c_str());
      return;
    }
    seconds += std::chrono::duration<double>(took).count();
    peak_over = std::max(peak_over, (peak_kb - idle_kb) / 1024.0);
    idle = idle_kb / 1024.0;
    ++runs;
    state.ResumeTiming();
  }
  state.counters["lines_per_s"] = static_cast<double>(lines * runs) / seconds;
  state.counters["idle_MB"] = idle;
  state.counters["peak_over_idle_MB"] = peak_over;
}

BENCHMARK_CAPTURE(BM_SeqThroughARunner, headless_host, std::string("box"))
    ->Arg(2000000)
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SeqThroughARunner, calling_client, std::string("caller"))
    ->Arg(2000000)
    ->Iterations(3)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

KIV_BENCH_MAIN();
