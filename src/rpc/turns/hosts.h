// The live tool-host registrations: one per name, for as long as its connection lives, with
// what the host reported about itself and its job list.
//
// The server's connection hooks need what a closing connection held, and the job traffic which
// host a job message came from; the "toolhost." methods (ToolHostFamily) and the host look-ups
// (Workspaces::hostConn and friends) use the rest.
//
// Every method may be called from any thread. Lock order: register_mu_ (held by a registration
// across its store work), then host_mu_, then a wake's own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "rpc/transport/conn.h"
#include "rpc/transport/dispatch.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

// What a registration reports; also the answer of "toolhost.register" and the rows of
// "toolhost.list".
struct ToolHostInfo {
  std::string name;
  std::string hostname;
  std::string username;
  int64_t pid = 0;
  int64_t since = 0;  // Unix milliseconds, set by the server
  std::string git_identity;
  std::string version;
  std::string confinement;  // how the host confines its commands, as it reported it
  json::Value jobs = json::Value::array();  // job status records as the host sent them

  json::Value ToJSON() const;
};

struct HostEntry {
  ConnPtr conn;
  Context conn_ctx = Context::Background();
  ToolHostInfo info;  // its jobs stay empty: the list lives in `jobs`
  json::Value jobs = json::Value::array();
};

// A one-shot signal: fired once, waited on by any number.
class OneShot {
 public:
  void Fire();
  bool Fired() const;
  // True once fired; false when ctx ended first.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

class HostRegistry {
 public:
  // Inserts or replaces the entry under info.name; fires the registration wake.
  void Register(const ConnPtr& conn, const Context& conn_ctx, ToolHostInfo info, json::Value jobs);
  // Removes every registration held by the connection; returns their names.
  std::vector<std::string> RemoveConn(const ServerConn* conn);
  // The name of a registration the connection holds (the first found), or empty.
  std::string NameForConn(const ServerConn* conn) const;
  std::optional<HostEntry> Lookup(const std::string& name) const;
  bool Has(const std::string& name) const;
  // Every entry's info with a copy of its job list, by name.
  std::vector<ToolHostInfo> List() const;
  // Replaces the job list of a live host; false when it is not registered.
  bool SetJobs(const std::string& name, json::Value jobs);
  // Sets "orphan" on every status of the host's job list whose id is among ids.
  void MarkOrphans(const std::string& name, const std::vector<int64_t>& ids);
  // The connection of a live registration and its context, without copying its job list.
  std::optional<std::pair<ConnPtr, Context>> ConnOf(const std::string& name) const;
  // The current registration wake (made on first use); it fires at the next registration.
  std::shared_ptr<OneShot> RegistrationWake();
  // Waits until name is registered or ctx ends.
  bool WaitRegistered(const Context& ctx, const std::string& name);

  // Held across a registration's store work so two registrations of one name never interleave.
  std::mutex& register_mu() { return register_mu_; }

 private:
  std::mutex register_mu_;
  mutable std::mutex host_mu_;
  std::map<std::string, HostEntry> hosts_;  // guarded by host_mu_
  std::shared_ptr<OneShot> wake_;           // guarded by host_mu_
};

// The words of a registration refused because another host holds the name.
inline constexpr std::string_view kTakenText = "already taken by a different host";
// True when a registration refusal means another host holds the name.
bool IsHostNameTaken(const Error& err);

// Compares a registration with the pins a caller requires (an empty pin requires nothing).
Status CheckHostPins(const std::string& name, const std::string& hostname, const std::string& user,
                     const ToolHostInfo& info);

// The names (s<digits>) of ended sessions' trees beside the workspace, from the ended workspace
// paths recorded for its base, in first-seen order.
std::vector<std::string> DeadTreeNames(const std::string& base, const std::vector<std::string>& ended_paths);
// The repository path a workspace belongs to: the path up to its first "/.kiv/".
std::string WorkspaceTreeBase(const std::string& path);

}  // namespace kiv::rpc
