// Refetch pins in a real store file: what is pinned, the session cap and its eviction order,
// moving a pin, release, and the readers the tool pipeline asks.
#include "db/transcript/elision_pins.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "db/store_fixture.h"
#include "db/transcript/digests.h"
#include "db/transcript/messages.h"

namespace kiv::db {
namespace {

using testing::SessionStoreTest;

TEST(ReadRefMatches, KindKeyAndFileRanges) {
  struct Case {
    const char* name;
    ReadRef a, b;
    bool want;
  };
  const Case cases[] = {
      {"overlap with open end", {.Kind = "file", .Key = "x", .From = 1, .To = 50},
       {.Kind = "file", .Key = "x", .From = 40, .To = 0}, true},
      {"adjacent ranges", {.Kind = "file", .Key = "x", .From = 1, .To = 50},
       {.Kind = "file", .Key = "x", .From = 51, .To = 100}, false},
      {"adjacent ranges, other way", {.Kind = "file", .Key = "x", .From = 51, .To = 100},
       {.Kind = "file", .Key = "x", .From = 1, .To = 50}, false},
      {"both open", {.Kind = "file", .Key = "x", .From = 10}, {.Kind = "file", .Key = "x", .From = 900}, true},
      {"grep ignores ranges", {.Kind = "grep", .Key = "k", .From = 1, .To = 2},
       {.Kind = "grep", .Key = "k", .From = 50, .To = 60}, true},
      {"other key", {.Kind = "grep", .Key = "k"}, {.Kind = "grep", .Key = "j"}, false},
      {"other kind", {.Kind = "grep", .Key = "k"}, {.Kind = "file", .Key = "k"}, false},
      {"release and path take no part", {.Kind = "grep", .Key = "k", .Release = "a", .Path = "p"},
       {.Kind = "grep", .Key = "k", .Release = "b", .Path = "q"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.Matches(c.b), c.want) << c.name;
}

TEST(MessageContentElided, DigestsAndHeadersOnly) {
  EXPECT_TRUE(MessageContentElided(DigestToolContent(std::string(20000, 'x'), 7)));
  ToolCall row;
  row.ID = 3;
  row.Tool = "bash";
  row.Status = "done";
  row.ExitCode = 0;
  EXPECT_TRUE(MessageContentElided(toolElideHeader(row, 4, false, false, false)));
  EXPECT_FALSE(MessageContentElided("[truncated: 5 bytes total]"));
  EXPECT_FALSE(MessageContentElided(std::string(1000, 'x')));
}

class PinsTest : public SessionStoreTest {
 protected:
  Message Answer(int64_t session, const std::string& content) {
    return MustAddMessage(session, "tool", content, "c" + std::to_string(++n_));
  }
  Status Pin(const std::string& key, const Message& m, const std::string& release = "") {
    return RecordRefetchPin(*db_, ctx_, s1_, {.Kind = "file", .Key = key, .Release = release}, m.ID);
  }
  std::vector<std::string> Keys() {
    auto pins = RefetchPins(*db_, ctx_, s1_);
    EXPECT_TRUE(pins);
    std::vector<std::string> out;
    if (pins) {
      for (const auto& p : *pins) out.push_back(p.Key + ":" + std::to_string(p.Bytes));
    }
    return out;
  }
  int n_ = 0;
};

TEST_F(PinsTest, OnlyMidSizedFreshCopiesArePinned) {
  struct Case {
    const char* name;
    std::string content;
    bool pinned;
  };
  const Case cases[] = {
      {"512 bytes", std::string(512, 'a'), false},
      {"513 bytes", std::string(513, 'a'), true},
      {"65536 bytes", std::string(65536, 'a'), true},
      {"65537 bytes", std::string(65537, 'a'), false},
      {"a digest", DigestToolContent(std::string(20000, 'd'), 9), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM elide_pins");
    auto m = Answer(s1_, c.content);
    ASSERT_TRUE(Pin(c.name, m));
    EXPECT_EQ(Keys().size(), c.pinned ? 1u : 0u);
  }
}

TEST_F(PinsTest, MessageOfAnotherSessionIsNotPinned) {
  auto other = Answer(s2_, std::string(1000, 'o'));
  ASSERT_TRUE(Pin("x", other));
  EXPECT_TRUE(Keys().empty());
}

TEST_F(PinsTest, CapEvictsTheOldestRefetchFirst) {
  ASSERT_TRUE(Pin("thirty", Answer(s1_, std::string(30000, 'a'))));
  ASSERT_TRUE(Pin("twenty", Answer(s1_, std::string(20000, 'b'))));
  ASSERT_TRUE(Pin("forty", Answer(s1_, std::string(40000, 'c'))));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"twenty:20000", "forty:40000"}));
}

TEST_F(PinsTest, BytesNotCharactersCountAgainstTheCap) {
  std::string wide;
  for (int i = 0; i < 17000; ++i) wide += "\xc3\xa9";  // 34000 bytes
  ASSERT_TRUE(Pin("wide", Answer(s1_, wide)));
  ASSERT_TRUE(Pin("more", Answer(s1_, std::string(32000, 'm'))));
  EXPECT_EQ(Keys(), (std::vector<std::string>{"more:32000"}));
}

TEST_F(PinsTest, RepinningAnItemMovesThePinWithoutCountingTheOldCopy) {
  auto first = Answer(s1_, std::string(40000, 'a'));
  ASSERT_TRUE(Pin("same", first));
  ASSERT_TRUE(Pin("other", Answer(s1_, std::string(20000, 'b'))));
  auto second = Answer(s1_, std::string(45000, 'c'));
  ASSERT_TRUE(Pin("same", second, "w:same"));
  auto keys = Keys();  // both may carry the same millisecond
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"other:20000", "same:45000"}));
  auto copy = PinnedCopy(*db_, ctx_, s1_, {.Kind = "file", .Key = "same"}, second.ID);
  ASSERT_TRUE(copy);
  EXPECT_TRUE(*copy);
  copy = PinnedCopy(*db_, ctx_, s1_, {.Kind = "file", .Key = "same"}, first.ID);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(*copy);
  copy = PinnedCopy(*db_, ctx_, s1_, {.Kind = "grep", .Key = "same"}, second.ID);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(*copy);
  EXPECT_EQ(Text("SELECT release FROM elide_pins WHERE key = 'same'"), "w:same");
}

