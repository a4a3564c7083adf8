/*
 * Answers the credential.* calls against the credential store and turns their records into and out
 * of JSON. The method name is checked first, then the store, then the params are decoded, the
 * store is called and the row it returns is reduced before it goes out. That reduction is what
 * keeps secret values back: list and add answer through CredentialInfo, which has no fields at
 * all, and get through CredentialDetail, which keeps a value only for a field on the row's public
 * list. A stored row must not be put into an answer directly.
 */
#include "rpc/admin/dispatch_credential.h"

#include <algorithm>

#include <fmt/format.h>

#include "db/config/credentials.h"
#include "db/core/db.h"
#include "rpc/transport/params.h"

namespace kiv::rpc {

Result<CredentialAddParams> CredentialAddParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  CredentialAddParams p;
  if (auto st = r->String("service", p.service); !st) return Fail(st.error());
  if (auto st = r->String("name", p.name); !st) return Fail(st.error());
  // A missing or null fields member leaves the map empty and is no error here; anything else that
  // is not an object is refused.
  if (const json::Value* fields = r->Find("fields"); fields != nullptr && !fields->is_null()) {
    if (!fields->is_object()) {
      return Fail(Errorf("fields: want an object of field names to values, got {}", json::TypeText(*fields)));
    }
    for (auto it = fields->begin(); it != fields->end(); ++it) {
      // The error names the field and the type only: the value may be a secret.
      if (!it->is_string()) return Fail(Errorf("fields.{}: want a string, got {}", it.key(), json::TypeText(*it)));
      p.fields[it.key()] = it->get<std::string>();
    }
  }
  if (auto st = r->Strings("public", p.public_fields); !st) return Fail(st.error());
  return p;
}

// Writes each field's value in plain form, public or not, because this is the request a client
// sends. It is not fit for an answer.
json::Value CredentialAddParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["service"] = service;
  v["name"] = name;
  json::Value f = json::Value::object();
  for (const auto& [k, val] : fields) f[k] = val;
  v["fields"] = std::move(f);
  v["public"] = public_fields;
  return v;
}

Result<CredentialKeyParams> CredentialKeyParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  CredentialKeyParams p;
  if (auto st = r->String("service", p.service); !st) return Fail(st.error());
  if (auto st = r->String("name", p.name); !st) return Fail(st.error());
  return p;
}

json::Value CredentialKeyParams::ToJSON() const { return json::Value{{"service", service}, {"name", name}}; }

CredentialInfo CredentialInfo::Of(const db::Credential& c) {
  return CredentialInfo{c.Service, c.Name, c.CreatedAt, c.UpdatedAt};
}

json::Value CredentialInfo::ToJSON() const {
  json::Value v = json::Value::object();
  v["service"] = service;
  v["name"] = name;
  v["created_at"] = created_at;
  v["updated_at"] = updated_at;
  return v;
}

CredentialDetail CredentialDetail::Of(const db::Credential& c) {
  CredentialDetail d{c.Service, c.Name, c.CreatedAt, c.UpdatedAt, {}, {}};
  // A field counts as secret unless its name is found in Public, so an unlisted field is hidden.
  // With Fields {token: t1, url: u1} and Public [url], url goes out with u1 and token by name
  // only. A Public name that matches no field adds nothing.
  for (const auto& [field, value] : c.Fields) {
    if (std::find(c.Public.begin(), c.Public.end(), field) != c.Public.end()) {
      d.public_values[field] = value;
    } else {
      d.secret.push_back(field);
    }
  }
  std::sort(d.secret.begin(), d.secret.end());
  return d;
}

json::Value CredentialDetail::ToJSON() const {
  json::Value v = json::Value::object();
  v["service"] = service;
  v["name"] = name;
  v["created_at"] = created_at;
  v["updated_at"] = updated_at;
  if (!public_values.empty()) {
    json::Value pub = json::Value::object();
    for (const auto& [k, val] : public_values) pub[k] = val;
    v["public"] = std::move(pub);
  }
  if (!secret.empty()) v["secret"] = secret;
  return v;
}

std::optional<Response> DispatchCredential(const StoreFamily& f, const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  // Runs before the store check, so an unknown method is reported as such even on a server without
  // a store.
  if (m != "credential.add" && m != "credential.get" && m != "credential.list" && m != "credential.delete") {
    return MethodNotFound(req);
  }
  if (f.db == nullptr) return call.answer.error(Error(fmt::format("{}: the server has no store", m)));
  db::DB& db = *f.db;
  const Context& ctx = call.req_ctx;
  auto noCredential = [&](const CredentialKeyParams& p) {
    return call.answer.error(Errorf("no credential {}/{}; `key list` shows the ones that exist", p.service, p.name));
  };

  if (m == "credential.list") {
    auto list = db::ListCredentials(db, ctx);
    if (!list) return call.answer.error(list.error());
    json::Value rows = json::Value::array();
    for (const auto& c : *list) rows.push_back(CredentialInfo::Of(c).ToJSON());
    return call.answer.result(json::Value{{"credentials", std::move(rows)}});
  }
  if (m == "credential.add") {
    auto p = DecodeParams<CredentialAddParams>(req);
    if (!p) return call.answer.error(p.error());
    auto stored = db::SetCredential(db, ctx, p->service, p->name, p->fields, p->public_fields);
    if (!stored) return call.answer.error(stored.error());
    return call.answer.result(CredentialInfo::Of(*stored).ToJSON());
  }
  // Both remaining methods, get and delete, take the same service and name key.
  auto p = DecodeParams<CredentialKeyParams>(req);
  if (!p) return call.answer.error(p.error());
  if (m == "credential.get") {
    auto c = db::GetCredential(db, ctx, p->service, p->name);
    if (!c) {
      if (Is(c.error(), db::ErrNotFound)) return noCredential(*p);
      return call.answer.error(c.error());
    }
    return call.answer.result(CredentialDetail::Of(*c).ToJSON());
  }
  // Reached by elimination: a method added to the name check at the top without a branch of its
  // own would end up deleting.
  if (auto st = db::DeleteCredential(db, ctx, p->service, p->name); !st) {
    if (Is(st.error(), db::ErrNotFound)) return noCredential(*p);
    return call.answer.error(st.error());
  }
  return call.answer.result(json::Value{{"service", p->service}, {"name", p->name}});
}

}  // namespace kiv::rpc
