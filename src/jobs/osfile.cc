/*
 * Turns failed system calls into errors that carry their errno, and reads and replaces small files
 * on top of those errors. Replacement goes through one fixed temporary name, path plus ".tmp",
 * which ReserveAtomicWrite and WriteFileAtomic share: a reservation must come first and is used up
 * by the rename. Because the name is fixed, two writers of the same path would share one
 * temporary.
 */
#include "jobs/osfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include <fmt/core.h>

namespace kiv::jobs {

Error OsError(std::string_view op, std::string_view path, int code) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(code))).WithPayload(OsErrno{code});
}

bool IsNotExist(const Error& err) {
  const OsErrno* e = As<OsErrno>(err);
  return e != nullptr && e->code == ENOENT;
}

Result<UniqueFd> OpenRegularReadOnly(const std::string& path) {
  auto f = osfile::OpenRegular(path);
  if (!f) {
    if (f.error().NotRegular()) return Fail(Errorf("open {}: not a regular file", path));
    return Fail(OsError(f.error().call, path, f.error().err));
  }
  return std::move(*f);
}

namespace {

// Reads from fd's current position until end of file or limit bytes.
Result<std::string> ReadAll(int fd, std::string_view path, size_t limit) {
  std::string out;
  if (auto st = osfile::ReadUpTo(fd, limit, out); !st) return Fail(OsError("read", path, st.error()));
  return out;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  auto f = OpenRegularReadOnly(path);
  if (!f) return Fail(f.error());
  return ReadAll(f->get(), path, max_bytes + 1);
}

kiv::Status WriteFileAtomic(const std::string& path, std::string_view text, const AtomicWrite& how) {
  const std::string tmp = path + ".tmp";
  // The code arrives by value, so errno is captured before unlink can change it.
  auto failed = [&](std::string_view op, int code) {
    ::unlink(tmp.c_str());
    return Fail(OsError(op, tmp, code));
  };
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  // Truncating would give back the blocks that the reservation holds.
  if (!how.reserved) flags |= O_TRUNC;
  int fd = ::open(tmp.c_str(), flags, 0600);
  if (fd < 0) return Fail(OsError("open", tmp, errno));
  UniqueFd f(fd);
  // The mode passed to open counts only on creation and is cut by the umask; a leftover temporary
  // would keep its old mode.
  if (::fchmod(fd, 0600) != 0) return failed("chmod", errno);
  std::string padded;
  if (how.reserved) {
    struct stat st;
    // With 64 bytes reserved and 10 of text, 54 line feeds follow. Longer text is written whole
    // but may need new room. The view then points into padded, which must outlive the write loop.
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(text.size())) {
      padded.assign(text);
      padded.resize(static_cast<size_t>(st.st_size), '\n');
      text = padded;
    }
  }
  // Positioned writes: in a reserved file they land on the blocks it holds.
  for (size_t at = 0; at < text.size();) {
    ssize_t n = ::pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write", errno);
    // Without progress the loop would never end.
    if (n == 0) return failed("write", EIO);
    at += static_cast<size_t>(n);
  }
  // Set after the last write, which would otherwise move the time again.
  if (how.mtime) {
    const timespec times[2] = {{0, UTIME_OMIT}, *how.mtime};
    (void)::futimens(fd, times);
  }
  if (how.sync && ::fsync(fd) != 0) return failed("sync", errno);
  // Release keeps the UniqueFd from closing the same number twice.
  if (::close(f.Release()) != 0 && errno != EINTR) return failed("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename", errno);
  return Ok();
}

kiv::Status ReserveAtomicWrite(const std::string& path, size_t n) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(OsError("open", tmp, errno));
  UniqueFd f(fd);
  // Real bytes are written because merely setting a length can leave a hole with no blocks behind
  // it.
  const std::string fill(n, '\n');
  for (size_t at = 0; at < fill.size();) {
    ssize_t w = ::write(fd, fill.data() + at, fill.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int e = w < 0 ? errno : EIO;
      ::unlink(tmp.c_str());
      return Fail(OsError("write", tmp, e));
    }
    at += static_cast<size_t>(w);
  }
  return Ok();
}

Result<std::string> ReadProcFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(OsError("open", path, errno));
  UniqueFd f(fd);
  return ReadAll(fd, path, max_bytes);
}

}  // namespace kiv::jobs
