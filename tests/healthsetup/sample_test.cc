// Sampling anchors with their excerpts, the candidates of past edits, and the leak check.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "healthsetup/fixture.h"
#include "healthsetup/healthsetup.h"

namespace kiv::healthsetup {
namespace {

using anchors::Anchor;

// Line i of the text stands at index i - 1, so an excerpt starting at 0 begins with "l1".
std::vector<std::string> Numbered(int n) {
  std::vector<std::string> lines;
  for (int i = 1; i <= n; ++i) lines.push_back(fmt::format("l{}", i));
  return lines;
}

// The range is zero-based and excludes its end: 0..2 gives l1 and l2. Bounds outside the text are
// clamped, so -3..1 gives l1 and 3..99 gives l4 and l5. With a limit of 2, five lines leave 5 - 2
// = 3 for the closing note; a limit equal to the length adds no note. A start past the end gives
// an empty string.
TEST(Excerpt, Cases) {
  const auto lines = Numbered(5);
  struct Case {
    int64_t start, end, limit;
    std::string want;
  } cases[] = {
      {0, 2, 10, "l1\nl2"},
      {-3, 1, 10, "l1"},
      {3, 99, 10, "l4\nl5"},
      {0, 5, 2, "l1\nl2\n\u2026 (3 more lines)"},
      {0, 5, 5, "l1\nl2\nl3\nl4\nl5"},
      {4, 2, 10, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(excerpt(lines, c.start, c.end, c.limit), c.want) << c.start << ".." << c.end;
}

TEST(HeadingExcerpts, SectionsRunToTheNextHeadingOfAnyLevel) {
  std::vector<std::string> lines = {"# Top", "intro", "## Install", "step", "### Deep", "more", "## Install", "again"};
  // "Install" stands here twice and the first one is used. "# Top" stops at "## Install" although
  // that heading is deeper. An unknown heading yields an empty string, which keeps results and
  // anchors aligned by position.
  auto got = headingExcerpts(lines,
                             {{"heading", "Install"}, {"heading", "Deep"}, {"heading", "Top"}, {"heading", "Nope"}}, 120);
  EXPECT_EQ(got, (std::vector<std::string>{"## Install\nstep", "### Deep\nmore", "# Top\nintro", ""}));
  // A 130-line section with the default limit: 120 lines and the count of the rest.
  std::vector<std::string> long_doc = {"# Long"};
  // One heading and 129 lines make 130. The heading counts towards the limit, so 119 of the "x"
  // lines are shown and 130 - 120 = 10 are left.
  for (int i = 0; i < 129; ++i) long_doc.push_back("x");
  std::string want = "# Long";
  for (int i = 0; i < 119; ++i) want += "\nx";
  want += "\n\u2026 (10 more lines)";
  EXPECT_EQ(headingExcerpts(long_doc, {{"heading", "Long"}}, 120), (std::vector<std::string>{want}));
}

TEST(YamlExcerpts, FirstKeyLineAndItsBlock) {
  std::vector<std::string> lines = {
      "server:",          // 0
      "  host: a",        // 1
      "  listen: :80",    // 2
      "    extra: 1",     // 3
      "",                 // 4
      "      deeper: 2",  // 5
      "  next: b",        // 6
      "listen: top",      // 7
      "items:",           // 8
      "  - name: x",      // 9
      "\tmin_zoom: 3",    // 10 (a tab is no indentation)
      "tail: 1",          // 11
  };
  auto got = yamlExcerpts(lines,
                          {{"yaml-path", "server.listen"},
                           {"yaml-path", "server"},
                           {"yaml-path", "items.name"},
                           {"yaml-path", "listen"},
                           {"yaml-path", "host"}},
                          120);
  EXPECT_EQ(got[0], "  listen: :80\n    extra: 1\n\n      deeper: 2");
  EXPECT_EQ(got[1], "server:\n  host: a\n  listen: :80\n    extra: 1\n\n      deeper: 2\n  next: b");
  EXPECT_EQ(got[2], "");  // after a list dash the key is not found
  EXPECT_EQ(got[3], got[0]);  // the first line at any depth wins
  EXPECT_EQ(got[4], "  host: a");
}

// Gives the tests that need files on disk a suite name of their own.
class Files : public Checkout {};

TEST_F(Files, GoExcerptsFollowDeclarationsAndDocComments) {
  Write("a.go", R"(package a

import "fmt"

// Limit caps
// the count.
const Limit = 3

// Group doc.
var (
	First  = 1
	Second = 2
)

type T struct{}

// String names T.
func (T) String() string {
	return "t"
}

type U struct{}

func (U) String() string { return fmt.Sprint("u") }
)");
  auto got = candidatesFor(root_, "a.go", 120);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> ids, contents;
  for (const auto& c : *got) {
    ids.push_back(c.anchor.kind + ":" + c.anchor.value);
    contents.push_back(c.content);
  }
  // Anchors come in the order of the declarations, and a grouped var gives one for each name. The
  // receiver is not part of the anchor, which is why both methods are go-symbol:String.
  EXPECT_EQ(ids, (std::vector<std::string>{"go-symbol:Limit", "go-symbol:First", "go-symbol:Second", "go-symbol:T",
                                           "go-symbol:String", "go-symbol:U", "go-symbol:String"}));
  EXPECT_EQ(contents[0], "// Limit caps\n// the count.\nconst Limit = 3");
  // A name inside a group gets the whole group as its excerpt, with the comment above "var (".
  EXPECT_EQ(contents[1], "// Group doc.\nvar (\n\tFirst  = 1\n\tSecond = 2\n)");
  EXPECT_EQ(contents[2], contents[1]);
  EXPECT_EQ(contents[3], "type T struct{}");
  // Both String methods carry the later one's excerpt.
  EXPECT_EQ(contents[4], "func (U) String() string { return fmt.Sprint(\"u\") }");
  // Excerpts are looked up by name, so the later declaration replaces the earlier one for both
  // anchors.
  EXPECT_EQ(contents[6], contents[4]);
  // candidatesFor leaves these fields unset; Sample and CandidatesFromEdits return candidates with
  // the file filled in, and ID() needs it. That is why the ids above are built from the anchor
  // alone.
  for (const auto& c : *got) {
    EXPECT_TRUE(c.area.empty());
    EXPECT_TRUE(c.file.empty());
    EXPECT_EQ(c.touches, 0);
  }
}

TEST_F(Files, CandidatesForRefusalsAndOtherFiles) {
  Write("bad.go", "package a\nfunc (\n");
  // A Go file that does not parse is an error, as is a missing file, whereas an unsupported
  // extension below succeeds with an empty list.
  EXPECT_FALSE(candidatesFor(root_, "bad.go", 120));
  EXPECT_FALSE(candidatesFor(root_, "missing.md", 120));
  Write("x.txt", "# not markdown\n");
  auto none = candidatesFor(root_, "x.txt", 120);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A CRLF file keeps its carriage returns inside the lines.
  Write("c.yaml", "a: 1\r\nb: 2\r\n");
  auto crlf = candidatesFor(root_, "c.yaml", 120);
  ASSERT_TRUE(crlf) << crlf.error().message();
  ASSERT_EQ(crlf->size(), 2u);
  // Lines are split at "\n" alone, so the "\r" remains as the last character.
  EXPECT_EQ((*crlf)[0].content, "a: 1\r");
}

// Two go files with two declarations in each of n areas; touches fall with the area's index.
class Sampling : public Checkout {
 protected:
  // Writes the files and gives them 100 - 2a - f touches: a00/f0.go has 100, a00/f1.go 99 and
  // a01/f0.go 98. Lower area and file numbers therefore rank first. Functions are named after the
  // file number, so A0 occurs in every area and only the path tells the ids apart.
  SurveyReport Report(int areas, int files_per_area) {
    SurveyReport r;
    r.root = root_;
    for (int a = 0; a < areas; ++a) {
      for (int f = 0; f < files_per_area; ++f) {
        const std::string path = fmt::format("a{:02}/f{}.go", a, f);
        Write(path, fmt::format("package p\n\nfunc A{0}() {{}}\n\nfunc B{0}() {{}}\n", f));
        r.file_touches[path] = 100 - a * 2 - f;
      }
    }
    // Has to follow the loops, since the area figures are computed from the finished touch counts.
    r.areas = areaStats(r.file_touches);
    return r;
  }
  // Joins area and id in one string, so that a single comparison checks the choice, the order and
  // the area.
  static std::vector<std::string> IDs(const std::vector<Candidate>& cs) {
    std::vector<std::string> ids;
    for (const auto& c : cs) ids.push_back(c.area + " " + c.ID());
    return ids;
  }
};

TEST_F(Sampling, TwentyAreasFillAtThirtySix) {
  SurveyReport r = Report(20, 3);
  Write("README.md", "# Readme\n");
  // Empty options take the defaults, two candidates per area and 36 in all. 18 areas with two each
  // reach 36, so the last two areas and README.md get no place.
  auto got = Sample(root_, r, {});
  ASSERT_EQ(got.size(), 36u);
  for (int a = 0; a < 18; ++a) {
    // Both picks of an area stand together and come from different files: one anchor is taken from
    // f0.go and then one from f1.go, before any file gives its second.
    EXPECT_EQ(got[2 * a].ID(), fmt::format("a{:02}/f0.go#go-symbol:A0", a));
    EXPECT_EQ(got[2 * a + 1].ID(), fmt::format("a{:02}/f1.go#go-symbol:A1", a));
    EXPECT_EQ(got[2 * a].area, fmt::format("a{:02}", a));
    EXPECT_EQ(got[2 * a].touches, 100 - a * 2);
    EXPECT_FALSE(got[2 * a].content.empty());
  }
}

TEST_F(Sampling, FewAreasAndTheEntryFiles) {
  SurveyReport r = Report(3, 1);
  Write("AGENTS.md", "no headings\n");
  // "Two" does not appear in the result: README.md and CLAUDE.md give one heading each in the
  // first pass, which fills the two places of the entry area.
  Write("README.md", "# One\n\n## Two\n");
  Write("CLAUDE.md", "# Claude\n");
  auto got = Sample(root_, r, {});
  // Each area's one file gives its first anchor in pass 0 and its second in pass 1; AGENTS.md
  // offers nothing, so CLAUDE.md comes in after README.md.
  EXPECT_EQ(IDs(got), (std::vector<std::string>{
                          "a00 a00/f0.go#go-symbol:A0", "a01 a01/f0.go#go-symbol:A0", "a02 a02/f0.go#go-symbol:A0",
                          "(session entry) README.md#heading:One", "(session entry) CLAUDE.md#heading:Claude",
                          "a00 a00/f0.go#go-symbol:B0", "a01 a01/f0.go#go-symbol:B0", "a02 a02/f0.go#go-symbol:B0"}));
  // README.md is not in the report's touch counts here, so it carries 0.
  EXPECT_EQ(got[3].touches, 0);
  // The section holds the heading and the blank line before "## Two"; joined, they end in a
  // newline.
  EXPECT_EQ(got[3].content, "# One\n");
}

TEST_F(Sampling, ShortAreasCapsAndDuplicates) {
  SurveyReport r;
  r.root = root_;
  Write("one/only.md", "# Only\n");
  Write("README.md", "# Read\n");
  // gone/x.go has the most touches but was not written to disk, so its area ranks high and still
  // yields nothing.
  r.file_touches = {{"one/only.md", 5}, {"README.md", 4}, {"gone/x.go", 9}};
  r.areas = areaStats(r.file_touches);
  auto got = Sample(root_, r, {});
  // The area of a vanished file gets nothing; the one-anchor file gives one candidate; README.md,
  // taken under "(root files)", is skipped by its id in "(session entry)".
  EXPECT_EQ(IDs(got),
            (std::vector<std::string>{"one one/only.md#heading:Only", "(root files) README.md#heading:Read"}));
  EXPECT_EQ(got[0].touches, 5);

  // Caps below one take the defaults; a cap of one per area.
  EXPECT_EQ(Sample(root_, r, {.CandidatesPerArea = 0, .MaxCandidates = -1}).size(), 2u);
  SurveyReport wide = Report(4, 2);
  EXPECT_EQ(Sample(root_, wide, {.CandidatesPerArea = 1, .MaxCandidates = 3}).size(), 3u);
  auto one_each = Sample(root_, wide, {.CandidatesPerArea = 1});
  // Four areas give one candidate each, and README.md, still on disk from above, adds the fifth.
  // It is not in this report's touch counts, so this time it comes from the entry files.
  ASSERT_EQ(one_each.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(one_each[i].file.ends_with("f0.go")) << one_each[i].file;
  EXPECT_EQ(one_each[4].ID(), "README.md#heading:Read");
}

TEST_F(Sampling, SameIdTwiceInAFileIsTakenOnce) {
  Write("m/s.go", "package m\n\ntype A struct{}\n\nfunc (A) String() string { return \"\" }\n\ntype B struct{}\n\n"
                  "func (B) String() string { return \"\" }\n");
  SurveyReport r;
  r.root = root_;
  r.file_touches = {{"m/s.go", 1}};
  r.areas = areaStats(r.file_touches);
  // One candidate per file and pass: A in pass 0, String in pass 1; with the duplicates up front
  // only one String would ever be taken.
  auto got = Sample(root_, r, {.CandidatesPerArea = 5});
  // B is missing although the area has room for five: there are two passes with one anchor per
  // file in each, so a single file gives at most two.
  EXPECT_EQ(IDs(got), (std::vector<std::string>{"m m/s.go#go-symbol:A", "m m/s.go#go-symbol:String"}));
  Write("d/two.go", "package d\n\nfunc (X) F() {}\n\nfunc (Y) F() {}\n");
  r.file_touches = {{"d/two.go", 1}};
  r.areas = areaStats(r.file_touches);
  got = Sample(root_, r, {.CandidatesPerArea = 5});
  EXPECT_EQ(IDs(got), (std::vector<std::string>{"d d/two.go#go-symbol:F"}));
  // The two methods share one id, so one candidate remains, and it carries the excerpt of the
  // later declaration.
  EXPECT_EQ(got[0].content, "func (Y) F() {}");
}

TEST_F(Files, CandidatesFromEdits) {
  Write("docs/guide.md", "# One\na\n# Two\nb\n# Three\nc\n");
  Write("cfg/app.yaml", "server:\n  port: 1\n");
  // This file lies inside the checkout, so "../other/file.go" would wrongly produce a candidate if
  // its leading dots were merely stripped.
  Write("other/file.go", "package other\n\nfunc F() {}\n");
  std::filesystem::create_directories(tmp_.Join("other"));
  // "docs/../../x.go" starts inside the checkout but resolves to ../x.go, so it is dropped like
  // the openly climbing path. "./docs//guide.md" resolves to docs/guide.md and is kept. The empty,
  // absolute and missing paths and the .txt file add nothing and do not stop the rest.
  auto got = CandidatesFromEdits(root_, "make the guide clearer",
                                 {"", "/abs/docs/guide.md", "../other/file.go", "docs/../../x.go", "./docs//guide.md",
                                  "missing.go", "notes.txt", "cfg/app.yaml"});
  std::vector<std::string> ids;
  for (const auto& c : got) {
    ids.push_back(c.ID());
    EXPECT_EQ(c.question, "make the guide clearer");
    EXPECT_TRUE(c.area.empty());
    EXPECT_EQ(c.touches, 0);
  }
  // Two anchors are taken per file, in file order, so "Three" is left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"docs/guide.md#heading:One", "docs/guide.md#heading:Two",
                                           "cfg/app.yaml#yaml-path:server", "cfg/app.yaml#yaml-path:server.port"}));
  // Harvested excerpts stop at 40 lines.
  std::string big = "# Big\n";
  // With the heading the file has 51 lines; 40 are shown and 51 - 40 = 11 are counted in the note.
  for (int i = 0; i < 50; ++i) big += "x\n";
  Write("big.md", big);
  auto capped = CandidatesFromEdits(root_, "q", {"big.md"});
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_TRUE(capped[0].content.ends_with("\n\u2026 (11 more lines)")) << capped[0].content;
}

TEST(FoldIdentity, Cases) {
  EXPECT_EQ(foldIdentity("Min_Zoom-Level"), "min zoom level");
  // Lower-casing goes letter by letter: the ß stays as it is, and the last Σ becomes σ, not the
  // word-final ς. The next case shows an invalid UTF-8 byte turning into U+FFFD.
  EXPECT_EQ(foldIdentity("ÉCOLE Straße ΣΑΣ"), "école straße σασ");
  EXPECT_EQ(foldIdentity("a\xffZ"), "a\uFFFDz");
}

// Question and names are compared after folding, so "min zoom" gives away "min_zoom". For a dotted
// path the whole value is tried before its last segment, and for a file the full path before the
// base name; the reason quotes the one that matched, in its original spelling. An empty file or
// anchor value matches nothing, although every string contains the empty one. A control character
// is not folded to a space, and the reason prints it escaped.
TEST(LeakReason, Cases) {
  struct Case {
    std::string question, file;
    Anchor anchor;
    std::string why;
  } cases[] = {
      {"Which setting decides the min zoom?", "conf/common.yaml", {"yaml-path", "min_zoom"}, "names its anchor \"min_zoom\""},
      {"Which setting decides the min zoom?", "conf/common.yaml", {"yaml-path", "map.min_zoom"},
       "names its anchor \"min_zoom\""},
      {"Where is MAP.MIN-ZOOM read?", "conf/common.yaml", {"yaml-path", "map.min_zoom"},
       "names its anchor \"map.min_zoom\""},
      {"What does common.yaml say about tiles?", "conf/common.yaml", {"yaml-path", "tiles.size"},
       "names its file \"common.yaml\""},
      {"What is in conf/common.yaml?", "conf/common.yaml", {"yaml-path", "x"}, "names its file \"conf/common.yaml\""},
      {"How large may a tile get?", "conf/common.yaml", {"yaml-path", "tiles.size"}, ""},
      {"Which function parses go symbols?", "p.go", {"go-symbol", "size"}, ""},
      {"Where is the parser?", "", {"go-symbol", "Lexer"}, ""},
      {"what does the dir/ hold", "dir/", {"heading", "Z"}, "names its file \"dir/\""},
      {"Anything in a quote \"x\"?", "a\"x\"", {"text", ""}, ""},
      {"the . file", ".", {"heading", "Q"}, "names its file \".\""},
      {"line one", "docs/line\x01one.md", {"heading", "line\x01one"}, ""},
      {"about line\x01one", "x", {"heading", "line\x01one"}, "names its anchor \"line\\x01one\""},
  };
  for (const Case& c : cases) EXPECT_EQ(LeakReason(c.question, c.file, c.anchor), c.why) << c.question;
}

TEST(LeakFilter, Cases) {
  Candidate a{.file = "conf/common.yaml", .anchor = {"yaml-path", "min_zoom"}};
  Candidate b{.file = "docs/x.md", .anchor = {"heading", "Install"}, .question = "own question about setup"};
  Candidate c{.file = "docs/y.md", .anchor = {"heading", "Deploy"}, .question = "carried"};
  Candidate d{.file = "src/z.go", .anchor = {"go-symbol", "Run"}};
  // An entry here takes precedence over the question a candidate carries, even when it is empty: c
  // loses "carried" and is dropped. b has no entry and keeps its own question, and an id that
  // belongs to no candidate is ignored.
  std::map<std::string, std::string> questions = {
      {a.ID(), "How is the smallest min zoom set?"},
      {c.ID(), ""},
      {"unrelated#heading:x", "ignored"},
  };
  LeakResult r = LeakFilter({a, b, c, d}, questions);
  ASSERT_EQ(r.clean.size(), 1u);
  EXPECT_EQ(r.clean[0].ID(), "docs/x.md#heading:Install");
  EXPECT_EQ(r.clean[0].question, "own question about setup");
  // Dropped candidates keep their input order; a has a question that leaks, while c and d end up
  // with none.
  EXPECT_EQ(r.dropped, (std::vector<Rejected>{{"conf/common.yaml#yaml-path:min_zoom", "names its anchor \"min_zoom\""},
                                              {"docs/y.md#heading:Deploy", "no question arrived"},
                                              {"src/z.go#go-symbol:Run", "no question arrived"}}));
  LeakResult none = LeakFilter({}, {});
  EXPECT_TRUE(none.clean.empty());
  EXPECT_TRUE(none.dropped.empty());
}

TEST(CandidateJSON, FormAndReading) {
  Candidate c{.area = "a", .file = "f.md", .anchor = {"heading", "H <1> & 2"}, .content = "# H", .touches = 3};
  EXPECT_EQ(json::Encode(ToJSON(c)),
            R"({"area":"a","file":"f.md","anchor":{"kind":"heading","value":"H \u003c1\u003e \u0026 2"},"content":"# H","touches":3})");
  c.question = "q";
  // The last 15 characters are exactly "question":"q" and the closing brace, which shows that the
  // key comes last.
  EXPECT_EQ(json::Encode(ToJSON(c)).substr(json::Encode(ToJSON(c)).size() - 15), R"("question":"q"})");
  EXPECT_EQ(c.ID(), "f.md#heading:H <1> & 2");
  // Keys match whatever their case, the unknown key "more" is skipped, and null becomes a
  // candidate with default fields instead of an error.
  auto v = json::Parse(R"([{"FILE":"x.md","Anchor":{"KIND":"heading","value":"V"},"question":"Q","more":1},null])");
  ASSERT_TRUE(v);
  auto list = DecodeCandidates(*v);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID(), "x.md#heading:V");
  EXPECT_EQ((*list)[0].question, "Q");
  auto bad = json::Parse(R"([{"touches":"many"}])");
  ASSERT_TRUE(bad);
  auto refused = DecodeCandidates(*bad);
  ASSERT_FALSE(refused);
  // The message gives the index and the field, so a wrong value can be found in a long list.
  EXPECT_EQ(refused.error().message(), "[0].touches: a string where a whole number is expected");
  auto obj = json::Parse(R"({})");
  // Even an empty object is refused, because the top level has to be a list.
  ASSERT_FALSE(DecodeCandidates(*obj));
}

}  // namespace
}  // namespace kiv::healthsetup
