/*
 * Checks how the messages of one session are copied into another as its seed, and how a session's
 * link to its seed source is stored and walked. Most copy tests fill one session through the
 * database, copy into a second and read that one back, while the window and requester-table tests
 * run on in-memory vectors. SeedOptions takes a message cap and then a byte cap, with zero meaning
 * no cap. The copy's boolean result says whether older messages were left out, and in that case a
 * note written as a user message comes before the copied ones.
 */
#include "db/transcript/seed.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/core/db.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class SeedTest : public testing::StoreTest {
 protected:
  // The project must be inserted first, because NewSession reads app_ when it builds each session
  // row.
  void Seed() override {
    app_ = InsertProject("app");
    from_ = NewSession();
    to_ = NewSession();
  }
  int64_t NewSession() { return InsertSession({.project_id = app_}); }
  // Inserts a provider and then a model that refers to it, and returns the model's id. ASSERT
  // macros need a function returning void, so a failure here is recorded with EXPECT and the id
  // falls back to 0.
  int64_t ModelID() {
    auto p = db_->Exec(ctx_, "INSERT INTO providers (name, base_url, created_at) "
                             "VALUES ('p', 'http://127.0.0.1', 1)");
    EXPECT_TRUE(p) << p.error().message();
    auto m = db_->Exec(ctx_, "INSERT INTO models (provider_id, name, created_at) VALUES (?, 'm', 1)",
                       p ? p->last_insert_id : 0);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->last_insert_id : 0;
  }
  // Takes the message by value, so setting SessionID leaves the caller's object unchanged and a
  // test can still compare against it afterwards.
  Message Add(int64_t session, NewMessage m) {
    m.SessionID = session;
    auto r = AddMessage(*db_, ctx_, m);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Message{};
  }
  Message Add(int64_t session, const std::string& role, const std::string& content, const std::string& tool_calls = "",
              const std::string& call_id = "") {
    NewMessage m;
    m.Role = role;
    m.Content = content;
    m.ToolCalls = tool_calls;
    m.ToolCallID = call_id;
    return Add(session, m);
  }
  std::vector<Message> List(int64_t session) {
    auto r = ListMessages(*db_, ctx_, session);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<Message>{};
  }
  // Builds a tool-call array with one entry. The id is spliced in without escaping, so it must
  // hold no quotes or backslashes.
  static std::string Calls(const std::string& id) {
    return R"([{"id":")" + id + R"(","type":"function","function":{"name":"bash","arguments":"{}"}}])";
  }

  int64_t app_ = 0;
  int64_t from_ = 0, to_ = 0;
};

TEST_F(SeedTest, BothCapsZeroCopiesEverything) {
  for (int i = 0; i < 5; ++i) Add(from_, "user", "m" + std::to_string(i));
  auto r = CopySessionMessages(*db_, ctx_, from_, to_, SeedOptions{});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  auto got = List(to_);
  ASSERT_EQ(got.size(), 5u);
  // With no cap there is no note, so index 0 is already the oldest message.
  EXPECT_EQ(got[0].Content, "m0");
}

TEST_F(SeedTest, EmptyTranscriptWritesNothing) {
  // Both caps are set, but there is nothing to cut, so the result is false and not even a note is
  // written.
  auto r = CopySessionMessages(*db_, ctx_, from_, to_, SeedOptions{50, 131072});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(List(to_).empty());
}

TEST_F(SeedTest, DefaultsOverLongTranscriptCopyTailAfterNote) {
  for (int i = 0; i < 200; ++i) Add(from_, i % 2 ? "assistant" : "user", "msg" + std::to_string(i));
  auto r = CopySessionMessages(*db_, ctx_, from_, to_, SeedOptions{SeedDefaultMaxMessages, SeedDefaultMaxBytes});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  auto got = List(to_);
  // The message cap gives 50 copied rows, and the note makes 51. The window starts at 200 - 50 =
  // 150, so msg150 lands at index 1, right behind the note.
  ASSERT_EQ(got.size(), 51u);
  EXPECT_EQ(got[0].Role, "user");
  EXPECT_FALSE(got[0].ModelID);
  // 50 messages "msg150".."msg199": 6 bytes each.
  EXPECT_EQ(got[0].Content,
            "Harness fact: this session's seed is the last 50 of 200 messages of the parent session (300 bytes of "
            "context); the full parent transcript was not copied, because the seed window is capped. Any context "
            "earlier than these 50 messages is absent — re-derive it from the repositories or your tools if you need "
            "it.");
  EXPECT_EQ(got[1].Content, "msg150");
  EXPECT_EQ(got[50].Content, "msg199");
}

