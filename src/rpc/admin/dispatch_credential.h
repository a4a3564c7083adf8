// The "credential." family: credentials for outside services, stored by clients and read back
// without their secret values. No answer of this family carries the value of a secret field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rpc/admin/store_family.h"
#include "rpc/transport/dispatch.h"
#include "rpc/turns/parts.h"

namespace kiv::db {
struct Credential;
}

namespace kiv::rpc {

struct CredentialAddParams {
  std::string service;
  std::string name;
  std::map<std::string, std::string> fields;  // SECRET unless named in public
  std::vector<std::string> public_fields;     // "public"

  static Result<CredentialAddParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// credential.get and credential.delete.
struct CredentialKeyParams {
  std::string service;
  std::string name;

  static Result<CredentialKeyParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// A credential without any field.
struct CredentialInfo {
  std::string service;
  std::string name;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  static CredentialInfo Of(const db::Credential& c);
  json::Value ToJSON() const;
};

// A credential with its public values and only the names of its secret fields.
struct CredentialDetail {
  std::string service;
  std::string name;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::map<std::string, std::string> public_values;  // "public"; left out when none
  std::vector<std::string> secret;                   // names only, ascending; left out when none

  // Splits the credential's fields by its public list; secret values are not copied.
  static CredentialDetail Of(const db::Credential& c);
  json::Value ToJSON() const;
};

std::optional<Response> DispatchCredential(const StoreFamily& f, const Call& call);

}  // namespace kiv::rpc
