// The "provider." family: the model endpoints in the store, and the agent service's live table
// of chat clients kept in step with them so that an edit is used by the next model call.
#include "rpc/admin/dispatch_provider.h"

#include <fmt/format.h>

#include "agent/service.h"
#include "db/config/providers.h"
#include "rpc/admin/provider_url.h"
#include "rpc/transport/conn_server.h"
#include "rpc/transport/params.h"
#include "rpc/turns/not_found.h"

namespace kiv::rpc {
namespace {

// Reads the string members in the order of keys, each into the field its member pointer names, and
// stops at the first failure. Fields read before that stay filled in out, so the callers drop the
// whole record on an error.
template <class T>
Status ReadStrings(const json::RecordReader& r, std::initializer_list<std::pair<const char*, std::string T::*>> keys,
                   T& out) {
  for (const auto& [key, member] : keys) {
    if (auto st = r.String(key, out.*member); !st) return st;
  }
  return Ok();
}

}  // namespace

Result<ProviderAddParams> ProviderAddParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ProviderAddParams p;
  auto st = ReadStrings<ProviderAddParams>(*r,
                                           {{"name", &ProviderAddParams::name},
                                            {"base_url", &ProviderAddParams::base_url},
                                            {"api_key", &ProviderAddParams::api_key},
                                            {"kind", &ProviderAddParams::kind}},
                                           p);
  if (!st) return Fail(st.error());
  return p;
}

json::Value ProviderAddParams::ToJSON() const {
  // This is the request record, so the key is written as it was given. Answers about stored rows
  // go through Public() instead.
  return json::Value{{"name", name}, {"base_url", base_url}, {"api_key", api_key}, {"kind", kind}};
}

Result<ProviderSetParams> ProviderSetParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ProviderSetParams p;
  auto st = ReadStrings<ProviderSetParams>(
      *r,
      {{"name", &ProviderSetParams::name}, {"field", &ProviderSetParams::field}, {"value", &ProviderSetParams::value}},
      p);
  if (!st) return Fail(st.error());
  return p;
}

json::Value ProviderSetParams::ToJSON() const {
  return json::Value{{"name", name}, {"field", field}, {"value", value}};
}

Result<ProviderRmParams> ProviderRmParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ProviderRmParams p;
  if (auto st = r->String("name", p.name); !st) return Fail(st.error());
  return p;
}

json::Value ProviderRmParams::ToJSON() const { return json::Value{{"name", name}}; }

std::optional<Response> ProviderFamily::dispatchProvider(const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  // The names are listed by hand because the code after the last branch takes whatever is left to
  // be provider.set. A name added here without a branch of its own would run as that edit.
  if (m != "provider.add" && m != "provider.set" && m != "provider.rm" && m != "provider.list") {
    return MethodNotFound(req);
  }
  if (db_ == nullptr) return call.answer.error(Error(fmt::format("{}: the server has no store", m)));
  const Context& ctx = call.req_ctx;

  // The live table gets a client built from the row as stored, under the row's current name.
  auto install = [this](const db::Provider& row) {
    // Without an agent service the store is changed alone. The callers run this only after the
    // store has accepted the row, so a refused add or edit leaves the live table as it was.
    if (agent_ != nullptr) agent_->SetProvider(row.Name, agent::ClientFor(row));
  };

  if (m == "provider.list") {
    auto rows = db::ListProviders(*db_, ctx);
    if (!rows) return call.answer.error(rows.error());
    json::Value list = json::Value::array();
    // Rows leave the server through Public(), here and in the answers to provider.add and
    // provider.set.
    for (const auto& row : *rows) list.push_back(row.Public().ToJSON());
    return call.answer.result(json::Value{{"providers", std::move(list)}});
  }

  if (m == "provider.add") {
    auto p = DecodeParams<ProviderAddParams>(req);
    if (!p) return call.answer.error(p.error());
    // The client and the answer are both made from the row the store returns, not from the params,
    // so a kind the store chose for an empty one shows in them.
    auto row = db::AddProvider(*db_, ctx, p->name, p->base_url, p->api_key, p->kind);
    if (!row) return call.answer.error(row.error());
    install(*row);
    return call.answer.result(row->Public().ToJSON());
  }

  if (m == "provider.rm") {
    auto p = DecodeParams<ProviderRmParams>(req);
    if (!p) return call.answer.error(p.error());
    // The store returns models with the deletion and the answer passes them on; when there are
    // none, it is {"models": []}.
    auto models = db::DeleteProvider(*db_, ctx, p->name);
    if (!models) return call.answer.error(NotFoundOr(models.error(), "provider", p->name, "provider list"));
    json::Value list = json::Value::array();
    for (const auto& model : *models) list.push_back(model.ToJSON());
    return call.answer.result(json::Value{{"models", std::move(list)}});
  }

  // provider.set
  auto p = DecodeParams<ProviderSetParams>(req);
  if (!p) return call.answer.error(p.error());
  // The check needs kind and URL together, but an edit carries just one of them, so the other is
  // taken from the stored row. Setting base_url, for example, checks the new URL against the
  // stored kind. Edits of other fields skip this extra read.
  if (p->field == "kind" || p->field == "base_url") {
    auto stored = db::ProviderByName(*db_, ctx, p->name);
    if (!stored) return call.answer.error(NotFoundOr(stored.error(), "provider", p->name, "provider list"));
    std::string kind = p->field == "kind" ? p->value : stored->Kind;
    std::string url = p->field == "base_url" ? p->value : stored->BaseURL;
    // An unknown kind is left to the store, which names the valid ones.
    if (kind.empty() || db::ValidProviderKind(kind)) {
      // This runs before the write, so a pair that does not fit leaves the stored row unchanged.
      // An empty kind is checked too.
      if (auto st = CheckProviderBaseURL(p->name, kind, url); !st) return call.answer.error(st.error());
    }
  }
  // The request names the row as it was before the edit. After renaming "a" to "b", the returned
  // row, and with it the answer, says "b".
  auto row = db::UpdateProviderField(*db_, ctx, p->name, p->field, p->value);
  if (!row) return call.answer.error(NotFoundOr(row.error(), "provider", p->name, "provider list"));
  install(*row);
  return call.answer.result(row->Public().ToJSON());
}

}  // namespace kiv::rpc
