// The git runners of the workspace, context-file and revision code: `git` from the search path,
// run in a directory (never with a directory option) under the caller's context.
//
// Every git the host runs for itself goes through gitCapture. A session may have shaped the
// repository it works in (its configuration, hooks, the .git file of its tree), and the host runs
// git there after its calls: so such a run finds the repository from the layout the host made, not
// from the tree, and starts no program the repository names.
#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "toolhost/confine/domain.h"
#include "toolhost/core/internal.h"
#include "toolhost/core/toolhost.h"

extern char** environ;

namespace kiv::toolhost {

Error runFailure(const process::ExitStatus& s) {
  if (s.signaled) {
    std::string name = ::strsignal(s.signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Errorf("signal: {}", name);
  }
  return Errorf("exit status {}", s.code);
}

std::string firstLineOf(const std::string& path, LastLink link) {
  std::optional<std::string> text = ReadSmallFile(path, 64 << 10, link);
  if (!text) return {};
  return std::string(TrimSpace(std::string_view(*text).substr(0, text->find('\n'))));
}

std::vector<std::string> hostEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

namespace {

const char kHostGitTreeKey = 0;

// A directory entry that is a directory itself, not a link to one.
bool plainDir(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first line of a small regular file, not followed through a link.
std::string firstLine(const std::string& path) { return firstLineOf(path, LastLink::kRefuse); }

// The repository of a directory outside every session tree (the user's checkout, a shared
// workspace): the nearest .git, a directory or the "gitdir:" file of a checkout's own linked
// worktree.
std::optional<hostRepo> repoByWalk(const std::string& start) {
  std::string d = start;
  for (int depth = 0; depth < 256; ++depth) {
    const std::string dot = JoinPath(d, ".git");
    struct stat st;
    if (::lstat(dot.c_str(), &st) == 0) {
      hostRepo r;
      r.tree = d;
      if (S_ISDIR(st.st_mode)) {
        r.git_dir = dot;
      } else if (S_ISREG(st.st_mode)) {
        std::string line = firstLine(dot);
        if (!line.starts_with("gitdir:")) return std::nullopt;
        std::string g(TrimSpace(std::string_view(line).substr(7)));
        if (!g.empty() && g[0] != '/') g = JoinPath(d, g);
        r.git_dir = RealPath(g);
      }
      if (r.git_dir.empty()) return std::nullopt;
      std::string common = firstLine(JoinPath(r.git_dir, "commondir"));
      if (!common.empty() && common[0] != '/') common = JoinPath(r.git_dir, common);
      r.common_dir = common.empty() ? r.git_dir : RealPath(common);
      if (r.common_dir.empty()) return std::nullopt;
      return r;
    }
    if (d == "/") break;
    const size_t slash = d.rfind('/');
    d = slash == 0 ? "/" : d.substr(0, slash);
  }
  return std::nullopt;
}

// The subcommand of a host run's arguments (they carry no global options).
std::string_view subcommandOf(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!a.empty() && a[0] != '-') return a;
  }
  return {};
}

// What no run of the host's own starts, whatever the configuration says: hooks, the file-system
// monitor, a remote helper that runs a command, background maintenance.
constexpr std::string_view kHostGitConfig[][2] = {
    {"core.hooksPath", "/dev/null"}, {"core.fsmonitor", "false"},    {"protocol.ext.allow", "never"},
    {"gc.auto", "0"},                {"maintenance.auto", "false"}, {"submodule.recurse", "false"},
    {"core.pager", "cat"},           {"core.editor", ":"},           {"sequence.editor", ":"}};

// The variables by which an environment could point git at another repository or object store.
constexpr std::string_view kLocationVars[] = {"GIT_DIR",        "GIT_WORK_TREE",        "GIT_COMMON_DIR",
                                              "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_NAMESPACE",
                                              "GIT_ALTERNATE_OBJECT_DIRECTORIES"};

// Subcommands that read or write refs and objects only: no filter, driver or transport of the
// configuration can run in them, so no listing of it is needed.
constexpr std::string_view kPlumbing[] = {"rev-parse", "symbolic-ref", "update-ref", "config",   "for-each-ref",
                                          "show-ref",  "rev-list",     "merge-base", "cat-file", "branch",
                                          "check-ref-format", "remote"};

// Subcommands of the host's own that copy or check out a whole tree, or read a whole history.
constexpr std::string_view kLongRuns[] = {"clone", "worktree", "checkout", "switch", "reset",
                                          "merge", "fetch",    "pull",     "log"};

// Drives git to its end with exactly the environment and ruleset given, handing each piece of
// output to sink (which answers false to end the run: *stopped is then set). With a deadline, a git
// still running when it passes is killed with its process group and the run fails.
kiv::Result<process::ExitStatus> streamGit(const Context& ctx, const std::string& dir,
                                           const std::vector<std::string>& args,
                                           std::optional<std::vector<std::string>> env, int landlock,
                                           const std::string* input, std::chrono::milliseconds deadline,
                                           const std::function<bool(process::Stream, std::string_view)>& sink,
                                           bool* stopped) {
  auto [run_ctx, cancel] = deadline > std::chrono::milliseconds::zero() ? Context::WithTimeout(ctx, deadline)
                                                                         : Context::WithCancel(ctx);
  bool over = false;
  process::RunOptions opts;
  opts.pipe_grace = pipeGrace;
  if (input != nullptr) opts.input = *input;
  opts.on_output = [&](process::Stream s, std::string_view b) {
    if (over) return;
    if (!sink(s, b)) {
      over = true;
      cancel();
    }
  };
  process::Spec spec{.program = "git", .args = args, .dir = dir, .env = std::move(env)};
  spec.landlock = landlock;
  auto r = process::Run(run_ctx, spec, opts);
  // Killed because the run's own deadline passed, not because the caller's context ended.
  const bool timed_out = r && r->killed && !over && run_ctx.Done() && !ctx.Done();
  cancel();
  if (stopped != nullptr) *stopped = over;
  if (!r) return Fail(r.error());
  if (timed_out) {
    return Fail(Errorf("git {}: still running after {}, so it was stopped (a ref or lock file that blocks its "
                       "reads, such as a FIFO, can hold git; `git status` in {} shows whether git answers there)",
                       fmt::join(args, " "), DurationText(deadline), dir));
  }
  return r->status;
}

// streamGit with the output collected (standard error too when combined).
kiv::Result<gitRun> spawnGit(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                             bool combined, std::optional<std::vector<std::string>> env, int landlock,
                             const std::string* input = nullptr,
                             std::chrono::milliseconds deadline = std::chrono::milliseconds::zero()) {
  // Output past the cap ends the run: no answer this code reads is anywhere near it, and a
  // runaway one must not fill the memory.
  gitRun out;
  bool over = false;
  auto status = streamGit(ctx, dir, args, std::move(env), landlock, input, deadline,
                          [&](process::Stream s, std::string_view b) {
                            if (!combined && s != process::Stream::kStdout) return true;
                            if (out.out.size() + b.size() > kMaxGitOutput) return false;
                            out.out.append(b);
                            return true;
                          },
                          &over);
  if (over) return Fail(Errorf("git {}: output past {} MiB", fmt::join(args, " "), kMaxGitOutput >> 20));
  if (!status) return Fail(status.error());
  out.status = *status;
  return out;
}

// What a run of the host's own takes: the environment (the repository located from the layout the
// host made, every program the configuration names turned off) and the domain that reads neither
// the store nor other sessions' trees and runs only git's own programs.
struct hostGitSetup {
  std::vector<std::string> env;
  std::optional<landlock::Ruleset> domain;
};
kiv::Result<hostGitSetup> setUpHostGit(const Context& ctx, const std::string& dir,
                                       const std::vector<std::string>& args) {
  hostGitSetup out;
  std::optional<hostRepo> repo;
  out.env = hostGitEnv(dir, args, hostEnviron(), &repo);
  const std::string_view sub = subcommandOf(args);
  std::vector<std::string> helpers;
  if (std::find(std::begin(kPlumbing), std::end(kPlumbing), sub) == std::end(kPlumbing)) {
    // Filters, drivers and transports are named under keys of the repository's choosing: only a
    // listing finds them. One that fails leaves git to fail on its own.
    auto [list_ctx, cancel] = Context::WithTimeout(ctx, hostStateOf(ctx).host_git_short_deadline);
    (void)turnOffRepositoryPrograms(list_ctx, dir, {}, out.env, &helpers);
    cancel();
  }
  const auto* tree = ctx.ValueAs<std::string>(&kHostGitTreeKey);
  auto domain = HostGitDomain(ctx, dir, tree ? *tree : std::string(), repo ? repo->git_dir : std::string(),
                              repo ? repo->common_dir : std::string(), helpers);
  if (!domain) return Fail(domain.error());
  out.domain = std::move(*domain);
  return out;
}

}  // namespace

Context withHostGitTree(const Context& ctx, std::string tree) {
  return Context::WithValue(ctx, &kHostGitTreeKey, std::make_shared<const std::string>(std::move(tree)));
}

namespace {

// Where the host found the repository of dir, its directories not yet held.
std::optional<hostRepo> locateRepo(const std::string& dir) {
  const std::string d = RealPath(dir);
  if (d.empty()) return std::nullopt;
  const size_t at = d.find("/.kiv/");
  const std::string base = at == std::string::npos ? d : d.substr(0, at);
  for (std::string_view region : {std::string_view("wt"), std::string_view("clone")}) {
    const std::string root = base + "/.kiv/" + std::string(region);
    if (!PathWithin(d, root) || d == root) continue;
    const std::string rest = d.substr(root.size() + 1);
    const std::string name = rest.substr(0, rest.find('/'));
    hostRepo r;
    r.tree = root + "/" + name;
    if (region == "clone") {
      // A clone keeps its repository in its own .git directory, never elsewhere.
      if (!plainDir(r.tree + "/.git")) return std::nullopt;
      r.git_dir = r.common_dir = r.tree + "/.git";
      return r;
    }
    // A worktree's git directory is the one the checkout's repository keeps for it, found from
    // the checkout, never from the .git file in the tree.
    auto checkout = repoByWalk(base);
    if (!checkout) return std::nullopt;
    r.common_dir = checkout->common_dir;
    const std::string admin = r.common_dir + "/worktrees/" + name;
    if (plainDir(admin)) {
      r.git_dir = admin;
      return r;
    }
    // git added a number to a name already taken: the administrative directory that names this
    // tree as its own.
    if (DIR* wd = ::opendir((r.common_dir + "/worktrees").c_str())) {
      while (struct dirent* e = ::readdir(wd)) {
        const std::string id = e->d_name;
        if (id == "." || id == ".." || !id.starts_with(name)) continue;
        const std::string cand = r.common_dir + "/worktrees/" + id;
        if (plainDir(cand) && RealPath(firstLine(cand + "/gitdir")) == RealPath(r.tree + "/.git")) {
          r.git_dir = cand;
          break;
        }
      }
      ::closedir(wd);
    }
    if (r.git_dir.empty()) return std::nullopt;
    return r;
  }
  return repoByWalk(d);
}

}  // namespace

// The directory at path held open, when it is one.
std::shared_ptr<const osfile::UniqueFd> holdDir(const std::string& path) {
  osfile::UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  return std::make_shared<const osfile::UniqueFd>(std::move(fd));
}

bool hostRepo::Unmoved() const {
  auto same = [](const std::string& path, const std::shared_ptr<const osfile::UniqueFd>& held) {
    if (!held) return true;
    // A path that leads nowhere now is left to the reading to find out.
    struct stat now, was;
    if (::stat(path.c_str(), &now) != 0 || ::fstat(held->get(), &was) != 0) return true;
    return now.st_dev == was.st_dev && now.st_ino == was.st_ino;
  };
  return same(git_dir, git_held) && same(common_dir, common_held);
}

std::optional<hostRepo> hostRepoOf(const std::string& dir) {
  auto r = locateRepo(dir);
  if (!r) return std::nullopt;
  r->git_held = holdDir(r->git_dir);
  r->common_held = r->common_dir == r->git_dir ? r->git_held : holdDir(r->common_dir);
  if (!r->git_held || !r->common_held) return std::nullopt;
  return r;
}

std::vector<std::string> hostGitEnv(const std::string& dir, const std::vector<std::string>& args,
                                    std::vector<std::string> env, std::optional<hostRepo>* located) {
  std::erase_if(env, [](const std::string& e) {
    const std::string_view k = envKey(e);
    return std::find(std::begin(kLocationVars), std::end(kLocationVars), k) != std::end(kLocationVars);
  });
  const std::string_view sub = subcommandOf(args);
  std::optional<hostRepo> repo;
  // clone and init make a repository of their own, which a location would name instead.
  if (sub != "clone" && sub != "init") repo = hostRepoOf(dir);
  if (repo) {
    env.push_back("GIT_DIR=" + repo->git_dir);
    env.push_back("GIT_WORK_TREE=" + repo->tree);
    if (repo->common_dir != repo->git_dir) env.push_back("GIT_COMMON_DIR=" + repo->common_dir);
  }
  std::vector<ConfigOverride> config;
  for (const auto& kv : kHostGitConfig) config.push_back({std::string(kv[0]), std::string(kv[1]), true});
  addConfigParameters(env, config);
  env.push_back("GIT_PAGER=cat");
  env.push_back("GIT_EDITOR=:");
  env.push_back("GIT_TERMINAL_PROMPT=0");
  if (located != nullptr) *located = std::move(repo);
  return env;
}

kiv::Result<gitRun> gitCapture(const Context& ctx, const std::string& dir,
                               const std::vector<std::string>& args, bool combined,
                               std::optional<std::vector<std::string>> env, int landlock) {
  if (env || landlock >= 0) {
    // A run on behalf of a call, in the call's own environment and domain: it starts no hook
    // and no file-system monitor all the same.
    std::vector<std::string> e = env ? std::move(*env) : hostEnviron();
    std::vector<ConfigOverride> config;
    for (const auto& kv : kHostGitConfig) config.push_back({std::string(kv[0]), std::string(kv[1]), true});
    addConfigParameters(e, config);
    return spawnGit(ctx, dir, args, combined, std::move(e), landlock);
  }
  // The host's own run.
  auto setup = setUpHostGit(ctx, dir, args);
  if (!setup) return Fail(setup.error());
  return spawnGit(ctx, dir, args, combined, std::move(setup->env), setup->domain ? setup->domain->fd() : -1, nullptr,
                  hostGitDeadline(ctx, subcommandOf(args)));
}

kiv::Result<process::ExitStatus> RunHostGit(const Context& ctx, const std::string& dir,
                                            const std::vector<std::string>& args,
                                            const std::function<void(std::string_view)>& on_stdout,
                                            std::string* err_text, size_t err_cap) {
  auto setup = setUpHostGit(ctx, dir, args);
  if (!setup) return Fail(setup.error());
  return streamGit(ctx, dir, args, std::move(setup->env), setup->domain ? setup->domain->fd() : -1, nullptr,
                   hostGitDeadline(ctx, subcommandOf(args)),
                   [&](process::Stream s, std::string_view b) {
                     if (s == process::Stream::kStdout) {
                       if (on_stdout) on_stdout(b);
                     } else if (err_text != nullptr && err_text->size() < err_cap) {
                       err_text->append(b.substr(0, err_cap - err_text->size()));
                     }
                     return true;
                   },
                   nullptr);
}


std::chrono::milliseconds hostGitDeadline(const Context& ctx, std::string_view subcommand) {
  const bool long_run = std::find(std::begin(kLongRuns), std::end(kLongRuns), subcommand) != std::end(kLongRuns);
  const HostState& host = hostStateOf(ctx);
  return long_run ? host.host_git_long_deadline : host.host_git_short_deadline;
}

kiv::Result<gitRun> gitCaptureInput(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                    const std::string& input, std::vector<std::string> env, int landlock) {
  std::vector<ConfigOverride> config;
  for (const auto& kv : kHostGitConfig) config.push_back({std::string(kv[0]), std::string(kv[1]), true});
  addConfigParameters(env, config);
  return spawnGit(ctx, dir, args, true, std::move(env), landlock, &input, hostGitDeadline(ctx, subcommandOf(args)));
}

Status runGit(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  auto r = gitCapture(ctx, dir, args, true);
  if (!r) {
    // git could not start (or talked past the cap): there is no output of its own to show.
    return Fail(WrapText(fmt::format("git {}: {}", fmt::join(args, " "), r.error().message()),
                         r.error()));
  }
  if (r->status.Success()) return Ok();
  return Fail(Errorf("git {}: {}", fmt::join(args, " "), TrimSpace(r->out)));
}

std::string gitOut(const Context& ctx, const std::string& dir,
                   const std::vector<std::string>& args) {
  auto r = gitCapture(ctx, dir, args, false);
  if (!r || !r->status.Success()) return {};
  return std::string(TrimSpace(r->out));
}

std::string lastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> splitNonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    i = j + 1;
  }
  return out;
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace kiv::toolhost
