// A throw-away store file for one benchmark: made in a fresh temporary directory and removed
// with it afterwards (KIV_BENCH_KEEP=1 keeps it, for a look at query plans).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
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

// A store holding one project, "bench", to make sessions in.
struct SessionBenchStore : BenchStore {
  explicit SessionBenchStore(const std::string& name) : BenchStore(name) {
    if (db) (void)db->Exec(Context::Background(), "INSERT INTO projects (name, created_at, updated_at) VALUES ('bench', 1, 1)");
  }
  // A new session of the project; 0 when it could not be made.
  int64_t NewSession() {
    auto r = db->Exec(Context::Background(),
                      "INSERT INTO sessions (title, created_at, updated_at, project_id) "
                      "VALUES ('b', 1, 1, (SELECT id FROM projects WHERE name = 'bench'))");
    return r ? r->last_insert_id : 0;
  }
};

}  // namespace kiv::bench
