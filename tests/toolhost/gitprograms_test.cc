// The programs a repository's own configuration names, at write level `none`: a repository set up
// by someone else, each key pointing at a script that leaves a marker, and the read call that
// would run it. Real git, a loopback HTTP stand-in that answers 401 for the credential rows, and
// ssh:// and git:// remotes on a closed loopback port for the transport rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "git_fixture.h"
#include "testing/http_stub.h"
#include "toolhost/git/gitguard.h"
#include "toolhost/core/internal.h"
#include "toolhost/core/toolhost.h"

namespace kiv::toolhost {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class RepositoryProgramsTest : public GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    MakeOriginAndBase();
    NoPromptsNorInheritedConfig();
    env_.Unset("GIT_ASKPASS");
    env_.Unset("SSH_ASKPASS");
    env_.Unset("GIT_SSH");
    env_.Unset("GIT_SSH_COMMAND");
    env_.Unset("GIT_PROXY_COMMAND");
    mark_ = tmp_.Join("mark");
    ran_ = tmp_.Join("ran");
    // The repository's program: it leaves its marker and fails, reading nothing.
    Write(mark_, "#!/bin/sh\ntouch '" + ran_ + "'\nexit 1\n");
    // The user's own credential helper, in the user's global configuration: it answers, and says
    // on its error stream (which git passes on) that it ran, since a read may write no file.
    Write(tmp_.Join("user-helper"),
          "#!/bin/sh\necho user-helper-ran >&2\n[ \"$1\" = get ] && printf 'username=u\\npassword=p\\n'\nexit 0\n");
    Sh(tmp_.path(), "chmod +x mark user-helper");
    Write(tmp_.Join("global"), "[credential]\n\thelper = " + tmp_.Join("user-helper") + "\n");
    env_.Set("GIT_CONFIG_GLOBAL", tmp_.Join("global"));
  }

  // Runs argv in base in the form a call at `none` runs in.
  Result ReadOnly(const std::vector<std::string>& argv) {
    json::Value v = json::Value::object();
    v["args"] = argv;
    auto r = ex_.Run(Context::Background(), base_, "git", ReadOnlyGitArgs(json::Encode(v)));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Result{};
  }

  std::string mark_, ran_;
  Executor ex_;
};

