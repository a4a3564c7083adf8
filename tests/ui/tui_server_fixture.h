// A fixture for the full-screen client on a pseudo-terminal: a real server on 127.0.0.1 over a
// store file in a temporary directory, answering through the offline mock model, the client
// logged in to it, and a checkout project "demo" of the freehand purpose whose sessions run
// their tools in the client. The client and the server are stopped on every way out.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/service.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "netcfg/cert.h"
#include "rpc/server.h"
#include "testing/child_process.h"
#include "testing/mock_server.h"
#include "testing/pty_screen.h"
#include "testing/temp_dir.h"

namespace kiv::ui::testing {

class TUIServerTest : public ::testing::Test {
 protected:
  using Outcome = kiv::testing::Finished;

  void SetUp() override {
    for (const auto& d : {home(), work()}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    auto cert = netcfg::GenerateCert("127.0.0.1");
    ASSERT_TRUE(cert.has_value());
    auto fp = netcfg::Fingerprint(cert->CertPEM);
    ASSERT_TRUE(fp.has_value());
    auto db = db::DB::Open(dir_.Join("server.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto bound_main = kiv::testing::BindMockMain(*db_, ctx_);
    ASSERT_TRUE(bound_main) << bound_main.error().message();
    db::Project project;
    project.Name = "demo";
    project.Base = work();
    project.Purpose = "freehand";
    auto added = db::AddProject(*db_, ctx_, project);
    ASSERT_TRUE(added) << added.error().message();
    auto bound = kiv::testing::StartMockServer(*db_, kToken, cert->CertPEM, cert->KeyPEM, svc_, server_);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    Outcome login = Run({"login"}, "kiv-agent login\nalias: local\nhost: 127.0.0.1:" + std::to_string(*bound) +
                                       "\ntoken: " + kToken + "\nfingerprint: " + *fp + "\n");
    ASSERT_EQ(login.status, 0) << login.err;
  }
  void TearDown() override {
    screen_.reset();  // kills the client by pid if it still runs
    if (server_) server_->Shutdown();
    server_.reset();
    svc_.reset();
  }

  // The binary run to its end in the checkout, with the test's home.
  Outcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    Outcome r = kiv::testing::RunInDirToEnd(work(), KIV_AGENT_PATH, args, home(), dir_.path(), input);
    EXPECT_NE(r.status, -1) << "killed or still running";
    return r;
  }
  // A session of the demo project, and the client attached to it on a 100 x 30 terminal, with
  // env added to its environment.
  void StartOnNewSession(std::vector<std::string> env = {}) {
    Outcome made = Run({"session", "new", "companions", "demo"});
    ASSERT_EQ(made.status, 0) << made.err << made.out;
    kiv::testing::PtyScreen::Options o;
    o.argv = {"/usr/bin/env", "HOME=" + home(), KIV_AGENT_PATH, "client", "-session", "1"};
    o.env = std::move(env);
    o.cwd = work();
    o.cols = 100;
    o.rows = 30;
    auto s = kiv::testing::PtyScreen::Start(o);
    ASSERT_TRUE(s) << s.error().message();
    screen_ = std::move(*s);
    ASSERT_TRUE(Shows("> message or /command")) << screen_->Text();
    // The attach announcement runs beside the first loads: a line sent before the server has it
    // would find no interactive client (the question tool is then left out).
    ASSERT_TRUE(screen_->WaitFor([&] { return server_->attachments().HasAttachedClient(1); }));
  }
  bool Shows(std::string_view text) { return screen_->WaitForText(text); }
  bool Gone(std::string_view text) {
    return screen_->WaitFor([&] { return screen_->Text().find(text) == std::string::npos; });
  }
  // Types a line and sends it with enter.
  void Send(const std::string& line) {
    ASSERT_TRUE(screen_->Type(line));
    ASSERT_TRUE(Shows(line.size() > 60 ? line.substr(0, 60) : line)) << screen_->Text();
    ASSERT_TRUE(screen_->Key("enter"));
  }
  std::string home() const { return dir_.Join("home"); }
  std::string work() const { return dir_.Join("work"); }

  const std::string kToken = std::string(64, 'd');
  const Context ctx_ = Context::Background();
  kiv::testing::TempDir dir_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<agent::Service> svc_;
  std::unique_ptr<rpc::Server> server_;
  std::unique_ptr<kiv::testing::PtyScreen> screen_;
};

}  // namespace kiv::ui::testing
