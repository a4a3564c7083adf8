// What served tests share of their set-up: a real store file that talks to a stand-in model, a
// session in it, and a client dialled to the server that serves it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/service.h"
#include "base/context.h"
#include "db/core/db.h"
#include "rpc/transport/client.h"

namespace kiv::testing {

// The store and the agent service of a served test: the provider "mock" (its URL leads nowhere),
// its model "echo" and, when asked, the alias "main" bound to it; the given model object answers
// for "mock".
struct ModelStore {
  std::unique_ptr<db::DB> db;
  std::unique_ptr<agent::Service> svc;
  int64_t model_id = 0;  // "echo"
};

// Opens (making it) the store file at path. A step that fails fails the calling test and leaves
// db null.
ModelStore OpenModelStore(const std::string& path, std::shared_ptr<agent::Provider> model, bool bind_main = true);

// A top-level session of the project, its workspace at path; 0, and a failure of the calling
// test, when it cannot be made.
int64_t NewSessionIn(db::DB& db, const std::string& project, const std::string& workspace);

// A client dialled to url and pinned to the certificate's fingerprint fp. Throws
// std::runtime_error ("dial: …") when it cannot dial, for fixtures that hand the client back by
// reference.
std::unique_ptr<rpc::Client> DialOrThrow(const Context& ctx, const std::string& url, const std::string& token,
                                         const std::string& fp);

}  // namespace kiv::testing
