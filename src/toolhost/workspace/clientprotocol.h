// The server's requests to a peer that runs tools: every connection this program dials answers
// `workspace.create`, `workspace.destroy`, `workspace.status`, `skills.scan`,
// `project.context.read`, `project.context.fetch` and `file.read` besides `tool.run`. The
// handlers decode the request's parameters, do the work under the connection's context and answer
// a result record. They share no state and take no lock, so any number may run at once.
//
//   auto client = rpc::Client::Dial(...);
//   toolhost::RegisterWorkspaceHandlers(**client);   // before the connection is used
//
// The parameter and result records are the wire shapes of both ends: the server encodes the
// parameters and decodes the results with the same records. Decoding ignores unknown keys and
// leaves absent ones at their zero value; encoding leaves out the optional keys when they are
// empty, zero or false and writes an empty list that is always sent as null.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "toolhost/workspace/contextfetch.h"
#include "toolhost/files/filebytes.h"
#include "toolhost/core/hoststate.h"
#include "toolhost/workspace/skills.h"
#include "toolhost/workspace/workspace.h"

namespace kiv::toolhost {

struct WorkspaceCreateParams {
  std::string strategy;
  std::string base;
  std::string path;
  std::string ref;                       // left out when empty
  std::string setup_command;             // left out when empty
  std::vector<std::string> project_env;  // left out when empty

  static kiv::Result<WorkspaceCreateParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct WorkspaceCreateResult {
  std::string path;

  static kiv::Result<WorkspaceCreateResult> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct WorkspaceDestroyParams {
  std::string strategy;
  std::string base;
  std::string path;
  int64_t session_id = 0;  // left out when 0
  bool force = false;      // left out when false

  static kiv::Result<WorkspaceDestroyParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct WorkspaceDestroyResult {
  bool removed = false;
  std::vector<std::string> dirty;  // left out when empty

  static kiv::Result<WorkspaceDestroyResult> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct WorkspaceStatusParams {
  std::string strategy;
  std::string base;
  std::string path;
  std::string ref;             // left out when empty
  std::string baseline;        // left out when empty
  std::string default_branch;  // left out when empty
  // The session asking: only what its own calls did to the line of work counts. Left out when 0.
  int64_t session_id = 0;

  static kiv::Result<WorkspaceStatusParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// WorkspaceStatusResult (workspace.h) on the wire: "exists" always, the rest left out when empty.
kiv::Result<WorkspaceStatusResult> WorkspaceStatusResultFromJSON(const json::Value& v);
json::Value WorkspaceStatusResultToJSON(const WorkspaceStatusResult& r);

struct ProjectContextReadParams {
  std::string dir;
  std::vector<std::string> files;

  static kiv::Result<ProjectContextReadParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ProjectContextReadResult {
  std::vector<ProjectContextReadEntry> files;  // null when empty

  static kiv::Result<ProjectContextReadResult> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ProjectContextFetchParams {
  std::string dir;
  std::vector<std::string> files;
  std::string branch;  // left out when empty

  static kiv::Result<ProjectContextFetchParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ProjectContextFetchResult {
  std::string rev;  // left out when empty
  std::string branch;
  std::vector<ProjectContextReadEntry> files;  // null when empty

  static kiv::Result<ProjectContextFetchResult> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// A request handler as the RPC client runs it: the connection's context and the raw parameters
// (null when absent) in, the result value (or the error, sent as the request's error) out.
using RequestHandler = std::function<kiv::Result<json::Value>(const Context&, const json::Value&)>;

// The seven handlers, in the order they are registered. They run with state, the host state of
// the host's executor, so that a request reads what the calls recorded; without one, with the
// state their context carries.
std::vector<std::pair<std::string, RequestHandler>> WorkspaceHandlers(std::shared_ptr<HostState> state = nullptr);

// Installs the seven handlers on anything with OnRequest(method, handler) (the RPC client).
template <class Registerer>
void RegisterWorkspaceHandlers(Registerer& r, std::shared_ptr<HostState> state = nullptr) {
  for (auto& [method, handler] : WorkspaceHandlers(state)) r.OnRequest(method, std::move(handler));
}

// The body of `project.context.read`: the named files of dir, read whole, in request order.
// Empty names, files that cannot be read and names that lead out of dir (by ".." or by a symbolic
// link) are left out without a note.
kiv::Result<std::vector<ProjectContextReadEntry>> ReadContextFiles(
    const std::string& dir, const std::vector<std::string>& files);

// Standard base64 with padding, and back (the decoder refuses anything else).
std::string Base64Encode(std::string_view bytes);
kiv::Result<std::string> Base64Decode(std::string_view text);

}  // namespace kiv::toolhost
