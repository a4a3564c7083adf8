// Workspace creation: checking the base, keeping the per-session directories out of the base
// repository's view, making the worktree or clone, and setting it up.
#include "toolhost/workspace/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/log.h"
#include "base/osfile.h"
#include "base/process.h"
#include "toolhost/core/internal.h"
#include "toolhost/core/scratch.h"

namespace kiv::toolhost {

// Turns a strategy, a base directory and a path into a ready session workspace through a chain of
// git commands. Worktree and clone follow one order: check the base, write the exclude lines, keep
// a tree that is already there, refuse a foreign one, make the tree, set the comment character,
// make the scratch directory, run the setup command. A request can be repeated, since a recognised
// tree is kept without running its setup again. Upkeep of upstreams and of the base's default
// branch only logs its failures, so it does not stop a creation.
std::chrono::nanoseconds worktreeFetchTimeout = std::chrono::seconds(30);

// Built on the first call and shared from then on; a function's static is initialised once even
// under concurrent calls. A directory named wt becomes ".kiv/wt/", whose closing slash makes the
// git pattern match directories only.
const std::vector<std::string>& runtimeExcludeLines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (const auto& d : kivlayout::RuntimeDirs()) out.push_back(".kiv/" + d + "/");
    return out;
  }();
  return lines;
}

const std::string& runtimeExcludeBlock() {
  static const std::string block = [] {
    std::string b = "\n" + std::string(kExcludeHeader) + "\n";
    for (size_t i = 0; i < runtimeExcludeLines().size(); ++i) {
      if (i > 0) b += "\n";
      b += runtimeExcludeLines()[i];
    }
    return b + "\n";
  }();
  return block;
}

// /repo/.kiv/wt/s12 gives kiv/s12. Destruction derives the name here too, so a changed scheme
// would leave the branches of existing trees behind.
std::string worktreeBranch(std::string_view path) { return "kiv/" + lastPathElement(path); }

