// The server's side of session workspaces and context files: every checkout lives on a tool host,
// so the server only sends host-side requests over that host's connection and records answers.
#include <fmt/format.h>

#include "agent/interfaces.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/context_cache.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/projects/toolhosts.h"
#include "db/projects/workspace.h"
#include "db/transcript/apilog.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/attach.h"
#include "rpc/turns/hosts.h"
#include "rpc/turns/workspaces.h"
#include "toolhost/workspace/clientprotocol.h"
#include "toolhost/core/toolhost.h"

namespace kiv::rpc {
namespace {

// The longest a workspace request of a subagent's completion or end waits for its host.
constexpr std::chrono::seconds kWorkspaceRequestBudget{60};

// Makes one log field of a list: a and b become "a,b", and an empty list becomes an empty string.
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

}  // namespace

// Gives the project's environment as KEY=value strings for the host's setup command. A project
// with no environment gives an empty list, the same as one whose environment is empty.
std::vector<std::string> projectEnvEntries(const db::Project& project) {
  std::vector<std::string> out;
  if (!project.Env) return out;
  // StringMap keeps its keys in byte order, so the list comes out sorted by key.
  for (const auto& [k, v] : *project.Env) out.push_back(k + "=" + v);
  return out;
}

// Sends one request and blocks until it is answered, by joining startHostCall and awaitHostCall. A
// request that could not be sent returns at once, with no wait.
Status Workspaces::callHost(const Context& ctx, const ConnPtr& conn, const std::string& method,
                        std::optional<json::Value> params, json::Value* result) {
  auto call = startHostCall(conn, method, std::move(params));
  if (!call) return Fail(call.error());
  return awaitHostCall(ctx, *call, result);
}

// Sends the request and returns without waiting. The returned record holds the connection, id,
// method and answer slot that awaitHostCall needs to wait for this very call and to name it in
// errors.
Result<Workspaces::PendingHostCall> Workspaces::startHostCall(const ConnPtr& conn, const std::string& method,
                                                              std::optional<json::Value> params) {
  PendingHostCall call{conn, conns_.NextPeerCallID(), method, nullptr};
  auto slot = conns_.StartPeerCall(conn, call.id, method, std::move(params));
  if (!slot) {
    // A lost connection becomes plain text without its cause, so callers cannot find ErrConnGone
    // in it with Is. Other failures keep theirs.
    if (Is(slot.error(), ErrConnGone)) return Fail(fmt::format("{}: tool host disconnected", method));
    return Fail(WrapText(fmt::format("{}: tool host unreachable: {}", method, slot.error().message()), slot.error()));
  }
  call.slot = std::move(*slot);
  return call;
}

Status Workspaces::awaitHostCall(const Context& ctx, const PendingHostCall& call, json::Value* result) {
  const ConnPtr& conn = call.conn;
  const std::string& method = call.method;
  // A dropped connection marks every call still waiting on it as gone, so the wait is bounded by
  // the caller's context, the connection's life and the server's own bound on host calls.
  const auto bound = hostCallTimeout();
  // The bound is laid over the caller's context, so whichever ends first ends the wait. A caller
  // with 5 seconds left waits no longer than that, even if the server's bound is larger.
  auto [hctx, cancel] = Context::WithTimeout(ctx, bound);
  auto r = conns_.AwaitPeerCall(hctx, conn, call.id, call.slot);
  const bool ran_out = hctx.Done();  // read before the cancel below ends it
  cancel();
  if (!r) {
    // A lost connection is blamed only if time had not run out as well; otherwise the checks below
    // name the reason.
    if (Is(r.error(), ErrConnGone) && !ran_out) return Fail(fmt::format("{}: tool host disconnected", method));
    // This has to come before the ran_out check. When the caller's context ends, the derived one
    // ends too, so ran_out is true in both cases and the host would be blamed for a limit the
    // caller set.
    if (ctx.Done()) {
      return Fail(WrapText(fmt::format("{}: {} (the caller's context ended while the tool host may still be running "
                                       "the work it accepted)",
                                       method, r.error().message()),
                           r.error()));
    }
    // The caller's context is still live here, so it was the server's own bound that ran out, and
    // the message can give that bound and the peer.
    if (ran_out) {
      return Fail(WrapText(fmt::format("{}: {} gave no answer within {} (it may still be running the work it "
                                       "accepted)",
                                       method, peerName(conn), DurationText(bound)),
                           r.error()));
    }
    return Fail(WrapText(fmt::format("{}: tool host unreachable: {}", method, r.error().message()), r.error()));
  }
  // The host's own texts often name the method already ("workspace.create worktree: …").
  if (r->error) return Fail(PrefixOnce(method, r->error->message));
  // A caller that needs only success may pass null. An answer without a result is handed on as
  // JSON null, so a decoder after this call must cope with null.
  if (result != nullptr) *result = r->result ? *r->result : json::Value(nullptr);
  return {};
}

// Fills the gaps in the project's cached context files by reading them from the host. It returns
// nothing: each failure is logged and the caller carries on, because a missing file only gets
// marked in the prompt and must not stop a workspace from being made.
void Workspaces::readThroughContextFiles(const Context& ctx, const ConnPtr& conn, const db::Project* project,
                                     const std::string& dir) {
  if (project == nullptr || !project->ContextFiles || project->ContextFiles->empty() || db_ == nullptr) return;
  const std::vector<std::string>& listed = *project->ContextFiles;
  // The cached rows may belong to another project than the one being bound, so both the read and
  // the later write use this project's ID, and the logs name both.
  auto cache_project = db::ContextProject(*db_, ctx, *project);
  if (!cache_project) {
    logger_->Warn("context files: resolve the project's list", {{"project", project->Name}, {"err", cache_project.error()}});
    return;
  }
  auto cached = db::ProjectContext(*db_, ctx, cache_project->ID);
  if (!cached) {
    logger_->Warn("context files: read the cache", {{"project", project->Name},
                                                    {"cache_project", cache_project->Name},
                                                    {"err", cached.error()}});
    return;
  }
  std::map<std::string, std::string> have;
  for (const auto& e : *cached) have[e.File] = e.Content;
  std::vector<std::string> missing;
  for (const auto& f : listed) {
    // Only files with no cached row are asked for. With A, B and C listed and A cached, the host
    // is asked for B and C; a cached file is not refreshed here, even if it changed on the host.
    if (!have.contains(f)) missing.push_back(f);
  }
  if (missing.empty()) return;
  if (dir.empty()) {
    logger_->Warn("context files: no checkout to read them from; the prompt will mark them missing",
                  {{"project", project->Name}, {"files", JoinNames(listed)}});
    return;
  }
  // This limit is far shorter than that of other workspace requests, so a slow host delays the
  // binding of a session by about five seconds at most for these files.
  auto [tctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5));
  json::Value raw;
  toolhost::ProjectContextReadParams params{dir, missing};
  auto st = callHost(tctx, conn, "project.context.read", params.ToJSON(), &raw);
  cancel();
  // A failed call and an answer that does not decode are folded into one result, so a single
  // branch below logs both.
  Result<toolhost::ProjectContextReadResult> read =
      st ? toolhost::ProjectContextReadResult::FromJSON(raw) : Result<toolhost::ProjectContextReadResult>(Fail(st.error()));
  if (!read) {
    logger_->Warn("context files: read them through to the host; the prompt will mark them missing",
                  {{"project", project->Name},
                   {"cache_project", cache_project->Name},
                   {"dir", dir},
                   {"files", JoinNames(missing)},
                   {"err", read.error()}});
    return;
  }
  // Returning here leaves the cached rows as they were, since there is nothing new to store.
  if (read->files.empty()) {
    logger_->Warn("context files: the host read none of the files the cache cannot serve; the prompt will mark them "
                  "missing",
                  {{"project", project->Name},
                   {"cache_project", cache_project->Name},
                   {"dir", dir},
                   {"files", JoinNames(missing)}});
    return;
  }
  std::map<std::string, std::string> fresh;
  for (auto& e : read->files) fresh.emplace(e.file, std::move(e.content));
  std::vector<db::ProjectContextEntry> rows;
  // The rows are built from the listed files, fresh content first and cached content second,
  // because the store call below takes the full set. With A, B and C listed, A and D cached and B
  // read, the rows are A and B: D is no longer listed and falls out, and C gets no row, so the
  // next read-through asks for it again.
  for (const auto& f : listed) {
    if (auto it = fresh.find(f); it != fresh.end()) {
      rows.push_back({f, it->second, 0});
    } else if (auto jt = have.find(f); jt != have.end()) {
      rows.push_back({f, jt->second, 0});
    }
  }
  if (auto stored = db::ReplaceProjectContext(*db_, ctx, cache_project->ID, rows); !stored) {
    logger_->Warn("context files: store the ones read from the host", {{"project", project->Name},
                                                                         {"cache_project", cache_project->Name},
                                                                         {"dir", dir},
                                                                         {"err", stored.error()}});
    return;
  }
  logger_->Info("context files read through to the project's cache", {{"project", project->Name},
                                                                         {"cache_project", cache_project->Name},
                                                                         {"dir", dir},
                                                                         {"files", rows.size()}});
}

