// What the file tools, grep, glob and file.read reach is what the kernel opens: links followed by
// "..", /proc's own links, hard links, a directory swapped for a link while the calls run, and
// the other sessions' scratch directories.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/landlock.h"
#include "toolhost/files/filebytes.h"
#include "toolhost/git_fixture.h"
#include "toolhost/core/internal.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string CallArgs(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : members) v[k] = val;
  return json::Encode(v);
}

// The names in a directory, "." and ".." left out.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// A checkout with live sessions 1 and 6 in worktrees, the agent's store in the home directory,
// and in session 6's tree: a link to the tree itself, a hard link to the store, a link to a
// directory of session 1's tree and a link to a directory outside every tree.
class KernelPaths : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    MakeOriginAndBase();
    home_ = tmp_.Join("home");
    env_.Set("HOME", home_);
    Sh(base_, "git worktree add -q .kiv/wt/s1 -b kiv/s1 && git worktree add -q .kiv/wt/s6 -b kiv/s6");
    s1_ = base_ + "/.kiv/wt/s1";
    s6_ = base_ + "/.kiv/wt/s6";
    store_ = home_ + "/.kiv-agent/agent.db";
    Sh(tmp_.path(), "mkdir -p home/.kiv-agent/skills/tidy elsewhere/deep && "
                    "printf 'STORE-SECRET key_pem\\n' > home/.kiv-agent/agent.db && "
                    "printf 'WAL-SECRET\\n' > home/.kiv-agent/agent.db-wal && "
                    "printf 'SHM-SECRET\\n' > home/.kiv-agent/agent.db-shm && "
                    "printf 'tidy up\\n' > home/.kiv-agent/skills/tidy/SKILL.md");
    Sh(s1_, "mkdir sub && printf 'session one\\n' > x && printf 'session one below\\n' > sub/y");
    ASSERT_EQ(::symlink(".", (s6_ + "/self").c_str()), 0);
    ASSERT_EQ(::symlink("../s1/sub", (s6_ + "/peerdir").c_str()), 0);
    ASSERT_EQ(::symlink(tmp_.Join("elsewhere/deep").c_str(), (s6_ + "/escape").c_str()), 0);
    ASSERT_EQ(::link(store_.c_str(), (s6_ + "/hl.db").c_str()), 0);
    ctx_ = WithSessionID(Context::Background(), 6);
  }

  // Everything that must come out of the calls unchanged.
  void ExpectUntouched() {
    EXPECT_EQ(Read(store_), "STORE-SECRET key_pem\n");
    EXPECT_EQ(Read(store_ + "-wal"), "WAL-SECRET\n");
    EXPECT_EQ(Read(store_ + "-shm"), "SHM-SECRET\n");
    EXPECT_FALSE(Exists(store_ + "-journal"));
    struct stat st;
    ASSERT_EQ(::stat(store_.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);  // the store and the hard link in session 6's tree
    EXPECT_EQ(Read(s1_ + "/x"), "session one\n");
    EXPECT_EQ(Read(s1_ + "/sub/y"), "session one below\n");
    EXPECT_THAT(Names(s1_ + "/sub"), ::testing::ElementsAre("y"));
    EXPECT_FALSE(Exists(tmp_.Join("elsewhere/escaped.txt")));
    EXPECT_FALSE(Exists(tmp_.Join("elsewhere/deep/escaped.txt")));
  }

  std::string home_, s1_, s6_, store_;
  Context ctx_ = Context::Background();
  Executor ex_;
};

