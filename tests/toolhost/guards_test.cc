/*
 * Tests two checks on tool calls: one refuses a call that reaches into another live session's
 * tree, the other a call that names a backup file directly under a shared temporary directory.
 * Small helpers encode tool arguments as JSON, and tables feed them to the refusal functions,
 * where an empty string means the call may run. Matching refusals are then provoked through
 * Executor::Run, which shows that the executor applies both checks and takes the dead trees from
 * the call context. The name predicates under both checks are also tested on their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "toolhost/core/internal.h"
#include "toolhost/scoped_env.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Encoding through the JSON library escapes quotes and backslashes, so a case can hold any path
// text without breaking the argument object.
std::string PathArgs(const std::string& path) {
  json::Value v = json::Value::object();
  v["path"] = path;
  return json::Encode(v);
}

std::string CmdArgs(const std::string& cmd) {
  json::Value v = json::Value::object();
  v["cmd"] = cmd;
  return json::Encode(v);
}

// Builds the array form of git arguments. The string form and a wrong kind (a number) are written
// as raw JSON in the cases, since this helper cannot produce them.
std::string GitArgs(const std::vector<std::string>& args) {
  json::Value v = json::Value::object();
  v["args"] = args;
  return json::Encode(v);
}

// The quoted path and holder of a refusal's opening sentence.
std::pair<std::string, std::string> RefAndHolder(const std::string& refusal) {
  // The added 13 is the length of the searched text up to and including its opening quote, so a
  // lands on the first character of the path; the 10 for the holder works the same way. Both rely
  // on the text being found, which is why the caller asserts the refusal's opening first.
  size_t a = refusal.find(" references '") + 13;
  size_t b = refusal.find('\'', a);
  size_t c = refusal.find("worktree '", b) + 10;
  size_t d = refusal.find('\'', c);
  return {refusal.substr(a, b - a), refusal.substr(c, d - c)};
}

// The state directory must match as a whole path component: /r/.kivx/wt comes back unchanged. A
// path with no such component is its own base, and deeper directories such as s6/sub still lead to
// /r.
TEST(ForeignTreeTest, BaseIsTheCheckoutAboveTheProgramDirectory) {
  EXPECT_EQ(ForeignTreeBase("/r/.kiv/wt/s6"), "/r");
  EXPECT_EQ(ForeignTreeBase("/r/.kiv/clone/s6/sub"), "/r");
  EXPECT_EQ(ForeignTreeBase("/r"), "/r");
  EXPECT_EQ(ForeignTreeBase("/r/.kivx/wt"), "/r/.kivx/wt");
}

TEST(ForeignTreeTest, RefusesOtherLiveSessionsTrees) {
  const std::string cwd = "/r/.kiv/wt/s6";
  // Session s3 counts as ended, so its tree may be read, while s5, s7 and s9 are absent from the
  // set and so count as live.
  const std::set<std::string> dead{"s3"};
  const Context ctx = Context::Background();
  struct Case {
    const char* tool;
    std::string args;
    const char* ref;     // empty: the call runs
    const char* holder;
  };
  // Relative paths resolve against cwd: ../s5/x becomes /r/.kiv/wt/s5/x. Directories that contain
  // the trees, such as /r/.kiv/wt, are refused as their own holder, and so are patterns like
  // s[0-9]*. Each cd or -C moves the starting point for the next: ../../.. gives /r, then
  // .kiv/wt/s5 gives /r/.kiv/wt/s5. With -C .. -C s5 the first step already lands on /r/.kiv/wt,
  // so that is reported. A -c setting or a commit message is not read as a path, and unreadable
  // arguments yield no refusal.
  const Case cases[] = {
      {"read_file", PathArgs("/r/.kiv/wt/s5/main.c"), "/r/.kiv/wt/s5/main.c", "/r/.kiv/wt/s5"},
      {"read_file", PathArgs("/r/.kiv/wt/s3/main.c"), "", ""},
      {"read_file", PathArgs("main.c"), "", ""},
      {"read_file", PathArgs("../s5/x"), "/r/.kiv/wt/s5/x", "/r/.kiv/wt/s5"},
      {"write_file", PathArgs("/r/.kiv/clone/s9"), "/r/.kiv/clone/s9", "/r/.kiv/clone/s9"},
      {"grep", PathArgs("/r/.kiv/wt"), "/r/.kiv/wt", "/r/.kiv/wt"},
      {"glob", PathArgs("/r/.kiv/wt/feature"), "", ""},
      {"glob", PathArgs("/r/.kiv/wt/s12a"), "", ""},
      {"delete_file", PathArgs("/r/.kiv/wt/s[0-9]*/x"), "/r/.kiv/wt/s[0-9]*/x",
       "/r/.kiv/wt/s[0-9]*"},
      {"edit", PathArgs("/r/.kiv"), "/r/.kiv", "/r/.kiv"},
      {"edit", PathArgs("/r/.kiv/context/a.md"), "", ""},
      {"read_file", PathArgs(""), "", ""},
      {"read_file", "not json", "", ""},
      {"shell", CmdArgs("cat /r/.kiv/clone/s5/Makefile"), "/r/.kiv/clone/s5/Makefile",
       "/r/.kiv/clone/s5"},
      {"shell", CmdArgs("cat ../s5/Makefile"), "/r/.kiv/wt/s5/Makefile", "/r/.kiv/wt/s5"},
      {"shell", CmdArgs("cd .. && ls"), "/r/.kiv/wt", "/r/.kiv/wt"},
      {"shell", CmdArgs("cd ../../.. && cd ./.kiv/clone/s5"), "/r/.kiv/clone/s5", "/r/.kiv/clone/s5"},
      {"shell", CmdArgs("cd ../../.. && ls .kiv/"), "/r/.kiv", "/r/.kiv"},
      {"shell", CmdArgs("git diff HEAD~1..HEAD -- src/a.c && cat ../../../README"), "", ""},
      {"shell", CmdArgs("ls /r/.kiv/wt"), "/r/.kiv/wt", "/r/.kiv/wt"},
      {"shell", CmdArgs("ls /r/.kiv"), "/r/.kiv", "/r/.kiv"},
      {"shell", CmdArgs("ls /r/.kiv/context"), "", ""},
      {"shell", CmdArgs("cd /r/.kiv/wt/s6/../s5 && make"), "/r/.kiv/wt/s5", "/r/.kiv/wt/s5"},
      {"shell", CmdArgs("x=/r/.kiv/wt/s5"), "/r/.kiv/wt/s5", "/r/.kiv/wt/s5"},
      {"shell", CmdArgs("echo a/r/.kiv/wt/s5"), "", ""},
      {"shell", CmdArgs("cat /r/.kiv/wt/s3/x /r/.kiv/wt/s6/y"), "", ""},
      {"shell", CmdArgs("echo ok; cat '/r/.kiv/wt/s7/a'"), "/r/.kiv/wt/s7/a", "/r/.kiv/wt/s7"},
      {"git", GitArgs({"-C/r/.kiv/wt/s5", "status"}), "/r/.kiv/wt/s5", "/r/.kiv/wt/s5"},
      {"git", GitArgs({"-C", "/r/.kiv/wt/s5", "status"}), "/r/.kiv/wt/s5", "/r/.kiv/wt/s5"},
      {"git", GitArgs({"--work-tree=../s5", "status"}), "/r/.kiv/wt/s5", "/r/.kiv/wt/s5"},
      {"git", GitArgs({"--git-dir=/r/.kiv/clone/s2/.git", "log"}), "/r/.kiv/clone/s2/.git",
       "/r/.kiv/clone/s2"},
      {"git", R"({"args":"-C /r/.kiv/wt/s5 status"})", "/r/.kiv/wt/s5", "/r/.kiv/wt/s5"},
      {"git", GitArgs({"-C", "../s5", "status"}), "/r/.kiv/wt/s5", "/r/.kiv/wt/s5"},
      {"git", GitArgs({"--work-tree", "../s5", "status"}), "/r/.kiv/wt/s5", "/r/.kiv/wt/s5"},
      {"git", GitArgs({"-C", "..", "-C", "s5", "status"}), "/r/.kiv/wt", "/r/.kiv/wt"},
      {"git", GitArgs({"-C", "../../..", "-C", ".kiv/wt/s5", "status"}), "/r/.kiv/wt/s5", "/r/.kiv/wt/s5"},
      {"git", GitArgs({"-c", "x.y=../s5", "commit", "-m", "../s5"}), "", ""},
      {"git", R"({"args":42})", "", ""},
      {"system-info", PathArgs("/r/.kiv/wt/s5"), "", ""},
      {"project-command", CmdArgs("cat /r/.kiv/wt/s5/x"), "", ""},
      {"forge", PathArgs("/r/.kiv/wt/s5"), "", ""},
      {"question", PathArgs("/r/.kiv/wt/s5"), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    std::string got = foreignTreeRefusal(ctx, cwd, c.tool, c.args, dead);
    // The conversion to std::string makes this a test of the text; comparing the const char*
    // itself would compare addresses.
    if (std::string(c.ref).empty()) {
      EXPECT_EQ(got, "");
      continue;
    }
    // An ASSERT here ends the test on a missing refusal, before RefAndHolder searches a string
    // without the expected quotes.
    ASSERT_THAT(got, StartsWith(std::string("Refused: ") + c.tool + " references '"));
    EXPECT_EQ(RefAndHolder(got), std::make_pair(std::string(c.ref), std::string(c.holder)));
    EXPECT_THAT(got, HasSubstr("would mutate a live session's checkout: Never resolve this"));
    EXPECT_THAT(got, HasSubstr("git switch -c <name> --no-track origin/<branch>"));
  }
}

