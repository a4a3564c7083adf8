// The elision pass on seeded transcripts in a real store file: skips, targets, the gate's
// verdicts, the rewrite and the per-session memory.
#include "db/transcript/elision.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/config/settings.h"
#include "db/transcript/digests.h"
#include "db/transcript/elision_pins.h"
#include "db/transcript/elision_fixture.h"

namespace kiv::db {
namespace {

using testing::ElisionTest;
using testing::RoundSpec;
using testing::SeededRound;

// ---- skips ----

TEST_F(ElisionTest, ThresholdCountsBytesAndIsInclusive) {
  // "é" is two bytes: 49152 of them are exactly the threshold.
  std::string at;
  for (int i = 0; i < 49152; ++i) at += "\xc3\xa9";
  MustAddMessage(s1_, "user", at);
  auto d = MustElide(s1_);
  EXPECT_EQ(d.Verdict, VerdictUnderThreshold);
  EXPECT_EQ(d.Bytes, 98304);
  EXPECT_EQ(Decisions(s1_), 0);

  MustAddMessage(s1_, "user", "x");
  d = MustElide(s1_);
  EXPECT_EQ(d.Verdict, VerdictNoTargets);
  EXPECT_EQ(d.Bytes, 98305);
  EXPECT_EQ(Decisions(s1_), 1);
}

TEST_F(ElisionTest, EmptySessionIsUnderThreshold) {
  auto d = MustElide(s1_);
  EXPECT_EQ(d.Verdict, VerdictUnderThreshold);
  EXPECT_EQ(d.Bytes, 0);
}

// ---- eleven rounds of 9000-byte answers ----

class ElevenRounds : public ElisionTest {
 protected:
  void Seed() override {
    ElisionTest::Seed();
    rounds_ = AddRounds(s1_, 11, 9000);
  }
  std::string Header(int round) {  // 1-based
    return toolElideHeader(rounds_[round - 1].row, 11 - round, false, false, false);
  }
  int64_t Total() {
    int64_t n = 0;
    for (const auto& r : rounds_) n += MessageBytes(r.assistant) + MessageBytes(r.answer);
    return n;
  }
  std::vector<SeededRound> rounds_;
};

TEST_F(ElevenRounds, OldestRoundsPastTheWindowBecomeHeaders) {
  auto d = MustElide(s1_);
  ASSERT_EQ(d.Verdict, VerdictElided);
  // Rounds 9-11 are too recent and fill the window with rounds 8-5; round 4 no longer fits.
  int64_t freed = 0;
  for (int r = 1; r <= 11; ++r) {
    const std::string now = ContentOf(rounds_[r - 1].answer.ID);
    if (r <= 4) {
      EXPECT_EQ(now, Header(r)) << "round " << r;
      freed += 9000 - static_cast<int64_t>(Header(r).size());
    } else {
      EXPECT_EQ(now, rounds_[r - 1].answer.Content) << "round " << r;
    }
  }
  EXPECT_EQ(d.Shrunk, 4);
  EXPECT_EQ(d.Freed, freed);
  EXPECT_EQ(d.Bytes, Total());
  EXPECT_EQ(d.Tail, Total() - MessageBytes(rounds_[0].assistant) - freed);
  EXPECT_EQ(d.R, 49);
  EXPECT_EQ(d.NRemaining, 100);
  EXPECT_EQ(d.Rent, 0);
  EXPECT_FALSE(d.Overrode);
  EXPECT_EQ(d.Withheld, 0);

  auto last = LastElideDecision(*db_, ctx_, s1_);
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ((*last)->Verdict, VerdictElided);
  EXPECT_EQ((*last)->Freed, freed);
  EXPECT_EQ((*last)->Tail, d.Tail);
  EXPECT_EQ((*last)->Shrunk, 4);
  EXPECT_FALSE((*last)->RealizedUncached.has_value());
  EXPECT_GT((*last)->CreatedAt, 0);
}

TEST_F(ElevenRounds, CachePriceRatioDecidesTheVerdict) {
  struct Case {
    const char* name;
    double input, cache_read, cache_write;
    std::string_view verdict;
  };
  const Case cases[] = {
      {"r14", 3, 0.25, 3.75, VerdictElided},
      {"r99.5", 100.5, 1, 0, VerdictDeclined},
      {"r100", 101, 1, 0, VerdictConfigUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t s = NewSession();
    auto rounds = AddRounds(s, 11, 9000);
    BindModel(s, ModelWithCost(c.name, c.input, c.cache_read, c.cache_write));
    auto d = MustElide(s);
    EXPECT_EQ(d.Verdict, c.verdict);
    EXPECT_DOUBLE_EQ(d.R, (std::max(c.input, c.cache_write) - c.cache_read) / c.cache_read);
    EXPECT_GT(d.Freed, 0);
    EXPECT_GT(d.Tail, 0);
    EXPECT_EQ(Decisions(s), 1);
    const bool rewritten = ContentOf(rounds[0].answer.ID) != rounds[0].answer.Content;
    EXPECT_EQ(rewritten, c.verdict == VerdictElided);
  }
}

TEST_F(ElevenRounds, PressureMakesADecliningRewritePay) {
  // r = 60 does not pay at no pressure; the last call at 75% of the window gives pressure 0.25.
  const int64_t model = ModelWithCost("m60", 61, 1, 0, 1000);
  const int64_t s = NewSession();
  auto rounds = AddRounds(s, 11, 9000, model);
  BindModel(s, model);
  Exec("UPDATE messages SET tokens_in = 750 WHERE id = " + std::to_string(rounds.back().assistant.ID));
  auto d = MustElide(s);
  EXPECT_EQ(d.Verdict, VerdictElided);
  EXPECT_DOUBLE_EQ(d.Pressure, 0.25);
  EXPECT_EQ(d.TokensIn, 750);
  EXPECT_EQ(d.UsableContext, 1000);
  EXPECT_TRUE(d.Overrode);
  EXPECT_LE(static_cast<double>(d.Freed) * 100, static_cast<double>(d.Tail) * 60);
}

TEST_F(ElevenRounds, LiveThinkingBlockRefusesAnyRewrite) {
  AddRound(s1_, {.output = "short", .signature = "sig"});
  auto d = MustElide(s1_);
  EXPECT_EQ(d.Verdict, VerdictLiveBlock);
  EXPECT_GT(d.Freed, 0);
  EXPECT_EQ(ContentOf(rounds_[0].answer.ID), rounds_[0].answer.Content);
  EXPECT_EQ(Decisions(s1_), 1);
}

TEST_F(ElevenRounds, RewriteClearsSignaturesFromTheFirstTargetOn) {
  // A signature before the first target stays; those at and after it go.
  MustAddMessage(s1_, "user", "and now?");
  Exec("UPDATE messages SET reasoning_signature = 'old' WHERE id < " + std::to_string(rounds_[0].answer.ID));
  Exec("UPDATE messages SET reasoning_blocks = '[]' WHERE id IN (" + std::to_string(rounds_[0].answer.ID) + ", " +
       std::to_string(rounds_[5].assistant.ID) + ")");
  Exec("UPDATE messages SET reasoning_signature = 's', reasoning_content = 'thought' WHERE id = " +
       std::to_string(rounds_[9].assistant.ID));
  auto d = MustElide(s1_);
  ASSERT_EQ(d.Verdict, VerdictElided);
  EXPECT_EQ(d.Withheld, 3);
  EXPECT_EQ(Text("SELECT reasoning_signature FROM messages WHERE id = " + std::to_string(rounds_[0].assistant.ID)),
            "old");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM messages WHERE id >= " + std::to_string(rounds_[0].answer.ID) +
                  " AND (reasoning_signature <> '' OR reasoning_blocks <> '')"),
            0);
  // The reasoning text stays.
  EXPECT_EQ(Text("SELECT reasoning_content FROM messages WHERE id = " + std::to_string(rounds_[9].assistant.ID)),
            "thought");
}

TEST_F(ElevenRounds, FailedStatementRollsTheWholeRewriteBack) {
  rounds_.push_back(AddRound(s1_, {.output = "x"}));
  Exec("UPDATE messages SET content = 'narrating' WHERE id = " + std::to_string(rounds_[1].assistant.ID));
  Exec("CREATE TRIGGER refuse_empty BEFORE UPDATE OF content ON messages WHEN NEW.content = '' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto d = ElideIfNeeded(*db_, ctx_, s1_);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("refused"), std::string::npos);
  for (const auto& r : rounds_) EXPECT_EQ(ContentOf(r.answer.ID), r.answer.Content);
  EXPECT_EQ(ContentOf(rounds_[1].assistant.ID), "narrating");
  EXPECT_EQ(Decisions(s1_), 0);
}

TEST_F(ElevenRounds, NarrationInTheTailIsEmptied) {
  Exec("UPDATE messages SET content = 'now I look at it' WHERE id IN (" + std::to_string(rounds_[1].assistant.ID) +
       ", " + std::to_string(rounds_[6].assistant.ID) + ")");
  auto d = MustElide(s1_);
  ASSERT_EQ(d.Verdict, VerdictElided);
  EXPECT_EQ(ContentOf(rounds_[1].assistant.ID), "");
  // Round 7 is old enough but inside the tail; round 9 would be too recent.
  EXPECT_EQ(ContentOf(rounds_[6].assistant.ID), "");
  EXPECT_EQ(d.Shrunk, 6);
}

TEST_F(ElevenRounds, RealizedCostsFillForTheNextTwoCalls) {
  ASSERT_EQ(MustElide(s1_).Verdict, VerdictElided);
  ASSERT_TRUE(RecordElideCallCost(*db_, ctx_, s1_, 0, 0));  // no call: nothing owed is spent
  ASSERT_TRUE(RecordElideCallCost(*db_, ctx_, s1_, 1000, 200));
  ASSERT_TRUE(RecordElideCallCost(*db_, ctx_, s1_, 500, 900));
  ASSERT_TRUE(RecordElideCallCost(*db_, ctx_, s1_, 7000, 0));
  auto last = LastElideDecision(*db_, ctx_, s1_);
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ((*last)->RealizedUncached, 800);
  EXPECT_EQ((*last)->RealizedNextUncached, 0);
}

// The record fails after the rewrite: the transcript is shorter all the same, so the decision
// comes back with the error, and a row that stands still collects its realized costs.
TEST_F(ElevenRounds, AFailedTrimKeepsTheDecisionAndItsCosts) {
  ElideDecision filler;
  filler.Verdict = std::string(VerdictNoTargets);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(RecordElideDecision(*db_, ctx_, s1_, filler));
  Exec("CREATE TRIGGER keep_all BEFORE DELETE ON elide_decisions BEGIN SELECT RAISE(FAIL, 'trim refused'); END");
  auto d = ElideIfNeeded(*db_, ctx_, s1_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "trim elide decisions: trim refused");
  const ElideDecision* carried = As<ElideDecision>(d.error());
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->Verdict, VerdictElided);
  EXPECT_GT(carried->Shrunk, 0);
  EXPECT_EQ(ContentOf(rounds_[0].answer.ID), Header(1));
  ASSERT_TRUE(RecordElideCallCost(*db_, ctx_, s1_, 1000, 200));
  auto last = LastElideDecision(*db_, ctx_, s1_);
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ((*last)->Verdict, VerdictElided);
  EXPECT_EQ((*last)->RealizedUncached, 800);
}

TEST_F(ElevenRounds, AFailedInsertStillReportsTheRewrite) {
  Exec("CREATE TRIGGER no_record BEFORE INSERT ON elide_decisions BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  auto d = ElideIfNeeded(*db_, ctx_, s1_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "record elide decision: disk full");
  const ElideDecision* carried = As<ElideDecision>(d.error());
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->Verdict, VerdictElided);
  EXPECT_EQ(ContentOf(rounds_[0].answer.ID), Header(1));
  EXPECT_EQ(Decisions(s1_), 0);
}

// ---- which messages can be targets ----

TEST_F(ElisionTest, SizeAndAgeBoundaries) {
  MustAddMessage(s1_, "user", std::string(30000, 'u'));
  auto r1 = AddRound(s1_, {.output = std::string(513, 'a')});
  auto r2 = AddRound(s1_, {.output = std::string(512, 'b')});
  auto r3 = AddRound(s1_, {.output = std::string(70000, 'c')});
  auto r4 = AddRound(s1_, {.output = std::string(70000, 'd')});  // maxRound - 2
  AddRound(s1_, {.output = "e"});
  AddRound(s1_, {.output = "f"});
  auto d = MustElide(s1_);
  ASSERT_EQ(d.Verdict, VerdictElided);
  EXPECT_NE(ContentOf(r1.answer.ID), r1.answer.Content);
  EXPECT_EQ(ContentOf(r2.answer.ID), r2.answer.Content);
  EXPECT_NE(ContentOf(r3.answer.ID), r3.answer.Content);
  EXPECT_EQ(ContentOf(r4.answer.ID), r4.answer.Content);
  EXPECT_EQ(d.Shrunk, 2);
}

TEST_F(ElisionTest, WindowKeepsTheNewestEligibleOutputThatFits) {
  MustAddMessage(s1_, "user", std::string(30000, 'u'));
  auto r1 = AddRound(s1_, {.output = std::string(10000, 'a')});
  auto r2 = AddRound(s1_, {.output = std::string(10000, 'b')});
  auto r3 = AddRound(s1_, {.output = std::string(30000, 'c')});
  AddRound(s1_, {.output = "d"});
  AddRound(s1_, {.output = "e"});
  auto r6 = AddRound(s1_, {.output = std::string(30000, 'f')});
  BindModel(s1_, ModelWithCost("r14", 3, 0.25, 3.75));
  auto d = MustElide(s1_);
  ASSERT_EQ(d.Verdict, VerdictElided);
  EXPECT_NE(ContentOf(r1.answer.ID), r1.answer.Content);
  EXPECT_NE(ContentOf(r2.answer.ID), r2.answer.Content);
  EXPECT_EQ(ContentOf(r3.answer.ID), r3.answer.Content);
  EXPECT_EQ(ContentOf(r6.answer.ID), r6.answer.Content);
}

TEST_F(ElisionTest, OldDiffOutputIsATargetInsideTheWindowUnlessKeptWhole) {
  const std::string diff = "diff --git a/x b/x\n" + std::string(2000, '+');
  MustAddMessage(s1_, "user", std::string(100000, 'u'));
  auto kept = AddRound(s1_, {.tool = "git_kept", .output = diff});
  auto plain = AddRound(s1_, {.tool = "git", .output = diff});
  AddRounds(s1_, 3, 10);
  const std::string names[] = {"git_kept"};
  SetKeepWholeTools(*db_, names);
  auto d = MustElide(s1_);
  ASSERT_EQ(d.Verdict, VerdictElided);
  EXPECT_EQ(ContentOf(plain.answer.ID), toolElideHeader(plain.row, 3, false, false, true));
  EXPECT_EQ(ContentOf(kept.answer.ID), diff);
}

TEST_F(ElisionTest, PinnedAnswerIsNeverATargetAndFillsTheWindow) {
  MustAddMessage(s1_, "user", std::string(30000, 'u'));
  auto r1 = AddRound(s1_, {.output = std::string(10000, 'a')});
  auto r2 = AddRound(s1_, {.output = std::string(10000, 'b')});
  auto pinned = AddRound(s1_, {.output = std::string(60000, 'c')});
  AddRounds(s1_, 3, 10);
  ASSERT_TRUE(RecordRefetchPin(*db_, ctx_, s1_, {.Kind = "file", .Key = "c"}, pinned.answer.ID));
  BindModel(s1_, ModelWithCost("r14", 3, 0.25, 3.75));
  auto d = MustElide(s1_);
  ASSERT_EQ(d.Verdict, VerdictElided);
  EXPECT_EQ(ContentOf(pinned.answer.ID), pinned.answer.Content);
  // 60000 pinned bytes leave room for 5536: round 2 closes the window.
  EXPECT_NE(ContentOf(r1.answer.ID), r1.answer.Content);
  EXPECT_NE(ContentOf(r2.answer.ID), r2.answer.Content);
}

TEST_F(ElisionTest, UnpairedAnswersAreNeverTargets) {
  MustAddMessage(s1_, "user", std::string(100000, 'u'));
  auto missing = AddRound(s1_, {.output = std::string(5000, 'a')});
  auto twice = AddRound(s1_, {.output = std::string(5000, 'b')});
  AddRounds(s1_, 3, 10);
  Exec("DELETE FROM tool_calls WHERE id = " + std::to_string(missing.row.ID));
  Exec("INSERT INTO tool_calls (session_id, call_id, tool, arguments, status, output, message_id, created_at) "
       "SELECT session_id, call_id, tool, arguments, status, output, message_id, created_at FROM tool_calls "
       "WHERE id = " + std::to_string(twice.row.ID));
  auto d = MustElide(s1_);
  EXPECT_EQ(d.Verdict, VerdictNoTargets);
  EXPECT_EQ(ContentOf(missing.answer.ID), missing.answer.Content);
  EXPECT_EQ(ContentOf(twice.answer.ID), twice.answer.Content);
}

TEST_F(ElisionTest, NarrationAloneIsNoTarget) {
  MustAddMessage(s1_, "user", std::string(100000, 'u'));
  for (int i = 0; i < 5; ++i) AddRound(s1_, {.output = "tiny", .narration = std::string(3000, 'n')});
  auto d = MustElide(s1_);
  EXPECT_EQ(d.Verdict, VerdictNoTargets);
  EXPECT_EQ(d.Freed, 0);
  EXPECT_EQ(d.Tail, 0);
  EXPECT_EQ(Decisions(s1_), 1);
}

TEST_F(ElisionTest, HeavyArgumentsOfOldCallsBecomeMarkers) {
  MustAddMessage(s1_, "user", std::string(100000, 'u'));
  nlohmann::ordered_json args = {{"content", std::string(5000, 'w')}, {"path", "a.txt"}};
  auto old = AddRound(s1_, {.tool = "write_file", .output = "wrote", .arguments = args.dump()});
  AddRounds(s1_, 3, 10);
  auto d = MustElide(s1_);
  ASSERT_EQ(d.Verdict, VerdictElided);
  const std::string now = Text("SELECT tool_calls FROM messages WHERE id = " + std::to_string(old.assistant.ID));
  auto [want, changed] = elideHeavyArgumentFields(args.dump(), "write_file", old.row.ID);
  ASSERT_GT(changed, 0);
  EXPECT_NE(now.find(nlohmann::json(want).dump()), std::string::npos) << now;
  EXPECT_EQ(d.Shrunk, 1);
}

TEST_F(ElisionTest, FailedCallArgumentsGoOnlyWhenTheToolLaterSucceeded) {
  MustAddMessage(s1_, "user", std::string(100000, 'u'));
  nlohmann::ordered_json args = {{"command", std::string(3000, 'c')}};
  auto healed = AddRound(s1_, {.tool = "bash", .output = "no", .status = "failed", .arguments = args.dump()});
  auto stuck = AddRound(s1_, {.tool = "edit", .output = "no", .status = "failed", .arguments = args.dump()});
  AddRound(s1_, {.tool = "bash", .output = "yes"});
  AddRounds(s1_, 3, 10);
  auto d = MustElide(s1_);
  ASSERT_EQ(d.Verdict, VerdictElided);
  const std::string now = Text("SELECT tool_calls FROM messages WHERE id = " + std::to_string(healed.assistant.ID));
  EXPECT_NE(now.find(nlohmann::json(FailedArgumentsMarker("bash", healed.row.ID)).dump()), std::string::npos)
      << now;
  EXPECT_EQ(Text("SELECT tool_calls FROM messages WHERE id = " + std::to_string(stuck.assistant.ID)),
            stuck.assistant.ToolCalls);
  EXPECT_EQ(d.Shrunk, 1);
}

TEST_F(ElisionTest, SeedCopiesPairThroughTheAncestorsLog) {
  const int64_t parent = NewSession();
  auto rounds = AddRounds(parent, 2, 70000);
  const int64_t child = NewSession();
  Exec("UPDATE sessions SET seed_from = " + std::to_string(parent) + " WHERE id = " + std::to_string(child));
  // The copies as a seed lays them down: no model id, the parent's call ids.
  std::vector<Message> copies;
  for (const auto& r : rounds) {
    copies.push_back(MustAddMessage(child, "assistant", "", "", r.assistant.ToolCalls));
    copies.push_back(MustAddMessage(child, "tool", r.answer.Content, r.row.CallID));
  }
  AddRounds(child, 3, 10);
  auto d = MustElide(child);
  ASSERT_EQ(d.Verdict, VerdictElided);
  EXPECT_EQ(ContentOf(copies[1].ID), toolElideHeader(rounds[0].row, 4, false, true, false));
  EXPECT_EQ(ContentOf(copies[3].ID), toolElideHeader(rounds[1].row, 3, false, true, false));
}

// ---- memory across passes ----

TEST_F(ElevenRounds, NoopMemoSilencesUntilGrowthOrBucketMoves) {
  const int64_t model = ModelWithCost("m99", 100.5, 1, 0, 100000);
  BindModel(s1_, model);
  const auto last = rounds_.back().assistant.ID;
  Exec("UPDATE messages SET model_id = " + std::to_string(model) + " WHERE id = " + std::to_string(last));
  ASSERT_EQ(MustElide(s1_).Verdict, VerdictDeclined);
  ASSERT_EQ(Decisions(s1_), 1);

  auto grow = MustAddMessage(s1_, "user", std::string(65535, 'g'));
  EXPECT_EQ(MustElide(s1_).Verdict, VerdictMemoSkipped);
  EXPECT_EQ(Decisions(s1_), 1);

  MustAddMessage(s1_, "user", "!");  // 65536 bytes of growth
  EXPECT_EQ(MustElide(s1_).Verdict, VerdictDeclined);
  EXPECT_EQ(Decisions(s1_), 2);
  EXPECT_EQ(MustElide(s1_).Verdict, VerdictMemoSkipped);

  // The pressure bucket moves: 80000 of 100000 tokens.
  Exec("UPDATE messages SET tokens_in = 80000 WHERE id = " + std::to_string(last));
  EXPECT_NE(MustElide(s1_).Verdict, VerdictMemoSkipped);
  EXPECT_EQ(Decisions(s1_), 3);
  EXPECT_EQ(MustElide(s1_).Verdict, VerdictMemoSkipped);

  // A transcript smaller than the memo's runs again.
  Exec("DELETE FROM messages WHERE id = " + std::to_string(grow.ID));
  EXPECT_NE(MustElide(s1_).Verdict, VerdictMemoSkipped);
  EXPECT_EQ(Decisions(s1_), 4);
}

TEST_F(ElevenRounds, RewritesAreSpacedByTheRentClock) {
  ASSERT_EQ(MustElide(s1_).Verdict, VerdictElided);  // no clock yet: never deferred
  const ElideRentClock after = elideClockFor(*db_, s1_);
  EXPECT_TRUE(after.set);
  EXPECT_EQ(after.rent, 0);
  AddRounds(s1_, 5, 9000);

  auto d = MustElide(s1_);
  ASSERT_EQ(d.Verdict, VerdictDeferred);
  EXPECT_EQ(Decisions(s1_), 2);
  const double price = elidePrice(d.Tail, d.R, d.Pressure);
  // Every call adds the whole growth since the rewrite again, until the price is paid.
  int calls = 0;
  ElideDecision next;
  do {
    next = MustElide(s1_);
    ++calls;
  } while (next.Verdict == VerdictMemoSkipped && calls < 1000);
  EXPECT_EQ(next.Verdict, VerdictElided);
  EXPECT_GT(calls, 1);
  EXPECT_EQ(Decisions(s1_), 3);
  EXPECT_GE(static_cast<double>(next.Rent), price);
}

TEST_F(ElevenRounds, RepeatedDeferralIsNotRecordedAgain) {
  // A policy that drops old reasoning anyway lets a live deferral run the pass again.
  const int64_t model = ModelWithCost("m", 3, 0.25, 3.75);
  Exec("UPDATE models SET reasoning_roundtrip = 'current-turn' WHERE id = " + std::to_string(model));
  BindModel(s1_, model);
  ASSERT_EQ(MustElide(s1_).Verdict, VerdictElided);
  AddRounds(s1_, 5, 9000);
  ASSERT_EQ(MustElide(s1_).Verdict, VerdictDeferred);
  auto again = MustElide(s1_);
  EXPECT_EQ(again.Verdict, VerdictMemoSkipped);
  EXPECT_GT(again.Bytes, ElideThresholdBytes);
  EXPECT_EQ(Decisions(s1_), 2);
}

TEST_F(ElisionTest, PassesOfTwoSessionsRunTogether) {
  const int64_t other = NewSession();
  auto a = AddRounds(s1_, 11, 9000);
  auto b = AddRounds(other, 11, 9000);
  Result<ElideDecision> da = Fail(Error("not run")), db = Fail(Error("not run"));
  {
    std::jthread ta([&] { da = ElideIfNeeded(*db_, ctx_, s1_); });
    std::jthread tb([&] { db = ElideIfNeeded(*db_, ctx_, other); });
  }
  ASSERT_TRUE(da) << da.error().message();
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(da->Verdict, VerdictElided);
  EXPECT_EQ(db->Verdict, VerdictElided);
  EXPECT_NE(ContentOf(a[0].answer.ID), a[0].answer.Content);
  EXPECT_NE(ContentOf(b[0].answer.ID), b[0].answer.Content);
  EXPECT_EQ(Decisions(s1_), 1);
  EXPECT_EQ(Decisions(other), 1);
}

TEST_F(ElisionTest, ConsumedRunsWithoutSkipsOrRecords) {
  MustAddMessage(s1_, "user", "hi");
  auto d = ElideConsumed(*db_, ctx_, s1_);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Verdict, VerdictNoTargets);
  EXPECT_EQ(Decisions(s1_), 0);
}

TEST_F(ElisionTest, WithholdDetachedSignaturesCountsRowsFromTheFloor) {
  auto a = MustAddMessage(s1_, "assistant", "a");
  auto b = MustAddMessage(s1_, "assistant", "b");
  auto c = MustAddMessage(s1_, "assistant", "c");
  Exec("UPDATE messages SET reasoning_signature = 'x'");
  Exec("UPDATE messages SET reasoning_blocks = '[1]' WHERE id = " + std::to_string(c.ID));
  auto n = WithholdDetachedSignatures(*db_, ctx_, s1_, b.ID);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Text("SELECT reasoning_signature FROM messages WHERE id = " + std::to_string(a.ID)), "x");
  n = WithholdDetachedSignatures(*db_, ctx_, s1_, b.ID);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace kiv::db
