/*
 * Keeps the models table: creating models, looking them up, setting single facts about them,
 * reading prompt budgets and removing models not in use. Functions ending in On take an executor,
 * so the same SQL serves both a plain connection and an open transaction. Each setter checks its
 * value first, then updates one column and reads the row back inside one transaction. Look-ups
 * join the provider and share one column list and scanner, which leave out the prompt budget.
 * Removal counts sessions, messages and billed calls first and refuses with a text that lists what
 * it found.
 */
#include "db/config/models.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/core/names.h"
#include "db/config/providers.h"

namespace kiv::db {
namespace {

// Lists the valid words for an error text: a, b and c become "a | b | c".
std::string Joined(std::span<const std::string_view> words) { return fmt::format("{}", fmt::join(words, " | ")); }

// The one statement a fact setter runs, then the record read back, in one transaction so the
// answer is the row this write produced.
Result<Model> SetColumnAndRead(DB& db, const Context& ctx, int64_t provider_id,
                               const std::string& name, std::string_view column, const Arg& value,
                               std::string_view words) {
  // Declared outside the callback because the callback can hand back only a status; the record
  // leaves through this variable.
  Result<Model> out;
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    if (auto st = updateModelColumnOn(tx, ctx, provider_id, name, column, value, words); !st) return st;
    // Reads through the same transaction, so it sees the update before it is committed. A failed
    // read is returned as the callback's failure.
    out = getModelOn(tx, ctx, provider_id, name);
    return out ? Ok() : Fail(out.error());
  });
  // The transaction's status is tested before the record, since out may already hold a row when
  // the commit itself fails.
  if (!st) return Fail(st.error());
  return out;
}

// The setters call this first, so an empty name gets a clear message before a transaction is
// opened.
Status RefuseEmptyName(const std::string& name, std::string_view words) {
  if (name.empty()) return Fail(fmt::format("{}: model name is empty", words));
  return Ok();
}

// The condition becomes part of the SQL text, so it must be fixed text from this code, with its
// values passed as args. It can use m for the model and p for the provider. The inner join means
// that a model whose provider row is gone is not found.
Result<Model> ModelWhere(Executor& ex, const Context& ctx, std::string_view condition,
                         std::span<const Arg> args) {
  std::string sql = fmt::format("SELECT {} FROM models m JOIN providers p ON p.id = m.provider_id WHERE {}",
                                kModelLookupColumns, condition);
  Row row = ex.QueryRowArgs(ctx, sql, args);
  Model m;
  if (auto st = scanModelLookup(row, m); !st) {
    // Turns the database's "no rows" into ErrNotFound, the kind that callers of the look-ups test
    // for.
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  return m;
}

}  // namespace

// Exact comparison, including letter case. Callers that accept an empty effort test for it
// themselves before asking here.
bool ValidReasoningEffort(std::string_view effort) {
  return std::ranges::find(ReasoningEfforts, effort) != ReasoningEfforts.end();
}

// Its caller passes the policy straight in, so an empty policy has no exemption such as the one
// for an empty effort.
bool ValidReasoningRoundtrip(std::string_view policy) {
  return std::ranges::find(ReasoningRoundtrips, policy) != ReasoningRoundtrips.end();
}

// ---- records ----

nlohmann::ordered_json ModelServing::ToJSON() const {
  // Starts as an explicit object: a record with nothing set then gives {} and not null, which
  // FromJSON would refuse.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (Context != 0) j["context"] = Context;
  if (OutputCap != 0) j["output_cap"] = OutputCap;
  if (!Sampler.empty()) j["sampler"] = Sampler;
  return j;
}

// Absent or null keys keep the record's initial values and unknown keys are ignored. A key of the
// wrong type fails the whole decoding.
Result<ModelServing> ModelServing::FromJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(fmt::format("cannot decode {} into a serving record", v->type_name()));
  ModelServing s;
  // Reads one optional integer into dest and leaves dest alone when the key is absent or null. A
  // number written with a fraction, even 5.0, is refused.
  auto count = [&](const char* key, int& dest) -> Status {
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) return Ok();
    if (!it->is_number_integer()) return Fail(fmt::format("serving {}: want an integer", key));
    auto n = it->get<int64_t>();
    // The value is held in 64 bits until this test, so 2147483648 is reported as out of range
    // instead of being cut down to an int.
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      return Fail(fmt::format("serving {}: {} is out of range", key, n));
    }
    dest = static_cast<int>(n);
    return Ok();
  };
  if (auto st = count("context", s.Context); !st) return Fail(st.error());
  if (auto st = count("output_cap", s.OutputCap); !st) return Fail(st.error());
  if (auto it = v->find("sampler"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) return Fail(Error("serving sampler: want a string"));
    s.Sampler = it->get<std::string>();
  }
  return s;
}

