#include "db/transcript/markers.h"

#include <string>

#include <gtest/gtest.h>

#include "db/transcript/digests.h"

namespace kiv::db {
namespace {

TEST(MarkersTest, LegacyArgumentMarker) {
  EXPECT_EQ(ElidedArgumentMarkerRow("[elided: 10 bytes; full arguments: tool_output id=4]"), 4);
  // The whole-value reader takes any row id.
  EXPECT_EQ(ElidedArgumentMarkerRow("[elided: 10 bytes; full arguments: tool_output id=0]"), 0);
  EXPECT_EQ(ElidedArgumentMarkerRow("[elided: 10 bytes; full arguments: tool_output id=-3]"), -3);
  EXPECT_FALSE(ElidedArgumentMarkerRow("[elided: -1 bytes; full arguments: tool_output id=4]"));
  EXPECT_FALSE(ElidedArgumentMarkerRow("[elided: 010 bytes; full arguments: tool_output id=4]"));
  EXPECT_FALSE(ElidedArgumentMarkerRow("x[elided: 10 bytes; full arguments: tool_output id=4]"));
  EXPECT_FALSE(ElidedArgumentMarkerRow("[elided: 10 bytes; full arguments: tool_output id=4] "));
  EXPECT_FALSE(ElidedArgumentMarkerRow("[elided: 10 bytes; full arguments: tool_output id=99999999999999999999]"));

  EXPECT_EQ(ElidedArgumentMarkerInstance("a [elided: 1 bytes; full arguments: tool_output id=0] "
                                         "b [elided: 2 bytes; full arguments: tool_output id=5] c"),
            "[elided: 2 bytes; full arguments: tool_output id=5]");
  EXPECT_FALSE(ElidedArgumentMarkerInstance("[elided: 2 bytes; full arguments: tool_output id=0]"));
}

TEST(MarkersTest, DigestMarker) {
  struct Case {
    std::string text;
    bool found;
    int64_t row;
  } cases[] = {
      {"head\n[truncated: 100 bytes total; full output: tool_output id=7]\ntail", true, 7},
      {"[truncated: 100 bytes total]", false, 0},
      {"[truncated: 100 bytes total; full output: tool_output id=0]", false, 0},
      {"[truncated: +100 bytes total; full output: tool_output id=7]", false, 0},
      {"[truncated: 0100 bytes total; full output: tool_output id=7]", false, 0},
      {"[truncated: x] [truncated: 0 bytes total; full output: tool_output id=3]", true, 3},
      {"[truncated: 5 bytes total; full output: tool_output id=3", false, 0},
      {"", false, 0},
      {"[tr", false, 0},
  };
  for (const auto& c : cases) {
    auto m = findDigestMarker(c.text);
    EXPECT_EQ(m.has_value(), c.found) << c.text;
    if (m) {
      EXPECT_EQ(m->RowID, c.row) << c.text;
    }
  }
}

TEST(MarkersTest, HeaderMarker) {
  struct Case {
    std::string text;
    bool found;
    std::string marker;
    int64_t row;
  } cases[] = {
      {"bash: ok — [elided: read 3+ rounds ago] full output: tool_output id=9", true, "[elided: read 3+ rounds ago]",
       9},
      {"[elided: read 3+ rounds ago; digest-capped]", true, "[elided: read 3+ rounds ago; digest-capped]", 0},
      {"[elided: diff output, read 12+ rounds ago] full output: tool_output id=0042xyz", true,
       "[elided: diff output, read 12+ rounds ago]", 42},
      {"[elided: inherited from the seed's transcript; digest-capped] full output: tool_output id=5", true,
       "[elided: inherited from the seed's transcript; digest-capped]", 5},
      {"[elided: read 3+ rounds ago] full output: tool_output id=0", true, "[elided: read 3+ rounds ago]", 0},
      {"[elided: read 0+ rounds ago]", false, "", 0},
      {"[elided: read 03+ rounds ago]", false, "", 0},
      {"[elided: read +3+ rounds ago]", false, "", 0},
      {"[elided: something] [elided: read 2+ rounds ago]", true, "[elided: read 2+ rounds ago]", 0},
  };
  for (const auto& c : cases) {
    auto m = findHeaderMarker(c.text);
    EXPECT_EQ(m.has_value(), c.found) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->Marker, c.marker) << c.text;
    EXPECT_EQ(m->RowID, c.row) << c.text;
  }
  EXPECT_EQ(headerPointerRowAfter(" full output: tool_output id=99999999999999999999", 0), 0);
}

TEST(MarkersTest, FailedNoteMarker) {
  struct Case {
    std::string text;
    bool found;
    int64_t row;
  } cases[] = {
      {R"(x {"_elided":"failed bash call; full arguments: tool_output id=12"} y)", true, 12},
      {R"({"_elided":"failed bash call"})", true, 0},
      {R"({"_elided":"failed call"})", false, 0},
      {R"({"_elided":"failed my tool call"})", false, 0},
      {R"({"_elided":"failed bash call; full arguments: tool_output id=0"})", false, 0},
      {R"({"_elided":"failed bash call; full arguments: tool_output id=012"})", false, 0},
      {R"({"_elided":"failed bash call")", false, 0},
      {R"({"_elided":"nope"} {"_elided":"failed edit call"})", true, 0},
  };
  for (const auto& c : cases) {
    auto m = findFailedNoteMarker(c.text);
    EXPECT_EQ(m.has_value(), c.found) << c.text;
    if (m) {
      EXPECT_EQ(m->RowID, c.row) << c.text;
    }
  }
  auto parts = failedNoteParts("failed x call; full arguments: tool_output id=3");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->Tool, "x");
  EXPECT_EQ(parts->Row, 3);
}