TEST_F(PinsTest, ReleaseDeletesByReleaseKeyOnly) {
  ASSERT_TRUE(Pin("a", Answer(s1_, std::string(1000, 'a')), "w:a"));
  ASSERT_TRUE(Pin("b", Answer(s1_, std::string(1000, 'b')), ""));
  ASSERT_TRUE(Pin("c", Answer(s1_, std::string(1000, 'c')), "w:a"));
  ASSERT_TRUE(RecordRefetchPin(*db_, ctx_, s2_, {.Kind = "file", .Key = "a", .Release = "w:a"},
                               Answer(s2_, std::string(1000, 'z')).ID));
  auto n = ReleaseRefetchPins(*db_, ctx_, s1_, "");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  n = ReleaseRefetchPins(*db_, ctx_, s1_, "w:a");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"b:1000"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM elide_pins WHERE session_id = " + std::to_string(s2_)), 1);
}

TEST_F(PinsTest, PinnedIdsFollowTheirMessages) {
  auto a = Answer(s1_, std::string(1000, 'a'));
  auto b = Answer(s1_, std::string(1000, 'b'));
  ASSERT_TRUE(Pin("a", a));
  ASSERT_TRUE(Pin("b", b));
  auto ids = PinnedMessageIDs(*db_, ctx_, s1_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::set<int64_t>{a.ID, b.ID}));
  ASSERT_TRUE(DeleteMessage(*db_, ctx_, s1_, a.ID));
  ids = PinnedMessageIDs(*db_, ctx_, s1_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::set<int64_t>{b.ID}));
}

TEST_F(PinsTest, ToolMessageForCallFindsTheNewestAnswer) {
  auto found = ToolMessageForCall(*db_, ctx_, s1_, "nope");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  auto m = MustAddMessage(s1_, "tool", "answer", "call-1");
  MustAddMessage(s2_, "tool", "elsewhere", "call-1");
  found = ToolMessageForCall(*db_, ctx_, s1_, "call-1");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->ID, m.ID);
  EXPECT_EQ((*found)->Content, "answer");
  EXPECT_EQ((*found)->ToolCallID, "call-1");
  EXPECT_EQ((*found)->Role, "tool");
}

}  // namespace
}  // namespace kiv::db
