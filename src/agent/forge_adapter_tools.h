// The bodies of the forge-adapter tools a setup session is offered: listing, storing and
// deleting the stored back ends for forge hosts the built-in Gitea/Forgejo, GitHub and GitLab
// back ends do not cover. Each runs on the calling turn's thread and keeps nothing between calls;
// the store's refusals come back as the tool's error.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kiv::agent {

class Service;

// One line "name (host h, enabled|disabled)" per adapter in name order, or
// "no stored forge adapters". The arguments are ignored.
Result<std::string> forgeListAdapters(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
// {name, host, spec, enabled (default true)} stored; answers "stored".
Result<std::string> forgeStoreAdapter(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
// {name}: the adapter of that name deleted; answers "deleted", also when there was none.
Result<std::string> forgeDeleteAdapter(Service& s, const Context& ctx, int64_t session_id, const std::string& args);

}  // namespace kiv::agent
