/*
 * Checks how tool calls are recorded, advanced and paired with their answers. An assistant message
 * names the call ids, a row per call moves from pending through running to done or failed while
 * output is appended, and a tool message carries the answer back. The same call id thus lives in
 * the message's call list, in the row and in the answer; when an id is reused, the store has to
 * rewrite it in these places together or the pairing breaks. Several cases use a second session to
 * show that reads and updates stay inside their own session.
 */
#include "db/transcript/toolcalls.h"

#include "db/transcript/repair.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/toolcall.h"
#include "db/core/db.h"
#include "db/transcript/messages.h"
#include "db/store_fixture.h"

namespace kiv::db {
namespace {

class ToolCallsTest : public testing::SessionStoreTest {
 protected:
  // An assistant message requesting the given call ids.
  Message Ask(int64_t session, const std::vector<std::string>& ids) {
    // The ordered type keeps keys in insertion order, which matters because tests below compare
    // the encoded list as text.
    auto list = nlohmann::ordered_json::array();
    for (const auto& id : ids) {
      nlohmann::ordered_json c;
      c["id"] = id;
      c["type"] = "function";
      c["function"] = {{"name", "read"}};
      list.push_back(c);
    }
    return Add(session, "assistant", "", json::Encode(list));
  }
  // The message's list need not name the call id: two tests create "c2" against a message that
  // asked only for "c1", and the store accepts it.
  ToolCall Create(int64_t session, const Message& asst, const std::string& call_id, const std::string& tool = "read",
                  const std::vector<ArgAlias>& aliases = {}) {
    auto c = CreateToolCall(*db_, ctx_, session, asst.ID, call_id, tool, "{}", aliases);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : ToolCall{};
  }
};

TEST_F(ToolCallsTest, ArgAliasesStoredAndRead) {
  Message asst = Ask(s1_, {"c1"});
  ToolCall plain = Create(s1_, asst, "c1");
  // No aliases are stored as an empty array, not as NULL.
  EXPECT_EQ(Text(fmt::format("SELECT arg_aliases FROM tool_calls WHERE id = {}", plain.ID)), "[]");
  // The third member is the kind. An empty one is dropped from the JSON, as the first entry of the
  // expected text shows.
  ToolCall with = Create(s1_, asst, "c2", "edit", {{"file", "path", ""}, {"n", "count", "coerce"}});
  auto back = ToolCallByID(*db_, ctx_, with.ID);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->ArgAliases.size(), 2u);
  EXPECT_EQ(back->ArgAliases[1].Kind, "coerce");
  EXPECT_EQ(json::Encode(back->ToJSON()["arg_aliases"]),
            R"([{"alias":"file","argument":"path"},{"alias":"n","argument":"count","kind":"coerce"}])");
  EXPECT_EQ(back->MessageID, asst.ID);
  EXPECT_EQ(back->Status, "pending");

