/*
 * Loads the embedded templates into one shared set and renders them by name. Each public text
 * function converts its data record with ToValue, or passes an empty Value when the template takes
 * no data, and hands it to render with a fixed template name. render executes against the set held
 * by LoadedSet, which is built on first use and not changed afterwards. The names in the render
 * calls and the keys in the ToValue records are plain strings, so a mismatch with a template shows
 * up only at run time, as a panic.
 */
#include "prompt/prompt.h"

#include <fmt/core.h>

#include "base/format.h"

namespace kiv::prompt {
namespace {

constexpr std::string_view kTemplateExt = ".tmpl";

// Parses every embedded file. A file must parse and define exactly the template it is named
// after; anything else is a broken build and stops the process here, at start.
TemplateSet ParseEmbedded() {
  // The set is filled file by file, and the first bad file ends the process, so a partly loaded
  // set is never returned.
  TemplateSet set;
  for (const EmbeddedFile& f : EmbeddedTemplates()) {
    std::string_view stem = f.name;
    // Reduces the embedded path to the template name: "templates/setup_block.tmpl" becomes
    // "setup_block.tmpl" here and "setup_block" once the extension is removed below. stem is a
    // view into f.name, so nothing is copied.
    if (auto slash = stem.rfind('/'); slash != std::string_view::npos) stem.remove_prefix(slash + 1);
    // Embedded files with another extension are skipped without an error.
    if (!stem.ends_with(kTemplateExt)) continue;
    stem.remove_suffix(kTemplateExt.size());
    // The parser gets the full embedded name, while the check below compares against the bare
    // stem.
    if (auto s = set.Parse(f.name, f.data); !s) Panic(s.error().message());
    const auto& defined = set.LastDefined();
    // Has to run right after this file's Parse, before the next one replaces what LastDefined
    // reports. Rendering looks templates up by name, so a file whose template is named differently
    // would otherwise go unnoticed until something rendered it.
    if (defined.size() != 1 || defined.front() != stem) {
      Panic(fmt::format("template: {}: the file must define exactly one template, {}", f.name,
                        Quote(stem)));
    }
  }
  return set;
}

const TemplateSet& LoadedSet() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait until parsing is done. The set then lives until the process exits, so references
  // handed out by Templates stay valid.
  static const TemplateSet set = ParseEmbedded();
  return set;
}

// Builds a list value from records that have their own ToValue, keeping their order. An empty
// vector gives an empty list. Plain string vectors go through Value::Strings instead.
template <class T>
Value ListOf(const std::vector<T>& items) {
  Value::List l;
  l.reserve(items.size());
  for (const auto& it : items) l.push_back(it.ToValue());
  return Value(std::move(l));
}

}  // namespace

// Discards the reference; the call matters only for forcing the static in LoadedSet to be
// initialised.
void MustLoad() { LoadedSet(); }

const TemplateSet& Templates() { return LoadedSet(); }

std::string render(std::string_view name, const Value& data) {
  auto r = LoadedSet().Execute(name, data);
  // The dereference below relies on Panic not returning.
  if (!r) Panic(fmt::format("prompt: render {}: {}", name, r.error().message()));
  // Moves the text out of the result, which is a local about to be destroyed, rather than copying
  // it.
  return std::move(*r);
}

// ---- data records ----

prompt::Value BranchWriteRefusalData::ToValue() const {
  // Keys here and in the records below must be spelled as the templates reference them. Renaming a
  // C++ member is harmless as long as its key string stays the same.
  return prompt::Value::Record{
      {"Tool", Tool},
      {"Purpose", Purpose},
      {"Why", Why},
      {"Remedy", Remedy},
  };
}

prompt::Value ContextFilePreambleData::ToValue() const {
  return prompt::Value::Record{
      {"File", File},
      {"Content", Content},
  };
}

prompt::Value ElidedArgumentData::ToValue() const {
  return prompt::Value::Record{
      {"Tool", Tool},
      {"Field", Field},
      {"Marker", Marker},
      {"RowID", RowID},
      {"Grammar", Grammar},
      {"Embedded", Embedded},
  };
}

