#pragma once

#include "rpc/turns/parts.h"

namespace kiv::rpc {

// Chat turns from the wire: chat.send and chat.resend on the turn pool, chat.steer and chat.retract, and the cancelling of turns whose ground moved.
class Chat {
 public:
  struct Deps {
    db::DB* db;
    agent::Service* agent;
    std::shared_ptr<Logger> logger;
    ConnServer& conns;
    TurnGate& gate;
    FanOut& fanout;
    ToolRuns& toolruns;
  };
  explicit Chat(const Deps& d) : db_(d.db), agent_(d.agent), logger_(d.logger), conns_(d.conns), gate_(d.gate), fanout_(d.fanout), toolruns_(d.toolruns) {}
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  // Owned by later parts; their least versions live in chat.cc, toolrun.cc and jobs.cc.
  // The chat requests, taken off the reader: chat.send and chat.resend (refused while draining)
  // go to the turn pool, chat.steer and chat.retract run on the connection's executor.
  bool takeRequest(const ConnPtr& conn, Request& req);
  // The pool of wire turns: started by Serve, stopped by Shutdown once the turns have ended.
  void startTurnPool();
  void stopTurnPool();
  void chatEntry(const ConnPtr& conn, const Request& req);
  std::optional<Response> chatSteerOrRetract(const ConnPtr& conn, const Request& req);
  // A wire turn, on a thread of the turn pool, from its parameters to its final answer.
  void handleChatTurn(const ConnPtr& conn, const Context& conn_ctx, bool resend, const Request& req);
  // Answers the refusal itself and returns true when the session is or was a subagent.
  bool refuseSubagentSession(const Context& ctx, const ConnPtr& conn, const ID& id, int64_t session_id);
  // Stores the error's text as a message of the session with the role; false (logged) when the
  // store refused.
  bool persistTurnError(const Context& ctx, int64_t session_id, const std::string& role, const Error& err);
  // Whether the transcript has something to resume: it does not end with a finished answer.
  bool resendDue(const Context& ctx, int64_t session_id);
  // Deletes the transcript's very last message when it is a failed turn's "error" message.
  Status dropResendRecord(const Context& ctx, int64_t session_id);
  // Cancels the running turns of every live session whose tools run on the host.
  Status abortTurnsOnHost(const Context& ctx, const std::string& host);
  // After an edit of one field of a project: cancels the running turns of the live sessions of
  // the project's tree whose shown value changed. before maps each project of the tree to the
  // value shown before the edit (db::FieldValues). Edits of "model" and "purpose" cancel nothing.
  void abortTurnsOnProjectEdit(const Context& ctx, const std::string& project, const std::string& field,
                               const std::map<std::string, std::string>& before);
  // After an edit of a purpose: cancels the running turns of the live sessions carrying it.
  void abortTurnsOnPurposeEdit(const Context& ctx, const std::string& purpose);

 private:
  db::DB* const db_;
  agent::Service* const agent_;
  const std::shared_ptr<Logger> logger_;
  ConnServer& conns_;
  TurnGate& gate_;
  FanOut& fanout_;
  ToolRuns& toolruns_;
  std::unique_ptr<WorkerPool> turn_workers_;  // one thread per running wire turn, capped
};

}  // namespace kiv::rpc
