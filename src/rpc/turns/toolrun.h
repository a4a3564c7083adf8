// The shapes of one tool run on a peer, shared by both ends: the server sends "tool.run" with
// ToolRunParams and reads the tool's result; the peer that runs it (tool host, client, one-shot
// verb) streams each piece of output back as a "tool.output" notification carrying a
// ToolOutputEvent, and runs the tool under the context ToolRunContext gives it.
//
// ToolRuns, below, is the server's side of those runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rpc/turns/parts.h"
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "toolhost/core/toolhost.h"

namespace kiv::rpc {

// The limit of a call whose timeout_ms is zero or negative.
inline constexpr std::chrono::milliseconds kDefaultToolRunTimeout{300000};

struct ToolRunParams {
  int64_t call_id = 0;  // the row id of the call in the tool-call log
  int64_t session_id = 0;
  std::string tool;
  json::Value args;  // the call's arguments as sent (null when absent)
  std::string cwd;
  int64_t timeout_ms = 0;
  std::vector<std::string> dead_trees;   // left out when empty
  std::vector<std::string> project_env;  // KEY=VALUE entries; left out when empty
  // The write level of the session's purpose ("none", "no-commit", "branch", "any"), which the
  // peer confines the call's commands to; left out when empty (no purpose).
  std::string write_level;
  // The server can take an answer that leaves out an output it already has as the streamed text
  // (StreamedSlice); left out when false, and an older peer ignores it.
  bool output_by_stream = false;

  // Unknown keys are ignored, absent ones keep their zero value; a member of the wrong type is
  // refused with its name.
  static Result<ToolRunParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct ToolOutputEvent {
  int64_t call_id = 0;
  std::string stream;
  std::string data;

  static Result<ToolOutputEvent> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// Where a result's output lies in the text its run streamed: size bytes from byte skip. An answer
// carries it as "output_streamed" in place of "output" when the output is exactly those bytes (the
// streamed text less white space at its ends), so a long output crosses the wire once.
struct StreamedSlice {
  int64_t skip = 0;
  int64_t size = 0;

  json::Value ToJSON() const;
  // Both members non-negative integers.
  static Result<StreamedSlice> FromJSON(const json::Value& v);
};

// The answer to "tool.run": the result as toolhost::Result::ToJSON gives it, except that with a
// slice the output is left out and "output_streamed" says where it lies in the streamed text.
json::Value ToolRunAnswer(const toolhost::Result& r, const std::optional<StreamedSlice>& slice);

// The context a tool runs under on the peer: a deadline timeout_ms from now (300 s when not
// positive), carrying the session id, call id, dead trees and project environment that are set.
// The cancel function must be called once the tool has run.
std::pair<Context, CancelFunc> ToolRunContext(const Context& ctx, const ToolRunParams& p);

// Tool-run routing: where a session's tools run for a turn, the "tool.run" calls in flight and
// the output their peers stream.
//
// A turn runs inside the server but its tools run on a peer, so a turn is given runners
// (runners.h) that send its calls to the client that sent it or to the project's named tool host;
// they get at the transport, the store and the host look-ups through this object. While a
// "tool.run" runs, the pieces of output its peer streams arrive on that connection's reader and
// wait in the call's output queue (tool_output.h) for the call's thread: the table here says which
// connection may add to which call, so that no other peer can write into a transcript by naming a
// call id.
//
// Threads: resolveTurn runs on the thread of the turn it resolves (the turn pool's); the runners
// call the rest from their turn's thread; handleToolOutput runs on a connection's I/O thread and
// never waits; sessionSkillScanner and sessionProjectEnv serve the prompt methods and the job
// operations on their own threads.
//
// Locking: tool_mu_ guards the table of running calls only; an entry's queue is used after
// releasing it, and the connection's answer signal (pending_mu) is taken after that. Takes no
// other lock while holding tool_mu_.
class ToolRuns {
 public:
  struct Deps {
    db::DB* db;
    agent::Service* agent;
    std::shared_ptr<Logger> logger;
    ConnServer& conns;
    HostRegistry& hosts;
    AttachRegistry& attach;
    Workspaces& workspaces;
    FanOut& fanout;
  };
  explicit ToolRuns(const Deps& d)
      : db_(d.db),
        agent_(d.agent),
        logger_(d.logger),
        conns_(d.conns),
        hosts_(d.hosts),
        attach_(d.attach),
        workspaces_(d.workspaces),
        fanout_(d.fanout) {}
  ToolRuns(const ToolRuns&) = delete;
  ToolRuns& operator=(const ToolRuns&) = delete;

  // Where the session's tools run for a turn sent on caller: a turn runner, or why none can be
  // had (the session ended, has no usable workspace, its named host is absent or moved).
  Result<std::shared_ptr<TurnRunner>> resolveTurn(int64_t session_id, const ConnPtr& caller, const Context& caller_ctx);
  // The skills scanner of a session's tool host, for prompt reports; one that fails with the
  // reason when the host cannot be had.
  std::shared_ptr<agent::SkillScanner> sessionSkillScanner(const Context& ctx, const ConnPtr* caller,
                                                           const Context* caller_ctx, int64_t session_id);
  // The session's project environment as sorted KEY=VALUE texts; none (logged) when unreadable.
  std::vector<std::string> sessionProjectEnv(const Context& ctx, int64_t session_id);
  // The write level of the session's purpose; empty without one or when it cannot be read.
  std::string sessionWriteLevel(const Context& ctx, int64_t session_id);

  // A running "tool.run" of call id on conn: the output pieces conn streams for it wait in the
  // queue returned, which the call's thread drains; while it is full, conn's reading waits.
  // Pieces from any other connection, or for a call not running, are dropped. The end closes the
  // queue and lets a held reading go on.
  std::shared_ptr<ToolOutputQueue> beginToolOutput(int64_t call_id, const ServerConn* conn);
  void endToolOutput(int64_t call_id, const ServerConn* conn);
  // A "tool.output" notification from conn, on its I/O thread. False: the call's output queue is
  // full and the connection's reading waits for it.
  bool handleToolOutput(const ConnPtr& conn, FrameHead& head);
  // Tells the peer running "tool.run" call_id that nobody waits for it any more ("tool.cancel"),
  // so that it stops the command; a peer that does not know the notification ignores it.
  void cancelToolRun(const ConnPtr& conn, int64_t call_id);

  // What the runners of its turns reach.
  ConnServer& conns() { return conns_; }
  db::DB* store() const { return db_; }
  agent::Service* agentService() const { return agent_; }
  AttachRegistry& attachments() { return attach_; }
  HostRegistry& hosts() { return hosts_; }
  Workspaces& workspaces() { return workspaces_; }
  FanOut& fanOut() { return fanout_; }

 private:
  // A running call's output: the connection that may add to it, and its queue.
  struct ToolOutputEntry {
    const ServerConn* conn = nullptr;
    std::shared_ptr<ToolOutputQueue> queue;
  };

  // Constant after construction.
  db::DB* const db_;
  agent::Service* const agent_;
  const std::shared_ptr<Logger> logger_;
  ConnServer& conns_;
  HostRegistry& hosts_;
  AttachRegistry& attach_;
  Workspaces& workspaces_;
  FanOut& fanout_;

  // State below is guarded by tool_mu_.
  std::mutex tool_mu_;
  std::map<int64_t, std::shared_ptr<ToolOutputEntry>> tool_outputs_;  // the running "tool.run" calls, by call id
};

}  // namespace kiv::rpc
