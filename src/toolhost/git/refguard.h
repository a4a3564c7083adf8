// What a git or shell call changed among the refs its write level keeps, judged by effect: the
// refs, the worktrees' HEADs, the worktree list and the default branch's reflog are read straight
// from the repository's files before and after the call, and a change the level forbids is put
// back at once with git's own expected-value checks. Whatever the words (a C-quoted name on
// update-ref's standard input, a pseudo-ref of another worktree, a configured refspec, a shell
// loop), the outcome is judged.
//
// Each session's own effect (the moves of the line of work the after-turn check follows, the
// branches it made, what could not be put back) is kept in a small ledger, in memory and in a
// private file of the host's user, so that the check blames a session only for what its own
// calls did, across restarts of the host.
//
// Thread-safety: RefGuard is used by one call; the ledger is guarded by its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "toolhost/git/looserefs.h"

namespace kiv::toolhost {

// The member of a git or shell call's arguments that carries the level the refs are kept at.
inline constexpr std::string_view kRefGuardMember = "ref_guard";

struct RefGuardSpec {
  std::string level;           // "none", "no-commit" or "branch"
  std::string default_branch;  // short name; empty: the main worktree's branch
  // Whether the session's tools include a shell; without one a git call at `no-commit` and
  // `branch` runs only git's own programs (DomainRequest::own_programs).
  bool shell = true;
  // The kernel kept the refs, HEADs and logs of the repository the user shares while the call ran
  // (CommandView::refs_kept): a change to them is someone else's, and is neither put back nor
  // counted as the session's. Set by the host, never read from the call's arguments.
  bool kernel_keeps = false;
};

// The ref guard's level and default branch that a call's decoded arguments carry, if any.
std::optional<RefGuardSpec> refGuardSpecOf(const json::Value& args);

// One reading of what a level keeps in a repository.
struct RefSnapshot {
  std::string git_dir;     // the worktree's own git directory
  std::string common_dir;  // the repository's shared one
  std::string own_id;      // the worktree's id under common_dir/worktrees, "" for the main one
  // Name -> object id, or "ref: <target>". Shared, never changed once read: a reading that finds
  // the same refs as an earlier one hands out the earlier one's map.
  const std::map<std::string, std::string>& refs() const;
  std::shared_ptr<const std::map<std::string, std::string>> shared_refs;
  // What they were made of: the loose refs' reading and packed-refs' bytes (nullopt: not kept,
  // being large; "" for none).
  std::shared_ptr<const std::map<std::string, std::string>> loose;
  std::optional<std::string> packed_text;
  // Worktree id ("" for the main worktree) -> its HEAD file's content.
  std::map<std::string, std::string> heads;
  std::map<std::string, std::string> worktree_paths;  // id -> the work tree it names
  std::string default_branch;
  int64_t reflog_size = -1;  // the default branch's reflog, -1 when there is none
  std::optional<std::string> reflog;  // its bytes, when small enough to put back

  // The object HEAD of this worktree names, resolved through one symbolic step; "" when unborn.
  std::string OwnHeadCommit() const;
  // The branch HEAD of this worktree names, "" when detached.
  std::string OwnBranch() const;
};

// The readers of the repository's bytes the snapshot and the push judgment rest on, each bounded
// and total over any input:
// - a loose ref file's value (LooseRefValue, looserefs.h);
// - the refs of a packed-refs file (peeled lines and comments skipped, the refs no level keeps
//   left out), added to out where it has none of the same name;
//   with remote_tracking, the remote-tracking refs alone instead;
void ParsePackedRefs(std::string_view text, std::map<std::string, std::string>& out, bool remote_tracking = false);
// - a packed-refs file read in pieces as they come, whatever their cuts: the refs come out as
//   ParsePackedRefs reads the whole text, but a line longer than kMaxPackedRefsLine (no ref's) is
//   skipped, and past kMaxPackedRefsBytes in all the reading fails (Feed false; Why says so), so
//   that no file holds more memory than a bound.
inline constexpr size_t kMaxPackedRefsBytes = 512u << 20;
inline constexpr size_t kMaxPackedRefsLine = 64u << 10;
class PackedRefsReader {
 public:
  explicit PackedRefsReader(std::map<std::string, std::string>& out, bool remote_tracking = false)
      : out_(out), remote_tracking_(remote_tracking) {}
  // Takes the next piece; false once the reading has failed.
  bool Feed(std::string_view piece);
  // Takes the unfinished last line; false when the reading has failed.
  bool Finish();
  // Why the reading failed: "holds more than 512 MiB", or empty.
  std::string Why() const;