// Makes a workspace on a registered host with no session involved. It passes no caller to
// hostConn, so an empty host or "caller" is refused with the advice to pin a host.
Status Workspaces::createWorkspaceOnHost(const Context& ctx, const std::string& host, const std::string& hostname,
                                     const std::string& user, const db::Project& project, const std::string& path) {
  auto hc = hostConn(host, hostname, user, project.Name, nullptr, nullptr);
  if (!hc) return Fail(hc.error());
  toolhost::WorkspaceCreateParams params;
  params.strategy = project.Strategy;
  params.base = project.Base;
  params.path = path;
  params.setup_command = project.SetupCmd;
  params.project_env = projectEnvEntries(project);
  json::Value raw;
  if (auto st = callHost(ctx, hc->first, "workspace.create", params.ToJSON(), &raw); !st) return st;
  // The answer is decoded just to prove that it is well formed; its content is not used.
  if (auto res = toolhost::WorkspaceCreateResult::FromJSON(raw); !res) return Fail(res.error());
  // Context files are read from the project's base when it has one, and from the new workspace
  // otherwise. By then the host has answered the create, so the new path can be read.
  readThroughContextFiles(ctx, hc->first, &project, project.Base.empty() ? path : project.Base);
  return {};
}

// Asks a registered host to remove a workspace, again with no caller to fall back on. Unlike
// destroyWorkspace it does not look for live sessions on the path, and success means that the host
// gave a well-formed answer: the removed and dirty parts of that answer are not passed on.
Status Workspaces::destroyWorkspaceOnHost(const Context& ctx, const std::string& host, const std::string& hostname,
                                      const std::string& user, const db::Project& project, const std::string& path,
                                      bool force) {
  auto hc = hostConn(host, hostname, user, project.Name, nullptr, nullptr);
  if (!hc) return Fail(hc.error());
  toolhost::WorkspaceDestroyParams params;
  params.strategy = project.Strategy;
  params.base = project.Base;
  params.path = path;
  params.force = force;
  json::Value raw;
  if (auto st = callHost(ctx, hc->first, "workspace.destroy", params.ToJSON(), &raw); !st) return st;
  if (auto res = toolhost::WorkspaceDestroyResult::FromJSON(raw); !res) return Fail(res.error());
  return {};
}

