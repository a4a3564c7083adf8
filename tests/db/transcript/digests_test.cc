/*
 * Checks the functions that shorten tool output and tool-call arguments, and the notes they leave
 * in place of the removed text. Such a note can name the row that holds the full text, and several
 * tests pass a result back to the matching finder, so that writer and reader must agree on the
 * exact wording. Sizes are in bytes, which is why many cases place a limit inside a multi-byte
 * character. These are plain string checks apart from the last fixture, which opens a database for
 * the sets of tool names to keep.
 */
#include "db/transcript/digests.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/core/db.h"
#include "db/transcript/markers.h"
#include "testing/temp_dir.h"

namespace kiv::db {
namespace {

bool SplitsChar(const std::string& s) {
  // A valid UTF-8 input cut well never leaves a lead byte without its continuation bytes.
  for (size_t i = 0; i < s.size();) {
    // Plain char may be signed, in which case a byte such as 0xE2 would be negative and compare as
    // below 0x80.
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The first byte gives the length of the character: "€" is E2 82 AC, and 0xE2 lies between
    // 0xE0 and 0xF0, so n is 3.
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Must come before the inner loop, which reads up to n - 1 bytes ahead. A "€" cut after two
    // bytes is caught here.
    if (i + n > s.size()) return true;
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if (d < 0x80 || d > 0xBF) return true;
    }
    i += n;
  }
  return false;
}

TEST(DigestsTest, DigestKeepsSmallAnswersAndCutsLargeOnes) {
  std::string exact(8192, 'a');
  EXPECT_EQ(DigestToolContent(exact, 7), exact);
  std::string over(8193, 'a');
  auto d = DigestToolContent(over, 7);
  // The limit of 8192 is inclusive, and it covers the marker too: one byte over, and the whole
  // result must still fit.
  EXPECT_LE(d.size(), 8192u);
  EXPECT_NE(d.find("\n[truncated: 8193 bytes total; full output: tool_output id=7]\n"), std::string::npos);
}

TEST(DigestsTest, DigestOfTenThousandBytesSplitsHeadAndTail) {
  std::string content(10000, 'x');
  auto d = DigestToolContent(content, 7);
  const std::string marker = "\n[truncated: 10000 bytes total; full output: tool_output id=7]\n";
  // The marker's size feeds the expected positions: 8192 - 63 leaves 8129 bytes of content. Two
  // thirds of that, rounded down, is 5419 for the head, and the remaining 2710 go to the tail.
  ASSERT_EQ(marker.size(), 63u);
  auto pos = d.find(marker);
  ASSERT_EQ(pos, 5419u);
  EXPECT_EQ(d.size() - pos - marker.size(), 2710u);
  auto found = findDigestMarker(d);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->RowID, 7);
}

TEST(DigestsTest, DigestWithoutRowHasNoPointerAndIsNotRecognised) {
  auto d = DigestToolContent(std::string(9000, 'x'), 0);
  EXPECT_NE(d.find("\n[truncated: 9000 bytes total]\n"), std::string::npos);
  // Row id 0 means there is nothing to point at, so the marker carries no id. The finder needs the
  // id and doesn't accept a marker without one.
  EXPECT_FALSE(findDigestMarker(d));
}

