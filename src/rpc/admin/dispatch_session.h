// The "session." family, and the parameter and result records of its methods as clients send and
// read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "rpc/turns/parts.h"

namespace kiv {
class Context;
}
namespace kiv::db {
class DB;
struct TurnAttributes;
}  // namespace kiv::db

namespace kiv::rpc {

// The pile a session recorded for a turn. A turn it recorded none of is refused naming the last one
// it did record and the command, its words before --turn, that shows it ("session attributes 2").
Result<db::TurnAttributes> RecordedTurn(db::DB& db, const Context& ctx, int64_t session_id, int64_t turn,
                                        std::string_view command);

struct SessionCreateParams {
  std::string title;
  std::string project;  // empty: the server chooses
  std::string cwd;      // the caller's absolute working directory
  std::optional<int64_t> seed_from;  // present: copy that session's transcript
  bool seed_window = false;          // copy only the tail window of the seed

  static Result<SessionCreateParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct SessionAttachParams {
  int64_t session_id = 0;

  static Result<SessionAttachParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct SessionAttachResult {
  int64_t session_id = 0;
  bool turn_in_flight = false;  // a turn of the session runs now

  static Result<SessionAttachResult> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

struct SessionEndParams {
  int64_t session_id = 0;
  bool force = false;  // discard uncommitted and unpushed work

  static Result<SessionEndParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// Unix ms of the local wall-clock time moved back days calendar days (a day across a clock
// change is still one day); days beyond any calendar are held at a million.
int64_t LocalDaysAgoMs(int64_t days);

// The "session." methods: creating a session (its row, the seed transcript, the prompt-budget check,
// the binding of its workspace), listing and reading sessions and their reports, attaching a
// client, cancelling, ending and deleting sessions, and the retention pass (session.gc). The router
// calls dispatchSession on the requesting connection's executor, so calls run on many threads at
// once. It holds no state and no lock of its own: each object it calls takes its own.
class SessionFamily {
 public:
  struct Deps {
    db::DB* db;
    agent::Service* agent;
    std::shared_ptr<Logger> logger;
    ConnServer& conns;
    AttachRegistry& attach;
    TurnGate& gate;
    Workspaces& workspaces;
    SessionTrees& trees;
    Jobs& jobs;
    Retention& retention;
    ConfigSync& configsync;
  };
  explicit SessionFamily(const Deps& d)
      : db_(d.db),
        agent_(d.agent),
        logger_(d.logger),
        conns_(d.conns),
        attach_(d.attach),
        gate_(d.gate),
        workspaces_(d.workspaces),
        trees_(d.trees),
        jobs_(d.jobs),
        retention_(d.retention),
        configsync_(d.configsync) {}
  SessionFamily(const SessionFamily&) = delete;
  SessionFamily& operator=(const SessionFamily&) = delete;

  // Answers one "session." request; a method the family lacks gets "method not found".
  std::optional<Response> dispatchSession(const Call& call);

 private:
  // Unforced session.delete: refused, before anything is stopped, while the session's own tree
  // holds uncommitted or untracked work.
  Status deletableWorkspace(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx, int64_t session_id);

  // Constant after construction.
  db::DB* const db_;                      // null: no store, every method refuses
  agent::Service* const agent_;           // the prompt-budget check at creation; may be null
  const std::shared_ptr<Logger> logger_;  // a refused creation's row that could not be taken away
  ConnServer& conns_;                     // the frame's room for session.messages
  AttachRegistry& attach_;                // attaching a client, and whether one is attached
  TurnGate& gate_;                        // whether a turn of the session runs
  Workspaces& workspaces_;                // binding, checking and destroying a session's workspace
  SessionTrees& trees_;                   // stopping a session's turns and ending it and its children
  Jobs& jobs_;                            // a deleted session's background jobs
  Retention& retention_;                  // the retention pass of session.gc
  ConfigSync& configsync_;                // the configuration file check a new session starts
};

}  // namespace kiv::rpc
