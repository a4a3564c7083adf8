#include "toolhost/git/looserefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/osfile.h"

namespace kiv::toolhost {
namespace {

// Loose refs past this count are not read: a repository that large is judged by what was read.
constexpr size_t kMaxRefs = 200000;
// Ref directories nest no deeper than this; a deeper tree is judged by what was read.
constexpr int kMaxRefDepth = 32;
// A repository with more ref files than this is walked rather than watched, so that one host does
// not take the user's whole allowance of inotify watches.
constexpr size_t kMaxWatchedFiles = 50000;
// Watches are kept for this many repositories, the least recently read one let go first; each
// costs an inotify instance, of which a user has few.
constexpr size_t kMaxWatchedRepos = 8;

constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// On a file's inode: whatever name the write came through. IN_ATTRIB also reports a new link.
constexpr uint32_t kFileMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

int64_t nowNs() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The mark of an entry that is no regular file nor directory, or "" for one that is.
std::string notARefMark(mode_t mode) {
  if (S_ISREG(mode) || S_ISDIR(mode)) return {};
  const char* kind = S_ISLNK(mode) ? "link" : S_ISFIFO(mode) ? "fifo" : S_ISSOCK(mode) ? "socket" : "device";
  return std::string(kNotARefMark) + kind;
}

// ---- the values of loose ref files, for walks that watch nothing ----

// Kept by file identity so that a walk opens only the files changed since it last saw them.
constexpr size_t kMaxCachedRefs = 1 << 18;

struct LooseKey {
  dev_t dev;
  ino_t ino;
  int64_t mtime_ns;
  // A write whose modification time was put back (touch -r) still moves the change time.
  int64_t ctime_ns;
  off_t size;
  bool operator==(const LooseKey&) const = default;
};
struct LooseKeyHash {
  size_t operator()(const LooseKey& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 1000003u ^ static_cast<uint64_t>(k.mtime_ns) ^
                                 static_cast<uint64_t>(k.ctime_ns) * 31u ^
                                 (static_cast<uint64_t>(k.dev) << 32) ^ static_cast<uint64_t>(k.size));
  }
};
// The values of the ref files read without a watch, by identity.
struct ValueCache {
  std::mutex mu;
  std::unordered_map<LooseKey, std::string, LooseKeyHash> values;  // guarded by mu
};

// What the open file fd holds as a ref, "" when it is not one.
std::string refValueOf(int fd) {
  char buf[4097];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  return n <= 0 ? std::string() : LooseRefValue(std::string_view(buf, static_cast<size_t>(n)));
}

std::string readStatted(ValueCache& cache, int dir, const char* name, const struct stat& st, int64_t now_ns) {
  const LooseKey key{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec, st.st_size};
  // A file changed within the file system's timestamp tick could change again with the same
  // stamp, so a recent one is read afresh (git treats its index the same way).
  const bool settled = now_ns - std::max(key.mtime_ns, key.ctime_ns) > 100'000'000;
  if (settled) {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.values.find(key); it != cache.values.end()) return it->second;
  }
  if (st.st_size > 4096) return {};
  osfile::UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {};
  std::string v = refValueOf(fd.get());
  if (!settled) return v;
  std::lock_guard lock(cache.mu);
  if (cache.values.size() >= kMaxCachedRefs) cache.values.clear();
  cache.values.emplace(key, v);
  return v;
}

// ---- a repository's watch ----

// Watches the very inode open as fd (its name may have changed since it was opened): a watch id,
// or -1.
int watchOpen(int inotify, int fd, uint32_t mask) {
  return ::inotify_add_watch(inotify, fmt::format("/proc/self/fd/{}", fd).c_str(), mask);
}

struct Watch {
  std::mutex mu;  // guards the rest
  std::string refs_dir;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t last_read = 0;
  osfile::UniqueFd fd;  // the inotify instance; none: the next reading walks and watches anew
  bool unwatchable = false;  // a watch could not be set: every reading walks
  // The refs as last read, shared with the readings handed out: changed only through Refs(), which
  // copies them first while a reading still holds them.
  std::shared_ptr<std::map<std::string, std::string>> shared = std::make_shared<std::map<std::string, std::string>>();
  std::map<std::string, std::string>& Refs() {
    if (shared.use_count() > 1) shared = std::make_shared<std::map<std::string, std::string>>(*shared);
    return *shared;
  }
  std::unordered_map<int, std::string> dirs;                // wd -> the directory's ref name prefix
  std::unordered_map<int, std::vector<std::string>> files;  // wd -> the names of that inode
  std::unordered_map<std::string, int> wd_of;               // name -> its file's wd
  std::set<std::string> dirty;

