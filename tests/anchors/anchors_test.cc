/*
 * Checks how questions about a source tree are loaded, validated, resolved against real files and
 * used to grade answers. A question names a file and an anchor, whose kind is a Go declaration, a
 * YAML path, a heading or plain text. Validation looks only at the question itself, while
 * resolving opens the file and returns the anchor's text in normal form, which grading then takes
 * as its literal. Most tests are tables that pin exact error messages, so rewording a message
 * means changing its row here. The resolving tests share a fixture with a temporary directory; the
 * others touch no files.
 */
#include "anchors/anchors.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "testing/temp_dir.h"

namespace kiv::anchors {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fills in a fixed, non-empty question text, so a case about missing question text has to build
// its Question by hand.
Question q(std::string id, std::string file, std::string_view kind, std::string value) {
  return {std::move(id), "Where is it?", std::move(file), {std::string(kind), std::move(value)}};
}

// Key names match in any letter case, as the second entry shows with ID, FILE and KIND, and an
// unknown key such as note is dropped without an error.
TEST(Load, ReadsQuestionsLeniently) {
  auto r = Load(R"([
    {"id": "q1", "question": "Where is Serve?", "file": "srv/serve.go",
     "anchor": {"kind": "go-symbol", "value": "Serve"}, "note": "ignored"},
    {"ID": "q2", "Question": "Which port?", "FILE": "conf.yaml", "Anchor": {"KIND": "yaml-path", "Value": "a.b"}}
  ])");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], (Question{"q1", "Where is Serve?", "srv/serve.go", {"go-symbol", "Serve"}}));
  EXPECT_EQ((*r)[1].id, "q2");
  EXPECT_EQ((*r)[1].question, "Which port?");
  EXPECT_EQ((*r)[1].file, "conf.yaml");
  EXPECT_EQ((*r)[1].anchor, (Anchor{"yaml-path", "a.b"}));
}

