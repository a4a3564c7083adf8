// The server's own cost of one model call: a whole turn against the offline mock (which answers at
// once), on a session whose transcript holds 1,000 or 10,000 stored messages. It covers what every
// iteration pays: model resolution, transcript repair, the attribute record, the elision pass, the
// request rebuilt from the store, the API log rows and the stored answer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/service.h"
#include "base/log.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "llm/mock.h"

namespace {

namespace fs = std::filesystem;
using kiv::Context;

struct Fixture {
  fs::path dir;
  std::unique_ptr<kiv::db::DB> db;
  std::unique_ptr<kiv::agent::Service> svc;
  int64_t session = 0;
  bool ok = false;

  explicit Fixture(int messages) {
    const Context ctx = Context::Background();
    dir = fs::temp_directory_path() / ("kiv-agent-bench-" + std::to_string(::getpid()) + "-" + std::to_string(messages));
    fs::create_directories(dir);
    auto opened = kiv::db::DB::Open((dir / "agent.db").string());
    if (!opened) return;
    db = std::move(*opened);
    auto prov = kiv::db::AddProvider(*db, ctx, "mock", "http://127.0.0.1:9/", "", "mock");
    if (!prov) return;
    auto model = kiv::db::AddModel(*db, ctx, prov->ID, "echo", "");
    if (!model || !kiv::db::AddModelAlias(*db, ctx, "main", model->ID, "")) return;
    kiv::db::Project p;
    p.Name = "bench";
    auto proj = kiv::db::AddProject(*db, ctx, p);
    if (!proj) return;
    auto s = kiv::db::CreateSession(*db, ctx, "b", proj->ID, "");
    if (!s) return;
    session = s->ID;
    const std::string user = "please look at the parser and tell me what the loop does there";
    const std::string answer = "the loop walks the tokens once and folds each clause into the tree";
    auto st = db->WithTx(ctx, kiv::db::DB::TxMode::kImmediate, [&](kiv::db::Tx& tx) -> kiv::Status {
      for (int i = 0; i < messages; ++i) {
        const bool u = i % 2 == 0;
        auto r = tx.Exec(ctx,
                         "INSERT INTO messages (session_id, role, content, model_id, tokens_in, tokens_out, "
                         "created_at) VALUES (?, ?, ?, ?, ?, ?, 1)",
                         session, u ? "user" : "assistant", u ? user : answer,
                         u ? std::optional<int64_t>() : std::optional<int64_t>(model->ID), u ? 0 : 900, u ? 0 : 20);
        if (!r) return kiv::Fail(r.error());
      }
      return kiv::Ok();
    });
    if (!st) return;
    auto mock = std::make_shared<kiv::llm::Mock>();
    mock->prefix = "[mock] ";
    kiv::agent::ProviderTable table;
    table["mock"] = mock;
    svc = kiv::agent::NewService(*db, std::move(table));
    svc->Logger = std::make_shared<kiv::Logger>(std::make_shared<kiv::MemorySink>(), kiv::Logger::Format::kStructured,
                                                kiv::LogLevel::kError);
    ok = true;
  }
  ~Fixture() {
    svc.reset();
    db.reset();
    fs::remove_all(dir);
  }
};

void BM_TurnWithMock(benchmark::State& state) {
  // The store's migration lines would flood the output.
  kiv::SetDefaultLogger(std::make_shared<kiv::Logger>(std::make_shared<kiv::MemorySink>(),
                                                      kiv::Logger::Format::kDefault, kiv::LogLevel::kError));
  Fixture f(static_cast<int>(state.range(0)));
  if (!f.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto r = f.svc->SendTurn(ctx, f.session, nullptr, nullptr, nullptr, nullptr, false);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    // Keep the transcript at its size: the answer goes again, outside the measured time.
    state.PauseTiming();
    (void)kiv::db::DeleteMessage(*f.db, ctx, f.session, r->At());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TurnWithMock)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
