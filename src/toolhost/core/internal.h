// Helpers shared by the files of the tool host and reached by its tests; not for other packages.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/osfile.h"
#include "base/paths.h"
#include "base/process.h"
#include "toolhost/core/hoststate.h"
#include "toolhost/core/toolhost.h"
#include "kivlayout/layout.h"

namespace kiv::toolhost {

// ---- call context values ----
int64_t sessionIDFrom(const Context& ctx);
int64_t callIDFrom(const Context& ctx);
std::set<std::string> deadTreesFrom(const Context& ctx);

// ---- registry ----

// The table itself (Tools() hands out copies).
const std::vector<Tool>& registry();

// A limit as the registry writes it: "2 min", "60 s", or the compact form ("1m30.5s").
std::string toolLimit(std::chrono::nanoseconds d);
// "<tool>: killed after the <limit> tool limit".
Error limitError(const Tool& t);

// ---- guards asked before every tool ----

// Characters that end a word of a command line where a path may start or end.
bool isCommandDelim(char c);

// The foreign-tree guard: a refusal text, or empty when the call may run.
std::string foreignTreeRefusal(const Context& ctx, const std::string& cwd, std::string_view name,
                               std::string_view args, const std::set<std::string>& dead);
// "s" followed by one or more digits.
bool sessionTreeName(std::string_view name);
// A tree name some session may own: empty, a session tree name, or anything with a character
// outside [A-Za-z0-9._+-] (a glob).
bool namesForeignTree(std::string_view name);
// (holder, refused) for an absolute path.
std::pair<std::string, bool> forbiddenForeignPath(std::string_view path, const std::string& cwd,
                                                  const std::string& base,
                                                  const std::set<std::string>& dead);
struct ForeignRef {
  std::string ref;
  std::string holder;
  bool refused = false;
};
ForeignRef commandForeignPath(std::string_view text, const std::string& cwd,
                              const std::string& base, const std::set<std::string>& dead);
ForeignRef gitFlagForeignPath(std::string_view arg, const std::string& cwd,
                              const std::string& base, const std::set<std::string>& dead);
std::string foreignTreeDirective(std::string_view name, const std::string& ref,
                                 const std::string& holder);

// ---- where a call may reach (reach.cc) ----
//
// Every file tool, grep, glob and file.read judge what the kernel opened, never the words of the
// path: the path is opened as the kernel resolves it (links and ".." in its order), the
// descriptor's real place (from /proc/self/fd) and its device and inode are judged, and the same
// descriptor (or a directory descriptor so judged) is then read or written. A swap of a directory
// for a link between the judgement and the use finds the descriptor already judged.

// The kind of the errors that refuse a call for where it would reach (the message is the refusal).
inline const ErrorKind ErrReachRefused{"refused for where it reaches"};

// The checkouts this host's user has had sessions' trees in, besides the one of real_base: each
// checkout a call runs in is noted (when it holds session trees) in a list kept in the scratch root,
// so that every tool host and client of the user on this machine knows them, across restarts.
std::vector<std::string> otherCheckouts(const std::string& real_base);
// Notes the checkout of a call's working directory (real) when it holds session trees.
void noteCheckout(const std::string& real_cwd);
// The list's file in the scratch root, and the most checkouts it keeps.
inline constexpr std::string_view kCheckoutsFile = "checkouts";
inline constexpr size_t kMostCheckouts = 256;


struct LinkIndex;

// What one call's descriptors are judged against, gathered once per call.
struct Reach {
  std::string tool;           // names the tool in refusals
  int64_t session = 0;        // the call's session, 0 for none
  std::string cwd;            // the working directory as given, cleaned
  std::string real_cwd;       // where it really lies
  std::string real_base;      // the checkout of real_cwd
  std::set<std::string> dead; // ended sessions' tree names
  std::string scratch_root;   // the sessions' scratch directories (real), "" when it does not exist
  std::string own_scratch, own_scratch_real;  // this session's, as named and real; "" without one
  std::string user_dir;       // the per-user directory, real
  struct StoreFile {
    std::string path;  // real
    std::string_view what;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<StoreFile> store;
  // The other checkouts with session trees (real), whose sessions' trees are refused whole.
  std::vector<std::string> other_bases;
  // Where the other names of multiply-linked files lie in the other sessions' trees and scratch
  // directories: walked on the first such file the call opens, shared by the call's threads.
  std::shared_ptr<LinkIndex> links;
  // For a tool that writes: the places its call's write level lets it write (the table the
  // commands' domain is built from), each where it really lies.
  struct WritePlaces {
    std::string level;
    bool everywhere = false;
    std::vector<std::pair<std::string, std::string_view>> dirs;  // (real, what): entries made beneath
    std::vector<std::string> files;                              // real: written in place only
    std::vector<std::string> kept;                               // real: never written
    std::vector<std::string> git_only;                           // real: written by git alone
    std::string user_dir;  // the per-user directory as the kernel takes it; "" without a home
  };
  std::shared_ptr<const WritePlaces> writes;
};
Reach reachOf(const Context& ctx, const std::string& cwd, std::string_view tool);
// reachOf, with the write places of the call's write level (WithWriteLevel).
Reach writeReachOf(const Context& ctx, const std::string& cwd, std::string_view tool);
// The refusal of a write, a new entry or a removal at location (real), by the call's write
// places; empty when it may (and always without write places).
std::string writePlaceRefusal(const Reach& r, const std::string& location);

// The refusal for what lies at location (a real path), given its status when it exists; empty
// when the call may touch it. named: the call named this path itself (its directory rules apply:
// the per-user directory itself is refused, while a walk may pass through it).
std::string reachRefusal(const Reach& r, const std::string& location, const struct stat* st, bool named);
// Where the kernel takes an absolute path: the real place of what it opens, or, for a path that
// does not exist (yet), of its longest existing part followed by the rest as written, cleaned.
std::string kernelPlace(const std::string& path);
// Where a descriptor really lies, as the kernel tells it.
kiv::Result<std::string> fdLocation(int fd);
// What path names as written, cleaned, then placed where the working directory (or the session's
// scratch directory) really lies: where the path leads when no link on its way leads elsewhere.
std::string writtenPlace(const Reach& r, const std::string& path);
// "real" when it is where path says, else "real (through the link path)".
std::string shownPlace(const Reach& r, const std::string& path, const std::string& real);
// A refusal text when location lies outside the working directory only because a link on the way
// to path led there; empty otherwise.
std::string linkedOutRefusal(const Reach& r, const std::string& path, const std::string& location);

// Without the kernel's Landlock: the refusal of a `shell` or `git` call one of whose words, taken
// as a path, reaches what the file tools refuse (the store, the per-user directory, another
// session's tree or scratch directory); empty when none does, and always where Landlock confines
// the commands.
std::string unconfinedWordsRefusal(const Context& ctx, const std::string& cwd, std::string_view name,
                                   std::string_view args);

// A path's directory and the one element after its last slash ("." for a path without one).
std::pair<std::string, std::string> splitLast(const std::string& path);

// A file opened (O_PATH) and judged: its status and where it really lies.
struct OpenedFile {
  osfile::UniqueFd fd;
  struct stat st {};
  std::string location;
};
// Opens path as the kernel resolves it, links followed, and judges it as named by the call. op
// names the step in the error of a path that cannot be opened ("open X: ...").
kiv::Result<OpenedFile> openJudged(const Reach& r, const std::string& path, std::string_view op = "open");
// Reads an opened regular file through its descriptor, as readRegularFile does.
kiv::Result<std::string> readOpened(const OpenedFile& f, const std::string& path, int64_t max,
                                    int64_t* size, std::string_view what);

// The place a write goes: a judged directory, the name in it, and the file there, if any.
struct WriteTarget {
  osfile::UniqueFd dir;        // O_PATH, judged
  std::string name;            // one element, no slash
  std::string location;        // real path of the file written
  std::optional<OpenedFile> file;  // what the name holds (links followed), when it exists
};
// Finds and judges where a write to path lands; parents are made on the way when create_parents
// (each in a directory already judged). A link that carries the write out of the working
// directory is refused, naming where it leads.
kiv::Result<WriteTarget> writeTarget(const Reach& r, const std::string& path, bool create_parents);
// Writes content to the target: a new file is created there; a regular file is replaced by a
// temporary file renamed over it (mode and, where permitted, owner kept), or written in place
// where that cannot be done; other files (FIFOs, devices) are written in place.
Status writeThrough(const Context& ctx, const Reach& r, WriteTarget& t, const std::string& path,
                    std::string_view content);

// The store database every host state keeps calls out of, $HOME/.kiv-agent/agent.db, cleaned
// ("" without a home); and a database path made absolute (from the process's directory) and
// cleaned, "" when it cannot be.
std::string homeStoreDatabase();
std::string absoluteStorePath(std::string_view db_path);

// The backup-file guard: a refusal text, or empty.
std::string tempBackupRefusal(const Context& ctx, const std::string& cwd, std::string_view name,
                              std::string_view args);
std::string tempBackupText(const Context& ctx, const std::string& cwd, std::string_view name,
                           std::string_view args);
std::vector<std::string> tempBackupRoots();
std::optional<std::string> commandTempBackupPath(std::string_view text, std::string_view root);
bool backupName(std::string_view base);

// ---- file and search tools ----

// The most bytes the file tools, grep and file.read take from one file. A file past it is read
// (or searched) only that far and the output says so; edit refuses it rather than write back a
// cut file.
inline constexpr int64_t kMaxFileBytes = 32ll << 20;

// Reads at most max bytes of an open file whose stat gave st_size; size gets the whole size (max+1
// when it read past max).
kiv::Result<std::string> readBounded(int fd, int64_t st_size, const std::string& path, int64_t max,
                                     int64_t* size);
// Reads a regular file (links followed) up to max bytes. *size gets the file's size; the bytes
// past max are not read. Anything else (a directory, FIFO, device, socket) fails without
// blocking: a FIFO would wait for a writer forever and /dev/zero never ends.
// what names the reader in the not-regular error ("read_file").
kiv::Result<std::string> readRegularFile(const std::string& path, int64_t max,
                                         int64_t* size = nullptr, std::string_view what = "read");
// The error for what is not a regular file: "<what>: <path> is not a regular file ...".
Error notRegularError(std::string_view what, const std::string& path, mode_t mode);

std::string displayPath(const std::string& cwd, const std::string& path);
bool isBinary(std::string_view bytes);
std::vector<std::string_view> splitLines(std::string_view text);

// The longest match line grep prints whole; a longer one is cut with a visible mark.
inline constexpr size_t kMaxMatchLine = 1000;
// line, or its first kMaxMatchLine bytes (at a character boundary) and the mark.
std::string cutMatchLine(std::string_view line);

kiv::Result<Result> readFileTool(Executor& ex, const Context& ctx, const std::string& cwd,
                                 std::string_view args, const OutputFunc& on_output);
kiv::Result<Result> writeFileTool(Executor& ex, const Context& ctx, const std::string& cwd,
                                  std::string_view args, const OutputFunc& on_output);
kiv::Result<Result> editTool(Executor& ex, const Context& ctx, const std::string& cwd,
                             std::string_view args, const OutputFunc& on_output);
kiv::Result<Result> deleteFileTool(Executor& ex, const Context& ctx, const std::string& cwd,
                                   std::string_view args, const OutputFunc& on_output);
kiv::Result<Result> grepTool(Executor& ex, const Context& ctx, const std::string& cwd,
                             std::string_view args, const OutputFunc& on_output);
kiv::Result<Result> globTool(Executor& ex, const Context& ctx, const std::string& cwd,
                             std::string_view args, const OutputFunc& on_output);

// Stats what a write left at name in dir: a regular file must hold exactly n bytes; shown names it.
Status verifyLandedSize(int dir, const std::string& name, const std::string& shown, int64_t n,
                        std::string_view tool);

// The windows read_file served per (session, file), answering a repeated read of an unchanged
// window with a note naming the earlier call. Thread-safe.
class ReadCache {
 public:
  // The call id recorded for exactly (lo, hi) of the file under this content hash, else 0.
  int64_t unchanged(int64_t session_id, const std::string& path, const std::string& hash,
                    int64_t lo, int64_t hi);
  // Records a window; a new hash forgets every window of the older content.
  void record(int64_t session_id, int64_t call_id, const std::string& path,
              const std::string& hash, int64_t lo, int64_t hi);

