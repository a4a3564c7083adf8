/*
 * Answers the requests about tool hosts, keeping two views of a host: its stored record, which
 * pins a name to a hostname and user, and its live entry, which ties the name to a connection. A
 * registration must agree with both before it enters the registry, and its job list is then
 * compared with the jobs the store holds for that name. The other requests list both views side by
 * side, edit a pin, or delete a record. A failure comes back as an error answer that names what
 * was refused.
 */
#include "rpc/turns/toolhost_family.h"

#include "rpc/turns/workspaces.h"
#include <algorithm>
#include <chrono>
#include "agent/interfaces.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/toolhosts.h"
#include "db/transcript/sessions.h"
#include "db/work/jobs.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/attach.h"
#include "rpc/turns/chat.h"
#include "rpc/turns/not_found.h"
#include "rpc/turns/turn_gate.h"

namespace kiv::rpc {

namespace {

// Wall-clock time, so it can jump when the system clock is set; here it only stamps a
// registration's since.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A string member of a params object: absent or null reads as empty; another type is refused.
Result<std::string> StringParam(const json::Value& params, const char* key, std::string_view method) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(fmt::format("{}: {} must be a string", method, key));
  return it->get<std::string>();
}

// Absent or null params become an empty object, so the lookups that follow need no case of their
// own for them.
Result<json::Value> ObjectParams(const Request& req) {
  if (!req.params || req.params->is_null()) return json::Value::object();
  if (!req.params->is_object()) return Fail(fmt::format("{}: params must be an object", req.method));
  return *req.params;
}

}  // namespace

