/*
 * Checks the path rules of the workspace layout as plain strings: which relative paths lie in a
 * runtime directory, and what CleanPath reduces a path to.
 */
#include "kivlayout/layout.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kiv::kivlayout {
namespace {

TEST(WorkspaceLayoutTest, IsRuntimeDir) {
  for (const char* yes : {".kiv/wt", ".kiv/clone/s3/src", "./.kiv/wt", ".kiv/wt/", ".kiv//clone"}) {
    EXPECT_TRUE(IsRuntimeDir(yes)) << yes;
  }
  for (const char* no : {".kiv", ".kiv/context", "src/.kiv/wt", "/abs/.kiv/wt", "", "src/../.kiv/other", ".kivwt"}) {
    EXPECT_FALSE(IsRuntimeDir(no)) << no;
  }
  // The .. cancels src before the match and leaves .kiv/wt, whereas src/.kiv/wt keeps its parent
  // and fails.
  EXPECT_TRUE(IsRuntimeDir("src/../.kiv/wt"));
  EXPECT_EQ(RuntimeDirs(), (std::vector<std::string>{"wt", "clone"}));
}

TEST(WorkspaceLayoutTest, CleanPath) {
  // Leading .. steps survive in a relative path but vanish at the root.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},         {"/", "/"},
      {"a//b/", "a/b"},  {"./a/./b", "a/b"},
      {"/../a", "/a"},   {"../../a", "../../a"},
      {"a/../..", ".."}, {"/src/app/.kiv/wt/s12", "/src/app/.kiv/wt/s12"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace kiv::kivlayout
