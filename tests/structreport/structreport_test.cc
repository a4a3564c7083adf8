/*
 * Builds small source trees in temporary directories and checks the measurement built on them,
 * from counting lines up to the command's printed output. GoFiles lists the files, Scan turns them
 * into per-package numbers and a total, Measure adds the sizes of the two documentation files, and
 * RunStructReport prints the result as JSON or as named totals. Most tests create their own Tree,
 * whose directory belongs to that object, so files must be written before the call under test.
 * Expected numbers follow from the text written, so changing a fixture means recounting them.
 */
#include "structreport/structreport.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace kiv::structreport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An n of zero or less gives an empty string.
std::string repeat(std::string_view line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

// A tree of files in a temp directory, with docs/index.md and AGENTS.md unless told otherwise.
class Tree {
 public:
  // The sizes of these two texts, 8 and 26 bytes, appear in the expected reports as
  // docs_index_bytes and agents_md_bytes, so a change here has to be carried over there.
  Tree() {
    Write("docs/index.md", "# Index\n");
    Write("AGENTS.md", "Read docs/index.md first.\n");
  }
  void Write(const std::string& rel, std::string_view text) {
    std::filesystem::path p = dir_.Join(rel);
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // a scan reads them. Binary mode keeps line breaks as given, and an existing file is replaced.
    std::ofstream(p, std::ios::binary) << text;
  }
  void Remove(const std::string& rel) { std::filesystem::remove(dir_.Join(rel)); }
  // Runs a shell command in the tree; fails the test when it fails.
  void Sh(const std::string& cmd) {
    // The parentheses make the redirection cover the whole command, even when it is a chain of
    // several. Output is dropped, so a failure shows only the command text.
    std::string full = "cd '" + root() + "' && (" + cmd + ") >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
  }
  void GitInit() {
    // The settings go into the new repository itself, so the tests don't lean on the git identity
    // or signing setup of the machine.
    Sh("git init -q . && git config user.email t@example.com && git config user.name t && "
       "git config commit.gpgsign false");
  }
  const std::string& root() const { return dir_.path(); }
  std::string Join(const std::string& rel) const { return dir_.Join(rel); }

 private:
  testing::TempDir dir_;
};

Package packageNamed(const Report& r, const std::string& name) {
  for (const Package& p : r.packages) {
    if (p.name == name) return p;
  }
  // A missing package fails the test but doesn't stop it: the caller goes on with a default
  // Package, and further expectations may then fail as a result.
  ADD_FAILURE() << "no package " << name;
  return {};
}

TEST(CountLines, Cases) {
  struct Case {
    std::string text;
    // Line breaks, plus one for a last line without a break: "a" and "a\n" both give 1, "a\nb"
    // gives 2.
    int64_t lines;
  } cases[] = {{"", 0}, {"\n", 1}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n\n", 3}};
  for (const auto& c : cases) EXPECT_EQ(CountLines(c.text), c.lines) << c.text;
}

TEST(Scan, FileLengths) {
  Tree t;
  t.Write("long/a.go", "package long\n" + repeat("\n", 999));   // 1000 lines
  t.Write("long/b.go", "package long\n" + repeat("\n", 1000));  // 1001 lines
  t.Write("long/c_test.go", "package long\n" + repeat("\n", 1999));
  t.Write("tail.go", "package tail\nvar x = 1");                // last line without a newline
  auto r = Scan(t.root());
  ASSERT_TRUE(r) << r.error().message();
  Package long_pkg = packageNamed(*r, "long");
  // Exactly 1000 lines is not over the limit, so only b.go counts. The test file has 2000 lines
  // and adds to test_lines alone.
  EXPECT_EQ(long_pkg.files_over_1000, 1);
  // 1000 and 1001 lines of the two source files.
  EXPECT_EQ(long_pkg.source_lines, 2001);
  EXPECT_EQ(long_pkg.test_lines, 2000);
  EXPECT_EQ(packageNamed(*r, "(root)").source_lines, 2);
  EXPECT_EQ(r->total.files_over_1000, 1);
}

TEST(Scan, FunctionLengths) {
  Tree t;
  auto func = [](const std::string& name, int lines) {
    // The first and last line are part of the length, hence lines - 2 empty ones between them: 80
    // gives 78. The argument must be at least 2.
    return "func " + name + "() {\n" + repeat("\n", lines - 2) + "}\n";
  };
  t.Write("a/a.go", "package a\n" + func("eighty", 80));
  t.Write("b/b.go", "package b\n" + func("eightyOne", 81) + "func external()\n");
  // At 200 lines this would lead both figures if functions in test files were measured; the
  // expected longest stays 81.
  t.Write("b/b_test.go", "package b\n" + func("longTest", 200));
  auto r = Scan(t.root());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(packageNamed(*r, "a").funcs_over_80, 0);
  EXPECT_EQ(packageNamed(*r, "a").longest_func, 80);
  EXPECT_EQ(packageNamed(*r, "b").funcs_over_80, 1);
  EXPECT_EQ(packageNamed(*r, "b").longest_func, 81);
  EXPECT_EQ(r->total.funcs_over_80, 1);
  // The total takes the largest length, 81, and not the sum of 80 and 81.
  EXPECT_EQ(r->total.longest_func, 81);
}

// Generic type aliases are Go like any other declaration: the tree measures, and the function
// below them is counted as usual.
TEST(Scan, GenericTypeAliases) {
  Tree t;
  t.Write("g/g.go", "package g\n\ntype A[T any] = []T\n\ntype (\n\tM[K comparable, V any] = map[K]V\n)\n\n" +
                        repeat("// d\n", 7) + "func f(a A[int]) A[int] {\n" + repeat("\n", 80) + "\treturn a\n}\n");
  auto r = Measure(t.root());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->total.doc_comments_over_6, 1);
  EXPECT_EQ(r->total.funcs_over_80, 1);
  // The opening line, 80 empty lines, the return and the closing brace.
  EXPECT_EQ(r->total.longest_func, 83);
}

TEST(Scan, LongDocComments) {
  struct Case {
    const char* name;
    std::string body;
    int64_t count;
  };
  const std::string seven = repeat("// d\n", 7), six = repeat("// d\n", 6);
  // The limit is six lines, and a longer group counts when the next thing that isn't a comment is
  // a function or method. Unlike the parser's doc_line, this looks past empty lines and shorter
  // groups: seven lines, a blank and a two-line doc still give 1. Any other declaration in between
  // gives 0. A block comment's delimiter lines count, so five lines of text make seven.
  const Case cases[] = {
      {"seven lines directly above", seven + "func f() {}\n", 1},
      {"six lines", six + "func f() {}\n", 0},
      {"seven, blank, two-line doc", seven + "\n// e\n// e\nfunc f() {}\n", 1},
      {"seven, then code", seven + "var x = 1\nfunc f() {}\n", 0},
      {"seven as one block comment", "/*\n" + repeat("d\n", 5) + "*/\nfunc f() {}\n", 1},
      {"counted once per function below", seven + "\nfunc f() {}\n", 1},
      {"group sharing its end line with code", "/*\n" + repeat("d\n", 5) + "*/ var y = 2\nfunc f() {}\n", 0},
      {"method", seven + "func (T) M() {}\n", 1},
      {"above a type", seven + "type T int\n", 0},
  };
  for (const auto& c : cases) {
    Tree t;
    t.Write("p/p.go", "package p\n\n" + c.body);
    // The same long comment in a test file, present in every case. The cases that expect 0 would
    // see 1 if test files were included.
    t.Write("p/p_test.go", "package p\n\n" + seven + "func TestX() {}\n");
    auto r = Scan(t.root());
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->total.doc_comments_over_6, c.count) << c.name;
  }
}