// Asks for the state of a bound workspace. Host, pins and paths come from the snapshot and not
// from the project's current record, so a project edited after the binding still has its old
// workspace asked about in the right place.
Result<toolhost::WorkspaceStatusResult> Workspaces::statusWorkspace(const Context& ctx, const ConnPtr* caller,
                                                                const Context* caller_ctx, const std::string& project,
                                                                const db::WorkspaceSnapshot& snap,
                                                                const std::string& ref, const std::string& baseline,
                                                                const std::string& default_branch) {
  auto hc = hostConn(snap.Host, snap.Hostname, snap.User, project, caller, caller_ctx);
  if (!hc) return Fail(hc.error());
  toolhost::WorkspaceStatusParams params{snap.Strategy, snap.Base, snap.Path, ref, baseline, default_branch,
                                         toolhost::SessionIDOf(ctx)};
  json::Value raw;
  if (auto st = callHost(ctx, hc->first, "workspace.status", params.ToJSON(), &raw); !st) return Fail(st.error());
  return toolhost::WorkspaceStatusResultFromJSON(raw);
}

// Sends any workspace method to the host a binding names, within a fixed budget. The budget starts
// once the connection is found, and a shorter limit in the caller's context still applies.
Status Workspaces::workspaceRequest(const Context& ctx, const std::string& project, const std::string& method,
                                json::Value params, const db::WorkspaceSnapshot& binding, json::Value* result,
                                const ConnPtr* caller, const Context* caller_ctx) {
  auto hc = hostConn(binding.Host, binding.Hostname, binding.User, project, caller, caller_ctx);
  if (!hc) return Fail(hc.error());
  // A host that never answers must not hold a subagent's turn lock for ever: a status that runs
  // out reads as an unreadable workspace, a destroy that runs out as a recorded leak.
  auto [rctx, cancel] = Context::WithTimeout(ctx, kWorkspaceRequestBudget);
  auto st = callHost(rctx, hc->first, method, std::move(params), result);
  cancel();
  return st;
}

