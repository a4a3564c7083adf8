// Rendering cost of a prompt template: the standing status block is rendered on every turn that
// has live activities.
#include <string>

#include "bench_main.h"

#include "prompt/prompt.h"

namespace KIV_BENCH_ID {

void BM_StandingStatusBlock(benchmark::State& state) {
  kiv::prompt::StandingStatusBlockData d{"Live activities", {}};
  // Five entries, numbered from 1: i = 0 gives "job 1" with the number 1, i = 4 gives "job 5" with
  // 5.
  for (int i = 0; i < 5; ++i) {
    d.Activities.push_back({"job " + std::to_string(i + 1), "running", "1m2s", "28m58s", i + 1, "job tool"});
  }
  // The data is built once above, so the timed part is the render plus creating and freeing its
  // string.
  for (auto _ : state) {
    std::string s = kiv::prompt::StandingStatusBlock(d);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_StandingStatusBlock);

void BM_WriteRuleNone(benchmark::State& state) {
  // The name lists are already joined with commas, so the timing includes no joining by the
  // caller.
  kiv::prompt::WriteRuleData d{"none", "issue-list, issue-view, pr-list, pr-view", "comment, pr-comment",
                               "blame, diff, log, show, status", "create, list, next, read",
                               "extend, grep, kill, output, ps, status, wait"};
  for (auto _ : state) {
    std::string s = kiv::prompt::WriteRule(d);
    // Without this use of the result the compiler could drop work whose output nobody reads.
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_WriteRuleNone);

}  // namespace

KIV_BENCH_MAIN();
