// The configuration document verbs that need no import machinery: the tree listing, one node,
// the export, and the lint of a checkout's file (which asks no server).
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::db {
struct Project;
}

namespace kiv::verbs {

Result<std::string> ConfigTree(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ConfigShow(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ConfigExport(const Context& ctx, Caller& c, const Args& args);
// Runs in this process against the working directory; the caller is not used.
Result<std::string> ConfigLint(const Context& ctx, Caller& c, const Args& args);

// A registered tool host as `toolhost.list` answers it.
struct RegisteredHost {
  std::string name, hostname, username;
  int64_t pid = 0;
};
// The registered tool hosts by name (one `toolhost.list`).
Result<std::map<std::string, RegisteredHost>> registeredHosts(const Context& ctx, Caller& c);
// The project page: one line per shown field with its provenance; the host line says whether
// the pinned host is registered when hosts are given.
std::string formatProject(const db::Project& p, const std::optional<std::map<std::string, RegisteredHost>>& hosts,
                          bool verbose);

}  // namespace kiv::verbs
