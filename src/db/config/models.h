// Models: one model served by one provider, written as the path <provider>/<name>.
//
// A model carries the facts that shape requests to it (default effort, output cap, usable
// context, system-prompt budget, serving record, reasoning roundtrip policy) and its declared
// capabilities. The name may itself hold "/", so a model is always addressed by its provider's id
// and its name as two values; a path is never split.
//
// The look-ups (GetModel, ModelByID, ListModels) read ten columns and deliberately skip
// `capabilities` and `max_system_prompt_kib`: those are read by the capability readers and the
// budget readers. A model named by a session or a stored message cannot be removed, because
// transcripts are replayed from the store.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/core/sql.h"

namespace kiv::db {

class DB;

// The reasoning efforts, in the order messages print them.
inline constexpr std::array<std::string_view, 7> ReasoningEfforts = {
    "none", "minimal", "low", "medium", "high", "xhigh", "max"};
// Exact membership; callers let an empty effort pass themselves (it means "none set").
bool ValidReasoningEffort(std::string_view effort);

// How much of a model's earlier reasoning is sent back with the history, in message order.
inline constexpr std::array<std::string_view, 4> ReasoningRoundtrips = {
    "all", "current-turn", "last-K-rounds", "none"};
// Exact membership; an empty policy is not valid.
bool ValidReasoningRoundtrip(std::string_view policy);

// How a local server runs a model. Every JSON key is left out when zero or empty.
struct ModelServing {
  int Context = 0;    // context window of the serving process, tokens
  int OutputCap = 0;  // cap at which one response is cut, tokens
  std::string Sampler;

  bool empty() const { return Context == 0 && OutputCap == 0 && Sampler.empty(); }
  nlohmann::ordered_json ToJSON() const;
  // Decodes the JSON form; anything but an object with members of the right types is refused.
  static Result<ModelServing> FromJSON(std::string_view text);
};

struct Model {
  int64_t ID = 0;
  int64_t ProviderID = 0;
  std::string ProviderName;  // joined in by the look-ups
  std::string Name;
  std::string ReasoningEffort;  // empty: none set
  std::vector<std::string> Capabilities;
  int MaxOutputTokens = 0;  // 0: the client's default
  std::string ReasoningRoundtrip;
  int MaxSystemPromptKib = 0;  // 0: no declared budget
  int UsableContext = 0;       // 0: no measured window
  std::string Serving;         // JSON of ModelServing, or empty
  int64_t CreatedAt = 0;

  // <provider>/<name>
  std::string Path() const { return ProviderName + "/" + Name; }
  // The serving record; an empty or unparsable text gives the all-zero record.
  ModelServing ServingSpec() const;
  nlohmann::ordered_json ToJSON() const;
};

struct ModelBudget {
  int Kib = 0;
  std::string Path;  // <provider>/<model>
};

// Creates a model; the returned record has roundtrip "all" and the provider's name when the
// provider can be read.
Result<Model> AddModel(DB& db, const Context& ctx, int64_t provider_id, const std::string& name,
                       const std::string& effort);
// The insert of AddModel on an open transaction (the record carries no provider name).
Result<Model> addModelOn(Executor& ex, const Context& ctx, int64_t provider_id,
                         const std::string& name, const std::string& effort);

// The model of that provider and name, or the bare ErrNotFound.
Result<Model> GetModel(DB& db, const Context& ctx, int64_t provider_id, const std::string& name);
Result<Model> getModelOn(Executor& ex, const Context& ctx, int64_t provider_id,
                         const std::string& name);
Result<Model> ModelByID(DB& db, const Context& ctx, int64_t id);
Result<Model> modelByIDOn(Executor& ex, const Context& ctx, int64_t id);
// Every model, by provider name, then model name.
Result<std::vector<Model>> ListModels(DB& db, const Context& ctx);
Result<std::vector<Model>> listModelsOn(Executor& ex, const Context& ctx);

// The setters: each refuses an empty model name and a bad value before writing, answers
// ErrNotFound when no row matches, and otherwise returns the model as stored afterwards.
Result<Model> SetModelEffort(DB& db, const Context& ctx, int64_t provider_id,
                             const std::string& name, const std::string& effort);
Result<Model> SetModelMaxOutputTokens(DB& db, const Context& ctx, int64_t provider_id,
                                      const std::string& name, int tokens);
Result<Model> SetModelUsableContext(DB& db, const Context& ctx, int64_t provider_id,
                                    const std::string& name, int tokens);
// The returned record carries the new budget, which the look-ups do not read.
Result<Model> SetModelBudget(DB& db, const Context& ctx, int64_t provider_id,
                             const std::string& name, int kib);
// An all-zero record is stored as the empty text, never "{}".
Result<Model> SetModelServing(DB& db, const Context& ctx, int64_t provider_id,
                              const std::string& name, const ModelServing& serving);
Result<Model> SetModelReasoningRoundtrip(DB& db, const Context& ctx, int64_t provider_id,
                                         const std::string& name, const std::string& policy);

// Sets one column of the model row; `column` is one of the fixed fact columns (anything else is
// a programming error). Failure "<words>: <cause>"; the bare ErrNotFound when no row matches.
Status updateModelColumnOn(Executor& ex, const Context& ctx, int64_t provider_id,
                           const std::string& name, std::string_view column, const Arg& value,
                           std::string_view words);

Result<ModelBudget> ModelBudgetByID(DB& db, const Context& ctx, int64_t id);
// <provider>/<model> to KiB, for every model whose budget is above 0.
Result<std::map<std::string, int>> AllModelBudgets(DB& db, const Context& ctx);

// A session that names a model: what the refusal to remove the model prints of it.
struct ModelUser {
  int64_t ID = 0;
  std::string Title;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::string ProjectName;
};

// The in-use test: sessions naming the model (ended ones included, by id) and the number of
// stored messages naming it.
Result<std::vector<ModelUser>> SessionsUsingModel(DB& db, const Context& ctx, int64_t model_id);
Result<std::vector<ModelUser>> sessionsUsingModelOn(Executor& ex, const Context& ctx,
                                                    int64_t model_id);
Result<int64_t> MessagesUsingModel(DB& db, const Context& ctx, int64_t model_id);
Result<int64_t> messagesUsingModelOn(Executor& ex, const Context& ctx, int64_t model_id);

// ---- shared by the store's model readers ----

// The ten look-up columns, in scan order, of `models m JOIN providers p`.
inline constexpr std::string_view kModelLookupColumns =
    "m.id, m.provider_id, p.name, m.name, m.reasoning_effort, m.max_output_tokens, "
    "m.reasoning_roundtrip, m.usable_context, m.serving, m.created_at";
// Reads one row of those columns.
Status scanModelLookup(RowScanner& row, Model& m);

// The refusal text for removing a model in use; no trailing newline. message_sessions and
// billed_sessions name the sessions the messages and the billed calls belong to ('' names none).
std::string modelInUse(const std::string& path, const std::vector<ModelUser>& sessions,
                       int64_t messages, int64_t billed = 0, const std::string& message_sessions = "",
                       const std::string& billed_sessions = "");
// The billed calls no message keeps (call_usage rows) that name the model.
Result<int64_t> billedCallsOfModelOn(Executor& ex, const Context& ctx, int64_t model_id);
// A session's label: "\"title\" (id 7)", or "#7" without a title.
std::string titleOrID(const std::string& title, int64_t id);

// Removes the model and its alias bindings unless a session or message names it; its price row
// stays. Checks and deletes run in one immediate transaction.
Status RmModel(DB& db, const Context& ctx, int64_t provider_id, const std::string& name);

}  // namespace kiv::db
