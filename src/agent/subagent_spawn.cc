// The subagent tool's dispatch by verb and its spawn verb: the checks a child must pass, its
// session row, binding, workspace, model, seed and activity, its first input, and the undoing of
// a spawn that fails half-way.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/service.h"
#include "agent/subagents.h"
#include "agent/tools.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/projects/context_cache.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/projects/toolhosts.h"
#include "db/projects/workspace.h"
#include "db/transcript/seed.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/notices.h"

namespace kiv::agent {

namespace {

using std::chrono::milliseconds;

// Routes the subagent tool's verbs and carries out spawn. Spawning first runs the checks, which
// create nothing, then writes the session row, the workspace, the binding and the activity, and at
// last queues the prompt as an input notice and wakes the child. A failure up to the activity
// removes what was made before it; a later one does not. Later steps rely on the target and host
// pin resolved at the start, so all of them act on the same project, model and machine.
constexpr std::string_view kVerbList = "spawn, status, output, send, wait, extend, kill";

// A seed tree deeper than this is damaged rows: spawning stops at depth 3.
constexpr int kMaxSeedTreeDepth = 64;

// The arguments of one spawn. Seed 0 means no seed, and the two limits stay unset when not given,
// so that bindSpawnedChild can tell a missing limit from a given 0.
struct spawnRequest {
  std::string Name;
  std::string Project;
  std::string Prompt;
  std::chrono::nanoseconds Timeout{0};
  int64_t Seed = 0;
  std::vector<std::string> Tools;
  std::optional<int64_t> SeedMaxMessages;
  std::optional<int64_t> SeedMaxBytes;
};

// What the checks resolved, handed on so that later steps need not look it up again. The project
// here is the child's; parentProj decides what may be spawned.
struct spawnTarget {
  db::Session parent;
  db::Project parentProj;
  db::Project proj;
  db::Model childModel;
  std::string childEffort;
  std::string childAlias;
};

// True for the strategies that give each child a tree of its own. Creation, rollback and the
// warning about uncommitted files all hang on this one test, so a new strategy of that kind has to
// be added here.
bool cutsWorkspace(std::string_view strategy) { return strategy == "worktree" || strategy == "clone"; }

// Decodes and checks the arguments without touching the database. Name, project, prompt and a
// timeout above zero are required; the rest may be left out.
Result<spawnRequest> parseSpawnRequest(const std::string& args) {
  spawnRequest r;
  std::string timeout;
  if (auto st = decodeToolArgs("subagent.spawn", args,
                               {{"name", &r.Name},
                                {"project", &r.Project},
                                {"prompt", &r.Prompt},
                                {"timeout", &timeout},
                                {"seed", &r.Seed},
                                {"tools", &r.Tools},
                                {"seed_max_messages", &r.SeedMaxMessages},
                                {"seed_max_bytes", &r.SeedMaxBytes}});
      !st) {
    return Fail(st.error());
  }
  if (r.Name.empty()) return Fail(Error("subagent.spawn: name is required"));
  if (r.Project.empty()) return Fail(Error("subagent.spawn: project is required"));
  if (r.Prompt.empty()) return Fail(Error("subagent.spawn: prompt is required"));
  // Parsed apart from the decoding, so a missing, malformed, zero or negative timeout gets the
  // same message.
  auto d = ParseDuration(timeout);
  if (!d || *d <= std::chrono::nanoseconds::zero()) {
    return Fail(
        Error("subagent.spawn: timeout is required and must be a positive duration like \"30m\""));
  }
  r.Timeout = *d;
  return r;
}

// Checks the limits of the parent before it looks at the requested project, and resolves the model
// last. It only reads, so a refusal here needs no undoing.
Result<spawnTarget> resolveSpawnTarget(Service& s, const Context& ctx, int64_t session_id, const spawnRequest& req) {
  spawnTarget t;
  auto parent = db::GetSession(s.DB, ctx, session_id);
  if (!parent) return Fail(parent.error());
  t.parent = std::move(*parent);
  // The parent's own depth is tested: one level below the limit it may still spawn, and that child
  // then sits at the limit and may not.
  if (t.parent.Depth >= kMaxSubagentDepth) {
    return Fail(Errorf("subagent.spawn: depth limit reached (max {}): this session is at depth {} and may not spawn",
                       kMaxSubagentDepth, t.parent.Depth));
  }
  auto live = db::LiveChildCount(s.DB, ctx, session_id);
  if (!live) return Fail(live.error());
  // Only live children count, so waiting for one or killing one frees a place.
  if (*live >= kMaxLiveChildren) {
    return Fail(Errorf(
        "subagent.spawn: fan-out limit reached ({} live children, max {}) — wait for a child to finish "
        "(subagent.wait) or kill one (subagent.kill)",
        *live, kMaxLiveChildren));
  }
  auto proj = db::ProjectByName(s.DB, ctx, req.Project);
  if (!proj) return Fail(Wrap(fmt::format("subagent.spawn: project {}", Quote(req.Project)), proj.error()));
  t.proj = std::move(*proj);
  // Refused whatever the spawns list says, since this comes before that check.
  if (t.proj.Purpose == "monitor") {
    return Fail(Errorf(
        "subagent.spawn: project {} has purpose {}, which is closed: a watcher is spawned by job.start, not by "
        "subagent.spawn",
        Quote(req.Project), Quote("monitor")));
  }
  auto parent_proj = db::ProjectBySession(s.DB, ctx, session_id);
  if (!parent_proj) return Fail(Wrap("subagent.spawn: parent project", parent_proj.error()));
  t.parentProj = std::move(*parent_proj);
  // The list belongs to the parent's project, not to the child's.
  if (!t.parentProj.AllowsSpawn(t.proj.Name)) {
    return Fail(Errorf(
        "subagent.spawn: project {} is not in the spawns list of {} (set on {}; allowed: {}) — `spawns` is "
        "inherited and unset means any project",
        Quote(t.proj.Name), Quote(t.parentProj.Name), Quote(t.parentProj.FieldSource("spawns")),
        t.parentProj.SpawnTargetsText()));
  }
  // A project that names no model uses the alias main. The alias is kept beside the resolved model
  // because the session row stores both.
  t.childAlias = t.proj.Model.empty() ? "main" : t.proj.Model;
  auto model = s.resolveAliasModel(ctx, t.childAlias);
  if (!model) {
    return Fail(WrapText(fmt::format("subagent.spawn: project {} {}\n{}", Quote(req.Project), model.error().message(),
                                     remedies(s.DB, ctx, t.childAlias, session_id)),
                         model.error()));
  }
  t.childModel = std::move(*model);
  t.childEffort = t.childModel.ReasoningEffort;
  return t;
}

// Picks the machine the child is pinned to. An attached child goes where the parent's tree is; a
// project with a host of its own goes there, with the recorded hostname and user; otherwise the
// child takes over the parent session's pin, which may be empty.
Result<hostPin> spawnHost(Service& s, const Context& ctx, const spawnTarget& t) {
  auto read = [&](std::string_view name) { return db::ProjectByName(s.DB, ctx, name); };
  if (auto st = db::IncompleteForSession(t.proj, t.parent.Host.empty(), read); !st) {
    return Fail(Wrap("subagent.spawn", st.error()));
  }
  // Must come before the test of the project's own host: attachError refuses a host that differs
  // from the parent's, where the branch below would simply accept it.
  if (t.proj.Strategy == "attach") {
    auto host = parentHost(s, ctx, t.parent, t.parentProj);
    if (!host) return Fail(Wrap("subagent.spawn", host.error()));
    if (auto st = attachError(s, ctx, t.proj, host->host); !st) return Fail(Wrap("subagent.spawn", st.error()));
    return host;
  }
  if (!t.proj.Host.empty() && t.proj.Host != "caller") {
    auto pins = db::HostPins(s.DB, ctx, t.proj.Host);
    if (!pins) {
      return Fail(Wrap(fmt::format("subagent.spawn: read the record of tool host {}", Quote(t.proj.Host)),
                       pins.error()));
    }
    return hostPin{t.proj.Host, pins->Hostname, pins->User};
  }
  return hostPin{t.parent.Host, t.parent.Hostname, t.parent.User};
}

// Searches depth first from root, which counts as part of its own tree. An error in a branch ends
// the search as an error, so a failed read is not taken for "not found".
Result<bool> seedInTree(Service& s, const Context& ctx, int64_t root, int64_t candidate, int depth) {
  if (root == candidate) return true;
  // Stops the recursion should the rows form a cycle. The candidate then counts as not found, and
  // the seed is refused.
  if (depth > kMaxSeedTreeDepth) return false;
  auto children = db::ChildrenSessions(s.DB, ctx, root);
  if (!children) return Fail(children.error());
  for (const auto& c : *children) {
    auto in = seedInTree(s, ctx, c.ID, candidate, depth + 1);
    if (!in) return in;
    if (*in) return true;
  }
  return false;
}

// Lets a session seed a child only from itself or its descendants, so no other session's messages
// can be copied. Zero passes through as no seed.
Result<int64_t> checkSpawnSeed(Service& s, const Context& ctx, int64_t session_id, int64_t seed) {
  if (seed == 0) return int64_t{0};
  // Reading the session first gives an unknown id an error of its own, distinct from one outside
  // the tree.
  if (auto got = db::GetSession(s.DB, ctx, seed); !got) {
    return Fail(Wrap(fmt::format("subagent.spawn: seed session {}", seed), got.error()));
  }
  auto in = seedInTree(s, ctx, session_id, seed, 0);
  if (!in) return Fail(Wrap(fmt::format("subagent.spawn: seed session {}", seed), in.error()));
  if (!*in) {
    return Fail(Errorf("subagent.spawn: seed session {} is not this session or one of its descendants", seed));
  }
  return seed;
}

// The lookup returns the id of the live child with that name, or 0. A name is free again once its
// worker has ended.
Status checkSpawnName(Service& s, const Context& ctx, int64_t session_id, const std::string& name) {
  auto live = db::LiveChildByName(s.DB, ctx, session_id, name);
  if (!live) return Fail(Wrap("subagent.spawn", live.error()));
  if (*live != 0) {
    return Fail(Errorf(
        "subagent.spawn: this session already has a live worker named {} (subagent {}) — wait for it "
        "(subagent.wait) or kill it (subagent.kill), or spawn under a different name",
        Quote(name), *live));
  }
  return Ok();
}

// The row has to exist before the prompt budget can be checked, since that check takes the child's
// id. If it fails the row is deleted here, so the caller has nothing to undo.
Result<db::Session> createSpawnSession(Service& s, const Context& ctx, const spawnRequest& req, spawnTarget& t) {
  auto child = db::CreateSession(s.DB, ctx, req.Name, t.proj.ID, t.proj.Purpose);
  if (!child) return Fail(child.error());
  if (auto st = s.EnforcePromptBudget(ctx, child->ID, &t.childModel); !st) {
    (void)db::DeleteSession(s.DB, ctx, child->ID);
    return Fail(Wrap("subagent.spawn", st.error()));
  }
  return child;
}

// Works out the child's path and, for a worktree or clone, has the host create it. On failure the
// caller deletes only the session row, so refusals belong before the create call.
Result<std::string> provisionChildWorkspace(Service& s, const Context& ctx, const spawnRequest& req,
                                            const spawnTarget& t, int64_t child_id, const hostPin& pin) {
  auto path = db::ResolveWorkspace(t.proj, child_id, "", t.parent.WorkspacePath);
  if (!path) {
    return Fail(Wrap(fmt::format("subagent.spawn: cannot bind a subagent to project {}", Quote(req.Project)),
                     path.error()));
  }
  if (t.proj.Strategy == "shared") {
    auto level = db::PurposeWrite(s.DB, ctx, t.proj.Purpose);
    if (!level) return Fail(Wrap("subagent.spawn", level.error()));
    // A child at level branch needs a git workspace of its own to commit in, and the shared tree
    // is the project base itself.
    if (*level == "branch") {
      return Fail(Errorf(
          "subagent.spawn: project {} has strategy `shared`, whose tree is the project base and not a per-session "
          "git workspace; purpose {} (write level `branch`) cannot be bound to it",
          Quote(req.Project), Quote(t.proj.Purpose)));
    }
  }
  if (cutsWorkspace(t.proj.Strategy)) {
    // Without the hook nothing is created, and the path is still returned.
    if (s.WorkspaceCreate) {
      if (auto st = s.WorkspaceCreate(ctx, pin.host, pin.hostname, pin.user, t.proj, child_id, *path); !st) {
        return Fail(Wrap(fmt::format("subagent.spawn: create workspace for child {} on host {}", child_id,
                                     Quote(pin.host)),
                         st.error()));
      }
    }
  } else if (s.ContextFiles) {
    // Unlike a failed creation this only warns, because the child can work without these files;
    // spawnPrompt may tell it that they are missing.
    if (auto st = s.ContextFiles(ctx, pin.host, pin.hostname, pin.user, t.proj, *path); !st) {
      s.log().Warn("subagent.spawn: context files not read through to the host; the prompt will mark them missing",
                   {{"project", t.proj.Name}, {"host", pin.host}, {"path", *path}, {"err", st.error()}});
    }
  }
  return path;
}

// Writes the child's rows one after another with no transaction around them here. Any failure is
// returned, and the caller must then run undoChild, since the workspace may already exist.
Status bindSpawnedChild(Service& s, const Context& ctx, int64_t session_id, const spawnRequest& req,
                        const spawnTarget& t, int64_t child_id, const std::string& path, const hostPin& pin,
                        int64_t seed) {
  db::WorkspaceSnapshot ws{path, t.proj.Strategy, t.proj.Base, pin.host, pin.hostname, pin.user};
  if (auto st = db::SetSessionBinding(s.DB, ctx, child_id, t.proj.Name, ws); !st) {
    return Fail(Wrap(fmt::format("subagent.spawn: bind child to project {}", Quote(req.Project)), st.error()));
  }
  // Left empty when the request names no tools; otherwise a JSON array of the names, such as
  // ["job","subagent"].
  std::string allowed;
  if (!req.Tools.empty()) {
    json::Value list = json::Value::array();
    for (const auto& name : req.Tools) list.push_back(name);
    allowed = json::Encode(list);
  }
  // The child's depth is fixed here as the parent's plus one, the number the depth limit is later
  // tested against.
  if (auto st = db::SetSessionSubagent(s.DB, ctx, child_id, session_id, t.childAlias, t.parent.Depth + 1, pin.host,
                                       pin.hostname, pin.user, allowed, seed);
      !st) {
    return st;
  }
  if (auto st = db::SetSessionModel(s.DB, ctx, child_id, t.childModel.ID, t.childEffort); !st) return st;
  if (seed != 0) {
    // Defaults apply only to limits that were not given; an explicit 0 is passed on as 0.
    db::SeedOptions opts{req.SeedMaxMessages.value_or(db::SeedDefaultMaxMessages),
                         req.SeedMaxBytes.value_or(db::SeedDefaultMaxBytes)};
    if (auto copied = db::CopySessionMessages(s.DB, ctx, seed, child_id, opts); !copied) return Fail(copied.error());
  }
  return Ok();
}


// Puts facts the child could not know in front of the requested prompt. It cannot fail: a lookup
// that goes wrong is logged and the prompt goes out without that fact. If both apply, the one
// about context files stands first, as it is added last.
std::string spawnPrompt(Service& s, const Context& ctx, int64_t session_id, const spawnRequest& req,
                        const spawnTarget& t, ToolRunner* caller) {
  std::string prompt = req.Prompt;
  // Only a tree cut for the child can lack the parent's uncommitted files, so for other strategies
  // the parent's status is not asked.
  if (cutsWorkspace(t.proj.Strategy) && s.WorkspaceStatus && !t.parent.ProjectName.empty()) {
    auto pp = db::ProjectByName(s.DB, ctx, t.parent.ProjectName);
    if (!pp) {
      s.log().Warn("subagent.spawn: parent project lookup failed",
                   {{"parent", session_id}, {"project", t.parent.ProjectName}, {"err", pp.error()}});
    } else {
      db::WorkspaceSnapshot snap = db::BoundWorkspace(t.parent, &*pp);
      auto status = s.WorkspaceStatus(ctx, caller, snap, t.parent.ProjectName, "", "", "");
      if (!status) {
        // An unknown status adds no fact, so a prompt without one does not prove that the parent's
        // tree was clean.
        s.log().Warn("subagent.spawn: parent workspace status unavailable",
                     {{"parent", session_id}, {"err", status.error()}});
      } else if (!status->dirty.empty()) {
        prompt = fmt::format(
            "Harness fact: the parent session {} has {} uncommitted file(s) in its workspace, which this session "
            "cannot see; {}, with none of the parent's uncommitted changes. Anything you need that is not committed "
            "and reachable from a ref — or passed in this prompt — is absent from your tree.\n\n{}",
            session_id, status->dirty.size(),
            t.proj.Strategy == "clone" ? "this session's workspace is a fresh clone of the base repo's HEAD"
                                       : "this session's worktree is a fresh branch off the base repo's HEAD",
            prompt);
      }
    }
  }
  if (t.proj.ContextFiles && !t.proj.ContextFiles->empty()) {
    // The cached contents may belong to another project than the child's own, which is why the
    // text below names the owner.
    auto cache = db::ContextProject(s.DB, ctx, t.proj);
    if (!cache) {
      s.log().Warn("subagent.spawn: context project lookup failed", {{"project", t.proj.Name}, {"err", cache.error()}});
      return prompt;
    }
    auto files = db::ProjectContext(s.DB, ctx, cache->ID);
    if (!files) {
      s.log().Warn("subagent.spawn: context cache read failed",
                   {{"project", t.proj.Name}, {"cache", cache->Name}, {"err", files.error()}});
      return prompt;
    }
    // If even one file is cached, nothing is added here.
    if (files->empty()) {
      const auto& listed = *t.proj.ContextFiles;
      s.log().Warn("subagent.spawn: context files have no cached contents",
                   {{"project", t.proj.Name}, {"cache", cache->Name}, {"files", static_cast<int64_t>(listed.size())}});
      std::string joined;
      for (const auto& f : listed) joined += (joined.empty() ? "" : ", ") + f;
      prompt = fmt::format(
          "Harness fact: this session's project {} lists context file(s) {}, but the server has no cached contents "
          "for them — the cache belongs to {} and is empty — so they are not in this prompt. Anything you need from "
          "them has to come from your tree or be passed to you in a message.\n\n{}",
          Quote(t.proj.Name), joined, Quote(cache->Name), prompt);
    }
  }
  return prompt;
}

// Undoes a child whose workspace may exist: the workspace first, then the session row.
void undoChild(Service& s, const Context& ctx, const spawnTarget& t, int64_t child_id, const std::string& path,
               const hostPin& pin) {
  if (cutsWorkspace(t.proj.Strategy) && s.WorkspaceDestroy) {
    // The workspace goes first, while its session row still exists. If that fails the row is
    // deleted all the same, and the log entry is what remains to find the tree by.
    if (auto st = s.WorkspaceDestroy(ctx, pin.host, pin.hostname, pin.user, t.proj, path, true); !st) {
      s.log().Warn("subagent.spawn: workspace rollback failed (recorded leak)",
                   {{"child", child_id}, {"path", path}, {"err", st.error()}});
    }
  }
  (void)db::DeleteSession(s.DB, ctx, child_id);
}

}  // namespace

// Creates the activity that carries the child's deadline. Asked for 30 minutes under an owner with
// 10 left, it stores the owner's deadline, a duration of 600000 ms and a heartbeat of 60 seconds.
// An owner with no live activity sets no bound.
Result<db::Activity> createChildActivity(Service& s, const Context& ctx, int64_t owner_session, int64_t child_id,
                                         int64_t deadline_ms, int64_t now_ms) {
  int64_t deadline = deadline_ms;
  // A child never outlives its owner's own deadline.
  if (auto own = db::ActivityBySession(s.DB, ctx, owner_session);
      own && db::IsActivityLive(own->State) && own->DeadlineAt < deadline) {
    deadline = own->DeadlineAt;
  }
  // The owner's deadline may already have passed, which would make this negative.
  const int64_t granted = std::max<int64_t>(deadline - now_ms, 0);
  db::Activity a;
  a.Kind = "subagent";
  a.RefID = child_id;
  a.OwnerSession = owner_session;
  a.State = "starting";
  a.DeadlineAt = deadline;
  // Holds the time granted after the cut, not the time asked for.
  a.OriginalDurationMs = granted;
  a.HeartbeatInterval = spawnHeartbeat(milliseconds(granted)).count();
  a.CreatedAt = now_ms;
  return db::CreateActivity(s.DB, ctx, a);
}

// A tenth of the granted time, held between one minute and one hour: 5 minutes gives 60 seconds, 2
// hours gives 12 minutes and 20 hours gives 1 hour.
std::chrono::milliseconds spawnHeartbeat(std::chrono::milliseconds granted) {
  return std::clamp<std::chrono::milliseconds>(granted / 10, std::chrono::seconds(60), std::chrono::hours(1));
}

// Finds the host of the parent's tree: the session's own pin if it has one, else its project's. An
// empty or caller host comes back without hostname and user, as there is no host record to read.
Result<hostPin> parentHost(Service& s, const Context& ctx, const db::Session& parent, const db::Project& parent_proj) {
  if (!parent.Host.empty()) return hostPin{parent.Host, parent.Hostname, parent.User};
  if (parent_proj.Host.empty() || parent_proj.Host == "caller") return hostPin{parent_proj.Host, "", ""};
  auto pins = db::HostPins(s.DB, ctx, parent_proj.Host);
  if (!pins) return Fail(Wrap(fmt::format("read the record of tool host {}", Quote(parent_proj.Host)), pins.error()));
  return hostPin{parent_proj.Host, pins->Hostname, pins->User};
}

// Two rules guard a shared tree: the child's purpose must be at write level none, and its project
// must not name a different host. An empty or caller host fits any parent.
Status attachError(Service& s, const Context& ctx, const db::Project& child, const std::string& parent_host) {
  auto level = db::PurposeWrite(s.DB, ctx, child.Purpose);
  if (!level) return Fail(level.error());
  if (*level != "none") {
    return Fail(Errorf(
        "project {} uses strategy `attach`, which requires write level `none` — a session that may write cannot "
        "share the parent session's tree; purpose {} is at write level {}",
        Quote(child.Name), Quote(child.Purpose), Quote(*level)));
  }
  if (!child.Host.empty() && child.Host != "caller" && child.Host != parent_host) {
    return Fail(Errorf(
        "project {} uses strategy `attach`, which runs in the parent session's tree on the parent session's host {}; "
        "its host pin {} names another machine (project set {} host {}, or unset it)",
        Quote(child.Name), Quote(parent_host), Quote(child.Host), child.Name, parent_host));
  }
  return Ok();
}

// The order of steps matters. Up to the name check nothing is written, so those failures just
// return; from the session row on, each failure has to remove what the earlier steps made.
Result<std::string> subagentSpawn(Service& s, const Context& ctx, int64_t session_id, const std::string& args,
                                  ToolRunner* caller) {
  auto req = parseSpawnRequest(args);
  if (!req) return Fail(req.error());
  auto target = resolveSpawnTarget(s, ctx, session_id, *req);
  if (!target) return Fail(target.error());
  auto pin = spawnHost(s, ctx, *target);
  if (!pin) return Fail(pin.error());
  auto seed = checkSpawnSeed(s, ctx, session_id, req->Seed);
  if (!seed) return Fail(seed.error());
  if (auto st = checkSpawnName(s, ctx, session_id, req->Name); !st) return Fail(st.error());

  auto child = createSpawnSession(s, ctx, *req, *target);
  if (!child) return Fail(child.error());
  auto path = provisionChildWorkspace(s, ctx, *req, *target, child->ID, *pin);
  // Only the row is removed, as no path came back to destroy a workspace at.
  if (!path) {
    (void)db::DeleteSession(s.DB, ctx, child->ID);
    return Fail(path.error());
  }
  if (auto st = bindSpawnedChild(s, ctx, session_id, *req, *target, child->ID, *path, *pin, *seed); !st) {
    undoChild(s, ctx, *target, child->ID, *path, *pin);
    return Fail(st.error());
  }
  const int64_t now = NowMs();
  // The deadline and the creation time use the same reading of the clock, so the granted duration
  // is exactly the timeout when the owner does not cut it.
  auto act = createChildActivity(s, ctx, session_id, child->ID,
                                 now + std::chrono::duration_cast<milliseconds>(req->Timeout).count(), now);
  if (!act) {
    undoChild(s, ctx, *target, child->ID, *path, *pin);
    return Fail(act.error());
  }
  // Built only now, so the count of the parent's uncommitted files is taken after the child's
  // workspace was made.
  std::string prompt = spawnPrompt(s, ctx, session_id, *req, *target, caller);
  db::Notice input;
  input.SessionID = child->ID;
  input.Kind = "input";
  input.ActivityID = act->ID;
  input.Body = prompt;
  // A failure here leaves the child, its workspace and its activity for the supervision to find.
  if (auto added = db::AddNotice(s.DB, ctx, input); !added) return Fail(added.error());
  // Comes after the notice is stored, so the woken child finds its input.
  if (s.Wake) s.Wake(child->ID);
  // Tells the time left on the stored deadline, which can be shorter than the timeout asked for.
  return fmt::format("subagent {} spawned (project {}, alias {}, deadline in {})", child->ID, Quote(target->proj.Name),
                     target->childAlias, secondsText(act->DeadlineAt - NowMs()));
}

// Reads only the verb and passes the full arguments on, so each verb's function decodes and checks
// its own.
Result<std::string> subagentDispatch(Service& s, const Context& ctx, int64_t session_id, ToolRunner* runner,
                                     const std::string& args) {
  std::string verb;
  if (auto st = decodeToolArgs("subagent", args, {{"verb", &verb}}); !st) return Fail(st.error());
  verb = std::string(TrimSpace(verb));
  if (verb.empty()) return Fail(Errorf("subagent: verb is required (one of {})", kVerbList));
  if (verb == "spawn") {
    // Refuses before the spawn arguments are parsed. If the session cannot be read this test is
    // skipped, and resolveSpawnTarget reads it again and reports the error.
    if (auto self = db::GetSession(s.DB, ctx, session_id); self && self->Depth >= kMaxSubagentDepth) {
      return Fail(Errorf(
          "dropped by structural filter: subagent at maximum depth (this session is at depth {} and may not "
          "spawn)",
          self->Depth));
    }
    return subagentSpawn(s, ctx, session_id, args, runner);
  }
  if (verb == "status") return subagentStatus(s, ctx, session_id, args);
  if (verb == "output") return subagentOutput(s, ctx, session_id, args);
  if (verb == "send") return subagentSend(s, ctx, session_id, args);
  if (verb == "wait") return subagentWait(s, ctx, session_id, args);
  if (verb == "extend") return subagentExtend(s, ctx, session_id, args);
  if (verb == "kill") return subagentKill(s, ctx, session_id, args);
  // Verbs are matched exactly after trimming, so Spawn with a capital ends here. A new verb needs
  // both a branch above and a place in kVerbList.
  return Fail(Errorf("subagent: unknown verb {} (want one of {})", Quote(verb), kVerbList));
}

}  // namespace kiv::agent
