/*
 * Each question here is answered by one or more requests through the Caller, and nothing is kept
 * between calls. HostPinState folds failures into the fields of its result and ProjectBuiltin into
 * nullopt, while the two config-sync functions pass the error on. ConfigSyncWarning is built on
 * ConfigSyncStatus and reduces its answer to one line or an empty string.
 */
#include "verbs/projectstate.h"

#include <nlohmann/json.hpp>

#include "verbs/config.h"

namespace kiv::verbs {

PinState HostPinState(const Context& ctx, Caller& c, const std::string& project) {
  nlohmann::ordered_json p;
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  params["name"] = project;
  if (auto st = c.Call(ctx, "project.get", params, &p); !st) return {};
  std::string host;
  // A host that is missing or not a string leaves the name empty, and so counts as run by the
  // caller.
  if (auto it = p.find("host"); p.is_object() && it != p.end() && it->is_string()) host = it->get<std::string>();
  if (host.empty() || host == "caller") return PinState{"", true, true};
  auto hosts = registeredHosts(ctx, c);
  if (!hosts) return PinState{host, false, false};
  return PinState{host, hosts->contains(host), true};
}

std::optional<bool> ProjectBuiltin(const Context& ctx, Caller& c, const std::string& project) {
  nlohmann::ordered_json p;
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  params["name"] = project;
  if (auto st = c.Call(ctx, "project.get", params, &p); !st || !p.is_object()) return std::nullopt;
  auto it = p.find("builtin");
  // An answer without a boolean "builtin" gives false; nullopt is kept for a failed call or a
  // non-object answer.
  return it != p.end() && it->is_boolean() && it->get<bool>();
}

Result<rpc::ConfigSyncStatusResult> ConfigSyncStatus(const Context& ctx, Caller& c, const std::string& project,
                                                     bool refresh) {
  nlohmann::ordered_json out;
  if (auto st = c.Call(ctx, "config.sync.status", rpc::ConfigSyncStatusParams{project, refresh}.ToJSON(), &out); !st) {
    return Fail(st.error());
  }
  return rpc::ConfigSyncStatusResult::FromJSON(out);
}

Result<std::string> ConfigSyncWarning(const Context& ctx, Caller& c, const std::string& project) {
  auto status = ConfigSyncStatus(ctx, c, project, false);
  if (!status) return Fail(status.error());
  return status->out_of_sync ? std::string("Warning: `/config check`") : std::string();
}

}  // namespace kiv::verbs