TEST(DigestsTest, TruncateHeadTail) {
  EXPECT_EQ(TruncateHeadTail("hello", 5, ""), "hello");
  // Too small a budget beside the marker: a plain cut.
  EXPECT_EQ(TruncateHeadTail(std::string(100, 'z'), 30, "; extra"), std::string(30, 'z'));
  // The plain cut backs off to a character start: "é" is two bytes.
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += "é";
  // Two characters take 4 bytes. The fifth byte would be half of the third character, so the
  // result is shorter than the budget.
  EXPECT_EQ(TruncateHeadTail(accents, 5, ""), "éé");

  // Multi-byte text at every budget: never longer than the budget, never a split character.
  std::string text;
  // The pattern is 3 + 1 + 4 = 8 bytes long. Stepping the budget by 7 moves the cut by one place
  // within that pattern each time, so cuts are tried at every offset inside it.
  for (int i = 0; i < 400; ++i) text += (i % 3 == 0) ? "€" : (i % 3 == 1 ? "a" : "𝄞");
  for (int64_t budget = 0; budget < static_cast<int64_t>(text.size()); budget += 7) {
    auto out = TruncateHeadTail(text, budget, "; full output: tool_output id=3");
    EXPECT_LE(static_cast<int64_t>(out.size()), budget);
    auto marker_at = out.find("\n[truncated: ");
    // Small budgets have no room for the marker and give a plain cut, which is checked as one
    // piece. Otherwise head and tail are checked separately, skipping the two bytes of "]\n" that
    // close the marker.
    if (marker_at == std::string::npos) {
      EXPECT_FALSE(SplitsChar(out)) << budget;
    } else {
      auto close = out.find("]\n", marker_at);
      EXPECT_FALSE(SplitsChar(out.substr(0, marker_at))) << budget;
      EXPECT_FALSE(SplitsChar(out.substr(close + 2))) << budget;
    }
  }
}

TEST(DigestsTest, HeadGivesBytesBackToTail) {
  // Marker for L=100 and no extra: "\n[truncated: 100 bytes total]\n" = 30 bytes; budget 60 leaves
  // avail 30, head 20. Byte 20 is inside "€" (bytes 19..21), so the head backs off to 19 and the
  // tail takes 11 bytes instead of 10.
  std::string text = std::string(19, 'h') + "€" + std::string(100 - 22, 't');
  ASSERT_EQ(text.size(), 100u);
  auto out = TruncateHeadTail(text, 60, "");
  // 19 + 30 + 11 = 60, so the budget is still used in full. Without passing the spare byte on, the
  // result would be 59 bytes long.
  EXPECT_EQ(out, std::string(19, 'h') + "\n[truncated: 100 bytes total]\n" + std::string(11, 't'));
}

TEST(DigestsTest, OutputWindow) {
  const std::string euro = "€";  // three bytes
  // Seven bytes: "a" at 0, "b" at 1, the euro sign at 2 to 4, "c" at 5 and "d" at 6.
  std::string text = "ab" + euro + "cd";
  struct Case {
    // The start is where the window really begins, which can differ from the requested offset. The
    // next value is the offset for the following page, or 0 when there is none to ask for.
    // Returning a whole character even for a budget of one byte guarantees that a reader who pages
    // by the next value moves forward.
    int64_t offset, max;
    std::string window;
    int64_t start, next;
  } cases[] = {
      {0, 2, "ab", 0, 2},
      {3, 10, "cd", 5, 0},          // inside the character: starts at the next one
      {2, 1, euro, 2, 5},           // one byte of budget still gives the whole character
      {0, 3, "ab", 0, 2},           // backs off before the split character
      {100, 4, "", 7, 0},           // past the end
      {-5, 100, text, 0, 0},        // negative offset reads from the start
      {1, 0, "", 1, 0},             // no budget
  };
  for (const auto& c : cases) {
    auto page = OutputWindow(text, c.offset, c.max);
    EXPECT_EQ(page.Window, c.window) << c.offset << "/" << c.max;
    EXPECT_EQ(page.Start, c.start) << c.offset << "/" << c.max;
    EXPECT_EQ(page.Next, c.next) << c.offset << "/" << c.max;
  }
}

TEST(DigestsTest, FormatBytesHuman) {
  EXPECT_EQ(formatBytesHuman(0), "0 B");
  EXPECT_EQ(formatBytesHuman(1023), "1023 B");
  EXPECT_EQ(formatBytesHuman(1024), "1.0 KiB");
  EXPECT_EQ(formatBytesHuman(1536), "1.5 KiB");
  // The unit is chosen from the byte count before rounding: 1048575 is one byte short of a MiB, so
  // it stays in KiB, and 1023.999 rounds to 1024.0.
  EXPECT_EQ(formatBytesHuman(1048575), "1024.0 KiB");
  EXPECT_EQ(formatBytesHuman(1048576), "1.0 MiB");
}

