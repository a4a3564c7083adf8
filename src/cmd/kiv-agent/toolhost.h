// What every process that connects to the server shares: dialling with the host-side request
// handlers in place, and serving the server's "tool.run" requests through a tool executor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rpc/client.h"
#include "rpc/toolrun.h"
#include "toolhost/toolhost.h"

namespace kiv::cmd {

// A connected client on which the seven host-side requests (workspaces, skills, context files,
// file reads) are already answered. A dial failure is returned as it is.
Result<std::unique_ptr<rpc::Client>> DialHost(const Context& ctx, const std::string& url, const std::string& token,
                                              const std::string& fingerprint);

// Runs one requested tool on the executor under the call's context (its deadline and values from
// the parameters), passing each piece of output on.
Result<toolhost::Result> ToolRunCall(toolhost::Executor& exec, const Context& ctx,
                                     const toolhost::OutputFunc& on_output, const rpc::ToolRunParams& p);

// Sends one output chunk of a running call to the server.
using ToolOutputNotify = std::function<void(const rpc::ToolOutputEvent&)>;

// The "tool.run" request handler: decodes the parameters (a decoding failure is the answer), runs
// the call and answers its result, or its failure.
rpc::Client::RequestHandler ToolRunHandler(std::shared_ptr<toolhost::Executor> exec, ToolOutputNotify notify);

// Registers ToolRunHandler on the client, its output sent as "tool.output" notifications.
void ServeToolRuns(rpc::Client& client, std::shared_ptr<toolhost::Executor> exec);

}  // namespace kiv::cmd
