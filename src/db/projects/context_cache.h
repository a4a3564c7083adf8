// The project context cache: the server's copy of the files a project's `context_files` lists,
// kept per project because the files live in checkouts on tool hosts while the server assembles
// the prompt.
//
// The cache belongs to the project that sets the list itself: a child that inherits the list
// reads and refreshes its ancestor's cache, so changing a child's list never touches the parent's
// rows. A replace is one transaction: a reader sees the old set or the new one, never a mix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;
struct Project;

struct ProjectContextEntry {
  std::string File;  // the path as listed in context_files
  std::string Content;
  int64_t UpdatedAt = 0;  // Unix ms when the row was stored

  nlohmann::ordered_json ToJSON() const;
  bool operator==(const ProjectContextEntry&) const = default;
};

// Replaces the project's whole cache. Every row gets the same time (the entries' own UpdatedAt
// is not used); entries with an empty File are skipped. Any failure keeps the previous cache.
Status ReplaceProjectContext(DB& db, const Context& ctx, int64_t project_id,
                             const std::vector<ProjectContextEntry>& entries);
// The project whose cache the resolved project p uses: the project that sets context_files, or
// p itself when p sets it or no project of its chain does.
Result<Project> ContextProject(DB& db, const Context& ctx, const Project& p);
// The project's cached files by file name (byte order); empty when it has none.
Result<std::vector<ProjectContextEntry>> ProjectContext(DB& db, const Context& ctx, int64_t project_id);

}  // namespace kiv::db
