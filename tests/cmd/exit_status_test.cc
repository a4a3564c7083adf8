// One exit-status rule for every command of the binary — 0 done (help asked for included), 1
// failed (something named does not exist, the state refuses), 2 misused (the words are wrong, and
// the text says what is wrong) — and help that names only commands the shell runs. Every command
// the manual, the help texts or the code's messages name as `kiv-agent <words>` answers `-h`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/kiv-agent/entry.h"
#include "cmd/kiv-agent/forgecmd.h"
#include "cmd/kiv-agent/toolhost.h"
#include "docs/manual.h"
#include "served_store.h"
#include "shipped_texts.h"
#include "verbs/verbs.h"

namespace kiv::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The processes and local verbs outside the command tree, each with its own help.
const std::vector<std::string> kRoles = {"server",       "client", "tool-host", "navbench", "codehealth",
                                         "health-setup", "structreport", "forge", "gen-auth", "login",
                                         "auth",         "manual", "help"};

class ExitStatus : public ServedStoreTest {
 protected:
  ExitStatus() : ServedStoreTest('x') {}
};

// Help asked for is the command's answer, on standard output, with status 0, and it needs no
// server: the home here has none.
TEST(HelpAsked, EveryVerbAnswersDashHWithItsHelp) {
  verbs::Init();
  kiv::testing::TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directory(dir.Join("home")));
  std::set<std::string> seen;
  for (const auto& v : verbs::Verbs()) {
    if (v.Hidden || !seen.insert(v.Command).second) continue;
    auto words = verbs::Fields(v.Command);
    for (const char* flag : {"-h", "--help"}) {
      SCOPED_TRACE(v.Command + " " + flag);
      auto args = words;
      args.push_back(flag);
      auto r = kiv::testing::RunToEnd(KIV_AGENT_PATH, args, dir.Join("home"), dir.path());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, verbs::HelpTextFor(words, verbs::Form::kShell));
    }
  }
  for (const auto& role : kRoles) {
    SCOPED_TRACE(role);
    auto r = kiv::testing::RunToEnd(KIV_AGENT_PATH, {role, "-h"}, dir.Join("home"), dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    EXPECT_EQ(r.err, "");
  }
}

// A help word asks for the help wherever it stands among a command's words, before any "--":
// each form answers exactly what the command's plain `-h` answers, on standard output, with 0.
TEST(HelpAsked, AHelpWordAnywhereAmongTheWordsAnswersTheHelp) {
  verbs::Init();
  kiv::testing::TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directory(dir.Join("home")));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> same_as;  // the plain help request it must answer like
  };
  const std::vector<Case> cases = {
      {{"manual", "server", "-h"}, {"manual", "-h"}},
      {{"manual", "-h", "server"}, {"manual", "-h"}},
      {{"manual", "--help"}, {"manual", "-h"}},
      {{"manual", "login", "blob", "-help"}, {"manual", "-h"}},
      {{"help", "session", "-h"}, {"help", "session"}},
      {{"help", "-h", "session"}, {"help", "session"}},
      {{"forge", "discover", "-h"}, {"forge", "-h"}},
      {{"forge", "-C", "nowhere", "discover", "--help"}, {"forge", "-h"}},
      {{"codehealth", "extra", "-h"}, {"codehealth", "-h"}},
      {{"navbench", "extra", "--help"}, {"navbench", "-h"}},
      {{"structreport", "extra", "-h"}, {"structreport", "-h"}},
      {{"health-setup", "survey", "extra", "-h"}, {"health-setup", "survey", "-h"}},
      {{"health-setup", "nosuch", "-h"}, {"health-setup", "-h"}},
      {{"server", "extra", "-h"}, {"server", "-h"}},
      {{"tool-host", "extra", "-h"}, {"tool-host", "-h"}},
      {{"tool-host", "list", "-h"}, {"tool-host", "list", "--help"}},
      {{"client", "extra", "--help"}, {"client", "-h"}},
      {{"login", "blob.txt", "-h"}, {"login", "-h"}},
      {{"gen-auth", "extra", "-h"}, {"gen-auth", "-h"}},
      {{"session", "-h", "list"}, {"session", "-h"}},
      {{"session", "list", "--bogus", "-h"}, {"session", "list", "-h"}},
      {{"config", "sync", "f.yaml", "--apply", "-help"}, {"config", "sync", "-h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto want = kiv::testing::RunToEnd(KIV_AGENT_PATH, c.same_as, dir.Join("home"), dir.path());
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_FALSE(want.out.empty());
    auto r = kiv::testing::RunToEnd(KIV_AGENT_PATH, c.args, dir.Join("home"), dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(r.err, "");
  }
  // After "--" the words are the command's own: the manual looks "-h" up as text.
  auto text = kiv::testing::RunToEnd(KIV_AGENT_PATH, {"manual", "--", "-h"}, dir.Join("home"), dir.path());
  auto help = kiv::testing::RunToEnd(KIV_AGENT_PATH, {"manual", "-h"}, dir.Join("home"), dir.path());
  EXPECT_NE(text.out + text.err, help.out);
}

// The shell's help lists no command the shell refuses: every command and alias it shows runs.
TEST(HelpAsked, ShellHelpListsOnlyCommandsTheShellRuns) {
  verbs::Init();
  std::vector<std::string> texts = {verbs::HelpTextFor({}, verbs::Form::kShell)};
  std::set<std::string> groups;
  for (const auto& v : verbs::Verbs()) groups.insert(verbs::Fields(v.Command).front());
  for (const auto& g : groups) texts.push_back(verbs::HelpTextFor({g}, verbs::Form::kShell));
  for (const auto& text : texts) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("  ")) continue;
      // "  session rm <usage>, session delete <usage>  summary": each listed form's first word.
      std::string forms = line.substr(2);
      if (auto cut = forms.find("  "); cut != std::string::npos) forms.resize(cut);
      std::regex form_start(R"((^|, )([^ ,]+))");
      for (std::sregex_iterator it(forms.begin(), forms.end(), form_start), end; it != end; ++it) {
        EXPECT_TRUE(verbs::HasCommand((*it)[2].str())) << (*it)[2].str() << " in: " << line;
      }
    }
  }
  EXPECT_THAT(UsageText(), HasSubstr("-text for the line interface"));
  EXPECT_THAT(UsageText(), Not(HasSubstr("--text")));
}

