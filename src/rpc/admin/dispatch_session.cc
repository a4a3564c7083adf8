// The "session." family: creating a session and binding its workspace, listing and reading
// sessions, attaching a client connection, stopping, ending and deleting sessions, restart wakes
// and the read-only reports over one session.
#include "rpc/admin/dispatch_session.h"
#include "rpc/turns/not_found.h"

#include <algorithm>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "agent/service.h"
#include "agent/tools.h"
#include "base/format.h"
#include "db/config/costs.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/transcript/attribute_pile.h"
#include "db/transcript/messages.h"
#include "db/transcript/seed.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "db/transcript/toolcalls.h"
#include "db/work/activities.h"
#include "db/work/orientation.h"
#include "db/work/session_list.h"
#include "db/work/token_profile.h"
#include "db/work/usage.h"
#include "rpc/admin/config_sync.h"
#include "rpc/supervision/jobs.h"
#include "rpc/supervision/retention.h"
#include "rpc/supervision/trees.h"
#include "rpc/transport/conn_server.h"
#include "rpc/transport/frame_fit.h"
#include "rpc/transport/params.h"
#include "rpc/turns/attach.h"
#include "rpc/turns/not_found.h"
#include "rpc/turns/turn_gate.h"
#include "rpc/turns/workspaces.h"
#include "toolline/toolline.h"

namespace kiv::rpc {

Result<SessionCreateParams> SessionCreateParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  SessionCreateParams p;
  if (auto st = r->String("title", p.title); !st) return Fail(st.error());
  if (auto st = r->String("project", p.project); !st) return Fail(st.error());
  if (auto st = r->String("cwd", p.cwd); !st) return Fail(st.error());
  // The id goes through a local so that seed_from is set only after a good read. A given 0 counts
  // as given, and session.create then looks for a session 0.
  if (const json::Value* seed = r->Find("seed_from"); seed != nullptr && !seed->is_null()) {
    int64_t id = 0;
    if (auto st = r->Int("seed_from", id); !st) return Fail(st.error());
    p.seed_from = id;
  }
  if (auto st = r->Bool("seed_window", p.seed_window); !st) return Fail(st.error());
  return p;
}

json::Value SessionCreateParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["title"] = title;
  v["project"] = project;
  v["cwd"] = cwd;
  // Written only when set: a create without a seed carries just title, project and cwd.
  if (seed_from) v["seed_from"] = *seed_from;
  if (seed_window) v["seed_window"] = true;
  return v;
}

Result<SessionAttachParams> SessionAttachParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  SessionAttachParams p;
  if (auto st = r->Int("session_id", p.session_id); !st) return Fail(st.error());
  return p;
}

json::Value SessionAttachParams::ToJSON() const { return json::Value{{"session_id", session_id}}; }

// The record session.attach answers with; this reads back what ToJSON below writes.
Result<SessionAttachResult> SessionAttachResult::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  SessionAttachResult p;
  if (auto st = r->Int("session_id", p.session_id); !st) return Fail(st.error());
  if (auto st = r->Bool("turn_in_flight", p.turn_in_flight); !st) return Fail(st.error());
  return p;
}

json::Value SessionAttachResult::ToJSON() const {
  json::Value v = json::Value::object();
  v["session_id"] = session_id;
  v["turn_in_flight"] = turn_in_flight;
  return v;
}

Result<SessionEndParams> SessionEndParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  SessionEndParams p;
  if (auto st = r->Int("session_id", p.session_id); !st) return Fail(st.error());
  if (auto st = r->Bool("force", p.force); !st) return Fail(st.error());
  return p;
}

json::Value SessionEndParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["session_id"] = session_id;
  if (force) v["force"] = true;
  return v;
}

