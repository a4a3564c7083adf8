// The one-shot verb runner: one command of the command tree, run from the shell against the
// server.
#include <iostream>

#include "cmd/kiv-agent/entry.h"
#include "cmd/kiv-agent/loginstore.h"
#include "cmd/kiv-agent/toolhost.h"
#include "db/core/db.h"
#include "netcfg/endpoint.h"
#include "rpc/client.h"
#include "verbs/verbs.h"

namespace kiv::cmd {

int RunVerb(const Context& ctx, const std::string& server, const std::string& db_path, const std::string& verb,
            const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  netcfg::Endpoint ep;
  {
    auto opened = db::DB::Open(db_path);
    if (!opened) {
      err << "kiv-agent: " << opened.error().message() << "\n";
      return 1;
    }
    std::unique_ptr<db::DB> db = std::move(*opened);
    DBLoginStore store(*db);
    auto resolved = netcfg::Resolve(ctx, &store, server);
    (void)db->Close();
    if (!resolved) {
      err << "kiv-agent: " << resolved.error().message() << "\n";
      return 1;
    }
    ep = *resolved;
  }
  auto client = DialHost(ctx, ep.URL, ep.Token, ep.Fingerprint);
  if (!client) {
    err << "connect: " << client.error().message() << "\n";
    return 1;
  }
  // For the length of the command this process is the tool host of the turns it starts: their
  // `caller` tools run here. Nobody is at hand to answer the question tool.
  ServeToolRuns(**client, std::make_shared<toolhost::Executor>());
  std::vector<std::string> command = {verb};
  command.insert(command.end(), words.begin(), words.end());
  auto text = verbs::Dispatch(ctx, **client, command);
  if (!text) {
    err << "kiv-agent: " << text.error().message() << "\n";
    return verbs::IsUsageError(text.error()) ? 2 : 1;
  }
  if (!text->empty()) out << *text << "\n";
  out.flush();
  (*client)->Close();
  return 0;
}

}  // namespace kiv::cmd