TEST(DigestsTest, IsDiffOutput) {
  // A "diff --git" line counts at the very start or after a commit header, but not after other
  // text such as "hello". The "---" and "+++" pair isn't enough by itself; it also needs a "@@"
  // line.
  struct Case {
    std::string text;
    bool diff;
  } cases[] = {
      {"diff --git a/x b/x\nindex 1..2", true},
      {"commit abc\nAuthor: me\n\ndiff --git a/x b/x", true},
      {"commit abc\nAuthor: me\n\n    message", false},
      {"--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b", true},
      {"--- a/x\n+++ b/x\n-a\n+b", false},
      {"--- a/x", false},
      {"hello\ndiff --git a b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDiffOutput(c.text), c.diff) << c.text;
}

TEST(DigestsTest, HeaderLabels) {
  // The arguments after the round count are digest-capped, inherited and diff, in that order.
  // Inherited wins over diff and drops the round count, while digest-capped is added to whichever
  // label was chosen.
  EXPECT_EQ(elidedHeaderLabel(4, false, true, true), "[elided: inherited from the seed's transcript]");
  EXPECT_EQ(elidedHeaderLabel(4, true, true, false), "[elided: inherited from the seed's transcript; digest-capped]");
  EXPECT_EQ(elidedHeaderLabel(4, false, false, true), "[elided: diff output, read 4+ rounds ago]");
  EXPECT_EQ(elidedHeaderLabel(4, true, false, true), "[elided: diff output, read 4+ rounds ago; digest-capped]");
  EXPECT_EQ(elidedHeaderLabel(4, false, false, false), "[elided: read 4+ rounds ago]");
  EXPECT_EQ(elidedHeaderLabel(4, true, false, false), "[elided: read 4+ rounds ago; digest-capped]");
}

TEST(DigestsTest, ToolHeader) {
  ToolCall done{.ID = 9, .Tool = "bash", .Status = "done", .Output = std::string(2048, 'o')};
  EXPECT_EQ(toolElideHeader(done, 3, false, false, false),
            "bash: ok, exit ?, 2.0 KiB — [elided: read 3+ rounds ago] full output: tool_output id=9");
  // An exit code that was not set prints as "?". A set value of -1 prints as it is, so it isn't
  // mistaken for a missing one.
  done.ExitCode = -1;
  EXPECT_EQ(toolElideHeader(done, 3, true, false, false),
            "bash: ok, exit -1, 2.0 KiB — [elided: read 3+ rounds ago; digest-capped] full output: tool_output id=9");

  // With no error text, the status word stands in after "ERROR:". Failed calls show no exit code
  // and put the size in parentheses.
  ToolCall failed{.ID = 10, .Tool = "edit", .Status = "failed", .Output = "xy"};
  EXPECT_EQ(toolElideHeader(failed, 2, false, false, false),
            "edit: ERROR: failed (2 B) — [elided: read 2+ rounds ago] full output: tool_output id=10");
  failed.Error = "no match";
  EXPECT_EQ(toolElideHeader(failed, 2, false, false, false),
            "edit: ERROR: no match (2 B) — [elided: read 2+ rounds ago] full output: tool_output id=10");

  // When the elided call was itself a fetch of stored output, the pointer names the row it
  // fetched, 12, instead of its own row 20. Reading it again then leads straight to the original
  // text. An id of 0 or unreadable arguments fall back to the call's own row.
  ToolCall refetch{.ID = 20, .Tool = "tool_output", .Arguments = R"({"id":12})", .Status = "done"};
  EXPECT_EQ(headerPointerRow(refetch), 12);
  refetch.Arguments = R"({"id":0})";
  EXPECT_EQ(headerPointerRow(refetch), 20);
  refetch.Arguments = "not json";
  EXPECT_EQ(headerPointerRow(refetch), 20);
  // An id of 0 leaves out the pointer, so the header ends at the label.
  ToolCall unsaved{.ID = 0, .Tool = "bash", .Status = "done"};
  EXPECT_EQ(toolElideHeader(unsaved, 1, false, false, false), "bash: ok, exit ?, 0 B — [elided: read 1+ rounds ago]");

  // The header is recognised again, with its pointer.
  auto h = findHeaderMarker(toolElideHeader(done, 3, false, false, true));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Marker, "[elided: diff output, read 3+ rounds ago]");
  EXPECT_EQ(h->RowID, 9);
}

TEST(DigestsTest, SeedRelabel) {
  // Only the reason inside the label changes. The summary in front, the digest-capped note and the
  // pointer are all kept, and an error that spans lines doesn't hide the label. A label followed
  // by anything other than a pointer is treated as ordinary text and left alone.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"bash: ok, exit 0, 12 B — [elided: read 3+ rounds ago] full output: tool_output id=5",
       "bash: ok, exit 0, 12 B — [elided: inherited from the seed's transcript] full output: tool_output id=5"},
      {"git.diff: ok, exit ?, 1.5 KiB — [elided: diff output, read 0+ rounds ago; digest-capped]",
       "git.diff: ok, exit ?, 1.5 KiB — [elided: inherited from the seed's transcript; digest-capped]"},
      {"edit: ERROR: line one\nline two (3 B) — [elided: read 2+ rounds ago] full output: tool_output id=8",
       "edit: ERROR: line one\nline two (3 B) — [elided: inherited from the seed's transcript] full output: "
       "tool_output id=8"},
      // Already inherited, other text, trailing text: unchanged.
      {"bash: ok, exit 0, 12 B — [elided: inherited from the seed's transcript]",
       "bash: ok, exit 0, 12 B — [elided: inherited from the seed's transcript]"},
      {"plain tool output", "plain tool output"},
      {"bash: ok, exit 0, 12 B — [elided: read 3+ rounds ago] trailing", "bash: ok, exit 0, 12 B — [elided: read 3+ rounds ago] trailing"},
  };
  for (const auto& c : cases) EXPECT_EQ(seedRelabelToolMessage(c.in), c.out) << c.in;
}