 private:
  struct State {
    std::string hash;
    std::map<std::pair<int64_t, int64_t>, int64_t> calls;
  };
  std::mutex mu_;
  std::map<std::pair<int64_t, std::string>, State> files_;  // guarded by mu_
};

// The glob grammar of glob patterns and grep includes, anchored at both ends.
kiv::Result<std::string> globToRegexp(std::string_view glob);
bool skipDir(std::string_view path);
bool namesWorkspaceRegion(std::string_view pattern);

// ---- commands ----

// One command to run: program, arguments, directory, environment (nullopt inherits the tool
// host's) and standard input (nullopt reads the null device).
struct Command {
  process::Spec spec;
  std::optional<std::string> input;
};

// The time a command's output pipes may stay open after its process has ended or been killed.
inline constexpr std::chrono::milliseconds pipeGrace{2000};

// Cuts a byte stream into runs of whole lines: each callback call carries one or more complete
// lines (the most that fit in kMaxLine bytes), so a command printing millions of short lines costs
// a call per read, not per line; an unfinished last line is held until its end comes, and passed
// on by Flush. A line longer than kMaxLine is passed on in pieces of that size, so one endless line
// cannot grow the buffer without bound and no call carries more than kMaxLine bytes.
class lineWriter {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  explicit lineWriter(std::function<void(std::string_view)> cb) : cb_(std::move(cb)) {}
  void Write(std::string_view bytes);
  void Flush();

