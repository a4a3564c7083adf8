/*
 * Decodes the parameters of the project requests, encodes them again for sending, and answers the
 * requests against the project store. DispatchProject checks the method name and the store first,
 * then runs one branch per method, which decodes its own params, calls the store and turns any
 * failure into an error answer. Edits of a field or of the attributes share one order: look the
 * project up, read the field's old values, write, then hand the old values to the chat so it can
 * cancel turns. Nothing is kept between calls; the one static is a constant table of method names.
 */
#include "rpc/admin/dispatch_project.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/attributes.h"
#include "db/projects/context_cache.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/effort.h"
#include "db/work/repoint_guard.h"
#include "rpc/admin/context_refresh.h"
#include "rpc/admin/dispatch_session.h"
#include "rpc/transport/params.h"
#include "rpc/turns/chat.h"
#include "rpc/turns/not_found.h"

namespace kiv::rpc {

// The parsers below share this shape: open the value as a record, read the keys one by one into a
// default-built struct, and return the first failure. No partly filled struct reaches the caller,
// because an error is returned in its place.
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

// All three keys are written even when they are zero, so 0 goes out as a number and the receiving
// side applies its meaning for it.
json::Value ProjectEffortParams::ToJSON() const {
  return json::Value{{"name", name}, {"days", days}, {"min_sessions", min_sessions}};
}

namespace {

// A list as it goes out: null when empty, which peers read as an empty list.
json::Value listOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return json::Value(items);
}

}  // namespace

Result<ProjectAddParams> ProjectAddParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ProjectAddParams p;
  // The first pair is spelled out because it fixes the element type of the braced list; the later
  // entries in braces are converted to that type. Each entry ties a JSON key to the member it
  // fills, so a new text field needs one entry here, one line in ToJSON and one in projectFromAdd.
  // A field missing from projectFromAdd would be accepted and then dropped without an error.
  for (auto [key, out] : {std::pair{"name", &p.name}, {"base", &p.base}, {"host", &p.host},
                          {"strategy", &p.strategy}, {"purpose", &p.purpose}, {"test_command", &p.test_command},
                          {"setup_command", &p.setup_command}, {"lint_command", &p.lint_command},
                          {"build_command", &p.build_command}, {"skills_dir", &p.skills_dir}}) {
    if (auto st = r->String(key, *out); !st) return Fail(st.error());
  }
  for (auto [key, out] : {std::pair{"git_remotes", &p.git_remotes}, {"context_files", &p.context_files},
                          {"languages", &p.languages}}) {
    if (auto st = r->Strings(key, *out); !st) return Fail(st.error());
  }
  return p;
}

json::Value ProjectAddParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["name"] = name;
  v["base"] = base;
  v["host"] = host;
  v["strategy"] = strategy;
  v["git_remotes"] = listOrNull(git_remotes);
  v["purpose"] = purpose;
  v["test_command"] = test_command;
  // This is the one key that depends on its value. The other text fields are sent even when empty,
  // and the three lists are sent as null.
  if (!setup_command.empty()) v["setup_command"] = setup_command;
  v["lint_command"] = lint_command;
  v["build_command"] = build_command;
  v["skills_dir"] = skills_dir;
  v["context_files"] = listOrNull(context_files);
  v["languages"] = listOrNull(languages);
  return v;
}

Result<ProjectSetParams> ProjectSetParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ProjectSetParams p;
  if (auto st = r->String("name", p.name); !st) return Fail(st.error());
  if (auto st = r->String("field", p.field); !st) return Fail(st.error());
  if (auto st = r->String("value", p.value); !st) return Fail(st.error());
  if (auto st = r->Bool("detect", p.detect); !st) return Fail(st.error());
  if (auto st = r->Bool("force", p.force); !st) return Fail(st.error());
  return p;
}

json::Value ProjectSetParams::ToJSON() const {
  json::Value v{{"name", name}, {"field", field}, {"value", value}};
  // Both flags are written only when true, so reading the record back relies on a missing key
  // leaving the struct's default of false in place.
  if (detect) v["detect"] = true;
  if (force) v["force"] = true;
  return v;
}

