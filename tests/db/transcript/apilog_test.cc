#include "db/transcript/apilog.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/core/db.h"
#include "db/transcript/digests.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class APILogTest : public testing::StoreTest {
 protected:
  void Seed() override {
    app_ = InsertProject("app");
    s1_ = NewSession();
  }
  int64_t NewSession() { return InsertSession({.project_id = app_}); }
  std::vector<APILogEntry> Log(int64_t s) {
    auto r = APILog(*db_, ctx_, s);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<APILogEntry>{};
  }
  int64_t Append(bool pinned, int64_t size) {
    auto r = pinned ? AppendAPILogPinned(*db_, ctx_, s1_, "response", std::string(size, 'p'))
                    : AppendAPILog(*db_, ctx_, s1_, "request", std::string(size, 'u'));
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r && r->PruneErr);
    return r ? r->ID : 0;
  }

  int64_t app_ = 0;
  int64_t s1_ = 0;
};

TEST_F(APILogTest, EntriesAndJSON) {
  auto a = AppendAPILogOrigin(*db_, ctx_, s1_, "request", "{}", R"({"a":"b"})", "summary");
  ASSERT_TRUE(a);
  auto b = AppendAPILogPinnedOrigin(*db_, ctx_, s1_, "response", "error: empty response", "summary");
  ASSERT_TRUE(b);
  ASSERT_TRUE(AppendAPILogHeaders(*db_, ctx_, s1_, "request", "x", ""));
  auto log = Log(s1_);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].Headers, R"({"a":"b"})");
  EXPECT_EQ(log[0].Origin, "summary");
  EXPECT_TRUE(log[1].Pinned);
  EXPECT_EQ(log[1].Origin, "summary");
  EXPECT_EQ(json::Encode(log[2].ToJSON()),
            fmt::format(R"({{"id":{},"session_id":{},"direction":"request","payload":"x","created_at":{}}})", log[2].ID,
                        s1_, log[2].CreatedAt));
  EXPECT_EQ(json::Encode(log[1].ToJSON()),
            fmt::format(R"({{"id":{},"session_id":{},"direction":"response","payload":"error: empty response",)"
                        R"("origin":"summary","pinned":true,"created_at":{}}})",
                        log[1].ID, s1_, log[1].CreatedAt));
  int64_t bytes = 0;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT bytes FROM api_log WHERE id = ?", a->ID).Scan({&bytes}));
  EXPECT_EQ(bytes, 2);
}

TEST_F(APILogTest, UnpinnedPoolTrimmedOldestFirst) {
  const int64_t pinned = Append(true, 1000);
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Append(false, 1048576));
  // 5 MiB exactly: nothing trimmed yet.
  EXPECT_EQ(Log(s1_).size(), 6u);
  ids.push_back(Append(false, 10));
  auto log = Log(s1_);
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].ID, pinned);
  EXPECT_EQ(log[1].ID, ids[1]);
  // An unpinned entry over the cap goes right after its insert, and takes no other entry with it.
  Append(false, MaxAPILogBytesPerSession + 1);
  auto after = Log(s1_);
  ASSERT_EQ(after.size(), 6u);
  EXPECT_EQ(after.back().ID, ids.back());
}

TEST_F(APILogTest, PinnedPoolKeepsNewestWhateverItsSize) {
  const int64_t big = Append(true, 6 * 1048576);
  ASSERT_EQ(Log(s1_).size(), 1u);
  const int64_t second = Append(true, 10);
  auto log = Log(s1_);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].ID, second);
  EXPECT_NE(big, second);
}

TEST_F(APILogTest, PinMovesEntryWithoutPruning) {
  const int64_t first = Append(false, 3 * 1048576);
  Append(true, 3 * 1048576);
  ASSERT_TRUE(PinAPILogEntry(*db_, ctx_, s1_, first));
  // Pinning a foreign session's id changes nothing.
  ASSERT_TRUE(PinAPILogEntry(*db_, ctx_, s1_ + 100, first));
  EXPECT_EQ(Log(s1_).size(), 2u);
  // The next pinned append prunes the pool including the pinned-by-hand entry.
  const int64_t last = Append(true, 10);
  auto log = Log(s1_);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].ID, last);
  EXPECT_TRUE(log[0].Pinned);
  EXPECT_NE(log[0].ID, first);
}

TEST_F(APILogTest, InsertFailureIsWrapped) {
  auto r = AppendAPILog(*db_, ctx_, 4242, "request", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("append api log: ", 0), 0u);
}

