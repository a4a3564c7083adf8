// The catalogue verbs (the model catalogue compiled into the server) and the tool-host verbs
// (live registrations and the stored host records that pin a name to a machine and user).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

// A live registration as `toolhost.list` answers it.
struct LiveHost {
  std::string name, hostname, username;
  int64_t pid = 0;
  int64_t since = 0;         // registration time, Unix ms
  std::string git_identity;  // "name <email>"; empty when the host reported none
  std::string version;       // empty when the host reported none
  std::string confinement;   // how it confines its commands; empty when it reported nothing
};
// A stored host record; an empty hostname or user pins nothing for that part.
struct HostPin {
  std::string name, hostname, user;
};
struct HostListing {
  std::map<std::string, LiveHost> live;
  std::map<std::string, HostPin> records;
};
// Both lists of one `toolhost.list`, keyed by name (a later entry replaces an earlier one).
Result<HostListing> hostList(const Context& ctx, Caller& c);

// user@hostname, each part "any" when empty.
std::string hostPinText(const HostPin& p);

Result<std::string> ToolHostList(const Context& ctx, Caller& c, bool verbose);
Result<std::string> ToolHostSet(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ToolHostForget(const Context& ctx, Caller& c, const Args& args);
Result<std::string> CatalogList(const Context& ctx, Caller& c, const Args& args);
Result<std::string> CatalogShow(const Context& ctx, Caller& c, const Args& args);

// A text followed by blanks up to width characters (never cut).
std::string padRight(std::string_view s, size_t width);

}  // namespace kiv::verbs