// Every parameter is checked before the lock is taken or the store is read, so a malformed request
// changes nothing.
Result<ToolHostInfo> ToolHostFamily::registerToolHost(const Context& ctx, const ConnPtr& conn, const Context& conn_ctx,
                                              const json::Value& params) {
  constexpr std::string_view m = "toolhost.register";
  auto name = StringParam(params, "name", m);
  if (!name) return Fail(name.error());
  auto hostname = StringParam(params, "hostname", m);
  if (!hostname) return Fail(hostname.error());
  auto username = StringParam(params, "username", m);
  if (!username) return Fail(username.error());
  auto git_identity = StringParam(params, "git_identity", m);
  if (!git_identity) return Fail(git_identity.error());
  auto version = StringParam(params, "version", m);
  if (!version) return Fail(version.error());
  auto confinement = StringParam(params, "confinement", m);
  if (!confinement) return Fail(confinement.error());
  int64_t pid = 0;
  // Optional: absent or null leaves 0. A float or a string is refused, so 4711 passes but 4711.0
  // and "4711" do not.
  if (auto it = params.find("pid"); it != params.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail(std::string("toolhost.register: pid must be an integer"));
    pid = it->get<int64_t>();
  }
  // Only the list itself is checked here, not its elements. A host that sends no jobs is
  // reconciled as one that reports an empty list.
  json::Value jobs = json::Value::array();
  if (auto it = params.find("jobs"); it != params.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(std::string("toolhost.register: jobs must be a list"));
    jobs = *it;
  }
  // StringParam reads a missing member as empty, so this refuses both a missing name and an empty
  // one.
  if (name->empty()) return Fail(std::string("toolhost.register: name is required (projects pin a host by name)"));
  if (hostname->empty() || username->empty()) {
    return Fail(std::string("toolhost.register: hostname and username are required (the monitoring surface)"));
  }
  if (db_ == nullptr) return Fail(std::string("toolhost.register: the server has no store"));

  ToolHostInfo info;
  {
    // Held from reading the record through Register: otherwise two connections could both find the
    // name free and both enter it.
    std::lock_guard<std::mutex> serial(hosts_.register_mu());
    auto rec = db::GetHostRecord(*db_, ctx, *name);
    if (!rec) {
      // Only "not found" means a new name. Any other read error must refuse, or a failing store
      // would make a known name look unclaimed.
      if (!Is(rec.error(), db::ErrNotFound)) {
        return Fail(WrapText(
            fmt::format("toolhost.register: read the record of name {}: {}", Quote(*name), rec.error().message()),
            rec.error()));
      }
      // The first host to use a name sets its pins: once "build" is recorded for box1 and alice, a
      // registration of "build" from box2, or from box1 as bob, is refused below.
      auto st = db::CreateHostRecord(*db_, ctx, db::HostRecord{*name, *hostname, *username});
      // The store's error reads "record tool host %q: …" already.
      if (!st) return Fail(Wrap("toolhost.register", st.error()));
    } else if (!rec->Hostname.empty() && rec->Hostname != *hostname) {
      // An empty pin matches any hostname, so only a recorded, different one gets here. The
      // hostname is compared before the user, so a host that differs in both is told of the
      // hostname alone.
      return Fail(fmt::format(
          "toolhost.register: tool host {} runs on {}; its record pins {} — it is {} (move the record with "
          "`tool-host set {} hostname <value>` if the host moved)",
          Quote(*name), *hostname, rec->Hostname, kTakenText, *name));
    } else if (!rec->User.empty() && rec->User != *username) {
      return Fail(fmt::format(
          "toolhost.register: tool host {} runs as {}; its record pins {} — it is {} (move the record with "
          "`tool-host set {} user <value>` if the host moved)",
          Quote(*name), *username, rec->User, kTakenText, *name));
    }
    // A live entry held by the calling connection itself is no conflict, so a host may register
    // again on the same connection.
    if (auto live = hosts_.Lookup(*name); live && live->conn.get() != conn.get()) {
      const ToolHostInfo& li = live->info;
      // The same process identity on another connection is taken for an earlier connection of this
      // host that has not been dropped yet. The call is refused either way; only the message
      // differs, telling a reconnecting host to wait and not to pick another name.
      if (li.pid == pid && li.hostname == *hostname && li.username == *username) {
        return Fail(fmt::format(
            "toolhost.register: name {} is already taken by this host's stale registration (pid {}) — the server "
            "drops it when it notices the dead connection; reconnecting",
            Quote(*name), li.pid));
      }
      return Fail(fmt::format("toolhost.register: name {} is {} {}@{} (pid {}) — pick another name or stop that host "
                              "first",
                              Quote(*name), kTakenText, li.username, li.hostname, li.pid));
    }
    info.name = *name;
    info.hostname = *hostname;
    info.username = *username;
    info.pid = pid;
    info.git_identity = *git_identity;
    info.version = *version;
    info.confinement = *confinement;
    info.since = NowMillis();
    hosts_.Register(conn, conn_ctx, info, jobs);
    logger_->Info("tool host registered", {{"host", info.name},
                                           {"hostname", info.hostname},
                                           {"user", info.username},
                                           {"pid", std::to_string(info.pid)},
                                           {"version", info.version},
                                           {"confinement", info.confinement}});
  }
  // The registration lock is released by now, so this read does not hold up other hosts
  // registering.
  auto recorded = db::LiveJobsByHost(*db_, ctx, *name);
  if (!recorded) {
    return Fail(WrapText(fmt::format("toolhost.register: read the jobs this server recorded for {}: {}",
                                     Quote(*name), recorded.error().message()),
                         recorded.error()));
  }
  // Takes the connection's context, not the request's, because the check goes on in its own thread
  // after this request is answered.
  hostjobs_.reconcileJobs(conn_ctx, *name, jobs, *recorded);
  return info;
}