TEST(ForeignTreeTest, ASharedWorkspaceAndTheDeadSetFromTheContext) {
  // Working in the base itself, nothing below it is foreign.
  EXPECT_EQ(foreignTreeRefusal(Context::Background(), "/r", "read_file",
                               PathArgs("/r/.kiv/wt/s5/x"), {}),
            "");
  // A trailing slash on the working directory must not change the outcome: /r/ is the base just as
  // /r is.
  EXPECT_EQ(foreignTreeRefusal(Context::Background(), "/r/", "shell",
                               CmdArgs("cat /r/.kiv/wt/s5/x"), {}),
            "");

  // Run reads the dead trees from the call context and refuses before the tool runs.
  Executor ex;
  const std::string args = PathArgs("/r/.kiv/wt/s5/x");
  // The dead set is absent from this context, so s5 counts as live.
  auto refused = ex.Run(Context::Background(), "/r/.kiv/wt/s6", "read_file", args);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("Refused: read_file references"));
  auto freed = ex.Run(WithDeadTrees(Context::Background(), {"s5"}), "/r/.kiv/wt/s6",
                      "read_file", args);
  // Both runs fail, so only the message tells them apart: here it is the tool's own open error,
  // which proves the call got past the check. The path must not exist on the machine running the
  // test.
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error().message(), "open /r/.kiv/wt/s5/x: no such file or directory");
}

