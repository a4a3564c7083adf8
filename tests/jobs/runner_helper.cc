// A tool-host stand-in for the adoption tests: makes a runner on a spool root, starts one job
// (under a keeper, this same program, with "kept"; as its own child with "direct"), prints
// "started <pid>" and waits to be killed, leaving the job behind for a later runner.
//
//   runner_helper <root> <host> <id> <heartbeat_ms> kept|direct <program> [args...]
//
// As the keeper of the runner tests' jobs:
//
//   runner_helper keep <dir> <terminal> <PATH> <program> [args...]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jobs/jobs.h"
#include "jobs/keeper.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "keep") {
    return kiv::jobs::KeepJob(std::vector<std::string>(argv + 2, argv + argc));
  }
  if (argc < 7) {
    std::fprintf(stderr, "usage: runner_helper root host id heartbeat_ms kept|direct program [args...]\n");
    return 2;
  }
  kiv::jobs::RunnerOptions opts;
  if (std::string(argv[5]) == "kept") opts.keeper = {"/proc/self/exe", "keep"};
  auto r = kiv::jobs::Runner::New(argv[2], argv[1], nullptr, std::move(opts));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  kiv::jobs::Spec spec;
  spec.id = std::atoll(argv[3]);
  spec.heartbeat_ms = std::atoll(argv[4]);
  for (int i = 6; i < argc; ++i) spec.argv.emplace_back(argv[i]);
  spec.cwd = "/";
  spec.mode = "pipe";
  spec.want_stdout = true;
  spec.host = argv[2];
  auto st = (*r)->Start(spec);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  // Output the job writes before the runner dies is on disk; what it writes later is lost with
  // the pipe, as on a real crash.
  for (int i = 0; i < 500; ++i) {
    auto w = (*r)->Read(spec.id, "stdout", 0, 0);
    if (w && !w->data.empty()) break;
    ::usleep(10000);
  }
  std::printf("started %d\n", st->pid);
  std::fflush(stdout);
  for (;;) ::pause();
}
