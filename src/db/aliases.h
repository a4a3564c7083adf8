// Model aliases: names that stand for a model, and their validation.
#pragma once

#include <string_view>

namespace kiv::db {

// Not empty and only [A-Za-z0-9._:+-]; used for alias names, capability names and a project's
// model reference.
bool ValidAlias(std::string_view name);

}  // namespace kiv::db
