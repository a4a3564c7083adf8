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
#include <memory>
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

// One place a call may write, with the rights the commands' domain grants beneath it.
struct WriteArea {
  std::string path;      // absolute, as named (the domain and the judgement resolve its links)
  uint64_t rights = 0;   // landlock rights beneath it
  std::string_view what; // how a refusal names it ("its tree", "its scratch directory", ...)
  // The session's own tree: the other sessions' trees it may hold stay kept.
  bool tree = false;
  // One file, written in place (FETCH_HEAD): no entry is made or removed beside it.
  bool file = false;
  // Made beforehand when missing, since the domain cannot let a command make it in place.
  bool made = false;
};

// Where a call of a write level may write: the one table that both the commands' domain and the
// file tools' judgement of what they opened are built from.
//   `none`                the scratch directory (the host's temporary directory for a call of no
//                         session), the repository's objects, and for a run that fetches what a
//                         fetch writes.
//   `no-commit`, `branch` the session's tree, its git directories (only the objects for a job of
//                         a linked worktree), the user's cache directory, the scratch directory.
//   `any`, no level       everywhere (the tree and the scratch directory named too).
// At every level the kept places are never written, nor read or run by a command: the agent's
// per-user directory (its store, skills and spool) and the stores named elsewhere, the other
// sessions' scratch directories, the other live sessions' trees of the checkout and every
// session tree of the other checkouts the host has served. A working directory inside a kept
// place keeps its own.
struct WriteAreas {
  std::string level;
  bool everywhere = false;
  std::vector<WriteArea> areas;
  std::vector<std::string> kept;  // absolute
  // What the domain needs besides: the working directory (real), its repository's git
  // directories and the session's scratch directory; the tree is areas' entry marked tree.
  std::string cwd, git_dir, common, scratch;
  // At `no-commit` and `branch`: the repository's git directories and the tree's `.git` entry.
  // Commands reach them only through git, in the private view that keeps their configuration,
  // hooks and other refs; a file tool, which runs in the host itself, writes none of them.
  std::vector<std::string> git_only;
};
// The table for req in the call ctx (its session id and dead trees). Reads the file system (the
// repository of the working directory, the entries of the session regions); changes nothing.
WriteAreas WriteAreasFor(const Context& ctx, const DomainRequest& req);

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
  // and the checkout's other live session trees (DomainRequest::masked); false where it keeps in
  // sight something inside them (a job's notify FIFO) and the domain must deny the rest itself.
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

// What a command's child is confined by, kept while the child starts: the private view of the
// file system (CommandMounts) and the Landlock domain built for what that view hides
// (CommandDomain). A process::Spec that Apply fills points into this object, so it must outlive
// the start; a move keeps what the filled Spec points at (the view lies on the heap, the ruleset
// is a descriptor).
class CommandConfinement {
 public:
  // The view's plan, or nullptr when the command takes none (process::Spec::mounts).
  const process::MountPlan* mounts() const { return view_ ? &view_->plan : nullptr; }
  // The ruleset's descriptor, or -1 without Landlock (process::Spec::landlock).
  int landlock() const { return domain_ ? domain_->fd() : -1; }
  // The view keeps the refs the user shares (CommandView::refs_kept).
  bool refs_kept() const { return view_ && view_->refs_kept; }
  // Points spec's mounts and landlock here.
  void Apply(process::Spec& spec) const {
    spec.mounts = mounts();
    spec.landlock = landlock();
  }

 private:
  friend kiv::Result<CommandConfinement> ConfineCommand(const Context& ctx, DomainRequest req);
  std::unique_ptr<const CommandView> view_;
  std::optional<landlock::Ruleset> domain_;
};
// The confinement of a command of the call in ctx that req describes (its masked member is set
// here, from the view): the view first, then the domain. Fails as CommandDomain does.
kiv::Result<CommandConfinement> ConfineCommand(const Context& ctx, DomainRequest req);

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

class HostState;
// The files of the agent's stores host knows of (HostState::StoreDatabases), each with its -wal,
// -shm and -journal.
std::vector<std::string> storeDatabaseFiles(const HostState& host);

// One line for the tool host's start and its registration: "landlock ABI <n>" or
// "no landlock: <reason>; commands are judged by their words only".
std::string LandlockStatusText();

}  // namespace kiv::toolhost
