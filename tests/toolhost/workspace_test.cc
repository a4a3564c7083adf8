/*
 * Exercises the making, removal, status and git exclusion of session workspaces against real git
 * repositories in a temporary directory. Where a test needs repositories it builds them first,
 * then calls the workspace functions, and checks both the returned result and what git and the
 * file system show afterwards. The inherited member base_ is the state the helpers share:
 * workspace paths and requests are worked out from its value at the time of the call, so a test
 * that points base_ elsewhere must do so before it asks for a path. The number in the last path
 * element ties a tree, its kiv/s branch and its scratch directory together.
 */
#include "toolhost/workspace/workspace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <chrono>

#include "toolhost/git_fixture.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const Context kBg = Context::Background();

// Wt(12) gives base_/.kiv/wt/s12, and the tests then expect the branch kiv/s12 and the scratch
// directory of session 12. The number is read out of the path, since Create passes no session id
// of its own.
class WorkspaceTest : public GitFixture {
 protected:
  std::string Wt(int id) { return base_ + "/.kiv/wt/s" + std::to_string(id); }
  std::string Cl(int id) { return base_ + "/.kiv/clone/s" + std::to_string(id); }
  std::string Scratch(int id) { return scratchDirForSession(id); }
  // The ref comes last here but before setup and env in CreateWorkspace. Both ref and setup are
  // strings, so a swap would still compile and hand a shell command to git as a ref.
  Status Create(const std::string& strategy, const std::string& path,
                const std::string& setup = "", const std::vector<std::string>& env = {},
                const std::string& ref = "") {
    return CreateWorkspace(kBg, strategy, base_, path, ref, setup, env);
  }
  std::string Rev(const std::string& dir, const std::string& name) {
    return Trim(Sh(dir, "git rev-parse " + name));
  }
  // With --verify --quiet git prints a hash for a ref that exists and nothing for one that does
  // not, so empty output means no branch. The full refs/heads/ prefix keeps a tag or a
  // remote-tracking ref of the same name from counting.
  bool HasBranch(const std::string& b) {
    return !gitOut(kBg, base_, {"rev-parse", "--verify", "--quiet", "refs/heads/" + b}).empty();
  }
};

// ---- creation ----

TEST_F(WorkspaceTest, SharedChecksTheBaseOnly) {
  MakeOriginAndBase();
  ASSERT_TRUE(Create("shared", base_));
  // A shared session gets no scratch directory at creation, not even the root that holds them.
  EXPECT_FALSE(Exists(scratchRoot()));

  base_ = tmp_.Join("missing");
  auto st = Create("shared", base_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "workspace.create shared: base " + Quote(base_) +
                                      ": no such file or directory");
  base_ = tmp_.Join("file");
  Write(base_, "x");
  st = Create("shared", base_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "workspace.create shared: base " + Quote(base_) + " is not a directory");
}

// Strategy names are matched exactly, so a capital letter or an empty name is refused. The test
// makes no repository first: the name has to be judged before the base is.
TEST_F(WorkspaceTest, UnknownStrategiesAreRefused) {
  for (std::string s : {"attach", "", "Worktree"}) {
    auto st = Create(s, base_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "workspace.create: unknown workspace strategy " + Quote(s));
    auto d = DestroyWorkspace(kBg, s, base_, base_, false);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "workspace.destroy: unknown workspace strategy " + Quote(s));
  }
}

TEST_F(WorkspaceTest, BaseMustBeAGitWorkTree) {
  // The directory exists but holds no repository, so the refusal has to come from asking git,
  // whose own "fatal:" text is passed on in the message.
  Sh(tmp_.path(), "mkdir plain");
  base_ = tmp_.Join("plain");
  for (std::string s : {"worktree", "clone"}) {
    auto st = Create(s, Wt(1));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(),
                StartsWith("base " + Quote(base_) + " is not a git work tree: fatal:"));
  }
}

