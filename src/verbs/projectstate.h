// What a client shows beside a session about its project: whether the project's pinned tool host
// is up, and whether the project's repository configuration file has drifted from the install.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "rpc/admin/config_sync.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

// The pin state of a project's tool host.
struct PinState {
  std::string host;         // the pinned host name; empty for none or "caller"
  bool registered = false;  // a host of that name is connected
  bool known = false;       // the look-ups succeeded
};

// Asks project.get for the project: on failure nothing is known; a project run by the caller
// (host empty or "caller") is registered and known; otherwise the host is looked up in
// toolhost.list: on failure it is named but not known.
PinState HostPinState(const Context& ctx, Caller& c, const std::string& project);

// Whether project.get answers the project as built-in; nullopt when it cannot be read.
std::optional<bool> ProjectBuiltin(const Context& ctx, Caller& c, const std::string& project);

// config.sync.status for the project's root: its sync record, whether it drifted, and with refresh
// the check of the file origin's default branch carries now.
Result<rpc::ConfigSyncStatusResult> ConfigSyncStatus(const Context& ctx, Caller& c, const std::string& project,
                                                     bool refresh);

// "Warning: `/config check`" when config.sync.status reports the project's configuration file out
// of sync, empty when in sync; the call's error on failure.
Result<std::string> ConfigSyncWarning(const Context& ctx, Caller& c, const std::string& project);

}  // namespace kiv::verbs
