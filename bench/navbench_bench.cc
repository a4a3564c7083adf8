// The navigation benchmark's own cost per question against the offline mock model, over one TLS
// WebSocket on loopback: session create, the one turn, the profile and tool-ledger reads, the
// transcript read and the forced end. A plain question (the mock echoes it; one model call) and a
// TOOL:grep question (two model calls, the grep served by this process as the verb serves it).
#include "bench_main.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/service.h"
#include "bench_store.h"
#include "cmd/kiv-agent/toolhost.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/projects/projects.h"
#include "llm/mock.h"
#include "navbench/navbench.h"
#include "netcfg/cert.h"
#include "rpc/transport/client.h"
#include "rpc/server.h"

namespace KIV_BENCH_ID {

using namespace kiv;

// The server and the dialing client are both given this value, so they have to keep using the same
// constant.
const std::string kToken(64, 'q');

// Member order matters: the server is given raw pointers to the database and the service, and
// members are destroyed in reverse, so the client and server go before what they use.
struct Rig {
  bench::BenchStore store{"navbench"};
  std::unique_ptr<agent::Service> svc;
  std::unique_ptr<rpc::Server> server;
  std::unique_ptr<rpc::Client> client;
  // Stays false when any setup step returns early; run() then skips the case instead of using a
  // half-built rig.
  bool ok = false;

  std::string repo() const { return (store.dir / "repo").string(); }

  Rig() {
    if (!store.db) return;
    const Context ctx = Context::Background();
    std::filesystem::create_directories(repo() + "/docs");
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before a question can read it. The heading has to match the one run() expects and the grep
    // pattern.
    std::ofstream(repo() + "/docs/guide.md") << "# Guide\n\n## Deploy steps\n\nrun make\n";
    auto prov = db::AddProvider(*store.db, ctx, "mock", "http://127.0.0.1:9/", "", "mock");
    if (!prov) return;
    auto model = db::AddModel(*store.db, ctx, prov->ID, "echo", "");
    if (!model || !db::AddModelAlias(*store.db, ctx, "main", model->ID, "")) return;
    db::Project p;
    p.Name = "bench";
    p.Base = repo();
    p.Host = "caller";
    p.Purpose = "research";
    p.Model = "main";
    if (!db::AddProject(*store.db, ctx, p)) return;
    auto cert = netcfg::GenerateCert("127.0.0.1");
    // The fingerprint is taken only when a certificate exists; otherwise a failed Result stands
    // in, so the next line can test both.
    auto fp = cert ? netcfg::Fingerprint(cert->CertPEM) : Result<std::string>(Fail(std::string("no cert")));
    if (!cert || !fp) return;
    auto mock = std::make_shared<llm::Mock>();
    agent::ProviderTable table;
    table["mock"] = mock;
    svc = agent::NewService(*store.db, std::move(table));
    server = std::make_unique<rpc::Server>(store.db.get(), svc.get(), kToken,
                                           std::make_shared<Logger>(std::make_shared<MemorySink>(),
                                                                    Logger::Format::kStructured));
    // Port 0 lets the system pick a free port, and the returned number goes into the URL below.
    auto port = server->Serve("127.0.0.1", 0, cert->CertPEM, cert->KeyPEM);
    if (!port) return;
    auto dialed = cmd::DialHost(ctx, "wss://127.0.0.1:" + std::to_string(*port) + "/", kToken, *fp);
    if (!dialed) return;
    client = std::move(*dialed);
    // Has to be in place before the first question, since the grep case needs this process to
    // answer the tool call.
    cmd::ServeToolRuns(*client, std::make_shared<toolhost::Executor>());
    ok = true;
  }
  // Closes the client before shutting the server down. Either pointer may be null if the
  // constructor returned early.
  ~Rig() {
    if (client) client->Close();
    client.reset();
    if (server) server->Shutdown();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

// Asks one question per iteration over the shared rig and stops at the first unexpected result, so
// a broken setup is not reported as a timing.
void run(benchmark::State& state, const std::string& question, const std::string& want_outcome) {
  Rig& r = rig();
  if (!r.ok) {
    state.SkipWithError("the loopback server did not start");
    return;
  }
  const navbench::NavbenchAsked asked{{"q", question, "docs/guide.md", {"heading", "Deploy steps"}}, "Deploy steps"};
  int64_t ms = 0;
  for (auto _ : state) {
    navbench::NavbenchOutcome o =
        navbench::NavbenchRunQuestion(Context::Background(), *r.client, "bench", std::chrono::seconds(30), asked);
    // The wanted word may appear in either field, so a case can name a plain outcome or a
    // degenerate kind.
    if (o.outcome != want_outcome && o.degenerate_kind != want_outcome) {
      state.SkipWithError(("unexpected outcome: " + o.outcome + " " + o.error).c_str());
      return;
    }
    ms += o.duration_ms;
  }
  // Dividing as doubles keeps the fraction: 7 ms over 2 iterations is 3.5, not 3.
  state.counters["question_ms"] = benchmark::Counter(static_cast<double>(ms) / static_cast<double>(state.iterations()));
}

// The echoed question already holds the path and heading, so the reply names the answer though no
// tool ran; hence the expected no-look.
void BM_PlainQuestion(benchmark::State& state) { run(state, "docs/guide.md holds Deploy steps", "no-look"); }
void BM_GrepQuestion(benchmark::State& state) {
  run(state, R"(TOOL:grep:{"pattern":"Deploy steps","path":"docs/guide.md"})", "correct");
}

// Wall time is used because the benchmark thread mostly waits while the server's threads work.
BENCHMARK(BM_PlainQuestion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepQuestion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

KIV_BENCH_MAIN();
