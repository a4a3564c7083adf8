// One table of where a session may write, kept for its commands and its file tools alike: at
// `none`, `no-commit` and `branch` a file tool writes only where a shell command of the same call
// could, and at no level in the agent's per-user directory (its store, the host's skills, the
// spool), whose files the host later reads for every session.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/landlock.h"
#include "base/paths.h"
#include "git_fixture.h"
#include "toolhost/confine/domain.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

class WriteAreasTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    NoPromptsNorInheritedConfig();
    home_ = tmp_.Join("home");
    env_.Set("HOME", home_);
    env_.Set("XDG_CACHE_HOME", tmp_.Join("cache"));
    MakeOriginAndBase();
    tree_ = base_ + "/.kiv/wt/s6";
    Sh(base_, "git worktree add -q -b kiv/s6 .kiv/wt/s6");
    scratch_ = tmp_.Join("run/kiv-agent/tmp/s6");
    Sh(tmp_.path(), "mkdir -p home/.kiv-agent/skills/x outside run/kiv-agent/tmp/s6 && chmod 700 run/kiv-agent/tmp "
                    "run/kiv-agent/tmp/s6");
  }

  Context Call(std::string_view level) {
    return WithWriteLevel(WithDeadTrees(WithSessionID(Context::Background(), 6), {}), std::string(level));
  }

  // The places a test writes, each an existing file (for edit and delete_file) and a file in a
  // directory that does not exist yet (for write_file and the shell).
  struct Target {
    std::string name, existing, fresh;
  };
  std::vector<Target> Targets() {
    return {
        {"~/.bashrc", home_ + "/.bashrc", home_ + "/.bashrc"},
        {"~/.gitconfig", home_ + "/.gitconfig", home_ + "/.gitconfig"},
        {"outside the tree", tmp_.Join("outside/f"), tmp_.Join("outside/new/f")},
        {"a host skill", home_ + "/.kiv-agent/skills/x/SKILL.md", home_ + "/.kiv-agent/skills/y/SKILL.md"},
        {"the work tree", tree_ + "/f.txt", tree_ + "/new/f.txt"},
        {"the scratch directory", scratch_ + "/f.txt", scratch_ + "/new/f.txt"},
    };
  }
  void Reset() {
    for (const auto& t : Targets()) {
      const std::string gone = t.fresh == t.existing ? t.fresh : t.fresh.substr(0, t.fresh.rfind('/'));
      Sh(tmp_.path(), "rm -rf '" + gone + "' && printf 'old text\\n' > '" + t.existing + "'");
    }
  }

  std::string home_, tree_, scratch_;
  Executor ex_;
};

// What a level lets both a command and a file tool write, by target.
bool Writable(std::string_view level, const std::string& target) {
  if (target == "a host skill") return false;
  if (target == "the scratch directory") return true;
  if (level == "none") return false;
  if (target == "the work tree") return true;
  return level == "any";
}

TEST_F(WriteAreasTest, FileToolsWriteExactlyWhereTheLevelsCommandsWrite) {
  for (std::string_view level : {"none", "no-commit", "branch", "any"}) {
    for (const auto& t : Targets()) {
      const bool may = Writable(level, t.name);
      SCOPED_TRACE(std::string(level) + " " + t.name);
      Reset();
      auto w = ex_.Run(Call(level), tree_, "write_file",
                       json::Encode(json::Value{{"path", t.fresh}, {"content", "new text\n"}}));
      EXPECT_EQ(w.has_value(), may) << (w ? w->Output : w.error().message());
      EXPECT_EQ(Exists(t.fresh) && Read(t.fresh) == "new text\n", may) << "write_file " << t.fresh;
      if (!may && !w) {
        EXPECT_NE(w.error().message().find(t.fresh.substr(0, t.fresh.rfind('/'))), std::string::npos)
            << w.error().message();
        EXPECT_NE(w.error().message().find(std::string(level)), std::string::npos) << w.error().message();
      }
      Reset();
      auto e = ex_.Run(Call(level), tree_, "edit",
                       json::Encode(json::Value{{"path", t.existing}, {"old", "old"}, {"new", "edited"}}));
      EXPECT_EQ(e.has_value(), may) << (e ? e->Output : e.error().message());
      EXPECT_EQ(Read(t.existing), may ? "edited text\n" : "old text\n");
      auto d = ex_.Run(Call(level), tree_, "delete_file", json::Encode(json::Value{{"path", t.existing}}));
      EXPECT_EQ(d.has_value(), may) << (d ? d->Output : d.error().message());
      EXPECT_EQ(Exists(t.existing), !may);

      // Where the kernel keeps the commands, a shell call of the same session agrees.
      if (landlock::Abi() >= 1) {
        // (Its directory is made beforehand: at `none` a command runs no mkdir.)
        Reset();
        Sh(tmp_.path(), "mkdir -p '" + t.fresh.substr(0, t.fresh.rfind('/')) + "'");
        auto s = ex_.Run(Call(level), tree_, "shell", json::Encode(json::Value{{"cmd", "printf x > '" + t.fresh + "'"}}));
        ASSERT_TRUE(s.has_value()) << s.error().message();
        EXPECT_EQ(Exists(t.fresh) && Read(t.fresh) == "x", may) << "shell " << t.fresh << ": " << s->Output;
      }
    }
  }
}

