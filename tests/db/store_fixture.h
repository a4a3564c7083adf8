// Shared set-up for the store tests: a fresh store file in a temp dir that the test owns, and the
// helpers most of them need to read a value back or to lay down a project, session or message row.
// Rows are written with plain SQL where a test needs a shape the store's own writers do not make
// (an ended session, a message with token counts, a project whose host is unset).
//
// Typical use:
//   class JobsTest : public testing::StoreTest {
//    protected:
//     void Seed() override { project_ = MustAddProject("work").ID; }
//   };
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/context.h"
#include "db/core/db.h"
#include "db/transcript/messages.h"
#include "db/config/models.h"
#include "db/projects/projects.h"
#include "db/config/providers.h"
#include "testing/temp_dir.h"

namespace kiv::db::testing {

// A sessions row; fields left alone take the value the column defaults to.
struct SessionRow {
  int64_t project_id = 0;
  std::string title = "s";
  std::optional<int64_t> parent_id;
  std::string purpose;
  std::optional<int64_t> model_id;
  std::string host;
  int64_t ended_at = 0;
  int64_t updated_at = 1;
};

// A messages row.
struct MessageRow {
  int64_t session_id = 0;
  std::string role = "assistant";
  std::optional<int64_t> model_id;
  int64_t tokens_in = 0;
  int64_t tokens_cached = 0;
  int64_t tokens_cache_write = 0;
  int64_t tokens_out = 0;
  double measured_cost = 0;
};

class StoreTest : public ::testing::Test {
 protected:
  // Opens the store; a fixture lays down its own rows in Seed, which runs only once the store opened.
  void SetUp() final {
    auto db = DB::Open(path());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    Seed();
  }
  virtual void Seed() {}

  std::string path() const { return tmp_.Join("agent.db"); }

  void Exec(const std::string& sql) {
    auto r = db_->Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // The first column of the one row sql yields, as a number (-1 when the query fails).
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    auto st = db_->QueryRow(ctx_, sql).Scan({&n});
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return n;
  }
  // The first column of the one row sql yields, as text.
  std::string Text(const std::string& sql) {
    std::string s;
    auto st = db_->QueryRow(ctx_, sql).Scan({&s});
    EXPECT_TRUE(st) << sql << ": " << st.error().message();
    return s;
  }

  Result<Project> TryAddProject(const std::string& name, const std::function<void(Project&)>& fill = {}) {
    Project p;
    p.Name = name;
    if (fill) fill(p);
    return AddProject(*db_, ctx_, p);
  }
  Project MustAddProject(const std::string& name, const std::function<void(Project&)>& fill = {}) {
    auto p = TryAddProject(name, fill);
    EXPECT_TRUE(p) << name << ": " << p.error().message();
    return p ? *p : Project{};
  }
  Project MustGetProject(const std::string& name) {
    auto p = ProjectByName(*db_, ctx_, name);
    EXPECT_TRUE(p) << name << ": " << p.error().message();
    return p ? *p : Project{};
  }
  int64_t ProjectID(const std::string& name) {
    int64_t id = 0;
    auto st = db_->QueryRow(ctx_, "SELECT id FROM projects WHERE name = ?", name).Scan({&id});
    EXPECT_TRUE(st) << name << ": " << st.error().message();
    return id;
  }
  // A bare projects row: a host left unset means the project inherits its parent's.
  int64_t InsertProject(const std::string& name, std::optional<std::string> host = std::nullopt,
                        std::optional<int64_t> parent = std::nullopt) {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO projects (name, host, parent_id, created_at, updated_at) VALUES (?, ?, ?, 1, 1)",
                       name, host, parent);
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    return r ? r->last_insert_id : 0;
  }

  int64_t InsertSession(const SessionRow& row) {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO sessions (title, created_at, updated_at, project_id, parent_id, purpose, model_id, "
                       "host, ended_at) VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?)",
                       row.title, row.updated_at, row.project_id, row.parent_id, row.purpose, row.model_id, row.host,
                       row.ended_at);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->last_insert_id : 0;
  }
  // A session of the built-in project "local" that names the model.
  int64_t AddLocalSession(const std::string& title, std::optional<int64_t> model_id, int64_t ended_at = 0) {
    return InsertSession(
        {.project_id = ProjectID("local"), .title = title, .model_id = model_id, .ended_at = ended_at, .updated_at = 2});
  }

  void InsertMessage(const MessageRow& row) {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO messages (session_id, role, model_id, tokens_in, tokens_cached, tokens_cache_write, "
                       "tokens_out, measured_cost, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1)",
                       row.session_id, row.role, row.model_id, row.tokens_in,
                       row.tokens_cached, row.tokens_cache_write, row.tokens_out, row.measured_cost);
    ASSERT_TRUE(r) << r.error().message();
  }

  kiv::testing::TempDir tmp_;
  Context ctx_ = Context::Background();
  std::unique_ptr<DB> db_;
};

// Project "app" with two sessions, for the tests of what is stored inside a session.
class SessionStoreTest : public StoreTest {
 protected:
  void Seed() override {
    app_ = InsertProject("app");
    s1_ = NewSession();
    s2_ = NewSession();
  }

  int64_t NewSession() { return InsertSession({.project_id = app_}); }

  Message MustAddMessage(int64_t session, const std::string& role, const std::string& content,
                         const std::string& call_id = "", const std::string& tool_calls = "") {
    NewMessage m;
    m.SessionID = session;
    m.Role = role;
    m.Content = content;
    m.ToolCallID = call_id;
    m.ToolCalls = tool_calls;
    auto r = AddMessage(*db_, ctx_, m);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Message{};
  }
  // A message whose content is its role, for tests that only care where messages sit.
  Message Add(int64_t session, const std::string& role, const std::string& call_id = "",
              const std::string& tool_calls = "") {
    return MustAddMessage(session, role, role, call_id, tool_calls);
  }

  int64_t app_ = 0;
  int64_t s1_ = 0, s2_ = 0;
};

// A store with one provider "p", for the tests of models and what names them.
class ProviderStoreTest : public StoreTest {
 protected:
  void Seed() override {
    auto p = AddProvider(*db_, ctx_, "p", "http://127.0.0.1:8080/v1", "", "");
    ASSERT_TRUE(p) << p.error().message();
    p_ = *p;
  }

  Model MustAddModel(const std::string& name, const std::string& effort = "") {
    auto m = AddModel(*db_, ctx_, p_.ID, name, effort);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Model{};
  }

  Provider p_;
};

}  // namespace kiv::db::testing