 private:
  std::map<std::string, std::string>& out_;
  bool remote_tracking_ = false;  // ParsePackedRefs's
  std::string pending_;  // the unfinished last line
  bool skipping_ = false;  // within a line past kMaxPackedRefsLine
  size_t total_ = 0;
  bool over_ = false;
};
// - the refs a push would update, as its `--dry-run --porcelain` lists them:
//   "<flag>\t<from>:<to>\t<summary>" lines, where the flags ' ', '+', '-' and '*' are updates.
std::vector<std::string> PushUpdates(std::string_view porcelain);

// - the remotes the output of `git config --get-regexp '^remote\..*\.(url|fetch)$'` names
//   ("remote.<name>.<key> <value>" lines; a name may hold dots), each with its fetch refspecs;
std::map<std::string, std::vector<std::string>> ConfiguredRemoteRefspecs(std::string_view listing);
// - the remote's ref a fetch refspec ("[+]<src>:<dst>", one '*' on each side or none) takes the
//   local ref name from, "" when it maps none;
std::string RefspecSourceOf(std::string_view refspec, std::string_view name);
// - of a remote's `git ls-remote` answer ("<object id>\t<ref>" lines), the refs among wanted with
//   their values.
std::map<std::string, std::string> RemoteListing(std::string_view said, const std::set<std::string>& wanted);

// Reads the repository dir lies in, its loose refs through the reader of ctx's host state; an
// error when dir is in none.
struct hostRepo;
kiv::Result<RefSnapshot> ReadRefSnapshot(const Context& ctx, const std::string& dir, std::string_view default_branch);
// Reads the repository whose git directories a reading found. With earlier (a reading of the same
// repository before a call), refs alike share its map, and the reflog's bytes are not kept.
// Every file is read below the git directories repo holds open (osfile::OpenBeneath), so that a
// call that moves its paths elsewhere cannot redirect a reading.
kiv::Result<RefSnapshot> readRefSnapshotAt(LooseRefReader& loose, const hostRepo& repo,
                                           std::string_view default_branch, const RefSnapshot* earlier = nullptr);

class RefLedger;
class PackedRemotesCache;
struct hostRepo;

class RefGuard {
 public:
  // Reads what spec's level keeps in the repository cwd lies in (nothing when cwd is in none).
  RefGuard(const Context& ctx, std::string cwd, RefGuardSpec spec);
  // Reads again, puts back what the level forbids and records the session's own effect. The note
  // for the call's answer, empty when nothing kept changed.
  std::string Finish(const Context& ctx);

 private:
  // The note of a repository that could not be read before the call, or after it, recorded as not
  // put back.
  std::string UnreadBefore();
  std::string Unreadable(const Error& why);
  // Records the session's own effect: the move of its line of work, what could not be put back,
  // the branches and worktrees it made.
  void RecordEffect(const RefSnapshot& after, bool put_back, const std::vector<std::string>& kept,
                    const std::vector<std::string>& made);

  std::string cwd_;
  RefGuardSpec spec_;
  int64_t session_ = 0;
  LooseRefReader& loose_;
  RefLedger& ledger_;
  PackedRemotesCache& packed_remotes_;
  // Where the first reading found the repository, its git directories held.
  std::shared_ptr<const hostRepo> repo_;
  std::optional<RefSnapshot> before_;
  // Why the repository cwd lies in could not be read before the call: the call is then judged a
  // change that could not be put back.
  std::string before_error_;

 public:
  // The remote-tracking refs (loose and packed) and what FETCH_HEAD held, as one reading found
  // them. No level keeps these refs (a fetch writes them, so commands may), but none lets a
  // session's own commit reach one: the user trusts them as the remote's.
  struct RemoteTracking {
    std::map<std::string, std::string> refs;  // name -> object id, or "ref: <target>"
    bool complete = true;  // false: packed-refs held more of them than are kept
    std::map<std::string, std::optional<std::string>> fetch_heads;  // path -> its bytes, nullopt: none
  };
  RemoteTracking ReadRemoteTracking(const std::string& git_dir, const std::string& common_dir);
  // Runs a git of the guard's put-back: "" when it succeeded, else why not
  // (args, standard input, where its standard output goes when not null).
  using GitRun = std::function<std::string(std::vector<std::string>, const std::string&, std::string*)>;