// Gets one recorded turn and, when it is missing, makes a second query to say which turn could be
// asked for instead. If turn 9 of session 4 is missing and 7 is the last, the text names turn 7
// and suggests `session attributes 4 --turn 7`. The command is only printed, never run, and the
// first error is handed on as the cause.
Result<db::TurnAttributes> RecordedTurn(db::DB& db, const Context& ctx, int64_t session_id, int64_t turn,
                                        std::string_view command) {
  auto rec = db::GetTurnAttributes(db, ctx, session_id, turn);
  // A found turn and every failure other than "not found" leave here unchanged; the rest deals
  // with a missing turn.
  if (rec || !Is(rec.error(), db::ErrNotFound)) return rec;
  auto last = db::LatestTurnAttributes(db, ctx, session_id);
  // If the second lookup fails for another reason, its error is returned, as nothing certain can
  // be said about the last turn.
  if (!last && !Is(last.error(), db::ErrNotFound)) return Fail(last.error());
  if (!last) {
    return Fail(WrapText(fmt::format("turn {} of session {} not found; the session has recorded no turn yet (`{}` "
                                     "shows it as it stands)",
                                     turn, session_id, command),
                         rec.error()));
  }
  return Fail(WrapText(fmt::format("turn {} of session {} not found; its last recorded turn is {} (`{} --turn {}` "
                                   "shows it)",
                                   turn, session_id, last->TurnNo, command, last->TurnNo),
                       rec.error()));
}

namespace {

// The params of the methods that take one session id and maybe more.
struct SessionIDParams {
  int64_t session_id = 0;
  // session.delete: skips the check for unsaved work and is passed on to the workspace's destroy.
  bool force = false;
  // session.profile: the "<provider>/<model>" whose cost goes into the profile; empty for none.
  std::string price;
  // session.restartable: the text stored as the restart wake.
  std::string prompt;
  // session.attributes: 0 assembles the pile of this moment, any other number asks for that
  // recorded turn.
  int64_t turn = 0;
  // session.orientation: how many days back the report starts; 0 or less sets no start.
  int64_t days = 0;
  // session.gc: handed to the retention pass.
  bool dry_run = false;
  int64_t after_id = 0;  // session.messages: only the messages after this one

  // All the fields are read whatever the method is, so a field of the wrong type is refused even
  // by a method that has no use for it.
  static Result<SessionIDParams> FromJSON(const json::Value& v) {
    auto r = json::RecordReader::Of(v);
    if (!r) return Fail(r.error());
    SessionIDParams p;
    if (auto st = r->Int("session_id", p.session_id); !st) return Fail(st.error());
    if (auto st = r->Bool("force", p.force); !st) return Fail(st.error());
    if (auto st = r->String("price", p.price); !st) return Fail(st.error());
    if (auto st = r->String("prompt", p.prompt); !st) return Fail(st.error());
    if (auto st = r->Int("turn", p.turn); !st) return Fail(st.error());
    if (auto st = r->Int("days", p.days); !st) return Fail(st.error());
    if (auto st = r->Bool("dry_run", p.dry_run); !st) return Fail(st.error());
    if (auto st = r->Int("after_id", p.after_id); !st) return Fail(st.error());
    return p;
  }
};

// Puts the session's id into a store error: a missing session gets the "not found" text with the
// command that lists sessions, any other error the prefix "session 12: ". The original error is
// handed on in both cases.
Error SessionErr(int64_t id, const Error& err) {
  if (Is(err, db::ErrNotFound)) return NotFoundError("session", id, "session list", err);
  return WrapText(fmt::format("session {}: {}", id, err.message()), err);
}

// One stored tool call without its output: the output's length and format stand in for it.
json::Value ToolCallInfo(const db::ToolCall& c) {
  json::Value v = json::Value::object();
  v["id"] = c.ID;
  v["call_id"] = c.CallID;
  v["tool"] = c.Tool;
  v["arguments"] = c.Arguments;
  v["status"] = c.Status;
  // A client re-reads a transcript from the message of a call it saw running.
  if (c.MessageID > 0) v["message_id"] = c.MessageID;
  // Tested for presence, so an exit code of 0 is written too.
  if (c.ExitCode) v["exit_code"] = *c.ExitCode;
  if (!c.Error.empty()) v["error"] = c.Error;
  // The size is in bytes, not characters. An empty output gives no key at all rather than a 0.
  if (!c.Output.empty()) v["output_bytes"] = static_cast<int64_t>(c.Output.size());
  // The format follows from the tool's name alone, so it can be there for a call that has no
  // output.
  if (auto f = toolline::FormatOf(c.Tool); !f.empty()) v["output_format"] = f;
  return v;
}

}  // namespace

