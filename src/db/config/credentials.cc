/*
 * Keeps named credentials as rows whose field map and public list are JSON text, and controls how
 * much of each row a caller gets back. SetCredential validates, upserts and returns what
 * GetCredential then reads. GetCredential is the path that hands out secret values;
 * ListCredentials filters the map by the public list, and CredentialFieldNames keeps only the
 * keys. The two listing functions load all rows through readAll and decode afterwards, so one
 * corrupt row fails the whole listing. Errors name the service, credential or field at fault, but
 * not a field's value.
 */
#include "db/config/credentials.h"

#include <algorithm>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/core/wire.h"
#include "db/core/string_list.h"
#include "db/core/names.h"

namespace kiv::db {

nlohmann::ordered_json Credential::ToJSON() const {
  nlohmann::ordered_json j;
  j["service"] = Service;
  j["name"] = Name;
  // Set to an array up front, since an untouched entry would stay null and an empty list would not
  // appear as [].
  j["public"] = nlohmann::ordered_json::array();
  for (const auto& p : Public) j["public"].push_back(p);
  j["created_at"] = CreatedAt;
  j["updated_at"] = UpdatedAt;
  return j;
}

const std::vector<std::string>& CredentialServices() {
  // Built once on first use and deliberately not destroyed, so the returned reference stays valid
  // even while static objects are torn down at exit.
  static const auto* services = new std::vector<std::string>{"web"};
  return *services;
}

namespace {

// The stored map. The parser's own message quotes the text near the fault, which here may be a
// secret value, so the error says only what was wrong in kind.
Result<std::map<std::string, std::string>> decodeFields(std::string_view text) {
  // The same bounds as the shared reader, checked first, so a damaged row cannot exhaust the stack.
  if (text.size() > json::kMaxTextBytes) return Fail(std::string("JSON text too large"));
  if (!json::DepthWithin(text, json::kMaxDepth)) return Fail(std::string("JSON nested too deep"));
  // With exceptions off a syntax error yields a discarded value, so the parser's message with its
  // quoted text is never produced. Empty text also ends up here as invalid JSON.
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail(std::string("invalid JSON"));
  if (!j.is_object()) return Fail(std::string("not a JSON object"));
  std::map<std::string, std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) {
      // Names the field but not its value, which may be secret even though it has the wrong type.
      return Fail(fmt::format("value of field {} is not a string", Quote(it.key())));
    }
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

std::string encodeFields(const std::map<std::string, std::string>& fields) {
  // Starting from an object matters for an empty map: it encodes as {}, whereas a default value
  // would encode as null and decodeFields would refuse it on the next read.
  nlohmann::json j = nlohmann::json::object();  // sorted keys
  for (const auto& [k, v] : fields) j[k] = v;
  return json::Encode(j);
}

std::string encodePublic(const std::vector<std::string>& names) {
  // An empty list encodes as [] for the same reason; order and duplicates are kept as given.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& n : names) j.push_back(n);
  return json::Encode(j);
}

std::string joinServices() {
  std::string out;
  for (const auto& s : CredentialServices()) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// "<op> <service>/<name>: <detail>: <cause>" with cause kept in the chain.
Error wrapCred(std::string_view op, std::string_view service, std::string_view name,
               std::string_view detail, const Error& cause) {
  // For get credential, web, main and the detail "corrupt fields", a cause of "invalid JSON" gives
  // "get credential web/main: corrupt fields: invalid JSON". An empty detail drops its part
  // together with the colon.
  std::string msg = fmt::format("{} {}/{}: ", op, service, name);
  if (!detail.empty()) msg += fmt::format("{}: ", detail);
  msg += cause.message();
  return WrapText(std::move(msg), cause);
}

// A row as stored: fields and pub are still JSON text, and fields includes the secret values, so
// it should stay inside this namespace.
struct StoredCredential {
  std::string service, name, fields, pub;
  int64_t created_at = 0, updated_at = 0;
};

// Every row, ordered by service then name; a failure found after the last row comes back as it
// is, any other is wrapped with op.
Result<std::vector<StoredCredential>> readAll(DB& db, const Context& ctx, std::string_view op) {
  auto rows = db.Query(ctx,
                       "SELECT service, name, fields, public, created_at, updated_at "
                       "FROM credentials ORDER BY service, name");
  if (!rows) return Fail(Wrap(op, rows.error()));
  // Rows are gathered undecoded, so callers do their decoding after the query has been read to its
  // end.
  std::vector<StoredCredential> out;
  while (rows->Next()) {
    StoredCredential c;
    if (auto st = rows->Scan({&c.service, &c.name, &c.fields, &c.pub, &c.created_at,
                              &c.updated_at});
        !st) {
      return Fail(Wrap(op, st.error()));
    }
    out.push_back(std::move(c));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

}  // namespace

Result<Credential> SetCredential(DB& db, const Context& ctx, std::string_view service,
                                 std::string_view name,
                                 const std::map<std::string, std::string>& fields,
                                 const std::vector<std::string>& public_fields) {
  const auto& services = CredentialServices();
  // The match is exact, so "Web" is refused; the message lists what is accepted.
  if (std::find(services.begin(), services.end(), service) == services.end()) {
    return Fail(fmt::format("unknown credential service {} (services: {})", Quote(service),
                            joinServices()));
  }
  if (name.empty()) return Fail(std::string("credential name must not be empty"));
  if (auto st = ValidNodeName("credential", name); !st) return Fail(st.error());
  // JSON carries only valid UTF-8; a secret must come back with the bytes it went in with, so one
  // that cannot is refused (its value never shown).
  for (const auto& [field, value] : fields) {
    if (!validUTF8(field)) {
      // The bad name itself is left out of the message, as its bytes could not be shown as valid
      // text. The next check can quote the field because its name has passed by then.
      return Fail(fmt::format("set credential {}/{}: a field name is not valid UTF-8", service, name));
    }
    if (!validUTF8(value)) {
      return Fail(fmt::format("set credential {}/{}: the value of field {} is not valid UTF-8 and cannot be stored "
                              "unchanged",
                              service, name, Quote(field)));
    }
  }
  // A public name need not exist in fields: it is stored anyway, and ListCredentials skips it when
  // it picks values.
  for (const auto& p : public_fields) {
    if (!validUTF8(p)) return Fail(fmt::format("set credential {}/{}: a public field name is not valid UTF-8", service, name));
  }
  const int64_t now = NowMs();
  // A conflict replaces the map as a whole, without merging: storing {a, b} and then {a} leaves
  // only a. created_at is not in the SET list, so the first store's time survives.
  auto r = db.Exec(ctx,
                   "INSERT INTO credentials(service, name, fields, public, created_at, updated_at) "
                   "VALUES(?, ?, ?, ?, ?, ?) "
                   "ON CONFLICT(service, name) DO UPDATE SET fields = excluded.fields, "
                   "public = excluded.public, updated_at = excluded.updated_at",
                   service, name, encodeFields(fields), encodePublic(public_fields), now, now);
  if (!r) return Fail(wrapCred("set credential", service, name, "", r.error()));
  // Reading back returns the stored created_at, which differs from now when an existing row was
  // replaced. The result includes the secret values.
  return GetCredential(db, ctx, service, name);
}

Result<Credential> GetCredential(DB& db, const Context& ctx, std::string_view service,
                                 std::string_view name) {
  StoredCredential s;
  auto st = db.QueryRow(ctx,
                        "SELECT service, name, fields, public, created_at, updated_at "
                        "FROM credentials WHERE service = ? AND name = ?",
                        service, name)
                .Scan({&s.service, &s.name, &s.fields, &s.pub, &s.created_at, &s.updated_at});
  if (!st) {
    // Absence is returned as the bare ErrNotFound, without the service and name, so a caller can
    // tell it from a row that exists but fails to decode.
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(wrapCred("get credential", service, name, "", st.error()));
  }
  auto fields = decodeFields(s.fields);
  if (!fields) return Fail(wrapCred("get credential", service, name, "corrupt fields", fields.error()));
  auto pub = DecodeStringListOrEmpty(s.pub);
  if (!pub) return Fail(wrapCred("get credential", service, name, "corrupt public", pub.error()));
  return Credential{.Service = std::move(s.service),
                    .Name = std::move(s.name),
                    .Fields = std::move(*fields),
                    .Public = std::move(*pub),
                    .CreatedAt = s.created_at,
                    .UpdatedAt = s.updated_at};
}

Result<bool> HasCredential(DB& db, const Context& ctx, std::string_view service,
                           std::string_view name) {
  bool found = false;
  // EXISTS yields one row whether or not the credential is there, so absence arrives as false and
  // not as ErrNoRows. The stored JSON is not decoded, so a corrupt credential counts as present
  // here while GetCredential fails on it.
  auto st = db.QueryRow(ctx,
                        "SELECT EXISTS(SELECT 1 FROM credentials WHERE service = ? AND name = ?)",
                        service, name)
                .Scan({&found});
  if (!st) return Fail(wrapCred("has credential", service, name, "", st.error()));
  return found;
}

Status DeleteCredential(DB& db, const Context& ctx, std::string_view service,
                        std::string_view name) {
  auto r = db.Exec(ctx, "DELETE FROM credentials WHERE service = ? AND name = ?", service, name);
  if (!r) return Fail(wrapCred("delete credential", service, name, "", r.error()));
  // A DELETE that matches nothing succeeds as SQL, so the count decides; deleting the same
  // credential twice fails the second time. The text gains the service and name while nf stays in
  // the chain for Is to find.
  if (r->rows_affected == 0) {
    Error nf(ErrNotFound);
    return Fail(WrapText(fmt::format("{}: credential {}/{}", nf.message(), service, name), nf));
  }
  return Ok();
}

Result<std::vector<Credential>> ListCredentials(DB& db, const Context& ctx) {
  auto rows = readAll(db, ctx, "list credentials");
  if (!rows) return Fail(rows.error());
  std::vector<Credential> out;
  for (auto& s : *rows) {
    auto fields = decodeFields(s.fields);
    if (!fields) {
      // The detail sits in op here, which puts it ahead of the name: "list credentials: corrupt
      // fields for web/main: invalid JSON".
      return Fail(wrapCred("list credentials: corrupt fields for", s.service, s.name, "",
                           fields.error()));
    }
    auto pub = DecodeStringListOrEmpty(s.pub);
    if (!pub) {
      return Fail(wrapCred("list credentials: corrupt public for", s.service, s.name, "",
                           pub.error()));
    }
    // The moves must come after both decode checks, because their error texts still use s.service
    // and s.name. Fields starts empty and is filled below by permission, so a field that is not
    // listed stays secret by default.
    Credential c{.Service = std::move(s.service),
                 .Name = std::move(s.name),
                 .Fields = {},
                 .Public = std::move(*pub),
                 .CreatedAt = s.created_at,
                 .UpdatedAt = s.updated_at};
    // Only public fields that exist leave the store; every secret stays behind.
    for (const auto& p : c.Public) {
      // With stored fields {api_key, url} and the public list [url, region], Fields receives url
      // alone: api_key is not listed and region has no value. A name listed twice is harmless,
      // since the second emplace does nothing.
      if (auto it = fields->find(p); it != fields->end()) c.Fields.emplace(it->first, it->second);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Decodes the full map, then copies its keys and lets the values go with it at the end of each
// round. Unlike ListCredentials it shows the names of secret fields too, and it returns public
// names even when no such field is stored.
Result<std::vector<CredentialNames>> CredentialFieldNames(DB& db, const Context& ctx) {
  auto rows = readAll(db, ctx, "credential field names");
  if (!rows) return Fail(rows.error());
  std::vector<CredentialNames> out;
  for (auto& s : *rows) {
    auto fields = decodeFields(s.fields);
    if (!fields) {
      return Fail(wrapCred("credential field names", s.service, s.name, "corrupt fields",
                           fields.error()));
    }
    auto pub = DecodeStringListOrEmpty(s.pub);
    if (!pub) {
      return Fail(wrapCred("credential field names", s.service, s.name, "corrupt public",
                           pub.error()));
    }
    CredentialNames n{.Service = std::move(s.service), .Name = std::move(s.name)};
    for (const auto& [k, _] : *fields) n.Fields.push_back(k);  // map order: sorted
    n.Public = std::move(*pub);
    // The stored list keeps the order it was given in, so it is sorted here to match Fields: [url,
    // region] becomes [region, url]. Only this copy changes, not the row.
    std::sort(n.Public.begin(), n.Public.end());
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace kiv::db
