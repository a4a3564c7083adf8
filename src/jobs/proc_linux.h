// Process inspection through /proc (Linux only): a process's stat line, its liveness and start
// time, its command line, and the processes of one process group. Nothing here keeps state, so
// every function may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kiv::jobs {

// The fields of /proc/<pid>/stat that the runner uses.
struct ProcStat {
  int pid = 0;
  std::string comm;  // the command name, parentheses and blanks inside it kept
  char state = 0;    // R, S, D, T, Z, X, ...
  int ppid = 0;
  int pgrp = 0;       // process group id
  int64_t rss = 0;    // resident set size in pages
  uint64_t start = 0;  // start time in clock ticks after boot
};

// One process of a job's group, as PS and Vitals report it.
struct Proc {
  int pid = 0;
  int ppid = 0;
  std::string argv;   // the command line joined by blanks, or "[comm]" when it has none
  std::string state;  // the one state letter
  int64_t rss_bytes = 0;
  int64_t elapsed_ms = 0;  // since the process started; 0 when the uptime is unreadable

  json::Value ToJSON() const;
  bool operator==(const Proc&) const = default;
};

// Reads and parses /proc/<pid>/stat. A failed read (usually: no such process) is returned as
// the file system reports it, not wrapped.
Result<ProcStat> ReadProcStat(int pid);
// Parses the text of a stat line of pid. The command name runs to the last ")" so that names
// holding ") " stay whole.
Result<ProcStat> ParseProcStat(int pid, std::string_view text);

// The process's start time, 0 when its stat line cannot be read.
uint64_t ProcStart(int pid);

struct ProcLiveness {
  uint64_t start = 0;
  bool alive = false;  // readable and neither a zombie (Z) nor dead (X)
};
ProcLiveness ProcLive(int pid);

// The system's uptime in seconds; nullopt when /proc/uptime cannot be read.
std::optional<double> UptimeSeconds();

// Every process whose process group is pgid, zombies included, lowest pid first. Fails only
// when /proc cannot be listed; processes that vanish meanwhile are left out. A group the kernel
// has no process of is answered without listing /proc.
Result<std::vector<Proc>> GroupProcs(int pgid);

// The kernel has no process, not even a zombie, in the group pgid (above 0): one probe, no
// listing. A group whose members are another user's is not empty.
bool GroupEmpty(int pgid);

// How many times this process has listed /proc (a look at every process of the machine): for
// tests and measurements of what a look costs.
uint64_t ProcListings();

// Calls each(pid, stat) for every process whose stat line reads, in one pass over /proc. Fails
// only when /proc cannot be listed.
kiv::Status EachProcess(const std::function<void(int pid, const ProcStat& st)>& each);

// How many processes of the group pgid are alive (neither zombie nor dead). Lighter than
// GroupProcs: only their stat lines are read, and none when the group is empty (GroupEmpty).
Result<int> LiveGroupMembers(int pgid);

// The command line of pid, its arguments joined by one blank; "[" comm "]" when it has none (a
// kernel thread, a zombie) or cannot be read. At most 64 KiB of the command line is read.
std::string ProcCmdline(int pid, std::string_view comm);

}  // namespace kiv::jobs