namespace {

void warn(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  DefaultLogger()->Warn(msg, attrs);
}

// Whether path can be examined: 0 for yes, else the errno.
int statErr(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

bool isLegacyOrExclusion(std::string_view trimmed) {
  if (trimmed == kLegacyExcludeLine) return true;
  for (const auto& l : runtimeExcludeLines()) {
    if (trimmed == l) return true;
  }
  return false;
}

// Text ending in a newline yields a last empty piece: "a\nb\n" gives "a", "b" and "". The pieces
// are views into s, which must outlive them.
std::vector<std::string_view> splitAtNewline(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('\n', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::string tail(const std::string& s, size_t n) {
  return s.size() <= n ? s : s.substr(s.size() - n);
}

Status createSharedWorkspace(const std::string& base) {
  struct stat st;
  if (::stat(base.c_str(), &st) != 0) {
    return Fail(WrapText(fmt::format("workspace.create shared: base {}: {}", Quote(base),
                                     process::ErrnoText(errno)),
                         process::OsError("stat " + base, errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Errorf("workspace.create shared: base {} is not a directory", Quote(base)));
  }
  return Ok();
}

Status wrapWorktree(const Error& e) { return Fail(Wrap("workspace.create worktree", e)); }
Status wrapClone(const Error& e) { return Fail(Wrap("workspace.create clone", e)); }

}  // namespace

Status ensureGitBase(const Context& ctx, const std::string& base) {
  auto r = gitCapture(ctx, base, {"rev-parse", "--is-inside-work-tree"}, true);
  if (r && r->status.Success()) return Ok();
  std::string out = r ? std::string(TrimSpace(r->out)) : r.error().message();
  return Fail(Errorf("base {} is not a git work tree: {}", Quote(base), out));
}

kiv::Result<bool> isWorktreeOf(const Context& ctx, const std::string& base,
                               const std::string& path) {
  auto r = gitCapture(ctx, base, {"worktree", "list", "--porcelain"}, true);
  if (!r) return Fail(Wrap("workspace.create worktree", r.error()));
  if (!r->status.Success()) {
    return Fail(Wrap("workspace.create worktree", runFailure(r->status)));
  }
  for (std::string_view line : splitAtNewline(r->out)) {
    if (line.starts_with("worktree ") && TrimSpace(line.substr(9)) == path) return true;
  }
  return false;
}

kiv::Result<bool> isCloneOf(const Context& ctx, const std::string& base, const std::string& path) {
  if (int err = statErr(path); err != 0) {
    if (err == ENOENT) return false;
    return Fail(process::OsError("stat " + path, err));
  }
  auto r = gitCapture(ctx, path, {"config", "--get", "remote.origin.url"}, true);
  // A directory where git finds no origin is simply not a clone of the base. Creation then refuses
  // it as foreign, and destruction refuses to delete it.
  if (!r || !r->status.Success()) return false;
  return CleanPath(TrimSpace(r->out)) == CleanPath(base);
}

Status excludeWorkspaceDir(const Context& ctx, const std::string& base) {
  // The exclude file lives in the common git directory, which the checkout shares with its
  // worktrees, so one edit covers them. The path must be absolute because this process opens it
  // itself and need not be running in base.
  auto r = gitCapture(ctx, base, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, false);
  if (!r || !r->status.Success()) {
    Error cause = r ? runFailure(r->status) : r.error();
    return Fail(WrapText(fmt::format("workspace.create: locate git dir of {}: {}", Quote(base),
                                     cause.message()),
                         cause));
  }
  const std::string common(TrimSpace(r->out));
  const std::string info = common + "/info";
  if (auto st = mkdirAll(info, 0755); !st) return Fail(Wrap("workspace.create", st.error()));
  const std::string file = info + "/exclude";

  std::string content;
  // Only a missing file counts as empty. Any other stat error goes on to the read, whose failure
  // ends the call before the file could be replaced by one holding just the block.
  if (int err = statErr(file); err != ENOENT) {
    int64_t size = 0;
    auto read = readRegularFile(file, kMaxFileBytes, &size, "workspace.create");
    // The read is capped while size is the file's full length. Writing back a shortened copy would
    // lose the user's lines past the cap, so a longer file is refused.
    if (read && size > static_cast<int64_t>(read->size())) {
      read = Fail(Errorf("{} is {} bytes, more than an exclude file this program rewrites", file,
                         size));
    }
    if (!read) return Fail(Wrap(fmt::format("workspace.create: read {}", file), read.error()));
    content = std::move(*read);
  }

  const auto lines = splitAtNewline(content);
  // Untouched only when each exclusion line is there exactly once: a count over all of them
  // would take one line written twice for the pair and leave the other directory in view.
  bool legacy = false;
  std::vector<size_t> seen(runtimeExcludeLines().size(), 0);
  for (std::string_view l : lines) {
    std::string_view t = TrimSpace(l);
    if (t == kLegacyExcludeLine) legacy = true;
    for (size_t i = 0; i < seen.size(); ++i) {
      if (t == runtimeExcludeLines()[i]) ++seen[i];
    }
  }
  bool each_once = true;
  for (size_t n : seen) each_once = each_once && n == 1;
  if (!legacy && each_once) return Ok();

  std::string kept;
  bool first = true;
  for (std::string_view l : lines) {
    std::string_view t = TrimSpace(l);
    // Old exclusions and headers are dropped before the block is added again, which keeps rewrites
    // from piling up copies. Other lines keep their order and their spaces, as only the trimmed
    // copy is compared.
    if (isLegacyOrExclusion(t) || t.starts_with(kExcludeHeaderPrefix)) continue;
    if (!first) kept += '\n';
    kept.append(l);
    first = false;
  }
  while (!kept.empty() && kept.back() == '\n') kept.pop_back();
  // With the trailing newlines stripped, exactly one ends the last kept line, and the blank line
  // that opens the block does not multiply with each rewrite.
  if (!kept.empty()) kept += '\n';
  kept += runtimeExcludeBlock();

  if (auto wrote = osfile::ReplaceWhole(file, kept, 0644); !wrote) {
    return Fail(Wrap(fmt::format("workspace.create: {} {}", wrote.error().call == "rename" ? "replace" : wrote.error().call,
                                 file),
                     process::OsError("", wrote.error().err)));
  }
  return Ok();
}

Status setCommitCommentChar(const Context& ctx, const std::string& dir) {
  // A value found anywhere in git's configuration is respected. Otherwise ";" replaces the default
  // "#", under which a message line such as "#12 is fixed" is lost when git strips comments.
  if (!gitOut(ctx, dir, {"config", "--get", "core.commentChar"}).empty()) return Ok();
  if (auto st = runGit(ctx, dir, {"config", "core.commentChar", ";"}); !st) {
    return Fail(WrapText(fmt::format("workspace.create: set core.commentChar in {}: {}", Quote(dir),
                                     st.error().message()),
                         st.error()));
  }
  return Ok();
}

std::string worktreeCutRef(const Context& ctx, const std::string& base) {
  // An empty result tells the caller to cut from the base's HEAD. Having no origin is an ordinary
  // case, so nothing is logged.
  if (gitOut(ctx, base, {"remote", "get-url", "origin"}).empty()) return {};
  {
    // The fetch has its own deadline within the request's context, so a remote that does not
    // answer leads to the fallback instead of holding up the creation.
    auto [fctx, cancel] = Context::WithTimeout(ctx, worktreeFetchTimeout);
    auto st = runGit(fctx, base, {"fetch", "origin"});
    cancel();
    if (!st) {
      warn("workspace.create worktree: fetch origin failed; cutting from local HEAD",
           {{"base", base}, {"err", st.error()}});
      return {};
    }
  }
  std::string head = gitOut(ctx, base, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"});
  // origin/HEAD is a symbolic ref and can name a branch that is gone, so its target is resolved as
  // well before anything is cut from it.
  if (!head.empty() && !gitOut(ctx, base, {"rev-parse", "--verify", "--quiet", head}).empty()) {
    return head;
  }
  warn("workspace.create worktree: origin default branch not resolved; cutting from local HEAD",
       {{"base", base}, {"ref", head}});
  return {};
}

// Makes the session branch follow its namesake on origin, or nothing. By default git gives a
// branch cut from a remote-tracking ref that ref as upstream, so kiv/s12 would follow origin/main
// and its push state would be judged against main.
void syncBranchUpstream(const Context& ctx, const std::string& base, const std::string& branch) {
  if (!gitOut(ctx, base, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + branch})
           .empty()) {
    if (auto st = runGit(ctx, base, {"branch", "--set-upstream-to=origin/" + branch, branch});
        !st) {
      warn("workspace.create worktree: could not point the branch at its own remote",
           {{"base", base}, {"branch", branch}, {"err", st.error()}});
    }
    return;
  }
  // A branch with no upstream (a new one always) has nothing to clear.
  if (gitOut(ctx, base, {"config", "--get", "branch." + branch + ".merge"}).empty()) return;
  if (auto st = runGit(ctx, base, {"branch", "--unset-upstream", branch}); !st) {
    warn("workspace.create worktree: could not clear the branch upstream",
         {{"base", base}, {"branch", branch}, {"err", st.error()}});
  }
}

// The second value tells whether the listing could be read. {"", true} means no tree has the
// branch checked out; {"", false} means unknown, and the caller must then leave the branch alone.
// ref is the full name, such as refs/heads/main.
std::pair<std::string, bool> worktreeHoldingBranch(const Context& ctx, const std::string& base,
                                                   const std::string& ref) {
  std::string list = gitOut(ctx, base, {"worktree", "list", "--porcelain"});
  if (list.empty()) return {"", false};
  std::string current;
  for (std::string_view line : splitAtNewline(list)) {
    if (line.starts_with("worktree ")) {
      current = std::string(TrimSpace(line.substr(9)));
    } else if (line.starts_with("branch ") && TrimSpace(line.substr(7)) == ref) {
      return {current, true};
    }
  }
  return {"", true};
}

// Moves the base's local default branch up to the fetched one, if that is a pure fast-forward. A
// cut_ref of refs/remotes/origin/main gives main and refs/heads/main; an empty one, or one in
// another form, ends the call at once.
void refreshBaseDefaultBranch(const Context& ctx, const std::string& base,
                              const std::string& cut_ref) {
  constexpr std::string_view kPrefix = "refs/remotes/origin/";
  if (!cut_ref.starts_with(kPrefix)) return;
  const std::string b = cut_ref.substr(kPrefix.size());
  const std::string local = "refs/heads/" + b;
  if (gitOut(ctx, base, {"rev-parse", "--verify", "--quiet", local}).empty()) return;
  // Unless the local branch is an ancestor of the remote one, moving it would drop its own
  // commits. A failing git command also ends here, with the branch unmoved.
  if (!runGit(ctx, base, {"merge-base", "--is-ancestor", local, cut_ref})) {
    warn("workspace.create worktree: base default branch has commits of its own; leaving it "
         "behind the remote",
         {{"base", base}, {"branch", b}});
    return;
  }
  auto [holder, known] = worktreeHoldingBranch(ctx, base, local);
  if (!known) {
    warn("workspace.create worktree: could not tell which tree holds the base default branch; "
         "leaving it behind the remote",
         {{"base", base}, {"branch", b}});
    return;
  }
  if (holder.empty()) {
    // update-ref moves the name without touching files, which is right only while no tree has the
    // branch checked out. In a tree that has it, the new commits would show up as reversed
    // changes.
    if (auto st = runGit(ctx, base, {"update-ref", local, cut_ref}); !st) {
      warn("workspace.create worktree: could not fast-forward the base default branch",
           {{"base", base}, {"branch", b}, {"err", st.error()}});
    }
    return;
  }
  if (CleanPath(holder) == CleanPath(base)) {
    if (!gitOut(ctx, base, {"status", "--porcelain", "--untracked-files=no"}).empty()) {
      warn("workspace.create worktree: base tree has changes; leaving its default branch behind "
           "the remote",
           {{"base", base}, {"branch", b}});
      return;
    }
    if (auto st = runGit(ctx, base, {"merge", "--ff-only", cut_ref}); !st) {
      warn("workspace.create worktree: could not fast-forward the base tree",
           {{"base", base}, {"branch", b}, {"err", st.error()}});
    }
    return;
  }
  warn("workspace.create worktree: base default branch is checked out elsewhere; leaving it "
       "behind the remote",
       {{"base", base}, {"branch", b}, {"holder", holder}});
}

Status runSetup(const Context& ctx, const std::string& command,
                const std::vector<std::string>& project_env, const std::string& dir) {
  if (command.empty()) return Ok();
  auto scratch = SessionScratchEnv(sessionIDFromWorkspace(dir));
  if (!scratch) return Fail(Wrap("setup command: scratch", scratch.error()));
  std::vector<std::string> env = SetEnvEntries(SetEnvEntries(hostEnviron(), project_env), *scratch);
  // The whole output goes to the log on success; a command that floods keeps its last part.
  std::string out;
  size_t dropped = 0;
  process::RunOptions opts;
  opts.pipe_grace = pipeGrace;
  opts.on_output = [&](process::Stream, std::string_view b) {
    out.append(b);
    // Cutting to half the limit, not to the limit, spares moving the buffer on every further
    // chunk. With a limit of 100 and 110 bytes held, cut is 60: the last 50 stay and dropped grows
    // by 60.
    if (out.size() > kMaxSetupOutput) {
      size_t cut = out.size() - kMaxSetupOutput / 2;
      dropped += cut;
      out.erase(0, cut);
    }
  };
  process::Spec spec{.program = "sh", .args = {"-c", command}, .dir = dir, .env = std::move(env)};
  auto r = process::Run(ctx, spec, opts);
  if (!r || !r->status.Success()) {
    Error cause = r ? runFailure(r->status) : r.error();
    return Fail(WrapText(fmt::format("setup command failed: {}\n{}", cause.message(),
                                     tail(out, kSetupOutputTail)),
                         cause));
  }
  if (dropped > 0) out = fmt::format("[… {} bytes dropped …]\n", dropped) + out;
  DefaultLogger()->Info("workspace setup command", {{"dir", dir}, {"output", out}});
  return Ok();
}

void removeCreatedWorkspace(const Context& ctx, const std::string& base, const std::string& path) {
  // The clean-up finishes even when the connection that asked has gone.
  Context keep = Context::WithoutCancel(ctx);
  // Git removes both the directory and its record in the base. Deleting by hand leaves the record,
  // so the fallback prunes it; otherwise isWorktreeOf could still find the path and the next
  // creation take it for an existing tree.
  if (runGit(keep, base, {"worktree", "remove", "--force", path})) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  (void)runGit(keep, base, {"worktree", "prune"});
}

void removeCreatedClone(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

namespace {

// The flag of `git worktree add` for the session's branch: "-b" for a new branch; "-B" only when
// the branch exists and every commit on it is reachable from the cut point, so resetting it loses
// nothing. Work kept on the branch by an earlier destroy is refused, naming the branch.
kiv::Result<std::string> worktreeBranchFlag(const Context& ctx, const std::string& base,
                                            const std::string& branch,
                                            const std::string& cut_ref) {
  const std::string local = "refs/heads/" + branch;
  if (gitOut(ctx, base, {"rev-parse", "--verify", "--quiet", local}).empty()) return "-b";
  // With no cut_ref the new tree starts at the base's HEAD, so the ancestor test has to use that
  // same point.
  const std::string cut = cut_ref.empty() ? "HEAD" : cut_ref;
  if (runGit(ctx, base, {"merge-base", "--is-ancestor", local, cut})) return "-B";
  return Fail(Errorf(
      "workspace.create worktree: branch {} already exists with commits that {} does not have "
      "(work kept from an earlier workspace); merge it, or delete it with `git branch -D {}` in "
      "{}, then create the workspace again",
      Quote(branch), cut, branch, base));
}

Status createWorktreeWorkspace(const Context& ctx, const std::string& base,
                               const std::string& path, const std::string& ref,
                               const std::string& setup_command,
                               const std::vector<std::string>& project_env) {
  if (auto st = ensureGitBase(ctx, base); !st) return st;
  // The exclude lines go in before the tree exists, so the base's status does not show it as
  // untracked.
  if (auto st = excludeWorkspaceDir(ctx, base); !st) return st;
  const std::string branch = worktreeBranch(path);
  auto is_wt = isWorktreeOf(ctx, base, path);
  if (!is_wt) return Fail(is_wt.error());
  // For a tree that is kept, ref and setup_command have no effect.
  if (*is_wt) {
    syncBranchUpstream(ctx, base, branch);
    return ensureSessionScratch(sessionIDFromWorkspace(path));
  }
  if (statErr(path) == 0) {
    return Fail(Errorf(
        "workspace.create worktree: {} exists but is not a worktree of {} — remove it or use "
        "another session",
        Quote(path), Quote(base)));
  }
  if (auto st = mkdirAll(base + "/.kiv/wt", 0755); !st) return wrapWorktree(st.error());
  const std::string cut = ref.empty() ? worktreeCutRef(ctx, base) : ref;
  auto flag = worktreeBranchFlag(ctx, base, branch, cut);
  if (!flag) return Fail(flag.error());
  // For s12 cut from origin's main this runs git worktree add -b kiv/s12, then the path, then
  // refs/remotes/origin/main.
  std::vector<std::string> add = {"worktree", "add", *flag, branch, path};
  if (!cut.empty()) add.push_back(cut);
  // Made empty beforehand (git fills an empty directory), so that the run's domain names it.
  (void)::mkdir(path.c_str(), 0755);
  if (auto st = runGit(ctx, base, add); !st) {
    (void)::rmdir(path.c_str());
    return wrapWorktree(st.error());
  }
  // A worktree reads the base repository's config, so the setting goes there. A clone has a config
  // of its own and gets it in the clone.
  if (auto st = setCommitCommentChar(ctx, base); !st) return wrapWorktree(st.error());
  syncBranchUpstream(ctx, base, branch);
  refreshBaseDefaultBranch(ctx, base, cut);
  if (auto st = ensureSessionScratch(sessionIDFromWorkspace(path)); !st) {
    return wrapWorktree(st.error());
  }
  // Left in place, a tree whose setup failed would be found by the next request and kept without
  // running the command. Its branch stays behind, and the next creation resets it with -B as long
  // as the cut point contains all its commits.
  if (auto st = runSetup(ctx, setup_command, project_env, path); !st) {
    removeCreatedWorkspace(ctx, base, path);
    return wrapWorktree(st.error());
  }
  return Ok();
}

Status createCloneWorkspace(const Context& ctx, const std::string& base, const std::string& path,
                            const std::string& setup_command,
                            const std::vector<std::string>& project_env) {
  if (auto st = ensureGitBase(ctx, base); !st) return st;
  if (auto st = excludeWorkspaceDir(ctx, base); !st) return st;
  auto is_clone = isCloneOf(ctx, base, path);
  if (!is_clone) return Fail(is_clone.error());
  if (*is_clone) return ensureSessionScratch(sessionIDFromWorkspace(path));
  if (statErr(path) == 0) {
    return Fail(Errorf(
        "workspace.create clone: {} exists but is not a clone of {} — remove it or use another "
        "session",
        Quote(path), Quote(base)));
  }
  if (auto st = mkdirAll(base + "/.kiv/clone", 0755); !st) return wrapClone(st.error());
  (void)::mkdir(path.c_str(), 0755);
  // --no-local sends the objects through git's usual transport instead of hard-linking the base's
  // files. Git records base as the origin, which isCloneOf compares later.
  if (auto st = runGit(ctx, base, {"clone", "--no-local", base, path}); !st) {
    (void)::rmdir(path.c_str());
    return wrapClone(st.error());
  }
  if (auto st = setCommitCommentChar(ctx, path); !st) return wrapClone(st.error());
  if (auto st = ensureSessionScratch(sessionIDFromWorkspace(path)); !st) {
    return wrapClone(st.error());
  }
  if (auto st = runSetup(ctx, setup_command, project_env, path); !st) {
    removeCreatedClone(path);
    return wrapClone(st.error());
  }
  return Ok();
}

}  // namespace

Status CreateWorkspace(const Context& ctx, const std::string& strategy, const std::string& base,
                       const std::string& path, const std::string& ref,
                       const std::string& setup_command,
                       const std::vector<std::string>& project_env) {
  // ref matters to a worktree only: a clone starts at what the base has checked out, and a shared
  // base is merely checked.
  if (strategy == "shared") return createSharedWorkspace(base);
  // The host's git runs for the new tree, most of them in the checkout, reach that tree alone of
  // the checkout's session trees.
  if (strategy == "worktree") {
    return createWorktreeWorkspace(withHostGitTree(ctx, path), base, path, ref, setup_command, project_env);
  }
  if (strategy == "clone") {
    return createCloneWorkspace(withHostGitTree(ctx, path), base, path, setup_command, project_env);
  }
  return Fail(Errorf("workspace.create: unknown workspace strategy {}", Quote(strategy)));
}

}  // namespace kiv::toolhost
