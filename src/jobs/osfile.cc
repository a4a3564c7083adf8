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

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> OpenRegularReadOnly(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(OsError("open", path, errno));
  UniqueFd f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("open {}: not a regular file", path));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return f;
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

namespace {

// Reads from fd's current position until end of file or limit bytes.
Result<std::string> ReadAll(int fd, std::string_view path, size_t limit) {
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t r = ::read(fd, buf, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  auto f = OpenRegularReadOnly(path);
  if (!f) return Fail(f.error());
  return ReadAll(f->get(), path, max_bytes + 1);
}

Result<std::string> ReadProcFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(OsError("open", path, errno));
  UniqueFd f(fd);
  return ReadAll(fd, path, max_bytes);
}

}  // namespace kiv::jobs
