// The `navbench` verb as this program runs it: the per-user store resolves the server, the
// connection answers the host-side requests, and the tools of caller-run projects run here.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace kiv::cmd {

// Returns the verb's exit status (2 usage, 1 failure, 0 done).
int RunNavbenchVerb(const Context& ctx, const std::string& server, const std::string& db_path,
                    const std::vector<std::string>& words);

}  // namespace kiv::cmd
