#include "toolhost/domain.h"

#include <algorithm>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/process.h"
#include "toolhost/internal.h"

namespace kiv::toolhost {

std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out = r;
  std::free(r);
  return out;
}

namespace {

const char kWriteLevelKey = 0;

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty() || dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string parentDir(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// The program interpreter an ELF executable names (the dynamic loader), or empty.
std::string elfInterpreter(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  Elf64_Ehdr eh;
  if (::pread(fd, &eh, sizeof eh, 0) == static_cast<ssize_t>(sizeof eh) && eh.e_ident[EI_MAG0] == ELFMAG0 &&
      eh.e_ident[EI_MAG1] == ELFMAG1 && eh.e_ident[EI_MAG2] == ELFMAG2 && eh.e_ident[EI_MAG3] == ELFMAG3 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_phentsize == sizeof(Elf64_Phdr) && eh.e_phnum < 256) {
    for (int i = 0; i < eh.e_phnum; ++i) {
      Elf64_Phdr ph;
      if (::pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) != static_cast<ssize_t>(sizeof ph)) break;
      if (ph.p_type != PT_INTERP || ph.p_filesz == 0 || ph.p_filesz > 4096) continue;
      std::string buf(ph.p_filesz, '\0');
      if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(ph.p_offset)) == static_cast<ssize_t>(buf.size())) {
        out = buf.c_str();
      }
      break;
    }
  }
  ::close(fd);
  return out;
}

// What git at `none` may run, found once: the git binary and its exec path, sh, ssh and the
// signature checkers, and the loaders they name.
struct gitPrograms {
  std::vector<std::string> files;  // executables and loaders
  std::vector<std::string> dirs;   // git's exec path
};

const gitPrograms& programsAtNone() {
  static const gitPrograms p = [] {
    gitPrograms out;
    std::set<std::string> seen;
    auto add_file = [&](const std::string& path) {
      std::string real = realPath(path);
      if (real.empty() || !seen.insert(real).second) return;
      out.files.push_back(real);
      if (std::string interp = elfInterpreter(real); !interp.empty()) {
        if (std::string r = realPath(interp); !r.empty() && seen.insert(r).second) out.files.push_back(r);
      }
    };
    // sh: git starts a local transport's upload program and an ssh command line through it; at
    // this level it can run nothing else and write nothing more than git can.
    // man and what it formats pages with: `git help` shows a page through them.
    for (const char* name : {"git", "sh", "ssh", "gpg", "gpgsm", "ssh-keygen", "man", "groff", "nroff", "troff",
                             "grotty", "tbl", "eqn", "preconv", "col", "zsoelim", "manconv", "cat", "less"}) {
      if (auto found = process::LookPath(name)) add_file(*found);
    }
    // The directory git runs its own programs from (git-remote-https, git-upload-pack, ...).
    std::string exec_path;
    process::RunOptions opts;
    opts.on_output = [&exec_path](process::Stream s, std::string_view b) {
      if (s == process::Stream::kStdout && exec_path.size() < 4096) exec_path.append(b);
    };
    process::Spec spec{.program = "git", .args = {"--exec-path"}, .group = process::Group::kOwnGroup};
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
    if (process::LookPath("git")) {
      auto r = process::Run(ctx, spec, opts);
      if (r && r->status.Success()) {
        if (std::string real = realPath(std::string(TrimSpace(exec_path))); !real.empty()) {
          out.dirs.push_back(real);
          // Its programs are mostly links to git; the others may name a loader of their own.
          if (DIR* d = ::opendir(real.c_str())) {
            while (struct dirent* e = ::readdir(d)) {
              if (e->d_name[0] == '.') continue;
              std::string f = joinPath(real, e->d_name);
              struct stat st;
              if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
              if (std::string interp = elfInterpreter(f); !interp.empty()) {
                if (std::string ri = realPath(interp); !ri.empty() && seen.insert(ri).second) out.files.push_back(ri);
              }
            }
            ::closedir(d);
          }
        }
      }
    }
    cancel();
    return out;
  }();
  return p;
}