TEST(DigestsTest, HeavyFieldRemoval) {
  const std::string s512(512, 'a'), s513(513, 'b'), s9000(9000, 'c');
  // Exactly 512 stays.
  auto keep = elideHeavyArgumentFields(R"({"path":"f","content":")" + s512 + "\"}", "write_file", 42);
  // The second member of the result is the number of removed fields, so 0 means nothing was cut.
  EXPECT_EQ(keep.second, 0);
  // write_file: the documented example.
  auto wf = elideHeavyArgumentFields(R"({"path":"f.txt", "content":")" + s9000 + "\"}", "write_file", 42);
  EXPECT_EQ(wf.second, 1);
  // The note about removed fields comes first because members are sorted by byte and "_" sorts
  // before the lower-case letters.
  EXPECT_EQ(wf.first,
            R"({"_elided":{"content":"9000 bytes; full arguments: tool_output id=42"},"path":"f.txt"})");
  // edit: both removed, "new" listed before "old".
  auto ed = elideHeavyArgumentFields(R"({"old":")" + s513 + R"(","new":")" + s9000 + R"(","path":"p"})", "edit", 7);
  EXPECT_EQ(ed.second, 2);
  // Both notes point to row 7, since one row stores the full arguments of the call. 513 bytes is
  // the smallest size that gets removed.
  EXPECT_EQ(ed.first,
            R"({"_elided":{"new":"9000 bytes; full arguments: tool_output id=7","old":"513 bytes; full arguments: )"
            R"(tool_output id=7"},"path":"p"})");
  // The remaining members keep their values as written, compacted, in key order.
  auto raw = elideHeavyArgumentFields(R"({ "path" : "a<b", "n": 1.50, "o": {"z": [1, 2], "a": null}, "content": ")" +
                                          s9000 + "\"}",
                                      "write_file", 3);
  // 1.50 keeps its trailing zero, so numbers aren't converted and printed again. Sorting applies
  // to the top level alone: inside "o", "z" still comes before "a". The "<" is written as an
  // escape, which is the same text to a JSON reader.
  EXPECT_EQ(raw.first, R"({"_elided":{"content":"9000 bytes; full arguments: tool_output id=3"},"n":1.50,)"
                       R"("o":{"z":[1,2],"a":null},"path":"a\u003cb"})");
  // A value that already is a marker is never removed; other tools have no heavy fields.
  std::string marker = "[elided: " + s9000;
  // The value is well over 512 bytes, so its opening words are what protect it. Without that rule,
  // a second pass would replace a marker with a note about the marker.
  EXPECT_EQ(elideHeavyArgumentFields(R"({"content":")" + marker + "\"}", "write_file", 1).second, 0);
  EXPECT_EQ(elideHeavyArgumentFields(R"({"content":")" + s9000 + "\"}", "bash", 1).second, 0);
  EXPECT_EQ(elideHeavyArgumentFields("null", "write_file", 1).second, 0);
  // The applied-args object is recognised again at the root.
  auto found = FindElidedArgument("write_file", wf.first);
  ASSERT_TRUE(found);
  // The finder reports which form of note it saw, along with the field and the row.
  EXPECT_EQ(found->Grammar, "applied-args");
  EXPECT_EQ(found->Field, "content");
  EXPECT_EQ(found->RowID, 42);
}

