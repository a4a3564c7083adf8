// The "model." family: models of the configured providers, the per-model facts turns rely on,
// prices, aliases, and three read-only reports (a project's resolved model, the last observed
// response fingerprint, argument-name drift). Validation and storage are the store's; this file
// reads the provider first and fixes the records on the wire.
#include "rpc/admin/dispatch_model.h"

#include <functional>
#include <map>

#include <fmt/format.h>

#include "agent/service.h"
#include "base/format.h"
#include "db/config/aliases.h"
#include "db/config/capabilities.h"
#include "db/config/costs.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/transcript/argalias_tally.h"
#include "rpc/transport/conn_server.h"
#include "rpc/transport/params.h"
#include "rpc/turns/not_found.h"

namespace kiv::rpc {
namespace {

// Reads the listed string members; a missing key keeps its zero value.
Status ReadStrings(const json::RecordReader& r, std::initializer_list<std::pair<std::string_view, std::string*>> keys) {
  // Stops at the first member that fails and leaves the later ones unread. Members already written
  // stay written, which does no harm because the callers drop the half-filled record and return
  // the error.
  for (const auto& [key, out] : keys) {
    if (auto st = r.String(key, *out); !st) return st;
  }
  return Ok();
}

}  // namespace

// Shared by model.add and model.effort, so a change of its keys changes both calls. An effort left
// out reaches the store as an empty string.
Result<ModelAddParams> ModelAddParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ModelAddParams p;
  if (auto st = ReadStrings(*r, {{"provider_name", &p.provider_name}, {"name", &p.name}, {"effort", &p.effort}}); !st) {
    return Fail(st.error());
  }
  return p;
}

json::Value ModelAddParams::ToJSON() const {
  return json::Value{{"provider_name", provider_name}, {"name", name}, {"effort", effort}};
}

Result<ModelRmParams> ModelRmParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ModelRmParams p;
  if (auto st = ReadStrings(*r, {{"provider_name", &p.provider_name}, {"name", &p.name}}); !st) {
    return Fail(st.error());
  }
  return p;
}

json::Value ModelRmParams::ToJSON() const { return json::Value{{"provider_name", provider_name}, {"name", name}}; }

Result<ModelRoundtripParams> ModelRoundtripParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ModelRoundtripParams p;
  if (auto st = ReadStrings(*r, {{"provider_name", &p.provider_name}, {"name", &p.name}, {"policy", &p.policy}}); !st) {
    return Fail(st.error());
  }
  return p;
}

json::Value ModelRoundtripParams::ToJSON() const {
  return json::Value{{"provider_name", provider_name}, {"name", name}, {"policy", policy}};
}

// The provider's key is "provider" here and in the matching result, while the other calls that
// change a model use "provider_name". Mixing them up leaves the provider name empty.
Result<ModelCapabilityParams> ModelCapabilityParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ModelCapabilityParams p;
  if (auto st = ReadStrings(*r, {{"provider", &p.provider}, {"name", &p.name}, {"cap", &p.cap}}); !st) {
    return Fail(st.error());
  }
  return p;
}

json::Value ModelCapabilityParams::ToJSON() const {
  return json::Value{{"provider", provider}, {"name", name}, {"cap", cap}};
}

Result<ModelCapabilityResult> ModelCapabilityResult::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ModelCapabilityResult p;
  if (auto st = ReadStrings(*r, {{"provider", &p.provider}, {"name", &p.name}}); !st) return Fail(st.error());
  if (auto st = r->Strings("capabilities", p.capabilities); !st) return Fail(st.error());
  return p;
}

// The list is written even when it is empty, so taking away a model's last capability answers with
// an empty array.
json::Value ModelCapabilityResult::ToJSON() const {
  json::Value v = json::Value::object();
  v["provider"] = provider;
  v["name"] = name;
  v["capabilities"] = capabilities;
  return v;
}

// One record serves three calls that differ only in the name of their number, so the caller passes
// that name. With key "kib", {"provider_name": "p", "name": "m", "kib": 64} gives count 64. The
// same key has to be given to ToJSON, or the number is written under a name the other side does
// not read. The count stays wide here and is narrowed by the dispatcher, which can then name the
// key in its error.
Result<ModelCountParams> ModelCountParams::FromJSON(const json::Value& v, std::string_view key) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ModelCountParams p;
  if (auto st = ReadStrings(*r, {{"provider_name", &p.provider_name}, {"name", &p.name}}); !st) {
    return Fail(st.error());
  }
  if (auto st = r->Int(key, p.count); !st) return Fail(st.error());
  return p;
}

