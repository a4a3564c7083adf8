// The "session." family: creating a session and binding its workspace, attaching a client
// connection, and ending a session.
#include "rpc/dispatch_session.h"

#include <fmt/format.h>

#include "agent/service.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/seed.h"
#include "db/transcript/sessions.h"
#include "rpc/server.h"

namespace kiv::rpc {

// The first field that cannot be read ends the call with its error, so the caller never gets a
// half-filled record.
Result<SessionCreateParams> SessionCreateParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  SessionCreateParams p;
  if (auto st = r->String("title", p.title); !st) return Fail(st.error());
  if (auto st = r->String("project", p.project); !st) return Fail(st.error());
  if (auto st = r->String("cwd", p.cwd); !st) return Fail(st.error());
  // Presence is tested apart from the value, since the field is optional: a missing or null
  // seed_from stays unset, while a 0 is kept and later looked up as session 0. The number goes
  // through a local because the reader fills a plain integer.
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
  // Tests whether a seed is set, not its value, so a seed_from of 0 is still written and reads
  // back as set.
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

namespace {

// A method's params read into its record: absent params cannot be read, null ones are an empty
// record.
template <class T>
Result<T> DecodeParams(const Request& req) {
  if (!req.params) return Fail(std::string("unexpected end of JSON input"));
  if (req.params->is_null()) return T::FromJSON(json::Value::object());
  return T::FromJSON(*req.params);
}

}  // namespace

// Names are tested before the store, so an unknown method is answered as not found even on a
// server without one. The attach and end branches each return on their own, and everything after
// them is session.create, which checks its inputs, makes the row, fills it and binds it in that
// order.
std::optional<Response> Server::dispatchSession(const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  if (m != "session.create" && m != "session.attach" && m != "session.end") return MethodNotFound(req);
  if (db_ == nullptr) return call.answer.error(Error(fmt::format("{}: the server has no store", m)));
  const Context& ctx = call.req_ctx;

  if (m == "session.attach") {
    auto p = DecodeParams<SessionAttachParams>(req);
    if (!p) return call.answer.error(p.error());
    // The lookup comes before the attach, so an id that the store cannot find is refused and never
    // enters the registry.
    auto s = db::GetSession(*db_, ctx, p->session_id);
    if (!s) {
      return call.answer.error(
          WrapText(fmt::format("session {}: {}", p->session_id, s.error().message()), s.error()));
    }
    // conn points to a shared pointer, so it can be null at two levels; both are tested before the
    // dereference below.
    if (call.conn == nullptr || *call.conn == nullptr) {
      return call.answer.error(Error(std::string("session.attach: no connection to attach")));
    }
    // The connection is attached before the turn state is read, so a client told that a turn is in
    // flight is already attached at that moment.
    attach_.Attach(*call.conn, p->session_id);
    return call.answer.result(SessionAttachResult{p->session_id, turnInFlight(p->session_id)}.ToJSON());
  }

  if (m == "session.end") {
    auto p = DecodeParams<SessionEndParams>(req);
    if (!p) return call.answer.error(p.error());
    // Whether the session may end, and what force changes, is decided in endSession. This branch
    // hands over the connection with its context and, on success, echoes the id.
    if (auto st = endSession(ctx, call.conn, call.conn_ctx, p->session_id, p->force); !st) {
      return call.answer.error(st.error());
    }
    return call.answer.result(json::Value{{"session_id", p->session_id}});
  }

  // session.create
  auto p = DecodeParams<SessionCreateParams>(req);
  if (!p) return call.answer.error(p.error());
  // The seed is looked up while no row exists yet, so a wrong id is refused with nothing to take
  // away.
  if (p->seed_from) {
    if (auto seed = db::GetSession(*db_, ctx, *p->seed_from); !seed) {
      return call.answer.error(
          WrapText(fmt::format("seed from session {}: {}", *p->seed_from, seed.error().message()), seed.error()));
    }
  }
  std::string chosen = p->project;
  if (chosen.empty()) {
    // Before the user has a project of their own, a new session sets one up.
    auto done = db::SetupDone(*db_, ctx);
    if (!done) return call.answer.error(done.error());
    // The setup project is the fallback. With setup not done, an empty project becomes
    // "__setup__"; with setup done and a built-in "local", it becomes "local"; with setup done but
    // a "local" that is not built in, it stays "__setup__". A failed lookup of "local" refuses the
    // request instead of falling back.
    chosen = "__setup__";
    if (*done) {
      auto local = db::ProjectByName(*db_, ctx, "local");
      if (!local) return call.answer.error(local.error());
      if (local->Builtin) chosen = "local";
    }
  }
  // A project the client named and one chosen above are resolved the same way, and the row is made
  // only once this has succeeded, since it needs the project's ID and purpose.
  auto project = db::ProjectByName(*db_, ctx, chosen);
  if (!project) {
    return call.answer.error(WrapText(
        fmt::format("bind session to project {}: {}", Quote(chosen), project.error().message()), project.error()));
  }
  auto created = db::CreateSession(*db_, ctx, p->title, project->ID, project->Purpose);
  if (!created) return call.answer.error(created.error());
  const int64_t id = created->ID;
  // From here on every refusal takes the new row away again (its messages go with it).
  auto refuse = [&](const Error& err) {
    (void)db::DeleteSession(*db_, ctx, id);
    return call.answer.error(err);
  };
  // A prompt that cannot fit the model the session will use is refused before anything is made
  // for the session.
  if (agent_ != nullptr) {
    // The check takes the id of the new session, so it can run only after the row is made. Without
    // an agent service it is skipped and the creation goes on.
    if (auto st = agent_->EnforcePromptBudget(ctx, id, nullptr); !st) {
      return refuse(WrapText(fmt::format("session create: {}", st.error().message()), st.error()));
    }
  }
  if (p->seed_from) {
    if (auto st = db::SetSessionSeedFrom(*db_, ctx, id, *p->seed_from); !st) {
      return refuse(WrapText(fmt::format("record seed for session {}: {}", id, st.error().message()), st.error()));
    }
    db::SeedOptions opts;
    // Both limits, on messages and on bytes, are set only when the client asks for a window;
    // otherwise the copy runs with the options' own defaults.
    if (p->seed_window) opts = {db::SeedDefaultMaxMessages, db::SeedDefaultMaxBytes};
    if (auto st = db::CopySessionMessages(*db_, ctx, *p->seed_from, id, opts); !st) {
      return refuse(WrapText(fmt::format("seed session {} from {}: {}", id, *p->seed_from, st.error().message()),
                             st.error()));
    }
  }
  // Binding comes last because refuse deletes only the session row: a failure in the budget check
  // or the seeding then leaves no workspace behind.
  if (auto st = bindNewSession(ctx, call.conn, call.conn_ctx, id, project->Name, p->cwd); !st) {
    return refuse(WrapText(
        fmt::format("bind session {} to project {}: {}", id, Quote(project->Name), st.error().message()),
        st.error()));
  }
  // Read again because created was filled before the seed was recorded and the workspace bound;
  // the answer is the row as it stands now.
  auto bound = db::GetSession(*db_, ctx, id);
  if (!bound) return call.answer.error(bound.error());
  return call.answer.result(bound->ToJSON());
}

}  // namespace kiv::rpc
