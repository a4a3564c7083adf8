// The ref guard: reads the refs a write level keeps straight from the repository's files (one
// reading of the loose refs, one read of packed-refs, a few small files), so that reading them
// before and after every call costs far less than starting a git.
#include "toolhost/refguard.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/format.h"
#include "base/log.h"
#include "base/osfile.h"
#include "toolhost/domain.h"
#include "toolhost/gitargs.h"
#include "toolhost/hoststate.h"
#include "toolhost/internal.h"
#include "toolhost/looserefs.h"

namespace kiv::toolhost {
namespace {

namespace fs = std::filesystem;

// A reflog up to this size is kept whole, to be put back when a call shortens it.
constexpr size_t kKeptReflog = 1 << 20;
// A ledger keeps this many moves per session and this many sessions.
constexpr size_t kMaxMoves = 64;
constexpr size_t kMaxSessions = 512;

// The whole of a small regular file, or nullopt when it cannot be read as one (a FIFO is never
// waited on).
std::optional<std::string> readSmall(const std::string& path, size_t cap = 64 * 1024) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > cap) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

std::string trimmed(std::optional<std::string> s) { return s ? std::string(TrimSpace(*s)) : std::string(); }

std::string joinDir(const std::string& dir, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return fs::path(rel).lexically_normal().string();
  return (fs::path(dir) / rel).lexically_normal().string();
}

// The loose refs below dir, added to out over any of the same name.
void readLoose(const std::string& dir, std::map<std::string, std::string>& out) {
  std::map<std::string, std::string> loose = ReadLooseRefs(dir);
  if (out.empty()) {
    out = std::move(loose);
    return;
  }
  for (auto& [k, v] : loose) out.insert_or_assign(k, std::move(v));
}

// The refs of packed-refs, read in pieces, bounded (PackedRefsReader); fails when it is there but
// cannot be read as a regular file or holds more than the bound.
Status readPacked(const std::string& common, std::map<std::string, std::string>& out) {
  const std::string path = common + "/packed-refs";
  osfile::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return Ok();
    return Fail(Errorf("{} cannot be read: {}", path, std::strerror(errno)));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(Errorf("{} is no regular file", path));
  PackedRefsReader reader(out);
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errorf("{} cannot be read: {}", path, std::strerror(errno)));
    if (n == 0) break;
    if (!reader.Feed(std::string_view(chunk, static_cast<size_t>(n)))) break;
  }
  if (!reader.Finish()) return Fail(Errorf("{} {}", path, reader.Why()));
  return Ok();
}

}  // namespace

void ParsePackedRefs(std::string_view t, std::map<std::string, std::string>& out) {
  size_t i = 0;
  while (i < t.size()) {
    size_t j = t.find('\n', i);
    if (j == std::string_view::npos) j = t.size();
    std::string_view line = t.substr(i, j - i);
    i = j + 1;
    if (line.empty() || line[0] == '#' || line[0] == '^') continue;
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string name(line.substr(sp + 1));
    if (UnkeptRefName(name)) continue;
    // git writes the file sorted: each name then goes at the end without a search.
    const auto hint = !out.empty() && out.rbegin()->first < name ? out.end() : out.lower_bound(name);
    if (hint != out.end() && hint->first == name) continue;
    out.emplace_hint(hint, std::move(name), std::string(line.substr(0, sp)));
  }
}

bool PackedRefsReader::Feed(std::string_view piece) {
  if (over_) return false;
  total_ += piece.size();
  if (total_ > kMaxPackedRefsBytes) {
    over_ = true;
    pending_.clear();
    return false;
  }
  while (!piece.empty()) {
    const size_t nl = piece.find('\n');
    if (skipping_) {
      // The rest of a line too long to be a ref's.
      if (nl == std::string_view::npos) return true;
      skipping_ = false;
      piece.remove_prefix(nl + 1);
      continue;
    }
    if (nl == std::string_view::npos) {
      if (pending_.size() + piece.size() > kMaxPackedRefsLine) {
        pending_.clear();
        skipping_ = true;
      } else {
        pending_.append(piece);
      }
      return true;
    }
    if (pending_.size() + nl > kMaxPackedRefsLine) {
      pending_.clear();
    } else if (pending_.empty()) {
      // Whole lines straight from the piece, up to its last newline, in one pass.
      const size_t last = piece.rfind('\n');
      std::string_view lines = piece.substr(0, last + 1);
      // A long line among them is skipped as one that straddles pieces would be.
      size_t at = 0;
      while (at < lines.size()) {
        const size_t end = lines.find('\n', at);
        if (end - at <= kMaxPackedRefsLine) ParsePackedRefs(lines.substr(at, end - at + 1), out_);
        at = end + 1;
      }
      piece.remove_prefix(last + 1);
      continue;
    } else {
      pending_.append(piece.substr(0, nl + 1));
      ParsePackedRefs(pending_, out_);
      pending_.clear();
    }
    piece.remove_prefix(nl + 1);
  }
  return true;
}

