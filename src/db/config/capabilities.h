// Model capabilities: short names a person attaches to a model (such as vision) so that tools and
// prompt fragments can be selected for sessions that run on it.
//
// They are the JSON list in `models.capabilities`, in the order they were added; the writers here
// hold each name at most once. Add and remove read and write in one immediate transaction.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/core/sql.h"

namespace kiv::db {

class DB;

// The list of one model, or the bare ErrNotFound.
Result<std::vector<std::string>> modelCapabilities(DB& db, const Context& ctx, int64_t provider_id,
                                                   const std::string& name);
Result<std::vector<std::string>> modelCapabilitiesOn(Executor& ex, const Context& ctx,
                                                     int64_t provider_id, const std::string& name);
Result<std::vector<std::string>> ModelCapabilitiesByID(DB& db, const Context& ctx, int64_t id);
// provider/model to the list, for every model whose list is not empty.
Result<std::map<std::string, std::vector<std::string>>> AllModelCapabilities(DB& db,
                                                                            const Context& ctx);

// Appends a capability (no write when it is already there) and returns the list.
Result<std::vector<std::string>> SetModelCapability(DB& db, const Context& ctx, int64_t provider_id,
                                                    const std::string& name, const std::string& cap);
// Drops a capability and returns the remaining list.
Result<std::vector<std::string>> RemoveModelCapability(DB& db, const Context& ctx,
                                                       int64_t provider_id, const std::string& name,
                                                       const std::string& cap);

// Writes the list as it is; the bare ErrNotFound when no model matches.
Status saveModelCapabilities(DB& db, const Context& ctx, int64_t provider_id,
                             const std::string& name, const std::vector<std::string>& caps);
// The configuration import's writer: every name must be valid, then the list replaces the column
// as received (duplicates included).
Status saveModelCapabilitiesOn(Executor& ex, const Context& ctx, int64_t provider_id,
                               const std::string& name, const std::vector<std::string>& caps);

}  // namespace kiv::db
