/*
 * Describes the settable project fields in one table, each entry with a name, a kind and functions
 * to copy, default, show and export its member. Lookups, listings and row exports walk that table,
 * so its order is their output order. Several views depend on Sources: present, the project is
 * resolved and can tell where a value came from; absent, it is a plain row and its set names what
 * it sets. ToJSON and FromJSON spell out their keys by hand, so a new field has to be added there
 * as well as in the table.
 */
#include "db/projects/project_fields.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "db/core/wire.h"

namespace kiv::db {

namespace {

std::string JoinList(const std::optional<StringList>& list) {
  if (!list || list->empty()) return "[]";
  std::string out;
  for (const auto& s : *list) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

std::vector<projectField> BuildTable() {
  // Binds a default to limitNumber, giving the one-argument text function that intField expects.
  // The default is captured by value because the function outlives this call inside the table.
  auto limit = [](int64_t deflt) { return [deflt](int64_t v) { return limitNumber(v, deflt); }; };
  std::vector<projectField> t;
  t.reserve(21);
  t.push_back(stringField("base", &Project::Base, ""));
  t.push_back(stringField("host", &Project::Host, "caller"));
  t.push_back(stringField("strategy", &Project::Strategy, "shared"));
  t.push_back(stringField("model", &Project::Model, "main"));
  t.push_back(stringField("purpose", &Project::Purpose, ""));
  t.push_back(stringField("test_command", &Project::TestCmd, ""));
  t.push_back(stringField("lint_command", &Project::LintCmd, ""));
  t.push_back(stringField("build_command", &Project::BuildCmd, ""));
  t.push_back(stringField("skills_dir", &Project::SkillsDir, ""));
  t.push_back(listField("context_files", &Project::ContextFiles));
  t.push_back(listField("git_remotes", &Project::GitRemotes));
  t.push_back(listField("languages", &Project::Languages));
  t.push_back(listField("attributes", &Project::Attributes));
  t.push_back(mapField("env", &Project::Env));
  t.push_back(stringField("instructions", &Project::Instructions, ""));
  // Unset along the whole chain, spawns allows every project, which "[]" (none) would misstate.
  projectField spawns = listField("spawns", &Project::Spawns);
  // The capture copies the plain list text before show is replaced. Calling spawns.show from
  // inside the lambda instead would refer to a local that is gone once the table is built.
  spawns.show = [list = spawns.show](const Project& p) {
    // On a resolved project an empty source means nobody on the chain sets spawns; a plain row has
    // no sources, so its own set decides.
    const bool unset = p.Sources ? p.FieldSource("spawns").empty() : !p.set.contains("spawns");
    return unset ? std::string(kAnyProject) : list(p);
  };
  t.push_back(std::move(spawns));
  t.push_back(stringField("default_branch", &Project::DefaultBranch, ""));
  t.push_back(stringField("setup_command", &Project::SetupCmd, ""));
  t.push_back(intField("context_budget", &Project::ContextBudget, limit(kDefaultContextBudget)));
  t.push_back(intField("max_turn_iterations", &Project::MaxTurnIterations, limit(kDefaultMaxTurnIterations)));
  t.push_back(floatField("cost_ceiling", &Project::CostCeiling, ceilingAmount));
  return t;
}

std::function<bool(const Project&)> SetTest(const std::string& name) {
  // Asks whether the row sets the field, not whether the value is non-empty, so a field set to
  // empty text still counts as set.
  return [name](const Project& p) { return p.set.contains(name); };
}

// A table entry's name, kind and set test; each builder adds the operations over its member.
projectField newField(const std::string& name, FieldKind kind) {
  projectField f;
  f.name = name;
  f.kind = kind;
  f.set = SetTest(name);
  return f;
}

// The integer and real kinds differ only in the member's type: zero by default, shown through
// the given text, exported as the number.
template <class T>
projectField numberField(std::string name, FieldKind kind, T Project::*member, std::function<std::string(T)> text) {
  projectField f = newField(name, kind);
  f.copy = [member](Project& dst, const Project& src) { dst.*member = src.*member; };
  // Zero stays in the member as the mark for "use the default"; for the two limits limitNumber
  // swaps in the real number only when text is made.
  f.deflt = [member](Project& p) { p.*member = 0; };
  f.show = [member, text](const Project& p) { return text(p.*member); };
  f.row = [member](const Project& p) { return RowValue(p.*member); };
  return f;
}

}  // namespace

// ---- builders ----

projectField stringField(std::string name, std::string Project::*member, std::string deflt) {
  projectField f = newField(name, FieldKind::kText);
  f.copy = [member](Project& dst, const Project& src) { dst.*member = src.*member; };
  f.deflt = [member, deflt](Project& p) { p.*member = deflt; };
  f.show = [member](const Project& p) { return (p.*member).empty() ? std::string(kEmptyMark) : p.*member; };
  f.row = [member](const Project& p) { return RowValue(p.*member); };
  return f;
}

projectField listField(std::string name, std::optional<StringList> Project::*member) {
  projectField f = newField(name, FieldKind::kList);
  f.copy = [member](Project& dst, const Project& src) {
    const auto& from = src.*member;
    // An empty list is copied as an absent one, so after a copy the value alone no longer
    // separates "set to nothing" from "not set". Code that needs the difference has to look at set
    // or Sources, as AllowsSpawn does.
    if (from && !from->empty()) {
      dst.*member = *from;
    } else {
      (dst.*member).reset();
    }
  };
  f.deflt = [member](Project& p) { (p.*member).reset(); };
  f.show = [member](const Project& p) { return JoinList(p.*member); };
  // A field set to nothing is exported as an empty list, not as a missing value.
  f.row = [member](const Project& p) { return RowValue((p.*member).value_or(StringList{})); };
  return f;
}

projectField mapField(std::string name, std::optional<StringMap> Project::*member) {
  projectField f = newField(name, FieldKind::kMap);
  // Copied as it is, so unlike in listField an empty map stays present.
  f.copy = [member](Project& dst, const Project& src) { dst.*member = src.*member; };
  f.deflt = [member](Project& p) { (p.*member).reset(); };
  f.show = [member](const Project& p) { return envPairsText(p.*member); };
  f.row = [member](const Project& p) { return RowValue((p.*member).value_or(StringMap{})); };
  return f;
}

projectField intField(std::string name, int64_t Project::*member, std::function<std::string(int64_t)> text) {
  return numberField(std::move(name), FieldKind::kInteger, member, std::move(text));
}

projectField floatField(std::string name, double Project::*member, std::function<std::string(double)> text) {
  return numberField(std::move(name), FieldKind::kReal, member, std::move(text));
}

// ---- the table ----

const std::vector<projectField>& projectFields() {
  // Built on the first call, and C++ makes that initialisation thread-safe. The vector is const
  // afterwards, so the pointers fieldByName hands out stay valid for the rest of the program.
  static const std::vector<projectField> table = BuildTable();
  return table;
}

const std::map<std::string, std::string, std::less<>>& fieldAliases() {
  // The transparent std::less<> lets find take a string_view without building a string for each
  // lookup.
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"test", "test_command"},
      {"lint", "lint_command"},
      {"build", "build_command"},
      {"setup", "setup_command"},
  };
  return aliases;
}

