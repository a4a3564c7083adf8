#include "db/config/providers.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/core/names.h"

namespace kiv::db {
namespace {

std::string KindList() { return fmt::format("{}", fmt::join(ProviderKinds, " | ")); }

bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// reg-name = *( unreserved / pct-encoded / sub-delims ), plus non-ASCII bytes
bool ValidRegName(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) return false;
      i += 2;
      continue;
    }
    // Bytes of UTF-8 pass: an internationalised host name is resolved by the client.
    if (!IsUnreserved(c) && !IsSubDelim(c) && static_cast<unsigned char>(c) < 0x80) return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address (with an optional zone "%25...") or an IPvFuture.
bool ValidIPLiteral(std::string_view lit) {
  if (lit.empty()) return false;
  for (char c : lit) {
    if (!IsHex(c) && c != ':' && c != '.' && c != '%' && !IsUnreserved(c) && !IsSubDelim(c)) return false;
  }
  return true;
}

bool AllDigits(std::string_view s) { return std::ranges::all_of(s, IsDigit); }

// Whether text is an RFC 3986 URI with a scheme and a non-empty host. A bare path, a scheme with
// an opaque part ("localhost:8080") and an empty authority ("http://") have no host.
bool HasSchemeAndHost(std::string_view text) {
  // No URI holds a control character or a blank; a request line built from one would break.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  size_t colon = text.find_first_of(":/?#");
  if (colon == std::string_view::npos || colon == 0 || text[colon] != ':') return false;
  std::string_view scheme = text.substr(0, colon);
  if (!IsAlpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (!ValidIPLiteral(authority.substr(1, close - 1))) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    if (!ValidRegName(host)) return false;
  }
  if (!AllDigits(port)) return false;
  return !host.empty();
}

// Steps 3 to 5 of an add: base URL, insert, record. The kind is already checked.
Result<Provider> InsertProvider(Executor& ex, const Context& ctx, const std::string& name,
                                const std::string& base_url, const std::string& api_key, const std::string& kind) {
  if (auto st = ValidNodeName("provider", name); !st) return Fail(Wrap("add provider", st.error()));
  if (auto st = checkProviderBaseURL(base_url); !st) {
    return Fail(WrapText(fmt::format("add provider {}: {}", Quote(name), st.error().message()), st.error()));
  }
  int64_t now = NowMs();
  auto r = ex.Exec(ctx, "INSERT INTO providers (name, base_url, api_key, kind, created_at) VALUES (?, ?, ?, ?, ?)",
                   name, base_url, api_key, kind, now);
  if (!r) {
    if (IsUniqueViolation(r.error())) {
      return Fail(WrapText(fmt::format("add provider: provider {} already exists (provider set changes it)", Quote(name)),
                           r.error()));
    }
    return Fail(Wrap("add provider", r.error()));
  }
  return Provider{r->last_insert_id, name, base_url, api_key, kind, now};
}

constexpr std::string_view kProviderColumns = "id, name, base_url, api_key, kind, created_at";

Status ScanProvider(RowScanner& row, Provider& p) {
  return row.Scan({&p.ID, &p.Name, &p.BaseURL, &p.APIKey, &p.Kind, &p.CreatedAt});
}

Result<Provider> ProviderWhere(Executor& ex, const Context& ctx, std::string_view condition, const Arg& arg) {
  const Arg args[] = {arg};
  Row row = ex.QueryRowArgs(ctx, fmt::format("SELECT {} FROM providers WHERE {}", kProviderColumns, condition), args);
  Provider p;
  if (auto st = ScanProvider(row, p); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  return p;
}

template <class T>
Status Member(const nlohmann::ordered_json& j, const char* key, T& dest) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Fail(fmt::format("provider {}: want a string", key));
  } else {
    if (!it->is_number_integer()) return Fail(fmt::format("provider {}: want an integer", key));
  }
  dest = it->get<T>();
  return Ok();
}

}  // namespace

bool ValidProviderKind(std::string_view kind) {
  return std::ranges::find(ProviderKinds, kind) != ProviderKinds.end();
}

std::string DefaultProviderKind(std::string_view name) { return name == "mock" ? "mock" : "openai"; }

nlohmann::ordered_json PublicProvider::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["name"] = Name;
  j["base_url"] = BaseURL;
  j["kind"] = Kind;
  j["created_at"] = CreatedAt;
  return j;
}

Result<Provider> Provider::FromJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Fail(Error("provider: want an object"));
  Provider p;
  for (auto st : {Member(j, "id", p.ID), Member(j, "name", p.Name), Member(j, "base_url", p.BaseURL),
                  Member(j, "api_key", p.APIKey), Member(j, "kind", p.Kind), Member(j, "created_at", p.CreatedAt)}) {
    if (!st) return Fail(st.error());
  }
  return p;
}

Status checkProviderBaseURL(std::string_view url) {
  if (url.empty()) return Fail(Error("the base_url cannot be empty: no client has an endpoint to call"));
  if (!HasSchemeAndHost(url)) {
    return Fail(fmt::format("base_url {} is not absolute: it needs a scheme and a host", Quote(url)));
  }
  return Ok();
}

Result<Provider> AddProvider(DB& db, const Context& ctx, const std::string& name, const std::string& base_url,
                             const std::string& api_key, const std::string& kind) {
  std::string effective = kind.empty() ? DefaultProviderKind(name) : kind;
  if (!ValidProviderKind(effective)) {
    return Fail(fmt::format("add provider: unknown kind {} (valid: {})", Quote(effective), KindList()));
  }
  return InsertProvider(db.conn(), ctx, name, base_url, api_key, effective);
}

