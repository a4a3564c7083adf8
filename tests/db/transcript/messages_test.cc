/*
 * Runs the message store against a database: rows go in through AddMessage or the fixture and come
 * back by list, by id, by size-limited window and by history cutoff. Two sessions, s1_ and s2_,
 * share one messages table, so rows of s2_ placed between those of s1_ show whether a read or
 * delete keeps to its session. Expected ids come from the returned messages and are collected in
 * insertion order, which is also reading order. Raw SQL through Exec sets up what the store calls
 * do not, such as a deleted model or renumbered rows.
 */
#include "db/transcript/messages.h"

#include <algorithm>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/core/db.h"
#include "db/store_fixture.h"
#include "db/transcript/history_rows.h"

namespace kiv::db {
namespace {

class MessagesTest : public testing::SessionStoreTest {};

TEST_F(MessagesTest, AddAndListEveryField) {
  // The literal 1 in the model's provider_id and in ModelID below relies on these being the first
  // rows of their tables.
  Exec("INSERT INTO providers (name, base_url, created_at) VALUES ('acme', 'http://x', 1)");
  Exec("INSERT INTO models (provider_id, name, created_at) VALUES (1, 'm1', 1)");
  NewMessage in;
  in.SessionID = s1_;
  in.Role = "assistant";
  in.Content = "done";
  in.ToolCalls = R"([{"id":"c1","type":"function","function":{"name":"read"}}])";
  in.ModelID = 1;
  // Every token count differs from the others, so two swapped columns would show up in the list
  // below.
  in.TokensIn = 10;
  in.TokensCached = 4;
  in.TokensOut = 3;
  in.TokensCacheWrite = 2;
  in.TokensCacheWrite1h = 1;
  in.MeasuredCost = 0.25;
  in.ReasoningContent = "think";
  in.ReasoningPresent = true;
  in.ReasoningSignature = "sig";
  in.ReasoningBlocks = R"([{"kind":"thinking"}])";
  in.FinishReason = "tool_calls";
  in.StopKind = "cap";
  auto added = AddMessage(*db_, ctx_, in);
  ASSERT_TRUE(added) << added.error().message();
  // The add hands back the message without the provider's name; the name is there only once the
  // message is read back, as the list shows.
  EXPECT_EQ(added->ProviderName, "");
  MustAddMessage(s1_, "user", "plain");

  auto list = ListMessages(*db_, ctx_, s1_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  const Message& m = (*list)[0];
  EXPECT_EQ(m.ID, added->ID);
  EXPECT_EQ(m.ProviderName, "acme");
  EXPECT_EQ(m.ModelName, "m1");
  EXPECT_EQ(m.TokensIn, 10);
  EXPECT_EQ(m.TokensCached, 4);
  EXPECT_EQ(m.TokensOut, 3);
  EXPECT_EQ(m.TokensCacheWrite, 2);
  EXPECT_EQ(m.TokensCacheWrite1h, 1) << "the hour-long part of the writes is read back";
  EXPECT_EQ(added->TokensCacheWrite1h, 1);
  EXPECT_EQ(m.MeasuredCost, 0.25);
  EXPECT_EQ(m.ReasoningBlocks, in.ReasoningBlocks);
  EXPECT_EQ(m.StopKind, "cap");
  EXPECT_EQ(m.CreatedAt, added->CreatedAt);
  const Message& plain = (*list)[1];
  // A message added without a model reads back with no model id, not with id 0, and with an empty
  // model name.
  EXPECT_FALSE(plain.ModelID);
  EXPECT_EQ(plain.ModelName, "");

  // The JSON form carries the tool-call list as a string, and leaves it out when empty.
  auto j = m.ToJSON();
  EXPECT_EQ(j["tool_calls"], in.ToolCalls);
  EXPECT_EQ(j["reasoning_present"], true);
  EXPECT_EQ(j["tokens_cache_write_1h"], 1);
  EXPECT_FALSE(plain.ToJSON().contains("tokens_cache_write_1h"));
  EXPECT_FALSE(plain.ToJSON().contains("tool_calls"));
  EXPECT_FALSE(plain.ToJSON().contains("measured_cost"));
  // A zero tokens_in is still written, unlike the cost, the hour-long cache writes and the tool
  // calls, which are left out when they hold nothing.
  EXPECT_TRUE(plain.ToJSON().contains("tokens_in"));

  // A message whose model row is gone keeps its model id and reads empty names.
  Exec("PRAGMA foreign_keys = OFF");
  // Enforcement is off for this one statement, because the message still refers to the model and
  // the delete must leave that reference dangling.
  Exec("DELETE FROM models");
  Exec("PRAGMA foreign_keys = ON");
  auto gone = MessageByID(*db_, ctx_, s1_, added->ID);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->ModelID, 1);
  EXPECT_EQ(gone->ProviderName, "");
  EXPECT_EQ(gone->ModelName, "");
}

TEST_F(MessagesTest, AddRefusals) {
  NewMessage m;
  // No session has id 999, so the insert fails, and the error must name the operation that failed.
  m.SessionID = 999;
  m.Role = "user";
  auto r = AddMessage(*db_, ctx_, m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("add message: ")) << r.error().message();

  MustAddMessage(s1_, "tool", "a", "call-1");
  m.SessionID = s1_;
  m.Role = "tool";
  m.ToolCallID = "call-1";
  // A session holds at most one answer per call id; callers recognise this refusal through
  // IsUniqueViolation and not by its text.
  auto dup = AddMessage(*db_, ctx_, m);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsUniqueViolation(dup.error()));
  // The same id in another session, and empty ids, repeat freely.
  MustAddMessage(s2_, "tool", "a", "call-1");
  MustAddMessage(s1_, "tool", "a");
  MustAddMessage(s1_, "tool", "b");
  // Counts the first call-1, its twin in the other session and the two with empty ids; neither
  // refused add left a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 4);
}

TEST_F(MessagesTest, ByIDIsScopedToTheSession) {
  Message m = MustAddMessage(s1_, "user", "hi");
  EXPECT_TRUE(MessageByID(*db_, ctx_, s1_, m.ID));
  // An id that belongs to another session gives the same error as an id that does not exist.
  EXPECT_TRUE(Is(MessageByID(*db_, ctx_, s2_, m.ID).error(), ErrNotFound));
  EXPECT_TRUE(Is(MessageByID(*db_, ctx_, s1_, m.ID + 100).error(), ErrNotFound));
}

TEST_F(MessagesTest, AnyBytesAreStoredAndEncoded) {
  // The length is explicit: 3 + 2 + 7 + 1 = 13 bytes. \xff and \xfe never occur in UTF-8, and the
  // closing \xc3 is a lead byte with nothing after it.
  const std::string bad = std::string("ok \xff\xfe bytes \xc3", 13);
  Message m = MustAddMessage(s1_, "tool", bad, "c");
  auto back = MessageByID(*db_, ctx_, s1_, m.ID);
  ASSERT_TRUE(back);
  // Storage keeps the bytes exactly; the replacement character appears only when the message is
  // encoded as JSON.
  EXPECT_EQ(back->Content, bad);
  std::string text = json::Encode(back->ToJSON());
  EXPECT_NE(text.find("\xef\xbf\xbd"), std::string::npos);  // replaced, not thrown
  EXPECT_EQ(MessageBytes(*back), 13);
  EXPECT_EQ(MessageBytes(MustAddMessage(s1_, "user", "\xc3\xa9")), 2);  // bytes, not characters
}

TEST_F(MessagesTest, Window) {
  // Sizes 5, 0, 10, 4 (content plus tool-call text).
  Message a = MustAddMessage(s1_, "user", "aaaaa");
  // Takes an id between a and b, so the window cannot assume that a session's ids are consecutive.
  MustAddMessage(s2_, "user", "other session");
  Message b = MustAddMessage(s1_, "user", "");
  // Two bytes of content and eight of tool-call text make the size of 10.
  Message c = MustAddMessage(s1_, "assistant", "cc", "", "[123456]");
  Message d = MustAddMessage(s1_, "user", "dddd");
  struct Case {
    std::string name;
    // Reading starts after the id in from, so that message itself is not returned: from b with a
    // budget of 10 gives c alone.
    int64_t from, budget;
    std::vector<int64_t> want;
    // The id to pass as the next from: the last one returned, or from itself when nothing was.
    int64_t next;
    bool truncated;
  };
  // Messages are taken while their sum stays within the budget: 5 + 0 + 10 fills 15 exactly, and d
  // would make 19. The first message with any size is returned even over the budget, so a reader
  // always moves on: from a with budget 0, the empty b and then c come back. Truncated says that
  // more messages follow.
  const std::vector<Case> cases = {
      {"all fit", 0, 100, {a.ID, b.ID, c.ID, d.ID}, d.ID, false},
      {"first always returned", 0, 1, {a.ID}, a.ID, true},
      {"zero budget", 0, 0, {a.ID}, a.ID, true},
      {"empty ones ride along", 0, 5, {a.ID, b.ID}, b.ID, true},
      {"exact fit", 0, 15, {a.ID, b.ID, c.ID}, c.ID, true},
      {"from the middle", b.ID, 10, {c.ID}, c.ID, true},
      {"empty before the first", a.ID, 0, {b.ID, c.ID}, c.ID, true},
      {"at the end", d.ID, 100, {}, d.ID, false},
      {"past the end", d.ID + 50, 100, {}, d.ID + 50, false},
  };
  for (const auto& cs : cases) {
    auto w = SessionMessagesWindow(*db_, ctx_, s1_, cs.from, cs.budget);
    ASSERT_TRUE(w) << cs.name;
    std::vector<int64_t> got;
    for (const auto& m : w->Messages) got.push_back(m.ID);
    EXPECT_EQ(got, cs.want) << cs.name;
    EXPECT_EQ(w->Next, cs.next) << cs.name;
    EXPECT_EQ(w->Truncated, cs.truncated) << cs.name;
  }
}

// A history read from a cutoff returns what the window keeps, however long the session: the rows
// from the cutoff on and, below it, only the standing rows, the turn's opener and carried rounds.
TEST_F(MessagesTest, HistoryFromACutoffReadsWhatTheWindowKeeps) {
  // The arguments are pasted in unescaped, so they must hold no quotes or backslashes.
  auto calls = [](const std::string& id, const std::string& name, const std::string& args) {
    return R"([{"id":")" + id + R"(","type":"function","function":{"name":")" + name + R"(","arguments":")" + args +
           R"("}}])";
  };
  std::vector<int64_t> want;
  const int64_t opener = MustAddMessage(s1_, "user", "the question").ID;
  want.push_back(opener);
  want.push_back(MustAddMessage(s1_, "assistant", "", "", calls("t1", "think", "{}")).ID);
  want.push_back(MustAddMessage(s1_, "tool", "ok", "t1").ID);
  // A decoy: "think" stands in this round's arguments while its name is bash, so the round must
  // not be carried below the cutoff.
  MustAddMessage(s1_, "assistant", "", "", calls("b1", "bash", "think")).ID;
  MustAddMessage(s1_, "tool", "listing", "b1");
  // A standing block whose turn the answers below ended: never sent again, so not read either.
  MustAddMessage(s1_, "standing", "live work");
  MustAddMessage(s2_, "user", "another session");
  std::vector<int64_t> tail;
  for (int i = 0; i < 600; ++i) {
    tail.push_back(MustAddMessage(s1_, "assistant", "step " + std::to_string(i)).ID);
  }
  // The id of "step 500", which leaves 100 rows from the cutoff on; with the opener and the two
  // rows of the think round, 103 are wanted.
  const int64_t cutoff = tail[tail.size() - 100];
  want.insert(want.end(), tail.end() - 100, tail.end());
  // The predicate looks for the whole name field, since the bare word would also match the bash
  // round above.
  CarriedRoundFilter filter{{"think"}, [](const std::string& c) { return c.find(R"("name":"think")") != std::string::npos; }};
  auto rows = ListHistoryMessages(*db_, ctx_, s1_, cutoff, filter);
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<int64_t> got;
  for (const auto& m : *rows) got.push_back(m.ID);
  EXPECT_EQ(got, want);

  // Counting the turn's rounds reads from the turn's user message when it lies below the cutoff.
  auto turn = ListHistoryMessages(*db_, ctx_, s1_, cutoff, filter, true);
  ASSERT_TRUE(turn) << turn.error().message();
  // The opener, two think rows, two bash rows, the standing block and 600 steps.
  EXPECT_EQ(turn->size(), 606u);
  const int64_t late = MustAddMessage(s1_, "user", "and now").ID;
  const int64_t current = MustAddMessage(s1_, "standing", "live work now").ID;
  const int64_t answer = MustAddMessage(s1_, "assistant", "", "", calls("b2", "bash", "ls")).ID;
  // The turn now opens at "and now", so the first question is no longer read, while the think
  // round before it is still carried.
  auto after = ListHistoryMessages(*db_, ctx_, s1_, answer, filter, true);
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->size(), 5u) << "think round, the new opener, its turn's standing block and its round";
  EXPECT_EQ(after->at(2).ID, late);
  EXPECT_EQ(after->at(3).ID, current);
  // Without a cutoff the whole session.
  auto all = ListHistoryMessages(*db_, ctx_, s1_, 0, filter);
  ASSERT_TRUE(all) << all.error().message();
  // The 606 rows from before and the three added since.
  EXPECT_EQ(all->size(), 609u);
}

