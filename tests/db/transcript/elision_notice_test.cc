// The elision notice: arming by setting and purpose, the text, and the hold it puts on one pass.
#include <string>

#include <gtest/gtest.h>

#include "db/config/fragments.h"
#include "db/config/settings.h"
#include "db/projects/purposes.h"
#include "db/transcript/elision.h"
#include "db/transcript/elision_fixture.h"

namespace kiv::db {
namespace {

using testing::ElisionTest;
using testing::SeededRound;

// Checks the warning that is appended to a recent tool answer one pass before older answers are
// shrunk. Arming depends on the elision_notice setting, the parity of the session id and the
// session's purpose; text and placement are tested on their own, then together through
// ElideIfNeeded. In an armed session the first pass returns a hold and shrinks nothing, and the
// second does the rewrite, so the pass tests call MustElide twice on the same session and compare
// stored message content after each step.
class NoticeTest : public ElisionTest {
 protected:
  // A session whose id has the given parity.
  int64_t SessionWithParity(int parity) {
    int64_t s = NewSession();
    // Relies on session ids being handed out one after another, so a single further session has
    // the other parity.
    if (s % 2 != parity) s = NewSession();
    return s;
  }
  // ASSERT_TRUE leaves only this helper when it fails; the calling test records the failure but
  // runs on.
  void Setting(const std::string& v) { ASSERT_TRUE(SetSetting(*db_, ctx_, "elision_notice", v)); }
};

TEST_F(NoticeTest, ArmBySettingParityAndPurpose) {
  const int64_t even = SessionWithParity(0), odd = SessionWithParity(1);
  EXPECT_FALSE(elideNoticeArm(*db_, ctx_, even, "").second);  // unset reads as off
  Setting("off");
  EXPECT_FALSE(elideNoticeArm(*db_, ctx_, even, "").second);
  Setting("on");
  // With "on", parity plays no part and both sessions get the text.
  EXPECT_EQ(elideNoticeArm(*db_, ctx_, even, ""), (std::pair<std::string, bool>{"trial", true}));
  EXPECT_EQ(elideNoticeArm(*db_, ctx_, odd, ""), (std::pair<std::string, bool>{"trial", true}));
  Setting("trial");
  EXPECT_EQ(elideNoticeArm(*db_, ctx_, even, ""), (std::pair<std::string, bool>{"trial", true}));
  // The control arm is armed too: second is true because the session is held like the others, only
  // without the text. Even ids get the text, odd ids do not.
  EXPECT_EQ(elideNoticeArm(*db_, ctx_, odd, ""), (std::pair<std::string, bool>{"control", true}));

  Purpose bare;
  bare.Name = "quiet";
  bare.Write = "none";
  bare.Bare = true;
  ASSERT_TRUE(AddPurpose(*db_, ctx_, bare));
  // A copy that differs only in name and Bare, so the different answers below come from Bare
  // alone.
  Purpose full = bare;
  full.Name = "loud";
  full.Bare = false;
  ASSERT_TRUE(AddPurpose(*db_, ctx_, full));
  EXPECT_FALSE(elideNoticeArm(*db_, ctx_, even, "quiet").second);
  // A purpose that does not exist disarms the notice just as a bare one does. The setting is still
  // "trial" here, and the even session was armed without a purpose.
  EXPECT_FALSE(elideNoticeArm(*db_, ctx_, even, "gone").second);
  EXPECT_TRUE(elideNoticeArm(*db_, ctx_, even, "loud").second);
}

TEST_F(NoticeTest, TextNamesTheLargestAndTheRounds) {
  // Each entry holds the tool, the id, the round and the bytes removed. Sizes are printed in units
  // of 1024 with one decimal: 12800 is 12.5 KiB and 5000 is 4.9 KiB, while anything under 1024
  // stays in bytes. Five entries are named, and the remaining 7 - 5 = 2 are only counted.
  const std::vector<elideNoticeTarget> seven = {
      {"bash", 11, 4, 900},    {"read_file", 12, 4, 1048576}, {"grep", 13, 5, 12800}, {"bash", 14, 6, 5000},
      {"bash", 15, 6, 4000},   {"bash", 16, 7, 3000},         {"bash", 17, 9, 100},
  };
  // As the pass hands them over: largest first.
  std::vector<elideNoticeTarget> sorted = seven;
  std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.removed > b.removed; });
  EXPECT_EQ(elideNoticeText(*db_, ctx_, sorted),
            "[elision notice] housekeeping on the next call will shrink 7 older tool results (rounds 4-9) to "
            "pointers; the largest: read_file (id 12, 1.0 MiB), grep (id 13, 12.5 KiB), bash (id 14, 4.9 KiB), "
            "bash (id 15, 3.9 KiB), bash (id 16, 2.9 KiB), and 2 more. If you still need anything from them "
            "\u2014 a conclusion, a number, a path \u2014 record it now with the think tool. The full outputs stay "
            "fetchable with tool_output (ids above).");
  // When all targets share one round, the text says "round 6" and not a range.
  const std::vector<elideNoticeTarget> one_round = {{"bash", 1, 6, 900}, {"bash", 2, 6, 800}};
  const std::string text = elideNoticeText(*db_, ctx_, one_round);
  EXPECT_NE(text.find("shrink 2 older tool results (round 6) to pointers; the largest: bash (id 1, 900 B), "
                      "bash (id 2, 800 B)."),
            std::string::npos)
      << text;
}

