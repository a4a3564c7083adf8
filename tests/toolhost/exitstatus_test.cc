/*
 * Checks the detection of shell scripts whose exit status comes from a last statement that cannot
 * fail, so an earlier failure goes unseen. The tests climb from splitting a script and naming a
 * statement's command, through a job's argument vector, to the warning built from a tool name and
 * its JSON arguments. At each of these levels an empty string means that nothing is masked.
 */
#include "toolhost/core/exitstatus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "toolhost/core/internal.h"

namespace kiv::toolhost {
namespace {

TEST(MaskedExitStatusTest, FinalStatementThatCannotFail) {
  struct Case {
    const char* script;
    const char* want;  // the masking command, or empty
  };
  // After `&&`, echo runs only if make succeeded, so nothing is hidden. An earlier `set -e` stops
  // the script at a failing make, but not when make stands left of `||`, and not when `set -e`
  // comes after it.
  const Case cases[] = {
      {"make; echo done", "echo"},
      {"make && echo done", ""},
      {"make || true", "true"},
      {"make", ""},
      {"echo a; echo b", ""},
      {"set -e; make; echo done", ""},
      {"set -e\nmake\necho done", ""},
      {"set -eu; make; echo done", ""},
      {"set -o errexit; make; echo done", ""},
      {"make; set -e; echo done", "echo"},
      {"set -o pipefail; make; echo ok", "echo"},
      {"set -e; make || echo failed", "echo"},
      {"make 2>&1; echo done", "echo"},
      {"make &> log; printf x", "printf"},
      {"echo 'a; b'", ""},
      {"x=$(make; true)", ""},
      {"make # build; echo hi", ""},
      {"make; echo done;", "echo"},
      {"make; echo done\n# trailing comment", "echo"},
      {"make; /bin/echo done", "echo"},
      {"make; sudo true", ""},
      {"make | true", "true"},
      {"make & :", ":"},
      {"make; echo \"a;$(b; c)\"", "echo"},
      {"make; echo `x; y`", "echo"},
      {"make\\; echo x", ""},  // an escaped separator does not split
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskedFinalStatement(c.script), c.want) << c.script;
}

TEST(MaskedExitStatusTest, StatementsAndCommands) {
  // The first statement has an empty separator, and a newline is reported as `;`, hence the two at
  // the end.
  auto st = statements("a && b || c | d & e; f\ng");
  std::vector<std::string> seps, texts;
  for (auto& s : st) {
    seps.push_back(s.sep);
    texts.push_back(s.text);
  }
  EXPECT_EQ(seps, (std::vector<std::string>{"", "&&", "||", "|", "&", ";", ";"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
  EXPECT_EQ(statementCommand("/usr/bin/echo hi"), "echo");
  EXPECT_EQ(statementCommand("  "), "");
  // A lone slash is kept instead of shrinking to an empty name, while a trailing slash is dropped
  // before the last path component is taken.
  EXPECT_EQ(statementCommand("/ x"), "/");
  EXPECT_EQ(statementCommand("dir/ x"), "dir");
}

TEST(MaskedExitStatusTest, JobArgumentVectors) {
  EXPECT_EQ(MaskedJobFinalStatement({"/bin/bash", "-c", "make; echo ok"}), "echo");
  EXPECT_EQ(MaskedJobFinalStatement({"sh", "-c", "make; true", "extra"}), "true");
  EXPECT_EQ(MaskedJobFinalStatement({"bash", "-lc", "make; echo ok"}), "");
  EXPECT_EQ(MaskedJobFinalStatement({"python3", "-c", "make; echo ok"}), "");
  EXPECT_EQ(MaskedJobFinalStatement({"sh", "-c"}), "");
}

TEST(MaskedExitStatusTest, WarningOnlyForShellAndProjectCommand) {
  std::string w = maskedExitStatusWarning("shell", R"({"cmd":"make; echo done"})");
  EXPECT_THAT(w, ::testing::StartsWith(
                     "Warning: the command ran, but the exit status here is the final statement's, "
                     "`echo`, which cannot fail."));
  EXPECT_THAT(w, ::testing::EndsWith("`;` and `||` do not."));
  // Replaces six characters with six in w itself, so w no longer holds the echo text afterwards.
  EXPECT_EQ(maskedExitStatusWarning("project-command", R"({"cmd":"make || true","which":"test"})"),
            w.replace(w.find("`echo`"), 6, "`true`"));
  EXPECT_EQ(maskedExitStatusWarning("git", R"({"cmd":"make; echo done"})"), "");
  // Truncated JSON and a cmd that is not a string yield no warning instead of an error.
  EXPECT_EQ(maskedExitStatusWarning("shell", R"({"cmd":)"), "");
  EXPECT_EQ(maskedExitStatusWarning("shell", R"({"cmd":7})"), "");
}

}  // namespace
}  // namespace kiv::toolhost