// The whole-session rows kept between turns stay what ListMessages reads, whatever changed: a
// message added, one deleted above or behind the last kept, an edit behind it, a rewind, another
// session's writes, another handle's commit, and a renumbering.
TEST_F(MessagesTest, HistoryRowsKeptBetweenTurnsFollowEveryChange) {
  HistoryRowsMemo memo;
  // Compares the memo's rows with a fresh read. An ASSERT in here leaves only the lambda, so the
  // steps after a failed one still run.
  auto same = [&](const char* what) {
    auto rows = memo.Rows(*db_, ctx_, s1_);
    ASSERT_TRUE(rows) << what << ": " << rows.error().message();
    auto want = ListMessages(*db_, ctx_, s1_);
    ASSERT_TRUE(want) << what;
    ASSERT_EQ((*rows)->size(), want->size()) << what;
    for (size_t i = 0; i < want->size(); ++i) {
      EXPECT_EQ((**rows)[i].ID, (*want)[i].ID) << what << " at " << i;
      EXPECT_EQ((**rows)[i].Role, (*want)[i].Role) << what << " at " << i;
      EXPECT_EQ((**rows)[i].Content, (*want)[i].Content) << what << " at " << i;
    }
  };
  const Message first = MustAddMessage(s1_, "user", "one");
  const Message second = MustAddMessage(s1_, "assistant", "two");
  same("read whole");
  const Message third = MustAddMessage(s1_, "user", "three");
  same("a message added");
  auto held = memo.Rows(*db_, ctx_, s1_);  // a list still held stays as it was
  ASSERT_TRUE(held);
  const Message answer = MustAddMessage(s1_, "assistant", "answer");
  same("added while a list is held");
  // The memo must not grow a list in place while someone holds it: the held one keeps its three
  // messages although a fourth was added and read.
  EXPECT_EQ((*held)->size(), 3u);
  ASSERT_TRUE(DeleteMessage(*db_, ctx_, s1_, answer.ID));
  same("the last kept deleted");
  const Message fourth = MustAddMessage(s1_, "assistant", "four");
  same("added again");
  // Changes neither the number of rows nor the highest id, so a memo that compared just those two
  // would keep the old text.
  Exec(fmt::format("UPDATE messages SET content = 'edited' WHERE id = {}", second.ID));
  same("an edit behind the last kept");
  ASSERT_TRUE(DeleteMessage(*db_, ctx_, s1_, first.ID));
  same("a deletion behind the last kept");
  MustAddMessage(s2_, "user", "elsewhere");
  Exec(fmt::format("UPDATE messages SET content = 'x' WHERE session_id = {}", s2_));
  same("another session's writes");
  Exec(fmt::format("DELETE FROM messages WHERE session_id = {} AND id >= {}", s1_, third.ID));
  same("a rewind");
  MustAddMessage(s1_, "user", "five");
  same("added after the rewind");
  {
    // This edit goes through a second connection to the same file, so db_ itself runs no statement
    // that could tell the memo.
    auto other = DB::Open(path());
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE((*other)->Exec(ctx_, fmt::format("UPDATE messages SET content = 'theirs' WHERE id = {}", second.ID)));
  }
  same("another handle's edit");
  // The rewind deleted fourth, but its id still serves as the bound: "five" was added later and
  // lies above it. The step of 1000 keeps the new ids clear of the old ones.
  Exec(fmt::format("UPDATE messages SET id = id + 1000 WHERE id >= {}", fourth.ID));
  same("a renumbering");
}