bool PackedRefsReader::Finish() {
  if (over_) return false;
  if (!pending_.empty() && !skipping_) ParsePackedRefs(pending_, out_);
  pending_.clear();
  return true;
}

std::string PackedRefsReader::Why() const {
  return over_ ? fmt::format("holds more than {} MiB, more than the refs are read of", kMaxPackedRefsBytes >> 20)
               : std::string();
}

namespace {

std::string shortID(std::string_view v) {
  if (v.starts_with("ref: ")) return std::string(v.substr(5));
  return std::string(v.substr(0, 12));
}

std::string shown(const std::optional<std::string>& v) {
  if (v && NotARef(*v)) return "(" + NotARefKind(*v) + ")";
  return v ? shortID(*v) : std::string("(none)");
}

// ---- the ledger ----

std::mutex ledger_mu;
std::unordered_map<int64_t, SessionRefEffect> ledger;  // guarded by ledger_mu
std::unordered_map<int64_t, std::set<std::string>> made_branches;  // guarded by ledger_mu
std::unordered_map<int64_t, std::set<std::string>> made_worktrees;  // guarded by ledger_mu: real paths

// Each session's ledger is also kept in a file of its own under the scratch root (a place no
// call's commands or file tools can reach), so that a restarted host still knows what the
// session's calls did. The file is one JSON object, replaced whole (a temporary file renamed over
// it), and read back with bounds; one that cannot be read is taken as empty.
constexpr size_t kLedgerFileBytes = 8 << 20;
constexpr size_t kMaxKeptNames = 512;        // branches, worktrees and notes, each
constexpr size_t kMaxKeptNameBytes = 4096;

std::string ledgerDir() { return scratchRoot() + "/ledger"; }
std::string ledgerPath(int64_t sid) { return fmt::format("{}/{}", ledgerDir(), sid); }

void ledgerLog(std::string_view msg, int64_t sid, std::string_view why) {
  DefaultLogger()->Warn(msg, {{"session", static_cast<long long>(sid)}, {"path", ledgerPath(sid)}, {"why", why}});
}

// Fills the ledger of sid from its file when memory holds none. Caller holds ledger_mu.
void loadLedger(int64_t sid) {
  if (sid == 0 || ledger.count(sid)) return;
  const std::string path = ledgerPath(sid);
  osfile::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (errno != ENOENT) ledgerLog("session ledger not read", sid, std::strerror(errno));
    return;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ledgerLog("session ledger not read", sid, "not this user's regular file");
    return;
  }
  std::string text;
  if (!osfile::ReadUpTo(fd.get(), kLedgerFileBytes + 1, text) || text.size() > kLedgerFileBytes) {
    ledgerLog("session ledger not read", sid, "unreadable or too large");
    return;
  }
  SessionRefEffect e;
  std::set<std::string> branches, worktrees;
  if (std::string why = ParseSessionLedger(text, e, branches, worktrees); !why.empty()) {
    ledgerLog("session ledger taken as empty", sid, why);
    return;
  }
  // Memory keeps as many sessions as ever; the one let go is still in its file.
  if (ledger.size() >= kMaxSessions) {
    const int64_t gone = ledger.begin()->first;
    ledger.erase(gone);
    made_branches.erase(gone);
    made_worktrees.erase(gone);
  }
  ledger[sid] = std::move(e);
  if (!branches.empty()) made_branches[sid] = std::move(branches);
  if (!worktrees.empty()) made_worktrees[sid] = std::move(worktrees);
}