TEST(DigestsTest, FailedCallReplacement) {
  EXPECT_EQ(FailedArgumentsMarker("bash", 12), R"({"_elided":"failed bash call; full arguments: tool_output id=12"})");
  EXPECT_EQ(FailedArgumentsMarker("bash", 0), R"({"_elided":"failed bash call"})");
  // These arguments are 214 bytes and the replacement is 65, so replacing them pays off. Short
  // arguments such as the 9 bytes of {"c":"x"} would grow, and are therefore kept.
  const std::string long_args = R"({"command":")" + std::string(200, 'x') + "\"}";
  auto r = elideFailedArguments(long_args, "bash", 12);
  EXPECT_TRUE(r.second);
  EXPECT_EQ(r.first, FailedArgumentsMarker("bash", 12));
  // Would not get shorter.
  EXPECT_FALSE(elideFailedArguments(R"({"c":"x"})", "bash", 12).second);
  // Already elided: never again.
  EXPECT_FALSE(elideFailedArguments(R"({"_elided":")" + std::string(300, 'y') + "\"}", "bash", 12).second);
  // Text that is no object qualifies.
  EXPECT_TRUE(elideFailedArguments(std::string(300, 'q'), "bash", 12).second);
  auto found = FindElidedArgument("bash", r.first);
  ASSERT_TRUE(found);
  // The note for a failed call is a string under "_elided", while removed fields are listed in an
  // object there. That tells the two forms apart.
  EXPECT_EQ(found->Grammar, "failed-call");
  EXPECT_EQ(found->RowID, 12);
}