json::Value ModelCountParams::ToJSON(std::string_view key) const {
  json::Value v = json::Value::object();
  v["provider_name"] = provider_name;
  v["name"] = name;
  v[std::string(key)] = count;
  return v;
}

Result<ModelServingParams> ModelServingParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ModelServingParams p;
  if (auto st = ReadStrings(*r, {{"provider_name", &p.provider_name}, {"name", &p.name}, {"sampler", &p.sampler}});
      !st) {
    return Fail(st.error());
  }
  if (auto st = r->Bool("clear", p.clear); !st) return Fail(st.error());
  if (auto st = r->Int("context", p.context); !st) return Fail(st.error());
  if (auto st = r->Int("output_cap", p.output_cap); !st) return Fail(st.error());
  return p;
}

json::Value ModelServingParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["provider_name"] = provider_name;
  v["name"] = name;
  // Only clear is left out when unset. The other members are written even when zero or empty, so
  // the receiver sees exactly what the caller holds.
  if (clear) v["clear"] = true;
  v["context"] = context;
  v["output_cap"] = output_cap;
  v["sampler"] = sampler;
  return v;
}

Result<ModelCostParams> ModelCostParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ModelCostParams p;
  if (auto st = ReadStrings(*r, {{"provider_name", &p.provider_name}, {"name", &p.name}, {"currency", &p.currency}});
      !st) {
    return Fail(st.error());
  }
  // The four base rates are read into plain numbers, so a rate left out cannot be told from one
  // sent as zero.
  for (auto [key, out] : {std::pair<std::string_view, double*>{"input", &p.input},
                          {"cache_read", &p.cache_read},
                          {"cache_write", &p.cache_write},
                          {"output", &p.output}}) {
    if (auto st = r->Double(key, *out); !st) return Fail(st.error());
  }
  // The one-hour rate is optional, and unset differs from zero. Reading it straight into a number
  // would lose that, so its presence is tested first: a missing or null member leaves it unset,
  // and a sent 0 is kept as a rate of 0.
  if (const json::Value* hour = r->Find("cache_write_1h"); hour != nullptr && !hour->is_null()) {
    double rate = 0;
    if (auto st = r->Double("cache_write_1h", rate); !st) return Fail(st.error());
    p.cache_write_1h = rate;
  }
  return p;
}

json::Value ModelCostParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["provider_name"] = provider_name;
  v["name"] = name;
  v["input"] = input;
  v["cache_read"] = cache_read;
  v["cache_write"] = cache_write;
  v["output"] = output;
  v["currency"] = currency;
  // Tests whether a rate is present, not its value, so a rate of 0 is still written and survives
  // the round trip through FromJSON.
  if (cache_write_1h) v["cache_write_1h"] = *cache_write_1h;
  return v;
}

Result<ModelAliasSetParams> ModelAliasSetParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ModelAliasSetParams p;
  if (auto st = ReadStrings(
          *r, {{"alias", &p.alias}, {"provider_name", &p.provider_name}, {"name", &p.name}, {"effort", &p.effort}});
      !st) {
    return Fail(st.error());
  }
  return p;
}

json::Value ModelAliasSetParams::ToJSON() const {
  return json::Value{{"alias", alias}, {"provider_name", provider_name}, {"name", name}, {"effort", effort}};
}

Result<ModelAliasRmParams> ModelAliasRmParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ModelAliasRmParams p;
  if (auto st = r->String("alias", p.alias); !st) return Fail(st.error());
  return p;
}

json::Value ModelAliasRmParams::ToJSON() const { return json::Value{{"alias", alias}}; }

Result<ModelResolveParams> ModelResolveParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ModelResolveParams p;
  if (auto st = r->String("project", p.project); !st) return Fail(st.error());
  return p;
}

json::Value ModelResolveParams::ToJSON() const { return json::Value{{"project", project}}; }

