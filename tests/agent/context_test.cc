// The context window: where the cutoff moves, what a request carries below it, and the rolling
// summary written for what falls out.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/tools.h"
#include "agent/turn_run.h"
#include "db/transcript/repair.h"
#include "db/transcript/seed.h"
#include "db/transcript/toolcalls.h"
#include "agent_fixture.h"

namespace kiv::agent::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Follows a transcript from stored rows to the request that is sent. The first tests check the
// pure helpers that chunk lines, mark carried rounds and count tokens. The fixture tests then
// write rows, let advanceContextCutoff or a whole turn move the cutoff, and read back the session,
// the summary, the log and the messages HistoryBuilder makes. A cutoff is the ID of the first row
// kept, so tests hold on to the IDs Add returns. Calls builds the JSON of one tool call without
// escaping; its id must match the call id of the tool row that answers it.
std::string Calls(const std::string& id, const std::string& name) {
  return "[{\"id\":\"" + id + "\",\"type\":\"function\",\"function\":{\"name\":\"" + name +
         "\",\"arguments\":\"{}\"}}]";
}

TEST(SummarizerChunks, PacksLinesAndCutsLongOnesAtCharacterStarts) {
  const size_t cap = summarizerPrefixCap;
  {
    // 200000 bytes are two full chunks of 98304 and a rest of 3392.
    auto c = summarizerChunks({std::string(200000, 'a')}, cap);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].size(), 98304u);
    EXPECT_EQ(c[1].size(), 98304u);
    EXPECT_EQ(c[2].size(), 3392u);
  }
  {
    // "é" is two bytes; put its first byte at 98303 so byte 98304 is a continuation byte.
    std::string line(98303, 'a');
    line += "\xC3\xA9";
    line += std::string(10, 'b');
    auto c = summarizerChunks({line}, cap);
    ASSERT_EQ(c.size(), 2u);
    // The first chunk ends one byte under the cap so that the two bytes of "é" stay together at
    // the start of the second.
    EXPECT_EQ(c[0].size(), 98303u);
    EXPECT_EQ(c[1], "\xC3\xA9" + std::string(10, 'b'));
  }
  // Lines are joined by a newline that counts too: 60000 + 1 + 40000 is 100001, over the cap of
  // 98304, while 60000 + 1 + 38303 below meets it exactly and still fits in one chunk.
  EXPECT_EQ(summarizerChunks({std::string(60000, 'a'), std::string(40000, 'b')}, cap).size(), 2u);
  auto one = summarizerChunks({std::string(60000, 'a'), std::string(38303, 'b')}, cap);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size(), 98304u);
  EXPECT_EQ(one[0][60000], '\n');
  // A short line before a long one is emitted on its own first.
  EXPECT_THAT(summarizerChunks({"x", std::string(5, 'y'), "z"}, 4), ElementsAre("x", "yyyy", "y\nz"));
  // A limit smaller than one character still moves forward a whole character at a time.
  EXPECT_THAT(summarizerChunks({"\xC3\xA9\xC3\xA9"}, 1), ElementsAre("\xC3\xA9", "\xC3\xA9"));
  // One empty line has no bytes and makes no chunk; two of them make one, because the newline
  // between them is a byte.
  EXPECT_TRUE(summarizerChunks({""}, cap).empty());
  EXPECT_THAT(summarizerChunks({"", ""}, cap), ElementsAre("\n"));
}

TEST(SummarizerText, TaskAndToolNames) {
  // Without an earlier digest its heading is left out altogether, so the summariser never sees an
  // empty section.
  EXPECT_EQ(summarizerTask("", "user: hi"), "## Transcript being dropped\n\nuser: hi");
  EXPECT_EQ(summarizerTask("old", "user: hi"),
            "## Digest so far (covers the turns before these)\n\nold\n\n## Transcript being dropped\n\nuser: hi");
  // Calls that cannot be parsed give no names and no error.
  EXPECT_EQ(toolCallNames("not json"), "");
  const std::string two = "[{\"id\":\"a\",\"type\":\"function\",\"function\":{\"name\":\"read\",\"arguments\":\"{}\"}},"
                          "{\"id\":\"b\",\"type\":\"function\",\"function\":{\"name\":\"read\",\"arguments\":\"{}\"}}]";
  // Repeated names are kept, one for each call.
  EXPECT_EQ(toolCallNames(two), "read, read");
  // The keys come out in alphabetical order, not in argument order. Later tests compare a log
  // entry's Origin with this exact text.
  EXPECT_EQ(aliasOriginJSON("cheap", "mock", "echo"), R"({"alias":"cheap","model":"echo","provider":"mock"})");
}

