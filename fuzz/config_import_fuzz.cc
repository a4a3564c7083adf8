// Plans the import of arbitrary bytes, and checks them as a repository's file, against a real
// store file holding a project, a provider and a model. Beyond not crashing, every plan must be
// well formed: each refusal one text beginning "refused: ", each node one of the three actions,
// the texts buildable, and the results' wire forms reading back as themselves. Nothing is written
// (the plan runs without --apply; a check only reads).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/check.h"
#include "config/import.h"
#include "config/sync.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"

namespace {

std::string g_dir;

void removeDir() {
  if (!g_dir.empty()) (void)std::system(("rm -rf '" + g_dir + "'").c_str());
}

kiv::db::DB* store() {
  static std::unique_ptr<kiv::db::DB> db = [] {
    char tmpl[] = "/tmp/kiv-import-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    g_dir = tmpl;
    std::atexit(removeDir);
    auto opened = kiv::db::DB::Open(g_dir + "/agent.db");
    if (!opened) std::abort();
    auto ctx = kiv::Context::Background();
    kiv::db::Project app;
    app.Name = "app";
    app.Base = "/src/app";
    if (!kiv::db::AddProject(**opened, ctx, app)) std::abort();
    auto prov = kiv::db::AddProvider(**opened, ctx, "local", "http://127.0.0.1:9/v1", "", "openai");
    if (!prov) std::abort();
    if (!kiv::db::AddModel(**opened, ctx, prov->ID, "coder", "")) std::abort();
    return std::move(*opened);
  }();
  return db.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::config::DBImporter st(*store());
  kiv::config::ImportOptions opts;
  opts.Set = {{"a", {"/x"}}, {"b", {"1", "2"}}, {"c", {"v"}}};
  kiv::config::DBSyncStore reads(*store());
  if (auto checked = kiv::config::Check(kiv::Context::Background(), reads, text, {.Set = opts.Set})) {
    (void)kiv::config::CheckText("kiv.yaml", *checked);
    auto wire = checked->ToJSON();
    auto back = kiv::config::CheckResult::FromJSON(wire);
    if (!back || back->ToJSON() != wire) std::abort();
  }
  auto res = kiv::config::Import(kiv::Context::Background(), st, text, opts);
  if (!res) return 0;
  if (res->Applied || !res->Created.empty()) std::abort();
  for (const auto& r : res->Refusals) {
    if (!r.starts_with("refused: ")) std::abort();
  }
  for (const auto& n : res->Nodes) {
    if (n.Action != "create" && n.Action != "skip" && n.Action != "conflict") std::abort();
  }
  (void)kiv::config::PlanText("fragment.yaml", *res);
  (void)res->Report();
  auto wire = res->ToJSON();
  auto back = kiv::config::ImportResult::FromJSON(wire);
  if (!back || back->ToJSON() != wire) std::abort();
  return 0;
}