// Sends the same request as statusWorkspace, but under the budget of workspaceRequest. The
// caller's result is written only after the answer has decoded, so a failure leaves it untouched.
Status Workspaces::statusWorkspaceOnBinding(const Context& ctx, const std::string& project,
                                        const db::WorkspaceSnapshot& binding, const std::string& ref,
                                        const std::string& baseline, const std::string& default_branch,
                                        toolhost::WorkspaceStatusResult* result, const ConnPtr* caller,
                                        const Context* caller_ctx) {
  toolhost::WorkspaceStatusParams params{binding.Strategy, binding.Base, binding.Path, ref, baseline, default_branch,
                                         toolhost::SessionIDOf(ctx)};
  json::Value raw;
  Status st = workspaceRequest(ctx, project, "workspace.status", params.ToJSON(), binding, &raw, caller, caller_ctx);
  // With no place for a result the answer is not decoded, and success then means just that the
  // host replied without an error.
  if (!st || result == nullptr) return st;
  auto decoded = toolhost::WorkspaceStatusResultFromJSON(raw);
  if (!decoded) return Fail(decoded.error());
  *result = std::move(*decoded);
  return Ok();
}

// Stores the commit that the end-of-turn commit check compares with, when the purpose's write
// level calls for one. It runs when a session is bound, before a turn can add commits of its own.
Status Workspaces::recordWorkspaceBaseline(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx,
                                       const db::Project& project, int64_t session_id,
                                       const db::WorkspaceSnapshot& snap) {
  if (db_ == nullptr) return {};
  auto level = db::PurposeWrite(*db_, ctx, project.Purpose);
  if (!level) {
    return Fail(WrapText(fmt::format("read the write level of purpose {}: {}", Quote(project.Purpose),
                                     level.error().message()),
                         level.error()));
  }
  const std::string lv = *level;
  std::string ref;
  // The level decides what the host measures from: "branch" uses the default branch and
  // "no-commit" the current HEAD. At other levels no baseline is needed, so the host is not asked.
  if (lv == "branch") {
    ref = "default";
  } else if (lv == "no-commit") {
    ref = "HEAD";
  } else {
    return {};
  }
  auto status = statusWorkspace(ctx, caller, caller_ctx, project.Name, snap, ref, "", project.DefaultBranch);
  // A host that cannot give the status does not fail the binding: the session goes on without a
  // baseline.
  if (!status) {
    logger_->Warn("session workspace baseline not recorded; the end-of-turn commit check will be skipped",
                  {{"session", static_cast<long long>(session_id)},
                   {"project", project.Name},
                   {"level", lv},
                   {"err", status.error()}});
    return {};
  }
  // Here the host did answer, and a branch-level session has nothing to work against. That is an
  // error and not a warning, and bindNewSession then removes the tree it has just made.
  if (lv == "branch" && (status->default_branch.empty() || status->baseline.empty())) {
    return Fail(fmt::format(
        "session {} is bound to purpose {} (write level `branch`), but its workspace {} is not a git tree or names no "
        "default branch to work against (project default_branch {}, and origin/HEAD names none); bind a purpose at "
        "another write level, or give the project a git workspace with a default branch",
        session_id, Quote(project.Purpose), snap.Path, Quote(project.DefaultBranch)));
  }
  // What is left is the no-commit level without a commit to compare with: nothing is stored, and
  // the binding still succeeds.
  if (status->baseline.empty()) return {};
  return db::SetWorkspaceBaseline(*db_, ctx, session_id, status->baseline);
}