Status addProviderOn(Executor& ex, const Context& ctx, const std::string& name, const std::string& base_url,
                     const std::string& kind) {
  std::string effective = kind.empty() ? DefaultProviderKind(name) : kind;
  if (!ValidProviderKind(effective)) {
    return Fail(fmt::format("unknown kind {} (valid: {})", Quote(effective), KindList()));
  }
  // Configuration documents carry no keys: the key is set afterwards.
  auto p = InsertProvider(ex, ctx, name, base_url, "", effective);
  if (!p) return Fail(p.error());
  return Ok();
}

Result<std::vector<Provider>> ListProviders(DB& db, const Context& ctx) {
  auto rows = db.Query(ctx, fmt::format("SELECT {} FROM providers ORDER BY name", kProviderColumns));
  if (!rows) return Fail(rows.error());
  std::vector<Provider> out;
  while (rows->Next()) {
    Provider p;
    if (auto st = ScanProvider(*rows, p); !st) return Fail(st.error());
    out.push_back(std::move(p));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

Result<Provider> providerByNameOn(Executor& ex, const Context& ctx, const std::string& name) {
  return ProviderWhere(ex, ctx, "name = ?", name);
}

Result<Provider> ProviderByName(DB& db, const Context& ctx, const std::string& name) {
  return providerByNameOn(db.conn(), ctx, name);
}

Result<Provider> getProviderOn(Executor& ex, const Context& ctx, int64_t id) {
  return ProviderWhere(ex, ctx, "id = ?", id);
}

Result<Provider> GetProvider(DB& db, const Context& ctx, int64_t id) { return getProviderOn(db.conn(), ctx, id); }

Result<Provider> UpdateProviderField(DB& db, const Context& ctx, const std::string& name, const std::string& field,
                                     const std::string& value) {
  Result<Provider> out;
  // The checks (the new name is free) and the write share one write transaction.
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    auto p = providerByNameOn(tx, ctx, name);
    if (!p) return Fail(p.error());
    if (field == "name" && value != p->Name) {
      if (value.empty()) return Fail(fmt::format("provider {}: the name cannot be empty", Quote(p->Name)));
      if (auto st = ValidNodeName("provider", value); !st) {
        return Fail(WrapText(fmt::format("provider {}: {}", Quote(p->Name), st.error().message()), st.error()));
      }
      auto other = providerByNameOn(tx, ctx, value);
      if (other) return Fail(fmt::format("provider {} already exists", Quote(value)));
      if (!Is(other.error(), ErrNotFound)) return Fail(other.error());
    }
    std::string_view column;
    if (field == "name") {
      column = "name";
    } else if (field == "base_url") {
      if (auto st = checkProviderBaseURL(value); !st) {
        return Fail(WrapText(fmt::format("provider {}: {}", Quote(p->Name), st.error().message()), st.error()));
      }
      column = "base_url";
    } else if (field == "api_key") {
      column = "api_key";
    } else if (field == "kind") {
      if (!ValidProviderKind(value)) {
        return Fail(fmt::format("provider {}: unknown kind {} (valid: {})", Quote(p->Name), Quote(value), KindList()));
      }
      column = "kind";
    } else {
      return Fail(fmt::format("provider {}: unknown field {} (valid: name | base_url | api_key | kind)",
                              Quote(p->Name), Quote(field)));
    }
    if (auto r = tx.Exec(ctx, fmt::format("UPDATE providers SET {} = ? WHERE id = ?", column), value, p->ID); !r) {
      return Fail(Wrap("provider set", r.error()));
    }
    out = providerByNameOn(tx, ctx, field == "name" ? value : p->Name);
    return out ? Ok() : Fail(out.error());
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<Model>> DeleteProvider(DB& db, const Context& ctx, const std::string& name) {
  std::vector<Model> removed;
  // The in-use checks and the deletes share one write transaction, so no session can start
  // naming one of the models between them.
  auto st = db.WithTx(ctx, DB::TxMode::kImmediate, [&](Tx& tx) -> Status {
    auto p = providerByNameOn(tx, ctx, name);
    if (!p) return Fail(p.error());
    auto all = listModelsOn(tx, ctx);
    if (!all) return Fail(all.error());
    for (Model& m : *all) {
      if (m.ProviderID == p->ID) removed.push_back(std::move(m));
    }
    std::vector<std::string> blocked;
    for (const Model& m : removed) {
      auto sessions = sessionsUsingModelOn(tx, ctx, m.ID);
      if (!sessions) return Fail(sessions.error());
      auto messages = messagesUsingModelOn(tx, ctx, m.ID);
      if (!messages) return Fail(messages.error());
      auto billed = billedCallsOfModelOn(tx, ctx, m.ID);
      if (!billed) return Fail(billed.error());
      if (!sessions->empty() || *messages > 0 || *billed > 0) {
        blocked.push_back(modelInUse(m.Path(), *sessions, *messages, *billed));
      }
    }
    if (!blocked.empty()) {
      return Fail(fmt::format("provider {} cannot be removed: {} of its models are in use:\n{}", Quote(p->Name),
                              blocked.size(), fmt::join(blocked, "\n")));
    }
    // Bindings first: model_aliases refers to models without a cascade.
    if (auto r = tx.Exec(ctx, "DELETE FROM model_aliases WHERE model_id IN (SELECT id FROM models WHERE provider_id = ?)",
                         p->ID);
        !r) {
      return Fail(Wrap("provider rm: delete bindings", r.error()));
    }
    // Its models and price rows go with it through the cascading references.
    if (auto r = tx.Exec(ctx, "DELETE FROM providers WHERE id = ?", p->ID); !r) {
      return Fail(Wrap("provider rm: delete provider", r.error()));
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return removed;
}

}  // namespace kiv::db
