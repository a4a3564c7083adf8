/*
 * Checks how a session's scratch directory is located, put into a command's environment, created
 * and removed, and how host state directories are made private or refused. The path tests run on
 * made-up locations and compare strings, while the directory tests work on real files, mostly
 * under a temporary directory. Environment changes go through ScopedEnv, so each test sets the
 * variables its expected paths depend on and leaves the process as it found it.
 */
#include "toolhost/core/scratch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"
#include "toolhost/core/hoststate.h"
#include "toolhost/core/internal.h"
#include "toolhost/scoped_env.h"

namespace kiv::toolhost {
namespace {

using ::testing::StartsWith;

// Permission bits of the path itself: lstat does not follow a final symbolic link. A failed lookup
// gives 0, so a missing directory cannot pass a comparison with 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(ScratchTest, RootFollowsTheEnvironment) {
  ScopedEnv env;
  env.Set("XDG_RUNTIME_DIR", "/run/user/1000");
  env.Set("HOME", "/home/u");
  EXPECT_EQ(scratchDirForSession(7), "/run/user/1000/kiv-agent/tmp/s7");
  env.Unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(scratchDirForSession(7), "/home/u/.kiv-agent/tmp/s7");
  // An empty HOME counts as no home, so the root moves on to TMPDIR and then /tmp. The uid in the
  // name keeps users apart in those shared directories.
  env.Set("HOME", "");
  env.Set("TMPDIR", "/var/tmp");
  EXPECT_EQ(scratchRoot(), "/var/tmp/kiv-agent-" + std::to_string(getuid()));
  env.Unset("TMPDIR");
  EXPECT_EQ(scratchRoot(), "/tmp/kiv-agent-" + std::to_string(getuid()));
}

TEST(ScratchTest, SetEnvEntriesOverlaysByKey) {
  // An overlay removes every base entry with its key, duplicates included, and lands at the end:
  // both A=1 and A=3 go, B=2 stays, then A=9 follows.
  EXPECT_EQ(SetEnvEntries({"A=1", "B=2", "A=3"}, {"A=9"}),
            (std::vector<std::string>{"B=2", "A=9"}));
  // An entry without "=" is a key in full, so FOO=x replaces a bare FOO.
  EXPECT_EQ(SetEnvEntries({"FOO", "BAR=1"}, {"FOO=x"}),
            (std::vector<std::string>{"BAR=1", "FOO=x"}));
  EXPECT_EQ(SetEnvEntries({"A=1"}, {}), (std::vector<std::string>{"A=1"}));
  EXPECT_EQ(SetEnvEntries({}, {"A=1", "B=2"}), (std::vector<std::string>{"A=1", "B=2"}));
  EXPECT_EQ(envKey("FOO"), "FOO");
  // The key stops at the first "=", so later ones belong to the value.
  EXPECT_EQ(envKey("FOO=a=b"), "FOO");
  EXPECT_EQ(envKey("=x"), "");
}

TEST(ScratchTest, PathTokensAndResolution) {
  ScopedEnv env;
  env.Set("XDG_RUNTIME_DIR", "/run/user/1000");
  env.Set("TMP", "/host/tmp");
  env.Set("TMPDIR", "/host/tmpdir");
  env.Unset("TEMP");
  Context s7 = WithSessionID(Context::Background(), 7);
  Context none = Context::Background();
  const std::string dir7 = "/run/user/1000/kiv-agent/tmp/s7";
  struct Case {
    const Context* ctx;
    const char* path;
    std::string want;
  };
  // In a session all three variables lead to its own directory, whatever the host has set; without
  // one they take the host's values. A token counts only at the start of the path and as a whole
  // name, which is why $TMPX and src/$TMPDIR stay as written. Dot segments are folded after
  // expansion.
  const Case cases[] = {
      {&s7, "$TMPDIR/a/b", dir7 + "/a/b"},
      {&s7, "$TMPDIR", dir7},
      {&s7, "$TEMP/x/../y", dir7 + "/y"},
      {&s7, "$TMPX/a", "$TMPX/a"},
      {&s7, "$TEMPORARY", "$TEMPORARY"},
      {&s7, "src/$TMPDIR", "src/$TMPDIR"},
      {&none, "$TMP/a", "/host/tmp/a"},
      {&none, "$TEMP/a", "/host/tmpdir/a"},  // TEMP unset: the host's temporary directory
      {&none, "$TMPDIR", "/host/tmpdir"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandScratchTokens(*c.ctx, c.path), c.want) << c.path;
  // TMP is still /host/tmp here, yet $TEMP gives /tmp: the fallback for an unset TEMP looks at
  // TMPDIR and not at TMP.
  env.Unset("TMPDIR");
  EXPECT_EQ(expandScratchTokens(none, "$TEMP/a"), "/tmp/a");

  EXPECT_EQ(resolveToolPath(none, "/w/p", "src/x.c"), "/w/p/src/x.c");
  EXPECT_EQ(resolveToolPath(none, "/w/p", "/etc/hosts"), "/etc/hosts");
  // The trailing slash of the base adds no segment, and ".." climbs from p to /w, giving /w/q/r.
  EXPECT_EQ(resolveToolPath(none, "/w/p/", "../q/./r"), "/w/q/r");
  EXPECT_EQ(resolveToolPath(s7, "/w/p", "$TMPDIR/out.txt"), dir7 + "/out.txt");
}

TEST(ScratchTest, SessionIDFromWorkspace) {
  // The id is the last path component, "s" followed by digits alone, with a trailing slash
  // ignored. Anything else gives 0, meaning no session, including a number too large for 64 bits.
  EXPECT_EQ(sessionIDFromWorkspace("/repo/.kiv/wt/s15"), 15);
  EXPECT_EQ(sessionIDFromWorkspace("/repo/.kiv/clone/s15/"), 15);
  EXPECT_EQ(sessionIDFromWorkspace("/repo/.kiv/wt/feature"), 0);
  EXPECT_EQ(sessionIDFromWorkspace("/repo/.kiv/wt/s"), 0);
  EXPECT_EQ(sessionIDFromWorkspace("/repo/.kiv/wt/s12a"), 0);
  EXPECT_EQ(sessionIDFromWorkspace("/repo/.kiv/wt/s99999999999999999999999"), 0);
}

TEST(ScratchTest, SessionDirectoriesAreMadeAndRemoved) {
  testing::TempDir dir;
  ScopedEnv env;
  env.Set("XDG_RUNTIME_DIR", dir.path());
  // Session 0 succeeds with no entries, so a caller without a session needs no special case.
  auto none = SessionScratchEnv(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto entries = SessionScratchEnv(42);
  ASSERT_TRUE(entries) << entries.error().message();
  std::string root = dir.path() + "/kiv-agent/tmp";
  std::string s42 = root + "/s42";
  EXPECT_EQ(*entries, (std::vector<std::string>{"TMPDIR=" + s42, "TMP=" + s42, "TEMP=" + s42,
                                                "KIV_SESSION_ID=42"}));
  EXPECT_EQ(ModeOf(root), 0700u);
  EXPECT_EQ(ModeOf(s42), 0700u);
  EXPECT_TRUE(ensureSessionScratch(42));  // again: nothing to do

  // Leaves a file inside, so removal has to handle a directory that is not empty. Checking close
  // also covers creat, since close(-1) fails.
  ASSERT_EQ(close(creat((s42 + "/f").c_str(), 0600)), 0);
  EXPECT_TRUE(removeSessionScratch(42));
  EXPECT_EQ(access(s42.c_str(), F_OK), -1);
  EXPECT_TRUE(removeSessionScratch(42));  // already gone
  EXPECT_TRUE(removeSessionScratch(0));
}

class HostStateDirTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(HostStateDirTest, CreatesAndTightens) {
  // Neither a nor a/b exists yet, so the parents must be created too.
  std::string fresh = dir_.Join("a/b/state");
  ASSERT_TRUE(EnsureHostStateDir(fresh));
  EXPECT_EQ(ModeOf(fresh), 0700u);

  std::string loose = dir_.Join("loose");
  ASSERT_EQ(mkdir(loose.c_str(), 0755), 0);
  // The umask can trim the mode given to mkdir; chmod makes it exactly 0755, so there is something
  // to tighten.
  chmod(loose.c_str(), 0755);
  ASSERT_TRUE(EnsureHostStateDir(loose));
  EXPECT_EQ(ModeOf(loose), 0700u);
}

TEST_F(HostStateDirTest, RefusesWhatIsNotAPrivateDirectory) {
  std::string file = dir_.Join("file");
  ASSERT_EQ(close(creat(file.c_str(), 0600)), 0);
  auto not_dir = EnsureHostStateDir(file);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "host state directory " + file + " is not a directory");

  // The link leads to a usable directory, so the refusal can come only from examining the link
  // itself.
  std::string target = dir_.Join("target");
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  std::string link = dir_.Join("link");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  auto linked = EnsureHostStateDir(link);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "host state directory " + link + " is a symbolic link: refusing to use it");
  EXPECT_EQ(ModeOf(target), 0755u);  // the link's target is left alone

  // A directory of another user: made here when this test may give it away, else a system one.
  std::string foreign = "/";
  uid_t other = 0;
  // Root owns "/", so it would not be foreign to a root run; root can instead give a new directory
  // to another uid.
  if (getuid() == 0) {
    foreign = dir_.Join("foreign");
    ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
    chmod(foreign.c_str(), 0755);
    other = 65534;
    ASSERT_EQ(chown(foreign.c_str(), other, other), 0);
  }
  // Compared again after the refusal: ownership has to be checked before the mode is tightened,
  // because root could change it even on a foreign directory.
  mode_t before = ModeOf(foreign);
  auto owned = EnsureHostStateDir(foreign);
  ASSERT_FALSE(owned);
  EXPECT_EQ(
      owned.error().message(),
      fmt::format("host state directory {} is owned by uid {}, not by this host user (uid {}): "
                  "refusing to use it",
                  foreign, other, getuid()));
  EXPECT_EQ(ModeOf(foreign), before);
}

TEST_F(HostStateDirTest, CreationFailureIsWrapped) {
  // The path does not exist, so the injected creator is called, and its error must appear after
  // the prefix naming the directory.
  auto st = EnsureHostStateDir(dir_.Join("x"),
                               [](const std::string&, mode_t) -> Status { return Fail(Error("disk on fire")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "create host state directory " + dir_.Join("x") + ": disk on fire");

  // A parent that is a file fails the first look with the system's reason.
  ASSERT_EQ(close(creat(dir_.Join("f").c_str(), 0600)), 0);
  // This error lacks the "create" prefix, because the lookup fails before any creation is tried.
  auto under_file = EnsureHostStateDir(dir_.Join("f/sub"));
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(),
            "host state directory " + dir_.Join("f/sub") + ": not a directory");
}

}  // namespace
}  // namespace kiv::toolhost
