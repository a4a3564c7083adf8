/*
 * Checks the findings Lint returns for a configuration text, along with lexical path cleaning and
 * the notice for the old root file name. Each lint case builds a small tree in its own temporary
 * directory, hands the YAML text and that directory to Lint, and compares the whole list, so an
 * extra, missing or reordered finding fails. A text that cannot be read comes back as an error
 * instead of a list, and that route calls Lint directly.
 */
#include "config/lint.h"
#include "config/deprecation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace kiv::config {
namespace {

class LintTest : public ::testing::Test {
 protected:
  // Parent directories come first because an ofstream does not create them. The stream is a
  // temporary, so the file is closed before Touch returns.
  void Touch(const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(dir_.Join(rel)).parent_path());
    std::ofstream(dir_.Join(rel)) << "x";
  }
  // A parse error is recorded as a failure and an empty list is returned, so the error case is
  // never dereferenced. The fixed label is why every expected finding starts with
  // ".kiv/config.yaml: ".
  std::vector<std::string> MustLint(const std::string& text) {
    auto r = Lint(".kiv/config.yaml", text, dir_.path());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : std::vector<std::string>{};
  }
  kiv::testing::TempDir dir_;
};

TEST_F(LintTest, ContextFiles) {
  Touch(".kiv/context/a.md");
  Touch(".kiv/context/b.md");
  // The subdirectory and the symlink sit beside a.md and b.md but appear in no expected list:
  // neither counts as an unlisted context file.
  std::filesystem::create_directories(dir_.Join(".kiv/context/sub"));
  std::filesystem::create_symlink(dir_.Join(".kiv/context/a.md"), dir_.Join(".kiv/context/link.md"));
  Touch("README.md");
  // The leading "./" does not stop a.md from matching, so only b.md is left unlisted.
  EXPECT_EQ(MustLint("config: 1\nprojects:\n  app:\n    context_files: [./.kiv/context/a.md, README.md]\n"),
            (std::vector<std::string>{
                ".kiv/config.yaml: .kiv/context/b.md: no node lists \".kiv/context/b.md\" in context_files"}));
  EXPECT_EQ(MustLint("config: 1\n"),
            (std::vector<std::string>{
                ".kiv/config.yaml: .kiv/context/a.md: no node lists \".kiv/context/a.md\" in context_files",
                ".kiv/config.yaml: .kiv/context/b.md: no node lists \".kiv/context/b.md\" in context_files"}));
  // "b.md" behind a double slash still counts as listed. The findings come sorted by path, not in
  // list order: "../outside.md", "/etc/x", "docs/missing.md".
  EXPECT_EQ(MustLint("config: 1\nprojects:\n  app:\n    context_files: [.kiv/context/a.md, .kiv/context//b.md, /etc/x, "
                     "docs/missing.md, ../outside.md]\n"),
            (std::vector<std::string>{
                ".kiv/config.yaml: app: context_files \"../outside.md\" is not in the tree",
                ".kiv/config.yaml: app: context_files \"/etc/x\" is absolute; the list is the repository's",
                ".kiv/config.yaml: app: context_files \"docs/missing.md\" is not in the tree"}));
}

TEST_F(LintTest, SpawnsAndPurposes) {
  // The names app/cli, app and zz exist in the file and pass. Findings follow node order, so zz
  // comes last although it is declared first, and a purpose left to a placeholder is not judged.
  EXPECT_EQ(MustLint(R"(config: 1
placeholders:
  p: {description: a purpose}
projects:
  zz:
    purpose: monitor
  app:
    purpose: research
    children:
      web:
        spawns: [app/cli, app, "a b", "x/", zz]
      cli:
        purpose: {placeholder: p}
)"),
            (std::vector<std::string>{
                ".kiv/config.yaml: app/web: spawns \"a b\": project name \"a b\" is not a path: \" \" is not in "
                "[A-Za-z0-9._-] (want segments of [A-Za-z0-9._-] joined by /)",
                ".kiv/config.yaml: app/web: spawns \"x/\": project name \"x/\" is not a path: empty segment (want "
                "segments of [A-Za-z0-9._-] joined by /)",
                ".kiv/config.yaml: zz: purpose \"monitor\" is none of the seeded purposes"}));
  // The name is well formed this time, but no cli node is declared.
  EXPECT_EQ(MustLint("config: 1\nprojects:\n  app:\n    children:\n      web:\n        spawns: [app/cli]\n"),
            (std::vector<std::string>{".kiv/config.yaml: app/web: spawns \"app/cli\" names no node the file carries"}));
}

TEST_F(LintTest, ParseErrorAndMissingRoot) {
  auto r = Lint("f.yaml", "config: 2\n", dir_.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unknown configuration format version 2 (this server writes and reads 1)");
  // A root directory that does not exist is no error: the listed file is simply reported as
  // absent.
  r = Lint("f.yaml", "config: 1\nprojects:\n  a:\n    context_files: [x.md]\n", dir_.Join("nowhere"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<std::string>{"f.yaml: a: context_files \"x.md\" is not in the tree"}));
}

TEST(CleanPath, Lexical) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"./a//b/./c", "a/b/c"}, {"a/../b", "b"}, {"../x", "../x"}, {"/../x", "/x"}, {"", "."}, {"a/..", "."}}) {
    // Leading ".." segments survive in a relative path but vanish after a slash, and a path that
    // cancels out becomes ".".
    EXPECT_EQ(CleanPath(in), want) << in;
  }
}

TEST(DeprecationLineTest, OnlyTheLegacyRootName) {
  const std::string note =
      "note: kiv.config.yaml at the checkout root is deprecated — move it to .kiv/config.yaml (all of kiv-agent's "
      "files now live under .kiv); the root location stops being read in a future release";
  // The last path segment decides, and it must match exactly: a suffix or a trailing slash gives
  // no notice.
  EXPECT_EQ(DeprecationLine("kiv.config.yaml"), note);
  EXPECT_EQ(DeprecationLine("/src/app/kiv.config.yaml"), note);
  EXPECT_EQ(DeprecationLine(".kiv/config.yaml"), "");
  EXPECT_EQ(DeprecationLine("kiv.config.yaml.bak"), "");
  EXPECT_EQ(DeprecationLine("kiv.config.yaml/"), "");
  EXPECT_EQ(DeprecationLine(""), "");
}

}  // namespace
}  // namespace kiv::config
