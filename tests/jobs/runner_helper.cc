// A tool-host stand-in for the adoption tests: makes a runner on a spool root, starts one job
// (under a keeper, this same program, with "kept"; as its own child with "direct"), prints
// "started <pid>" once the job's first output is spooled and waits to be killed, leaving the job
// behind for a later runner.
//
//   runner_helper <root> <host> <id> <heartbeat_ms> kept|direct <streams> <program> [args...]
//
// <streams> is a comma list: "out" and "err" (pipe mode with those streams spooled) or "pty", and
// "in" (a stdin pipe) and "notify" (a notify FIFO). With neither out nor pty, no output is awaited.
// With "stuck", the runner's callback prints "read <message>" for a notify line and never returns:
// a runner that has read the line and cannot hand it on.
//
// As the keeper of the runner tests' jobs:
//
//   runner_helper keep <dir> <terminal> <PATH> <drain ms> <spool bound> <program> [args...]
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
  if (argc < 8) {
    std::fprintf(stderr, "usage: runner_helper root host id heartbeat_ms kept|direct streams program [args...]\n");
    return 2;
  }
  kiv::jobs::RunnerOptions opts;
  if (std::string(argv[5]) == "kept") opts.keeper = {"/proc/self/exe", "keep"};
  opts.drain_grace = std::chrono::milliseconds(300);
  auto r = kiv::jobs::Runner::New(argv[2], argv[1], nullptr, std::move(opts));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  const std::string streams = std::string(",") + argv[6] + ",";
  auto has = [&](const char* word) { return streams.find(std::string(",") + word + ",") != std::string::npos; };
  kiv::jobs::Spec spec;
  spec.id = std::atoll(argv[3]);
  spec.heartbeat_ms = std::atoll(argv[4]);
  for (int i = 7; i < argc; ++i) spec.argv.emplace_back(argv[i]);
  spec.cwd = "/";
  spec.mode = has("pty") ? "pty" : "pipe";
  spec.want_stdout = has("out") || has("pty");
  spec.want_stderr = has("err");
  spec.want_stdin = has("in");
  spec.notify = has("notify");
  spec.host = argv[2];
  if (has("stuck")) {
    (*r)->OnEvent([](const kiv::jobs::Event& e) {
      if (e.kind != "notify") return;
      std::printf("read %s\n", e.message.c_str());
      std::fflush(stdout);
      for (;;) ::pause();
    });
  }
  auto st = (*r)->Start(spec);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  // The job has run far enough to print before the runner dies.
  const std::string main_stream = spec.mode == "pty" ? "pty" : "stdout";
  for (int i = 0; spec.want_stdout && i < 500; ++i) {
    auto w = (*r)->Read(spec.id, main_stream, 0, 0);
    if (w && !w->data.empty()) break;
    ::usleep(10000);
  }
  std::printf("started %d\n", st->pid);
  std::fflush(stdout);
  for (;;) ::pause();
}