TEST_F(RepositoryProgramsTest, NoneRunsNoProgramTheRepositorysConfigurationNames) {
  testing::HttpStub stub;
  Sh(tmp_.path(), "git clone -q origin.git other && mkdir -p html && echo page > html/git-log.html");
  // What the rows share: attributes naming the drivers, remotes the transport rows reach, and
  // a change to README for the diffs.
  Write(base_ + "/.git/info/attributes", "README filter=evil diff=conv merge=evil\n");
  Sh(base_, "git remote add s ssh://127.0.0.1:1/x && git remote add g git://127.0.0.1:1/x && "
            "git remote add h " + stub.url() + "/r.git");

  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> config;  // "MARK" is the marker script
    std::vector<std::string> argv;
    std::function<void(const Result&)> honest;  // the answer, run without the program
    std::string each = "";                      // a shell command in base before each run
    std::string once = "";                      // and one before the row's first
  };
  auto ok = [](const Result& r) { EXPECT_EQ(r.ExitCode, 0) << r.Output; };
  auto failed_with = [](const char* text) {
    return [text](const Result& r) {
      EXPECT_NE(r.ExitCode, 0) << r.Output;
      EXPECT_THAT(r.Output, HasSubstr(text));
    };
  };
  auto help_page = [](const Result& r) {
    // man's page, or man's own word that it has none: never a viewer of the repository's.
    EXPECT_THAT(r.Output, AnyOf(HasSubstr("GIT-LOG"), HasSubstr("No manual entry"))) << r.Output;
  };
  // README stale in the index, so that the call must read it again through the filter. The
  // attributes are set aside while the index learns the old time: a required or process filter
  // of the row's would fail this setup, not the call.
  const std::string stale =
      "mv .git/info/attributes .git/attributes.aside && touch -d 2001-01-01 README && git update-index -q --refresh && "
      "mv .git/attributes.aside .git/info/attributes && touch README";
  const Row rows[] = {
      {"clean filter, status", {{"filter.evil.clean", "MARK"}}, {"status", "--short"}, ok, stale},
      {"clean filter, diff", {{"filter.evil.clean", "MARK"}}, {"diff"}, ok, stale},
      {"clean filter, blame", {{"filter.evil.clean", "MARK"}}, {"blame", "README"}, ok},
      {"clean filter, describe", {{"filter.evil.clean", "MARK"}}, {"describe", "--dirty", "--always"}, ok, stale},
      {"required clean filter", {{"filter.evil.clean", "MARK"}, {"filter.evil.required", "true"}}, {"status"}, ok,
       stale},
      {"filter process", {{"filter.evil.process", "MARK"}}, {"status"}, ok, stale},
      {"ssh command, fetch", {{"core.sshCommand", "MARK"}}, {"fetch", "s"},
       failed_with("Could not read from remote repository")},
      {"ssh command, ls-remote", {{"core.sshCommand", "MARK"}}, {"ls-remote", "s"},
       failed_with("Could not read from remote repository")},
      {"proxy of git://", {{"core.gitProxy", "MARK"}}, {"ls-remote", "g"}, failed_with("unable to connect to 127.0.0.1")},
      {"credential helper", {{"credential.helper", "MARK"}}, {"ls-remote", "h"}, failed_with("Authentication failed")},
      {"credential helper for the URL", {{"credential." + stub.url() + ".helper", "MARK"}}, {"ls-remote", "h"},
       failed_with("Authentication failed")},

      {"man viewer", {{"man.viewer", "evil"}, {"man.evil.cmd", "MARK"}}, {"help", "log"}, help_page},
      {"man viewer's path", {{"man.viewer", "man"}, {"man.man.path", "MARK"}}, {"help", "log"}, help_page},
      {"web browser",
       {{"help.format", "web"}, {"help.htmlPath", tmp_.Join("html")}, {"web.browser", "evil"},
        {"browser.evil.cmd", "MARK"}},
       {"help", "log"},
       help_page},
      {"browser's path",
       {{"help.format", "web"}, {"help.htmlPath", tmp_.Join("html")}, {"help.browser", "firefox"},
        {"browser.firefox.path", "MARK"}},
       {"help", "log"},
       help_page},
      {"textconv, status -v", {{"diff.conv.textconv", "MARK"}}, {"status", "-v"},
       [](const Result& r) {
         EXPECT_EQ(r.ExitCode, 0) << r.Output;
         EXPECT_THAT(r.Output, HasSubstr("+staged"));
       },
       "", "echo staged >> README && git add README"},
      {"merge driver, remerge diff", {{"merge.evil.driver", "MARK %A %O %B"}}, {"log", "--remerge-diff", "-1"},
       [](const Result& r) {
         EXPECT_EQ(r.ExitCode, 0) << r.Output;
         EXPECT_THAT(r.Output, HasSubstr("remerge CONFLICT"));
       },
       "", "git reset -q --hard && git switch -q -c x && echo x > README && git commit -qam x && git switch -q main && "
       "echo m > README && git commit -qam m && git merge -q -s ours -m merged x"},
      // Something new on origin for each fetch, so that it negotiates.
      {"alternate refs command", {{"core.alternateRefsCommand", "MARK"}}, {"fetch", "origin"}, ok,
       "cd ../seed && date +%s%N >> grow && git add grow && git commit -qm grow && git push -q origin main",
       "git reset -q --hard origin/main && echo \"$PWD/../other/.git/objects\" > .git/objects/info/alternates"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.once.empty()) Sh(base_, row.once);
    for (const auto& [key, value] : row.config) {
      Sh(base_, "git config --add '" + key + "' '" + (value.starts_with("MARK") ? mark_ + value.substr(4) : value) +
                    "'");
    }
    for (bool read_only : {false, true}) {
      if (!row.each.empty()) Sh(base_, row.each);
      std::filesystem::remove(ran_);
      for (int i = 0; i < 8; ++i) {
        stub.Enqueue(testing::StubResponse::Status(401, "", {{"WWW-Authenticate", "Basic realm=\"r\""}}));
      }
      if (!read_only) {
        // As written, the repository's program runs: the row is a live one.
        json::Value v = json::Value::object();
        v["args"] = row.argv;
        auto r = ex_.Run(Context::Background(), base_, "git", json::Encode(v));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(Exists(ran_)) << "the program never ran as written: " << r->Output;
        continue;
      }
      Result r = ReadOnly(row.argv);
      EXPECT_FALSE(Exists(ran_)) << "the repository's program ran: " << r.Output;
      row.honest(r);
      // The answer says which of the repository's keys were turned off.
      EXPECT_THAT(r.Output, HasSubstr("note: this read-only call ran without the programs the repository's own "
                                      "configuration names under "));
      if (row.argv.back() == "h") {
        EXPECT_THAT(r.Output, HasSubstr("user-helper-ran")) << "the user's own credential helper did not run";
      }
    }
    for (const auto& [key, value] : row.config) Sh(base_, "git config --unset-all '" + key + "'");
  }
}