// The result has one flag per row. Rows 1 and 2 carry no call id, so they belong to the "think"
// round by position: a round runs from its assistant row over the tool rows after it, and the user
// row 3 ends it.
TEST(CarriedRounds, KeepArgsRoundAndItsResultsOnly) {
  std::vector<db::Message> m(6);
  m[0].Role = "assistant", m[0].ToolCalls = Calls("t1", "think");
  m[1].Role = "tool";
  m[2].Role = "tool";
  m[3].Role = "user";
  m[4].Role = "assistant", m[4].ToolCalls = Calls("b1", "bash");
  m[5].Role = "tool";
  EXPECT_THAT(carriedRounds(m, {"think"}), ElementsAre(true, true, true, false, false, false));
  // With no tool names to keep, no round is carried.
  EXPECT_THAT(carriedRounds(m, {}), ElementsAre(false, false, false, false, false, false));
  // Broken call JSON counts as a round without such a tool, not as a failure.
  EXPECT_FALSE(roundHasKeepArgs("[broken", {"think"}));
  // User and assistant rows are places where a cut may fall; a tool row is not, since its call
  // would be left behind.
  EXPECT_TRUE(opensRound(m[3]));
  EXPECT_TRUE(opensRound(m[4]));
  EXPECT_FALSE(opensRound(m[5]));
}


TEST(TranscriptTokens, BelowTheCutoffOnlyOpenerStandingAndCarriedRowsCountCarriedWithoutReasoning) {
  std::vector<db::Message> m(5);
  m[0].ID = 1, m[0].Role = "user", m[0].Content = std::string(400, 'u');
  // The 4000 bytes of reasoning would add about 1000 tokens, so counting them by mistake below the
  // cutoff clearly changes the sum.
  m[1].ID = 2, m[1].Role = "assistant", m[1].ToolCalls = Calls("t", "think"),
  m[1].ReasoningContent = std::string(4000, 'r');
  m[2].ID = 3, m[2].Role = "tool", m[2].Content = std::string(40, 't');
  m[3].ID = 4, m[3].Role = "standing", m[3].Content = std::string(80, 's');
  m[4].ID = 5, m[4].Role = "user", m[4].Content = "now";
  const std::vector<bool> all(5, true), none(5, false);
  const auto carried = carriedRounds(m, {"think"});
  auto bytes = [](const db::Message& x, bool r) { return dbMessageTokens(x, r); };
  // Row 0 is missing from the sum: an old user message below the cutoff no longer travels. Row 1
  // is counted without its reasoning because it is only carried.
  const int64_t below = bytes(m[1], false) + bytes(m[2], true) + bytes(m[3], true) + bytes(m[4], true);
  // The sizes are summed first and divided by 4 once, rounding up. Rounding row by row could give
  // a larger number.
  EXPECT_EQ(transcriptTokensAfterCutoff(m, 5, all, carried), (below + 3) / 4);
  // With nothing carried, the standing row and the message at the cutoff are all that is left.
  const int64_t plain = bytes(m[3], true) + bytes(m[4], true);
  EXPECT_EQ(transcriptTokensAfterCutoff(m, 5, all, none), (plain + 3) / 4);
  int64_t whole = 0;
  for (const auto& x : m) whole += bytes(x, true);
  // Cutoff 0 means nothing is cut, so each row counts in full, the carried one with its reasoning.
  EXPECT_EQ(transcriptTokensAfterCutoff(m, 0, all, carried), (whole + 3) / 4);
}

