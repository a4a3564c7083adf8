// The server's side of background jobs beyond the Server methods: the agent service's JobHost
// over a server, and the texts job notices are made of.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/interfaces.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/work/jobs.h"

namespace kiv::rpc {

class Server;

// The agent service's job operations, each carried by the server to the job's tool host.
std::shared_ptr<agent::JobHost> NewServerJobHost(Server& server);

// One "job." request to the tool host recorded on a job's row, waited for until the answer, the
// end of ctx or the end of the host's connection; result, when given, receives the answer. A row
// without a host, or a host that is not registered, is refused without sending anything.
Status jobCall(Server& server, const Context& ctx, const std::string& host, const std::string& method,
               json::Value params, json::Value* result);

// How notices name a job: its command, "no command recorded" when none, cut to 80 bytes and
// "…" when longer.
std::string JobCommandLabel(const db::Job& row);

// The end notice of a job: "job <id> (<label>) <how it ended>", " after <elapsed>" when the row
// has a start time (to its end, else to now_ms), then ": " and the last 400 bytes of the tail
// (trailing newlines stripped; prefixed by its stream when that is neither stdout nor pty).
std::string jobEndNotice(const db::Job& row, const std::string& state, int64_t exit_code,
                         const std::string& term_signal, const std::string& tail, const std::string& tail_stream,
                         int64_t now_ms);

}  // namespace kiv::rpc
