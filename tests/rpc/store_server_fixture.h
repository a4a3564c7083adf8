// A server on a real store file with the agent service, and one real client dialled to it over
// TLS on loopback: the fixture of the administrative families' tests. A test seeds the store in
// Seed(), before the server starts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "agent/service.h"
#include "base/log.h"
#include "db/core/db.h"
#include "rpc_fixture.h"
#include "testing/temp_dir.h"

namespace kiv::rpc {
namespace {

class StoreServerTest : public ::testing::Test {
 protected:
  virtual void Seed() {}

  void SetUp() override {
    auto db = db::DB::Open(tmp_.Join("agent.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_NO_FATAL_FAILURE(Seed());
    sink_ = std::make_shared<MemorySink>();
    svc_ = agent::NewService(*db_, {});
    std::string url;
    server_ = ServeOnLoopback(db_.get(), svc_.get(), sink_, &url);
    ASSERT_TRUE(server_);
    auto c = Client::Dial(Within(5s), url, kToken, Ident().fp);
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
  }
  void TearDown() override {
    if (client_) client_->Close();
    if (server_) server_->Shutdown();
  }
  Result<json::Value> Call(const std::string& method, std::optional<json::Value> params) {
    json::Value out;
    auto st = client_->Call(Within(10s), method, std::move(params), &out);
    if (!st) return Fail(st.error());
    return out;
  }

  kiv::testing::TempDir tmp_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<agent::Service> svc_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
};

}  // namespace
}  // namespace kiv::rpc
