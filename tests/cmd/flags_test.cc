/*
 * Runs FlagSet over argument lists and checks the bound variables, the leftover words, the error
 * text and whether help was asked for. The two table tests go through one helper, which builds a
 * fresh flag set per row, so no value carries over from one row to the next. The remaining tests
 * build their own sets, or call HelpAmong directly, for behaviour the shared set does not reach.
 */
#include "base/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::flags {
namespace {

using ::testing::ElementsAre;

struct Parsed {
  std::string server = "env";
  bool detach = false;
  int64_t port = 0;
  std::vector<std::string> rest;
  std::string err;  // empty: parsed
  bool help = false;
};

Parsed parse(const std::vector<std::string>& args) {
  FlagSet fs("test");
  Parsed p;
  fs.String("server", &p.server, "env", "server");
  fs.Bool("detach", &p.detach, false, "detach");
  // The default 7 differs from the 0 that Parsed starts with, so a row expecting 7 proves that the
  // set wrote the default into the variable.
  fs.Int("port", &p.port, 7, "port");
  // The stop word is not a declared flag, yet it ends flag parsing without an error and stays in
  // the leftover words, whereas a "--" that ends the flags is dropped.
  fs.StopAt("-v");
  auto st = fs.Parse(args);
  if (!st) {
    p.err = st.error().message();
    // A help request also comes back as an error, so err is filled for it too; only the match with
    // ErrHelp tells it from a misuse.
    p.help = Is(st.error(), ErrHelp);
  }
  p.rest = fs.Args();
  return p;
}

TEST(Flags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    bool detach;
    int64_t port;
    std::vector<std::string> rest;
  };
  // The first plain word ends the flags: in the third row "x" does, so the later "-server", "c"
  // are left over and server stays "b".
  const Case cases[] = {
      {{}, "env", false, 7, {}},
      {{"-server", "a", "x"}, "a", false, 7, {"x"}},
      {{"--server=b", "-detach", "--port", "9", "x", "-server", "c"}, "b", true, 9, {"x", "-server", "c"}},
      {{"-detach=false", "-", "y"}, "env", false, 7, {"-", "y"}},
      {{"-server", "a", "--", "-detach"}, "a", false, 7, {"-detach"}},
      {{"-server", "a", "-v", "-detach"}, "a", false, 7, {"-v", "-detach"}},
      {{"-server="}, "", false, 7, {}},
      {{"-server", "-detach"}, "-detach", false, 7, {}},  // a value flag takes the next word as it is
      {{"-server", "-h", "x"}, "-h", false, 7, {"x"}},     // a flag's value is no help request
      {{"x", "--", "-h"}, "env", false, 7, {"x", "--", "-h"}},  // after "--" the words are the command's
      {{"--", "x", "-h"}, "env", false, 7, {"x", "-h"}},
      {{"-v", "-h"}, "env", false, 7, {"-v", "-h"}},  // a stop word's words are another command's
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    // Stops at the first row that fails to parse, as its values would mean little.
    ASSERT_EQ(p.err, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.server, c.server) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.detach, c.detach) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.port, c.port) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.rest, c.rest) << ::testing::PrintToString(c.args);
  }
}

TEST(Flags, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool help;
  };
  // Messages name the flag with one dash and no value, however it was typed: "--x=1" is reported
  // as -x.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x", false},
      {{"--x=1"}, "flag provided but not defined: -x", false},
      {{"-server"}, "flag needs an argument: -server", false},
      {{"-port", "nine"}, "invalid value \"nine\" for flag -port: parse error", false},
      {{"-detach=maybe"}, "invalid boolean value \"maybe\" for -detach: parse error", false},
      {{"---server"}, "bad flag syntax: ---server", false},
      {{"-=x"}, "bad flag syntax: -=x", false},
      {{"-help"}, "flag: help requested", true},
      {{"-h"}, "flag: help requested", true},
      {{"--help"}, "flag: help requested", true},
      // Help asked for among the arguments, wherever it stands before a "--".
      {{"x", "-h"}, "flag: help requested", true},
      {{"-detach", "x", "y", "--help", "--"}, "flag: help requested", true},
      {{"x", "-help", "-x"}, "flag: help requested", true},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.help, c.help) << ::testing::PrintToString(c.args);
  }
}

TEST(Flags, ArgumentsOfAnotherCommandKeepTheirHelpWords) {
  FlagSet fs("x");
  std::string db;
  fs.String("db", &db, "", "db");
  // Without this call a trailing "-h" makes Parse fail with the help error, as the row {"x", "-h"}
  // above shows.
  fs.ArgsBelongElsewhere();
  ASSERT_TRUE(fs.Parse({"-db", "a", "chat", "1", "-h"}).has_value());
  EXPECT_THAT(fs.Args(), ElementsAre("chat", "1", "-h"));
}

TEST(Flags, HelpAmongTheWords) {
  EXPECT_TRUE(HelpAmong({"a", "-h"}));
  EXPECT_TRUE(HelpAmong({"--help"}));
  EXPECT_TRUE(HelpAmong({"-help", "--"}));
  EXPECT_FALSE(HelpAmong({"a", "--", "-h"}));
  // Only whole words count: "-hx" and "--helpme" merely begin like a help word, and "h" has no
  // dash.
  EXPECT_FALSE(HelpAmong({"a", "-hx", "--helpme", "h"}));
  EXPECT_FALSE(HelpAmong({}));
}

// Declaring "h" takes "-h" away from the built-in help request, so Parse succeeds and sets the
// variable.
TEST(Flags, DefinedHelpFlagIsAFlag) {
  FlagSet fs("x");
  bool h = false;
  fs.Bool("h", &h, false, "h");
  ASSERT_TRUE(fs.Parse({"-h", "rest"}).has_value());
  EXPECT_TRUE(h);
  EXPECT_TRUE(fs.IsSet("h"));
  EXPECT_FALSE(fs.IsSet("x"));
  EXPECT_THAT(fs.Args(), ElementsAre("rest"));
}

}  // namespace
}  // namespace kiv::flags