// Writes the ledger of sid (as memory holds it) to its file. Caller holds ledger_mu.
void saveLedger(int64_t sid) {
  if (sid == 0) return;
  auto it = ledger.find(sid);
  if (it == ledger.end()) return;
  static const std::set<std::string> none;
  auto b = made_branches.find(sid);
  auto w = made_worktrees.find(sid);
  const std::string text = EncodeSessionLedger(it->second, b == made_branches.end() ? none : b->second,
                                               w == made_worktrees.end() ? none : w->second);
  if (auto st = EnsureHostStateDir(scratchRoot()); !st) return ledgerLog("session ledger not kept", sid, st.error().message());
  if (auto st = EnsureHostStateDir(ledgerDir()); !st) return ledgerLog("session ledger not kept", sid, st.error().message());
  if (auto wrote = osfile::ReplaceWhole(ledgerPath(sid), text, 0600); !wrote) {
    ledgerLog("session ledger not kept", sid,
              fmt::format("{}: {}", wrote.error().call, std::strerror(wrote.error().err)));
  }
}

SessionRefEffect& ledgerOf(int64_t sid) {
  loadLedger(sid);
  if (ledger.size() >= kMaxSessions && !ledger.count(sid)) {
    ledger.erase(ledger.begin());
  }
  if (made_branches.size() >= kMaxSessions && !made_branches.count(sid)) made_branches.erase(made_branches.begin());
  if (made_worktrees.size() >= kMaxSessions && !made_worktrees.count(sid)) made_worktrees.erase(made_worktrees.begin());
  auto& e = ledger[sid];
  e.known = true;
  return e;
}

bool madeBySession(int64_t sid, const std::string& ref) {
  if (sid == 0) return false;
  std::lock_guard lock(ledger_mu);
  loadLedger(sid);
  auto it = made_branches.find(sid);
  return it != made_branches.end() && it->second.count(ref) > 0;
}

std::string weakRealPath(const std::string& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  return ec ? fs::path(p).lexically_normal().string() : r.string();
}

}  // namespace

std::vector<std::string> PushUpdates(std::string_view porcelain) {
  std::vector<std::string> out;
  for (const auto& line : splitNonEmptyLines(porcelain)) {
    if (line.size() < 3 || line[1] != '\t') continue;
    const char flag = line[0];
    if (flag != ' ' && flag != '+' && flag != '-' && flag != '*') continue;
    std::string_view rest = std::string_view(line).substr(2);
    rest = rest.substr(0, rest.find('\t'));
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(rest.substr(colon + 1));
  }
  return out;
}

std::string RefGuardRefusal(const Context& ctx, const std::string& cwd, const RefGuardSpec& spec,
                            const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                            int landlock) {
  const GitCommandLine c = ParseGitCommandLine(argv);
  if (c.subcommand == "worktree" && (c.verb == "remove" || c.verb == "move") && !c.words.empty()) {
    auto snap = ReadRefSnapshot(cwd, spec.default_branch);
    if (!snap) return "";
    const std::string target = weakRealPath(joinDir(cwd, c.words[0]));
    const int64_t sid = sessionIDFrom(ctx);
    for (const auto& [id, path] : snap->worktree_paths) {
      if (weakRealPath(path) != target) continue;
      {
        std::lock_guard lock(ledger_mu);
        loadLedger(sid);
        auto it = made_worktrees.find(sid);
        if (sid != 0 && it != made_worktrees.end() && it->second.count(target)) return "";
      }
      return fmt::format("`git worktree {}` is refused at write level `{}`: {} is a checkout this session did not "
                         "add (the user's, or another session's), and what it holds is theirs",
                         c.verb, spec.level, path);
    }
    return "";
  }
  if (spec.level != "branch" || c.subcommand != "push" || c.subcommand_at == std::string::npos) return "";
  std::string def = spec.default_branch;
  if (def.empty()) {
    if (auto snap = ReadRefSnapshot(cwd, "")) def = snap->default_branch;
  }
  // The same words and configuration, asked what they would update.
  std::vector<std::string> dry = argv;
  dry.insert(dry.begin() + static_cast<long>(c.subcommand_at) + 1, {"--dry-run", "--porcelain"});
  auto r = gitCapture(ctx, cwd, dry, false, env, landlock);
  if (!r) return "";
  const auto updates = PushUpdates(r->out);
  for (const auto& to : updates) {
    if ((!def.empty() && to == "refs/heads/" + def) || to.starts_with("refs/replace/")) {
      return fmt::format("`git push` is refused at write level `branch`: it would update `{}` on the remote "
                         "(its dry run lists the update, whatever refspec, push.default, branch.*.merge or -c "
                         "produced it), and the default branch is never pushed; push the session's own branch "
                         "(`git push origin HEAD:refs/heads/<the session's branch>`)",
                         to);
    }
  }
  // A dry run that lists nothing and fails leaves the push to fail alike.
  return "";
}

