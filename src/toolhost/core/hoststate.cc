/*
 * Builds the state that a tool host's calls share, passes it along in the Context, and prepares
 * private directories on disk. WithHostState puts a state in a context and hostStateOf reads it
 * back, falling back on the single process-wide state when there is none. Protected databases
 * gather in a list under a mutex, and readers get a copy joined with the home database. Directory
 * setup is separate from that state: it creates what is missing, then judges the result through an
 * open descriptor.
 */
#include "toolhost/core/hoststate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/osfile.h"
#include "base/process.h"
#include "toolhost/core/internal.h"
#include "toolhost/git/looserefs.h"
#include "toolhost/git/packedremotes.h"
#include "toolhost/git/refguard.h"

namespace kiv::toolhost {

namespace {

// Its address is the context key; the value is not used.
const char kHostStateKey = 0;

}  // namespace

HostState::HostState()
    : loose_refs_(std::make_unique<LooseRefReader>()),
      ref_ledger_(std::make_unique<RefLedger>()),
      packed_remotes_(std::make_unique<PackedRemotesCache>()) {}

// Defined here because deleting the three parts needs their complete types, which the header only
// declares.
HostState::~HostState() = default;

// The path is made absolute before the comparison, so repeated names of one path are stored once.
// A path that cannot be made absolute adds nothing.
void HostState::ProtectStore(std::string_view db_path) {
  std::string p = absoluteStorePath(db_path);
  if (p.empty()) return;
  std::lock_guard lock(stores_mu_);
  if (std::find(stores_.begin(), stores_.end(), p) == stores_.end()) stores_.push_back(std::move(p));
}

// The home database is looked up anew on each call and comes first; naming it through ProtectStore
// as well does not list it twice.
std::vector<std::string> HostState::StoreDatabases() const {
  std::vector<std::string> out;
  if (std::string home = homeStoreDatabase(); !home.empty()) out.push_back(std::move(home));
  std::lock_guard lock(stores_mu_);
  for (const auto& p : stores_) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

Context WithHostState(const Context& ctx, std::shared_ptr<HostState> state) {
  return Context::WithValue(ctx, &kHostStateKey, std::shared_ptr<const void>(std::move(state)));
}

std::shared_ptr<HostState> ProcessHostState() {
  static const std::shared_ptr<HostState> state = std::make_shared<HostState>();
  return state;
}

HostState& hostStateOf(const Context& ctx) {
  // WithHostState stored the pointer as const void, so const is cast away here. The reference does
  // not keep the state alive.
  if (const auto* s = ctx.ValueAs<HostState>(&kHostStateKey)) return const_cast<HostState&>(*s);
  // A part called outside any executor or request handler.
  static HostState& process = *ProcessHostState();
  return process;
}

// Makes each prefix in turn: "/a/b" gives an empty prefix, which is skipped, then "/a", then
// "/a/b".
Status mkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Fail(process::OsError("mkdir", ENOENT));
  size_t pos = 0;
  for (;;) {
    size_t slash = dir.find('/', pos);
    std::string prefix = slash == std::string::npos ? dir : dir.substr(0, slash);
    pos = slash == std::string::npos ? dir.size() : slash + 1;
    if (!prefix.empty() && prefix != "/") {
      if (::mkdir(prefix.c_str(), mode) != 0) {
        // Saved at once, before a later call can overwrite errno.
        int err = errno;
        struct stat st;
        if (err != EEXIST) return Fail(process::OsError("mkdir " + prefix, err));
        // An existing entry is fine if it is a directory, including one another process has just
        // made. stat follows links, so a link to a directory passes too.
        if (::stat(prefix.c_str(), &st) != 0)
          return Fail(process::OsError("mkdir " + prefix, errno));
        if (!S_ISDIR(st.st_mode)) return Fail(process::OsError("mkdir " + prefix, ENOTDIR));
      }
    }
    if (slash == std::string::npos) break;
  }
  return Ok();
}

Status EnsureHostStateDir(const std::string& dir, Status (*make)(const std::string& dir, mode_t mode)) {
  struct stat st;
  // lstat reports a link as itself, where stat would describe its target and hide it from the
  // check below.
  if (::lstat(dir.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return Fail(Wrap("host state directory " + dir, process::OsError("", err)));
    if (auto made = make(dir, 0700); !made) {
      return Fail(Wrap("create host state directory " + dir, made.error()));
    }
    // Looks again after creation, so what now stands at the path is judged like a directory that
    // was there before.
    if (::lstat(dir.c_str(), &st) != 0) {
      return Fail(Wrap("host state directory " + dir, process::OsError("", errno)));
    }
  }
  // A link could point anywhere, another user's directory included.
  if (S_ISLNK(st.st_mode)) {
    return Fail(Errorf("host state directory {} is a symbolic link: refusing to use it", dir));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("host state directory {} is not a directory", dir));

  // Owner and mode are checked and fixed on the opened directory itself, so a swap after the
  // check above cannot redirect the change.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // The path may have changed since lstat, so open's own errors are turned into the same
    // refusals.
    if (err == ELOOP) {
      return Fail(Errorf("host state directory {} is a symbolic link: refusing to use it", dir));
    }
    if (err == ENOTDIR) return Fail(Errorf("host state directory {} is not a directory", dir));
    return Fail(Wrap("host state directory " + dir, process::OsError("", err)));
  }
  osfile::UniqueFd closer(fd);
  if (::fstat(fd, &st) != 0)
    return Fail(Wrap("host state directory " + dir, process::OsError("", errno)));
  uid_t own = ::getuid();
  if (st.st_uid != own) {
    return Fail(
        Errorf("host state directory {} is owned by uid {}, not by this host user (uid {}): "
               "refusing to use it",
               dir, st.st_uid, own));
  }
  // The mask includes the setuid, setgid and sticky bits, so 02700 is reset to 0700 just as 0755
  // is.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    return Fail(Wrap("tighten host state directory " + dir, process::OsError("", errno)));
  }
  return Ok();
}

}  // namespace kiv::toolhost