// The repository of a working directory: its git directory and the directory it shares with
// other worktrees, read from the .git entry of the directory or its nearest ancestor that has
// one (a worktree's .git file names its git directory, whose commondir names the shared one).
struct repoDirs {
  std::string top, git_dir, common;
};

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::string line;
  std::getline(in, line);
  return std::string(TrimSpace(line));
}

repoDirs findRepo(const std::string& cwd) {
  repoDirs r;
  std::string dir = cwd;
  for (int depth = 0; depth < 128; ++depth) {
    std::string dot = joinPath(dir, ".git");
    struct stat st;
    if (::stat(dot.c_str(), &st) == 0) {
      r.top = dir;
      if (S_ISDIR(st.st_mode)) {
        r.git_dir = dot;
      } else {
        std::string line = readSmallFile(dot);
        if (line.starts_with("gitdir:")) {
          std::string g(TrimSpace(std::string_view(line).substr(7)));
          if (!g.empty() && g[0] != '/') g = joinPath(dir, g);
          r.git_dir = realPath(g);
        }
      }
      if (!r.git_dir.empty()) {
        std::string common = readSmallFile(joinPath(r.git_dir, "commondir"));
        if (!common.empty() && common[0] != '/') common = joinPath(r.git_dir, common);
        r.common = common.empty() ? r.git_dir : realPath(common);
        if (r.common.empty()) r.common = r.git_dir;
      }
      return r;
    }
    if (dir == "/") break;
    dir = parentDir(dir);
  }
  return r;
}

bool within(const std::string& path, const std::string& dir) {
  return path == dir || (dir == "/" ? path.size() > 1 : path.size() > dir.size() &&
                                                            path.compare(0, dir.size(), dir) == 0 &&
                                                            path[dir.size()] == '/');
}

// The entries of dir as absolute paths, except those named in keep.
void entriesExcept(const std::string& dir, const std::set<std::string>& keep, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || keep.count(std::string(name))) continue;
    out.push_back(joinPath(dir, name));
  }
  ::closedir(d);
}

constexpr uint64_t kDeviceRights = landlock::kRead | landlock::kWrite;

// The agent's per-user directory of the host's user; empty without a home.
std::string userAgentDir() {
  const char* home = std::getenv("HOME");
  return home && *home ? joinPath(home, ".kiv-agent") : std::string();
}

}  // namespace

Context WithWriteLevel(const Context& ctx, std::string level) {
  return Context::WithValue(ctx, &kWriteLevelKey, std::make_shared<const std::string>(std::move(level)));
}

std::string writeLevelFrom(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::string>(&kWriteLevelKey);
  return v ? *v : std::string();
}

std::string LandlockStatusText() {
  if (landlock::Abi() >= 6) return fmt::format("landlock ABI {}", landlock::Abi());
  if (landlock::Abi() >= 1) {
    return fmt::format("landlock ABI {} (signals and abstract sockets not scoped)", landlock::Abi());
  }
  return fmt::format("no landlock: {}; commands are judged by their words only", landlock::UnavailableReason());
}

