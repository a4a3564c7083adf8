// Import of a configuration document: plan it node by node against this install and, when asked
// and nothing is refused, write every node it creates in one store transaction.
//
// An import only creates. A node that exists and matches is skipped, one that differs is a
// conflict, and an existing node is never edited. Every phase runs whatever the earlier ones
// found, so one plan lists every refusal and conflict at once; refusals and conflicts are data in
// the result, and an error means the run could not be made at all (a document that does not
// parse, a failed store read or write).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/document.h"
#include "config/export.h"
#include "db/projects/config_import.h"

namespace kiv::config {

struct ImportOptions {
  // Answers per placeholder name, in the order given; a repeated name adds to its list.
  std::map<std::string, std::vector<std::string>> Set;
  bool Apply = false;
  // Kinds that never import are passed over with a warning instead of refusing the document, so
  // that the importable part of an export imports.
  bool SkipRefused = false;
};

struct PlanField {
  std::string Field;
  std::string Value;  // the plan form
};

struct PlanNode {
  std::string Path;
  std::string Action;  // "create", "skip" or "conflict"
  bool Root = false;
  std::vector<PlanField> Fields;
};

struct PlanConflictField {
  std::string Node;
  std::string Field;
  std::string Here;      // conflict form, or "unset"
  std::string Fragment;  // conflict form
  bool Builtin = false;  // the node is a built-in project, which is neither removed nor edited but for its limits
};

struct PlanNeededBy {
  std::string Node;
  std::string Field;  // "purpose", "model", or "" for a model's provider
};

struct PlanReference {
  std::string Kind;  // "purposes", "model-aliases" or "providers"
  std::string Name;
  bool Exists = false;
  bool InFragment = false;
  std::vector<PlanNeededBy> NeededBy;

  // kind/name and its state: "created here", "exists" or "missing".
  std::string kindLine() const;
};

struct PlanPlaceholder {
  std::string Name;
  std::string Description;
  int Count = 0;
  std::vector<std::string> Nodes;  // unique, sorted
  bool Answered = false;
};

struct PlanSummaryLine {
  std::string Node;
  std::string Field;
  std::string Value;  // the plan form
};

struct PlanSummaryGroup {
  std::string Group;
  std::vector<PlanSummaryLine> Lines;
};

struct ImportResult {
  std::vector<PlanNode> Nodes;
  std::vector<PlanReference> References;
  std::vector<PlanPlaceholder> Placeholders;
  std::vector<PlanSummaryGroup> Summary;
  std::vector<PlanConflictField> Conflicts;
  std::vector<std::string> Refusals;  // each one whole message beginning "refused: "
  std::vector<std::string> Warnings;
  std::vector<std::string> Created;   // the node paths the store created
  bool Applied = false;

  bool Refused() const { return !Conflicts.empty() || !Refusals.empty(); }
  std::vector<PlanPlaceholder> Unanswered() const;
  // Why the import is refused: the conflicts with advice, then each refusal; "" when none.
  std::string Report() const;

  nlohmann::ordered_json ToJSON() const;
  static Result<ImportResult> FromJSON(const nlohmann::ordered_json& j);
};

// The store the import runs on: the reads, and the one-transaction write of what it creates.
class importer : public source {
 public:
  virtual Result<std::vector<std::string>> ImportConfig(const Context& ctx, const db::ImportConfig& rec) = 0;
};

// The store handle as an importer.
class DBImporter : public DBReads<importer> {
 public:
  explicit DBImporter(db::DB& db) : DBReads(db), db_(db) {}
  Result<std::vector<std::string>> ImportConfig(const Context& ctx, const db::ImportConfig& rec) override;

