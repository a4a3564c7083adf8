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
#include "base/paths.h"
#include "kivlayout/confine.h"
#include "prompt/prompt.h"
#include "toolhost/git/gitargs.h"
#include "toolhost/core/internal.h"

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

}  // namespace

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
  std::string holder = JoinPath(root, first);
  if (!namesForeignTree(first)) return {holder, false};
  if (sessionTreeName(first) && dead.count(std::string(first))) return {holder, false};
  return {holder, true};
}

}  // namespace

std::pair<std::string, bool> forbiddenForeignPath(std::string_view path, const std::string& cwd,
                                                  const std::string& base,
                                                  const std::set<std::string>& dead) {
  std::string p = CleanPath(path);
  if (PathWithin(p, cwd)) return {"", false};
  std::string kiv = JoinPath(base, ".kiv");
  for (const std::string& root : {JoinPath(kiv, "wt"), JoinPath(kiv, "clone")}) {
    if (PathWithin(p, root)) return foreignSessionTree(p, root, dead);
  }
  if (p == kiv) return {p, true};
  return {"", false};
}

ForeignRef commandForeignPath(std::string_view text, const std::string& cwd,
                              const std::string& base, const std::set<std::string>& dead) {
  std::string needle = JoinPath(base, ".kiv");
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
  std::string full = p[0] == '/' ? CleanPath(p) : CleanPath(JoinPath(cwd, p));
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

// A path (absolute) as written, then where the kernel takes it.
ForeignRef judgePath(const treeScope& scope, const std::string& path, bool follow = true) {
  std::string clean = CleanPath(path);
  if (auto [holder, refused] = forbiddenForeignPath(clean, scope.cwd, scope.base, scope.dead); refused) {
    return {clean, holder, true};
  }
  if (!follow) return {};
  std::string real = kernelPlace(path);
  if (real == clean && scope.real_cwd == scope.cwd) return {};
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
      path = std::string(word);
    } else if ((word == "~" || word.starts_with("~/")) && home && *home) {
      path = JoinPath(home, word.substr(1));
    } else {
      path = JoinPath(scope.cwd, word);
    }
    if (ForeignRef r = judgePath(scope, path, resolved++ < kMostResolvedWords); r.refused) return r;
    if (word[0] != '/') {
      std::string rel = CleanPath(word);
      if (rel == ".kiv" || rel.starts_with(".kiv/")) {
        if (ForeignRef r = judgePath(scope, JoinPath(scope.base, word)); r.refused) return r;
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
    std::string path = (*g.value)[0] == '/' ? *g.value : JoinPath(dir, *g.value);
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
  std::string real_cwd = kernelPlace(dir);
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
    // As written only: the tool itself judges what the kernel opens for it.
    found = judgePath(scope, resolveToolPath(ctx, dir, path), false);
  }
  if (!found.refused) return {};
  return foreignTreeDirective(name, found.ref, found.holder);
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