std::optional<RefGuardSpec> refGuardSpecOf(const json::Value& args) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(kRefGuardMember));
  if (it == args.end() || !it->is_object()) return std::nullopt;
  RefGuardSpec s;
  if (auto l = it->find("level"); l != it->end() && l->is_string()) s.level = l->get<std::string>();
  if (auto d = it->find("default_branch"); d != it->end() && d->is_string()) s.default_branch = d->get<std::string>();
  if (auto sh = it->find("shell"); sh != it->end() && sh->is_boolean()) s.shell = sh->get<bool>();
  if (s.level != "none" && s.level != "no-commit" && s.level != "branch") return std::nullopt;
  return s;
}

std::string RefSnapshot::OwnBranch() const {
  auto it = heads.find(own_id);
  if (it == heads.end() || !it->second.starts_with("ref: refs/heads/")) return "";
  return it->second.substr(16);
}

std::string RefSnapshot::OwnHeadCommit() const {
  auto it = heads.find(own_id);
  if (it == heads.end()) return "";
  if (!it->second.starts_with("ref: ")) return it->second;
  auto r = refs.find(it->second.substr(5));
  return r == refs.end() || r->second.starts_with("ref: ") ? "" : r->second;
}

kiv::Result<RefSnapshot> ReadRefSnapshot(const std::string& dir, std::string_view default_branch) {
  // The repository as the host locates it: a session tree's from the layout the host made, not
  // from a .git file the call may have rewritten.
  auto repo = hostRepoOf(dir);
  if (!repo) return Fail(Errorf("{} is in no git repository", dir));
  return readRefSnapshotAt(repo->git_dir, repo->common_dir, default_branch);
}

kiv::Result<RefSnapshot> readRefSnapshotAt(const std::string& git_dir, const std::string& common_dir,
                                           std::string_view default_branch) {
  RefSnapshot s;
  s.git_dir = git_dir;
  s.common_dir = common_dir;
  if (s.common_dir != s.git_dir) s.own_id = fs::path(s.git_dir).filename().string();
  // A refs directory that is no directory (a link to one elsewhere) is read by git, not here.
  struct stat rst;
  if (::lstat((s.common_dir + "/refs").c_str(), &rst) != 0 || !S_ISDIR(rst.st_mode)) {
    return Fail(Errorf("{}/refs is not a directory", s.common_dir));
  }
  if (auto st = readPacked(s.common_dir, s.refs); !st) return Fail(st.error());
  readLoose(s.common_dir + "/refs", s.refs);

  s.heads[""] = trimmed(readSmall(s.common_dir + "/HEAD"));
  if (DIR* wd = ::opendir((s.common_dir + "/worktrees").c_str())) {
    while (dirent* e = ::readdir(wd)) {
      std::string id = e->d_name;
      if (id == "." || id == "..") continue;
      const std::string wdir = s.common_dir + "/worktrees/" + id;
      auto head = readSmall(wdir + "/HEAD");
      if (!head) continue;
      s.heads[id] = std::string(TrimSpace(*head));
      std::string gd = trimmed(readSmall(wdir + "/gitdir"));
      s.worktree_paths[id] = gd.empty() ? wdir : fs::path(joinDir(wdir, gd)).parent_path().string();
    }
    ::closedir(wd);
  }

  // The default branch: as given, else origin's, else the main worktree's.
  s.default_branch = std::string(default_branch);
  if (s.default_branch.empty()) {
    std::string o = trimmed(readSmall(s.common_dir + "/refs/remotes/origin/HEAD"));
    if (o.starts_with("ref: refs/remotes/origin/")) s.default_branch = o.substr(25);
  }
  if (s.default_branch.empty() && s.heads[""].starts_with("ref: refs/heads/")) s.default_branch = s.heads[""].substr(16);
  if (!s.default_branch.empty()) {
    const std::string log = s.common_dir + "/logs/refs/heads/" + s.default_branch;
    struct stat st;
    if (::stat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      s.reflog_size = st.st_size;
      if (static_cast<size_t>(st.st_size) <= kKeptReflog) s.reflog = readSmall(log, kKeptReflog);
    }
  }
  return s;
}

RefGuard::RefGuard(const Context& ctx, std::string cwd, RefGuardSpec spec)
    : cwd_(std::move(cwd)), spec_(std::move(spec)), session_(sessionIDFrom(ctx)) {
  auto repo = hostRepoOf(cwd_);
  if (!repo) return;
  auto s = readRefSnapshotAt(repo->git_dir, repo->common_dir, spec_.default_branch);
  if (s) {
    before_ = std::move(*s);
  } else {
    before_error_ = s.error().message();
  }
}