// The commands a text names as `kiv-agent <words>`: the words up to the first one that is an
// argument (a flag, a placeholder, a value), as a command path the binary must answer.
std::set<std::vector<std::string>> NamedCommands(const std::string& text) {
  std::set<std::vector<std::string>> out;
  // Written as a command: in backticks or quotes, or after a shell prompt.
  static const std::regex named(R"((?:[`'"]|\$ )kiv-agent((?: [a-z][a-z0-9-]*)+))");
  for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
    auto words = verbs::Fields((*it)[1].str());
    if (words.empty()) continue;
    if (words[0] == "manual") {
      out.insert(words);
      continue;
    }
    // `help <words>` of words the tree does not know is an error's own example.
    if (words[0] == "help") {
      if (words.size() == 1 || verbs::HelpNamesAll(std::vector<std::string>(words.begin() + 1, words.end()))) {
        out.insert(words);
      }
      continue;
    }
    // Not a command a person runs: the tool host starts it for each job.
    if (words[0] == kJobKeeperWord) continue;
    if (verbs::HasCommand(words[0])) {
      // The longest prefix the tree names: later words are the command's arguments.
      while (words.size() > 1 && !verbs::HelpNamesAll(words)) words.pop_back();
      out.insert(words);
      continue;
    }
    // Prose ("the kiv-agent binary: …", a version line) names no command; a role or a slash
    // command's shortcut (`new`, which the shell refuses) does.
    if (verbs::KnownCommand(words[0]) ||
        std::find(kRoles.begin(), kRoles.end(), words[0]) != kRoles.end() || words[0] == "version") {
      out.insert({words[0]});
    }
  }
  return out;
}

