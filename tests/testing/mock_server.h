// A real server on 127.0.0.1 over a test's store, its agent answering through the offline mock
// model (replies prefixed "[mock] "), for tests that drive the binary against it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/service.h"
#include "base/log.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "llm/mock.h"
#include "rpc/server.h"

namespace kiv::testing {

// Binds the alias "main" to the model "echo" of a provider "mock" of kind mock, in the store the
// mock server will serve.
inline Status BindMockMain(db::DB& db, const Context& ctx) {
  auto prov = db::AddProvider(db, ctx, "mock", "http://127.0.0.1:9/", "", "mock");
  if (!prov) return Fail(prov.error());
  auto model = db::AddModel(db, ctx, prov->ID, "echo", "");
  if (!model) return Fail(model.error());
  if (auto alias = db::AddModelAlias(db, ctx, "main", model->ID, ""); !alias) return Fail(alias.error());
  return Ok();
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

}  // namespace kiv::testing
