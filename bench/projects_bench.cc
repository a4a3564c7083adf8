// The cost of reading projects for use: resolving a project five levels deep (every session list
// and every turn does it) and listing 1,000 projects resolved. Each is measured against the
// plain walk that reads one row per ancestor, which the store falls back to when a chain is
// corrupt.
#include "bench_main.h"
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_store.h"
#include "db/core/db.h"
#include "db/projects/projects.h"

namespace KIV_BENCH_ID {

namespace fs = std::filesystem;
using kiv::Context;
using kiv::db::DB;
using kiv::db::Project;

struct Store : kiv::bench::BenchStore {
  explicit Store(const char* what) : BenchStore(std::string("projects-") + what) {}
};

bool Add(DB& db, benchmark::State& state, const std::string& name, int level) {
  Project p;
  p.Name = name;
  // Each level sets a few fields of its own, so resolution takes values from every ancestor.
  switch (level % 5) {
    case 0: p.Base = "/src/" + name; p.TestCmd = "make test"; p.Env = kiv::db::StringMap{{"A", "1"}}; break;
    case 1: p.Model = "cheap"; p.Instructions = "level one"; break;
    case 2: p.ContextFiles = kiv::db::StringList{"AGENTS.md"}; p.Env = kiv::db::StringMap{{"B", "2"}}; break;
    case 3: p.Purpose = "code"; p.Instructions = "level three"; break;
    case 4: p.ContextBudget = 64000; p.LintCmd = "lint"; break;
  }
  auto r = kiv::db::AddProject(db, Context::Background(), p);
  if (!r) {
    state.SkipWithError(r.error().message().c_str());
    return false;
  }
  return true;
}

// a0/a1/a2/a3/a4: the leaf has four ancestors.
bool BuildChain(DB& db, benchmark::State& state) {
  std::string name;
  for (int i = 0; i < 5; ++i) {
    name += (i ? "/a" : "a") + std::to_string(i);
    if (!Add(db, state, name, i)) return false;
  }
  return true;
}
const char* kLeaf = "a0/a1/a2/a3/a4";

void BM_ProjectResolveFiveDeep(benchmark::State& state) {
  Store s("deep");
  if (!s.db || !BuildChain(*s.db, state)) return;
  for (auto _ : state) {
    auto p = kiv::db::ProjectByName(*s.db, Context::Background(), kLeaf);
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(p->Model);
  }
}
BENCHMARK(BM_ProjectResolveFiveDeep)->Unit(benchmark::kMicrosecond);

// The same look-up with the chain read one row per ancestor.
void BM_ProjectResolveFiveDeepPerAncestor(benchmark::State& state) {
  Store s("deep-walk");
  if (!s.db || !BuildChain(*s.db, state)) return;
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto row = kiv::db::projectRowByName(*s.db, ctx, kLeaf);
    if (!row) {
      state.SkipWithError(row.error().message().c_str());
      return;
    }
    auto chain = kiv::db::projectChain(s.db->conn(), ctx, *row);
    if (!chain) {
      state.SkipWithError(chain.error().message().c_str());
      return;
    }
    kiv::db::resolveChain(*chain);
    benchmark::DoNotOptimize(chain->back().Model);
  }
}
BENCHMARK(BM_ProjectResolveFiveDeepPerAncestor)->Unit(benchmark::kMicrosecond);

// 1,000 projects of the user's own: 200 roots, each with a chain of four below it (plus the
// three built-ins).
bool BuildThousand(DB& db, benchmark::State& state) {
  for (int r = 0; r < 200; ++r) {
    std::string name = "r" + std::to_string(r);
    for (int level = 0; level < 5; ++level) {
      if (level) name += "/l" + std::to_string(level);
      if (!Add(db, state, name, level)) return false;
    }
  }
  return true;
}

void BM_ProjectList1000(benchmark::State& state) {
  Store s("list");
  if (!s.db || !BuildThousand(*s.db, state)) return;
  for (auto _ : state) {
    auto list = kiv::db::ListProjects(*s.db, Context::Background());
    if (!list) {
      state.SkipWithError(list.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(list->size());
  }
  state.counters["projects"] = 1003;
}
BENCHMARK(BM_ProjectList1000)->Unit(benchmark::kMillisecond);

// The same list with each project's chain read through the store, one resolution per project.
void BM_ProjectList1000PerProject(benchmark::State& state) {
  Store s("list-walk");
  if (!s.db || !BuildThousand(*s.db, state)) return;
  auto ctx = Context::Background();
  for (auto _ : state) {
    auto rows = kiv::db::ProjectRows(*s.db, ctx);
    if (!rows) {
      state.SkipWithError(rows.error().message().c_str());
      return;
    }
    for (auto& p : *rows) {
      if (auto st = kiv::db::resolveProject(s.db->conn(), ctx, p); !st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
    }
    benchmark::DoNotOptimize(rows->size());
  }
}
BENCHMARK(BM_ProjectList1000PerProject)->Unit(benchmark::kMillisecond);

}  // namespace

KIV_BENCH_MAIN();
