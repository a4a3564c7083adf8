/*
 * Checks the two functions behind the slash commands: Parse, which turns an input line into a
 * Command, and Complete, which extends a half-typed line and offers candidates. Both are called
 * with nothing but the line, so tables of inputs and expected results cover them. A mistake in a
 * line does not make Parse fail; it returns a Command whose kind is still set and whose Err holds
 * the words for the user. Expected texts and candidate order are compared exactly, so rewording a
 * usage line or adding a command means changing the tables too.
 */
#include "slashcmd/slashcmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::slashcmd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Maps a missing error to an empty text, so that "" in the tables means the line was accepted.
std::string errText(const Command& c) { return c.Err ? c.Err->message() : ""; }

TEST(Parse, Lines) {
  struct Case {
    std::string line;
    Kind kind;
    std::string err;
  };
  // A slash in the first column makes a command, so "  /help" is chat. Names are case-sensitive:
  // "/Help" is unknown. Extra words are ignored after /theme, /attach and /exit but refused after
  // /onboard-tool-host. Values are checked as well: a seed of 0 is not positive, and the range 5-2
  // runs backwards.
  const Case cases[] = {
      {"hello", Kind::Chat, ""},
      {"  /help", Kind::Chat, ""},
      {"", Kind::Chat, ""},
      {"/theme", Kind::Theme, "usage: /theme light|dark|auto"},
      {"/theme blue", Kind::Theme, "usage: /theme light|dark|auto"},
      {"/theme dark now", Kind::Theme, ""},
      {"/attach", Kind::Attach, "usage: /attach <id>"},
      {"/attach x", Kind::Attach, "invalid session id: x"},
      {"/attach 12 more", Kind::Attach, ""},
      {"/messages 5", Kind::Messages, ""},
      {"/exit now", Kind::Quit, ""},
      {"/quit", Kind::Quit, ""},
      {"/detach", Kind::Detach, ""},
      {"/retry 3", Kind::Retry, ""},
      {"/help job list", Kind::Help, ""},
      {"/new --seed", Kind::New, "--seed needs a session id"},
      {"/rotate --seed 0", Kind::Rotate, "--seed needs a session id (a positive integer)"},
      {"/session messages 5", Kind::Verb, ""},
      {"/sessions", Kind::Verb, ""},
      {"/job", Kind::Verb, ""},
      {"/session rm 5-2", Kind::Verb, "usage: session rm [--force] <id>|<start>-<end> ..."},
      {"/frob x", Kind::Unknown, "unknown command: frob x"},
      {"/Help", Kind::Unknown, "unknown command: Help"},
      {"/onboard-tool-host now", Kind::New, "usage: /onboard-tool-host"},
      {"/onboard-tool-host-to-forge-from-project robot", Kind::New,
       "usage: /onboard-tool-host-to-forge-from-project <user> <project>"},
  };
  for (const auto& c : cases) {
    Command got = Parse(c.line);
    // The kind is checked for faulty lines too: "/attach x" is still Attach, with the error beside
    // it.
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(errText(got), c.err) << c.line;
  }
}

