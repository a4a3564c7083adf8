/*
 * Wraps the POSIX calls for opening, reading and replacing files, resuming interrupted and short
 * transfers and handing failures back as values or through errno. Descriptors opened here sit in a
 * UniqueFd, so an early return closes them. The two read loops take a plain descriptor and leave
 * it open for its owner.
 */
#include "base/osfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace kiv::osfile {

UniqueFd OpenBeneath(int dir, std::string_view rel, int flags) {
  if (rel.empty() || rel.front() == '/') {
    errno = EINVAL;
    return UniqueFd();
  }
  // For "a/b/c", held becomes a, then b, and c is opened from b. dir itself never enters held, so
  // it stays open for the caller.
  UniqueFd held;  // the directory reached so far, when below dir
  int at = dir;
  for (;;) {
    const size_t slash = rel.find('/');
    const std::string name(rel.substr(0, slash));
    // A doubled or trailing slash gives an empty name, so "a/" opens a and then fails here.
    if (name.empty() || name == "." || name == "..") {
      errno = EINVAL;
      return UniqueFd();
    }
    if (slash == std::string_view::npos) return UniqueFd(::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return UniqueFd();
    held = std::move(next);
    at = held.get();
    rel.remove_prefix(slash + 1);
  }
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<UniqueFd, OpenFailure> OpenRegular(const std::string& path, struct stat* st_out) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer before the type check.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(OpenFailure{"open", errno});
  UniqueFd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(OpenFailure{"stat", errno});
  // err 0 is what NotRegular() tests for, so the mode travels in its place.
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{"open", 0, st.st_mode});
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (st_out) *st_out = st;
  return f;
}

std::string_view KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

std::expected<void, int> ReadUpTo(int fd, size_t limit, std::string& out) {
  // Read straight into out: a caller that reuses one string between files reuses its memory.
  const size_t start = out.size();
  size_t got = 0;
  while (got < limit) {
    // Grows only when full, by 64 KiB or by what was already read, if larger: 64, 128, then 256
    // KiB in total, never past limit.
    if (out.size() == start + got) {
      size_t grow = std::min(limit - got, std::max(got, size_t{64} << 10));
      out.resize(start + got + grow);
    }
    ssize_t r = ::read(fd, out.data() + start + got, out.size() - start - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      out.resize(start + got);
      return std::unexpected(errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  // Cuts off the part of the last growth that no read filled.
  out.resize(start + got);
  return {};
}

ssize_t ReadFullAt(int fd, void* buf, size_t n, int64_t off) {
  size_t done = 0;
  char* p = static_cast<char*>(buf);
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(off + static_cast<int64_t>(done)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

std::expected<void, WriteFailure> ReplaceWhole(const std::string& path, std::string_view text, mode_t mode) {
  std::string tmp = path + ".XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(WriteFailure{"create", errno});
  // err arrives as an argument, so errno is read before unlink can change it.
  auto failed = [&](std::string_view call, int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(WriteFailure{call, err});
  };
  if (::fchmod(fd.get(), mode) != 0) return failed("chmod", errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno and would repeat forever, so it counts as EIO.
    if (n <= 0) return failed("write", n < 0 ? errno : EIO);
    text.remove_prefix(static_cast<size_t>(n));
  }
  // Release gives up ownership first, so the destructor cannot close the number again after it may
  // have been reused.
  if (::close(fd.Release()) != 0 && errno != EINTR) return failed("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename", errno);
  return {};
}

}  // namespace kiv::osfile
