/*
 * Breaks transcripts on purpose and checks how the repairs mend them: an assistant message lists
 * tool calls, and each call needs one answer inside its window, the stretch before a later user or
 * assistant message. Ask and Add build the damage, Rows and StoredIDs take snapshots, a repair
 * runs, and the result is compared by id, order and text. Most tests then repair again and expect
 * 0. Recovery of calls cut by a restart, which works from the tool_calls log, and notes for turns
 * cut short are tested the same way. Many expected ids are literals, so the order of inserts
 * matters.
 */
#include "db/transcript/repair.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/core/db.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "db/transcript/toolcalls.h"
#include "db/work/activities.h"
#include "db/transcript/apilog.h"
#include "db/transcript/attribute_pile.h"
#include "db/store_fixture.h"
#include "testing/temp_dir.h"

namespace kiv::db {
namespace {

using kiv::testing::TempDir;
// id, session, role, tool_call_id
using MessageRow = std::tuple<int64_t, int64_t, std::string, std::string>;

// Helpers over the shared store fixture. An assistant message added with n calls keeps n ids free
// behind it for their answers: Ask with two calls at id 1 leaves 2 and 3 free, and the next
// message, of whichever session, gets 4.
class RepairTest : public testing::SessionStoreTest {
 protected:
  // Adds an assistant message that requests the given calls. No log rows are made, so to a repair
  // these calls look as if they had never started unless the test adds a row itself.
  Message Ask(int64_t session, const std::vector<std::string>& ids) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& id : ids) {
      nlohmann::ordered_json c;
      c["id"] = id;
      c["function"] = nlohmann::ordered_json::object();
      list.push_back(c);
    }
    return Add(session, "assistant", "", json::Encode(list));
  }
  // A stop note as the turn engine stores it: a user-role row carrying its stop kind.
  Message StopNote(int64_t session, const std::string& kind) {
    NewMessage m;
    m.SessionID = session;
    m.Role = "user";
    m.Content = "stopped: " + kind;
    m.StopKind = kind;
    auto r = AddMessage(*db_, ctx_, m);
    EXPECT_TRUE(r) << r.error().message();
    // An EXPECT does not leave the function, so a failed add is reported and an empty message is
    // returned instead of reading the error as a value.
    return r ? *r : Message{};
  }
  // Snapshot of the messages of all sessions in id order. Content is not part of it, so tests that
  // care about an answer's text query it separately.
  std::vector<MessageRow> Rows() {
    std::vector<MessageRow> out;
    auto rows = db_->Query(ctx_, "SELECT id, session_id, role, tool_call_id FROM messages ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().message();
    // The failed EXPECT above does not return, and a failed query has no rows to step through.
    if (!rows) return out;
    while (rows->Next()) {
      MessageRow r;
      EXPECT_TRUE(rows->Scan({&std::get<0>(r), &std::get<1>(r), &std::get<2>(r), &std::get<3>(r)}));
      out.push_back(r);
    }
    return out;
  }
  // Every stored message id of session s outside messages, in a fixed order.
  std::vector<int64_t> StoredIDs(int64_t s) {
    // The order is log row, context cutoff, attribute, activity, summary, pin. A session may have
    // several log rows, so the oldest is taken; the other queries count on one row per session.
    // After Point(s, 7, 9) the list reads 7, 7, 9, 9, 9, 7.
    return {Count(fmt::format("SELECT message_id FROM tool_calls WHERE session_id = {} ORDER BY id LIMIT 1", s)),
            Count(fmt::format("SELECT context_cutoff FROM sessions WHERE id = {}", s)),
            Count(fmt::format("SELECT message_id FROM session_attributes WHERE session_id = {}", s)),
            Count(fmt::format("SELECT answer_message_id FROM activities WHERE owner_session = {}", s)),
            Count(fmt::format("SELECT boundary FROM session_summaries WHERE session_id = {}", s)),
            Count(fmt::format("SELECT message_id FROM elide_pins WHERE session_id = {}", s))};
  }
  // Points every stored message-id column of session s at the given messages.
  void Point(int64_t s, int64_t asst, int64_t answer) {
    // The log row is for call 'd1', so asst should be a message that lists it. Its status is
    // 'done', which keeps the recovery of interrupted calls from touching it. The columns are
    // split between the two messages, so a shift of either one would show.
    Exec(fmt::format("INSERT INTO tool_calls (session_id, message_id, call_id, tool, status, created_at) "
                     "VALUES ({}, {}, 'd1', 'read', 'done', 1)",
                     s, asst));
    Exec(fmt::format("UPDATE sessions SET context_cutoff = {} WHERE id = {}", asst, s));
    Exec(fmt::format("INSERT INTO session_attributes (session_id, turn_no, message_id, created_at) "
                     "VALUES ({}, 1, {}, 1)",
                     s, answer));
    Exec(fmt::format("INSERT INTO activities (kind, owner_session, deadline_at, original_duration_ms, "
                     "heartbeat_interval_ms, created_at, answer_message_id) VALUES ('agent', {}, 1, 1, 1, 1, {})",
                     s, answer));
    Exec(fmt::format("INSERT INTO session_summaries (session_id, boundary) VALUES ({}, {})", s, answer));
    Exec(fmt::format("INSERT INTO elide_pins (session_id, kind, key, message_id, refetched_at) "
                     "VALUES ({}, 'file', 'k', {}, 1)",
                     s, asst));
  }
  // The highest id SQLite has recorded for the table, which stays when rows are deleted. A repair
  // that fills a kept id leaves it as it was; an answer appended at the end raises it.
  int64_t Sequence() { return Count("SELECT seq FROM sqlite_sequence WHERE name = 'messages'"); }
};

const std::string kOrphan = kOrphanedToolAnswer;
const std::string kRecovered = kRecoveredToolAnswer;

// The other tests compare with the constants, so a change of wording shows up only here. The three
// escaped bytes are an em dash in UTF-8.
TEST_F(RepairTest, SyntheticTexts) {
  EXPECT_EQ(kOrphan,
            "ERROR: tool call was never executed \xe2\x80\x94 no result was persisted for it (the turn that "
            "requested it was aborted).");
  EXPECT_EQ(kRecovered,
            "ERROR: in-flight tool call aborted \xe2\x80\x94 the server restarted while this tool was running (the "
            "tool host connection died with it).");
}

// User message 4 closes the window of message 2, so the answer at 5 comes too late: it is deleted
// and a synthetic one takes the free id 3. The second session is whole and must stay as it is,
// including the columns that name its messages.
TEST_F(RepairTest, OrphanAnsweredWithoutMovingAnyMessage) {
  Add(s1_, "user");                         // 1
  Message asst = Ask(s1_, {"c1"});          // 2, and 3 kept free for its answer
  Add(s1_, "user");                         // 4
  Add(s1_, "tool", "c1");                   // 5: outside its window
  Add(s2_, "user");                         // 6
  Message other = Ask(s2_, {"d1"});         // 7 (8 kept free)
  Message answer = Add(s2_, "tool", "d1");  // 9
  // The literal ids below hold only if the inserts gave the numbers noted beside them.
  ASSERT_EQ(asst.ID, 2);
  ASSERT_EQ(answer.ID, 9);
  Point(s2_, other.ID, answer.ID);

  auto n = RepairSessionOrphanedToolMessages(*db_, ctx_, s1_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);  // one deleted, one inserted
  EXPECT_EQ(Rows(), (std::vector<MessageRow>{{1, s1_, "user", ""},
                                             {2, s1_, "assistant", ""},
                                             {3, s1_, "tool", "c1"},
                                             {4, s1_, "user", ""},
                                             {6, s2_, "user", ""},
                                             {7, s2_, "assistant", ""},
                                             {9, s2_, "tool", "d1"}}));
  EXPECT_EQ(Text("SELECT content FROM messages WHERE id = 3"), kOrphan);
  EXPECT_EQ(StoredIDs(s2_), (std::vector<int64_t>{7, 7, 9, 9, 9, 7}));
  // Id 3 lay below the highest one, so filling it used up no new id and the next message gets 10.
  EXPECT_EQ(Sequence(), 9);
  EXPECT_EQ(Add(s1_, "user").ID, 10);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

  // Run again: nothing left to do.
  auto rows = Rows();
  // This run covers all sessions, so it also shows that the second one needed nothing.
  auto again = RepairOrphanedToolMessages(*db_, ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(Rows(), rows);
}

// A message keeps its id for ever: whichever repair runs and wherever the answer must go, every
// message that was there before is there after under the same id, and the answer lands inside its
// window.
TEST_F(RepairTest, RepairsNeverMoveAMessage) {
  struct Case {
    std::string name;
    // The second session's messages take ids between those of the first, as happens when two
    // sessions run at once.
    std::function<void(int64_t s, int64_t other)> build;
    std::function<Result<int64_t>()> repair;
    std::vector<std::string> want;  // the session's roles (and call ids) in order after the repair
  };
  // An assistant message stored the way an older store holds it: no ids kept free after it.
  auto old_ask = [&](int64_t s, const std::string& id) {
    // Written with plain SQL because AddMessage would keep an id free. The doubled braces are
    // format escapes; for the id "a" the stored list is [{"id":"a","function":{}}].
    Exec(fmt::format("INSERT INTO messages (session_id, role, content, tool_calls, created_at) "
                     "VALUES ({}, 'assistant', 'older', '[{{\"id\":\"{}\",\"function\":{{}}}}]', 1)",
                     s, id));
    return Count("SELECT MAX(id) FROM messages");
  };
  // Leaves a call as a killed process would: its log row says running and no answer message
  // exists.
  auto inflight = [&](int64_t s, const Message& asst, const std::string& id) {
    auto row = CreateToolCall(*db_, ctx_, s, asst.ID, id, "shell", "{}", {});
    ASSERT_TRUE(row) << row.error().message();
    ASSERT_TRUE(MarkToolRunning(*db_, ctx_, row->ID));
  };
  const std::vector<Case> cases = {
      {"a call in flight at a kill while another session went on",
       [&](int64_t s, int64_t other) {
         // Nothing follows the request in its own session, so the window is still open and the six
         // messages of the other session do not count.
         Add(s, "user");
         inflight(s, Ask(s, {"c1"}), "c1");
         for (int i = 0; i < 3; ++i) {
           Add(other, "user");
           Add(other, "assistant");
         }
       },
       [&] { return RecoverInterruptedToolCalls(*db_, ctx_); }, {"user", "assistant", "tool c1"}},
      {"a call in flight whose window a later message closed",
       [&](int64_t s, int64_t other) {
         // The user message closed the window, so the answer to c1 has to use an id kept free
         // behind the request. Those lie below the answer to c2, which is why c1 comes first in
         // the wanted order.
         inflight(s, Ask(s, {"c1", "c2"}), "c1");
         Add(other, "user");
         Add(s, "tool", "c2");
         Add(s, "user");
         Add(other, "assistant");
       },
       [&] { return RecoverInterruptedToolCalls(*db_, ctx_); }, {"assistant", "tool c1", "tool c2", "user"}},
      {"calls an aborted turn left unanswered, then a new message",
       [&](int64_t s, int64_t other) {
         // Two calls kept two ids free, enough for both answers in the order the calls were
         // listed.
         Ask(s, {"a", "b"});
         Add(other, "user");
         Add(s, "user");
         Add(other, "assistant");
       },
       [&] { return RepairOrphanedToolMessages(*db_, ctx_); }, {"assistant", "tool a", "tool b", "user"}},
      {"a call at the end of the session, other sessions after it",
       [&](int64_t s, int64_t other) {
         // The answer may come after the other session's messages: only the order within its own
         // session counts.
         Ask(s, {"a"});
         Add(other, "user");
         Add(other, "assistant");
       },
       [&] { return RepairOrphanedToolMessages(*db_, ctx_); }, {"assistant", "tool a"}},
      {"an older message with no room leaves the call out of its list",
       [&](int64_t s, int64_t other) {
         // The next id belongs to the other session and the one after it to the user message, so
         // no id is left for an answer. The repair takes the call off the assistant's list instead
         // of moving a message.
         old_ask(s, "a");
         Add(other, "user");
         Add(s, "user");
       },
       [&] { return RepairOrphanedToolMessages(*db_, ctx_); }, {"assistant", "user"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New sessions for each case, but the same database. Repairs that cover all sessions therefore
    // see the earlier cases too, which the closing check of each round has shown to be mended.
    const int64_t s = NewSession();
    const int64_t other = NewSession();
    c.build(s, other);
    const auto before = Rows();
    auto n = c.repair();
    ASSERT_TRUE(n) << n.error().message();
    const auto after = Rows();
    // None of the cases holds a stray answer, so each row from before, of any session, must be
    // found again with the same id, session, role and call id.
    for (const auto& row : before) {
      EXPECT_NE(std::find(after.begin(), after.end(), row), after.end()) << "message " << std::get<0>(row);
    }
    std::vector<std::string> got;
    auto list = ListMessages(*db_, ctx_, s);
    ASSERT_TRUE(list);
    for (const auto& m : *list) got.push_back(m.Role == "tool" ? "tool " + m.ToolCallID : m.Role);
    EXPECT_EQ(got, c.want);
    // Calls answered by the recovery must also satisfy the orphan repair, so neither leaves work
    // for the other.
    auto again = RepairOrphanedToolMessages(*db_, ctx_);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);
  }
  // The call left out of its older message's list is gone from what a request carries.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE content = 'older' AND tool_calls = ''"), 1);
}

TEST_F(RepairTest, WindowRules) {
  struct Case {
    std::string name;
    std::function<void(int64_t s)> build;
    std::vector<std::tuple<std::string, std::string, std::string>> want;  // role, call id, content
    // Messages deleted plus messages inserted.
    int64_t count;
  };
  // Add stores the role's name as the content, so an untouched row has its role there while a
  // synthetic answer has kOrphan.
  auto a = [](const std::string& role, const std::string& id = "") {
    return std::make_tuple(role, id, role);
  };
  const std::vector<Case> cases = {
      {"stray tool messages go",
       [&](int64_t s) {
         // Three answers go: "x" comes before any request, and the empty id and "zz" were never
         // asked for. The answer to "c" stays.
         Add(s, "user");
         Add(s, "tool", "x");
         Ask(s, {"c"});
         Add(s, "tool", "c");
         Add(s, "tool", "");
         Add(s, "tool", "zz");
       },
       {a("user"), a("assistant"), a("tool", "c")}, 3},
      {"system, error and standing keep the window open",
       [&](int64_t s) {
         // These three roles may stand between a call and its answer, so the answer is still in
         // time and nothing changes.
         Ask(s, {"c"});
         Add(s, "system");
         Add(s, "error");
         Add(s, "standing");
         Add(s, "tool", "c");
       },
       {a("assistant"), a("system"), a("error"), a("standing"), a("tool", "c")}, 0},
      {"three calls, the last two unanswered",
       [&](int64_t s) {
         // The free ids directly follow the request, so the synthetic answers to c2 and c3 end up
         // before the real answer to c1, which was stored after the kept ids.
         Ask(s, {"c1", "c2", "c3"});
         Add(s, "tool", "c1");
         Add(s, "user");
       },
       {a("assistant"), {"tool", "c2", kOrphan}, {"tool", "c3", kOrphan}, a("tool", "c1"), a("user")}, 2},
      {"an undecodable list opens no window",
       [&](int64_t s) {
         // The list cannot be read, so no call is known and the answer counts as stray. The
         // assistant message itself stays, unlike the answer.
         Add(s, "assistant", "", "[{not json");
         Add(s, "tool", "c");
       },
       {a("assistant")}, 1},
      {"an empty list requests nothing",
       [&](int64_t s) {
         Add(s, "assistant", "", "[]");
         Add(s, "tool", "c");
       },
       {a("assistant")}, 1},
  };
  for (const auto& c : cases) {
    // Call ids recur from case to case, and an answer's id must be unique within its session.
    int64_t s = NewSession();
    c.build(s);
    auto n = RepairSessionOrphanedToolMessages(*db_, ctx_, s);
    ASSERT_TRUE(n) << c.name << ": " << n.error().message();
    EXPECT_EQ(*n, c.count) << c.name;
    std::vector<std::tuple<std::string, std::string, std::string>> got;
    auto list = ListMessages(*db_, ctx_, s);
    ASSERT_TRUE(list);
    for (const auto& m : *list) got.emplace_back(m.Role, m.ToolCallID, m.Content);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(RepairTest, EarlierDuplicateAnswerIsDeleted) {
  Ask(s1_, {"c"});
  Message first = Add(s1_, "tool", "c");
  // While the unique index stands, a second answer to "c" is refused, so the first one goes under
  // another id until the index is dropped.
  Exec(fmt::format("UPDATE messages SET tool_call_id = 'tmp' WHERE id = {}", first.ID));
  Message second = Add(s1_, "tool", "c");
  // Two answers to one call can only exist where the unique index was not yet built; drop it.
  Exec("DROP INDEX idx_messages_tool_answer");
  Exec(fmt::format("UPDATE messages SET tool_call_id = 'c' WHERE id = {}", first.ID));
  auto n = RepairSessionOrphanedToolMessages(*db_, ctx_, s1_);
  ASSERT_TRUE(n) << n.error().message();
  // The later of the two answers is the one kept, and the one deletion is the whole count.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE role = 'tool'"), 1);
  EXPECT_EQ(Count("SELECT id FROM messages WHERE role = 'tool'"), second.ID);
}

// Both requests use the id "c", but a session can hold just one answer under it. The later request
// is therefore given its own id, made from the call id and the message id: a request at id 5 turns
// "c" into "c_5". The list, the log row and the answer must all carry the new id, or they would no
// longer match each other.
TEST_F(RepairTest, ReusedCallIDIsRewrittenToTheRequesterBeforeTheRepair) {
  Ask(s1_, {"c"});
  Add(s1_, "tool", "c");
  Add(s1_, "user");
  Message later = Ask(s1_, {"c"});
  // Marked done with no output and no exit code, which is why the answer expected below mentions
  // neither.
  Exec(fmt::format("INSERT INTO tool_calls (session_id, message_id, call_id, tool, status, created_at) "
                   "VALUES ({}, {}, 'c', 'read', 'done', 1)",
                   s1_, later.ID));
  Add(s1_, "user");
  Add(s2_, "user");
  auto n = RepairOrphanedToolMessages(*db_, ctx_);
  ASSERT_TRUE(n) << n.error().message();
  // Only the inserted answer is counted; rewriting the id is not.
  EXPECT_EQ(*n, 1);
  const std::string scoped = fmt::format("c_{}", later.ID);
  // The request listed one call, so the id right behind it was kept free and now holds the answer.
  EXPECT_EQ(Text(fmt::format("SELECT tool_call_id FROM messages WHERE id = {}", later.ID + 1)), scoped);
  // The log row of the call says it had run; the answer says so.
  EXPECT_EQ(Text(fmt::format("SELECT content FROM messages WHERE id = {}", later.ID + 1)),
            "ERROR: the turn that requested this call was aborted before its answer was stored; the call itself ran "
            "to its end.");
  EXPECT_NE(Text(fmt::format("SELECT tool_calls FROM messages WHERE id = {}", later.ID)).find(scoped),
            std::string::npos);
  EXPECT_EQ(Text("SELECT call_id FROM tool_calls"), scoped);
  auto again = RepairOrphanedToolMessages(*db_, ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

// The refused insert must take the whole repair back, not just the one answer: messages, the
// columns that name them and the id sequence are compared with snapshots taken before it.
TEST_F(RepairTest, FailureRollsBackEverything) {
  Ask(s1_, {"c1"});
  Add(s1_, "user");
  Message other = Ask(s2_, {"d1"});
  Message answer = Add(s2_, "tool", "d1");
  Point(s2_, other.ID, answer.ID);
  Exec("INSERT INTO messages (session_id, role, content, created_at) VALUES (1, 'user', 'x', 1)");
  const auto rows = Rows();
  const auto stored = StoredIDs(s2_);
  const int64_t seq = Sequence();
  // The temporary trigger lives on the one connection and refuses the synthetic answer late in the repair.
  Exec("CREATE TEMP TRIGGER refuse_answers BEFORE INSERT ON messages WHEN NEW.role = 'tool' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto n = RepairOrphanedToolMessages(*db_, ctx_);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("refused"), std::string::npos);
  EXPECT_EQ(Rows(), rows);
  EXPECT_EQ(StoredIDs(s2_), stored);
  EXPECT_EQ(Sequence(), seq);
  Exec("DROP TRIGGER refuse_answers");
  // With the trigger gone the same orphan is still there to be answered, so the failed run left
  // the database usable.
  auto ok = RepairOrphanedToolMessages(*db_, ctx_);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, 1);
}

// Recovery starts from the log: unfinished rows are marked failed, and a call without an answer
// gets one. The four rows here cover a call that never started, one that is already answered, one
// with no message id whose carrier must be searched for, and one that no message lists.
TEST_F(RepairTest, RecoverInterruptedToolCalls) {
  Message asst = Ask(s1_, {"c1", "c2"});     // 1 (2, 3 kept free)
  Add(s1_, "tool", "c2");                    // 4: c2 answered, c1 not
  Message other = Ask(s2_, {"d1"});          // 5 (6)
  Message answer = Add(s2_, "tool", "d1");   // 7
  Point(s2_, other.ID, answer.ID);
  Message orphan_asst = Ask(s2_, {"lost"});  // 8 (9): found as carrier of an unpaired call
  ASSERT_EQ(orphan_asst.ID, 8);
  auto c1 = CreateToolCall(*db_, ctx_, s1_, asst.ID, "c1", "run", "{}", {});
  auto c2 = CreateToolCall(*db_, ctx_, s1_, asst.ID, "c2", "run", "{}", {});
  // Message id 0 means the row does not know its requester; "lost" can be found in the list of
  // message 8, "nowhere" in none.
  auto carried = CreateToolCall(*db_, ctx_, s2_, 0, "lost", "run", "{}", {});
  auto nowhere = CreateToolCall(*db_, ctx_, s2_, 0, "nowhere", "run", "{}", {});
  ASSERT_TRUE(c1 && c2 && carried && nowhere);
  // c2 was answered before its log row was closed, so the row must be marked failed without a
  // second answer being added.
  ASSERT_TRUE(MarkToolRunning(*db_, ctx_, c2->ID));
  ASSERT_TRUE(AppendToolOutput(*db_, ctx_, c2->ID, "partial"));

  auto n = RecoverInterruptedToolCalls(*db_, ctx_);
  ASSERT_TRUE(n) << n.error().message();
  // Counts log rows, not messages: four are closed but just two answers are added.
  EXPECT_EQ(*n, 4);  // the row made by Point is done already
  // Both windows reach the end of their sessions: the answers take new ids, nothing moves.
  EXPECT_EQ(Rows(), (std::vector<MessageRow>{{1, s1_, "assistant", ""},
                                             {4, s1_, "tool", "c2"},
                                             {5, s2_, "assistant", ""},
                                             {7, s2_, "tool", "d1"},
                                             {8, s2_, "assistant", ""},
                                             {10, s2_, "tool", "lost"},
                                             {11, s1_, "tool", "c1"}}));
  // c1 had printed nothing, so the bare text stands without a partial output.
  EXPECT_EQ(Text("SELECT content FROM messages WHERE id = 11"), kRecovered);
  // The oldest log row of this session is the one Point made, so the first number is the request
  // at 5.
  EXPECT_EQ(StoredIDs(s2_), (std::vector<int64_t>{5, 5, 7, 7, 7, 5}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tool_calls WHERE status = 'failed' AND error = "
                  "'server restarted; in-flight tool work died with the server' AND finished_at IS NOT NULL"),
            4);
  // Closing the row leaves the output collected so far in place.
  EXPECT_EQ(ToolCallByID(*db_, ctx_, c2->ID)->Output, "partial");
  EXPECT_EQ(ToolCallByID(*db_, ctx_, c1->ID)->MessageID, 1);
  EXPECT_EQ(Sequence(), 11);

  auto again = RecoverInterruptedToolCalls(*db_, ctx_);
  ASSERT_TRUE(again);
  // The rows are failed by now, so a second start finds none in flight.
  EXPECT_EQ(*again, 0);
  // The answers added by the recovery complete their calls, so no orphan is left for the other
  // repair.
  auto orphans = RepairOrphanedToolMessages(*db_, ctx_);
  ASSERT_TRUE(orphans);
  EXPECT_EQ(*orphans, 0);
}

// A turn running when the process died leaves its session a note saying so, and only there.
TEST_F(RepairTest, TurnsCutByAStopGetANote) {
  // The text is passed in by the caller and stored as it is, which lets the checks below look for
  // exactly this content.
  const std::string note = "stopped: the server stopped before the turn ended";
  struct Case {
    std::string name;
    std::function<void(int64_t s)> build;
    bool noted;
  };
  const std::vector<Case> cases = {
      {"a user message with no answer", [&](int64_t s) { Add(s, "user"); }, true},
      {"a tool answer the model never saw",
       [&](int64_t s) {
         // The tool has answered but no assistant message followed, so the turn is still owed a
         // reply.
         Add(s, "user");
         Ask(s, {"c"});
         Add(s, "tool", "c");
       },
       true},
      {"a user message, then a system line", [&](int64_t s) {
         // A system line does not end a turn: the check looks past it to the user message, which
         // is unanswered.
         Add(s, "user");
         Add(s, "system");
       },
       true},
      {"an answered turn", [&](int64_t s) {
         Add(s, "user");
         Add(s, "assistant");
       },
       false},
      {"a turn that failed", [&](int64_t s) {
         // An error message closes the turn, so nothing more has to be said about it.
         Add(s, "user");
         Add(s, "error");
       },
       false},
      {"an empty session", [](int64_t) {}, false},
      {"a finished answer after tool calls",
       [&](int64_t s) {
         Add(s, "user");
         Ask(s, {"f"});
         Add(s, "tool", "f");
         Add(s, "assistant");
       },
       false},
      {"a subagent's session, which its driver resumes",
       [&](int64_t s) {
         // The activity's ref_id names this session and its owner is s1_, which is how a
         // subagent's session is told apart. Its last message alone would have earned it a note.
         Add(s, "user");
         Exec(fmt::format("INSERT INTO activities (kind, ref_id, owner_session, deadline_at, original_duration_ms, "
                          "heartbeat_interval_ms, created_at) VALUES ('subagent', {}, {}, 1, 1, 1, 1)",
                          s, s1_));
       },
       false},
  };
  // A turn that a limit stopped ends on its stop note, a user-role row with its kind: each kind
  // is a finished turn, after a tool answer or not.
  std::vector<Case> all = cases;
  // A stop note has the role of an unanswered user message, so only its stop kind shows that the
  // turn is over. The second variant puts a system line behind it, which must not hide the kind.
  for (const char* kind : {"iteration-cap", "tool-loop", "context-budget", "cost-ceiling"}) {
    // The kind is captured by value because the lambda runs after the loop, when the loop variable
    // is gone.
    all.push_back({std::string("a stop note of kind ") + kind, [&, kind](int64_t s) {
                     Add(s, "user");
                     Ask(s, {std::string("k-") + kind});
                     Add(s, "tool", std::string("k-") + kind);
                     StopNote(s, kind);
                   },
                   false});
    all.push_back({std::string("a stop note of kind ") + kind + ", then a system line", [&, kind](int64_t s) {
                     Add(s, "user");
                     StopNote(s, kind);
                     Add(s, "system");
                   },
                   false});
  }
  std::vector<int64_t> sessions;
  // All sessions are built first, since one call goes through the whole database and its count is
  // compared with the total.
  for (const auto& c : all) {
    sessions.push_back(NewSession());
    c.build(sessions.back());
  }
  auto n = NoteInterruptedTurns(*db_, ctx_, note);
  ASSERT_TRUE(n) << n.error().message();
  int64_t want = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].name);
    want += all[i].noted ? 1 : 0;
    auto list = ListMessages(*db_, ctx_, sessions[i]);
    ASSERT_TRUE(list);
    // The note is the session's last message and has the error role. That role also ends a turn,
    // so the second run below adds nothing.
    const bool noted = !list->empty() && list->back().Role == "error" && list->back().Content == note;
    EXPECT_EQ(noted, all[i].noted);
  }
  // Three cases expect a note. Equal counts also mean that none was reported for s1_ and s2_,
  // which hold no messages here.
  EXPECT_EQ(*n, want);
  auto again = NoteInterruptedTurns(*db_, ctx_, note);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

// A synthetic answer tells what the log knows of the call: a call that ran is never said to
// have never run, and what it printed comes with it.
TEST_F(RepairTest, SyntheticAnswersSayWhatTheLogKnowsOfTheCall) {
  const std::string interrupted =
      "ERROR: tool call was interrupted \xe2\x80\x94 the turn that requested it was aborted while it ran";
  const std::string long_output(20000, 'x');
  // One call in the state the log may have it in, and the answer the repair should write. Without
  // a row or while pending, the call never ran. Running or failed gives the interrupted text, with
  // the error in brackets if there is one, then the output or a remark that nothing was printed.
  // Done says that it ran to its end, with the exit code.
  struct Case {
    std::string status;  // "" for no row
    std::string output;
    std::string error;
    std::optional<int64_t> exit_code;
    std::string want;  // "digest" for a long output
  };
  const std::vector<Case> cases = {
      {"", "", "", std::nullopt, kOrphan},
      {"pending", "", "", std::nullopt, kOrphan},
      {"running", "line 1\n", "", std::nullopt, interrupted + "; partial output:\nline 1\n"},
      {"failed", "pgid=7\n", "context canceled", std::nullopt,
       interrupted + " (context canceled); partial output:\npgid=7\n"},
      {"failed", "", "cancelled: the turn was stopped while this call ran", std::nullopt,
       interrupted + " (cancelled: the turn was stopped while this call ran); it printed nothing."},
      {"done", "all good", "", 0,
       "ERROR: the turn that requested this call was aborted before its answer was stored; the call itself ran to "
       "its end (exit code 0). Output:\nall good"},
      {"running", long_output, "", std::nullopt, "digest"},
  };
  std::vector<std::string> ids;
  for (size_t i = 0; i < cases.size(); ++i) ids.push_back("c" + std::to_string(i));
  // One request carries all the calls, so a single repair answers them side by side and each must
  // be matched to its own log row.
  Message asst = Ask(s1_, ids);
  std::vector<int64_t> rows(cases.size(), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // No log row for this case; its entry in rows stays 0 and is not used.
    if (c.status.empty()) continue;
    auto row = CreateToolCall(*db_, ctx_, s1_, asst.ID, ids[i], "shell", "{}", {});
    ASSERT_TRUE(row) << row.error().message();
    rows[i] = row->ID;
    ASSERT_TRUE(AppendToolOutput(*db_, ctx_, row->ID, c.output));
    // A pending case matches no branch and stays as CreateToolCall left it.
    if (c.status == "running") {
      ASSERT_TRUE(MarkToolRunning(*db_, ctx_, row->ID));
    } else if (c.status == "failed") {
      ASSERT_TRUE(FailToolCall(*db_, ctx_, row->ID, c.error));
    } else if (c.status == "done") {
      ASSERT_TRUE(FinishToolCall(*db_, ctx_, row->ID, c.exit_code));
    }
  }
  Add(s1_, "user");

  auto n = RepairSessionOrphanedToolMessages(*db_, ctx_, s1_);
  ASSERT_TRUE(n) << n.error().message();
  // One inserted answer for each of the seven calls, none deleted.
  EXPECT_EQ(*n, static_cast<int64_t>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const std::string got =
        Text(fmt::format("SELECT content FROM messages WHERE role = 'tool' AND tool_call_id = '{}'", ids[i]));
    // 20000 bytes are too many for an answer, so it holds the beginning of the output and the log
    // row's id for reading the rest, all within 8192 bytes.
    if (cases[i].want == "digest") {
      EXPECT_THAT(got, ::testing::StartsWith(interrupted + "; partial output:\nxxx"));
      EXPECT_THAT(got, ::testing::HasSubstr(fmt::format("full output: tool_output id={}", rows[i])));
      EXPECT_LE(got.size(), 8192u);
    } else {
      EXPECT_EQ(got, cases[i].want);
    }
  }
}

// The start-up recovery's answer carries what the call had printed when the server went down.
TEST_F(RepairTest, RecoveryAnswersCarryThePartialOutput) {
  Message asst = Ask(s1_, {"c1"});
  auto row = CreateToolCall(*db_, ctx_, s1_, asst.ID, "c1", "shell", "{}", {});
  ASSERT_TRUE(row);
  // The order follows a real call: the row exists, it is marked running, then output arrives. It
  // is never finished, as when the server goes down.
  ASSERT_TRUE(MarkToolRunning(*db_, ctx_, row->ID));
  ASSERT_TRUE(AppendToolOutput(*db_, ctx_, row->ID, "building...\n"));
  auto n = RecoverInterruptedToolCalls(*db_, ctx_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  // The recovery uses its own opening text, but the output follows it just as in the orphan
  // repair.
  EXPECT_EQ(Text("SELECT content FROM messages WHERE role = 'tool'"), kRecovered + "\npartial output:\nbuilding...\n");
  EXPECT_EQ(ToolCallByID(*db_, ctx_, row->ID)->Output, "building...\n");
}

// Three requesters over two sessions, two windows closed and one open: every stored message id,
// in every column that holds one, still names the message it named.
TEST_F(RepairTest, StoredIDsStayPut) {
  Message a = Ask(s1_, {"a"});        // 1 (2): orphan, answered at 2
  Message u2 = Add(s2_, "user");      // 3
  Message b = Ask(s2_, {"b"});        // 4 (5): orphan, answered at 5
  Message u1 = Add(s1_, "user");      // 6
  Message c = Ask(s1_, {"c"});        // 7 (8): orphan at the end of its session, answered at 10
  Message u3 = Add(s2_, "user");      // 9
  // The numbers 2, 5 and 10 expected below rest on this: u3 is the ninth id used or kept free, so
  // the next new one is 10.
  ASSERT_EQ(u3.ID, 9);
  // Message b is closed off by u3 and c by nothing, so one answer goes into a kept id and the
  // other to the end, while their log rows must go on naming the requests.
  Exec(fmt::format("INSERT INTO tool_calls (session_id, message_id, call_id, tool, status, created_at) "
                   "VALUES ({0}, {1}, 'b', 'read', 'done', 1), ({2}, {3}, 'c', 'read', 'done', 1)",
                   s2_, b.ID, s1_, c.ID));
  Exec(fmt::format("UPDATE sessions SET context_cutoff = {} WHERE id = {}", u3.ID, s2_));
  Exec(fmt::format("UPDATE sessions SET context_cutoff = {} WHERE id = {}", u1.ID, s1_));
  Exec(fmt::format("INSERT INTO session_attributes (session_id, turn_no, message_id, created_at) "
                   "VALUES ({}, 1, {}, 1), ({}, 1, {}, 1)",
                   s1_, u1.ID, s2_, u2.ID));
  // The activity of s1_ names u3, a message of s2_, so the column is also checked across sessions.
  Exec(fmt::format("INSERT INTO activities (kind, owner_session, deadline_at, original_duration_ms, "
                   "heartbeat_interval_ms, created_at, answer_message_id) VALUES ('agent', {}, 1, 1, 1, 1, {}), "
                   "('agent', {}, 1, 1, 1, 1, {})",
                   s1_, u3.ID, s2_, b.ID));
  Exec(fmt::format("INSERT INTO session_summaries (session_id, boundary) VALUES ({}, {}), ({}, {})", s1_, c.ID, s2_,
                   u2.ID));
  Exec(fmt::format("INSERT INTO elide_pins (session_id, kind, key, message_id, refetched_at) "
                   "VALUES ({}, 'file', 'k', {}, 1), ({}, 'file', 'k', {}, 1)",
                   s1_, u1.ID, s2_, b.ID));
  const auto stored1 = StoredIDs(s1_);
  const auto stored2 = StoredIDs(s2_);

  auto n = RepairOrphanedToolMessages(*db_, ctx_);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  // The answers to a and b fill 2 and 5, in front of messages that already exist. The answer to c
  // gets 10, because c's window is still open at the end of its session. The six earlier messages
  // keep their ids.
  EXPECT_EQ(Rows(), (std::vector<MessageRow>{{a.ID, s1_, "assistant", ""},
                                             {2, s1_, "tool", "a"},
                                             {u2.ID, s2_, "user", ""},
                                             {b.ID, s2_, "assistant", ""},
                                             {5, s2_, "tool", "b"},
                                             {u1.ID, s1_, "user", ""},
                                             {c.ID, s1_, "assistant", ""},
                                             {u3.ID, s2_, "user", ""},
                                             {10, s1_, "tool", "c"}}));
  EXPECT_EQ(StoredIDs(s1_), stored1);
  EXPECT_EQ(StoredIDs(s2_), stored2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
}

// A turn of another session holds and writes message ids while repairs of this one run.
TEST_F(RepairTest, ConcurrentRepairNeverMisdirectsAWrite) {
  constexpr int kRounds = 40;
  // The outcome is passed through this flag and asserted once the thread has been joined; it also
  // ends the loop early.
  std::atomic<bool> failed{false};
  std::thread turn([&] {
    for (int i = 0; i < kRounds && !failed; ++i) {
      NewMessage m;
      m.SessionID = s2_;
      m.Role = "assistant";
      m.ToolCalls = fmt::format(R"([{{"id":"t{}","function":{{}}}}])", i);
      auto asst = AddMessage(*db_, ctx_, m);
      if (!asst) {
        failed = true;
        break;
      }
      std::this_thread::yield();  // a repair may run here
      auto call = CreateToolCall(*db_, ctx_, s2_, asst->ID, fmt::format("t{}", i), "run", "{}", {});
      auto answered = AddToolMessage(*db_, ctx_, s2_, fmt::format("t{}", i), "ok");
      if (!call || !answered) failed = true;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Each round leaves a new unanswered call, so the repair has something to write while the
    // other thread is working.
    Ask(s1_, {fmt::format("o{}", i)});
    auto n = RepairSessionOrphanedToolMessages(*db_, ctx_, s1_);
    // An EXPECT on purpose: an ASSERT would return before the join, and destroying a thread that
    // is still joinable ends the program.
    EXPECT_TRUE(n) << n.error().message();
  }
  turn.join();
  ASSERT_FALSE(failed);
  // Every log row points at the assistant message of its own session that lists its call.
  auto calls = ListToolCalls(*db_, ctx_, s2_);
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), static_cast<size_t>(kRounds));
  for (const auto& c : *calls) {
    // The lookup is limited to s2_, so a log row that had come to name a message of s1_ would fail
    // here.
    auto m = MessageByID(*db_, ctx_, s2_, c.MessageID);
    ASSERT_TRUE(m) << c.CallID;
    EXPECT_EQ(m->Role, "assistant");
    // The role alone would also fit the request of another round, so the list must contain this
    // very call.
    EXPECT_NE(m->ToolCalls.find(callIDFragment(c.CallID)), std::string::npos) << c.CallID;
  }
  auto clean = RepairOrphanedToolMessages(*db_, ctx_);
  ASSERT_TRUE(clean);
  EXPECT_EQ(*clean, 0);
}

// The per-turn check reads only what was added since its last clean run; every way a transcript
// can break behind that point still sends it to the full scan.
TEST_F(RepairTest, CleanCheckSeesEveryLaterBreak) {
  // Each check repairs s1_ and so also sets the point from which the next one reads. A wrong count
  // means that a break was overlooked or a sound transcript was changed.
  auto check = [&](int64_t want, const char* what) {
    auto n = RepairSessionOrphanedToolMessages(*db_, ctx_, s1_);
    ASSERT_TRUE(n) << what << ": " << n.error().message();
    EXPECT_EQ(*n, want) << what;
  };
  Ask(s1_, {"a"});
  Message answer = Add(s1_, "tool", "a");
  check(0, "clean");
  // Nothing was added since the first clean run, so this is the shortest path through the check.
  check(0, "clean again");

  Ask(s1_, {"b"});
  Add(s1_, "user");
  check(1, "an orphan added after the checkpoint");
  check(0, "repaired");

  // This answer was already part of a clean run. Nothing new follows it, so looking at added
  // messages alone would miss that call "a" has lost its answer.
  ASSERT_TRUE(DeleteMessage(*db_, ctx_, s1_, answer.ID));
  check(1, "an answer deleted behind the checkpoint");

  // Another handle on the same file stands for another process.
  check(0, "clean");
  // A separate connection to the fixture's own file; the delete is not a write of db_, so db_ must
  // notice it from the database itself.
  auto other = DB::Open(tmp_.Join("agent.db"));
  ASSERT_TRUE(other) << other.error().message();
  auto r = (*other)->Exec(ctx_, "DELETE FROM messages WHERE role = 'tool' AND tool_call_id = 'b'");
  ASSERT_TRUE(r) << r.error().message();
  // Makes sure the delete did hit the answer to "b" written by the repair above; otherwise the
  // next check would prove nothing.
  ASSERT_EQ(r->rows_affected, 1);
  check(1, "an answer deleted by another process");

  // A repair of another session that adds rows among this one's.
  check(0, "clean");
  Ask(s2_, {"x"});
  Add(s1_, "user");
  Add(s2_, "user");
  // Added before the other session's repair and left unanswered. That repair writes an answer of
  // its own, and neither this write nor its clean result may count as a check of s1_.
  Ask(s1_, {"late"});
  ASSERT_TRUE(RepairSessionOrphanedToolMessages(*db_, ctx_, s2_));
  check(1, "an orphan after another session's repair");
}

}  // namespace
}  // namespace kiv::db