TEST(NamedCommands, EveryCommandATextNamesAnswersItsHelp) {
  verbs::Init();
  ASSERT_TRUE(docs::Chapters()) << docs::Chapters().error().message();
  auto texts = AllShippedTexts();
  // The messages of the code itself.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(KIV_SOURCE_DIR) + "/src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
    std::ifstream f(entry.path());
    std::stringstream s;
    s << f.rdbuf();
    texts.emplace_back(entry.path().string(), s.str());
  }
  std::map<std::vector<std::string>, std::string> commands;
  for (const auto& [where, text] : texts) {
    for (const auto& words : NamedCommands(text)) commands.emplace(words, where);
  }
  ASSERT_GT(commands.size(), 20u);
  kiv::testing::TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directory(dir.Join("home")));
  for (const auto& [words, where] : commands) {
    auto args = words;
    // A manual query is its own answer; anything else is asked for its help.
    if (words[0] != "manual" && words[0] != "help") args.push_back("-h");
    SCOPED_TRACE(::testing::PrintToString(args) + " named in " + where);
    auto r = kiv::testing::RunToEnd(KIV_AGENT_PATH, args, dir.Join("home"), dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// Misuse (2) says what was wrong; a subject that is not there (1) is a failure, not a misuse.
TEST_F(ExitStatus, WrongWordsExitTwoAndMissingSubjectsExitOne) {
  ServeAndLogin();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      // The words are wrong.
      {{"session", "attributes", "1", "--turn", "0"}, 2, "--turn \"0\": want a positive turn number"},
      {{"tool", "list", "1", "--turn", "x"}, 2, "--turn \"x\": want a positive turn number"},
      {{"model", "cap", "mock/echo", "bad cap"}, 2, "invalid capability \"bad cap\""},
      {{"model", "alias", "set", "bad alias", "mock/echo"}, 2, "invalid alias \"bad alias\""},
      {{"session", "list", "--bogus"}, 2, "session list: \"--bogus\" does not fit its usage\nsession list "},
      {{"memory", "rm", "abc"}, 2, "\"abc\" is not a memory id"},
      {{"tool-host", "set", "box", "color", "red"}, 2, "unknown tool host field \"color\" (want hostname or user)"},
      {{"purpose", "add", "z", "--write", "none", "--tools", "grep,,glob"}, 2, "tools list contains an empty name"},
      {{"purpose", "add", "z", "--write", "none", "--tools", ","}, 2, "tools list contains an empty name"},
      {{"session", "profile", "1", "--price", "usd"}, 2, "--price takes <provider>/<model>, got \"usd\""},
      {{"todo", "show"}, 2, "todo show: missing arguments"},
      {{"login", "-x"}, 2, "login: unknown flag \"-x\""},
      {{"gen-auth", "extra"}, 2, "gen-auth takes no arguments"},
      // What they name is not there.
      {{"todo", "show", "nothing"}, 1, "no todo list titled \"nothing\""},
      {{"todo", "rm", "nothing"}, 1, "no todo list titled \"nothing\""},
      {{"job", "show", "999"}, 1, "job 999 not found"},
      {{"session", "messages", "999"}, 1, "session 999 not found"},
      {{"purpose", "show", "nosuch"}, 1, "purpose \"nosuch\" not found"},
      {{"manual", "no-such-words-anywhere-zz"}, 1, "the manual has no chapter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = RunBinary(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says));
  }
  // The purposes a typo would have opened were never made.
  auto listed = RunBinary({"purpose", "show", "z"});
  EXPECT_EQ(listed.status, 1) << listed.out;
}


// Wrong words are a misuse (2, with what is wrong and the usage) whether a server answers or not:
// with none configured, with a login the server refuses, with an alias no login names, and with a
// running server. Only words that are right reach the missing server, and fail (1).
TEST_F(ExitStatus, WrongWordsExitTwoWithOrWithoutAServer) {
  ServeAndLogin();
  // A home that never logged in, and one whose login carries a token the server refuses.
  const std::string bare = dir_.Join("bare"), stale = dir_.Join("stale");
  ASSERT_EQ(::mkdir(bare.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(stale.c_str(), 0700), 0);
  const std::string port = url_.substr(url_.rfind(':') + 1, url_.size() - url_.rfind(':') - 2);
  auto login = testing::RunToEnd(KIV_AGENT_PATH, {"login"}, stale, dir_.path(),
                                 "kiv-agent login\nalias: local\nhost: 127.0.0.1:" + port + "\ntoken: " +
                                     std::string(64, 'f') + "\nfingerprint: " + fp_ + "\n");
  ASSERT_EQ(login.status, 0) << login.err;
  struct Place {
    std::string name, home;
    std::vector<std::string> global;
    std::string unreachable;  // what a call there fails with; empty: the server answers
  };
  const std::vector<Place> places = {
      {"no server", bare, {}, "no per-user database at"},
      {"stale login", stale, {}, "connect: "},
      {"unknown alias", home(), {"-server", "nosuch"}, "no server named \"nosuch\""},
      // A URL checks the certificate against the system's authorities; the answer says to use
      // the login's alias, which pins it.
      {"server's URL", home(), {"-server", url_}, "give -server the login's alias instead of a wss:// URL"},
      {"running server", home(), {}, ""},
  };
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> wrong = {
      {{"provider", "add"}, "provider add: missing arguments"},
      {{"session", "list", "--bogus"}, "session list: \"--bogus\" does not fit its usage"},
      {{"model", "list", "extra"}, "model list takes no arguments, got 1"},
      {{"session", "messages", "x"}, "invalid session id: x"},
      {{"session", "messages", "-1"}, "invalid session id: -1"},
      {{"session", "messages", "1.0"}, "invalid session id: 1.0"},
      {{"session", "new", "a", "local", "--seed", "x"}, "--seed needs a session id"},
      {{"memory", "rm", "-1"}, "\"-1\" is not a memory id"},
      {{"job", "extend", "1", "-5m", "because"}, "\"-5m\" is not a positive duration"},
      {{"provider", "add", "a/b", "http://127.0.0.1:9", "--kind", "mock"}, "provider name \"a/b\" holds \"/\""},
  };
  for (const Place& place : places) {
    for (const Case& c : wrong) {
      std::vector<std::string> args = place.global;
      args.insert(args.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(place.name + ": " + ::testing::PrintToString(args));
      auto r = testing::RunToEnd(KIV_AGENT_PATH, args, place.home, dir_.path());
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_THAT(r.err, HasSubstr(c.says));
      EXPECT_EQ(r.out, "");
    }
    // Right words reach the server, or fail for want of one.
    std::vector<std::string> args = place.global;
    args.insert(args.end(), {"session", "list"});
    SCOPED_TRACE(place.name + ": session list");
    auto r = testing::RunToEnd(KIV_AGENT_PATH, args, place.home, dir_.path());
    if (place.unreachable.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_THAT(r.err, HasSubstr(place.unreachable));
    }
  }
  // The bare home is still bare: looking for a server made no store.
  EXPECT_FALSE(std::filesystem::exists(bare + "/.kiv-agent"));
}

// A negative number among a command's words is a value, not a flag: the command gets it.
TEST_F(ExitStatus, ANegativeNumberIsAValue) {
  ServeAndLogin();
  ASSERT_EQ(RunBinary({"project", "add", "p", dir_.path()}).status, 0);
  auto r = RunBinary({"project", "set", "p", "context_budget", "-1"});
  EXPECT_THAT(r.err, Not(HasSubstr("missing arguments"))) << r.err;
  EXPECT_THAT(r.err + r.out, HasSubstr("context_budget"));
  // After "--" every word is the command's own, a flag's spelling too.
  auto stored = RunBinary({"memory", "add", "--", "use", "-h", "for", "help"});
  EXPECT_EQ(stored.status, 0) << stored.err;
  EXPECT_THAT(RunBinary({"memory", "list"}).out, HasSubstr("use -h for help"));
}

// -h among a command's words, wherever it stands before a "--", asks for the help and does
// nothing else: nothing is stored, nothing is sent.
TEST_F(ExitStatus, AHelpWordAnywhereStoresNothing) {
  ServeAndLogin();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> help_of;
  };
  const std::vector<Case> cases = {
      {{"memory", "add", "hello", "-h"}, {"memory", "add"}},
      {{"memory", "add", "hello", "--help", "world"}, {"memory", "add"}},
      {{"session", "new", "foo", "-h"}, {"session", "new"}},
      {{"session", "new", "foo", "bar", "do", "this", "-h"}, {"session", "new"}},
      {{"provider", "add", "p", "http://127.0.0.1:9", "-h"}, {"provider", "add"}},
      {{"session", "restartable", "1", "wake", "up", "-h"}, {"session", "restartable"}},
      {{"todo", "show", "my", "list", "-h"}, {"todo", "show"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = RunBinary(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, verbs::HelpTextFor(c.help_of, verbs::Form::kShell));
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(RunBinary({"memory", "list"}).out, "no memories\n");
  EXPECT_EQ(RunBinary({"session", "list"}).out, "no sessions\n");
  EXPECT_THAT(RunBinary({"provider", "list"}).out, Not(HasSubstr("127.0.0.1:9")));
  // Every command, a word before its -h; a chat's message is text throughout, "-h" included.
  std::set<std::string> seen;
  for (const auto& v : verbs::Verbs()) {
    if (v.Hidden || v.Command == "chat" || !seen.insert(v.Command).second) continue;
    auto words = verbs::Fields(v.Command);
    auto args = words;
    args.insert(args.end(), {"x", "-h"});
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = RunBinary(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, verbs::HelpTextFor(words, verbs::Form::kShell));
  }
}

// `version` takes no words; a word after it is a misuse, not a version.
TEST(VersionVerb, ExtraWordsAreAMisuse) {
  kiv::testing::TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directory(dir.Join("home")));
  for (const char* verb : {"version", "-v"}) {
    SCOPED_TRACE(verb);
    auto r = kiv::testing::RunToEnd(KIV_AGENT_PATH, {verb, "extra"}, dir.Join("home"), dir.path());
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_THAT(r.err, HasSubstr(std::string(verb) + " takes no arguments, got 1"));
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kiv::cmd
