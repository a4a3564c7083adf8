#pragma once

#include "rpc/turns/hosts.h"
#include "rpc/turns/parts.h"

#include "db/projects/workspace.h"
#include "toolhost/workspace/workspace.h"

namespace kiv::rpc {

// The project's resolved environment as "KEY=value" texts, sorted by key (what a host's
// workspace set-up command runs with).
std::vector<std::string> projectEnvEntries(const db::Project& project);

// A session's workspace refused for destruction: another live session records it, or it holds
// work that only a forced destroy discards.
inline const ErrorKind ErrWorkspaceHeld{"workspace belongs to another live session"};
inline const ErrorKind ErrWorkspaceDirty{"workspace holds uncommitted or untracked changes"};

// Sessions' workspaces on tool hosts.
//
// Every checkout lives on a tool host (a named, registered one, or the calling client for a
// project whose host is "" or "caller"), so this object only finds the peer that serves a
// project's host, sends it the host-side requests ("workspace.create", "workspace.status",
// "workspace.destroy", "project.context.read", ...) and records their answers in the store: the
// worktrees and clones sessions are bound to, their baselines, and the project's context files.
//
// Callers: the session methods on a connection's executor, the turns' tool-run routing, the
// agent service's hooks for spawned sessions, the session drivers, completion, session trees,
// retention, start-up, jobs and the context refresh, each on its own thread. It has no state of
// its own beyond a tunable set before Serve, and no lock: it reads the host registry and the
// attachments through their own locks, and waits for a peer's answer with no lock held.
class Workspaces {
 public:
  struct Deps {
    db::DB* db;
    std::shared_ptr<Logger> logger;
    ConnServer& conns;
    HostRegistry& hosts;
    AttachRegistry& attach;
  };
  explicit Workspaces(const Deps& d)
      : db_(d.db), logger_(d.logger), conns_(d.conns), hosts_(d.hosts), attach_(d.attach) {}
  Workspaces(const Workspaces&) = delete;
  Workspaces& operator=(const Workspaces&) = delete;

  // Bound of every request this server sends a peer and waits for (host-side workspace and
  // context requests, job requests): kDefaultHostCallTimeout when not set. "tool.run" has the
  // tool's own limit instead.
  static constexpr std::chrono::minutes kDefaultHostCallTimeout{2};
  std::chrono::nanoseconds HostCallTimeout{0};

  // A project's host value as a live connection: "" and "caller" mean the calling connection
  // (absent: refused with agent::ErrNoClientAttached); a named host must be registered and match
  // the required pins.
  Result<std::pair<ConnPtr, Context>> hostConn(const std::string& host, const std::string& hostname,
                                               const std::string& user, const std::string& project,
                                               const ConnPtr* caller, const Context* caller_ctx) const;
  // Whether the session's tools could run now: its project's host is registered, or for ""
  // and "caller" some connection is attached to the session. False for an absent session.
  bool sessionHostUp(const Context& ctx, const db::Session* session) const;
  // The name of a registration the connection holds, or empty.
  std::string hostNameForConn(const ServerConn* conn) const { return hosts_.NameForConn(conn); }

