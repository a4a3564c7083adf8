// The guard before a detection write of a project's base: live work of the subtree that the
// write would move keeps the base where it is.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;

// The guard before a detection write of a project's base: refuses to move the base under live
// sessions of the subtree that would follow it, unless force is set. Other fields pass.
Status RefuseDetectBaseRepoint(DB& db, const Context& ctx, std::string_view name, std::string_view field,
                               std::string_view value, bool force);

}  // namespace kiv::db
