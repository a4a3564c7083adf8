// Context files as origin holds them: the request that asks a checkout's tool host for the
// files at the tip of origin's branch, without touching the checkout's working tree.
#include <chrono>

#include "rpc/server.h"
#include "toolhost/clientprotocol.h"

namespace kiv::rpc {

namespace {
// A fetch from origin goes over the network on the host's side; a minute bounds a stuck remote.
constexpr auto kContextFetchLimit = std::chrono::seconds(60);
}  // namespace

Result<toolhost::ProjectContextFetchResult> Server::fetchContextFiles(const Context& ctx, const ConnPtr& conn,
                                                                      const std::string& dir,
                                                                      const std::vector<std::string>& files,
                                                                      const std::string& branch) {
  toolhost::ProjectContextFetchParams params{dir, files, branch};
  auto [fctx, cancel] = Context::WithTimeout(ctx, kContextFetchLimit);
  json::Value raw;
  auto st = callHost(fctx, conn, "project.context.fetch", params.ToJSON(), &raw);
  cancel();
  if (!st) return Fail(st.error());
  return toolhost::ProjectContextFetchResult::FromJSON(raw);
}

}  // namespace kiv::rpc