  // One request to a peer and the wait for its answer (bounded by ctx, the connection's life and
  // HostCallTimeout); result, when given, receives the answer's result.
  Status callHost(const Context& ctx, const ConnPtr& conn, const std::string& method, std::optional<json::Value> params,
                  json::Value* result);
  // callHost in two steps, so that one thread has many requests under way at once: sent now, and
  // the answer awaited later (with the same bounds and texts as callHost).
  struct PendingHostCall {
    ConnPtr conn;
    int64_t id = 0;
    std::string method;
    std::shared_ptr<AnswerSlot> slot;
  };
  Result<PendingHostCall> startHostCall(const ConnPtr& conn, const std::string& method,
                                        std::optional<json::Value> params);
  Status awaitHostCall(const Context& ctx, const PendingHostCall& call, json::Value* result);
  // One host-side request to the host the binding names, within a minute. A binding on the
  // calling client goes to caller; without one it is refused (agent::ErrNoClientAttached).
  Status workspaceRequest(const Context& ctx, const std::string& project, const std::string& method, json::Value params,
                          const db::WorkspaceSnapshot& binding, json::Value* result, const ConnPtr* caller = nullptr,
                          const Context* caller_ctx = nullptr);
  // "workspace.status" as a workspaceRequest; result, when given, receives the decoded answer.
  Status statusWorkspaceOnBinding(const Context& ctx, const std::string& project, const db::WorkspaceSnapshot& binding,
                                  const std::string& ref, const std::string& baseline,
                                  const std::string& default_branch, toolhost::WorkspaceStatusResult* result,
                                  const ConnPtr* caller = nullptr, const Context* caller_ctx = nullptr);
  // Fills the project's context cache with the listed files it lacks, read on the host from dir.
  // Never fails: each failure is one WARN line.
  void readThroughContextFiles(const Context& ctx, const ConnPtr& conn, const db::Project* project,
                               const std::string& dir);

  // Binds the workspace of a session just inserted: a worktree or clone is made on the project's
  // host, the context files are read through and the snapshot and baseline are stored. Errors
  // carry no prefix (the caller names the session and project).
  Status bindNewSession(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx, int64_t session_id,
                        const std::string& project_name, const std::string& client_cwd);
  // Records the commit the session's work is measured against, for purposes that guard commits.
  Status recordWorkspaceBaseline(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx,
                                 const db::Project& project, int64_t session_id, const db::WorkspaceSnapshot& snap);
  // The status of the workspace snap records, asked of its host.
  Result<toolhost::WorkspaceStatusResult> statusWorkspace(const Context& ctx, const ConnPtr* caller,
                                                          const Context* caller_ctx, const std::string& project,
                                                          const db::WorkspaceSnapshot& snap, const std::string& ref,
                                                          const std::string& baseline,
                                                          const std::string& default_branch);
  // The status of a session's worktree or clone; empty for any other session.
  Result<toolhost::WorkspaceStatusResult> sessionWorkspaceStatus(const Context& ctx, const ConnPtr* caller,
                                                                 const Context* caller_ctx, int64_t session_id);
  // The dirty and unpushed-work refusals of an unforced end.
  Status endableWorkspace(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx, int64_t session_id);
  // Destroys a session's workspace on its host; refuses a worktree or clone another live session
  // records (ErrWorkspaceHeld) and, unforced, one with work in it (ErrWorkspaceDirty).
  Status destroyWorkspace(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx,
                          const std::string& project, int64_t session_id, const db::WorkspaceSnapshot& snap,
                          bool force);
  // The session's workspace destroyed, or left in place with a WARN line and, when left is given,
  // what stayed in words for the user; only the dirty refusal is returned.
  Status destroySessionWorkspace(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx,
                                 int64_t session_id, bool force, std::string* left = nullptr);
  // The tree names (s<id>) of ended sessions beside the workspace at cwd.
  std::vector<std::string> deadTrees(const Context& ctx, const std::string& cwd) const;

  // The agent service's hooks for spawned sessions (no calling connection).
  Status createWorkspaceOnHost(const Context& ctx, const std::string& host, const std::string& hostname,
                               const std::string& user, const db::Project& project, const std::string& path);
  Status destroyWorkspaceOnHost(const Context& ctx, const std::string& host, const std::string& hostname,
                                const std::string& user, const db::Project& project, const std::string& path,
                                bool force);

 private:
  // HostCallTimeout, or its default.
  std::chrono::nanoseconds hostCallTimeout() const;
  // The peer as an error text names it: `tool host "name"`, or the connection's number for a peer
  // that registered no host.
  std::string peerName(const ConnPtr& conn) const;

  // Constant after construction.
  db::DB* const db_;
  const std::shared_ptr<Logger> logger_;
  ConnServer& conns_;
  HostRegistry& hosts_;
  AttachRegistry& attach_;
};

}  // namespace kiv::rpc
