// The project verbs against a server on loopback over TLS with a real store: `project list` and
// `project show` among 1,000 projects (a tree of 100 roots with 9 children each), and a context
// refresh of 100 checkout groups on one tool host (100 branches of one origin, each its own
// group) whose host answers through real git.
#include "bench_main.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/process.h"
#include "bench_store.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "netcfg/cert.h"
#include "rpc/transport/client.h"
#include "rpc/server.h"
#include "toolhost/workspace/clientprotocol.h"
#include "verbs/projects.h"

namespace KIV_BENCH_ID {

using namespace kiv;

const std::string kToken(64, 'p');

struct Identity {
  std::string cert, key, fp;
};
const Identity& Ident() {
  static const Identity id = [] {
    auto c = netcfg::GenerateCert("127.0.0.1");
    return Identity{c->CertPEM, c->KeyPEM, *netcfg::Fingerprint(c->CertPEM)};
  }();
  return id;
}

bool sh(const std::string& dir, const std::string& cmd) {
  auto r = process::Run(Context::Background(), {.program = "sh", .args = {"-c", cmd}, .dir = dir}, {});
  return r && r->status.Success();
}

struct Rig {
  bench::BenchStore store{"project-verbs"};
  std::unique_ptr<rpc::Server> server;
  std::unique_ptr<rpc::Client> client;
  std::string url;

  Rig() {
    if (!store.db) std::abort();
    server = std::make_unique<rpc::Server>(store.db.get(), nullptr, kToken,
                                           std::make_shared<Logger>(StreamSink(), Logger::Format::kStructured,
                                                                    LogLevel::kError));
    auto p = server->Serve("127.0.0.1", 0, Ident().cert, Ident().key);
    if (!p) std::abort();
    url = fmt::format("wss://127.0.0.1:{}/", *p);
    client = dial();
  }
  std::unique_ptr<rpc::Client> dial() {
    auto c = rpc::Client::Dial(Context::Background(), url, kToken, Ident().fp);
    if (!c) std::abort();
    return std::move(*c);
  }
  ~Rig() {
    client.reset();
    server->Shutdown();
  }
};

void addProjects(db::DB& db, int roots, int children) {
  const Context ctx = Context::Background();
  for (int r = 0; r < roots; ++r) {
    db::Project root;
    root.Name = fmt::format("root{:03}", r);
    root.Base = "/src/" + root.Name;
    root.Purpose = "freehand";
    root.Languages = db::StringList{"go", "sh"};
    root.ContextFiles = db::StringList{"AGENTS.md"};
    if (!db::AddProject(db, ctx, root)) std::abort();
    for (int c = 0; c < children; ++c) {
      db::Project kid;
      kid.Name = fmt::format("{}/kid{}", root.Name, c);
      kid.TestCmd = "make test";
      if (!db::AddProject(db, ctx, kid)) std::abort();
    }
  }
}

void BM_ProjectList1000(benchmark::State& state) {
  Rig rig;
  addProjects(*rig.store.db, 100, 9);
  verbs::ClientCaller c(*rig.client);
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = verbs::ProjectList(Context::Background(), c, state.range(0) != 0);
    if (!out) state.SkipWithError(out.error().message().c_str());
    bytes = out ? out->size() : 0;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ProjectList1000)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProjectShowAmong1000(benchmark::State& state) {
  Rig rig;
  addProjects(*rig.store.db, 100, 9);
  verbs::ClientCaller c(*rig.client);
  for (auto _ : state) {
    auto out = verbs::ProjectShow(Context::Background(), c, "root050/kid4", false);
    if (!out) state.SkipWithError(out.error().message().c_str());
  }
}
BENCHMARK(BM_ProjectShowAmong1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ContextRefresh100Groups(benchmark::State& state) {
  Rig rig;
  const std::string dir = rig.store.dir.string();
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_AUTHOR_NAME", "b", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "b@example.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "b", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "b@example.invalid", 1);
  // One origin with 100 branches: each project reads its own branch, so each is a group.
  if (!sh(dir, "git init -q --bare -b main origin.git && git init -q -b main seed && cd seed && "
               "echo rules > AGENTS.md && echo notes > NOTES.md && git add . && git commit -qm one && "
               "git remote add origin ../origin.git && git push -q origin main && "
               "for i in $(seq 1 100); do git branch b$i; done && git push -q origin --all && "
               "cd .. && git clone -q origin.git base")) {
    state.SkipWithError("git set-up failed");
    return;
  }
  const Context ctx = Context::Background();
  for (int i = 1; i <= 100; ++i) {
    db::Project p;
    p.Name = fmt::format("p{:03}", i);
    p.Base = dir + "/base";
    p.Host = "build";
    p.DefaultBranch = fmt::format("b{}", i);
    p.ContextFiles = db::StringList{"AGENTS.md", "NOTES.md"};
    if (!db::AddProject(*rig.store.db, ctx, p)) std::abort();
  }
  auto host = rig.dial();
  toolhost::RegisterWorkspaceHandlers(*host);
  if (!host->Call(ctx, "toolhost.register", json::Value{{"name", "build"}, {"hostname", "box"}, {"username", "u"},
                                                        {"pid", 1}},
                  nullptr)) {
    state.SkipWithError("register failed");
    return;
  }
  verbs::ClientCaller c(*rig.client);
  for (auto _ : state) {
    auto out = verbs::projectContextRefresh(ctx, c);
    if (!out || out->find("100 group(s) asked, 100 cache(s) replaced") == std::string::npos) {
      state.SkipWithError(out ? out->substr(0, 200).c_str() : out.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
  host->Close();
}
BENCHMARK(BM_ContextRefresh100Groups)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

KIV_BENCH_MAIN();
