// Detection over real checkouts in temp directories with real git: the marker table, remotes,
// the work-tree check and the import hints.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "detect/detect.h"
#include "testing/temp_dir.h"

namespace kiv::detect {
namespace {

// Creates missing parent directories and replaces a file that exists. The stream is a temporary,
// so it is flushed and closed at the end of the statement and the code under test can read the
// text at once.
void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Runs real git and fails with its collected output as the message. An ASSERT in here leaves only
// this helper, so the calling test goes on after a failure.
void Git(const std::string& dir, std::vector<std::string> args) {
  process::Spec spec{.program = "git", .args = std::move(args), .dir = dir};
  std::string out;
  auto r = process::Run(Context::Background(), spec,
                        {.on_output = [&out](process::Stream, std::string_view b) { out.append(b); }});
  // Two separate checks: the first that the process could be run at all, the second that git
  // exited with success.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.Success()) << out;
}

// A missing list and an empty one both become "", so the table can't tell them apart.
std::string Joined(const std::optional<db::StringList>& l) {
  std::string out;
  if (!l) return out;
  for (const auto& s : *l) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(SuggestTest, MarkerTable) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path, text ("/" ending: a directory)
    std::string languages, test, lint, build;
  };
  // The rows pin the precedence: Go before Cargo, and a Makefile replaces only those Go commands
  // whose word it contains, even inside a recipe, while Python ignores it. Words in package.json
  // count anywhere too: a package merely named "build" gets "npm run build". A directory called
  // go.mod is as good a marker as a file.
  const std::vector<Row> rows = {
      {"go alone", {{"go.mod", "module x\n"}}, "Go", "go test ./...", "go vet ./...", "go build ./..."},
      {"go with a makefile whose recipe says test",
       {{"go.mod", "module x\n"}, {"Makefile", "all:\n\tgo test ./... # run the test suite\n"}},
       "Go", "make test", "go vet ./...", "go build ./..."},
      {"go with makefile targets",
       {{"go.mod", ""}, {"Makefile", ".PHONY: lint\nbuild: deps\n\tgo build\n"}},
       "Go", "go test ./...", "make lint", "make build"},
      {"go wins over cargo", {{"go.mod", ""}, {"Cargo.toml", ""}}, "Go", "go test ./...", "go vet ./...",
       "go build ./..."},
      {"go.mod as a directory", {{"go.mod/", ""}}, "Go", "go test ./...", "go vet ./...", "go build ./..."},
      {"rust", {{"Cargo.toml", "[package]\n"}}, "Rust", "cargo test", "cargo clippy --all-targets --all-features",
       "cargo build"},
      {"javascript", {{"package.json", R"({"name":"build","scripts":{"lint":"eslint ."}})"}}, "JavaScript", "",
       "npm run lint", "npm run build"},
      {"javascript with test", {{"package.json", R"({"scripts":{"test":"jest"}})"}}, "JavaScript", "npm test", "",
       ""},
      {"python", {{"pyproject.toml", ""}, {"Makefile", "test:\n"}}, "Python", "pytest", "ruff check .", ""},
      {"make", {{"Makefile", ".PHONY: test lint\nbuild:\n\tcc x.c\n"}}, "Make", "make test", "make lint",
       "make build"},
      {"make without targets", {{"Makefile", "all:\n\tcc x.c\n"}}, "Make", "", "", ""},
      {"nothing", {{"README", "hi"}}, "", "", "", ""},
  };
  for (const auto& row : rows) {
    // A new directory for each row keeps the markers of one row from deciding the next.
    kiv::testing::TempDir tmp;
    for (const auto& [path, text] : row.files) {
      if (path.ends_with("/")) {
        std::filesystem::create_directories(tmp.Join(path));
      } else {
        Write(tmp.Join(path), text);
      }
    }
    db::Project p = Suggest(Context::Background(), tmp.path());
    EXPECT_EQ(p.Base, tmp.path()) << row.name;
    EXPECT_EQ(p.Purpose, "freehand") << row.name;
    // No repository is set up here, and that leaves the field unset instead of holding an empty
    // list.
    EXPECT_FALSE(p.GitRemotes.has_value()) << row.name;
    EXPECT_EQ(Joined(p.Languages), row.languages) << row.name;
    EXPECT_EQ(p.TestCmd, row.test) << row.name;
    EXPECT_EQ(p.LintCmd, row.lint) << row.name;
    EXPECT_EQ(p.BuildCmd, row.build) << row.name;
  }
}

TEST(SuggestTest, MakefileTargetWords) {
  kiv::testing::TempDir tmp;
  EXPECT_FALSE(mkTarget(tmp.path(), "test"));  // no Makefile
  // "testing" and "tests" are there to show that a longer word doesn't match "test".
  Write(tmp.Join("Makefile"), "  .PHONY:test\ncheck: testing\n\t./run tests\n");
  EXPECT_TRUE(mkTarget(tmp.path(), "test"));   // ".PHONY:" then the word
  EXPECT_FALSE(mkTarget(tmp.path(), "lint"));
  EXPECT_FALSE(mkTarget(tmp.path(), "tests:"));
  Write(tmp.Join("Makefile"), ".PHONY\nlint:all\n");
  EXPECT_FALSE(mkTarget(tmp.path(), "lint"));  // "lint:all" is one word
}

TEST(GitTest, RemotesOnceEachAndTheWorkTreeCheck) {
  kiv::testing::TempDir tmp;
  const Context ctx = Context::Background();
  EXPECT_FALSE(IsGitWorkTree(ctx, tmp.path()));
  EXPECT_TRUE(gitRemotes(ctx, tmp.path()).empty());
  // A directory that doesn't exist answers false, just like one outside a repository.
  EXPECT_FALSE(IsGitWorkTree(ctx, tmp.Join("missing")));

  Git(tmp.path(), {"init", "-q"});
  EXPECT_TRUE(IsGitWorkTree(ctx, tmp.path()));
  std::filesystem::create_directories(tmp.Join("sub"));
  EXPECT_TRUE(IsGitWorkTree(ctx, tmp.Join("sub")));
  Git(tmp.path(), {"remote", "add", "origin", "https://forge.example/me/app.git"});
  Git(tmp.path(), {"remote", "add", "backup", "git@backup.example:me/app.git"});
  // Gives origin an explicit push URL equal to its fetch URL, so the same address is configured
  // twice and must still be reported once.
  Git(tmp.path(), {"remote", "set-url", "--add", "--push", "origin", "https://forge.example/me/app.git"});
  // The comparison is order-sensitive: backup comes first although origin was added before it.
  EXPECT_EQ(gitRemotes(ctx, tmp.path()),
            (std::vector<std::string>{"git@backup.example:me/app.git", "https://forge.example/me/app.git"}));
  db::Project p = Suggest(ctx, tmp.path());
  ASSERT_TRUE(p.GitRemotes.has_value());
  EXPECT_EQ(p.GitRemotes->size(), 2u);

  // A bare repository has no work tree.
  kiv::testing::TempDir bare;
  Git(bare.path(), {"init", "-q", "--bare"});
  EXPECT_FALSE(IsGitWorkTree(ctx, bare.path()));
}

TEST(ImportHintTest, ConfigurationFilesOfTheCheckout) {
  kiv::testing::TempDir tmp;
  EXPECT_EQ(ImportHint(tmp.path()), "");
  std::filesystem::create_directories(tmp.Join(".kiv/config.yaml/"));  // a directory is no file
  EXPECT_EQ(ImportHint(tmp.path()), "");
  // The directory has to go, or the later Write to this path could not open a file there. Its
  // parent .kiv stays.
  std::filesystem::remove(tmp.Join(".kiv/config.yaml"));

  const std::string legacy = tmp.Join("kiv.config.yaml");
  Write(legacy, "version: 1\n");
  // The hint starts with a line break, so it can be appended to other output. The old location
  // gets the import line plus the deprecation note.
  EXPECT_EQ(ImportHint(tmp.path()),
            "\nthis checkout carries " + legacy + " — `kiv-agent config import " + legacy +
                "` imports it (a plan, nothing written until --apply; detection never imports)\n"
                "note: kiv.config.yaml at the checkout root is deprecated — move it to .kiv/config.yaml (all of "
                "kiv-agent's files now live under .kiv); the root location stops being read in a future release");

  const std::string current = tmp.Join(".kiv/config.yaml");
  Write(current, "version: 1\n");
  // The old file is still in place, yet only the new one is named and the note is gone:
  // .kiv/config.yaml takes precedence.
  EXPECT_EQ(ImportHint(tmp.path()), "\nthis checkout carries " + current + " — `kiv-agent config import " + current +
                                        "` imports it (a plan, nothing written until --apply; detection never "
                                        "imports)");
}

TEST(ConfiguredLineTest, NamesPurposeAndHost) {
  db::Project p;
  p.Name = "app";
  p.Purpose = "freehand";
  p.Host = "caller";
  EXPECT_EQ(ConfiguredLine(p), "project \"app\" configured (purpose freehand, host caller)");
  // An empty purpose is printed as "(none)", which gives the doubled parentheses below.
  p.Purpose.clear();
  EXPECT_EQ(ConfiguredLine(p), "project \"app\" configured (purpose (none), host caller)");
}

}  // namespace
}  // namespace kiv::detect
