#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include <re2/re2.h>

#include "base/json.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "toolhost/core/internal.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

using kiv::testing::WriteFileText;

using ::testing::HasSubstr;
using ::testing::StartsWith;

class SearchTest : public ::testing::Test {
 protected:
  std::string Run(std::string_view tool, json::Value args, const std::string& cwd = "") {
    auto r = ex_.Run(Context::Background(), cwd.empty() ? dir_.path() : cwd, tool,
                     json::Encode(args));
    if (!r) return "ERROR: " + r.error().message();
    return r->Output;
  }
  std::string Grep(const std::string& pattern, json::Value extra = json::Value::object()) {
    extra["pattern"] = pattern;
    return Run("grep", std::move(extra));
  }
  std::string Glob(const std::string& pattern, json::Value extra = json::Value::object()) {
    extra["pattern"] = pattern;
    return Run("glob", std::move(extra));
  }
  void Write(const std::string& rel, const std::string& text) { WriteFileText(dir_.Join(rel), text); }

  testing::TempDir dir_;
  Executor ex_;
};

TEST_F(SearchTest, GrepBoundsTheAnswerAndCountsEveryMatch) {
  for (int f = 0; f < 6; ++f) {
    std::string text;
    for (int i = 1; i <= 10; ++i) text += "x panic(" + std::to_string(f * 10 + i) + ")\nquiet\n";
    Write("pkg/f" + std::to_string(f) + ".go", text);
  }
  std::string out = Grep("panic");
  std::vector<std::string> lines;
  std::stringstream ss(out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines[0], "pkg/f0.go:1:x panic(1)");
  EXPECT_EQ(lines[9], "pkg/f0.go:19:x panic(10)");
  EXPECT_EQ(lines[49], "pkg/f4.go:19:x panic(50)");
  EXPECT_EQ(lines[50], "…10 more match(es)");

  EXPECT_EQ(Grep("panic", {{"max_results", 2}}), "pkg/f0.go:1:x panic(1)\npkg/f0.go:3:x panic(2)\n…58 more match(es)");
  EXPECT_EQ(Grep("panic", {{"max_results", 0}}), out);
  EXPECT_EQ(Grep("nothing here"), "(no matches)");
  // A single file, and paths outside the working directory shown whole.
  EXPECT_EQ(Grep("panic.5.", {{"path", "pkg/f0.go"}}), "pkg/f0.go:9:x panic(5)");
  EXPECT_EQ(Run("grep", {{"pattern", "panic.5."}, {"path", dir_.Join("pkg/f0.go")}},
                dir_.Join("pkg/sub")),
            dir_.Join("pkg/f0.go") + ":9:x panic(5)");
}

TEST_F(SearchTest, GrepArgumentErrors) {
  EXPECT_EQ(Grep(""), "ERROR: grep: pattern is empty");
  EXPECT_THAT(Grep("a("), StartsWith("ERROR: grep: invalid pattern \"a(\": missing )"));
  EXPECT_THAT(Grep("a", {{"include", "x"}, {"max_results", "many"}}),
              StartsWith("ERROR: grep args: max_results:"));
  EXPECT_EQ(Grep("a", {{"path", "missing"}}),
            "ERROR: stat " + dir_.Join("missing") + ": no such file or directory");
}