TEST_F(MessagesTest, DeleteIsScopedAndTakesPins) {
  Message m = MustAddMessage(s1_, "error", "boom");
  Exec(fmt::format("INSERT INTO elide_pins (session_id, kind, key, message_id, refetched_at) "
                   "VALUES ({}, 'file', 'k', {}, 1)",
                   s1_, m.ID));
  ASSERT_TRUE(DeleteMessage(*db_, ctx_, s2_, m.ID));  // another session's id: nothing happens
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 1);
  ASSERT_TRUE(DeleteMessage(*db_, ctx_, s1_, m.ID));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages"), 0);
  // The pin names the deleted message, so it has to go along with it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM elide_pins"), 0);
  EXPECT_TRUE(DeleteMessage(*db_, ctx_, s1_, m.ID));  // missing: no error
}

TEST_F(MessagesTest, ReasoningSent) {
  Message m;
  EXPECT_FALSE(m.ReasoningSent());
  m.ReasoningPresent = true;
  // The flag alone is enough, so reasoning that was present with empty text counts as sent;
  // further down, text without the flag counts too.
  EXPECT_TRUE(m.ReasoningSent());
  m.ReasoningPresent = false;
  m.ReasoningContent = "x";
  EXPECT_TRUE(m.ReasoningSent());
}

}  // namespace
}  // namespace kiv::db