TEST_F(SeedTest, NewestMessageAlwaysTaken) {
  Add(from_, "user", "a");
  Add(from_, "assistant", std::string(500, 'x'));
  // Only the byte cap is active. The newest message alone has 500 bytes against a cap of 100, yet
  // it is still copied, so a seed from a non-empty transcript is never empty. The one-byte older
  // message is dropped, which leaves the note plus one row.
  auto r = CopySessionMessages(*db_, ctx_, from_, to_, SeedOptions{0, 100});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  auto got = List(to_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].Content.find("the last 1 of 2 messages"), std::string::npos);
  EXPECT_NE(got[0].Content.find("(500 bytes of context)"), std::string::npos);
}

TEST_F(SeedTest, WindowWidensToRequester) {
  std::vector<Message> msgs(6);
  for (auto& m : msgs) m.Role = "user";
  msgs[2].Role = "assistant";
  msgs[2].ToolCalls = Calls("c1");
  msgs[3].Role = "tool";
  msgs[3].ToolCallID = "c1";
  // Window of 3 starts at 3, a tool answer whose requester is at 2.
  auto [start, trunc] = seedWindow(msgs, SeedOptions{3, 0});
  // Keeping a tool answer together with its call outranks the cap: 6 - 2 = 4 messages are kept
  // although the cap is 3. Indexes 0 and 1 are still left out, so the window counts as truncated.
  EXPECT_EQ(start, 2u);
  EXPECT_TRUE(trunc);
  EXPECT_NE(seedWindowNote(msgs, start).find("the last 4 of 6 messages"), std::string::npos);

  // Widening that reaches index 0: no truncation.
  std::vector<Message> small(3);
  small[0].Role = "assistant";
  small[0].ToolCalls = Calls("c9");
  small[1].Role = "tool";
  small[1].ToolCallID = "c9";
  small[2].Role = "user";
  auto [s2, t2] = seedWindow(small, SeedOptions{2, 0});
  // The cap puts the start at 3 - 2 = 1, a tool answer whose call sits at 0. Moving back to 0
  // keeps the whole transcript, so the flag is false even though the cap is below the message
  // count.
  EXPECT_EQ(s2, 0u);
  EXPECT_FALSE(t2);

  // A tool answer requested only by a later assistant message does not widen.
  std::vector<Message> later(5);
  for (auto& m : later) m.Role = "user";
  later[2].Role = "tool";
  later[2].ToolCallID = "c5";
  later[3].Role = "assistant";
  later[3].ToolCalls = Calls("c5");
  auto [s3, t3] = seedWindow(later, SeedOptions{3, 0});
  // The cap gives 5 - 3 = 2, and the call for c5 sits at 3, after its answer, so the start stays
  // where it was.
  EXPECT_EQ(s3, 2u);
  EXPECT_TRUE(t3);
}

TEST_F(SeedTest, RequesterTable) {
  std::vector<Message> msgs(4);
  msgs[0].Role = "assistant";
  msgs[0].ToolCalls = Calls("a");
  msgs[1].Role = "assistant";
  msgs[1].ToolCalls = "not json";
  msgs[2].Role = "assistant";
  msgs[2].ToolCalls = Calls("a");
  msgs[3].Role = "user";
  msgs[3].ToolCalls = Calls("b");
  // The table maps a call id to the index of the assistant message that issued it. Id "a" occurs
  // at 0 and 2 and the later index wins, index 1 is skipped because its calls do not parse, and
  // "b" is ignored because a user message cannot request a tool.
  auto t = requesterByCallID(msgs);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t["a"], 2u);
}