// A session tree is a lowercase s followed by digits only. The wider predicate also accepts an
// empty name, wildcards and names with a space, because such text may stand for a session tree;
// plain names like feature or s12a are clearly something else.
TEST(ForeignTreeTest, TreeNames) {
  for (const char* n : {"s1", "s0042"}) EXPECT_TRUE(sessionTreeName(n)) << n;
  for (const char* n : {"s", "s1a", "S1", "x1", ""}) EXPECT_FALSE(sessionTreeName(n)) << n;
  for (const char* n : {"", "s5", "*", "s[0-9]*", "a b"}) EXPECT_TRUE(namesForeignTree(n)) << n;
  for (const char* n : {"feature", "s12a", "v1.2+x_y-z"}) EXPECT_FALSE(namesForeignTree(n)) << n;
}

TEST(TempBackupTest, RefusesBackupsDirectlyInTheSharedTemporaryDirectory) {
  ScopedEnv env;
  // A TMPDIR inherited from the machine could add a second root, and the refused rows all expect
  // /tmp.
  env.Unset("TMPDIR");
  const Context ctx = Context::Background();
  struct Case {
    const char* tool;
    std::string args;
    const char* cwd;
    const char* path;  // empty: allowed
    const char* root;
  };
  // Only direct children of the root count: /tmp/build/out.bak passes, while /tmp/a/../x.prev is
  // first reduced to /tmp/x.prev and refused. The relative x.bak is refused because its working
  // directory is /tmp. Redirections and assignments are searched too, and a harmless first path
  // such as /tmp/ok does not end the search. The git row passes although its text contains
  // /tmp/x.bak.
  const Case cases[] = {
      {"shell", CmdArgs("cp main.go /tmp/main.go.bak && make"), "/w", "/tmp/main.go.bak", "/tmp"},
      {"shell", CmdArgs("cp main.go $TMPDIR/main.go.bak"), "/w", "", ""},
      {"shell", CmdArgs("cat /tmp/build/out.bak"), "/w", "", ""},
      {"shell", CmdArgs("ls /var/tmp/x.bak"), "/w", "", ""},
      {"shell", CmdArgs("echo x >/tmp/x.orig"), "/w", "/tmp/x.orig", "/tmp"},
      {"shell", CmdArgs("F=/tmp/old.SAVE"), "/w", "/tmp/old.SAVE", "/tmp"},
      {"shell", CmdArgs("cp a /tmp/backup"), "/w", "/tmp/backup", "/tmp"},
      {"shell", CmdArgs("cp a /tmp/a.bak.gz"), "/w", "", ""},
      {"shell", CmdArgs("mv /tmp/a/../x.prev ."), "/w", "/tmp/x.prev", "/tmp"},
      {"shell", CmdArgs("cp a /tmp/ok /tmp/b.old"), "/w", "/tmp/b.old", "/tmp"},
      {"write_file", PathArgs("/tmp/notes.old"), "/w", "/tmp/notes.old", "/tmp"},
      {"read_file", PathArgs("x.bak"), "/tmp", "/tmp/x.bak", "/tmp"},
      {"grep", PathArgs("/tmp/.bak"), "/w", "/tmp/.bak", "/tmp"},
      {"read_file", PathArgs("/tmp/x.txt"), "/w", "", ""},
      {"git", GitArgs({"show", "HEAD:/tmp/x.bak"}), "/w", "", ""},
      {"shell", "not json", "/w", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    std::string got = tempBackupRefusal(ctx, c.cwd, c.tool, c.args);
    if (std::string(c.path).empty()) {
      EXPECT_EQ(got, "");
      continue;
    }
    EXPECT_THAT(got, StartsWith(std::string("This call names `") + c.path +
                                "`, a backup path directly in the host's shared temporary "
                                "directory `" + c.root + "`"));
  }
}

TEST(TempBackupTest, TheHostTemporaryDirectoryAndScratchTokens) {
  ScopedEnv env;
  env.Set("TMPDIR", "/scratch/");
  env.Set("XDG_RUNTIME_DIR", "/run/user/1000");
  // The trailing slash of TMPDIR is dropped, /tmp stays a root next to it, and XDG_RUNTIME_DIR
  // adds none.
  EXPECT_EQ(tempBackupRoots(), (std::vector<std::string>{"/tmp", "/scratch"}));
  const Context ctx = Context::Background();
  EXPECT_THAT(tempBackupRefusal(ctx, "/w", "shell", CmdArgs("cp a /tmp/x.bak")),
              HasSubstr("directory `/tmp`"));
  EXPECT_THAT(tempBackupRefusal(ctx, "/w", "shell", CmdArgs("cp a /scratch/x.bak")),
              HasSubstr("directory `/scratch`"));
  // In a session the token names the session's scratch directory, not the shared one.
  Context s7 = WithSessionID(ctx, 7);
  EXPECT_EQ(tempBackupRefusal(s7, "/w", "write_file", PathArgs("$TMPDIR/notes.old")), "");
  // Without a session the token falls back to the host's TMPDIR, a shared directory.
  EXPECT_THAT(tempBackupRefusal(ctx, "/w", "write_file", PathArgs("$TMPDIR/notes.old")),
              HasSubstr("`/scratch/notes.old`"));

  Executor ex;
  auto r = ex.Run(ctx, "/w", "shell", CmdArgs("cp a /scratch/x.bak"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("This call names `/scratch/x.bak`"));
}

// The last extension decides, ignoring case, so a.bak.gz is no backup. Bare words such as bak or
// orig count as well, but old and prev count only as extensions, being ordinary names by
// themselves.
TEST(TempBackupTest, BackupNames) {
  for (const char* n : {"a.bak", "A.BAK", "x.orig", "x.save", "x.backup", "x.prev", "x.old", "bak",
                        "Backup", "orig", "save", ".bak"}) {
    EXPECT_TRUE(backupName(n)) << n;
  }
  for (const char* n : {"", "old", "prev", "a.bak.gz", "bakery", "x.older"}) {
    EXPECT_FALSE(backupName(n)) << n;
  }
  // The file sits in /tmp, not directly in /, so this root does not match. The next line shows
  // that a root with a trailing slash does.
  EXPECT_EQ(commandTempBackupPath("cp a /tmp/x.bak", "/"), std::nullopt);
  EXPECT_EQ(commandTempBackupPath("cp a /tmp/x.bak", "/tmp/"), "/tmp/x.bak");
}

}  // namespace
}  // namespace kiv::toolhost
