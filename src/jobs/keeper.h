// The keeper of one job: a small process that starts the job as its own child, waits for it and
// writes how it ended into the job's directory.
//
// A process's exit status goes to its parent alone. A runner that adopts the jobs of a tool host
// that died is not their parent, so without a keeper it can only see that a job is gone. With one,
// the keeper (a process of its own session, outside the job's group, so that killing the job or
// the tool host's terminal leaves it be) stays the job's parent whichever runner watches, and the
// file it leaves tells any runner the real end.
//
// The runner starts the keeper (RunnerOptions::keeper) with the job's environment, working
// directory and standard streams, and descriptor 3 open for the report:
//
//   <keeper program...> <job dir> <terminal or ""> <runner's PATH> <program> [args...]
//
// The keeper starts the program (looked up on the runner's PATH, as the runner itself would, with
// the environment the keeper was given; in a group of its own, or, with a terminal, in a session
// of its own on that terminal) and writes one line on descriptor 3: the job's pid, or "error: " and why
// it could not start. Then it lets go of every stream and waits; when the job ends it writes the
// wait status to <job dir>/exit (through a temporary and a rename) and exits. The file is written
// once, as the job ends: its modification time is when the job ended, which a runner that adopts
// the job long after reports as the job's end.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv::jobs {

// The name of the file a keeper leaves in the job's directory.
inline constexpr char kExitFile[] = "exit";

// The keeper's whole life, given the arguments after its own program words. Returns the process's
// exit code: 0 once the status is written, 1 when the job could not start or the status could not
// be written, 2 on a wrong call.
int KeepJob(const std::vector<std::string>& args);

// The wait status a keeper left in dir, or nullopt when there is none (no keeper, the job still
// runs, or the keeper died first) or it does not read as one.
std::optional<int> ReadExitStatus(const std::string& dir);

// How a kept job ended, looked for once the job is gone. The keeper's liveness is read before its
// file: a keeper that writes its status and exits between the two looks would otherwise read as
// one that died without a word, and the job as lost.
struct KeptEnd {
  std::optional<int> status;  // the wait status the keeper left
  int64_t ended_at = 0;       // with it: when the keeper wrote it, Unix ms (0: unreadable)
  bool keeper_alive = false;  // when there is none: it may still write one
};
KeptEnd LookForKeptEnd(const std::string& dir, const std::function<bool()>& keeper_alive);

}  // namespace kiv::jobs
