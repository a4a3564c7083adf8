// The repository survey over real trees and real git histories.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "healthsetup/fixture.h"
#include "healthsetup/healthsetup.h"

namespace kiv::healthsetup {
namespace {

using Survey_ = Checkout;

// Runs the repository survey against trees, links and git histories built on disk for each test,
// then checks its pure helpers with tables. The walk comes first, because the file, language,
// document and script figures rest on which paths it hands to its callback; Walked records those
// paths relative to the root, in the order met. The History tests add commits to the same kind of
// checkout to check touches per file, their sums per area and the forge name. The last tests pin
// the JSON form and read it back, so a change of field names or of empty values shows up there.
std::vector<std::string> Walked(const std::string& root) {
  std::vector<std::string> seen;
  auto st = walkTree(root, [&](const std::string& path, int64_t) -> Status {
    seen.push_back(relPath(root, path));
    return Ok();
  });
  EXPECT_TRUE(st) << st.error().message();
  return seen;
}

TEST_F(Survey_, WalkSkipsWhatNoSurveyReads) {
  // The checkout itself is named build: it is walked, a build directory below it is not.
  root_ = tmp_.Join("build");
  // root_ is moved before the first Write, so that the files below land in the new root and the
  // skip rule for build meets a root of that very name.
  std::filesystem::create_directories(root_);
  Write("b.txt", "b");
  Write("a/z.txt", "z");
  Write("a/build/out.o", "o");
  Write("src/build/gen.go", "x");
  Write("node_modules/m/i.js", "x");
  Write("vendor/v.go", "x");
  Write(".git/config", "x");
  Write(".kiv/health/config.json", "{}");
  Write(".kiv/wt/7/main.go", "x");
  Write(".kiv/clone/8/main.go", "x");
  // Only the exact names wt and clone under .kiv are passed over; wtx merely begins like one of
  // them and is walked.
  Write(".kiv/wtx/kept.txt", "x");
  Write("deep/target/t", "x");
  Write("deep/ok/__pycache__/c.pyc", "x");
  Write("real/inner.txt", "x");
  // Neither link is followed or reported, so inner.txt shows up once, under real. The named pipe
  // is left out too, as it is no regular file.
  ASSERT_EQ(::symlink((root_ + "/real").c_str(), (root_ + "/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/b.txt").c_str(), (root_ + "/linkfile").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/pipe").c_str(), 0600), 0);
  // The order is part of the check: entries come in byte order, with the dot names before the
  // letters.
  EXPECT_EQ(Walked(root_), (std::vector<std::string>{".kiv/health/config.json", ".kiv/wtx/kept.txt", "a/z.txt",
                                                     "b.txt", "real/inner.txt"}));
}

TEST_F(Survey_, WalkErrorsEndTheWalk) {
  auto missing = walkTree(tmp_.Join("nope"), [](const std::string&, int64_t) -> Status { return Ok(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "lstat " + tmp_.Join("nope") + ": no such file or directory");

  Write("a.txt", "a");
  Write("b.txt", "b");
  int calls = 0;
  // An error from the callback comes back unchanged and stops the walk at once: two files are
  // waiting, yet the count stays at 1.
  auto stopped = walkTree(root_, [&](const std::string&, int64_t) -> Status {
    ++calls;
    return Fail("enough");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "enough");
  EXPECT_EQ(calls, 1);

  if (::geteuid() != 0) {  // the superuser reads any directory
    Write("locked/x.txt", "x");
    ASSERT_EQ(::chmod((root_ + "/locked").c_str(), 0), 0);
    // The mode is put back right after the call and before the assertions, because a failing
    // ASSERT returns from the test and would leave a directory nobody can open.
    auto denied = Survey(Context::Background(), root_);
    ::chmod((root_ + "/locked").c_str(), 0755);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "open " + root_ + "/locked: permission denied");
  }
}

TEST_F(Survey_, FilesLanguagesDocsScriptsAndSQL) {
  // These texts are kept in variables because the expected sizes are computed from them further
  // down.
  const std::string sql_yaml = "query: |\n  SELECT a\n  FROM t\n", sql_json = R"j({"x":"insert into t values (1)"})j";
  const std::string sql_script = "create table t (a int);";
  Write("Notes.MD", "# notes\n");
  Write("SETUP.SQL", sql_script);
  Write("Makefile", "all:\n");
  Write(".gitignore", "x\n");
  Write("conf/q.yaml", sql_yaml);
  Write("conf/plain.yml", "a: 1\n");
  Write(".kiv/health/config.json", sql_json);
  Write("tool/run.sh", "echo\n");
  Write("tool/x.py", "print()\n");
  auto r = Survey(Context::Background(), root_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->root, root_);
  EXPECT_EQ(r->files, 9);
  int64_t bytes = 0;
  // This independent sum covers the whole tree, which matches the survey only because the test
  // writes nothing into a skipped directory.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
    if (e.is_regular_file()) bytes += static_cast<int64_t>(e.file_size());
  }
  EXPECT_EQ(r->bytes, bytes);
  // Files descending, then the extension in byte order; Makefile has none.
  std::vector<std::string> exts;
  // With one file per extension the counts all tie, so the byte order decides alone. Extensions
  // are lowered first, which turns Notes.MD into .md, and .gitignore counts as an extension in
  // full.
  for (const auto& l : r->langs) exts.push_back(fmt::format("{}:{}", l.ext, l.files));
  EXPECT_EQ(exts, (std::vector<std::string>{".gitignore:1", ".json:1", ".md:1", ".py:1", ".sh:1", ".sql:1", ".yaml:1",
                                            ".yml:1"}));
  EXPECT_EQ(r->docs, (std::vector<FileStat>{{"Notes.MD", 8}}));
  EXPECT_EQ(r->docs_files, 1);
  const auto size = [](const std::string& s) { return static_cast<int64_t>(s.size()); };
  // plain.yml holds no statement and is left out. SETUP.SQL does hold one, but it is listed as a
  // script, not as configuration.
  EXPECT_EQ(r->config_with_sql,
            (std::vector<FileStat>{{".kiv/health/config.json", size(sql_json)}, {"conf/q.yaml", size(sql_yaml)}}));
  // Scripts go from largest to smallest: 23, 8 and 5 bytes.
  EXPECT_EQ(r->scripts, (std::vector<FileStat>{{"SETUP.SQL", size(sql_script)}, {"tool/x.py", 8}, {"tool/run.sh", 5}}));
  EXPECT_EQ(r->ci, (std::vector<std::string>{"Makefile"}));
}

TEST_F(Survey_, ThirtyDocumentsKeepTheTwentyFiveLargest) {
  int64_t sum = 0;
  // Sizes 1..30 written in an order that is not their size order.
  for (int i = 1; i <= 30; ++i) {
    // 31 is prime, so multiplying by 7 modulo 31 yields each size from 1 to 30 exactly once: i = 1
    // gives 7, i = 2 gives 14, i = 5 gives 4.
    int size = (i * 7) % 31;
    Write(fmt::format("d/{:02}.md", i), std::string(static_cast<size_t>(size), 'x'));
    sum += size;
  }
  // Two documents of equal size: the one met first in the walk stays.
  auto r = Survey(Context::Background(), root_);
  ASSERT_TRUE(r) << r.error().message();
  // The count and the byte sum cover all 30 documents, although the list is cut to 25.
  EXPECT_EQ(r->docs_files, 30);
  EXPECT_EQ(r->docs_bytes, sum);
  ASSERT_EQ(r->docs.size(), 25u);
  // Index 0 holds 30 bytes and index 24 holds 6, so the documents of 1 to 5 bytes are the ones
  // cut.
  for (size_t i = 0; i < r->docs.size(); ++i) EXPECT_EQ(r->docs[i].bytes, 30 - static_cast<int64_t>(i)) << i;
}

TEST_F(Survey_, DocumentTiesKeepTheFirstMet) {
  // Twenty-six equal files are one more than the list holds. The last one met, d/25.md, must be
  // the one left out.
  for (int i = 0; i < 26; ++i) Write(fmt::format("d/{:02}.md", i), "same");
  auto r = Survey(Context::Background(), root_);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->docs.size(), 25u);
  EXPECT_EQ(r->docs.front().path, "d/00.md");
  EXPECT_EQ(r->docs.back().path, "d/24.md");
}

TEST(SQLPattern, Cases) {
  kiv::testing::TempDir tmp;
  struct Case {
    std::string text;
    // The rows pin the edges of the pattern: keywords match in either case and as whole words,
    // spaces, tabs and line breaks may separate them, and a semicolon between select and from
    // breaks the match. Bytes that are not valid UTF-8 must not stop the search.
    bool match;
  } cases[] = {
      {"SELECT a FROM t", true},
      {"select a,\nb\nfrom t", true},
      {"select a; from t", false},
      {"selected from", false},
      {"xselect a from t", false},
      {"INSERT   INTO t", true},
      {"insert t", false},
      {"update users set a=1", true},
      {"update  set", false},
      {"DELETE\tFROM t", true},
      {"create view v", true},
      {"create index i", true},
      {"create function f", true},
      {"create table t", true},
      {"create schema s", false},
      {"with x as (select 1)", true},
      {"with; select", false},
      {"selection fromage", false},
      {"\xff select \xfe from t", true},
      {"nothing here", false},
  };
  for (const Case& c : cases) {
    const std::string path = tmp.Join("f.json");
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << c.text;
    }
    EXPECT_EQ(sqlInFile(path), c.match) << c.text;
  }
  // A file that cannot be opened counts as holding no SQL and raises no error.
  EXPECT_FALSE(sqlInFile(tmp.Join("missing.json")));
}

TEST(SQLPattern, SizeBound) {
  kiv::testing::TempDir tmp;
  const std::string stmt = "select a from t";
  auto write = [&](const std::string& path, size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // The statement stands at the very start and the rest is padding, so a false result can only
    // come from the size of the file, not from where the statement lies.
    f << stmt << std::string(size - stmt.size(), ' ');
  };
  // 8u << 20 is 8388608 bytes, the largest size still searched. One byte more and the file is
  // passed over whole, not searched up to the limit.
  write(tmp.Join("at.json"), 8u << 20);
  write(tmp.Join("over.json"), (8u << 20) + 1);
  write(tmp.Join("nine.json"), 9u << 20);
  EXPECT_TRUE(sqlInFile(tmp.Join("at.json")));
  EXPECT_FALSE(sqlInFile(tmp.Join("over.json")));
  EXPECT_FALSE(sqlInFile(tmp.Join("nine.json")));
}

class History : public Checkout {
 protected:
  // Stages the whole tree, not just rel, so files placed earlier with a bare Write join this
  // commit and gain a touch from it.
  void Commit(const std::string& rel, const std::string& text) {
    Write(rel, text);
    Sh("git add -A && git commit -qm c");
  }
};

TEST_F(History, TouchesCountNonMergeCommits) {
  Sh("git init -q -b main");
  Commit("go.mod", "module x\n");
  Commit("cmd/tool/main.go", "package main\n");
  Sh("git checkout -q -b side");
  Commit("lib/a.go", "package lib\n");
  Commit("lib/a.go", "package lib // 2\n");
  Sh("git checkout -q main");
  Commit("lib/b.go", "package lib\n");
  // The merge commit touches lib/a.go as well, and is not counted.
  Sh("git merge -q --no-ff -m merge side");
  Commit("lib/a.go", "package lib // 3\n");
  // Written after the last Commit, so it stays untracked and must have no touches.
  Write("untracked.go", "package x\n");
  auto r = Survey(Context::Background(), root_);
  ASSERT_TRUE(r) << r.error().message();
  // lib/a.go has two commits on side and one on main after the merge, which makes 3. Adding the
  // one for lib/b.go gives the 4 touches of the lib area below.
  EXPECT_EQ(r->file_touches, (std::map<std::string, int64_t>{
                                 {"go.mod", 1}, {"cmd/tool/main.go", 1}, {"lib/a.go", 3}, {"lib/b.go", 1}}));
  // Areas run from most to fewest touches. The two with one touch are ordered by name, and the
  // bracket sorts before the letter c.
  EXPECT_EQ(r->areas, (std::vector<AreaStat>{{"lib", 4}, {"(root files)", 1}, {"cmd", 1}}));
  EXPECT_EQ(r->filesInArea("lib", entryFiles()), (std::vector<std::string>{"lib/a.go", "lib/b.go"}));
}

// The survey's git runs as the tool host's own do: a session's tree is read from the repository
// the host laid out, whatever its .git file was rewritten to name, and no program that
// repository's configuration names is started.
TEST_F(History, ASessionTreeIsReadFromTheRepositoryTheHostLaidOut) {
  Sh("git init -q -b main");
  Commit("real.go", "package real\n");
  // The decoy's configuration names m.sh both as file monitor and as signature program, and m.sh
  // leaves ran-marker behind when started. Those settings are written after the decoy's own add
  // and commit, so the setup cannot create the marker itself.
  Sh("git worktree add -q .kiv/wt/s1 && git init -q ../decoy && cd ../decoy && echo d > decoy.go && git add -A && "
     "git commit -qm d && printf '#!/bin/sh\\necho ran > \"%s/ran-marker\"\\n' \"$PWD\" > m.sh && chmod +x m.sh && "
     "git config core.fsmonitor \"$PWD/m.sh\" && git config log.showSignature true && "
     "git config gpg.program \"$PWD/m.sh\"");
  const std::string decoy = tmp_.Join("decoy");
  // From here on the tree's .git file names the decoy. A survey that followed it would report
  // decoy.go instead of real.go.
  Write(".kiv/wt/s1/.git", "gitdir: " + decoy + "/.git\n");
  auto r = Survey(Context::Background(), root_ + "/.kiv/wt/s1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->file_touches, (std::map<std::string, int64_t>{{"real.go", 1}}));
  EXPECT_FALSE(std::filesystem::exists(decoy + "/ran-marker"));
}

TEST_F(History, NoHistoryIsNoError) {
  Write("a.txt", "a");
  // Not a repository: the temp dir has none above it.
  auto bare_dir = Survey(Context::Background(), root_);
  ASSERT_TRUE(bare_dir) << bare_dir.error().message();
  EXPECT_TRUE(bare_dir->file_touches.empty());
  EXPECT_TRUE(bare_dir->areas.empty());
  auto j = json::Encode(ToJSON(*bare_dir));
  // With no history both fields are still written, as an empty array and an empty object, never as
  // null.
  EXPECT_NE(j.find(R"("areas":[],"file_touches":{})"), std::string::npos) << j;

  Sh("git init -q -b main");
  // A repository whose branch has no commit yet makes git log fail too, but the survey takes that
  // as an empty history.
  auto unborn = Survey(Context::Background(), root_);
  ASSERT_TRUE(unborn) << unborn.error().message();
  EXPECT_TRUE(unborn->file_touches.empty());
}

TEST_F(History, ABrokenHistoryFailsTheSurvey) {
  Sh("git init -q -b main");
  Commit("a.txt", "a");
  // The commit object is gone: git log fails with an error no absent history explains.
  Sh("rm -rf .git/objects/?? && true");
  auto r = Survey(Context::Background(), root_);
  ASSERT_FALSE(r);
  // Git exits with 128 here just as it does when there is no history, so the status alone cannot
  // separate the two; the text on standard error has to.
  EXPECT_TRUE(r.error().message().starts_with("git log over " + root_ + ": exit status 128")) << r.error().message();
  EXPECT_FALSE(isNoHistory(r.error()));
}

TEST(IsNoHistory, Cases) {
  struct Case {
    int status;
    std::string err;
    bool want;
  } cases[] = {
      {128, "fatal: your current branch 'main' does not have any commits yet\n", true},
      {128, "fatal: not a git repository (or any of the parent directories): .git\n", true},
      {128, "fatal: bad object HEAD\n", false},
      {0, "not a git repository", false},
  };
  for (const Case& c : cases) {
    // The verdict is read from the GitFailure payload, not from the message. It needs both a
    // failing status and a known text, so the row with status 0 is false despite its wording.
    Error e = Error("exit status").WithPayload(GitFailure{c.status, c.err});
    EXPECT_EQ(isNoHistory(e), c.want) << c.err;
    // Survey adds context to its git errors, so the payload must still be found through Wrap.
    EXPECT_EQ(isNoHistory(Wrap("git log over x", e)), c.want) << c.err;
  }
  // Git that never started says nothing about the history.
  EXPECT_FALSE(isNoHistory(Error("exec: \"git\": executable file not found")));
}

TEST(Areas, OfAndStats) {
  struct Case {
    std::string path, area;
  } cases[] = {{"go.mod", "(root files)"},
               {"cmd/tool/main.go", "cmd"},
               {"/abs", "(root files)"},
               {"docs/", "docs"},
               {"", "(root files)"}};
  // The area is the part before the first slash. Where there is no slash, or nothing before it as
  // in "/abs", the path belongs to the root files.
  for (const Case& c : cases) EXPECT_EQ(areaOf(c.path), c.area) << c.path;
  // The two files under a add up to 2, which ties with b and d; the names then set the order.
  EXPECT_EQ(areaStats({{"b/x", 2}, {"a/x", 1}, {"a/y", 1}, {"c", 5}, {"d/z", 2}}),
            (std::vector<AreaStat>{{"(root files)", 5}, {"a", 2}, {"b", 2}, {"d", 2}}));
  EXPECT_TRUE(areaStats({}).empty());
}

TEST_F(Survey_, FilesInAreaEntryFilesAndHistoryOnlyPaths) {
  Write("README.md", "# r\n");
  Write("CLAUDE.md", "# c\n");
  SurveyReport r;
  r.root = root_;
  r.file_touches = {{"src/gone.go", 3}, {"src/a.go", 3}, {"src/b.go", 9}, {"docs/x.md", 1}};
  // Entry files are looked up on disk and keep the order of entryFiles(), so README.md precedes
  // CLAUDE.md although neither has any touches in this report.
  EXPECT_EQ(r.filesInArea("(session entry)", entryFiles()), (std::vector<std::string>{"README.md", "CLAUDE.md"}));
  // Other areas come from the touches alone: b.go leads with 9, and the tie at 3 is settled by
  // path. gone.go is listed although no such file exists in the tree.
  EXPECT_EQ(r.filesInArea("src", entryFiles()), (std::vector<std::string>{"src/b.go", "src/a.go", "src/gone.go"}));
  EXPECT_TRUE(r.filesInArea("nope", entryFiles()).empty());
  std::filesystem::create_directories(root_ + "/AGENTS.md");  // any kind of entry counts
  EXPECT_EQ(r.filesInArea("(session entry)", entryFiles()).front(), "AGENTS.md");
}

TEST_F(Survey_, CIEntries) {
  Write(".github/workflows/a.yml", "x");
  Write(".github/workflows/b.yml", "x");
  Write(".github/workflows/sub/c.yml", "x");
  std::filesystem::create_directories(root_ + "/.forgejo/workflows");
  Write(".woodpecker/w.yml", "x");
  Write(".circleci/config.yml", "x");
  Write("justfile", "x");
  std::filesystem::create_directories(root_ + "/Makefile");  // a directory is no build file
  // Only files directly inside a workflow directory count, so sub adds nothing to the 2, and the
  // empty .forgejo/workflows gets no line at all. The result follows a fixed order of places, not
  // the alphabet: .circleci comes after justfile.
  EXPECT_EQ(surveyCI(root_), (std::vector<std::string>{".github/workflows (2 workflow file(s))",
                                                       ".woodpecker (1 workflow file(s))", "justfile",
                                                       ".circleci/config.yml"}));
  // A missing directory counts as 0 entries, so callers need not test for it first.
  EXPECT_EQ(countEntries(root_ + "/missing"), 0);
}

TEST(RemoteHost, Cases) {
  struct Case {
    std::string url, host;
  } cases[] = {
      {"git@codeberg.org:team/repo.git", "codeberg.org"},
      {"https://github.com/team/repo.git", "github.com"},
      {"https://user@gitlab.example:8443/team/repo", "user@gitlab.example"},
      {"ssh://git@forge.example/team/repo.git", "git@forge.example"},
      {"ssh://forge.example:2222/repo", "forge.example"},
      {"git@host", "host"},
      {"/srv/git/repo.git", "/srv/git/repo.git"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(remoteHost(c.url), c.host) << c.url;
}

TEST_F(History, ForgeFromTheOriginRemote) {
  const std::string bare = tmp_.Join("origin.git");
  Sh("git init -q --bare " + bare + " && git init -q -b main && git remote add origin " + bare);
  Commit("a.txt", "a");
  Sh("git push -q origin main");
  // The remote is a local path here, so the forge name is that entire path.
  EXPECT_EQ(forgeHost(Context::Background(), root_), bare);
  Sh("git remote set-url origin git@forge.example:team/repo.git");
  auto r = Survey(Context::Background(), root_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->forge, "forge.example");
  Sh("git remote remove origin");
  // Without an origin remote the name is empty, which is not an error.
  EXPECT_EQ(forgeHost(Context::Background(), root_), "");
}

TEST_F(History, JSONForm) {
  Sh("git init -q -b main");
  Write("README.md", "# read <me> & go\n");
  Write("conf/db.yaml", "q: select * from t\n");
  // This single commit also takes in the two files written above, so each of the three has one
  // touch.
  Commit("src/a.go", "package a\n");
  auto r = Survey(Context::Background(), root_);
  ASSERT_TRUE(r) << r.error().message();
  // Doubled braces stand for single ones in the format string; only the root is filled in. The
  // sizes are 17 + 19 + 10 = 46 bytes. No scripts, build files or remote exist, so those keys are
  // absent.
  const std::string want = fmt::format(R"j({{
  "root": "{}",
  "files": 3,
  "bytes": 46,
  "languages": [
    {{
      "ext": ".go",
      "files": 1,
      "bytes": 10
    }},
    {{
      "ext": ".md",
      "files": 1,
      "bytes": 17
    }},
    {{
      "ext": ".yaml",
      "files": 1,
      "bytes": 19
    }}
  ],
  "config_with_sql": [
    {{
      "path": "conf/db.yaml",
      "bytes": 19
    }}
  ],
  "docs": [
    {{
      "path": "README.md",
      "bytes": 17
    }}
  ],
  "docs_files": 1,
  "docs_bytes": 17,
  "areas": [
    {{
      "name": "(root files)",
      "touches": 1
    }},
    {{
      "name": "conf",
      "touches": 1
    }},
    {{
      "name": "src",
      "touches": 1
    }}
  ],
  "file_touches": {{
    "README.md": 1,
    "conf/db.yaml": 1,
    "src/a.go": 1
  }}
}})j",
                                       root_);
  EXPECT_EQ(json::EncodeIndent(ToJSON(*r)), want);
  // The JSON reads back as the same survey.
  auto back = DecodeSurvey(ToJSON(*r));
  ASSERT_TRUE(back) << back.error().message();
  // The two surveys are compared through their encoded text, which also proves that decoding loses
  // nothing the encoder writes.
  EXPECT_EQ(json::Encode(ToJSON(*back)), json::Encode(ToJSON(*r)));
  // An empty survey: languages null, the optional lists left out, areas [] and touches {}.
  SurveyReport empty;
  empty.root = "x";
  EXPECT_EQ(json::Encode(ToJSON(empty)),
            R"({"root":"x","files":0,"bytes":0,"languages":null,"docs_files":0,"docs_bytes":0,"areas":[],"file_touches":{}})");
}

TEST(DecodeSurvey, Refusals) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {R"({"files":"3"})", "files: a string where a whole number is expected"},
      {R"({"file_touches":[]})", "file_touches: an array where an object is expected"},
      {R"({"file_touches":{"a":1.5}})", "file_touches[\"a\"]: a number where a whole number is expected"},
      {R"([])", ""},
  };
  for (const Case& c : cases) {
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v);
    auto r = DecodeSurvey(*v);
    ASSERT_FALSE(r) << c.text;
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // Field names match without regard to case; unknown keys are ignored.
  auto v = json::Parse(R"({"ROOT":"r","Areas":[{"name":"a","touches":2}],"file_touches":{"a/x":2},"extra":1})");
  ASSERT_TRUE(v);
  auto r = DecodeSurvey(*v);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->root, "r");
  EXPECT_EQ(r->areas, (std::vector<AreaStat>{{"a", 2}}));
  EXPECT_EQ(r->file_touches.at("a/x"), 2);
}

}  // namespace
}  // namespace kiv::healthsetup
