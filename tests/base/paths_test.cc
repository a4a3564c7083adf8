/*
 * Pins down four path helpers. Joining and containment are checked from tables of strings, while
 * link resolution and small-file reading run against real entries in a temporary directory.
 * RealPath reports failure as an empty string with errno set, ReadSmallFile as nullopt.
 */
#include "base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace kiv {
namespace {

TEST(PathsTest, JoinsWithOneSlash) {
  struct Case {
    std::string dir, name, want;
  };
  // An empty dir adds no slash, an empty name leaves a trailing one, and .. is kept as written.
  const Case cases[] = {
      {"/a", "b", "/a/b"},       {"/a/", "b", "/a/b"},   {"/", "b", "/b"},
      {"", "b", "b"},            {"a", "b/c", "a/b/c"},  {"/a", "", "/a/"},
      {"/a/", "", "/a/"},        {"", "", ""},           {"/a", "../b", "/a/../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST(PathsTest, WithinComparesWholeElements) {
  struct Case {
    std::string path, dir;
    bool want;
  };
  const Case cases[] = {
      {"/a/b", "/a", true},  {"/a", "/a", true},   {"/ab", "/a", false}, {"/a", "/a/b", false},
      {"/", "/", true},      {"/x/y", "/", true},  {"x", "/", false},    {"", "/", false},
      {"a/b", "a", true},    {"a", "a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathWithin(c.path, c.dir), c.want) << c.path << " in " << c.dir;
}

TEST(PathsTest, RealPathFollowsLinksAndSaysWhyItCannot) {
  testing::TempDir tmp;
  // The temporary directory may itself lie behind a link, so expected paths are built on its
  // resolved form.
  const std::string root = RealPath(tmp.path());
  ASSERT_FALSE(root.empty());
  ASSERT_EQ(::mkdir((root + "/d").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("d", (root + "/l").c_str()), 0);
  // l leads to d, .. goes back up to root, and l leads to d again.
  EXPECT_EQ(RealPath(root + "/l/../l/."), root + "/d");
  ASSERT_EQ(::symlink("missing", (root + "/dangling").c_str()), 0);
  // Cleared so that ENOENT can only come from the call below.
  errno = 0;
  EXPECT_EQ(RealPath(root + "/dangling"), "");
  EXPECT_EQ(errno, ENOENT);
}

TEST(PathsTest, ReadsOnlyASmallRegularFile) {
  testing::TempDir tmp;
  const std::string dir = tmp.path();
  std::ofstream(dir + "/f", std::ios::binary) << "ref: refs/heads/main\n";
  ASSERT_EQ(::symlink("f", (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

  EXPECT_EQ(ReadSmallFile(dir + "/f", 64), "ref: refs/heads/main\n");
  // The content is exactly 21 bytes, so the limit is inclusive; at 20 the read is refused, not cut
  // short.
  EXPECT_EQ(ReadSmallFile(dir + "/f", 21), "ref: refs/heads/main\n");
  EXPECT_EQ(ReadSmallFile(dir + "/f", 20), std::nullopt);  // one byte more than it may hold
  EXPECT_EQ(ReadSmallFile(dir + "/link", 64), "ref: refs/heads/main\n");
  EXPECT_EQ(ReadSmallFile(dir + "/link", 64, LastLink::kRefuse), std::nullopt);
  EXPECT_EQ(ReadSmallFile(dir + "/fifo", 64), std::nullopt);  // never waits for a writer
  EXPECT_EQ(ReadSmallFile(dir, 64), std::nullopt);
  EXPECT_EQ(ReadSmallFile(dir + "/missing", 64), std::nullopt);
}

}  // namespace
}  // namespace kiv