TEST_F(WorkspaceTest, WorktreeIsCutFromOriginsDefaultBranch) {
  MakeOriginAndBase();
  PushToOrigin("later.txt", "later");  // the base has not fetched this yet
  const std::string path = Wt(12);
  // The command appends to setup-runs, so a second run would show up as a second line. The session
  // id given here is 99 while the path says 12, which lets the env file tell which of the two won.
  ASSERT_TRUE(Create("worktree", path, "echo run >> setup-runs; echo \"$FOO $KIV_SESSION_ID\" > env; "
                                       "echo \"$TMPDIR\" >> env",
                     {"FOO=bar", "KIV_SESSION_ID=99"}));

  EXPECT_EQ(Trim(Sh(path, "git symbolic-ref --short HEAD")), "kiv/s12");
  // The base had not seen the later commit, so this equality holds only if creation fetched from
  // origin before it cut the branch.
  EXPECT_EQ(Rev(path, "HEAD"), Rev(origin_, "main"));
  EXPECT_TRUE(Exists(path + "/later.txt"));
  // The branch never keeps origin's default branch as its upstream.
  EXPECT_EQ(gitOut(kBg, path, {"rev-parse", "--abbrev-ref", "kiv/s12@{upstream}"}), "");
  EXPECT_THAT(LogText(), ::testing::Not(HasSubstr("upstream")));
  EXPECT_EQ(Trim(Sh(base_, "git config core.commentChar")), ";");
  EXPECT_TRUE(Exists(Scratch(12)));
  // Project entries reach the setup command; the session's own entries win over them.
  EXPECT_EQ(Read(path + "/env"), "bar 12\n" + Scratch(12) + "\n");
  // The clean base on main was moved forward to what origin holds.
  EXPECT_EQ(Rev(base_, "main"), Rev(origin_, "main"));
  EXPECT_THAT(Read(base_ + "/.git/info/exclude"), EndsWith(runtimeExcludeBlock()));
  // The new worktree lies inside the base, under .kiv. Without the exclude block git would report
  // that directory as untracked and the base would look dirty.
  EXPECT_EQ(Trim(Sh(base_, "git status --porcelain")), "");

  // A second request keeps the tree and runs no setup command.
  ASSERT_TRUE(Create("worktree", path, "echo run >> setup-runs"));
  EXPECT_EQ(Read(path + "/setup-runs"), "run\n");
}

TEST_F(WorkspaceTest, ExistingPathsThatAreNotTreesOfTheBaseAreRefused) {
  MakeOriginAndBase();
  // Empty directories stand where the workspaces would go. Being at the right path is not enough
  // to be taken for an earlier workspace of this base.
  Sh(tmp_.path(), "mkdir -p base/.kiv/wt/s3 base/.kiv/clone/s3");
  auto st = Create("worktree", Wt(3));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "workspace.create worktree: " + Quote(Wt(3)) +
                                      " exists but is not a worktree of " + Quote(base_) +
                                      " — remove it or use another session");
  st = Create("clone", Cl(3));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "workspace.create clone: " + Quote(Cl(3)) +
                                      " exists but is not a clone of " + Quote(base_) +
                                      " — remove it or use another session");
  // The one entry is the base itself: the refused request registered no worktree with git.
  EXPECT_EQ(Trim(Sh(base_, "git worktree list --porcelain | grep -c '^worktree'")), "1");
}

TEST_F(WorkspaceTest, FailedSetupRemovesTheNewWorktree) {
  MakeOriginAndBase();
  // The command prints 1000 lines of ten bytes, far more than the error message keeps, and then
  // fails.
  auto st = Create("worktree", Wt(4),
                   "i=0; while [ $i -lt 1000 ]; do printf 'line%05d\\n' $i; i=$((i+1)); done; exit 3");
  ASSERT_FALSE(st);
  const std::string msg = st.error().message();
  EXPECT_THAT(msg, StartsWith("workspace.create worktree: setup command failed: exit status 3\n"));
  std::string out;
  for (int i = 0; i < 1000; ++i) out += fmt::format("line{:05d}\n", i);
  // The message ends with the last 2048 of 10000 bytes: 204 whole lines, line00796 to line00999,
  // after the eight bytes "ne00795" and its newline. The newline demanded in front proves that the
  // cut falls exactly there, because in the full output the byte before it is an "i".
  EXPECT_THAT(msg, EndsWith("\n" + out.substr(out.size() - 2048)));
  EXPECT_FALSE(Exists(Wt(4)));
  // Git's record of the worktree must go along with the directory, or the next request for the
  // same path would meet a stale entry. The branch and the scratch directory stay behind.
  EXPECT_THAT(Sh(base_, "git worktree list"), ::testing::Not(HasSubstr("s4")));
  EXPECT_TRUE(HasBranch("kiv/s4"));
  EXPECT_TRUE(Exists(Scratch(4)));

  // The branch left behind holds nothing of its own: a new request takes it over.
  ASSERT_TRUE(Create("worktree", Wt(4), "true"));
  EXPECT_EQ(Trim(Sh(Wt(4), "git symbolic-ref --short HEAD")), "kiv/s4");
}