// Removes a session's workspace and reports why when it may not. Two failures carry a kind that
// callers test for: ErrWorkspaceHeld when another live session uses the path, and
// ErrWorkspaceDirty when the tree holds work and force is off.
Status Workspaces::destroyWorkspace(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx,
                                const std::string& project, int64_t session_id, const db::WorkspaceSnapshot& snap,
                                bool force) {
  if (db_ == nullptr) return Fail(std::string("workspace.destroy: the server has no store"));
  // The check comes before the host is contacted, so a tree that another session works in is never
  // asked to go, not even with force. It covers worktrees and clones; other strategies go straight
  // to the request. An id of 0 means that no other session was found.
  if (snap.Strategy == "worktree" || snap.Strategy == "clone") {
    auto other = db::LiveSessionAtWorkspace(*db_, ctx, snap.Path, session_id);
    if (!other) return Fail(other.error());
    if (*other != 0) {
      return Fail(WrapText(fmt::format("{}: live session {} records the same path {}", ErrWorkspaceHeld.text(),
                                       *other, Quote(snap.Path)),
                           Error(ErrWorkspaceHeld)));
    }
  }
  auto hc = hostConn(snap.Host, snap.Hostname, snap.User, project, caller, caller_ctx);
  if (!hc) return Fail(hc.error());
  toolhost::WorkspaceDestroyParams params{snap.Strategy, snap.Base, snap.Path, session_id, force};
  json::Value raw;
  if (auto st = callHost(ctx, hc->first, "workspace.destroy", params.ToJSON(), &raw); !st) return st;
  auto res = toolhost::WorkspaceDestroyResult::FromJSON(raw);
  if (!res) return Fail(res.error());
  // A host that keeps a dirty tree sends a normal answer with removed false and the files listed,
  // so the refusal has to be read out of the result. It becomes an error that shows the files one
  // per line.
  if (!res->removed && !res->dirty.empty() && !force) {
    std::string listed;
    for (const auto& d : res->dirty) {
      if (!listed.empty()) listed += "\n  ";
      listed += d;
    }
    return Fail(WrapText(fmt::format("{} {}; delete with --force to discard:\n  {}", ErrWorkspaceDirty.text(),
                                     Quote(snap.Path), listed),
                         Error(ErrWorkspaceDirty)));
  }
  return {};
}

// Clears away the workspace of a session that ends. Only uncommitted work comes back as an error;
// a missing project, a shared tree or a failed removal is logged, described in left when the
// caller passed one, and reported as success, so an unreachable host cannot keep a session from
// ending. If there is no store, session or workspace path, left is not written.
Status Workspaces::destroySessionWorkspace(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx,
                                       int64_t session_id, bool force, std::string* left) {
  if (db_ == nullptr) return {};
  auto session = db::GetSession(*db_, ctx, session_id);
  if (!session || session->WorkspacePath.empty()) return {};
  auto tell = [left](std::string text) {
    if (left != nullptr) *left = std::move(text);
  };
  auto project = db::ProjectByName(*db_, ctx, session->ProjectName);
  if (!project) {
    logger_->Warn("session workspace left in place (project gone)",
                  {{"session", static_cast<long long>(session_id)}, {"path", session->WorkspacePath}});
    tell(fmt::format("workspace {} left in place: its project is gone", Quote(session->WorkspacePath)));
    return {};
  }
  const db::WorkspaceSnapshot snap = db::BoundWorkspace(*session, &*project);
  auto st = destroyWorkspace(ctx, caller, caller_ctx, project->Name, session_id, snap, force);
  if (st) return {};
  // This one is passed up because the caller can act on it, by saving the work or by asking again
  // with force.
  if (Is(st.error(), ErrWorkspaceDirty)) return st;
  if (Is(st.error(), ErrWorkspaceHeld)) {
    logger_->Warn("session workspace left in place (another live session holds the same tree)",
                  {{"session", static_cast<long long>(session_id)}, {"path", snap.Path}, {"err", st.error()}});
    tell(fmt::format("workspace {} left in place: another live session holds it", Quote(snap.Path)));
    return {};
  }
  logger_->Warn("session workspace left in place (destroy failed — recorded leak)",
                {{"session", static_cast<long long>(session_id)},
                 {"path", snap.Path},
                 {"strategy", snap.Strategy},
                 {"err", st.error()}});
  tell(fmt::format("workspace {} not fully removed: {}", Quote(snap.Path), st.error().message()));
  return {};
}

