// What the benchmarks that go over the wire share: a server over a bench store, serving TLS on
// loopback with a fresh certificate, with one client dialled to it; and a store's worth of live
// background jobs recorded to one tool host.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/service.h"
#include "base/log.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "netcfg/cert.h"
#include "rpc/transport/client.h"
#include "rpc/server.h"

namespace kiv::bench {

// Declared after the store it serves, so that it stops before the store closes.
struct LoopbackServer {
  std::unique_ptr<agent::Service> svc;
  std::unique_ptr<rpc::Server> server;
  std::unique_ptr<rpc::Client> client;

  std::string url, token, fingerprint;

  // False when a step failed; the benchmark then skips.
  bool Start(db::DB& db, const std::string& tok, agent::ProviderTable providers = {}) {
    auto cert = netcfg::GenerateCert("127.0.0.1");
    if (!cert) return false;
    svc = agent::NewService(db, std::move(providers));
    server = std::make_unique<rpc::Server>(
        &db, svc.get(), tok, std::make_shared<Logger>(std::make_shared<MemorySink>(), Logger::Format::kStructured));
    auto port = server->Serve("127.0.0.1", 0, cert->CertPEM, cert->KeyPEM);
    if (!port) return false;
    auto fp = netcfg::Fingerprint(cert->CertPEM);
    if (!fp) return false;
    url = fmt::format("wss://127.0.0.1:{}/rpc", *port);
    token = tok;
    fingerprint = *fp;
    auto c = Dial();
    if (!c) return false;
    client = std::move(c);
    return true;
  }
  // Another client of the server; null when the dial failed.
  std::unique_ptr<rpc::Client> Dial() const {
    auto c = rpc::Client::Dial(Context::Background(), url, token, fingerprint);
    return c ? std::move(*c) : nullptr;
  }
  ~LoopbackServer() {
    if (client) client->Close();
    if (server) server->Shutdown();
  }
};

struct RunningJob {
  int64_t id = 0;
  int pid = 0;
};

// n running jobs ("make test", started at 1000 with pid 10000 + i and a spool of their own) of one
// session of the project "bench", all recorded to the tool host host; empty when a write failed.
inline std::vector<RunningJob> AddRunningJobs(db::DB& db, const std::string& host, int n) {
  const Context ctx = Context::Background();
  db::Project p;
  p.Name = "bench";
  p.Host = host;
  if (!db::AddProject(db, ctx, p)) return {};
  auto proj = db::ProjectByName(db, ctx, "bench");
  if (!proj) return {};
  auto session = db::CreateSession(db, ctx, "b", proj->ID, "");
  if (!session) return {};
  std::vector<RunningJob> out;
  for (int i = 0; i < n; ++i) {
    db::Job j;
    j.SessionID = session->ID;
    j.Host = host;
    j.Command = "make test";
    auto row = db::CreateJob(db, ctx, j);
    if (!row) return {};
    auto act = db::CreateActivity(db, ctx,
                                  db::Activity{.Kind = "job", .RefID = row->ID, .OwnerSession = session->ID,
                                               .State = "running", .HeartbeatInterval = 60000});
    if (!act || !db::SetJobActivity(db, ctx, row->ID, act->ID)) return {};
    const int pid = 10000 + i;
    if (!db::SetJobStarted(db, ctx, row->ID, pid, pid, "/spool/" + std::to_string(row->ID), 1000)) return {};
    out.push_back({row->ID, pid});
  }
  return out;
}

}  // namespace kiv::bench