  // Covers NULL, an empty string, an object in place of an array, an array holding a number, and
  // text that is not JSON. These read as no aliases and not as an error, so a damaged column does
  // not make the whole call unreadable.
  for (const char* stored : {"NULL", "''", "'{\"a\":1}'", "'[1]'", "'not json'"}) {
    Exec(fmt::format("UPDATE tool_calls SET arg_aliases = {} WHERE id = {}", stored, with.ID));
    auto r = ToolCallByID(*db_, ctx_, with.ID);
    ASSERT_TRUE(r) << stored;
    EXPECT_TRUE(r->ArgAliases.empty()) << stored;
    EXPECT_FALSE(r->ToJSON().contains("arg_aliases")) << stored;
  }
  EXPECT_TRUE(Is(ToolCallByID(*db_, ctx_, 999).error(), ErrNotFound));
}

TEST_F(ToolCallsTest, CreateIsScopedToTheSession) {
  Message other = Ask(s2_, {"c1"});
  // The message belongs to s2_ and the call to s1_, so the pair is refused and nothing is stored.
  // Message id 0 is different: it means the call has no message, and that is accepted.
  auto r = CreateToolCall(*db_, ctx_, s1_, other.ID, "c1", "read", "{}", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tool_calls"), 0);
  auto unpaired = CreateToolCall(*db_, ctx_, s1_, 0, "c1", "read", "{}", {});
  ASSERT_TRUE(unpaired) << unpaired.error().message();
  EXPECT_EQ(unpaired->MessageID, 0);
}

TEST_F(ToolCallsTest, Lifecycle) {
  Message asst = Ask(s1_, {"c1"});
  ToolCall c = Create(s1_, asst, "c1", "ask_parent");
  // A pending ask_parent call does not count yet; the answer is true only while the call is
  // running, and only for its own session.
  EXPECT_FALSE(*PendingAskParent(*db_, ctx_, s1_));
  ASSERT_TRUE(MarkToolRunning(*db_, ctx_, c.ID));
  EXPECT_TRUE(*PendingAskParent(*db_, ctx_, s1_));
  EXPECT_FALSE(*PendingAskParent(*db_, ctx_, s2_));

  const std::string chunk = std::string("\xe2\x82\xac ab\xff", 6);  // a euro sign and a stray byte
  ASSERT_TRUE(AppendToolOutput(*db_, ctx_, c.ID, chunk));
  ASSERT_TRUE(AppendToolOutput(*db_, ctx_, c.ID, chunk));
  // Output has already been streamed, so this must succeed without changing anything.
  ASSERT_TRUE(SetToolOutputIfEmpty(*db_, ctx_, c.ID, "replaced"));
  EXPECT_EQ(ToolCallByID(*db_, ctx_, c.ID)->Output, chunk + chunk);

  ASSERT_TRUE(FailToolCall(*db_, ctx_, c.ID, "boom"));
  // The cast makes length count bytes and not characters: two chunks of 6 bytes give 12.
  EXPECT_EQ(Count(fmt::format("SELECT length(CAST(output AS BLOB)) FROM tool_calls WHERE id = {}", c.ID)), 12);
  auto failed = ToolCallByID(*db_, ctx_, c.ID);
  EXPECT_EQ(failed->Status, "failed");
  EXPECT_EQ(failed->Error, "boom");
  EXPECT_EQ(failed->Output, chunk + chunk);
  EXPECT_TRUE(failed->FinishedAt);
  EXPECT_FALSE(*PendingAskParent(*db_, ctx_, s1_));

  // Finishing is not guarded against an earlier failure: the later call wins, turns the state to
  // "done" and clears the error. With no exit code the JSON omits the key, and finishing once more
  // with 3 fills it in.
  ASSERT_TRUE(FinishToolCall(*db_, ctx_, c.ID, std::nullopt));
  auto done = ToolCallByID(*db_, ctx_, c.ID);
  EXPECT_EQ(done->Status, "done");
  EXPECT_EQ(done->Error, "");
  EXPECT_FALSE(done->ExitCode);
  EXPECT_FALSE(done->ToJSON().contains("exit_code"));
  ASSERT_TRUE(FinishToolCall(*db_, ctx_, c.ID, 3));
  EXPECT_EQ(ToolCallByID(*db_, ctx_, c.ID)->ExitCode, 3);

  ToolCall empty = Create(s1_, asst, "c2");
  // The first write lands because the output is empty and the second is ignored. SetToolOutput, in
  // contrast, replaces whatever is there.
  ASSERT_TRUE(SetToolOutputIfEmpty(*db_, ctx_, empty.ID, "first"));
  ASSERT_TRUE(SetToolOutputIfEmpty(*db_, ctx_, empty.ID, "second"));
  EXPECT_EQ(ToolCallByID(*db_, ctx_, empty.ID)->Output, "first");
  ASSERT_TRUE(SetToolOutput(*db_, ctx_, empty.ID, "third"));
  EXPECT_EQ(ToolCallByID(*db_, ctx_, empty.ID)->Output, "third");

  auto list = ListToolCalls(*db_, ctx_, s1_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, c.ID);
  EXPECT_EQ((*list)[1].ID, empty.ID);
  // This call was never marked running, yet it is listed: a call is in flight from its creation
  // until it is finished or failed.
  auto in = inflightToolCalls(db_->conn(), ctx_);
  ASSERT_TRUE(in);
  ASSERT_EQ(in->size(), 1u);
  EXPECT_EQ((*in)[0].ID, empty.ID);
  EXPECT_EQ((*in)[0].CallID, "c2");
  EXPECT_EQ((*in)[0].MessageID, asst.ID);
}

TEST_F(ToolCallsTest, AnEndedTurnsOpenCallsAreFailedWithTheirOutputKept) {
  // Sets up one call in each of pending, running and done, plus a running one in the other
  // session. Just the first two may be failed, hence the count of 2.
  Message asst = Ask(s1_, {"c1", "c2", "c3"});
  ToolCall pending = Create(s1_, asst, "c1");
  ToolCall running = Create(s1_, asst, "c2");
  ToolCall done = Create(s1_, asst, "c3");
  ASSERT_TRUE(MarkToolRunning(*db_, ctx_, running.ID));
  ASSERT_TRUE(AppendToolOutput(*db_, ctx_, running.ID, "so far"));
  ASSERT_TRUE(FinishToolCall(*db_, ctx_, done.ID, 0));
  Message other = Ask(s2_, {"d1"});
  ToolCall elsewhere = Create(s2_, other, "d1");
  ASSERT_TRUE(MarkToolRunning(*db_, ctx_, elsewhere.ID));

  auto n = FailOpenToolCalls(*db_, ctx_, s1_, "cancelled: stopped");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  for (int64_t id : {pending.ID, running.ID}) {
    auto row = ToolCallByID(*db_, ctx_, id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, "failed");
    EXPECT_EQ(row->Error, "cancelled: stopped");
    EXPECT_TRUE(row->FinishedAt);
  }
  EXPECT_EQ(ToolCallByID(*db_, ctx_, running.ID)->Output, "so far");
  EXPECT_EQ(ToolCallByID(*db_, ctx_, done.ID)->Status, "done");
  EXPECT_EQ(ToolCallByID(*db_, ctx_, elsewhere.ID)->Status, "running");
  // Nothing is open any more, so a repeat changes no rows and returns 0.
  EXPECT_EQ(*FailOpenToolCalls(*db_, ctx_, s1_, "again"), 0);
}

// Bytes this process has handed to write calls so far: the store's pages among them.
int64_t WrittenBytes() {
  // This is a Linux interface made of name and number pairs. Where it cannot be read the loop
  // finds nothing and the function returns -1, which the caller rejects before measuring.
  std::ifstream f("/proc/self/io");
  std::string key;
  int64_t n = 0;
  while (f >> key >> n) {
    // The counter covers the whole process, so writes made by other threads during the measurement
    // are included.
    if (key == "wchar:") return n;
  }
  return -1;
}

// A long output streamed in many pieces costs the store about its own size, not the row's size at
// every piece; every read of the running call gives the pieces in order, and setting the output
// replaces them.
TEST_F(ToolCallsTest, StreamedPiecesAreWrittenOnceEach) {
  Message asst = Ask(s1_, {"c1"});
  ToolCall c = Create(s1_, asst, "c1", "shell");
  ASSERT_TRUE(MarkToolRunning(*db_, ctx_, c.ID));
  std::string want;
  const int64_t before = WrittenBytes();
  ASSERT_GE(before, 0);
  for (int i = 0; i < 64; ++i) {
    // A piece is a 7-byte numbered line padded with 65529 letters to 64 KiB. The number exposes
    // pieces that are swapped or lost, which the letters alone could not, since they repeat after
    // 26 pieces.
    std::string piece = fmt::format("{:06}\n", i);
    piece.append((size_t{64} << 10) - piece.size(), static_cast<char>('a' + i % 26));
    ASSERT_TRUE(AppendToolOutput(*db_, ctx_, c.ID, piece));
    want += piece;
  }
  const int64_t written = WrittenBytes() - before;
  // 64 pieces of 64 KiB make 4 MiB, so the limit is 16 MiB. Rewriting the growing output at every
  // append would write 1 + 2 + ... + 64 = 2080 pieces, about 130 MiB, while the factor of 4 leaves
  // room for the store's own overhead.
  EXPECT_LT(written, 4 * static_cast<int64_t>(want.size())) << "each piece rewrote what was stored before it";

  auto row = ToolCallByID(*db_, ctx_, c.ID);
  ASSERT_TRUE(row);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(row->Output == want) << "the pieces do not read back in order";
  auto list = ListToolCalls(*db_, ctx_, s1_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].Output == want);
  // Whether the output is empty has to be judged with the streamed pieces included; looking at
  // only part of the stored output could let this text replace them.
  ASSERT_TRUE(SetToolOutputIfEmpty(*db_, ctx_, c.ID, "not over what streamed"));
  EXPECT_TRUE(ToolCallByID(*db_, ctx_, c.ID)->Output == want);

  ASSERT_TRUE(FinishToolCall(*db_, ctx_, c.ID, 0));
  ASSERT_TRUE(SetToolOutput(*db_, ctx_, c.ID, "the answer"));
  EXPECT_EQ(ToolCallByID(*db_, ctx_, c.ID)->Output, "the answer");
  // No pieces may remain once the output has been replaced, or a later read could join old text to
  // the new answer.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tool_output_chunks"), 0);
}

TEST_F(ToolCallsTest, OneAnswerPerCall) {
  Ask(s1_, {"c1"});
  auto first = AddToolMessage(*db_, ctx_, s1_, "c1", "out");
  ASSERT_TRUE(first) << first.error().message();
  // The outer result says whether the store worked, the inner optional whether a message was
  // added. A second answer to the same call is therefore a success with an empty optional, and
  // callers must check both.
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->ToolCallID, "c1");
  auto second = AddToolMessage(*db_, ctx_, s1_, "c1", "again");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE role = 'tool'"), 1);
}