class ContextWindowTest : public AgentTest {
 protected:
  // Returns the ID of the new row, which tests use directly as a cutoff or boundary, or 0 after a
  // recorded failure. The reasoning comes last, so callers that set it must also pass the call id
  // and the stop kind.
  int64_t Add(const std::string& role, const std::string& content, const std::string& calls = "",
              const std::string& call_id = "", const std::string& stop = "", const std::string& reasoning = "") {
    db::NewMessage n;
    n.SessionID = session_;
    n.Role = role;
    n.Content = content;
    n.ToolCalls = calls;
    n.ToolCallID = call_id;
    n.StopKind = stop;
    n.ReasoningContent = reasoning;
    auto m = db::AddMessage(*db_, ctx_, n);
    EXPECT_TRUE(m) << m.error().message();
    return m ? m->ID : 0;
  }
  // Two earlier turns of 4000 bytes each, then the current turn's opener.
  void SeedTurns() {
    // The two turns are filled with different letters, so a test can tell from a request's text
    // which of them was sent.
    u1 = Add("user", "first " + std::string(4000, 'a'));
    Add("assistant", "answer one");
    u2 = Add("user", "second " + std::string(4000, 'b'));
    a2 = Add("assistant", "calling", Calls("c2", "bash"));
    Add("tool", "listing", "", "c2");
    u3 = Add("user", "third");
  }
  // The rolling summary is written through the alias "cheap". A test that skips this call sees the
  // summary pass fail.
  void BindCheap() { ASSERT_TRUE(db::AddModelAlias(*db_, ctx_, "cheap", model_.ID, "")); }
  // A session without a summary reads as Boundary 0, not as an error; tests use that to show
  // nothing was written.
  db::SessionSummary Summary() {
    auto s = db::GetSessionSummary(*db_, ctx_, session_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : db::SessionSummary{};
  }
  int64_t u1 = 0, u2 = 0, a2 = 0, u3 = 0;
};

TEST_F(ContextWindowTest, TranscriptThatFitsKeepsItsCutoffAndWritesNothing) {
  SeedTurns();
  // The numbers are the present cutoff, the room in tokens and the size of the transcript: 3000
  // fits in 100000, so nothing moves.
  auto c = advanceContextCutoff(*svc_, ctx_, session_, 0, 100000, 3000, "all");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, 0);
  EXPECT_EQ(Session(session_).ContextCutoff, 0);
  EXPECT_EQ(Summary().Boundary, 0);
}

TEST_F(ContextWindowTest, CutoffMovesToTheFirstRoundOpenerThatFreesEnoughAndSummarises) {
  BindCheap();
  SeedTurns();
  auto msgs = Messages(session_);
  const std::vector<bool> none(msgs.size(), false);
  const auto retained = db::ReasoningRetained(msgs, "all");
  // Measured with the same reasoning policy that is passed to the call below, so the room is set
  // against a matching size.
  const int64_t transcript = transcriptTokensAfterCutoff(msgs, 0, retained, none);
  // Room for everything but about one old turn: the cut lands at the second turn's opener.
  auto c = advanceContextCutoff(*svc_, ctx_, session_, 0, transcript - 500, transcript, "all");
  ASSERT_TRUE(c) << c.error().message();
  // The returned cutoff, the one stored in the session and the summary's boundary must agree.
  // Dropping the first turn, about 4000 bytes or 1000 tokens, more than covers the 500 that are
  // missing.
  EXPECT_EQ(*c, u2);
  EXPECT_EQ(Session(session_).ContextCutoff, u2);
  auto sum = Summary();
  EXPECT_EQ(sum.Boundary, u2);
  // The mock echoes what it is sent, so the stored digest shows which lines the summariser was
  // given.
  EXPECT_THAT(sum.Summary, HasSubstr("user: first"));
  EXPECT_THAT(sum.Summary, HasSubstr("assistant: answer one"));
  // The boundary row itself is still in the window, so it must not be in the digest.
  EXPECT_THAT(sum.Summary, ::testing::Not(HasSubstr("second")));
  bool origin = false;
  // The alias in Origin sets this traffic apart from a turn's own requests, which have an empty
  // Origin.
  for (const auto& e : Log(session_)) origin = origin || e.Origin == aliasOriginJSON("cheap", "mock", "echo");
  EXPECT_TRUE(origin) << "the summariser's traffic is logged with the alias as its origin";

  // The next move folds from the boundary on, with the digest so far in the task.
  msgs = Messages(session_);
  const int64_t left = transcriptTokensAfterCutoff(msgs, u2, db::ReasoningRetained(msgs, "all"),
                                                   std::vector<bool>(msgs.size(), false));
  // No cut can bring the transcript down to 10 tokens, so this shows how far the cutoff goes when
  // the room cannot be met.
  auto c2 = advanceContextCutoff(*svc_, ctx_, session_, u2, 10, left, "all");
  ASSERT_TRUE(c2) << c2.error().message();
  EXPECT_EQ(*c2, u3) << "the deepest legal cut: the last round opener, here the turn's own message";
  sum = Summary();
  EXPECT_EQ(sum.Boundary, u3);
  // This heading comes from summarizerTask and appears only when an earlier digest was passed in;
  // the mock echoes it back.
  EXPECT_THAT(sum.Summary, HasSubstr("Digest so far"));
  EXPECT_THAT(sum.Summary, HasSubstr("user: second"));
}