TEST(Scan, CommentPercentages) {
  Tree t;
  // 10 comment lines over 37 source and 3 test lines: 25.
  t.Write("a/a.go", "package a\n" + repeat("// c\n", 9) + "var x = 1\n" + repeat("\n", 26));
  t.Write("a/a_test.go", "package a\n// c\n\n");
  // 1 over 3: 33.3.
  t.Write("b/b.go", "package b\nvar y = 1 // trailing comment\n\n");
  // 7 over 30: 23.3.
  t.Write("c/c.go", "package c\n/*\n" + repeat("x\n", 5) + "*/\n" + repeat("\n", 22));
  auto r = Scan(t.root());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(packageNamed(*r, "a").comment_lines, 10);
  EXPECT_EQ(packageNamed(*r, "a").source_lines + packageNamed(*r, "a").test_lines, 40);
  EXPECT_EQ(packageNamed(*r, "a").comment_pct, 25);
  // 33.33… compared as exactly 33.3, which holds only if the share is rounded to one decimal. The
  // one comment of this package shares its line with code and counts in full.
  EXPECT_EQ(packageNamed(*r, "b").comment_pct, 33.3);
  EXPECT_EQ(packageNamed(*r, "c").comment_pct, 23.3);
  // The total's share is computed from the sums: 18 over 73.
  EXPECT_EQ(r->total.comment_pct, 24.7);
  // The comma in the pattern matters: it rules out 25.0, so a whole share has to be printed
  // without decimals.
  EXPECT_THAT(json::Encode(ToJSON(packageNamed(*r, "a"))), HasSubstr("\"comment_pct\":25,"));
  EXPECT_THAT(json::Encode(ToJSON(packageNamed(*r, "c"))), HasSubstr("\"comment_pct\":23.3,"));
}

