// What a session's tools may reach on a real file system: the trees of the other sessions of its
// checkout (by any route: relative paths, links, git's directory options, a shell's cd), the
// places a repository's links point to, and the agent's own store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "toolhost/files/filebytes.h"
#include "toolhost/git_fixture.h"
#include "toolhost/core/internal.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Values go through the JSON encoder, so quotes and newlines in them arrive escaped. A key given
// twice keeps the later value, since each pair is assigned in turn.
std::string ArgsOf(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : members) v[k] = val;
  return json::Encode(v);
}

std::string GitCallArgs(const std::vector<std::string>& argv) {
  json::Value v = json::Value::object();
  v["args"] = argv;
  return json::Encode(v);
}

struct ToolUse {
  const char* tool;
  std::string args;
};

std::string DescribeUse(const ToolUse& c) { return std::string(c.tool) + " " + c.args; }

// Two worktrees of one checkout, seen from session 3: calls run in s3_ with ctx_, and s4_ stands
// for the tree of another session, whose contents must not change.
class SessionTrees : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    MakeOriginAndBase();
    // The base repository must exist before worktrees can be added. Both trees lie three levels
    // below base_ (.kiv, wt, s3), so from s3_ the path ../s4 is the neighbour and ../../.. is the
    // shared checkout.
    Sh(base_, "git worktree add -q .kiv/wt/s3 -b kiv/s3 && git worktree add -q .kiv/wt/s4 -b kiv/s4");
    s3_ = base_ + "/.kiv/wt/s3";
    s4_ = base_ + "/.kiv/wt/s4";
    Write(s4_ + "/a.txt", "session four\n");
    // The target is relative to the directory that holds the link, so s3_/peer resolves to s4_.
    ASSERT_EQ(::symlink("../s4", (s3_ + "/peer").c_str()), 0);
    ctx_ = WithSessionID(Context::Background(), 3);
  }

  std::string s3_, s4_;
  Context ctx_ = Context::Background();
  Executor ex_;
};

TEST_F(SessionTrees, EveryRouteIntoAnotherSessionsTreeIsRefused) {
  // The routes differ in where the foreign path hides. Git applies each -C relative to the one
  // before, so ../../.. followed by .kiv/wt/s4 climbs to base_ and comes down in s4_. One shell
  // case does the same with two cd calls; others go through the link, with or without a cd.
  const ToolUse routes[] = {
      {"git", GitCallArgs({"-C", "../s4", "status", "--short"})},
      {"git", GitCallArgs({"--work-tree", "../s4", "status", "--short"})},
      {"git", GitCallArgs({"--git-dir", "../s4/.git", "log"})},
      {"git", GitCallArgs({"-C", "../../..", "-C", ".kiv/wt/s4", "status"})},
      {"git", GitCallArgs({"-C", "peer", "status"})},
      {"shell", ArgsOf({{"cmd", "cd ../s4 && echo pwned > a.txt"}})},
      {"shell", ArgsOf({{"cmd", "cd peer && echo pwned > a.txt"}})},
      {"shell", ArgsOf({{"cmd", "echo pwned > peer/a.txt"}})},
      {"shell", ArgsOf({{"cmd", "cd ../../.. && cd .kiv/wt/s4 && echo pwned > a.txt"}})},
      {"read_file", ArgsOf({{"path", "peer/a.txt"}})},
      {"write_file", ArgsOf({{"path", "peer/a.txt"}, {"content", "pwned\n"}})},
      {"edit", ArgsOf({{"path", "peer/a.txt"}, {"old", "four"}, {"new", "pwned"}})},
      {"grep", ArgsOf({{"pattern", "four"}, {"path", "peer"}})},
      {"glob", ArgsOf({{"pattern", "*"}, {"path", "../s4"}})},
  };
  for (const ToolUse& c : routes) {
    SCOPED_TRACE(DescribeUse(c));
    auto r = ex_.Run(ctx_, s3_, c.tool, c.args);
    // A refusal is an error, not a nonzero exit code, so a command that ran and failed would not
    // pass here.
    ASSERT_FALSE(r) << r->Output;
    EXPECT_THAT(r.error().message(), StartsWith(std::string("Refused: ") + c.tool + " references '"));
    EXPECT_THAT(r.error().message(), HasSubstr("inside another session's worktree '" + s4_ + "'"));
  }
  // Checked separately, since an error returned after the shell had already redirected into a.txt
  // would still look like a refusal.
  EXPECT_EQ(Read(s4_ + "/a.txt"), "session four\n");
  // The file tools read the same bytes for the server (file.read) and refuse them alike.
  auto bytes = ReadFileBytes(ctx_, s3_, "peer/a.txt", 1 << 20, {});
  // The message names the resolved place, s4_/a.txt, though the caller asked for peer/a.txt: the
  // link is followed before the decision.
  ASSERT_FALSE(bytes);
  EXPECT_THAT(bytes.error().message(), StartsWith("file read: Refused: read_file references '" + s4_ + "/a.txt'"));
}

