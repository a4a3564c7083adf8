// Landlock: the kernel's own confinement of what a child process may open, run and change.
//
// A Ruleset is built in the parent (it opens descriptors and allocates), handed to process::Spec
// as a descriptor, and the child applies it after fork and before exec (no_new_privs, then
// landlock_restrict_self: two system calls, safe between fork and exec). Once applied it holds
// for the program and everything it starts: a file outside the rules cannot be opened, listed,
// written, made or run, whatever path, link or `..` leads to it.
//
// Landlock only grants: everything the ruleset handles is refused unless a rule allows it. The
// rights handled are every file-system right the running kernel's ABI offers (truncate from ABI 3,
// device ioctl from 5); network rights are not handled (a command keeps its network). From ABI 6
// the ruleset also scopes signals and abstract unix sockets: a confined process signals, and
// connects to an abstract socket of, only processes of its own domain (or those it started). On
// an older kernel it may still signal any process of its user, and connect to any abstract
// socket. A unix socket reached by its path is not judged by any ABI up to 7.
//
//   auto rs = landlock::Ruleset::Create();
//   if (!rs) ...;                                   // kernel without Landlock: see Abi()
//   (void)rs->Allow("/usr", landlock::kRead | landlock::kExecute);
//   process::Spec spec{.program = "git", .landlock = rs->fd()};
//
// Thread-safety: Abi() may be called from any thread; one Ruleset is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::landlock {

// File-system rights, the kernel's bits.
inline constexpr uint64_t kExecute = 1ull << 0;
inline constexpr uint64_t kWriteFile = 1ull << 1;
inline constexpr uint64_t kReadFile = 1ull << 2;
inline constexpr uint64_t kReadDir = 1ull << 3;
inline constexpr uint64_t kRemoveDir = 1ull << 4;
inline constexpr uint64_t kRemoveFile = 1ull << 5;
inline constexpr uint64_t kMakeChar = 1ull << 6;
inline constexpr uint64_t kMakeDir = 1ull << 7;
inline constexpr uint64_t kMakeReg = 1ull << 8;
inline constexpr uint64_t kMakeSock = 1ull << 9;
inline constexpr uint64_t kMakeFifo = 1ull << 10;
inline constexpr uint64_t kMakeBlock = 1ull << 11;
inline constexpr uint64_t kMakeSym = 1ull << 12;
inline constexpr uint64_t kRefer = 1ull << 13;     // ABI 2
inline constexpr uint64_t kTruncate = 1ull << 14;  // ABI 3
inline constexpr uint64_t kIoctlDev = 1ull << 15;  // ABI 5

// Scopes (ABI 6): what a confined process may not reach outside its domain.
inline constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;
inline constexpr uint64_t kScopeSignal = 1ull << 1;

// Reading a file or listing a directory.
inline constexpr uint64_t kRead = kReadFile | kReadDir;
// Adding, removing and renaming entries beneath a directory.
inline constexpr uint64_t kMakeRemove = kRemoveDir | kRemoveFile | kMakeChar | kMakeDir | kMakeReg |
                                        kMakeSock | kMakeFifo | kMakeBlock | kMakeSym | kRefer;
// Changing a file's bytes: writing, truncating, and device ioctls.
inline constexpr uint64_t kWrite = kWriteFile | kTruncate | kIoctlDev;
// Every right above.
inline constexpr uint64_t kAll = kRead | kExecute | kWrite | kMakeRemove;
// The rights that mean something on a file that is not a directory.
inline constexpr uint64_t kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;

// The environment variable that, set to "off" in this process's environment when Abi() is first
// called, makes it report 0: the kernel's Landlock is then treated as absent (to see and test
// what holds on a kernel without it).
inline constexpr std::string_view kOffVariable = "KIV_LANDLOCK";

// The Landlock ABI version of the running kernel, read once: 0 when it has none (too old, not
// enabled at boot, or turned off by kOffVariable).
int Abi();
// Why Abi() is 0, in words ("the kernel has no Landlock (function not implemented)"); empty when
// it is not.
std::string UnavailableReason();
// The file-system rights the running kernel handles (0 without Landlock).
uint64_t HandledRights();
// The scopes every ruleset carries on the running kernel (0 before ABI 6).
uint64_t Scopes();

// A ruleset being built: an open Landlock ruleset descriptor (close-on-exec). Move-only.
class Ruleset {
 public:
  // A ruleset that handles every right of HandledRights(); fails without Landlock.
  static Result<Ruleset> Create();

  Ruleset(Ruleset&& o) noexcept;
  Ruleset& operator=(Ruleset&& o) noexcept;
  Ruleset(const Ruleset&) = delete;
  Ruleset& operator=(const Ruleset&) = delete;
  ~Ruleset();

  // Grants access beneath path (the file itself when it is no directory: then only the file
  // rights count). Links are followed. A path that does not exist is no failure and adds nothing.
  // Rights the kernel does not handle are dropped.
  Status Allow(const std::string& path, uint64_t access);

  // Grants access on everything beneath root (an absolute path, links resolved) except the denied
  // paths and what lies beneath them: walking down from root along the denied paths' ancestors
  // only, it grants each entry that is neither denied nor an ancestor of one (the walked
  // directories themselves get no rule). Symbolic links met on the way get no rule (what they lead
  // to is judged where it lies). Denied paths are absolute; those that do not exist are dropped,
  // the others taken with their links resolved. Fails past max_rules rules.
  Status AllowAllBut(const std::vector<std::string>& denied, uint64_t access, const std::string& root = "/",
                     size_t max_rules = 20000);

  // The descriptor process::Spec takes; valid while this object lives.
  int fd() const { return fd_; }
  // Rules added so far.
  size_t rules() const { return rules_; }

 private:
  explicit Ruleset(int fd) : fd_(fd) {}
  Status AddRule(int path_fd, uint64_t access, bool dir, const std::string& path);

  int fd_ = -1;
  size_t rules_ = 0;
};

// Applies the ruleset descriptor to the calling thread and every process it starts afterwards:
// no_new_privs, then landlock_restrict_self. Only system calls: safe in a child between fork and
// exec. Returns 0 or an errno.
int RestrictSelf(int ruleset_fd) noexcept;

}  // namespace kiv::landlock