TEST(Parse, Fields) {
  EXPECT_EQ(Parse("/theme dark now").Theme, "dark");
  EXPECT_EQ(Parse("/attach 12").Session, 12);
  EXPECT_THAT(Parse("/help job list").HelpArgs, ElementsAre("job", "list"));

  // Path holds the words that name the command, Args what follows them, and Tokens the whole line
  // split into words, with the slash kept on the first.
  Command messages = Parse("/session messages 5");
  EXPECT_EQ(messages.Path, "/session messages");
  EXPECT_THAT(messages.Args, ElementsAre("5"));
  EXPECT_THAT(messages.Tokens, ElementsAre("/session", "messages", "5"));

  // The short and the long spelling must give the same result, and one word alone is the name,
  // leaving project and prompt empty.
  for (std::string line : {"/new demo", "/session new demo"}) {
    Command n = Parse(line);
    EXPECT_EQ(n.kind, Kind::New) << line;
    EXPECT_EQ(n.NewArgs.Name, "demo") << line;
    EXPECT_EQ(n.NewArgs.Project, "") << line;
    EXPECT_EQ(n.NewArgs.Prompt, "") << line;
  }
  // The first two plain words become name and project, and the rest is the prompt. --seed takes
  // the 3 after it, while --seed-window takes no value, so "go" belongs to the prompt.
  Command rotate = Parse("/rotate next web --seed 3 --seed-window go on");
  EXPECT_EQ(rotate.kind, Kind::Rotate);
  EXPECT_EQ(rotate.NewArgs.Name, "next");
  EXPECT_EQ(rotate.NewArgs.Project, "web");
  EXPECT_EQ(rotate.NewArgs.Prompt, "go on");
  EXPECT_EQ(rotate.NewArgs.Seed, 3);
  EXPECT_TRUE(rotate.NewArgs.SeedWindow);

  // A short form is resolved to the full command, so code that goes by Path needs to know only one
  // spelling.
  EXPECT_EQ(Parse("/sessions").Path, "/session list");
  // A group without a subcommand is not an error: the word stays in Tokens, and the empty Path
  // tells that no command was picked.
  Command group = Parse("/job");
  EXPECT_THAT(group.Tokens, ElementsAre("/job"));
  EXPECT_EQ(group.Path, "");

  // The two words are user, then project, and both go into the prepared prompt. NewArgs.Project
  // stays empty although "web" was given, and the session is named after the command.
  Command prepared = Parse("/onboard-tool-host-to-forge-from-project robot web");
  EXPECT_EQ(prepared.kind, Kind::New);
  EXPECT_FALSE(prepared.Err.has_value());
  EXPECT_EQ(prepared.NewArgs.Name, "onboard-tool-host-to-forge-from-project");
  EXPECT_EQ(prepared.NewArgs.Project, "");
  EXPECT_THAT(prepared.NewArgs.Prompt, ::testing::HasSubstr("- project: web\n- new forge user: robot\n"));
}

// A help word anywhere before "--" among a command's words asks for that command's help and
// nothing else: no session is made, no theme stored, no session ended, whichever command it is.
TEST(Parse, AHelpWordAmongACommandsWordsAsksForItsHelpAlone) {
  struct Case {
    std::string line;
    std::string help;  // what the help shown begins with
  };
  // -h, -help and --help count alike. A short form such as /end shows the help of /session end,
  // but /new has a text of its own, apart from that of /session new. The two spaces after
  // "/onboard-tool-host" keep the longer command's help from passing as its own.
  const Case cases[] = {
      {"/new foo -h", "/new [name] [project]"},
      {"/new foo web --help", "/new [name] [project]"},
      {"/new --seed 3 -h", "/new [name] [project]"},
      {"/rotate next -help", "/rotate [name] [project]"},
      {"/attach 12 -h", "/attach <id>"},
      {"/theme dark -h", "/theme light|dark|auto"},
      {"/exit -h", "/exit"},
      {"/quit --help", "/quit"},
      {"/detach -h", "/detach"},
      {"/retry -h", "/retry"},
      {"/messages -h", "/messages"},
      {"/session new foo -h", "/session new"},
      {"/session rm 3 -h", "/session rm"},
      {"/end 4 -h", "/session end"},
      {"/prompt set be brief -h", "/prompt set"},
      {"/onboard-tool-host -h", "/onboard-tool-host  "},
      {"/onboard-tool-host-to-forge-from-project robot -h", "/onboard-tool-host-to-forge-from-project <user> <project>"},
  };
  for (const auto& c : cases) {
    Command got = Parse(c.line);
    EXPECT_EQ(got.kind, Kind::Help) << c.line;
    // Asking for help also wins over missing words: "robot -h" lacks the project, which would
    // otherwise be a usage error.
    EXPECT_FALSE(got.Err.has_value()) << c.line << ": " << errText(got);
    EXPECT_TRUE(got.HelpText.starts_with(c.help)) << c.line << ":\n" << got.HelpText;
  }
  // After "--" the words are the command's own text.
  Command text = Parse("/new notes web -- says -h");
  EXPECT_EQ(text.kind, Kind::New);
  // The "--" itself is dropped from the prompt.
  EXPECT_EQ(text.NewArgs.Prompt, "says -h");
  // Help's own help words ask for the same help.
  EXPECT_THAT(Parse("/help -h").HelpArgs, IsEmpty());
  EXPECT_THAT(Parse("/help session -h").HelpArgs, ElementsAre("session"));
}

