// The repository survey: one walk of the checkout, one git log over its history, the CI entries
// and the forge host of its origin.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/format.h"
#include "base/osfile.h"
#include "base/paths.h"
#include "base/process.h"
#include "healthsetup/healthsetup.h"
#include "kivlayout/layout.h"
#include "toolhost/core/toolhost.h"

namespace kiv::healthsetup {
namespace {

// A path git prints is at most PATH_MAX long; a longer piece is no path this walk could reach.
constexpr size_t kMaxGitPath = 64u << 10;
// What git may say on standard error; enough to recognise why it failed.
constexpr size_t kMaxGitStderr = 64u << 10;
// A remote URL is one line.
constexpr size_t kMaxRemoteURL = 64u << 10;

bool contains(const std::vector<std::string>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The extension of a path's final element, dot included; "" when it has no dot.
std::string extOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void sortFileStats(std::vector<FileStat>& list) {
  std::stable_sort(list.begin(), list.end(), [](const FileStat& a, const FileStat& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.path < b.path;
  });
}

// One directory's entry names, sorted in byte order.
Result<std::vector<std::string>> readDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(process::OsError("open " + dir, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(process::OsError("readdirent " + dir, err));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The matcher of SQL in configuration files. Latin-1, so every byte is one character: a file
// that is not valid UTF-8 is still searched across its odd bytes, and [^;] spans them.
const RE2& sqlRe() {
  static const RE2* re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_case_sensitive(false);
    opts.set_log_errors(false);
    // Enough for the DFA to scan a file of the largest size tested without falling back.
    opts.set_max_mem(64 << 20);
    auto* r = new RE2(
        R"(\b(select\b[^;]*\bfrom\b|insert\s+into|update\s+\S+\s+set|delete\s+from|create\s+(table|view|function|index)|with\b[^;]*\bselect\b))",
        opts);
    return r;
  }();
  return *re;
}

// Runs git in dir as the tool host runs its own (toolhost::RunHostGit: no hook or configured
// program, the repository as laid out, a deadline), handing standard output piece by piece to
// sink; a non-zero exit comes back as an error "exit status N" carrying a GitFailure with what git
// said on standard error.
Status runGit(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
              const std::function<void(std::string_view)>& sink) {
  std::string err;
  auto r = toolhost::RunHostGit(ctx, dir, args, sink, &err, kMaxGitStderr);
  if (!r) return Fail(r.error());
  if (!r->Success()) {
    std::string msg = r->signaled ? fmt::format("signal: {}", ::strsignal(r->signal))
                                  : fmt::format("exit status {}", r->code);
    return Fail(Error(msg).WithPayload(GitFailure{r->Code(), std::move(err)}));
  }
  return Ok();
}

}  // namespace

const std::vector<std::string>& configExts() {
  static const std::vector<std::string> v = {".yaml", ".yml", ".json", ".toml", ".ini", ".conf", ".xml", ".properties"};
  return v;
}
const std::vector<std::string>& totalsConfigExts() { return configExts(); }
const std::vector<std::string>& scriptExts() {
  static const std::vector<std::string> v = {".sh", ".bash", ".py", ".sql", ".rb", ".pl", ".ps1"};
  return v;
}
const std::vector<std::string>& surveySkipDirs() {
  static const std::vector<std::string> v = {".git",   ".hg",    ".svn",        "vendor", "node_modules", "dist",
                                             "build",  "target", "__pycache__", ".venv",  "venv"};
  return v;
}
const std::vector<std::string>& entryFiles() {
  static const std::vector<std::string> v = {"AGENTS.md", "README.md", "CLAUDE.md"};
  return v;
}

std::string relPath(const std::string& root, const std::string& path) {
  std::filesystem::path p(kivlayout::CleanPath(path)), r(kivlayout::CleanPath(root));
  if (p.is_absolute() != r.is_absolute()) return path;
  std::string rel = p.lexically_relative(r).generic_string();
  return rel.empty() ? path : rel;
}

Status walkTree(const std::string& root, const Visitor& visit) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return Fail(process::OsError("lstat " + root, errno));
  if (!S_ISDIR(st.st_mode)) {
    // A root that is itself a file is walked as that one file; a link to a directory is not
    // entered.
    if (S_ISREG(st.st_mode)) return visit(root, st.st_size);
    return Ok();
  }
  // Directories still being read, each with its sorted names and the next one to visit. The
  // stack replaces recursion, so no depth of nesting can exhaust the thread's stack.
  struct Frame {
    std::string path, rel;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  {
    auto names = readDirNames(root);
    if (!names) return Fail(names.error());
    stack.push_back({root, "", std::move(*names), 0});
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = top.names[top.next++];
    const std::string path = JoinPath(top.path, name);
    const std::string rel = top.rel.empty() ? name : top.rel + "/" + name;
    if (::lstat(path.c_str(), &st) != 0) return Fail(process::OsError("lstat " + path, errno));
    if (S_ISDIR(st.st_mode)) {
      if (contains(surveySkipDirs(), name) || kivlayout::IsRuntimeDir(rel)) continue;
      auto names = readDirNames(path);
      if (!names) return Fail(names.error());
      stack.push_back({path, rel, std::move(*names), 0});
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (auto s = visit(path, st.st_size); !s) return s;
  }
  return Ok();
}

std::string areaOf(std::string_view path) {
  size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(kRootFiles);
  return std::string(path.substr(0, slash));
}

std::vector<AreaStat> areaStats(const std::map<std::string, int64_t>& touches) {
  std::map<std::string, int64_t> sums;
  for (const auto& [path, n] : touches) sums[areaOf(path)] += n;
  std::vector<AreaStat> out;
  out.reserve(sums.size());
  for (const auto& [name, n] : sums) out.push_back({name, n});
  std::stable_sort(out.begin(), out.end(), [](const AreaStat& a, const AreaStat& b) {
    if (a.touches != b.touches) return a.touches > b.touches;
    return a.name < b.name;
  });
  return out;
}

bool sqlInFile(const std::string& path) {
  auto fd = osfile::OpenRegular(path);
  if (!fd) return false;
  std::string text;
  if (!osfile::ReadUpTo(fd->get(), kMaxSQLFileBytes + 1, text)) return false;
  if (static_cast<int64_t>(text.size()) > kMaxSQLFileBytes) return false;
  return RE2::PartialMatch(text, sqlRe());
}

Status surveyWalk(const std::string& root, SurveyReport& report) {
  return walkTree(root, [&](const std::string& path, int64_t size) -> Status {
    report.files += 1;
    report.bytes += size;
    const std::string ext = lowerASCII(extOf(path));
    if (!ext.empty()) {
      auto it = std::find_if(report.langs.begin(), report.langs.end(), [&](const LangStat& l) { return l.ext == ext; });
      if (it == report.langs.end()) {
        report.langs.push_back({ext, 1, size});
      } else {
        it->files += 1;
        it->bytes += size;
      }
    }
    const std::string listed = relPath(root, path);
    if (contains(configExts(), ext)) {
      if (sqlInFile(path)) report.config_with_sql.push_back({listed, size});
    } else if (ext == ".md" || ext == ".markdown") {
      report.docs_files += 1;
      report.docs_bytes += size;
      if (report.docs.size() < kMaxDocs) {
        report.docs.push_back({listed, size});
      } else {
        sortFileStats(report.docs);
        if (report.docs.back().bytes < size) report.docs.back() = {listed, size};
      }
    } else if (contains(scriptExts(), ext)) {
      report.scripts.push_back({listed, size});
    }
    return Ok();
  });
}

bool isNoHistory(const Error& failure) {
  const GitFailure* g = As<GitFailure>(failure);
  if (g == nullptr || g->status == 0) return false;
  return g->stderr_text.find("does not have any commits yet") != std::string::npos ||
         g->stderr_text.find("not a git repository") != std::string::npos;
}

Status surveyHistory(const Context& ctx, const std::string& root, SurveyReport& report) {
  // Counted as the output streams in, so the history is never held whole: a piece of a path may
  // straddle two reads and waits in pending.
  std::string pending;
  bool overlong = false;
  auto st = runGit(ctx, root, {"log", "--no-merges", "--name-only", "-z", "--format="},
                   [&](std::string_view b) {
                     for (;;) {
                       size_t nul = b.find('\0');
                       if (nul == std::string_view::npos) {
                         if (pending.size() + b.size() > kMaxGitPath) {
                           overlong = true;
                           pending.clear();
                         } else {
                           pending.append(b);
                         }
                         return;
                       }
                       pending.append(b.substr(0, nul));
                       b.remove_prefix(nul + 1);
                       if (!pending.empty() && !overlong) report.file_touches[pending] += 1;
                       overlong = false;
                       pending.clear();
                     }
                   });
  if (!st) {
    report.file_touches.clear();
    if (isNoHistory(st.error())) return Ok();
    return Fail(WrapText(fmt::format("git log over {}: {}", root, st.error().message()), st.error()));
  }
  if (!pending.empty() && !overlong) report.file_touches[pending] += 1;
  return Ok();
}

int64_t countEntries(const std::string& dir) {
  auto names = readDirNames(dir);
  if (!names) return 0;
  int64_t n = 0;
  struct stat st;
  for (const std::string& name : *names) {
    if (::lstat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    ++n;
  }
  return n;
}

std::vector<std::string> surveyCI(const std::string& root) {
  std::vector<std::string> out;
  for (const char* dir : {".forgejo/workflows", ".github/workflows", ".woodpecker"}) {
    int64_t n = countEntries(root + "/" + dir);
    if (n > 0) out.push_back(fmt::format("{} ({} workflow file(s))", dir, n));
  }
  for (const char* name : {".gitlab-ci.yml", "Makefile", "justfile", ".circleci/config.yml"}) {
    struct stat st;
    if (::stat((root + "/" + name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) out.push_back(name);
  }
  return out;
}

std::string remoteHost(std::string_view url) {
  if (url.starts_with("git@")) url.remove_prefix(4);
  if (url.starts_with("ssh://")) url.remove_prefix(6);
  if (size_t p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  size_t cut = url.find_first_of("/:");
  if (cut != std::string_view::npos && cut > 0) url = url.substr(0, cut);
  return std::string(url);
}

std::string forgeHost(const Context& ctx, const std::string& root) {
  std::string out;
  bool over = false;
  auto st = runGit(ctx, root, {"remote", "get-url", "origin"}, [&](std::string_view b) {
    if (out.size() + b.size() > kMaxRemoteURL) {
      over = true;
      return;
    }
    out.append(b);
  });
  if (!st || over) return "";
  return remoteHost(TrimSpace(out));
}

Result<SurveyReport> Survey(const Context& ctx, const std::string& root) {
  SurveyReport r;
  r.root = root;
  if (auto st = surveyWalk(root, r); !st) return Fail(st.error());
  if (auto st = surveyHistory(ctx, root, r); !st) return Fail(st.error());
  r.areas = areaStats(r.file_touches);
  r.ci = surveyCI(root);
  r.forge = forgeHost(ctx, root);
  std::stable_sort(r.langs.begin(), r.langs.end(), [](const LangStat& a, const LangStat& b) {
    if (a.files != b.files) return a.files > b.files;
    return a.ext < b.ext;
  });
  sortFileStats(r.config_with_sql);
  sortFileStats(r.docs);
  sortFileStats(r.scripts);
  return r;
}

bool SurveyReport::hasRoot(std::string_view name) const {
  struct stat st;
  return ::stat(JoinPath(root, std::string(name)).c_str(), &st) == 0;
}

std::vector<std::string> SurveyReport::filesInArea(std::string_view area,
                                                   const std::vector<std::string>& entry_files) const {
  std::vector<std::string> out;
  if (area == kSessionEntry) {
    for (const std::string& f : entry_files) {
      if (hasRoot(f)) out.push_back(f);
    }
    return out;
  }
  std::vector<std::pair<std::string, int64_t>> paths;
  for (const auto& [path, n] : file_touches) {
    if (areaOf(path) == area) paths.emplace_back(path, n);
  }
  std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  out.reserve(paths.size());
  for (auto& p : paths) out.push_back(std::move(p.first));
  return out;
}

}  // namespace kiv::healthsetup