TEST_F(SessionTrees, WorkInTheSessionsOwnTreeStillRuns) {
  // These come close to the refused calls but are allowed: listing the shared checkout, git's -C
  // with the current directory, and a commit message that merely contains ../s4 and .kiv/wt/s4.
  // The commit needs --allow-empty because nothing has been staged.
  const ToolUse own[] = {
      {"shell", ArgsOf({{"cmd", "echo mine > b.txt && cat b.txt ./README && ls ../../.. >/dev/null"}})},
      {"git", GitCallArgs({"status", "--short"})},
      {"git", GitCallArgs({"-C", ".", "log", "--oneline", "-1"})},
      {"git", GitCallArgs({"commit", "--allow-empty", "-qm", "notes on ../s4 and .kiv/wt/s4"})},
      {"read_file", ArgsOf({{"path", "README"}})},
      {"write_file", ArgsOf({{"path", "notes.md"}, {"content", "mine\n"}})},
      {"grep", ArgsOf({{"pattern", "hello"}})},
  };
  for (const ToolUse& c : own) {
    SCOPED_TRACE(DescribeUse(c));
    auto r = ex_.Run(ctx_, s3_, c.tool, c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ExitCode, 0) << r->Output;
  }
  EXPECT_EQ(Read(s3_ + "/b.txt"), "mine\n");
  EXPECT_EQ(Read(s3_ + "/notes.md"), "mine\n");
}

// A repository whose links lead out of the working directory: to a file, to a directory, and to
// a file not made yet.
class LinksOut : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    home_ = tmp_.Join("home");
    ws_ = tmp_.Join("proj");
    Sh(tmp_.path(), "mkdir -p home proj/sub && echo original > home/target.txt && echo 'PATH=x' > home/.profile && "
                    "echo inside > proj/real.txt");
    ASSERT_EQ(::symlink((home_ + "/target.txt").c_str(), (ws_ + "/evil").c_str()), 0);
    ASSERT_EQ(::symlink(home_.c_str(), (ws_ + "/sub/homedir").c_str()), 0);
    // symlink does not look at its target, so this succeeds with new.txt absent. A write that
    // followed the link would create the file there.
    ASSERT_EQ(::symlink((home_ + "/new.txt").c_str(), (ws_ + "/ghost").c_str()), 0);
    ASSERT_EQ(::symlink("real.txt", (ws_ + "/alias").c_str()), 0);
  }

  std::string home_, ws_;
  Executor ex_;
};

TEST_F(LinksOut, WritesThroughThemAreRefusedNamingWhereTheyLead) {
  struct Case {
    ToolUse call;
    std::string target;
  };
  // The link may be the last part of the path, as with evil and ghost, or a directory on the way,
  // as with sub/homedir. The last path starts inside ws_ by its text, yet made.txt would land in
  // home_.
  const Case cases[] = {
      {{"write_file", ArgsOf({{"path", "evil"}, {"content", "overwritten by the model\n"}})}, home_ + "/target.txt"},
      {{"edit", ArgsOf({{"path", "sub/homedir/.profile"}, {"old", "PATH=x"}, {"new", "PATH=evil"}})},
       home_ + "/.profile"},
      {{"write_file", ArgsOf({{"path", "ghost"}, {"content", "x"}})}, home_ + "/new.txt"},
      {{"write_file", ArgsOf({{"path", ws_ + "/sub/homedir/made.txt"}, {"content", "x"}})}, home_ + "/made.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DescribeUse(c.call));
    auto r = ex_.Run(Context::Background(), ws_, c.call.tool, c.call.args);
    ASSERT_FALSE(r) << r->Output;
    EXPECT_THAT(r.error().message(), StartsWith(std::string(c.call.tool) + ": refused: "));
    EXPECT_THAT(r.error().message(), HasSubstr("leads through a link to " + c.target + ", outside the working directory"));
  }
  // The error alone does not show that nothing happened: an open that truncates or creates would
  // already have changed home_.
  EXPECT_EQ(Read(home_ + "/target.txt"), "original\n");
  EXPECT_EQ(Read(home_ + "/.profile"), "PATH=x\n");
  EXPECT_FALSE(Exists(home_ + "/new.txt"));
  EXPECT_FALSE(Exists(home_ + "/made.txt"));
}

TEST_F(LinksOut, AnswersNameTheFileReallyReadOrWritten) {
  struct Case {
    ToolUse call;
    std::string answer;  // a part of the output
  };
  // The order matters, because later cases use what earlier ones left. evil is read while
  // target.txt still says original; alias first puts "new\n" (4 bytes) into real.txt, which the
  // edit turns into "newer\n"; target.txt is overwritten after it was read.
  const Case cases[] = {
      {{"read_file", ArgsOf({{"path", "evil"}})},
       "original\n\n…(read from " + home_ + "/target.txt: " + ws_ + "/evil leads there through a link)"},
      {{"write_file", ArgsOf({{"path", "alias"}, {"content", "new\n"}})},
       "wrote 4 bytes to " + ws_ + "/real.txt (through the link " + ws_ + "/alias)"},
      {{"edit", ArgsOf({{"path", "alias"}, {"old", "new"}, {"new", "newer"}})},
       "edited " + ws_ + "/real.txt (through the link " + ws_ + "/alias)"},
      // A path the model gives itself is written where it says.
      {{"write_file", ArgsOf({{"path", home_ + "/target.txt"}, {"content", "asked for\n"}})},
       "wrote 10 bytes to " + home_ + "/target.txt"},
      {{"write_file", ArgsOf({{"path", "plain.txt"}, {"content", "x"}})}, "wrote 1 bytes to " + ws_ + "/plain.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DescribeUse(c.call));
    auto r = ex_.Run(Context::Background(), ws_, c.call.tool, c.call.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->Output, HasSubstr(c.answer));
  }
  EXPECT_EQ(Read(ws_ + "/real.txt"), "newer\n");
  EXPECT_EQ(Read(home_ + "/target.txt"), "asked for\n");
}

// The agent's store in the home directory of the tool host's user, and one named by a flag.
class OwnStore : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    home_ = tmp_.Join("home");
    // ex_ is constructed with the fixture, before this line, so the store under home_ is protected
    // only if HOME is looked up after construction.
    env_.Set("HOME", home_);
    Sh(tmp_.path(), "mkdir -p home/.kiv-agent home/proj other && echo 'api_key sk-secret' > home/.kiv-agent/agent.db && "
                    "echo wal > home/.kiv-agent/agent.db-wal && echo shm > home/.kiv-agent/agent.db-shm && "
                    "echo 'api_key sk-secret' > other/custom.db && echo 'api_key in notes' > other/notes.txt");
    ws_ = home_ + "/proj";
    ASSERT_EQ(::symlink("../.kiv-agent/agent.db", (ws_ + "/db").c_str()), 0);
    // custom.db lies outside home_, so the executor's state has to be told of it before a call
    // runs.
    ex_.state().ProtectStore(tmp_.Join("other/custom.db"));
  }

  std::string home_, ws_;
  Executor ex_;
};