TEST(MarkersTest, AppliedArgsMarker) {
  const std::string good =
      R"({"_elided":{"new":"9 bytes; full arguments: tool_output id=4","old":"8 bytes; full arguments: tool_output id=4"}})";
  auto m = findAppliedArgsMarker("see " + good);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Start, 4u);
  EXPECT_EQ(m->Field, "new");
  EXPECT_EQ(m->RowID, 4);
  EXPECT_EQ(m->Marker, good);
  const std::string not_markers[] = {
      R"({"_elided":{"new":"9 bytes; full arguments: tool_output id=0"}})",
      R"({"_elided":{"new": "9 bytes; full arguments: tool_output id=4"}})",
      R"({"_elided":{"old":"1 bytes; full arguments: tool_output id=4","new":"9 bytes; full arguments: tool_output id=4"}})",
      R"({"_elided":{}})",
      R"({"_elided":{"new":"nine bytes"}})",
  };
  for (const auto& t : not_markers) EXPECT_FALSE(findAppliedArgsMarker(t)) << t;
}

TEST(MarkersTest, TranscriptMarkerTakesTheEarliest) {
  const std::string header = "[elided: read 2+ rounds ago]";
  const std::string digest = "[truncated: 5 bytes total; full output: tool_output id=8]";
  const std::string legacy = "[elided: 3 bytes; full arguments: tool_output id=6]";
  auto m = FindTranscriptMarker("a " + header + " b " + digest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Grammar, "header");
  m = FindTranscriptMarker("a " + digest + " b " + legacy);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Grammar, "digest");
  EXPECT_EQ(m->RowID, 8);
  m = FindTranscriptMarker(legacy + digest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Grammar, "argument");
  EXPECT_EQ(m->RowID, 6);
  EXPECT_FALSE(FindTranscriptMarker(""));
  EXPECT_FALSE(FindTranscriptMarker("abc"));
}

TEST(MarkersTest, FindElidedArgument) {
  const std::string digest = "[truncated: 5 bytes total; full output: tool_output id=8]";
  const std::string legacy = "[elided: 3 bytes; full arguments: tool_output id=6]";
  struct Case {
    std::string tool, args;
    bool found;
    std::string field, grammar;
    int64_t row;
    bool embedded;
  } cases[] = {
      // Any string "_elided" at the root is a failed-call note.
      {"bash", R"({"_elided":"whatever; full arguments: tool_output id=31"})", true, "_elided", "failed-call", 31, false},
      {"bash", R"({"_elided":"whatever"})", true, "_elided", "failed-call", 0, false},
      // An applied-args object resent at the root, as written.
      {"write_file", R"({"_elided":{"content":"9 bytes; full arguments: tool_output id=42"},"path":"a"})", true,
       "content", "applied-args", 42, false},
      // Not canonical (a blank): not the marker, and the notes hold none.
      {"write_file", R"({"_elided":{"content": "9 bytes; full arguments: tool_output id=42"},"path":"a"})", false, "",
       "", 0, false},
      // A digest inside a longer written field.
      {"write_file", R"({"content":"x )" + digest + R"( y","path":"a"})", true, "content", "digest", 8, true},
      {"write_file", R"({"content":")" + digest + R"("})", true, "content", "digest", 8, false},
      // The same text in a field that is not written is no hit.
      {"write_file", R"({"path":"x )" + digest + R"("})", false, "", "", 0, false},
      // A legacy marker as a whole value anywhere, even in a list.
      {"bash", R"({"a":{"b":["x",")" + legacy + R"("]}})", true, "a.b[1]", "argument", 6, false},
      // The leaf drops parents and list positions.
      {"edit", R"({"edits":[{"new":")" + digest + R"( tail"}]})", true, "edits[0].new", "digest", 8, true},
      {"edit", R"({"edits":[{"old":")" + digest + R"( tail"}]})", false, "", "", 0, false},
      {"bash", "[1,2]", false, "", "", 0, false},
      {"bash", "not json", false, "", "", 0, false},
  };
  for (const auto& c : cases) {
    auto r = FindElidedArgument(c.tool, c.args);
    EXPECT_EQ(r.has_value(), c.found) << c.args;
    if (!r) continue;
    EXPECT_EQ(r->Field, c.field) << c.args;
    EXPECT_EQ(r->Grammar, c.grammar) << c.args;
    EXPECT_EQ(r->RowID, c.row) << c.args;
    EXPECT_EQ(r->Embedded, c.embedded) << c.args;
  }
}

