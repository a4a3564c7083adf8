// The keeper of one job: a small process that starts the job as its own child, reads the job's
// output into its spool files for the job's whole life, waits for it and writes how it ended into
// the job's directory.
//
// A process's exit status goes to its parent alone, and a pipe or a terminal lives only as long as
// whoever reads it. A runner that adopts the jobs of a tool host that died is neither the jobs'
// parent nor the reader of their streams. So the keeper (a process of its own session, outside the
// job's group, so that killing the job or the tool host's terminal leaves it be) is both, whichever
// runner watches: a tool host's death breaks no pipe and hangs up no terminal, the output written
// while no host runs lands in the spool as any other, and the file the keeper leaves tells any
// runner the real end. The runner only reads the spool files (it follows them as they grow).
//
// The runner creates the job's spool files (header written) and starts the keeper with the job's
// environment and working directory, descriptor 3 open for the report, and as its standard input
// the job's input (pipe mode: the read end of the input pipe, or the null device) or the master
// of the job's pseudo-terminal (pty mode):
//
//   <keeper program...> <job dir> <terminal or ""> <runner's PATH> <drain ms> <spool bound>
//       <ruleset descriptor or ""> <private view or ""> <program> [args...]
//
// With a ruleset descriptor (kKeeperRulesetFd), the keeper holds a Landlock ruleset there and
// starts the job restricted to it; with a private view (EncodeMountPlan), the job takes that view
// of the file system before its ruleset. The keeper itself stays unrestricted and in the host's
// view, so that it can still write the job's spool files and its end wherever the job may not.
//
// The keeper is a child subreaper: a descendant of the job that leaves its process group (setsid,
// a double fork) comes back to it as its child when its parent ends, instead of escaping to init.
// Such descendants are the job's too: once the job's group is gone, the keeper ends them (SIGTERM,
// SIGKILL after <drain ms>, their own groups with them) and names them in the exit record, so a
// deadline or a kill leaves nothing running that nobody was told of.
//
// The keeper makes one pipe per spool file it finds (stdout, stderr) for the job's output, or
// reads the master for the spool file pty; with a notify FIFO it holds the FIFO open, so that the
// job's writes to it never wait for a reader, and reads it into the spool file notify.spool when
// the runner made one: the lines the job writes there wait for a runner to read them, whether or
// not one runs, however long after the job's end. It starts the program (looked up on the runner's
// PATH, as the runner itself would, with the environment the keeper was given; in a group of its
// own, or, with a terminal, in a session of its own on that terminal) and writes one line on
// descriptor 3: the job's pid, or "error: " and why it could not start. Its own standard streams
// then go to the null device. It appends what the job writes as frames (at most 4096 bytes each,
// as the runner's own pump does), each spool file held to <spool bound> bytes on disk (0: none;
// the notify spool to kNotifySpoolBound at most),
// until the job has ended and its streams are closed, or for at most <drain ms> after the end when
// processes outside its group hold them open. The job ends with its leader, or, when members of
// its process group outlive the leader, with the last of them (they are still the job: its
// deadline and a kill reach them, and what they print is spooled). Then the keeper writes the
// leader's wait status to <job dir>/exit (through a temporary and a rename, into room held since
// the start) and exits. The file is written once, as the job's end is complete, and its
// modification time is set to when the job ended (before the drain), which a runner that adopts
// the job long after reports as the job's end.
//
// A spool write that fails (a full disk, a file-size limit) leaves the file whole to its last
// frame, and the keeper leaves <job dir>/<stream>.lost saying from which file offset the stream's
// output was lost and why; the stream takes no more output.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "jobs/spool.h"

namespace kiv::jobs {

// The descriptor on which a keeper gets the Landlock ruleset of its job, when it has one.
inline constexpr int kKeeperRulesetFd = 4;

// The name of the file a keeper leaves in the job's directory.
inline constexpr char kExitFile[] = "exit";
// The spool file of a kept job's notify FIFO, and the bytes it keeps on disk: notify lines are
// few and short, and at most one is told per spacing.
inline constexpr char kNotifySpool[] = "notify.spool";
inline constexpr int64_t kNotifySpoolBound = 4 << 20;

// The record of a stream's failed write, <dir>/<stream>.lost (its offset on the first line, the
// cause on the second), written whole or not at all, into the room the keeper held for it when
// there is some; and its reading (nullopt without one).
kiv::Status WriteLostRecord(const std::string& dir, const std::string& stream, const Lost& lost);
std::optional<Lost> ReadLostRecord(const std::string& dir, const std::string& stream);

// A private view as one keeper argument, and its reading: nullopt when text is not one (a step of
// an unknown kind, a path that is not absolute or longer than a path can be, more steps than
// kMaxKeptMountSteps, bytes left over).
std::string EncodeMountPlan(const process::MountPlan& plan);
std::optional<process::MountPlan> DecodeMountPlan(std::string_view text);
inline constexpr size_t kMaxKeptMountSteps = 1 << 16;

// The keeper's whole life, given the arguments after its own program words. Returns the process's
// exit code: 0 once the status is written, 1 when the job could not start or the status could not
// be written, 2 on a wrong call.
int KeepJob(const std::vector<std::string>& args);

// How a kept job ended, as its keeper records it in <dir>/exit: the leader's wait status on the
// first line and, when members of the job's group outlived the leader (the job lasted until the
// last of them ended), "left <members> <leader's end, Unix ms>" on the second. The file's time is
// the job's end.
struct ExitRecord {
  int status = 0;
  int left = 0;                 // members of the group alive at the leader's end
  int64_t leader_ended_at = 0;  // with them: when the leader ended
  // Descendants that had left the job's group (a session or group of their own) and came back to
  // the keeper when their parent ended: the keeper ended them with the job ("escaped <pid>...",
  // at most kMaxEscapedListed of them).
  std::vector<int> escaped;
};
inline constexpr size_t kMaxEscapedListed = 32;
std::optional<ExitRecord> ReadExitRecord(const std::string& dir);

// The wait status a keeper left in dir, or nullopt when there is none (no keeper, the job still
// runs, or the keeper died first) or it does not read as one.
std::optional<int> ReadExitStatus(const std::string& dir);

// How a kept job ended, looked for once the job is gone. The keeper's liveness is read before its
// file: a keeper that writes its status and exits between the two looks would otherwise read as
// one that died without a word, and the job as lost.
struct KeptEnd {
  std::optional<int> status;  // the wait status the keeper left
  int left = 0;               // with it: as in ExitRecord
  int64_t leader_ended_at = 0;
  std::vector<int> escaped;   // with it: as in ExitRecord
  int64_t ended_at = 0;       // with it: when the keeper wrote it, Unix ms (0: unreadable)
  bool keeper_alive = false;  // when there is none: it may still write one
};
KeptEnd LookForKeptEnd(const std::string& dir, const std::function<bool()>& keeper_alive);

}  // namespace kiv::jobs