  void Drop() {
    fd.Reset();
    shared = std::make_shared<std::map<std::string, std::string>>();
    dirs.clear();
    files.clear();
    wd_of.clear();
    dirty.clear();
  }

  // Forgets that name's file is watched, letting the watch go when no name is left on it.
  void Unlink(const std::string& name) {
    auto it = wd_of.find(name);
    if (it == wd_of.end()) return;
    const int wd = it->second;
    wd_of.erase(it);
    auto f = files.find(wd);
    if (f == files.end()) return;
    std::erase(f->second, name);
    if (f->second.empty()) {
      files.erase(f);
      ::inotify_rm_watch(fd.get(), wd);
    }
  }

  // Watches the inode open as file under name; false when no watch can be set.
  bool WatchFile(int file, const std::string& name) {
    const int wd = watchOpen(fd.get(), file, kFileMask);
    if (wd < 0 || wd_of.size() >= kMaxWatchedFiles) return false;
    if (auto it = wd_of.find(name); it != wd_of.end() && it->second == wd) return true;
    Unlink(name);
    wd_of[name] = wd;
    files[wd].push_back(name);
    return true;
  }

  // Reads the events queued since the last reading. False when the watch can no longer tell what
  // changed, and a walk must.
  bool Drain() {
    alignas(struct inotify_event) char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) return false;
        if (auto d = dirs.find(ev->wd); d != dirs.end()) {
          if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) return false;
          if (ev->len == 0) {
            // The directory's own attributes: what may be read in it may have changed.
            if (ev->mask & IN_ATTRIB) return false;
            continue;
          }
          const std::string name = d->second + "/" + ev->name;
          if (ev->mask & IN_ISDIR) return false;  // a directory made, moved or removed: walk
          if (!name.ends_with(".lock")) dirty.insert(name);
          continue;
        }
        if (auto f = files.find(ev->wd); f != files.end()) {
          for (const auto& name : f->second) dirty.insert(name);
          if (ev->mask & IN_IGNORED) {
            for (const auto& name : f->second) {
              if (auto w = wd_of.find(name); w != wd_of.end() && w->second == ev->wd) wd_of.erase(w);
            }
            files.erase(f);
          }
        }
      }
    }
  }

  // Reads the dirty names again below the refs directory open as dir, counting each in rereads.
  // False when a watch could not be set.
  bool Reread(int dir, std::atomic<uint64_t>& rereads) {
    for (const auto& name : dirty) {
      auto& refs = Refs();
      rereads.fetch_add(1, std::memory_order_relaxed);
      // Below the very directory read, never through a link on the way.
      const std::string_view rel = std::string_view(name).substr(5);
      const size_t slash = rel.rfind('/');
      osfile::UniqueFd held;
      int parent = dir;
      if (slash != std::string_view::npos) {
        held = osfile::OpenBeneath(dir, rel.substr(0, slash), O_PATH | O_DIRECTORY);
        parent = held.get();
      }
      const std::string base(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
      struct stat lst;
      if (parent >= 0 && ::fstatat(parent, base.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0) {
        if (std::string mark = notARefMark(lst.st_mode); !mark.empty()) {
          // Named as what it is, never opened.
          Unlink(name);
          if (refs.size() < kMaxRefs || refs.count(name)) refs[name] = std::move(mark);
          continue;
        }
      }
      if (UnkeptRefName(name)) {
        // Of the refs no level keeps only what is no file counts.
        refs.erase(name);
        Unlink(name);
        continue;
      }
      osfile::UniqueFd file(parent < 0 ? -1
                                       : ::openat(parent, base.c_str(),
                                                  O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
      struct stat st;
      if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        refs.erase(name);
        Unlink(name);
        continue;
      }
      // Watched before it is read: a write after the read is then reported.
      if (!WatchFile(file.get(), name)) return false;
      std::string v = refValueOf(file.get());
      if (v.empty()) {
        refs.erase(name);
      } else if (refs.size() < kMaxRefs || refs.count(name)) {
        refs[name] = std::move(v);
      }
    }
    dirty.clear();
    return true;
  }
};

// ---- the walk ----

struct LooseWalk {
  ValueCache* cache = nullptr;
  int64_t now_ns = 0;
  Watch* watch = nullptr;  // set: every directory and file read is watched
  bool watch_failed = false;
  std::vector<std::pair<std::string, std::string>> found;  // at most kMaxRefs
};

void watchDir(LooseWalk& w, int dir, const std::string& name) {
  if (w.watch == nullptr || w.watch_failed) return;
  const int wd = watchOpen(w.watch->fd.get(), dir, kDirMask);
  if (wd < 0) {
    w.watch_failed = true;
    return;
  }
  w.watch->dirs[wd] = name;
}

// Reads the loose refs below the directory dir (opened by the caller, closed here) named name.
// marks_only: a subtree of refs no level keeps, whose files are neither opened nor watched; only
// what is no file there (a FIFO would hold every git that lists the refs) is recorded.
void walkLooseAt(int dir, const std::string& name, int depth, LooseWalk& w, bool marks_only = false) {
  // Watched before it is listed: an entry made after the listing is then reported.
  watchDir(w, dir, name);
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    ::close(dir);
    return;
  }
  const int fd = ::dirfd(d);
  std::string child = name + "/";
  const size_t base = child.size();
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == ".." || n.ends_with(".lock")) continue;
    child.resize(base);
    child.append(n);
    // Whole subtrees are marked at the top: below, every name shares its parent's prefix.
    const bool unkept = marks_only || (depth == 0 && UnkeptRefName(child + "/"));
    // A directory entry's type spares a stat of each directory; a file is stat'ed whatever it says.
    if ((e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) && depth < kMaxRefDepth) {
      int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        walkLooseAt(sub, child, depth + 1, w, unkept);
        continue;
      }
    }
    if (w.found.size() >= kMaxRefs) continue;
    if (unkept && e->d_type == DT_REG) continue;
    if (e->d_type != DT_REG) {
      // What git would open as a ref but is none: named as a change, never opened.
      struct stat lst;
      if (::fstatat(fd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (std::string mark = notARefMark(lst.st_mode); !mark.empty()) {
        w.found.emplace_back(child, std::move(mark));
        continue;
      }
      if (!S_ISREG(lst.st_mode)) continue;
    }
    if (unkept) continue;
    std::string v;
    if (w.watch != nullptr && !w.watch_failed) {
      osfile::UniqueFd file(::openat(fd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
      struct stat st;
      if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!w.watch->WatchFile(file.get(), child)) w.watch_failed = true;
      v = refValueOf(file.get());
    } else {
      // A loose ref rewritten in place keeps its inode and its directory's stamp, so without a
      // watch every file is stat'ed on every reading.
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      v = readStatted(*w.cache, fd, e->d_name, st, w.now_ns);
    }
    if (!v.empty()) w.found.emplace_back(child, std::move(v));
  }
  ::closedir(d);
}

// Walks the refs directory open as dir, counting the walk in walks; with watch, setting its
// watches on the way.
std::map<std::string, std::string> walk(ValueCache& cache, std::atomic<uint64_t>& walks, int dir, Watch* watch,
                                        bool* watch_failed) {
  std::map<std::string, std::string> out;
  int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return out;
  walks.fetch_add(1, std::memory_order_relaxed);
  LooseWalk w;
  w.cache = &cache;
  w.now_ns = nowNs();
  w.watch = watch;
  walkLooseAt(fd, "refs", 0, w);
  if (watch_failed != nullptr) *watch_failed = w.watch_failed;
  std::sort(w.found.begin(), w.found.end());
  for (auto& [k, v] : w.found) out.emplace_hint(out.end(), std::move(k), std::move(v));
  return out;
}

}  // namespace

