// The loose refs as the ref guard reads them, watched between readings: after any sequence of
// changes to the files below a refs directory, made however a shell could make them, a reading
// agrees with a plain listing of those files, and a reading after a change of one file opens that
// file rather than walking the tree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"
#include "toolhost/git/looserefs.h"

namespace kiv::toolhost {
namespace {

namespace fs = std::filesystem;
using kiv::testing::ReadFileText;
using kiv::testing::WriteFileText;

// What the files below refs hold as refs, listed without the reader under test.
std::map<std::string, std::string> Listing(const std::string& refs) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(refs, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = "refs/" + fs::relative(it->path(), refs).string();
    // A link where a ref would be is named as what it is (never followed), not as a ref, among
    // the refs no level keeps too; a ".lock" one as a lock.
    if (it->is_symlink()) {
      const std::string link = "refs/" + it->path().lexically_relative(refs).string();
      if (!link.ends_with(".lock")) out[link] = std::string(kNotARefMark) + "link";
      continue;
    }
    if (it->is_directory()) continue;
    // Of the refs no level keeps, only what is no file is named.
    if (UnkeptRefName(name)) continue;
    if (!it->is_regular_file() || name.ends_with(".lock")) continue;
    std::string v = ReadFileText(it->path().string());
    if (v.size() > 4096) continue;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    if (!v.empty()) out[name] = v;
  }
  return out;
}

std::string Diff(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
  std::string out;
  for (const auto& [k, v] : want) {
    auto g = got.find(k);
    if (g == got.end()) {
      out += "missing " + k + "\n";
    } else if (g->second != v) {
      out += "stale " + k + ": " + g->second + " for " + v + "\n";
    }
  }
  for (const auto& [k, v] : got) {
    if (!want.count(k)) out += "extra " + k + "\n";
  }
  return out;
}

// Writes text into the file at path in place, keeping its inode.
void WriteInPlace(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

class LooseRefWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    refs_ = tmp_.Join("git/refs");
    outside_ = tmp_.Join("outside");
    fs::create_directories(refs_ + "/heads");
    fs::create_directories(refs_ + "/tags");
    fs::create_directories(outside_);
    reader_.SetWatching(true);
  }
  void TearDown() override { reader_.SetWatching(true); }

  std::string Value() {
    static const char* hex = "0123456789abcdef";
    std::string v;
    for (int i = 0; i < 40; ++i) v += hex[rng_() % 16];
    return rng_() % 8 == 0 ? "ref: refs/heads/x" : v;
  }
  // A file below refs, at most three directories deep.
  std::string SomeFiles(std::vector<std::string>* dirs = nullptr) {
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(refs_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink()) continue;
      if (it->is_regular_file()) files.push_back(it->path().string());
      if (dirs != nullptr && it->is_directory()) dirs->push_back(it->path().string());
    }
    return files.empty() ? "" : files[rng_() % files.size()];
  }
  std::string NewPath() {
    static const std::vector<std::string> tops = {"heads", "tags", "heads/a", "heads/a/b", "heads/c", "remotes/o",
                                                  "heads/d/e/f"};
    return refs_ + "/" + tops[rng_() % tops.size()] + "/r" + std::to_string(rng_() % 30);
  }

  kiv::testing::TempDir tmp_;
  LooseRefReader reader_;
  std::string refs_, outside_;
  std::mt19937 rng_{20261218};
};

