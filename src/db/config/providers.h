// Providers: the model endpoints of the install (a unique name, a base URL, an API key and the
// wire format the endpoint speaks).
//
// The API key is a secret the server must send as it is, so the store keeps it unchanged. It never
// leaves the server: `Provider` has no JSON form of its own, and every answer or export is built
// from `PublicProvider`, which has no key field, so no handler can forget to clear it. Requests
// that set a key (provider.add, provider.set) carry it in through `Provider::FromJSON`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/config/models.h"
#include "db/core/sql.h"

namespace kiv::db {

class DB;

// The wire formats, in the order messages print them.
inline constexpr std::array<std::string_view, 3> ProviderKinds = {"openai", "anthropic", "mock"};
// Exact, case-sensitive membership.
bool ValidProviderKind(std::string_view kind);
// "mock" for the provider named exactly "mock", "openai" for every other name.
std::string DefaultProviderKind(std::string_view name);

// A provider as it leaves the server: everything but the key.
struct PublicProvider {
  int64_t ID = 0;
  std::string Name;
  std::string BaseURL;
  std::string Kind;
  int64_t CreatedAt = 0;

  nlohmann::ordered_json ToJSON() const;
};

// One row of `providers`, key included. Stays inside the server process.
struct Provider {
  int64_t ID = 0;
  std::string Name;
  std::string BaseURL;
  std::string APIKey;  // may be empty: a local endpoint needs none
  std::string Kind;
  int64_t CreatedAt = 0;

  PublicProvider Public() const { return {ID, Name, BaseURL, Kind, CreatedAt}; }
  // Reads a request's provider object (keys id, name, base_url, api_key, kind, created_at; each
  // optional). A member of the wrong type is refused.
  static Result<Provider> FromJSON(const nlohmann::ordered_json& j);
};

// The store's base-URL check: not empty, and an RFC 3986 URL with a scheme and a host.
Status checkProviderBaseURL(std::string_view url);

// Creates a provider; an empty kind becomes DefaultProviderKind(name).
Result<Provider> AddProvider(DB& db, const Context& ctx, const std::string& name,
                             const std::string& base_url, const std::string& api_key,
                             const std::string& kind);
// The configuration import's writer: no key, no "add provider" words before a kind refusal.
Status addProviderOn(Executor& ex, const Context& ctx, const std::string& name,
                     const std::string& base_url, const std::string& kind);

// Every provider (key included), by name.
Result<std::vector<Provider>> ListProviders(DB& db, const Context& ctx);
// The provider of that exact name, or the bare ErrNotFound.
Result<Provider> ProviderByName(DB& db, const Context& ctx, const std::string& name);
Result<Provider> providerByNameOn(Executor& ex, const Context& ctx, const std::string& name);
// The provider with that row id, or the bare ErrNotFound. (Get: a function may not share the
// record's name without hiding the type.)
Result<Provider> GetProvider(DB& db, const Context& ctx, int64_t id);
Result<Provider> getProviderOn(Executor& ex, const Context& ctx, int64_t id);

// Changes one of name, base_url, api_key, kind and returns the row as stored afterwards.
Result<Provider> UpdateProviderField(DB& db, const Context& ctx, const std::string& name,
                                     const std::string& field, const std::string& value);

// Deletes the provider with its models, their alias bindings and its prices, unless one of its
// models is in use; returns the models that went with it (without capabilities and budget).
Result<std::vector<Model>> DeleteProvider(DB& db, const Context& ctx, const std::string& name);

}  // namespace kiv::db
