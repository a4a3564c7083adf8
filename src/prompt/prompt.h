// The texts the system writes for the model to read: stop notes, refusals returned as tool
// results, warnings appended to tool output, sections of the system prompt and the setup
// project's instructions.
//
// Each text is a named template compiled into the executable (templates/<name>.tmpl) and rendered
// with its data record. The set is parsed once when the process starts; a template that does not
// parse stops the process there, and a render that fails (a record that does not match its
// template) is a programming error that stops it too. Rendering is safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "prompt/template.h"

namespace kiv::prompt {

// The template files compiled into the executable (generated at build time).
std::span<const kiv::EmbeddedFile> EmbeddedTemplates();

// Parses the embedded set now if the process has not yet done so; a file that does not parse
// aborts the process with the parser's message. The set is otherwise parsed on first use; the
// long-running roles call this as they start, so a broken set stops them before they serve.
void MustLoad();

// The parsed set (all embedded templates).
const TemplateSet& Templates();

// Executes the named template with data. Any failure (unknown name, missing field, wrong kind)
// panics with "prompt: render <name>: <failure>".
std::string render(std::string_view name, const Value& data);

// ---- data records, one per template; field names are the ones the templates reference ----

struct BranchWriteRefusalData {
  std::string Tool, Purpose, Why, Remedy;
  prompt::Value ToValue() const;
};

struct ContextFilePreambleData {
  std::string File, Content;
  prompt::Value ToValue() const;
};

struct ElidedArgumentData {
  std::string Tool, Field, Marker;
  int64_t RowID = 0;
  std::string Grammar;
  bool Embedded = false;
  prompt::Value ToValue() const;
};

struct ExhaustBudgetData {
  int64_t Est = 0;
  int64_t Budget = 0;
  std::string Raise;
  bool Trimmed = false;
  // With Trimmed: the estimate after the trimming when it is still over the budget (0: it fits, so
  // a retry goes on).
  int64_t StillOver = 0;
  prompt::Value ToValue() const;
};

struct ExhaustCostCeilingData {
  std::string Currency, Spend, Ceiling, Raise;
  prompt::Value ToValue() const;
};

// The loop diagnosis of an iteration-cap stop.
struct ExhaustLoop {
  bool Repeats = false;
  int64_t Identical = 0;
  std::string UnknownTool;
  prompt::Value ToValue() const;
};

struct ExhaustIterationsData {
  int64_t MaxIter = 0;
  std::string Raise;
  ExhaustLoop Loop;
  prompt::Value ToValue() const;
};

struct ExhaustToolLoopData {
  int64_t Rounds = 0;
  std::string Tools;
  prompt::Value ToValue() const;
};

// Also the record of job_exit_status_warning.
struct ExitStatusWarningData {
  std::string Final;
  prompt::Value ToValue() const;
};

struct ForeignTreeDirectiveOpeningData {
  std::string Name, Ref, Holder;
  prompt::Value ToValue() const;
};

struct GitGuardRefusalData {
  std::string Sub, Purpose, Level, Why;
  prompt::Value ToValue() const;
};

struct GitWorktreeRefusalOpeningData {
  std::string Branch, Holder;
  prompt::Value ToValue() const;
};

struct GrepIncludeRefusalData {
  std::string Tool, Include;
  prompt::Value ToValue() const;
};

struct MemoriesPreambleData {
  std::vector<std::string> Memories;
  prompt::Value ToValue() const;
};

struct NoToolHostConnectedData {
  std::string Tool;
  prompt::Value ToValue() const;
};

struct ProjectIdentityData {
  std::string ProjectName;
  prompt::Value ToValue() const;
};

struct RaiseLimitSuggestionData {
  std::string Project, Field, Value;
  prompt::Value ToValue() const;
};

struct ReadFileIntegerRefusalData {
  std::string Tool, Field, Value, Got;
  prompt::Value ToValue() const;
};

struct ReadOnlyForgeRefusalData {
  std::string Verb;
  prompt::Value ToValue() const;
};

struct ReadOnlyJobRefusalData {
  std::string Verb, ReadVerbs;
  prompt::Value ToValue() const;
};

struct ReadOnlyTodoRefusalData {
  std::string Verb, AllowedVerbs;
  prompt::Value ToValue() const;
};

struct ReadOnlyToolRefusalData {
  std::string Tool;
  prompt::Value ToValue() const;
};

struct RemediesData {
  std::string Alias;
  int64_t SessionID = 0;
  bool Bound = false;     // the session already runs on a model: an alias edit reaches only new sessions
  bool NoModels = false;  // the store has no model yet, so there is nothing to bind
  prompt::Value ToValue() const;
};

struct RollingSummaryData {
  std::string Summary;
  prompt::Value ToValue() const;
};

struct SkillsListingData {
  std::vector<std::string> Lines;
  prompt::Value ToValue() const;
};

struct SkillsUnavailableData {
  std::string Reason;
  prompt::Value ToValue() const;
};

// One live activity of the standing status block. RefID is carried but not printed.
struct StandingActivity {
  std::string What, State, Elapsed, Remaining;
  int64_t RefID = 0;
  std::string How;
  prompt::Value ToValue() const;
};

struct StandingStatusBlockData {
  std::string Prefix;
  std::vector<StandingActivity> Activities;
  prompt::Value ToValue() const;
};

struct TempBackupRefusalData {
  std::string Path, TempDir;
  prompt::Value ToValue() const;
};

struct ToolArgumentRefusalData {
  std::string Tool;
  std::vector<std::string> Unknown, Missing;
  std::string Arguments;
  prompt::Value ToValue() const;
};

struct ToolNotInRegistryData {
  std::string Tool;
  prompt::Value ToValue() const;
};

struct UnreplayableThinkingData {
  int64_t Groups = 0;
  std::string Provider;
  bool First = false;
  prompt::Value ToValue() const;
};

struct WorktreeRefusalRemedyData {
  std::string Branch;
  prompt::Value ToValue() const;
};

struct WriteRuleData {
  std::string Level, ReadVerbs, CommentVerbs, GitRead, TodoVerbs, JobVerbs;
  prompt::Value ToValue() const;
};

// ---- one render function per template ----

std::string BranchWriteRefusal(const BranchWriteRefusalData& d);
std::string ContextFileMissing();
std::string ContextFilePreamble(const ContextFilePreambleData& d);
std::string ElidedArgument(const ElidedArgumentData& d);
std::string ExhaustBudget(const ExhaustBudgetData& d);
std::string ExhaustCostCeiling(const ExhaustCostCeilingData& d);
std::string ExhaustIterations(const ExhaustIterationsData& d);
std::string ExhaustToolLoop(const ExhaustToolLoopData& d);
std::string ExitStatusWarning(const ExitStatusWarningData& d);
std::string ForeignTreeDirectiveOpening(const ForeignTreeDirectiveOpeningData& d);
std::string GitGuardRefusal(const GitGuardRefusalData& d);
std::string GitWorktreeRefusalOpening(const GitWorktreeRefusalOpeningData& d);
std::string GrepIncludeRefusal(const GrepIncludeRefusalData& d);
std::string JobExitStatusWarning(const ExitStatusWarningData& d);
std::string MemoriesPreamble(const MemoriesPreambleData& d);
std::string NoToolHostConnected(const NoToolHostConnectedData& d);
std::string ProjectIdentity(const ProjectIdentityData& d);
std::string RaiseLimitSuggestion(const RaiseLimitSuggestionData& d);
std::string ReadFileIntegerRefusal(const ReadFileIntegerRefusalData& d);
std::string ReadOnlyForgeRefusal(const ReadOnlyForgeRefusalData& d);
std::string ReadOnlyJobRefusal(const ReadOnlyJobRefusalData& d);
std::string ReadOnlyTodoRefusal(const ReadOnlyTodoRefusalData& d);
std::string ReadOnlyToolRefusal(const ReadOnlyToolRefusalData& d);
std::string Remedies(const RemediesData& d);
std::string RollingSummary(const RollingSummaryData& d);
std::string SetupBlock();
std::string SkillsListing(const SkillsListingData& d);
std::string SkillsUnavailable(const SkillsUnavailableData& d);
std::string StandingStatusBlock(const StandingStatusBlockData& d);
std::string TempBackupRefusal(const TempBackupRefusalData& d);
std::string ToolArgumentRefusal(const ToolArgumentRefusalData& d);
std::string ToolNotInRegistry(const ToolNotInRegistryData& d);
std::string UnreplayableThinking(const UnreplayableThinkingData& d);
std::string WorktreeRefusalRemedy(const WorktreeRefusalRemedyData& d);
std::string WriteRule(const WriteRuleData& d);

}  // namespace kiv::prompt
