// The "config." family: the configuration tree, one node, a subtree as a YAML document, the
// import of a document, and the check and sync of a repository's own configuration file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rpc/transport/dispatch.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

// {"path", "values" (left out when false)}.
struct ConfigPathParams {
  std::string path;
  bool values = false;

  static Result<ConfigPathParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"path", "text" (the document's bytes in standard Base64), "set" (left out when empty), "apply"
// (left out when false)}. FromJSON decodes text back to the bytes.
struct ConfigImportParams {
  std::string path;
  std::string text;  // the bytes
  std::vector<std::string> set;
  bool apply = false;
  bool skip_refused = false;  // left out when false

  static Result<ConfigImportParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"path", "text" (Base64 on the wire), "set" (left out when empty)}.
struct ConfigCheckParams {
  std::string path;
  std::string text;  // the bytes
  std::vector<std::string> set;

  static Result<ConfigCheckParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"path", "text" (Base64 on the wire), "set", "apply", "keep_local" (each left out when empty or
// false), "notice" (absent, true or false)}.
struct ConfigSyncParams {
  std::string path;
  std::string text;  // the bytes
  std::vector<std::string> set;
  bool apply = false;
  std::vector<std::string> keep_local;
  std::optional<bool> notice;  // absent leaves every root's notice-only flag as it is

  static Result<ConfigSyncParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// The --set items as answers per name: each split at its first "=", a repeated name adding a
// value to its list.
Result<std::map<std::string, std::vector<std::string>>> splitSet(const std::vector<std::string>& items);

// What the "config." methods use of the server.
struct ConfigFamily {
  db::DB* db;              // the tree, imports and syncs; null: every method refuses
  agent::Service* agent;   // a provider an import creates joins its live client table; may be null
  ConfigSync& configsync;  // config.sync.status
};

std::optional<Response> DispatchConfig(const ConfigFamily& f, const Call& call);

}  // namespace kiv::rpc