TEST(Parse, AttachedRefusal) {
  Command end = Parse("/end 4-6");
  EXPECT_EQ(end.kind, Kind::Verb);
  EXPECT_EQ(end.Path, "/session end");
  // The range is expanded with both ends included, so 4-6 gives three ids, and the refusal below
  // is found by looking up the attached id among them.
  EXPECT_THAT(end.Sessions, ElementsAre(4, 5, 6));
  EXPECT_EQ(end.AttachedRefusal(5), "cannot end the attached session 5 — /attach another session first");
  // An empty text means there is no objection: 9 is not among the sessions to end.
  EXPECT_EQ(end.AttachedRefusal(9), "");

  // "delete" is another word for rm, and --force may stand between the ids without cutting the
  // list short: 3 comes after it and is still recognised.
  Command rm = Parse("/session delete 7 --force 3");
  EXPECT_EQ(rm.Path, "/session rm");
  EXPECT_EQ(rm.AttachedRefusal(3), "cannot delete the attached session 3 — /attach another session first");
  // Cancelling is allowed on the attached session, so no refusal is given even though the id
  // matches.
  EXPECT_EQ(Parse("/session cancel 3").AttachedRefusal(3), "");

  // An unbounded range is refused as words, not expanded.
  Command huge = Parse("/end 1-9223372036854775807");
  EXPECT_EQ(huge.kind, Kind::Verb);
  ASSERT_TRUE(huge.Err.has_value());
  EXPECT_THAT(huge.Sessions, IsEmpty());
}

TEST(Complete, Lines) {
  struct Case {
    std::string line;
    std::string completed;
    std::vector<std::string> candidates;
  };
  // A single match is completed with a space after it and no candidates. Several matches extend
  // the line to what they share: "/too" fits tool, tool-host and tools, so it becomes "/tool" and
  // all three are offered. With no match the line stays as it is, as do arguments like the one in
  // "/theme d". Repeated spaces shrink to one when a word is completed.
  const Case cases[] = {
      {"/t", "/t", {"theme", "tool", "todo", "tool-host", "tools"}},
      // The one-word short forms complete like the commands they stand for.
      {"/ca", "/ca", {"catalog", "cancel"}},
      {"/en", "/end ", {}},
      {"/sess", "/session", {"session", "sessions"}},
      {"/too", "/tool", {"tool", "tool-host", "tools"}},
      {"/mod", "/model", {"model", "models"}},
      {"/jo", "/job", {"job", "jobs"}},
      {"/ne", "/new ", {}},  // a client command and a short form at once: offered once
      {"/onb", "/onboard-tool-host", {"onboard-tool-host", "onboard-tool-host-to-forge-from-project"}},
      {"/job li", "/job list ", {}},
      {"/job ", "/job ", {"list", "show", "output", "kill", "extend", "rm"}},
      {"/job   li", "/job list ", {}},
      {"/theme d", "/theme d", {}},
      {"/frob x", "/frob x", {}},
      {"hello", "hello", {}},
      {"", "", {}},
      {"/q", "/quit ", {}},
      {"/model alias l", "/model alias list ", {}},
  };
  for (const auto& c : cases) {
    Completion got = Complete(c.line);
    EXPECT_EQ(got.line, c.completed) << c.line;
    EXPECT_EQ(got.candidates, c.candidates) << c.line;
  }
  Completion all = Complete("/");
  EXPECT_EQ(all.line, "/");
  // The total is pinned along with the first 12 and the last 8, which leaves 15 in between that
  // are counted but not named. A new command changes this number even if it lands in that middle
  // part.
  EXPECT_EQ(all.candidates.size(), 35u);
  EXPECT_THAT(std::vector<std::string>(all.candidates.begin(), all.candidates.begin() + 12),
              ElementsAre("exit", "quit", "detach", "help", "theme", "new", "rotate", "attach", "messages", "retry",
                          "onboard-tool-host", "onboard-tool-host-to-forge-from-project"));
  // The command tree's groups follow, then chat, which the shell takes too, and raw-log, then the
  // short forms not already offered.
  EXPECT_THAT(std::vector<std::string>(all.candidates.end() - 8, all.candidates.end()),
              ElementsAre("chat", "raw-log", "models", "sessions", "end", "cancel", "tools", "jobs"));
}

}  // namespace
}  // namespace kiv::slashcmd