TEST(Scan, PackagesByDirectory) {
  Tree t;
  t.Write("main.go", "package main\n");
  t.Write("cmd/tool/tool.go", "package main\n");
  t.Write("cmd/tool/tool_test.go", "package main\n");
  t.Write("README.md", "# not Go\n");
  auto r = Scan(t.root());
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  for (const auto& p : r->packages) names.push_back(p.name);
  // Names come from the directory, not from the package clause, which is "main" in both places.
  // Files right at the top go under "(root)".
  EXPECT_THAT(names, ElementsAre("(root)", "cmd/tool"));
  EXPECT_EQ(r->total.name, "(total)");
}

TEST(Scan, EmptyTreeHasNoPackages) {
  Tree t;
  auto r = Measure(t.root());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->packages.empty());
  // With no lines at all the share must still come out as 0, though it is a quotient of two zeros.
  // The sizes of the two documentation files are reported even without packages.
  EXPECT_EQ(json::Encode(ToJSON(*r)),
            "{\"name\":\"(total)\",\"source_lines\":0,\"test_lines\":0,\"comment_lines\":0,\"comment_pct\":0,"
            "\"doc_comments_over_6\":0,\"files_over_1000\":0,\"funcs_over_80\":0,\"longest_func\":0,"
            "\"docs_index_bytes\":8,\"agents_md_bytes\":26,\"packages\":[]}");
}

TEST(GoFiles, WalkWithoutGit) {
  Tree t;
  t.Write("b.go", "package a\n");
  t.Write("a/z.go", "package a\n");
  t.Write("vendor/v.go", "package v\n");
  t.Write(".cache/c.go", "package c\n");
  t.Write("a/.hidden/h.go", "package h\n");
  t.Write("a/notgo.txt", "x\n");
  auto files = GoFiles(t.root());
  ASSERT_TRUE(files) << files.error().message();
  // Without a repository, vendor and directories starting with a dot are skipped at the top as
  // well as deeper down. Paths are relative to the root and sorted.
  EXPECT_THAT(*files, ElementsAre("a/z.go", "b.go"));
}

TEST(GoFiles, GitListsTrackedFilesOnly) {
  Tree t;
  t.GitInit();
  t.Write("b.go", "package a\n");
  t.Write("vendor/v.go", "package v\n");
  t.Write(".cache/c.go", "package c\n");
  t.Write("untracked.go", "package a\n");
  // Staging is enough for git to track a file, so no commit is needed.
  t.Sh("git add b.go vendor/v.go .cache/c.go");
  auto files = GoFiles(t.root());
  ASSERT_TRUE(files) << files.error().message();
  // Here git's list decides: vendor and the dot directory are in because they are tracked,
  // untracked.go is out. The dot sorts before letters.
  EXPECT_THAT(*files, ElementsAre(".cache/c.go", "b.go", "vendor/v.go"));

  // A tracked file deleted from the working tree fails the scan when it is read.
  t.Remove("b.go");
  auto r = Scan(t.root());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("reading b.go: open "));
}