// Never reports an error: text that does not decode yields the same empty record as a model
// without one. Callers that must tell the two apart have to decode Serving themselves.
ModelServing Model::ServingSpec() const {
  if (Serving.empty()) return {};
  auto s = ModelServing::FromJSON(Serving);
  return s ? *s : ModelServing{};
}

// Optional facts are left out when empty or zero, so a reader must take a missing key as "not
// set". The serving record goes out as the stored text, a JSON string and not a nested object.
nlohmann::ordered_json Model::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["provider_id"] = ProviderID;
  j["provider_name"] = ProviderName;
  j["name"] = Name;
  if (!ReasoningEffort.empty()) j["reasoning_effort"] = ReasoningEffort;
  if (!Capabilities.empty()) j["capabilities"] = Capabilities;
  if (MaxOutputTokens != 0) j["max_output_tokens"] = MaxOutputTokens;
  if (!ReasoningRoundtrip.empty()) j["reasoning_roundtrip"] = ReasoningRoundtrip;
  if (MaxSystemPromptKib != 0) j["max_system_prompt_kib"] = MaxSystemPromptKib;
  if (UsableContext != 0) j["usable_context"] = UsableContext;
  if (!Serving.empty()) j["serving"] = Serving;
  j["created_at"] = CreatedAt;
  return j;
}

// The order must match kModelLookupColumns. Capabilities and MaxSystemPromptKib are not filled, so
// after a look-up they hold their initial values whatever the table says.
Status scanModelLookup(RowScanner& row, Model& m) {
  return row.Scan({&m.ID, &m.ProviderID, &m.ProviderName, &m.Name, &m.ReasoningEffort, &m.MaxOutputTokens,
                   &m.ReasoningRoundtrip, &m.UsableContext, &m.Serving, &m.CreatedAt});
}

// ---- create and look up ----

Result<Model> addModelOn(Executor& ex, const Context& ctx, int64_t provider_id, const std::string& name,
                         const std::string& effort) {
  if (auto st = ValidNodeName("model", name, true); !st) return Fail(Wrap("add model", st.error()));
  // An empty effort is allowed and stored as empty; any other must be one of the listed words.
  if (!effort.empty() && !ValidReasoningEffort(effort)) {
    return Fail(fmt::format("add model: invalid reasoning_effort {} (valid: {})", Quote(effort),
                            Joined(ReasoningEfforts)));
  }
  // Kept in milliseconds, without the division to seconds that adapters and fragments use.
  int64_t now = NowMs();
  auto r = ex.Exec(ctx, "INSERT INTO models (provider_id, name, reasoning_effort, created_at) VALUES (?, ?, ?, ?)",
                   provider_id, name, effort, now);
  if (!r) {
    // The usual cause is a second model of the same name under one provider, so the message says
    // that; the database error stays attached.
    if (IsUniqueViolation(r.error())) {
      return Fail(WrapText(fmt::format("add model: model {} already exists for this provider", Quote(name)), r.error()));
    }
    return Fail(Wrap("add model", r.error()));
  }
  // The answer is put together from the arguments and not read back. ProviderName stays empty
  // here; AddModel fills it in.
  Model m;
  m.ID = r->last_insert_id;
  m.ProviderID = provider_id;
  m.Name = name;
  m.ReasoningEffort = effort;
  // The insert does not name this column, so the word must be kept equal to the default that the
  // table gives it.
  m.ReasoningRoundtrip = "all";
  m.CreatedAt = now;
  return m;
}

Result<Model> AddModel(DB& db, const Context& ctx, int64_t provider_id, const std::string& name,
                       const std::string& effort) {
  // Runs on the plain connection, so the insert stands on its own and a later failure does not
  // undo it.
  auto m = addModelOn(db.conn(), ctx, provider_id, name, effort);
  if (!m) return m;
  // The model exists either way; a provider that cannot be read only leaves the name empty.
  if (auto p = GetProvider(db, ctx, provider_id)) m->ProviderName = p->Name;
  return m;
}

