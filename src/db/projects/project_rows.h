// Internal to the project files: the statements that read project rows, and the readers that run
// them. A row read here is unresolved; resolution is in project_chain.cc.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/core/sql.h"
#include "db/projects/projects.h"

namespace kiv::db {

// SELECT kProjectColumns FROM projects WHERE name = ? / WHERE id = ? / ORDER BY name /
// WHERE parent_id = ? ORDER BY name.
const std::string& projectSelectByName();
const std::string& projectSelectByID();
const std::string& projectSelectAll();
const std::string& projectSelectChildren();

// One row by key; ErrNotFound when there is none.
Result<Project> readProjectRow(Executor& ex, const Context& ctx, const std::string& sql, const Arg& key);
// Every row of the statement, in its order.
Result<std::vector<Project>> readProjectRows(Executor& ex, const Context& ctx, const std::string& sql,
                                             std::span<const Arg> args);

}  // namespace kiv::db