TEST(GoFiles, MissingRootFailsTheWalk) {
  testing::TempDir dir;
  auto files = GoFiles(dir.Join("absent"));
  ASSERT_FALSE(files);
  EXPECT_THAT(files.error().message(), StartsWith("walking " + dir.Join("absent") + ": "));
}

TEST(Measure, Failures) {
  {
    Tree t;
    t.Remove("AGENTS.md");
    auto r = Measure(t.root());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "reading AGENTS.md: stat " + t.root() + "/AGENTS.md: no such file or directory");
  }
  {
    Tree t;
    t.Remove("docs/index.md");
    auto r = Measure(t.root());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("reading docs/index.md: stat "));
  }
  {
    Tree t;
    t.Write("bad/x.go", "package x\nfunc f() {\n");
    auto r = Measure(t.root());
    ASSERT_FALSE(r);
    // One file that doesn't parse fails the whole measurement. The parser's own message is kept,
    // with the path relative to the root in front of it.
    EXPECT_EQ(r.error().message(), "parsing bad/x.go: 2:10: syntax error: unexpected \"{\"");
  }
  {
    Tree t;
    // Opening a FIFO for reading normally blocks until a writer appears, so reading pipe.go like
    // any other file could hang the test. The expected error says it is refused for its type.
    ASSERT_EQ(::mkfifo((t.root() + "/pipe.go").c_str(), 0600), 0);
    auto r = Measure(t.root());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "reading pipe.go: " + t.root() + "/pipe.go: not a regular file");
  }
}

TEST(Totals, FourNamedNumbers) {
  Report r;
  // Four different values, so that swapped fields show up. The result is ordered by name:
  // docs_index_bytes is set last with 4 but comes second.
  r.total.doc_comments_over_6 = 1;
  r.total.files_over_1000 = 2;
  r.total.funcs_over_80 = 3;
  r.docs_index_bytes = 4;
  auto t = Totals(r);
  std::vector<std::pair<std::string, int64_t>> items(t.begin(), t.end());
  EXPECT_THAT(items, ElementsAre(std::pair<std::string, int64_t>{"doc comments > 6 lines", 1},
                                 std::pair<std::string, int64_t>{"docs/index.md bytes", 4},
                                 std::pair<std::string, int64_t>{"files > 1,000 lines", 2},
                                 std::pair<std::string, int64_t>{"funcs > 80 lines", 3}));
}

const char kUsage[] =
    "Usage: kiv-agent structreport [-totals] [-checkout <dir>]\n"
    "\n"
    "Measure the tree's structural report. Without -totals the whole report is\n"
    "printed as one JSON object; with -totals only the four named totals, in the\n"
    "metrics contract's shape — the shape a project's health config lists this\n"
    "command under.\n";

// A small tree and its report, byte for byte.
void writeSmallTree(Tree& t) {
  // Six lines, one of them a comment, which gives the 16.7 in the report, and a main of three
  // lines. tool.go has nine lines, seven of them comments; with the one test line that makes 7 of
  // 10, or 70.
  t.Write("main.go", "package main\n\n// main runs.\nfunc main() {\n\tprintln(\"<&>\")\n}\n");
  t.Write("cmd/tool/tool.go", "package tool\n" + repeat("// d\n", 7) + "func T() {}\n");
  t.Write("cmd/tool/tool_test.go", "package tool\n");
}

// Compared as a whole, so indentation, key order and the final line break count too. The total's
// 50 is 8 comment lines over 15 source lines plus 1 test line.
const char kSmallReport[] = R"json({
  "name": "(total)",
  "source_lines": 15,
  "test_lines": 1,
  "comment_lines": 8,
  "comment_pct": 50,
  "doc_comments_over_6": 1,
  "files_over_1000": 0,
  "funcs_over_80": 0,
  "longest_func": 3,
  "docs_index_bytes": 8,
  "agents_md_bytes": 26,
  "packages": [
    {
      "name": "(root)",
      "source_lines": 6,
      "test_lines": 0,
      "comment_lines": 1,
      "comment_pct": 16.7,
      "doc_comments_over_6": 0,
      "files_over_1000": 0,
      "funcs_over_80": 0,
      "longest_func": 3
    },
    {
      "name": "cmd/tool",
      "source_lines": 9,
      "test_lines": 1,
      "comment_lines": 7,
      "comment_pct": 70,
      "doc_comments_over_6": 1,
      "files_over_1000": 0,
      "funcs_over_80": 0,
      "longest_func": 1
    }
  ]
}
)json";

