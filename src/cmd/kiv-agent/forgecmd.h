// The forge verb: one call of the forge tool from the shell, outside any session and without a
// server, as this unix user with this user's forge credentials.
#pragma once

#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kiv::cmd {

// `forge [-C <dir>] <verb> [key=value ...]`: prints the tool's answer and returns its exit code;
// 2 for bad flags, -h or a bad call bag, 1 when the call cannot be made.
int RunForge(const Context& ctx, const std::vector<std::string>& words, std::ostream& out,
             std::ostream& err);

// The 16-line usage text.
const std::string& ForgeUsageText();

// The call's argument object from `<verb> [key=value ...]`, its keys sorted; a key outside the
// declared set is refused unless the set is empty.
Result<std::string> ForgeCallBag(const std::vector<std::string>& words,
                                 const std::set<std::string>& declared);

}  // namespace kiv::cmd