std::string RefGuard::Finish(const Context& ctx) {
  if (!before_error_.empty()) {
    // What the level keeps could not be read before the call, so no change it made can be seen.
    const std::string what = fmt::format("what write level `{}` keeps could not be read before the call: {}",
                                         spec_.level, before_error_);
    if (session_ != 0) {
      std::lock_guard lock(ledger_mu);
      ledgerOf(session_).unrestored.push_back(what);
      saveLedger(session_);
    }
    return "error: " + what + "; the turn fails when it ends";
  }
  if (!before_) return "";
  const RefSnapshot& b = *before_;
  // Read again where the first reading found the repository.
  auto read = readRefSnapshotAt(b.git_dir, b.common_dir, b.default_branch);
  if (!read) {
    // The repository itself is gone or unreadable: nothing can be compared, which is a change.
    const std::string what = fmt::format("the repository at {} could not be read after the call: {}", b.common_dir,
                                         read.error().message());
    if (session_ != 0) {
      std::lock_guard lock(ledger_mu);
      ledgerOf(session_).unrestored.push_back(what);
      saveLedger(session_);
    }
    return "note: " + what;
  }
  const RefSnapshot& a = *read;
  const std::string& level = spec_.level;
  const std::string def_ref = b.default_branch.empty() ? "" : "refs/heads/" + b.default_branch;
  const std::string own_ref = b.OwnBranch().empty() ? "" : "refs/heads/" + b.OwnBranch();

  // Where the kernel kept the user's refs, a change among them is not the call's to undo: the
  // user's own commits and switches during the call stay.
  const bool kernel = spec_.kernel_keeps;
  auto keeps = [&](const std::string& name, bool existed) {
    if (kernel) return false;
    if (name.starts_with("refs/replace/")) return true;
    if (!def_ref.empty() && name == def_ref && !(level == "no-commit" && name == own_ref)) return true;
    if (level == "branch") {
      if (!name.starts_with("refs/heads/") || name == own_ref) return false;
      return existed && !madeBySession(session_, name);
    }
    if (name == "refs/stash") return false;
    if (level == "no-commit" && name == own_ref) return false;
    return true;
  };

  const Context quiet = Context::WithoutCancel(ctx);
  auto [run_ctx, cancel] = Context::WithTimeout(quiet, std::chrono::seconds(20));
  // The call may have written the repository's hooks and settings, or planted links in its git
  // directory, for the put-back to follow: it runs no hook, and in a domain that writes only the
  // session's tree and git directories and runs only git's own programs.
  std::optional<kiv::Result<std::optional<landlock::Ruleset>>> domain;
  auto git = [&](std::vector<std::string> args, const std::string& input = std::string()) -> std::string {
    if (!domain) {
      domain = CommandDomain(ctx, {.level = "no-commit",
                                   .cwd = cwd_,
                                   .own_programs = true,
                                   .git_dir = b.git_dir,
                                   .common_dir = b.common_dir});
    }
    if (!*domain) return domain->error().message();
    const int fd = **domain ? (**domain)->fd() : -1;
    // The repository as the first reading found it, not as the call may have redirected its .git
    // file since.
    std::vector<std::string> env = hostGitEnv(cwd_, args, hostEnviron());
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("GIT_DIR=") || e.starts_with("GIT_COMMON_DIR=") || e.starts_with("GIT_WORK_TREE=");
    });
    env.push_back("GIT_DIR=" + b.git_dir);
    if (b.common_dir != b.git_dir) env.push_back("GIT_COMMON_DIR=" + b.common_dir);
    auto r = gitCaptureInput(run_ctx, cwd_, args, input, std::move(env), fd);
    if (!r) return r.error().message();
    if (r->status.Success()) return "";
    // A git that ended without a word (killed at the deadline) failed all the same.
    std::string said(TrimSpace(r->out));
    return said.empty() ? runFailure(r->status).message() : said;
  };

  std::vector<std::string> undone, kept, made;
  std::set<std::string> unmade;  // refs the call created and that were taken away again
  struct putBack {
    std::string what, name;
    bool made;
  };
  std::vector<putBack> tx;  // the refs put back in one transaction
  std::string tx_text;      // its lines for update-ref -z --stdin
  // Refs: both readings walked side by side in name order, so the thousands that are alike cost
  // one comparison each and no copy.
  for (auto bi = b.refs.begin(), ai = a.refs.begin(); bi != b.refs.end() || ai != a.refs.end();) {
    // Below zero: the name is only before the call; above: only after; zero: in both.
    const int order = bi == b.refs.end() ? 1 : ai == a.refs.end() ? -1 : bi->first.compare(ai->first);
    const std::string& name = order <= 0 ? bi->first : ai->first;
    if (order == 0 && bi->second == ai->second) {
      ++bi, ++ai;
      continue;
    }
    std::optional<std::string> was, now;
    if (order <= 0) was = (bi++)->second;
    if (order >= 0) now = (ai++)->second;
    const bool not_a_ref = (now && NotARef(*now)) || (was && NotARef(*was));
    if (!not_a_ref && !keeps(name, was.has_value())) {
      if (level == "branch" && !was && name.starts_with("refs/heads/")) made.push_back(name);
      continue;
    }
    const std::string what = fmt::format("`{}` {} → {}", name, shown(was), shown(now));
    if (not_a_ref) {
      // Never handed to git, which would open it (and wait on a FIFO for ever): the change fails
      // the turn, and what the call left where git reads a ref is taken away.
      std::string note = what;
      if (now && NotARef(*now) && was != now) {
        const bool removed = ::unlink((b.common_dir + "/" + name).c_str()) == 0;
        note += fmt::format(" ({} where git reads a ref{})", NotARefKind(*now), removed ? ", removed" : "");
      }
      kept.push_back(std::move(note));
      continue;
    }
    if (was && was->starts_with("ref: ")) {
      std::string err = git({"symbolic-ref", name, was->substr(5)});
      (err.empty() ? undone : kept).push_back(err.empty() ? what : what + " (" + err + ")");
      continue;
    }
    // Everything else goes back in one transaction, each with git's check of its present value.
    std::string line;
    if (!was) {
      line = "delete " + name + '\0' + (now->starts_with("ref: ") ? std::string() : *now) + '\0';
    } else if (!now) {
      line = "create " + name + '\0' + *was + '\0';
    } else if (now->starts_with("ref: ")) {
      line = "update " + name + '\0' + *was + '\0' + '\0';
    } else {
      line = "update " + name + '\0' + *was + '\0' + *now + '\0';
    }
    tx_text += line;
    tx.push_back({what, name, !was});
  }
  if (!tx.empty()) {
    const std::string err = git({"update-ref", "--no-deref", "-m", "kiv-agent: put back", "-z", "--stdin"}, tx_text);
    for (const auto& t : tx) {
      if (t.made && err.empty()) unmade.insert(t.name);
      (err.empty() ? undone : kept).push_back(err.empty() ? t.what : t.what + " (" + err + ")");
    }
  }
  // Worktrees: the list and each one's HEAD.
  for (const auto& [id, head] : b.heads) {
    auto ai = a.heads.find(id);
    const bool own = id == b.own_id;
    const std::string where =
        id.empty() ? "the main worktree" : fmt::format("the worktree {}", b.worktree_paths.count(id) ? b.worktree_paths.at(id) : id);
    if (!own && kernel) continue;
    if (ai == a.heads.end()) {
      if (!own) kept.push_back(where + " was removed");
      continue;
    }
    if (ai->second == head) continue;
    // A HEAD left on a branch that was taken away again goes back too.
    bool forbidden = !own || level == "none" ||
                     (level == "branch" && !def_ref.empty() && ai->second == "ref: " + def_ref) ||
                     (ai->second.starts_with("ref: ") && unmade.count(ai->second.substr(5)) > 0);
    if (!forbidden) continue;
    const std::string name = own ? "HEAD" : id.empty() ? "main-worktree/HEAD" : "worktrees/" + id + "/HEAD";
    const std::string what = fmt::format("HEAD of {} {} → {}", own ? "this worktree" : where, shortID(head), shortID(ai->second));
    std::string err = head.starts_with("ref: ") ? git({"symbolic-ref", name, head.substr(5)})
                                                : git({"update-ref", "--no-deref", name, head});
    (err.empty() ? undone : kept).push_back(err.empty() ? what : what + " (" + err + ")");
  }
  // The default branch's reflog.
  if (b.reflog_size >= 0 && !kernel) {
    struct stat st;
    const std::string log = b.common_dir + "/logs/refs/heads/" + b.default_branch;
    const bool shorter = ::stat(log.c_str(), &st) != 0 || st.st_size < b.reflog_size;
    if (shorter) {
      const std::string what = fmt::format("the reflog of `{}` was shortened", def_ref);
      std::error_code ec;
      bool put = false;
      if (b.reflog) {
        fs::create_directories(fs::path(log).parent_path(), ec);
        // Only inside the repository: a link the call planted on the way would carry the write
        // elsewhere, and this process is not confined.
        const fs::path parent = fs::canonical(fs::path(log).parent_path(), ec);
        const fs::path common = ec ? fs::path() : fs::canonical(b.common_dir, ec);
        if (!ec && pathWithin(parent.string(), common.string())) {
          put = osfile::ReplaceWhole(log, *b.reflog, 0644).has_value();
        }
      }
      (put ? undone : kept).push_back(what);
    }
  }
  cancel();

  // The session's own effect on the line of work the after-turn check follows.
  if (session_ != 0) {
    // Read once more only when something was put back.
    auto after = undone.empty() && kept.empty() ? kiv::Result<RefSnapshot>(a)
                                                : readRefSnapshotAt(b.git_dir, b.common_dir, b.default_branch);
    std::string from, to;
    if (after) {
      if (level == "branch" && kernel) {
        // The default branch was never the call's to move.
      } else if (level == "branch") {
        auto f = b.refs.find(def_ref);
        auto t = after->refs.find(def_ref);
        from = f == b.refs.end() ? "" : f->second;
        to = t == after->refs.end() ? "" : t->second;
      } else {
        from = b.OwnHeadCommit();
        to = after->OwnHeadCommit();
      }
    }
    std::lock_guard lock(ledger_mu);
    loadLedger(session_);
    bool changed = !ledger.count(session_);
    auto& e = ledgerOf(session_);
    if (from != to && !to.empty() && !to.starts_with("ref: ")) {
      changed = true;
      if (e.moves.size() >= kMaxMoves) {
        e.overflow = true;
      } else {
        e.moves.emplace_back(from, to);
      }
    }
    for (const auto& k : kept) e.unrestored.push_back(k);
    for (const auto& m : made) changed |= made_branches[session_].insert(m).second;
    for (const auto& [id, path] : a.worktree_paths) {
      if (!b.worktree_paths.count(id)) changed |= made_worktrees[session_].insert(weakRealPath(path)).second;
    }
    if (changed || !kept.empty()) saveLedger(session_);
  }

  // A call that changed thousands of refs is named by its first few changes.
  auto listed = [](const std::vector<std::string>& items) {
    constexpr size_t kShown = 20;
    if (items.size() <= kShown) return fmt::format("{}", fmt::join(items, "; "));
    return fmt::format("{}; and {} more", fmt::join(items.begin(), items.begin() + kShown, "; "),
                       items.size() - kShown);
  };
  std::string note;
  if (!undone.empty()) {
    note = fmt::format("note: this call changed what write level `{}` keeps, and each change was put back: {}", level,
                       listed(undone));
  }
  if (!kept.empty()) {
    if (!note.empty()) note += "\n";
    note += fmt::format("error: this call changed what write level `{}` keeps, and this could not be put back: {}; the "
                        "turn fails when it ends",
                        level, listed(kept));
  }
  return note;
}

