// Small POSIX file helpers of the job runner: an owned descriptor, errno errors that callers can
// recognise, and the read-only open that every reader of a job's files goes through.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kiv::jobs {

// The errno of a failed system call, carried as the payload of the Error that reports it, so a
// caller can tell "no such file" from other failures without reading the text.
struct OsErrno {
  int code;
};

// "<op> <path>: <strerror>", with the errno as payload: "open /x/meta.json: No such file or
// directory".
Error OsError(std::string_view op, std::string_view path, int code);
// True when err (or a cause) reports a missing file.
bool IsNotExist(const Error& err);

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

// Opens path read-only and close-on-exec for one read. Anything but a regular file (a FIFO, a
// device, a directory) is refused at once: the open does not block on a FIFO without a writer,
// and nothing is read from it.
Result<UniqueFd> OpenRegularReadOnly(const std::string& path);

// Reads up to n bytes at offset off, retrying short reads and interruptions; returns the number
// read (less than n only at end of file) or -1 with errno set.
ssize_t ReadFullAt(int fd, void* buf, size_t n, int64_t off);

// Reads a whole file through OpenRegularReadOnly, at most max_bytes + 1 bytes (so a caller can
// tell that the file is larger than it accepts).
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// Reads a file under /proc (whose size stat does not report) from the start, at most max_bytes.
Result<std::string> ReadProcFile(const std::string& path, size_t max_bytes);

}  // namespace kiv::jobs
