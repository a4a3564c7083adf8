// Project field writes: set one field of a project row from text, put a field back to inherit,
// drop one key of the environment map a project sets itself.
//
// A project row stores only what it sets; a write stores a value (even an empty one) and a clear
// stores NULL. Every successful write or clear stamps updated_at and answers with the project
// re-read and resolved. Refusals name the valid values and leave the row unchanged.
//
// The handle entry points each run in one immediate transaction, so what they read is what they
// write over. updateProjectFieldOn runs on a given executor and opens none itself: the
// configuration import and sync run it inside their own transaction.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/projects/project_fields.h"

namespace kiv::db {

class DB;
class Executor;
struct Session;

// Sets field (a table name or one of test, lint, build, setup) of project name from value.
// ErrNotFound (unwrapped) for a missing project.
Result<Project> UpdateProjectField(DB& db, const Context& ctx, std::string_view name, std::string_view field,
                                   std::string_view value);
// The same on ex: every read and the write go through it.
Result<Project> updateProjectFieldOn(Executor& ex, const Context& ctx, std::string_view name, std::string_view field,
                                     std::string_view value);
// Puts field back to inherit (NULL).
Result<Project> ClearProjectField(DB& db, const Context& ctx, std::string_view name, std::string_view field);
// Removes key from the env map the row sets itself; the last key clears the field.
Result<Project> ClearProjectEnvKey(DB& db, const Context& ctx, std::string_view name, std::string_view key);

// White-space-separated NAME=value pairs; a later pair replaces an earlier one of the same name.
Result<StringMap> parseEnvPairs(std::string_view value);
// Cut at commas, items trimmed, empty items dropped; order and duplicates stay.
std::vector<std::string> splitList(std::string_view text);

// The answer for a field name that no longer exists (role, user, hostname, identity,
// git_identity, workflow), from the resolved project; nullopt for any other name.
std::optional<Error> removedFieldError(const Project& cur, std::string_view name, std::string_view field);
// "unknown project field <q> (want <the 21 names>)".
Error unknownFieldError(std::string_view field);
// The three limits: the only fields a built-in project accepts.
bool builtinLimitField(std::string_view field);

// Advice to give project p a field's value, as commands a person runs (without the program's
// name): "project set web host NAME". A built-in project refuses such an edit, so for one the
// advice is a project of the person's own that sets the field, with the session started there.
struct EditAdvice {
  std::vector<std::string> commands;
  std::string after;  // what follows the commands ("and start the session in <project> — …"), or empty

  // The commands each written through form (fmt syntax, "{}" for the command, as "`kiv-agent {}`"),
  // joined by ", then ", and what follows them.
  std::string Text(std::string_view form = "{}") const;
};
EditAdvice ProjectSetAdvice(const Project& p, std::string_view field, std::string_view value);
// Whether a write or clear of field should stop the running turns of affected live sessions:
// false for model and purpose (read afresh at the next turn), true for every other name.
bool FieldAbortsTurn(std::string_view field);

// The names of root and its descendants whose base a write of root's base would move: those
// whose base comes from root, from nowhere, or from outside the subtree.
Result<std::set<std::string>> movedByBaseWrite(DB& db, const Context& ctx, std::string_view root);

}  // namespace kiv::db
