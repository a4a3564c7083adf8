#include "db/config/prompts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/core/db.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class PromptsTest : public testing::StoreTest {
 protected:
  std::vector<std::pair<int, bool>> Versions() {
    auto list = ListSystemPrompts(*db_, ctx_);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::pair<int, bool>> out;
    if (list) {
      for (const auto& p : *list) out.emplace_back(p.Version, p.Active);
    }
    return out;
  }
};

TEST_F(PromptsTest, SeededVersionIsActive) {
  auto p = ActiveSystemPrompt(*db_, ctx_);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Version, 1);
  EXPECT_TRUE(p->Active);
  EXPECT_EQ(p->CreatedAt, 0);
  EXPECT_NE(p->Content.find("kiv-agent"), std::string::npos);
}

TEST_F(PromptsTest, SetStoresNextVersionAndMakesItTheOnlyActive) {
  auto v = SetSystemPrompt(*db_, ctx_, "be brief");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, 2);
  EXPECT_EQ(Versions(), (std::vector<std::pair<int, bool>>{{2, true}, {1, false}}));
  auto active = ActiveSystemPrompt(*db_, ctx_);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Content, "be brief");
  EXPECT_GT(active->CreatedAt, int64_t{1000000000000});  // milliseconds

  auto v3 = SetSystemPrompt(*db_, ctx_, "   ");  // blanks only are accepted
  ASSERT_TRUE(v3) << v3.error().message();
  EXPECT_EQ(*v3, 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM system_prompts WHERE active = 1"), 1);
}

TEST_F(PromptsTest, EmptyPromptIsRefusedAndActiveStays) {
  auto v = SetSystemPrompt(*db_, ctx_, "");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "system prompt cannot be empty");
  EXPECT_EQ(Versions(), (std::vector<std::pair<int, bool>>{{1, true}}));
}

TEST_F(PromptsTest, UseSwitchesTheActiveVersion) {
  ASSERT_TRUE(SetSystemPrompt(*db_, ctx_, "two"));
  ASSERT_TRUE(UseSystemPrompt(*db_, ctx_, 1));
  EXPECT_EQ(Versions(), (std::vector<std::pair<int, bool>>{{2, false}, {1, true}}));
  // Using the active version again changes nothing.
  ASSERT_TRUE(UseSystemPrompt(*db_, ctx_, 1));
  EXPECT_EQ(Versions(), (std::vector<std::pair<int, bool>>{{2, false}, {1, true}}));

  auto st = UseSystemPrompt(*db_, ctx_, 7);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotFound));
  EXPECT_EQ(st.error().message(), "not found");
  EXPECT_EQ(ActiveSystemPrompt(*db_, ctx_)->Version, 1);
}

TEST_F(PromptsTest, NoActiveVersionIsNotFound) {
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE system_prompts SET active = 0"));
  auto p = ActiveSystemPrompt(*db_, ctx_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "not found");
  EXPECT_TRUE(Is(p.error(), ErrNotFound));
}

TEST_F(PromptsTest, SeveralActiveRowsTheHighestWins) {
  ASSERT_TRUE(SetSystemPrompt(*db_, ctx_, "two"));
  ASSERT_TRUE(db_->Exec(ctx_, "UPDATE system_prompts SET active = 1"));
  EXPECT_EQ(ActiveSystemPrompt(*db_, ctx_)->Version, 2);
  // The next write leaves exactly one active.
  ASSERT_TRUE(SetSystemPrompt(*db_, ctx_, "three"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM system_prompts WHERE active = 1"), 1);
}

TEST_F(PromptsTest, SystemPromptJSON) {
  SystemPrompt p{4, 2, "x<y", true, 1700000000000};
  EXPECT_EQ(json::Encode(p.ToJSON()),
            R"({"id":4,"version":2,"content":"x\u003cy","active":true,"created_at":1700000000000})");
}

TEST_F(PromptsTest, MemoriesNewestFirst) {
  std::vector<int64_t> ids;
  for (const char* text : {"first", "second", "third"}) {
    auto m = AddMemory(*db_, ctx_, text);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Content, text);
    EXPECT_EQ(m->CreatedAt, m->UpdatedAt);
    EXPECT_GT(m->CreatedAt, int64_t{1000000000000});
    ids.push_back(m->ID);
  }
  auto list = ListMemories(*db_, ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Content, "third");
  EXPECT_EQ((*list)[1].Content, "second");
  EXPECT_EQ((*list)[2].Content, "first");
  EXPECT_EQ((*list)[2].ID, ids[0]);
  EXPECT_EQ(json::Encode((*list)[0].ToJSON()),
            fmt::format(R"({{"id":{},"content":"third","created_at":{},"updated_at":{}}})", (*list)[0].ID,
                        (*list)[0].CreatedAt, (*list)[0].UpdatedAt));
}

TEST_F(PromptsTest, DeleteMemoryTwice) {
  auto m = AddMemory(*db_, ctx_, "fact");
  ASSERT_TRUE(m);
  ASSERT_TRUE(DeleteMemory(*db_, ctx_, m->ID));
  auto st = DeleteMemory(*db_, ctx_, m->ID);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNotFound));
  EXPECT_EQ(st.error().message(), "not found");
  EXPECT_TRUE(ListMemories(*db_, ctx_)->empty());
}

}  // namespace
}  // namespace kiv::db
