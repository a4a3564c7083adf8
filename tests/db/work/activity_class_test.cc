/*
 * Checks how a tool call, given as a tool name and raw JSON arguments, is sorted into an activity
 * label, a git subcommand and a research key. The larger tests are tables of literal inputs and
 * wanted results walked by one loop, which streams the arguments into its main checks so that a
 * failing row can be found. Arguments that don't parse or have the wrong shape are ordinary input
 * here and lead to a fallback label or an empty optional. The research test also holds the
 * combined classifier to the answers of the separate functions.
 */
#include "db/work/activity_class.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::db {
namespace {

struct ActivityCase {
  std::string tool;
  std::string args;
  std::string want;
};

TEST(ActivityClassTest, Classes) {
  // The shell rows show that lookup and label use different forms of the first word. The word ls;
  // misses the reading commands as it stands, then loses one trailing semicolon for the label,
  // giving run:ls; make;; loses just one and gives run:make;. For the git tool, one element that
  // isn't text spoils the whole list, so ["status",1] gives run:git. Tools with a fixed label keep
  // it even when the arguments are garbage or empty.
  const std::vector<ActivityCase> cases = {
      // shell: only the first word (and the second after git) is looked at
      {"shell", R"({"cmd":"ls -la"})", "reading"},
      {"shell", R"({"cmd":"git log --oneline"})", "reading"},
      {"shell", R"({"cmd":"git push"})", "run:git"},
      {"shell", R"({"cmd":"git"})", "run:git"},
      {"shell", R"({"cmd":"cd src && make"})", "run:cd"},
      {"shell", R"({"cmd":"make;"})", "run:make"},
      {"shell", R"({"cmd":"ls;"})", "run:ls"},
      {"shell", R"({"cmd":"make;;"})", "run:make;"},
      {"shell", R"({"cmd":"sed -i s/a/b/ f"})", "run:sed"},
      {"shell", R"({"cmd":"cat a.txt"})", "reading"},
      {"shell", R"({"cmd":"grep -r x ."})", "reading"},
      {"shell", R"({"cmd":"gopls references x"})", "reading"},
      {"shell", R"({"cmd":""})", "other"},
      {"shell", R"({"cmd":" \t\n "})", "other"},
      {"shell", R"({"command":"ls"})", "other"},
      {"shell", R"({"cmd":5})", "other"},
      {"shell", "not json", "other"},
      {"shell", R"(["ls"])", "other"},
      // Unicode white space separates words: an ideographic space and a no-break space
      {"shell", "{\"cmd\":\"\u3000git\u00a0status\"}", "reading"},
      {"shell", "{\"cmd\":\"cat\u2003x\"}", "reading"},
      // case matters in names and tables
      {"shell", R"({"cmd":"LS"})", "run:LS"},
      {"Shell", R"({"cmd":"ls"})", "other"},
      // git tool: args as list, text or absent
      {"git", R"({"args":["status","-s"]})", "reading"},
      {"git", R"({"args":"commit -m x"})", "run:git"},
      {"git", R"({"args":"  log  -p"})", "reading"},
      {"git", R"({"args":" status-x"})", "run:git"},
      {"git", R"({"args":[" status"]})", "run:git"},  // a list element is taken unchanged
      {"git", R"({"args":[]})", "run:git"},
      {"git", R"({"args":"   "})", "run:git"},
      {"git", R"({"args":null})", "run:git"},
      {"git", R"({"args":[1,"status"]})", "run:git"},
      {"git", R"({"args":["status",1]})", "run:git"},
      {"git", R"({"args":7})", "run:git"},
      {"git", "{}", "run:git"},
      {"git", "[\"status\"]", "run:git"},
      {"git", "{", "run:git"},
      // fixed tools
      {"edit", "{}", "editing"},
      {"write_file", "garbage", "editing"},
      {"read_file", "", "reading"},
      {"glob", "{}", "reading"},
      {"grep", "{}", "reading"},
      {"webfetch", "{}", "research"},
      {"webfetch", R"({"url":""})", "research"},
      {"websearch", R"({"query":"x"})", "research"},
      // monitoring
      {"job", "{}", "monitoring"},
      {"jobs_list", "{}", "monitoring"},
      {"job_wait", "{}", "monitoring"},
      {"keep_watching", "{}", "monitoring"},
      {"Job", "{}", "other"},
      // everything else
      {"delete_file", R"({"path":"a"})", "other"},
      {"subagent", "{}", "other"},
      {"", "", "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effortActivity(c.tool, c.args), c.want) << c.tool << " " << c.args;
  }
}

TEST(ActivityClassTest, GitSubcommand) {
  struct Case {
    std::string args;
    std::optional<std::string> want;
  };
  // Text gives its first word, so commit -m x yields commit, while a list gives its first element
  // with the blanks kept. Where neither is there, the result is no value rather than an empty
  // string.
  const std::vector<Case> cases = {
      {R"({"args":["status","-s"]})", "status"},
      {R"({"args":["  log "]})", "  log "},
      {R"({"args":"commit -m x"})", "commit"},
      {"{\"args\":\"\u2028diff\"}", "diff"},
      {R"({"args":""})", std::nullopt},
      {R"({"args":[]})", std::nullopt},
      {R"({"args":[true]})", std::nullopt},
      {R"({"args":{}})", std::nullopt},
      {R"({"other":"log"})", std::nullopt},
      {"3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(effortGitSubcommand(c.args), c.want) << c.args;
}

TEST(ActivityClassTest, ResearchKeys) {
  struct Case {
    std::string tool;
    std::string args;
    // Empty when the call yields no research key; the row's key is then not compared.
    std::optional<std::string> kind;
    std::string key;
  };
  // A URL is trimmed at its ends, while a query also has inner runs of white space reduced to one
  // space. Emptiness differs too: a blank url gives no key at all, a blank query still gives kind
  // query with an empty key. For psql the key is what follows the command, so psql alone gives
  // none.
  const std::vector<Case> cases = {
      {"webfetch", R"({"url":"https://a.example/x"})", "url", "https://a.example/x"},
      {"webfetch", R"({"url":"  https://a.example/x \n"})", "url", "https://a.example/x"},
      {"webfetch", R"({"url":""})", std::nullopt, ""},
      {"webfetch", R"({})", std::nullopt, ""},
      {"webfetch", R"({"url":3})", std::nullopt, ""},
      {"websearch", R"({"query":"sqlite   wal\tmode"})", "query", "sqlite wal mode"},
      {"websearch", R"({"query":"  sqlite wal mode  "})", "query", "sqlite wal mode"},
      {"websearch", R"({"query":" "})", "query", ""},
      {"websearch", "nope", std::nullopt, ""},
      {"shell", R"({"cmd":"psql"})", std::nullopt, ""},
      {"shell", R"({"cmd":"psql  -c  'select 1'"})", "query", "-c 'select 1'"},
      {"shell", R"({"cmd":"psql x"})", "query", "x"},
      {"shell", R"({"cmd":"PSQL x"})", std::nullopt, ""},
      {"shell", R"({"cmd":"ls x"})", std::nullopt, ""},
      {"read_file", R"({"url":"x"})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = effortResearchKey(c.tool, c.args);
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.tool << " " << c.args;
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind) << c.args;
    EXPECT_EQ(got->key, c.key) << c.args;
    // The combined reader agrees with the two separate ones.
    auto both = effortClassify(c.tool, c.args);
    EXPECT_EQ(both.activity, effortActivity(c.tool, c.args));
    // Has to stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(both.research);
    EXPECT_EQ(both.research->key, c.key);
  }
}

TEST(ActivityClassTest, Normalize) {
  EXPECT_EQ(effortKeyNormalize("  a \t b\n\nc  "), "a b c");
  EXPECT_EQ(effortKeyNormalize("a\u00a0\u3000b"), "a b");
  EXPECT_EQ(effortKeyNormalize(""), "");
  EXPECT_EQ(effortKeyNormalize(" \r\n"), "");
  // Bytes that are not UTF-8 stay inside their word.
  EXPECT_EQ(effortKeyNormalize("a\xff  b"), "a\xff b");
}

TEST(ActivityClassTest, HostileArgumentsAreNoFailure) {
  // Nesting far past the reader's bound: refused by it, never walked.
  const std::string deep = "{\"cmd\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(effortActivity("shell", deep), "other");
  // These brackets are never closed, so the text is malformed as well as deep, and the git tool
  // falls back to its general label.
  EXPECT_EQ(effortActivity("git", "{\"args\":" + std::string(100000, '[') + "}"), "run:git");
  EXPECT_FALSE(effortResearchKey("webfetch", std::string(100000, '{')));
}

}  // namespace
}  // namespace kiv::db
