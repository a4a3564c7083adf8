// The configuration document verbs: the tree listing, one node, the export, the import, and the
// lint of a checkout's file (which asks no server).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::db {
struct Project;
struct ConfigSyncRecord;
}

namespace kiv::verbs {

Result<std::string> ConfigTree(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ConfigShow(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ConfigExport(const Context& ctx, Caller& c, const Args& args);
// Plans (or with --apply writes) the import of a file through config.import; a refused plan
// fails with its report.
Result<std::string> ConfigImport(const Context& ctx, Caller& c, const Args& args);
// Checks a repository's file against the server through config.check; fails with the report when
// the file and the install disagree ("drift" or "file-only").
Result<std::string> ConfigCheck(const Context& ctx, Caller& c, const Args& args);
// Plans (or with --apply writes) the sync of a file through config.sync; a refused sync fails
// with its refusals.
Result<std::string> ConfigSync(const Context& ctx, Caller& c, const Args& args);
// A verb's own flag at args[i]: true when taken (i moved past any value it takes), false when the
// word is not one of its flags, nullopt when it is but its value is missing.
using ConfigFlag = std::function<std::optional<bool>(const Args& args, size_t& i)>;
// The file argument and the --set values of a verb that reads a configuration file, with the
// verb's own flags taken by `flag`; anything else refused with `usage`.
Result<std::pair<std::string, std::vector<std::string>>> configFileAndSet(const Args& args, std::string_view usage,
                                                                          const ConfigFlag& flag = nullptr);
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

// The label the project page prints for a field (the field's own name when not listed), and the
// description a verbose page prints after its value.
const std::map<std::string, std::string, std::less<>>& projectFieldLabel();
const std::map<std::string, std::string, std::less<>>& projectFieldDesc();
// The one-line form of a root's configuration sync record: when and from what it last synced,
// the notice-only flag and the fields out of sync.
std::string formatConfigSync(const db::ConfigSyncRecord& rec);
// The note a file with the legacy root name carries, with its line break; "" for any other name.
std::string noteFor(std::string_view file);

}  // namespace kiv::verbs