// Loading is all or nothing: one bad entry refuses the whole list. Entries without an id are named
// by their position from zero, and type errors carry a path such as [0].anchor.kind.
TEST(Load, Refusals) {
  // A valid entry to stand in front of a faulty one. When the second entry repeats id a and also
  // has an empty question, the missing text is reported, so an entry's own rules are checked
  // before its id is compared with earlier ones.
  const std::string good = R"({"id":"a","question":"q","file":"f.md","anchor":{"kind":"heading","value":"H"}})";
  struct Case {
    std::string bytes;
    // Only a prefix, because for malformed JSON such as a lone bracket the rest of the message is
    // the parser's own wording.
    std::string error;  // a prefix of the message
  } cases[] = {
      {"null", "questions: no questions"},
      {"[]", "questions: no questions"},
      {"{}", "questions: an object where an array is expected"},
      {"[", "questions: "},
      {"[" + good + "," + good + "]", "question a: duplicate id"},
      {"[" + good + R"(,{"id":"a","question":"","file":"f.md","anchor":{"kind":"heading","value":"H"}}])",
       "question a: question text is required"},
      {R"([{"question":"q","file":"f.md","anchor":{"kind":"heading","value":"H"}}])",
       "question 0: id is required"},
      {"[" + good + ",null]", "question 1: id is required"},
      {R"([{"id":5}])", "questions: [0].id: a number where a string is expected"},
      {R"([{"id":"a","anchor":{"kind":["x"]}}])", "questions: [0].anchor.kind: an array where a string is expected"},
      {R"([{"id":"a","anchor":"heading"}])", "questions: [0].anchor: a string where an object is expected"},
      {"[3]", "questions: [0]: a number where an object is expected"},
  };
  for (const auto& c : cases) {
    auto r = Load(c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_THAT(r.error().message(), StartsWith(c.error)) << c.bytes;
  }
}

TEST(ValidateQuestion, Rules) {
  struct Case {
    Question question;
    std::string error;  // empty when valid
  } cases[] = {
      {q("", "f.go", kGoSymbol, "F"), "question 3: id is required"},
      {{"a", "", "f.go", {"go-symbol", "F"}}, "question a: question text is required"},
      {q("a", "", kGoSymbol, "F"), "question a: file is required"},
      {q("a", "f.go", "", "F"),
       "question a: anchor kind is required (one of go-symbol, yaml-path, heading, text)"},
      {q("a", "f.go", kGoSymbol, ""), "question a: anchor value is required"},
      {q("a", "a/../b.md", kHeading, "H"), "question a: file \"a/../b.md\" leaves the tree"},
      {q("a", "..", kHeading, "H"), "question a: file \"..\" leaves the tree"},
      {q("a", "./a.md", kHeading, "H"), ""},
      {q("a", "a//b.md", kHeading, "H"), ""},
      {q("a", "a/..b.md", kHeading, "H"), ""},
      {q("a", "/etc/x.md", kHeading, "H"),
       "question a: file \"/etc/x.md\" is absolute; the answer is graded against the repository-root path"},
      {q("a", "f.GO", kGoSymbol, "F"), "question a: kind go-symbol names a Go declaration, file \"f.GO\" is not .go"},
      {q("a", "f.go", kGoSymbol, "Fé"), "question a: go-symbol anchor \"Fé\" is not an identifier"},
      {q("a", "f.go", kGoSymbol, "1F"), "question a: go-symbol anchor \"1F\" is not an identifier"},
      {q("a", "f.go", kGoSymbol, "_f9"), ""},
      {q("a", "c.yaml", kYAMLPath, "a.b[2]"), ""},
      {q("a", "c.yaml", kYAMLPath, "a\nb.c"), ""},
      {q("a", "c.yaml", kYAMLPath, "a.[1]"), "question a: yaml-path anchor \"a.[1]\": empty key in segment \"[1]\""},
      {q("a", "c.yaml", kYAMLPath, "a[01]"),
       "question a: yaml-path anchor \"a[01]\": list index \"01\" is not a non-negative decimal without a leading "
       "zero"},
      {q("a", "d.md", kHeading, " H"),
       "question a: heading anchor \" H\" has leading or trailing space; the anchor is the text as written"},
      {q("a", "d.md", kText, "x\u00a0"),
       "question a: text anchor \"x\\u00a0\" has leading or trailing space; the anchor is the text as written"},
      {q("a", "d.md", kText, "a\rb"), "question a: text anchor spans a line; an anchor names one spot"},
      {q("a", "d.md", kHeading, "a\nb"), "question a: heading anchor spans a line; an anchor names one spot"},
      {q("a", "d.md", kHeading, "# H"),
       "question a: heading anchor \"# H\" starts with #; the anchor is the heading text, without the leading #s"},
      {q("a", "d.md", kText, "# H  x"), ""},
      {q("a", "d.md", "regex", "x"), "question a: unknown anchor kind \"regex\""},
  };
  for (const auto& c : cases) {
    // The 3 is the question's position and shows up only in the message for an empty id; once
    // there is an id, messages use that instead.
    Status st = ValidateQuestion(3, c.question);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.question.file << " " << c.question.anchor.value << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.error;
      // Compared in full, unlike the loading errors, so the escaped form of a non-breaking space
      // in the message is pinned too.
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// Parsing and rendering together give one spelling for each path: servers[+2].name comes back as
// servers[2].name and a[-0] as a[0]. An index with a leading zero, a negative one and one too
// large to hold share the same error.
TEST(YAMLPath, ParseAndRender) {
  struct Case {
    std::string value;
    // Serves both outcomes, with ok deciding whether it is compared with the rendered path or with
    // the error message.
    std::string rendered;  // or the error
    bool ok;
  } cases[] = {
      {"servers[2].name", "servers[2].name", true},
      {"servers[+2].name", "servers[2].name", true},
      {"a[0][10].b", "a[0][10].b", true},
      {"a[-0]", "a[0]", true},
      {"a", "a", true},
      {"", "empty key in segment \"\"", false},
      {"a..b", "empty key in segment \"\"", false},
      {" a", "key \" a\" has leading or trailing space", false},
      {"a]b", "key \"a]b\" contains ']'; a key holding '.','[' or ']' cannot be addressed as a yaml-path, say it with "
              "a text anchor",
       false},
      {"a[0", "unterminated [ in segment \"a[0\"", false},
      {"a[]", "list index \"\" is not a non-negative decimal without a leading zero", false},
      {"a[02]", "list index \"02\" is not a non-negative decimal without a leading zero", false},
      {"a[-1]", "list index \"-1\" is not a non-negative decimal without a leading zero", false},
      {"a[x]", "list index \"x\" is not a non-negative decimal without a leading zero", false},
      {"a[99999999999999999999]",
       "list index \"99999999999999999999\" is not a non-negative decimal without a leading zero", false},
      {"a[0]x", "trailing \"x\" after the segment's indexes", false},
  };
  for (const auto& c : cases) {
    auto steps = ParseYAMLPath(c.value);
    if (c.ok) {
      ASSERT_TRUE(steps) << c.value << ": " << steps.error().message();
      EXPECT_EQ(RenderYAMLPath(*steps), c.rendered);
    } else {
      ASSERT_FALSE(steps) << c.value;
      EXPECT_EQ(steps.error().message(), c.rendered);
    }
  }
}

// A heading is one to six # at the very start of the line followed by a space; a tab does not
// count, and neither does a line with no text after the marks. Just one space is removed after the
// marks, so a second blank stays in the text. Trailing blanks and a closing run of # are cut, but
// a carriage return is kept.
TEST(HeadingText, Lines) {
  struct Case {
    std::string line;
    std::string text;
    bool ok;
  } cases[] = {
      {"# Title", "Title", true},
      {"###### Six", "Six", true},
      {"####### Seven", "", false},
      {"#\tTab", "", false},
      {"# ", "", false},
      {"#", "", false},
      {"Title", "", false},
      {" # Indented", "", false},
      {"## Trailing  \t", "Trailing", true},
      {"## Closed ##", "Closed", true},
      {"## Closed ## ", "Closed", true},
      {"## C# sharp", "C# sharp", true},
      {"##  Two blanks", " Two blanks", true},
      {"# a # b #", "a # b", true},
      {"# CRLF\r", "CRLF\r", true},
      {"# \xff bytes", "\xff bytes", true},
  };
  for (const auto& c : cases) {
    Heading h = HeadingText(c.line);
    EXPECT_EQ(h.ok, c.ok) << c.line;
    // Checked for refused lines as well, so the text must be empty whenever ok is false.
    EXPECT_EQ(h.text, c.text) << c.line;
  }
}

// Each test gets its own temporary directory as the tree root, so files written by one test cannot
// affect another.
class ResolveTest : public ::testing::Test {
 protected:
  // Creates parent directories first, since opening an output stream does not. Binary mode keeps
  // the bytes as given, which the CRLF case relies on.
  void Write(const std::string& rel, std::string_view text) {
    std::filesystem::path p = dir_.Join(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Calls Resolve directly without validating first, so a case can hand it a question that
  // validation would refuse, such as one of an unknown kind.
  Result<std::string> R(std::string file, std::string_view kind, std::string value) {
    return Resolve(dir_.path(), q("q", std::move(file), kind, std::move(value)));
  }
  std::string Path(const std::string& rel) { return dir_.Join(rel); }
  testing::TempDir dir_;
};

// Methods are found by bare name without their receiver, and each name in a grouped const or var
// counts. The imported name fmt is not a declaration, and case matters: serve does not find Serve.
TEST_F(ResolveTest, GoSymbols) {
  Write("srv/serve.go",
        "package srv\n\nimport \"fmt\"\n\nfunc Serve() {}\nfunc (s *S) Close() {}\ntype S struct{}\n"
        "const A, B = 1, 2\nvar (\n\tx int\n\ty, z = 1, 2\n)\ntype L[T any] = []T\n");
  for (std::string name : {"Serve", "Close", "S", "A", "B", "x", "y", "z", "L"}) {
    auto r = R("srv/serve.go", kGoSymbol, name);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    EXPECT_EQ(*r, name);
  }
  auto r = R("srv/serve.go", kGoSymbol, "fmt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no top-level declaration fmt in " + Path("srv/serve.go"));
  // The path is tidied before it is used, so the message shows srv/serve.go without the dot or the
  // doubled slash.
  r = R("./srv//serve.go", kGoSymbol, "serve");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no top-level declaration serve in " + Path("srv/serve.go"));

  Write("bad.go", "package bad\nfunc (\n");
  r = R("bad.go", kGoSymbol, "F");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith(Path("bad.go") + ":2:"));
  r = R("missing.go", kGoSymbol, "F");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + Path("missing.go") + ": no such file or directory");
}

// Lookup works on mappings whose keys are all strings. One unquoted number or date key, as in
// codes and dates, makes its whole mapping unusable, so even codes.ok fails, while the quoted
// forms resolve. A mapping with a merge key is refused in the same way, its own keys included, but
// a plain alias is followed.
TEST_F(ResolveTest, YAMLPaths) {
  Write("c.yaml",
        "base: &base\n  port: 80\nservers:\n  - name: one\n  - name: two\n    <<: *base\n"
        "alias: *base\nscalar: 3\nlist: [1, 2]\n"
        "codes:\n  404: missing\n  ok: fine\n"
        "dates:\n  2024-01-02: x\n  y: 1\n"
        "quoted:\n  '2024-01-02': x\n  \"404\": y\n"
        "merge:\n  <<: *base\n  own: 1\n");
  struct Case {
    std::string value;
    std::string result;  // the text, or the error after the path and ": "
    bool ok;
  } cases[] = {
      {"base.port", "base.port", true},
      {"servers[+0].name", "servers[0].name", true},
      {"servers", "servers", true},
      {"alias.port", "alias.port", true},
      {"quoted.2024-01-02", "quoted.2024-01-02", true},
      {"quoted.404", "quoted.404", true},
      {"nope", "no key \"nope\"", false},
      {"scalar.x", "no mapping at \"x\"", false},
      {"scalar[0]", "\"the document root\" is not a list", false},
      {"base.port[0]", "\"base\" is not a list", false},
      {"servers[2]", "list index [2] out of range under \"servers\"", false},
      {"list[0].x", "no mapping at \"x\"", false},
      {"codes.ok", "no mapping at \"ok\"", false},
      {"dates.y", "no mapping at \"y\"", false},
      {"servers[1].port", "no mapping at \"port\"", false},
      {"merge.own", "no mapping at \"own\"", false},
  };
  for (const auto& c : cases) {
    auto r = R("c.yaml", kYAMLPath, c.value);
    if (c.ok) {
      ASSERT_TRUE(r) << c.value << ": " << r.error().message();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message(), Path("c.yaml") + ": " + c.result) << c.value;
    }
  }

  // An error in the path value itself carries no file name, unlike the lookup errors above.
  auto r = R("c.yaml", kYAMLPath, "a[01]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "list index \"01\" is not a non-negative decimal without a leading zero");

  // An empty document is valid YAML, so the failure is the missing mapping and not a parse error.
  Write("empty.yaml", "");
  r = R("empty.yaml", kYAMLPath, "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), Path("empty.yaml") + ": no mapping at \"a\"");

  // A duplicate key spoils the whole file: asking for b fails although only a is repeated.
  Write("dup.yaml", "a: 1\nb: 2\na: 3\n");
  r = R("dup.yaml", kYAMLPath, "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), Path("dup.yaml") + ": line 3: mapping key \"a\" already defined at line 1");

  Write("broken.yaml", "a: [1, 2\n");
  r = R("broken.yaml", kYAMLPath, "a");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith(Path("broken.yaml") + ": "));
}

// Headings are judged line by line with no knowledge of code fences, so the line inside the fenced
// block counts as one.
TEST_F(ResolveTest, HeadingsAndText) {
  Write("docs/guide.md", "# Guide\n\n## Install ##\ntext line here\n```\n# In code\n```\n");
  Write("crlf.md", "# Title\r\nbody\r\n");
  EXPECT_EQ(R("docs/guide.md", kHeading, "Install").value_or("?"), "Install");
  EXPECT_EQ(R("docs/guide.md", kHeading, "In code").value_or("?"), "In code");
  auto r = R("docs/guide.md", kHeading, "Missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no heading \"Missing\" in " + Path("docs/guide.md"));
  // The carriage return stays in the heading's text, so Title does not equal it.
  r = R("crlf.md", kHeading, "Title");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no heading \"Title\" in " + Path("crlf.md"));

  // Text anchors match any stretch of the file, not just whole lines, but with exact case.
  EXPECT_EQ(R("docs/guide.md", kText, "line here").value_or("?"), "line here");
  r = R("docs/guide.md", kText, "Line here");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "\"Line here\" does not occur in " + Path("docs/guide.md"));

  r = R("docs/guide.md", "regex", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown anchor kind \"regex\"");

  // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to be
  // checked before a blocking open, or this test would hang.
  ASSERT_EQ(::mkfifo(Path("pipe.md").c_str(), 0600), 0);
  r = R("pipe.md", kText, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), Path("pipe.md") + ": not a regular file");
}

