// What a tool host keeps: the state its calls share in memory (HostState), and the directories in
// which it keeps private state on disk (the scratch root, the job spool).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kiv::toolhost {

// What one tool host's calls share across calls, and the switches tests and benchmarks set. An
// executor owns one (its copies share it), and the request handlers of the same host are given
// the same one (WorkspaceHandlers), so a later request reads what a call recorded; a test that
// makes its own executor starts from a fresh one.
//
// Thread-safety: the switches are set before the calls that read them start, never during one.
class HostState {
 public:
  HostState() = default;
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  // ---- switches ----

  // The most directory entries the search for another name of a multiply-linked file walks, over
  // the other sessions' trees and scratch directories, before it gives up and refuses the file.
  int64_t link_search_entries = 100000;
  // Match-line bytes grep's threads may hold for files its answer has not reached yet; past it a
  // file keeps only its count and is searched again if the answer needs its lines.
  int64_t grep_held_line_bytes = 64 << 20;
};

// ctx with state, which the calls and requests run under it read (hostStateOf).
Context WithHostState(const Context& ctx, std::shared_ptr<HostState> state);

// Creates dir and its missing parents with mode (existing ones are left as they are).
Status mkdirAll(const std::string& dir, mode_t mode);

// Makes sure dir exists (created with its missing parents, mode 0700, by make), is a real
// directory (a symbolic link is refused: the fallback location can be in a shared temporary
// directory), belongs to this process's real user and has mode 0700 (tightened when looser). It
// never loosens a mode, changes an owner or removes anything.
Status EnsureHostStateDir(const std::string& dir,
                          Status (*make)(const std::string& dir, mode_t mode) = mkdirAll);

}  // namespace kiv::toolhost