std::string WithRefGuardArgs(std::string_view raw_args, std::string_view level, std::string_view default_branch,
                             bool shell_offered) {
  if (level != "none" && level != "no-commit" && level != "branch") return std::string(raw_args);
  auto v = json::Parse(raw_args);
  if (!v || !v->is_object()) return std::string(raw_args);
  json::Value g = json::Value::object();
  g["level"] = std::string(level);
  if (!default_branch.empty()) g["default_branch"] = std::string(default_branch);
  if (!shell_offered) g["shell"] = false;
  (*v)[std::string(kRefGuardMember)] = std::move(g);
  return json::Encode(*v);
}

SessionRefEffect sessionRefEffect(int64_t session_id, bool take_unrestored) {
  std::lock_guard lock(ledger_mu);
  loadLedger(session_id);
  auto it = ledger.find(session_id);
  if (it == ledger.end()) return {};
  SessionRefEffect out = it->second;
  if (take_unrestored && !it->second.unrestored.empty()) {
    it->second.unrestored.clear();
    saveLedger(session_id);
  }
  return out;
}

void ForgetSessionRefEffect(int64_t session_id) {
  if (session_id == 0) return;
  std::lock_guard lock(ledger_mu);
  ledger.erase(session_id);
  made_branches.erase(session_id);
  made_worktrees.erase(session_id);
  if (::unlink(ledgerPath(session_id).c_str()) != 0 && errno != ENOENT) {
    ledgerLog("session ledger not removed", session_id, std::strerror(errno));
  }
}

