// `kiv-agent version` against `node -e 0`, whole processes run in pairs: each round starts one
// and then the other, so a change of the machine's load falls on both alike. Processes are
// started with posix_spawn and reaped with wait4, so the measured time holds no fork of a shell
// and each child's own CPU time comes from the kernel. Prints the medians of wall and CPU time
// and their ratios. Usage: startup_pair_bench [rounds] [path/to/kiv-agent]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench_main.h"

extern char** environ;

namespace KIV_BENCH_ID {

struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
};

double millis(const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3; }

// Runs argv once with its output thrown away; nothing when it cannot be started or fails.
std::optional<Sample> runOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return Sample{std::chrono::duration<double, std::milli>(t1 - t0).count(), millis(ru.ru_utime) + millis(ru.ru_stime)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int Run(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  std::string bin = argc > 2 ? argv[2] : KIV_AGENT_PATH;
  if (rounds < 1) rounds = 1;
  const std::vector<std::string> kiv = {bin, "version"};
  const std::vector<std::string> node = {"node", "-e", "0"};
  if (!runOnce(kiv)) {
    std::fprintf(stderr, "startup_pair_bench: %s version did not run\n", bin.c_str());
    return 1;
  }
  if (!runOnce(node)) {
    std::printf("version vs node -e 0: skipped (no node on PATH)\n");
    return 0;
  }
  std::vector<double> kiv_wall, kiv_cpu, node_wall, node_cpu, pair_wall;
  for (int i = 0; i < rounds; ++i) {
    auto k = runOnce(kiv);
    auto n = runOnce(node);
    if (!k || !n) {
      std::fprintf(stderr, "startup_pair_bench: a run failed in round %d\n", i + 1);
      return 1;
    }
    kiv_wall.push_back(k->wall_ms);
    kiv_cpu.push_back(k->cpu_ms);
    node_wall.push_back(n->wall_ms);
    node_cpu.push_back(n->cpu_ms);
    pair_wall.push_back(k->wall_ms / n->wall_ms);
  }
  double kw = median(kiv_wall), nw = median(node_wall), kc = median(kiv_cpu), nc = median(node_cpu);
  std::printf("kiv-agent version   wall %7.2f ms   cpu %7.2f ms   (medians of %d)\n", kw, kc, rounds);
  std::printf("node -e 0           wall %7.2f ms   cpu %7.2f ms\n", nw, nc);
  std::printf("ratio               wall %.3fx   cpu %.3fx   median of the pairs' wall ratios %.3fx\n", kw / nw,
              kc / nc, median(pair_wall));
  return 0;
}

}  // namespace KIV_BENCH_ID

KIV_BENCH_OWN_MAIN(Run);
