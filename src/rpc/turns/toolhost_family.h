// The "toolhost." methods: a tool host's registration (its jobs then checked against the store's,
// through HostJobs), the list of live hosts, and the settings of a host's record.
//
// Called by the router, on the executor of the connection that sent the request. A registration
// holds the host registry's register_mu across its store work and its entry in the registry (which
// takes the registry's own lock inside), so that two registrations of one name never interleave;
// the job check is started after it is released, on a thread of its own. Editing a record's pins
// cancels the turns running on that host (Chat). No lock of its own.
#pragma once

#include "rpc/turns/hosts.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

class ToolHostFamily {
 public:
  struct Deps {
    db::DB* db;
    std::shared_ptr<Logger> logger;
    HostRegistry& hosts;
    Chat& chat;
    HostJobs& hostjobs;
  };
  explicit ToolHostFamily(const Deps& d)
      : db_(d.db), logger_(d.logger), hosts_(d.hosts), chat_(d.chat), hostjobs_(d.hostjobs) {}
  ToolHostFamily(const ToolHostFamily&) = delete;
  ToolHostFamily& operator=(const ToolHostFamily&) = delete;

  // "toolhost.register", "toolhost.list", "toolhost.set" and "toolhost.forget"; any other method
  // of the family is not found.
  std::optional<Response> dispatchToolHost(const Call& call);

 private:
  // Registers the calling connection under the name its params give, after checking them and the
  // name's record (made at the first registration; its pins refuse a host from elsewhere) and
  // that no other live connection holds the name; then starts the check of its jobs.
  Result<ToolHostInfo> registerToolHost(const Context& ctx, const ConnPtr& conn, const Context& conn_ctx,
                                        const json::Value& params);

  // Constant after construction.
  db::DB* const db_;
  const std::shared_ptr<Logger> logger_;
  HostRegistry& hosts_;
  Chat& chat_;
  HostJobs& hostjobs_;
};

}  // namespace kiv::rpc
