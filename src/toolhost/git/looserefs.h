// The loose refs of a repository, read straight from the files below its refs directory.
//
// The ref guard reads them before and after every guarded call. A walk has to stat every file
// each time (a ref written in place keeps its inode and its directory's stamp), which on a
// repository of thousands of refs costs far more than the call. So where the file system reports
// changes, the host keeps an inotify watch on every ref directory and every ref file's inode (a
// write through another name of the file is seen too) and a reading opens only the files named by
// an event since the last one. Whatever cannot be followed that way (an overflowed queue, a
// directory made, moved or removed, the refs directory replaced) makes the next reading a full
// walk that sets the watches anew; where no watch can be set, every reading walks.
//
// Thread-safety: a reader is safe from any thread. Lock order: the table of watched repositories,
// then one repository's watch, then the cache of values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::toolhost {

// A loose ref file's value: its bytes trimmed, "" when they are more than a ref file holds.
std::string LooseRefValue(std::string_view bytes);

// What a reading records for an entry below refs that git would open as a ref but that is no
// regular file (a link, a FIFO, a socket, a device): "!" and its kind. Never a ref's value, and
// never opened: a FIFO opened to read would wait for a writer.
inline constexpr std::string_view kNotARefMark = "!";
bool NotARef(std::string_view value);
// "a link", "a FIFO", ... for such a value.
std::string NotARefKind(std::string_view value);

// Refs no level keeps: each worktree's own, and the remote-tracking ones.
bool UnkeptRefName(std::string_view name);

// What the readings have done since the reader was made, for tests and benchmarks.
struct LooseRefCounts {
  uint64_t walks = 0;    // full walks of a refs directory
  uint64_t rereads = 0;  // single files read again after an event named them
};

// Whether changes to files below dir are reported by the kernel to whoever watches (a local file
// system); where not, every reading walks.
bool RefChangesReported(const std::string& dir);

// The readings of one tool host (its HostState holds one): the watches it keeps on the
// repositories it reads, and the values of the ref files it read without one.
class LooseRefReader {
 public:
  LooseRefReader();
  ~LooseRefReader();
  LooseRefReader(const LooseRefReader&) = delete;
  LooseRefReader& operator=(const LooseRefReader&) = delete;

  // The loose refs below refs_dir (a repository's "<common dir>/refs"), by name
  // ("refs/heads/main") to what the file holds; of the refs no level keeps only the entries that
  // are no file (marked); empty when refs_dir cannot be read.
  // With parent (a descriptor of the git directory the host holds), the directory is the one rel
  // names beneath it (osfile::OpenBeneath), and every file is read below that very directory
  // whatever its path leads to now; refs_dir then only names it.
  std::map<std::string, std::string> Read(const std::string& refs_dir, int parent = -1, std::string_view rel = {});
  // The same, shared with the host's watch: a reading of refs that did not change since the last
  // one copies nothing, and hands out the very map it handed out then.
  std::shared_ptr<const std::map<std::string, std::string>> ReadShared(const std::string& refs_dir, int parent = -1,
                                                                       std::string_view rel = {});
  LooseRefCounts Counts() const;
  // Off: every reading walks, as on a file system that reports no changes; on is the default.
  void SetWatching(bool on);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace kiv::toolhost