prompt::Value ExhaustBudgetData::ToValue() const {
  // Numbers and flags are passed with their own types rather than as text, because a value of the
  // wrong kind makes the render fail.
  return prompt::Value::Record{
      {"Est", Est},
      {"Budget", Budget},
      {"Raise", Raise},
      {"Trimmed", Trimmed},
      {"StillOver", StillOver},
  };
}

prompt::Value ExhaustCostCeilingData::ToValue() const {
  // The amounts arrive as text already, so any rounding or number formatting is the caller's job.
  return prompt::Value::Record{
      {"Currency", Currency},
      {"Spend", Spend},
      {"Ceiling", Ceiling},
      {"Raise", Raise},
  };
}

prompt::Value ExhaustLoop::ToValue() const {
  return prompt::Value::Record{
      {"Repeats", Repeats},
      {"Identical", Identical},
      {"UnknownTool", UnknownTool},
  };
}

prompt::Value ExhaustIterationsData::ToValue() const {
  // Loop becomes a nested record under one key. It is present even when no loop was diagnosed,
  // holding false, 0 and an empty string by default.
  return prompt::Value::Record{
      {"MaxIter", MaxIter},
      {"Raise", Raise},
      {"Loop", Loop.ToValue()},
  };
}

prompt::Value ExhaustToolLoopData::ToValue() const {
  return prompt::Value::Record{
      {"Rounds", Rounds},
      {"Tools", Tools},
  };
}

prompt::Value ExitStatusWarningData::ToValue() const {
  // Two templates render from this record, exit_status_warning and job_exit_status_warning, so a
  // changed key has to suit both.
  return prompt::Value::Record{
      {"Final", Final},
  };
}

prompt::Value ForeignTreeDirectiveOpeningData::ToValue() const {
  return prompt::Value::Record{
      {"Name", Name},
      {"Ref", Ref},
      {"Holder", Holder},
  };
}

prompt::Value GitGuardRefusalData::ToValue() const {
  return prompt::Value::Record{
      {"Sub", Sub},
      {"Purpose", Purpose},
      {"Level", Level},
      {"Why", Why},
  };
}

prompt::Value GitWorktreeRefusalOpeningData::ToValue() const {
  return prompt::Value::Record{
      {"Branch", Branch},
      {"Holder", Holder},
  };
}

prompt::Value GrepIncludeRefusalData::ToValue() const {
  return prompt::Value::Record{
      {"Tool", Tool},
      {"Include", Include},
  };
}

prompt::Value MemoriesPreambleData::ToValue() const {
  return prompt::Value::Record{
      {"Memories", Value::Strings(Memories)},
  };
}

prompt::Value NoToolHostConnectedData::ToValue() const {
  return prompt::Value::Record{
      {"Tool", Tool},
  };
}

prompt::Value ProjectIdentityData::ToValue() const {
  return prompt::Value::Record{
      {"ProjectName", ProjectName},
  };
}

prompt::Value RaiseLimitSuggestionData::ToValue() const {
  // The member named Value hides the type of that name inside this function, so the return type
  // has to be written prompt::Value. ReadFileIntegerRefusalData has the same clash.
  return prompt::Value::Record{
      {"Project", Project},
      {"Field", Field},
      {"Value", Value},
  };
}

prompt::Value ReadFileIntegerRefusalData::ToValue() const {
  return prompt::Value::Record{
      {"Tool", Tool},
      {"Field", Field},
      {"Value", Value},
      {"Got", Got},
  };
}

prompt::Value ReadOnlyForgeRefusalData::ToValue() const {
  return prompt::Value::Record{
      {"Verb", Verb},
  };
}

prompt::Value ReadOnlyJobRefusalData::ToValue() const {
  return prompt::Value::Record{
      {"Verb", Verb},
      {"ReadVerbs", ReadVerbs},
  };
}

