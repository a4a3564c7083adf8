// Rows for the tests of the reports read from sessions and the tool-call log: sessions with a
// chosen purpose, creation time, end and depth, and tool calls with chosen arguments and output.
#pragma once

#include <cstdint>
#include <string>

#include "db/store_fixture.h"

namespace kiv::db::testing {

struct ReportSession {
  int64_t project_id = 0;
  std::string purpose = "code";
  int64_t created_at = 1000;
  int64_t ended_at = 0;
  int depth = 0;
};

class ReportStoreTest : public StoreTest {
 protected:
  int64_t AddSession(const ReportSession& r) {
    auto res = db_->Exec(ctx_,
                         "INSERT INTO sessions (title, created_at, updated_at, project_id, purpose, ended_at, depth) "
                         "VALUES ('s', ?, 1, ?, ?, ?, ?)",
                         r.created_at, r.project_id, r.purpose, r.ended_at, r.depth);
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->last_insert_id : 0;
  }
  // A tool call; the status is "failed" when failed is set, else "done".
  int64_t AddCall(int64_t session, const std::string& tool, const std::string& args, const std::string& output,
                  bool failed = false) {
    auto res = db_->Exec(ctx_,
                         "INSERT INTO tool_calls (session_id, call_id, tool, arguments, status, output, created_at) "
                         "VALUES (?, 'c', ?, ?, ?, ?, 1)",
                         session, tool, args, failed ? "failed" : "done", output);
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->last_insert_id : 0;
  }
  int64_t AddRead(int64_t session, size_t bytes) { return AddCall(session, "read_file", "{}", std::string(bytes, 'r')); }
  int64_t AddEdit(int64_t session, const std::string& path = "a.txt") {
    return AddCall(session, "edit", "{\"path\":\"" + path + "\"}", "ok");
  }
  void AddUserMessage(int64_t session, const std::string& content) {
    auto res = db_->Exec(ctx_, "INSERT INTO messages (session_id, role, content, created_at) VALUES (?, 'user', ?, 1)",
                         session, content);
    ASSERT_TRUE(res) << res.error().message();
  }
};

}  // namespace kiv::db::testing