Status SessionFamily::deletableWorkspace(const Context& ctx, const ConnPtr* caller, const Context* caller_ctx,
                                  int64_t session_id) {
  auto session = db::GetSession(*db_, ctx, session_id);
  if (!session || session->WorkspacePath.empty()) return {};
  // A tree another live session holds is left in place by the destroy, so its work is no reason
  // to refuse; a status that cannot be read is logged by the destroy and does not stop it either.
  if (auto other = db::LiveSessionAtWorkspace(*db_, ctx, session->WorkspacePath, session_id); !other || *other != 0) {
    // A 0 from the lookup means that no other live session has this path; a failed lookup ends
    // here as well.
    return {};
  }
  auto status = workspaces_.sessionWorkspaceStatus(ctx, caller, caller_ctx, session_id);
  if (!status || status->dirty.empty()) return {};
  // The first entry gets its indent from the format string below and the later ones from the
  // separator, so all of them line up.
  std::string listed;
  for (const auto& d : status->dirty) {
    if (!listed.empty()) listed += "\n  ";
    listed += d;
  }
  // ErrWorkspaceDirty is kept as the cause, beside its text in the message.
  return Fail(WrapText(fmt::format("{} {}; delete with --force to discard:\n  {}", ErrWorkspaceDirty.text(),
                                   Quote(session->WorkspacePath), listed),
                       Error(ErrWorkspaceDirty)));
}

