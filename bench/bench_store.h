// A throw-away store file for one benchmark: made in a fresh temporary directory and removed
// with it afterwards (KIV_BENCH_KEEP=1 keeps it, for a look at query plans).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/core/db.h"

namespace kiv::bench {

struct BenchStore {
  std::filesystem::path dir;
  std::unique_ptr<db::DB> db;  // null when the store could not be opened

  explicit BenchStore(const std::string& name) {
    dir = std::filesystem::temp_directory_path() / ("kiv-" + name + "-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    if (auto opened = db::DB::Open(Path()); opened) db = std::move(*opened);
  }
  ~BenchStore() {
    db.reset();
    if (std::getenv("KIV_BENCH_KEEP") == nullptr) std::filesystem::remove_all(dir);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;

  std::string Path() const { return (dir / "agent.db").string(); }
};

}  // namespace kiv::bench
