// Pseudo-terminals for pty-mode jobs (Linux only).
#pragma once

#include <string>

#include "base/error.h"
#include "jobs/osfile.h"

namespace kiv::jobs {

// Both ends of one pseudo-terminal, opened read-write and close-on-exec; neither becomes the
// caller's controlling terminal. The child of a pty job gets the slave as its standard streams;
// the runner keeps the master.
struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
  std::string slave_path;  // /dev/pts/N: a new session's leader opens it to take it as its terminal
};

// Opens a new pseudo-terminal through /dev/ptmx. Window size and terminal modes stay as the
// kernel sets them.
Result<PtyPair> OpenPTY();

}  // namespace kiv::jobs
