/*
 * Checks how the numbered contents list in user/manual.md is turned into chapters, and how a query
 * finds a chapter or one of its sections. Most tests pass small in-memory file sets to
 * ChaptersFrom and hand the result to ChapterList or ManualSection; the last one reads the
 * embedded manual through Chapters and Manual. Chapter 0 is the contents page itself, and the
 * listed chapters follow it. Expected strings repeat the text of those file sets, blank lines
 * included, so an edit there has to be carried into them.
 */
#include "docs/manual.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::docs {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A small manual with the shapes the lookup must tell apart.
const EmbeddedFile kFiles[] = {
    {"user/manual.md",
     "# The manual\n\nIntro.\n\n## Chapters\n\n"
     "1. `kiv-agent manual server` — the server process\n"
     "2. `kiv-agent manual tools` —   what the agent can call  \n"
     "not a contents line\n"
     "3. `kiv-agent manual projects` — projects and their fields\n\nClosing words.\n"},
    {"user/server.md",
     "# The server\n\n## What is it?\n\nOne process holds the state.\n\n## Errors\n\n### Port in use\n\n"
     "Another process listens on 7373.\n"},
    {"user/tools.md",
     "# Tools\n\n## Shell tools\n\nRun commands. The zebra lives here.\n\n"
     "```\n# not a heading inside a fence\n```\n\n#nospace is no heading\n\n## Tool errors\n\nFailures.\n"},
    {"user/projects.md", "no title line here\n\n## Fields of projects\n\nbase, host.\n\n# Shell tools appendix\n\n"
                         "Deep shell.\n"},
};

// Uses EXPECT because ASSERT needs a function returning void; after a failure the caller gets an
// empty vector, so one that indexes has to check the size first.
std::vector<Chapter> chapters() {
  auto c = ChaptersFrom(kFiles);
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return c ? *c : std::vector<Chapter>{};
}

TEST(Chapters, FromTheContentsList) {
  auto cs = chapters();
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(cs[0].Num, 0);
  EXPECT_EQ(cs[0].Name, "manual");
  EXPECT_EQ(cs[0].Title, "The manual");
  EXPECT_EQ(cs[0].Summary, "");
  EXPECT_EQ(cs[2].Num, 2);
  EXPECT_EQ(cs[2].Name, "tools");
  // The list line has three spaces after the dash and two at its end; both runs are trimmed.
  EXPECT_EQ(cs[2].Summary, "what the agent can call");
  EXPECT_EQ(cs[3].Title, "Shell tools appendix");  // the first "# " line, wherever it stands
  EXPECT_EQ(ChapterList(cs), "   1  server             the server process\n"
                             "   2  tools              what the agent can call\n"
                             "   3  projects           projects and their fields\n");
}

TEST(Chapters, TitleFallsBackToTheName) {
  const EmbeddedFile files[] = {{"user/manual.md", "1. `kiv-agent manual plain` — p\n"}, {"user/plain.md", "## only\n"}};
  auto cs = ChaptersFrom(files);
  ASSERT_TRUE(cs.has_value());
  // Neither file has a line starting with "# ", and "## only" does not count as one.
  EXPECT_EQ((*cs)[0].Title, "manual");
  EXPECT_EQ((*cs)[1].Title, "plain");
}

TEST(Chapters, BrokenContentsLists) {
  const EmbeddedFile missing[] = {{"user/manual.md", "1. `kiv-agent manual gone` — nothing\n"}};
  auto m = ChaptersFrom(missing);
  ASSERT_FALSE(m.has_value());
  // Comparing the start alone leaves the text after the colon free to differ.
  EXPECT_THAT(m.error().message(), StartsWith("the manual's contents list gone.md, which is not in docs/user/: "));

  const EmbeddedFile twice[] = {{"user/manual.md", "1. `kiv-agent manual a` — x\n2. `kiv-agent manual a` — y\n"}, {"user/a.md", "# A\n"}};
  auto t = ChaptersFrom(twice);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "docs/user/manual.md lists a.md twice");

  const EmbeddedFile self[] = {{"user/manual.md", "1. `kiv-agent manual manual` — me\n"}};
  // The contents page already holds the name "manual", so a list line naming it is refused.
  EXPECT_FALSE(ChaptersFrom(self).has_value());
}