TEST(MarkersTest, Helpers) {
  EXPECT_EQ(elidedFieldLeaf("a.b[2].new"), "new");
  EXPECT_EQ(elidedFieldLeaf("content[3]"), "content");
  EXPECT_EQ(elidedFieldLeaf("body"), "body");
  EXPECT_EQ(elidedPointerRow("failed x call; full arguments: tool_output id=5"), 5);
  EXPECT_EQ(elidedPointerRow("full arguments: tool_output id=5x"), 0);
  EXPECT_EQ(elidedPointerRow("none"), 0);
  auto n = appliedNoteParts("0 bytes; full arguments: tool_output id=1");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Size, 0);
  EXPECT_FALSE(appliedNoteParts("0 bytes; full arguments: tool_output id=1 "));
}

}  // namespace
}  // namespace kiv::db

namespace kiv::db {
namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Hostile arguments: nesting past the reader's bound is refused without a walk; nesting within it
// is walked without recursion; a marker at the bottom still names its full path.
TEST(MarkersTest, DeepArgumentsAreWalkedWithoutRecursion) {
  const std::string digest = "[truncated: 5 bytes total; full output: tool_output id=8]";
  EXPECT_FALSE(FindElidedArgument("write_file", Repeat("{\"a\":", 50000) + "1" + Repeat("}", 50000)));
  EXPECT_FALSE(FindElidedArgument("write_file", "{\"a\":" + Repeat("[", 100000) + Repeat("]", 100000) + "}"));

  constexpr int kDepth = 200;  // 401 levels, within the reader's bound
  const std::string deep = Repeat("{\"k\":[", kDepth) + "{\"content\":\"" + digest + "\"}" + Repeat("]}", kDepth);
  auto hit = FindElidedArgument("write_file", deep);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Grammar, "digest");
  EXPECT_EQ(hit->Field, Repeat("k[0].", kDepth) + "content");
}

// Long runs of marker openings with no close, or with one close at the very end, cost one pass.
TEST(MarkersTest, ScansOfRepeatedOpeningsAreLinear) {
  const size_t n = (2u << 20) / 12;  // about 2 MiB
  const std::string failed = Repeat("{\"_elided\":\"", n);
  const std::string applied = Repeat("{\"_elided\":{", n);
  EXPECT_FALSE(findFailedNoteMarker(failed));
  EXPECT_FALSE(findFailedNoteMarker(failed + "\"}"));
  EXPECT_FALSE(findAppliedArgsMarker(applied));
  EXPECT_FALSE(findAppliedArgsMarker(applied + "}}"));
  EXPECT_FALSE(FindTranscriptMarker(failed + applied + "\"}}}"));
  // A real marker after the run is still found.
  const std::string note = R"({"_elided":{"content":"9 bytes; full arguments: tool_output id=42"}})";
  auto m = findAppliedArgsMarker(applied + note);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Start, applied.size());
  EXPECT_EQ(m->RowID, 42);
  const std::string fnote = FailedArgumentsMarker("bash", 7);
  auto f = findFailedNoteMarker(failed + fnote);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Start, failed.size());
  EXPECT_EQ(f->RowID, 7);
  // A marker right after an opening that overlaps its own first brace.
  auto overlapped = findAppliedArgsMarker("{\"_elided\":" + note);
  ASSERT_TRUE(overlapped);
  EXPECT_EQ(overlapped->Start, 11u);
}

// A wide object under a long key: each string is looked at once, and no path is built for it.
TEST(MarkersTest, WideArgumentsUnderALongKey) {
  const std::string key(1 << 20, 'k');
  std::string args = "{\"" + key + "\":[";
  for (int i = 0; i < 100000; ++i) args += i ? ",\"x\"" : "\"x\"";
  args += "]}";
  EXPECT_FALSE(FindElidedArgument("write_file", args));
}

}  // namespace
}  // namespace kiv::db
