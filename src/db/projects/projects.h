// The project tree: path-named rows that store only what they set, resolved along their chain.
//
// A name is a path ("myapp/review" is a child of "myapp"); each row also links its parent by id.
// Every read of a project for use comes back resolved: each field holds the value of the nearest
// project of its chain that sets it, else the field's default, and Sources says where each value
// came from. Only ProjectRows and projectRowByName return rows as stored.
//
// The lower-case functions taking an Executor run on the handle's connection or inside an open
// transaction (the configuration import); everything else runs on the handle. Thread-safe as the
// handle is; resolution keeps no cache, so a change to an ancestor shows at the next look-up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/projects/project_fields.h"

namespace kiv::db {

class DB;
class Executor;
class RowScanner;

// ---- names and rows ----

// No error for a valid path name; else the first violation.
Status ValidProjectName(std::string_view name);
// The part before the last "/", or nullopt for a root name.
std::optional<std::string> ParentProjectName(std::string_view name);
// "project <name> is built-in and cannot be re-created".
Error BuiltinProjectError(std::string_view name);
// The duplicate-name refusal.
Error projectAlreadyExists(std::string_view name);

// The 27 columns every project read selects, in the order scanProject reads them.
extern const std::string_view kProjectColumns;

// An unresolved project from a row of kProjectColumns, its set flags telling which columns were
// not NULL.
Result<Project> scanProject(RowScanner& row);
// scanProject, then resolution through the same executor.
Result<Project> projectFromRow(Executor& ex, const Context& ctx, RowScanner& row);

// The parent of a name (resolved), or nullopt for a root name.
Result<std::optional<Project>> projectParent(Executor& ex, const Context& ctx, std::string_view name);

// Creates a project with the fields p sets (empty texts, zero numbers and empty maps are left
// unset; a present empty list is stored set-but-empty) and returns it resolved.
Result<Project> AddProject(DB& db, const Context& ctx, const Project& p);
Result<Project> addProjectOn(Executor& ex, const Context& ctx, const Project& p);

// An environment variable name a project may set.
Status ValidEnvName(std::string_view name);

// ---- resolution ----

// Reads p's chain through ex and resolves p in place.
Status resolveProject(Executor& ex, const Context& ctx, Project& p);
// p's chain, root first, p last (unresolved copies of the rows).
Result<std::vector<Project>> projectChain(Executor& ex, const Context& ctx, const Project& p);
// Resolves the last element of a non-empty chain in place.
void resolveChain(std::vector<Project>& chain);
// The texts, empty ones skipped, separated by one empty line.
std::string joinInstructions(const std::vector<InstructionText>& list);

// Every project's id to its resolved model.
Result<std::map<int64_t, std::string>> aliasByProjectOn(Executor& ex, const Context& ctx);
Result<std::map<int64_t, std::string>> aliasByProject(DB& db, const Context& ctx);

// ---- the tree ----

// Resolved; ErrNotFound when no row has the name. A root also carries its sync record, if any
// (shown, not used: a failure to read it does not fail the look-up).
Result<Project> ProjectByName(DB& db, const Context& ctx, std::string_view name);
Result<Project> ProjectByNameOn(Executor& ex, const Context& ctx, std::string_view name);
// Resolved, without the sync record.
Result<Project> projectByNameNoSyncOn(Executor& ex, const Context& ctx, std::string_view name);
// The row as stored; ErrNotFound.
Result<Project> projectRowByName(DB& db, const Context& ctx, std::string_view name);
Result<Project> projectRowByNameOn(Executor& ex, const Context& ctx, std::string_view name);
// Resolved; ErrNotFound when no row has the id.
Result<Project> ProjectByID(DB& db, const Context& ctx, int64_t id);
Result<Project> projectByIDOn(Executor& ex, const Context& ctx, int64_t id);
// Every row as stored, by name.
Result<std::vector<Project>> ProjectRows(DB& db, const Context& ctx);
// Every project resolved, by name (byte order).
Result<std::vector<Project>> ListProjects(DB& db, const Context& ctx);
Result<std::vector<Project>> listProjectsOn(Executor& ex, const Context& ctx);
// The projects whose parent is id, resolved, by name.
Result<std::vector<Project>> ProjectChildren(DB& db, const Context& ctx, int64_t id);
// id and every project below it, deepest first.
Result<std::vector<int64_t>> projectSubtree(DB& db, const Context& ctx, int64_t id);
// Every project below name, depth first with siblings by name; empty for an unknown name.
Result<std::vector<Project>> Descendants(DB& db, const Context& ctx, std::string_view name);
// The same walk over a list already read (in name order).
std::vector<Project> DescendantsOf(const std::vector<Project>& list, std::string_view name);
// The shown value of field (aliases accepted) for name and each project below it.
Result<std::map<std::string, std::string>> FieldValues(DB& db, const Context& ctx, std::string_view name,
                                                       std::string_view field);
Result<bool> IsBuiltinProject(DB& db, const Context& ctx, std::string_view name);
// True once a project of the user's own exists.
Result<bool> SetupDone(DB& db, const Context& ctx);

// The watcher child's name: the parent's name followed by "/watcher".
std::string WatcherProjectName(std::string_view parent);
// The parent's watcher child, created on first use (purpose monitor, model watcher, strategy
// attach; everything else inherited).
Result<Project> WatcherProject(DB& db, const Context& ctx, const Project& parent);
// A new project named name with the fields the row `from` sets itself.
Result<Project> CloneProject(DB& db, const Context& ctx, std::string_view from, std::string_view name);
// Deletes one project without children; its ended sessions move to __legacy__.
Status DeleteProject(DB& db, const Context& ctx, std::string_view name);
Status deleteProjectRow(DB& db, const Context& ctx, const Project& p);
// Deletes a project and its whole subtree in one transaction: all of it or nothing.
Status DeleteProjectTree(DB& db, const Context& ctx, std::string_view name);

}  // namespace kiv::db
