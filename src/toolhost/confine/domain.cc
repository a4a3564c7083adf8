#include "toolhost/confine/domain.h"

#include <algorithm>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "toolhost/core/internal.h"

namespace kiv::toolhost {

namespace {

const char kWriteLevelKey = 0;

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
      std::string real = RealPath(path);
      if (real.empty() || !seen.insert(real).second) return;
      out.files.push_back(real);
      if (std::string interp = elfInterpreter(real); !interp.empty()) {
        if (std::string r = RealPath(interp); !r.empty() && seen.insert(r).second) out.files.push_back(r);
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
        if (std::string real = RealPath(std::string(TrimSpace(exec_path))); !real.empty()) {
          out.dirs.push_back(real);
          // Its programs are mostly links to git; the others may name a loader of their own.
          if (DIR* d = ::opendir(real.c_str())) {
            while (struct dirent* e = ::readdir(d)) {
              if (e->d_name[0] == '.') continue;
              std::string f = JoinPath(real, e->d_name);
              struct stat st;
              if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
              if (std::string interp = elfInterpreter(f); !interp.empty()) {
                if (std::string ri = RealPath(interp); !ri.empty() && seen.insert(ri).second) out.files.push_back(ri);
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

// The entries of dir as absolute paths, except those named in keep.
void entriesExcept(const std::string& dir, const std::set<std::string>& keep, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || keep.count(std::string(name))) continue;
    out.push_back(JoinPath(dir, name));
  }
  ::closedir(d);
}

constexpr uint64_t kDeviceRights = landlock::kRead | landlock::kWrite;

// The agent's per-user directory of the host's user; empty without a home.
std::string userAgentDir() {
  const char* home = std::getenv("HOME");
  return home && *home ? JoinPath(home, ".kiv-agent") : std::string();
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

namespace {

// The name of the session tree cwd lies in (its directory in the checkout's .kiv/wt or
// .kiv/clone below base), with that region's directory; empty when it lies in none.
std::pair<std::string, std::string> sessionTreeOf(const std::string& cwd, const std::string& base) {
  for (const char* region : {".kiv/wt", ".kiv/clone"}) {
    const std::string root = JoinPath(base, region);
    if (PathWithin(cwd, root) && cwd != root) {
      const std::string rest = cwd.substr(root.size() + 1);
      return {rest.substr(0, rest.find('/')), root};
    }
  }
  return {};
}

// What no command of the call reaches at any level, into out: the checkout's other live session
// trees (the ended ones let through, and own_tree in its region own_region), every session tree of
// the other checkouts the host has served, the agent's per-user directory and stores, the other
// sessions' scratch directories; of these, a place the working directory lies in keeps its own.
void keptPlaces(const Context& ctx, const std::string& cwd, const std::string& base, const std::string& own_tree,
                const std::string& own_region, std::vector<std::string>& out) {
  std::set<std::string> keep;
  for (const auto& name : deadTreesFrom(ctx)) keep.insert(name);
  for (const char* region : {".kiv/wt", ".kiv/clone"}) {
    const std::string root = JoinPath(base, region);
    if (root != own_region) {
      entriesExcept(root, keep, out);
      continue;
    }
    std::set<std::string> k = keep;
    k.insert(own_tree);
    entriesExcept(root, k, out);
  }
  // Every session tree of the other checkouts this host has served, ended ones too.
  const HostState& host = hostStateOf(ctx);
  if (host.judge_served_checkouts) noteCheckout(cwd);
  for (const auto& other : host.judge_served_checkouts ? otherCheckouts(base) : std::vector<std::string>{}) {
    for (const char* region : {".kiv/wt", ".kiv/clone"}) entriesExcept(JoinPath(other, region), {}, out);
  }
  // The agent's per-user directory and stores, and the other sessions' scratch directories.
  const int64_t sid = sessionIDFrom(ctx);
  if (const std::string dir = userAgentDir(); !dir.empty()) out.push_back(dir);
  for (auto& f : storeDatabaseFiles(host)) out.push_back(std::move(f));
  entriesExcept(scratchRoot(), sid != 0 ? std::set<std::string>{fmt::format("s{}", sid)} : std::set<std::string>{},
                out);
  // A working directory inside what is kept (a tree of the per-user directory) keeps its own.
  std::erase_if(out, [&](const std::string& d) { return PathWithin(cwd, d) && !PathWithin(d, cwd); });
}

// Adds an area of w (none for an empty path).
void addArea(WriteAreas& w, std::string path, uint64_t rights, std::string_view what, bool is_tree = false,
             bool file = false, bool made = false) {
  if (!path.empty()) w.areas.push_back({std::move(path), rights, what, is_tree, file, made});
}

// The areas of `none`: git's temporary files go where TMPDIR points (the session's scratch
// directory, or the host's temporary directory for a call of no session); the repository's objects
// (what a fetch brings, and the temporary object directory of a remerge diff); and for a run that
// fetches, what a fetch writes.
void addReadOnlyLevelAreas(WriteAreas& w, const DomainRequest& req, const hostRepo& repo) {
  const uint64_t no_exec = landlock::kAll & ~landlock::kExecute;
  if (w.scratch.empty()) {
    addArea(w, hostTempDir(), no_exec, "the host's temporary directory");
  } else {
    addArea(w, w.scratch, no_exec, "its scratch directory ($TMPDIR)");
  }
  if (repo.common_dir.empty()) return;
  addArea(w, JoinPath(repo.common_dir, "objects"), no_exec, "the repository's objects");
  if (!req.fetches) return;
  for (const char* d : {"refs/remotes", "logs/refs/remotes"}) {
    addArea(w, JoinPath(repo.common_dir, d), no_exec, "what a fetch writes", false, false, true);
  }
  // FETCH_HEAD is the worktree's own.
  addArea(w, JoinPath(repo.git_dir, "FETCH_HEAD"), landlock::kWriteFile | landlock::kTruncate, "what a fetch writes",
          false, true, true);
}

// The areas of `no-commit` and `branch` besides the tree: its git directories (named as written by
// git alone), and the user's cache directory.
void addTreeLevelAreas(WriteAreas& w, const DomainRequest& req, const hostRepo& repo, const std::string& tree,
                       uint64_t granted) {
  // A shell or git call's changes to the refs are read before and after it and put back; a job's
  // are not, so where the git directories lie outside its tree the kernel keeps them instead.
  // A tree that holds its git directory (a clone, the user's checkout) cannot be written without
  // it: a right on a directory reaches everything beneath it.
  const bool refs_kept = req.job && !repo.common_dir.empty() && !PathWithin(repo.git_dir, tree) &&
                         !PathWithin(repo.common_dir, tree);
  for (const std::string& g : {repo.git_dir, repo.common_dir, JoinPath(tree, ".git")}) {
    if (!g.empty() && std::find(w.git_only.begin(), w.git_only.end(), g) == w.git_only.end()) w.git_only.push_back(g);
  }
  if (refs_kept) {
    addArea(w, JoinPath(repo.common_dir, "objects"), granted, "the repository's objects");
  } else {
    addArea(w, repo.git_dir, granted, "the repository's git directory", true);
    if (repo.common_dir != repo.git_dir) addArea(w, repo.common_dir, granted, "the repository's git directory", true);
  }
  std::string cache;
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) {
    cache = x;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    cache = JoinPath(home, ".cache");
  }
  addArea(w, cache, granted, "the user's cache directory");
}

}  // namespace

WriteAreas WriteAreasFor(const Context& ctx, const DomainRequest& req) {
  WriteAreas w;
  w.level = req.level;
  w.cwd = RealPath(req.cwd.empty() ? "." : req.cwd);
  // A working directory that is not there: nothing is granted.
  if (w.cwd.empty()) return w;
  const bool none = req.level == "none";
  const bool tree_writes = req.level == "no-commit" || req.level == "branch";
  w.everywhere = !none && !tree_writes;
  // Only the programs `none` runs: nothing granted below may be executed but those.
  const bool own_programs = none || (tree_writes && req.own_programs);
  const uint64_t granted = own_programs ? landlock::kAll & ~landlock::kExecute : landlock::kAll;

  // The session's own tree: its region directory inside the checkout's .kiv, else the top of the
  // repository it works in, else the working directory itself. The repository as the host locates
  // it (hostRepoOf), not as a .git file the call may have rewritten names it.
  const std::string base = ForeignTreeBase(w.cwd);
  const hostRepo repo = req.git_dir.empty() ? hostRepoOf(w.cwd).value_or(hostRepo{})
                                            : hostRepo{req.repo_tree, req.git_dir, req.common_dir};
  w.git_dir = repo.git_dir;
  w.common = repo.common_dir;
  const auto [own_tree, region] = sessionTreeOf(w.cwd, base);
  const std::string tree = !own_tree.empty() ? JoinPath(region, own_tree) : repo.tree.empty() ? w.cwd : repo.tree;
  const int64_t sid = sessionIDFrom(ctx);
  w.scratch = sid != 0 ? scratchDirForSession(sid) : std::string();
  // Hidden by the command's private view instead (CommandMounts, which found them for this very
  // command): whole directories are granted, and they are not looked for again.
  if (!req.masked) keptPlaces(ctx, w.cwd, base, own_tree, region, w.kept);

  for (const auto& d : req.extra_write) addArea(w, d, granted, "the run's own files");
  if (none) {
    addReadOnlyLevelAreas(w, req, repo);
    return w;
  }
  addArea(w, tree, granted, "its tree", true);
  if (tree_writes) addTreeLevelAreas(w, req, repo, tree, granted);
  addArea(w, w.scratch, granted, "its scratch directory ($TMPDIR)");
  return w;
}

namespace {

// Reading (and, by the level, writing and running) everywhere but the kept places; names listed
// everywhere; the terminal devices and the null device.
Status allowEverywhereButKept(landlock::Ruleset& rs, const WriteAreas& w, bool own_programs) {
  const uint64_t everywhere = own_programs ? landlock::kReadFile
                              : w.everywhere ? landlock::kAll
                                             : (landlock::kReadFile | landlock::kExecute);
  if (auto st = rs.AllowAllBut(w.kept, everywhere); !st) return st;
  // Names can be listed everywhere; what the denied entries hold cannot be opened.
  if (auto st = rs.Allow("/", landlock::kReadDir); !st) return st;
  for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty",
                          "/dev/ptmx", "/dev/pts"}) {
    if (auto st = rs.Allow(dev, kDeviceRights); !st) return st;
  }
  return Ok();
}

// Running git's own programs (and the loaders they name), and the run's own (extra_exec).
Status allowOwnPrograms(landlock::Ruleset& rs, const DomainRequest& req) {
  const gitPrograms& progs = programsAtNone();
  for (const auto& f : progs.files) {
    if (auto st = rs.Allow(f, landlock::kReadFile | landlock::kExecute); !st) return st;
  }
  for (const auto& d : progs.dirs) {
    if (auto st = rs.Allow(d, landlock::kRead | landlock::kExecute); !st) return st;
  }
  for (const auto& f : req.extra_exec) {
    if (auto st = rs.Allow(f, landlock::kReadFile | landlock::kExecute); !st) return st;
    if (std::string interp = elfInterpreter(f); !interp.empty()) {
      if (auto st = rs.Allow(interp, landlock::kReadFile | landlock::kExecute); !st) return st;
    }
  }
  return Ok();
}

// The session's own tree. One that holds kept places (the checkout's own directory, whose .kiv
// holds the worktrees) gets its entries one by one, and on its top directory the rights to list,
// add, remove and write entries without reading them: a right on a directory reaches everything
// beneath it, so the trees below stay unreadable but not unwritable.
Status allowOwnTree(landlock::Ruleset& rs, const std::vector<std::string>& kept, const std::string& dir,
                    uint64_t granted) {
  bool holds_kept = false;
  for (const auto& d : kept) holds_kept = holds_kept || (PathWithin(RealPath(d), dir) && RealPath(d) != dir);
  if (!holds_kept) return rs.Allow(dir, granted);
  if (auto st = rs.AllowAllBut(kept, granted, dir); !st) return st;
  return rs.Allow(dir, landlock::kMakeRemove | landlock::kReadDir | landlock::kWriteFile | landlock::kTruncate);
}

// The areas the level writes. What a fetch writes is made beforehand where missing: the domain
// cannot let git add entries to the git directory itself without letting it add hooks and
// configuration too.
Status allowAreas(landlock::Ruleset& rs, const WriteAreas& w) {
  for (const WriteArea& a : w.areas) {
    if (a.made && a.file) {
      int fd = ::open(a.path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    } else if (a.made) {
      (void)mkdirAll(a.path, 0755);
    }
    if (auto st = a.tree ? allowOwnTree(rs, w.kept, a.path, a.rights) : rs.Allow(a.path, a.rights); !st) return st;
  }
  return Ok();
}

}  // namespace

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
  const bool tree_writes = req.level == "no-commit" || req.level == "branch";
  const bool own_programs = req.level == "none" || (tree_writes && req.own_programs);
  if (auto st = allowEverywhereButKept(*rs, w, own_programs); !st) return fail(st.error());
  if (own_programs) {
    if (auto st = allowOwnPrograms(*rs, req); !st) return fail(st.error());
  }
  if (auto st = allowAreas(*rs, w); !st) return fail(st.error());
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
    if (auto located = hostRepoOf(RealPath(dir))) req.repo_tree = located->tree;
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
  return mkdirAll(dir, 0755).has_value() && entryExists(dir, &is_dir) && is_dir;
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
  for (const auto& k : keepers) holds = holds || (PathWithin(k, path) && k != path);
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

namespace {

using MountKind = process::MountStep::Kind;

// A view's steps: those taken first, and the read-only ones inside writable ones, taken after.
struct ViewSteps {
  std::vector<process::MountStep> first, later;
};

// Adds a step for p when something lies there.
void addStep(std::vector<process::MountStep>& to, MountKind k, const std::string& p) {
  if (entryExists(p)) to.push_back(process::MountStepFor(k, p));
}

// Hides what no command may reach: the checkout's other live session trees, every session tree of
// the other checkouts the host has served, the agent's per-user directory and stores, the other
// sessions' scratch directories. The working directory, the session's scratch directory and the
// run's own files (a job's notify FIFO in the per-user directory) stay in sight; true when the view
// had to go around one of them (maskAround).
bool hideOthers(const Context& ctx, const DomainRequest& req, const std::string& cwd, const std::string& base,
                const std::string& own_tree, ViewSteps& steps) {
  const HostState& host = hostStateOf(ctx);
  std::set<std::string> keep;
  for (const auto& name : deadTreesFrom(ctx)) keep.insert(name);
  if (!own_tree.empty()) keep.insert(own_tree);
  std::vector<std::string> masked;
  for (const char* region : {".kiv/wt", ".kiv/clone"}) entriesExcept(JoinPath(base, region), keep, masked);
  if (host.judge_served_checkouts) noteCheckout(cwd);
  for (const auto& other : host.judge_served_checkouts ? otherCheckouts(base) : std::vector<std::string>{}) {
    for (const char* region : {".kiv/wt", ".kiv/clone"}) entriesExcept(JoinPath(other, region), {}, masked);
  }
  const int64_t sid = sessionIDFrom(ctx);
  const std::string scratch = sid != 0 ? scratchDirForSession(sid) : std::string();
  if (const char* home = std::getenv("HOME"); home && *home) masked.push_back(JoinPath(home, ".kiv-agent"));
  for (auto& f : storeDatabaseFiles(host)) masked.push_back(std::move(f));
  entriesExcept(scratchRoot(), sid != 0 ? std::set<std::string>{fmt::format("s{}", sid)} : std::set<std::string>{},
                masked);
  std::vector<std::string> keepers = {cwd};
  if (!scratch.empty()) {
    if (std::string r = RealPath(scratch); !r.empty()) keepers.push_back(r);
  }
  for (const auto& e : req.extra_write) {
    if (std::string r = RealPath(e); !r.empty()) keepers.push_back(r);
  }
  std::set<std::string> seen;
  bool around = false;
  for (const auto& m : masked) {
    const std::string r = RealPath(m);
    if (r.empty() || !seen.insert(r).second) continue;
    maskAround(r, keepers, 0, steps.later, &around);
  }
  return around;
}

// A clone's git directory: its refs are its own; what git runs and reads as settings is not.
void keepClone(const std::string& g, ViewSteps& steps) {
  addStep(steps.first, MountKind::kWritable, g);
  for (const char* name : {"config", "config.worktree", "hooks", "info", "modules", "remotes", "branches"}) {
    addStep(steps.later, MountKind::kReadOnly, JoinPath(g, name));
  }
}

// The git directories of a repository the user shares (a linked worktree's, or the checkout's own
// at its top): what a fetch writes and, at `branch`, the branches under kiv/ stay writable, made
// where missing; the rest of what the user keeps there is read-only.
void keepShared(const DomainRequest& req, const hostRepo& repo, ViewSteps& steps) {
  const std::string& g = repo.common_dir;
  const std::string& w = repo.git_dir;
  std::vector<std::string> writable;
  for (const char* d : {"refs/remotes", "logs/refs/remotes"}) writable.push_back(JoinPath(g, d));
  if (req.level == "branch") {
    for (const char* d : {"refs/heads/kiv", "logs/refs/heads/kiv"}) writable.push_back(JoinPath(g, d));
  }
  std::erase_if(writable, [](const std::string& d) { return !madeDir(d); });
  // A linked worktree's git directories lie outside its tree.
  if (w != g && !PathWithin(g, repo.tree)) {
    // The whole git directory lies outside the tree: read-only but for what the command's own
    // work writes.
    writable.push_back(JoinPath(g, "objects"));
    writable.push_back(w);
    for (const auto& d : writable) addStep(steps.first, MountKind::kWritable, d);
    addStep(steps.first, MountKind::kReadOnly, g);
    for (const char* name : {"commondir", "gitdir", "config.worktree"}) {
      addStep(steps.later, MountKind::kReadOnly, JoinPath(w, name));
    }
    addStep(steps.later, MountKind::kReadOnly, JoinPath(repo.tree, ".git"));
    return;
  }
  // The git directory lies inside the tree, and its own HEAD and index are the command's to
  // write: it stays writable, held in place, and what it holds of the user's is kept.
  addStep(steps.first, MountKind::kWritable, g);
  // An absent packed-refs could be made with any ref in it.
  const std::string packed = JoinPath(g, "packed-refs");
  if (!entryExists(packed)) {
    int fd = ::open(packed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  for (const auto& d : writable) addStep(steps.first, MountKind::kWritable, d);
  for (const char* name : {"config", "config.worktree", "hooks", "info", "packed-refs", "refs", "logs/refs",
                           "worktrees", "modules", "remotes", "branches"}) {
    addStep(steps.first, MountKind::kReadOnly, JoinPath(g, name));
  }
}

// At `branch`, other sessions' branches under kiv/ stay theirs. own: the session's own branch
// name under kiv/, the one its worktree's HEAD is on, else its tree's.
void keepOthersBranches(const Context& ctx, const hostRepo& repo, const std::string& own_tree, ViewSteps& steps) {
  const int64_t sid = sessionIDFrom(ctx);
  std::string own = !own_tree.empty() ? own_tree : sid != 0 ? fmt::format("s{}", sid) : std::string();
  if (std::string head = firstLineOf(JoinPath(repo.git_dir, "HEAD"), LastLink::kFollow);
      head.starts_with("ref: refs/heads/kiv/")) {
    const std::string rest = head.substr(20);
    own = rest.substr(0, rest.find('/'));
  }
  for (const char* d : {"refs/heads/kiv", "logs/refs/heads/kiv"}) {
    std::vector<std::string> names;
    entriesExcept(JoinPath(repo.common_dir, d), {}, names);
    for (const auto& n : names) {
      if (!ownKivName(lastPathElement(n), own)) addStep(steps.later, MountKind::kReadOnly, n);
    }
  }
}

}  // namespace

std::optional<CommandView> CommandMounts(const Context& ctx, const DomainRequest& req) {
  if (req.level == "none" || !hostStateOf(ctx).take_command_views) return std::nullopt;
  if (!process::MountNamespaces()) return std::nullopt;
  const std::string cwd = RealPath(req.cwd.empty() ? "." : req.cwd);
  if (cwd.empty()) return std::nullopt;
  const std::string base = ForeignTreeBase(cwd);
  const std::string own_tree = sessionTreeOf(cwd, base).first;
  CommandView v;
  ViewSteps steps;
  // Where the view only goes around what it keeps in sight, the domain still denies the rest, and
  // no file is covered with the null device, which the domain would let read as empty.
  const bool around = hideOthers(ctx, req, cwd, base, own_tree, steps);
  v.masks = !around;
  if (around) {
    std::erase_if(steps.later, [](const process::MountStep& m) { return m.kind == MountKind::kHideFile; });
  }

  const bool tree_levels = req.level == "no-commit" || req.level == "branch";
  if (const auto repo = tree_levels ? hostRepoOf(cwd) : std::nullopt) {
    // Hooks and info made where missing, so that none can be added.
    (void)madeDir(JoinPath(repo->common_dir, "hooks"));
    (void)madeDir(JoinPath(repo->common_dir, "info"));
    const std::string clones = JoinPath(base, ".kiv/clone");
    if (PathWithin(repo->tree, clones) && repo->tree != clones) {
      keepClone(repo->common_dir, steps);
    } else {
      v.refs_kept = true;
      keepShared(req, *repo, steps);
      if (req.level == "branch") keepOthersBranches(ctx, *repo, own_tree, steps);
    }
  }
  v.plan.steps = std::move(steps.first);
  for (auto& m : steps.later) v.plan.steps.push_back(std::move(m));
  return v;
}

kiv::Result<CommandConfinement> ConfineCommand(const Context& ctx, DomainRequest req) {
  CommandConfinement c;
  if (auto view = CommandMounts(ctx, req)) c.view_ = std::make_unique<const CommandView>(std::move(*view));
  // What the view hides the domain need not deny entry by entry.
  req.masked = c.view_ && c.view_->masks;
  auto domain = CommandDomain(ctx, req);
  if (!domain) return Fail(domain.error());
  c.domain_ = std::move(*domain);
  return c;
}

}  // namespace kiv::toolhost
