// The parameter and result records of the "session." methods, as clients send and read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rpc/turns/parts.h"
#include "base/error.h"
#include "base/json.h"

namespace kiv::rpc {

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

// The "session." methods.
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
    Drivers& drivers;
    Retention& retention;
    ConfigSync& configsync;
  };
  explicit SessionFamily(const Deps& d) : db_(d.db), agent_(d.agent), logger_(d.logger), conns_(d.conns), attach_(d.attach), gate_(d.gate), workspaces_(d.workspaces), trees_(d.trees), jobs_(d.jobs), drivers_(d.drivers), retention_(d.retention), configsync_(d.configsync) {}
  SessionFamily(const SessionFamily&) = delete;
  SessionFamily& operator=(const SessionFamily&) = delete;

  std::optional<Response> dispatchSession(const Call& call);
  // Unforced session.delete: refused, before anything is stopped, while the session's own tree
  // holds uncommitted or untracked work.
  Status deletableWorkspace(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx,
                            int64_t session_id);

 private:
  db::DB* const db_;
  agent::Service* const agent_;
  const std::shared_ptr<Logger> logger_;
  ConnServer& conns_;
  AttachRegistry& attach_;
  TurnGate& gate_;
  Workspaces& workspaces_;
  SessionTrees& trees_;
  Jobs& jobs_;
  Drivers& drivers_;
  Retention& retention_;
  ConfigSync& configsync_;
};

}  // namespace kiv::rpc