void DropSessionLedgersFromMemory() {
  std::lock_guard lock(ledger_mu);
  ledger.clear();
  made_branches.clear();
  made_worktrees.clear();
}

std::string EncodeSessionLedger(const SessionRefEffect& e, const std::set<std::string>& branches,
                                const std::set<std::string>& worktrees) {
  json::Value v = json::Value::object();
  v["overflow"] = e.overflow;
  json::Value moves = json::Value::array();
  for (size_t i = 0; i < e.moves.size() && i < kMaxMoves; ++i) {
    moves.push_back(json::Value::array({e.moves[i].first, e.moves[i].second}));
  }
  v["moves"] = std::move(moves);
  // A note too long is cut at a character's start; a name too long is left out (none is that long).
  json::Value notes = json::Value::array();
  for (const auto& n : e.unrestored) {
    if (notes.size() >= kMaxKeptNames) break;
    size_t cut = std::min(n.size(), kMaxKeptNameBytes);
    while (cut > 0 && cut < n.size() && (static_cast<unsigned char>(n[cut]) & 0xC0) == 0x80) --cut;
    notes.push_back(n.substr(0, cut));
  }
  v["unrestored"] = std::move(notes);
  auto names = [](const std::set<std::string>& from) {
    json::Value out = json::Value::array();
    for (const auto& n : from) {
      if (out.size() >= kMaxKeptNames) break;
      if (n.size() <= kMaxKeptNameBytes) out.push_back(n);
    }
    return out;
  };
  v["branches"] = names(branches);
  v["worktrees"] = names(worktrees);
  return json::Encode(v);
}