TEST_F(SearchTest, GrepWalkSkipsHiddenDirectoriesAndWhatCannotBeRead) {
  Write("main.go", "needle go\n");
  Write("main.c", "needle c\n");
  Write(".hidden", "needle hidden file\n");
  Write(".git/config", "needle git\n");
  Write(".kiv/wt/s5/a.go", "needle worktree\n");
  Write(".github/x.yml", "needle hidden dir\n");
  Write(".github/.deep/y", "needle deeper\n");
  Write("bin/tool", std::string("needle\0binary", 13));
  Write("late/bin", std::string(9000, 'a') + std::string("\0", 1) + "\nneedle late zero\n");
  Write("real/t.txt", "needle through link\n");
  ASSERT_EQ(symlink("real/t.txt", dir_.Join("link.txt").c_str()), 0);
  ASSERT_EQ(symlink("real", dir_.Join("linkdir").c_str()), 0);
  ASSERT_EQ(mkfifo(dir_.Join("pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink("pipe", dir_.Join("pipelink").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", dir_.Join("zero").c_str()), 0);

  EXPECT_EQ(Grep("needle"),
            ".hidden:1:needle hidden file\n"
            "late/bin:2:needle late zero\n"
            "link.txt:1:needle through link\n"
            "main.c:1:needle c\n"
            "main.go:1:needle go\n"
            "real/t.txt:1:needle through link");
  EXPECT_EQ(Grep("needle", {{"include", "*.go"}}), "main.go:1:needle go");
  EXPECT_EQ(Grep("needle", {{"path", ".github"}}), ".github/x.yml:1:needle hidden dir");
  // A single file whose name the include does not match is not even opened.
  EXPECT_EQ(Grep("needle", {{"path", "pipe"}, {"include", "*.go"}}), "(no matches)");
  EXPECT_EQ(Grep("needle", {{"path", "pipe"}}), "(no matches)");
}

TEST_F(SearchTest, GrepOrderIsDepthFirstInByteOrder) {
  // Names chosen so that byte order, depth-first order and creation order all differ.
  std::vector<std::string> files;
  std::mt19937 rng(7);
  const char* names[] = {"B", "a", "a.txt", "a-b", "b", "Z", "_", "aa", "é"};
  for (int i = 0; i < 400; ++i) {
    std::string rel;
    int depth = 1 + static_cast<int>(rng() % 4);
    for (int d = 0; d < depth; ++d) {
      if (d > 0) rel += "/";
      rel += std::string(names[rng() % 9]) + (d + 1 < depth ? "d" : "");
    }
    rel += std::to_string(i % 7);
    if (std::filesystem::exists(dir_.Join(rel))) continue;
    Write(rel, "hit " + rel + "\nmiss\nhit again\n");
    files.push_back(rel);
  }
  // The expected order: a sort of the paths by their components.
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
      std::vector<std::string> parts;
      std::stringstream ss(s);
      for (std::string p; std::getline(ss, p, '/');) parts.push_back(p);
      return parts;
    };
    return split(a) < split(b);
  });
  std::string want;
  for (const auto& f : files) want += f + ":1:hit " + f + "\n" + f + ":3:hit again\n";
  want.pop_back();
  int64_t max = static_cast<int64_t>(files.size() * 2);
  EXPECT_EQ(Grep("hit", {{"max_results", max}}), want);
  // Cut short, the first matches in that order and the exact rest.
  std::string first3 = files[0] + ":1:hit " + files[0] + "\n" + files[0] + ":3:hit again\n" +
                       files[1] + ":1:hit " + files[1] + "\n…" + std::to_string(max - 3) +
                       " more match(es)";
  EXPECT_EQ(Grep("hit", {{"max_results", 3}}), first3);
}

// The answer must be that of testing each line on its own: compare the whole-buffer search with
// a line-by-line search over texts built to tempt matches across lines.
TEST_F(SearchTest, GrepMatchesWithinLinesOnly) {
  const std::string texts[] = {
      "foo\nbar\n",         "a\nb\n",           "x\n\n\ny\n\n\n",    "\n\nfoo",
      "end$\nfoo\r\nbar\r\n", "ab\na b\na\tb\n",  "xxx\nfoox\nfo\n",   "A\na\nAa\n",
      "\n",                 "",                  "tail without newline", "word word\nwordy\n",
      "call x_lock(a)\nfoo_lock (b)\nFOO_LOCK(c)\nwwword\nwod wrd\n",
  };
  const std::string patterns[] = {
      "^foo",   "o$",     "a\\sb",  "a[^x]b", "^$",      "x*",      "\\bword\\b", "(?i)a",
      "\\Afoo", "foo\\z", "(?-m)^b", "(?s)a.b", "[^a-z]", "^\\s*$",  "\\n",      "bar\\r$",
      "o\\nb",  "^",       "$",      "fo+x?$", "word",    "x|^b",   "\\r",
      "\\w+_lock\\(", "(?i)_lock\\(", "wor?d", "wo*rd",  "w{2}word", "wo(r)d", "[a-z]+_lock",
      "_lock|word", "ord\\b", "(?s)ll.x_lock", "x_l(?:o)ck", "wrd$", "_lock\\s", "\\x{61}ll",
      "\\141ll",  "\\pLll",
  };
  int id = 0;
  for (const auto& text : texts) {
    std::string name = "t" + std::to_string(id++);
    Write("cases/" + name, text);
    for (const auto& pattern : patterns) {
      SCOPED_TRACE(pattern + " on " + json::Encode(json::Value(text)));
      RE2 re(pattern);
      ASSERT_TRUE(re.ok());
      std::string want;
      int64_t n = 0;
      for (auto line : splitLines(text)) {
        ++n;
        if (RE2::PartialMatch(line, re)) {
          want += "cases/" + name + ":" + std::to_string(n) + ":" + std::string(line) + "\n";
        }
      }
      if (!want.empty()) want.pop_back();
      if (want.empty()) want = "(no matches)";
      EXPECT_EQ(Grep(pattern, {{"path", "cases/" + name}, {"max_results", 1000}}), want);
    }
  }
}

