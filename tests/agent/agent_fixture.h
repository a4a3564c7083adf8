// Shared set-up for the agent tests: a fresh store file in a temp dir, a project "app" whose
// alias "main" is bound to the mock, one session of it, and a service over them whose log lines
// a test can read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/event.h"
#include "agent/service.h"
#include "base/context.h"
#include "base/log.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/apilog.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "llm/mock.h"
#include "testing/temp_dir.h"

namespace kiv::agent::testing {

// Gives each agent test its own store, session, mock provider and service. SetUp works in order of
// dependence: the model needs the provider's ID, the session needs the project's, and the service
// is built last over the open store. The alias "main" is not bound there, so a test whose turns
// use it calls BindMain first. The reading helpers go straight to the store through db_ and ctx_,
// not through the service, so they show what was really written.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::DB::Open(tmp_.Join("agent.db"));
    // A fatal failure in SetUp keeps the test body from running, so tests may use db_ and svc_
    // without a null check.
    ASSERT_TRUE(d) << d.error().message();
    db_ = std::move(*d);
    auto prov = db::AddProvider(*db_, ctx_, "mock", "http://127.0.0.1:9/", "", "mock");
    ASSERT_TRUE(prov) << prov.error().message();
    auto model = db::AddModel(*db_, ctx_, prov->ID, "echo", "low");
    ASSERT_TRUE(model) << model.error().message();
    model_ = *model;
    db::Project p;
    p.Name = "app";
    auto proj = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(proj) << proj.error().message();
    project_ = *proj;
    session_ = NewSession();
    mock_ = std::make_shared<llm::Mock>();
    mock_->prefix = "[mock] ";
    ProviderTable table;
    table["mock"] = mock_;
    svc_ = NewService(*db_, std::move(table));
    // The debug level lets tests look for low-level lines in sink_ too.
    svc_->Logger = std::make_shared<Logger>(sink_, Logger::Format::kStructured, LogLevel::kDebug);
  }

  // ASSERT macros need a void function, so helpers that return a value use EXPECT and hand back 0
  // or an empty object on failure.
  int64_t NewSession() {
    auto s = db::CreateSession(*db_, ctx_, "t", project_.ID, "");
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->ID : 0;
  }

  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void BindMain(int64_t model_id, const std::string& effort) {
    auto a = db::AddModelAlias(*db_, ctx_, "main", model_id, effort);
    ASSERT_TRUE(a) << a.error().message();
  }

  std::vector<db::Message> Messages(int64_t session) {
    auto m = db::ListMessages(*db_, ctx_, session);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : std::vector<db::Message>{};
  }

  std::vector<db::APILogEntry> Log(int64_t session) {
    auto l = db::APILog(*db_, ctx_, session);
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : std::vector<db::APILogEntry>{};
  }

  db::Session Session(int64_t id) {
    auto s = db::GetSession(*db_, ctx_, id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : db::Session{};
  }

  // The phases a turn reported, in order.
  static std::vector<std::string> Phases(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.Kind == EventKind::kPhase) out.push_back(e.Phase);
    }
    return out;
  }

  // Members are destroyed in reverse order: the service goes before the store it was built over,
  // and the store before the directory that holds its file.
  kiv::testing::TempDir tmp_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  db::Model model_;
  db::Project project_;
  int64_t session_ = 0;
  std::shared_ptr<llm::Mock> mock_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  std::unique_ptr<Service> svc_;
};

}  // namespace kiv::agent::testing
