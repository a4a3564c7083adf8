// Credentials: named sets of fields the server needs to call an outside service on the user's
// behalf, grouped by service. A field is secret unless its name is in the credential's public
// list. The only service today is "web" (the web tools' search/fetch provider; a credential is
// named after the provider id and carries its key in "api_key").
//
// Values are stored as they are (the database directory is its owner's alone) because they are
// sent to the service as they are. They never reach an error text, a log line or a JSON form:
// Credential's JSON form has no fields, ListCredentials returns public values only, and
// CredentialFieldNames returns names only. Do not add another serialiser to these records.
//
// Thread-safe as the handle is.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;

// One row of credentials.
struct Credential {
  std::string Service;
  std::string Name;
  // SECRET unless named in Public: field name -> value. Never serialised.
  std::map<std::string, std::string> Fields;
  std::vector<std::string> Public;  // names of the fields whose values may be shown
  int64_t CreatedAt = 0;            // first store, Unix ms
  int64_t UpdatedAt = 0;            // latest store, Unix ms

  // {"service", "name", "public", "created_at", "updated_at"}: never Fields.
  nlohmann::ordered_json ToJSON() const;
};

// The names of a credential's fields, without any value. No JSON form.
struct CredentialNames {
  std::string Service;
  std::string Name;
  std::vector<std::string> Fields;  // every field name, sorted
  std::vector<std::string> Public;  // sorted
};

// The accepted services, in order: "web".
const std::vector<std::string>& CredentialServices();

// Stores (or replaces whole: map, public list and updated_at; created_at stays) and returns the
// record read back. The service must be one of CredentialServices exactly; the name must not be
// empty; nothing else is checked.
Result<Credential> SetCredential(DB& db, const Context& ctx, std::string_view service,
                                 std::string_view name,
                                 const std::map<std::string, std::string>& fields,
                                 const std::vector<std::string>& public_fields);
// The full record, secret values included; ErrNotFound itself when absent.
Result<Credential> GetCredential(DB& db, const Context& ctx, std::string_view service,
                                 std::string_view name);
Result<bool> HasCredential(DB& db, const Context& ctx, std::string_view service,
                           std::string_view name);
// Deletes the row; an error wrapping ErrNotFound when there was none.
Status DeleteCredential(DB& db, const Context& ctx, std::string_view service,
                        std::string_view name);
// Every credential ordered by service then name, Fields holding only the public fields that
// exist in the stored map.
Result<std::vector<Credential>> ListCredentials(DB& db, const Context& ctx);
// Every credential's field names, same order.
Result<std::vector<CredentialNames>> CredentialFieldNames(DB& db, const Context& ctx);

}  // namespace kiv::db