// The branches work by exclusion. After session.list and session.gc, one block takes every method
// but create, attach and end, decodes SessionIDParams once and closes with session.attributes;
// what gets past attach and end is session.create. A name added to kMethods without a branch would
// therefore be answered as session.attributes.
std::optional<Response> SessionFamily::dispatchSession(const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  // Built once: C++ makes concurrent first calls wait for a single initialisation, and after that
  // the set is only read.
  static const std::set<std::string, std::less<>> kMethods = {
      "session.create",   "session.list",   "session.usage",       "session.profile", "session.orientation",
      "session.activities", "session.get",  "session.attach",      "session.cancel",  "session.gc",
      "session.delete",   "session.end",    "session.restartable", "session.messages", "session.attributes"};
  if (!kMethods.contains(m)) return MethodNotFound(req);
  if (db_ == nullptr) return call.answer.error(Error(fmt::format("{}: the server has no store", m)));
  const Context& ctx = call.req_ctx;

  if (m == "session.list") {
    db::SessionListFilter filter;
    // Params may be left out here: absent or null lists with the default filter.
    if (req.params && !req.params->is_null()) {
      auto f = db::SessionListFilter::FromJSON(*req.params);
      if (!f) return call.answer.error(f.error());
      filter = *f;
    }
    auto rows = db::SessionListRows(*db_, ctx, filter);
    if (!rows) return call.answer.error(rows.error());
    json::Value list = json::Value::array();
    for (const auto& r : *rows) list.push_back(r.ToJSON());
    return call.answer.result(json::Value{{"sessions", std::move(list)}});
  }

  if (m == "session.gc") {
    auto p = DecodeParams<SessionIDParams>(req);
    if (!p) return call.answer.error(p.error());
    // When RetentionClock is set, it gives the time the pass judges by, in place of the system
    // clock.
    auto report = retention_.retentionPass(ctx, p->dry_run, retention_.RetentionClock ? retention_.RetentionClock() : std::chrono::system_clock::now());
    if (!report) return call.answer.error(report.error());
    return call.answer.result(report->ToJSON());
  }

  if (m != "session.create" && m != "session.attach" && m != "session.end") {
    auto p = DecodeParams<SessionIDParams>(req);
    if (!p) return call.answer.error(p.error());
    const int64_t id = p->session_id;
    // A method about one session names it when it does not exist, rather than answering an
    // empty record or a bare "not found".
    static const std::set<std::string, std::less<>> kOneSession = {
        "session.get",    "session.usage",       "session.profile",  "session.delete",
        "session.cancel", "session.restartable", "session.messages", "session.attributes"};
    // session.orientation and session.activities stay out of the set: the first reports without
    // using the id, the second counts what the id owns and can answer with zeros.
    if (kOneSession.contains(m)) {
      auto s = db::GetSession(*db_, ctx, id);
      if (!s) return call.answer.error(SessionErr(id, s.error()));
      if (m == "session.get") return call.answer.result(s->ToJSON());
    }
    if (m == "session.usage") {
      auto u = db::GetSessionUsage(*db_, ctx, id);
      if (!u) return call.answer.error(u.error());
      return call.answer.result(json::Value{{"usage", u->ToJSON()}});
    }
    if (m == "session.profile") {
      // Without a price param this stays empty and is handed to the profile that way.
      std::optional<db::ModelCost> price;
      if (!p->price.empty()) {
        const auto slash = p->price.find('/');
        // Both sides must hold text: "/m" fails on slash == 0 and "p/" on slash + 1 == size. Only
        // the first slash splits, so "a/b/c" means provider "a" and model "b/c".
        if (slash == std::string::npos || slash == 0 || slash + 1 == p->price.size()) {
          return call.answer.error(Error(fmt::format("price takes <provider>/<model>, got {}", Quote(p->price))));
        }
        const std::string provider = p->price.substr(0, slash);
        const std::string model = p->price.substr(slash + 1);
        auto cost = db::ModelCostFor(*db_, ctx, provider, model);
        if (!cost) {
          // Only a missing cost gets the hint with the commands; other store errors go out as they
          // are.
          if (Is(cost.error(), db::ErrNotFound)) {
            return call.answer.error(WrapText(
                fmt::format("no cost set for {}/{} (`model cost list` lists the priced models; `model cost {}/{} <in> "
                            "<cache-read> <cache-write> <out> <cur>` sets one)",
                            provider, model, provider, model),
                cost.error()));
          }
          return call.answer.error(cost.error());
        }
        price = *cost;
      }
      auto prof = db::GetSessionTokenProfile(*db_, ctx, id, price);
      if (!prof) return call.answer.error(prof.error());
      return call.answer.result(json::Value{{"profile", prof->ToJSON()}});
    }
    if (m == "session.orientation") {
      // A start of 0 covers all times. With days = 7 it is this time of day seven calendar days
      // ago, in milliseconds.
      const int64_t since = p->days > 0 ? LocalDaysAgoMs(p->days) : 0;
      auto o = db::GetOrientationCost(*db_, ctx, since);
      if (!o) return call.answer.error(o.error());
      return call.answer.result(json::Value{{"orientation", o->ToJSON()}});
    }
    if (m == "session.activities") {
      auto acts = db::LiveActivitiesByOwner(*db_, ctx, id);
      if (!acts) return call.answer.error(acts.error());
      int64_t subagents = 0, jobs = 0;
      // Activities of other kinds are not counted, so the two numbers may add up to less than the
      // list holds.
      for (const auto& a : *acts) {
        if (a.Kind == "subagent") ++subagents;
        if (a.Kind == "job") ++jobs;
      }
      json::Value v = json::Value::object();
      v["subagents"] = subagents;
      v["jobs"] = jobs;
      return call.answer.result(std::move(v));
    }
    if (m == "session.cancel") {
      if (auto s = db::GetSession(*db_, ctx, id); !s) return call.answer.error(SessionErr(id, s.error()));
      trees_.cancelSessionTree(ctx, id);
      return call.answer.result(json::Value{{"session_id", id}});
    }
    if (m == "session.delete") {
      // A delete that will be refused for the work in the workspace must destroy nothing first:
      // the check runs before any turn is stopped, spool reaped or child ended.
      if (!p->force) {
        if (auto st = deletableWorkspace(ctx, call.conn, call.conn_ctx, id); !st) return call.answer.error(st.error());
      }
      // The order matters. Turns are stopped first, so that none goes on using the workspace or
      // starting jobs while these are taken down; then come the jobs, the child sessions and the
      // workspace. The row goes last because it holds the workspace's path. If the destroy fails,
      // the row is still there and the delete can be asked for again.
      trees_.terminateSessionTree(ctx, id);
      jobs_.reapSessionJobs(ctx, id);
      trees_.endDescendants(ctx, id);
      if (auto st = workspaces_.destroySessionWorkspace(ctx, call.conn, call.conn_ctx, id, p->force); !st) {
        return call.answer.error(st.error());
      }
      if (auto st = db::DeleteSession(*db_, ctx, id); !st) return call.answer.error(st.error());
      return call.answer.result(json::Value{{"session_id", id}});
    }
    if (m == "session.restartable") {
      auto s = db::GetSession(*db_, ctx, id);
      if (!s) return call.answer.error(SessionErr(id, s.error()));
      if (s->ParentID) {
        return call.answer.error(Error(
            fmt::format("session {}: it is a subagent — its driver restarts with the server already", id)));
      }
      // EndedAt is 0 as long as the session lives.
      if (s->EndedAt > 0) {
        return call.answer.error(
            Error(fmt::format("session {}: it has ended — a restart wake wakes a live session", id)));
      }
      if (auto st = db::SetRestartWake(*db_, ctx, id, p->prompt); !st) return call.answer.error(SessionErr(id, st.error()));
      // Read again so that the answer shows the wake text as stored rather than echoing the
      // request.
      auto again = db::GetSession(*db_, ctx, id);
      if (!again) return call.answer.error(SessionErr(id, again.error()));
      json::Value v = json::Value::object();
      v["session_id"] = id;
      v["prompt"] = again->RestartWake;
      return call.answer.result(std::move(v));
    }
    if (m == "session.messages") {
      // With after_id, what a client that holds the transcript up to that message lacks: the
      // later messages and their calls.
      const int64_t after = std::max<int64_t>(0, p->after_id);
      auto msgs = db::ListMessagesAfter(*db_, ctx, id, after);
      if (!msgs) return call.answer.error(msgs.error());
      auto calls = db::ListToolCallsAfter(*db_, ctx, id, after);
      if (!calls) return call.answer.error(calls.error());
      json::Value mv = json::Value::array();
      for (const auto& msg : *msgs) mv.push_back(msg.ToJSON());
      json::Value cv = json::Value::array();
      for (const auto& c : *calls) cv.push_back(ToolCallInfo(c));
      json::Value cost = nullptr;
      // Looks from the end for the newest message that names a model and stops there even when
      // that model has no cost: the answer then says null rather than giving an older model's
      // price. It is also null when no message in the answer names a model, as when after_id is
      // already the newest.
      for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
        if (it->ModelName.empty()) continue;
        if (auto c = db::ModelCostFor(*db_, ctx, it->ProviderName, it->ModelName); c) cost = c->ToJSON();
        break;
      }
      json::Value v = json::Value::object();
      v["messages"] = std::move(mv);
      v["tool_calls"] = std::move(cv);
      v["cost"] = std::move(cost);
      // A transcript can hold more than one frame carries (messages kept by an older build):
      // its longest texts go out cut, the store keeps them whole.
      std::vector<json::Value*> texts;
      // These are pointers into v, so the lists had to be moved into v first, and nothing may be
      // added to v before FitResult has used them: growing it could move the texts. The loop's m
      // hides the method name.
      for (auto& m : v["messages"]) {
        for (json::Value* t : MessageTexts(m)) texts.push_back(t);
      }
      for (auto& c : v["tool_calls"]) {
        if (auto a = c.find("arguments"); a != c.end() && a->is_string()) texts.push_back(&*a);
      }
      // The last step before the answer, because the limit applies to the finished value with all
      // its keys.
      if (auto st = FitResult(v, texts, conns_.maxResultBytes()); !st) return call.answer.error(Wrap(fmt::format("session {}", id), st.error()));
      return call.answer.result(std::move(v));
    }
    // session.attributes
    auto s = db::GetSession(*db_, ctx, id);
    if (!s) return call.answer.error(s.error());
    json::Value v = json::Value::object();
    v["session_id"] = id;
    json::Value attrs = json::Value::array();
    // A recorded turn is answered as it was stored, a live pile is worked out now. The keys
    // recorded and live tell the client which one it got, and turn_no 0 goes with the live one.
    if (p->turn != 0) {
      auto rec = RecordedTurn(*db_, ctx, id, p->turn, fmt::format("session attributes {}", id));
      if (!rec) return call.answer.error(rec.error());
      for (const auto& a : rec->Attrs) attrs.push_back(a.ToJSON());
      v["turn_no"] = rec->TurnNo;
      v["recorded"] = true;
      v["live"] = false;
    } else {
      db::Runtime rt;
      // These two facts are not in the session's row: they describe the running server and are
      // asked for at this moment.
      rt.Attached = attach_.HasAttachedClient(id);
      rt.HostUp = workspaces_.sessionHostUp(ctx, &*s);
      auto pile = db::AssemblePile(*db_, ctx, *s, rt);
      if (!pile) return call.answer.error(pile.error());
      for (const auto& a : *pile) attrs.push_back(a.ToJSON());
      v["turn_no"] = 0;
      v["recorded"] = false;
      v["live"] = true;
    }
    v["attributes"] = std::move(attrs);
    return call.answer.result(std::move(v));
  }

  if (m == "session.attach") {
    auto p = DecodeParams<SessionAttachParams>(req);
    if (!p) return call.answer.error(p.error());
    auto s = db::GetSession(*db_, ctx, p->session_id);
    if (!s) return call.answer.error(SessionErr(p->session_id, s.error()));
    // conn is a pointer to a connection pointer, and either level may be null, so both are tested
    // before Attach dereferences it.
    if (call.conn == nullptr || *call.conn == nullptr) {
      return call.answer.error(Error(std::string("session.attach: no connection to attach")));
    }
    attach_.Attach(*call.conn, p->session_id);
    // The flag is read after Attach, so a turn that begins once it has been read finds this
    // connection already attached.
    return call.answer.result(SessionAttachResult{p->session_id, gate_.turnInFlight(p->session_id)}.ToJSON());
  }

  if (m == "session.end") {
    auto p = DecodeParams<SessionEndParams>(req);
    if (!p) return call.answer.error(p.error());
    // Filled by endSession through the pointer; still empty when there is nothing to report.
    std::string left;
    if (auto st = trees_.endSession(ctx, call.conn, call.conn_ctx, p->session_id, p->force, &left); !st) {
      return call.answer.error(st.error());
    }
    json::Value out{{"session_id", p->session_id}};
    // What of the workspace stayed behind, so that the user hears it and not only the log.
    if (!left.empty()) out["left"] = left;
    return call.answer.result(std::move(out));
  }

  // session.create
  auto p = DecodeParams<SessionCreateParams>(req);
  if (!p) return call.answer.error(p.error());
  // Tested before anything is created, so a wrong seed id leaves no session row to take away.
  if (p->seed_from) {
    if (auto seed = db::GetSession(*db_, ctx, *p->seed_from); !seed) {
      const Error err = SessionErr(*p->seed_from, seed.error());
      return call.answer.error(WrapText(fmt::format("seed from {}", err.message()), err));
    }
  }
  std::string chosen = p->project;
  if (chosen.empty()) {
    // Before the user has a project of their own, a new session sets one up.
    auto done = db::SetupDone(*db_, ctx);
    if (!done) return call.answer.error(done.error());
    // The choice when no project is named. Until setup is done it stays "__setup__". After that it
    // becomes "local", but only if the project of that name is the built-in one; a user's own
    // project called "local" is not picked.
    chosen = "__setup__";
    if (*done) {
      auto local = db::ProjectByName(*db_, ctx, "local");
      if (!local) return call.answer.error(local.error());
      if (local->Builtin) chosen = "local";
    }
  }
  auto project = db::ProjectByName(*db_, ctx, chosen);
  if (!project) {
    if (Is(project.error(), db::ErrNotFound)) {
      return call.answer.error(NotFoundError("project", chosen, "project list", project.error()));
    }
    return call.answer.error(WrapText(
        fmt::format("bind session to project {}: {}", Quote(chosen), project.error().message()), project.error()));
  }
  // The row has to come first because the seed, the prompt budget and the workspace all go by its
  // id. That is why the steps below need a way to undo it.
  auto created = db::CreateSession(*db_, ctx, p->title, project->ID, project->Purpose);
  if (!created) return call.answer.error(created.error());
  const int64_t id = created->ID;
  // The check runs on its own; what later refuses this session does not undo it.
  configsync_.maybeCheckConfig(project->Name);
  // From here on every refusal takes the new row away again (its messages go with it). The
  // refusal may be the request's own end (the peer went away mid-bind): the delete gets a
  // bounded context of its own that outlives the request's.
  auto refuse = [&](const Error& err) {
    auto [dctx, cancel] = Context::WithTimeout(Context::WithoutCancel(ctx), std::chrono::seconds(30));
    // A delete that fails is only logged. The caller still gets the error that caused the refusal,
    // which tells more than the failed clean-up would.
    if (auto st = db::DeleteSession(*db_, dctx, id); !st) {
      logger_->Warn("session create: refused session row left in place", {{"session", id}, {"err", st.error()}});
    }
    cancel();
    return call.answer.error(err);
  };
  // A prompt that cannot fit the model the session will use is refused before anything is made
  // for the session.
  if (agent_ != nullptr) {
    // The budget is checked by session id, so it cannot run before the row exists. Without an
    // agent service it is skipped.
    if (auto st = agent_->EnforcePromptBudget(ctx, id, nullptr); !st) {
      return refuse(WrapText(fmt::format("session create: {}", st.error().message()), st.error()));
    }
  }
  if (p->seed_from) {
    // The link to the seed is recorded before the messages are copied; if either fails, the new
    // row goes away through refuse.
    if (auto st = db::SetSessionSeedFrom(*db_, ctx, id, *p->seed_from); !st) {
      return refuse(WrapText(fmt::format("record seed for session {}: {}", id, st.error().message()), st.error()));
    }
    db::SeedOptions opts;
    // Without seed_window the options keep their defaults; with it the copy is bounded by a number
    // of messages and a number of bytes.
    if (p->seed_window) opts = {db::SeedDefaultMaxMessages, db::SeedDefaultMaxBytes};
    if (auto st = db::CopySessionMessages(*db_, ctx, *p->seed_from, id, opts); !st) {
      return refuse(WrapText(fmt::format("seed session {} from {}: {}", id, *p->seed_from, st.error().message()),
                             st.error()));
    }
  }
  // A shared workspace is the project base and reports no branch facts: write level `branch`
  // could never be checked there, whatever the project's default branch is.
  if (project->Strategy == "shared" || project->Strategy.empty()) {
    // An empty strategy is treated as shared. Only a level that was read and is "branch" refuses
    // the session; a failed read does not.
    auto level = db::PurposeWrite(*db_, ctx, project->Purpose);
    if (level && *level == "branch") {
      return refuse(Error(fmt::format("bind session {} to project {}: {}", id, Quote(project->Name),
                                      agent::sharedWorkspaceBranchCause(*project, project->Purpose))));
    }
  }
  // Binding comes after the checks that need no workspace, so a refused budget, seed or write
  // level has not touched one.
  if (auto st = workspaces_.bindNewSession(ctx, call.conn, call.conn_ctx, id, project->Name, p->cwd); !st) {
    return refuse(WrapText(
        fmt::format("bind session {} to project {}: {}", id, Quote(project->Name), st.error().message()),
        st.error()));
  }
  // The row from CreateSession is older than the seed and the bind, so the session is read again
  // for the answer.
  auto bound = db::GetSession(*db_, ctx, id);
  if (!bound) return call.answer.error(bound.error());
  return call.answer.result(bound->ToJSON());
}

// Gives the same time of day the given number of calendar days back, in the server's local time,
// as milliseconds since the epoch. It counts on the calendar instead of subtracting 86400 seconds
// a day, so a change of daylight saving in between does not shift the hour.
int64_t LocalDaysAgoMs(int64_t days) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // mktime brings a day outside the month back into range: 5 days before 3 March gives day -2,
  // which becomes 26 February in a common year. The cap keeps the cast within int; a million days
  // is over 2,700 years, so the result is before the epoch and ends as 0 in any case.
  tm.tm_mday -= static_cast<int>(std::min<int64_t>(days, 1000000));
  // With -1, mktime works out whether daylight saving holds on the earlier date instead of keeping
  // today's setting.
  tm.tm_isdst = -1;
  const std::time_t then = std::mktime(&tm);
  // A start before the epoch covers every session, as 0 does.
  if (then == static_cast<std::time_t>(-1) || then <= 0) return 0;
  // Widened to 64 bits before the multiplication, since the milliseconds of today's dates do not
  // fit in 32.
  return static_cast<int64_t>(then) * 1000;
}

}  // namespace kiv::rpc