prompt::Value ReadOnlyTodoRefusalData::ToValue() const {
  return prompt::Value::Record{
      {"Verb", Verb},
      {"AllowedVerbs", AllowedVerbs},
  };
}

prompt::Value ReadOnlyToolRefusalData::ToValue() const {
  return prompt::Value::Record{
      {"Tool", Tool},
  };
}

prompt::Value RemediesData::ToValue() const {
  return prompt::Value::Record{
      {"Alias", Alias},
      {"SessionID", SessionID},
      {"Bound", Bound},
      {"NoModels", NoModels},
  };
}

prompt::Value RollingSummaryData::ToValue() const {
  return prompt::Value::Record{
      {"Summary", Summary},
  };
}

prompt::Value SkillsListingData::ToValue() const {
  return prompt::Value::Record{
      {"Lines", Value::Strings(Lines)},
  };
}

prompt::Value SkillsUnavailableData::ToValue() const {
  return prompt::Value::Record{
      {"Reason", Reason},
  };
}

prompt::Value StandingActivity::ToValue() const {
  // Used as an element of the status block's list, not rendered by itself. Elapsed and Remaining
  // are ready-made text; nothing here computes a duration.
  return prompt::Value::Record{
      {"What", What},
      {"State", State},
      {"Elapsed", Elapsed},
      {"Remaining", Remaining},
      {"RefID", RefID},
      {"How", How},
  };
}

prompt::Value StandingStatusBlockData::ToValue() const {
  // ListOf calls ToValue on each activity, so the template receives a list of records in the order
  // the caller supplied.
  return prompt::Value::Record{
      {"Prefix", Prefix},
      {"Activities", ListOf(Activities)},
  };
}

prompt::Value TempBackupRefusalData::ToValue() const {
  return prompt::Value::Record{
      {"Path", Path},
      {"TempDir", TempDir},
  };
}

prompt::Value ToolArgumentRefusalData::ToValue() const {
  // Unknown and Missing are set even when their vectors are empty, since a missing field would
  // fail the render. Arguments, by contrast, is a single string.
  return prompt::Value::Record{
      {"Tool", Tool},
      {"Unknown", Value::Strings(Unknown)},
      {"Missing", Value::Strings(Missing)},
      {"Arguments", Arguments},
  };
}

prompt::Value ToolNotInRegistryData::ToValue() const {
  return prompt::Value::Record{
      {"Tool", Tool},
  };
}

prompt::Value UnreplayableThinkingData::ToValue() const {
  return prompt::Value::Record{
      {"Groups", Groups},
      {"Provider", Provider},
      {"First", First},
  };
}

prompt::Value WorktreeRefusalRemedyData::ToValue() const {
  return prompt::Value::Record{
      {"Branch", Branch},
  };
}

prompt::Value WriteRuleData::ToValue() const {
  // The verb groups are single strings rather than lists, so the caller decides how the verbs are
  // joined.
  return prompt::Value::Record{
      {"Level", Level},
      {"ReadVerbs", ReadVerbs},
      {"CommentVerbs", CommentVerbs},
      {"GitRead", GitRead},
      {"TodoVerbs", TodoVerbs},
      {"JobVerbs", JobVerbs},
  };
}

// ---- render functions ----

