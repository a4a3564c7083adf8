// A project's context files as origin's default branch holds them: the host side of
// `project.context.fetch`. The checkout's remote-tracking refs are fetched; its working tree,
// index and local branches are left alone, so every session sees the pushed state rather than
// one checkout's edits. Functions only; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kiv::toolhost {

// One context file as read: the name as requested, its bytes as text, and its git object id when
// it came from git.
struct ProjectContextReadEntry {
  std::string file;
  std::string content;
  std::string blob;  // left out when empty

  static kiv::Result<ProjectContextReadEntry> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ContextFetch {
  std::string rev;     // the tip commit read; empty when it cannot be resolved
  std::string branch;  // the branch read
  std::vector<ProjectContextReadEntry> files;
};

// Fetches origin in dir and reads the named files (relative to the repository's root) at the tip
// of branch, or of origin's default branch when branch is empty. Files missing on the branch are
// left out. A branch that is not a valid branch name is refused before git sees it.
kiv::Result<ContextFetch> FetchContextFiles(const Context& ctx, const std::string& dir,
                                            const std::vector<std::string>& files,
                                            const std::string& branch);

}  // namespace kiv::toolhost
