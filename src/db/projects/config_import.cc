/*
 * Applies a planned set of creates and field changes to the store inside a single write
 * transaction. importConfigOn walks the record's lists on an already open executor; the two public
 * entry points wrap it in a transaction and hand back the created paths. Model facts go through
 * setModelFieldOn, which picks the column writer by field name. Errors are wrapped on the way out,
 * so the text names the failing element while the cause stays in the chain.
 */
#include "db/projects/config_import.h"

#include <span>
#include <string_view>

#include <fmt/core.h>

#include "base/format.h"
#include "db/config/capabilities.h"
#include "db/core/db.h"
#include "db/config/models.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/config/providers.h"

namespace kiv::db {

// SyncConfig returns before opening a transaction when this is true and there are no updates. A
// list added to the record must be tested here too, or a sync carrying only that list would be
// dropped silently.
bool ImportConfig::NothingToWrite() const {
  return Providers.empty() && Models.empty() && ModelSets.empty() && ProjectAdds.empty() && ProjectSets.empty() &&
         Prompts.empty();
}

namespace {

// "<text>: <cause>", keeping the cause in the chain.
Error WrapWith(const std::string& text, const Error& cause) {
  return WrapText(fmt::format("{}: {}", text, cause.message()), cause);
}

// The separator goes in front of a word once there is text, so {"a", "b"} gives "a | b" and an
// empty span gives an empty string.
std::string Joined(std::span<const std::string_view> words) {
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += " | ";
    out += w;
  }
  return out;
}

// The checks shared by the integer facts: a model name, and no negative count.
Status CheckCount(const ImportModelSet& set, std::string_view words, std::string_view zero_means) {
  // Zero passes the range check because it stands for "not set": 0 and 8 are accepted, -1 fails.
  // zero_means only fills the error text.
  if (set.Name.empty()) return Fail(Errorf("{}: model name is empty", words));
  if (set.Num < 0) return Fail(Errorf("{}: {} is negative (0 means {})", words, set.Num, zero_means));
  return Ok();
}

}  // namespace

// The provider is looked up before the field is examined, so a fact with both an unknown provider
// and an unknown field reports the provider. The lookup runs through ex and therefore sees a
// provider inserted earlier in the same transaction.
Status setModelFieldOn(Executor& ex, const Context& ctx, const ImportModelSet& set) {
  const std::string path = set.ProviderName + "/" + set.Name;
  auto prov = providerByNameOn(ex, ctx, set.ProviderName);
  if (!prov) return Fail(WrapWith(fmt::format("model {}", Quote(path)), prov.error()));
  const int64_t pid = prov->ID;

  if (set.Field == "costs") return setModelCostOn(ex, ctx, pid, set.Name, set.Cost);
  if (set.Field == "serving") {
    if (set.Name.empty()) return Fail(Error("set model serving: model name is empty"));
    // Stored as received: the text only has to decode as a serving record.
    if (auto s = ModelServing::FromJSON(set.Str); !s) return Fail(Wrap("set model serving", s.error()));
    return updateModelColumnOn(ex, ctx, pid, set.Name, "serving", Arg(set.Str), "set model serving");
  }
  if (set.Field == "capabilities") return saveModelCapabilitiesOn(ex, ctx, pid, set.Name, set.Caps);
  if (set.Field == "usable_context") {
    if (auto st = CheckCount(set, "set model usable context", "no measured window"); !st) return st;
    return updateModelColumnOn(ex, ctx, pid, set.Name, "usable_context", Arg(set.Num), "set model usable context");
  }
  if (set.Field == "max_output_tokens") {
    if (auto st = CheckCount(set, "set model max output tokens", "the client's default"); !st) return st;
    return updateModelColumnOn(ex, ctx, pid, set.Name, "max_output_tokens", Arg(set.Num),
                               "set model max output tokens");
  }
  if (set.Field == "reasoning_roundtrip") {
    if (set.Name.empty()) return Fail(Error("set model reasoning roundtrip: model name is empty"));
    if (!ValidReasoningRoundtrip(set.Str)) {
      return Fail(Errorf("set model reasoning roundtrip: invalid reasoning_roundtrip {} (valid: {})", Quote(set.Str),
                         Joined(ReasoningRoundtrips)));
    }
    return updateModelColumnOn(ex, ctx, pid, set.Name, "reasoning_roundtrip", Arg(set.Str),
                               "set model reasoning roundtrip");
  }
  if (set.Field == "max_system_prompt_kib") {
    if (auto st = CheckCount(set, "set model budget", "no declared budget"); !st) return st;
    return updateModelColumnOn(ex, ctx, pid, set.Name, "max_system_prompt_kib", Arg(set.Num), "set model budget");
  }
  // A misspelled field is an error, not a skipped fact, so it makes importConfigOn stop and the
  // whole import roll back.
  return Fail(Errorf("unknown model set field {}", Quote(set.Field)));
}