TEST_F(SeedTest, CopyDropsModelSignatureBlocksCostAndStopKind) {
  NewMessage a;
  a.Role = "assistant";
  a.Content = "thinking done";
  a.ToolCalls = Calls("c1");
  // Every field the copy should clear gets a non-empty value here, so finding it empty afterwards
  // shows that it was dropped and not merely never set.
  a.ModelID = ModelID();
  a.TokensIn = 10;
  a.TokensCached = 4;
  a.TokensCacheWrite = 2;
  a.TokensOut = 3;
  a.MeasuredCost = 0.5;
  a.ReasoningContent = "why";
  a.ReasoningPresent = true;
  a.ReasoningSignature = "sig";
  a.ReasoningBlocks = R"([{"kind":"thinking"}])";
  a.FinishReason = "tool_calls";
  a.StopKind = "stop_note";
  Add(from_, a);
  // The copy rewrites the reason inside the elision marker but keeps the text around it, including
  // the output id. The call id also survives, so the answer still pairs with the copied assistant
  // message.
  Add(from_, "tool", "bash: ok, exit 0, 3 B — [elided: read 2+ rounds ago] full output: tool_output id=1", "", "c1");
  auto r = CopySessionMessages(*db_, ctx_, from_, to_, SeedOptions{});
  ASSERT_TRUE(r) << r.error().message();
  auto got = List(to_);
  ASSERT_EQ(got.size(), 2u);
  const Message& c = got[0];
  EXPECT_EQ(c.ToolCalls, a.ToolCalls);
  EXPECT_EQ(c.ReasoningContent, "why");
  EXPECT_TRUE(c.ReasoningPresent);
  EXPECT_FALSE(c.ModelID);
  EXPECT_EQ(c.ReasoningSignature, "");
  EXPECT_EQ(c.ReasoningBlocks, "");
  EXPECT_EQ(c.MeasuredCost, 0);
  EXPECT_EQ(c.FinishReason, "");
  EXPECT_EQ(c.StopKind, "");
  EXPECT_EQ(c.TokensIn, 10);
  EXPECT_EQ(c.TokensCacheWrite, 2);
  EXPECT_EQ(got[1].Content,
            "bash: ok, exit 0, 3 B — [elided: inherited from the seed's transcript] full output: tool_output id=1");
  EXPECT_EQ(got[1].ToolCallID, "c1");
}

TEST_F(SeedTest, FailedCopyLeavesNothing) {
  for (int i = 0; i < 3; ++i) Add(from_, "user", "m");
  // A session that does not exist: the foreign key refuses the first insert after the note.
  auto r = CopySessionMessages(*db_, ctx_, from_, 9999, SeedOptions{1, 0});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("seed truncation note: "), std::string::npos) << r.error().message();
  // Starting at -1 keeps a count that was never filled in from passing as zero.
  int64_t n = -1;
  ASSERT_TRUE(db_->QueryRow(ctx_, "SELECT COUNT(*) FROM messages WHERE session_id = 9999").Scan({&n}));
  EXPECT_EQ(n, 0);
}

TEST_F(SeedTest, SeedChain) {
  const int64_t child = NewSession(), grandchild = NewSession();
  ASSERT_TRUE(SetSessionSeedFrom(*db_, ctx_, child, from_));
  ASSERT_TRUE(SetSessionSeedFrom(*db_, ctx_, grandchild, child));
  auto s = GetSession(*db_, ctx_, grandchild);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SeedFrom, child);
  EXPECT_GT(s->UpdatedAt, 1);

  // The chain runs from grandchild to child to from_. An owner matches anywhere on that walk, the
  // starting session included, but the walk only goes towards the source, so from_ does not
  // include child. Session 0 yields false and no error, unlike an unknown id such as 777.
  struct Case {
    int64_t session, owner;
    bool want;
  } cases[] = {
      {grandchild, from_, true}, {grandchild, child, true}, {grandchild, grandchild, true},
      {grandchild, to_, false},  {0, from_, false},         {from_, child, false},
  };
  for (const auto& c : cases) {
    auto r = SeedChainIncludes(*db_, ctx_, c.session, c.owner);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want) << c.session << " " << c.owner;
  }
  // Equal ids answer without a read, even for a session that does not exist.
  auto same = SeedChainIncludes(*db_, ctx_, 777, 777);
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  auto missing = SeedChainIncludes(*db_, ctx_, 777, 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));

  auto bad = SetSessionSeedFrom(*db_, ctx_, child, 4242);
  ASSERT_FALSE(bad);
  // A reverse search limited to position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(bad.error().message().rfind("set session seed source: ", 0), 0u);
}

