/*
 * Joins, resolves and compares paths, and reads small files through osfile's descriptor and
 * bounded read. Only RealPath and ReadSmallFile touch the file system; the other two work on the
 * text alone.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "base/osfile.h"

namespace kiv {

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  std::free(r);
  return out;
}

bool PathWithin(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  // The test below would look for a slash after the prefix, and "/a" has 'a' there.
  if (dir == "/") return !path.empty() && path[0] == '/';
  // The slash check keeps "/a/bc" out of "/a/b".
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

std::optional<std::string> ReadSmallFile(const std::string& path, size_t cap, LastLink link) {
  // Not blocking: a FIFO opened for reading would wait for a writer before the type check.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (link == LastLink::kRefuse) flags |= O_NOFOLLOW;
  osfile::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  // One byte more than cap reveals a larger file; SIZE_MAX + 1 would wrap to 0 and read nothing.
  const size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  if (!osfile::ReadUpTo(fd.get(), limit, out) || out.size() > cap) return std::nullopt;
  return out;
}

}  // namespace kiv
