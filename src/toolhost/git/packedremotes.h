// The remote-tracking refs of packed-refs files, kept between the readings before and after each
// call, so that a large packed-refs is read again only when it changed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kiv::toolhost {

// More remote-tracking refs in packed-refs than this are not kept for comparing: a call that then
// moves one to a commit no fetch brought cannot be put back, and fails the turn all the same.
inline constexpr size_t kMaxPackedRemotes = 200000;

// The remote-tracking refs of one packed-refs file as one reading found them, with what identifies
// that file (git replaces it whole, by a rename).
struct PackedRemotes {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime{}, ctime{};
  std::map<std::string, std::string> refs;  // name -> object id
  bool complete = true;  // false: unreadable, or more than kMaxPackedRemotes (then refs is empty)
};

// The readings of a tool host's packed-refs files, each kept while the file is the same one with
// the same size and times. HostState holds one.
// Thread-safe: its mutex is taken alone (no other lock is taken while it is held, and it is taken
// under none), and never across the read of a file.
class PackedRemotesCache {
 public:
  // The remote-tracking refs of common's packed-refs: the kept reading when the file is unchanged,
  // else a fresh one (kept in its place). No file: none, complete. at, when not -1, is common held
  // open: the file is opened below it, following no link.
  std::shared_ptr<const PackedRemotes> Read(const std::string& common, int at = -1);

 private:
  static constexpr size_t kKept = 64;  // files kept; past it the readings start again
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const PackedRemotes>> kept_;  // guarded by mu_
};

}  // namespace kiv::toolhost