// Every way a shell could change the files, at random, each reading checked against a listing.
TEST_F(LooseRefWatchTest, EveryReadingAgreesWithTheFilesWhateverChangedThem) {
  for (int i = 0; i < 40; ++i) WriteFileText(NewPath(), Value() + "\n");
  const bool watched = RefChangesReported(refs_);
  const LooseRefCounts start = reader_.Counts();
  int links = 0, readings = 0;
  for (int step = 0; step < 600; ++step) {
    const int op = static_cast<int>(rng_() % 100);
    std::vector<std::string> dirs;
    const std::string some = SomeFiles(&dirs);
    std::error_code ec;
    SCOPED_TRACE(step);
    if (op < 25 && !some.empty()) {
      WriteInPlace(some, Value() + "\n");  // same inode, as `printf > file` does
    } else if (op < 40) {
      const std::string to = some.empty() || op % 2 ? NewPath() : some;  // git's lock-and-rename
      fs::create_directories(fs::path(to).parent_path());
      WriteFileText(to + ".lock", Value() + "\n");
      fs::rename(to + ".lock", to);
    } else if (op < 50) {
      WriteFileText(NewPath(), Value() + "\n");
    } else if (op < 58 && !some.empty()) {
      fs::remove(some);
    } else if (op < 68 && !some.empty()) {
      // Another name outside refs, written through later.
      const std::string link = outside_ + "/l" + std::to_string(links++);
      ASSERT_EQ(::link(some.c_str(), link.c_str()), 0);
    } else if (op < 78 && links > 0) {
      const std::string link = outside_ + "/l" + std::to_string(rng_() % links);
      if (fs::exists(link)) WriteInPlace(link, Value() + "\n");
    } else if (op < 82 && dirs.size() > 2) {
      const std::string dir = dirs[rng_() % dirs.size()];
      if (dir != refs_ + "/heads" && dir != refs_ + "/tags") {
        if (op % 2) {
          fs::rename(dir, refs_ + "/heads/moved" + std::to_string(step), ec);
        } else {
          fs::remove_all(dir, ec);
        }
      }
    } else if (op < 85) {
      // A symbolic link is named as one, never followed; a file that is too large is no ref.
      const std::string to = NewPath();
      fs::create_directories(fs::path(to).parent_path());
      fs::remove(to, ec);
      if (op % 2) {
        fs::create_symlink(outside_ + "/target", to, ec);
        WriteFileText(outside_ + "/target", Value() + "\n");
      } else {
        WriteFileText(to, std::string(5000, 'a'));
      }
    } else if (op < 88 && !some.empty()) {
      WriteInPlace(some, "");
    } else if (op < 90) {
      // The whole refs directory replaced by a changed copy.
      fs::copy(refs_, refs_ + ".new", fs::copy_options::recursive, ec);
      WriteFileText(refs_ + ".new/heads/swapped", Value() + "\n");
      fs::rename(refs_, refs_ + ".old");
      fs::rename(refs_ + ".new", refs_);
      fs::remove_all(refs_ + ".old");
    } else if (op < 93) {
      WriteFileText(refs_ + "/remotes/o/HEAD", Value() + "\n");
    }
    if (rng_() % 3 == 0) continue;  // several changes between two readings
    ++readings;
    const std::string diff = Diff(reader_.Read(refs_), Listing(refs_));
    ASSERT_EQ(diff, "");
  }
  ASSERT_EQ(Diff(reader_.Read(refs_), Listing(refs_)), "");
  if (watched) {
    // Most readings followed the events rather than walking.
    const LooseRefCounts end = reader_.Counts();
    EXPECT_GT(end.rereads - start.rereads, 100u);
    EXPECT_LT(end.walks - start.walks, static_cast<uint64_t>(readings) / 2);
  }
}

TEST_F(LooseRefWatchTest, AReadingAfterOneChangeOpensThatFileAlone) {
  if (!RefChangesReported(refs_)) GTEST_SKIP() << "this file system reports no changes: every reading walks";
  for (int i = 0; i < 500; ++i) WriteFileText(refs_ + "/heads/b/" + std::to_string(i), Value() + "\n");
  reader_.Read(refs_);
  const LooseRefCounts before = reader_.Counts();
  EXPECT_EQ(reader_.Read(refs_).size(), 500u);
  WriteInPlace(refs_ + "/heads/b/7", "ref: refs/heads/elsewhere\n");
  EXPECT_EQ(reader_.Read(refs_).at("refs/heads/b/7"), "ref: refs/heads/elsewhere");
  const LooseRefCounts after = reader_.Counts();
  EXPECT_EQ(after.walks, before.walks);
  EXPECT_EQ(after.rereads - before.rereads, 1u);

  // Without watching, each reading walks.
  reader_.SetWatching(false);
  WriteInPlace(refs_ + "/heads/b/8", "ref: refs/heads/other\n");
  EXPECT_EQ(reader_.Read(refs_).at("refs/heads/b/8"), "ref: refs/heads/other");
  EXPECT_EQ(reader_.Counts().walks, after.walks + 1);
}

// Readers on several threads while the files change under them: each one's last reading, taken
// after the changes ended, agrees with the files.
TEST_F(LooseRefWatchTest, ReadersOnManyThreadsEndInAgreement) {
  for (int i = 0; i < 50; ++i) WriteFileText(NewPath(), Value() + "\n");
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::vector<std::string> diffs(4);
  for (size_t t = 0; t < diffs.size(); ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) reader_.Read(refs_);
      diffs[t] = Diff(reader_.Read(refs_), Listing(refs_));
    });
  }
  for (int step = 0; step < 300; ++step) {
    const std::string some = SomeFiles();
    if (step % 3 == 0 && !some.empty()) {
      WriteInPlace(some, Value() + "\n");
    } else {
      const std::string to = NewPath();
      fs::create_directories(fs::path(to).parent_path());
      WriteFileText(to + ".lock", Value() + "\n");
      fs::rename(to + ".lock", to);
    }
  }
  done = true;
  for (auto& r : readers) r.join();
  for (const auto& d : diffs) EXPECT_EQ(d, "");
}

}  // namespace
}  // namespace kiv::toolhost
