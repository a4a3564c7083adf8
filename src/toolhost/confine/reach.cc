// Where a call may reach: the one judgement of every file a file tool, grep, glob or file.read
// opens. The path goes to the kernel as written; what the kernel opened is judged by where it
// really lies and by its device and inode, and then used through that same descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <cstdlib>
#include <poll.h>

#include <fmt/format.h>

#include "base/format.h"
#include "base/paths.h"
#include "kivlayout/confine.h"
#include "toolhost/confine/domain.h"
#include "toolhost/core/hoststate.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {

namespace {

using namespace std::chrono_literals;

// The real path of path, resolving its directory when the file itself does not exist.
std::string realOfMaybeMissing(const std::string& path) {
  if (std::string r = RealPath(path); !r.empty()) return r;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return CleanPath(path);
  std::string dir = RealPath(slash == 0 ? "/" : path.substr(0, slash));
  if (dir.empty()) return CleanPath(path);
  return JoinPath(dir, path.substr(slash + 1));
}


std::string procPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

Error refusedError(std::string text) { return Error(std::move(text)).WithKind(ErrReachRefused); }

std::string storeText(std::string_view tool, const std::string& location, std::string_view what,
                      std::string_view how = {}) {
  return fmt::format(
      "Refused: {} names {}, {}{}. It holds the provider keys and the server's token, so no tool "
      "reads, searches or changes it; ask the user for what you need from it.",
      tool, location, what, how);
}

// Opens an existing directory as the kernel resolves path; O_PATH, so nothing is read yet.
int openDirPath(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Judges an opened directory a write goes into: where it lies may be touched, and no link took
// the write out of the working directory on the way there.
Status judgeWriteDir(const Reach& r, int fd, const std::string& written, std::string* location,
                     bool linked_out = true) {
  auto loc = fdLocation(fd);
  if (!loc) return Fail(loc.error());
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(process::OsError("stat " + written, errno));
  if (std::string refusal = reachRefusal(r, *loc, &st, false); !refusal.empty()) {
    return Fail(refusedError(std::move(refusal)));
  }
  if (std::string refusal = linked_out ? linkedOutRefusal(r, written, *loc) : std::string();
      !refusal.empty()) {
    return Fail(refusedError(std::move(refusal)));
  }
  *location = std::move(*loc);
  return Ok();
}

// Opens the directory a write goes into, making what is missing of it when create (each new
// directory made inside one already judged, never through a link).
kiv::Result<osfile::UniqueFd> openWriteDir(const Reach& r, const std::string& dir, bool create,
                                           std::string* location) {
  osfile::UniqueFd fd(openDirPath(dir));
  if (!fd) {
    int err = errno;
    if (err != ENOENT || !create) return Fail(process::OsError("open " + dir, err));
    // The longest part of dir that exists, then the elements to make below it.
    std::vector<std::string> missing;
    std::string have = dir;
    while (!fd) {
      auto [parent, name] = splitLast(have);
      if (name.empty() || parent == have) return Fail(process::OsError("open " + dir, ENOENT));
      missing.push_back(name);
      have = parent;
      fd.Reset(openDirPath(have));
      if (!fd && errno != ENOENT) return Fail(process::OsError("open " + have, errno));
      if (missing.size() > PATH_MAX) return Fail(process::OsError("open " + dir, ENAMETOOLONG));
    }
    std::string written = have;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      std::string at;
      if (auto st = judgeWriteDir(r, fd.get(), written, &at); !st) return Fail(st.error());
      if (std::string refusal = writePlaceRefusal(r, JoinPath(at, *it)); !refusal.empty()) {
        return Fail(refusedError(std::move(refusal)));
      }
      written = JoinPath(written, *it);
      if (*it != "." && *it != ".." && ::mkdirat(fd.get(), it->c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(process::OsError("mkdir " + written, errno));
      }
      int next = ::openat(fd.get(), it->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (next < 0) return Fail(process::OsError("open " + written, errno));
      fd.Reset(next);
    }
  }
  // Whether a link took the write out of the working directory is judged at the file, which
  // the refusal then names.
  if (auto st = judgeWriteDir(r, fd.get(), dir, location, false); !st) return Fail(st.error());
  return fd;
}

// Opens what name holds in dir, links followed (O_PATH), and judges it.
// Takes an O_PATH descriptor the kernel resolved and judges where it really is; the descriptor is
// closed on refusal.
kiv::Result<OpenedFile> judgeOpened(const Reach& r, int fd, const std::string& shown) {
  OpenedFile f{.fd = osfile::UniqueFd(fd)};
  if (::fstat(fd, &f.st) != 0) return Fail(process::OsError("stat " + shown, errno));
  auto loc = fdLocation(fd);
  if (!loc) return Fail(loc.error());
  f.location = std::move(*loc);
  if (std::string refusal = reachRefusal(r, f.location, &f.st, true); !refusal.empty()) {
    return Fail(refusedError(std::move(refusal)));
  }
  return f;
}

kiv::Result<OpenedFile> openEntry(const Reach& r, int dir, const std::string& name,
                                  const std::string& written) {
  int fd = ::openat(dir, name.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Fail(process::OsError("open " + written, errno));
  return judgeOpened(r, fd, written);
}

// Reopens an O_PATH descriptor with flags (the same file: the kernel's own link, not the path).
int reopen(int fd, int flags) {
  int out;
  do {
    out = ::open(procPath(fd).c_str(), flags | O_CLOEXEC | O_NOCTTY);
  } while (out < 0 && errno == EINTR);
  return out;
}

// Writes all of data to fd; a descriptor that would block (a FIFO whose reader is slow) is
// waited on, up to the end of the call's context.
Status writeAll(const Context& ctx, int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), std::min<size_t>(data.size(), 1 << 20));
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = ctx.Err(); !st) return st;
      struct pollfd p {fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    return Fail(process::OsError("write " + path, n < 0 ? errno : EIO));
  }
  return Ok();
}

// Truncate-and-write through the judged descriptor. A FIFO is opened without blocking and waited
// for a reader up to the end of the context.
Status writeInPlace(const Context& ctx, const OpenedFile& f, const std::string& path,
                    std::string_view content) {
  int fd;
  for (;;) {
    fd = reopen(f.fd.get(), O_WRONLY | O_TRUNC | O_NONBLOCK);
    if (fd >= 0) break;
    if (errno == ENXIO) {  // a FIFO nobody reads yet
      if (auto st = ctx.Sleep(10ms); !st) return st;
      continue;
    }
    return Fail(process::OsError("open " + path, errno));
  }
  Status st = writeAll(ctx, fd, content, path);
  if (::close(fd) != 0 && st) st = Fail(process::OsError("close " + path, errno));
  return st;
}

// Walks the tree at root on device dev (links not followed, other devices not entered), calling
// on_file(inode) for each regular file; seen counts entries across calls. False when the walk
// stopped at most entries before it had read the whole tree.
bool walkRegularFiles(const std::string& root, dev_t dev, int64_t& seen, int64_t most,
                      const std::function<void(ino_t)>& on_file) {
  std::vector<std::string> todo{root};
  while (!todo.empty()) {
    std::string dir = std::move(todo.back());
    todo.pop_back();
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    struct stat dst;
    if (::fstat(::dirfd(d), &dst) != 0 || dst.st_dev != dev) {
      ::closedir(d);
      continue;
    }
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > most) {
        ::closedir(d);
        return false;
      }
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        todo.push_back(JoinPath(dir, name));
      } else if (type == DT_REG) {
        on_file(e->d_ino);
      }
    }
    ::closedir(d);
  }
  return true;
}