const char kSmallTotals[] = R"json({
  "doc comments \u003e 6 lines": 1,
  "docs/index.md bytes": 8,
  "files \u003e 1,000 lines": 0,
  "funcs \u003e 80 lines": 0
}
)json";

struct VerbRun {
  int code;
  std::string out, err;
};

VerbRun runVerb(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  // Runs inside the test process. args holds what follows the verb, without the program or verb
  // name.
  int code = RunStructReport(Context::Background(), args, out, err);
  return {code, out.str(), err.str()};
}

TEST(RunStructReport, ReportAndTotals) {
  Tree t;
  writeSmallTree(t);
  VerbRun r = runVerb({"-checkout", t.root()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kSmallReport);
  EXPECT_EQ(r.err, "");
  // Words after the flags are accepted and change nothing.
  r = runVerb({"-totals", "-checkout", t.root(), "ignored", "words"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kSmallTotals);
}

TEST(RunStructReport, DefaultsToTheWorkingDirectory) {
  Tree t;
  writeSmallTree(t);
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(t.root());
  VerbRun r = runVerb({"-totals"});
  // The working directory belongs to the whole process. It is put back before the checks, and
  // before t goes out of scope along with the directory.
  std::filesystem::current_path(before);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kSmallTotals);
}

TEST(RunStructReport, UsageAndFailures) {
  VerbRun r = runVerb({"-h"});  // help asked for is no misuse
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");

  r = runVerb({"-bogus"});
  EXPECT_EQ(r.code, 2);
  // Misuse exits with 2 and writes the usage to standard error after the reason, while -h exits
  // with 0 and writes the same text to standard output.
  EXPECT_EQ(r.err, std::string("flag provided but not defined: -bogus\n") + kUsage);

  Tree t;
  t.Remove("AGENTS.md");
  r = runVerb({"-checkout", t.root()});
  EXPECT_EQ(r.code, 1);
  // A failed measurement prints no part of a report, so whoever reads standard output never gets
  // half a JSON object.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kiv-agent: structreport: reading AGENTS.md: stat " + t.root() +
                       "/AGENTS.md: no such file or directory\n");
}

#ifdef KIV_AGENT_PATH
// The verb through the executable: what a metric command sees.
TEST(RunStructReport, ThroughTheExecutable) {
  Tree t;
  writeSmallTree(t);
  // Output goes to a directory of its own, so that the captured files don't land in the tree being
  // measured.
  testing::TempDir out_dir;
  auto run = [&](const std::string& args) {
    // args goes to the shell as it is, so callers have to quote paths themselves.
    std::string cmd = std::string("'") + KIV_AGENT_PATH + "' structreport " + args + " >'" + out_dir.Join("out") +
                      "' 2>'" + out_dir.Join("err") + "'";
    int status = std::system(cmd.c_str());
    std::ifstream o(out_dir.Join("out")), e(out_dir.Join("err"));
    std::stringstream os, es;
    os << o.rdbuf();
    es << e.rdbuf();
    // std::system returns a wait status, not an exit code, so it has to be unpacked; -1 stands for
    // a command that didn't exit normally.
    return VerbRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, os.str(), es.str()};
  };
  VerbRun r = run("-totals -checkout '" + t.root() + "'");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kSmallTotals);
  r = run("-checkout '" + t.root() + "'");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kSmallReport);
  r = run("-checkout '" + t.Join("missing") + "'");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, StartsWith("kiv-agent: structreport: walking "));
  r = run("--help");  // help asked for is no misuse
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
}
#endif

}  // namespace
}  // namespace kiv::structreport