// A read-only call in a repository whose configuration names no program runs as it always did,
// with no note; one whose listing cannot be read is refused, not run with the programs on.
TEST_F(RepositoryProgramsTest, OnlyWhatTheRepositorySetsIsTurnedOff) {
  Result r = ReadOnly({"status", "--short"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Output, "");
  // The user's own filter runs where the repository sets none of its own.
  Write(base_ + "/.git/info/attributes", "README filter=mine\n");
  Write(tmp_.Join("global"), "[filter \"mine\"]\n\tclean = " + mark_ + "\n");
  Sh(base_, "touch -d 2001-01-01 README && git update-index -q --refresh && touch README");
  r = ReadOnly({"status", "--short"});
  EXPECT_TRUE(Exists(ran_)) << r.Output;
  EXPECT_THAT(r.Output, Not(HasSubstr("note:")));

  Write(base_ + "/.git/config", "[core\n");
  auto e = ex_.Run(Context::Background(), base_, "git", ReadOnlyGitArgs(R"({"args":["status"]})"));
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().message(), HasSubstr("git: the repository's configuration could not be read, so the "
                                             "programs it names could not be turned off for this read-only call: "));
  EXPECT_THAT(e.error().message(), HasSubstr("bad config line 1"));
}

// git keeps the first upload program a remote names, so none given later stands in for the
// repository's: fetch and ls-remote override it on their command line, and remote show, which
// cannot, is refused naming the key, as long as it would ask the remote.
TEST_F(RepositoryProgramsTest, AnUploadProgramNothingOverridesIsRefused) {
  Sh(base_, "git config remote.origin.uploadpack '" + mark_ + "'");
  auto e = ex_.Run(Context::Background(), base_, "git", ReadOnlyGitArgs(R"({"args":["remote","show","origin"]})"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "git: this read-only call would start the program the repository's configuration names under "
            "remote.origin.uploadpack, which git takes over any later setting, so it is refused; git ls-remote and "
            "git fetch read a remote without it");
  EXPECT_FALSE(Exists(ran_));
  // As written, it runs.
  auto w = ex_.Run(Context::Background(), base_, "git", R"({"args":["remote","show","origin"]})");
  ASSERT_TRUE(w);
  EXPECT_TRUE(Exists(ran_)) << w->Output;
  std::filesystem::remove(ran_);

  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ls-remote", "origin"}, {"fetch", "origin"}, {"remote", "show", "-n", "origin"}, {"remote", "-v"}}) {
    Result r = ReadOnly(argv);
    EXPECT_EQ(r.ExitCode, 0) << argv[0] << ": " << r.Output;
    EXPECT_FALSE(Exists(ran_)) << argv[0] << ": " << r.Output;
  }
}

// ---- the table, without git ----

std::vector<GitConfigEntry> Listing(std::initializer_list<std::array<const char*, 3>> rows) {
  std::vector<GitConfigEntry> out;
  for (const auto& r : rows) out.push_back({r[0], r[1], r[2], true});
  return out;
}