// The loops follow the dependencies between elements: a model needs its provider's ID, and a fact
// needs its model's row. Moving a loop up would break records that refer to their own elements.
// Model facts and project field sets add nothing to the returned list.
Result<std::vector<std::string>> importConfigOn(Executor& ex, const Context& ctx, const ImportConfig& rec) {
  std::vector<std::string> created;
  for (const auto& p : rec.Providers) {
    if (auto st = addProviderOn(ex, ctx, p.Name, p.BaseURL, p.Kind); !st) {
      return Fail(WrapWith(fmt::format("import add provider {}", Quote(p.Name)), st.error()));
    }
    created.push_back("providers/" + p.Name);
  }
  for (const auto& m : rec.Models) {
    const std::string path = m.ProviderName + "/" + m.Name;
    auto prov = providerByNameOn(ex, ctx, m.ProviderName);
    if (!prov) {
      return Fail(WrapWith(fmt::format("import add model {}: provider {}", Quote(path), Quote(m.ProviderName)),
                           prov.error()));
    }
    if (auto r = addModelOn(ex, ctx, prov->ID, m.Name, m.Effort); !r) {
      return Fail(WrapWith(fmt::format("import add model {}", Quote(path)), r.error()));
    }
    created.push_back("models/" + path);
  }
  for (const auto& set : rec.ModelSets) {
    if (auto st = setModelFieldOn(ex, ctx, set); !st) {
      return Fail(WrapWith(fmt::format("import set model {} {}", Quote(set.ProviderName + "/" + set.Name), set.Field),
                           st.error()));
    }
  }
  for (const auto& p : rec.ProjectAdds) {
    if (auto r = addProjectOn(ex, ctx, p); !r) {
      return Fail(WrapWith(fmt::format("import add {}", Quote(p.Name)), r.error()));
    }
    created.push_back("projects/" + p.Name);
  }
  for (const auto& set : rec.ProjectSets) {
    if (auto r = updateProjectFieldOn(ex, ctx, set.Name, set.Field, set.Value); !r) {
      return Fail(WrapWith(fmt::format("import set {} {}", Quote(set.Name), set.Field), r.error()));
    }
  }
  for (const auto& f : rec.Prompts) {
    if (auto r = addPromptFragmentOn(ex, ctx, f); !r) {
      return Fail(WrapWith(fmt::format("import add prompt fragment {}", Quote(f.Name)), r.error()));
    }
    // The reported path goes through CanonicalFragmentName, while the error text above quotes the
    // name as given.
    created.push_back("prompt-fragments/" + CanonicalFragmentName(f.Name));
  }
  return created;
}

Result<std::vector<std::string>> ApplyImportConfig(DB& db, const Context& ctx, const ImportConfig& rec) {
  std::vector<std::string> created;
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    auto r = importConfigOn(tx, ctx, rec);
    if (!r) return Fail(r.error());
    // If the transaction still fails after this point, at commit for example, st holds that error
    // and the list is discarded.
    created = std::move(*r);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return created;
}

Result<std::vector<std::string>> SyncConfig(DB& db, const Context& ctx, const ImportConfig& creates,
                                            const std::vector<ImportSet>& updates) {
  if (creates.NothingToWrite() && updates.empty()) return std::vector<std::string>{};
  std::vector<std::string> created;
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    auto r = importConfigOn(tx, ctx, creates);
    if (!r) return Fail(r.error());
    // The updates run after the creates, so they may set fields of a project that was just added.
    // A failing update undoes the creates as well, and successful ones do not appear in the
    // returned list.
    for (const auto& u : updates) {
      if (auto p = updateProjectFieldOn(tx, ctx, u.Name, u.Field, u.Value); !p) {
        return Fail(WrapWith(fmt::format("sync set {} {}", Quote(u.Name), u.Field), p.error()));
      }
    }
    created = std::move(*r);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return created;
}

}  // namespace kiv::db