// A session never becomes its own seed ancestor, by either writer of the link.
TEST_F(SeedTest, SeedLinksNeverLoop) {
  const int64_t a = NewSession(), b = NewSession(), c = NewSession();
  ASSERT_TRUE(SetSessionSeedFrom(*db_, ctx_, b, a));
  ASSERT_TRUE(SetSessionSeedFrom(*db_, ctx_, c, b));
  // With c seeded from b and b from a, the three cases close a loop of zero, one and two stored
  // links. The last one needs the check to walk the whole chain, not just the direct source.
  struct Case {
    int64_t id, seed;
    std::string want;
  } cases[] = {
      {a, a, fmt::format("set session seed source: session {} cannot seed from itself", a)},
      {a, b, fmt::format("set session seed source: session {0} cannot seed from session {1}: that session's seed "
                         "chain already leads back to session {0}",
                         a, b)},
      {a, c, fmt::format("set session seed source: session {0} cannot seed from session {1}: that session's seed "
                         "chain already leads back to session {0}",
                         a, c)},
  };
  for (const auto& k : cases) {
    auto st = SetSessionSeedFrom(*db_, ctx_, k.id, k.seed);
    ASSERT_FALSE(st) << k.id << " from " << k.seed;
    EXPECT_TRUE(Is(st.error(), ErrSeedCycle));
    EXPECT_EQ(st.error().message(), k.want);
    // The subagent writer takes the seed as its last argument and must refuse the same loops,
    // under its own message prefix. It is also given depth 1, so a depth still at 0 afterwards
    // shows that the refused call stored none of its fields.
    auto sub = SetSessionSubagent(*db_, ctx_, k.id, 0, "child", 1, "", "", "", "", k.seed);
    ASSERT_FALSE(sub);
    EXPECT_TRUE(Is(sub.error(), ErrSeedCycle));
    EXPECT_EQ(sub.error().message().rfind("set session subagent fields: session ", 0), 0u);
  }
  EXPECT_FALSE(GetSession(*db_, ctx_, a)->SeedFrom.has_value());
  EXPECT_EQ(GetSession(*db_, ctx_, a)->Depth, 0);  // nothing written
  // Moving a link elsewhere in the tree, and clearing it, are fine.
  ASSERT_TRUE(SetSessionSeedFrom(*db_, ctx_, c, a));
  // A seed of 0 clears the link that the line above had just set.
  ASSERT_TRUE(SetSessionSubagent(*db_, ctx_, c, a, "child", 1, "", "", "", "", 0));
  EXPECT_FALSE(GetSession(*db_, ctx_, c)->SeedFrom.has_value());
}

// A loop stored before links were checked ends the walk instead of spinning.
TEST_F(SeedTest, ChainWalkEndsOnAStoredLoop) {
  const int64_t a = NewSession(), b = NewSession();
  // The loop is written with plain SQL because SetSessionSeedFrom would refuse the second link.
  Exec(fmt::format("UPDATE sessions SET seed_from = {} WHERE id = {}", b, a));
  Exec(fmt::format("UPDATE sessions SET seed_from = {} WHERE id = {}", a, b));
  auto r = SeedChainIncludes(*db_, ctx_, a, to_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  // An owner that lies on the loop is still found, here one step from the start.
  EXPECT_TRUE(*SeedChainIncludes(*db_, ctx_, a, b));
  // The link check itself ends on it too.
  auto st = SetSessionSeedFrom(*db_, ctx_, to_, a);
  ASSERT_TRUE(st) << st.error().message();
}

}  // namespace
}  // namespace kiv::db