TEST_F(WorkspaceTest, EndedRequestStillRemovesTheHalfMadeTree) {
  MakeOriginAndBase();
  // The connection ends while the setup command runs: the command tells a FIFO it has started.
  const std::string fifo = tmp_.Join("started");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = Context::WithCancel(kBg);
  // Read and write end in one descriptor: opening never waits, and this side can wake the
  // reader itself should the request fail before its command ran.
  int fd = ::open(fifo.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // This thread blocks until the setup command writes to the FIFO, so the cancel lands while the
  // command is running and not before it. The init capture is there because older language rules
  // do not let a lambda capture a structured binding by its plain name.
  std::thread ender([fd, cancel = cancel] {
    char c;
    (void)::read(fd, &c, 1);
    cancel();
  });
  // The sleep is long enough that the request can end early only through the cancel. The half-made
  // tree must then be removed although the request's own context has already ended.
  auto st = CreateWorkspace(ctx, "worktree", base_, Wt(10), "", "echo go > " + fifo + "; sleep 30", {});
  (void)::write(fd, "x", 1);
  // The byte written just above releases the reader if the command never got to run. The
  // descriptor may be closed only after the join, since the thread reads from it until then.
  ender.join();
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("workspace.create worktree: setup command failed: "));
  EXPECT_FALSE(Exists(Wt(10)));
  EXPECT_THAT(Sh(base_, "git worktree list"), ::testing::Not(HasSubstr("s10")));
}

TEST_F(WorkspaceTest, BaseWithoutOriginCutsFromHead) {
  Sh(tmp_.path(), "git init -q -b main base && cd base && echo a > a && git add a && "
                  "git commit -qm one");
  ASSERT_TRUE(Create("worktree", Wt(5)));
  EXPECT_EQ(Rev(Wt(5), "HEAD"), Rev(base_, "HEAD"));
  EXPECT_THAT(LogText(), ::testing::Not(HasSubstr("fetch origin failed")));
  // A new branch has no upstream: there is nothing to clear and nothing to warn of.
  EXPECT_THAT(LogText(), ::testing::Not(HasSubstr("upstream")));
}

TEST_F(WorkspaceTest, HangingFetchIsCutAndTheWorktreeComesFromHead) {
  // A listener on loopback that accepts and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // A failed ASSERT returns from the test at once, so the socket is closed by a destructor and not
  // by a call at the end.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one, which getsockname reads back below
  // for the remote's address.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into the backlog without any call to accept. Git therefore
  // connects at once and then waits for a reply that does not come.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Sh(tmp_.path(), "git init -q -b main base && cd base && echo a > a && git add a && "
                  "git commit -qm one && git remote add origin git://127.0.0.1:" +
                      std::to_string(ntohs(a.sin_port)) + "/x");
  auto saved = worktreeFetchTimeout;
  worktreeFetchTimeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto st = Create("worktree", Wt(6));
  // The timeout is a global, so it is put back before the first ASSERT on the result. A failure
  // there would otherwise leave 300 ms in force for the tests that follow.
  worktreeFetchTimeout = saved;
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(Rev(Wt(6), "HEAD"), Rev(base_, "HEAD"));
  EXPECT_THAT(LogText(), HasSubstr("WARN workspace.create worktree: fetch origin failed; cutting "
                                   "from local HEAD"));
}

