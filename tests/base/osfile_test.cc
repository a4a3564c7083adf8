#include "base/osfile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"

namespace kiv::osfile {
namespace {

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(OsFileTest, OpensOnlyRegularFilesAndNeverBlocksOnAFifo) {
  testing::TempDir dir;
  WriteFile(dir.Join("plain"), "hello");
  struct stat st {};
  auto f = OpenRegular(dir.Join("plain"), &st);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(st.st_size, 5);
  // The descriptor is blocking again once the file is known to be regular.
  EXPECT_EQ(::fcntl(f->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(f->get(), F_GETFD) & FD_CLOEXEC, 0);

  // A FIFO without a writer would hold a blocking open forever: it is refused at once.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  auto fifo = OpenRegular(dir.Join("fifo"));
  ASSERT_FALSE(fifo.has_value());
  EXPECT_TRUE(fifo.error().NotRegular());
  EXPECT_TRUE(S_ISFIFO(fifo.error().mode));

  auto d = OpenRegular(dir.path());
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().NotRegular());
  EXPECT_EQ(KindOf(d.error().mode), "a directory");

  auto missing = OpenRegular(dir.Join("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().NotRegular());
  EXPECT_EQ(missing.error().call, "open");
  EXPECT_EQ(missing.error().err, ENOENT);
}

// A path opened beneath a held directory stays beneath that very directory: its path renamed and
// another put in its place changes nothing, and a link on the way or at the end, an absolute path
// or a ".." component is refused.
TEST(OsFileTest, OpenBeneathStaysBelowTheHeldDirectory) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("held/a/b"));
  WriteFile(dir.Join("held/a/b/f"), "mine");
  UniqueFd held(::open(dir.Join("held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held);
  std::filesystem::rename(dir.Join("held"), dir.Join("moved"));
  std::filesystem::create_directories(dir.Join("held/a/b"));
  WriteFile(dir.Join("held/a/b/f"), "theirs");
  auto read = [&](std::string_view rel) {
    UniqueFd fd = OpenBeneath(held.get(), rel, O_RDONLY);
    std::string out;
    if (fd) (void)ReadUpTo(fd.get(), 64, out);
    return fd ? out : std::string("(refused)");
  };
  EXPECT_EQ(read("a/b/f"), "mine");
  std::filesystem::create_directory_symlink(dir.Join("held/a"), dir.Join("moved/l"));
  std::filesystem::create_symlink(dir.Join("held/a/b/f"), dir.Join("moved/a/b/g"));
  for (std::string_view rel : {"l/b/f", "a/b/g", "/etc/hostname", "a/../a/b/f", "a/./b/f", "", "a/b/"}) {
    EXPECT_EQ(read(rel), "(refused)") << rel;
  }
}

TEST(OsFileTest, KindOfNamesEveryFileType) {
  const std::pair<mode_t, std::string_view> cases[] = {
      {S_IFDIR, "a directory"},      {S_IFIFO, "a FIFO"},   {S_IFCHR, "a character device"},
      {S_IFBLK, "a block device"},   {S_IFSOCK, "a socket"}, {S_IFLNK, "not a regular file"},
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(KindOf(mode), want) << mode;
}

TEST(OsFileTest, ReadUpToStopsAtTheLimitAndAppends) {
  testing::TempDir dir;
  std::string big(300 * 1024 + 7, 'x');
  big[0] = 'a';
  big.back() = 'z';
  WriteFile(dir.Join("big"), big);
  auto f = OpenRegular(dir.Join("big"));
  ASSERT_TRUE(f.has_value());
  std::string out = "head:";
  ASSERT_TRUE(ReadUpTo(f->get(), 100, out).has_value());
  EXPECT_EQ(out, "head:a" + std::string(99, 'x'));
  // The rest, asked with room to spare, ends at end of file with exactly what is left.
  std::string rest;
  ASSERT_TRUE(ReadUpTo(f->get(), big.size(), rest).has_value());
  EXPECT_EQ(rest, big.substr(100));

  // A read that fails reports its errno and keeps what was there.
  std::string kept = "kept";
  auto bad = ReadUpTo(-1, 10, kept);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), EBADF);
  EXPECT_EQ(kept, "kept");
}

TEST(OsFileTest, ReadFullAtReadsAtAnOffsetAndStopsAtEndOfFile) {
  testing::TempDir dir;
  WriteFile(dir.Join("f"), "0123456789");
  auto f = OpenRegular(dir.Join("f"));
  ASSERT_TRUE(f.has_value());
  char buf[8];
  EXPECT_EQ(ReadFullAt(f->get(), buf, 4, 3), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(ReadFullAt(f->get(), buf, 8, 7), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
}

// A replaced file holds the new bytes whole with the given mode, a link at its name is replaced
// rather than followed, and a failed replacement leaves the old file and no temporary one.
TEST(OsFileTest, ReplaceWholeSwapsTheFileOrLeavesItAsItWas) {
  kiv::testing::TempDir tmp;
  const std::string path = tmp.Join("f");
  WriteFile(path, "old");
  ASSERT_TRUE(ReplaceWhole(path, "new bytes", 0600).has_value());
  std::string got;
  auto fd = OpenRegular(path);
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE(ReadUpTo(fd->get(), 100, got).has_value());
  EXPECT_EQ(got, "new bytes");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string target = tmp.Join("target");
  WriteFile(target, "kept");
  ASSERT_EQ(::symlink(target.c_str(), tmp.Join("link").c_str()), 0);
  ASSERT_TRUE(ReplaceWhole(tmp.Join("link"), "x", 0644).has_value());
  ASSERT_EQ(::lstat(tmp.Join("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  std::ifstream t(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(t), {}), "kept");

  // A directory in the way: the rename fails and nothing is left beside it.
  ASSERT_EQ(::mkdir(tmp.Join("d").c_str(), 0755), 0);
  auto failed = ReplaceWhole(tmp.Join("d"), "x", 0644);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().call, "rename");
  EXPECT_EQ(failed.error().err, EISDIR);
  auto missing = ReplaceWhole(tmp.Join("no/such"), "x", 0644);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().call, "create");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 4u);  // f, target, link, d
}

}  // namespace
}  // namespace kiv::osfile
