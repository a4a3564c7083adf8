// Every benchmark is a program of its own, which `make bench` builds and runs. The test build
// compiles them all too, batched into one program that is never run, so that a change that breaks
// a benchmark fails the build: there the sources share translation units, so each keeps its
// file-local names in a namespace of its own (KIV_BENCH_ID, unique per source), and the program
// takes its one main from the benchmark library.
//
//   namespace KIV_BENCH_ID {
//   void BM_Something(benchmark::State& state) { ... }
//   BENCHMARK(BM_Something);
//   }  // namespace KIV_BENCH_ID
//   KIV_BENCH_MAIN();
#pragma once

#include <benchmark/benchmark.h>

#ifdef KIV_BENCH_CHECK
#define KIV_BENCH_MAIN() static_assert(true)
#define KIV_BENCH_OWN_MAIN(run) static_assert(true)
#else
#define KIV_BENCH_MAIN() BENCHMARK_MAIN()
// A benchmark with a main of its own: int run(int argc, char** argv) in its namespace.
#define KIV_BENCH_OWN_MAIN(run) \
  int main(int argc, char** argv) { return KIV_BENCH_ID::run(argc, argv); }
#endif