// "cheap" is left unbound. The failed summary is logged and the call still succeeds, because a
// turn must be able to shrink its request without a summariser.
TEST_F(ContextWindowTest, UnboundSummariserLogsAndTheCutoffMovesAnyway) {
  SeedTurns();
  auto c = advanceContextCutoff(*svc_, ctx_, session_, 0, 10, 100000, "all");
  ASSERT_TRUE(c) << c.error().message();
  // Only the fact of the move matters here, not its depth.
  EXPECT_GT(*c, 0);
  EXPECT_EQ(Session(session_).ContextCutoff, *c);
  // The boundary stays at 0, so the stored state does not claim a digest for the dropped rows.
  EXPECT_EQ(Summary().Boundary, 0);
  EXPECT_THAT(sink_->Text(), HasSubstr("rolling summary pass failed; the cutoff moves without it"));
  EXPECT_THAT(sink_->Text(), HasSubstr("no model is bound to alias"));
}

// The single row is the turn's own message. A cut before it frees nothing and a cut after it would
// drop the question, so the cutoff stays at 0 without an error although 5000 tokens face a room of
// 10.
TEST_F(ContextWindowTest, OnlyTheTurnsOwnMessageCannotBeCut) {
  u1 = Add("user", std::string(8000, 'x'));
  auto c = advanceContextCutoff(*svc_, ctx_, session_, 0, 10, 5000, "all");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, 0);
  EXPECT_EQ(Session(session_).ContextCutoff, 0);
}

TEST_F(ContextWindowTest, RangeWithoutLinesRestoresAnExistingSummaryAtTheNewBoundary) {
  Add("standing", "live work");
  u1 = Add("user", "hello");
  const int64_t at = Add("user", "stop", "", "", "context-budget");
  // Nothing makes a line (a standing row and the opener): no write without a summary.
  ASSERT_TRUE(summarizeCutoff(*svc_, ctx_, session_, at));
  EXPECT_EQ(Summary().Boundary, 0);
  // With a digest already stored, the same call does write: the text stays "digest" and the
  // boundary moves from 1 to the new cutoff.
  ASSERT_TRUE(db::SetSessionSummary(*db_, ctx_, session_, 1, "digest"));
  ASSERT_TRUE(summarizeCutoff(*svc_, ctx_, session_, at));
  EXPECT_EQ(Summary().Boundary, at);
  EXPECT_EQ(Summary().Summary, "digest");
  // "cheap" is not bound in this test either, so an attempt to summarise could not have brought a
  // digest back.
  EXPECT_TRUE(Log(session_).empty()) << "no summariser call";
}

TEST_F(ContextWindowTest, RequestBelowTheCutoffCarriesSummaryOpenerAndStandingRows) {
  SeedTurns();
  Add("standing", "live work");
  // The boundary equals the first cutoff tried below, so the digest covers just the rows left out
  // of that request.
  ASSERT_TRUE(db::SetSessionSummary(*db_, ctx_, session_, u3, "the digest"));
  HistoryBuilder hb(*svc_, session_, {}, "all", "mock", "mock");
  auto at_u3 = hb.build(ctx_, u3);
  ASSERT_TRUE(at_u3) << at_u3.error().message();
  std::vector<std::string> tail;
  bool summary = false;
  for (const auto& m : *at_u3) {
    // Other system messages may be present, so they are only searched for the digest; the rest is
    // compared in order.
    if (m.role == "system") summary = summary || m.content.find("the digest") != std::string::npos;
    else tail.push_back(m.role + ":" + m.content);
  }
  EXPECT_TRUE(summary);
  // The standing row travels with the role "user", after the opener.
  EXPECT_THAT(tail, ElementsAre("user:third", "user:live work"));

  // Cut inside a round: the result whose call lies below the cutoff is dropped and named.
  auto mid = hb.build(ctx_, a2 + 1);
  ASSERT_TRUE(mid) << mid.error().message();
  for (const auto& m : *mid) {
    EXPECT_NE(m.role, "tool");
    EXPECT_EQ(m.content.find("the digest"), std::string::npos) << "a boundary above the cutoff is not shown";
  }
  // The drop must leave a trace in the log, since the request itself no longer shows that a result
  // was there.
  EXPECT_THAT(sink_->Text(), HasSubstr("dropped tool results with no requester"));
}