WriteAreas WriteAreasFor(const Context& ctx, const DomainRequest& req) {
  WriteAreas w;
  w.level = req.level;
  w.cwd = realPath(req.cwd.empty() ? "." : req.cwd);
  // A working directory that is not there: nothing is granted.
  if (w.cwd.empty()) return w;
  const bool none = req.level == "none";
  const bool tree_writes = req.level == "no-commit" || req.level == "branch";
  w.everywhere = !none && !tree_writes;
  // Only the programs `none` runs: nothing granted below may be executed but those.
  const bool own_programs = none || (tree_writes && req.own_programs);
  const uint64_t granted = own_programs ? landlock::kAll & ~landlock::kExecute : landlock::kAll;
  const uint64_t no_exec = landlock::kAll & ~landlock::kExecute;
  const std::string& cwd = w.cwd;

  // The session's own tree: its region directory inside the checkout's .kiv, else the top of the
  // repository it works in, else the working directory itself.
  const std::string base = ForeignTreeBase(cwd);
  const repoDirs repo = req.git_dir.empty() ? findRepo(cwd) : repoDirs{req.repo_tree, req.git_dir, req.common_dir};
  w.git_dir = repo.git_dir;
  w.common = repo.common;
  std::string tree = repo.top.empty() ? cwd : repo.top;
  std::vector<std::string>& denied = w.kept;
  std::set<std::string> keep;
  for (const auto& name : deadTreesFrom(ctx)) keep.insert(name);
  for (const char* region : {".kiv/wt", ".kiv/clone"}) {
    const std::string root = joinPath(base, region);
    if (within(cwd, root) && cwd != root) {
      std::string rest = cwd.substr(root.size() + 1);
      std::string name = rest.substr(0, rest.find('/'));
      tree = joinPath(root, name);
      std::set<std::string> k = keep;
      k.insert(name);
      entriesExcept(root, k, denied);
    } else {
      entriesExcept(root, keep, denied);
    }
  }
  // Every session tree of the other checkouts this host has served, ended ones too.
  if (judgeServedCheckouts) noteCheckout(cwd);
  for (const auto& other : judgeServedCheckouts ? otherCheckouts(base) : std::vector<std::string>{}) {
    for (const char* region : {".kiv/wt", ".kiv/clone"}) entriesExcept(joinPath(other, region), {}, denied);
  }
  // The agent's per-user directory and stores, and the other sessions' scratch directories.
  const int64_t sid = sessionIDFrom(ctx);
  w.scratch = sid != 0 ? scratchDirForSession(sid) : std::string();
  if (const std::string dir = userAgentDir(); !dir.empty()) denied.push_back(dir);
  for (auto& f : storeDatabaseFiles()) denied.push_back(std::move(f));
  entriesExcept(scratchRoot(), sid != 0 ? std::set<std::string>{fmt::format("s{}", sid)} : std::set<std::string>{},
                denied);
  // A working directory inside what is kept (a tree of the per-user directory) keeps its own.
  std::erase_if(denied, [&](const std::string& d) { return within(cwd, d) && !within(d, cwd); });
  // Hidden by the command's private view instead (CommandMounts): whole directories are granted.
  if (req.masked) denied.clear();

  auto add = [&w](std::string path, uint64_t rights, std::string_view what, bool is_tree = false,
                  bool file = false, bool made = false) {
    if (!path.empty()) w.areas.push_back({std::move(path), rights, what, is_tree, file, made});
  };
  for (const auto& d : req.extra_write) add(d, granted, "the run's own files");
  const std::string& scratch = w.scratch;
  if (none) {
    // git's temporary files go where TMPDIR points: the session's scratch directory, or the host's
    // temporary directory for a call of no session.
    if (scratch.empty()) {
      add(hostTempDir(), no_exec, "the host's temporary directory");
    } else {
      add(scratch, no_exec, "its scratch directory ($TMPDIR)");
    }
    // The repository's objects: what a fetch brings, and the temporary object directory of a
    // remerge diff.
    if (!repo.common.empty()) {
      add(joinPath(repo.common, "objects"), no_exec, "the repository's objects");
      if (req.fetches) {
        for (const char* d : {"refs/remotes", "logs/refs/remotes"}) {
          add(joinPath(repo.common, d), no_exec, "what a fetch writes", false, false, true);
        }
        // FETCH_HEAD is the worktree's own.
        add(joinPath(repo.git_dir, "FETCH_HEAD"), landlock::kWriteFile | landlock::kTruncate, "what a fetch writes",
            false, true, true);
      }
    }
    return w;
  }
  if (tree_writes) {
    // A shell or git call's changes to the refs are read before and after it and put back; a job's
    // are not, so where the git directories lie outside its tree the kernel keeps them instead.
    // A tree that holds its git directory (a clone, the user's checkout) cannot be written without
    // it: a right on a directory reaches everything beneath it.
    const bool refs_kept = req.job && !repo.common.empty() && !within(repo.git_dir, tree) && !within(repo.common, tree);
    add(tree, granted, "its tree", true);
    for (const std::string& g : {repo.git_dir, repo.common, joinPath(tree, ".git")}) {
      if (!g.empty() && std::find(w.git_only.begin(), w.git_only.end(), g) == w.git_only.end()) w.git_only.push_back(g);
    }
    if (refs_kept) {
      add(joinPath(repo.common, "objects"), granted, "the repository's objects");
    } else {
      add(repo.git_dir, granted, "the repository's git directory", true);
      if (repo.common != repo.git_dir) add(repo.common, granted, "the repository's git directory", true);
    }
    std::string cache;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) {
      cache = x;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
      cache = joinPath(home, ".cache");
    }
    add(cache, granted, "the user's cache directory");
  } else {
    add(tree, granted, "its tree", true);
  }
  add(scratch, granted, "its scratch directory ($TMPDIR)");
  return w;
}