TEST_F(WorkspaceTest, BaseDefaultBranchMovesOnlyWhenSafe) {
  struct Case {
    std::string name;
    std::string prepare;  // run in the base
    // True when the base's main must end at origin's main, false when it must stay where the
    // prepare step left it.
    bool moved;
    // Text that must appear in the log. Empty means only that the log is not checked.
    std::string warning;
  };
  // Commits of its own or changes to tracked files hold main back. An untracked file does not, and
  // main also moves when the base has another branch checked out.
  const std::vector<Case> cases = {
      {"own commits", "echo mine > mine && git add mine && git commit -qm mine", false,
       "base default branch has commits of its own"},
      {"dirty tree", "echo changed >> README", false, "base tree has changes"},
      {"untracked only", "echo new > untracked", true, ""},
      {"checked out nowhere", "git checkout -q -b other", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    origin_ = dir.Join("origin.git");
    base_ = dir.Join("base");
    // The base is cloned between the first and the second push, so its main is one commit behind
    // origin when the prepare step runs.
    Sh(dir.path(), "git init -q --bare -b main origin.git && git init -q -b main seed && cd seed && "
                   "echo a > README && git add . && git commit -qm first && "
                   "git remote add origin ../origin.git && git push -q origin main && cd .. && "
                   "git clone -q origin.git base && cd seed && echo b > b && git add b && "
                   "git commit -qm second && git push -q origin main");
    Sh(base_, c.prepare);
    // Read after the prepare step, so that in the first case it already includes the base's own
    // commit.
    const std::string before = Rev(base_, "main");
    ASSERT_TRUE(Create("worktree", Wt(7)));
    EXPECT_EQ(Rev(base_, "main") == Rev(origin_, "main"), c.moved);
    if (!c.moved) {
      EXPECT_EQ(Rev(base_, "main"), before);
    }
    if (!c.warning.empty()) {
      EXPECT_THAT(LogText(), HasSubstr(c.warning));
    }
  }
}

TEST_F(WorkspaceTest, KeptWorkOnTheSessionBranchIsNotReset) {
  MakeOriginAndBase();
  // An earlier session's branch with a commit nobody merged.
  Sh(base_, "git branch kiv/s8 && git worktree add -q ../tmpwt kiv/s8 && cd ../tmpwt && "
            "echo work > work && git add work && git commit -qm kept && cd ../base && "
            "git worktree remove ../tmpwt");
  // Removing the temporary worktree leaves its branch in place, with one commit that origin's main
  // lacks. Resetting the branch would drop the last name that leads to that commit.
  const std::string kept = Rev(base_, "kiv/s8");
  auto st = Create("worktree", Wt(8));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              StartsWith("workspace.create worktree: branch \"kiv/s8\" already exists with "
                         "commits that refs/remotes/origin/main does not have"));
  EXPECT_THAT(st.error().message(), HasSubstr("git branch -D kiv/s8"));
  EXPECT_EQ(Rev(base_, "kiv/s8"), kept);
  EXPECT_FALSE(Exists(Wt(8)));

  // A branch with nothing of its own is taken over.
  Sh(base_, "git branch kiv/s9 HEAD~0");
  // HEAD~0 is HEAD itself, so kiv/s9 points at a commit that origin's main already holds and
  // nothing is lost by reusing it.
  ASSERT_TRUE(Create("worktree", Wt(9)));
  EXPECT_EQ(Trim(Sh(Wt(9), "git symbolic-ref --short HEAD")), "kiv/s9");
}

TEST_F(WorkspaceTest, CloneIsMadeFromTheBase) {
  MakeOriginAndBase();
  const std::string path = Cl(21);
  // The clone strategy does not use the ref, so even a name that resolves to nothing must not make
  // the request fail.
  ASSERT_TRUE(Create("clone", path, "echo run >> setup-runs", {}, "nonsense-ref-is-ignored"));
  // The clone's origin is the base directory, not the base's own origin. Work counts as pushed
  // from a clone once the base has it.
  EXPECT_EQ(Trim(Sh(path, "git config remote.origin.url")), base_);
  EXPECT_EQ(Trim(Sh(path, "git config core.commentChar")), ";");
  EXPECT_EQ(Rev(path, "HEAD"), Rev(base_, "HEAD"));
  EXPECT_TRUE(Exists(Scratch(21)));
  EXPECT_THAT(Read(base_ + "/.git/info/exclude"), EndsWith(runtimeExcludeBlock()));
  ASSERT_TRUE(Create("clone", path, "echo run >> setup-runs"));
  EXPECT_EQ(Read(path + "/setup-runs"), "run\n");

  // A comment character the repository names is kept.
  Sh(base_, "git config core.commentChar '%'");
  ASSERT_TRUE(Create("clone", Cl(22)));
  // Git does not copy local configuration into a clone, so the base's "%" is not seen there. A
  // linked worktree shares the base's configuration, which is why the next check finds "%" kept.
  EXPECT_EQ(Trim(Sh(Cl(22), "git config core.commentChar")), ";");
  ASSERT_TRUE(Create("worktree", Wt(22)));
  EXPECT_EQ(Trim(Sh(base_, "git config core.commentChar")), "%");

  auto st = Create("clone", Cl(23), "echo nope; exit 4");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "workspace.create clone: setup command failed: exit status 4\nnope\n");
  EXPECT_FALSE(Exists(Cl(23)));
}

// ---- the exclude file ----