const projectField* fieldByName(std::string_view name) {
  const auto& aliases = fieldAliases();
  // name now views a string inside the static alias map, which outlives the loop below.
  if (auto it = aliases.find(name); it != aliases.end()) name = it->second;
  for (const auto& f : projectFields()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string CanonicalProjectField(std::string_view name) {
  const projectField* f = fieldByName(name);
  return f ? f->name : std::string();
}

std::vector<std::string> ProjectFieldNames() {
  std::vector<std::string> names;
  for (const auto& f : projectFields()) names.push_back(f.name);
  return names;
}

// ---- texts ----

std::string limitNumber(int64_t v, int64_t deflt) { return std::to_string(v != 0 ? v : deflt); }

std::string ceilingAmount(double v) {
  if (v == 0) return "unlimited";  // either sign
  return FloatPlain(v);
}

std::string ProjectLimitValue(int64_t v, int64_t deflt) {
  // With a default of 50, a stored 0 reads "50 (default)" and a stored 50 reads "50", so a reader
  // can tell a chosen limit from the fallback. limitNumber gives "50" for both.
  if (v != 0) return std::to_string(v);
  return std::to_string(deflt) + " (default)";
}

std::string ProjectCeilingValue(double v) { return ceilingAmount(v); }

std::string ProjectDefaultBranchValue(std::string_view branch) {
  if (branch.empty()) return "(unset: what origin/HEAD names)";
  return std::string(branch);
}

std::string envPairsText(const std::optional<StringMap>& env) {
  std::string out;
  if (!env) return out;
  for (const auto& [k, v] : *env) {
    if (!out.empty()) out += ", ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// ---- views of a project ----

std::string Project::FieldSource(std::string_view field) const {
  // A plain row and a field nobody sets both answer with the empty string; code that must tell
  // them apart tests Sources first. The lookup is literal: aliases are not mapped here, while
  // FieldValue does map them.
  if (!Sources) return "";
  auto it = Sources->find(std::string(field));
  return it == Sources->end() ? std::string() : it->second;
}

std::optional<std::string> Project::FieldValue(std::string_view field) const {
  const projectField* f = fieldByName(field);
  if (!f) return std::nullopt;
  return f->show(*this);
}

bool Project::AllowsSpawn(std::string_view name) const {
  // No project on the chain sets spawns: every target is allowed.
  if (FieldSource("spawns").empty()) return true;
  // A source is known but there is no list: a project on the chain set spawns to nothing, which
  // forbids every target instead of allowing all.
  if (!Spawns) return false;
  for (const auto& s : *Spawns) {
    if (s == name) return true;
  }
  return false;
}

std::string Project::SpawnTargetsText() const {
  if (!Spawns || Spawns->empty()) return "none";
  return JoinList(Spawns);
}

std::vector<ProjectField> instructionFields(const Project& p) {
  // One line per project that sets instructions, so each contribution of the chain stays visible.
  if (p.InstructionsByProject.empty()) return {{"instructions", std::string(kEmptyMark), ""}};
  std::vector<ProjectField> out;
  for (const auto& it : p.InstructionsByProject) {
    out.push_back({"instructions", it.Text.empty() ? std::string(kEmptyMark) : it.Text, it.Project});
  }
  return out;
}

std::vector<ProjectField> envFields(const Project& p) {
  if (!p.Env || p.Env->empty()) return {{"env", std::string(kEmptyMark), ""}};
  std::vector<ProjectField> out;
  for (const auto& [k, v] : *p.Env) {
    std::string source;
    if (p.EnvSources) {
      // A key without a recorded source is still shown, with an empty source.
      if (auto it = p.EnvSources->find(k); it != p.EnvSources->end()) source = it->second;
    }
    out.push_back({"env", k + "=" + v, source});
  }
  return out;
}

std::vector<ProjectField> Project::ShowFields() const {
  std::vector<ProjectField> out;
  for (const auto& f : projectFields()) {
    // These two fields spread over several lines, one per contributing project or per key, so a
    // name can repeat in the result and its size is not the number of table entries.
    if (f.name == "instructions") {
      for (auto& l : instructionFields(*this)) out.push_back(std::move(l));
    } else if (f.name == "env") {
      for (auto& l : envFields(*this)) out.push_back(std::move(l));
    } else {
      out.push_back({f.name, f.show(*this), FieldSource(f.name)});
    }
  }
  return out;
}

Result<std::vector<RowField>> Project::RowFields() const {
  // A resolved project is refused because exporting it would risk writing inherited values out as
  // if the row had set them.
  if (Sources) {
    return Fail(Errorf(
        "project {}: RowFields needs an unresolved row (db.ProjectRows) — this one has been resolved, so its unset "
        "fields hold inherited values",
        Quote(Name)));
  }
  std::vector<RowField> out;
  for (const auto& f : projectFields()) {
    if (!f.set(*this)) continue;
    // Calling an empty std::function throws bad_function_call; this turns a table entry without a
    // reader into an ordinary failure that names the field.
    if (!f.row) {
      return Fail(Errorf("project field {} has no row reader: a field added to the table needs one", Quote(f.name)));
    }
    out.push_back({f.name, f.row(*this)});
  }
  return out;
}

// ---- JSON ----

nlohmann::ordered_json InstructionText::ToJSON() const {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  nlohmann::ordered_json j;
  j["project"] = Project;
  j["text"] = Text;
  return j;
}

nlohmann::ordered_json ProjectField::ToJSON() const {
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["value"] = Value;
  if (!Source.empty()) j["source"] = Source;
  return j;
}

namespace {

nlohmann::ordered_json ListJSONOrNull(const std::optional<StringList>& l) {
  // Used for the lists whose key is always written: absent becomes null, while a present but empty
  // list becomes []. The list helper in ToJSON drops the key in both cases.
  if (!l) return nullptr;
  return nlohmann::ordered_json(*l);
}

nlohmann::ordered_json MapJSON(const StringMap& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) j[k] = v;  // std::map iterates in byte order
  return j;
}

}  // namespace

nlohmann::ordered_json Project::ToJSON() const {
  nlohmann::ordered_json j;
  // Optional keys are left out when empty. Fields such as base or test_command are assigned
  // directly instead, so their keys appear even with an empty value.
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto list = [&](const char* key, const std::optional<StringList>& v) {
    if (v && !v->empty()) j[key] = *v;
  };
  j["id"] = ID;
  j["name"] = Name;
  j["base"] = Base;
  j["host"] = Host;
  j["strategy"] = Strategy;
  j["git_remotes"] = ListJSONOrNull(GitRemotes);
  j["test_command"] = TestCmd;
  j["lint_command"] = LintCmd;
  j["build_command"] = BuildCmd;
  j["skills_dir"] = SkillsDir;
  j["context_files"] = ListJSONOrNull(ContextFiles);
  j["languages"] = ListJSONOrNull(Languages);
  j["builtin"] = Builtin;
  text("purpose", Purpose);
  list("attributes", Attributes);
  text("instructions", Instructions);
  if (!InstructionsByProject.empty()) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& it : InstructionsByProject) arr.push_back(it.ToJSON());
    j["instructions_by_project"] = std::move(arr);
  }
  list("spawns", Spawns);
  text("default_branch", DefaultBranch);
  text("setup_command", SetupCmd);
  if (Env && !Env->empty()) j["env"] = MapJSON(*Env);
  if (EnvSources && !EnvSources->empty()) j["env_sources"] = MapJSON(*EnvSources);
  if (!Ancestry.empty()) j["ancestry"] = Ancestry;
  j["model"] = Model;
  j["context_budget"] = ContextBudget;
  j["max_turn_iterations"] = MaxTurnIterations;
  j["cost_ceiling"] = CostCeiling;
  j["created_at"] = CreatedAt;
  j["updated_at"] = UpdatedAt;
  if (ParentID) j["parent_id"] = *ParentID;
  // Left out for a plain row, so FromJSON leaves Sources absent and the project read back still
  // counts as unresolved.
  if (Sources && !Sources->empty()) j["sources"] = MapJSON(*Sources);
  if (ConfigSync) j["config_sync"] = ConfigSync->ToJSON();
  return j;
}

// Reads what ToJSON writes. The set of fields the row sets is not part of the JSON, so a project
// read back cannot answer the table's set tests.
Result<Project> Project::FromJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Fail(Error("project: want a JSON object"));
  // A value of the wrong type makes get throw; the handlers below turn that into a failed Result,
  // so a caller sees no exception from a badly typed field and no half-filled project.
  try {
    Project p;
    auto text = [&](const char* key, std::string& dst) {
      // A missing key and a null are treated alike: dst keeps the value the new Project started
      // with.
      if (auto it = j.find(key); it != j.end() && !it->is_null()) dst = it->get<std::string>();
    };
    auto list = [&](const char* key, std::optional<StringList>& dst) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) dst = it->get<StringList>();
    };
    auto map = [&](const char* key, std::optional<StringMap>& dst) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) dst = it->get<StringMap>();
    };
    auto i64 = [&](const char* key, int64_t& dst) {
      if (auto it = j.find(key); it != j.end() && !it->is_null()) dst = wireInt(*it, key);
    };
    i64("id", p.ID);
    text("name", p.Name);
    text("base", p.Base);
    text("host", p.Host);
    text("strategy", p.Strategy);
    list("git_remotes", p.GitRemotes);
    text("test_command", p.TestCmd);
    text("lint_command", p.LintCmd);
    text("build_command", p.BuildCmd);
    text("skills_dir", p.SkillsDir);
    list("context_files", p.ContextFiles);
    list("languages", p.Languages);
    if (auto it = j.find("builtin"); it != j.end() && !it->is_null()) p.Builtin = it->get<bool>();
    text("purpose", p.Purpose);
    list("attributes", p.Attributes);
    text("instructions", p.Instructions);
    if (auto it = j.find("instructions_by_project"); it != j.end() && !it->is_null()) {
      for (const auto& e : *it) {
        InstructionText t;
        // Null gets no such leniency inside an entry: get<std::string> throws on it and the whole
        // read fails, while a missing key leaves the text empty.
        if (auto f = e.find("project"); f != e.end()) t.Project = f->get<std::string>();
        if (auto f = e.find("text"); f != e.end()) t.Text = f->get<std::string>();
        p.InstructionsByProject.push_back(std::move(t));
      }
    }
    list("spawns", p.Spawns);
    text("default_branch", p.DefaultBranch);
    text("setup_command", p.SetupCmd);
    map("env", p.Env);
    map("env_sources", p.EnvSources);
    if (auto it = j.find("ancestry"); it != j.end() && !it->is_null()) p.Ancestry = it->get<StringList>();
    text("model", p.Model);
    i64("context_budget", p.ContextBudget);
    i64("max_turn_iterations", p.MaxTurnIterations);
    if (auto it = j.find("cost_ceiling"); it != j.end() && !it->is_null()) p.CostCeiling = it->get<double>();
    i64("created_at", p.CreatedAt);
    i64("updated_at", p.UpdatedAt);
    if (auto it = j.find("parent_id"); it != j.end() && !it->is_null()) p.ParentID = wireInt(*it, "parent_id");
    map("sources", p.Sources);
    if (auto it = j.find("config_sync"); it != j.end() && !it->is_null()) {
      auto rec = ConfigSyncRecord::FromJSON(*it);
      // The record reports trouble through its own Result, so its error is passed on as it is,
      // without the "project:" prefix the handlers add.
      if (!rec) return Fail(rec.error());
      p.ConfigSync = std::move(*rec);
    }
    return p;
  } catch (const WireFieldError& e) {
    return Fail(Errorf("project: {}", e.what()));
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("project: {}", e.what()));
  }
}

}  // namespace kiv::db