// What a request carries when build reads only the window's rows is what it carries when built from
// the whole transcript, at every cutoff, under every reasoning policy, on both wire kinds.
TEST_F(ContextWindowTest, HistoryReadFromTheCutoffMatchesTheWholeTranscript) {
  auto Reasoned = [&](const std::string& content, const std::string& calls, const std::string& reasoning) {
    return Add("assistant", content, calls, "", "", reasoning);
  };
  // The rows below mix plain answers, tool rounds with and without text, a standing row and user
  // rows with stop kinds, so that the moving cutoff meets each shape from both sides.
  const int64_t first = Add("user", "u1");
  Reasoned("", Calls("t1", "think"), "thinking one");
  Add("tool", "ok", "", "t1");
  Reasoned("a1", "", "why a1");
  Add("user", "stopped", "", "", "limit");
  Add("standing", "live work");
  Reasoned("", Calls("b1", "bash"), "why b1");
  Add("tool", "listing", "", "b1");
  Reasoned("keep", Calls("t2", "think"), "thinking two");
  Add("tool", "ok", "", "t2");
  Add("assistant", "after the thought");
  Add("user", "u3");
  for (int i = 0; i < 4; ++i) {
    const std::string id = "r" + std::to_string(i);
    Reasoned("", Calls(id, i == 2 ? "think" : "bash"), "round " + id);
    Add("tool", "out " + id, "", id);
  }
  Add("user", "steered", "", "", "steer");
  // No row in this transcript makes a call with the id "lost", so both ways of building must deal
  // with a result that has no requester at any cutoff.
  Add("tool", "late result", "", "lost");
  // Enough rounds after the last user message that the oldest lose their reasoning under last-K.
  for (int i = 0; i < 7; ++i) {
    const std::string id = "k" + std::to_string(i);
    Reasoned("", Calls(id, i == 1 ? "think" : "bash"), "round " + id);
    Add("tool", "out " + id, "", id);
  }
  const int64_t last = Reasoned("done", "", "final thought");
  // The boundary is the seventh row, inside the range of cutoffs tried below, so requests are
  // compared with the cutoff below the digest's end as well as above it.
  ASSERT_TRUE(db::SetSessionSummary(*db_, ctx_, session_, first + 6, "the digest"));
  auto whole = db::ListMessages(*db_, ctx_, session_);
  ASSERT_TRUE(whole) << whole.error().message();
  // The signature and the number of reasoning blocks are added to each message's JSON, so a
  // difference in them shows even where the JSON is equal.
  auto text = [](const std::vector<llm::Message>& msgs) {
    std::string out;
    for (const auto& m : msgs) {
      auto j = m.MarshalJSON();
      out += (j ? *j : "?") + " sig=" + m.reasoning_signature + " blocks=" + std::to_string(m.reasoning_blocks.size()) +
             "\n";
    }
    return out;
  };
  for (const char* policy : {"all", "none", "last-K-rounds"}) {
    for (const char* kind : {"mock", "anthropic"}) {
      HistoryBuilder hb(*svc_, session_, {}, policy, "mock", kind);
      // Goes from 0 straight to the first row's ID, then one by one, so cuts inside a round are
      // tried too. The last value, last + 1, lies above each stored row.
      for (int64_t cutoff = 0; cutoff <= last + 1; cutoff = cutoff == 0 ? first : cutoff + 1) {
        SCOPED_TRACE(std::string(policy) + " " + kind + " cutoff " + std::to_string(cutoff));
        auto read = hb.build(ctx_, cutoff);
        // build reads the store itself, while buildFrom is handed the full list and must come to
        // the same messages.
        auto reference = hb.buildFrom(ctx_, *whole, cutoff);
        ASSERT_TRUE(read) << read.error().message();
        ASSERT_TRUE(reference) << reference.error().message();
        EXPECT_EQ(text(*read), text(*reference));
      }
    }
  }
}