Result<ProjectUnsetParams> ProjectUnsetParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ProjectUnsetParams p;
  if (auto st = r->String("name", p.name); !st) return Fail(st.error());
  if (auto st = r->String("field", p.field); !st) return Fail(st.error());
  if (auto st = r->String("key", p.key); !st) return Fail(st.error());
  return p;
}

json::Value ProjectUnsetParams::ToJSON() const {
  json::Value v{{"name", name}, {"field", field}};
  // An empty key means the whole field is to be cleared, and leaving it out says the same: the
  // dispatcher tests only whether the key is empty.
  if (!key.empty()) v["key"] = key;
  return v;
}

Result<ProjectDeleteParams> ProjectDeleteParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ProjectDeleteParams p;
  if (auto st = r->String("name", p.name); !st) return Fail(st.error());
  if (auto st = r->Bool("recursive", p.recursive); !st) return Fail(st.error());
  return p;
}

json::Value ProjectDeleteParams::ToJSON() const {
  json::Value v{{"name", name}};
  if (recursive) v["recursive"] = true;
  return v;
}

Result<ProjectCloneParams> ProjectCloneParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ProjectCloneParams p;
  if (auto st = r->String("from", p.from); !st) return Fail(st.error());
  if (auto st = r->String("name", p.name); !st) return Fail(st.error());
  return p;
}

json::Value ProjectCloneParams::ToJSON() const { return json::Value{{"from", from}, {"name", name}}; }

Result<ProjectAttributeParams> ProjectAttributeParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ProjectAttributeParams p;
  if (auto st = r->String("project", p.project); !st) return Fail(st.error());
  if (auto st = r->String("attr", p.attr); !st) return Fail(st.error());
  return p;
}

json::Value ProjectAttributeParams::ToJSON() const { return json::Value{{"project", project}, {"attr", attr}}; }

Result<ProjectContextSyncParams> ProjectContextSyncParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ProjectContextSyncParams p;
  if (auto st = r->String("project", p.project); !st) return Fail(st.error());
  const json::Value* entries = r->Find("entries");
  // A missing or null list is not an error: the params come back with no entries, and a sync then
  // replaces the cache with an empty one.
  if (entries == nullptr || entries->is_null()) return p;
  // Any other kind of value is refused here, before the loop indexes it as an array. The message
  // carries the path of the key and the kind of value found.
  if (!entries->is_array()) {
    return Fail(Errorf("{}: {} where an array is expected", r->PathOf("entries"), json::TypeText(*entries)));
  }
  p.entries.reserve(entries->size());
  for (size_t i = 0; i < entries->size(); ++i) {
    // Each element gets a reader labelled with its own zero-based position, so a fault in the
    // second entry is reported under a path ending in [1]. One bad entry fails the whole request,
    // and nothing has been stored by then.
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
  // Starting from an array makes an empty sync go out as [], unlike the lists of ProjectAddParams,
  // which go out as null when empty.
  json::Value list = json::Value::array();
  for (const auto& e : entries) list.push_back(json::Value{{"file", e.file}, {"content", e.content}});
  json::Value v = json::Value::object();
  v["project"] = project;
  v["entries"] = std::move(list);
  return v;
}