// File and anchor are judged separately, so an answer can get either one right alone. The file's
// full path must appear, though a longer path ending in it, such as pkg/srv/serve.go, also counts;
// serve.go alone does not. An anchor must not run on into a longer word: ServeHTTP and x = 10
// fail. A possessive is accepted after a Go symbol but not after a heading.
TEST(Grade, FileAndAnchor) {
  struct Case {
    Question question;
    // The anchor as resolving renders it, which can differ from the question's value: servers[+1]
    // is looked for in the answer as servers[1].
    std::string literal;
    std::string answer;
    bool file_right, anchor_right;
  } cases[] = {
      {q("a", "srv/serve.go", kGoSymbol, "Serve"), "Serve", "It is Serve in srv/serve.go.", true, true},
      {q("a", "srv/serve.go", kGoSymbol, "Serve"), "Serve", "Serve's body in ./srv/serve.go", true, true},
      {q("a", "srv/serve.go", kGoSymbol, "Serve"), "Serve", "ServeHTTP in serve.go", false, false},
      {q("a", "srv/serve.go", kGoSymbol, "Serve"), "Serve", "x_Serve in pkg/srv/serve.go", true, false},
      {q("a", "d.md", kHeading, "Install"), "Install", "see Install.", false, true},
      {q("a", "d.md", kHeading, "Install"), "Install", "see Installing", false, false},
      {q("a", "d.md", kHeading, "Install"), "Install", "see Install's", false, false},
      {q("a", "d.md", kHeading, "Install"), "Install", "Install_x then Install", false, true},
      {q("a", "c.yaml", kYAMLPath, "servers.port"), "servers.port", "servers.port.max", false, true},
      {q("a", "c.yaml", kYAMLPath, "servers.port"), "servers.port", "just port", false, false},
      {q("a", "c.yaml", kYAMLPath, "servers[+1]"), "servers[1]", "servers[1] in c.yaml", true, true},
      {q("a", "t.txt", kText, "x = 1"), "x = 1", "x = 10", false, false},
  };
  for (const auto& c : cases) {
    Grading g = Grade(c.answer, c.question, c.literal);
    EXPECT_EQ(g.file_right, c.file_right) << c.answer;
    EXPECT_EQ(g.anchor_right, c.anchor_right) << c.answer;
  }
}

// The version depends on content and not on order: the questions are sorted by id, written as JSON
// and hashed, and the first 16 hex digits are kept.
TEST(Version, CanonicalDigest) {
  std::vector<Question> qs = {
      {"b", "Where <is> it?", "f.go", {"go-symbol", "F"}},
      {"a", "Line\none & \"two\"", "d.md", {"heading", "H"}},
  };
  std::string canonical =
      R"([{"id":"a","question":"Line\none \u0026 \"two\"","file":"d.md","kind":"heading","value":"H"},)"
      R"({"id":"b","question":"Where \u003cis\u003e it?","file":"f.go","kind":"go-symbol","value":"F"}])";
  std::string v = Version(qs);
  EXPECT_EQ(v, Sha256Hex(canonical).substr(0, 16));
  EXPECT_EQ(v.size(), 16u);

  std::vector<Question> reordered = {qs[1], qs[0]};
  EXPECT_EQ(Version(reordered), v);
  // A change of one letter's case in a question's text is enough to give a new version.
  qs[0].question[0] = 'w';
  EXPECT_NE(Version(qs), v);
}

}  // namespace
}  // namespace kiv::anchors