// Gives the state of a session's own tree. An empty status stands for nothing to look at: no
// store, no readable session, no workspace, no project, or a strategy other than worktree and
// clone. An error is kept for a host that could not be reached or did not answer properly, and
// endableWorkspace relies on that difference.
Result<toolhost::WorkspaceStatusResult> Workspaces::sessionWorkspaceStatus(const Context& ctx, const ConnPtr* caller,
                                                                       const Context* caller_ctx,
                                                                       int64_t session_id) {
  if (db_ == nullptr) return toolhost::WorkspaceStatusResult{};
  auto session = db::GetSession(*db_, ctx, session_id);
  if (!session || session->WorkspacePath.empty()) return toolhost::WorkspaceStatusResult{};
  auto project = db::ProjectByName(*db_, ctx, session->ProjectName);
  if (!project) return toolhost::WorkspaceStatusResult{};
  const db::WorkspaceSnapshot snap = db::BoundWorkspace(*session, &*project);
  if (snap.Strategy != "worktree" && snap.Strategy != "clone") return toolhost::WorkspaceStatusResult{};
  return statusWorkspace(ctx, caller, caller_ctx, project->Name, snap, "", "", "");
}

// Binds a new session to its project's workspace. The order matters: the project is checked and
// the path resolved before the host is touched, the tree is made before the binding is stored, and
// the baseline comes last. Failures after the tree may exist go through undo, so a failed binding
// does not leave a new tree behind unless its removal fails too.
Status Workspaces::bindNewSession(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx,
                              int64_t session_id, const std::string& project_name, const std::string& client_cwd) {
  if (db_ == nullptr) return Fail(std::string("the server has no store"));
  auto project = db::ProjectByName(*db_, ctx, project_name);
  if (!project) return Fail(project.error());
  auto read = [&](std::string_view name) { return db::ProjectByName(*db_, ctx, name); };
  // An incomplete project is refused before anything is made, so there is nothing to undo yet.
  if (auto st = db::IncompleteForSession(*project, false, read); !st) return st;
  // No parent workspace here, so an attach project is refused by the resolution.
  auto path = db::ResolveWorkspace(*project, session_id, client_cwd, "");
  if (!path) return Fail(path.error());
  auto pins = db::HostPins(*db_, ctx, project->Host);
  if (!pins) {
    return Fail(WrapText(fmt::format("read the record of tool host {}: {}", Quote(project->Host),
                                     pins.error().message()),
                         pins.error()));
  }
  // Context files come from the base when the project has one: with base /src/app and path
  // /trees/7 they are read from /src/app.
  const std::string dir = project->Base.empty() ? *path : project->Base;
  // The binding keeps the host's pins as they are now. Later requests for this session pass them
  // to hostConn, which checks them against whichever machine is registered under that name at that
  // time.
  const db::WorkspaceSnapshot snap{*path, project->Strategy, project->Base, project->Host, pins->Hostname, pins->User};
  // Set once this binding may have made a worktree or clone that did not exist before it: a
  // later failure of the binding takes that tree away again (and only that one).
  bool made_tree = false;
  // Hands back the status it was given, whatever happens to the clean-up, so the caller sees the
  // first failure. It captures made_tree by reference and so sees the value set further down. The
  // tree is destroyed without force: if it already holds work it stays, and the log tells of it.
  auto undo = [&](Status st) -> Status {
    if (st || !made_tree) return st;
    // The request's own context may be what ended; the clean-up gets a bounded one of its own.
    auto [dctx, cancel] = Context::WithTimeout(Context::WithoutCancel(ctx), std::chrono::seconds(30));
    auto destroyed = destroyWorkspace(dctx, caller, caller_ctx, project->Name, session_id, snap, false);
    cancel();
    if (!destroyed) {
      logger_->Warn("session create: workspace left in place (destroy failed — recorded leak)",
                    {{"session", session_id}, {"path", snap.Path}, {"strategy", snap.Strategy},
                     {"err", destroyed.error()}});
    }
    return st;
  };
  if (project->Strategy == "worktree" || project->Strategy == "clone") {
    auto hc = hostConn(project->Host, pins->Hostname, pins->User, project->Name, caller, caller_ctx);
    if (!hc) return Fail(hc.error());
    // The host keeps a tree that already stands at the path; ask first, so that only a tree this
    // binding makes is ever removed by it. A host that cannot say (silent past the host-call
    // deadline, refusing, or answering what does not read) ends the binding here: asking it to
    // make the tree would only wait on it once more.
    {
      toolhost::WorkspaceStatusParams probe{snap.Strategy, snap.Base, snap.Path, "", "", ""};
      json::Value raw;
      // Failures of this probe return directly, without undo, because the host has not been asked
      // to make anything.
      if (auto st = callHost(ctx, hc->first, "workspace.status", probe.ToJSON(), &raw); !st) return st;
      auto before = toolhost::WorkspaceStatusResultFromJSON(raw);
      if (!before) {
        return Fail(WrapText(fmt::format("workspace.status: malformed answer: {}", before.error().message()),
                             before.error()));
      }
      // Set before the create is sent and not after it succeeds: a create that fails or runs out
      // of time may have left a tree already. If the path stood before, the flag stays false and
      // no later failure removes it.
      made_tree = !before->exists;
    }
    toolhost::WorkspaceCreateParams params;
    params.strategy = project->Strategy;
    params.base = project->Base;
    params.path = *path;
    params.setup_command = project->SetupCmd;
    params.project_env = projectEnvEntries(*project);
    json::Value raw;
    if (auto st = callHost(ctx, hc->first, "workspace.create", params.ToJSON(), &raw); !st) return undo(st);
    if (auto res = toolhost::WorkspaceCreateResult::FromJSON(raw); !res) return undo(Fail(res.error()));
    readThroughContextFiles(ctx, hc->first, &*project, dir);
  } else if (project->ContextFiles && !project->ContextFiles->empty() && !project->Base.empty() &&
             !project->Host.empty() && project->Host != "caller") {
    // No tree is made on this path, yet a pinned host with a base can still fill the context
    // cache. Problems here are only logged, since the session can work without those files.
    auto hc = hostConn(project->Host, pins->Hostname, pins->User, project->Name, caller, caller_ctx);
    if (!hc) {
      logger_->Warn("context files not read through to the pinned host; the prompt will mark them missing",
                    {{"project", project->Name}, {"host", project->Host}, {"err", hc.error()}});
    } else {
      readThroughContextFiles(ctx, hc->first, &*project, project->Base);
    }
  }
  // The binding is stored only once the workspace stands, so a create that fails leaves no stored
  // binding to a tree that is missing.
  if (auto st = db::SetSessionBinding(*db_, ctx, session_id, project->Name, snap); !st) return undo(st);
  // A success passes through undo unchanged; a baseline error takes the new tree away.
  return undo(recordWorkspaceBaseline(ctx, caller, caller_ctx, *project, session_id, snap));
}