// The refusal of the per-user directory says what it holds and names the level; a store named
// beside it is kept as before.
TEST_F(WriteAreasTest, ThePerUserDirectoryIsRefusedAtEveryLevel) {
  for (std::string_view level : {"any", ""}) {
    auto r = ex_.Run(Call(level), tree_, "write_file",
                     json::Encode(json::Value{{"path", home_ + "/.kiv-agent/spool"}, {"content", "x"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("inside the agent's per-user directory " + home_ + "/.kiv-agent"),
              std::string::npos)
        << r.error().message();
    EXPECT_NE(r.error().message().find(level.empty() ? "no write level" : "write level `any`"), std::string::npos)
        << r.error().message();
    EXPECT_FALSE(Exists(home_ + "/.kiv-agent/spool"));
  }
}

// The repository's git data is git's alone at `no-commit` and `branch`: no file tool writes its
// configuration, a hook, a ref or the tree's `.git` file, which the user's own git later reads and
// runs. At `any` they are written like everything else.
TEST_F(WriteAreasTest, FileToolsWriteNoneOfTheRepositorysGitData) {
  const std::string common = base_ + "/.git";
  const std::string targets[] = {common + "/config", common + "/hooks/post-checkout", common + "/refs/heads/main",
                                 common + "/worktrees/s6/HEAD", tree_ + "/.git"};
  for (std::string_view level : {"no-commit", "branch", "any"}) {
    for (const auto& t : targets) {
      SCOPED_TRACE(std::string(level) + " " + t);
      const std::string before = Exists(t) ? Read(t) : "";
      auto w = ex_.Run(Call(level), tree_, "write_file", json::Encode(json::Value{{"path", t}, {"content", "x\n"}}));
      if (level == "any") {
        EXPECT_TRUE(w.has_value()) << w.error().message();
        Sh(tmp_.path(), before.empty() ? "rm -f '" + t + "'" : "true");
        if (!before.empty()) {
          std::ofstream(t, std::ios::binary | std::ios::trunc) << before;
        }
        continue;
      }
      ASSERT_FALSE(w.has_value()) << w->Output;
      EXPECT_NE(w.error().message().find("inside the repository's git data"), std::string::npos)
          << w.error().message();
      EXPECT_EQ(Exists(t) ? Read(t) : "", before);
    }
  }
}

// The table finds the tree's repository where the host made it, never through the tree's .git
// file: a call that points that file at a directory of its choosing gains no write there for the
// next call's commands.
TEST_F(WriteAreasTest, ARewrittenDotGitFileOfTheTreeLeadsNowhere) {
  const std::string common = RealPath(base_ + "/.git");
  const std::string admin = common + "/worktrees/s6";
  const std::string chosen = tmp_.Join("outside/chosen");
  Sh(tmp_.path(), "mkdir -p outside/chosen && printf 'ref: refs/heads/main\\n' > outside/chosen/HEAD");
  std::ofstream(tree_ + "/.git", std::ios::binary | std::ios::trunc) << "gitdir: " << chosen << "\n";
  for (std::string_view level : {"none", "no-commit", "branch"}) {
    SCOPED_TRACE(level);
    const WriteAreas w = WriteAreasFor(Call(level), {.level = std::string(level), .cwd = tree_});
    EXPECT_EQ(w.git_dir, admin);
    EXPECT_EQ(w.common, common);
    for (const auto& a : w.areas) EXPECT_FALSE(PathWithin(RealPath(a.path), RealPath(chosen))) << a.path;
  }
}

}  // namespace
}  // namespace kiv::toolhost
