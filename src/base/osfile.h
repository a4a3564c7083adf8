// The one way this program opens a file it only reads and must not trust: an owned descriptor,
// an open that refuses anything but a regular file before a byte is read (without blocking on a
// FIFO that has no writer, without taking a terminal as the controlling one), and reads that stop
// at a limit. Callers put the failure in their own words from OpenFailure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::osfile {

// An owned file descriptor, closed when it goes out of scope. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Why OpenRegular failed: the system call ("open" or "stat") and its errno, or, with err 0, the
// mode of a file that is not a regular one.
struct OpenFailure {
  std::string_view call;
  int err = 0;
  mode_t mode = 0;

  bool NotRegular() const { return err == 0; }
};

// Opens path read-only and close-on-exec; the descriptor is blocking once the file is known to be
// regular. st, when given, receives the file's status.
std::expected<UniqueFd, OpenFailure> OpenRegular(const std::string& path, struct stat* st = nullptr);

// Opens rel beneath the directory open as dir (an O_PATH descriptor will do), one component at a
// time: no link is followed on the way nor at its end, and a path that is empty, absolute or holds
// a "." or ".." component is refused (EINVAL), so that what it opens lies below dir however the
// names were rearranged since dir was opened. flags as for openat (O_NOFOLLOW and O_CLOEXEC are
// added). An invalid descriptor, errno set, when it cannot.
UniqueFd OpenBeneath(int dir, std::string_view rel, int flags);

// The kind of file a mode names, in words: "a directory", "a FIFO", "a character device", "a block
// device", "a socket", else "not a regular file".
std::string_view KindOf(mode_t mode);

// Appends to out what fd yields from its position until end of file or until limit bytes were
// appended, retrying interruptions; the errno of a failed read otherwise. A caller that must tell
// "larger than max" asks for max + 1.
std::expected<void, int> ReadUpTo(int fd, size_t limit, std::string& out);

// Reads up to n bytes at offset off, retrying short reads and interruptions; returns the number
// read (less than n only at end of file) or -1 with errno set.
ssize_t ReadFullAt(int fd, void* buf, size_t n, int64_t off);

// Why ReplaceWhole failed: the system call ("create", "chmod", "write", "close" or "rename") and
// its errno.
struct WriteFailure {
  std::string_view call;
  int err = 0;
};

// Replaces the file at path with text: written to a new file beside it (a name of its own, no link
// followed, the given mode) and renamed over path, so that a reader finds the old bytes or the new
// ones, never a part. On failure the new file is gone and path is as it was.
std::expected<void, WriteFailure> ReplaceWhole(const std::string& path, std::string_view text, mode_t mode);

}  // namespace kiv::osfile