TEST_F(WorkspaceTest, ExcludeFileKeepsUserLinesAndGainsTheBlock) {
  MakeOriginAndBase();
  const std::string file = base_ + "/.git/info/exclude";
  const std::string block = runtimeExcludeBlock();
  EXPECT_EQ(block,
            "\n# kiv-agent session workspaces\n.kiv/wt/\n.kiv/clone/\n");
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;                  // empty: untouched
  };
  // The file is right when both patterns stand in it once, in either order and with blanks around
  // them. Otherwise the program's own lines, the old .kiv/ pattern and the old marker comment are
  // dropped and the block goes at the end. So "a", ".kiv/", marker, "b" and two blank lines become
  // "a", "b" and the block, and an unfinished last line "x" first gets its newline.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, block},
      {"already right", "*.o\n  .kiv/clone/ \n.kiv/wt/\n", ""},
      {"legacy line", "a\n.kiv/\n# kiv-agent session workspaces old\nb\n\n\n", "a\nb\n" + block},
      {"one line twice", ".kiv/wt/\n.kiv/wt/\n", block},
      {"both twice", ".kiv/wt/\n.kiv/clone/\n.kiv/wt/\n.kiv/clone/\n", block},
      {"only user lines", "x", "x\n" + block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file.c_str());
    if (c.before) Write(file, *c.before);
    struct stat before_st {};
    ::stat(file.c_str(), &before_st);
    ASSERT_TRUE(excludeWorkspaceDir(kBg, base_));
    struct stat after_st {};
    ASSERT_EQ(::stat(file.c_str(), &after_st), 0);
    if (c.after.empty()) {
      EXPECT_EQ(Read(file), *c.before);
      // An unchanged inode and modification time show that the file was not written at all, not
      // merely written again with the same bytes.
      EXPECT_EQ(after_st.st_ino, before_st.st_ino);
      EXPECT_EQ(after_st.st_mtim.tv_nsec, before_st.st_mtim.tv_nsec);
    } else {
      EXPECT_EQ(Read(file), c.after);
      EXPECT_EQ(after_st.st_mode & 0777, 0644u);
    }
  }
  // No helper file with a name containing "exclude-" may stay behind. When grep counts zero it
  // exits with status 1, so the closing true keeps the command from ending in failure.
  EXPECT_EQ(Trim(Sh(base_ + "/.git/info", "ls -a | grep -c exclude-; true")), "0");
}

TEST_F(WorkspaceTest, ExclusionOfABaseThatIsAWorktreeGoesToTheCommonRepository) {
  MakeOriginAndBase();
  Sh(base_, "git worktree add -q -b side ../side");
  // From here on the base is a linked worktree, whose .git is a file and not a directory. Git
  // reads info/exclude from the common repository, so a block written anywhere else would have no
  // effect.
  base_ = tmp_.Join("side");
  ASSERT_TRUE(Create("worktree", Wt(30)));
  EXPECT_THAT(Read(tmp_.Join("base/.git/info/exclude")), EndsWith(runtimeExcludeBlock()));
  EXPECT_EQ(Trim(Sh(base_, "git status --porcelain")), "");
}

// ---- destruction ----

// What git warns of on standard error (here a deprecated grafts file) is no change of the tree:
// a clean worktree reads clean and is removed.
TEST_F(WorkspaceTest, GitsWarningsAreNoChanges) {
  MakeOriginAndBase();
  ASSERT_TRUE(Create("worktree", Wt(41)));
  // The file lies in the common git directory, so git commands run in the linked worktree read it
  // and print the warning too.
  Write(base_ + "/.git/info/grafts", Rev(base_, "HEAD") + "\n");
  auto dirty = gitDirty(kBg, Wt(41));
  ASSERT_TRUE(dirty) << dirty.error().message();
  EXPECT_THAT(*dirty, ElementsAre());
  auto st = StatusWorkspace(kBg, "worktree", base_, Wt(41), "", "", "");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_THAT(st->dirty, ElementsAre());
  auto d = DestroyWorkspace(kBg, "worktree", base_, Wt(41), false);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->removed) << ::testing::PrintToString(d->dirty);
  EXPECT_FALSE(Exists(Wt(41)));
}

TEST_F(WorkspaceTest, DirtyWorktreeIsKeptUnlessForced) {
  MakeOriginAndBase();
  ASSERT_TRUE(Create("worktree", Wt(40)));
  Write(Wt(40) + "/README", "changed\n");
  auto d = DestroyWorkspace(kBg, "worktree", base_, Wt(40), false);
  // Refusing to remove a dirty tree is a successful answer with removed false and the changes
  // listed, not an error. Callers have to look at both.
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->removed);
  EXPECT_THAT(d->dirty, ElementsAre(" M README"));
  EXPECT_TRUE(Exists(Wt(40)));
  EXPECT_TRUE(HasBranch("kiv/s40"));
  EXPECT_TRUE(Exists(Scratch(40)));

  // The commit makes the tree clean but leaves the branch unmerged. Force must therefore also
  // delete a branch that git would otherwise hold on to.
  Sh(Wt(40), "git commit -qam unmerged");
  d = DestroyWorkspace(kBg, "worktree", base_, Wt(40), true);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->removed);
  EXPECT_FALSE(Exists(Wt(40)));
  EXPECT_FALSE(HasBranch("kiv/s40"));
  EXPECT_FALSE(Exists(Scratch(40)));
}