TEST_F(SearchTest, GrepHoldsBoundedLinesAndSearchesAgainWhatItDropped) {
  for (int i = 0; i < 40; ++i) {
    std::string text;
    for (int l = 0; l < 30; ++l) text += "match " + std::to_string(i) + "." + std::to_string(l) + "\n";
    Write("f/" + std::to_string(100 + i), text);
  }
  std::string whole = Grep("match", {{"max_results", 1000}});
  std::string first = Grep("match", {{"max_results", 45}});
  ex_.state().grep_held_line_bytes = 200;  // a few lines at most
  EXPECT_EQ(Grep("match", {{"max_results", 1000}}), whole);
  EXPECT_EQ(Grep("match", {{"max_results", 45}}), first);
  EXPECT_THAT(first, ::testing::EndsWith("f/101:15:match 1.14\n…1155 more match(es)"));
}

TEST_F(SearchTest, GrepSaysWhenAFileWasSearchedOnlyInPart) {
  Write("small.txt", "needle\n");
  int fd = open(dir_.Join("huge.log").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  std::string head = "needle at the start\n" + std::string(9000, 'x') + "\n";
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(pwrite(fd, "\nneedle past the limit\n", 24, kMaxFileBytes + 100), 24);
  close(fd);
  EXPECT_EQ(Grep("needle"),
            "huge.log:1:needle at the start\nsmall.txt:1:needle\n…(1 file(s) larger than 32 MiB "
            "searched only in their first 32 MiB: huge.log)");
}

TEST_F(SearchTest, GrepCarriesCarriageReturnsAndCutsLongLines) {
  Write("crlf.txt", "one\r\ntwo\r\n");
  EXPECT_EQ(Grep("two"), "crlf.txt:2:two\r");
  Write("long.txt", "short\n" + std::string(3000, 'q') + "needle\n");
  EXPECT_EQ(Grep("needle", {{"path", "long.txt"}}),
            "long.txt:2:" + std::string(1000, 'q') + "…(line cut at 1000 of 3006 bytes)");
}

TEST_F(SearchTest, GrepStopsAtTheDeadline) {
  for (int i = 0; i < 50; ++i) Write("d/f" + std::to_string(i), "a\n");
  using namespace std::chrono_literals;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1ms);
  while (!ctx.Done()) std::this_thread::yield();
  auto r = ex_.Run(ctx, dir_.path(), "grep", R"({"pattern":"a"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "grep: killed after the 60 s tool limit");
  auto one = ex_.Run(ctx, dir_.path(), "grep", R"({"pattern":"a","path":"d/f1"})");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "grep: killed after the 60 s tool limit");
}

TEST_F(SearchTest, GlobPatterns) {
  for (const char* f : {"main.go", "cmd/a.go", "cmd/sub/b.go", "src/x.go", "src/a/b/x.go",
                        "src/a/x.txt", ".github/workflows/ci.yml", ".hidden.go", ".git/HEAD",
                        ".kiv/wt/s5/go.mod", ".kiv/wt/s6/go.mod", "[ab].go", "a.go",
                        "é1.txt", "vendor/.cache/z.go"}) {
    Write(f, "x");
  }
  EXPECT_EQ(Glob("*.go"), ".hidden.go\n[ab].go\na.go\ncmd/a.go\ncmd/sub/b.go\nmain.go\nsrc/a/b/x.go\nsrc/x.go");
  EXPECT_EQ(Glob("cmd/*.go"), "cmd/a.go");
  EXPECT_EQ(Glob("**/*.go"), ".hidden.go\n[ab].go\na.go\ncmd/a.go\ncmd/sub/b.go\nmain.go\nsrc/a/b/x.go\nsrc/x.go");
  EXPECT_EQ(Glob("src/**/x.go"), "src/a/b/x.go\nsrc/x.go");
  EXPECT_EQ(Glob(".github/**"), ".github/workflows/ci.yml");
  EXPECT_EQ(Glob(".kiv/wt/*/go.mod"), ".kiv/wt/s5/go.mod\n.kiv/wt/s6/go.mod");
  EXPECT_EQ(Glob("[ab].go"), "[ab].go");
  EXPECT_EQ(Glob("é*.txt"), "é1.txt");
  EXPECT_EQ(Glob("?.go"), "a.go\ncmd/a.go\ncmd/sub/b.go\nsrc/a/b/x.go\nsrc/x.go");
  EXPECT_EQ(Glob("?.go", {{"path", "cmd"}}), "a.go\nsub/b.go");
  EXPECT_EQ(Glob("**.go", {{"path", "cmd"}}), "a.go\nsub/b.go");
  EXPECT_EQ(Glob("*.go", {{"path", "missing"}}), "(no files match)");
  EXPECT_EQ(Glob("", {{"max_results", 3}}), ".hidden.go\n[ab].go\na.go\n…7 more");
  EXPECT_EQ(Glob("*.rs"), "(no files match)");
  EXPECT_THAT(Glob("x", {{"max_results", "3"}}), StartsWith("ERROR: glob args: max_results:"));
}

