// A real server over a store file in a temp directory, serving TLS on 127.0.0.1, and a per-user
// home whose login points the built binary at it: the ground the shell tests of the verbs stand on.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/service.h"
#include "base/log.h"
#include "db/core/db.h"
#include "netcfg/cert.h"
#include "rpc/server.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace kiv::cmd {

class ServedStoreTest : public ::testing::Test {
 protected:
  explicit ServedStoreTest(char token_fill) : kToken(64, token_fill) {}

  // Starts the server, after configure has set its options, and logs the home in to it as "local".
  void ServeAndLogin(const std::function<void(rpc::Server&)>& configure = {}) {
    ASSERT_EQ(::mkdir(home().c_str(), 0700), 0);
    auto cert = netcfg::GenerateCert("127.0.0.1");
    ASSERT_TRUE(cert.has_value());
    auto fp = netcfg::Fingerprint(cert->CertPEM);
    ASSERT_TRUE(fp.has_value());
    fp_ = *fp;
    auto db = db::DB::Open(dir_.Join("server.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    svc_ = agent::NewService(*db_, {});
    sink_ = std::make_shared<MemorySink>();
    server_ = std::make_unique<rpc::Server>(db_.get(), svc_.get(), kToken,
                                            std::make_shared<Logger>(sink_, Logger::Format::kStructured));
    if (configure) configure(*server_);
    auto port = server_->Serve("127.0.0.1", 0, cert->CertPEM, cert->KeyPEM);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    url_ = "wss://127.0.0.1:" + std::to_string(*port) + "/";
    auto login = testing::RunToEnd(KIV_AGENT_PATH, {"login"}, home(), dir_.path(),
                                   "kiv-agent login\nalias: local\nhost: 127.0.0.1:" + std::to_string(*port) +
                                       "\ntoken: " + kToken + "\nfingerprint: " + fp_ + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }
  std::string home() const { return dir_.Join("home"); }

  // The built binary run to its end in the logged-in home, with input on its standard input and
  // env added; standard error without the log lines.
  testing::Finished RunBinary(const std::vector<std::string>& args, const std::string& input = "",
                              const std::map<std::string, std::string>& env = {}) {
    testing::Finished r = testing::RunToEnd(KIV_AGENT_PATH, args, home(), dir_.path(), input, env);
    r.err = testing::WithoutLogLines(r.err);
    return r;
  }

  const std::string kToken;
  kiv::testing::TempDir dir_;
  std::string fp_, url_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<agent::Service> svc_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<rpc::Server> server_;
};

}  // namespace kiv::cmd
