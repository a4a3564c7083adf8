// Workspace destruction and status.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "base/process.h"
#include "toolhost/core/internal.h"
#include "toolhost/git/refguard.h"
#include "toolhost/workspace/workspace.h"

namespace kiv::toolhost {

// Takes session workspaces down and reports on their state, asking git afresh each time.
// Destruction puts its checks before the irreversible step: it looks for work that would be lost,
// removes the tree, and then clears the session's scratch directory and, for a worktree, its
// branches. When git cannot report a tree's files, nothing is removed, even under force. Status
// collects files, push state and commits since the baseline, then narrows the commits to those the
// asking session made.
kiv::Result<std::vector<std::string>> gitDirty(const Context& ctx, const std::string& dir) {
  // Standard output only: what git warns of on standard error (a deprecated file, a setting it
  // ignores) is no change of the tree.
  auto r = gitCapture(ctx, dir, {"status", "--porcelain"}, false);
  if (!r) return Fail(r.error());
  if (!r->status.Success()) return Fail(runFailure(r->status));
  return splitNonEmptyLines(r->out);
}

// Lists commits on local branches that no remote-tracking branch of origin contains, at most 20:
// enough to show why a clone is kept, but no full count. A failure must not look like an empty
// list, because that would let destroyCloneWorkspace delete the clone.
kiv::Result<std::vector<std::string>> gitUnpushed(const Context& ctx, const std::string& dir) {
  auto r = gitCapture(ctx, dir,
                      {"log", "--branches", "--not", "--remotes=origin", "--format=%h %s",
                       "--max-count=20"},
                      false);
  if (!r || !r->status.Success()) {
    Error cause = r ? runFailure(r->status) : r.error();
    return Fail(WrapText(fmt::format("cannot determine whether {} holds unpushed commits: {}",
                                     Quote(dir), cause.message()),
                         cause));
  }
  return splitNonEmptyLines(TrimSpace(r->out));
}

std::string worktreeHeadBranch(const Context& ctx, const std::string& dir) {
  return gitOut(ctx, dir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
}

// Names the branches to delete after the worktree: the one it had checked out, then the session's
// own if that differs and exists. A head of fix and a path ending in s12 can give fix and kiv/s12.
// The lookup runs in base because path is gone by then.
std::vector<std::string> worktreeBranches(const Context& ctx, const std::string& base,
                                          const std::string& path, const std::string& head) {
  std::vector<std::string> out;
  if (!head.empty()) out.push_back(head);
  const std::string own = worktreeBranch(path);
  if (own != head &&
      !gitOut(ctx, base, {"rev-parse", "--verify", "--quiet", "refs/heads/" + own}).empty()) {
    out.push_back(own);
  }
  return out;
}

std::string cloneRemovalRefusal(const Context& ctx, const std::string& base,
                                const std::string& path) {
  const std::string root = CleanPath(base);
  const std::string clean = CleanPath(path);
  // For base /repo the prefix is /repo/.kiv/clone/, and /repo/.kiv/clone/s12 is tested as
  // .kiv/clone/s12. A base of / already ends in a slash, so it adds nothing to the prefix and only
  // one character is cut off.
  const std::string parent = (root == "/" ? "" : root) + "/.kiv/clone/";
  bool under = clean.size() > parent.size() && clean.starts_with(parent) &&
               kivlayout::IsRuntimeDir(clean.substr(root == "/" ? 1 : root.size() + 1));
  if (!under) {
    return fmt::format(
        "{} is not under {}, where this program makes clones; it is not removed (delete it by "
        "hand if it must go)",
        Quote(path), Quote(parent));
  }
  auto is_clone = isCloneOf(ctx, base, path);
  // An error counts as a refusal too: deleting needs a positive answer, and force does not skip
  // this.
  if (!is_clone || !*is_clone) {
    return fmt::format(
        "{} is not a clone of {}; it is not removed (delete it by hand if it must go)", Quote(path),
        Quote(base));
  }
  return {};
}

namespace {

int64_t destroySessionID(const Context& ctx, const std::string& strategy,
                         const std::string& path) {
  // A shared path is the project's base, so only the context can name the session. A worktree or
  // clone is named after its session, and the context is the fallback.
  if (strategy == "shared") return sessionIDFrom(ctx);
  int64_t id = sessionIDFromWorkspace(path);
  return id != 0 ? id : sessionIDFrom(ctx);
}

kiv::Result<DestroyOutcome> destroySharedScratch(const Context& ctx, int64_t session_id) {
  if (session_id == 0) {
    return Fail(Error(
        "workspace.destroy shared: the shared workspace is the project base and is never "
        "destroyed"));
  }
  ForgetSessionRefEffect(ctx, session_id);
  if (auto st = removeSessionScratch(session_id); !st) {
    return Fail(Wrap("workspace.destroy shared", st.error()));
  }
  return DestroyOutcome{};
}

kiv::Result<DestroyOutcome> destroyWorktreeWorkspace(const Context& ctx, const std::string& base,
                                                     const std::string& path, bool force,
                                                     int64_t session_id) {
  auto dirty = gitDirty(ctx, path);
  if (!dirty) return Fail(Wrap("workspace.destroy worktree: status", dirty.error()));
  if (!dirty->empty() && !force) return DestroyOutcome{false, std::move(*dirty)};
  // Read now because HEAD goes away with the worktree.
  const std::string head = worktreeHeadBranch(ctx, path);
  std::vector<std::string> remove = {"worktree", "remove"};
  if (force) remove.push_back("--force");
  remove.push_back(path);
  if (auto st = runGit(ctx, base, remove); !st) {
    return Fail(Wrap("workspace.destroy worktree", st.error()));
  }
  std::vector<std::string> notes;
  ForgetSessionRefEffect(ctx, session_id);
  // The tree is gone from here on, so a failure is noted and the remaining steps still run. Notes
  // make the answer an error even though the worktree was removed.
  if (auto st = removeSessionScratch(session_id); !st) notes.push_back(st.error().message());
  for (const auto& b : worktreeBranches(ctx, base, path, head)) {
    // Branches come after the worktree because git refuses to delete one that is checked out. -d
    // also refuses a branch with unmerged commits, which keeps that work; -D discards it.
    if (auto st = runGit(ctx, base, {"branch", force ? "-D" : "-d", b}); !st) {
      notes.push_back(fmt::format(
          "branch {} kept (unmerged work? destroy with force to discard it): {}", Quote(b),
          st.error().message()));
    }
  }
  if (!notes.empty()) {
    std::string joined;
    for (size_t i = 0; i < notes.size(); ++i) joined += (i ? "; " : "") + notes[i];
    return Fail(Error("workspace.destroy worktree: worktree removed, but " + joined));
  }
  return DestroyOutcome{true, {}};
}

kiv::Result<DestroyOutcome> destroyCloneWorkspace(const Context& ctx, const std::string& base,
                                                  const std::string& path, bool force,
                                                  int64_t session_id) {
  auto dirty = gitDirty(ctx, path);
  if (!dirty) return Fail(Wrap("workspace.destroy clone: status", dirty.error()));
  if (!force) {
    if (!dirty->empty()) return DestroyOutcome{false, std::move(*dirty)};
    // A worktree's commits live in the base repository and outlast the tree. A clone's may exist
    // nowhere else, so unpushed ones hold it back as dirty files do.
    auto unpushed = gitUnpushed(ctx, path);
    if (!unpushed) return Fail(Wrap("workspace.destroy clone", unpushed.error()));
    if (!unpushed->empty()) return DestroyOutcome{false, std::move(*unpushed)};
  }
  // Whatever git says about the tree, only a clone this program made is deleted.
  if (std::string why = cloneRemovalRefusal(ctx, base, path); !why.empty()) {
    return Fail(Error("workspace.destroy clone: " + why));
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(Wrap("workspace.destroy clone", process::OsError("remove " + path, ec.value())));
  ForgetSessionRefEffect(ctx, session_id);
  if (auto st = removeSessionScratch(session_id); !st) {
    return Fail(Wrap("workspace.destroy clone", st.error()));
  }
  return DestroyOutcome{true, {}};
}

}  // namespace

kiv::Result<DestroyOutcome> DestroyWorkspace(const Context& ctx, const std::string& strategy,
                                             const std::string& base, const std::string& path,
                                             bool force) {
  const int64_t sid = destroySessionID(ctx, strategy, path);
  if (strategy == "shared") return destroySharedScratch(ctx, sid);
  // The host's git runs in the checkout reach this tree alone of its session trees.
  if (strategy == "worktree") return destroyWorktreeWorkspace(withHostGitTree(ctx, path), base, path, force, sid);
  if (strategy == "clone") return destroyCloneWorkspace(withHostGitTree(ctx, path), base, path, force, sid);
  return Fail(Errorf("workspace.destroy: unknown workspace strategy {}", Quote(strategy)));
}

std::pair<std::string, std::string> branchPushState(const Context& ctx, const std::string& dir) {
  std::string branch = gitOut(ctx, dir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (branch.empty()) {
    branch = "(detached at " + gitOut(ctx, dir, {"rev-parse", "--short", "HEAD"}) + ")";
  }
  std::string upstream =
      gitOut(ctx, dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (!upstream.empty()) {
    // The two numbers count commits only the upstream has and commits only HEAD has: 0 and 2 is
    // ahead, 3 and 0 is behind. A diverged 3 and 2 is ahead as well, since local commits are
    // tested first.
    auto counts = splitWords(
        gitOut(ctx, dir, {"rev-list", "--left-right", "--count", upstream + "...HEAD"}));
    if (counts.size() == 2) {
      if (counts[1] != "0") return {branch, "ahead"};
      if (counts[0] == "0") return {branch, "matching"};
      return {branch, "behind"};
    }
  }
  std::string refs_text = gitOut(ctx, dir, {"for-each-ref", "--format=%(refname)", "refs/remotes"});
  // Without a usable upstream, a remote-tracking ref that contains HEAD shows that its commits
  // have reached a remote.
  for (const auto& ref : splitWords(refs_text)) {
    if (runGit(ctx, dir, {"merge-base", "--is-ancestor", "HEAD", ref})) return {branch, "matching"};
  }
  // A remote that is configured but has no tracking refs yet is not "no-remote"; the work counts
  // as ahead.
  if (refs_text.empty() && gitOut(ctx, dir, {"remote"}).empty()) return {branch, "no-remote"};
  return {branch, "ahead"};
}

commitCheck workspaceCommitCheck(const Context& ctx, const std::string& dir, const std::string& ref,
                                 const std::string& baseline, const std::string& default_branch) {
  commitCheck out;
  out.default_branch = default_branch;
  if (out.default_branch.empty()) {
    out.default_branch = gitOut(ctx, dir, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
    if (out.default_branch.starts_with("origin/")) out.default_branch.erase(0, 7);
  }
  std::string line;
  if (ref == "HEAD") {
    line = "HEAD";
  } else if (ref == "default") {
    line = out.default_branch;
  }
  // An empty or unknown ref, or a default branch that did not resolve, leaves no line to check.
  if (line.empty()) return out;
  if (!baseline.empty()) {
    out.baseline = baseline;
    // Commits on the line that neither the baseline nor a remote-tracking ref contains. With
    // baseline A, a pulled B and a local C on top, only C is listed.
    out.local_commits =
        splitWords(gitOut(ctx, dir, {"rev-list", line, "--not", "--remotes", baseline}));
    return out;
  }
  // Without a baseline, the present tip becomes it and no commits are reported. The suffix makes
  // git follow a tag to its commit.
  out.baseline = gitOut(ctx, dir, {"rev-parse", "--verify", line + "^{commit}"});
  return out;
}

// Of the local commits found, those the asking session's own calls made: each commit one of its
// calls moved the line of work onto. The user's commits in their own checkout and another
// session's are not this session's. Without a session (an older server) every one counts; what a
// session's calls did before the host restarted is read back from its ledger file.
static std::vector<std::string> ownCommits(const Context& ctx, const std::string& dir, std::vector<std::string> found,
                                    std::vector<std::string>& unrestored) {
  const int64_t sid = sessionIDFrom(ctx);
  if (sid == 0) return found;
  SessionRefEffect e = sessionRefEffect(ctx, sid, true);
  // Handed over before the early return, so it reaches the caller even when there are no commits
  // to filter.
  unrestored = std::move(e.unrestored);
  if (found.empty() || e.overflow) return found;
  std::set<std::string> made;
  // A move from A to C with B in between adds B and C. One without a start adds everything
  // reachable from its end, but only commits already in found are reported.
  for (const auto& [from, to] : e.moves) {
    std::vector<std::string> args = {"rev-list", to, "--not"};
    if (!from.empty()) args.push_back(from);
    for (auto& c : splitWords(gitOut(ctx, dir, args))) made.insert(std::move(c));
  }
  std::erase_if(found, [&](const std::string& c) { return !made.count(c); });
  return found;
}

kiv::Result<WorkspaceStatusResult> StatusWorkspace(const Context& ctx, const std::string& strategy,
                                                   const std::string&, const std::string& path,
                                                   const std::string& ref,
                                                   const std::string& baseline,
                                                   const std::string& default_branch) {
  WorkspaceStatusResult res;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    // A missing path is an answer, exists = false. Other failures leave open whether the tree is
    // there, so they are errors.
    if (err == ENOENT) return res;
    return Fail(Wrap("workspace.status", process::OsError("stat " + path, err)));
  }
  res.exists = true;
  if (strategy == "shared") {
    // The base every session shares reports no branch facts of a session's own, but the line of
    // work a level follows is checked all the same: a commit there is still a commit. Asked about
    // no line (level `none`), it tells only what the session's calls could not put back.
    if (ref.empty()) {
      res.local_commits = ownCommits(ctx, path, {}, res.unrestored);
      return res;
    }
    commitCheck c = workspaceCommitCheck(ctx, path, ref, baseline, default_branch);
    res.baseline = std::move(c.baseline);
    res.local_commits = ownCommits(ctx, path, std::move(c.local_commits), res.unrestored);
    return res;
  }
  auto dirty = gitDirty(ctx, path);
  if (!dirty) return Fail(Wrap("workspace.status", dirty.error()));
  res.dirty = std::move(*dirty);
  std::tie(res.branch, res.pushed) = branchPushState(ctx, path);
  commitCheck c = workspaceCommitCheck(ctx, path, ref, baseline, default_branch);
  res.default_branch = std::move(c.default_branch);
  res.baseline = std::move(c.baseline);
  res.local_commits = ownCommits(ctx, path, std::move(c.local_commits), res.unrestored);
  return res;
}

}  // namespace kiv::toolhost
