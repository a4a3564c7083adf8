// What a tool host keeps: the state its calls share in memory (HostState), and the directories in
// which it keeps private state on disk (the scratch root, the job spool).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kiv::toolhost {

class LooseRefReader;
class PackedRemotesCache;
class RefLedger;

// What one tool host's calls share across calls, and the switches tests and benchmarks set. An
// executor owns one (its copies share it), and the request handlers of the same host are given
// the same one (WorkspaceHandlers), so a later request reads what a call recorded; a test that
// makes its own executor starts from a fresh one.
//
// Thread-safety: safe from any thread, but the switches are set before the calls that read them
// start, never during one. Lock order: its parts (the stores' list, the loose-ref reader, the
// ledger, the packed-refs cache) each lock alone, and no part's lock is held while another part's
// is taken (the loose-ref reader's own order is in looserefs.h).
class HostState {
 public:
  HostState();
  ~HostState();
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  // The watches and values of the readings of loose refs (looserefs.h).
  LooseRefReader& loose_refs() const { return *loose_refs_; }
  // Each session's own effect on the refs its level keeps (refguard.h).
  RefLedger& ref_ledger() const { return *ref_ledger_; }
  // The readings of packed-refs' remote-tracking refs (packedremotes.h).
  PackedRemotesCache& packed_remotes() const { return *packed_remotes_; }

  // Names a store database (the -db a process opens) that the calls of this state keep out of,
  // besides $HOME/.kiv-agent/agent.db, which every state keeps them out of: the file tools, grep
  // and glob refuse it, commands cannot reach it, and its write-ahead log, shared-memory index and
  // journal go with it. A relative path is taken from the process's directory.
  void ProtectStore(std::string_view db_path);
  // The store databases calls keep out of, absolute and cleaned: $HOME/.kiv-agent/agent.db and
  // those named here.
  std::vector<std::string> StoreDatabases() const;

  // ---- switches ----

  // Whether calls judge the other checkouts' trees and the other names of multiply-linked files;
  // false only to measure what that costs (the benchmark's switch).
  bool judge_served_checkouts = true;
  // Whether commands take their private view of the file system (CommandMounts) where the kernel
  // offers one; false only to measure what it costs (the benchmark's switch).
  bool take_command_views = true;

  // The most directory entries the search for another name of a multiply-linked file walks, over
  // the other sessions' trees and scratch directories, before it gives up and refuses the file.
  int64_t link_search_entries = 100000;
  // Match-line bytes grep's threads may hold for files its answer has not reached yet; past it a
  // file keeps only its count and is searched again if the answer needs its lines.
  int64_t grep_held_line_bytes = 64 << 20;
  // How long a git run of the host's own may take: one that copies or checks out a tree or reads a
  // whole history, and any other (hostGitDeadline).
  std::chrono::milliseconds host_git_long_deadline{std::chrono::minutes(30)};
  std::chrono::milliseconds host_git_short_deadline{std::chrono::minutes(2)};

 private:
  const std::unique_ptr<LooseRefReader> loose_refs_;
  const std::unique_ptr<RefLedger> ref_ledger_;
  const std::unique_ptr<PackedRemotesCache> packed_remotes_;
  mutable std::mutex stores_mu_;
  std::vector<std::string> stores_;  // guarded by stores_mu_; absolute, cleaned
};

// The state of this process: the one every executor and request handler of its roles shares (the
// tool host's, a client's own tool runs), which names the store the process opens
// (HostState::ProtectStore), and the one read by a part called outside any executor, under a
// context that carries no state (hostStateOf): a job's confinement, the health survey's git, the
// local runner's file reads, a test of one part.
std::shared_ptr<HostState> ProcessHostState();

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