TEST_F(WorkspaceTest, UnmergedBranchOfACleanWorktreeIsKeptAndNamed) {
  MakeOriginAndBase();
  ASSERT_TRUE(Create("worktree", Wt(41)));
  Sh(Wt(41), "echo x > x && git add x && git commit -qm work");
  auto d = DestroyWorkspace(kBg, "worktree", base_, Wt(41), false);
  // This error comes after the tree is already gone: the worktree is removed first and the branch
  // second. A caller must not read the failure as nothing having happened.
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().message(),
              StartsWith("workspace.destroy worktree: worktree removed, but branch \"kiv/s41\" "
                         "kept (unmerged work? destroy with force to discard it): git branch -d "
                         "kiv/s41: error:"));
  EXPECT_FALSE(Exists(Wt(41)));
  EXPECT_TRUE(HasBranch("kiv/s41"));
}

TEST_F(WorkspaceTest, WorktreeBranchesGoWithTheTree) {
  MakeOriginAndBase();
  ASSERT_TRUE(Create("worktree", Wt(42)));
  // The branch checked out at removal is now feature, while kiv/s42 still exists beside it. Both
  // have to go.
  Sh(Wt(42), "git checkout -q -b feature");
  auto d = DestroyWorkspace(kBg, "worktree", base_, Wt(42), false);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->removed);
  EXPECT_FALSE(HasBranch("feature"));
  EXPECT_FALSE(HasBranch("kiv/s42"));

  ASSERT_TRUE(Create("worktree", Wt(43)));
  // With a detached HEAD no branch is checked out, so only the session's own branch is removed and
  // others of the repository, such as keep-me, are left alone.
  Sh(Wt(43), "git checkout -q --detach");
  Sh(base_, "git branch keep-me");
  d = DestroyWorkspace(kBg, "worktree", base_, Wt(43), false);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(HasBranch("kiv/s43"));
  EXPECT_TRUE(HasBranch("keep-me"));
  EXPECT_TRUE(HasBranch("main"));

  // Destroying twice is not a silent success: the tree is gone, so the status step that comes
  // first fails.
  d = DestroyWorkspace(kBg, "worktree", base_, Wt(43), false);
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().message(), StartsWith("workspace.destroy worktree: status: "));
}

TEST_F(WorkspaceTest, CloneWithUnpushedCommitsIsKept) {
  MakeOriginAndBase();
  ASSERT_TRUE(Create("clone", Cl(50)));
  Sh(Cl(50), "echo 1 > f && git add f && git commit -qm 'first local' && echo 2 > f && "
             "git commit -qam 'second local'");
  auto d = DestroyWorkspace(kBg, "clone", base_, Cl(50), false);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->removed);
  ASSERT_EQ(d->dirty.size(), 2u);
  // Unpushed commits are reported as short hash and subject, newest first.
  EXPECT_EQ(d->dirty[0], Trim(Sh(Cl(50), "git rev-parse --short HEAD")) + " second local");
  EXPECT_EQ(d->dirty[1], Trim(Sh(Cl(50), "git rev-parse --short HEAD~1")) + " first local");

  // These 23 commits bring the unpushed ones to 25, and the answer stops at 20.
  Sh(Cl(50), "i=0; while [ $i -lt 23 ]; do echo $i > f; git commit -qam c$i; i=$((i+1)); done");
  d = DestroyWorkspace(kBg, "clone", base_, Cl(50), false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dirty.size(), 20u);

  Write(Cl(50) + "/f", "dirty");
  d = DestroyWorkspace(kBg, "clone", base_, Cl(50), false);
  ASSERT_TRUE(d);
  // Uncommitted changes are answered first and alone; the 25 unpushed commits are not added to the
  // list.
  EXPECT_THAT(d->dirty, ElementsAre(" M f"));
  EXPECT_TRUE(Exists(Cl(50)));

  d = DestroyWorkspace(kBg, "clone", base_, Cl(50), true);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->removed);
  EXPECT_FALSE(Exists(Cl(50)));
  EXPECT_FALSE(Exists(Scratch(50)));
}

