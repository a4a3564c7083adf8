// The tool-host side of a connection: dialling the server with the host-side handlers, and
// running the server's tool calls.
#include "cmd/kiv-agent/toolhost.h"

#include <fmt/format.h>

#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "rpc/turns/chat_client.h"
#include "rpc/turns/tool_output.h"
#include "toolhost/workspace/clientprotocol.h"

namespace kiv::cmd {

Result<std::unique_ptr<rpc::Client>> DialHost(const Context& ctx, const std::string& url, const std::string& token,
                                              const std::string& fingerprint) {
  auto client = rpc::Client::Dial(ctx, url, token, fingerprint);
  if (!client) {
    // The two refusals a stale login earns name their fix: a fresh blob from the server's account.
    const std::string& text = client.error().message();
    if (text.find("HTTP 401") != std::string::npos) {
      return Fail(WrapText(text + " — the server refused this login's token; run `kiv-agent gen-auth` on the "
                                  "server's account and `kiv-agent login` here with the blob it prints",
                           client.error()));
    }
    if (text.find("does not match pinned") != std::string::npos) {
      return Fail(WrapText(text + " — the server's certificate is not the one this login pinned (a new server, or "
                                  "someone else's); if the server was set up again, run `kiv-agent gen-auth` on its "
                                  "account and `kiv-agent login` here with the fresh blob",
                           client.error()));
    }
    return Fail(client.error());
  }
  toolhost::RegisterWorkspaceHandlers(**client, toolhost::ProcessHostState());
  return client;
}

Result<ToolRunDone> ToolRunCall(toolhost::Executor& exec, const Context& ctx, const toolhost::OutputFunc& on_output,
                                const rpc::ToolRunParams& p) {
  auto [call_ctx, cancel] = rpc::ToolRunContext(ctx, p);
  // Lines go on in chunks: one notification per line would cost the server a store write each.
  rpc::StreamTally tally;  // before the batcher, whose thread adds to it
  std::optional<rpc::OutputBatcher> batch;
  toolhost::OutputFunc batched;
  if (on_output) {
    if (p.output_by_stream) {
      batch.emplace([&on_output, &tally](std::string_view stream, std::string_view text) {
        tally.Add(text);
        on_output(stream, text);
      });
    } else {
      batch.emplace(on_output);
    }
    batched = [&batch](std::string_view stream, std::string_view text) { batch->Add(stream, text); };
  }
  auto out = exec.Run(call_ctx, p.cwd, p.tool, json::Encode(p.args), batched);
  // Everything streamed goes before the answer.
  if (batch) batch->Close();
  cancel();
  // The server gave up on the call ("tool.cancel", or its connection ended): the command's group
  // has been killed by now, and the answer says why it stopped.
  if (auto ended = ctx.Err(); !ended && Is(ended.error(), Canceled)) {
    return Fail(WrapText(fmt::format("{}: cancelled: the turn that asked for it was stopped", p.tool),
                         ended.error()));
  }
  if (!out) return Fail(out.error());
  ToolRunDone done{std::move(*out), std::nullopt};
  // The server has the streamed text already: an output that is just that need not cross again.
  if (batch && p.output_by_stream && done.result.Error.empty()) done.streamed = tally.Locate(done.result.Output);
  return done;
}

Status ClientMayRunTool(const rpc::Client& client, const rpc::ToolRunParams& p, bool asks_person) {
  if (rpc::OwnTurnRunning(client, p.session_id)) return Ok();
  // The server puts a question to the newest client attached to the session, whoever sent the
  // turn; it runs nothing, and the person at the screen sees which session asks.
  if (asks_person && p.tool == "question") return Ok();
  return Fail(Errorf("{}: refused: this client runs only the tools of a turn it sent, and none of its turns "
                     "for session {} is running (call {})",
                     p.tool, p.session_id, p.call_id));
}

Status ClientMayServeHostRequest(const rpc::Client& client, std::string_view method, int64_t session_id) {
  if (session_id != 0 && rpc::OwnTurnRunning(client, session_id)) return Ok();
  if (method != "file.read") {
    // The branch facts the server reads during a turn name no session (naming one would count
    // what its calls did as reported).
    if (session_id == 0 && rpc::AnyOwnTurnRunning(client)) return Ok();
    // Only the session commands that reach the caller's own tree make the server ask back: a new
    // session's workspace, its end and its removal. Reading a session (the start-up's
    // session.get, session.attach) opens nothing.
    for (std::string_view m : {"session.create", "session.end", "session.delete"}) {
      if (client.CallInFlight(m)) return Ok();
    }
  }
  return Fail(Errorf("{}: refused: this client answers it only for a turn or a session command it sent, and none "
                     "for session {} is running",
                     method, session_id));
}

void GuardClientHostRequests(rpc::Client& client) {
  for (auto& [method, handler] : toolhost::WorkspaceHandlers(toolhost::ProcessHostState())) {
    if (method != "file.read" && method != "workspace.status" && method != "workspace.destroy") continue;
    client.OnRequest(method, [&client, method = method, handler = std::move(handler)](
                                 const Context& ctx, const json::Value& params) -> Result<json::Value> {
      int64_t sid = 0;
      if (params.is_object()) {
        if (auto it = params.find("session_id"); it != params.end() && it->is_number_integer()) {
          sid = it->get<int64_t>();
        }
      }
      if (auto may = ClientMayServeHostRequest(client, method, sid); !may) {
        DefaultLogger()->Warn("host request refused", {{"err", may.error()}});
        return Fail(may.error());
      }
      return handler(ctx, params);
    });
  }
}

rpc::Client::RequestHandler ToolRunHandler(std::shared_ptr<toolhost::Executor> exec, ToolOutputNotify notify) {
  return [exec = std::move(exec), notify = std::move(notify)](const Context& ctx,
                                                               const json::Value& params) -> Result<json::Value> {
    auto p = rpc::ToolRunParams::FromJSON(params);
    if (!p) return Fail(Wrap("tool.run", p.error()));
    const int64_t call_id = p->call_id;
    auto on_output = [&notify, call_id](std::string_view stream, std::string_view text) {
      if (notify) notify(rpc::ToolOutputEvent{call_id, std::string(stream), std::string(text)});
    };
    auto r = ToolRunCall(*exec, ctx, on_output, *p);
    if (!r) return Fail(r.error());
    return r->Answer();
  };
}

void ServeToolRuns(rpc::Client& client, std::shared_ptr<toolhost::Executor> exec) {
  client.OnRequest("tool.run", ToolRunHandler(std::move(exec), [&client](const rpc::ToolOutputEvent& e) {
                     client.Notify("tool.output", e.ToJSON());
                   }));
}

void ServeOwnToolRuns(rpc::Client& client, std::shared_ptr<toolhost::Executor> exec) {
  GuardClientHostRequests(client);
  auto run = ToolRunHandler(std::move(exec), [&client](const rpc::ToolOutputEvent& e) {
    client.Notify("tool.output", e.ToJSON());
  });
  client.OnRequest("tool.run", [&client, run = std::move(run)](const Context& ctx,
                                                               const json::Value& params) -> Result<json::Value> {
    auto p = rpc::ToolRunParams::FromJSON(params);
    if (!p) return Fail(Wrap("tool.run", p.error()));
    if (auto may = ClientMayRunTool(client, *p, false); !may) return Fail(may.error());
    return run(ctx, params);
  });
}

}  // namespace kiv::cmd
