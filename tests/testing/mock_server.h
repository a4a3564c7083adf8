// A real server on 127.0.0.1 over a test's store, its agent answering through the offline mock
// model (replies prefixed "[mock] "), for tests that drive the binary against it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/service.h"
#include "base/log.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "llm/mock.h"
#include "rpc/server.h"
#include "rpc/turns/toolrun.h"

namespace kiv::testing {

// Binds the alias "main" to the model "echo" of a provider "mock" of kind mock, in the store the
// mock server will serve.
inline Result<int64_t> BindMockMain(db::DB& db, const Context& ctx) {
  auto prov = db::AddProvider(db, ctx, "mock", "http://127.0.0.1:9/", "", "mock");
  if (!prov) return Fail(prov.error());
  auto model = db::AddModel(db, ctx, prov->ID, "echo", "");
  if (!model) return Fail(model.error());
  if (auto alias = db::AddModelAlias(db, ctx, "main", model->ID, ""); !alias) return Fail(alias.error());
  return model->ID;
}

// Starts the service and the server (both kept in the caller's handles, so the fixture stops
// them in its own order) and answers the bound port. The model is left in *mock when asked for.
inline Result<uint16_t> StartMockServer(db::DB& db, const std::string& token, const std::string& cert,
                                        const std::string& key, std::unique_ptr<agent::Service>& svc,
                                        std::unique_ptr<rpc::Server>& server,
                                        std::shared_ptr<llm::Mock>* mock_out = nullptr) {
  auto mock = std::make_shared<llm::Mock>();
  mock->prefix = "[mock] ";
  if (mock_out != nullptr) *mock_out = mock;
  agent::ProviderTable table;
  table["mock"] = mock;
  svc = agent::NewService(db, std::move(table));
  server = std::make_unique<rpc::Server>(&db, svc.get(), token,
                                         std::make_shared<Logger>(std::make_shared<MemorySink>(),
                                                                  Logger::Format::kStructured));
  return server->Serve("127.0.0.1", 0, cert, key);
}

// Plays a server that pushes work on a client unasked: once a connection is attached to the
// session (waiting up to 20 s), sends it a "tool.run" of shell with cmd in cwd, as no turn of that
// connection asked for, and answers the client's reply (an error for "no client attached").
inline Result<rpc::Response> PushUnaskedToolRun(rpc::Server& server, int64_t session_id, const std::string& cmd,
                                                const std::string& cwd) {
  std::optional<rpc::ConnPtr> conn;
  for (int i = 0; i < 2000 && !(conn = server.attachments().LastAttachedClient(session_id)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!conn) return Fail(std::string("no client attached to the session"));
  rpc::ToolRunParams p;
  p.call_id = 424242;
  p.session_id = session_id;
  p.tool = "shell";
  p.args = json::Value::object();
  p.args["cmd"] = cmd;
  p.cwd = cwd;
  p.timeout_ms = 10000;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto r = server.conns().CallPeerWithID(ctx, *conn, p.call_id, "tool.run", p.ToJSON());
  cancel();
  return r;
}

// The same for any request the server pushes to the newest client attached to the session
// (file.read, workspace.status, workspace.destroy): the client's answer.
inline Result<rpc::Response> PushUnaskedRequest(rpc::Server& server, int64_t session_id, const std::string& method,
                                                const json::Value& params) {
  std::optional<rpc::ConnPtr> conn;
  for (int i = 0; i < 2000 && !(conn = server.attachments().LastAttachedClient(session_id)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!conn) return Fail(std::string("no client attached to the session"));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto r = server.conns().CallPeerWithID(ctx, *conn, 424243, method, params);
  cancel();
  return r;
}

}  // namespace kiv::testing