TEST_F(SearchTest, GlobListsMoreThanAHundredWithACount) {
  for (int i = 0; i < 130; ++i) Write("many/f" + std::to_string(1000 + i), "");
  std::string out = Glob("f*");
  EXPECT_THAT(out, StartsWith("many/f1000\nmany/f1001\n"));
  EXPECT_THAT(out, ::testing::EndsWith("many/f1099\n…30 more"));
}

// Every name is listed, whatever its bytes: one that is not UTF-8 matches "*" like any other, and
// one that would not read as one plain line (a byte that is not UTF-8, a newline, an escape)
// is shown quoted with escapes, so no name reads as two files or drives a terminal.
TEST_F(SearchTest, GlobListsEveryNameAndQuotesTheOnesThatAreNotPlainText) {
  for (const char* f : {"bad\xffname.txt", "two\nlines.txt", "esc\x1b[2J.txt", "plain.txt", "d/bad\xfe.txt"}) {
    Write(f, "x");
  }
  EXPECT_EQ(Glob("*.txt"),
            "\"bad\\xffname.txt\"\n\"d/bad\\xfe.txt\"\n\"esc\\x1b[2J.txt\"\nplain.txt\n\"two\\nlines.txt\"");
  EXPECT_EQ(Glob("bad?name.txt"), "\"bad\\xffname.txt\"");
  EXPECT_EQ(Glob("d/*"), "\"d/bad\\xfe.txt\"");
  EXPECT_EQ(Glob(""), "\"bad\\xffname.txt\"\n\"d/bad\\xfe.txt\"\n\"esc\\x1b[2J.txt\"\nplain.txt\n\"two\\nlines.txt\"");
}

TEST(GlobGrammarTest, Translation) {
  EXPECT_EQ(*globToRegexp("**/*.go"), "^(?:.*/)?[^/]*\\.go$");
  EXPECT_EQ(*globToRegexp("a/**/b"), "^a\\/.*b$");
  EXPECT_EQ(*globToRegexp("**"), "^.*$");
  EXPECT_EQ(*globToRegexp("a?[b]{c}"), "^a[^/]\\[b\\]\\{c\\}$");
  EXPECT_TRUE(RE2::FullMatch("src/a.go", *globToRegexp("**/*.go")));
  EXPECT_TRUE(RE2::FullMatch("a.go", *globToRegexp("**/*.go")));
  EXPECT_FALSE(RE2::FullMatch("a.go", *globToRegexp("*/*.go")));
  EXPECT_TRUE(RE2::FullMatch("a/x/y/b", *globToRegexp("a/**/b")));
  EXPECT_TRUE(RE2::FullMatch("a/b", *globToRegexp("a/**/b")));
  EXPECT_FALSE(RE2::FullMatch("xgo", *globToRegexp("**.go")));
  EXPECT_TRUE(skipDir("/w/.git"));
  EXPECT_TRUE(skipDir(".anything"));
  EXPECT_FALSE(skipDir("/w/src"));
  EXPECT_TRUE(namesWorkspaceRegion("a/.kiv/b"));
  EXPECT_FALSE(namesWorkspaceRegion(".kivx/*"));
}

}  // namespace
}  // namespace kiv::toolhost