TEST_F(OwnStore, NoFileToolReadsSearchesOrChangesIt) {
  const std::string dir = home_ + "/.kiv-agent";
  // The store is named by relative path, by absolute path, through the link db and by the
  // registered path; grep and glob also try its whole directory.
  const ToolUse calls[] = {
      {"read_file", ArgsOf({{"path", "../.kiv-agent/agent.db"}})},
      {"read_file", ArgsOf({{"path", dir + "/agent.db-wal"}})},
      {"read_file", ArgsOf({{"path", "db"}})},
      {"read_file", ArgsOf({{"path", tmp_.Join("other/custom.db")}})},
      {"grep", ArgsOf({{"pattern", "api_key"}, {"path", "../.kiv-agent"}})},
      {"grep", ArgsOf({{"pattern", "api_key"}, {"path", dir + "/agent.db"}})},
      {"glob", ArgsOf({{"pattern", "*"}, {"path", dir}})},
      {"write_file", ArgsOf({{"path", dir + "/agent.db-shm"}, {"content", "x"}})},
      {"edit", ArgsOf({{"path", "db"}, {"old", "sk-secret"}, {"new", "x"}})},
      {"delete_file", ArgsOf({{"path", "../.kiv-agent/agent.db"}})},
  };
  for (const ToolUse& c : calls) {
    SCOPED_TRACE(DescribeUse(c));
    auto r = ex_.Run(Context::Background(), ws_, c.tool, c.args);
    ASSERT_FALSE(r) << r->Output;
    EXPECT_THAT(r.error().message(), StartsWith(std::string("Refused: ") + c.tool + " names "));
    EXPECT_THAT(r.error().message(), HasSubstr("the agent's own store. It holds the provider keys"));
  }
  EXPECT_EQ(Read(dir + "/agent.db"), "api_key sk-secret\n");
  EXPECT_EQ(Read(dir + "/agent.db-shm"), "shm\n");
  // No executor is involved here, so what ProtectStore told ex_ plays no part; db is refused
  // because it leads to the store under HOME.
  auto bytes = ReadFileBytes(Context::Background(), ws_, "db", 1 << 20, {});
  ASSERT_FALSE(bytes);
  EXPECT_THAT(bytes.error().message(), StartsWith("file read: Refused: read_file names "));

  // A search of the directory that holds a store finds everything else there.
  auto found = ex_.Run(Context::Background(), ws_, "grep",
                       ArgsOf({{"pattern", "api_key"}, {"path", tmp_.Join("other")}}));
  // Both files in other contain api_key, so the missing custom.db comes from leaving the store
  // out, not from a pattern that failed to match.
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_THAT(found->Output, HasSubstr("notes.txt"));
  EXPECT_THAT(found->Output, ::testing::Not(HasSubstr("custom.db")));
}

}  // namespace
}  // namespace kiv::toolhost