namespace {

// The record project.add stores: only what the request names. An empty list is left unset, so a
// child added without lists inherits its parent's; Builtin and every other field stay unset
// whatever else the request carries.
db::Project projectFromAdd(const ProjectAddParams& p) {
  db::Project out;
  // Text fields are copied as they are, empty ones included; only the three lists are tested
  // before they are assigned.
  out.Name = p.name;
  out.Base = p.base;
  out.Host = p.host;
  out.Strategy = p.strategy;
  if (!p.git_remotes.empty()) out.GitRemotes = p.git_remotes;
  out.Purpose = p.purpose;
  out.TestCmd = p.test_command;
  out.SetupCmd = p.setup_command;
  out.LintCmd = p.lint_command;
  out.BuildCmd = p.build_command;
  out.SkillsDir = p.skills_dir;
  if (!p.context_files.empty()) out.ContextFiles = p.context_files;
  if (!p.languages.empty()) out.Languages = p.languages;
  return out;
}

json::Value attributeAnswer(const db::Project& p) {
  json::Value v = json::Value::object();
  v["project"] = p.Name;
  // An unset attribute list is answered as an empty list, so the reader does not have to tell the
  // two apart.
  v["attributes"] = json::Value(p.Attributes.value_or(db::StringList{}));
  return v;
}

// The refusal of a delete while live sessions stand on the project's subtree; Ok when none do.
Status refuseLiveSubtree(db::DB& db, const Context& ctx, const db::Project& project) {
  // The lookup goes by the project's ID and covers its descendants as well. If it fails, the
  // delete is refused too, since without the list nobody can tell whether live work stands there.
  auto sessions = db::SessionsByProjectTree(db, ctx, project.ID);
  if (!sessions) return Fail(sessions.error());
  std::vector<std::string> live;
  for (const db::Session& s : *sessions) {
    // The project name is part of each item because the session may belong to a descendant and not
    // to the project being deleted. Sessions that are no longer live are passed over and do not
    // block the delete.
    if (s.live()) live.push_back(fmt::format("{} {} ({})", s.ID, Quote(s.Title), s.ProjectName));
  }
  if (live.empty()) return Ok();
  return Fail(Errorf("project {} is still bound to {} live session(s): {} — end or delete them first (session end / "
                     "session delete); ending releases the workspace once it holds no unsaved work",
                     Quote(project.Name), live.size(), fmt::join(live, ", ")));
}

}  // namespace

