/*
 * Checks two ways of collecting named project files and the path check that keeps names inside a
 * checkout. FetchContextFiles answers from a branch of origin, with commit and blob ids, and
 * leaves local work as it was; ReadContextFiles answers from a directory on disk, without ids.
 * Both skip a name they cannot find, keep the requested order, and return an error when the
 * directory itself cannot be used. The fetch tests change origin by pushing from the repository
 * seed, so base_ starts out behind it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "kivlayout/confine.h"
#include "toolhost/workspace/clientprotocol.h"
#include "toolhost/workspace/contextfetch.h"
#include "toolhost/git_fixture.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const Context kBackground = Context::Background();

std::vector<std::string> Names(const std::vector<ProjectContextReadEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.file);
  return out;
}

class ContextFetchTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    MakeOriginAndBase();
    // Pushed after base_ was made, so base_ lacks this commit until a fetch brings it.
    Sh(tmp_.Join("seed"), "mkdir -p .kiv && echo 'cfg: 1' > .kiv/config.yaml && git add .kiv && "
                          "git commit -qm cfg && git push -q origin main");
  }
  kiv::Result<ContextFetch> Fetch(const std::vector<std::string>& files,
                                  const std::string& branch = "") {
    return FetchContextFiles(kBackground, base_, files, branch);
  }
};

TEST_F(ContextFetchTest, AnswersOriginsDefaultBranchNotTheWorkingCopy) {
  Write(base_ + "/notes.md", "local edit\n");
  Sh(base_, "git commit -qam 'local only'");
  Write(base_ + "/notes.md", "uncommitted\n");
  // notes.md now has three versions: "notes\n" at origin, a local commit and an uncommitted edit.
  // Origin's must be the one returned. The empty name and kiv.config.yaml, which does not exist,
  // are skipped without an error.
  auto f = Fetch({"notes.md", "", ".kiv/config.yaml", "kiv.config.yaml"});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->branch, "main");
  EXPECT_EQ(f->rev, Trim(Sh(origin_, "git rev-parse main")));
  EXPECT_EQ(Names(f->files), (std::vector<std::string>{"notes.md", ".kiv/config.yaml"}));
  EXPECT_EQ(f->files[0].content, "notes\n");
  EXPECT_EQ(f->files[0].blob, Trim(Sh(origin_, "git rev-parse main:notes.md")));
  EXPECT_EQ(f->files[1].content, "cfg: 1\n");
  EXPECT_EQ(f->files[1].blob, Trim(Sh(origin_, "git rev-parse main:.kiv/config.yaml")));
  // The working tree, index and local branch are as they were.
  EXPECT_EQ(Read(base_ + "/notes.md"), "uncommitted\n");
  EXPECT_EQ(Trim(Sh(base_, "git log -1 --format=%s main")), "local only");
}

TEST_F(ContextFetchTest, DefaultBranchComesFromOriginHeadOrFromAskingOrigin) {
  Sh(tmp_.Join("seed"), "git checkout -q -b dev && echo dev > notes.md && git commit -qam dev && "
                        "git push -q origin dev");
  Sh(base_, "git fetch -q origin");
  // origin/HEAD names dev locally while origin's own HEAD is main: a checkout with origin/HEAD
  // never asks origin.
  Sh(base_, "git symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/dev");
  auto f = Fetch({"notes.md"});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->branch, "dev");
  EXPECT_EQ(f->files.at(0).content, "dev\n");

  // This removes the pointer, not the branch it names. With it gone origin has to be asked, and
  // its HEAD gives main.
  Sh(base_, "git symbolic-ref --delete refs/remotes/origin/HEAD");
  f = Fetch({"notes.md"});
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->branch, "main");
  EXPECT_EQ(f->files.at(0).content, "notes\n");
}

TEST_F(ContextFetchTest, ABranchOutsideTheFetchRuleIsFetchedByName) {
  Sh(tmp_.Join("seed"), "git checkout -q -b docs && echo docs > notes.md && git commit -qam d && "
                        "git push -q origin docs");
  // With this rule a plain git fetch brings main alone, so docs can arrive only by being named in
  // the fetch.
  Sh(base_, "git config remote.origin.fetch +refs/heads/main:refs/remotes/origin/main");
  auto f = Fetch({"notes.md"}, "docs");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->branch, "docs");
  EXPECT_EQ(f->rev, Trim(Sh(origin_, "git rev-parse docs")));
  EXPECT_EQ(f->files.at(0).content, "docs\n");
}

TEST_F(ContextFetchTest, Refusals) {
  struct Case {
    std::string name;
    std::string dir;
    std::string branch;
    std::string error;  // prefix
  };
  Write(tmp_.Join("file"), "x");
  Sh(tmp_.path(), "git init -q -b main noorigin");
  // Where git's own text would follow, the expected error stops at "fatal:". The last four
  // branches are refused as names, not as failed lookups: --upload-pack would name a program for
  // git fetch to run, and @{-1} and main~1 are revisions that could resolve without being branch
  // names.
  const std::vector<Case> cases = {
      {"no dir", "", "", "project.context.fetch: no directory to read from"},
      {"missing dir", tmp_.Join("nope"), "",
       "project.context.fetch: " + tmp_.Join("nope") + " is not a directory on this host"},
      {"file as dir", tmp_.Join("file"), "",
       "project.context.fetch: " + tmp_.Join("file") + " is not a directory on this host"},
      {"no origin", tmp_.Join("noorigin"), "",
       "project.context.fetch: fetch origin: git fetch --quiet origin: fatal:"},
      {"branch origin lacks", base_, "nope",
       "project.context.fetch: origin has no branch \"nope\": git fetch --quiet -- origin "
       "+refs/heads/nope:refs/remotes/origin/nope: fatal:"},
      {"option as branch", base_, "--upload-pack=touch pwned",
       "project.context.fetch: \"--upload-pack=touch pwned\" is not a valid branch name"},
      {"dash branch", base_, "-x", "project.context.fetch: \"-x\" is not a valid branch name"},
      {"previous-branch syntax", base_, "@{-1}",
       "project.context.fetch: \"@{-1}\" is not a valid branch name"},
      {"revision expression", base_, "main~1",
       "project.context.fetch: \"main~1\" is not a valid branch name"},
  };
  Sh(base_, "git checkout -q -b other && git checkout -q main");  // @{-1} would name other
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = FetchContextFiles(kBackground, c.dir, {"notes.md"}, c.branch);
    ASSERT_FALSE(f);
    EXPECT_THAT(f.error().message(), StartsWith(c.error));
  }
  EXPECT_FALSE(Exists(base_ + "/pwned"));
}

TEST_F(ContextFetchTest, OriginWithoutHeadAnswersNoBranch) {
  // A bare origin whose HEAD names a branch that does not exist: no symref line comes back.
  Sh(origin_, "git symbolic-ref HEAD refs/heads/gone");
  // Without a local origin/HEAD the question goes to origin, whose HEAD now names no existing
  // branch.
  Sh(base_, "git symbolic-ref --delete refs/remotes/origin/HEAD");
  auto f = Fetch({"notes.md"});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "project.context.fetch: origin answered the symref query without naming a branch");
}

class ContextReadTest : public GitFixture {};

TEST_F(ContextReadTest, ReadsNamedFilesInOrderAndSkipsTheRest) {
  const std::string dir = tmp_.Join("co");
  Sh(tmp_.path(), "mkdir -p co/docs co/sub outside && echo one > co/a.md && "
                  "echo three > co/docs/c.md && echo secret > outside/s.txt && "
                  "ln -s ../outside/s.txt co/leak.md && ln -s ../outside co/sub/out && "
                  "ln -s docs/c.md co/inside.md && ln -s nowhere co/dangling.md && "
                  "printf '\\377bin' > co/bin.md");
  // leak.md and sub/out/s.txt leave co through links and ../outside/s.txt by its text; docs is a
  // directory and dangling.md leads nowhere. They are left out like missing files. /a.md is taken
  // from co rather than the root of the file system, and docs/../a.md stays inside.
  auto r = ReadContextFiles(dir, {"a.md", "missing.md", "", "docs/c.md", "../outside/s.txt",
                                  "leak.md", "sub/out/s.txt", "inside.md", "docs", "dangling.md",
                                  "/a.md", "docs/../a.md", "bin.md"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"a.md", "docs/c.md", "inside.md", "/a.md",
                                                 "docs/../a.md", "bin.md"}));
  // Entries keep the name that was asked for, with the content of the file it leads to: inside.md
  // gives the text of docs/c.md. The byte \377 is not valid UTF-8 and comes through unchanged.
  EXPECT_EQ((*r)[0].content, "one\n");
  EXPECT_EQ((*r)[2].content, "three\n");
  EXPECT_EQ((*r)[5].content, "\377bin");
  for (const auto& e : *r) EXPECT_TRUE(e.blob.empty());

  auto none = ReadContextFiles(dir, {"missing"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ContextReadTest, DirectoryMustBeOne) {
  Write(tmp_.Join("file"), "x");
  auto r = ReadContextFiles("", {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "project.context.read: no directory to read from");
  r = ReadContextFiles(tmp_.Join("file"), {"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "project.context.read: " + tmp_.Join("file") + " is not a directory on this host");
}

TEST_F(ContextReadTest, ConfinementAlsoServesFilesNotMadeYet) {
  const std::string dir = tmp_.Join("co");
  Sh(tmp_.path(), "mkdir -p co/d outside && ln -s ../outside co/out && ln -s nowhere co/dangle");
  // The confined path is a real path, so the expected one must have links in the temporary
  // directory's own path resolved too.
  std::string real_dir = Trim(Sh(tmp_.path(), "cd co && pwd -P"));
  struct Case {
    std::string name;
    std::string want;  // the confined path, or empty for a refusal
  };
  // Several missing parts at the end are accepted, as in d/new/deeper.txt, when what exists lies
  // inside. d/../../x enters d, returns to co and then climbs one above it. dangle is refused
  // although its target, nowhere, would lie in co itself.
  const std::vector<Case> cases = {
      {"new.txt", real_dir + "/new.txt"},
      {"d/new/deeper.txt", real_dir + "/d/new/deeper.txt"},
      {"d/../x", real_dir + "/x"},
      {".", real_dir},
      {"..", ""},
      {"d/../../x", ""},
      {"out/new.txt", ""},
      {"out", ""},
      {"dangle", ""},
      {"dangle/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = kivlayout::ConfineToCheckout(dir, c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(p);
    } else {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(*p, c.want);
    }
  }
  auto p = kivlayout::ConfineToCheckout(dir, "../x");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "\"../x\" leaves the checkout " + dir);
  // A checkout that does not exist fails even for a plain name, unlike a missing file within one.
  EXPECT_FALSE(kivlayout::ConfineToCheckout(tmp_.Join("gone"), "a"));
}

}  // namespace
}  // namespace kiv::toolhost