TEST_F(ToolCallsTest, ReusedCallIDIsRewritten) {
  const std::string id = "call \"7\"";  // quotes must match the list's escaped form
  Ask(s1_, {id});
  ASSERT_TRUE(AddToolMessage(*db_, ctx_, s1_, id, "first"));
  Add(s1_, "user");
  // The id was already used and answered before the user message, so here it names a new call. The
  // answer that follows must go to this one.
  Message again = Ask(s1_, {"other", id});
  ToolCall row = Create(s1_, again, id);
  auto answer = AddToolMessage(*db_, ctx_, s1_, id, "second");
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(answer->has_value());
  // The new id is the portable form of the old one, an underscore and the id of the assistant
  // message, so reuse in a later message gives yet another id.
  const std::string scoped = fmt::format("{}_{}", toolcall::PortableIDOf(id), again.ID);
  EXPECT_TRUE(toolcall::PortableID(scoped)) << scoped;
  EXPECT_EQ((*answer)->ToolCallID, scoped);
  EXPECT_EQ(ToolCallByID(*db_, ctx_, row.ID)->CallID, scoped);
  // The list has to carry the new id as well, with the other entry and the key order unchanged.
  std::string list = MessageByID(*db_, ctx_, s1_, again.ID)->ToolCalls;
  nlohmann::ordered_json want = nlohmann::ordered_json::array();
  for (const auto& x : {std::string("other"), scoped}) {
    nlohmann::ordered_json c;
    c["id"] = x;
    c["type"] = "function";
    c["function"] = {{"name", "read"}};
    want.push_back(c);
  }
  EXPECT_EQ(list, json::Encode(want));
  // The rewritten call now counts as answered.
  auto third = AddToolMessage(*db_, ctx_, s1_, scoped, "third");
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->has_value());
}