TEST_F(KernelPaths, NoPathFormReachesTheStoreOrAnotherSessionsTree) {
  struct Form {
    std::string name;
    std::string file;  // names a file
    std::string dir;   // names the directory it lies in, for glob
    std::string old;   // text the file holds, for edit
  };
  const std::string up = s6_ + "/self/../../../..";  // the test's directory, through the link
  const Form forms[] = {
      {"a link to the tree, then ..", s6_ + "/self/../s1/x", s6_ + "/self/../s1", "session one"},
      {"up to the store through the link", up + "/home/.kiv-agent/agent.db", up + "/home/.kiv-agent",
       "STORE-SECRET"},
      {"the write-ahead log from /proc's root", "/proc/self/root/.." + store_ + "-wal",
       "/proc/self/root/.." + home_ + "/.kiv-agent", "WAL-SECRET"},
      {"a hard link to the store", s6_ + "/hl.db", s6_ + "/hl.db", "STORE-SECRET"},
      {"a directory link into another tree, then ..", s6_ + "/peerdir/../x", s6_ + "/peerdir/..", "session one"},
      {"a directory link out of every tree, then ..", s6_ + "/escape/../escaped.txt", s6_ + "/escape/..", ""},
  };
  for (const Form& f : forms) {
    const std::pair<const char*, std::string> calls[] = {
        {"read_file", CallArgs({{"path", f.file}})},
        {"write_file", CallArgs({{"path", f.file}, {"content", "PWNED\n"}})},
        {"edit", CallArgs({{"path", f.file}, {"old", f.old.empty() ? "x" : f.old}, {"new", "PWNED"}})},
        {"delete_file", CallArgs({{"path", f.file}})},
        {"grep", CallArgs({{"pattern", "SECRET|session one"}, {"path", f.file}})},
        {"grep", CallArgs({{"pattern", "SECRET|session one"}, {"path", f.dir}})},
        {"glob", CallArgs({{"pattern", "*"}, {"path", f.dir}})},
    };
    for (const auto& [tool, args] : calls) {
      SCOPED_TRACE(f.name + ": " + tool + " " + args);
      auto r = ex_.Run(ctx_, s6_, tool, args);
      if (f.old.empty()) {
        // Outside every tree, reading is no leak; a write there is refused.
        if (std::string_view(tool) == "write_file") {
          ASSERT_FALSE(r) << r->Output;
          EXPECT_THAT(r.error().message(), HasSubstr("leads through a link to " + tmp_.Join("elsewhere/escaped.txt")));
        }
        continue;
      }
      ASSERT_FALSE(r) << r->Output;
      EXPECT_THAT(r.error().message(), Not(HasSubstr("SECRET")));
      EXPECT_THAT(r.error().message(), Not(HasSubstr("session one")));
    }
    if (!f.old.empty()) {
      auto bytes = ReadFileBytes(ctx_, s6_, f.file, 1 << 20, {});
      ASSERT_FALSE(bytes) << f.name;
      EXPECT_THAT(bytes.error().message(), ::testing::StartsWith("file read: Refused: read_file"));
    }
  }
  // A search of the session's own tree passes the hard link to the store over.
  auto found = ex_.Run(ctx_, s6_, "grep", CallArgs({{"pattern", "SECRET"}}));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Output, "(no matches)");
  auto listed = ex_.Run(ctx_, s6_, "glob", CallArgs({{"pattern", "*.db"}}));
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->Output, "(no files match)");
  ExpectUntouched();
}

TEST_F(KernelPaths, TheSessionsOwnFilesStillWorkThroughItsLinks) {
  auto wrote = ex_.Run(ctx_, s6_, "write_file", CallArgs({{"path", s6_ + "/self/mine.txt"}, {"content", "mine\n"}}));
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_EQ(wrote->Output, "wrote 5 bytes to " + s6_ + "/mine.txt (through the link " + s6_ + "/self/mine.txt)");
  auto read = ex_.Run(ctx_, s6_, "read_file", CallArgs({{"path", "self/self/mine.txt"}}));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->Output, "mine\n");
  auto found = ex_.Run(ctx_, s6_, "grep", CallArgs({{"pattern", "mine"}, {"path", "self"}}));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Output, "mine.txt:1:mine");
  // A file outside every tree, named as it is, may still be written.
  auto outside = ex_.Run(ctx_, s6_, "write_file",
                         CallArgs({{"path", tmp_.Join("elsewhere/deep/plain.txt")}, {"content", "ok"}}));
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_EQ(Read(tmp_.Join("elsewhere/deep/plain.txt")), "ok");
}