TEST_F(NoticeTest, FragmentReplacesTheTemplateUnlessEmpty) {
  const std::vector<elideNoticeTarget> lines = {{"bash", 1, 2, 900}};
  PromptFragment f;
  f.Name = "elision-notice";
  f.Content = "x";
  f.Category = "context";
  // A disabled fragment still replaces the built-in text; only empty content brings that text
  // back.
  f.Enabled = false;
  auto added = AddPromptFragment(*db_, ctx_, f);
  ASSERT_TRUE(added) << added.error().message();
  Exec("UPDATE prompt_fragments SET content = '' WHERE name = 'elision-notice'");
  // rfind with position 0 tests for a prefix, which here is the start of the built-in text.
  EXPECT_EQ(elideNoticeText(*db_, ctx_, lines).rfind("[elision notice] housekeeping", 0), 0u);
  // Covers a repeated placeholder, which is filled in both times, an unknown name and an unclosed
  // brace pair. The last two stay in the text as written.
  f.Content = "{{count}} of {{rounds}}: {{largest}} {{count}}{{unknown}} {{largest";
  auto set = SetPromptFragment(*db_, ctx_, "elision-notice", f);
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(elideNoticeText(*db_, ctx_, lines), "1 of round 2: bash (id 1, 900 B) 1{{unknown}} {{largest");
  // Inserted values are not scanned again.
  const std::vector<elideNoticeTarget> tricky = {{"{{count}}", 1, 2, 900}};
  f.Content = "{{largest}}";
  ASSERT_TRUE(SetPromptFragment(*db_, ctx_, "elision-notice", f));
  EXPECT_EQ(elideNoticeText(*db_, ctx_, tricky), "{{count}} (id 1, 900 B)");
  f.Content = "no placeholders here";
  ASSERT_TRUE(SetPromptFragment(*db_, ctx_, "elision-notice", f));
  EXPECT_EQ(elideNoticeText(*db_, ctx_, lines), "no placeholders here");
}

TEST(NoticePlace, NewestUntouchedAnswerAfterTheFirstTarget) {
  auto msg = [](int64_t id, const char* role) {
    Message m;
    m.ID = id;
    m.Role = role;
    return m;
  };
  const std::vector<Message> msgs = {msg(1, "assistant"), msg(2, "tool"), msg(3, "assistant"),
                                     msg(4, "tool"),      msg(5, "tool"), msg(6, "user")};
  // The last argument is the index of the first target in msgs, not its id: index 1 is message 2.
  // Message 6 is newer than 5, but only "tool" messages can carry the notice.
  EXPECT_EQ(elideNoticeAppendID(msgs, {2}, 1), 5);
  EXPECT_EQ(elideNoticeAppendID(msgs, {2, 5}, 1), 4);
  EXPECT_EQ(elideNoticeAppendID(msgs, {2, 4, 5}, 1), 0);  // every later answer is a target
  EXPECT_EQ(elideNoticeAppendID(msgs, {5}, 4), 0);        // nothing after the first target
  // Index -1 stands for no target at all, so the answer is 0 although tool messages exist.
  EXPECT_EQ(elideNoticeAppendID(msgs, {}, -1), 0);
}

class NoticePassTest : public NoticeTest {
 protected:
  // Eleven rounds of 9000 bytes give four targets, rounds 1 to 4. The answer of the eleventh,
  // r[10], is the newest one left alone and receives the notice.
  std::vector<SeededRound> Rounds(int64_t s) { return AddRounds(s, 11, 9000); }
  // The ids are those of the tool call rows, which tool_output takes, not of the messages. The
  // size is what gets removed, not the full output: 9000 bytes would print as 8.8 KiB. Round 1
  // comes last because the list is ordered by removed bytes, a difference that rounding hides.
  std::string NoticeFor(const std::vector<SeededRound>& r) {
    return "\n\n[elision notice] housekeeping on the next call will shrink 4 older tool results (rounds 1-4) to "
           "pointers; the largest: bash (id " +
           std::to_string(r[1].row.ID) + ", 8.7 KiB), bash (id " + std::to_string(r[2].row.ID) +
           ", 8.7 KiB), bash (id " + std::to_string(r[3].row.ID) + ", 8.7 KiB), bash (id " +
           std::to_string(r[0].row.ID) +
           ", 8.7 KiB). If you still need anything from them \u2014 a conclusion, a number, a path \u2014 record "
           "it now with the think tool. The full outputs stay fetchable with tool_output (ids above).";
  }
};