TEST_F(ToolCallsTest, RewriteAt) {
  Message twice = Ask(s1_, {"x", "y", "x"});
  // The answer's block order names the calls too.
  Exec(fmt::format(R"(UPDATE messages SET reasoning_blocks = '[{{"kind":"tool_use","data":"x"}},)"
                   R"({{"kind":"thinking","text":"t","signature":"s"}},{{"kind":"tool_use","data":"y"}},)"
                   R"({{"kind":"tool_use","data":"x"}}]' WHERE id = {})",
                   twice.ID));
  // The last argument is the suffix, so "x" becomes "x_42". The message names "x" twice, and both
  // entries change.
  auto r = rewriteReusedCallIDAt(db_->conn(), ctx_, s1_, "x", twice.ID, 42);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "x_42");
  auto stored = MessageByID(*db_, ctx_, s1_, twice.ID);
  auto ids = json::Parse(stored->ToolCalls);
  EXPECT_EQ((*ids)[0]["id"], "x_42");
  EXPECT_EQ((*ids)[1]["id"], "y");
  EXPECT_EQ((*ids)[2]["id"], "x_42");
  // The blocks must follow the list: the "x" entries are renamed, while the order, the thinking
  // block with its signature and the "y" entry stay as they were.
  EXPECT_EQ(stored->ReasoningBlocks,
            R"([{"kind":"tool_use","data":"x_42"},{"kind":"thinking","text":"t","signature":"s"},)"
            R"({"kind":"tool_use","data":"y"},{"kind":"tool_use","data":"x_42"}])");

  struct Case {
    std::string name;
    int64_t session, message;
    std::string call;
  };
  // When nothing matches, the result is an empty string and not an error, and a message of another
  // session counts as no match.
  for (const auto& c : std::vector<Case>{{"no such call", s1_, twice.ID, "zzz"},
                                         {"no such message", s1_, twice.ID + 99, "y"},
                                         {"another session's message", s2_, twice.ID, "y"}}) {
    auto none = rewriteReusedCallIDAt(db_->conn(), ctx_, c.session, c.call, c.message, 1);
    ASSERT_TRUE(none) << c.name;
    EXPECT_EQ(*none, "") << c.name;
  }
}

