// The server's requests to a peer that runs tools: every connection this program dials answers
// `workspace.create`, `workspace.destroy`, `workspace.status`, `skills.scan`,
// `project.context.read`, `project.context.fetch` and `file.read` besides `tool.run`. The
// handlers decode the request's parameters, do the work under the connection's context and answer
// a result record. They share no state and take no lock, so any number may run at once.
//
//   auto client = rpc::Client::Dial(...);
//   toolhost::RegisterWorkspaceHandlers(**client);   // before the connection is used
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "toolhost/contextfetch.h"

namespace kiv::toolhost {

// A request handler as the RPC client runs it: the connection's context and the raw parameters
// (null when absent) in, the result value (or the error, sent as the request's error) out.
using RequestHandler = std::function<kiv::Result<json::Value>(const Context&, const json::Value&)>;

// The seven handlers, in the order they are registered.
std::vector<std::pair<std::string, RequestHandler>> WorkspaceHandlers();

// Installs the seven handlers on anything with OnRequest(method, handler) (the RPC client).
template <class Registerer>
void RegisterWorkspaceHandlers(Registerer& r) {
  for (auto& [method, handler] : WorkspaceHandlers()) r.OnRequest(method, std::move(handler));
}

// The body of `project.context.read`: the named files of dir, read whole, in request order.
// Empty names, files that cannot be read and names that lead out of dir (by ".." or by a symbolic
// link) are left out without a note.
kiv::Result<std::vector<ProjectContextReadEntry>> ReadContextFiles(
    const std::string& dir, const std::vector<std::string>& files);

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);

}  // namespace kiv::toolhost
