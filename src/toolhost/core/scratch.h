// Session scratch directories and the environment given to commands.
//
// Every session gets a private scratch directory on each tool host it uses (under
// $XDG_RUNTIME_DIR/kiv-agent/tmp, else $HOME/.kiv-agent/tmp, else $TMPDIR/kiv-agent-<uid>, one
// "s<id>" directory per session, mode 0700), and its commands see it as TMPDIR, TMP and TEMP
// beside KIV_SESSION_ID. Those entries beat the project's environment entries, which beat the
// host's own. Functions only; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace kiv::toolhost {

// The four entries a session's commands get: TMPDIR, TMP, TEMP (the session's scratch
// directory, made on the way) and KIV_SESSION_ID. Session 0 has none.
kiv::Result<std::vector<std::string>> SessionScratchEnv(int64_t session_id);

// env without the entries whose key one of entries sets, followed by entries; inputs unchanged.
std::vector<std::string> SetEnvEntries(const std::vector<std::string>& env,
                                       const std::vector<std::string>& entries);

}  // namespace kiv::toolhost