// Decides whether a session may end without force. An unreadable state blocks the end, since work
// could be lost unseen, while the empty status of a session without a tree of its own passes all
// the checks.
Status Workspaces::endableWorkspace(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx,
                                int64_t session_id) {
  auto status = sessionWorkspaceStatus(ctx, caller, caller_ctx, session_id);
  if (!status) {
    return Fail(WrapText(fmt::format("session {} cannot end: the workspace state is unreadable: {}", session_id,
                                     status.error().message()),
                         status.error()));
  }
  if (!status->dirty.empty()) {
    std::string listed;
    for (const auto& d : status->dirty) {
      if (!listed.empty()) listed += "\n  ";
      listed += d;
    }
    return Fail(fmt::format("session {} cannot end: the workspace holds uncommitted or untracked work:\n  "
                            "{}\nend with --force to discard it",
                            session_id, listed));
  }
  // Commits that exist only in this tree would go with it. Other values of pushed, the empty one
  // included, do not block the end.
  if (status->pushed == "ahead") {
    return Fail(fmt::format("session {} cannot end: branch {} holds commits no remote ref reaches; push them first "
                            "(or end with --force to discard them)",
                            session_id, Quote(status->branch)));
  }
  return {};
}


// A bound of zero or less selects the default, so setting it to 0 does not switch the limit off.
std::chrono::nanoseconds Workspaces::hostCallTimeout() const {
  return HostCallTimeout > std::chrono::nanoseconds::zero() ? HostCallTimeout
                                                             : std::chrono::nanoseconds(kDefaultHostCallTimeout);
}