 private:
  // Judges the remote-tracking refs the call moved or made: each whose new value a fetch of the
  // call brought (FETCH_HEAD, rewritten by the call, lists it), that names the session's own
  // branch at `branch` (a push of it), or that was reachable before the call from refs the session
  // could not write, stays; any other is a commit of the session's put where the user trusts the
  // remote's, and goes back in one transaction, and the turn fails. The note, empty when none.
  std::string judgeRemoteTracking(const Context& ctx, const RefSnapshot& before, const GitRun& git);
  // The refs among moved (name -> new value) whose new value the remote the repository's
  // configuration names for them does not hold where a fetch would have taken it, each with why not
  // ("" for the confirmed): a FETCH_HEAD that lists a value proves nothing, since a command may
  // write it too.
  std::map<std::string, std::string> askRemotes(const Context& ctx, const RefSnapshot& before,
                                                const std::map<std::string, std::string>& moved);
  std::optional<RemoteTracking> remotes_before_;
  // The repository's configuration (and the worktree's own) as the call found it: the remotes it
  // names are asked only when the call left it alike.
  std::optional<std::string> config_before_;
};

// Why a git call (argv) must not run at spec's level, judged by what it would do in the repository
// cwd lies in: a push whose dry run (the same words and configuration, env and Landlock ruleset
// landlock as the call gets, so that it starts nothing the call could not) lists an update of the
// default branch or a replace ref at `branch`; a worktree removed or moved that the session did
// not add. Empty when it may run.
std::string RefGuardRefusal(const Context& ctx, const std::string& cwd, const RefGuardSpec& spec,
                            const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                            int landlock);

// What a session's own calls did to the line of work the after-turn check follows, as this
// process saw it.
struct SessionRefEffect {
  bool known = false;  // the session ran a guarded call here
  bool overflow = false;  // more moves than the ledger keeps: every local commit counts
  std::vector<std::pair<std::string, std::string>> moves;  // (before, after) object ids
  std::vector<std::string> unrestored;  // changes that could not be put back, not yet reported
};

// Each session's own effect as this host's calls recorded it, in memory (for as many sessions as
// it keeps) and in a private file of the session's under the scratch root. A tool host's
// HostState holds one. Thread-safe.
class RefLedger {
 public:
  // The session's effect; take_unrestored empties its list of what could not be put back. What
  // memory does not hold (the host restarted) is read from the session's file.
  SessionRefEffect Effect(int64_t sid, bool take_unrestored);
  // Forgets the session's effect, its file included: its workspace is gone.
  void Forget(int64_t sid);
  // Drops every session's effect from memory, leaving the files: what a restarted host starts from.
  void DropFromMemory();

  // Whether the session's calls made the branch ref, or added the worktree at real_path.
  bool MadeBranch(int64_t sid, const std::string& ref);
  bool AddedWorktree(int64_t sid, const std::string& real_path);
  // Adds a change that could not be put back.
  void AddUnrestored(int64_t sid, std::string what);
  // Records what one call did: its line of work moved from from to to (nothing when alike), the
  // changes it made that could not be put back, the branches it made and the worktrees it added
  // (real paths).
  void Record(int64_t sid, const std::string& from, const std::string& to, const std::vector<std::string>& kept,
              const std::vector<std::string>& branches, const std::vector<std::string>& worktrees);

 private:
  // Fills the session's ledger from its file when memory holds none. Caller holds mu_.
  void Load(int64_t sid);
  // Writes the session's ledger as memory holds it to its file. Caller holds mu_.
  void Save(int64_t sid);
  // The session's ledger, made (another let go when memory is full) when there is none. Caller holds mu_.
  SessionRefEffect& Of(int64_t sid);

  std::mutex mu_;
  std::unordered_map<int64_t, SessionRefEffect> effects_;              // guarded by mu_
  std::unordered_map<int64_t, std::set<std::string>> branches_;        // guarded by mu_
  std::unordered_map<int64_t, std::set<std::string>> worktrees_;       // guarded by mu_: real paths
};

// The effect of ctx's session as the ledger of ctx's host state holds it (RefLedger::Effect).
SessionRefEffect sessionRefEffect(const Context& ctx, int64_t session_id, bool take_unrestored);
// Forgets the session's effect in the ledger of ctx's host state (RefLedger::Forget).
void ForgetSessionRefEffect(const Context& ctx, int64_t session_id);

// A ledger file's text, and its reader: bounded, and total over any input (an error text, with
// everything left empty, for what is not a ledger).
std::string EncodeSessionLedger(const SessionRefEffect& e, const std::set<std::string>& branches,
                                const std::set<std::string>& worktrees);
std::string ParseSessionLedger(std::string_view text, SessionRefEffect& e, std::set<std::string>& branches,
                               std::set<std::string>& worktrees);

}  // namespace kiv::toolhost