TEST_F(ToolCallsTest, AnsweredInWindow) {
  struct Case {
    std::string name;
    std::vector<std::string> between;  // roles between the assistant message and the answer
    bool want;
  };
  // The window opens at the assistant message and closes at the next user or assistant message.
  // System, error and standing messages do not close it.
  const std::vector<Case> cases = {
      {"directly", {}, true},
      {"after system, error and standing", {"system", "error", "standing"}, true},
      {"after a user message", {"user"}, false},
      {"after another assistant message", {"assistant"}, false},
  };
  for (const auto& c : cases) {
    // A new session per case keeps an answer to "c" from an earlier case out of this one.
    int64_t s = NewSession();
    Message asst = Ask(s, {"c"});
    Add(s2_, "user");  // other sessions never close a window
    for (const auto& role : c.between) Add(s, role);
    Add(s, "tool", "c");
    auto got = callAnsweredInWindow(db_->conn(), ctx_, s, asst.ID, "c");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(*callAnsweredInWindow(db_->conn(), ctx_, s1_, 0, "never"));
}

TEST(CallIDFragment, IsTheCompactMember) {
  EXPECT_EQ(callIDFragment("c1"), R"("id":"c1")");
  // The fragment carries the JSON escapes, including the one for "<". It can match a stored call
  // list only if it is escaped the way the encoder escapes that list.
  EXPECT_EQ(callIDFragment("a\"b<"), R"("id":"a\"b\u003c")");
}

// The assistant's call list is JSON, which holds only valid UTF-8: an id it cannot hold would be
// stored raw in the answer and changed in the list, so the repair would delete the real answer.
TEST_F(ToolCallsTest, CallIDsThatJSONCannotCarryAreRefused) {
  // The literal is split because a hex escape takes in every hex digit that follows, so an unsplit
  // "1" would become part of the escape.
  const std::string bad = "call\xff" "1";
  Message asst = Ask(s1_, {"ok"});
  auto created = CreateToolCall(*db_, ctx_, s1_, asst.ID, bad, "read", "{}", {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "create tool call: tool call id \"call\\xff1\" is not valid UTF-8: the call list that names it cannot hold "
            "those bytes");
  // The same check applies on the three ways in: creating the call, adding its answer, and adding
  // a plain message with the tool role. The prefix names the operation that refused.
  auto answer = AddToolMessage(*db_, ctx_, s1_, bad, "out");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message().rfind("add tool message: tool call id ", 0), 0u);
  NewMessage m;
  m.SessionID = s1_;
  m.Role = "tool";
  m.ToolCallID = bad;
  auto added = AddMessage(*db_, ctx_, m);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message().rfind("add message: tool call id ", 0), 0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE role = 'tool'"), 0);
  // A valid id beyond ASCII keeps its bytes in both places, so the repair keeps its answer.
  const std::string wide = "call_\u00e9\U0001F600";
  Message asst2 = Ask(s1_, {wide});
  auto ok = AddToolMessage(*db_, ctx_, s1_, wide, "out");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->ToolCallID, wide);
  auto repaired = RepairSessionOrphanedToolMessages(*db_, ctx_, s1_);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, 1);  // only the "ok" call of the first message is answered
  // The answer still holds its original text, so the repair matched it to its call and did not
  // replace it.
  EXPECT_EQ(Text(fmt::format("SELECT content FROM messages WHERE tool_call_id = '{}'", wide)), "out");
  (void)asst2;
}

}  // namespace
}  // namespace kiv::db