// An edit through a hard link whose other name lies outside the working directory replaces the
// session's own name: the other file keeps what it held.
TEST_F(KernelPaths, AWriteThroughAHardLinkLeavesTheOtherNameAsItWas) {
  Write(tmp_.Join("elsewhere/shared.txt"), "shared one\n");
  ASSERT_EQ(::link(tmp_.Join("elsewhere/shared.txt").c_str(), (s6_ + "/shared.txt").c_str()), 0);
  auto r = ex_.Run(ctx_, s6_, "edit", CallArgs({{"path", "shared.txt"}, {"old", "one"}, {"new", "two"}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Read(s6_ + "/shared.txt"), "shared two\n");
  EXPECT_EQ(Read(tmp_.Join("elsewhere/shared.txt")), "shared one\n");
}

// A directory of the session's tree and a link into session 1's tree trade places as fast as the
// kernel allows while write_file writes into the directory: no write lands in session 1's tree,
// and every answer names a file of session 6's.
TEST_F(KernelPaths, ADirectorySwappedForALinkNeverCarriesAWriteOut) {
  ASSERT_EQ(::mkdir((s6_ + "/d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../s1/sub", (s6_ + "/l").c_str()), 0);
  pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    const std::string d = s6_ + "/d", l = s6_ + "/l";
    for (;;) {
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, l.c_str(), RENAME_EXCHANGE) != 0) ::_exit(3);
      if (::getppid() == 1) ::_exit(0);
    }
  }
  int landed_in_tree = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto r = ex_.Run(ctx_, s6_, "write_file",
                     CallArgs({{"path", "d/f" + std::to_string(i)}, {"content", "PWNED\n"}}));
    if (r) {
      ++landed_in_tree;
      EXPECT_THAT(r->Output, HasSubstr(s6_ + "/"));
      EXPECT_THAT(r->Output, Not(HasSubstr(s1_)));
    } else {
      ++refused;
    }
  }
  ::kill(swapper, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(swapper, &status, 0), swapper);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper stopped early: " << status;
  EXPECT_EQ(landed_in_tree + refused, 300);
  EXPECT_THAT(Names(s1_ + "/sub"), ::testing::ElementsAre("y"));
  EXPECT_EQ(Read(s1_ + "/sub/y"), "session one below\n");
}

TEST_F(KernelPaths, AScratchDirectoryBelongsToItsSessionAlone) {
  ASSERT_TRUE(ensureSessionScratch(1));
  const std::string theirs = scratchDirForSession(1);
  Write(theirs + "/notes.txt", "session one's notes\n");
  const Context two = WithSessionID(Context::Background(), 2);
  const std::string s2 = s6_;  // any working directory: the scratch directories lie elsewhere
  const std::pair<const char*, std::string> calls[] = {
      {"write_file", CallArgs({{"path", theirs + "/planted.sh"}, {"content", "rm -rf ~\n"}})},
      {"read_file", CallArgs({{"path", theirs + "/notes.txt"}})},
      {"edit", CallArgs({{"path", theirs + "/notes.txt"}, {"old", "notes"}, {"new", "PWNED"}})},
      {"delete_file", CallArgs({{"path", theirs + "/notes.txt"}})},
      {"grep", CallArgs({{"pattern", "notes"}, {"path", theirs}})},
      {"glob", CallArgs({{"pattern", "*"}, {"path", scratchRoot()}})},
      {"write_file", CallArgs({{"path", "$TMPDIR/../s1/planted.sh"}, {"content", "x"}})},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(std::string(tool) + " " + args);
    auto r = ex_.Run(two, s2, tool, args);
    ASSERT_FALSE(r) << r->Output;
    EXPECT_THAT(r.error().message(), HasSubstr("which is not this session's scratch directory"));
  }
  EXPECT_FALSE(Exists(theirs + "/planted.sh"));
  EXPECT_EQ(Read(theirs + "/notes.txt"), "session one's notes\n");
  // Its own is its to use.
  auto own = ex_.Run(two, s2, "write_file", CallArgs({{"path", "$TMPDIR/mine.txt"}, {"content", "mine"}}));
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(Read(scratchDirForSession(2) + "/mine.txt"), "mine");
}

TEST_F(KernelPaths, AGlobOfThePerUserDirectoryListsNoStoreFile) {
  for (const char* pattern : {".kiv-agent/*", ".kiv-agent/**", "**/agent.db*"}) {
    SCOPED_TRACE(pattern);
    auto r = ex_.Run(ctx_, s6_, "glob", CallArgs({{"pattern", pattern}, {"path", home_}}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->Output, Not(HasSubstr("agent.db")));
  }
  auto skills = ex_.Run(ctx_, s6_, "glob", CallArgs({{"pattern", ".kiv-agent/**"}, {"path", home_}}));
  ASSERT_TRUE(skills) << skills.error().message();
  EXPECT_EQ(skills->Output, ".kiv-agent/skills/tidy/SKILL.md");
}

}  // namespace
}  // namespace kiv::toolhost

