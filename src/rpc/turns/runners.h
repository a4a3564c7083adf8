// Where a wire turn's tools run, and the runners that reach that peer.
//
// A turn runs inside the server, but its host tools run on a peer: the client that sent the turn
// (project host "" or "caller") or a named, registered tool host. The runners implement the agent
// service's ToolRunner, FileReader and SkillScanner:
//
//   ConnRunner       one request per call to one peer: "tool.run", "file.read", "skills.scan".
//                    A named runner looks its host's registration up afresh at every call, so a
//                    host that re-registered is reached on its new connection and one that came
//                    back from another machine or user fails the pin check.
//   NotifyingRunner  wraps another and announces each tool call to the other connections with
//                    "tool.event" (the peer that runs the call sees its own run, not an event).
//   TurnRunner       the runner of one wire turn: "question" goes to the session's most recently
//                    attached interactive client, everything else to the host runner.
//
// A runner lives for one turn and is used from that turn's thread only. Replies arrive on the
// peer's reader thread through the connection's answer slots; "tool.output" pieces wait in the
// running call's output queue (tool_output.h) and are handed to its callback, in batches, on the
// turn's thread while it waits for the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/interfaces.h"
#include "base/context.h"
#include "base/error.h"
#include "rpc/transport/conn.h"
#include "rpc/transport/protocol.h"

namespace kiv::rpc {

class ToolRuns;

// How long past a tool's own deadline a reply is still awaited.
inline constexpr std::chrono::seconds kToolLimitGrace{5};
// The one budget the look-ups of a turn's resolution share.
inline constexpr std::chrono::seconds kResolveTurnBudget{5};

// The peer's answer to "tool.run" as a run's outcome: an error object, a result whose "error" is
// set, or a result that cannot be read fails the call (the model reads it as an error), never a
// success with empty output.
Result<agent::ToolRunner::Outcome> ToolResponse(const std::string& tool, Response& reply);

class ConnRunner : public agent::ToolRunner, public agent::FileReader, public agent::SkillScanner {
 public:
  // The caller's own connection.
  ConnRunner(ToolRuns& server, ConnPtr conn, Context conn_ctx, int64_t session_id, std::string cwd,
             std::vector<std::string> dead_trees);
  // A named tool host with the pins of its record (empty pins check nothing).
  static ConnRunner Named(ToolRuns& server, std::string name, std::string hostname, std::string user,
                          int64_t session_id, std::string cwd, std::vector<std::string> dead_trees);

  bool ClientLocus() const override;
  Result<Outcome> Run(const Context& ctx, const db::ToolCall& call, const agent::OutputFunc& out) override;
  Result<std::string> ReadFile(const Context& ctx, const std::string& path, int64_t max_bytes) override;
  Result<toolhost::SkillScanResult> ScanSkills(const Context& ctx, const toolhost::SkillScanParams& params) override;

  // The connection a call goes to now, with its context.
  Result<std::pair<ConnPtr, Context>> resolve() const;
  // A copy that sends to another connection (the question tool's client).
  ConnRunner WithConn(ConnPtr conn, Context conn_ctx) const;

  const std::string& name() const { return name_; }

 private:
  ConnRunner(ToolRuns& server, int64_t session_id, std::string cwd, std::vector<std::string> dead_trees)
      : server_(&server), session_id_(session_id), cwd_(std::move(cwd)), dead_trees_(std::move(dead_trees)) {}

  ToolRuns* server_;
  ConnPtr conn_;  // empty for a named host
  Context conn_ctx_ = Context::Background();
  std::string name_;
  std::string hostname_;
  std::string user_;
  int64_t session_id_ = 0;
  std::string cwd_;
  std::vector<std::string> dead_trees_;
};

class NotifyingRunner : public agent::ToolRunner, public agent::FileReader, public agent::SkillScanner {
 public:
  // except: the connection that hears nothing (null: every connection hears). A call's start
  // goes to the session's attached clients and to sender, the connection that sent the turn
  // (null for a turn the server runs by itself); its end to every connection.
  NotifyingRunner(ToolRuns& server, int64_t session_id, const ServerConn* except, std::shared_ptr<agent::ToolRunner> host,
                  ConnPtr sender = nullptr)
      : server_(&server), session_id_(session_id), except_(except), host_(std::move(host)), sender_(std::move(sender)) {}

  bool ClientLocus() const override { return false; }
  Result<Outcome> Run(const Context& ctx, const db::ToolCall& call, const agent::OutputFunc& out) override;
  Result<std::string> ReadFile(const Context& ctx, const std::string& path, int64_t max_bytes) override;
  Result<toolhost::SkillScanResult> ScanSkills(const Context& ctx, const toolhost::SkillScanParams& params) override;

  const ServerConn* except() const { return except_; }
  agent::ToolRunner* host() const { return host_.get(); }

 private:
  ToolRuns* server_;
  int64_t session_id_;
  const ServerConn* except_;
  std::shared_ptr<agent::ToolRunner> host_;
  ConnPtr sender_;
};

class TurnRunner : public agent::ToolRunner, public agent::FileReader, public agent::SkillScanner {
 public:
  TurnRunner(ToolRuns& server, int64_t session_id, ConnPtr caller_conn, std::shared_ptr<ConnRunner> caller,
             bool caller_attached, std::shared_ptr<NotifyingRunner> host)
      : server_(&server), session_id_(session_id), caller_conn_(std::move(caller_conn)), caller_(std::move(caller)),
        caller_attached_(caller_attached), host_(std::move(host)) {}

  bool ClientLocus() const override { return caller_ && caller_attached_; }
  Result<Outcome> Run(const Context& ctx, const db::ToolCall& call, const agent::OutputFunc& out) override;
  Result<std::string> ReadFile(const Context& ctx, const std::string& path, int64_t max_bytes) override;
  Result<toolhost::SkillScanResult> ScanSkills(const Context& ctx, const toolhost::SkillScanParams& params) override;

  NotifyingRunner* host() const { return host_.get(); }
  // The connection that sent the turn, with its context, while it is still open: where a
  // workspace on the calling client is asked about, as its tools are.
  std::optional<std::pair<ConnPtr, Context>> openCaller() const;

 private:
  ToolRuns* server_;
  int64_t session_id_;
  ConnPtr caller_conn_;
  std::shared_ptr<ConnRunner> caller_;
  bool caller_attached_;
  std::shared_ptr<NotifyingRunner> host_;
};

// The reader of a skills scan's answer.
Result<toolhost::SkillScanResult> SkillScanResultFromJSON(const json::Value& v);

}  // namespace kiv::rpc
