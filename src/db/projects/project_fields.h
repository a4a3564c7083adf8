// The project record and its field table.
//
// A project row stores only the fields it sets; the rest are inherited down the tree or take a
// default. The 21 configurable fields are defined once, in projectFields(): every piece of code
// that treats fields generically (resolution, reading a row, field writes, cloning, export, the
// shown project) walks that table, so adding a field means one table entry, one column of
// `projects` and one member of Project.
//
// The table is built on first use and never changes afterwards: any thread may read it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "db/projects/config_sync.h"

namespace kiv::db {

using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;  // keys in ascending byte order

// One project that sets instructions, with its own text.
struct InstructionText {
  std::string Project;
  std::string Text;

  nlohmann::ordered_json ToJSON() const;
  bool operator==(const InstructionText&) const = default;
};

// One line of a shown project.
struct ProjectField {
  std::string Name;
  std::string Value;
  std::string Source;  // the project that gave the value; empty for a default

  nlohmann::ordered_json ToJSON() const;
  bool operator==(const ProjectField&) const = default;
};

// A row value by the field's kind: text, list, map, integer or real.
using RowValue = std::variant<std::string, StringList, StringMap, int64_t, double>;

// One field a row sets, for export.
struct RowField {
  std::string Name;
  RowValue Value;
  bool operator==(const RowField&) const = default;
};

// A project: the in-memory form of one row (only its own fields filled, `set` telling which),
// and, after resolution, the effective configuration with provenance.
struct Project {
  int64_t ID = 0;
  std::string Name;
  std::string Base;
  std::string Host;
  std::string Strategy;
  std::optional<StringList> GitRemotes;
  std::string TestCmd;
  std::string LintCmd;
  std::string BuildCmd;
  std::string SkillsDir;
  std::optional<StringList> ContextFiles;
  std::optional<StringList> Languages;
  bool Builtin = false;
  std::string Purpose;
  std::optional<StringList> Attributes;
  std::string Instructions;  // a row's own text; after resolution the chain's joined text
  std::vector<InstructionText> InstructionsByProject;  // resolution only
  std::optional<StringList> Spawns;
  std::string DefaultBranch;
  std::string SetupCmd;
  std::optional<StringMap> Env;         // a row's own pairs; after resolution the merged pairs
  std::optional<StringMap> EnvSources;  // resolution only: name -> project that gave the value
  StringList Ancestry;                  // resolution only: root first, this project last
  std::string Model;
  int64_t ContextBudget = 0;
  int64_t MaxTurnIterations = 0;
  double CostCeiling = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::optional<int64_t> ParentID;
  // Resolution only: field name -> project that gave the value ("" for a default). Its presence
  // marks the record as resolved.
  std::optional<StringMap> Sources;
  std::optional<ConfigSyncRecord> ConfigSync;  // a root's sync record, from the by-name look-up
  // The fields this row itself sets: the columns that were not NULL when it was read. Not part
  // of the JSON form.
  std::set<std::string> set;

  bool Resolved() const { return Sources.has_value(); }

  // Sources of the table name field; "" when none (an alias such as "test" gives "" too).
  std::string FieldSource(std::string_view field) const;
  // The shown value of the field (aliases accepted), or nullopt when no field has that name.
  std::optional<std::string> FieldValue(std::string_view field) const;
  // Whether a session of this resolved project may start subagents in project `name`.
  bool AllowsSpawn(std::string_view name) const;
  // The resolved spawn targets joined by ", ", or "none".
  std::string SpawnTargetsText() const;
  // The lines of the shown project, in table order (one per instruction setter and env name).
  std::vector<ProjectField> ShowFields() const;
  // The fields an unresolved row sets, in table order; refused on a resolved record.
  Result<std::vector<RowField>> RowFields() const;

  // The wire form: always-present keys hold null for an absent list; the others are left out
  // when empty.
  nlohmann::ordered_json ToJSON() const;
  // The inverse of ToJSON (the set flags stay empty).
  static Result<Project> FromJSON(const nlohmann::ordered_json& j);
};

// The instructions lines of ShowFields: one per project of the chain that sets them, or one empty
// line without a source.
std::vector<ProjectField> instructionFields(const Project& p);
// The env lines of ShowFields: one per name in byte order with the project that gave the value,
// or one empty line without a source.
std::vector<ProjectField> envFields(const Project& p);

// The text `show` gives for an empty text: two double quotes.
inline constexpr std::string_view kEmptyMark = "\"\"";
// How an unset spawns shows: no project on the chain limits the targets.
inline constexpr std::string_view kAnyProject = "any project";

enum class FieldKind { kText, kList, kMap, kInteger, kReal };

// One entry of the field table: a field's name and the five operations over its member.
struct projectField {
  std::string name;
  FieldKind kind = FieldKind::kText;
  std::function<bool(const Project&)> set;                      // does the row set it
  std::function<void(Project& dst, const Project& src)> copy;   // dst takes src's value
  std::function<void(Project&)> deflt;                          // put the default
  std::function<std::string(const Project&)> show;              // display text
  std::function<RowValue(const Project&)> row;           // export value
};

// The 21 entries in table order (the order of the shown project, exports and name listings).
const std::vector<projectField>& projectFields();
// The short names: test, lint, build, setup -> their command fields.
const std::map<std::string, std::string, std::less<>>& fieldAliases();
// The entry of a name (an alias is replaced by its target first), or nullptr.
const projectField* fieldByName(std::string_view name);
// The table name a name stands for, or "" when no field has it.
std::string CanonicalProjectField(std::string_view name);
// The 21 field names in table order.
std::vector<std::string> ProjectFieldNames();

// Builders of the table's entries, one per kind.
projectField stringField(std::string name, std::string Project::*member, std::string deflt);
projectField listField(std::string name, std::optional<StringList> Project::*member);
projectField mapField(std::string name, std::optional<StringMap> Project::*member);
projectField intField(std::string name, int64_t Project::*member, std::function<std::string(int64_t)> text);
projectField floatField(std::string name, double Project::*member, std::function<std::string(double)> text);

// The value in decimal, or the default in decimal when the value is 0.
std::string limitNumber(int64_t v, int64_t deflt);
// "unlimited" for 0, else the shortest plain decimal (12.5, 100).
std::string ceilingAmount(double v);
// The value in decimal, or the default followed by " (default)" when the value is 0.
std::string ProjectLimitValue(int64_t v, int64_t deflt);
// The same text as ceilingAmount.
std::string ProjectCeilingValue(double v);
// The branch, or "(unset: what origin/HEAD names)".
std::string ProjectDefaultBranchValue(std::string_view branch);
// "A=1, B=2" in key order; "" for an empty or absent map.
std::string envPairsText(const std::optional<StringMap>& env);

// The limits the turn engine applies when a project leaves them at 0.
inline constexpr int64_t kDefaultContextBudget = 500000;
inline constexpr int64_t kDefaultMaxTurnIterations = 1000;

}  // namespace kiv::db
