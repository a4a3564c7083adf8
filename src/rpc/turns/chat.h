// Chat turns from the wire.
//
// "chat.send" and "chat.resend" run a turn of the agent service on a thread of the turn pool, so
// that the connection's next requests (a steer, an attach) are served while it runs: under the
// session's turn lock (TurnGate), under a context detached from the sending connection (a closed
// connection does not end the turn; session.cancel, an edit or shutdown does), streaming its
// tokens and events to the caller and every other peer (FanOut). "chat.steer" and "chat.retract"
// queue and withdraw steering text for a running turn on the connection's executor, without the
// turn lock. The rest cancels the running turns whose ground an edit moved.
//
// Threads: takeRequest runs on a connection's I/O thread and only queues; the turns run on the
// turn pool, started by Serve before the first connection and stopped by Shutdown once the wire
// turns have ended; the cancels come from the method families on a connection's executor, and
// persistTurnError and storeKeptTurnError from the session drivers. A wire turn takes its session's
// turn lock first, with nothing else held, and keeps it until it has answered. kept_mu_ guards the
// failures the store refused to record; it is held only to read or change that table, never while
// the store is written or another lock is taken.
#pragma once

#include "rpc/turns/parts.h"

namespace kiv::rpc {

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
  explicit Chat(const Deps& d)
      : db_(d.db),
        agent_(d.agent),
        logger_(d.logger),
        conns_(d.conns),
        gate_(d.gate),
        fanout_(d.fanout),
        toolruns_(d.toolruns) {}
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  // The chat requests, taken off the reader: chat.send and chat.resend (refused while draining)
  // go to the turn pool, chat.steer and chat.retract run on the connection's executor. False for
  // any other method.
  bool takeRequest(const ConnPtr& conn, Request& req);
  // The pool of wire turns: started by Serve, stopped by Shutdown once the turns have ended.
  void startTurnPool();
  void stopTurnPool();

  // Stores the error's text as a message of the session with the role; false (logged) when the
  // store refused. A failed turn's "error" record the store refused is kept, the session's driver
  // woken to store it again, and no turn of the session runs before it is stored: the transcript
  // never holds a message that a failed turn left with neither an answer nor its failure.
  bool persistTurnError(const Context& ctx, int64_t session_id, const std::string& role, const Error& err);
  // Stores the session's kept failure record, if any (called under the session's turn lock before
  // its next turn). Fails while the store still refuses it.
  Status storeKeptTurnError(const Context& ctx, int64_t session_id);
  // Whether the session has a failure record the store has not taken yet.
  bool turnErrorKept(int64_t session_id);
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
  // On the connection's executor, past the draining check: hands the turn to the turn pool
  // (answering "server busy" when it takes no more).
  void chatEntry(const ConnPtr& conn, const Request& req);
  // A wire turn, on a thread of the turn pool, from its parameters to its final answer.
  void handleChatTurn(const ConnPtr& conn, const Context& conn_ctx, bool resend, const Request& req);
  // chat.steer and chat.retract, on the connection's executor; none when the refusal was
  // answered already.
  std::optional<Response> chatSteerOrRetract(const ConnPtr& conn, const Request& req);
  // Answers the refusal itself and returns true when the session is or was a subagent.
  bool refuseSubagentSession(const Context& ctx, const ConnPtr& conn, const ID& id, int64_t session_id);

  // Constant after construction.
  db::DB* const db_;
  agent::Service* const agent_;
  const std::shared_ptr<Logger> logger_;
  ConnServer& conns_;
  TurnGate& gate_;
  FanOut& fanout_;
  ToolRuns& toolruns_;

  // Set by startTurnPool before the first connection, stopped (not reset) by stopTurnPool; no
  // lock. One thread per running wire turn, capped.
  std::unique_ptr<WorkerPool> turn_workers_;

  std::mutex kept_mu_;
  // State below is guarded by kept_mu_.
  std::map<int64_t, std::string> kept_errors_;  // each session's failure record the store refused
};

}  // namespace kiv::rpc