// Each branch ends in a return, so one request runs one branch. The last method has no test of its
// own and is reached by falling through the others.
std::optional<Response> DispatchProject(const ProjectFamily& f, const Call& call) {
  const Request& req = call.req;
  const std::string& m = req.method;
  // The table decides what belongs to the family, and the code after the last test relies on it:
  // project.context.sync is the one listed name without an if. A name added here without a branch
  // of its own would be handled as a context sync.
  static const std::set<std::string, std::less<>> kMethods = {
      "project.add",           "project.list",          "project.get",     "project.set",
      "project.unset",         "project.delete",        "project.clone",   "project.effort",
      "project.context.sync",  "project.context.refresh", "project.attribute.add", "project.attribute.rm"};
  if (!kMethods.contains(m)) return MethodNotFound(req);
  // This comes after the name check, so an unknown method gets "method not found" even on a server
  // without a store. It also covers project.context.refresh, whose branch does not use db itself,
  // and it must stay ahead of the dereference below.
  if (f.db == nullptr) return call.answer.error(Error(fmt::format("{}: the server has no store", m)));
  db::DB& db = *f.db;
  const Context& ctx = call.req_ctx;

  if (m == "project.add") {
    auto p = DecodeParams<ProjectAddParams>(req);
    if (!p) return call.answer.error(p.error());
    // A name that exists is answered as it stands: the request's other fields are not looked at.
    auto existing = db::ProjectByName(db, ctx, p->name);
    if (existing) return call.answer.result(json::Value{{"project", existing->ToJSON()}, {"created", false}});
    // Only a definite "not found" leads on to the insert. Any other lookup failure is returned,
    // because otherwise a store that cannot be read would be taken for a free name.
    if (!Is(existing.error(), db::ErrNotFound)) return call.answer.error(existing.error());
    auto added = db::AddProject(db, ctx, projectFromAdd(*p));
    if (!added) return call.answer.error(added.error());
    // The created flag tells the caller which case it met: sending the same add twice gives true
    // the first time and false the second, with the stored record both times.
    return call.answer.result(json::Value{{"project", added->ToJSON()}, {"created", true}});
  }

  if (m == "project.list") {
    auto list = db::ListProjects(db, ctx);
    if (!list) return call.answer.error(list.error());
    // Starting from an array makes a store without projects answer [] and not null.
    json::Value projects = json::Value::array();
    for (const db::Project& p : *list) projects.push_back(p.ToJSON());
    return call.answer.result(json::Value{{"projects", std::move(projects)}});
  }

  if (m == "project.get") {
    auto p = DecodeParams<ProjectNameParams>(req);
    if (!p) return call.answer.error(p.error());
    auto project = db::ProjectByName(db, ctx, p->name);
    if (!project) return call.answer.error(NotFoundOr(project.error(), "project", p->name, "project list"));
    return call.answer.result(project->ToJSON());
  }

  if (m == "project.set" || m == "project.unset") {
    std::string name, field;
    // Exactly one of the two is filled below, by method name. Later code branches on set alone,
    // and may read unset whenever set is empty.
    std::optional<ProjectSetParams> set;
    std::optional<ProjectUnsetParams> unset;
    if (m == "project.set") {
      auto p = DecodeParams<ProjectSetParams>(req);
      if (!p) return call.answer.error(p.error());
      set = std::move(*p);
      name = set->name;
      field = set->field;
    } else {
      auto p = DecodeParams<ProjectUnsetParams>(req);
      if (!p) return call.answer.error(p.error());
      unset = std::move(*p);
      name = unset->name;
      field = unset->field;
    }
    // The record found is not used. The lookup is here so that an unknown project is answered as
    // project.get answers it, before the field is looked at.
    if (auto project = db::ProjectByName(db, ctx, name); !project) {
      return call.answer.error(NotFoundOr(project.error(), "project", name, "project list"));
    }
    // The old values have to be read before the write, since afterwards the store holds the new
    // ones. A failure here ends the request with nothing changed.
    auto before = db::FieldValues(db, ctx, name, field);
    if (!before) return call.answer.error(before.error());
    // A placeholder error, needed because the result is assigned in different branches; each path
    // that reaches the check below has replaced it.
    Result<db::Project> edited = Fail(std::string("no edit"));
    if (set) {
      // The guard is asked only for writes marked detect, so force has no effect on a plain
      // project.set.
      if (set->detect) {
        if (auto st = db::RefuseDetectBaseRepoint(db, ctx, name, field, set->value, set->force); !st) {
          return call.answer.error(st.error());
        }
      }
      edited = db::UpdateProjectField(db, ctx, name, field, set->value);
    } else if (!unset->key.empty()) {
      // Refused before any write. Without this test, a request naming some other field together
      // with a key would remove an env entry, because the call below is not given the field.
      if (field != "env") {
        return call.answer.error(Errorf(
            "project unset {} {}: only env takes a key (project unset <name> env <key>)", name, field));
      }
      edited = db::ClearProjectEnvKey(db, ctx, name, unset->key);
    } else {
      edited = db::ClearProjectField(db, ctx, name, field);
    }
    if (!edited) return call.answer.error(edited.error());
    // Reached only after the edit has succeeded, so a refused edit cancels no turns. The old
    // values are passed along because the chat could no longer read them from the store.
    f.chat.abortTurnsOnProjectEdit(ctx, name, field, *before);
    return call.answer.result(edited->ToJSON());
  }

  if (m == "project.attribute.add" || m == "project.attribute.rm") {
    auto p = DecodeParams<ProjectAttributeParams>(req);
    if (!p) return call.answer.error(p.error());
    if (auto project = db::ProjectByName(db, ctx, p->project); !project) {
      return call.answer.error(NotFoundOr(project.error(), "project", p->project, "project list"));
    }
    // The same order as for project.set, with the field fixed: old attributes first, then the
    // write, then the chat.
    auto before = db::FieldValues(db, ctx, p->project, "attributes");
    if (!before) return call.answer.error(before.error());
    auto edited = m == "project.attribute.add" ? db::AddProjectAttribute(db, ctx, p->project, p->attr)
                                                : db::RemoveProjectAttribute(db, ctx, p->project, p->attr);
    if (!edited) return call.answer.error(edited.error());
    f.chat.abortTurnsOnProjectEdit(ctx, p->project, "attributes", *before);
    return call.answer.result(attributeAnswer(*edited));
  }

  if (m == "project.delete") {
    auto p = DecodeParams<ProjectDeleteParams>(req);
    if (!p) return call.answer.error(p.error());
    auto project = db::ProjectByName(db, ctx, p->name);
    if (!project) return call.answer.error(NotFoundOr(project.error(), "project", p->name, "project list"));
    // The whole subtree counts, also without recursive: a child's live session stands on its
    // parent's configuration too.
    if (auto st = refuseLiveSubtree(db, ctx, *project); !st) return call.answer.error(st.error());
    // Both calls take the name, and the live-session check above has already passed for either.
    // The answer carries just the name, as there is no record left to send.
    auto st = p->recursive ? db::DeleteProjectTree(db, ctx, p->name) : db::DeleteProject(db, ctx, p->name);
    if (!st) return call.answer.error(st.error());
    return call.answer.result(json::Value{{"name", p->name}});
  }

  if (m == "project.clone") {
    auto p = DecodeParams<ProjectCloneParams>(req);
    if (!p) return call.answer.error(p.error());
    auto cloned = db::CloneProject(db, ctx, p->from, p->name);
    // A "not found" is reported against the template, the project a clone needs to exist, and not
    // against the new name.
    if (!cloned) return call.answer.error(NotFoundOr(cloned.error(), "project", p->from, "project list"));
    return call.answer.result(cloned->ToJSON());
  }

  if (m == "project.context.refresh") {
    // The params are not read; hosts that are not registered now are not waited for.
    ContextRefreshResult res = f.refresh.refreshProjectContexts(ctx, std::chrono::nanoseconds(0));
    // This branch has no error answer: whatever the refresh reports travels inside the result.
    return call.answer.result(res.ToJSON());
  }

  if (m == "project.effort") {
    auto p = DecodeParams<ProjectEffortParams>(req);
    if (!p) return call.answer.error(p.error());
    // With days at 7 the ledger starts at the time LocalDaysAgoMs(7) gives; with 0 or -1 it starts
    // at 0, which leaves the history uncut.
    const int64_t since = p->days > 0 ? LocalDaysAgoMs(p->days) : 0;
    // Any count below 1 asks for the store's threshold; a huge one is as good as the largest.
    const int min_sessions =
        static_cast<int>(std::clamp<int64_t>(p->min_sessions, 0, std::numeric_limits<int>::max()));
    // The clamp has to come before the narrowing cast. With a 32-bit int, a min_sessions of -3
    // arrives here as 0 and 5000000000 as 2147483647, where a bare cast would have made 705032704
    // of the latter.
    auto ledger = db::GetEffortLedger(db, ctx, p->name, since, min_sessions);
    if (!ledger) return call.answer.error(NotFoundOr(ledger.error(), "project", p->name, "project list"));
    return call.answer.result(json::Value{{"effort", ledger->ToJSON()}});
  }

  // project.context.sync: the whole cache of the project that owns it is replaced at once, so
  // projects sharing an inherited list share what this caller read.
  auto p = DecodeParams<ProjectContextSyncParams>(req);
  if (!p) return call.answer.error(p.error());
  auto project = db::ProjectByName(db, ctx, p->project);
  if (!project) return call.answer.error(NotFoundOr(project.error(), "project", p->project, "project list"));
  // The owner may be another project than the one named. If "child" inherits its file list from
  // "base", the entries are stored under base's ID, and the answer gives "child" as project and
  // "base" as cache.
  auto owner = db::ContextProject(db, ctx, *project);
  if (!owner) return call.answer.error(owner.error());
  std::vector<db::ProjectContextEntry> entries;
  entries.reserve(p->entries.size());
  // The strings are moved out, so p->entries must not be read after this loop; the count in the
  // answer is taken from the new vector.
  for (auto& e : p->entries) entries.push_back(db::ProjectContextEntry{std::move(e.file), std::move(e.content), 0});
  if (auto st = db::ReplaceProjectContext(db, ctx, owner->ID, entries); !st) return call.answer.error(st.error());
  json::Value v = json::Value::object();
  v["project"] = project->Name;
  v["cache"] = owner->Name;
  // Counts the entries as sent: nothing here merges two entries for the same file, so such a pair
  // counts as 2.
  v["files"] = static_cast<int64_t>(entries.size());
  return call.answer.result(std::move(v));
}

}  // namespace kiv::rpc