kiv::Result<std::optional<landlock::Ruleset>> CommandDomain(const Context& ctx, const DomainRequest& req) {
  if (landlock::Abi() < 1) return std::optional<landlock::Ruleset>();
  auto fail = [](const Error& e) { return Fail(Wrap("command domain", e)); };
  // The kernel keeps only what exists: the per-user directory is made (private) before the
  // domain is built, so that no command makes it and plants what the host later reads there.
  if (const std::string dir = userAgentDir(); !dir.empty()) (void)::mkdir(dir.c_str(), 0700);
  auto rs = landlock::Ruleset::Create();
  if (!rs) return fail(rs.error());

  const WriteAreas w = WriteAreasFor(ctx, req);
  if (w.cwd.empty()) return std::optional<landlock::Ruleset>(std::move(*rs));
  const std::vector<std::string>& denied = w.kept;
  const bool none = req.level == "none";
  const bool tree_writes = req.level == "no-commit" || req.level == "branch";
  const bool own_programs = none || (tree_writes && req.own_programs);

  const uint64_t everywhere = own_programs ? landlock::kReadFile
                              : w.everywhere ? landlock::kAll
                                             : (landlock::kReadFile | landlock::kExecute);
  if (auto st = rs->AllowAllBut(denied, everywhere); !st) return fail(st.error());
  // Names can be listed everywhere; what the denied entries hold cannot be opened.
  if (auto st = rs->Allow("/", landlock::kReadDir); !st) return fail(st.error());
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty",
                          "/dev/ptmx", "/dev/pts"}) {
    if (auto st = rs->Allow(dev, kDeviceRights); !st) return fail(st.error());
  }

  if (own_programs) {
    const gitPrograms& progs = programsAtNone();
    for (const auto& f : progs.files) {
      if (auto st = rs->Allow(f, landlock::kReadFile | landlock::kExecute); !st) return fail(st.error());
    }
    for (const auto& d : progs.dirs) {
      if (auto st = rs->Allow(d, landlock::kRead | landlock::kExecute); !st) return fail(st.error());
    }
    for (const auto& f : req.extra_exec) {
      if (auto st = rs->Allow(f, landlock::kReadFile | landlock::kExecute); !st) return fail(st.error());
      if (std::string interp = elfInterpreter(f); !interp.empty()) {
        if (auto st = rs->Allow(interp, landlock::kReadFile | landlock::kExecute); !st) return fail(st.error());
      }
    }
  }

  // The session's own tree. One that holds other sessions' trees (the checkout's own directory,
  // whose .kiv holds the worktrees) gets its entries one by one, and on its top directory the
  // rights to list, add, remove and write entries without reading them: a right on a directory
  // reaches everything beneath it, so the trees below stay unreadable but not unwritable.
  auto own = [&](const std::string& dir, uint64_t granted) -> Status {
    bool holds_denied = false;
    for (const auto& d : denied) holds_denied = holds_denied || (within(realPath(d), dir) && realPath(d) != dir);
    if (!holds_denied) return rs->Allow(dir, granted);
    if (auto st = rs->AllowAllBut(denied, granted, dir); !st) return st;
    return rs->Allow(dir, landlock::kMakeRemove | landlock::kReadDir | landlock::kWriteFile | landlock::kTruncate);
  };
  for (const WriteArea& a : w.areas) {
    // What a fetch writes, made beforehand where missing: the domain cannot let git add entries
    // to the git directory itself without letting it add hooks and configuration too.
    if (a.made && a.file) {
      int fd = ::open(a.path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    } else if (a.made) {
      (void)defaultMkdirAll(a.path, 0755);
    }
    if (auto st = a.tree ? own(a.path, a.rights) : rs->Allow(a.path, a.rights); !st) return fail(st.error());
  }
  return std::optional<landlock::Ruleset>(std::move(*rs));
}

