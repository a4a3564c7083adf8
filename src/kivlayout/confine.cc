/*
 * Turns a name given relative to a checkout into a real path or an open descriptor, and refuses
 * what leads outside. ConfineToCheckout compares twice, first the cleaned text and then the path
 * with its links followed. OpenConfined starts from that answer and checks it again against the
 * file the kernel opened. ResolveLinks works apart from both, walking a path by hand so that it
 * can also answer for missing targets.
 */
#include "kivlayout/confine.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "kivlayout/layout.h"

namespace kiv::kivlayout {

std::string ResolveLinks(std::string_view path) {
  if (path.empty() || path[0] != '/') return CleanPath(path);
  // The elements still to walk, the next one last.
  std::vector<std::string> todo;
  auto push = [&todo](std::string_view p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      if (j > i) parts.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push(path);
  std::string out;  // resolved so far, "" standing for "/"
  int links = 0;
  bool exists = true;  // out exists, so its next element may be a link
  while (!todo.empty()) {
    std::string el = std::move(todo.back());
    todo.pop_back();
    if (el == ".") continue;
    if (el == "..") {
      size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    std::string next = out + "/" + el;
    struct stat st;
    // Below a missing element nothing can be looked up, so later names are appended without asking
    // the disk.
    if (!exists || links >= 40 || ::lstat(next.c_str(), &st) != 0) {
      exists = false;
      out = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      out = std::move(next);
      continue;
    }
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
    if (n <= 0) {
      out = std::move(next);
      continue;
    }
    target.resize(static_cast<size_t>(n));
    ++links;
    // A relative target goes on from out, which still names the directory holding the link.
    if (target[0] == '/') out.clear();
    push(target);
  }
  return out.empty() ? "/" : CleanPath(out);
}

kiv::Result<std::string> ConfineToCheckout(std::string_view checkout, std::string_view name) {
  if (checkout.empty()) return Fail(Error("no checkout to confine the file to"));
  const std::string root = CleanPath(checkout);
  const std::string joined = CleanPath(std::string(checkout) + "/" + std::string(name));
  if (!PathWithin(joined, root)) {
    return Fail(Error(Quote(name) + " leaves the checkout " + root));
  }
  std::string real_root;
  if (real_root = RealPath(root); real_root.empty()) {
    return Fail(Error("checkout " + root + ": " + process::ErrnoText(errno)));
  }
  // The longest existing prefix of the joined path is resolved; what lies below it does not
  // exist yet and cannot hold a link.
  std::string existing = joined;
  std::string rest;
  for (;;) {
    struct stat st;
    // lstat makes a dangling link count as existing, so the climb stops at it and RealPath fails
    // below, instead of the link passing for a missing name.
    if (::lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) {
      return Fail(Error(Quote(name) + ": " + process::ErrnoText(errno)));
    }
    size_t slash = existing.rfind('/');
    if (slash == std::string::npos || existing.size() <= root.size()) {
      return Fail(Error(Quote(name) + ": the checkout " + root + " does not exist"));
    }
    // With only /r/a present, /r/a/b/c leaves rest as "b/c" and existing as /r/a.
    rest = existing.substr(slash + 1) + (rest.empty() ? "" : "/" + rest);
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
  std::string real;
  if (real = RealPath(existing); real.empty()) {
    // A dangling link (or a loop) cannot be followed: nobody can tell where it leads.
    return Fail(Error(Quote(name) + " cannot be resolved inside the checkout: " +
                      process::ErrnoText(errno)));
  }
  if (!rest.empty()) real = CleanPath(real + "/" + rest);
  // Both sides are real paths here, since the checkout may itself be reached through a link.
  if (!PathWithin(real, real_root)) {
    return Fail(Error(Quote(name) + " leads out of the checkout " + root + " (to " + real + ")"));
  }
  return real;
}

kiv::Result<int> OpenConfined(std::string_view checkout, std::string_view name) {
  auto real = ConfineToCheckout(checkout, name);
  if (!real) return Fail(real.error());
  // O_PATH pins the file without opening it for I/O, so a FIFO or device is not set off before its
  // type is known.
  int fd = ::open(real->c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Fail(process::OsError("open " + *real, errno));
  struct stat st;
  char where[PATH_MAX + 1];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(self.c_str(), where, sizeof where - 1);
  if (::fstat(fd, &st) != 0 || n <= 0 || std::string_view(where, static_cast<size_t>(n)) != *real) {
    ::close(fd);
    return Fail(Error(Quote(name) + " changed while it was opened: it no longer lies at " + *real));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Error(Quote(name) + " is not a regular file"));
  }
  // Opening through the /proc entry reaches the very file just checked; opening the path again
  // could find another.
  int rd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // Saved because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rd < 0) return Fail(Error(Quote(name) + ": " + process::ErrnoText(err)));
  return rd;
}

}  // namespace kiv::kivlayout