TEST_F(APILogTest, WorkspaceBaseline) {
  auto none = WorkspaceBaseline(*db_, ctx_, s1_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(SetWorkspaceBaseline(*db_, ctx_, s1_, "abc123"));
  EXPECT_EQ(WorkspaceBaseline(*db_, ctx_, s1_).value_or("?"), "abc123");
  auto missing = WorkspaceBaseline(*db_, ctx_, 4242);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  auto set_missing = SetWorkspaceBaseline(*db_, ctx_, 4242, "x");
  ASSERT_FALSE(set_missing);
  EXPECT_TRUE(Is(set_missing.error(), ErrNotFound));
}

TEST_F(APILogTest, SessionSummary) {
  auto empty = GetSessionSummary(*db_, ctx_, s1_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->SessionID, s1_);
  EXPECT_EQ(empty->Boundary, 0);
  EXPECT_EQ(empty->Summary, "");
  ASSERT_TRUE(SetSessionSummary(*db_, ctx_, s1_, MessageIDGuard(*db_).At(5), "first"));
  ASSERT_TRUE(SetSessionSummary(*db_, ctx_, s1_, MessageIDGuard(*db_).At(9), "second"));
  auto got = GetSessionSummary(*db_, ctx_, s1_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Boundary, 9);
  EXPECT_EQ(got->Summary, "second");
  EXPECT_GT(got->UpdatedAt, 0);
  int64_t rows = 0;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT COUNT(*) FROM session_summaries").Scan({&rows}));
  EXPECT_EQ(rows, 1);
}

TEST_F(APILogTest, KeepArgsBytesCountsBytes) {
  auto add = [&](const std::string& tool, const std::string& args) {
    auto r = db_->Exec(ctx_,
                       "INSERT INTO tool_calls (session_id, call_id, tool, arguments, status, created_at) "
                       "VALUES (?, 'c', ?, ?, 'done', 1)",
                       s1_, tool, args);
    ASSERT_TRUE(r) << r.error().message();
  };
  add("think", "ééé");  // 6 bytes
  add("think", "abcd");
  add("bash", "0123456789");
  auto none = SessionKeepArgsBytes(*db_, ctx_, s1_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  std::vector<std::string> names = {"think", "note"};
  SetKeepArgsTools(*db_, names);
  auto got = SessionKeepArgsBytes(*db_, ctx_, s1_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 10);
}

Message Asst(bool reasoning, bool tools, std::string sig = "", std::string blocks = "") {
  Message m;
  m.Role = "assistant";
  if (reasoning) m.ReasoningContent = "r";
  if (tools) m.ToolCalls = R"([{"id":"c","function":{}}])";
  m.ReasoningSignature = std::move(sig);
  m.ReasoningBlocks = std::move(blocks);
  return m;
}
Message User() {
  Message m;
  m.Role = "user";
  return m;
}

TEST(ReasoningRetainedTest, Policies) {
  std::vector<Message> msgs = {Asst(true, true), Asst(true, false, "sig"), Asst(true, false, "", "[{}]"),
                               User(),           Asst(true, true),        Asst(false, true)};
  for (std::string p : {"all", "", "bogus"}) {
    EXPECT_EQ(ReasoningRetained(msgs, p), std::vector<bool>(6, true)) << p;
  }
  EXPECT_EQ(ReasoningRetained(msgs, "none"), (std::vector<bool>{false, true, true, true, false, true}));
  EXPECT_EQ(ReasoningRetained(msgs, "current-turn"), (std::vector<bool>{false, true, true, true, true, true}));
}

TEST(ReasoningRetainedTest, LastKRounds) {
  struct Case {
    int rounds;
    int dropped;
  } cases[] = {{3, 0}, {5, 0}, {6, 3}, {8, 3}, {9, 6}};
  for (const auto& c : cases) {
    std::vector<Message> msgs = {User()};
    for (int i = 0; i < c.rounds; ++i) msgs.push_back(Asst(true, true));
    auto flags = ReasoningRetained(msgs, "last-K-rounds");
    for (int i = 0; i < c.rounds; ++i) EXPECT_EQ(flags[i + 1], i >= c.dropped) << c.rounds << " round " << i;
  }
  // Without any user message every round belongs to the current turn.
  std::vector<Message> no_user(6, Asst(true, true));
  auto flags = ReasoningRetained(no_user, "last-K-rounds");
  EXPECT_EQ(flags, (std::vector<bool>{false, false, false, true, true, true}));
}

}  // namespace
}  // namespace kiv::db