// Registration is handled first because it needs the connection and makes its own store check. An
// unknown method is reported as such only after the shared checks of params, store and name have
// passed.
std::optional<Response> ToolHostFamily::dispatchToolHost(const Call& call) {
  const Request& req = call.req;
  auto params = ObjectParams(req);
  if (!params) return call.answer.error(params.error());
  if (req.method == "toolhost.register") {
    if (call.conn == nullptr || call.conn_ctx == nullptr) {
      return call.answer.error(Error(std::string("toolhost.register: no connection to register")));
    }
    auto info = registerToolHost(call.req_ctx, *call.conn, *call.conn_ctx, *params);
    if (!info) return call.answer.error(info.error());
    return call.answer.result(info->ToJSON());
  }
  if (db_ == nullptr) return call.answer.error(Error(fmt::format("{}: the server has no store", req.method)));
  if (req.method == "toolhost.list") {
    auto recs = db::HostRecords(*db_, call.req_ctx);
    if (!recs) return call.answer.error(recs.error());
    // Stays null when the store has no records, while hosts is a list in every case: with nothing
    // stored or connected the answer is hosts [] and records null.
    json::Value records = nullptr;
    if (!recs->empty()) {
      records = json::Value::array();
      for (const auto& r : *recs) records.push_back(json::Value::parse(r.ToJSON().dump()));
    }
    json::Value hosts = json::Value::array();
    for (ToolHostInfo& i : hosts_.List()) {
      json::Value v = i.ToJSON();
      v["jobs"] = i.jobs;  // listed even when empty
      hosts.push_back(std::move(v));
    }
    json::Value out = json::Value::object();
    out["hosts"] = std::move(hosts);
    out["records"] = std::move(records);
    return call.answer.result(std::move(out));
  }
  // Shared by the set and forget branches; each refuses an empty name itself, so that the error
  // carries its own method name.
  auto name = StringParam(*params, "name", req.method);
  if (!name) return call.answer.error(name.error());
  if (req.method == "toolhost.set") {
    if (name->empty()) return call.answer.error(Error(std::string("toolhost.set: name is required")));
    auto field = StringParam(*params, "field", req.method);
    if (!field) return call.answer.error(field.error());
    auto value = StringParam(*params, "value", req.method);
    if (!value) return call.answer.error(value.error());
    // Checked before the store is called, so no other field name reaches it. The value is not
    // checked: a missing one is passed on as an empty string.
    if (*field != "hostname" && *field != "user") {
      return call.answer.error(Error(fmt::format("unknown tool host field {} (want hostname or user)", Quote(*field))));
    }
    auto rec = db::SetHostRecordField(*db_, call.req_ctx, *name, *field, *value);
    if (!rec) return call.answer.error(NotFoundOr(rec.error(), "tool host", *name, "tool-host list"));
    // Runs after the edit, so that turns started under the old pin do not carry on under the new
    // one. If it fails, the answer is an error but the edit is not undone here.
    if (auto st = chat_.abortTurnsOnHost(call.req_ctx, *name); !st) {
      return call.answer.error(WrapText(
          fmt::format("abort turns on tool host {}: {}", Quote(*name), st.error().message()), st.error()));
    }
    return call.answer.result(json::Value::parse(rec->ToJSON().dump()));
  }
  if (req.method == "toolhost.forget") {
    if (name->empty()) return call.answer.error(Error(std::string("toolhost.forget: name is required")));
    // Looked up before deleting: with the record gone, the next registration of this name would
    // create a new one with its own hostname and user, and the projects pinned to the name would
    // follow it to that machine.
    auto pinning = db::ProjectsPinningHost(*db_, call.req_ctx, *name);
    if (!pinning) return call.answer.error(pinning.error());
    if (!pinning->empty()) {
      std::string names;
      for (const auto& p : *pinning) {
        if (!names.empty()) names += ", ";
        names += Quote(p);
      }
      return call.answer.error(Error(fmt::format(
          "tool host {} is pinned by {} — move the project(s) to another host first (project set <project> host "
          "<name>), or keep the record: forgetting it would let the next host to register re-pin the name",
          Quote(*name), names)));
    }
    // Removes the stored record only; the registry is not touched here, and no turns are aborted
    // as they are for an edit.
    if (auto st = db::DeleteHostRecord(*db_, call.req_ctx, *name); !st) {
      return call.answer.error(NotFoundOr(st.error(), "tool host", *name, "tool-host list"));
    }
    json::Value out = json::Value::object();
    out["forgotten"] = *name;
    return call.answer.result(std::move(out));
  }
  return MethodNotFound(req);
}

}  // namespace kiv::rpc