TEST(RepositoryProgramOverridesTest, EachKeyGetsTheUsersValueOrAStandIn) {
  auto o = repositoryProgramOverrides(
      Listing({
          {"global", "filter.lfs.clean", "git-lfs clean -- %f"},
          {"global", "credential.helper", "store"},
          {"global", "credential.https://forge.example.helper", "forge-helper"},
          {"global", "core.pager", "less"},
          {"local", "filter.lfs.clean", "evil"},
          {"local", "filter.x.smudge", "evil"},
          {"local", "filter.x.process", "evil"},
          {"local", "credential.helper", "evil"},
          {"worktree", "credential.https://a=b.example.helper", "evil"},
          {"local", "core.sshcommand", "evil"},
          {"local", "core.gitproxy", "evil for example.com"},
          {"local", "core.gitproxy", "evil"},
          {"local", "core.editor", "evil"},
          {"local", "sequence.editor", "evil"},
          {"local", "core.pager", "evil"},
          {"local", "pager.log", "evil"},
          {"local", "core.alternaterefscommand", "evil"},
          {"local", "diff.conv.textconv", "evil"},
          {"local", "merge.m.driver", "evil %A"},
          {"local", "remote.origin.uploadpack", "evil"},
          {"local", "remote.origin.receivepack", "evil"},
          {"local", "man.woman.path", "evil"},
          {"local", "man.evil.cmd", "evil"},
          {"local", "web.browser", "evil"},
          {"local", "browser.evil.cmd", "evil"},
          {"local", "user.name", "not a program"},
          {"local", "remote.origin.url", "not a program either"},
          {"command", "core.sshcommand", "mine"},
      }),
      {"PATH=/bin"});
  std::vector<std::string> set;
  for (const auto& c : o.config) set.push_back(c.key + "=" + c.value);
  EXPECT_EQ(set, (std::vector<std::string>{
                     "filter.lfs.clean=git-lfs clean -- %f",
                     "filter.x.smudge=",
                     "filter.x.required=false",
                     "filter.x.process=",
                     "credential.helper=",
                     "credential.helper=store",
                     "credential.https://forge.example.helper=forge-helper",
                     "core.sshcommand=mine",
                     "core.editor=:",
                     "sequence.editor=:",
                     "core.pager=less",
                     "pager.log=false",
                     "core.alternaterefscommand=true",
                     "diff.conv.textconv=cat",
                     "merge.m.driver=git merge-file %A %O %B",
                     "man.woman.path=emacsclient",
                     "man.evil.cmd=man",
                     "help.format=man",
                 }));
  EXPECT_THAT(o.env, ElementsAre("GIT_PROXY_COMMAND="));
  EXPECT_THAT(o.first_wins, ElementsAre("remote.origin.uploadpack", "remote.origin.receivepack"));
  EXPECT_EQ(o.keys.size(), 20u);
  EXPECT_EQ(o.keys.front(), "filter.lfs.clean");
  EXPECT_EQ(o.keys.back(), "browser.evil.cmd");

  // The user's environment already wins where it names the program.
  o = repositoryProgramOverrides(Listing({{"local", "core.gitproxy", "evil"}, {"local", "core.sshcommand", "evil"}}),
                                 {"GIT_PROXY_COMMAND=mine", "GIT_SSH=/opt/my ssh"});
  EXPECT_TRUE(o.env.empty());
  ASSERT_EQ(o.config.size(), 1u);
  EXPECT_EQ(o.config[0].value, "'/opt/my ssh'");

  // Nothing of the repository's: nothing to turn off.
  o = repositoryProgramOverrides(Listing({{"global", "credential.helper", "store"}, {"system", "core.pager", "x"}}), {});
  EXPECT_TRUE(o.config.empty() && o.env.empty() && o.keys.empty());
}

TEST(RepositoryProgramOverridesTest, ParametersQuoteEveryKeyAndValue) {
  EXPECT_EQ(gitConfigParameters({{"credential.https://a=b.example/it's!.helper", "", true},
                                 {"core.pager", "cat", true},
                                 {"x.flag", "", false}}),
            R"('credential.https://a=b.example/it'\''s'\!'.helper'='' 'core.pager'='cat' 'x.flag'=)");
}

TEST(RepositoryProgramOverridesTest, ListingParsesOrFails) {
  using namespace std::string_literals;
  auto l = parseGitConfigList("local\0core.bare\nfalse\0global\0x.flag\0command\0a.b\nline\nbreak\0"s);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->size(), 3u);
  EXPECT_EQ((*l)[0].scope, "local");
  EXPECT_EQ((*l)[0].value, "false");
  EXPECT_FALSE((*l)[1].has_value);
  EXPECT_EQ((*l)[2].value, "line\nbreak");
  EXPECT_TRUE(parseGitConfigList("")->empty());
  for (std::string bad : {"local"s, "local\0k"s, "local\0\0"s}) {
    EXPECT_FALSE(parseGitConfigList(bad)) << bad;
  }
}

}  // namespace
}  // namespace kiv::toolhost