// A session's calls start from the messages its last call sent: after every kind of change to the
// stored transcript the request is byte for byte what a service that never saw the session sends.
TEST_F(ContextWindowTest, RequestAfterStoreChangesIsWhatAFreshServiceSends) {
  BindMain(model_.ID, "");
  // Under this policy an older round's reasoning stops travelling once newer rounds come.
  ASSERT_TRUE(db::SetModelReasoningRoundtrip(*db_, ctx_, model_.ProviderID, "echo", "last-K-rounds"));
  auto Reasoned = [&](const std::string& content, const std::string& calls, const std::string& reasoning) {
    return Add("assistant", content, calls, "", "", reasoning);
  };
  // Writes four rows: the question, the call, its result and the answer. The quotes, the accented
  // letter and the newline bring JSON escaping into the comparison. The number must be new each
  // time, because it is part of the call id.
  auto Round = [&](int n) {
    const std::string id = "r" + std::to_string(n);
    Add("user", "round " + std::to_string(n) + " \"quoted\" \u00e9\n");
    Reasoned("looking", Calls(id, "bash"), "thought " + std::to_string(n));
    Add("tool", "result " + std::to_string(n), "", id);
    Reasoned("done " + std::to_string(n), "", "summing up " + std::to_string(n));
  };
  for (int i = 0; i < 4; ++i) Round(i);
  // Later steps count IDs from here, four per round: +3 is the answer "done 0", +6 the tool result
  // of round 1 and +9 the calling row of round 2. They are IDs, not positions, so an earlier
  // deletion does not shift them.
  const int64_t early_user = Messages(session_).front().ID;
  Add("user", "now answer");

  // Keeps the last match, so it returns the newest request. Entries with an Origin belong to alias
  // calls and are skipped.
  auto LastRequest = [&] {
    std::string body;
    for (const auto& e : Log(session_)) {
      if (e.Direction == "request" && e.Origin.empty()) body = e.Payload;
    }
    return body;
  };
  // The reference: a new service over the same store; its answer is taken back out.
  auto Fresh = [&] {
    ProviderTable table;
    table["mock"] = mock_;
    auto other = NewService(*db_, std::move(table));
    other->Logger = svc_->Logger;
    auto r = other->SendTurn(ctx_, session_, nullptr, nullptr, nullptr, nullptr, false);
    EXPECT_TRUE(r) << r.error().message();
    const std::string body = LastRequest();
    if (r) {
      // Its answer must go, or the kept service would start from a longer transcript and the two
      // requests could not match.
      EXPECT_TRUE(db::DeleteMessage(*db_, ctx_, session_, r->ID));
    }
    return body;
  };
  // The service that keeps what it sent; its answers stay in the transcript.
  auto Kept = [&] {
    auto r = svc_->SendTurn(ctx_, session_, nullptr, nullptr, nullptr, nullptr, false);
    EXPECT_TRUE(r) << r.error().message();
    return LastRequest();
  };
  // This first call gives svc_ something to reuse. Without it the first step would compare two
  // services that are both new.
  ASSERT_FALSE(Kept().empty());

  auto Exec = [&](const std::string& sql, int64_t id) {
    auto r = db_->Exec(ctx_, sql, id);
    ASSERT_TRUE(r) << r.error().message();
  };
  // The changes add up: each works on the transcript the steps before it left, including the
  // answers Kept stored, so their order is part of the test.
  const struct {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"nothing changed", [] {}},
      {"a new user message", [&] { Add("user", "and then?"); }},
      {"an edit deep inside", [&] { Exec("UPDATE messages SET content = 'rewritten' WHERE id = ?", early_user); }},
      {"a deletion deep inside", [&] { Exec("DELETE FROM messages WHERE id = ?", early_user + 3); }},
      {"an elided tool result", [&] { Exec("UPDATE messages SET content = content || ' [elided]' WHERE id = ?", early_user + 6); }},
      {"reasoning taken from a stored answer", [&] {
         Exec("UPDATE messages SET reasoning_content = '' WHERE id = ?", early_user + 9);
       }},
      {"newer rounds push older reasoning out", [&] {
         // New rounds make the reasoning of older ones drop out under the policy set above, so
         // messages that were already sent change although their rows did not.
         Round(10);
         Round(11);
         Add("user", "again");
       }},
      {"a standing row", [&] { Add("standing", "live work"); }},
      {"an answer with nothing to send", [&] {
         // The empty row stays in the store for this step and is removed in the next, so its
         // arrival and its removal are both compared.
         Add("assistant", "");
         Add("user", "after the empty one");
       }},
      {"the empty answer gone", [&] {
         // The placeholder takes the session here, not a message ID; each empty assistant row of
         // the session goes.
         Exec("DELETE FROM messages WHERE session_id = ? AND role = 'assistant' AND content = ''", session_);
       }},
      {"a message added and deleted at the end", [&] {
         // The row is gone before a request is built, so neither service may show it.
         const int64_t id = Add("user", "short-lived");
         Exec("DELETE FROM messages WHERE id = ?", id);
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Fresh must run before Kept: it cleans up after itself, while the answer from Kept stays and
    // would be in the reference.
    const std::string want = Fresh();
    const std::string got = Kept();
    // Two empty strings would compare equal, so a missing request has to fail here.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
  }
}

// A session seeded from one whose last assistant message holds a call still running there (a
// subagent spawned by that very call): the child's first request, after the repair every turn
// runs, is one a provider accepts: no assistant message without text or calls, every call
// answered before the next turn, and the running call kept with an answer saying it ran on.
TEST_F(ContextWindowTest, ASeededSessionKeepsItsSeedsRunningCallAnswered) {
  Add("user", "split the work");
  const int64_t asking = Add("assistant", "", Calls("c-run", "subagent_spawn"));
  // The tool call is recorded without a result and no tool row answers it, which makes it a call
  // still running in the parent.
  auto row = db::CreateToolCall(*db_, ctx_, session_, asking, "c-run", "subagent_spawn", "{}", {});
  ASSERT_TRUE(row) << row.error().message();
  struct Case {
    const char* name;
    db::SeedOptions opts;
  };
  for (const Case& c : {Case{"the whole transcript", {0, 0}}, Case{"a capped window", {1, 0}}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own child session, so the copies do not mix.
    const int64_t child = NewSession();
    auto copied = db::CopySessionMessages(*db_, ctx_, session_, child, c.opts);
    ASSERT_TRUE(copied) << copied.error().message();
    db::NewMessage prompt;
    prompt.SessionID = child;
    prompt.Role = "user";
    prompt.Content = "take the first half";
    ASSERT_TRUE(db::AddMessage(*db_, ctx_, prompt));
    // Runs after the prompt is stored, so the repair sees the running call with a user message
    // behind it and has to answer it in between.
    auto repaired = db::RepairSessionOrphanedToolMessages(*db_, ctx_, child);
    ASSERT_TRUE(repaired) << repaired.error().message();

    HistoryBuilder hb(*svc_, child, {}, "all", "mock", "mock");
    auto sent = hb.build(ctx_, 0);
    ASSERT_TRUE(sent) << sent.error().message();
    bool kept = false;
    // Holds the ids of calls that wait for an answer. The assistant row adds "c-run", its tool
    // message takes it out, and the user's prompt must then find the list empty.
    std::vector<std::string> open;
    for (const auto& m : *sent) {
      if (m.role == "tool") {
        // std::erase returns how many entries it removed: 0 means the answer fits no open call or
        // came twice, 2 that one id was open twice.
        EXPECT_EQ(std::erase(open, m.tool_call_id), 1u) << "an answer to no open call: " << m.tool_call_id;
        if (m.tool_call_id == "c-run") {
          EXPECT_THAT(m.content, HasSubstr("still running")) << m.content;
        }
        continue;
      }
      EXPECT_TRUE(open.empty()) << "a call left unanswered before a " << m.role << " message";
      // Cleared so that one unanswered call is not reported again at each later message.
      open.clear();
      if (m.role == "assistant") {
        EXPECT_FALSE(m.content.empty() && m.tool_calls.empty() && m.reasoning.empty()) << "an empty assistant message";
        for (const auto& call : m.tool_calls) {
          open.push_back(call.id);
          kept = kept || call.id == "c-run";
        }
      }
    }
    EXPECT_TRUE(kept) << "the running call left the copy";
    ASSERT_FALSE(sent->empty());
    // Ending on the user's message also means that the test for open calls ran after the last call
    // in the request.
    EXPECT_EQ(sent->back().role, "user");
    EXPECT_EQ(sent->back().content, "take the first half");
    // Nothing in the stored copy is an empty assistant message either.
    auto rows = db::ListMessages(*db_, ctx_, child);
    ASSERT_TRUE(rows);
    for (const auto& r : *rows) {
      EXPECT_FALSE(r.Role == "assistant" && r.Content.empty() && r.ToolCalls.empty()) << "message " << r.ID;
    }
  }
}

TEST_F(ContextWindowTest, PressureOverTheUsableWindowMovesTheCutoffBeforeTheCall) {
  // The summariser is left unbound: the mock would echo the whole dropped range back as the
  // digest, and the move must not wait on a summary anyway.
  BindMain(model_.ID, "");
  SeedTurns();
  HistoryBuilder hb(*svc_, session_, {}, "all", "mock", "mock");
  // Built only to measure the full request. The window is then set 100 tokens under that estimate,
  // and the first old turn, 4000 bytes or about 1000 tokens, is more than enough to close the gap.
  auto full = hb.build(ctx_, 0);
  ASSERT_TRUE(full) << full.error().message();
  // The request carries the session's tool definitions whole, and the estimate counts them.
  const int64_t est = estimateRequestTokens(*full, toolDefs(toolsForSession(*svc_, ctx_, session_, {}).tools));
  // A window the whole transcript reaches but the current turn alone fits easily.
  ASSERT_TRUE(db::SetModelUsableContext(*db_, ctx_, model_.ProviderID, "echo", static_cast<int>(est - 100)));
  auto r = svc_->SendTurn(ctx_, session_, nullptr, nullptr, nullptr, nullptr, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Session(session_).ContextCutoff, u2) << "the first round opener that frees enough";
  EXPECT_THAT(sink_->Text(), HasSubstr("rolling summary pass failed; the cutoff moves without it"));
  EXPECT_THAT(sink_->Text(), HasSubstr("summary pass from headroom pressure: the cutoff advances summary-covered"));
  // The turn's own request no longer carried the old turns.
  std::string request;
  for (const auto& e : Log(session_)) {
    // The last match wins, and the empty Origin leaves out requests made through an alias.
    if (e.Direction == "request" && e.Origin.empty()) request = e.Payload;
  }
  EXPECT_THAT(request, HasSubstr("third"));
  // The second turn starts at the cutoff, so its text still travels; only the first turn's run of
  // "a" must be gone.
  EXPECT_THAT(request, HasSubstr(std::string(4000, 'b')));
  EXPECT_EQ(request.find(std::string(4000, 'a')), std::string::npos);
}

TEST_F(ContextWindowTest, PressureWithNothingToCutShipsOverTheWindowAndSaysSoOnce) {
  BindMain(model_.ID, "");
  Add("user", std::string(8000, 'x'));
  // 8000 bytes are about 2000 tokens against a window of 100, and the only row is the turn's own
  // message. The turn must still go through.
  ASSERT_TRUE(db::SetModelUsableContext(*db_, ctx_, model_.ProviderID, "echo", 100));
  auto r = svc_->SendTurn(ctx_, session_, nullptr, nullptr, nullptr, nullptr, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Session(session_).ContextCutoff, 0);
  const std::string text = sink_->Text();
  const std::string warn = "headroom pressure: no cut point frees the usable window; the request ships over it";
  // Asserted first because the count below relies on it: with the text absent, find and rfind both
  // return npos and would compare equal.
  ASSERT_THAT(text, HasSubstr(warn));
  // The first and the last place are the same only if the warning was logged once.
  EXPECT_EQ(text.find(warn), text.rfind(warn));
}

TEST_F(ContextWindowTest, OneShotAliasCallRefusalsAndEmptyAnswers) {
  llm::ChatRequest with_model;
  with_model.model = "x";
  with_model.messages.push_back(llm::Message{.role = "user", .content = "q"});
  // "cheap" is unbound here, yet the refusal is about the request's shape, so that is checked
  // before the alias is looked up. The empty request below shows the same.
  auto a = CallAlias(*svc_, ctx_, session_, "cheap", with_model);
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().message(), HasSubstr("a one-shot call carries messages only"));
  auto b = CallAlias(*svc_, ctx_, session_, "cheap", llm::ChatRequest{});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "alias \"cheap\": a one-shot call carries at least one message");
  llm::ChatRequest ok;
  ok.messages.push_back(llm::Message{.role = "user", .content = "q"});
  // The same request is sent again after BindCheap, so the binding alone turns the refusal into an
  // answer.
  auto c = CallAlias(*svc_, ctx_, session_, "cheap", ok);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "no model is bound to alias \"cheap\"");
  BindCheap();
  auto d = CallAlias(*svc_, ctx_, session_, "cheap", ok);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_THAT(*d, HasSubstr("q"));
  const auto log = Log(session_);
  // Only the accepted call leaves its request and response; the three refusals before it logged
  // nothing.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Direction, "request");
  EXPECT_EQ(log[1].Direction, "response");
  EXPECT_EQ(log[0].Origin, R"({"alias":"cheap","model":"echo","provider":"mock"})");
  EXPECT_FALSE(log[0].Pinned);
}

}  // namespace
}  // namespace kiv::agent::testing