TEST_F(NoticePassTest, HoldsOneCallThenRewritesWithoutASecondNotice) {
  Setting("on");
  const int64_t s = SessionWithParity(1);
  auto r = Rounds(s);
  // One signature sits before the message that gets the notice and one on that message itself, so
  // the test can tell where withholding starts.
  Exec("UPDATE messages SET reasoning_signature = 'sig' WHERE id IN (" + std::to_string(r[9].assistant.ID) + ", " +
       std::to_string(r[10].answer.ID) + ")");
  MustAddMessage(s, "user", "go on");

  auto d = MustElide(s);
  ASSERT_EQ(d.Verdict, VerdictNoticeHold);
  // The hold only announces the rewrite; the four targets keep their content until the next pass.
  EXPECT_EQ(d.Shrunk, 0);
  EXPECT_EQ(d.Withheld, 1);  // from the appended message on
  EXPECT_EQ(ContentOf(r[10].answer.ID), r[10].answer.Content + NoticeFor(r));
  EXPECT_EQ(ContentOf(r[0].answer.ID), r[0].answer.Content);
  EXPECT_EQ(Text("SELECT reasoning_signature FROM messages WHERE id = " + std::to_string(r[9].assistant.ID)), "sig");
  auto last = LastElideDecision(*db_, ctx_, s);
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ((*last)->Verdict, VerdictNoticeHold);

  d = MustElide(s);
  ASSERT_EQ(d.Verdict, VerdictElided);
  EXPECT_EQ(d.Shrunk, 4);
  // Equality with a single notice shows that the second pass neither added another nor removed the
  // first.
  EXPECT_EQ(ContentOf(r[10].answer.ID), r[10].answer.Content + NoticeFor(r));
  EXPECT_NE(ContentOf(r[0].answer.ID), r[0].answer.Content);
  // The hold is recorded as a decision of its own, next to the rewrite.
  EXPECT_EQ(Decisions(s), 2);
}

TEST_F(NoticePassTest, ControlArmIsHeldWithoutText) {
  Setting("trial");
  const int64_t s = SessionWithParity(1);
  auto r = Rounds(s);
  auto d = MustElide(s);
  ASSERT_EQ(d.Verdict, VerdictNoticeHold);
  // Nothing was appended, so no message changed and no reasoning has to be withheld.
  EXPECT_EQ(d.Withheld, 0);
  EXPECT_EQ(ContentOf(r[10].answer.ID), r[10].answer.Content);
  // The control session waits exactly one pass as well, which leaves the text as the only
  // difference between the arms.
  EXPECT_EQ(MustElide(s).Verdict, VerdictElided);

  const int64_t even = SessionWithParity(0);
  auto e = Rounds(even);
  ASSERT_EQ(MustElide(even).Verdict, VerdictNoticeHold);
  EXPECT_EQ(ContentOf(e[10].answer.ID), e[10].answer.Content + NoticeFor(e));
}

TEST_F(NoticePassTest, BarePurposeGetsNeitherNoticeNorHold) {
  Setting("on");
  Purpose bare;
  bare.Name = "quiet";
  bare.Write = "none";
  bare.Bare = true;
  ASSERT_TRUE(AddPurpose(*db_, ctx_, bare));
  const int64_t s = NewSession();
  Exec("UPDATE sessions SET purpose = 'quiet' WHERE id = " + std::to_string(s));
  auto r = Rounds(s);
  // The very first pass rewrites although the setting is "on", because the session's purpose is
  // bare.
  EXPECT_EQ(MustElide(s).Verdict, VerdictElided);
  EXPECT_EQ(ContentOf(r[10].answer.ID), r[10].answer.Content);
}

TEST_F(NoticePassTest, NoUntouchedAnswerAfterTheFirstTargetAppliesAtOnce) {
  Setting("on");
  const int64_t s = NewSession();
  MustAddMessage(s, "user", std::string(40000, 'u'));
  // This is the only tool answer in the session and also the target, so there is no later answer
  // to append to. Holding a call would then announce nothing, and the pass shrinks at once.
  auto big = AddRound(s, {.output = std::string(70000, 'a')});
  // Later rounds whose calls have no answer yet.
  for (int i = 0; i < 3; ++i) MustAddMessage(s, "assistant", "", "", CallList("late" + std::to_string(i), "bash", "{}"));
  auto d = MustElide(s);
  EXPECT_EQ(d.Verdict, VerdictElided);
  EXPECT_EQ(d.Shrunk, 1);
  EXPECT_EQ(ContentOf(big.answer.ID).find("[elision notice]"), std::string::npos);
}

}  // namespace
}  // namespace kiv::db
