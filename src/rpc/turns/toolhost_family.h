// The "toolhost." methods: a tool host's registration (its jobs then checked against the store's,
// through HostJobs), the list of live hosts, and the settings of a host's record.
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
    AttachRegistry& attach;
    Chat& chat;
    HostJobs& hostjobs;
  };
  explicit ToolHostFamily(const Deps& d) : db_(d.db), logger_(d.logger), hosts_(d.hosts), attach_(d.attach), chat_(d.chat), hostjobs_(d.hostjobs) {}
  ToolHostFamily(const ToolHostFamily&) = delete;
  ToolHostFamily& operator=(const ToolHostFamily&) = delete;

  std::optional<Response> dispatchToolHost(const Call& call);
  Result<ToolHostInfo> registerToolHost(const Context& ctx, const ConnPtr& conn, const Context& conn_ctx,
                                        const json::Value& params);

 private:
  db::DB* const db_;
  const std::shared_ptr<Logger> logger_;
  HostRegistry& hosts_;
  AttachRegistry& attach_;
  Chat& chat_;
  HostJobs& hostjobs_;
};

}  // namespace kiv::rpc
