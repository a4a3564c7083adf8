// Background-job spool and process reads as a tool host runs them:
// - a window read from the end (-1, and the last 16 KiB) of a 1 GiB spool, with the frame index
//   a runner keeps (goal: under 5 ms), and the index rebuild that adopting such a job costs;
// - a line search over a 500 MB spool, next to `grep -c` on the same bytes as a plain file;
// - the process-group listing with 2,000 processes in the group, and with 2,000 processes on the
//   machine outside it (goal: under 10 ms);
// - `head -c 2G /dev/zero` run as a job, its output framed into a spool by the runner's loop
//   (past the spool's 1 GiB bound, so its middle is dropped as it goes), next to
//   `head -c 2G /dev/zero | cat > file` on the same disk;
// - the same job started as a tool host starts it, under a keeper (this program in that role),
//   with the tool host's own CPU time per MB of output beside the keeper's.
// The spool files go under $TMPDIR (default /tmp) and are removed at exit.
#include "bench_main.h"
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "jobs/jobs.h"
#include "jobs/keeper.h"
#include "jobs/proc_linux.h"
#include "jobs/spool.h"

namespace KIV_BENCH_ID {

using kiv::jobs::SpoolStream;

constexpr int64_t kMiB = 1 << 20;

// Made on first use and removed at exit; the path outlives every static that uses it.
const std::string& ScratchDir() {
  static const std::string* dir = [] {
    const char* base = std::getenv("TMPDIR");
    auto* path = new std::string(std::string(base && *base ? base : "/tmp") + "/kiv-jobs-bench-XXXXXX");
    if (mkdtemp(path->data()) == nullptr) std::abort();
    return path;
  }();
  static const bool cleanup_registered = [] {
    return std::atexit([] { std::filesystem::remove_all(*dir); }) == 0;
  }();
  (void)cleanup_registered;
  return *dir;
}

// A 1 GiB spool of 4096-byte frames, written through Append as a pump writes it.
SpoolStream& GiBSpool() {
  static std::unique_ptr<SpoolStream> s = [] {
    auto r = SpoolStream::Create(ScratchDir() + "/gib", "stdout");
    if (!r) std::abort();
    std::string frame(4096, 'x');
    for (int i = 0; i < 4096; i += 64) frame[static_cast<size_t>(i)] = '\n';
    for (int64_t n = 0; n < 1024 * kMiB; n += 4096) {
      if (!(*r)->Append(frame, 1700000000000 + n)) std::abort();
    }
    return std::move(*r);
  }();
  return *s;
}

void BM_WindowFromEnd_1GiB(benchmark::State& state) {
  SpoolStream& s = GiBSpool();
  const int64_t from = state.range(0);
  for (auto _ : state) {
    auto w = s.ReadWindow(from, 0);
    if (!w) state.SkipWithError(w.error().message().c_str());
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_WindowFromEnd_1GiB)->Arg(-1)->Arg(-16 * 1024)->Unit(benchmark::kMicrosecond);

// A read from an exact boundary near the end, which checks the offset through the index.
void BM_WindowFromBoundaryNearEnd_1GiB(benchmark::State& state) {
  SpoolStream& s = GiBSpool();
  const int64_t from = s.End() - 4 * (4096 + 16);
  for (auto _ : state) {
    auto w = s.ReadWindow(from, 0);
    if (!w) state.SkipWithError(w.error().message().c_str());
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_WindowFromBoundaryNearEnd_1GiB)->Unit(benchmark::kMicrosecond);

void BM_BuildIndex_1GiB(benchmark::State& state) {
  const std::string path = GiBSpool().path();
  for (auto _ : state) {
    auto s = SpoolStream::ReadOnly(path, "stdout");
    s->BuildIndex();
    if (s->Index().size() != 1024) state.SkipWithError("wrong index");
  }
}
BENCHMARK(BM_BuildIndex_1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// 500 MB of log-like lines in 4096-byte frames, and the same payload as a plain file.
struct GrepFiles {
  std::unique_ptr<SpoolStream> spool;
  std::string raw;
};
GrepFiles& GrepData() {
  static GrepFiles f = [] {
    GrepFiles g;
    g.raw = ScratchDir() + "/raw.txt";
    auto r = SpoolStream::Create(ScratchDir() + "/500mb", "stdout");
    if (!r) std::abort();
    std::ofstream raw(g.raw, std::ios::binary);
    std::string pending;
    int64_t written = 0;
    for (int64_t line = 0; written < 500'000'000; ++line) {
      pending += line % 1000 == 0 ? "2026-12-14T18:00:00Z ERROR build step " + std::to_string(line) + " failed\n"
                                  : "2026-12-14T18:00:00Z info compiling src/pkg/file_" + std::to_string(line % 977) +
                                        ".cc into obj\n";
      while (pending.size() >= 4096) {
        std::string_view piece(pending.data(), 4096);
        if (!(*r)->Append(piece, 1)) std::abort();
        raw.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        written += 4096;
        pending.erase(0, 4096);
      }
    }
    g.spool = std::move(*r);
    return g;
  }();
  return f;
}

void BM_Grep_500MB(benchmark::State& state) {
  GrepFiles& g = GrepData();
  int total = 0;
  for (auto _ : state) {
    auto r = g.spool->Grep("ERROR", 2, 2, 0);
    if (!r) state.SkipWithError(r.error().message().c_str());
    total = r->total;
  }
  state.counters["matches"] = total;
  state.SetBytesProcessed(state.iterations() * 500'000'000);
}
BENCHMARK(BM_Grep_500MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GrepCommand_500MB(benchmark::State& state) {
  GrepFiles& g = GrepData();
  const std::string cmd = "grep -c ERROR " + g.raw;
  long count = 0;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%ld", &count) != 1) state.SkipWithError("grep -c failed");
    if (p != nullptr) ::pclose(p);
  }
  state.counters["matches"] = static_cast<double>(count);
  state.SetBytesProcessed(state.iterations() * 500'000'000);
}
BENCHMARK(BM_GrepCommand_500MB)->Unit(benchmark::kMillisecond)->Iterations(3);

// n idle processes, the first leading a group that the others join unless outside is set; all
// killed and reaped by pid when the benchmark ends.
class ProcessCrowd {
 public:
  ProcessCrowd(int n, bool outside) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid < 0) break;
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) ::pause();
      }
      if (pids_.empty() || outside) {
        ::setpgid(pid, pid);
      } else {
        ::setpgid(pid, pids_[0]);
      }
      pids_.push_back(pid);
    }
  }
  ~ProcessCrowd() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  pid_t leader() const { return pids_.empty() ? 0 : pids_[0]; }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

