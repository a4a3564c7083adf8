// Purposes: what a session is for (instructions, write level, tool set, bare prompt).
//
// The look-ups the project writes need; the rest of the purpose store joins them here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;
class Executor;

struct Purpose {
  std::string Name;
  std::string Description;
  std::string Write;  // none, no-commit, branch or any
  // Absent: the open set (every tool the other filters allow). Present: exactly these, even none.
  std::optional<std::vector<std::string>> Tools;
  std::string Instructions;
  bool Bare = false;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  bool Closed() const { return Tools.has_value(); }
  nlohmann::ordered_json ToJSON() const;
};

// The purpose of that name, or ErrNotFound itself (unwrapped) when no row has it. A tools value
// that does not decode fails with "purpose <name>: decode tools: <cause>".
Result<Purpose> PurposeByName(DB& db, const Context& ctx, std::string_view name);
// The same through an executor (the pool or an open transaction).
Result<Purpose> purposeByName(Executor& ex, const Context& ctx, std::string_view name);

// What a project write tells the user when the look-up of purpose `name` failed with err: the
// missing purpose with the verb that lists them, any other failure wrapped with the name.
Error purposeMustExist(std::string_view name, const Error& err);

}  // namespace kiv::db
