// Opening the store: every one-shot command pays an Open of an up-to-date database.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/db.h"

namespace {

// Times DB::Open on a file that an earlier open already prepared, and on a path that is new in
// each iteration. Both benchmarks work in one temp directory named by process id, created again on
// demand and removed when a run completes.
std::string TempPath(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("kiv-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

void BM_OpenUpToDate(benchmark::State& state) {
  std::string path = TempPath("uptodate.db");
  {
    // This untimed open creates the database, and the inner scope closes it before timing starts.
    auto db = kiv::db::DB::Open(path);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto db = kiv::db::DB::Open(path);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    // The connection is made lazily; a first statement makes the cost real.
    int64_t n = 0;
    (void)(*db)->QueryRow(kiv::Context::Background(), "SELECT COUNT(*) FROM schema_migrations").Scan({&n});
    benchmark::DoNotOptimize(n);
  }
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}
BENCHMARK(BM_OpenUpToDate)->Unit(benchmark::kMicrosecond);

void BM_OpenFresh(benchmark::State& state) {
  std::string dir = TempPath("");
  int i = 0;
  for (auto _ : state) {
    // The counter gives fresh-0.db, fresh-1.db and so on; reusing a name would measure an existing
    // database.
    std::string path = dir + "/fresh-" + std::to_string(i++) + ".db";
    auto db = kiv::db::DB::Open(path);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenFresh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