// ---- the host's own git runs ----

kiv::Result<std::optional<landlock::Ruleset>> HostGitDomain(const Context& ctx, const std::string& dir,
                                                            const std::string& tree, const std::string& git_dir,
                                                            const std::string& common_dir,
                                                            const std::vector<std::string>& extra_exec) {
  if (landlock::Abi() < 1) return std::optional<landlock::Ruleset>();
  Context run_ctx = ctx;
  if (!tree.empty()) {
    // The session tree the run works for, from the checkout that holds it: let through as an
    // ended session's tree is, so that it alone of the checkout's trees stays reachable.
    std::set<std::string> dead = deadTreesFrom(ctx);
    dead.insert(lastPathElement(tree));
    run_ctx = WithDeadTrees(ctx, std::vector<std::string>(dead.begin(), dead.end()));
  }
  DomainRequest req{.level = "branch", .cwd = dir, .extra_exec = extra_exec, .own_programs = true};
  if (!git_dir.empty()) {
    req.git_dir = git_dir;
    req.common_dir = common_dir.empty() ? git_dir : common_dir;
    auto located = findRepo(realPath(dir));
    req.repo_tree = located.top;
  }
  return CommandDomain(run_ctx, req);
}

// ---- the repository's metadata kept by a private view ----

namespace {

bool entryExists(const std::string& p, bool* dir = nullptr) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (dir != nullptr) *dir = S_ISDIR(st.st_mode);
  return true;
}

// dir made where missing (with its parents); whether it is a directory now.
bool madeDir(const std::string& dir) {
  bool is_dir = false;
  if (entryExists(dir, &is_dir)) return is_dir;
  return defaultMkdirAll(dir, 0755).has_value() && entryExists(dir, &is_dir) && is_dir;
}

// A name under refs/heads/kiv/ that belongs to the session whose tree is named own: "s3",
// "s3-fix", "s3.2", "s3/…".
bool ownKivName(std::string_view name, std::string_view own) {
  if (own.empty() || !name.starts_with(own)) return false;
  if (name.size() == own.size()) return true;
  const char c = name[own.size()];
  return c == '-' || c == '.' || c == '_' || c == '/';
}

}  // namespace

std::string MountNamespaceStatusText() {
  if (process::MountNamespaces()) return "";
  return fmt::format("no mount namespaces: {}; a repository's configuration, hooks and other refs are kept by "
                     "reading them before and after each call",
                     process::UnavailableMountReason());
}