std::string ParseSessionLedger(std::string_view text, SessionRefEffect& e, std::set<std::string>& branches,
                               std::set<std::string>& worktrees) {
  e = SessionRefEffect{};
  branches.clear();
  worktrees.clear();
  json::Limits limits;
  limits.max_bytes = kLedgerFileBytes;
  limits.max_depth = 4;
  limits.max_values = 4 * kMaxKeptNames + 3 * kMaxMoves + 16;
  auto v = json::Parse(text, limits);
  if (!v) return v.error().message();
  if (!v->is_object()) return "not an object";
  auto fail = [&](std::string why) {
    e = SessionRefEffect{};
    branches.clear();
    worktrees.clear();
    return why;
  };
  auto strings = [&](const char* key, auto&& put) -> std::string {
    auto m = v->find(key);
    if (m == v->end()) return "";
    if (!m->is_array() || m->size() > kMaxKeptNames) return fmt::format("{}: not a list of at most {}", key, kMaxKeptNames);
    for (const auto& x : *m) {
      if (!x.is_string() || x.get_ref<const std::string&>().size() > kMaxKeptNameBytes) {
        return fmt::format("{}: an entry that is not a name", key);
      }
      put(x.get_ref<const std::string&>());
    }
    return "";
  };
  if (auto o = v->find("overflow"); o != v->end()) {
    if (!o->is_boolean()) return fail("overflow: not true or false");
    e.overflow = o->get<bool>();
  }
  if (auto m = v->find("moves"); m != v->end()) {
    if (!m->is_array() || m->size() > kMaxMoves) return fail(fmt::format("moves: not a list of at most {}", kMaxMoves));
    for (const auto& mv : *m) {
      if (!mv.is_array() || mv.size() != 2 || !mv[0].is_string() || !mv[1].is_string() ||
          mv[0].get_ref<const std::string&>().size() > kMaxKeptNameBytes ||
          mv[1].get_ref<const std::string&>().size() > kMaxKeptNameBytes) {
        return fail("moves: an entry that is not a pair of object names");
      }
      e.moves.emplace_back(mv[0].get<std::string>(), mv[1].get<std::string>());
    }
  }
  if (auto why = strings("unrestored", [&](const std::string& s) { e.unrestored.push_back(s); }); !why.empty()) return fail(why);
  if (auto why = strings("branches", [&](const std::string& s) { branches.insert(s); }); !why.empty()) return fail(why);
  if (auto why = strings("worktrees", [&](const std::string& s) { worktrees.insert(s); }); !why.empty()) return fail(why);
  e.known = true;
  return "";
}

}  // namespace kiv::toolhost
