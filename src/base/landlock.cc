/*
 * Probes the kernel's Landlock support, then builds a ruleset of path grants that a thread can
 * impose on itself. The ABI found by the probe decides which rights and scopes a ruleset handles,
 * and every rule is cut down to those rights before the kernel sees it. Create comes first, then
 * Allow and AllowAllBut add grants through AddRule, and RestrictSelf applies the finished
 * descriptor. A handled right that no rule grants is refused once the ruleset is in force.
 */
#include "base/landlock.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "base/paths.h"
#include "base/process.h"

#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

namespace kiv::landlock {

namespace {

// The ruleset attribute as ABI 6 lays it out (file-system rights, network rights, scopes); an
// older kernel is given only its first member (it takes a shorter structure than it knows), so no
// newer header is needed.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// Packed to match the kernel's 12-byte layout; natural alignment would pad it to 16.
struct PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));

struct AbiState {
  int abi = 0;
  std::string reason;
};

// The probe runs once, on first use, so a later change to the environment variable has no effect.
// An abi of 0 means unavailable, with reason saying why.
const AbiState& State() {
  static const AbiState s = [] {
    AbiState st;
    if (const char* off = std::getenv(std::string(kOffVariable).c_str()); off && std::string_view(off) == "off") {
      st.reason = "turned off by " + std::string(kOffVariable) + "=off";
      return st;
    }
    // With this flag, a null attribute and size 0, the call returns the ABI version instead of a
    // descriptor.
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (v < 1) {
      int err = errno;
      st.reason = err == EOPNOTSUPP ? "the kernel has Landlock but it is not enabled"
                                    : "the kernel has no Landlock (" + process::ErrnoText(err) + ")";
      return st;
    }
    st.abi = static_cast<int>(v);
    return st;
  }();
  return s;
}

}  // namespace

int Abi() { return State().abi; }

std::string UnavailableReason() { return State().reason; }

// The kernel refuses a ruleset naming rights it doesn't know, so newer ones join by ABI: ABI 3
// gets kRefer and kTruncate but not kIoctlDev.
uint64_t HandledRights() {
  const int abi = Abi();
  if (abi < 1) return 0;
  uint64_t r = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile | kMakeChar | kMakeDir |
               kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;
  if (abi >= 2) r |= kRefer;
  if (abi >= 3) r |= kTruncate;
  if (abi >= 5) r |= kIoctlDev;
  return r;
}

uint64_t Scopes() { return Abi() >= 6 ? kScopeAbstractUnixSocket | kScopeSignal : 0; }

Result<Ruleset> Ruleset::Create() {
  if (Abi() < 1) return Fail(Error("landlock: " + UnavailableReason()));
  RulesetAttr attr{HandledRights(), 0, Scopes()};
  const size_t size = attr.scoped != 0 ? sizeof attr : sizeof attr.handled_access_fs;
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
  if (fd < 0) return Fail(process::OsError("landlock: create ruleset", errno));
  return Ruleset(static_cast<int>(fd));
}

// The source is left with -1, so the descriptor is closed once.
Ruleset::Ruleset(Ruleset&& o) noexcept : fd_(std::exchange(o.fd_, -1)), rules_(o.rules_) {}

Ruleset& Ruleset::operator=(Ruleset&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    rules_ = o.rules_;
  }
  return *this;
}

Ruleset::~Ruleset() {
  if (fd_ >= 0) ::close(fd_);
}

Status Ruleset::AddRule(int path_fd, uint64_t access, bool dir, const std::string& path) {
  access &= HandledRights();
  // The kernel rejects directory-only rights on a non-directory.
  if (!dir) access &= kFileRights;
  // The kernel also rejects an empty rule, so nothing left to grant counts as success and leaves
  // rules_ unchanged.
  if (access == 0) return Ok();
  PathBeneathAttr attr{access, path_fd};
  if (::syscall(SYS_landlock_add_rule, fd_, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) != 0) {
    return Fail(process::OsError("landlock: add a rule for " + path, errno));
  }
  ++rules_;
  return Ok();
}

Status Ruleset::Allow(const std::string& path, uint64_t access) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    // A missing path is skipped, so callers may list optional ones.
    if (errno == ENOENT || errno == ENOTDIR) return Ok();
    return Fail(process::OsError("landlock: open " + path, errno));
  }
  struct stat st;
  // If fstat fails, the path is treated as a file and gets the narrower rights.
  bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  Status s = AddRule(fd, access, dir, path);
  ::close(fd);
  return s;
}

// Rules can only grant, so an exception is made by granting its siblings. With root "/" and
// "/home/u/.ssh" denied, the entries of "/", "/home" and "/home/u" each get a rule, except those
// on the way to ".ssh". The walked directories get none themselves, so entries created in them
// later are not covered.
Status Ruleset::AllowAllBut(const std::vector<std::string>& denied_in, uint64_t access, const std::string& root_in,
                            size_t max_rules) {
  const std::string root = RealPath(root_in);
  if (root.empty()) return Ok();
  // The denied paths under root as the kernel finds them; one that does not exist cannot be
  // reached now.
  std::set<std::string> denied;
  for (const auto& d : denied_in) {
    if (d.empty() || d[0] != '/') continue;
    if (std::string real = RealPath(d); !real.empty() && PathWithin(real, root)) denied.insert(std::move(real));
  }
  if (denied.count(root)) return Ok();
  if (denied.empty()) return Allow(root, access);
  // Their ancestors below root: the only directories walked into.
  std::set<std::string> ancestors;
  for (const auto& d : denied) {
    std::string p = d;
    while (p != root) {
      size_t slash = p.rfind('/');
      p = slash == 0 ? "/" : p.substr(0, slash);
      // An ancestor already present had its own parents added too: after "/home/u/.ssh",
      // "/home/u/.aws" stops at "/home/u".
      if (!ancestors.insert(p).second) break;
    }
  }

  std::vector<std::string> todo = {root};
  const size_t start_rules = rules_;
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;  // unreadable to this user: nothing beneath it can be granted anyway
    DIR* d = ::fdopendir(dfd);
    if (d == nullptr) {
      ::close(dfd);
      continue;
    }
    Status failed = Ok();
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = JoinPath(dir, name);
      // Tested before ancestors, so a denied directory holding another denied path is skipped
      // whole.
      if (denied.count(path)) continue;
      if (ancestors.count(path)) {
        todo.push_back(std::move(path));
        continue;
      }
      // Counted from start_rules, so earlier grants don't use up this call's allowance.
      if (rules_ - start_rules >= max_rules) {
        failed = Fail(Error("landlock: more than " + std::to_string(max_rules) + " entries to grant beside " +
                            *denied.begin()));
        break;
      }
      int fd = ::openat(dfd, e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st;
      // O_PATH with O_NOFOLLOW opens a link itself; it gets no rule, and its target depends on the
      // grants at its own location.
      if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
        ::close(fd);
        continue;
      }
      Status s = AddRule(fd, access, S_ISDIR(st.st_mode), path);
      ::close(fd);
      if (!s) {
        failed = std::move(s);
        break;
      }
    }
    ::closedir(d);
    // Rules added before the failure stay in the ruleset.
    if (!failed) return failed;
  }
  return Ok();
}

// Returns 0 or an errno value. Without no_new_privs an unprivileged thread is refused, hence the
// order; neither step can be undone.
int RestrictSelf(int ruleset_fd) noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  return 0;
}

}  // namespace kiv::landlock