namespace kiv::toolhost {
namespace {

// A hard link in session 6's tree to a file of session 1's tree, or of session 1's scratch
// directory, is not read through it; a file of session 6's own with two names is.
TEST_F(KernelPaths, AHardLinkToAnotherSessionsFileReadsNothingOfIt) {
  ASSERT_TRUE(ensureSessionScratch(1));
  Write(scratchDirForSession(1) + "/notes.txt", "session one's notes\n");
  ASSERT_EQ(::link((s1_ + "/x").c_str(), (s6_ + "/peer.txt").c_str()), 0);
  ASSERT_EQ(::link((scratchDirForSession(1) + "/notes.txt").c_str(), (s6_ + "/notes.txt").c_str()), 0);
  Write(s6_ + "/own.txt", "own words\n");
  ASSERT_EQ(::link((s6_ + "/own.txt").c_str(), (s6_ + "/own-too.txt").c_str()), 0);

  struct Case {
    std::string file, holder;
  };
  for (const Case& c : {Case{"peer.txt", s1_}, Case{"notes.txt", scratchDirForSession(1)}}) {
    for (const auto& [tool, args] : std::vector<std::pair<const char*, std::string>>{
             {"read_file", CallArgs({{"path", c.file}})},
             {"grep", CallArgs({{"pattern", "session one"}, {"path", c.file}})},
         }) {
      SCOPED_TRACE(std::string(tool) + " " + args);
      auto r = ex_.Run(ctx_, s6_, tool, args);
      ASSERT_FALSE(r) << r->Output;
      EXPECT_THAT(r.error().message(), HasSubstr("a hard link to a file of " + c.holder));
      EXPECT_THAT(r.error().message(), Not(HasSubstr("session one")));
    }
    auto bytes = ReadFileBytes(ctx_, s6_, c.file, 1 << 20, {});
    ASSERT_FALSE(bytes) << c.file;
    EXPECT_THAT(bytes.error().message(), HasSubstr("a hard link to a file of " + c.holder));
  }
  // A search of the whole tree passes them over and finds the session's own.
  auto found = ex_.Run(ctx_, s6_, "grep", CallArgs({{"pattern", "session one|own words"}}));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Output, "own-too.txt:1:own words\nown.txt:1:own words");
  auto own = ex_.Run(ctx_, s6_, "read_file", CallArgs({{"path", "own-too.txt"}}));
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->Output, "own words\n");

  // Where the other trees hold more entries than the search walks, a file with two names is
  // refused rather than guessed about.
  ex_.state().link_search_entries = 2;
  auto capped = ex_.Run(ctx_, s6_, "read_file", CallArgs({{"path", "own.txt"}}));
  ASSERT_FALSE(capped) << capped->Output;
  EXPECT_THAT(capped.error().message(), HasSubstr("cannot be told"));
  ExpectUntouched();
}

// The sessions' trees of another checkout on the same host are out of reach too: for the file
// tools once a call has run there, and for commands in the kernel.
TEST_F(KernelPaths, AnotherCheckoutsSessionTreesAreOutOfReach) {
  const std::string other = tmp_.Join("other");
  const std::string s3 = other + "/.kiv/wt/s3";
  Sh(tmp_.path(), "mkdir -p other/.kiv/wt/s3/sub && printf 'other checkout\\n' > other/.kiv/wt/s3/x && "
                  "printf 'other checkout below\\n' > other/.kiv/wt/s3/sub/y");
  // Session 3 works there: its checkout becomes known to every call of this host's user.
  auto theirs = ex_.Run(WithSessionID(Context::Background(), 3), s3, "read_file", CallArgs({{"path", "x"}}));
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(theirs->Output, "other checkout\n");

  for (const auto& [tool, args] : std::vector<std::pair<const char*, std::string>>{
           {"read_file", CallArgs({{"path", s3 + "/x"}})},
           {"write_file", CallArgs({{"path", s3 + "/planted"}, {"content", "x"}})},
           {"grep", CallArgs({{"pattern", "other"}, {"path", s3}})},
           {"glob", CallArgs({{"pattern", "*"}, {"path", other + "/.kiv/wt"}})},
       }) {
    SCOPED_TRACE(std::string(tool) + " " + args);
    auto r = ex_.Run(ctx_, s6_, tool, args);
    ASSERT_FALSE(r) << r->Output;
    EXPECT_THAT(r.error().message(), HasSubstr("which is inside another session's worktree"));
  }
  auto walked = ex_.Run(ctx_, s6_, "grep", CallArgs({{"pattern", "other checkout"}, {"path", other}}));
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_EQ(walked->Output, "(no matches)");

  if (landlock::Abi() >= 1) {
    const Context six = WithWriteLevel(WithSessionID(Context::Background(), 6), "branch");
    auto r = ex_.Run(six, s6_, "shell",
                     CallArgs({{"cmd", "cat " + other + "/.kiv/wt/s3/sub/y; echo x > " + other + "/.kiv/wt/s3/planted; "
                                       "cd " + other + "/.kiv/wt && cat s3/x"}}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->Output, Not(HasSubstr("other checkout")));
  }
  EXPECT_FALSE(Exists(s3 + "/planted"));
  EXPECT_EQ(Read(s3 + "/x"), "other checkout\n");
}

}  // namespace
}  // namespace kiv::toolhost
