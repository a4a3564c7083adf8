// The configuration import transaction: a planned configuration document applied to the store all
// at once or not at all.
//
// The document code plans an import node by node and turns every node it would create into one
// ImportConfig record; the store writes the record in one transaction, in a fixed order
// (providers, models, model facts, project adds, project field sets, prompt fragments), so a later
// element may name an earlier one of the same record. Any failure rolls everything back and names
// the failing element. The store does not decide whether a node already exists: an element that
// is already stored makes its writer fail on the table's unique key.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/config/costs.h"
#include "db/config/fragments.h"
#include "db/projects/project_fields.h"

namespace kiv::db {

class DB;
class Executor;

// A provider to create; documents carry no API key, so it is created without one.
struct ImportProvider {
  std::string Name;
  std::string BaseURL;
  std::string Kind;
};

// A model to create at the named provider, with its default effort (may be empty).
struct ImportModel {
  std::string ProviderName;
  std::string Name;
  std::string Effort;
};

// One fact of a model; the value sits in the member the field uses.
struct ImportModelSet {
  std::string ProviderName;
  std::string Name;  // the model name
  std::string Field;
  int Num = 0;                    // usable_context, max_output_tokens, max_system_prompt_kib
  std::string Str;                // serving, reasoning_roundtrip
  std::vector<std::string> Caps;  // capabilities
  ModelCost Cost;                 // costs: Input, CacheRead, CacheWrite, Output, Currency
};

// One project field to set (the field writes' text form).
struct ImportSet {
  std::string Name;  // project path
  std::string Field;
  std::string Value;
};

// Everything one import creates, each list written in its order.
struct ImportConfig {
  std::vector<ImportProvider> Providers;
  std::vector<ImportModel> Models;
  std::vector<ImportModelSet> ModelSets;
  std::vector<Project> ProjectAdds;  // parents before their children
  std::vector<ImportSet> ProjectSets;
  std::vector<PromptFragment> Prompts;

  bool NothingToWrite() const;
};

// Writes the record in one transaction and returns the created paths in write order
// ("providers/<name>", "models/<provider>/<name>", "projects/<path>", "prompt-fragments/<name>").
// On failure nothing is written. (The design's ImportConfig operation: named apart from the
// record so the type stays usable.)
Result<std::vector<std::string>> ApplyImportConfig(DB& db, const Context& ctx, const ImportConfig& rec);

// The creates of rec and then the project field updates, in one transaction. Nothing to write at
// all returns an empty list without opening a transaction.
Result<std::vector<std::string>> SyncConfig(DB& db, const Context& ctx, const ImportConfig& creates,
                                            const std::vector<ImportSet>& updates);

// The body of both, on an open transaction; stops at the first failure and returns it wrapped
// with the failing element. The caller rolls back.
Result<std::vector<std::string>> importConfigOn(Executor& ex, const Context& ctx, const ImportConfig& rec);

// Applies one model fact through ex.
Status setModelFieldOn(Executor& ex, const Context& ctx, const ImportModelSet& set);

}  // namespace kiv::db
