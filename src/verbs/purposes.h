// The purpose verbs: list, show, add, edit and delete the purposes sessions are created with.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

Result<std::string> PurposeList(const Context& ctx, Caller& c, bool verbose);
Result<std::string> PurposeShow(const Context& ctx, Caller& c, const std::string& name);
// The row's one-word check in front of PurposeShow.
Result<std::string> PurposeShowArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> PurposeAdd(const Context& ctx, Caller& c, const Args& args);
Result<std::string> PurposeSet(const Context& ctx, Caller& c, const Args& args);
Result<std::string> PurposeDelete(const Context& ctx, Caller& c, const Args& args);

// Whether standard input can be examined and is not a character device: a pipe or a redirected
// file. A terminal (or the null device) is never read for a value.
bool stdinIsPipe();

}  // namespace kiv::verbs