 private:
  db::DB& db_;
};

// Parses text, plans it and, with opts.Apply and nothing refused, writes it.
Result<ImportResult> Import(const Context& ctx, importer& st, std::string_view text, const ImportOptions& opts);

// The plan text of a result nothing blocks, for the file name as the caller gives it.
std::string PlanText(std::string_view file, const ImportResult& res);
// One advice line per conflicting node, in the order of its first conflict.
std::vector<std::string> conflictAdvice(const std::vector<PlanConflictField>& conflicts);
// The one-line forms of a field's effective value (the answer where a placeholder is answered).
std::string planValue(const Value& value);
std::string conflictValue(const Value& value);

// ---- the run, shared with the check and the sync of a repository's own file ----

// The kinds an import carries, and the reason each other known kind is never imported.
const std::set<std::string, std::less<>>& importable();
// Which kinds import, and how to import just those from a document that holds others too.
std::string ImportableKindsAdvice();
const std::map<std::string, std::string, std::less<>>& importRefused();
// The project fields that may hold a placeholder: what only this installation knows.
const std::set<std::string, std::less<>>& placeholderFields();

// One group of the capability summary and the fields it gathers; the last group takes the rest.
struct summaryGroup {
  std::string Group;
  std::vector<std::string> Fields;
};
const std::vector<summaryGroup>& summaryGroups();

struct CheckResult;
struct SyncResult;
struct SyncOptions;
class syncStore;

// A row's own fields as the comparison reads them: the names in table order and the values
// that could be read.
struct rowValues {
  std::vector<std::string> names;
  std::map<std::string, Value> values;
};

// One importable node of the document as the run sees it.
struct fragNode {
  std::string kind;
  std::string path;  // identity within the kind; a project's slash path from its root
  std::shared_ptr<Node> node;
  bool root = true;
  std::string addr;  // kind "/" path
};

// The record of one run over a parsed document.
struct importRun {
  Context ctx = Context::Background();
  source* st = nullptr;
  Document doc;
  ImportOptions opts;
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, db::Project> rows;
  std::set<std::string> purposes;
  std::set<std::string> aliases;
  std::map<std::string, db::Provider> providers;
  std::map<std::string, db::Model> models;
  std::map<std::string, std::vector<std::string>> caps;
  std::map<std::string, db::ModelCost> costs;
  std::map<std::string, int> budgets;
  std::map<std::string, db::PromptFragment> prompts;
  std::vector<fragNode> frag;
  ImportResult res;
  std::set<std::string> pinned;
  std::vector<std::string> syncFields;
  // When set, the whole document's nodes, for a run over part of them: a placeholder referenced
  // anywhere in it is not reported as unreferenced.
  const std::vector<fragNode>* refScope = nullptr;

  // The phases, in the order run calls them.
  Status run(importer* writer);
  void checkKinds();
  Status loadProjectRows();
  Status loadReferenceRows();
  Status buildFrag();
  void checkAnswers();
  void checkNodeKeys();
  void planNodes();
  void checkReferences();
  void checkGuards();
  void checkPlaceholders();
  void summarize();
  Status apply(importer& writer);

  // The stored values of a node, or none when this install does not have it.
  std::optional<std::vector<Field>> rowFields(const fragNode& n) const;
  void compare(const std::string& addr, const std::string& field, const std::vector<Field>& stored,
               const Value& effective);
  // The value a written field takes under this invocation's answers.
  Result<Value> effectiveValue(std::string_view kind, std::string_view field, const Value& written) const;

  void guardCreated(const fragNode& n, const PlanNode& plan);
  std::pair<Value, bool> resolveInherited(std::string_view field, const fragNode& n);
  const fragNode* parentOf(std::string_view path) const;
  std::pair<int, bool> promptSortOrder(const fragNode& n) const;
  std::pair<Value, bool> promptField(const fragNode& n, std::string_view name) const;

  Result<db::ImportConfig> importWrites();
  Result<std::vector<const fragNode*>> createOrder() const;
  Status projectWrites(const fragNode& n, db::Project& row, std::vector<db::ImportSet>& sets) const;
  Result<db::ImportProvider> providerWrite(const fragNode& n) const;
  Status modelWrites(const fragNode& n, db::ImportModel& model, std::vector<db::ImportModelSet>& sets) const;
  db::PromptFragment promptWrite(const fragNode& n) const;

  const PlanNode* planOf(std::string_view addr) const;

  // The comparison with a repository's own file (check.cc).
  Status loadCompareRows();
  CheckResult driftAgainst();
  void driftRow(const fragNode& n, CheckResult& out);
  std::optional<rowValues> readRowValues(const fragNode& n, CheckResult& out);
  std::set<std::string> driftFileFields(const fragNode& n, rowValues& row, CheckResult& out);
  void driftOnlyNodes(CheckResult& out) const;

  // The sync's steps (sync.cc).
  Status planCreates(SyncResult& out);
  Result<std::vector<db::ImportSet>> collectUpdates(SyncResult& out) const;
};

// Whether a fragment value matches a stored node that leaves the field out (its default).
bool absenceEqual(std::string_view field, const Value& v);
// The type of a field of a kind, from the kinds table.
Result<fieldType> fieldTypeOf(std::string_view kind, std::string_view field);
// The text the store's project field setter reads back as the value.
Result<std::string> setFieldString(std::string_view field, const Value& v);
// A list as the setter's comma-separated text.
Result<std::string> spellList(std::string_view field, const std::vector<std::string>& entries);
// A created project row's field from a value.
Status setCreateField(db::Project& row, std::string_view field, const Value& v);
// A prompt-fragment node's identity and category as the store will hold them.
void promptNodeSpelling(Node& node);
// The guard of one field of a created project.
Status planGuard(std::string_view path, std::string_view field, const Value& v, const Value& base, bool base_found);
// The guard of one field of a created provider, model or prompt fragment.
Status createdGuard(std::string_view kind, std::string_view field, const Value& v);
std::vector<std::string> uniqueSorted(std::vector<std::string> items);

}  // namespace kiv::config