namespace {

// Covers path, or, where it holds one of keepers, each of its entries but the ones on the way
// there: a directory with an empty one, a file with the null device (*around set when it went
// around a keeper).
void maskAround(const std::string& path, const std::vector<std::string>& keepers, int depth,
                std::vector<process::MountStep>& out, bool* around) {
  using Kind = process::MountStep::Kind;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  bool holds = false;
  for (const auto& k : keepers) holds = holds || (within(k, path) && k != path);
  for (const auto& k : keepers) {
    if (path == k) return;
  }
  if (holds && S_ISDIR(st.st_mode) && depth < 32) {
    *around = true;
    std::vector<std::string> entries;
    entriesExcept(path, {}, entries);
    for (const auto& e : entries) maskAround(e, keepers, depth + 1, out, around);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    out.push_back(process::MountStepFor(Kind::kHide, path));
  } else if (S_ISREG(st.st_mode)) {
    out.push_back(process::MountStepFor(Kind::kHideFile, path));
  }
}

}  // namespace

bool takeCommandViews = true;

std::optional<CommandView> CommandMounts(const Context& ctx, const DomainRequest& req) {
  if (req.level == "none" || !takeCommandViews) return std::nullopt;
  if (!process::MountNamespaces()) return std::nullopt;
  const std::string cwd = realPath(req.cwd.empty() ? "." : req.cwd);
  if (cwd.empty()) return std::nullopt;
  const bool tree_levels = req.level == "no-commit" || req.level == "branch";
  using Kind = process::MountStep::Kind;
  CommandView v;
  std::vector<process::MountStep> later;  // read-only steps inside writable ones
  auto add = [](std::vector<process::MountStep>& to, Kind k, const std::string& p) {
    if (entryExists(p)) to.push_back(process::MountStepFor(k, p));
  };

  // What no command may reach: the checkout's other live session trees, every session tree of the
  // other checkouts the host has served, the agent's per-user directory and stores, the other
  // sessions' scratch directories. The working directory and the session's scratch directory stay.
  const std::string base = ForeignTreeBase(cwd);
  std::set<std::string> keep;
  for (const auto& name : deadTreesFrom(ctx)) keep.insert(name);
  std::string own_tree;
  for (const char* region : {".kiv/wt", ".kiv/clone"}) {
    const std::string root = joinPath(base, region);
    if (within(cwd, root) && cwd != root) {
      const std::string rest = cwd.substr(root.size() + 1);
      own_tree = rest.substr(0, rest.find('/'));
    }
  }
  std::vector<std::string> masked;
  for (const char* region : {".kiv/wt", ".kiv/clone"}) {
    std::set<std::string> k = keep;
    if (!own_tree.empty()) k.insert(own_tree);
    entriesExcept(joinPath(base, region), k, masked);
  }
  if (judgeServedCheckouts) noteCheckout(cwd);
  for (const auto& other : judgeServedCheckouts ? otherCheckouts(base) : std::vector<std::string>{}) {
    for (const char* region : {".kiv/wt", ".kiv/clone"}) entriesExcept(joinPath(other, region), {}, masked);
  }
  const int64_t sid = sessionIDFrom(ctx);
  const std::string scratch = sid != 0 ? scratchDirForSession(sid) : std::string();
  if (const char* home = std::getenv("HOME"); home && *home) masked.push_back(joinPath(home, ".kiv-agent"));
  for (auto& f : storeDatabaseFiles()) masked.push_back(std::move(f));
  entriesExcept(scratchRoot(), sid != 0 ? std::set<std::string>{fmt::format("s{}", sid)} : std::set<std::string>{},
                masked);
  std::vector<std::string> keepers = {cwd};
  if (!scratch.empty()) {
    if (std::string r = realPath(scratch); !r.empty()) keepers.push_back(r);
  }
  // The run's own files (a job's notify FIFO in the per-user directory) stay in sight.
  for (const auto& e : req.extra_write) {
    if (std::string r = realPath(e); !r.empty()) keepers.push_back(r);
  }
  std::set<std::string> seen;
  bool around = false;
  for (const auto& m : masked) {
    const std::string r = realPath(m);
    if (r.empty() || !seen.insert(r).second) continue;
    maskAround(r, keepers, 0, later, &around);
  }
  // Where the view only goes around what it keeps in sight, the domain still denies the rest, and
  // no file is covered with the null device, which the domain would let read as empty.
  v.masks = !around;
  if (around) std::erase_if(later, [](const process::MountStep& m) { return m.kind == process::MountStep::Kind::kHideFile; });

  const auto repo = tree_levels ? hostRepoOf(cwd) : std::nullopt;
  if (repo) {
    const std::string& g = repo->common_dir;
    const std::string& w = repo->git_dir;
    // A linked worktree's git directories lie outside its tree.
    const bool linked = w != g && !within(g, repo->tree);
    const bool clone = within(repo->tree, joinPath(base, ".kiv/clone")) && repo->tree != joinPath(base, ".kiv/clone");
    const int64_t sid = sessionIDFrom(ctx);
    // The session's own branch name under kiv/: the one its worktree's HEAD is on, else its tree's.
    std::string own = !own_tree.empty() ? own_tree : sid != 0 ? fmt::format("s{}", sid) : std::string();
    if (std::string head = readSmallFile(joinPath(w, "HEAD")); head.starts_with("ref: refs/heads/kiv/")) {
      const std::string rest = head.substr(20);
      own = rest.substr(0, rest.find('/'));
    }
    // Hooks and info made where missing, so that none can be added.
    (void)madeDir(joinPath(g, "hooks"));
    (void)madeDir(joinPath(g, "info"));
    if (clone) {
      // The clone's refs are its own; what git runs and reads as settings is not.
      add(v.plan.steps, Kind::kWritable, g);
      for (const char* name : {"config", "config.worktree", "hooks", "info", "modules", "remotes", "branches"}) {
        add(later, Kind::kReadOnly, joinPath(g, name));
      }
    } else {
      v.refs_kept = true;
      std::vector<std::string> writable;
      for (const char* d : {"refs/remotes", "logs/refs/remotes"}) writable.push_back(joinPath(g, d));
      if (req.level == "branch") {
        for (const char* d : {"refs/heads/kiv", "logs/refs/heads/kiv"}) writable.push_back(joinPath(g, d));
      }
      std::erase_if(writable, [](const std::string& d) { return !madeDir(d); });
      if (linked) {
        // The whole git directory lies outside the tree: read-only but for what the command's own
        // work writes.
        writable.push_back(joinPath(g, "objects"));
        writable.push_back(w);
        for (const auto& d : writable) add(v.plan.steps, Kind::kWritable, d);
        add(v.plan.steps, Kind::kReadOnly, g);
        for (const char* name : {"commondir", "gitdir", "config.worktree"}) add(later, Kind::kReadOnly, joinPath(w, name));
        add(later, Kind::kReadOnly, joinPath(repo->tree, ".git"));
      } else {
        // The git directory lies inside the tree, and its own HEAD and index are the command's to
        // write: it stays writable, held in place, and what it holds of the user's is kept.
        add(v.plan.steps, Kind::kWritable, g);
        // An absent packed-refs could be made with any ref in it.
        const std::string packed = joinPath(g, "packed-refs");
        if (!entryExists(packed)) {
          int fd = ::open(packed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
          if (fd >= 0) ::close(fd);
        }
        for (const auto& d : writable) add(v.plan.steps, Kind::kWritable, d);
        for (const char* name : {"config", "config.worktree", "hooks", "info", "packed-refs", "refs", "logs/refs",
                                 "worktrees", "modules", "remotes", "branches"}) {
          add(v.plan.steps, Kind::kReadOnly, joinPath(g, name));
        }
      }
      if (req.level == "branch") {
        // Other sessions' branches under kiv/ stay theirs.
        for (const char* d : {"refs/heads/kiv", "logs/refs/heads/kiv"}) {
          std::vector<std::string> names;
          entriesExcept(joinPath(g, d), {}, names);
          for (const auto& n : names) {
            if (!ownKivName(lastPathElement(n), own)) add(later, Kind::kReadOnly, n);
          }
        }
      }
    }
  }
  for (auto& m : later) v.plan.steps.push_back(std::move(m));
  return v;
}

}  // namespace kiv::toolhost