 private:
  // Passes s on in pieces of at most kMaxLine.
  void Pieces(std::string_view s);

  std::function<void(std::string_view)> cb_;
  std::string buf_;
};

// Runs cmd to its end in a process group of its own, streaming its whole lines to on_output as
// they are read and collecting both streams into one text (capped at kMaxCommandOutput). Exit
// status in the result; start failures as the error.
kiv::Result<Result> runStreaming(const Context& ctx, const Command& cmd,
                                 const OutputFunc& on_output,
                                 size_t max_output = kMaxCommandOutput);

// The index of git's subcommand in argv (global options and their values skipped), or npos when
// there is none.
size_t gitSubcommandAt(const std::vector<std::string>& argv);
// The global option a read-only git call carries (ReadOnlyGitArgs).
inline constexpr std::string_view kNoOptionalLocks = "--no-optional-locks";
// Whether argv is a call in the read-only form: kNoOptionalLocks among its global options.
bool readOnlyGitCall(const std::vector<std::string>& argv);

// The member of a git call's run arguments in which the server, at write level `branch`, hands
// the default branch to the tool host (GuardedGitArgs).
inline constexpr std::string_view kDefaultBranchMember = "default_branch";
// Whose fetch refspecs of the configuration argv runs: nullopt when it runs none; an empty list
// for every remote's; else the one name it gives, a remote's or a URL or a group.
std::optional<std::vector<std::string>> configuredFetchRemotes(const std::vector<std::string>& argv);
// Whether a fetch refspec's destination is branch (or a pattern that matches it).
bool refspecWritesBranch(std::string_view refspec, std::string_view branch);

// ---- the programs a repository's configuration names (gitprograms.cc) ----

// One entry of `git config --list --show-scope -z`: the file's scope ("local", "global", ...),
// the key as git lists it (section and variable in lower case) and its value, if it has one.
struct GitConfigEntry {
  std::string scope, key, value;
  bool has_value = false;
};
// Reads such a listing; text that is not one fails. The caller bounds its size.
kiv::Result<std::vector<GitConfigEntry>> parseGitConfigList(std::string_view text);

struct ConfigOverride {
  std::string key, value;
  bool has_value = true;
};
// What turns off, for one call, the programs the repository's own configuration names: the
// configuration set after every file, the environment entries added, and the repository's keys
// that are turned off (as git lists them); and its keys whose first value git keeps, which
// nothing set later can turn off, so that a call starting their program is refused. env is the
// call's environment.
struct ProgramOverrides {
  std::vector<ConfigOverride> config;
  std::vector<std::string> env;
  std::vector<std::string> keys;
  std::vector<std::string> first_wins;
};
ProgramOverrides repositoryProgramOverrides(const std::vector<GitConfigEntry>& entries,
                                            const std::vector<std::string>& env);
// The overrides as git reads them from GIT_CONFIG_PARAMETERS ('key'='value' ...).
std::string gitConfigParameters(const std::vector<ConfigOverride>& config);
// Adds config to env's GIT_CONFIG_PARAMETERS (made when absent), after what it holds already.
void addConfigParameters(std::vector<std::string>& env, const std::vector<ConfigOverride>& config);
// Lists the configuration of the repository a read-only call (argv, run in cwd with env) reads
// and adds to env what turns off the programs it names; the keys turned off. A listing that
// fails fails the call: it would run with them on.
// When user_programs is given, it gets the programs the user's own configuration (not the
// repository's) names as credential helpers, which the call may run.
kiv::Result<std::vector<std::string>> turnOffRepositoryPrograms(const Context& ctx, const std::string& cwd,
                                                                const std::vector<std::string>& argv,
                                                                std::vector<std::string>& env,
                                                                std::vector<std::string>* user_programs = nullptr);

// Adds to out the programs the user's own configuration (system and global scopes of entries)
// names as credential helpers.
void addUserCredentialHelpers(const std::vector<GitConfigEntry>& entries, std::vector<std::string>& out);
// The programs the user's own configuration names as credential helpers, as the configuration
// of the repository a call (argv, run in cwd with env) reads lists them; none when it cannot be
// listed (the call then runs without them).
std::vector<std::string> userCredentialHelpers(const Context& ctx, const std::string& cwd,
                                               const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env);

// Fails, naming the key and its refspec, when a call at write level `branch` (argv, run in cwd
// with env) would fetch with a refspec the configuration gives a remote that writes the default
// branch: the server cannot read the configuration, so the host judges these before the call runs.
Status refuseConfiguredDefaultWrites(const Context& ctx, const std::string& cwd, const std::vector<std::string>& argv,
                                     std::string_view default_branch,
                                     const std::optional<std::vector<std::string>>& env);

// The argument list of a git call from the raw value of its `args` member.
kiv::Result<std::vector<std::string>> gitArgs(std::string_view raw);
// Adds the "exit code N" line of a failed git command.
Result gitResult(Result r);
// Recognises a bare git command line in place of JSON; the argument list when it is one.
std::optional<std::vector<std::string>> gitArgsCommandLine(std::string_view raw);

kiv::Result<Result> shellTool(Executor& ex, const Context& ctx, const std::string& cwd,
                              std::string_view args, const OutputFunc& on_output);
kiv::Result<Result> gitTool(Executor& ex, const Context& ctx, const std::string& cwd,
                            std::string_view args, const OutputFunc& on_output);
kiv::Result<Result> systemInfoTool(Executor& ex, const Context& ctx, const std::string& cwd,
                                   std::string_view args, const OutputFunc& on_output);

// ---- command environment and scratch directories ----

inline constexpr std::string_view scratchTokens[] = {"$TMPDIR", "$TMP", "$TEMP"};

std::string scratchRoot();
std::string scratchDirForSession(int64_t session_id);
int64_t sessionIDFromWorkspace(std::string_view workspace);
Status ensureSessionScratch(int64_t session_id);
Status removeSessionScratch(int64_t session_id);
std::string_view envKey(std::string_view entry);
// The environment of a call's commands: nullopt (inherit the host's) without a session.
kiv::Result<std::optional<std::vector<std::string>>> toolEnv(const Context& ctx);
std::string expandScratchTokens(const Context& ctx, std::string_view path);
std::string resolveToolPath(const Context& ctx, const std::string& cwd, std::string_view path);
using kivlayout::CleanPath;
// The host's temporary directory: TMPDIR, or /tmp when that is empty or unset.
std::string hostTempDir();

// ---- host state ----

// The state of the executor or request handler a call runs under; for a part called on its own,
// without either, a state of its own shared by every such call.
HostState& hostStateOf(const Context& ctx);

// ---- skills scan ----

struct SkillEntry;
// Reads the frontmatter of a SKILL.md's text; the reason it is unusable, or empty.
std::string parseFrontmatter(std::string_view text, std::string& name, std::string& description);
// Why a skill name is refused (grammar, or a directory of another name), or empty.
std::string skillNameError(std::string_view name, std::string_view dir_name);
// Reads one skill directory into out; the reason it is malformed, or empty.
std::string parseSkill(const std::string& dir, SkillEntry& out);

// ---- masked exit status ----

struct statement {
  std::string sep;
  std::string text;
};
std::vector<statement> statements(std::string_view script);
std::string statementCommand(std::string_view text);
bool errexitSet(const std::vector<statement>& before);
std::string maskedFinalStatement(std::string_view script);
std::string maskedExitStatusWarning(std::string_view tool, std::string_view args);

// ---- git runners ----

// The most output a git run may hand back; past it the run ends and fails.
inline constexpr size_t kMaxGitOutput = 64u << 20;

struct gitRun {
  process::ExitStatus status;
  std::string out;
};
// This process's environment as KEY=VALUE entries.
std::vector<std::string> hostEnviron();
// "exit status N" or "signal: <name>": how a command that ran ended badly.
Error runFailure(const process::ExitStatus& s);
// Runs git with args in dir, collecting standard output (and standard error too when combined).
// Fails only when git cannot start or its output passes kMaxGitOutput; env nullopt inherits this
// process's environment. landlock: a ruleset git and all it starts are confined to (-1: none).
kiv::Result<gitRun> gitCapture(const Context& ctx, const std::string& dir,
                               const std::vector<std::string>& args, bool combined,
                               std::optional<std::vector<std::string>> env = std::nullopt, int landlock = -1);
// The first line of a small regular file (ReadSmallFile), trimmed; "" when it cannot be read.
std::string firstLineOf(const std::string& path, LastLink link);
// Where the host finds a repository, the one locator of the commands' domain, the ref guard and the
// host's own git runs: a session tree's from the layout the host made (a worktree's git directory
// in the checkout's repository, a clone's own .git directory), never through the tree's .git file;
// elsewhere the nearest .git (a directory, or a "gitdir:" file, neither a link). nullopt when there
// is none.
// The git directory and the shared one are held open from when they were found, so that a later
// look can tell whether their paths still lead there: a call that swapped them for others (to have
// the host read or write elsewhere) is found out.
struct hostRepo {
  std::string tree, git_dir, common_dir;
  std::shared_ptr<const osfile::UniqueFd> git_held, common_held;  // O_PATH; none: not held
  // False when git_dir or common_dir now leads to another directory than the one held (true for
  // what holds none, and for a path that leads nowhere now).
  bool Unmoved() const;
};
std::optional<hostRepo> hostRepoOf(const std::string& dir);
// env with what a host run of git (args, in dir) takes: the repository's location when one is
// found (into *located), and no hook, file-system monitor, pager, editor or command transport.
std::vector<std::string> hostGitEnv(const std::string& dir, const std::vector<std::string>& args,
                                    std::vector<std::string> env, std::optional<hostRepo>* located = nullptr);
// ctx naming the session tree a host run works for when it runs elsewhere (in the checkout that
// holds it), so that its domain lets it reach that tree.
Context withHostGitTree(const Context& ctx, std::string tree);
// As gitCapture in env and ruleset landlock with input on its standard input, both streams
// collected: git for a call's repository that the host drives itself (a put-back).
kiv::Result<gitRun> gitCaptureInput(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                    const std::string& input, std::vector<std::string> env, int landlock);
// How long a git run of the host's own may take (the subcommand decides): a run that copies or
// checks out a tree, or reads a whole history, the long deadline of ctx's host state; any other
// the short one. A git still running then is killed with its process group, and the run fails
// saying so.
std::chrono::milliseconds hostGitDeadline(const Context& ctx, std::string_view subcommand);
// Exit status 0, or "git <args>: <trimmed output of both streams>".
Status runGit(const Context& ctx, const std::string& dir, const std::vector<std::string>& args);
// Trimmed standard output; empty on any failure.
std::string gitOut(const Context& ctx, const std::string& dir, const std::vector<std::string>& args);
// The last element of a slash-separated path (trailing slashes ignored).
std::string lastPathElement(std::string_view path);
// text cut at "\n", a trailing "\r" cut from each line, empty lines dropped.
std::vector<std::string> splitNonEmptyLines(std::string_view text);
// The words of text, split at white space.
std::vector<std::string> splitWords(std::string_view text);

// ---- workspaces ----

// The header line of the block this program keeps in a repository's info/exclude.
inline constexpr std::string_view kExcludeHeader =
    "# kiv-agent session workspaces";
inline constexpr std::string_view kExcludeHeaderPrefix = "# kiv-agent session workspaces";
// An older line that hid the whole per-checkout directory; removed when met.
inline constexpr std::string_view kLegacyExcludeLine = ".kiv/";
// The end of a failed setup command's output that its error keeps.
inline constexpr size_t kSetupOutputTail = 2048;
// The most setup-command output held at once (the log line keeps the last part of it).
inline constexpr size_t kMaxSetupOutput = 4u << 20;
// Limit of the fetch before a worktree is cut. Replaceable for tests.
extern std::chrono::nanoseconds worktreeFetchTimeout;

// ".kiv/wt/", ".kiv/clone/".
const std::vector<std::string>& runtimeExcludeLines();
// An empty line, the header line, the exclusion lines, a final newline.
const std::string& runtimeExcludeBlock();
// "kiv/" followed by the last element of the workspace path.
std::string worktreeBranch(std::string_view path);

Status ensureGitBase(const Context& ctx, const std::string& base);
kiv::Result<bool> isWorktreeOf(const Context& ctx, const std::string& base, const std::string& path);
kiv::Result<bool> isCloneOf(const Context& ctx, const std::string& base, const std::string& path);
Status excludeWorkspaceDir(const Context& ctx, const std::string& base);
Status setCommitCommentChar(const Context& ctx, const std::string& dir);
std::string worktreeCutRef(const Context& ctx, const std::string& base);
void syncBranchUpstream(const Context& ctx, const std::string& base, const std::string& branch);
// (holding tree, known).
std::pair<std::string, bool> worktreeHoldingBranch(const Context& ctx, const std::string& base,
                                                   const std::string& ref);
void refreshBaseDefaultBranch(const Context& ctx, const std::string& base,
                              const std::string& cut_ref);
Status runSetup(const Context& ctx, const std::string& command,
                const std::vector<std::string>& project_env, const std::string& dir);
void removeCreatedWorkspace(const Context& ctx, const std::string& base, const std::string& path);
void removeCreatedClone(const std::string& path);

kiv::Result<std::vector<std::string>> gitDirty(const Context& ctx, const std::string& dir);
kiv::Result<std::vector<std::string>> gitUnpushed(const Context& ctx, const std::string& dir);
// (branch, push state).
std::pair<std::string, std::string> branchPushState(const Context& ctx, const std::string& dir);
struct commitCheck {
  std::string default_branch;
  std::string baseline;
  std::vector<std::string> local_commits;
};
commitCheck workspaceCommitCheck(const Context& ctx, const std::string& dir,
                                 const std::string& ref, const std::string& baseline,
                                 const std::string& default_branch);
std::string worktreeHeadBranch(const Context& ctx, const std::string& dir);
std::vector<std::string> worktreeBranches(const Context& ctx, const std::string& base,
                                          const std::string& path, const std::string& head);
// Why path may not be removed as a clone of base: it must lie under <base>/.kiv/clone/ and be a
// clone of base. Empty when it may.
std::string cloneRemovalRefusal(const Context& ctx, const std::string& base,
                                const std::string& path);

// ---- project command and question ----

// One line describing the checkout of dir ("revision: main 1a2b3c4 (clean)", ...).
std::string projectRevisionNote(const Context& ctx, const std::string& dir);
// git in dir with the host's environment plus GIT_OPTIONAL_LOCKS=0; trimmed standard output.
kiv::Result<std::string> revisionGit(const Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& args);
kiv::Result<Result> projectCommandTool(Executor& ex, const Context& ctx, const std::string& cwd,
                                       std::string_view args, const OutputFunc& on_output);
kiv::Result<Result> questionTool(Executor& ex, const Context& ctx, const std::string& cwd,
                                 std::string_view args, const OutputFunc& on_output);

}  // namespace kiv::toolhost
