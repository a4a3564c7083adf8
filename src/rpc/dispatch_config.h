// The "config." family: the configuration tree, one node, and a subtree as a YAML document.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "rpc/dispatch.h"

namespace kiv::rpc {

class Server;

// {"path", "values" (left out when false)}.
struct ConfigPathParams {
  std::string path;
  bool values = false;

  static Result<ConfigPathParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

std::optional<Response> DispatchConfig(Server& server, const Call& call);

}  // namespace kiv::rpc