Result<ModelResolveResult> ModelResolveResult::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ModelResolveResult p;
  if (auto st = ReadStrings(
          *r, {{"alias", &p.alias}, {"provider", &p.provider}, {"model", &p.model}, {"effort", &p.effort}});
      !st) {
    return Fail(st.error());
  }
  // The nested record is read into p.serving by the callback, whose first error becomes the error
  // of the whole result. The reference to p is sound because the callback is used only within this
  // function.
  auto st = r->Record("serving", [&p](const json::RecordReader& s) -> Status {
    if (auto e = s.Int("context", p.serving.context); !e) return e;
    if (auto e = s.Int("output_cap", p.serving.output_cap); !e) return e;
    return s.String("sampler", p.serving.sampler);
  });
  if (!st) return Fail(st.error());
  return p;
}

json::Value ModelResolveResult::ToJSON() const {
  json::Value v = json::Value::object();
  v["alias"] = alias;
  v["provider"] = provider;
  v["model"] = model;
  if (!effort.empty()) v["effort"] = effort;
  // Unset members are left out at both levels. A context of 32768 with no output cap and no
  // sampler goes out as {"context": 32768}, and a spec with nothing set drops the serving member
  // entirely.
  if (!serving.empty()) {
    json::Value s = json::Value::object();
    if (serving.context != 0) s["context"] = serving.context;
    if (serving.output_cap != 0) s["output_cap"] = serving.output_cap;
    if (!serving.sampler.empty()) s["sampler"] = serving.sampler;
    v["serving"] = std::move(s);
  }
  return v;
}

Result<ModelObservedParams> ModelObservedParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ModelObservedParams p;
  if (auto st = ReadStrings(*r, {{"provider", &p.provider}, {"model", &p.model}}); !st) return Fail(st.error());
  return p;
}

json::Value ModelObservedParams::ToJSON() const { return json::Value{{"provider", provider}, {"model", model}}; }

Result<ModelObservedResult> ModelObservedResult::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ModelObservedResult p;
  if (auto st = ReadStrings(*r, {{"provider", &p.provider},
                                 {"model", &p.model},
                                 {"served", &p.served},
                                 {"fingerprint", &p.fingerprint},
                                 {"observed_at", &p.observed_at}});
      !st) {
    return Fail(st.error());
  }
  if (auto st = r->Bool("observed", p.observed); !st) return Fail(st.error());
  return p;
}

json::Value ModelObservedResult::ToJSON() const {
  json::Value v = json::Value::object();
  v["provider"] = provider;
  v["model"] = model;
  v["observed"] = observed;
  if (!served.empty()) v["served"] = served;
  if (!fingerprint.empty()) v["fingerprint"] = fingerprint;
  // The time is written in each answer, with a fixed zero-time text when there is none. A reader
  // has to go by observed to learn whether a response was seen, since observed_at read back from
  // such an answer holds that text and is not empty.
  v["observed_at"] = observed_at.empty() ? std::string(kZeroTimeText) : observed_at;
  return v;
}

