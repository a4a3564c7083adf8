// Model aliases: names that stand for one model, optionally with an effort that overrides the
// model's default. Projects name an alias, never a model, so re-binding an alias moves every
// project that names it at once; a session resolves its alias once, at its first turn.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/config/models.h"

namespace kiv::db {

class DB;

// The pattern alias names, capability names and a project's model reference must match in full.
inline constexpr std::string_view kAliasPattern = "^[A-Za-z0-9._:+-]+$";

// Not empty and only [A-Za-z0-9._:+-]; used for alias names, capability names and a project's
// model reference.
bool ValidAlias(std::string_view name);

struct ModelAlias {
  std::string Alias;
  int64_t ModelID = 0;
  std::string Effort;        // empty: the model's default
  std::string ProviderName;  // joined in
  std::string ModelName;     // joined in

  nlohmann::ordered_json ToJSON() const;
};

// Binds or re-binds an alias and returns the stored binding.
Result<ModelAlias> AddModelAlias(DB& db, const Context& ctx, const std::string& alias,
                                 int64_t model_id, const std::string& effort);
// Deletes a binding; the bare ErrNotFound when the alias is not bound.
Status RmModelAlias(DB& db, const Context& ctx, const std::string& alias);
// One binding with its provider and model names, or the bare ErrNotFound.
Result<ModelAlias> GetModelAlias(DB& db, const Context& ctx, const std::string& alias);
// Every binding, by alias.
Result<std::vector<ModelAlias>> ListModelAliases(DB& db, const Context& ctx);
// The bound model with the alias's effort over the model's default, or ErrNotFound.
Result<Model> ModelForAlias(DB& db, const Context& ctx, const std::string& alias);

// Points a project's `model` field at an alias (bound or not); cannot clear the field.
Status SetProjectModel(DB& db, const Context& ctx, int64_t project_id, const std::string& alias);

}  // namespace kiv::db