TEST(DigestsTest, ElideToolCallArguments) {
  const std::string big(600, 'z');
  // The arguments are JSON text inside a JSON string, so their quotes are escaped twice over. That
  // is why the searches below look for backslash-quote sequences.
  const std::string raw = R"([{"id":"c1","type":"function","function":{"name":"write_file","arguments":"{\"content\":\")" +
                          big + R"(\",\"path\":\"a\"}"}},)" +
                          R"({"id":"c2","type":"function","function":{"name":"bash","arguments":"{\"command\":\")" +
                          std::string(300, 'k') + R"(\"}"}},)" +
                          R"({"id":"c3","type":"function","function":{"name":"write_file","arguments":"{\"content\":\")" +
                          big + R"(\"}"}}])";
  Message m;
  m.ID = 100;
  m.ModelID = 1;
  callPairing pairing;
  // Calls are looked up by message id and call id together, so the 100 must match the message's
  // ID. The inherited table is keyed by call id alone.
  pairing.byRequester[{100, "c1"}] = ToolCall{.ID = 5, .Tool = "write_file", .Status = "done"};
  pairing.byRequester[{100, "c2"}] = ToolCall{.ID = 6, .Tool = "bash", .Status = "failed"};
  pairing.inherited["c3"] = ToolCall{.ID = 7, .Tool = "write_file", .Status = "done"};

  // bash succeeded later (round 4 > round 2): c2 gets the failed-call note; c3 is unpaired
  // because the message has a model.
  auto [text, changed] = elideToolCallArguments(raw, 2, pairing, m, {{"bash", 4}}, nullptr);
  ASSERT_TRUE(changed);
  // c1 succeeded, so it loses just its content field: 600 bytes is over the 512 limit, while the
  // short path stays.
  EXPECT_NE(text.find(R"(\"_elided\":{\"content\":\"600 bytes; full arguments: tool_output id=5\"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({\"_elided\":\"failed bash call; full arguments: tool_output id=6\"})"), std::string::npos);
  EXPECT_NE(text.find(R"(\"content\":\")" + big), std::string::npos);  // c3 untouched

  // A copied message (no model) pairs c3 through the inherited table; bash never succeeded later.
  m.ModelID.reset();
  auto [text2, changed2] = elideToolCallArguments(raw, 2, pairing, m, {}, nullptr);
  ASSERT_TRUE(changed2);
  // Clearing the model id is what changes c3 from unpaired to paired with row 7. Its content can
  // now be removed, because there is a row to point to.
  EXPECT_NE(text2.find("tool_output id=7"), std::string::npos);
  // The map of later successes is empty this time. Without a success after round 2, the failed
  // bash call keeps its full arguments.
  EXPECT_EQ(text2.find("failed bash call"), std::string::npos);

  // Keep-args tools and undecodable lists are left alone.
  auto keep = [](std::string_view name) { return name == "write_file"; };
  // The predicate covers c1 and c3, and the empty success map leaves c2 alone, so nothing changes
  // and the input must come back byte for byte.
  auto [text3, changed3] = elideToolCallArguments(raw, 2, pairing, m, {}, keep);
  EXPECT_FALSE(changed3);
  EXPECT_EQ(text3, raw);
  EXPECT_FALSE(elideToolCallArguments("not json", 1, pairing, m, {}, nullptr).second);
}

class KeepSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open(tmp_.Join("agent.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  // Declared before db_ on purpose of order: members are destroyed in reverse, so the database is
  // closed before its directory goes away.
  kiv::testing::TempDir tmp_;
  std::unique_ptr<DB> db_;
};

TEST_F(KeepSetsTest, SetsOnlyGrowAndListSorted) {
  EXPECT_TRUE(KeepWholeTools(*db_).empty());
  EXPECT_FALSE(keepWholeTool(*db_, "read"));
  std::vector<std::string> a = {"zeta", "read"};
  std::vector<std::string> b = {"alpha"};
  // The second call adds to the first instead of replacing it, so "zeta" and "read" survive. The
  // listing is sorted, whatever order the names were given in.
  SetKeepWholeTools(*db_, a);
  SetKeepWholeTools(*db_, b);
  EXPECT_EQ(KeepWholeTools(*db_), (std::vector<std::string>{"alpha", "read", "zeta"}));
  EXPECT_TRUE(keepWholeTool(*db_, "read"));
  // The two sets are separate: a name in the keep-whole set isn't thereby in the keep-args set.
  EXPECT_FALSE(keepArgsTool(*db_, "read"));
  std::vector<std::string> t = {"think"};
  SetKeepArgsTools(*db_, t);
  EXPECT_EQ(KeepArgsTools(*db_), (std::vector<std::string>{"think"}));
  EXPECT_TRUE(keepArgsTool(*db_, "think"));
}

}  // namespace
}  // namespace kiv::db
