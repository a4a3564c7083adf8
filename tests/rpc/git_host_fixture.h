// The fixture of the tests that need a served store and a tool host over a real git checkout: an
// origin and its base from the git fixture, a server on loopback, and a client that registers as
// the tool host "build" and answers the host-side workspace requests.
#pragma once

#include <gtest/gtest.h>

#include "db/core/db.h"
#include "rpc_fixture.h"
#include "toolhost/workspace/clientprotocol.h"
#include "toolhost/git_fixture.h"

namespace kiv::rpc {
namespace {

class GitHostTest : public toolhost::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    MakeOriginAndBase();
    auto db = db::DB::Open(tmp_.Join("agent.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    sink_ = std::make_shared<MemorySink>();
    server_ = ServeOnLoopback(db_.get(), nullptr, sink_, &url_, [this](Server& s) { Tune(s); });
    ASSERT_TRUE(server_);
  }
  void TearDown() override {
    if (host_) host_->Close();
    if (server_) server_->Shutdown();
    GitFixture::TearDown();
  }
  // Sets the server's tunables before it serves.
  virtual void Tune(Server&) {}
  // The tool host "build", answering the host-side requests; it also sends the test's requests.
  void StartHost() {
    auto c = Client::Dial(Within(5s), url_, kToken, Ident().fp);
    ASSERT_TRUE(c) << c.error().message();
    host_ = std::move(*c);
    toolhost::RegisterWorkspaceHandlers(*host_);
    json::Value out;
    auto st = host_->Call(Within(5s), "toolhost.register",
                          json::Value{{"name", "build"}, {"hostname", "box"}, {"username", "ann"}, {"pid", 7}}, &out);
    ASSERT_TRUE(st) << st.error().message();
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> host_;
  std::string url_;
};

}  // namespace
}  // namespace kiv::rpc