TEST_F(WorkspaceTest, CleanCloneGoes) {
  MakeOriginAndBase();
  ASSERT_TRUE(Create("clone", Cl(51)));
  auto d = DestroyWorkspace(kBg, "clone", base_, Cl(51), false);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->removed);
  EXPECT_TRUE(d->dirty.empty());
  EXPECT_FALSE(Exists(Cl(51)));
  EXPECT_TRUE(Exists(base_ + "/README"));
}

TEST_F(WorkspaceTest, OnlyClonesThisProgramMadeAreRemoved) {
  MakeOriginAndBase();
  // The two clones fail one condition each: elsewhere comes from the base but lies outside its
  // clone folder, while s60 lies in the folder but comes from origin.git.
  Sh(tmp_.path(), "git clone -q base elsewhere && git clone -q origin.git base/.kiv/clone/s60");
  struct Case {
    std::string name;
    std::string path;
    std::string why;
  };
  // The dot-dot path begins with the clone folder as text yet leads to the clone elsewhere, so a
  // comparison of prefixes must work on the resolved path. The clone folder itself is refused too,
  // since removing it would take every session's clone with it.
  const std::vector<Case> cases = {
      {"the base itself", base_, "is not under"},
      {"a clone of the base elsewhere", tmp_.Join("elsewhere"), "is not under"},
      {"dot-dot out of the clone folder", base_ + "/.kiv/clone/../../../elsewhere", "is not under"},
      {"the clone folder itself", base_ + "/.kiv/clone", "is not under"},
      {"a clone of another repository", Cl(60), "is not a clone of"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Force skips the look for unsaved work, so with it the checks of place and origin have to
    // stop the removal by themselves.
    for (bool force : {true, false}) {
      auto d = DestroyWorkspace(kBg, "clone", base_, c.path, force);
      if (d) {
        // Unforced, the tree's own uncommitted or unpushed work may answer first.
        EXPECT_FALSE(force);
        EXPECT_FALSE(d->removed);
        EXPECT_FALSE(d->dirty.empty());
      } else {
        EXPECT_THAT(d.error().message(), StartsWith("workspace.destroy clone: "));
        EXPECT_THAT(d.error().message(), HasSubstr(c.why));
      }
      EXPECT_TRUE(Exists(c.path));
    }
  }
  EXPECT_TRUE(Exists(Cl(60) + "/.git"));
  EXPECT_TRUE(Exists(tmp_.Join("elsewhere/.git")));
  EXPECT_TRUE(Exists(base_ + "/.git"));
}

TEST_F(WorkspaceTest, SharedDestroyRemovesOnlyTheScratchDirectory) {
  MakeOriginAndBase();
  auto d = DestroyWorkspace(kBg, "shared", base_, base_, false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(),
            "workspace.destroy shared: the shared workspace is the project base and is never "
            "destroyed");
  ASSERT_TRUE(ensureSessionScratch(7));
  // The path of a shared workspace is the base and carries no session number, so the id has to
  // come from the context. Even when forced, only the scratch directory goes, and removed stays
  // false because the base remains.
  d = DestroyWorkspace(WithSessionID(kBg, 7), "shared", base_, base_, true);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->removed);
  EXPECT_TRUE(d->dirty.empty());
  EXPECT_FALSE(Exists(Scratch(7)));
  EXPECT_TRUE(Exists(base_ + "/README"));
}

// ---- status ----

TEST_F(WorkspaceTest, StatusOfMissingAndSharedPathsAnswersExistenceOnly) {
  MakeOriginAndBase();
  auto s = StatusWorkspace(kBg, "worktree", base_, tmp_.Join("nope"), "HEAD", "", "");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->exists);
  EXPECT_TRUE(s->branch.empty() && s->pushed.empty() && s->baseline.empty());
  // The base is made dirty on purpose: the empty list expected below shows that a shared status
  // does not report git's view.
  Write(base_ + "/README", "changed");
  s = StatusWorkspace(kBg, "shared", base_, base_, "HEAD", "", "");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->exists);
  EXPECT_TRUE(s->dirty.empty() && s->branch.empty() && s->pushed.empty());
  // A path that exists but is no git tree gives an error, unlike a missing path, which is answered
  // with exists false.
  s = StatusWorkspace(kBg, "worktree", base_, tmp_.path(), "HEAD", "", "");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("workspace.status: "));
}