// Takes both parts of the key, because two providers may each have a model of the same name.
Result<Model> getModelOn(Executor& ex, const Context& ctx, int64_t provider_id, const std::string& name) {
  const Arg args[] = {provider_id, name};
  return ModelWhere(ex, ctx, "m.provider_id = ? AND m.name = ?", args);
}

Result<Model> GetModel(DB& db, const Context& ctx, int64_t provider_id, const std::string& name) {
  return getModelOn(db.conn(), ctx, provider_id, name);
}

// The row id alone identifies the model; the provider is still joined in for its name.
Result<Model> modelByIDOn(Executor& ex, const Context& ctx, int64_t id) {
  const Arg args[] = {id};
  return ModelWhere(ex, ctx, "m.id = ?", args);
}

Result<Model> ModelByID(DB& db, const Context& ctx, int64_t id) { return modelByIDOn(db.conn(), ctx, id); }

// Sorted by provider name, then model name. Unlike the single look-ups, finding nothing is no
// error and gives an empty list.
Result<std::vector<Model>> listModelsOn(Executor& ex, const Context& ctx) {
  auto rows = ex.Query(ctx, fmt::format("SELECT {} FROM models m JOIN providers p ON p.id = m.provider_id "
                                        "ORDER BY p.name, m.name",
                                        kModelLookupColumns));
  if (!rows) return Fail(rows.error());
  std::vector<Model> out;
  while (rows->Next()) {
    Model m;
    if (auto st = scanModelLookup(*rows, m); !st) return Fail(st.error());
    out.push_back(std::move(m));
  }
  // Separates the end of the rows from a failed step, which ends the loop in the same way.
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<std::vector<Model>> ListModels(DB& db, const Context& ctx) { return listModelsOn(db.conn(), ctx); }

// ---- setters ----

Status updateModelColumnOn(Executor& ex, const Context& ctx, int64_t provider_id, const std::string& name,
                           std::string_view column, const Arg& value, std::string_view words) {
  // A column name cannot be a bound parameter and is written into the SQL text, so only names on
  // this list may pass. A new fact setter needs its column added here.
  static constexpr std::string_view kColumns[] = {"reasoning_effort", "max_output_tokens", "usable_context",
                                                  "max_system_prompt_kib", "serving", "reasoning_roundtrip"};
  if (std::ranges::find(kColumns, column) == std::end(kColumns)) {
    // An unlisted name is a mistake in the calling code and not bad input, hence a panic and not
    // an error result.
    Panic(fmt::format("updateModelColumnOn: {} is not a model fact column", column));
  }
  // Follows the placeholders in the statement: the new value first, then the two parts of the key.
  const Arg args[] = {value, provider_id, name};
  auto r = ex.ExecArgs(ctx, fmt::format("UPDATE models SET {} = ? WHERE provider_id = ? AND name = ?", column), args);
  if (!r) return Fail(Wrap(words, r.error()));
  // No matched row means there is no such model under this provider. The kind is returned bare,
  // without the words of the setter.
  if (r->rows_affected == 0) return Fail(ErrNotFound);
  return Ok();
}

Result<Model> SetModelEffort(DB& db, const Context& ctx, int64_t provider_id, const std::string& name,
                             const std::string& effort) {
  constexpr std::string_view kWords = "set model effort";
  if (auto st = RefuseEmptyName(name, kWords); !st) return Fail(st.error());
  // An empty effort skips the check and clears the column, which ToJSON then leaves out.
  if (!effort.empty() && !ValidReasoningEffort(effort)) {
    return Fail(fmt::format("{}: invalid reasoning_effort {} (valid: {})", kWords, Quote(effort),
                            Joined(ReasoningEfforts)));
  }
  return SetColumnAndRead(db, ctx, provider_id, name, "reasoning_effort", effort, kWords);
}

Result<Model> SetModelMaxOutputTokens(DB& db, const Context& ctx, int64_t provider_id, const std::string& name,
                                      int tokens) {
  constexpr std::string_view kWords = "set model max output tokens";
  if (auto st = RefuseEmptyName(name, kWords); !st) return Fail(st.error());
  // Zero passes on purpose, as the way to go back to the client's default.
  if (tokens < 0) return Fail(fmt::format("{}: {} is negative (0 means the client's default)", kWords, tokens));
  return SetColumnAndRead(db, ctx, provider_id, name, "max_output_tokens", tokens, kWords);
}

Result<Model> SetModelUsableContext(DB& db, const Context& ctx, int64_t provider_id, const std::string& name,
                                    int tokens) {
  constexpr std::string_view kWords = "set model usable context";
  if (auto st = RefuseEmptyName(name, kWords); !st) return Fail(st.error());
  // As with the output limit, 0 is stored as a value and withdraws an earlier measurement.
  if (tokens < 0) return Fail(fmt::format("{}: {} is negative (0 means no measured window)", kWords, tokens));
  return SetColumnAndRead(db, ctx, provider_id, name, "usable_context", tokens, kWords);
}

Result<Model> SetModelBudget(DB& db, const Context& ctx, int64_t provider_id, const std::string& name, int kib) {
  constexpr std::string_view kWords = "set model budget";
  if (auto st = RefuseEmptyName(name, kWords); !st) return Fail(st.error());
  // A budget of 0 withdraws the declaration, and the model then no longer appears in
  // AllModelBudgets.
  if (kib < 0) return Fail(fmt::format("{}: {} is negative (0 means no declared budget)", kWords, kib));
  auto m = SetColumnAndRead(db, ctx, provider_id, name, "max_system_prompt_kib", kib, kWords);
  // The look-ups skip the budget column, so the answer carries the value just written.
  if (m) m->MaxSystemPromptKib = kib;
  return m;
}

// Replaces the whole record; nothing is merged with what was stored. A context of 8192 with no
// output cap and no sampler is stored as an object holding just the context, and the earlier cap
// and sampler are gone.
Result<Model> SetModelServing(DB& db, const Context& ctx, int64_t provider_id, const std::string& name,
                              const ModelServing& serving) {
  constexpr std::string_view kWords = "set model serving";
  if (auto st = RefuseEmptyName(name, kWords); !st) return Fail(st.error());
  // Checks the two counts only; the sampler text is stored as given.
  if (serving.Context < 0 || serving.OutputCap < 0) {
    return Fail(fmt::format("{}: a token count is negative (0 means not recorded)", kWords));
  }
  // A model without a serving record always has the empty column, never "{}".
  std::string text = serving.empty() ? std::string() : json::Encode(serving.ToJSON());
  return SetColumnAndRead(db, ctx, provider_id, name, "serving", text, kWords);
}

Result<Model> SetModelReasoningRoundtrip(DB& db, const Context& ctx, int64_t provider_id, const std::string& name,
                                         const std::string& policy) {
  constexpr std::string_view kWords = "set model reasoning roundtrip";
  if (auto st = RefuseEmptyName(name, kWords); !st) return Fail(st.error());
  // There is no way to clear the policy: each call must name one of the listed words.
  if (!ValidReasoningRoundtrip(policy)) {
    return Fail(fmt::format("{}: invalid reasoning_roundtrip {} (valid: {})", kWords, Quote(policy),
                            Joined(ReasoningRoundtrips)));
  }
  return SetColumnAndRead(db, ctx, provider_id, name, "reasoning_roundtrip", policy, kWords);
}

// ---- budgets ----

Result<ModelBudget> ModelBudgetByID(DB& db, const Context& ctx, int64_t id) {
  // Reads the budget column directly, since the shared look-up does not carry it. Path joins the
  // two names, so provider local and model small give local/small.
  Row row = db.QueryRow(ctx,
                        "SELECT m.max_system_prompt_kib, p.name || '/' || m.name FROM models m "
                        "JOIN providers p ON p.id = m.provider_id WHERE m.id = ?",
                        id);
  ModelBudget b;
  if (auto st = row.Scan({&b.Kib, &b.Path}); !st) {
    // An unknown id is an error, while a known model without a budget gives a Kib of 0.
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  return b;
}

// Keyed by the same provider/model path as ModelBudgetByID. Models with a budget of 0 are left
// out, so a missing key does not prove that the model is missing.
Result<std::map<std::string, int>> AllModelBudgets(DB& db, const Context& ctx) {
  auto rows = db.Query(ctx,
                       "SELECT p.name || '/' || m.name, m.max_system_prompt_kib FROM models m "
                       "JOIN providers p ON p.id = m.provider_id WHERE m.max_system_prompt_kib > 0");
  if (!rows) return Fail(Wrap("model budgets", rows.error()));
  std::map<std::string, int> out;
  while (rows->Next()) {
    std::string path;
    int kib = 0;
    if (auto st = rows->Scan({&path, &kib}); !st) return Fail(Wrap("model budgets", st.error()));
    out[path] = kib;
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap("model budgets", st.error()));
  return out;
}

// ---- in use and removal ----

// Only the columns that a refusal to remove a model prints are read; ended sessions count too.
Result<std::vector<ModelUser>> sessionsUsingModelOn(Executor& ex, const Context& ctx, int64_t model_id) {
  // The left join keeps sessions that have no project, with an empty project name. An inner join
  // would drop them, and RmModel would then take a model in use for a free one.
  auto rows = ex.Query(ctx,
                       "SELECT s.id, s.title, s.created_at, s.updated_at, COALESCE(p.name, '') FROM sessions s "
                       "LEFT JOIN projects p ON p.id = s.project_id WHERE s.model_id = ? ORDER BY s.id",
                       model_id);
  if (!rows) return Fail(rows.error());
  std::vector<ModelUser> out;
  while (rows->Next()) {
    ModelUser s;
    if (auto st = rows->Scan({&s.ID, &s.Title, &s.CreatedAt, &s.UpdatedAt, &s.ProjectName}); !st) {
      return Fail(st.error());
    }
    out.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

// Counts messages by the model they name, whatever model their session uses now, so a session that
// has moved to another model still shows up here.
Result<int64_t> messagesUsingModelOn(Executor& ex, const Context& ctx, int64_t model_id) {
  int64_t n = 0;
  if (auto st = ex.QueryRow(ctx, "SELECT COUNT(*) FROM messages WHERE model_id = ?", model_id).Scan({&n}); !st) {
    return Fail(st.error());
  }
  return n;
}

// Runs outside a transaction, so the answer can be out of date by the time it is used. RmModel
// calls the executor form inside its own transaction for that reason.
Result<std::vector<ModelUser>> SessionsUsingModel(DB& db, const Context& ctx, int64_t model_id) {
  return sessionsUsingModelOn(db.conn(), ctx, model_id);
}

Result<int64_t> MessagesUsingModel(DB& db, const Context& ctx, int64_t model_id) {
  return messagesUsingModelOn(db.conn(), ctx, model_id);
}

// A session without a title and with id 7 is shown as #7; one with a title shows the quoted title
// followed by (id 7).
std::string titleOrID(const std::string& title, int64_t id) {
  if (title.empty()) return fmt::format("#{}", id);
  return fmt::format("{} (id {})", Quote(title), id);
}

// Billed calls that no message keeps (failed turn calls, one-shot alias calls) name the model too;
// without it they would drop out of every spend and cost ceiling.
Result<int64_t> billedCallsOfModelOn(Executor& ex, const Context& ctx, int64_t model_id) {
  // An aggregate without grouping returns one row even when nothing matches, so an unused model
  // gives 0 and not a "no rows" error.
  int64_t n = 0;
  if (auto st = ex.QueryRow(ctx, "SELECT COUNT(*) FROM call_usage WHERE model_id = ?", model_id).Scan({&n}); !st) {
    return Fail(st.error());
  }
  return n;
}

// The sessions whose rows of table name the model, as the refusal names them: at most a few ids.
Result<std::string> sessionsNamingModelOn(Executor& ex, const Context& ctx, std::string_view table, int64_t model_id) {
  // One id more than is shown is requested, to learn whether there are others: with 12 sessions,
  // 11 ids are read, 10 are printed and the ellipsis follows. With exactly 10 there is no
  // ellipsis.
  constexpr int64_t kShown = 10;
  // The table name is written into the SQL text, so it must be a fixed name from the code; RmModel
  // passes "messages" and "call_usage". DISTINCT makes a session with many matching rows count
  // once towards the limit.
  auto rows = ex.Query(ctx,
                       fmt::format("SELECT DISTINCT session_id FROM {} WHERE model_id = ? ORDER BY session_id LIMIT ?",
                                   table),
                       model_id, kShown + 1);
  if (!rows) return Fail(rows.error());
  std::vector<int64_t> ids;
  while (rows->Next()) {
    int64_t id = 0;
    if (auto st = rows->Scan({&id}); !st) return Fail(st.error());
    ids.push_back(id);
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  std::string out;
  for (size_t i = 0; i < ids.size() && i < static_cast<size_t>(kShown); ++i) {
    // The separator goes in front of each id but the first, so the list needs no trimming at the
    // end.
    out += (out.empty() ? "" : ", ") + std::to_string(ids[i]);
  }
  if (ids.size() > static_cast<size_t>(kShown)) out += ", …";
  return out;
}

// Builds the refusal from up to three parts, each present only when its list or count is not
// empty. With nothing in use the result is an empty string, so callers must establish that there
// is a reason first.
std::string modelInUse(const std::string& path, const std::vector<ModelUser>& sessions, int64_t messages,
                       int64_t billed, const std::string& message_sessions, const std::string& billed_sessions) {
  std::string out;
  if (!sessions.empty()) {
    out += fmt::format("model {} is in use by {} session(s) and cannot be removed:\n", path, sessions.size());
    for (const ModelUser& s : sessions) out += fmt::format("  - session {}\n", titleOrID(s.Title, s.ID));
  }
  if (messages > 0) {
    out += fmt::format("model {} is referenced by {} message(s) and cannot be removed\n", path, messages);
    // The advice to delete sessions needs their ids, so it is left out when none were found.
    if (!message_sessions.empty()) {
      out += fmt::format("  the messages are in session(s) {}: delete those sessions (session rm) first\n",
                         message_sessions);
    }
  }
  if (billed > 0) {
    // This part ends without a line break, while the two above end with one; the loop below strips
    // those so that the text ends cleanly whichever part comes last.
    out += fmt::format(
        "model {} is billed for {} call(s) that no message keeps{}, and removing it would drop them from the "
        "sessions' spend: delete those sessions (session rm) first",
        path, billed, billed_sessions.empty() ? "" : fmt::format(" (session(s) {})", billed_sessions));
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Refuses to remove a model that anything still names and does not delete the users along with it.
// An unknown model gives ErrNotFound.
Status RmModel(DB& db, const Context& ctx, int64_t provider_id, const std::string& name) {
  // The in-use checks and the deletes share one write transaction, so a session cannot start
  // naming the model between them.
  return db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    auto m = getModelOn(tx, ctx, provider_id, name);
    if (!m) return Fail(m.error());
    // All three kinds of use are gathered before deciding, so one refusal shows every reason at
    // once.
    auto sessions = sessionsUsingModelOn(tx, ctx, m->ID);
    if (!sessions) return Fail(sessions.error());
    auto messages = messagesUsingModelOn(tx, ctx, m->ID);
    if (!messages) return Fail(messages.error());
    auto billed = billedCallsOfModelOn(tx, ctx, m->ID);
    if (!billed) return Fail(billed.error());
    // A single session, message or billed call is enough to refuse.
    if (!sessions->empty() || *messages > 0 || *billed > 0) {
      std::string of_messages, of_billed;
      // The session ids are fetched only for a refusal and only for the kind of use that was
      // found; a removal that goes through skips these queries.
      if (*messages > 0) {
        auto named = sessionsNamingModelOn(tx, ctx, "messages", m->ID);
        if (!named) return Fail(named.error());
        of_messages = std::move(*named);
      }
      if (*billed > 0) {
        auto named = sessionsNamingModelOn(tx, ctx, "call_usage", m->ID);
        if (!named) return Fail(named.error());
        of_billed = std::move(*named);
      }
      return Fail(modelInUse(m->Path(), *sessions, *messages, *billed, of_messages, of_billed));
    }
    // Aliases do not block a removal. Their bindings go first, so that none is left pointing at a
    // model that no longer exists.
    if (auto r = tx.Exec(ctx, "DELETE FROM model_aliases WHERE model_id = ?", m->ID); !r) {
      return Fail(Wrap("model rm: delete bindings", r.error()));
    }
    // Deletes by the id read at the start of this transaction, the same id that all the checks
    // used.
    if (auto r = tx.Exec(ctx, "DELETE FROM models WHERE id = ?", m->ID); !r) {
      return Fail(Wrap("model rm: delete model", r.error()));
    }
    return Ok();
  });
}

}  // namespace kiv::db
