// The configuration document: reading and writing a 10,000-node document, exporting 1,000
// projects from a real store file, refusing an alias bomb, planning and applying the import of
// 1,000 projects against an install of 1,000, and the check and sync of a repository's file of
// 1,000 projects against an install of the same 1,000.
#include "bench_main.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/document.h"
#include "config/emit.h"
#include "config/export.h"
#include "config/import.h"
#include "config/sync.h"
#include "db/core/db.h"
#include "db/projects/projects.h"

namespace KIV_BENCH_ID {

using namespace kiv;

// 1 kind entry, 2,000 settings of 4 nodes each (setting node, value field, key, value) and a
// project tree: well above 10,000 YAML nodes.
std::string BigDocument() {
  // Setting 7 comes out as "s7" with the value "v7". The 2,000 settings make 8,000 nodes.
  std::string text = "config: 1\nsettings:\n";
  for (int i = 0; i < 2000; ++i) text += "  s" + std::to_string(i) + ":\n    value: \"v" + std::to_string(i) + "\"\n";
  text += "projects:\n";
  // Each project adds 14 nodes, counting keys, values, the list and the maps, so 200 of them bring
  // 2,800 and the total to about 10,800.
  for (int i = 0; i < 200; ++i) {
    text += "  p" + std::to_string(i) + ":\n    base: /src/p\n    languages: [go, sql]\n    env: {A: \"1\", B: two}\n";
  }
  return text;
}

void BM_Parse10kNodes(benchmark::State& state) {
  std::string text = BigDocument();
  for (auto _ : state) {
    auto d = config::Parse(text);
    if (!d) state.SkipWithError(d.error().message().c_str());
    benchmark::DoNotOptimize(d);
  }
  // The size of the text times the iterations lets the library report bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse10kNodes)->Unit(benchmark::kMillisecond);

void BM_Emit10kNodes(benchmark::State& state) {
  // Parsed once before the loop, so only the writing is timed.
  auto d = config::Parse(BigDocument());
  for (auto _ : state) {
    auto t = config::Emit(&*d);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Emit10kNodes)->Unit(benchmark::kMillisecond);

void BM_AliasBombRefused(benchmark::State& state) {
  // Ten scalars at the bottom, then nine levels that each name the one below ten times. Expanded,
  // x1 holds 100 scalars and x9 holds 10 to the power of 10, from a text of less than a kilobyte.
  std::string text = "config: 1\nx0: &a0 [x,x,x,x,x,x,x,x,x,x]\n";
  for (int i = 1; i < 10; ++i) {
    text += "x" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += std::string(j ? "," : "") + "*a" + std::to_string(i - 1);
    text += "]\n";
  }
  for (auto _ : state) {
    auto d = config::Parse(text);
    // The test is the other way round here: a successful parse is the failure.
    if (d) state.SkipWithError("the bomb was read");
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, hence the division. It is the peak of the whole process so far,
  // so benchmarks that ran earlier in it count too.
  state.counters["max_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_AliasBombRefused)->Unit(benchmark::kMicrosecond);

void BM_Export1000Projects(benchmark::State& state) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char dir[] = "/tmp/kiv-config-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string path = std::string(dir) + "/agent.db";
  {
    // The store lives in this inner block so that it is closed before its directory is removed.
    auto db = db::DB::Open(path);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    Context ctx = Context::Background();
    // 100 roots with nine children each make the 1,000 projects. A child's name extends its
    // root's, as in r3 and r3/c0.
    for (int i = 0; i < 100; ++i) {
      db::Project root;
      root.Name = "r" + std::to_string(i);
      root.Base = "/src/" + root.Name;
      (void)db::AddProject(**db, ctx, root);
      for (int j = 0; j < 9; ++j) {
        db::Project child;
        child.Name = root.Name + "/c" + std::to_string(j);
        child.Languages = db::StringList{"go"};
        (void)db::AddProject(**db, ctx, child);
      }
    }
    config::DBSource src(**db);
    for (auto _ : state) {
      // Reading from the store and writing the text are timed together.
      auto d = config::Export(ctx, src, "projects");
      if (!d) state.SkipWithError(d.error().message().c_str());
      auto t = config::Emit(&*d);
      benchmark::DoNotOptimize(t);
    }
  }
  std::string cmd = std::string("rm -rf ") + dir;
  (void)std::system(cmd.c_str());
}
BENCHMARK(BM_Export1000Projects)->Unit(benchmark::kMillisecond);

// 100 roots of 10 projects each under the prefix, as a document; the children run test.
std::string ProjectsDocument(const std::string& prefix, const std::string& test = "make test") {
  std::string text = "config: 1\nprojects:\n";
  // The prefix goes into the root's name and base, so two documents with one prefix describe the
  // same projects, and with different prefixes share no root.
  for (int i = 0; i < 100; ++i) {
    text += "  " + prefix + std::to_string(i) + ":\n    base: /src/" + prefix + std::to_string(i) +
            "\n    languages: [go, sql]\n    purpose: code\n    children:\n";
    for (int j = 0; j < 9; ++j) {
      text += "      c" + std::to_string(j) + ":\n        test_command: " + test + "\n        context_budget: 4000\n";
    }
  }
  return text;
}

// A store file holding 1,000 projects, in a fresh temp directory; the caller removes dir.
std::unique_ptr<db::DB> InstallOf1000(benchmark::State& state, std::string& dir) {
  char tmpl[] = "/tmp/kiv-import-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return nullptr;
  }
  // Set as soon as the directory exists, so the caller can remove it even when a later step fails
  // and null comes back.
  dir = tmpl;
  auto db = db::DB::Open(dir + "/agent.db");
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return nullptr;
  }
  config::DBImporter st(**db);
  // The true asks for the import to be applied; the plan benchmark passes empty options instead.
  auto seeded = config::Import(Context::Background(), st, ProjectsDocument("installed"), {{}, true});
  if (!seeded || !seeded->Applied) {
    state.SkipWithError("seeding the install failed");
    return nullptr;
  }
  return std::move(*db);
}

void BM_ImportPlan1000Against1000(benchmark::State& state) {
  std::string dir;
  auto db = InstallOf1000(state, dir);
  if (db) {
    config::DBImporter st(*db);
    // No root called "fresh" is installed, so the whole document is new, and as nothing is applied
    // each iteration meets the same install.
    std::string text = ProjectsDocument("fresh");
    for (auto _ : state) {
      auto r = config::Import(Context::Background(), st, text, {});
      if (!r || r->Refused()) state.SkipWithError("plan failed");
      benchmark::DoNotOptimize(r);
    }
  }
  // Closes the store before its files are deleted; the importer that refers to it is already gone
  // with the block above.
  db.reset();
  (void)std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_ImportPlan1000Against1000)->Unit(benchmark::kMillisecond);

// Each iteration creates 1,000 new projects in one transaction (the install grows by as many).
void BM_ImportApply1000Against1000(benchmark::State& state) {
  std::string dir;
  auto db = InstallOf1000(state, dir);
  if (db) {
    config::DBImporter st(*db);
    int round = 0;
    for (auto _ : state) {
      state.PauseTiming();
      // Names must be new in each round. The x parts the round from the project number: round 1,
      // project 12 is round1x12 and round 11, project 2 is round11x2, where both would otherwise
      // read round112.
      std::string text = ProjectsDocument("round" + std::to_string(round++) + "x");
      state.ResumeTiming();
      auto r = config::Import(Context::Background(), st, text, {{}, true});
      if (!r || !r->Applied) state.SkipWithError("apply failed");
      benchmark::DoNotOptimize(r);
    }
  }
  db.reset();
  (void)std::system(("rm -rf " + dir).c_str());
}
// Fixed at five because each round adds 1,000 projects: the last one runs against 5,000 and leaves
// 6,000.
BENCHMARK(BM_ImportApply1000Against1000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The repository's file of the same 1,000 projects, every child's test command changed: 900
// drifts to compare.
void BM_Check1000Against1000(benchmark::State& state) {
  std::string dir;
  auto db = InstallOf1000(state, dir);
  if (db) {
    config::DBSyncStore st(*db);
    std::string text = ProjectsDocument("installed", "make check");
    for (auto _ : state) {
      auto r = config::Check(Context::Background(), st, text, {});
      // A clean result counts as a failure, since the changed test commands must show up as drift.
      if (!r || r->Clean()) state.SkipWithError("check failed");
      benchmark::DoNotOptimize(r);
    }
  }
  db.reset();
  (void)std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_Check1000Against1000)->Unit(benchmark::kMillisecond);

void BM_SyncPlan1000Against1000(benchmark::State& state) {
  std::string dir;
  auto db = InstallOf1000(state, dir);
  if (db) {
    config::DBSyncStore st(*db);
    std::string text = ProjectsDocument("installed", "make check");
    for (auto _ : state) {
      auto r = config::Sync(Context::Background(), st, text, {});
      // 100 roots times nine children gives the 900. The count holds in every iteration only
      // because default options leave the store as it was.
      if (!r || r->Updated.size() != 900) state.SkipWithError("sync plan failed");
      benchmark::DoNotOptimize(r);
    }
  }
  db.reset();
  (void)std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_SyncPlan1000Against1000)->Unit(benchmark::kMillisecond);

// Each iteration writes 900 field updates in one transaction and the provenance of 100 roots;
// the test command alternates so every round has the same work.
void BM_SyncApply1000Against1000(benchmark::State& state) {
  std::string dir;
  auto db = InstallOf1000(state, dir);
  if (db) {
    config::DBSyncStore st(*db);
    // The order matters: the install starts with "make test", so round 0 has to bring "make check"
    // and round 1 the way back. Swapped, round 0 would find nothing to update and fail the check
    // for 900.
    const std::string texts[2] = {ProjectsDocument("installed", "make check"), ProjectsDocument("installed")};
    config::SyncOptions o;
    o.Apply = true;
    int round = 0;
    for (auto _ : state) {
      auto r = config::Sync(Context::Background(), st, texts[round++ % 2], o);
      if (!r || !r->Applied || r->Updated.size() != 900) state.SkipWithError("sync apply failed");
      benchmark::DoNotOptimize(r);
    }
  }
  db.reset();
  (void)std::system(("rm -rf " + dir).c_str());
}
// Six rounds, three in each direction.
BENCHMARK(BM_SyncApply1000Against1000)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

KIV_BENCH_MAIN();
