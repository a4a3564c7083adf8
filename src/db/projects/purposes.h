// Purposes: what a session is for (instructions, write level, tool set, bare prompt).
//
// A purpose is defined once on the server, named by projects (inherited down the tree) and
// copied onto a session when the session is created; the session never changes it. The write
// level is enforced elsewhere (tool selection, the git guard, the after-turn commit check); this
// is the store side: the record, the levels, look-ups, and adding, editing and deleting.
//
// Thread-safe as the handle is.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // tools is null for an open purpose and [] for a closed one without tools.
  nlohmann::ordered_json ToJSON() const;
  // A request's purpose: a null or missing tools is the open set, an array the closed one. The
  // time fields are not read.
  static Result<Purpose> FromJSON(const nlohmann::ordered_json& j);
};

// ---- write levels ----

// none, no-commit, branch, any: a copy, in this order.
std::vector<std::string> WriteLevels();
// Exactly one of the four (case matters, no trimming).
bool ValidWriteLevel(std::string_view level);
// "write level <q> is not one of none, no-commit, branch, any (...)".
Error errBadWriteLevel(std::string_view level);

// ---- texts ----

// No error for a name of [a-z0-9-]+; else the first offending character.
Status ValidPurposeName(std::string_view name);
// A tool list as a person types it: empty or "open" is the open set (nullopt); otherwise the
// comma-separated names, with no empty name and no name twice. Only blanks and commas: open.
Result<std::optional<std::vector<std::string>>> ParsePurposeTools(std::string_view text);
// "open", or "closed: " and the names joined by ", ".
std::string FormatPurposeTools(const std::optional<std::vector<std::string>>& tools);
// NULL for the open set, else the JSON list.
std::optional<std::string> encodePurposeTools(const std::optional<std::vector<std::string>>& tools);
// true/false, 1/0, yes/no, on/off (any case, blanks trimmed); empty is false.
Result<bool> parseBool(std::string_view value);
// The names joined by ", ", the tail past limit counted as ", … (N more)"; limit <= 0: all.
std::string joinNames(const std::vector<std::string>& names, int limit);

// ---- store operations ----

// The write level of a purpose. The empty text when name is empty or no purpose has it (no
// guard); any other failure is returned, so that a guard can refuse instead of opening up.
Result<std::string> PurposeWrite(DB& db, const Context& ctx, std::string_view name);
// Every purpose, by name.
Result<std::vector<Purpose>> ListPurposes(DB& db, const Context& ctx);
// Validates and stores p (its times are ignored); the stored purpose read back.
Result<Purpose> AddPurpose(DB& db, const Context& ctx, const Purpose& p);
// Sets one of description, write, tools, bare, instructions; the stored purpose read back.
// ErrNotFound for a missing purpose, before the field is looked at.
Result<Purpose> UpdatePurposeField(DB& db, const Context& ctx, std::string_view name, std::string_view field,
                                   std::string_view value);
// Refuses monitor and setup, a purpose a project names and one a live session carries; checks and
// delete run in one transaction, so nothing can take the purpose up in between.
Status DeletePurpose(DB& db, const Context& ctx, std::string_view name);
// The projects whose resolved purpose is name (inherited ones count), by name.
Result<std::vector<std::string>> PurposeProjects(DB& db, const Context& ctx, std::string_view name);
Result<std::vector<std::string>> purposeProjectsOn(Executor& ex, const Context& ctx, std::string_view name);

// The purpose of that name, or ErrNotFound itself (unwrapped) when no row has it. A tools value
// that does not decode fails with "purpose <name>: decode tools: <cause>".
Result<Purpose> PurposeByName(DB& db, const Context& ctx, std::string_view name);
// The same through an executor (the pool or an open transaction).
Result<Purpose> purposeByNameOn(Executor& ex, const Context& ctx, std::string_view name);

// What a project write tells the user when the look-up of purpose `name` failed with err: the
// missing purpose with the verb that lists them, any other failure wrapped with the name.
Error purposeMustExist(std::string_view name, const Error& err);

}  // namespace kiv::db
