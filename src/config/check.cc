/*
 * Compares the project nodes of a configuration document with the project rows of a store and
 * sorts the differences into classes. Check parses the text and fills one importRun, whose state
 * the later steps share: loadCompareRows has to finish before driftAgainst, which reads the rows,
 * the flattened nodes and the pins. A node without a row gives a single entry; other nodes are
 * compared field by field, first from the file's side and then from the row's. Rows under a
 * declared root that the file does not mention are added last.
 */
#include "config/check.h"

#include <algorithm>
#include <any>

#include <fmt/format.h>

#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/project_fields.h"

namespace kiv::config {

// Built once, on first use. The transparent comparator lets callers look up a string_view without
// making a string.
const std::set<std::string, std::less<>>& repoOwned() {
  static const std::set<std::string, std::less<>> fields = {
      "context_files", "instructions", "test_command", "lint_command", "build_command", "languages",
      "default_branch", "setup_command", "skills_dir",  "purpose",      "spawns",        "env"};
  return fields;
}

// Pinned and install-only entries do not count against the result, and neither do warnings, so a
// result can be clean while a row could not be read.
bool CheckResult::Clean() const {
  return std::none_of(Diffs.begin(), Diffs.end(),
                      [](const DiffEntry& d) { return d.Class == kDrift || d.Class == kFileOnly; });
}

// An unknown field fits nothing. A whole number fits a float field, but a map with one entry still
// left as a reference does not fit, so such an env is reported without being marked for update.
bool fitsField(std::string_view field, const Value& v) {
  auto typ = fieldTypeOf("projects", field);
  if (!typ) return false;
  switch (*typ) {
    case stringField: return v.kind == ValueString;
    case listField: return v.kind == ValueList;
    case intField: return v.kind == ValueInt;
    case floatField: return v.kind == ValueFloat || v.kind == ValueInt;
    case boolField: return v.kind == ValueBool;
    case stringOrListField: return v.kind == ValueString || v.kind == ValueList;
    case mapField:
      return v.kind == ValueMap &&
             std::all_of(v.m.begin(), v.m.end(), [](const MapEntry& e) { return e.Value.kind == ValueString; });
  }
  return false;
}

// The answers are stored twice in the run, as options and as answers. The store is read before the
// answer names are checked, so a store error is reported ahead of an undeclared name.
Result<CheckResult> Check(const Context& ctx, source& st, std::string_view text, const CheckOptions& opts) {
  auto doc = Parse(text);
  if (!doc) return Fail(doc.error());
  importRun r;
  r.ctx = ctx;
  r.st = &st;
  r.doc = std::move(*doc);
  r.opts.Set = opts.Set;
  r.answers = opts.Set;
  if (auto s = r.loadCompareRows(); !s) return Fail(s.error());
  if (auto s = validateAnswers(r.doc, opts.Set); !s) return Fail(s.error());
  return r.driftAgainst();
}

// The map is walked in name order, so with several undeclared names the alphabetically first is
// the one reported.
Status validateAnswers(const Document& doc, const std::map<std::string, std::vector<std::string>>& set) {
  for (const auto& [name, values] : set) {
    bool declared = std::any_of(doc.Placeholders.begin(), doc.Placeholders.end(),
                                [&](const Placeholder& p) { return p.Name == name; });
    if (!declared) {
      return Fail(Errorf("--set {}=… names a placeholder the document does not declare", name));
    }
  }
  return Ok();
}

namespace {

// The pointer refers into the document and holds just as long as its tree is not changed; null
// means that the document has no projects kind.
const KindNodes* projectsOf(const Document& doc) {
  for (const KindNodes& k : doc.Tree.Kinds) {
    if (k.Kind == "projects") return &k;
  }
  return nullptr;
}

}  // namespace

// Returns before touching the store when there are no project nodes. driftAgainst repeats that
// test and answers with a warning.
Status importRun::loadCompareRows() {
  const KindNodes* projects = projectsOf(doc);
  if (projects == nullptr) return Ok();
  if (auto s = loadProjectRows(); !s) return s;
  auto ps = st->ListPurposes(ctx);
  if (!ps) return Fail(ps.error());
  for (const auto& p : *ps) purposes.insert(p.Name);
  auto as = st->ListModelAliases(ctx);
  if (!as) return Fail(as.error());
  for (const auto& a : *as) aliases.insert(a.Alias);
  if (auto s = buildFrag(); !s) return s;
  // driftRow looks each path up among the project rows, so a node of another kind left in here
  // would be reported as a new project.
  std::erase_if(frag, [](const fragNode& n) { return n.kind != "projects"; });
  // A source that is not a pinSource has no sync records; the check then runs with no pins at all.
  auto* pins = dynamic_cast<pinSource*>(st);
  if (pins == nullptr) return Ok();
  for (const auto& top : projects->Nodes) {
    auto rec = pins->ConfigSyncState(ctx, top->Identity);
    // A root this install lacks has no record yet: it is compared as a new project.
    if (!rec && Is(rec.error(), db::ErrNotFound)) continue;
    if (!rec) return Fail(rec.error());
    if (!*rec) continue;
    // Pins of all roots go into one set. They are compared with DiffEntry::Key, so the pin for
    // field env of node a/b has to read a/b.env.
    for (const std::string& key : (*rec)->KeepLocal) pinned.insert(key);
  }
  return Ok();
}

void driftOtherKinds(const Document& doc, CheckResult& out) {
  for (const KindNodes& k : doc.Tree.Kinds) {
    if (k.Kind == "projects") continue;
    // Advice that works: a kind import refuses is set on each install with its own verbs.
    std::string_view advice = importRefused().contains(k.Kind)
                                  ? "is never imported, and check and sync pass it over: each install sets it "
                                    "with its own verbs"
                                  : "is not carried by check or sync — carry it with `config import`";
    out.Warnings.push_back(fmt::format("warning: the kind {} ({}) {}", Quote(k.Kind), k.NodeCount(), advice));
  }
}

CheckResult importRun::driftAgainst() {
  CheckResult out;
  const KindNodes* projects = projectsOf(doc);
  if (projects == nullptr) {
    out.Warnings.push_back("warning: the file declares no project nodes, so there is nothing to compare");
    return out;
  }
  driftOtherKinds(doc, out);
  // The roots have to be filled before driftOnlyNodes runs, since it takes them from the result to
  // decide which rows belong to the file.
  for (const auto& top : projects->Nodes) out.Roots.push_back(top->Identity);
  for (const fragNode& n : frag) driftRow(n, out);
  driftOnlyNodes(out);
  return out;
}

// A missing row gives one entry with an empty field name, not one per field. `row` is a local
// copy: driftFileFields may remove env entries from it without touching the loaded rows.
void importRun::driftRow(const fragNode& n, CheckResult& out) {
  if (!rows.contains(n.path)) {
    out.Diffs.push_back({n.path, "", std::string(kFileOnly), "", "new project", false});
    return;
  }
  auto row = readRowValues(n, out);
  if (!row) return;
  auto file_fields = driftFileFields(n, *row, out);
  driftOnlyFields(n.path, *row, file_fields, out);
}

std::optional<rowValues> importRun::readRowValues(const fragNode& n, CheckResult& out) {
  // `at` throws for an unknown path, so the caller must have checked that the row exists.
  const db::Project& p = rows.at(n.path);
  auto fields = p.RowFields();
  if (!fields) {
    out.Warnings.push_back(fmt::format("warning: {}: the row's fields could not be read: {}", n.addr,
                                       fields.error().message()));
    return std::nullopt;
  }
  rowValues r;
  for (const db::RowField& f : *fields) {
    // The name is recorded before the value is converted. A name without a value therefore marks a
    // field that is set but unreadable, and both comparisons below skip it.
    r.names.push_back(f.Name);
    auto v = anyValue(std::any(f.Value));
    if (!v) {
      out.Warnings.push_back(fmt::format("warning: {}: the row's field {} could not be read: {}", n.addr, f.Name,
                                         v.error().message()));
      continue;
    }
    r.values[f.Name] = std::move(*v);
  }
  return r;
}

std::set<std::string> importRun::driftFileFields(const fragNode& n, rowValues& row, CheckResult& out) {
  std::set<std::string> file_fields;
  // An empty syncFields means no restriction, so every field passes.
  auto restricted = [&](const std::string& field) {
    return syncFields.empty() || std::find(syncFields.begin(), syncFields.end(), field) != syncFields.end();
  };
  for (const Field& f : n.node->Fields) {
    std::string name = db::CanonicalProjectField(f.Name);
    if (name.empty()) continue;
    // Inserted before any of the skips below, so a field the file mentions is not reported as
    // install-only later, even if its value could not be compared.
    file_fields.insert(name);
    auto eff = effectiveValue("projects", f.Name, f.Value);
    if (!eff) {
      out.Warnings.push_back(fmt::format("warning: {}: {}: {}", n.addr, name, eff.error().message()));
      continue;
    }
    if (placeholderFields().contains(name) && eff->kind == ValueRef) continue;
    const bool sets = std::find(row.names.begin(), row.names.end(), name) != row.names.end();
    auto have = row.values.find(name);
    if (sets && have == row.values.end()) continue;  // unreadable: warned about already
    if (name == "env" && eff->kind == ValueMap) {
      // Entries left to an unanswered placeholder are the install's to decide: compared on
      // neither side.
      std::set<std::string> deferred;
      // With A set to "1" and B an open reference in the file, and A "1" and B "x" in the row, B
      // is removed from both sides and the rest is equal, so no entry results.
      for (const MapEntry& e : eff->m) {
        if (e.Value.kind == ValueRef) deferred.insert(e.Name);
      }
      if (!deferred.empty()) {
        std::erase_if(eff->m, [&](const MapEntry& e) { return deferred.contains(e.Name); });
        if (have != row.values.end() && have->second.kind == ValueMap) {
          std::erase_if(have->second.m, [&](const MapEntry& e) { return deferred.contains(e.Name); });
        }
        if (eff->m.empty()) continue;
      }
    }
    DiffEntry d{n.path, name, "", "", planValue(*eff), false};
    const bool may_update = repoOwned().contains(name) && restricted(name) && fitsField(name, *eff);
    // Tested before equality, so a pinned field is listed even when both sides agree, and its
    // Update stays false.
    if (pinned.contains(d.Key())) {
      d.Class = kPinnedLocal;
      d.Here = sets ? conflictValue(have->second) : "unset";
    } else if (sets && !have->second.Equal(*eff)) {
      d.Class = kDrift;
      d.Here = conflictValue(have->second);
      d.Update = may_update;
    } else if (sets) {
      continue;
    } else {
      d.Class = kFileOnly;
      d.Here = "unset";
      d.Update = may_update;
    }
    out.Diffs.push_back(std::move(d));
  }
  return file_fields;
}

// Expects the names driftFileFields returned, which are table names like those of the row; raw
// names from the file would let an aliased field show up as install-only.
void driftOnlyFields(const std::string& path, const rowValues& row, const std::set<std::string>& file_fields,
                     CheckResult& out) {
  for (const std::string& name : row.names) {
    if (file_fields.contains(name) || placeholderFields().contains(name)) continue;
    auto have = row.values.find(name);
    if (have == row.values.end()) continue;  // unreadable: warned about already
    out.Diffs.push_back(
        {path, name, std::string(kInstallOnlyField), conflictValue(have->second), "", false});
  }
}

void importRun::driftOnlyNodes(CheckResult& out) const {
  std::set<std::string> declared;
  for (const fragNode& n : frag) declared.insert(n.path);
  std::vector<std::string> names;
  for (const auto& [name, row] : rows) {
    if (declared.contains(name)) continue;
    // The slash test keeps names that merely share a prefix apart: for root app, both app and
    // app/web belong to it, while application has an l after the prefix and does not.
    bool under = std::any_of(out.Roots.begin(), out.Roots.end(), [&](const std::string& root) {
      return name == root || (name.size() > root.size() && name.starts_with(root) && name[root.size()] == '/');
    });
    if (under) names.push_back(name);
  }
  // Sorted so that the report does not depend on the order in which the row container is walked.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    out.Diffs.push_back({name, "", std::string(kInstallOnlyNode), "present in the install, not in the file", "", false});
  }
}

}  // namespace kiv::config
