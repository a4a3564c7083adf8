#include "cmd/kiv-agent/navbenchcmd.h"

#include <iostream>
#include <memory>

#include "cmd/kiv-agent/entry.h"
#include "cmd/kiv-agent/loginstore.h"
#include "cmd/kiv-agent/toolhost.h"
#include "db/core/db.h"
#include "navbench/navbench.h"
#include "toolhost/core/toolhost.h"

namespace kiv::cmd {

int RunNavbenchVerb(const Context& ctx, const std::string& server, const std::string& db_path,
                    const std::vector<std::string>& words) {
  // Opening (and creating) the per-user store must not fill the benchmark's progress lines.
  QuietDefaultLog();
  navbench::Connector conn;
  conn.resolve = [](const Context& c, const std::string& srv, const std::string& path) -> Result<netcfg::Endpoint> {
    auto opened = db::DB::Open(path);
    if (!opened) return Fail(opened.error());
    std::unique_ptr<db::DB> db = std::move(*opened);
    DBLoginStore store(*db);
    auto ep = netcfg::Resolve(c, &store, srv);
    (void)db->Close();
    return ep;
  };
  conn.dial = [](const Context& c, const netcfg::Endpoint& ep) {
    return DialHost(c, ep.URL, ep.Token, ep.Fingerprint);
  };
  // One executor for the process; nobody is at hand to answer the question tool.
  conn.serve_tools = [](rpc::Client& client) {
    ServeOwnToolRuns(client, std::make_shared<toolhost::Executor>(toolhost::ProcessHostState()));
  };
  return navbench::RunNavbench(ctx, server, db_path, words, std::cout, std::cerr, conn);
}

}  // namespace kiv::cmd