std::string BranchWriteRefusal(const BranchWriteRefusalData& d) { return render("branch_write_refusal", d.ToValue()); }
// No record exists for this template, so an empty Value stands in for the data; SetupBlock does
// the same.
std::string ContextFileMissing() { return render("context_file_missing", Value()); }
std::string ContextFilePreamble(const ContextFilePreambleData& d) { return render("context_file_preamble", d.ToValue()); }
std::string ElidedArgument(const ElidedArgumentData& d) { return render("elided_argument", d.ToValue()); }
std::string ExhaustBudget(const ExhaustBudgetData& d) { return render("exhaust_budget", d.ToValue()); }
std::string ExhaustCostCeiling(const ExhaustCostCeilingData& d) { return render("exhaust_cost_ceiling", d.ToValue()); }
std::string ExhaustIterations(const ExhaustIterationsData& d) { return render("exhaust_iterations", d.ToValue()); }
std::string ExhaustToolLoop(const ExhaustToolLoopData& d) { return render("exhaust_tool_loop", d.ToValue()); }
std::string ExitStatusWarning(const ExitStatusWarningData& d) { return render("exit_status_warning", d.ToValue()); }
std::string ForeignTreeDirectiveOpening(const ForeignTreeDirectiveOpeningData& d) { return render("foreign_tree_directive_opening", d.ToValue()); }
std::string GitGuardRefusal(const GitGuardRefusalData& d) { return render("git_guard_refusal", d.ToValue()); }
std::string GitWorktreeRefusalOpening(const GitWorktreeRefusalOpeningData& d) { return render("git_worktree_refusal_opening", d.ToValue()); }
std::string GrepIncludeRefusal(const GrepIncludeRefusalData& d) { return render("grep_include_refusal", d.ToValue()); }
// Shares its record type with ExitStatusWarning; only the template name differs.
std::string JobExitStatusWarning(const ExitStatusWarningData& d) { return render("job_exit_status_warning", d.ToValue()); }
std::string MemoriesPreamble(const MemoriesPreambleData& d) { return render("memories_preamble", d.ToValue()); }
std::string NoToolHostConnected(const NoToolHostConnectedData& d) { return render("no_tool_host_connected", d.ToValue()); }
std::string ProjectIdentity(const ProjectIdentityData& d) { return render("project_identity", d.ToValue()); }
std::string RaiseLimitSuggestion(const RaiseLimitSuggestionData& d) { return render("raise_limit_suggestion", d.ToValue()); }
std::string ReadFileIntegerRefusal(const ReadFileIntegerRefusalData& d) { return render("read_file_integer_refusal", d.ToValue()); }
// The four read-only refusals use "readonly" as one word in their template names, unlike the
// ReadOnly spelling of the functions.
std::string ReadOnlyForgeRefusal(const ReadOnlyForgeRefusalData& d) { return render("readonly_forge_refusal", d.ToValue()); }
std::string ReadOnlyJobRefusal(const ReadOnlyJobRefusalData& d) { return render("readonly_job_refusal", d.ToValue()); }
std::string ReadOnlyTodoRefusal(const ReadOnlyTodoRefusalData& d) { return render("readonly_todo_refusal", d.ToValue()); }
std::string ReadOnlyToolRefusal(const ReadOnlyToolRefusalData& d) { return render("readonly_tool_refusal", d.ToValue()); }
std::string Remedies(const RemediesData& d) { return render("remedies", d.ToValue()); }
std::string RollingSummary(const RollingSummaryData& d) { return render("rolling_summary", d.ToValue()); }
std::string SetupBlock() { return render("setup_block", Value()); }
std::string SkillsListing(const SkillsListingData& d) { return render("skills_listing", d.ToValue()); }
std::string SkillsUnavailable(const SkillsUnavailableData& d) { return render("skills_unavailable", d.ToValue()); }
std::string StandingStatusBlock(const StandingStatusBlockData& d) { return render("standing_status_block", d.ToValue()); }
std::string TempBackupRefusal(const TempBackupRefusalData& d) { return render("temp_backup_refusal", d.ToValue()); }
std::string ToolArgumentRefusal(const ToolArgumentRefusalData& d) { return render("tool_argument_refusal", d.ToValue()); }
std::string ToolNotInRegistry(const ToolNotInRegistryData& d) { return render("tool_not_in_registry", d.ToValue()); }
std::string UnreplayableThinking(const UnreplayableThinkingData& d) { return render("unreplayable_thinking", d.ToValue()); }
// The template name ends in "directive" although the function and record say Remedy; the string
// must match the embedded file's stem, so renaming one side means renaming the other.
std::string WorktreeRefusalRemedy(const WorktreeRefusalRemedyData& d) { return render("worktree_refusal_directive", d.ToValue()); }
std::string WriteRule(const WriteRuleData& d) { return render("write_rule", d.ToValue()); }

}  // namespace kiv::prompt
