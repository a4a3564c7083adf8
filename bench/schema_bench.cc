// The cost of the migration list: a first open that applies all 90 records, an open of an
// up-to-date file (which every process start pays), and an upgrade of a store written before the
// purposes existed (records 42 to 90, the bulk of the code steps).
#include "bench_main.h"
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>

#include "db/core/db.h"

namespace KIV_BENCH_ID {

namespace fs = std::filesystem;

struct Scratch {
  fs::path dir;
  explicit Scratch(const char* what) {
    dir = fs::temp_directory_path() / ("kiv-schema-bench-" + std::to_string(::getpid()) + "-" + what);
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
};

void RemoveDB(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
}

// The connection is made lazily; a first statement makes the cost of an open real.
bool Touch(kiv::db::DB& db, benchmark::State& state) {
  int64_t n = 0;
  auto st = db.QueryRow(kiv::Context::Background(), "SELECT COUNT(*) FROM schema_migrations").Scan({&n});
  if (!st) {
    state.SkipWithError(st.error().message().c_str());
    return false;
  }
  benchmark::DoNotOptimize(n);
  return true;
}

void BM_SchemaFreshOpen(benchmark::State& state) {
  Scratch scratch("fresh");
  std::string path = scratch.Path("agent.db");
  for (auto _ : state) {
    state.PauseTiming();
    RemoveDB(path);
    state.ResumeTiming();
    auto db = kiv::db::DB::Open(path);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    if (!Touch(**db, state)) return;
  }
}
BENCHMARK(BM_SchemaFreshOpen)->Unit(benchmark::kMillisecond);

void BM_SchemaReopenUpToDate(benchmark::State& state) {
  Scratch scratch("reopen");
  std::string path = scratch.Path("agent.db");
  if (auto db = kiv::db::DB::Open(path); !db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto db = kiv::db::DB::Open(path);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    if (!Touch(**db, state)) return;
  }
}
BENCHMARK(BM_SchemaReopenUpToDate)->Unit(benchmark::kMicrosecond);

void BM_SchemaUpgradeFromV41(benchmark::State& state) {
  Scratch scratch("upgrade");
  std::string base = scratch.Path("v41.db");
  std::string path = scratch.Path("agent.db");
  {
    auto list = std::span<const kiv::db::Migration>(kiv::db::Migrations()).first(41);
    auto db = kiv::db::DB::OpenWithMigrations(base, list);
    if (!db || !Touch(**db, state)) {
      if (!db) state.SkipWithError(db.error().message().c_str());
      return;
    }
  }  // closing the last connection checkpoints the WAL into the file
  for (auto _ : state) {
    state.PauseTiming();
    RemoveDB(path);
    fs::copy_file(base, path);
    state.ResumeTiming();
    auto db = kiv::db::DB::Open(path);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    if (!Touch(**db, state)) return;
  }
}
BENCHMARK(BM_SchemaUpgradeFromV41)->Unit(benchmark::kMillisecond);

}  // namespace

KIV_BENCH_MAIN();