TEST_F(WorkspaceTest, StatusFollowsTheCommitsMadeSinceTheBaseline) {
  MakeOriginAndBase();
  ASSERT_TRUE(Create("worktree", Wt(70)));
  // With no baseline passed in, the current HEAD comes back as the baseline. A later call hands it
  // in again to learn what was committed since.
  auto s = StatusWorkspace(kBg, "worktree", base_, Wt(70), "HEAD", "", "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->branch, "kiv/s70");
  EXPECT_EQ(s->pushed, "matching");
  EXPECT_EQ(s->default_branch, "main");
  const std::string baseline = Rev(Wt(70), "HEAD");
  EXPECT_EQ(s->baseline, baseline);
  EXPECT_TRUE(s->local_commits.empty());

  Sh(Wt(70), "echo 1 > a && git add a && git commit -qm a && echo 2 > b && git add b && "
             "git commit -qm b && echo 3 > c");
  s = StatusWorkspace(kBg, "worktree", base_, Wt(70), "HEAD", baseline, "");
  ASSERT_TRUE(s);
  EXPECT_THAT(s->dirty, ElementsAre("?? c"));
  EXPECT_EQ(s->pushed, "ahead");
  EXPECT_EQ(s->baseline, baseline);
  // Commits since the baseline are full hashes, newest first. The untracked file c shows up among
  // the changes only.
  EXPECT_THAT(s->local_commits, ElementsAre(Rev(Wt(70), "HEAD"), Rev(Wt(70), "HEAD~1")));

  // The default line of work is main, which has no new commits.
  s = StatusWorkspace(kBg, "worktree", base_, Wt(70), "default", baseline, "");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->local_commits.empty());
  // Anything else skips the commit check.
  s = StatusWorkspace(kBg, "worktree", base_, Wt(70), "", baseline, "trunk");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->default_branch, "trunk");
  EXPECT_TRUE(s->baseline.empty());

  Sh(Wt(70), "git checkout -q --detach");
  s = StatusWorkspace(kBg, "worktree", base_, Wt(70), "HEAD", "", "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->branch, "(detached at " + Trim(Sh(Wt(70), "git rev-parse --short HEAD")) + ")");
}

TEST_F(WorkspaceTest, DefaultLineWithoutAnyDefaultBranchAnswersNoBaseline) {
  Sh(tmp_.path(), "git init -q -b main base && cd base && echo a > a && git add a && "
                  "git commit -qm one");
  // "abc" names no commit here, yet the call succeeds: without a default branch there is no line
  // to compare, so the baseline comes back empty.
  auto s = StatusWorkspace(kBg, "clone", base_, base_, "default", "abc", "");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->default_branch.empty());
  EXPECT_TRUE(s->baseline.empty());
  EXPECT_TRUE(s->local_commits.empty());
  EXPECT_EQ(s->pushed, "no-remote");
}

TEST_F(WorkspaceTest, PushStates) {
  MakeOriginAndBase();
  // The empty line name skips the commit check and leaves the push state to be tested alone.
  // EXPECT is used because ASSERT returns without a value, which a lambda that returns a string
  // cannot do.
  auto pushed = [&](const std::string& dir) {
    auto s = StatusWorkspace(kBg, "clone", base_, dir, "", "", "");
    EXPECT_TRUE(s);
    return s ? s->pushed : "";
  };
  EXPECT_EQ(pushed(base_), "matching");
  PushToOrigin("o", "o");
  Sh(base_, "git fetch -q");
  // The fetch moved only the remote-tracking ref, so local main now lacks one commit that origin
  // has.
  EXPECT_EQ(pushed(base_), "behind");
  Sh(base_, "echo x > x && git add x && git commit -qm x");
  EXPECT_EQ(pushed(base_), "ahead");  // ahead and behind
  // No upstream: a remote-tracking ref holding HEAD is enough.
  Sh(base_, "git checkout -q -b loose origin/main && git branch --unset-upstream 2>/dev/null; true");
  EXPECT_EQ(pushed(base_), "matching");
  Sh(tmp_.path(), "git init -q -b main lone && cd lone && echo a > a && git add a && "
                  "git commit -qm one");
  EXPECT_EQ(pushed(tmp_.Join("lone")), "no-remote");
  Sh(tmp_.Join("lone"), "git remote add origin ../origin.git");
  // A remote now exists but nothing was fetched from it, so no remote-tracking ref holds HEAD.
  // That counts as ahead, not as having no remote.
  EXPECT_EQ(pushed(tmp_.Join("lone")), "ahead");
}

}  // namespace
}  // namespace kiv::toolhost
