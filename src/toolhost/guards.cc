// The guards every tool call passes before it runs: the foreign-tree guard keeps a session out of
// the worktrees and clones of the other sessions of its checkout, and the backup-file guard
// refuses backups kept directly in the host's shared temporary directory. Both are pure functions
// of the call; arguments they cannot read let the call through to the tool, which reports them.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "kivlayout/confine.h"
#include "prompt/prompt.h"
#include "toolhost/gitargs.h"
#include "toolhost/internal.h"

namespace kiv::toolhost {

namespace {

// The `path` member of a file or search tool's arguments; empty when the arguments do not decode
// or name none.
std::string pathArgument(std::string_view args) {
  auto v = json::Parse(args);
  if (!v || !v->is_object()) return {};
  std::string path;
  auto r = json::RecordReader::Of(*v);
  if (!r || !r->String("path", path)) return {};
  return path;
}

bool isPathTool(std::string_view name) {
  return name == "read_file" || name == "write_file" || name == "edit" ||
         name == "delete_file" || name == "grep" || name == "glob";
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

bool pathWithin(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

bool isCommandDelim(char c) {
  switch (c) {
    case '\t': case '\n': case '\r': case ' ': case '"': case '&': case '\'': case '(':
    case ')': case ';': case '<': case '=': case '>': case '\\': case '`': case '|':
      return true;
    default:
      return false;
  }
}

// ---- foreign-tree guard ----

std::string ForeignTreeBase(std::string_view cwd) {
  size_t i = cwd.find("/.kiv/");
  return std::string(i == std::string_view::npos ? cwd : cwd.substr(0, i));
}

bool sessionTreeName(std::string_view name) {
  if (name.size() < 2 || name[0] != 's') return false;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool namesForeignTree(std::string_view name) {
  if (name.empty()) return true;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-' || c == '+';
    if (!plain) return true;
  }
  return sessionTreeName(name);
}

namespace {

// The tree rule for a path equal to or below a region root.
std::pair<std::string, bool> foreignSessionTree(const std::string& path, const std::string& root,
                                                const std::set<std::string>& dead) {
  if (path == root) return {root, true};
  std::string_view rest = std::string_view(path).substr(root.size() + 1);
  std::string_view first = rest.substr(0, rest.find('/'));
  std::string holder = join(root, first);
  if (!namesForeignTree(first)) return {holder, false};
  if (sessionTreeName(first) && dead.count(std::string(first))) return {holder, false};
  return {holder, true};
}

}  // namespace

std::pair<std::string, bool> forbiddenForeignPath(std::string_view path, const std::string& cwd,
                                                  const std::string& base,
                                                  const std::set<std::string>& dead) {
  std::string p = CleanPath(path);
  if (pathWithin(p, cwd)) return {"", false};
  std::string kiv = join(base, ".kiv");
  for (const std::string& root : {join(kiv, "wt"), join(kiv, "clone")}) {
    if (pathWithin(p, root)) return foreignSessionTree(p, root, dead);
  }
  if (p == kiv) return {p, true};
  return {"", false};
}

ForeignRef commandForeignPath(std::string_view text, const std::string& cwd,
                              const std::string& base, const std::set<std::string>& dead) {
  std::string needle = join(base, ".kiv");
  size_t from = 0;
  while (from <= text.size()) {
    size_t at = text.find(needle, from);
    if (at == std::string_view::npos) break;
    from = at + needle.size();
    if (at > 0 && !isCommandDelim(text[at - 1])) continue;
    size_t end = at;
    while (end < text.size() && !isCommandDelim(text[end])) ++end;
    std::string_view candidate = text.substr(at, end - at);
    auto [holder, refused] = forbiddenForeignPath(candidate, cwd, base, dead);
    if (refused) return {CleanPath(candidate), holder, true};
  }
  return {};
}

ForeignRef gitFlagForeignPath(std::string_view arg, const std::string& cwd,
                              const std::string& base, const std::set<std::string>& dead) {
  std::string_view p;
  if (arg.starts_with("--git-dir=")) {
    p = arg.substr(10);
  } else if (arg.starts_with("--work-tree=")) {
    p = arg.substr(12);
  } else if (arg.starts_with("-C") && arg.size() > 2) {
    p = arg.substr(2);
  } else {
    return {};
  }
  if (p.empty()) return {};
  std::string full = p[0] == '/' ? CleanPath(p) : CleanPath(join(cwd, p));
  auto [holder, refused] = forbiddenForeignPath(full, cwd, base, dead);
  if (!refused) return {};
  return {full, holder, true};
}

std::string foreignTreeDirective(std::string_view name, const std::string& ref,
                                 const std::string& holder) {
  return prompt::ForeignTreeDirectiveOpening(
             {.Name = std::string(name), .Ref = ref, .Holder = holder}) +
         " " + prompt::WorktreeRefusalRemedy({.Branch = "<branch>"});
}

namespace {

// What a call is judged against: its working directory and checkout as written, and the same two
// with their links resolved, so that a link (in the tree or above it) neither hides a foreign
// tree nor makes the session's own look foreign.
struct treeScope {
  std::string cwd, base, real_cwd, real_base;
  const std::set<std::string>& dead;
};

// The most words of one command whose links are followed; the rest are judged as written.
constexpr size_t kMostResolvedWords = 10000;

// A path (absolute, cleaned) as written, then where its links lead.
ForeignRef judgePath(const treeScope& scope, const std::string& path, bool follow = true) {
  if (auto [holder, refused] = forbiddenForeignPath(path, scope.cwd, scope.base, scope.dead); refused) {
    return {path, holder, true};
  }
  if (!follow) return {};
  std::string real = kivlayout::ResolveLinks(path);
  if (real == path && scope.real_cwd == scope.cwd) return {};
  if (auto [holder, refused] = forbiddenForeignPath(real, scope.real_cwd, scope.real_base, scope.dead);
      refused) {
    return {real, holder, true};
  }
  return {};
}

// Every word of a command taken as a path, relative ones resolved against the working
// directory (a `cd ../s4` goes where `/r/.kiv/wt/s4` goes), links followed; a word that is or
// starts with `.kiv/` is also taken from the checkout, where a `cd` to it leads.
ForeignRef commandWordsForeignPath(std::string_view text, const treeScope& scope) {
  const char* home = std::getenv("HOME");
  size_t resolved = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isCommandDelim(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !isCommandDelim(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    i = end;
    if (word.empty()) continue;
    std::string path;
    if (word[0] == '/') {
      path = CleanPath(word);
    } else if ((word == "~" || word.starts_with("~/")) && home && *home) {
      path = CleanPath(join(home, word.substr(1)));
    } else {
      path = CleanPath(join(scope.cwd, word));
    }
    if (ForeignRef r = judgePath(scope, path, resolved++ < kMostResolvedWords); r.refused) return r;
    if (word[0] != '/') {
      std::string rel = CleanPath(word);
      if (rel == ".kiv" || rel.starts_with(".kiv/")) {
        if (ForeignRef r = judgePath(scope, CleanPath(join(scope.base, rel))); r.refused) return r;
      }
    }
  }
  return {};
}

// The directories git's global options make a call work in, as git reads its command line: each
// -C taken from the one before it, --git-dir and --work-tree from the last.
ForeignRef gitDirsForeignPath(const std::vector<std::string>& argv, const treeScope& scope) {
  const GitCommandLine line = ParseGitCommandLine(argv);
  std::string dir = scope.cwd;
  for (const GitOption& g : line.globals) {
    if (g.name != "-C" && g.name != "--git-dir" && g.name != "--work-tree") continue;
    if (!g.value || g.value->empty()) continue;
    std::string path = CleanPath((*g.value)[0] == '/' ? *g.value : join(dir, *g.value));
    if (g.name == "-C") dir = path;
    if (ForeignRef r = judgePath(scope, path); r.refused) return r;
  }
  return {};
}

}  // namespace

std::string foreignTreeRefusal(const Context& ctx, const std::string& cwd, std::string_view name,
                               std::string_view args, const std::set<std::string>& dead) {
  std::string dir = CleanPath(cwd);
  std::string base = ForeignTreeBase(dir);
  std::string real_cwd = kivlayout::ResolveLinks(dir);
  const treeScope scope{dir, base, real_cwd, ForeignTreeBase(real_cwd), dead};
  ForeignRef found;
  if (name == "git") {
    auto v = json::Parse(args);
    if (!v || !v->is_object()) return {};
    auto it = v->find("args");
    std::string raw = it == v->end() ? std::string() : json::Encode(*it);
    auto argv = gitArgs(raw);
    if (!argv) return {};
    found = gitDirsForeignPath(*argv, scope);
    for (size_t i = 0; i < argv->size() && !found.refused; ++i) {
      found = gitFlagForeignPath((*argv)[i], dir, base, dead);
    }
    if (!found.refused) {
      std::string joined;
      for (size_t i = 0; i < argv->size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined += (*argv)[i];
      }
      found = commandForeignPath(joined, dir, base, dead);
    }
  } else if (name == "shell") {
    auto v = json::Parse(args);
    if (!v || !v->is_object()) return {};
    std::string cmd;
    auto r = json::RecordReader::Of(*v);
    if (!r || !r->String("cmd", cmd) || cmd.empty()) return {};
    found = commandForeignPath(cmd, dir, base, dead);
    if (!found.refused) found = commandWordsForeignPath(cmd, scope);
  } else if (isPathTool(name)) {
    std::string path = pathArgument(args);
    if (path.empty()) return {};
    found = judgePath(scope, CleanPath(resolveToolPath(ctx, dir, path)));
  }
  if (!found.refused) return {};
  return foreignTreeDirective(name, found.ref, found.holder);
}

// ---- the agent's own store ----

namespace {

std::mutex store_mu;
std::vector<std::string> protected_stores;  // guarded by store_mu; absolute, cleaned

// The store files of this user: the default database and those named by ProtectStore.
std::vector<std::string> storeDatabases() {
  std::vector<std::string> out;
  if (const char* h = std::getenv("HOME"); h && *h) out.push_back(CleanPath(join(h, ".kiv-agent/agent.db")));
  std::lock_guard lock(store_mu);
  for (const auto& p : protected_stores) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

// What path is of the store db: "" when nothing.
std::string_view storePart(const std::string& path, const std::string& db) {
  if (path == db) return "the agent's own store";
  if (path == db + "-wal") return "the write-ahead log of the agent's own store";
  if (path == db + "-shm") return "the shared-memory index of the agent's own store";
  if (path == db + "-journal") return "the journal of the agent's own store";
  // The per-user directory holds nothing else a tool needs whole; a store kept elsewhere (-db)
  // may share its directory with work, so only its files are refused there.
  size_t slash = db.rfind('/');
  if (slash != std::string::npos && slash > 0 && path == db.substr(0, slash) && lastPathElement(path) == ".kiv-agent") {
    return "the directory of the agent's own store";
  }
  return {};
}

}  // namespace

void ProtectStore(std::string_view db_path) {
  if (db_path.empty()) return;
  std::string p(db_path);
  if (p[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return;
    p = join(buf, p);
  }
  p = CleanPath(p);
  std::lock_guard lock(store_mu);
  if (std::find(protected_stores.begin(), protected_stores.end(), p) == protected_stores.end()) {
    protected_stores.push_back(std::move(p));
  }
}

bool storeFile(const std::string& path) {
  for (const auto& db : storeDatabases()) {
    if (!storePart(path, db).empty()) return true;
  }
  return false;
}

std::vector<std::string> storeDatabaseFiles() {
  std::vector<std::string> out;
  for (const auto& db : storeDatabases()) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) out.push_back(db + suffix);
  }
  return out;
}

bool linkLeadsOffLimits(const Context& ctx, const std::string& cwd, const std::string& path) {
  std::string real = kivlayout::ResolveLinks(path);
  if (storeFile(real)) return true;
  std::string dir = kivlayout::ResolveLinks(CleanPath(cwd));
  return forbiddenForeignPath(real, dir, ForeignTreeBase(dir), deadTreesFrom(ctx)).second;
}

std::string storeRefusal(const Context& ctx, const std::string& cwd, std::string_view name,
                         std::string_view args) {
  if (!isPathTool(name)) return {};
  std::string path = pathArgument(args);
  if (path.empty()) path = ".";  // grep and glob search the working directory
  std::string written = CleanPath(resolveToolPath(ctx, CleanPath(cwd), path));
  std::string real = kivlayout::ResolveLinks(written);
  for (const auto& db : storeDatabases()) {
    std::string real_db = kivlayout::ResolveLinks(db);
    for (const auto& [p, d] : {std::pair{written, db}, {real, db}, {written, real_db}, {real, real_db}}) {
      std::string_view what = storePart(p, d);
      if (what.empty()) continue;
      return fmt::format(
          "Refused: {} names {}, {}. It holds the provider keys and the server's token, so no tool "
          "reads, searches or changes it; ask the user for what you need from it.",
          name, p, what);
    }
  }
  return {};
}

// ---- backup-file guard for the shared temporary directory ----

namespace {

constexpr std::string_view kTempBackupSuffixes[] = {".bak",    ".orig", ".save",
                                                    ".backup", ".prev", ".old"};
constexpr std::string_view kTempBackupNames[] = {"bak", "backup", "orig", "save"};

}  // namespace

bool backupName(std::string_view base) {
  if (base.empty()) return false;
  std::string lower(base);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto s : kTempBackupSuffixes) {
    if (lower.ends_with(s)) return true;
  }
  for (auto n : kTempBackupNames) {
    if (lower == n) return true;
  }
  return false;
}

std::vector<std::string> tempBackupRoots() {
  std::vector<std::string> roots{"/tmp"};
  const char* t = std::getenv("TMPDIR");
  std::string own = CleanPath(t && *t ? t : "/tmp");
  if (own != "/tmp") roots.push_back(own);
  return roots;
}

std::optional<std::string> commandTempBackupPath(std::string_view text, std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (root.empty()) return std::nullopt;
  std::string needle = std::string(root) + "/";
  size_t from = 0;
  while (from <= text.size()) {
    size_t at = text.find(needle, from);
    if (at == std::string_view::npos) break;
    from = at + 1;
    if (at > 0 && !isCommandDelim(text[at - 1])) continue;
    size_t end = at;
    while (end < text.size() && !isCommandDelim(text[end])) ++end;
    std::string candidate = CleanPath(text.substr(at, end - at));
    size_t slash = candidate.rfind('/');
    if (slash == std::string::npos) continue;
    std::string_view dir = std::string_view(candidate).substr(0, slash == 0 ? 1 : slash);
    if (dir != root) continue;
    if (backupName(std::string_view(candidate).substr(slash + 1))) return candidate;
  }
  return std::nullopt;
}

std::string tempBackupText(const Context& ctx, const std::string& cwd, std::string_view name,
                           std::string_view args) {
  if (isPathTool(name)) {
    std::string path = pathArgument(args);
    if (path.empty()) return {};
    return resolveToolPath(ctx, cwd, path);
  }
  if (name == "shell") {
    auto v = json::Parse(args);
    if (!v || !v->is_object()) return {};
    std::string cmd;
    auto r = json::RecordReader::Of(*v);
    if (!r || !r->String("cmd", cmd)) return {};
    return cmd;
  }
  return {};
}

std::string tempBackupRefusal(const Context& ctx, const std::string& cwd, std::string_view name,
                              std::string_view args) {
  std::string text = tempBackupText(ctx, cwd, name, args);
  if (text.empty()) return {};
  for (const auto& root : tempBackupRoots()) {
    if (auto found = commandTempBackupPath(text, root)) {
      return prompt::TempBackupRefusal({.Path = *found, .TempDir = root});
    }
  }
  return {};
}

}  // namespace kiv::toolhost