TEST(Section, Lookup) {
  auto cs = chapters();
  struct Case {
    std::string arg;
    std::string want_start;  // empty: not found
  };
  // A number picks the chapter by Num, with padding ignored; the twenty nines exceed 64 bits and
  // count as not found instead of wrapping. "shell" starts a level 2 heading in tools.md and a
  // level 1 heading in projects.md, and the level decides although tools.md comes earlier.
  const Case cases[] = {
      {"2", "# Tools\n"},
      {"§2", "# Tools\n"},
      {"002", "# Tools\n"},
      {" 2 ", "# Tools\n"},
      {"0", "# The manual\n"},
      {"9", ""},
      {"-1", ""},
      {"99999999999999999999", ""},
      {"TOOLS", "# Tools\n"},
      {"manual", "# The manual\n"},
      {"port", "### Port in use\n"},                    // a heading holding the words
      {"shell", "# Shell tools appendix\n"},          // prefix matches: the shallower wins
      {"errors", "## Errors\n"},                        // prefix beats containment
      {"zebra", "## Shell tools\n"},                    // body text: the smallest section holding it
      {"not a heading", "## Shell tools\n"},            // a fenced "#" line starts nothing
      {"nospace", "## Shell tools\n"},
      {"no such words", ""},
  };
  for (const auto& c : cases) {
    auto m = ManualSection(cs, c.arg);
    EXPECT_EQ(m.found, !c.want_start.empty()) << c.arg;
    if (m.found) {
      EXPECT_THAT(m.text, StartsWith(c.want_start)) << c.arg;
    } else {
      EXPECT_EQ(m.text, "") << c.arg;
    }
  }
  // A section runs to the next heading of its level or shallower, subsections included.
  EXPECT_EQ(ManualSection(cs, "errors").text, "## Errors\n\n### Port in use\n\nAnother process listens on 7373.\n\n");
  // The file ends in one newline and the returned section in two.
  EXPECT_EQ(ManualSection(cs, "tool errors").text, "## Tool errors\n\nFailures.\n\n");
}

TEST(Section, HeadingTiesGoToTheFirstInManualOrder) {
  const EmbeddedFile files[] = {
      {"user/manual.md", "# M\n1. `kiv-agent manual a` — a\n2. `kiv-agent manual b` — b\n"},
      {"user/a.md", "# A\n## Setup one\nfirst\n"},
      {"user/b.md", "# B\n## Setup two\nsecond\n"},
  };
  auto cs = ChaptersFrom(files);
  ASSERT_TRUE(cs.has_value());
  // Both headings start with the word and both are level 2, which leaves chapter order to decide.
  EXPECT_EQ(ManualSection(*cs, "setup").text, "## Setup one\nfirst\n\n");
}

TEST(Embedded, TheShippedManualReads) {
  auto cs = Chapters();
  ASSERT_TRUE(cs.has_value()) << cs.error().message();
  ASSERT_GE(cs->size(), 2u);
  EXPECT_EQ((*cs)[0].Name, "manual");
  for (size_t i = 1; i < cs->size(); ++i) {
    EXPECT_EQ((*cs)[i].Num, static_cast<int>(i));
    EXPECT_FALSE((*cs)[i].Summary.empty()) << (*cs)[i].Name;
    EXPECT_THAT((*cs)[i].Text, StartsWith("# ")) << (*cs)[i].Name;
  }
  std::string all = Manual();
  EXPECT_THAT(all, StartsWith((*cs)[0].Text + "\n" + (*cs)[1].Text));
  EXPECT_THAT(all, HasSubstr(cs->back().Text));
}

}  // namespace
}  // namespace kiv::docs