// Whether every name of a file with several hard links lies under root: a walk of root (at most
// kMostNames entries) that counts the names of (dev, ino).
constexpr int64_t kMostNames = 20000;
bool allNamesUnder(const std::string& root, const struct stat& file) {
  int64_t seen = 0;
  nlink_t found = 0;
  walkRegularFiles(root, file.st_dev, seen, kMostNames, [&](ino_t ino) {
    if (ino == file.st_ino) ++found;
  });
  return found >= file.st_nlink;
}

// A name for a temporary file beside the target.
std::string tempName(const std::string& name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[8];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  std::string out = "." + name.substr(0, 200) + ".kiv-";
  for (unsigned char b : raw) out.push_back(kChars[b % (sizeof kChars - 1)]);
  return out;
}

}  // namespace

std::pair<std::string, std::string> splitLast(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// ---- the store ----

namespace {

constexpr std::pair<std::string_view, std::string_view> kStoreParts[] = {
    {"", "the agent's own store"},
    {"-wal", "the write-ahead log of the agent's own store"},
    {"-shm", "the shared-memory index of the agent's own store"},
    {"-journal", "the journal of the agent's own store"},
};

}  // namespace

std::string absoluteStorePath(std::string_view db_path) {
  if (db_path.empty()) return {};
  std::string p(db_path);
  if (p[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return {};
    p = JoinPath(buf, p);
  }
  return CleanPath(p);
}

std::string homeStoreDatabase() {
  const char* h = std::getenv("HOME");
  return h && *h ? CleanPath(JoinPath(h, ".kiv-agent/agent.db")) : std::string();
}

std::vector<std::string> storeDatabaseFiles(const HostState& host) {
  std::vector<std::string> out;
  for (const auto& db : host.StoreDatabases()) {
    for (const auto& [suffix, what] : kStoreParts) out.push_back(db + std::string(suffix));
  }
  return out;
}

// ---- the checkouts this host serves ----

namespace {

constexpr size_t kMostCheckoutsBytes = 256 << 10;

std::string checkoutsPath() { return JoinPath(scratchRoot(), kCheckoutsFile); }

// Whether base holds a region of session trees.
bool holdsSessionTrees(const std::string& base) {
  struct stat st;
  for (const char* region : {"/.kiv/wt", "/.kiv/clone"}) {
    if (::stat((base + region).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

// The list as written: absolute paths, one a line, the first kMostCheckouts distinct ones. A file
// that is not this user's own regular file is not believed.
std::vector<std::string> readCheckouts() {
  std::vector<std::string> out;
  osfile::UniqueFd fd(::open(checkoutsPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return out;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return out;
  std::string text;
  (void)osfile::ReadUpTo(fd.get(), kMostCheckoutsBytes, text);
  std::string_view rest = text;
  while (!rest.empty() && out.size() < kMostCheckouts) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // a line still being written
    std::string line(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    if (line.empty() || line[0] != '/' || std::find(out.begin(), out.end(), line) != out.end()) continue;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

std::vector<std::string> otherCheckouts(const std::string& real_base) {
  std::vector<std::string> out;
  for (auto& b : readCheckouts()) {
    if (b != real_base && holdsSessionTrees(b)) out.push_back(std::move(b));
  }
  return out;
}

void noteCheckout(const std::string& real_cwd) {
  if (real_cwd.empty() || real_cwd[0] != '/') return;
  const std::string base = ForeignTreeBase(real_cwd);
  if (base.find('\n') != std::string::npos || !holdsSessionTrees(base)) return;
  const auto known = readCheckouts();
  if (std::find(known.begin(), known.end(), base) != known.end() || known.size() >= kMostCheckouts) return;
  // Into the private scratch root; one line, appended whole.
  if (!EnsureHostStateDir(scratchRoot())) return;
  osfile::UniqueFd fd(::open(checkoutsPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                             0600));
  if (!fd) return;
  const std::string line = base + "\n";
  (void)!::write(fd.get(), line.data(), line.size());
}

// ---- other names of multiply-linked files ----

// The regular files of the other sessions' trees and scratch directories on one device, by inode,
// with the tree that holds each; complete unless the walk met more than most entries.
struct LinkIndex {
  struct Device {
    std::map<ino_t, std::string> holders;
    bool complete = true;
  };
  int64_t most = 0;  // the most entries one walk looks at (HostState::link_search_entries)
  std::mutex mu;
  std::map<dev_t, Device> devices;  // guarded by mu
  std::vector<std::string> roots;   // guarded by mu; listed on first need
  bool rooted = false;              // guarded by mu
};

namespace {

// The other sessions' trees of the call's checkout (live ones: dead excepted) and of the other
// checkouts (every one), and the other sessions' scratch directories.
std::vector<std::string> foreignRoots(const Reach& r) {
  std::vector<std::string> out;
  auto list = [&out](const std::string& dir, auto&& take) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && take(name)) out.push_back(JoinPath(dir, name));
    }
    ::closedir(d);
  };
  for (const char* region : {".kiv/wt", ".kiv/clone"}) {
    const std::string root = JoinPath(r.real_base, region);
    list(root, [&](const std::string& name) {
      const std::string tree = JoinPath(root, name);
      return namesForeignTree(name) && !r.dead.count(name) && !PathWithin(r.real_cwd, tree);
    });
    for (const auto& other : r.other_bases) list(JoinPath(other, region), [](const std::string&) { return true; });
  }
  if (!r.scratch_root.empty()) {
    list(r.scratch_root, [&](const std::string& name) {
      return r.own_scratch_real.empty() || JoinPath(r.scratch_root, name) != r.own_scratch_real;
    });
  }
  return out;
}

// Walks the roots on device dev (links not followed, other devices not entered).
LinkIndex::Device walkForLinks(const std::vector<std::string>& roots, dev_t dev, int64_t most) {
  LinkIndex::Device out;
  int64_t seen = 0;
  for (const auto& root : roots) {
    const bool whole = walkRegularFiles(root, dev, seen, most,
                                        [&](ino_t ino) { out.holders.emplace(ino, root); });
    if (!whole) {
      out.complete = false;
      return out;
    }
  }
  return out;
}

// The refusal of a regular file with more than one name, one of which lies in another session's
// tree or scratch directory; or of one whose other names cannot all be looked for.
std::string linkRefusal(const Reach& r, const std::string& location, const struct stat& st) {
  if (!r.links) return {};
  LinkIndex& idx = *r.links;
  std::lock_guard lock(idx.mu);
  if (!idx.rooted) {
    idx.roots = foreignRoots(r);
    idx.rooted = true;
  }
  auto it = idx.devices.find(st.st_dev);
  if (it == idx.devices.end()) it = idx.devices.emplace(st.st_dev, walkForLinks(idx.roots, st.st_dev, idx.most)).first;
  const LinkIndex::Device& dev = it->second;
  if (auto h = dev.holders.find(st.st_ino); h != dev.holders.end()) {
    return fmt::format(
        "Refused: {} names {}, a hard link to a file of {}, which belongs to another live session. Work on the "
        "files of your own tree.",
        r.tool, location, h->second);
  }
  if (!dev.complete) {
    return fmt::format(
        "Refused: {} names {}, a file with {} names, and the other sessions' trees hold more than {} entries to "
        "look for them in, so whether it is another session's file cannot be told. Copy the file into your own "
        "tree with a command first if you need it.",
        r.tool, location, st.st_nlink, idx.most);
  }
  return {};
}

}  // namespace

// ---- the judgement ----

Reach reachOf(const Context& ctx, const std::string& cwd, std::string_view tool) {
  Reach r;
  r.tool = std::string(tool);
  r.cwd = CleanPath(cwd);
  r.real_cwd = RealPath(r.cwd);
  if (r.real_cwd.empty()) r.real_cwd = kivlayout::ResolveLinks(r.cwd);
  r.real_base = ForeignTreeBase(r.real_cwd);
  const HostState& host = hostStateOf(ctx);
  if (host.judge_served_checkouts) {
    noteCheckout(r.real_cwd);
    r.other_bases = otherCheckouts(r.real_base);
  }
  r.dead = deadTreesFrom(ctx);
  r.scratch_root = RealPath(scratchRoot());
  r.session = sessionIDFrom(ctx);
  if (int64_t sid = r.session; sid != 0) {
    r.own_scratch = scratchDirForSession(sid);
    r.own_scratch_real = r.scratch_root.empty() ? std::string() : JoinPath(r.scratch_root, fmt::format("s{}", sid));
  }
  if (const char* h = std::getenv("HOME"); h && *h) r.user_dir = RealPath(JoinPath(h, ".kiv-agent"));
  for (const auto& db : hostStateOf(ctx).StoreDatabases()) {
    std::string real_db = realOfMaybeMissing(db);
    for (const auto& [suffix, what] : kStoreParts) {
      Reach::StoreFile f{.path = real_db + std::string(suffix), .what = what};
      struct stat st;
      if (::stat(f.path.c_str(), &st) == 0) {
        f.exists = true;
        f.dev = st.st_dev;
        f.ino = st.st_ino;
      }
      r.store.push_back(std::move(f));
    }
    // A store kept elsewhere (-db) may share its directory with work: only a directory named as
    // the per-user one is refused whole.
    auto [dir, base] = splitLast(real_db);
    if (splitLast(dir).second == ".kiv-agent" && dir != r.user_dir) {
      r.store.push_back(Reach::StoreFile{.path = dir, .what = "the directory of the agent's own store"});
    }
  }
  if (host.judge_served_checkouts) {
    r.links = std::make_shared<LinkIndex>();
    r.links->most = host.link_search_entries;
  }
  return r;
}

std::string reachRefusal(const Reach& r, const std::string& location, const struct stat* st, bool named) {
  for (const auto& f : r.store) {
    if (f.path == location) {
      if (f.what == "the directory of the agent's own store" && !named) continue;
      return storeText(r.tool, location, f.what);
    }
    if (st && f.exists && st->st_dev == f.dev && st->st_ino == f.ino && !S_ISDIR(st->st_mode)) {
      return storeText(r.tool, location, f.what, fmt::format(" (a hard link to {})", f.path));
    }
  }
  if (named && !r.user_dir.empty() && location == r.user_dir) {
    return storeText(r.tool, location, "the directory of the agent's own store");
  }
  if (!r.scratch_root.empty() && PathWithin(location, r.scratch_root) &&
      !(!r.own_scratch_real.empty() && PathWithin(location, r.own_scratch_real))) {
    std::string holder = r.scratch_root;
    if (location != r.scratch_root) {
      std::string_view rest = std::string_view(location).substr(r.scratch_root.size() + 1);
      holder = JoinPath(r.scratch_root, rest.substr(0, rest.find('/')));
    }
    return fmt::format(
        "Refused: {} names {}, inside {}, which is not this session's scratch directory. Each "
        "session keeps its temporary files in its own: use $TMPDIR.",
        r.tool, location, holder);
  }
  if (auto [holder, refused] = forbiddenForeignPath(location, r.real_cwd, r.real_base, r.dead); refused) {
    return foreignTreeDirective(r.tool, location, holder);
  }
  // Another checkout's sessions' trees, ended ones too: its ended trees are read from that checkout.
  for (const auto& other : r.other_bases) {
    for (const char* region : {".kiv/wt", ".kiv/clone"}) {
      const std::string root = JoinPath(other, region);
      if (!PathWithin(location, root)) continue;
      std::string holder = root;
      if (location != root) {
        std::string_view rest = std::string_view(location).substr(root.size() + 1);
        holder = JoinPath(root, rest.substr(0, rest.find('/')));
      }
      return foreignTreeDirective(r.tool, location, holder);
    }
  }
  if (st != nullptr && S_ISREG(st->st_mode) && st->st_nlink > 1) {
    if (std::string refusal = linkRefusal(r, location, *st); !refusal.empty()) return refusal;
  }
  return {};
}

Reach writeReachOf(const Context& ctx, const std::string& cwd, std::string_view tool) {
  Reach r = reachOf(ctx, cwd, tool);
  const WriteAreas areas = WriteAreasFor(ctx, {.level = writeLevelFrom(ctx), .cwd = cwd});
  auto w = std::make_shared<Reach::WritePlaces>();
  w->level = areas.level;
  // A working directory that is not there writes nowhere (the domain grants nothing either).
  w->everywhere = areas.everywhere && !areas.cwd.empty();
  for (const WriteArea& a : areas.areas) {
    std::string real = kernelPlace(a.path);
    if (a.file) {
      w->files.push_back(std::move(real));
    } else {
      w->dirs.emplace_back(std::move(real), a.what);
    }
  }
  for (const auto& k : areas.kept) w->kept.push_back(kernelPlace(k));
  for (const auto& g : areas.git_only) w->git_only.push_back(kernelPlace(g));
  if (const char* h = std::getenv("HOME"); h && *h) w->user_dir = kernelPlace(JoinPath(h, ".kiv-agent"));
  r.writes = std::move(w);
  return r;
}

std::string writePlaceRefusal(const Reach& r, const std::string& location) {
  if (!r.writes) return {};
  const Reach::WritePlaces& w = *r.writes;
  const std::string level = w.level.empty() ? "no write level" : fmt::format("write level `{}`", w.level);
  const std::string dir = splitLast(location).first;
  // A place granted inside a kept one (the scratch directory inside the per-user directory) is
  // written all the same, as the kernel grants it to the commands.
  auto granted_within = [&](const std::string& k) {
    for (const auto& [real, what] : w.dirs) {
      if (PathWithin(real, k) && PathWithin(dir, real)) return true;
    }
    return std::find(w.files.begin(), w.files.end(), location) != w.files.end() && PathWithin(location, k);
  };
  for (const auto& g : w.git_only) {
    if (!PathWithin(location, g)) continue;
    return fmt::format(
        "Refused: {} names {}, inside the repository's git data {}. At {} only git writes there (its "
        "configuration, hooks and other refs are kept from every session); use the git tool for the "
        "session's own commits and branches.",
        r.tool, location, g, level);
  }
  for (const auto& k : w.kept) {
    if (!PathWithin(location, k) || granted_within(k)) continue;
    if (!w.user_dir.empty() && PathWithin(k, w.user_dir)) {
      return fmt::format(
          "Refused: {} names {}, inside the agent's per-user directory {}. It holds the store, the host's "
          "skills and the jobs' spool, which no session writes at any level (this one has {}); ask the user "
          "to change what is there.",
          r.tool, location, w.user_dir, level);
    }
    return fmt::format("Refused: {} names {}, inside {}, which no session of {} writes.", r.tool, location, k,
                       level);
  }
  if (w.everywhere) return {};
  if (std::find(w.files.begin(), w.files.end(), location) != w.files.end()) return {};
  std::string list;
  for (const auto& [real, what] : w.dirs) {
    if (PathWithin(dir, real)) return {};
    if (!list.empty()) list += ", ";
    list += fmt::format("{} ({})", what, real);
  }
  return fmt::format(
      "Refused: {} names {}, which a session of {} does not write: its commands and file tools write only "
      "{}. Write there instead.",
      r.tool, location, level, list.empty() ? "nothing" : list);
}

std::string kernelPlace(const std::string& path) {
  if (path.empty() || path[0] != '/') return CleanPath(path);
  std::string have = path, rest;
  for (size_t i = 0; i < PATH_MAX; ++i) {
    int fd = ::open(have.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      auto loc = fdLocation(fd);
      ::close(fd);
      if (!loc) break;
      return rest.empty() ? *loc : CleanPath(JoinPath(*loc, rest));
    }
    if (errno != ENOENT && errno != ENOTDIR) break;
    // A dangling link: where a file made through it would land.
    if (struct stat st; ::lstat(have.c_str(), &st) == 0) break;
    auto [dir, name] = splitLast(have);
    if (dir == have) break;
    rest = rest.empty() ? name : name + "/" + rest;
    have = dir;
  }
  return kivlayout::ResolveLinks(path);
}

kiv::Result<std::string> fdLocation(int fd) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(procPath(fd).c_str(), buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') {
    // Without /proc nothing tells where the file lies: it is not touched.
    return Fail(Errorf("cannot tell where an opened file lies ({}): nothing was touched",
                       process::ErrnoText(n < 0 ? errno : ENOENT)));
  }
  return std::string(buf, static_cast<size_t>(n));
}

std::string writtenPlace(const Reach& r, const std::string& path) {
  std::string clean = CleanPath(path);
  for (const auto& [as_named, real] : {std::pair{r.cwd, r.real_cwd}, {r.own_scratch, r.own_scratch_real}}) {
    if (as_named.empty() || real.empty() || !PathWithin(clean, as_named)) continue;
    return real + clean.substr(as_named == "/" ? 0 : as_named.size());
  }
  return clean;
}

std::string shownPlace(const Reach& r, const std::string& path, const std::string& real) {
  if (real == writtenPlace(r, path)) return CleanPath(path);
  return fmt::format("{} (through the link {})", real, CleanPath(path));
}

std::string linkedOutRefusal(const Reach& r, const std::string& path, const std::string& location) {
  if (PathWithin(location, r.real_cwd) || location == writtenPlace(r, path)) return {};
  return fmt::format(
      "{}: refused: {} leads through a link to {}, outside the working directory {}; nothing was "
      "written. To change that file, give {} as the path",
      r.tool, CleanPath(path), location, r.cwd, location);
}

kiv::Result<OpenedFile> openJudged(const Reach& r, const std::string& path, std::string_view op) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(process::OsError(std::string(op) + " " + path, errno));
  return judgeOpened(r, fd, path);
}

kiv::Result<std::string> readOpened(const OpenedFile& f, const std::string& path, int64_t max,
                                    int64_t* size, std::string_view what) {
  if (S_ISDIR(f.st.st_mode)) return Fail(process::OsError("read " + path, EISDIR));
  if (!S_ISREG(f.st.st_mode)) return Fail(notRegularError(what, path, f.st.st_mode));
  osfile::UniqueFd fd(reopen(f.fd.get(), O_RDONLY | O_NONBLOCK));
  if (!fd) return Fail(process::OsError("open " + path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(process::OsError("stat " + path, errno));
  if (st.st_dev != f.st.st_dev || st.st_ino != f.st.st_ino || !S_ISREG(st.st_mode)) {
    return Fail(Errorf("{}: {} changed while it was opened; nothing was read", what, path));
  }
  if (int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return readBounded(fd.get(), st.st_size, path, max, size);
}

kiv::Result<WriteTarget> writeTarget(const Reach& r, const std::string& path, bool create_parents) {
  auto [dir_text, name] = splitLast(path);
  if (name.empty() || name == "." || name == "..") return Fail(process::OsError("open " + path, EISDIR));
  // The session's own scratch directory is made private (0700) before anything is written in it.
  if (create_parents && r.session != 0 && PathWithin(CleanPath(path), r.own_scratch)) {
    if (auto st = ensureSessionScratch(r.session); !st) return Fail(st.error());
  }
  WriteTarget t;
  std::string dir_loc;
  auto dir = openWriteDir(r, dir_text, create_parents, &dir_loc);
  if (!dir) return Fail(dir.error());
  t.dir = std::move(*dir);
  t.name = name;
  std::string written = path;
  // A link at the name is followed to where it leads, one hop at a time, each directory judged.
  for (int hops = 0;; ++hops) {
    t.location = JoinPath(dir_loc, t.name);
    struct stat lst;
    if (::fstatat(t.dir.get(), t.name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(process::OsError("stat " + written, errno));
      // Nothing there yet: the file is made at this place.
      if (std::string refusal = reachRefusal(r, t.location, nullptr, true); !refusal.empty()) {
        return Fail(refusedError(std::move(refusal)));
      }
      if (std::string refusal = linkedOutRefusal(r, path, t.location); !refusal.empty()) {
        return Fail(refusedError(std::move(refusal)));
      }
      if (std::string refusal = writePlaceRefusal(r, t.location); !refusal.empty()) {
        return Fail(refusedError(std::move(refusal)));
      }
      return t;
    }
    if (!S_ISLNK(lst.st_mode)) break;
    if (hops >= 40) return Fail(process::OsError("open " + path, ELOOP));
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlinkat(t.dir.get(), t.name.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return Fail(process::OsError("readlink " + written, n < 0 ? errno : EINVAL));
    std::string target(buf, static_cast<size_t>(n));
    written = target[0] == '/' ? target : JoinPath(dir_loc, target);
    auto [next_dir, next_name] = splitLast(written);
    if (next_name.empty() || next_name == "." || next_name == "..") {
      return Fail(process::OsError("open " + path, EISDIR));
    }
    osfile::UniqueFd fd(openDirPath(next_dir));
    if (!fd) return Fail(process::OsError("open " + written, errno));
    auto loc = fdLocation(fd.get());
    if (!loc) return Fail(loc.error());
    struct stat dst;
    if (::fstat(fd.get(), &dst) != 0) return Fail(process::OsError("stat " + written, errno));
    if (std::string refusal = reachRefusal(r, *loc, &dst, false); !refusal.empty()) {
      return Fail(refusedError(std::move(refusal)));
    }
    t.dir = std::move(fd);
    dir_loc = std::move(*loc);
    t.name = next_name;
  }
  auto f = openEntry(r, t.dir.get(), t.name, written);
  if (!f) return Fail(f.error());
  if (std::string refusal = linkedOutRefusal(r, path, t.location); !refusal.empty()) {
    return Fail(refusedError(std::move(refusal)));
  }
  if (std::string refusal = writePlaceRefusal(r, t.location); !refusal.empty()) {
    return Fail(refusedError(std::move(refusal)));
  }
  t.file = std::move(*f);
  return t;
}

Status writeThrough(const Context& ctx, const Reach& r, WriteTarget& t, const std::string& path,
                    std::string_view content) {
  if (!t.file) {
    int fd = ::openat(t.dir.get(), t.name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return Fail(process::OsError("open " + path, errno));
    Status st = writeAll(ctx, fd, content, path);
    if (::close(fd) != 0 && st) st = Fail(process::OsError("close " + path, errno));
    return st;
  }
  const OpenedFile& f = *t.file;
  if (!S_ISREG(f.st.st_mode)) return writeInPlace(ctx, f, path, content);
  // A second name of the file outside the working directory would be changed unseen by a write
  // in place: such a file is replaced, and the other names keep what they held.
  const bool shared = f.st.st_nlink > 1 && !(PathWithin(t.location, r.real_cwd) && allNamesUnder(r.real_cwd, f.st));
  if (f.st.st_nlink > 1 && !shared) return writeInPlace(ctx, f, path, content);
  // A rename would replace a file its mode forbids writing; refuse as writing it would.
  if (::faccessat(t.dir.get(), t.name.c_str(), W_OK, 0) != 0) {
    return Fail(process::OsError("open " + path, errno));
  }
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    tmp = tempName(t.name);
    fd = ::openat(t.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int err = errno;
    // A directory we may not write to: the file itself may still be writable.
    if (!shared && (err == EACCES || err == EPERM || err == EROFS)) return writeInPlace(ctx, f, path, content);
    return Fail(process::OsError("open " + path, err));
  }
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlinkat(t.dir.get(), tmp.c_str(), 0);
    return Fail(std::move(e));
  };
  if (auto w = writeAll(ctx, fd, content, path); !w) return fail(w.error());
  if (::fchmod(fd, f.st.st_mode & 07777) != 0) return fail(process::OsError("chmod " + path, errno));
  if (f.st.st_uid != ::geteuid() || f.st.st_gid != ::getegid()) {
    // Keeping the owner needs privilege; keeping the group may work where the owner does not.
    if (::fchown(fd, f.st.st_uid, f.st.st_gid) != 0) (void)!::fchown(fd, -1, f.st.st_gid);
  }
  if (::fsync(fd) != 0) return fail(process::OsError("write " + path, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(t.dir.get(), tmp.c_str(), 0);
    return Fail(process::OsError("write " + path, err));
  }
  if (::renameat(t.dir.get(), tmp.c_str(), t.dir.get(), t.name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(t.dir.get(), tmp.c_str(), 0);
    // A file bind-mounted on its own (EBUSY) or another user's file in a sticky directory
    // cannot be replaced by a rename, but may still be written.
    if (!shared && (err == EBUSY || err == EPERM || err == EACCES)) return writeInPlace(ctx, f, path, content);
    return Fail(process::OsError("rename " + path, err));
  }
  return Ok();
}

}  // namespace kiv::toolhost
