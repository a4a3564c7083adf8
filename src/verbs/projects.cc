/*
 * Turns the words of the project commands into requests to the server and the answers into short
 * texts for the user. The functions taking Args check flags and word counts first, so a usage
 * error comes back before any request goes out; they then make the call themselves or hand over to
 * a function that takes plain values. Answers that carry a project record pass through one
 * decoder, and its errors are wrapped with the method's name. The records belong to the server and
 * nothing is cached here between calls. Detection reaches the same requests through a small store
 * adapter, and context files go through the separate upload.
 */
#include "verbs/projects.h"

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "db/projects/project_fields.h"
#include "db/projects/projects.h"
#include "rpc/admin/context_refresh.h"
#include "rpc/admin/dispatch_project.h"
#include "verbs/catalog.h"
#include "verbs/config.h"
#include "verbs/models.h"
#include "verbs/project_context.h"

namespace kiv::verbs {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kAddUsage = "usage: project add <name> [base-path]";
constexpr std::string_view kShowUsage = "usage: project show [-v|--verbose] <name>";
constexpr std::string_view kSetUsage =
    "usage: project set <name> <field> <value> (the fields are the lines of `project show <name>`; env takes "
    "NAME=value pairs, whitespace-separated)";
constexpr std::string_view kUnsetUsage =
    "usage: project unset <name> <field> [<key>] (the fields are the lines of `project show <name>`; only env takes "
    "a key)";
constexpr std::string_view kAttributeUsage =
    "usage: project attribute add <name> <attr> | project attribute rm <name> <attr>";
constexpr std::string_view kRmUsage = "usage: project rm [-r] <name>";
constexpr std::string_view kTemplateUsage = "usage: project template <new-name> <from-project>";
constexpr std::string_view kDetectUsage = "usage: project detect [--force] <name> [path]";

Error unknownFlag(const std::string& word, std::string_view usage) {
  return UsageError(fmt::format("unknown flag: {} ({})", word, usage));
}

// A lone "-" counts as a flag, an empty word does not. Where this test is used, a project name
// beginning with a dash is therefore refused as an unknown flag.
bool isFlag(const std::string& w) { return !w.empty() && w[0] == '-'; }

Result<db::Project> decodeProject(const Json& j) {
  // Checked ahead of FromJSON so that a null or non-object answer gets a plain message of its own.
  if (!j.is_object()) return Fail(std::string("the server answered no project record"));
  return db::Project::FromJSON(j);
}

// A base as the server should store it: absolute against this process's working directory and
// cleaned of "." and ".." elements and a trailing "/"; as given when the directory is unreadable.
std::string absoluteBase(const std::string& base) {
  std::filesystem::path p(base);
  // Only a relative path needs the working directory. From /home/u/app, "../lib" becomes
  // /home/u/app/../lib here and /home/u/lib after the cleaning below.
  if (p.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return base;
    p = cwd / p;
  }
  // The cleaning is purely textual: the path need not exist and links are not followed. The loop
  // after it stops at one character, so the root "/" survives.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Returns a reference, so the replacement text is static; otherwise the result is s itself and
// must not outlive it.
const std::string& orNone(const std::string& s) {
  static const std::string none = "(none)";
  return s.empty() ? none : s;
}

std::string languagesText(const db::Project& p) {
  // A list that was never set and one that is set but empty look the same to the reader.
  if (!p.Languages || p.Languages->empty()) return "-";
  return fmt::format("{}", fmt::join(*p.Languages, ", "));
}

// A text built line by line loses its one trailing newline.
std::string dropNewline(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

// ---- add ----

Result<std::pair<bool, db::Project>> addProject(const Context& ctx, Caller& c, const db::Project& p) {
  // Shared by `project add` and detection. Fields are copied one by one, so a new project field
  // reaches the server only once it is added here too. Lists that are not set are sent as empty
  // lists.
  rpc::ProjectAddParams params;
  params.name = p.Name;
  params.base = p.Base;
  params.host = p.Host;
  params.strategy = p.Strategy;
  params.git_remotes = p.GitRemotes.value_or(db::StringList{});
  params.purpose = p.Purpose;
  params.test_command = p.TestCmd;
  params.setup_command = p.SetupCmd;
  params.lint_command = p.LintCmd;
  params.build_command = p.BuildCmd;
  params.skills_dir = p.SkillsDir;
  params.context_files = p.ContextFiles.value_or(db::StringList{});
  params.languages = p.Languages.value_or(db::StringList{});
  Json out;
  if (auto st = c.Call(ctx, "project.add", params.ToJSON(), &out); !st) return Fail(st.error());
  if (!out.is_object()) return Fail(std::string("project.add: the server answered no result"));
  // A missing record is turned into null, which decodeProject refuses, so the caller never gets a
  // blank project as if it were a success.
  auto project = decodeProject(out.contains("project") ? out["project"] : Json());
  if (!project) return Fail(Wrap("project.add", project.error()));
  // Stays false unless the server says otherwise with a real boolean; ProjectAdd then reports the
  // project as one that was already there.
  bool created = false;
  if (auto it = out.find("created"); it != out.end() && it->is_boolean()) created = it->get<bool>();
  return std::pair<bool, db::Project>{created, std::move(*project)};
}

Result<std::string> ProjectAdd(const Context& ctx, Caller& c, const db::Project& p) {
  if (p.Name.empty()) return Fail(UsageError(std::string(kAddUsage)));
  auto added = addProject(ctx, c, p);
  if (!added) return Fail(added.error());
  const auto& [created, project] = *added;
  // Comes before the created flag is looked at, so a built-in project is reported as an error and
  // not as already configured.
  if (project.Builtin) return Fail(db::BuiltinProjectError(p.Name));
  if (created) return detect::ConfiguredLine(project);
  // An existing project is no error. The base and purpose shown are the stored ones from the
  // answer, which may differ from those just asked for.
  return fmt::format("project {} already configured (base {}, purpose {}) — left as it is; project set {} <field> "
                     "<value> changes it",
                     Quote(project.Name), project.Base.empty() ? "-" : project.Base, orNone(project.Purpose),
                     Quote(project.Name));
}

Result<std::string> ProjectAddArgs(const Context& ctx, Caller& c, const Args& args) {
  if (args.empty() || args.size() > 2) return Fail(UsageError(std::string(kAddUsage)));
  for (const auto& w : args) {
    if (isFlag(w)) return Fail(unknownFlag(w, kAddUsage));
  }
  db::Project p;
  p.Name = args[0];
  // The path is made absolute on this side because a relative one has meaning only in this
  // process's working directory. An empty second word is treated as if no base had been given.
  if (args.size() == 2 && !args[1].empty()) p.Base = absoluteBase(args[1]);
  return ProjectAdd(ctx, c, p);
}

// ---- list and show ----

Result<std::string> ProjectList(const Context& ctx, Caller& c, bool verbose) {
  Json out;
  if (auto st = c.Call(ctx, "project.list", std::nullopt, &out); !st) return Fail(st.error());
  std::vector<db::Project> projects;
  if (out.is_object() && out.contains("projects") && out["projects"].is_array()) {
    for (const auto& j : out["projects"]) {
      auto p = decodeProject(j);
      // One undecodable record fails the whole listing instead of leaving a gap that nobody would
      // notice.
      if (!p) return Fail(Wrap("project.list", p.error()));
      projects.push_back(std::move(*p));
    }
  }
  if (projects.empty()) return std::string("no projects configured");

  // The tree by names: a child hangs under the name before its last "/"; roots and siblings keep
  // the answer's order, and a project whose parent is not in the answer is left out.
  std::map<std::string, size_t, std::less<>> index;
  // If a name occurs twice, emplace keeps the first position, and children attach to that one.
  for (size_t i = 0; i < projects.size(); ++i) index.emplace(projects[i].Name, i);
  std::vector<std::vector<size_t>> children(projects.size());
  std::vector<size_t> roots;
  for (size_t i = 0; i < projects.size(); ++i) {
    // A name without a parent starts a tree of its own. The index comparison below keeps a project
    // from being entered as its own child.
    auto parent = db::ParentProjectName(projects[i].Name);
    if (!parent) {
      roots.push_back(i);
    } else if (auto it = index.find(*parent); it != index.end() && it->second != i) {
      children[it->second].push_back(i);
    }
  }
  std::string text;
  // Depth first without recursion: a parent before its children.
  std::vector<std::pair<size_t, int>> stack;
  // Pushed in reverse because a stack hands back the last entry first: roots A and B go on as B, A
  // and come off as A, B.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.emplace_back(*it, 0);
  std::vector<bool> seen(projects.size(), false);
  while (!stack.empty()) {
    auto [i, depth] = stack.back();
    stack.pop_back();
    // Each project is printed at most once, whatever the parent links look like, which also
    // guarantees that the loop ends.
    if (seen[i]) continue;
    seen[i] = true;
    const db::Project& p = projects[i];
    if (verbose) {
      text += fmt::format("project {}\n", p.Name);
      vfield(text, true, "name", p.Name,
             "the project's name; a name with a / in it is a child project, and it inherits what it does not set");
      vfield(text, true, "purpose", orNone(p.Purpose), projectFieldDesc().at("purpose"));
      vfield(text, true, "languages", languagesText(p), "the languages the project is written in");
    } else {
      // The indent is part of the text being padded, two blanks per level, so depth uses up room
      // in the name column instead of shifting the columns after it. The full name is printed,
      // parent part included.
      text += fmt::format("{} purpose={} lang={}\n", padRight(std::string(2 * depth, ' ') + p.Name, 20),
                          padRight(orNone(p.Purpose), 13), languagesText(p));
    }
    // The children go on top of the stack, so a whole subtree is printed before the next sibling
    // of its root. For roots A and B with a child A/x the order is A, A/x, B.
    for (auto it = children[i].rbegin(); it != children[i].rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  return dropNewline(std::move(text));
}

Result<std::string> ProjectShow(const Context& ctx, Caller& c, const std::string& name, bool verbose) {
  Json out;
  if (auto st = c.Call(ctx, "project.get", rpc::ProjectNameParams{name}.ToJSON(), &out); !st) return Fail(st.error());
  auto p = decodeProject(out);
  if (!p) return Fail(Wrap("project.get", p.error()));
  // Stays unset both when no lookup was needed and when it failed, which formatProject can tell
  // apart from a list that was fetched and lacks the host.
  std::optional<std::map<std::string, RegisteredHost>> hosts;
  // An empty host and "caller" name no registered host to look up, so the second request is
  // spared.
  if (!p->Host.empty() && p->Host != "caller") {
    // Without the host list the page still prints, only without the registration note.
    if (auto h = registeredHosts(ctx, c)) hosts = std::move(*h);
  }
  return formatProject(*p, hosts, verbose);
}

Result<std::string> ProjectShowArgs(const Context& ctx, Caller& c, const Args& args) {
  bool verbose = false;
  std::vector<std::string> names;
  for (const auto& w : args) {
    // Flags are accepted before or after the name, since the words are sorted into flags and names
    // first and counted only afterwards.
    if (w == "-v" || w == "--verbose") {
      verbose = true;
    } else if (isFlag(w)) {
      return Fail(unknownFlag(w, kShowUsage));
    } else {
      names.push_back(w);
    }
  }
  if (names.size() != 1) return Fail(UsageError(std::string(kShowUsage)));
  return ProjectShow(ctx, c, names[0], verbose);
}

// ---- edits ----

Result<std::string> ProjectSet(const Context& ctx, Caller& c, const Args& args) {
  // The value has to arrive as one word, so several env pairs must already be joined by the
  // caller. Flags are not tested here, which lets a value begin with a dash.
  if (args.size() != 3) return Fail(UsageError(std::string(kSetUsage)));
  rpc::ProjectSetParams params{.name = args[0], .field = args[1], .value = args[2]};
  Json out;
  if (auto st = c.Call(ctx, "project.set", params.ToJSON(), &out); !st) return Fail(st.error());
  auto p = decodeProject(out);
  if (!p) return Fail(Wrap("project.set", p.error()));
  // The name comes from the answered record, while the field and value are echoed as they were
  // typed.
  return fmt::format("project {}: {} = {}", Quote(p->Name), args[1], Quote(args[2]));
}

Result<std::string> ProjectUnset(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() < 2 || args.size() > 3) return Fail(UsageError(std::string(kUnsetUsage)));
  const std::string& field = args[1];
  std::string key = args.size() == 3 ? args[2] : "";
  // A key with another field is refused instead of ignored, because unsetting the whole field
  // would do more than the user asked for.
  if (args.size() == 3 && field != "env") {
    return Fail(UsageError("usage: project unset <name> <field> — only env takes a key: project unset <name> env <key>"));
  }
  Json out;
  if (auto st = c.Call(ctx, "project.unset", rpc::ProjectUnsetParams{args[0], field, key}.ToJSON(), &out); !st) {
    return Fail(st.error());
  }
  auto p = decodeProject(out);
  if (!p) return Fail(Wrap("project.unset", p.error()));
  // Removing one env entry leaves the others in place, so the line shows what env reads as
  // afterwards.
  if (!key.empty()) {
    return fmt::format("project {}: env {} removed; env reads as {}", Quote(p->Name), Quote(key),
                       Quote(p->FieldValue("env").value_or("")));
  }
  // Read from the record answered after the unset, so this is the value now in effect; the source
  // looked up below says where it comes from.
  const std::string value = p->FieldValue(field).value_or("");
  // The sources are keyed by the canonical field name, but the user may have typed an alias.
  // Without this step an alias would find no source and be reported as "(default)" even where the
  // value has one.
  std::string canonical = field;
  if (auto it = db::fieldAliases().find(field); it != db::fieldAliases().end()) canonical = it->second;
  std::string source;
  if (p->Sources) {
    if (auto it = p->Sources->find(canonical); it != p->Sources->end()) source = it->second;
  }
  // An empty value shows as its mark (""), which is no text to quote again.
  const std::string shown = value == db::kEmptyMark ? value : Quote(value);
  if (!source.empty()) {
    return fmt::format("project {}: {} unset, reads as {} (from {})", Quote(p->Name), field, shown, source);
  }
  return fmt::format("project {}: {} unset, reads as {} (default)", Quote(p->Name), field, shown);
}

std::string formatProjectAttributes(const std::string& project, const std::vector<std::string>& attributes) {
  if (attributes.empty()) return fmt::format("project {}: no attributes", Quote(project));
  return fmt::format("project {} attributes:\n  {}", Quote(project), fmt::join(attributes, "\n  "));
}

Result<std::string> projectAttribute(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() < 3) return Fail(UsageError(std::string(kAttributeUsage)));
  std::string method;
  const std::string& sub = args[0];
  // Only the method name depends on the subcommand; the parameters and the handling of the answer
  // are the same for both. Several spellings of removal are accepted.
  if (sub == "add") {
    method = "project.attribute.add";
  } else if (sub == "rm" || sub == "del" || sub == "delete" || sub == "remove") {
    method = "project.attribute.rm";
  } else {
    return Fail(UsageError(fmt::format("usage: project attribute add|rm <name> <attr> (unknown subcommand {})", Quote(sub))));
  }
  Json out;
  if (auto st = c.Call(ctx, method, rpc::ProjectAttributeParams{args[1], args[2]}.ToJSON(), &out); !st) {
    return Fail(st.error());
  }
  // The typed name is only a fallback for an answer without one. The attributes are taken from the
  // answer alone, so the list shows the state after the edit and not just the attribute that was
  // named.
  std::string project = args[1];
  std::vector<std::string> attributes;
  if (out.is_object()) {
    if (auto it = out.find("project"); it != out.end() && it->is_string()) project = it->get<std::string>();
    if (auto it = out.find("attributes"); it != out.end() && it->is_array()) {
      for (const auto& a : *it) {
        if (a.is_string()) attributes.push_back(a.get<std::string>());
      }
    }
  }
  return formatProjectAttributes(project, attributes);
}

// ---- remove, clone, detect ----

Result<std::string> ProjectDelete(const Context& ctx, Caller& c, const std::string& name, bool recursive) {
  // Only success or failure matters here, so no place for an answer is passed.
  if (auto st = c.Call(ctx, "project.delete", rpc::ProjectDeleteParams{name, recursive}.ToJSON(), nullptr); !st) {
    return Fail(st.error());
  }
  return recursive ? fmt::format("project {} and its subtree removed", Quote(name))
                   : fmt::format("project {} removed", Quote(name));
}

Result<std::string> ProjectDeleteArgs(const Context& ctx, Caller& c, const Args& args) {
  bool recursive = false;
  std::vector<std::string> names;
  for (const auto& w : args) {
    if (w == "-r" || w == "--recursive") {
      recursive = true;
    } else if (isFlag(w)) {
      return Fail(unknownFlag(w, kRmUsage));
    } else {
      names.push_back(w);
    }
  }
  // Exactly one name is required, so `project rm a b` sends no request and removes neither.
  if (names.size() != 1) return Fail(UsageError(std::string(kRmUsage)));
  return ProjectDelete(ctx, c, names[0], recursive);
}

Result<std::string> ProjectClone(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() != 2) return Fail(UsageError(std::string(kTemplateUsage)));
  for (const auto& w : args) {
    if (isFlag(w)) return Fail(unknownFlag(w, kTemplateUsage));
  }
  Json out;
  // The command names the new project first, the parameters take the source first, hence the
  // swapped indexes: `project template web app` copies app into a new project web. Passing the
  // words in order would reverse the copy.
  if (auto st = c.Call(ctx, "project.clone", rpc::ProjectCloneParams{args[1], args[0]}.ToJSON(), &out); !st) {
    return Fail(st.error());
  }
  auto p = decodeProject(out);
  if (!p) return Fail(Wrap("project.clone", p.error()));
  return fmt::format("project {} cloned from {} (purpose {})", Quote(p->Name), Quote(args[1]), orNone(p->Purpose));
}

// Lets detection add a project through the same request as `project add`, while the built-in check
// and the wording of ProjectAdd stay out of this path.
Result<std::pair<bool, db::Project>> rpcStore::AddProject(const Context& ctx, const db::Project& p) {
  return addProject(ctx, c_, p);
}

Status rpcStore::SetProjectField(const Context& ctx, const std::string& name, const std::string& field,
                                 const std::string& value, bool force) {
  // Unlike ProjectSet, this marks the edit as coming from detection and passes the force flag
  // along. Only the status is returned; the updated record is not asked for.
  rpc::ProjectSetParams params{.name = name, .field = field, .value = value, .detect = true, .force = force};
  return c_.Call(ctx, "project.set", params.ToJSON(), nullptr);
}

Result<std::string> ProjectDetect(const Context& ctx, Caller& c, const Args& args) {
  bool force = false;
  std::vector<std::string> pos;
  for (const auto& w : args) {
    if (w == "-f" || w == "--force") {
      force = true;
    } else if (isFlag(w)) {
      return Fail(unknownFlag(w, kDetectUsage));
    } else {
      pos.push_back(w);
    }
  }
  if (pos.empty() || pos.size() > 2) return Fail(UsageError(std::string(kDetectUsage)));
  // The store only wraps the caller, so a local one that lives for the length of the Apply call is
  // enough. Without a path the current directory is used.
  rpcStore store(c);
  return detect::Apply(ctx, store, pos[0], pos.size() == 2 ? pos[1] : ".", force);
}

// ---- context files ----

Result<std::string> projectContextSync(const Context& ctx, Caller& c, const std::string& name) {
  auto up = uploadProjectContext(ctx, c, name);
  if (!up) return Fail(up.error());
  // The upload has three good outcomes: files sent, nothing sent but a reason given, and an empty
  // text with count 0. The last one arises only when the project lists no context files, hence the
  // message below.
  if (up->count > 0 || !up->text.empty()) return up->text;
  return fmt::format("project {}: no context files configured", Quote(name));
}

Result<std::string> ProjectContextSyncArgs(const Context& ctx, Caller& c, const Args& args) {
  if (args.size() != 1) return Fail(UsageError("usage: project context sync <name>"));
  return projectContextSync(ctx, c, args[0]);
}

Result<std::string> projectContextRefresh(const Context& ctx, Caller& c) {
  Json out;
  if (auto st = c.Call(ctx, "project.context.refresh", std::nullopt, &out); !st) return Fail(st.error());
  auto res = rpc::ContextRefreshResult::FromJSON(out);
  if (!res) return Fail(Wrap("project.context.refresh", res.error()));
  // Both lists must be empty for this message. When projects were only skipped, the report still
  // goes on to say why.
  if (res->pairs.empty() && res->skipped.empty()) {
    return std::string("context refresh: nothing to do — no project lists context files");
  }
  std::string text = fmt::format("context refresh: {} group(s) asked, {} cache(s) replaced", res->pairs.size(),
                                 res->cached);
  // A group that failed does not fail the command: its line says that the old cache stays, and the
  // other groups are reported as usual.
  for (const auto& p : res->pairs) {
    if (!p.error.empty()) {
      // An empty branch is spelled out in words, as "origin/" with nothing after it would tell the
      // reader little.
      text += fmt::format("\n  host {} base {} ({}): KEPT ITS OLD CACHE — {}", p.host, p.base,
                          p.branch.empty() ? std::string("origin's default branch") : "origin/" + p.branch, p.error);
    } else {
      text += fmt::format("\n  host {} base {} (origin/{}): {} file(s) into [{}]", p.host, p.base, p.default_branch,
                          p.files, fmt::join(p.owners, " "));
    }
  }
  for (const auto& s : res->skipped) text += fmt::format("\n  skipped {}: {}", s.project, s.reason);
  return text;
}

Result<std::string> ProjectContextRefreshArgs(const Context& ctx, Caller& c, const Args& args) {
  if (!args.empty()) return Fail(UsageError("usage: project context refresh"));
  return projectContextRefresh(ctx, c);
}

}  // namespace kiv::verbs