// A registered tool host is called by its name. Other peers, such as an attached client, have no
// entry in the host table and are named by their connection id.
std::string Workspaces::peerName(const ConnPtr& conn) const {
  const std::string name = hosts_.NameForConn(conn.get());
  if (!name.empty()) return fmt::format("tool host {}", Quote(name));
  return fmt::format("the peer on connection {}", conn->id());
}

// Finds the connection that serves a project's host, with the context that belongs to it. An empty
// host or "caller" means the client that made the request; other names are looked up among the
// registered tool hosts. It sends nothing to the host.
Result<std::pair<ConnPtr, Context>> Workspaces::hostConn(const std::string& host, const std::string& hostname,
                                                     const std::string& user, const std::string& project,
                                                     const ConnPtr* caller, const Context* caller_ctx) const {
  if (host.empty() || host == "caller") {
    // The caller is a pointer to a connection pointer, so both levels are tested: a null at either
    // one counts as no client attached.
    if (caller == nullptr || *caller == nullptr || caller_ctx == nullptr) {
      // A built-in project takes no host of its own: the advice then names one of the person's
      // own. The look-up is one row of the store, bounded here since this call carries no context.
      std::string advice = fmt::format("project set {} host <name>", project);
      if (db_ != nullptr) {
        auto [lctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
        if (auto p = db::ProjectByName(*db_, lctx, project)) advice = db::ProjectSetAdvice(*p, "host", "<name>").Text();
        cancel();
      }
      // The kind lets callers tell a missing client from other host failures without reading the
      // text.
      return Fail(Error(fmt::format("project {} pins host 'caller' and no client is attached: attach a client or pin "
                                    "a tool host ({})",
                                    Quote(project), advice))
                      .WithKind(agent::ErrNoClientAttached));
    }
    return std::pair<ConnPtr, Context>{*caller, *caller_ctx};
  }
  auto e = hosts_.Lookup(host);
  if (!e) {
    return Fail(fmt::format("project {} requires tool host {}, but it is not registered — start it with 'kiv-agent "
                            "tool-host -name {}' (or set the project's host to caller)",
                            Quote(project), Quote(host), host));
  }
  // A matching name is not enough: the registered machine must also fit the hostname and user
  // recorded for it. Otherwise another machine that took the same name would get requests for
  // paths that exist on the first one.
  if (auto st = CheckHostPins(host, hostname, user, e->info); !st) return Fail(st.error());
  return std::pair<ConnPtr, Context>{e->conn, e->conn_ctx};
}

// Tells whether a session's tools have somewhere to run now, from what the server already knows
// and with no request to the host. It goes by the project's current host setting, not by the
// binding, and gives false when the session, its project or the store is missing.
bool Workspaces::sessionHostUp(const Context& ctx, const db::Session* session) const {
  if (session == nullptr || session->ProjectName.empty() || db_ == nullptr) return false;
  auto project = db::ProjectByName(*db_, ctx, session->ProjectName);
  if (!project) return false;
  // For a "caller" project the attached client acts as the host, so an attached client is what
  // counts.
  if (project->Host.empty() || project->Host == "caller") return attach_.HasAttachedClient(session->ID);
  return hosts_.Has(project->Host);
}

// Lists the trees of ended sessions that lie under the same base as cwd. A failed read gives an
// empty list and a warning, so the tool run goes ahead without the allowlist.
std::vector<std::string> Workspaces::deadTrees(const Context& ctx, const std::string& cwd) const {
  if (db_ == nullptr) return {};
  std::string base = WorkspaceTreeBase(cwd);
  auto paths = db::EndedWorkspacePaths(*db_, ctx, base);
  if (!paths) {
    logger_->Warn("read the ended workspaces for the dead-tree allowlist", {{"err", paths.error()}});
    return {};
  }
  // The names are worked out against the same base that the store was asked with, so the two calls
  // must keep using one value.
  return DeadTreeNames(base, *paths);
}

}  // namespace kiv::rpc
