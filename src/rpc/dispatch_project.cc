/*
 * Reads one project, reports its effort ledger and replaces its cached context files. The param
 * records turn JSON into typed fields and back, and stop at the first field that cannot be read.
 * DispatchProject checks the method name, then the store, then the params, before it calls the
 * database, and an error from any step becomes the answer. Only the sync branch writes.
 */
#include "rpc/dispatch_project.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "db/projects/context_cache.h"
#include "db/projects/projects.h"
#include "db/work/effort.h"
#include "rpc/admin_params.h"
#include "rpc/dispatch_session.h"
#include "rpc/server.h"

namespace kiv::rpc {

Result<ProjectNameParams> ProjectNameParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ProjectNameParams p;
  if (auto st = r->String("name", p.name); !st) return Fail(st.error());
  return p;
}

json::Value ProjectNameParams::ToJSON() const { return json::Value{{"name", name}}; }

Result<ProjectEffortParams> ProjectEffortParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ProjectEffortParams p;
  if (auto st = r->String("name", p.name); !st) return Fail(st.error());
  if (auto st = r->Int("days", p.days); !st) return Fail(st.error());
  if (auto st = r->Int("min_sessions", p.min_sessions); !st) return Fail(st.error());
  return p;
}

json::Value ProjectEffortParams::ToJSON() const {
  return json::Value{{"name", name}, {"days", days}, {"min_sessions", min_sessions}};
}

Result<ProjectContextSyncParams> ProjectContextSyncParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ProjectContextSyncParams p;
  if (auto st = r->String("project", p.project); !st) return Fail(st.error());
  const json::Value* entries = r->Find("entries");
  // A missing or null list is not an error but gives no entries. The sync then stores an empty
  // list, so leaving the key out does not keep the old cache.
  if (entries == nullptr || entries->is_null()) return p;
  if (!entries->is_array()) {
    return Fail(Errorf("{}: {} where an array is expected", r->PathOf("entries"), json::TypeText(*entries)));
  }
  p.entries.reserve(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    // Each element is read under its own indexed path, so a fault in the third one is reported at
    // entries[2]. One bad element refuses the whole request, and nothing is stored.
    auto e = json::RecordReader::Of((*entries)[i], fmt::format("{}[{}]", r->PathOf("entries"), i));
    if (!e) return Fail(e.error());
    ProjectContextEntry entry;
    if (auto st = e->String("file", entry.file); !st) return Fail(st.error());
    if (auto st = e->String("content", entry.content); !st) return Fail(st.error());
    p.entries.push_back(std::move(entry));
  }
  return p;
}

json::Value ProjectContextSyncParams::ToJSON() const {
  // Starts as an array so that a record without entries is written as [] and not as null.
  json::Value list = json::Value::array();
  for (const auto& e : entries) list.push_back(json::Value{{"file", e.file}, {"content", e.content}});
  json::Value v = json::Value::object();
  v["project"] = project;
  v["entries"] = std::move(list);
  return v;
}

std::optional<Response> DispatchProject(Server& server, const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  // The other project methods are not in this build: they answer as unknown names.
  if (m != "project.get" && m != "project.effort" && m != "project.context.sync") return MethodNotFound(req);
  if (server.store() == nullptr) return call.answer.error(Error(fmt::format("{}: the server has no store", m)));
  db::DB& db = *server.store();
  const Context& ctx = call.req_ctx;

  if (m == "project.get") {
    auto p = DecodeAdminParams<ProjectNameParams>(req);
    if (!p) return call.answer.error(p.error());
    auto project = db::ProjectByName(db, ctx, p->name);
    if (!project) return call.answer.error(project.error());
    return call.answer.result(project->ToJSON());
  }

  if (m == "project.effort") {
    auto p = DecodeAdminParams<ProjectEffortParams>(req);
    if (!p) return call.answer.error(p.error());
    // A days of 0 or less gives since 0, the start of the epoch, which leaves no session out by
    // age.
    const int64_t since = p->days > 0 ? LocalDaysAgoMs(p->days) : 0;
    // Any count below 1 asks for the store's threshold; a huge one is as good as the largest.
    const int min_sessions =
        static_cast<int>(std::clamp<int64_t>(p->min_sessions, 0, std::numeric_limits<int>::max()));
    // By now a min_sessions of -5 has become 0 and, with a 32-bit int, 5000000000 has become
    // 2147483647, so the narrowing cast cannot wrap.
    auto ledger = db::GetEffortLedger(db, ctx, p->name, since, min_sessions);
    if (!ledger) return call.answer.error(ledger.error());
    return call.answer.result(json::Value{{"effort", ledger->ToJSON()}});
  }

  // project.context.sync: the whole cache of the project that owns it is replaced at once, so
  // projects sharing an inherited list share what this caller read.
  auto p = DecodeAdminParams<ProjectContextSyncParams>(req);
  if (!p) return call.answer.error(p.error());
  auto project = db::ProjectByName(db, ctx, p->project);
  if (!project) return call.answer.error(project.error());
  // The cache may belong to another project than the one named, so the write below goes under the
  // owner's ID and not under project's.
  auto owner = db::ContextProject(db, ctx, *project);
  if (!owner) return call.answer.error(owner.error());
  std::vector<db::ProjectContextEntry> entries;
  entries.reserve(p->entries.size());
  // The names and texts are moved out of p, so p->entries keeps its length but its strings must
  // not be read after this loop.
  for (auto& e : p->entries) entries.push_back(db::ProjectContextEntry{std::move(e.file), std::move(e.content), 0});
  if (auto st = db::ReplaceProjectContext(db, ctx, owner->ID, entries); !st) return call.answer.error(st.error());
  json::Value v = json::Value::object();
  // "project" is the project asked for and "cache" the one whose cache was replaced; they differ
  // when the list is inherited.
  v["project"] = project->Name;
  v["cache"] = owner->Name;
  // Counts the entries handed to the store, so a file sent twice counts as two.
  v["files"] = static_cast<int64_t>(entries.size());
  return call.answer.result(std::move(v));
}

}  // namespace kiv::rpc
