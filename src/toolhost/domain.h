// What the kernel lets a call's commands touch: the Landlock domain of the `git`, `shell` and
// `project-command` commands and the background jobs a tool host starts, by the session's write
// level.
//
// Every level: nothing of the agent's per-user directory (~/.kiv-agent of the tool host's user,
// the session's own scratch directory excepted), of a store named elsewhere, of the other live
// sessions' trees of the checkout (.kiv/wt/<name>, .kiv/clone/<name>; ended sessions' trees are
// let through), of every session tree of the other checkouts the host has served (otherCheckouts)
// or of the other sessions' scratch directories can be read, written or run. Names
// stay listable everywhere (listing a directory is granted from "/"), contents do not.
//   `none`       reads only, and runs only git's own programs (the git binary, its exec path, the
//                dynamic loader), sh, ssh, the signature checkers, man and its formatters, and the
//                credential helpers of the user's own configuration; it writes only the
//                repository's objects, what a fetch writes (refs/remotes and their logs,
//                FETCH_HEAD), the session's scratch directory (git's temporary files) and the
//                call's own private files (extra_write).
//   `no-commit`, `branch`
//                read and run everything else; write the session's work tree, its git
//                directory (the repository's), its scratch directory and the user's cache
//                directory. A background job of a linked worktree writes of its git
//                directories only the objects, so that no ref, HEAD, index or setting moves
//                under it unseen. A git call of a purpose that offers no shell (own_programs) runs
//                only what `none` runs: git's own programs, sh, ssh, the signature checkers and
//                the user's credential helpers, so that no setting or option naming a program
//                starts one the model could not start otherwise.
//   `any`, none  read, write and run everything else.
// The terminal devices and the null device stay usable at every level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/landlock.h"
#include "base/process.h"

namespace kiv::toolhost {

// The write level a call carries (WithWriteLevel); empty when none.
std::string writeLevelFrom(const Context& ctx);

struct DomainRequest {
  std::string level;  // "none", "no-commit", "branch", "any" or empty
  std::string cwd;    // the call's working directory
  // Directories the run itself prepared and writes (a private copy of the index).
  std::vector<std::string> extra_write;
  // At `none`: programs of the user's own configuration the run may start (credential helpers).
  std::vector<std::string> extra_exec;
  // At `none`: the run fetches, so FETCH_HEAD, refs/remotes and their logs must be writable
  // (made beforehand when missing, since the domain cannot let git make them in place).
  bool fetches = false;
  // At `no-commit` and `branch`: run only the programs `none` runs (with extra_exec), for a git
  // call of a session whose tools include no shell.
  bool own_programs = false;
  // A background job: no reading of the refs is taken around it, so at `no-commit` and `branch`
  // it writes no git directory that lies outside its tree (a linked worktree's), only the
  // repository's objects there.
  bool job = false;
  // The repository as the host located it (its work tree, git directory and shared directory),
  // taken instead of reading the .git entry of cwd; empty git_dir: read as usual.
  std::string repo_tree, git_dir, common_dir;
  // The command runs in a CommandView that hides what no command may reach (CommandView::masks):
  // the domain then grants whole directories where it would otherwise grant around those areas.
  bool masked = false;
};

// The ruleset for a command of the call in ctx (its session id and dead trees), or nullopt when
// the kernel has no Landlock (the call is then judged by its words only). A ruleset that cannot be
// built fails the call: "command domain: <cause>".
kiv::Result<std::optional<landlock::Ruleset>> CommandDomain(const Context& ctx, const DomainRequest& req);

// What the kernel keeps of a call's repository at `no-commit` and `branch`, in a private view of
// the file system the command takes before its ruleset (process::MountPlan). Of the repository's
// git directories the command may write only the objects, its own worktree's directory (HEAD,
// index, logs), what a fetch writes (refs/remotes, FETCH_HEAD) and, at `branch`, the branches
// under refs/heads/kiv/ other than other sessions' (kiv/<their tree>…); the configuration, hooks,
// info, packed-refs, every other ref and log, the stash, the main worktree's HEAD and other
// worktrees' directories are read-only to it, and the checkout's other live session trees are
// hidden. A clone's refs are its own; its configuration, hooks and info are kept all the same.
struct CommandView {
  process::MountPlan plan;
  // The view hides the agent's per-user directory and stores, other sessions' scratch directories
  // and the checkout's other live session trees (DomainRequest::masked).
  bool masks = false;
  // The refs and HEADs of the repository the user shares are kept: a change to them while the
  // command ran is not the command's.
  bool refs_kept = false;
};
// At `any` (and with no level) the view only hides what no command may reach, so that the
// domain can let the command add entries anywhere else ($HOME itself included).
// The view for a command of the call in ctx, or nullopt: at `none`, or where the kernel offers no
// user and mount namespaces (the domain then denies those areas itself, and at `no-commit` and
// `branch` the readings after the call are the backstop).
std::optional<CommandView> CommandMounts(const Context& ctx, const DomainRequest& req);

// Where the kernel offers no user and mount namespaces, the words the tool host's start and its
// registration add: "no mount namespaces: <reason>; ..."; empty where it does.
std::string MountNamespaceStatusText();

// The ruleset of a git run of the tool host's own in dir (a turn's after-check, a workspace's
// creation or removal, a put-back): it reads neither the store nor other sessions' trees, writes
// only the session's tree (tree, when the run is in the checkout holding it; else dir's), the
// repository's git directories (git_dir, common_dir as the host located them), its scratch
// directory and the user's cache, and runs only git's own programs and extra_exec (the user's
// credential helpers). nullopt without Landlock.
kiv::Result<std::optional<landlock::Ruleset>> HostGitDomain(const Context& ctx, const std::string& dir,
                                                            const std::string& tree, const std::string& git_dir,
                                                            const std::string& common_dir,
                                                            const std::vector<std::string>& extra_exec);

// The files of the agent's stores this process knows of (the default database under
// $HOME/.kiv-agent and those named by ProtectStore), each with its -wal, -shm and -journal.
std::vector<std::string> storeDatabaseFiles();

// One line for the tool host's start and its registration: "landlock ABI <n>" or
// "no landlock: <reason>; commands are judged by their words only".
std::string LandlockStatusText();

}  // namespace kiv::toolhost
