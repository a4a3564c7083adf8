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

Result<std::string> ReadProcFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(OsError("open", path, errno));
  UniqueFd f(fd);
  return ReadAll(fd, path, max_bytes);
}

}  // namespace kiv::jobs