// File systems whose changes inotify reports, whoever makes them; on others (a network or FUSE
// file system) a change made elsewhere goes unreported, so their refs are walked.
namespace {

bool changesReportedOn(const struct statfs& sf) {
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

}  // namespace

bool RefChangesReported(const std::string& dir) {
  struct statfs sf;
  return ::statfs(dir.c_str(), &sf) == 0 && changesReportedOn(sf);
}

std::string LooseRefValue(std::string_view bytes) {
  if (bytes.size() > 4096) return {};
  return std::string(TrimSpace(bytes));
}

bool NotARef(std::string_view value) { return value.starts_with(kNotARefMark); }

std::string NotARefKind(std::string_view value) {
  const std::string_view kind = value.substr(kNotARefMark.size());
  if (kind == "link") return "a symbolic link";
  if (kind == "fifo") return "a FIFO";
  if (kind == "socket") return "a socket";
  return "a device";
}

bool UnkeptRefName(std::string_view name) {
  return name.starts_with("refs/remotes/") || name.starts_with("refs/bisect/") ||
         name.starts_with("refs/worktree/") || name.starts_with("refs/rewritten/");
}

struct LooseRefReader::State {
  std::atomic<uint64_t> walks{0}, rereads{0};
  std::atomic<bool> watching{true};
  ValueCache cache;
  std::mutex table_mu;
  std::vector<std::shared_ptr<Watch>> table;  // guarded by table_mu
  uint64_t reads = 0;                         // guarded by table_mu

