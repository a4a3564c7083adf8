/*
 * Searches spool files with SpoolStream::Grep and checks the line numbers, payload offsets, frame
 * boundaries, context and caps it reports. Most tests build a spool's bytes in memory with
 * SpoolOf, often after Chunks has cut the payload so that lines run across frames, write them to a
 * temporary directory and open them read-only; the last test appends to a live stream instead. Two
 * kinds of position must be kept apart: an offset counts payload bytes alone, while a boundary is
 * a position in the file, where the 16-byte file header and the 16-byte header of each frame count
 * too.
 */
#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "jobs/spool.h"
#include "testing/temp_dir.h"

namespace kiv::jobs {
namespace {

using kiv::testing::TempDir;

// The file header followed by one frame per payload, numbered from 1 in the frame's second
// argument. The first frame therefore starts at byte 16, and a payload of n bytes moves the next
// frame on by 16 + n.
std::string SpoolOf(const std::vector<std::string>& payloads) {
  std::string out = FileHeaderBytes();
  int64_t at = 1;
  for (const auto& p : payloads) out += FrameBytes(p, at++);
  return out;
}

// Payload cut into frames of at most n bytes.
std::vector<std::string> Chunks(const std::string& payload, size_t n) {
  // n must be above 0, or the loop would not advance. The last piece may be shorter, and an empty
  // payload gives no frames at all.
  std::vector<std::string> out;
  for (size_t i = 0; i < payload.size(); i += n) out.push_back(payload.substr(i, n));
  return out;
}

// Lines prefix1 to prefixN, each ended by a newline. With prefix "l" the first nine take 3 bytes
// each, so l10 starts at offset 27.
std::string NumberedLines(int n, const std::string& prefix) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(TrimGrepLineTest, Cases) {
  // 300 bytes, of which the middle 60 must go: a trimmed line keeps its first and last 120 bytes.
  // The letters differ so that a cut at the wrong place shows.
  const std::string long_line = std::string(120, 'a') + std::string(60, 'm') + std::string(120, 'z');
  struct Case {
    std::string in, want;
  };
  // Carriage returns are dropped at the end of the line and kept inside it. They go before the
  // length is judged: 240 bytes and a carriage return come back as the 240 bytes, uncut.
  const std::vector<Case> cases = {
      {"", ""},
      {"abc\r", "abc"},
      {"abc\r\r\r", "abc"},
      {"a\rb", "a\rb"},
      {std::string(240, 'x'), std::string(240, 'x')},
      {std::string(240, 'x') + "\r", std::string(240, 'x')},
      {long_line, std::string(120, 'a') + " \u2026 " + std::string(120, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimGrepLine(c.in), c.want) << c.in.size();
  // 241 is the first length that is cut. The mark between the halves is a blank, a three-byte
  // ellipsis and a blank, so the result is 120 + 5 + 120 = 245 bytes, longer than what went in.
  EXPECT_EQ(TrimGrepLine(std::string(241, 'y')).size(), 245u);
}

// One row of the table in Cases. A row with err is checked for that error and nothing else;
// otherwise want_json and check each apply when they are set.
struct GrepCase {
  const char* name;
  std::string file;
  std::string pattern;
  // Handed to Grep as they stand, out-of-range values included, because bringing them into range
  // is part of what is tested.
  int before = 0, after = 0, max = 0;
  std::string want_json;  // the whole answer, canonical JSON; empty: see check / err
  std::string err;        // expected error text, "<p>" for the path
  // Gets the stream as well as the result, so a row can read back from the boundary it was given.
  std::function<void(const GrepResult&, const SpoolStream&)> check;
};

// A line far longer than what a search holds at once is still one line: the lines after it keep
// their numbers, it matches once, at its start, and a match anywhere in it (its end, across the
// places where it is read in parts) is found, while an anchor to the line's start matches only
// there.
TEST(GrepTest, AVeryLongLineIsOneLine) {
  // 5 + 200000 + 6 + 300000 + 5 = 500016 bytes without a newline, so the next line starts at
  // offset 500017.
  std::string head = "head-" + std::string(200000, 'a') + "MIDDLE" + std::string(300000, 'a') + "-tail";
  // Across the end of the first part a search holds (17 frames of 4096 bytes).
  head.replace(69630, 4, "SPAN");
  const std::string file = SpoolOf(Chunks(head + "\nafter-long-line\nlast\n", 4096));
  struct Case {
    std::string pattern;
    std::vector<int64_t> lines;  // the matching lines' numbers
  };
  // "^aa" must find nothing: the line starts with "head-", and a later part of it that happens to
  // begin with a's is no start of a line. "aaaa" occurs all over the line and still counts once.
  const std::vector<Case> cases = {
      {"after-long-line", {2}},
      {"aaaa", {1}},
      {"^head-", {1}},
      {"^aa", {}},
      {"a-tail$", {1}},
      {"aMIDDLEa", {1}},
      {"aSPANa", {1}},
      {"^last$", {3}},
  };
  TempDir dir;
  const std::string path = dir.Join("stdout");
  std::ofstream(path, std::ios::binary) << file;
  auto s = SpoolStream::ReadOnly(path, "stdout");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto r = s->Grep(c.pattern, 0, 0, 0);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<int64_t> got;
    for (const auto& m : r->matches) got.push_back(m.line_no);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(r->total, static_cast<int>(c.lines.size()));
    if (!got.empty() && got[0] == 1) {
      // Wherever in the line the match lies, the answer points to the line's start: offset 0, in
      // the frame at byte 16. The text is trimmed from both ends of the whole line, so SPAN and
      // MIDDLE don't show in it.
      EXPECT_EQ(r->matches[0].offset, 0);
      EXPECT_EQ(r->matches[0].boundary, 16);
      EXPECT_EQ(r->matches[0].line, "head-" + std::string(115, 'a') + " \u2026 " + std::string(115, 'a') + "-tail");
    }
    if (!got.empty() && got[0] == 2) {
      // The newline that ends the long line accounts for the extra 1.
      EXPECT_EQ(r->matches[0].offset, static_cast<int64_t>(head.size()) + 1);
    }
  }
}

TEST(GrepTest, Cases) {
  // More than the 69632 bytes that 17 frames of 4096 hold, so the two rows using it go past the
  // first part of a search.
  const std::string long70k(70000, 'x');
  // 18 bytes of the second frame are its 16-byte header and 2 of its 4 payload bytes, as if the
  // write had been cut short. The search answers from the complete frame before it.
  std::string incomplete = SpoolOf({"ok1\n"}) + FrameBytes("ok2\n", 9).substr(0, 18);
  std::string damaged = SpoolOf({"ok1\n", "ok2\n", "ok3\n"});
  // 16 bytes of file header and 20 of the first frame put the second frame at 36; its second byte
  // is overwritten. The match in the first frame doesn't save the call: the whole search fails.
  damaged[16 + 20 + 1] = 'X';  // the second frame's magic

  // A boundary is the start of the frame that holds the line's first byte. In the row with empty
  // frames these start at 16, 32, 50, 66 and 82, and "hit" reports 82, not one of the empty frames
  // before it. An answer without matches holds an empty list, and a match without context lacks
  // the before or after key.
  const std::vector<GrepCase> cases = {
      {"no match: matches null", SpoolOf({"one\ntwo\n"}), "zzz", 2, 2, 0,
       R"({"matches":[],"total":0,"truncated":false})"},
      {"context on both sides", SpoolOf({"a1\nb2\nc3\nd4\ne5\n"}), "c", 1, 1, 0,
       R"({"matches":[{"line_no":3,"offset":6,"line":"c3","boundary":16,"before":[{"line_no":2,"offset":3,"line":"b2"}],)"
       R"("after":[{"line_no":4,"offset":9,"line":"d4"}]}],"total":1,"truncated":false})"},
      {"before 2 on line 1: no before key", SpoolOf({"hit\nx\n"}), "hit", 2, 0, 0,
       R"({"matches":[{"line_no":1,"offset":0,"line":"hit","boundary":16}],"total":1,"truncated":false})"},
      {"after 3 on the last line (no newline): no after key", SpoolOf({"x\nhit"}), "hit", 0, 3, 0,
       R"({"matches":[{"line_no":2,"offset":2,"line":"hit","boundary":16}],"total":1,"truncated":false})"},
      {"adjacent matches with after 1", SpoolOf({"e1\ne2\nz\n"}), "^e", 0, 1, 0,
       R"({"matches":[{"line_no":1,"offset":0,"line":"e1","boundary":16,"after":[{"line_no":2,"offset":3,"line":"e2"}]},)"
       R"({"line_no":2,"offset":3,"line":"e2","boundary":16,"after":[{"line_no":3,"offset":6,"line":"z"}]}],)"
       R"("total":2,"truncated":false})"},
      {"before 9 and after -3 act as 4 and 0", SpoolOf({NumberedLines(10, "l")}), "l10", 9, -3, 0,
       R"({"matches":[{"line_no":10,"offset":27,"line":"l10","boundary":16,"before":[)"
       R"({"line_no":6,"offset":15,"line":"l6"},{"line_no":7,"offset":18,"line":"l7"},)"
       R"({"line_no":8,"offset":21,"line":"l8"},{"line_no":9,"offset":24,"line":"l9"}]}],"total":1,"truncated":false})"},
      {"carriage return kept for matching: $ misses", SpoolOf({"abc\r\n"}), "abc$", 0, 0, 0,
       R"({"matches":[],"total":0,"truncated":false})"},
      {"carriage return dropped from the text", SpoolOf({"abc\r\n"}), "abc", 0, 0, 0,
       R"({"matches":[{"line_no":1,"offset":0,"line":"abc","boundary":16}],"total":1,"truncated":false})"},
      {"a line across two frames has the first frame as boundary", SpoolOf({"xx\nfir", "st\nsecond\n"}), "first", 0,
       0, 0, R"({"matches":[{"line_no":2,"offset":3,"line":"first","boundary":16}],"total":1,"truncated":false})"},
      {"a line starting in the second frame", SpoolOf({"xx\nfir", "st\nsecond\n"}), "second", 0, 0, 0,
       R"({"matches":[{"line_no":3,"offset":9,"line":"second","boundary":38}],"total":1,"truncated":false})"},
      {"a line starting right at a frame start", SpoolOf({"one\n", "two\n"}), "two", 0, 0, 0,
       R"({"matches":[{"line_no":2,"offset":4,"line":"two","boundary":36}],"total":1,"truncated":false})"},
      {"an empty line is a line", SpoolOf({"a\n\nb\n"}), "^$", 0, 0, 0,
       R"({"matches":[{"line_no":2,"offset":2,"line":"","boundary":16}],"total":1,"truncated":false})"},
      {"empty frames are stepped over", SpoolOf({"", "a\n", "", "", "hit\n"}), "hit", 1, 0, 0,
       R"({"matches":[{"line_no":2,"offset":2,"line":"hit","boundary":82,"before":[{"line_no":1,"offset":0,"line":"a"}]}],)"
       R"("total":1,"truncated":false})"},
      {"case-sensitive unless (?i)", SpoolOf({"Error\nerror\n"}), "(?i)ERROR", 0, 0, 0,
       R"({"matches":[{"line_no":1,"offset":0,"line":"Error","boundary":16},{"line_no":2,"offset":6,"line":"error","boundary":16}],)"
       R"("total":2,"truncated":false})"},
      {"incomplete last frame: earlier lines answered", incomplete, "ok", 0, 0, 0,
       R"({"matches":[{"line_no":1,"offset":0,"line":"ok1","boundary":16}],"total":1,"truncated":false})"},
      {"damaged magic in the middle", damaged, "ok", 0, 0, 0, "",
       "offset is not a frame boundary: <p> carries a frame that does not start with the magic (is this a spool from "
       "another program?)"},
      {"bad pattern", SpoolOf({"x\n"}), "(", 0, 0, 0, "", "jobs: grep pattern: missing ): ("},
      {"150 matches, max 0: 40", SpoolOf(Chunks(NumberedLines(150, "match "), 4096)), "match", 0, 0, 0, "", "",
       [](const GrepResult& r, const SpoolStream&) {
         // The cap limits what is returned, not what is counted: total still covers all 150
         // matches, and truncated tells that some were left out. The first 40 are the ones
         // returned.
         EXPECT_EQ(r.matches.size(), 40u);
         EXPECT_EQ(r.total, 150);
         EXPECT_TRUE(r.truncated);
         EXPECT_EQ(r.matches.back().line, "match 40");
       }},
      {"150 matches, max 500: 100", SpoolOf(Chunks(NumberedLines(150, "match "), 4096)), "match", 0, 0, 500, "", "",
       [](const GrepResult& r, const SpoolStream&) {
         // A request above 100 is lowered to 100 and not refused.
         EXPECT_EQ(r.matches.size(), 100u);
         EXPECT_EQ(r.total, 150);
         EXPECT_TRUE(r.truncated);
       }},
      {"150 matches, max 150: held to 100", SpoolOf(Chunks(NumberedLines(150, "match "), 4096)), "match", 0, 0, 150, "", "",
       [](const GrepResult& r, const SpoolStream&) {
         EXPECT_EQ(r.matches.size(), 100u);
         EXPECT_TRUE(r.truncated);
       }},
      {"a 70,000-byte line in 4096-byte frames is one line", SpoolOf(Chunks(long70k, 4096)), "x", 0, 0, 0, "", "",
       [](const GrepResult& r, const SpoolStream&) {
         ASSERT_EQ(r.matches.size(), 1u);
         EXPECT_EQ(r.total, 1);
         EXPECT_EQ(r.matches[0].line_no, 1);
         EXPECT_EQ(r.matches[0].offset, 0);
         EXPECT_EQ(r.matches[0].boundary, 16);
         EXPECT_EQ(r.matches[0].line, std::string(120, 'x') + " \u2026 " + std::string(120, 'x'));
       }},
      {"offsets count payload bytes after a long line", SpoolOf(Chunks(long70k + "\nafter\n", 4096)), "after", 1, 0,
       0, "", "",
       [](const GrepResult& r, const SpoolStream&) {
         ASSERT_EQ(r.matches.size(), 1u);
         EXPECT_EQ(r.matches[0].line_no, 2);
         // 70000 bytes of the first line and its newline.
         EXPECT_EQ(r.matches[0].offset, 70001);
         ASSERT_EQ(r.matches[0].before.size(), 1u);
         EXPECT_EQ(r.matches[0].before[0].line_no, 1);
         EXPECT_EQ(r.matches[0].before[0].offset, 0);
         // Context lines are trimmed the same way as matching ones: 120 + 5 + 120 bytes.
         EXPECT_EQ(r.matches[0].before[0].line.size(), 245u);
       }},
      {"a window from the boundary shows the line", SpoolOf({"pre\nstart of ", "a long line\n", "tail\n"}), "long", 0,
       0, 0, "", "",
       [](const GrepResult& r, const SpoolStream& s) {
         ASSERT_EQ(r.matches.size(), 1u);
         // The boundary is a frame's start and not the line's, so the window opens with "pre" from
         // the line before. Reading on from there gives the matching line whole, although it is
         // split over two frames.
         auto w = s.ReadWindow(r.matches[0].boundary, 0);
         ASSERT_TRUE(w);
         EXPECT_EQ(w->data.rfind("pre\nstart of a long line\n", 0), 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Join("stdout");
    {
      // The inner block closes the stream, and so flushes it, before the spool is opened for
      // reading.
      std::ofstream f(path, std::ios::binary);
      f << c.file;
    }
    auto s = SpoolStream::ReadOnly(path, "stdout");
    auto r = s->Grep(c.pattern, c.before, c.after, c.max);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      std::string want = c.err;
      // The directory is new for each row, so the table can't hold the path and marks its place.
      if (auto p = want.find("<p>"); p != std::string::npos) want.replace(p, 3, path);
      EXPECT_EQ(r.error().message(), want);
      // A damaged frame can be told from a bad pattern by the error's kind, not just by its text.
      // The name is compared as a std::string, since comparing two char pointers would compare
      // addresses.
      EXPECT_EQ(Is(r.error(), ErrBadOffset), c.name == std::string("damaged magic in the middle"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    if (!c.want_json.empty()) {
      // Compared as encoded text, so the order of the keys and the absence of empty ones are
      // checked too.
      EXPECT_EQ(json::Encode(r->ToJSON()), c.want_json);
    }
    if (c.check) c.check(*r, *s);
  }
}

// Every line matched on its own is the reference; the search must find exactly those lines
// whatever the pattern's anchors and flags and however the frames cut the lines.
TEST(GrepTest, AgreesWithMatchingEachLineAlone) {
  // The start has a pattern's awkward cases: a carriage return, empty lines, words inside words, a
  // run of 5000 q's and bytes that are not UTF-8.
  std::string text = "alpha\nbeta\r\n\n\nword in a line\nsword\nab\nb\nxa\nBETA\n" + std::string(5000, 'q') +
                     "b\n" + "tab\there\n\xff\xfe bytes\nend b";
  // Over 300 more lines, so patterns that match them all go past the cap of 100 matches.
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + (i % 7 == 0 ? " b\n" : "\n");
  std::vector<std::string> lines;
  std::vector<int64_t> starts;
  // Splits at newlines and keeps lines and starts in step, so that line number n is found at index
  // n - 1 in both. A newline at the very end opens no further line, while a tail without one would
  // count as a line.
  for (size_t p = 0;;) {
    size_t nl = text.find('\n', p);
    if (nl == std::string::npos) {
      if (p < text.size()) lines.push_back(text.substr(p));
      if (p < text.size()) starts.push_back(static_cast<int64_t>(p));
      break;
    }
    starts.push_back(static_cast<int64_t>(p));
    lines.push_back(text.substr(p, nl - p));
    p = nl + 1;
  }
  // Frames of 1 to 61 bytes and some of 4096, so lines run across frames and pieces.
  std::vector<std::string> frames;
  for (size_t p = 0, k = 0; p < text.size(); ++k) {
    // k of 0, 1, 2 and 3 give 1, 14, 27 and 40 bytes, k of 4 gives 4096. The sizes are fixed by k,
    // so a failure repeats on the next run.
    size_t n = k % 5 == 4 ? 4096 : 1 + (k * 13) % 61;
    frames.push_back(text.substr(p, n));
    p += n;
  }
  TempDir dir;
  {
    std::ofstream f(dir.Join("stdout"), std::ios::binary);
    f << SpoolOf(frames);
  }
  auto s = SpoolStream::ReadOnly(dir.Join("stdout"), "stdout");
  // "a\\nb" must find nothing although "alpha" is followed by "beta": a match may not run over a
  // newline. The empty pattern and "e*" match on every line, the empty ones included.
  const std::vector<std::string> patterns = {
      "^b", "b$", "\\Ab", "b\\z", "(?-m)^b", "(?m)^b", "^$", "", "a\\nb", "\\bword\\b", "(?s)a.b", "[^a-z]",
      "e*", "(?i)^beta$", "\\r$", "^line [0-9]+ b$", "q{1000}b", "\\xff", "^(?:x|)a", "b(?-s:.)?$"};
  for (const auto& pat : patterns) {
    SCOPED_TRACE(pat);
    RE2 re(pat);
    ASSERT_TRUE(re.ok());
    std::vector<int64_t> want;
    for (size_t i = 0; i < lines.size(); ++i) {
      // The line is matched without its newline but with its carriage return, which is what "\\r$"
      // relies on.
      if (RE2::PartialMatch(lines[i], re)) want.push_back(static_cast<int64_t>(i) + 1);
    }
    // All within the limit of 4 context lines, so the expected context needs no clamping of its
    // own.
    for (int ctx : {0, 1, 3}) {
      auto r = s->Grep(pat, ctx, ctx, 100);
      ASSERT_TRUE(r) << r.error().message();
      // The total is compared with the full reference list, the returned matches further down with
      // its first 100.
      EXPECT_EQ(r->total, static_cast<int>(want.size()));
      std::vector<int64_t> got;
      for (const auto& m : r->matches) {
        got.push_back(m.line_no);
        EXPECT_EQ(m.offset, starts[static_cast<size_t>(m.line_no - 1)]);
        for (const auto& l : m.before) EXPECT_EQ(l.offset, starts[static_cast<size_t>(l.line_no - 1)]);
        for (const auto& l : m.after) EXPECT_EQ(l.offset, starts[static_cast<size_t>(l.line_no - 1)]);
        // Context: the lines right before and after, as far as the stream has them.
        std::vector<int64_t> before, after, want_before, want_after;
        for (const auto& l : m.before) before.push_back(l.line_no);
        for (const auto& l : m.after) after.push_back(l.line_no);
        for (int64_t k = std::max<int64_t>(1, m.line_no - ctx); k < m.line_no; ++k) want_before.push_back(k);
        for (int64_t k = m.line_no + 1; k <= std::min<int64_t>(static_cast<int64_t>(lines.size()), m.line_no + ctx); ++k) {
          want_after.push_back(k);
        }
        EXPECT_EQ(before, want_before) << m.line_no;
        EXPECT_EQ(after, want_after) << m.line_no;
        for (const auto& l : m.before) EXPECT_EQ(l.line, TrimGrepLine(lines[static_cast<size_t>(l.line_no - 1)]));
      }
      std::vector<int64_t> capped = want;
      capped.resize(std::min<size_t>(want.size(), 100));
      EXPECT_EQ(got, capped);
    }
  }
}

// Output is bytes: a byte that is no part of valid UTF-8 is a character of its own to a pattern,
// so a match runs across it as across any other, while valid UTF-8 still reads as characters.
// The same answers whether the lines come whole in one frame, or cut across many (each line then
// assembled and matched alone), and in the parts of a line too long to be held whole.
TEST(GrepTest, MatchesAcrossBytesThatAreNotUTF8) {
  // Four bytes that don't form UTF-8 between two words. They are octal because such an escape ends
  // after three digits; a hex one would swallow the "e" of "end".
  const std::string bad = "tail\377\376\300\200end";
  const std::string text = "before\n" + bad + "\n\u00e9 and \u00fc\n" + "head" + std::string(100000, 'a') +
                           "\377MID" + std::string(100000, 'b') + "\n";
  struct Case {
    std::string pattern;
    std::vector<int64_t> lines;
  };
  // "^tail.{4}end$" counts each of the four stray bytes as one character. "^.{7}$" fits the third
  // line, which has 7 characters in 9 bytes, so valid sequences aren't counted by the byte.
  const std::vector<Case> cases = {
      {"tail", {2}},
      {"end$", {2}},
      {"tail.*end", {2}},
      {"tail[^a]*end", {2}},
      {"tail(?s:.)*end", {2}},
      {"^tail.{4}end$", {2}},
      {"(?-m)tail.*end", {2}},
      {"^.{7}$", {3}},
      {"a.MID", {4}},
  };
  TempDir dir;
  // Frames of 3 bytes also cut through the middle of characters and of the run of stray bytes.
  for (size_t frame : {text.size(), size_t{3}, size_t{4096}}) {
    const std::string path = dir.Join("stdout." + std::to_string(frame));
    std::ofstream(path, std::ios::binary) << SpoolOf(Chunks(text, frame));
    auto s = SpoolStream::ReadOnly(path, "stdout");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.pattern + " in frames of " + std::to_string(frame));
      auto r = s->Grep(c.pattern, 0, 0, 0);
      ASSERT_TRUE(r) << r.error().message();
      std::vector<int64_t> got;
      for (const auto& m : r->matches) got.push_back(m.line_no);
      EXPECT_EQ(got, c.lines);
      // The line is shown as it was written.
      if (got == std::vector<int64_t>{2}) {
        // The stray bytes come back unchanged, not replaced; at 11 bytes the line is too short to
        // be trimmed.
        EXPECT_EQ(r->matches[0].line, bad);
      }
    }
  }
}

TEST(GrepTest, SearchesWhatWasWrittenWhenItBegan) {
  TempDir dir;
  auto s = SpoolStream::Create(dir.Join("pty"), "pty");
  ASSERT_TRUE(s);
  // One frame with 19 payload bytes: 9 for the first line and 10 for the second.
  ASSERT_TRUE((*s)->Append("build ok\nFAIL: one\n", 1));
  auto r = (*s)->Grep("FAIL", 0, 0, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total, 1);
  ASSERT_TRUE((*s)->Append("FAIL: two\n", 2));
  // The same open stream searches again and must take in the frame appended since the first
  // search.
  r = (*s)->Grep("FAIL", 0, 0, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total, 2);
  // File header, frame header and the 19 payload bytes place the second frame at 51. The offset in
  // the next check leaves out both headers and stays 19.
  EXPECT_EQ(r->matches[1].boundary, 16 + 16 + 19);
  EXPECT_EQ(r->matches[1].offset, 19);
}

}  // namespace
}  // namespace kiv::jobs
