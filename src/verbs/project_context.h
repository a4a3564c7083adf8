// The upload of a project's context files from this machine's checkout into the server's cache,
// as `session new` runs it.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

struct ContextUpload {
  std::string text;   // what happened, or empty when the project lists no context files
  int64_t count = 0;  // files read here and sent; 0 when nothing was sent
};

// Reads the files the resolved project lists from its base (or, without one, from the working
// directory) and replaces the server's cache with them. A name that leaves the directory, by its
// cleaned join or its real path, is refused: like a file that cannot be read, it goes up as a
// missing-file text, and the outcome names it. When nothing can be read, nothing is sent and the
// cache keeps what it had.
Result<ContextUpload> uploadProjectContext(const Context& ctx, Caller& c, const std::string& name);

// The upload's outcome as a note for a report: empty, or beginning with "; ".
std::string sessionContextSyncNote(const Context& ctx, Caller& c, const std::string& project);

}  // namespace kiv::verbs