  // The watch kept for refs_dir, made (letting the least recently read one go) when there is none.
  std::shared_ptr<Watch> WatchFor(const std::string& refs_dir) {
    std::lock_guard lock(table_mu);
    ++reads;
    for (auto& w : table) {
      if (w->refs_dir == refs_dir) {
        w->last_read = reads;
        return w;
      }
    }
    if (table.size() >= kMaxWatchedRepos) {
      table.erase(std::min_element(table.begin(), table.end(),
                                   [](const auto& a, const auto& b) { return a->last_read < b->last_read; }));
    }
    auto w = std::make_shared<Watch>();
    w->refs_dir = refs_dir;
    w->last_read = reads;
    table.push_back(w);
    return w;
  }

  std::map<std::string, std::string> Walk(int dir, Watch* watch = nullptr, bool* watch_failed = nullptr) {
    return walk(cache, walks, dir, watch, watch_failed);
  }
};

LooseRefReader::LooseRefReader() : s_(std::make_unique<State>()) {}

LooseRefReader::~LooseRefReader() = default;

std::map<std::string, std::string> LooseRefReader::Read(const std::string& refs_dir, int parent,
                                                        std::string_view rel) {
  return *ReadShared(refs_dir, parent, rel);
}

std::shared_ptr<const std::map<std::string, std::string>> LooseRefReader::ReadShared(const std::string& refs_dir,
                                                                                     int parent,
                                                                                     std::string_view rel) {
  auto walked = [&](std::map<std::string, std::string> refs) {
    return std::make_shared<const std::map<std::string, std::string>>(std::move(refs));
  };
  // The directory itself, not a link to one.
  osfile::UniqueFd dir = parent >= 0 ? osfile::OpenBeneath(parent, rel, O_RDONLY | O_DIRECTORY)
                                     : osfile::UniqueFd(::open(refs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                                                     O_CLOEXEC));
  if (!dir) return walked({});
  struct statfs sf;
  if (!s_->watching.load(std::memory_order_relaxed) || ::fstatfs(dir.get(), &sf) != 0 || !changesReportedOn(sf)) {
    return walked(s_->Walk(dir.get()));
  }
  struct stat st;
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return walked({});
  std::shared_ptr<Watch> w = s_->WatchFor(refs_dir);
  std::lock_guard lock(w->mu);
  if (w->unwatchable) return walked(s_->Walk(dir.get()));
  // Another directory at the same path: nothing watched says anything of it.
  if (w->fd && (w->dev != st.st_dev || w->ino != st.st_ino)) w->Drop();
  if (w->fd && w->Drain() && w->Reread(dir.get(), s_->rereads)) return w->shared;
  w->Drop();
  w->fd = osfile::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!w->fd) return walked(s_->Walk(dir.get()));
  w->dev = st.st_dev;
  w->ino = st.st_ino;
  bool failed = false;
  w->shared = std::make_shared<std::map<std::string, std::string>>(s_->Walk(dir.get(), w.get(), &failed));
  if (failed) {
    // Out of watches: this repository is walked from now on, and its watches are given back.
    std::shared_ptr<const std::map<std::string, std::string>> out = std::move(w->shared);
    w->Drop();
    w->unwatchable = true;
    return out;
  }
  return w->shared;
}

LooseRefCounts LooseRefReader::Counts() const {
  return {s_->walks.load(std::memory_order_relaxed), s_->rereads.load(std::memory_order_relaxed)};
}

void LooseRefReader::SetWatching(bool on) {
  s_->watching.store(on, std::memory_order_relaxed);
  if (on) return;
  std::lock_guard lock(s_->table_mu);
  s_->table.clear();
}

}  // namespace kiv::toolhost
