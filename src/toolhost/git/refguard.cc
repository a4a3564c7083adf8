// The ref guard: reads the refs a write level keeps straight from the repository's files (one
// reading of the loose refs, one read of packed-refs, a few small files), so that reading them
// before and after every call costs far less than starting a git.
#include "toolhost/git/refguard.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/format.h"
#include "base/landlock.h"
#include "base/paths.h"
#include "base/log.h"
#include "base/osfile.h"
#include "toolhost/confine/domain.h"
#include "toolhost/git/gitargs.h"
#include "toolhost/core/hoststate.h"
#include "toolhost/core/internal.h"
#include "toolhost/core/toolhost.h"
#include "toolhost/git/looserefs.h"
#include "toolhost/git/packedremotes.h"

namespace kiv::toolhost {
namespace {

namespace fs = std::filesystem;

// A reflog up to this size is kept whole, to be put back when a call shortens it.
constexpr size_t kKeptReflog = 1 << 20;
// A ledger keeps this many moves per session and this many sessions.
constexpr size_t kMaxMoves = 64;
constexpr size_t kMaxSessions = 512;

// The whole of a small regular file, not followed through a link, or nullopt (a FIFO is never
// waited on).
std::optional<std::string> readSmall(const std::string& path, size_t cap = 64 * 1024) {
  return ReadSmallFile(path, cap, LastLink::kRefuse);
}

// The whole of a small regular file rel names below the directory dir (held open as at; by path
// when at is -1), no link followed on the way nor at its end, or nullopt.
std::optional<std::string> readSmallBelow(int at, const std::string& dir, std::string_view rel,
                                          size_t cap = 64 * 1024) {
  if (at < 0) return readSmall(dir + "/" + std::string(rel), cap);
  osfile::UniqueFd fd = osfile::OpenBeneath(at, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  if (!osfile::ReadUpTo(fd.get(), cap + 1, out) || out.size() > cap) return std::nullopt;
  return out;
}

// The status of what rel names below dir (held open as at, or by path), not followed: false when
// there is nothing there.
bool statBelow(int at, const std::string& dir, std::string_view rel, struct stat& st) {
  if (at < 0) return ::lstat((dir + "/" + std::string(rel)).c_str(), &st) == 0;
  const size_t slash = rel.rfind('/');
  osfile::UniqueFd parent;
  if (slash != std::string_view::npos) {
    parent = osfile::OpenBeneath(at, rel.substr(0, slash), O_PATH | O_DIRECTORY);
    if (!parent) return false;
  }
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  return ::fstatat(parent ? parent.get() : at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The directory rel names below dir (held open as at, or by path), listed.
DIR* openDirBelow(int at, const std::string& dir, std::string_view rel) {
  if (at < 0) return ::opendir((dir + "/" + std::string(rel)).c_str());
  osfile::UniqueFd fd = osfile::OpenBeneath(at, rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return nullptr;
  DIR* d = ::fdopendir(fd.get());
  if (d != nullptr) fd.Release();
  return d;
}

int heldFd(const std::shared_ptr<const osfile::UniqueFd>& held) { return held ? held->get() : -1; }

std::string trimmed(std::optional<std::string> s) { return s ? std::string(TrimSpace(*s)) : std::string(); }

std::string joinDir(const std::string& dir, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return fs::path(rel).lexically_normal().string();
  return (fs::path(dir) / rel).lexically_normal().string();
}

// packed-refs up to this size is kept whole, so that a reading after a call that left it alike
// need not parse it again.
constexpr size_t kKeptPackedRefs = 8u << 20;

// The refs of packed-refs, read in pieces, bounded (PackedRefsReader); fails when it is there but
// cannot be read as a regular file or holds more than the bound. *text: its bytes ("" when there is
// none), nullopt when it is larger than is kept. With same (bytes an earlier reading kept), a file
// that holds just those is not parsed: *alike is set instead.
Status readPacked(int at, const std::string& common, std::map<std::string, std::string>& out,
                  std::optional<std::string>* text, const std::optional<std::string>* same, bool* alike) {
  const std::string path = common + "/packed-refs";
  *text = std::nullopt;
  *alike = false;
  osfile::UniqueFd fd = at >= 0 ? osfile::OpenBeneath(at, "packed-refs", O_RDONLY | O_NONBLOCK | O_NOCTTY)
                                : osfile::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                                                                            O_NOCTTY));
  if (!fd) {
    if (errno != ENOENT) return Fail(Errorf("{} cannot be read: {}", path, std::strerror(errno)));
    *text = std::string();
    *alike = same != nullptr && *same && (*same)->empty();
    return Ok();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(Errorf("{} is no regular file", path));
  PackedRefsReader reader(out);
  if (static_cast<size_t>(st.st_size) <= kKeptPackedRefs) {
    std::string whole;
    if (auto r = osfile::ReadUpTo(fd.get(), kKeptPackedRefs + 1, whole); !r) {
      return Fail(Errorf("{} cannot be read: {}", path, std::strerror(r.error())));
    }
    if (whole.size() <= kKeptPackedRefs) {
      if (same != nullptr && *same && **same == whole) {
        *alike = true;
        *text = std::move(whole);
        return Ok();
      }
      reader.Feed(whole);
      reader.Finish();
      *text = std::move(whole);
      return Ok();
    }
    // It grew while it was read: the rest in pieces.
    reader.Feed(whole);
  }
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

void ParsePackedRefs(std::string_view t, std::map<std::string, std::string>& out, bool remote_tracking) {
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
    if (remote_tracking ? !name.starts_with("refs/remotes/") : UnkeptRefName(name)) continue;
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
        if (end - at <= kMaxPackedRefsLine) ParsePackedRefs(lines.substr(at, end - at + 1), out_, remote_tracking_);
        at = end + 1;
      }
      piece.remove_prefix(last + 1);
      continue;
    } else {
      pending_.append(piece.substr(0, nl + 1));
      ParsePackedRefs(pending_, out_, remote_tracking_);
      pending_.clear();
    }
    piece.remove_prefix(nl + 1);
  }
  return true;
}

bool PackedRefsReader::Finish() {
  if (over_) return false;
  if (!pending_.empty() && !skipping_) ParsePackedRefs(pending_, out_, remote_tracking_);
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

}  // namespace

// ---- the ledger ----

void RefLedger::Load(int64_t sid) {
  if (sid == 0 || effects_.count(sid)) return;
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
  if (effects_.size() >= kMaxSessions) {
    const int64_t gone = effects_.begin()->first;
    effects_.erase(gone);
    branches_.erase(gone);
    worktrees_.erase(gone);
  }
  effects_[sid] = std::move(e);
  if (!branches.empty()) branches_[sid] = std::move(branches);
  if (!worktrees.empty()) worktrees_[sid] = std::move(worktrees);
}

void RefLedger::Save(int64_t sid) {
  if (sid == 0) return;
  auto it = effects_.find(sid);
  if (it == effects_.end()) return;
  static const std::set<std::string> none;
  auto b = branches_.find(sid);
  auto w = worktrees_.find(sid);
  const std::string text = EncodeSessionLedger(it->second, b == branches_.end() ? none : b->second,
                                               w == worktrees_.end() ? none : w->second);
  if (auto st = EnsureHostStateDir(scratchRoot()); !st) return ledgerLog("session ledger not kept", sid, st.error().message());
  if (auto st = EnsureHostStateDir(ledgerDir()); !st) return ledgerLog("session ledger not kept", sid, st.error().message());
  if (auto wrote = osfile::ReplaceWhole(ledgerPath(sid), text, 0600); !wrote) {
    ledgerLog("session ledger not kept", sid,
              fmt::format("{}: {}", wrote.error().call, std::strerror(wrote.error().err)));
  }
}

SessionRefEffect& RefLedger::Of(int64_t sid) {
  Load(sid);
  if (effects_.size() >= kMaxSessions && !effects_.count(sid)) effects_.erase(effects_.begin());
  if (branches_.size() >= kMaxSessions && !branches_.count(sid)) branches_.erase(branches_.begin());
  if (worktrees_.size() >= kMaxSessions && !worktrees_.count(sid)) worktrees_.erase(worktrees_.begin());
  auto& e = effects_[sid];
  e.known = true;
  return e;
}

bool RefLedger::MadeBranch(int64_t sid, const std::string& ref) {
  if (sid == 0) return false;
  std::lock_guard lock(mu_);
  Load(sid);
  auto it = branches_.find(sid);
  return it != branches_.end() && it->second.count(ref) > 0;
}

bool RefLedger::AddedWorktree(int64_t sid, const std::string& real_path) {
  std::lock_guard lock(mu_);
  Load(sid);
  auto it = worktrees_.find(sid);
  return sid != 0 && it != worktrees_.end() && it->second.count(real_path) > 0;
}

void RefLedger::AddUnrestored(int64_t sid, std::string what) {
  if (sid == 0) return;
  std::lock_guard lock(mu_);
  Of(sid).unrestored.push_back(std::move(what));
  Save(sid);
}

void RefLedger::Record(int64_t sid, const std::string& from, const std::string& to,
                       const std::vector<std::string>& kept, const std::vector<std::string>& branches,
                       const std::vector<std::string>& worktrees) {
  std::lock_guard lock(mu_);
  Load(sid);
  bool changed = !effects_.count(sid);
  auto& e = Of(sid);
  if (from != to && !to.empty() && !to.starts_with("ref: ")) {
    changed = true;
    if (e.moves.size() >= kMaxMoves) {
      e.overflow = true;
    } else {
      e.moves.emplace_back(from, to);
    }
  }
  for (const auto& k : kept) e.unrestored.push_back(k);
  for (const auto& m : branches) changed |= branches_[sid].insert(m).second;
  for (const auto& w : worktrees) changed |= worktrees_[sid].insert(w).second;
  if (changed || !kept.empty()) Save(sid);
}

SessionRefEffect RefLedger::Effect(int64_t sid, bool take_unrestored) {
  std::lock_guard lock(mu_);
  Load(sid);
  auto it = effects_.find(sid);
  if (it == effects_.end()) return {};
  SessionRefEffect out = it->second;
  if (take_unrestored && !it->second.unrestored.empty()) {
    it->second.unrestored.clear();
    Save(sid);
  }
  return out;
}

void RefLedger::Forget(int64_t sid) {
  if (sid == 0) return;
  std::lock_guard lock(mu_);
  effects_.erase(sid);
  branches_.erase(sid);
  worktrees_.erase(sid);
  if (::unlink(ledgerPath(sid).c_str()) != 0 && errno != ENOENT) {
    ledgerLog("session ledger not removed", sid, std::strerror(errno));
  }
}

void RefLedger::DropFromMemory() {
  std::lock_guard lock(mu_);
  effects_.clear();
  branches_.clear();
  worktrees_.clear();
}

SessionRefEffect sessionRefEffect(const Context& ctx, int64_t session_id, bool take_unrestored) {
  return hostStateOf(ctx).ref_ledger().Effect(session_id, take_unrestored);
}

void ForgetSessionRefEffect(const Context& ctx, int64_t session_id) {
  hostStateOf(ctx).ref_ledger().Forget(session_id);
}

namespace {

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
    auto snap = ReadRefSnapshot(ctx, cwd, spec.default_branch);
    if (!snap) return "";
    const std::string target = weakRealPath(joinDir(cwd, c.words[0]));
    const int64_t sid = sessionIDFrom(ctx);
    for (const auto& [id, path] : snap->worktree_paths) {
      if (weakRealPath(path) != target) continue;
      if (hostStateOf(ctx).ref_ledger().AddedWorktree(sid, target)) return "";
      return fmt::format("`git worktree {}` is refused at write level `{}`: {} is a checkout this session did not "
                         "add (the user's, or another session's), and what it holds is theirs",
                         c.verb, spec.level, path);
    }
    return "";
  }
  if (spec.level != "branch" || c.subcommand != "push" || c.subcommand_at == std::string::npos) return "";
  std::string def = spec.default_branch;
  if (def.empty()) {
    if (auto snap = ReadRefSnapshot(ctx, cwd, "")) def = snap->default_branch;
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
  auto r = refs().find(it->second.substr(5));
  return r == refs().end() || r->second.starts_with("ref: ") ? "" : r->second;
}

kiv::Result<RefSnapshot> ReadRefSnapshot(const Context& ctx, const std::string& dir, std::string_view default_branch) {
  // The repository as the host locates it: a session tree's from the layout the host made, not
  // from a .git file the call may have rewritten.
  auto repo = hostRepoOf(dir);
  if (!repo) return Fail(Errorf("{} is in no git repository", dir));
  return readRefSnapshotAt(hostStateOf(ctx).loose_refs(), *repo, default_branch);
}

const std::map<std::string, std::string>& RefSnapshot::refs() const {
  static const std::map<std::string, std::string> none;
  return shared_refs ? *shared_refs : none;
}

kiv::Result<RefSnapshot> readRefSnapshotAt(LooseRefReader& loose, const hostRepo& repo,
                                           std::string_view default_branch, const RefSnapshot* earlier) {
  RefSnapshot s;
  s.git_dir = repo.git_dir;
  s.common_dir = repo.common_dir;
  // Every file below the very directories the host holds, whatever their paths lead to now.
  const int cfd = heldFd(repo.common_held);
  if (s.common_dir != s.git_dir) s.own_id = fs::path(s.git_dir).filename().string();
  // A refs directory that is no directory (a link to one elsewhere) is read by git, not here.
  struct stat rst;
  if (!statBelow(cfd, s.common_dir, "refs", rst) || !S_ISDIR(rst.st_mode)) {
    return Fail(Errorf("{}/refs is not a directory", s.common_dir));
  }
  // Nor is a link where the worktrees' directories are: git would follow it out of the repository.
  if (struct stat wst; statBelow(cfd, s.common_dir, "worktrees", wst) && !S_ISDIR(wst.st_mode)) {
    return Fail(Errorf("{}/worktrees is not a directory", s.common_dir));
  }
  std::map<std::string, std::string> packed;
  bool packed_alike = false;
  if (auto st = readPacked(cfd, s.common_dir, packed, &s.packed_text, earlier ? &earlier->packed_text : nullptr,
                           &packed_alike);
      !st) {
    return Fail(st.error());
  }
  s.loose = loose.ReadShared(s.common_dir + "/refs", cfd, "refs");
  if (packed_alike && earlier->loose == s.loose) {
    s.shared_refs = earlier->shared_refs;
  } else if (packed_alike) {
    // The same packed refs as before: parsed again only now that the loose ones differ.
    PackedRefsReader again(packed);
    again.Feed(*s.packed_text);
    again.Finish();
  }
  if (!s.shared_refs) {
    if (packed.empty()) {
      s.shared_refs = s.loose;
    } else {
      // The loose refs over the packed ones of the same name.
      for (const auto& [k, v] : *s.loose) packed.insert_or_assign(k, v);
      s.shared_refs = std::make_shared<const std::map<std::string, std::string>>(std::move(packed));
    }
  }

  s.heads[""] = trimmed(readSmallBelow(cfd, s.common_dir, "HEAD"));
  if (DIR* wd = openDirBelow(cfd, s.common_dir, "worktrees")) {
    while (dirent* e = ::readdir(wd)) {
      std::string id = e->d_name;
      if (id == "." || id == "..") continue;
      const std::string wdir = s.common_dir + "/worktrees/" + id;
      auto head = readSmallBelow(cfd, s.common_dir, "worktrees/" + id + "/HEAD");
      if (!head) continue;
      s.heads[id] = std::string(TrimSpace(*head));
      std::string gd = trimmed(readSmallBelow(cfd, s.common_dir, "worktrees/" + id + "/gitdir"));
      s.worktree_paths[id] = gd.empty() ? wdir : fs::path(joinDir(wdir, gd)).parent_path().string();
    }
    ::closedir(wd);
  }

  // The default branch: as given, else origin's, else the main worktree's.
  s.default_branch = std::string(default_branch);
  if (s.default_branch.empty()) {
    std::string o = trimmed(readSmallBelow(cfd, s.common_dir, "refs/remotes/origin/HEAD"));
    if (o.starts_with("ref: refs/remotes/origin/")) s.default_branch = o.substr(25);
  }
  if (s.default_branch.empty() && s.heads[""].starts_with("ref: refs/heads/")) s.default_branch = s.heads[""].substr(16);
  if (!s.default_branch.empty()) {
    const std::string log = "logs/refs/heads/" + s.default_branch;
    struct stat st;
    if (statBelow(cfd, s.common_dir, log, st) && S_ISREG(st.st_mode)) {
      s.reflog_size = st.st_size;
      // Only the reading before a call keeps its bytes, to put back.
      if (!earlier && static_cast<size_t>(st.st_size) <= kKeptReflog) {
        s.reflog = readSmallBelow(cfd, s.common_dir, log, kKeptReflog);
      }
    }
  }
  return s;
}

namespace {

// The configuration files that name a repository's remotes, as one text; nullopt when one is there
// but cannot be read as a small regular file.
std::optional<std::string> configText(const hostRepo& repo) {
  std::string text;
  for (const auto& [at, dir, name] : {std::tuple(heldFd(repo.common_held), repo.common_dir, "config"),
                                      std::tuple(heldFd(repo.git_held), repo.git_dir, "config.worktree")}) {
    struct stat st;
    if (!statBelow(at, dir, name, st) && errno == ENOENT) {
      text += "\n(none)\n";
      continue;
    }
    auto bytes = readSmallBelow(at, dir, name, 4u << 20);
    if (!bytes) return std::nullopt;
    text += fmt::format("\n{}\n", bytes->size()) + *bytes;
  }
  return text;
}

}  // namespace

RefGuard::RefGuard(const Context& ctx, std::string cwd, RefGuardSpec spec)
    : cwd_(std::move(cwd)),
      spec_(std::move(spec)),
      session_(sessionIDFrom(ctx)),
      loose_(hostStateOf(ctx).loose_refs()),
      ledger_(hostStateOf(ctx).ref_ledger()),
      packed_remotes_(hostStateOf(ctx).packed_remotes()) {
  auto repo = hostRepoOf(cwd_);
  if (!repo) return;
  repo_ = std::make_shared<const hostRepo>(std::move(*repo));
  auto s = readRefSnapshotAt(loose_, *repo_, spec_.default_branch);
  if (s) {
    before_ = std::move(*s);
    remotes_before_ = ReadRemoteTracking(repo_->git_dir, repo_->common_dir);
    config_before_ = configText(*repo_);
  } else {
    before_error_ = s.error().message();
  }
}

namespace {

// Puts back what one call changed among what its level keeps, comparing the reading before the
// call (b) with the one after (a): refs, worktrees' HEADs, the default branch's reflog. What was
// put back is named in undone, what could not be in kept, the branches the call made at `branch`
// (which it may) in made.
class PutBack {
 public:
  PutBack(const Context& ctx, const std::string& cwd, const RefGuardSpec& spec, int64_t session, RefLedger& ledger,
          const RefSnapshot& b, const RefSnapshot& a)
      : ctx_(ctx),
        cwd_(cwd),
        spec_(spec),
        session_(session),
        ledger_(ledger),
        b_(b),
        a_(a),
        def_ref_(b.default_branch.empty() ? "" : "refs/heads/" + b.default_branch),
        own_ref_(b.OwnBranch().empty() ? "" : "refs/heads/" + b.OwnBranch()),
        timed_(Context::WithTimeout(Context::WithoutCancel(ctx), std::chrono::seconds(20))) {}
  ~PutBack() { timed_.second(); }

  // Refs: both readings walked side by side in name order, so the thousands that are alike cost
  // one comparison each and no copy.
  void Refs() {
    // The very map read before: nothing changed.
    if (b_.shared_refs == a_.shared_refs) return;
    const auto &br = b_.refs(), &ar = a_.refs();
    for (auto bi = br.begin(), ai = ar.begin(); bi != br.end() || ai != ar.end();) {
      // Below zero: the name is only before the call; above: only after; zero: in both.
      const int order = bi == br.end() ? 1 : ai == ar.end() ? -1 : bi->first.compare(ai->first);
      const std::string& name = order <= 0 ? bi->first : ai->first;
      if (order == 0 && bi->second == ai->second) {
        ++bi, ++ai;
        continue;
      }
      std::optional<std::string> was, now;
      if (order <= 0) was = (bi++)->second;
      if (order >= 0) now = (ai++)->second;
      Ref(name, was, now);
    }
    Transaction();
  }

  // Worktrees: the list and each one's HEAD.
  void Heads() {
    const std::string& level = spec_.level;
    for (const auto& [id, head] : b_.heads) {
      auto ai = a_.heads.find(id);
      const bool own = id == b_.own_id;
      const std::string where = id.empty() ? "the main worktree"
                                           : fmt::format("the worktree {}", b_.worktree_paths.count(id)
                                                                                ? b_.worktree_paths.at(id)
                                                                                : id);
      if (!own && spec_.kernel_keeps) continue;
      if (ai == a_.heads.end()) {
        if (!own) kept.push_back(where + " was removed");
        continue;
      }
      if (ai->second == head) continue;
      // A HEAD left on a branch that was taken away again goes back too.
      bool forbidden = !own || level == "none" ||
                       (level == "branch" && !def_ref_.empty() && ai->second == "ref: " + def_ref_) ||
                       (ai->second.starts_with("ref: ") && unmade_.count(ai->second.substr(5)) > 0);
      if (!forbidden) continue;
      const std::string name = own ? "HEAD" : id.empty() ? "main-worktree/HEAD" : "worktrees/" + id + "/HEAD";
      const std::string what =
          fmt::format("HEAD of {} {} → {}", own ? "this worktree" : where, shortID(head), shortID(ai->second));
      std::string err = head.starts_with("ref: ") ? Git({"symbolic-ref", name, head.substr(5)})
                                                  : Git({"update-ref", "--no-deref", name, head});
      Done(what, err);
    }
  }

  // The default branch's reflog, put back whole when the call shortened it.
  void Reflog() {
    if (b_.reflog_size < 0 || spec_.kernel_keeps) return;
    struct stat st;
    const std::string log = b_.common_dir + "/logs/refs/heads/" + b_.default_branch;
    const bool shorter = ::stat(log.c_str(), &st) != 0 || st.st_size < b_.reflog_size;
    if (!shorter) return;
    const std::string what = fmt::format("the reflog of `{}` was shortened", def_ref_);
    std::error_code ec;
    bool put = false;
    if (b_.reflog) {
      fs::create_directories(fs::path(log).parent_path(), ec);
      // Only inside the repository: a link the call planted on the way would carry the write
      // elsewhere, and this process is not confined.
      const fs::path parent = fs::canonical(fs::path(log).parent_path(), ec);
      const fs::path common = ec ? fs::path() : fs::canonical(b_.common_dir, ec);
      if (!ec && PathWithin(parent.string(), common.string())) {
        put = osfile::ReplaceWhole(log, *b_.reflog, 0644).has_value();
      }
    }
    (put ? undone : kept).push_back(what);
  }

  // Ends the put-back's time: git runs no more.
  // Runs git for the put-back (and the remote-tracking refs' judging): empty when it succeeded, else what it said. The call may have
  // written the repository's hooks and settings, or planted links in its git directory, for the
  // put-back to follow: it runs no hook, and in a domain that writes only the session's tree and
  // git directories and runs only git's own programs.
  std::string Git(std::vector<std::string> args, const std::string& input = std::string(), std::string* out = nullptr) {
    if (!domain_) {
      domain_ = CommandDomain(ctx_, {.level = "no-commit",
                                     .cwd = cwd_,
                                     .own_programs = true,
                                     .git_dir = b_.git_dir,
                                     .common_dir = b_.common_dir});
    }
    if (!*domain_) return domain_->error().message();
    const int fd = **domain_ ? (**domain_)->fd() : -1;
    // The repository as the first reading found it, not as the call may have redirected its .git
    // file since.
    std::vector<std::string> env = hostGitEnv(cwd_, args, hostEnviron());
    std::erase_if(env, [](const std::string& e) {
      return e.starts_with("GIT_DIR=") || e.starts_with("GIT_COMMON_DIR=") || e.starts_with("GIT_WORK_TREE=");
    });
    env.push_back("GIT_DIR=" + b_.git_dir);
    if (b_.common_dir != b_.git_dir) env.push_back("GIT_COMMON_DIR=" + b_.common_dir);
    auto r = gitCaptureInput(timed_.first, cwd_, args, input, std::move(env), fd);
    if (!r) return r.error().message();
    if (out) *out = r->out;
    if (r->status.Success()) return "";
    // A git that ended without a word (killed at the deadline) failed all the same.
    std::string said(TrimSpace(r->out));
    return said.empty() ? runFailure(r->status).message() : said;
  }

  void End() { timed_.second(); }

  std::vector<std::string> undone, kept, made;

 private:
  // Whether the level keeps the ref name (which existed before the call or not). Where the
  // kernel kept the user's refs, a change among them is not the call's to undo: the user's own
  // commits and switches during the call stay.
  bool Keeps(const std::string& name, bool existed) const {
    const std::string& level = spec_.level;
    if (spec_.kernel_keeps) return false;
    if (name.starts_with("refs/replace/")) return true;
    if (!def_ref_.empty() && name == def_ref_ && !(level == "no-commit" && name == own_ref_)) return true;
    if (level == "branch") {
      if (!name.starts_with("refs/heads/") || name == own_ref_) return false;
      return existed && !ledger_.MadeBranch(session_, name);
    }
    if (name == "refs/stash") return false;
    if (level == "no-commit" && name == own_ref_) return false;
    return true;
  }

  // One ref that differs between the readings: let be, named as no ref, put back as a symbolic
  // ref at once, or added to the transaction.
  void Ref(const std::string& name, const std::optional<std::string>& was, const std::optional<std::string>& now) {
    const bool not_a_ref = (now && NotARef(*now)) || (was && NotARef(*was));
    if (!not_a_ref && !Keeps(name, was.has_value())) {
      if (spec_.level == "branch" && !was && name.starts_with("refs/heads/")) made.push_back(name);
      return;
    }
    const std::string what = fmt::format("`{}` {} → {}", name, shown(was), shown(now));
    if (not_a_ref) {
      // Never handed to git, which would open it (and wait on a FIFO for ever): the change fails
      // the turn, and what the call left where git reads a ref is taken away.
      std::string note = what;
      if (now && NotARef(*now) && was != now) {
        const bool removed = ::unlink((b_.common_dir + "/" + name).c_str()) == 0;
        note += fmt::format(" ({} where git reads a ref{})", NotARefKind(*now), removed ? ", removed" : "");
      }
      kept.push_back(std::move(note));
      return;
    }
    if (was && was->starts_with("ref: ")) {
      Done(what, Git({"symbolic-ref", name, was->substr(5)}));
      return;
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
    tx_text_ += line;
    tx_.push_back({what, name, !was});
  }

  // The refs gathered for the transaction, put back with one update-ref.
  void Transaction() {
    if (tx_.empty()) return;
    const std::string err = Git({"update-ref", "--no-deref", "-m", "kiv-agent: put back", "-z", "--stdin"}, tx_text_);
    for (const auto& t : tx_) {
      if (t.made && err.empty()) unmade_.insert(t.name);
      Done(t.what, err);
    }
  }

  // what, put back when err is empty, else kept with the reason.
  void Done(const std::string& what, const std::string& err) {
    (err.empty() ? undone : kept).push_back(err.empty() ? what : what + " (" + err + ")");
  }

  struct Queued {
    std::string what, name;
    bool made;
  };

  const Context& ctx_;
  const std::string& cwd_;
  const RefGuardSpec& spec_;
  const int64_t session_;
  RefLedger& ledger_;
  const RefSnapshot& b_;
  const RefSnapshot& a_;
  const std::string def_ref_;
  const std::string own_ref_;
  // The put-back's own time, whether or not the call's context has ended.
  std::pair<Context, CancelFunc> timed_;
  std::optional<kiv::Result<std::optional<landlock::Ruleset>>> domain_;
  std::set<std::string> unmade_;  // refs the call created and that were taken away again
  std::vector<Queued> tx_;        // the refs put back in one transaction
  std::string tx_text_;           // its lines for update-ref -z --stdin
};

// The call's answer note: what was put back, and what could not be. A call that changed
// thousands of refs is named by its first few changes.
std::string callNote(std::string_view level, const std::vector<std::string>& undone,
                     const std::vector<std::string>& kept) {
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

}  // namespace

namespace {

// FETCH_HEAD lists every ref a fetch brought; past this it is taken as unreadable.
constexpr size_t kFetchHeadBytes = 64u << 20;
// and the FETCH_HEADs of this many worktrees are read.
constexpr size_t kFetchHeadsRead = 1024;
// A call that moved more remote-tracking refs than this to commits no fetch brought has the rest
// put back without asking git whether they bring anything new.
constexpr size_t kReachabilityAsked = 16;

bool objectID(std::string_view v) {
  if (v.size() != 40 && v.size() != 64) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

RefGuard::RemoteTracking RefGuard::ReadRemoteTracking(const std::string& git_dir, const std::string& common_dir) {
  RemoteTracking r;
  // Below the very directories the host holds, when it holds them.
  const bool held = repo_ && repo_->git_dir == git_dir && repo_->common_dir == common_dir;
  const int gfd = held ? heldFd(repo_->git_held) : -1, cfd = held ? heldFd(repo_->common_held) : -1;
  auto packed = packed_remotes_.Read(common_dir, cfd);
  r.refs = packed->refs;
  r.complete = packed->complete;
  // Loose ones over packed ones of the same name; what is no file the reading of every ref names.
  for (auto& [name, v] : loose_.Read(common_dir + "/refs/remotes", cfd, "refs/remotes")) {
    if (NotARef(v) || !name.starts_with("refs/")) continue;
    r.refs.insert_or_assign("refs/remotes/" + name.substr(5), std::move(v));
  }
  // Every worktree's FETCH_HEAD: a fetch another worktree's session (or you, in the checkout)
  // makes while this call runs moves the same remote-tracking refs, and is not this call's.
  r.fetch_heads[git_dir + "/FETCH_HEAD"] = readSmallBelow(gfd, git_dir, "FETCH_HEAD", kFetchHeadBytes);
  r.fetch_heads[common_dir + "/FETCH_HEAD"] = readSmallBelow(cfd, common_dir, "FETCH_HEAD", kFetchHeadBytes);
  if (DIR* wd = openDirBelow(cfd, common_dir, "worktrees")) {
    while (dirent* e = ::readdir(wd)) {
      const std::string id = e->d_name;
      if (id == "." || id == ".." || r.fetch_heads.size() >= kFetchHeadsRead) continue;
      const std::string path = common_dir + "/worktrees/" + id + "/FETCH_HEAD";
      r.fetch_heads[path] = readSmallBelow(cfd, common_dir, "worktrees/" + id + "/FETCH_HEAD", kFetchHeadBytes);
    }
    ::closedir(wd);
  }
  return r;
}

std::string RefGuard::judgeRemoteTracking(const Context& ctx, const RefSnapshot& b, const GitRun& git) {
  if (!remotes_before_) return "";
  const RemoteTracking& rb = *remotes_before_;
  const RemoteTracking ra = ReadRemoteTracking(b.git_dir, b.common_dir);
  // What a fetch of this call brought: the objects FETCH_HEAD lists, where the call rewrote it.
  // Where the kernel kept the repository, only the call's own FETCH_HEAD was the call's to write:
  // what another one lists a fetch elsewhere brought (yours, or another session's).
  std::set<std::string, std::less<>> fetched, fetched_elsewhere;
  for (const auto& [path, now] : ra.fetch_heads) {
    auto was = rb.fetch_heads.find(path);
    if (!now || (was != rb.fetch_heads.end() && was->second == now)) continue;
    const bool elsewhere = spec_.kernel_keeps && path != b.git_dir + "/FETCH_HEAD";
    for (const auto& l : splitNonEmptyLines(*now)) {
      std::string_view id = std::string_view(l).substr(0, l.find('\t'));
      if (!objectID(id)) continue;
      fetched.emplace(id);
      if (elsewhere) fetched_elsewhere.emplace(id);
    }
  }
  // At `branch` a push of the session's own branch moves the remote's ref of it; a session on the
  // default branch (in the checkout itself, or a clone's) has none of its own.
  const std::string own = b.OwnBranch() == b.default_branch ? std::string() : b.OwnBranch();
  auto ownName = [&](std::string_view short_name) {
    return !own.empty() && (short_name == own || short_name.starts_with(own + "-"));
  };
  auto pushedOwn = [&](std::string_view name) {
    if (spec_.level != "branch") return false;
    name.remove_prefix(std::string_view("refs/remotes/").size());
    const size_t slash = name.find('/');
    return slash != std::string_view::npos && ownName(name.substr(slash + 1));
  };
  struct Suspect {
    std::string name;
    std::optional<std::string> was;
    std::string now;
    std::string why;  // why the remote did not vouch for it, where it was asked
  };
  std::vector<Suspect> suspects;
  std::vector<Suspect> vouched;  // moves a rewritten FETCH_HEAD alone vouches for
  for (const auto& [name, now] : ra.refs) {
    auto w = rb.refs.find(name);
    std::optional<std::string> was;
    if (w != rb.refs.end()) was = w->second;
    if (was == now) continue;
    if (now.starts_with("ref: ")) {
      if (now.substr(5).starts_with("refs/remotes/")) continue;
    } else if (pushedOwn(name)) {
      continue;
    } else if (fetched_elsewhere.count(now)) {
      continue;
    } else if (fetched.count(now)) {
      vouched.push_back({name, was, now, ""});
      continue;
    }
    suspects.push_back({name, was, now, ""});
  }
  // A command may write FETCH_HEAD as well as a fetch: what it lists is asked of the remote itself,
  // once for all such moves, and a value the remote does not hold where a fetch takes it from is a
  // suspect like any other.
  if (!vouched.empty()) {
    std::map<std::string, std::string> moved;
    for (const auto& l : vouched) moved.emplace(l.name, l.now);
    const auto unconfirmed = askRemotes(ctx, b, moved);
    for (auto& l : vouched) {
      auto u = unconfirmed.find(l.name);
      if (u == unconfirmed.end() || u->second.empty()) continue;
      l.why = u->second;
      suspects.push_back(std::move(l));
    }
  }
  if (suspects.empty()) return "";

  // A value that brings nothing new (reachable before the call from refs the session could not
  // write) is no commit of the session's: it stays.
  std::string known;
  auto addKnown = [&](const std::string& name, const std::string& v) {
    if (!objectID(v)) return;
    if (name.starts_with("refs/heads/") && (ownName(std::string_view(name).substr(11)) || ledger_.MadeBranch(session_, name))) {
      return;
    }
    if (name.starts_with("refs/remotes/") && pushedOwn(name)) return;
    known += "^" + v + "\n";
  };
  for (const auto& [name, v] : b.refs()) addKnown(name, v);
  for (const auto& [name, v] : rb.refs) addKnown(name, v);
  std::map<std::string, bool> brings_new;  // value -> whether it does
  std::vector<Suspect> refused;
  for (auto& s : suspects) {
    bool fresh = true;
    if (objectID(s.now)) {
      auto it = brings_new.find(s.now);
      if (it == brings_new.end() && brings_new.size() < kReachabilityAsked) {
        std::string out;
        const bool exists = git({"cat-file", "-e", s.now + "^{commit}"}, "", nullptr).empty();
        const std::string err = exists ? git({"rev-list", "--ignore-missing", "--max-count=1", "--stdin"},
                                             s.now + "\n" + known, &out)
                                       : "no commit";
        it = brings_new.emplace(s.now, !err.empty() || !TrimSpace(out).empty()).first;
      }
      if (it != brings_new.end()) fresh = it->second;
    }
    if (fresh) refused.push_back(std::move(s));
  }
  if (refused.empty()) return "";

  // Back in one transaction, each with git's check of its present value.
  std::string tx;
  std::vector<std::string> back, left;
  std::vector<const Suspect*> in_tx;
  auto named = [](const Suspect& s) {
    std::string what = fmt::format("`{}` {} → {}", s.name, shown(s.was), shown(s.now));
    if (!s.why.empty()) what += " (" + s.why + ")";
    return what;
  };
  for (const auto& s : refused) {
    const std::string what = named(s);
    const std::string old_now = s.now.starts_with("ref: ") ? std::string() : s.now;
    if (!s.was && !rb.complete) {
      // Its value before the call may stand in packed-refs beyond what was read: not guessed.
      left.push_back(what + " (its value before the call is not known: packed-refs holds more than " +
                     std::to_string(kMaxPackedRemotes) + " remote-tracking refs)");
    } else if (s.was && s.was->starts_with("ref: ")) {
      std::string err = git({"symbolic-ref", s.name, s.was->substr(5)}, "", nullptr);
      (err.empty() ? back : left).push_back(err.empty() ? what : what + " (" + err + ")");
    } else {
      tx += s.was ? "update " + s.name + '\0' + *s.was + '\0' + old_now + '\0'
                  : "delete " + s.name + '\0' + old_now + '\0';
      in_tx.push_back(&s);
    }
  }
  if (!in_tx.empty()) {
    const std::string err = git({"update-ref", "--no-deref", "-m", "kiv-agent: put back", "-z", "--stdin"}, tx, nullptr);
    for (const Suspect* s : in_tx) {
      const std::string what = named(*s);
      (err.empty() ? back : left).push_back(err.empty() ? what : what + " (" + err + ")");
    }
  }
  // The turn fails either way: the call put a commit of its own where the user trusts the remote's.
  for (const auto& w : back) ledger_.AddUnrestored(session_, w + ": a commit no fetch brought, at a remote-tracking ref (put back)");
  for (const auto& w : left) ledger_.AddUnrestored(session_, w + ": a commit no fetch brought, at a remote-tracking ref");
  auto listed = [](const std::vector<std::string>& items) {
    constexpr size_t kShown = 20;
    if (items.size() <= kShown) return fmt::format("{}", fmt::join(items, "; "));
    return fmt::format("{}; and {} more", fmt::join(items.begin(), items.begin() + kShown, "; "), items.size() - kShown);
  };
  std::string note;
  if (!back.empty()) {
    note = fmt::format("error: this call moved remote-tracking refs to commits no fetch of it brought (the user takes "
                       "these refs for the remote's); each was put back: {}; the turn fails when it ends",
                       listed(back));
  }
  if (!left.empty()) {
    if (!note.empty()) note += "\n";
    note += fmt::format("error: this call moved remote-tracking refs to commits no fetch of it brought (the user takes "
                        "these refs for the remote's), and this could not be put back: {}; the turn fails when it ends",
                        listed(left));
  }
  return note;
}

namespace {

// The first line of what git said, short enough for a note.
std::string saidBriefly(std::string_view said) {
  std::string line(TrimSpace(said.substr(0, said.find('\n'))));
  if (line.size() > 300) line = line.substr(0, 300) + "…";
  return line;
}

// More listed refs than this are asked of a remote by listing all it has rather than by name.
constexpr size_t kRemoteNamesAsked = 64;
// A remote's listing past this is taken as unreadable.
constexpr size_t kRemoteListingBytes = 64u << 20;

}  // namespace

std::map<std::string, std::vector<std::string>> ConfiguredRemoteRefspecs(std::string_view listing) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& line : splitNonEmptyLines(listing)) {
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string value = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    const size_t dot = key.rfind('.');
    if (!key.starts_with("remote.") || dot == std::string::npos || dot <= 7) continue;
    auto& specs = out[key.substr(7, dot - 7)];
    if (key.substr(dot + 1) == "fetch") specs.push_back(value);
  }
  return out;
}

std::string RefspecSourceOf(std::string_view refspec, std::string_view name) {
  if (refspec.starts_with('+')) refspec.remove_prefix(1);
  if (refspec.starts_with('^')) return "";
  const size_t colon = refspec.find(':');
  if (colon == std::string_view::npos) return "";
  const std::string_view src = refspec.substr(0, colon), dst = refspec.substr(colon + 1);
  const size_t star = dst.find('*'), src_star = src.find('*');
  if (star == std::string_view::npos) return dst == name && src_star == std::string_view::npos ? std::string(src) : "";
  if (src_star == std::string_view::npos) return "";
  const std::string_view pre = dst.substr(0, star), post = dst.substr(star + 1);
  if (name.size() < pre.size() + post.size() || !name.starts_with(pre) || !name.ends_with(post)) return "";
  const std::string_view matched = name.substr(pre.size(), name.size() - pre.size() - post.size());
  return std::string(src.substr(0, src_star)) + std::string(matched) + std::string(src.substr(src_star + 1));
}

std::map<std::string, std::string> RemoteListing(std::string_view said, const std::set<std::string>& wanted) {
  std::map<std::string, std::string> out;
  for (const auto& line : splitNonEmptyLines(said)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string ref = line.substr(tab + 1);
    if (wanted.count(ref)) out[std::move(ref)] = line.substr(0, tab);
  }
  return out;
}

std::map<std::string, std::string> RefGuard::askRemotes(const Context& ctx, const RefSnapshot& b,
                                                         const std::map<std::string, std::string>& moved) {
  std::map<std::string, std::string> out;
  auto all = [&](const std::string& why) {
    for (const auto& [name, now] : moved) out[name] = why;
    return out;
  };
  // The remote's address is the configuration's; one the call rewrote (where the kernel did not
  // keep it) could name a repository of the call's own making.
  if (!config_before_ || !repo_ || configText(*repo_) != config_before_) {
    return all("the repository's configuration changed during the call, so the remote it names was not asked");
  }
  const Context asking = Context::WithoutCancel(ctx);
  auto run = [&](const std::vector<std::string>& args, std::string& said, std::string& err) -> std::string {
    bool over = false;
    auto r = RunHostGit(
        asking, cwd_, args,
        [&](std::string_view piece) {
          if (said.size() + piece.size() > kRemoteListingBytes) {
            over = true;
          } else {
            said.append(piece);
          }
        },
        &err, 4096);
    if (!r) return r.error().message();
    if (over) return fmt::format("its answer passed {} MiB", kRemoteListingBytes >> 20);
    return r->Success() ? "" : "exit";
  };
  std::string listing, err;
  const std::string failed = run({"config", "--get-regexp", "^remote\\..*\\.(url|fetch)$"}, listing, err);
  // Exit status 1: no such key, so no remote.
  if (!failed.empty() && failed != "exit") return all("the repository's remotes could not be read: " + failed);
  const auto remotes = ConfiguredRemoteRefspecs(listing);

  // Where a fetch would take each value from: (remote, its ref) by the configured refspecs; a ref no
  // refspec maps is asked of the remote its name lies under.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> sources;  // name -> (remote, ref)
  std::map<std::string, std::set<std::string>> asked;  // remote -> the refs asked of it
  const std::string def = b.default_branch.empty() ? std::string() : "refs/heads/" + b.default_branch;
  for (const auto& [name, now] : moved) {
    auto& at = sources[name];
    for (const auto& [remote, specs] : remotes) {
      for (const auto& spec : specs) {
        if (std::string src = RefspecSourceOf(spec, name); !src.empty()) at.emplace_back(remote, std::move(src));
      }
    }
    std::string under;
    for (const auto& [remote, specs] : remotes) {
      if (name.starts_with("refs/remotes/" + remote + "/") && remote.size() > under.size()) under = remote;
    }
    // The remote's own HEAD and default branch too, which no session writes: `git fetch origin
    // main:refs/remotes/origin/copy` takes one of them to a name of its own.
    if (!under.empty()) {
      at.emplace_back(under, "HEAD");
      if (!def.empty()) at.emplace_back(under, def);
    }
    if (at.empty()) {
      out[name] = "no remote of the repository's configuration fetches into it";
      continue;
    }
    for (const auto& [remote, ref] : at) asked[remote].insert(ref);
  }
  // Each remote asked once: what it holds at the refs asked, or why it could not be asked.
  std::map<std::string, std::map<std::string, std::string>> held;  // remote -> ref -> object id
  std::map<std::string, std::string> unasked;                        // remote -> why
  for (const auto& [remote, refs] : asked) {
    std::vector<std::string> args = {"ls-remote", "--", remote};
    if (refs.size() <= kRemoteNamesAsked) args.insert(args.end(), refs.begin(), refs.end());
    std::string said, why;
    const std::string failed_at = run(args, said, why);
    if (!failed_at.empty()) {
      unasked[remote] = fmt::format("the remote `{}` could not be asked: {}", remote,
                                    failed_at == "exit" ? saidBriefly(why) : failed_at);
      continue;
    }
    held[remote] = RemoteListing(said, refs);
  }
  for (const auto& [name, now] : moved) {
    if (out.count(name)) continue;
    std::string why;
    bool confirmed = false;
    for (const auto& [remote, ref] : sources[name]) {
      if (auto u = unasked.find(remote); u != unasked.end()) {
        if (why.empty()) why = u->second;
        continue;
      }
      auto h = held[remote].find(ref);
      if (h != held[remote].end() && h->second == now) confirmed = true;
    }
    if (confirmed) {
      out[name] = "";
    } else if (why.empty()) {
      const auto& [remote, ref] = sources[name].front();
      out[name] = fmt::format("FETCH_HEAD lists it, but the remote `{}` does not hold it at `{}`", remote, ref);
    } else {
      out[name] = why;
    }
  }
  return out;
}

std::string RefGuard::UnreadBefore() {
  // What the level keeps could not be read before the call, so no change it made can be seen.
  const std::string what = fmt::format("what write level `{}` keeps could not be read before the call: {}",
                                       spec_.level, before_error_);
  ledger_.AddUnrestored(session_, what);
  return "error: " + what + "; the turn fails when it ends";
}

std::string RefGuard::Unreadable(const Error& why) {
  // The repository itself is gone or unreadable: nothing can be compared, which is a change.
  const std::string what =
      fmt::format("the repository at {} could not be read after the call: {}", before_->common_dir, why.message());
  ledger_.AddUnrestored(session_, what);
  return "note: " + what;
}

void RefGuard::RecordEffect(const RefSnapshot& a, bool put_back, const std::vector<std::string>& kept,
                            const std::vector<std::string>& made) {
  const RefSnapshot& b = *before_;
  // Read once more only when something was put back.
  std::optional<kiv::Result<RefSnapshot>> again;
  if (put_back) again = readRefSnapshotAt(loose_, *repo_, b.default_branch, &b);
  const RefSnapshot* after = !again ? &a : *again ? &**again : nullptr;
  std::string from, to;
  if (after) {
    if (spec_.level == "branch" && spec_.kernel_keeps) {
      // The default branch was never the call's to move.
    } else if (spec_.level == "branch") {
      const std::string def_ref = b.default_branch.empty() ? "" : "refs/heads/" + b.default_branch;
      auto f = b.refs().find(def_ref);
      auto t = after->refs().find(def_ref);
      from = f == b.refs().end() ? "" : f->second;
      to = t == after->refs().end() ? "" : t->second;
    } else {
      from = b.OwnHeadCommit();
      to = after->OwnHeadCommit();
    }
  }
  std::vector<std::string> worktrees;
  for (const auto& [id, path] : a.worktree_paths) {
    if (!b.worktree_paths.count(id)) worktrees.push_back(weakRealPath(path));
  }
  ledger_.Record(session_, from, to, kept, made, worktrees);
}

std::string RefGuard::Finish(const Context& ctx) {
  if (!before_error_.empty()) return UnreadBefore();
  if (!before_) return "";
  const RefSnapshot& b = *before_;
  // Read again where the first reading found the repository: the very directories, which the call
  // may not swap for others to have the put-back write there.
  if (repo_ && !repo_->Unmoved()) {
    return Unreadable(Error("its git directories were replaced by others during the call"));
  }
  auto read = readRefSnapshotAt(loose_, *repo_, b.default_branch, &b);
  if (!read) return Unreadable(read.error());
  PutBack put(ctx, cwd_, spec_, session_, ledger_, b, *read);
  put.Refs();
  const std::string remote_note = judgeRemoteTracking(
      ctx, b, [&](std::vector<std::string> args, const std::string& input, std::string* out) {
        return put.Git(std::move(args), input, out);
      });
  put.Heads();
  put.Reflog();
  put.End();
  // The session's own effect on the line of work the after-turn check follows.
  if (session_ != 0) RecordEffect(*read, !put.undone.empty() || !put.kept.empty(), put.kept, put.made);
  std::string note = callNote(spec_.level, put.undone, put.kept);
  if (!remote_note.empty()) note += (note.empty() ? "" : "\n") + remote_note;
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
