// Child processes: the one way this program starts another program.
//
// Every child starts through posix_spawn with a clean slate: descriptors above 2 closed (not
// every descriptor of this process is close-on-exec), every signal at its default disposition and
// an empty signal mask (a parent that ignores SIGPIPE must not hand that on, or `yes | head`
// prints broken-pipe errors), and, unless asked otherwise, as the leader of a process group of
// its own, so that a deadline can kill the whole pipeline it starts.
//
// Run drives a child to its end on the calling thread: one poll loop reads both output pipes as
// bytes arrive, feeds standard input, notices the leader's exit through a pidfd and the end of
// the context through an eventfd, and kills the group when the context ends first. No thread is
// started. Output pipes that a descendant keeps open after the leader has gone (or after the kill)
// are closed by Run once a grace period has passed, so a `sleep 100 &` cannot hold a call.
//
//   process::Spec spec{.program = "sh", .args = {"-c", "make test"}, .dir = "/w"};
//   auto r = process::Run(ctx, spec, {.on_output = [](process::Stream s, std::string_view b) {}});
//   if (!r) return r.error();          // could not start
//   int code = r->status.Code();       // -1 when a signal ended it
//
// Thread-safety: Spawn and Run may be called from any number of threads at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kiv::process {

// The errno behind a failed system call, carried as an error's payload (As<Errno>(err)).
struct Errno {
  int value = 0;
};

// "op: <the system's description of err>" with Errno{err} as payload; the description starts
// lower-case, as this program's messages do ("no such file or directory").
Error OsError(std::string_view op, int err);
// The system's description of err, lower-case first letter.
std::string ErrnoText(int err);

// How a child is grouped.
enum class Group {
  kOwnGroup,    // leader of a new process group; the end of the context kills the group
  kOwnSession,  // leader of a new session (and group): detached from the terminal
  kInherit,     // stays in this process's group; the end of the context kills only the child
};

enum class Stream { kStdout, kStderr };
// "stdout" or "stderr".
std::string_view StreamName(Stream s);

// A private view of the file system a child takes before anything else runs in it: a user
// namespace of its own in which it keeps its own uid and gid (it gains nothing over files), and a
// mount namespace of its own whose changes no other process sees. The steps apply in order:
//   kWritable  binds a path onto itself, so that a read-only step over a directory above it leaves
//              it writable (a read-only bind takes the mounts beneath it along);
//   kReadOnly  binds a path (a file or a directory and all beneath it) onto itself read-only: no
//              write, no new entry, no rename or removal of it, whatever path or link leads there;
//   kHide      covers a directory with an empty read-only one;
//   kHideFile  covers a file with the null device, read-only.
// Then a second user and mount namespace locks those mounts together, so that not even a process
// that is root in them can undo one. A path missing when the child starts is skipped.
struct MountStep {
  enum class Kind { kWritable, kReadOnly, kHide, kHideFile };
  Kind kind = Kind::kReadOnly;
  std::string path;
  // The flags of the file system's mount a read-only remount must keep (nosuid, nodev, noexec,
  // the atime ones): filled by MountStepFor.
  unsigned long keep_flags = 0;
};
struct MountPlan {
  std::vector<MountStep> steps;
};
// A step for path with the flags its mount must keep.
MountStep MountStepFor(MountStep::Kind kind, std::string path);

// The environment variable that, set to "off" when MountNamespaces() is first called, makes it
// report the kernel as offering none.
inline constexpr std::string_view kMountNamespaceOffVariable = "KIV_MOUNTNS";
// Whether a child can get a MountPlan here (an unprivileged user namespace with a mount namespace,
// tried once); UnavailableMountReason says why not.
bool MountNamespaces();
std::string UnavailableMountReason();

struct Spec {
  // The program; a name without '/' is looked up on this process's PATH.
  std::string program;
  // The arguments after the program name (the child's argv[0] is `program`).
  std::vector<std::string> args;
  // The working directory; empty keeps this process's.
  std::string dir;
  // The whole environment as KEY=VALUE entries; nullopt inherits this process's.
  std::optional<std::vector<std::string>> env;
  Group group = Group::kOwnGroup;
  // A Landlock ruleset descriptor (landlock::Ruleset::fd) the child restricts itself to after
  // fork and before exec, with no_new_privs set; -1 for none. The caller keeps it open until the
  // start has returned. A child that cannot apply it does not run: the start fails.
  int landlock = -1;
  // A private view of the file system the child takes before the ruleset; nullptr for none. The
  // caller keeps it alive until the start has returned. A child that cannot take it does not run.
  const MountPlan* mounts = nullptr;
};

// How a process ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit status when !signaled
  int signal = 0;  // terminating signal when signaled
  // The exit status, or -1 when a signal ended the process.
  int Code() const { return signaled ? -1 : code; }
  bool Success() const { return !signaled && code == 0; }
};

// Decodes a wait status.
ExitStatus FromWaitStatus(int wstatus);

struct RunOptions {
  // Bytes fed verbatim to the child's standard input, which is then closed. Without input the
  // child reads the null device and never waits for input.
  std::optional<std::string> input;
  // Called on the calling thread with each piece of output as it is read, in the order read.
  std::function<void(Stream, std::string_view)> on_output;
  // How long output pipes may stay open after the leader has ended or been killed.
  std::chrono::milliseconds pipe_grace{2000};
};

struct RunOutcome {
  ExitStatus status;
  // The context ended while the leader ran and the kill was sent.
  bool killed = false;
  // Output pipes were still open when the grace ran out and were closed here.
  bool pipes_forced_closed = false;
};

// Starts spec and drives it to its end. Fails without running anything when the context has
// already ended or the program cannot start (missing program, missing working directory); a
// child that ran and ended badly is no failure: see RunOutcome::status.
Result<RunOutcome> Run(const Context& ctx, const Spec& spec, const RunOptions& opts = {});

// The standard streams of a child started with Start.
struct Stdio {
  // Descriptors of the caller that the child gets as its 0, 1 and 2; -1 gives it the null device.
  // The caller keeps its own and closes them once Start has returned.
  int in = -1;
  int out = -1;
  int err = -1;
  // When set, a terminal device (a pseudo-terminal's slave) that the child opens as its standard
  // input, output and error and takes as its controlling terminal; the three above are then
  // unused. Needs Group::kOwnSession: only a session leader without a terminal acquires one.
  std::string terminal;
  // A descriptor of the caller that the child gets as its 3 (a channel back to the caller, such
  // as a job keeper's report); -1 for none. Every other descriptor above 2 is closed as always.
  int extra = -1;
  // As extra, the child's 4 (only with extra set).
  int extra2 = -1;
};

// Starts spec with the given standard streams and returns the child's pid without waiting: the
// caller reaps it and kills its group when it must. The program lookup and the clean slate are
// Run's; failures read "start <program>: <cause>".
Result<pid_t> Start(const Spec& spec, const Stdio& stdio);

// write(2) to a pipe whose reader may be gone, without raising SIGPIPE in this process: EPIPE
// comes back as an error instead.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n);

// A descriptor that becomes readable when process pid exits (close-on-exec), or -1 with errno
// set (ENOSYS where the kernel has none).
int PidfdOpen(pid_t pid);

// Kills a process group (or one process when pgid is a plain pid and group is false) with sig.
// A target that no longer exists counts as done.
Status Kill(pid_t pid, int sig, bool group);

// Looks a program name up on this process's PATH as posix_spawnp would: the first executable
// regular file found. Names with a '/' are checked as they are.
std::optional<std::string> LookPath(std::string_view name);

}  // namespace kiv::process