void BM_GroupProcs(benchmark::State& state) {
  const bool outside = state.range(1) != 0;
  ProcessCrowd crowd(static_cast<int>(state.range(0)), outside);
  size_t listed = 0;
  for (auto _ : state) {
    auto procs = kiv::jobs::GroupProcs(crowd.leader());
    if (!procs) state.SkipWithError(procs.error().message().c_str());
    listed = procs->size();
  }
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["spawned"] = static_cast<double>(crowd.size());
}
BENCHMARK(BM_GroupProcs)->Args({2000, 0})->Args({2000, 1})->Unit(benchmark::kMillisecond);

constexpr int64_t k2GiB = int64_t{2} << 30;

double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// One job writing 2 GiB to its spooled standard output, from start to its exit event; kept, under
// a keeper as a tool host runs it. host_cpu_ms_per_MB is this process's CPU time (the runner: what
// the tool host spends) per MiB of output, keeper_cpu_ms_per_MB that of its children (the keeper,
// when there is one, and the job's own process) together.
void JobSpool2GiB(benchmark::State& state, bool kept) {
  kiv::jobs::RunnerOptions opts;
  if (kept) opts.keeper = {"/proc/self/exe", "keep"};
  auto runner = kiv::jobs::Runner::New("bench", ScratchDir() + (kept ? "/kept" : "/spool"), nullptr, std::move(opts));
  if (!runner) {
    state.SkipWithError(runner.error().message().c_str());
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  int64_t exited = 0;
  int64_t bytes = 0;
  (*runner)->OnEvent([&](const kiv::jobs::Event& ev) {
    if (ev.kind != "exit") return;
    std::lock_guard lock(mu);
    exited = ev.job_id;
    bytes = ev.bytes;
    cv.notify_all();
  });
  int64_t id = 0;
  double host_cpu = 0, child_cpu = 0;
  for (auto _ : state) {
    kiv::jobs::Spec spec;
    spec.id = ++id;
    spec.argv = {"head", "-c", "2G", "/dev/zero"};
    spec.cwd = ScratchDir();
    spec.mode = "pipe";
    spec.want_stdout = true;
    spec.host = "bench";
    const double self0 = CpuSeconds(RUSAGE_SELF), children0 = CpuSeconds(RUSAGE_CHILDREN);
    auto st = (*runner)->Start(spec);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return exited == id; });
    if (bytes != k2GiB) state.SkipWithError("short spool");
    lock.unlock();
    host_cpu += CpuSeconds(RUSAGE_SELF) - self0;
    child_cpu += CpuSeconds(RUSAGE_CHILDREN) - children0;
    state.PauseTiming();
    (void)(*runner)->Remove(id);
    state.ResumeTiming();
  }
  const double mib = static_cast<double>(state.iterations()) * static_cast<double>(k2GiB) / (1 << 20);
  state.counters["host_cpu_ms_per_MB"] = host_cpu * 1000 / mib;
  state.counters["keeper_cpu_ms_per_MB"] = child_cpu * 1000 / mib;
  state.SetBytesProcessed(state.iterations() * k2GiB);
}
void BM_JobSpool_2GiB(benchmark::State& state) { JobSpool2GiB(state, false); }
void BM_KeptJobSpool_2GiB(benchmark::State& state) { JobSpool2GiB(state, true); }
BENCHMARK(BM_JobSpool_2GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_KeptJobSpool_2GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same bytes through a pipe into a plain file by cat.
void BM_CatToFile_2GiB(benchmark::State& state) {
  const std::string file = ScratchDir() + "/cat.out";
  kiv::process::Spec spec{.program = "sh", .args = {"-c", "head -c 2G /dev/zero | cat > " + file}};
  for (auto _ : state) {
    auto r = kiv::process::Run(kiv::Context::Background(), spec);
    if (!r || !r->status.Success()) state.SkipWithError("cat failed");
    state.PauseTiming();
    std::filesystem::remove(file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * k2GiB);
}
BENCHMARK(BM_CatToFile_2GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// This program is also the keeper of BM_KeptJobSpool_2GiB's jobs.
int Run(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "keep") return kiv::jobs::KeepJob(std::vector<std::string>(argv + 2, argv + argc));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

KIV_BENCH_OWN_MAIN(Run);
