#include "kivlayout/confine.h"

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/process.h"
#include "kivlayout/layout.h"

namespace kiv::kivlayout {

namespace {

bool within(std::string_view path, std::string_view root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root &&
                          path[root.size()] == '/');
}

// realpath(3) into a string; errno is kept for the caller.
bool realPath(const std::string& path, std::string& out) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return false;
  out = r;
  std::free(r);
  return true;
}

}  // namespace

kiv::Result<std::string> ConfineToCheckout(std::string_view checkout, std::string_view name) {
  if (checkout.empty()) return Fail(Error("no checkout to confine the file to"));
  const std::string root = CleanPath(checkout);
  const std::string joined = CleanPath(std::string(checkout) + "/" + std::string(name));
  if (!within(joined, root)) {
    return Fail(Error(Quote(name) + " leaves the checkout " + root));
  }
  std::string real_root;
  if (!realPath(root, real_root)) {
    return Fail(Error("checkout " + root + ": " + process::ErrnoText(errno)));
  }
  // The longest existing prefix of the joined path is resolved; what lies below it does not
  // exist yet and cannot hold a link.
  std::string existing = joined;
  std::string rest;
  for (;;) {
    struct stat st;
    if (::lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) {
      return Fail(Error(Quote(name) + ": " + process::ErrnoText(errno)));
    }
    size_t slash = existing.rfind('/');
    if (slash == std::string::npos || existing.size() <= root.size()) {
      return Fail(Error(Quote(name) + ": the checkout " + root + " does not exist"));
    }
    rest = existing.substr(slash + 1) + (rest.empty() ? "" : "/" + rest);
    existing = slash == 0 ? "/" : existing.substr(0, slash);
  }
  std::string real;
  if (!realPath(existing, real)) {
    // A dangling link (or a loop) cannot be followed: nobody can tell where it leads.
    return Fail(Error(Quote(name) + " cannot be resolved inside the checkout: " +
                      process::ErrnoText(errno)));
  }
  if (!rest.empty()) real = CleanPath(real + "/" + rest);
  if (!within(real, real_root)) {
    return Fail(Error(Quote(name) + " leads out of the checkout " + root + " (to " + real + ")"));
  }
  return real;
}

}  // namespace kiv::kivlayout