// Checks the name and the store, sets up the shared helpers, then walks the methods one by one:
// first those that take no params, then the ones that change or resolve something, and
// model.observed as what is left. The helpers capture locals by reference, so they must not
// outlive the call.
std::optional<Response> ModelFamily::dispatchModel(const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  if (!Router::Lookup(m) || *Router::Lookup(m) != Family::kModel) return MethodNotFound(req);
  // Covers the whole family, including model.observed, which itself reads only the agent service.
  if (db_ == nullptr) return call.answer.error(Error(fmt::format("{}: the server has no store", m)));
  const Context& ctx = call.req_ctx;
  db::DB& db = *db_;

  // Every method naming a provider reads it first, so an unknown one is named as such.
  auto provider = [&](const std::string& name) -> Result<db::Provider> {
    auto row = db::ProviderByName(db, ctx, name);
    // Only the not-found error gets the hint with the two commands. Other failures keep their own
    // message behind the provider's name, so a broken store is not mistaken for a mistyped name.
    // Both pass the store's error along with the new text.
    if (!row && Is(row.error(), db::ErrNotFound)) {
      return Fail(WrapText(fmt::format("provider {} not found; `provider list` shows the ones that exist, and "
                                       "`provider add {} <base_url> [api_key]` adds it",
                                       Quote(name), Quote(name)),
                           row.error()));
    }
    if (!row) return Fail(WrapText(fmt::format("provider {}: {}", Quote(name), row.error().message()), row.error()));
    return row;
  };
  // A model the provider does not have is named with the verb that lists the ones it has.
  auto modelErr = [](const Error& err, const std::string& provider_name, const std::string& name) {
    return NotFoundOr(err, "model", provider_name + "/" + name, "model list");
  };
  // Common ending of the calls that give back a model row: the row as JSON on success, otherwise
  // an error that names the model as provider/name.
  auto answerModel = [&](const Result<db::Model>& row, const std::string& provider_name, const std::string& name) {
    if (!row) return call.answer.error(modelErr(row.error(), provider_name, name));
    return call.answer.result(row->ToJSON());
  };
  auto ok = [&] { return call.answer.result(json::Value{{"ok", true}}); };

  // The setters of one count: decode, provider first, then the store's setter.
  using CountSetter = std::function<Result<db::Model>(int64_t provider_id, const std::string& name, int count)>;
  // Decodes by hand because ModelCountParams::FromJSON needs the key as a second argument. Absent
  // params are refused, while a params value of null is read as an empty object. The provider is
  // looked up before the number is checked, so a request wrong in both is told about the provider.
  auto countMethod = [&](std::string_view key, const CountSetter& set) -> std::optional<Response> {
    if (!req.params) return call.answer.error(MissingParams(req));
    auto p = ModelCountParams::FromJSON(req.params->is_null() ? json::Value::object() : *req.params, key);
    if (!p) return call.answer.error(p.error());
    auto prov = provider(p->provider_name);
    if (!prov) return call.answer.error(prov.error());
    int count = 0;
    // The store's setters take an int, while the number from the wire is wider. 3000000000, for
    // one, does not fit a 32-bit int, so the setter runs only once NarrowCount has accepted the
    // value.
    if (auto st = NarrowCount(key, p->count, count); !st) return call.answer.error(st.error());
    return answerModel(set(prov->ID, p->name, count), p->provider_name, p->name);
  };

  if (m == "model.list") {
    auto rows = db::ListModels(db, ctx);
    if (!rows) return call.answer.error(rows.error());
    json::Value list = json::Value::array();
    for (const auto& row : *rows) list.push_back(row.ToJSON());
    return call.answer.result(json::Value{{"models", std::move(list)}});
  }
  if (m == "model.capabilities") {
    auto all = db::AllModelCapabilities(db, ctx);
    if (!all) return call.answer.error(all.error());
    json::Value map = json::Value::object();
    // Keyed by the model's path, so a client gets the capabilities of all the models the store
    // reports in one call.
    for (const auto& [path, caps] : *all) map[path] = caps;
    return call.answer.result(json::Value{{"capabilities", std::move(map)}});
  }
  if (m == "model.budgets") {
    auto all = db::AllModelBudgets(db, ctx);
    if (!all) return call.answer.error(all.error());
    json::Value map = json::Value::object();
    for (const auto& [path, kib] : *all) {
      // Only budgets above zero are reported. Stored values {"p/a": 0, "p/b": 64} go out as
      // {"p/b": 64}, so a client has to read a missing path as no budget set.
      if (kib > 0) map[path] = kib;
    }
    return call.answer.result(json::Value{{"budgets", std::move(map)}});
  }
  if (m == "model.cost.list") {
    auto rows = db::ListModelCosts(db, ctx);
    if (!rows) return call.answer.error(rows.error());
    json::Value list = json::Value::array();
    for (const auto& row : *rows) list.push_back(row.ToJSON());
    return call.answer.result(json::Value{{"costs", std::move(list)}});
  }
  if (m == "model.alias.list") {
    auto rows = db::ListModelAliases(db, ctx);
    if (!rows) return call.answer.error(rows.error());
    json::Value list = json::Value::array();
    for (const auto& row : *rows) list.push_back(row.ToJSON());
    return call.answer.result(json::Value{{"aliases", std::move(list)}});
  }
  // Both reads have to succeed before anything is answered; a failure of either gives an error and
  // no half report.
  if (m == "model.argalias") {
    auto tallies = db::ModelArgAliasTallies(db, ctx);
    if (!tallies) return call.answer.error(tallies.error());
    auto drift = db::ModelArgAliasDrift(db, ctx);
    if (!drift) return call.answer.error(drift.error());
    json::Value v = json::Value::object();
    v["tallies"] = db::ArgAliasTalliesJSON(*tallies);
    v["drift"] = db::ArgAliasDriftJSON(*drift);
    return call.answer.result(std::move(v));
  }

  if (m == "model.add" || m == "model.effort") {
    auto p = DecodeParams<ModelAddParams>(req);
    if (!p) return call.answer.error(p.error());
    auto prov = provider(p->provider_name);
    if (!prov) return call.answer.error(prov.error());
    // The two calls differ only in the store function. Each gets the provider's row ID, not its
    // name, which is why the lookup comes first.
    if (m == "model.add") {
      return answerModel(db::AddModel(db, ctx, prov->ID, p->name, p->effort), p->provider_name, p->name);
    }
    return answerModel(db::SetModelEffort(db, ctx, prov->ID, p->name, p->effort), p->provider_name, p->name);
  }
  if (m == "model.rm") {
    auto p = DecodeParams<ModelRmParams>(req);
    if (!p) return call.answer.error(p.error());
    auto prov = provider(p->provider_name);
    if (!prov) return call.answer.error(prov.error());
    if (auto st = db::RmModel(db, ctx, prov->ID, p->name); !st) {
      return call.answer.error(modelErr(st.error(), p->provider_name, p->name));
    }
    return ok();
  }
  if (m == "model.cap.add" || m == "model.cap.rm") {
    auto p = DecodeParams<ModelCapabilityParams>(req);
    if (!p) return call.answer.error(p.error());
    auto prov = provider(p->provider);
    if (!prov) return call.answer.error(prov.error());
    // Both store functions give back the model's capability list, so adding and removing share one
    // error path and one answer.
    auto caps = m == "model.cap.add" ? db::SetModelCapability(db, ctx, prov->ID, p->name, p->cap)
                                     : db::RemoveModelCapability(db, ctx, prov->ID, p->name, p->cap);
    if (!caps) return call.answer.error(modelErr(caps.error(), p->provider, p->name));
    return call.answer.result(ModelCapabilityResult{p->provider, p->name, std::move(*caps)}.ToJSON());
  }
  if (m == "model.maxtokens") {
    // The id handed to these three setters is the provider's; the model is found by its name under
    // that provider. The first argument is both the key read from the params and the name used in
    // a range error.
    return countMethod("max_output_tokens", [&](int64_t id, const std::string& name, int n) {
      return db::SetModelMaxOutputTokens(db, ctx, id, name, n);
    });
  }
  if (m == "model.usablecontext") {
    return countMethod("tokens", [&](int64_t id, const std::string& name, int n) {
      return db::SetModelUsableContext(db, ctx, id, name, n);
    });
  }
  if (m == "model.budget") {
    return countMethod(
        "kib", [&](int64_t id, const std::string& name, int n) { return db::SetModelBudget(db, ctx, id, name, n); });
  }
  if (m == "model.roundtrip") {
    auto p = DecodeParams<ModelRoundtripParams>(req);
    if (!p) return call.answer.error(p.error());
    auto prov = provider(p->provider_name);
    if (!prov) return call.answer.error(prov.error());
    return answerModel(db::SetModelReasoningRoundtrip(db, ctx, prov->ID, p->name, p->policy), p->provider_name,
                       p->name);
  }
  if (m == "model.serving") {
    auto p = DecodeParams<ModelServingParams>(req);
    if (!p) return call.answer.error(p.error());
    auto prov = provider(p->provider_name);
    if (!prov) return call.answer.error(prov.error());
    db::ModelServing serving;
    // With clear set, the spec stays at its defaults and the other members are ignored, not even
    // checked for range: {"clear": true, "context": 32768} stores an empty spec. Without it, all
    // three members are taken from the request. The stored spec is not read first, so a caller
    // that wants to keep an old sampler has to send it again.
    if (!p->clear) {
      if (auto st = NarrowCount("context", p->context, serving.Context); !st) return call.answer.error(st.error());
      if (auto st = NarrowCount("output_cap", p->output_cap, serving.OutputCap); !st) {
        return call.answer.error(st.error());
      }
      serving.Sampler = p->sampler;
    }
    auto row = db::SetModelServing(db, ctx, prov->ID, p->name, serving);
    // Failures other than not-found, such as a value the store refuses, get the model's path in
    // front of their message. The not-found case is left to the next check, which adds the command
    // that lists models.
    if (!row && !Is(row.error(), db::ErrNotFound)) {
      return call.answer.error(WrapText(
          fmt::format("model {}/{}: {}", p->provider_name, p->name, row.error().message()), row.error()));
    }
    if (!row) return call.answer.error(modelErr(row.error(), p->provider_name, p->name));
    return call.answer.result(row->ToJSON());
  }
  if (m == "model.cost") {
    auto p = DecodeParams<ModelCostParams>(req);
    if (!p) return call.answer.error(p.error());
    auto prov = provider(p->provider_name);
    if (!prov) return call.answer.error(prov.error());
    // This branch does not look the model up, so the empty name is stopped here before a price can
    // be stored under it.
    if (p->name.empty()) return call.answer.error(Error(std::string("model name is empty")));
    // The one-hour rate is passed on as an optional, so the store can still tell a rate that was
    // left out from a rate of 0.
    auto row = db::SetModelCost(db, ctx, prov->ID, p->name, p->input, p->cache_read, p->cache_write, p->output,
                                p->currency, p->cache_write_1h);
    if (!row) return call.answer.error(row.error());
    return call.answer.result(row->ToJSON());
  }
  if (m == "model.alias.set") {
    auto p = DecodeParams<ModelAliasSetParams>(req);
    if (!p) return call.answer.error(p.error());
    auto prov = provider(p->provider_name);
    if (!prov) return call.answer.error(prov.error());
    // An alias is stored against the model's row ID, so the model has to be read first. This also
    // means that an alias for an unknown model is refused before anything is written.
    auto model = db::GetModel(db, ctx, prov->ID, p->name);
    if (!model && !Is(model.error(), db::ErrNotFound)) {
      return call.answer.error(WrapText(
          fmt::format("model {}/{}: {}", p->provider_name, p->name, model.error().message()), model.error()));
    }
    if (!model) return call.answer.error(modelErr(model.error(), p->provider_name, p->name));
    auto row = db::AddModelAlias(db, ctx, p->alias, model->ID, p->effort);
    if (!row) return call.answer.error(row.error());
    return call.answer.result(row->ToJSON());
  }
  if (m == "model.alias.rm") {
    auto p = DecodeParams<ModelAliasRmParams>(req);
    if (!p) return call.answer.error(p.error());
    // An alias is removed by its own name alone, so no provider is looked up and the target model
    // is not touched.
    if (auto st = db::RmModelAlias(db, ctx, p->alias); !st) {
      return call.answer.error(NotFoundOr(st.error(), "model alias", p->alias, "model alias list"));
    }
    return ok();
  }
  if (m == "model.resolve") {
    auto p = DecodeParams<ModelResolveParams>(req);
    if (!p) return call.answer.error(p.error());
    // Resolving is the agent service's work, and the store alone cannot answer. The check comes
    // after decoding, so bad params are reported first, even on a server without an agent.
    if (agent_ == nullptr) return call.answer.error(Error(std::string("model.resolve: the server has no agent service")));
    auto resolved = agent_->ResolveProjectModel(ctx, p->project);
    if (!resolved) return call.answer.error(resolved.error());
    ModelResolveResult out;
    // Copies the resolved row into the wire record, which gives a client the names and settings
    // but no row IDs. Effort and serving values that are unset then drop out in ToJSON.
    out.alias = resolved->alias;
    out.provider = resolved->model.ProviderName;
    out.model = resolved->model.Name;
    out.effort = resolved->model.ReasoningEffort;
    db::ModelServing s = resolved->model.ServingSpec();
    out.serving = {s.Context, s.OutputCap, s.Sampler};
    return call.answer.result(out.ToJSON());
  }

  // model.observed
  auto p = DecodeParams<ModelObservedParams>(req);
  // The last method, reached by elimination: a model name the router knows but no branch above
  // handles would also arrive here and be decoded as model.observed.
  if (!p) return call.answer.error(p.error());
  // Starts as "nothing observed" with the request's names echoed. That is also the answer when
  // there is no agent service or the pair was not seen. The names are not checked against the
  // store, so an unknown provider or model gets observed false and no error.
  ModelObservedResult out;
  out.provider = p->provider;
  out.model = p->model;
  if (agent_ != nullptr) {
    if (auto seen = agent_->ObservedFingerprints().ForModel(p->provider, p->model)) {
      out.observed = true;
      out.served = seen->served_model_name;
      out.fingerprint = seen->fingerprint;
      out.observed_at = RFC3339Milli(seen->at_ms);
    }
  }
  return call.answer.result(out.ToJSON());
}

}  // namespace kiv::rpc
