/*
 * Checks a configuration document against the rows the store holds and builds a plan: nodes to
 * create, skip or report as conflicts, references and placeholders left open, and a summary
 * grouped by effect. Import parses the text and hands it to an importRun, whose run loads the
 * store's rows, flattens the tree into frag and lets each check append to the shared res. Order
 * matters, because answers feed the planned values, and the plan feeds the guards and the summary.
 * A refusal is data in res and lets later checks go on, while an error return ends the run. apply
 * is reached only with nothing refused.
 */
#include "config/import.h"

#include <algorithm>
#include <any>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/format.h"
#include "db/config/aliases.h"
#include "db/config/fragments.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/attributes.h"
#include "db/projects/project_fields.h"
#include "db/projects/projects.h"
#include "db/projects/workspace.h"

namespace kiv::config {

// The same four names are spelled out in buildFrag, rowFields and ImportableKindsAdvice, so a kind
// added here has to be added there too. The transparent comparator lets callers look up a
// string_view without building a string.
const std::set<std::string, std::less<>>& importable() {
  static const std::set<std::string, std::less<>> kinds = {"projects", "providers", "models", "prompt-fragments"};
  return kinds;
}

// Maps a kind to the reason printed after "is never imported". checkKinds looks here before
// importable, so a kind listed in both would be refused. This is also the set that SkipRefused
// passes over; a kind missing from every table is refused even with that option.
const std::map<std::string, std::string, std::less<>>& importRefused() {
  static const std::map<std::string, std::string, std::less<>> reasons = {
      {"purposes",
       "a purpose is defined by a human on this install, or not at all: its write level is the reason, and a "
       "fragment never states one"},
      {"system-prompts",
       "the base prompt is text every session in every project runs under; export carries its content so it can be "
       "diffed, and `prompt set` is how it changes here"},
      {"tool-hosts",
       "a host record pins this installation's machine and unix user: a project's host names it, and "
       "the record behind the name is not in a document"},
      {"forge-adapters",
       "a forged adapter's spec is executable code that later runs on a tool host: installing one "
       "would be code execution through a config file"},
      {"model-aliases",
       "the binding is which model — this install's: a project names the alias, and the "
       "fragment cannot say what it means"},
      {"credentials",
       "a secret value may not be rendered, logged or sent anywhere, so it cannot cross a "
       "fragment boundary in either direction"},
      {"settings",
       "a server setting is this install's choice about this install; export carries its effective value so "
       "it can be diffed, and `settings set` is how it changes here"},
  };
  return reasons;
}

namespace {

// Kinds whose import is planned but not built yet; none at present.
const std::map<std::string, std::string, std::less<>>& importLater() {
  static const std::map<std::string, std::string, std::less<>> later;
  return later;
}

constexpr std::string_view kUnclassified = "the kind is not classified for import";

}  // namespace

// planNodes consults this for project nodes alone; on other kinds a field whose whole value is a
// placeholder is refused whatever its name. The refusal text there lists these four names by hand
// and must change with the set.
const std::set<std::string, std::less<>>& placeholderFields() {
  static const std::set<std::string, std::less<>> fields = {"base", "host", "git_remotes", "env"};
  return fields;
}

// The order here is the order of the printed summary. The last group has no fields of its own and
// must stay last, because summarize sends a field it finds in no group to the final index.
const std::vector<summaryGroup>& summaryGroups() {
  static const std::vector<summaryGroup> groups = {
      {"nodes bound (references)", {"purpose", "model"}},
      {"reach for sessions", {"spawns"}},
      {"what is read", {"context_files"}},
      {"what is told", {"instructions", "reasoning_roundtrip", "content", "category", "sort_order", "enabled"}},
      {"what selects", {"languages", "attributes", "capabilities", "requires", "forbids"}},
      {"what is run",
       {"test_command", "lint_command", "build_command", "skills_dir", "env", "setup_command", "kind",
        "reasoning_effort"}},
      {"what is written", {"strategy", "base"}},
      {"what is reached", {"git_remotes", "host", "base_url"}},
      {"what is protected", {"default_branch"}},
      {"what is bounded",
       {"context_budget", "max_turn_iterations", "cost_ceiling", "usable_context", "max_output_tokens",
        "max_system_prompt_kib", "input", "cache_read", "cache_write", "cache_write_1h", "output", "currency"}},
      {"everything else", {}},
  };
  return groups;
}

namespace {

// Ranks fix the order in which references are listed: purposes, then model aliases, then
// providers. They must stay single digits, because refOrderKey puts them at the front of a string
// that is compared as text.
const std::map<std::string, int, std::less<>>& refRanks() {
  static const std::map<std::string, int, std::less<>> ranks = {{"purposes", 0}, {"model-aliases", 1}, {"providers", 2}};
  return ranks;
}

// The name a field of a node of the kind goes by in checks: a project field's table name.
std::string lineField(const fragNode& n, const std::string& name) {
  return n.kind == "projects" ? db::CanonicalProjectField(name) : name;
}

// Lets the numeric guards treat 3 and 3.0 alike. A value of another kind gives nullopt, which
// those guards read as nothing to check.
std::optional<double> asFloat(const Value& v) {
  if (v.kind == ValueFloat) return v.f;
  if (v.kind == ValueInt) return static_cast<double>(v.i);
  return std::nullopt;
}

}  // namespace

// ---- the store adapter ----

Result<std::vector<std::string>> DBImporter::ImportConfig(const Context& ctx, const db::ImportConfig& rec) {
  return db::ApplyImportConfig(db_, ctx, rec);
}

// ---- Import and the run ----

Result<ImportResult> Import(const Context& ctx, importer& st, std::string_view text, const ImportOptions& opts) {
  auto doc = Parse(text);
  if (!doc) return Fail(doc.error());
  // The run borrows the importer by pointer, so st must outlive it; the parsed document is moved
  // in and belongs to the run.
  importRun r;
  r.ctx = ctx;
  r.st = &st;
  r.doc = std::move(*doc);
  r.opts = opts;
  // The same importer serves as reader and writer. A caller that gets a result back still has to
  // look at its refusals, since a refused import also returns successfully.
  if (auto s = r.run(&st); !s) return Fail(s.error());
  return std::move(r.res);
}

// Kinds are judged first because that needs no store reads. The two loads and buildFrag then fill
// the state the checks share. checkAnswers must precede planNodes, which resolves placeholders
// through answers, and planNodes must precede checkGuards and summarize, which look up each node's
// action with planOf.
Status importRun::run(importer* writer) {
  checkKinds();
  bool any = false;
  for (const KindNodes& k : doc.Tree.Kinds) {
    if (importable().contains(k.Kind) && !k.Nodes.empty()) any = true;
  }
  // With no importable node there is nothing to plan, so the store is not read. Refusals and
  // warnings from checkKinds are already in res and still reach the caller, but the --set answers
  // are not checked on this path.
  if (!any) return Ok();
  if (auto s = loadProjectRows(); !s) return s;
  if (auto s = loadReferenceRows(); !s) return s;
  if (auto s = buildFrag(); !s) return s;
  checkAnswers();
  checkNodeKeys();
  planNodes();
  checkReferences();
  checkGuards();
  checkPlaceholders();
  summarize();
  // By now all checks have run, so the caller sees their refusals together instead of one per
  // attempt. Nothing is prepared or written past this point when there is a refusal.
  if (res.Refused()) return Ok();
  if (opts.Apply && writer != nullptr) return apply(*writer);
  // A dry run prepares the writes as --apply would, so it meets the refusals --apply would meet.
  if (auto rec = importWrites(); !rec) return Fail(rec.error());
  return Ok();
}

// Sorts each kind of the document into passed over, importable or refused. For example, a document
// with "settings" and "models" gets one refusal for settings plus the advice line, and nothing for
// models; with SkipRefused it gets one warning and no refusal.
void importRun::checkKinds() {
  bool refused_kind = false;
  for (const KindNodes& k : doc.Tree.Kinds) {
    std::string reason;
    if (auto it = importRefused().find(k.Kind); it != importRefused().end()) {
      // Skipping turns the refusal into a warning, and the continue leaves refused_kind unset, so
      // the advice to use --skip-refused is not given to someone who already did.
      if (opts.SkipRefused) {
        res.Warnings.push_back(
            fmt::format("warning: the kind {} ({}) is never imported; passed over", Quote(k.Kind), k.NodeCount()));
        continue;
      }
      refused_kind = true;
      reason = it->second;
    } else if (importable().contains(k.Kind)) {
      continue;
    } else if (auto later = importLater().find(k.Kind); later != importLater().end()) {
      reason = later->second;
    } else {
      reason = kUnclassified;
    }
    res.Refusals.push_back(fmt::format("refused: the kind {} ({}) is never imported: {}", Quote(k.Kind),
                                       k.NodeCount(), reason));
  }
  // What does work: an export holds every kind, and its importable part can still be carried.
  if (refused_kind) res.Refusals.push_back("refused: " + ImportableKindsAdvice());
}

// The kind names are written out rather than taken from importable, so the two have to be kept in
// step.
std::string ImportableKindsAdvice() {
  return "only the kinds \"projects\", \"providers\", \"models\" and \"prompt-fragments\" import; `config import "
         "<file> --skip-refused` imports the file's nodes of those kinds and passes over the others";
}

Status importRun::loadProjectRows() {
  auto list = st->ProjectRows(ctx);
  if (!list) return Fail(list.error());
  for (auto& p : *list) {
    // The key is copied out first because the row itself, name included, is moved into the map.
    // emplace keeps the row already present if a name came twice.
    std::string name = p.Name;
    rows.emplace(std::move(name), std::move(p));
  }
  return Ok();
}

// Fills the lookup tables the later checks use, so those need no further list reads. The first
// failed read ends the run, since a half-filled table would make stored rows look missing.
Status importRun::loadReferenceRows() {
  auto ps = st->ListPurposes(ctx);
  if (!ps) return Fail(ps.error());
  for (const auto& p : *ps) purposes.insert(p.Name);
  auto as = st->ListModelAliases(ctx);
  if (!as) return Fail(as.error());
  for (const auto& a : *as) aliases.insert(a.Alias);
  auto prov = st->ListProviders(ctx);
  if (!prov) return Fail(prov.error());
  for (auto& p : *prov) providers[p.Name] = std::move(p);
  auto ms = st->ListModels(ctx);
  if (!ms) return Fail(ms.error());
  // Models, their costs and the lookups in rowFields share the key "<provider>/<name>", which is
  // also the identity of a model node in the document. The key is built before the move assignment
  // empties the row.
  for (auto& m : *ms) models[m.ProviderName + "/" + m.Name] = std::move(m);
  auto cs = st->AllModelCapabilities(ctx);
  if (!cs) return Fail(cs.error());
  caps = std::move(*cs);
  auto bs = st->AllModelBudgets(ctx);
  if (!bs) return Fail(bs.error());
  for (const auto& [k, v] : *bs) {
    // Zero or negative budgets are dropped, so a model without a limit has no entry and compares
    // as unset.
    if (v > 0) budgets[k] = v;
  }
  auto co = st->ListModelCosts(ctx);
  if (!co) return Fail(co.error());
  for (auto& c : *co) costs[c.ProviderName + "/" + c.ModelName] = std::move(c);
  auto fr = st->ListPromptFragments(ctx);
  if (!fr) return Fail(fr.error());
  for (auto& f : *fr) prompts[f.Name] = std::move(f);
  return Ok();
}

Status importRun::buildFrag() {
  // Clearing first keeps a repeated build from listing nodes twice.
  frag.clear();
  auto nodesOf = [&](std::string_view kind) -> const std::vector<std::shared_ptr<Node>>* {
    for (const KindNodes& k : doc.Tree.Kinds) {
      if (k.Kind == kind) return &k.Nodes;
    }
    return nullptr;
  };
  if (const auto* projects = nodesOf("projects")) {
    for (const auto& top : *projects) {
      // Pre-order without recursion: the stack holds (node, its path), children pushed reversed.
      std::vector<std::pair<std::shared_ptr<Node>, std::string>> stack{{top, top->Identity}};
      while (!stack.empty()) {
        // The pair is moved into locals before pop_back destroys the element. The pushes below may
        // also reallocate the stack, so a reference into it would not survive.
        auto [node, path] = std::move(stack.back());
        stack.pop_back();
        fragNode f;
        f.kind = "projects";
        f.path = path;
        f.node = node;
        // A project is a root when its path has a single segment: "a" is one, "a/b" is not. Nodes
        // of the other kinds are flat and count as roots even though a model's path contains a
        // slash.
        f.root = path.find('/') == std::string::npos;
        f.addr = "projects/" + path;
        frag.push_back(std::move(f));
        // Pushing the children in reverse makes the first child come off the stack first. For a
        // with children b and c, frag gets a, a/b, then whatever lies under b, then a/c, so a
        // parent stands before its descendants.
        for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it) {
          stack.emplace_back(*it, path + "/" + (*it)->Identity);
        }
      }
    }
  }
  for (std::string_view kind : {"providers", "models", "prompt-fragments"}) {
    const auto* nodes = nodesOf(kind);
    if (nodes == nullptr) continue;
    for (const auto& node : *nodes) {
      // This runs before Identity is copied below, so path and addr carry the spelling it leaves
      // on the node. The lookups in prompts and the duplicate check both depend on that path.
      if (kind == "prompt-fragments") promptNodeSpelling(*node);
      fragNode f;
      f.kind = std::string(kind);
      f.path = node->Identity;
      f.node = node;
      f.root = true;
      f.addr = f.kind + "/" + f.path;
      frag.push_back(std::move(f));
    }
  }
  return Ok();
}

// Moves the answers from the options into answers, keeping those whose placeholder the document
// declares. An undeclared name, such as a typing slip in --set, is refused instead of being
// ignored.
void importRun::checkAnswers() {
  std::set<std::string> declared;
  for (const Placeholder& p : doc.Placeholders) declared.insert(p.Name);
  // The options map iterates in name order, so undeclared names are refused in name order.
  for (const auto& [name, values] : opts.Set) {
    if (declared.contains(name)) {
      answers[name] = values;
    } else {
      res.Refusals.push_back(
          fmt::format("refused: --set {}=… names a placeholder the document does not declare", name));
    }
  }
}

// Two prompt fragments with one name would address the same row, so the second and each later one
// is refused. Nodes without a name are passed by here; guardCreated refuses those it would have to
// create.
void importRun::checkNodeKeys() {
  std::set<std::string> seen;
  for (const fragNode& n : frag) {
    if (n.kind != "prompt-fragments" || n.path.empty()) continue;
    if (seen.insert(n.path).second) continue;
    res.Refusals.push_back(fmt::format(
        "refused: {}: the document names the prompt fragment {} twice — a node's key is its name, and the two "
        "spellings trim to the row's; keep one node",
        n.addr, Quote(n.path)));
  }
}

// Returns the first planned node at the address, or null before planNodes has reached it. The
// pointer goes into res.Nodes and stays valid only while that vector does not grow.
const PlanNode* importRun::planOf(std::string_view addr) const {
  for (const PlanNode& p : res.Nodes) {
    if (p.Path == addr) return &p;
  }
  return nullptr;
}

// Gives each node one action. "create" means the store has no such row, "conflict" that at least
// one field differs from the stored row, and "skip" that the row exists and no difference was
// found. A stored row is thus compared with the document, not overwritten by the plan.
void importRun::planNodes() {
  for (const fragNode& n : frag) {
    PlanNode plan;
    plan.Path = n.addr;
    plan.Root = n.root;
    auto stored = rowFields(n);
    if (!stored) plan.Action = "create";
    for (const Field& f : n.node->Fields) {
      // This tests a field whose whole value is a placeholder. Placeholders inside a map, such as
      // single env pairs, are a ValueMap here and are resolved by effectiveValue.
      if (f.Value.kind == ValueRef && (n.kind != "projects" || !placeholderFields().contains(f.Name))) {
        res.Refusals.push_back(fmt::format(
            "refused: {}: {}: a placeholder is not allowed on this field: only base, host, git_remotes and env "
            "name something only this installation has",
            n.addr, f.Name));
        continue;
      }
      auto eff = effectiveValue(n.kind, f.Name, f.Value);
      if (!eff) {
        res.Refusals.push_back(fmt::format("refused: {}: {}: {}", n.addr, f.Name, eff.error().message()));
        continue;
      }
      // Fields refused above never get this far, so plan.Fields holds the fields that passed. The
      // guards rely on this to avoid refusing the same field again for another reason.
      plan.Fields.push_back({f.Name, planValue(*eff)});
      if (stored) compare(n.addr, f.Name, *stored, *eff);
    }
    // compare has appended this node's differences to res.Conflicts, so they are found again by
    // address. The loop also marks them with the project row's Builtin flag, which compare does
    // not have.
    bool conflicted = false;
    for (PlanConflictField& c : res.Conflicts) {
      if (c.Node != n.addr) continue;
      conflicted = true;
      if (auto row = rows.find(n.path); n.kind == "projects" && row != rows.end()) c.Builtin = row->second.Builtin;
    }
    if (conflicted) {
      plan.Action = "conflict";
    } else if (plan.Action.empty()) {
      plan.Action = "skip";
    }
    res.Nodes.push_back(std::move(plan));
  }
}

// Turns the stored row into fields that can be compared with the document's. nullopt means there
// is no row and the node is to be created; an empty list means the row exists with nothing set. A
// model with all its values at their defaults and no cost row gives the empty list, so it must not
// be read as missing.
std::optional<std::vector<Field>> importRun::rowFields(const fragNode& n) const {
  std::vector<Field> out;
  if (n.kind == "projects") {
    auto it = rows.find(n.path);
    if (it == rows.end()) return std::nullopt;
    auto fields = it->second.RowFields();
    if (!fields) return out;
    for (const db::RowField& f : *fields) {
      auto v = anyValue(std::any(f.Value));
      if (!v) return std::vector<Field>{};
      out.push_back({f.Name, std::move(*v)});
    }
    return out;
  }
  if (n.kind == "providers") {
    auto it = providers.find(n.path);
    if (it == providers.end()) return std::nullopt;
    out.push_back({"base_url", Str(it->second.BaseURL)});
    out.push_back({"kind", Str(it->second.Kind)});
    return out;
  }
  if (n.kind == "models") {
    auto it = models.find(n.path);
    if (it == models.end()) return std::nullopt;
    const db::Model& m = it->second;
    // A model's fields are listed only when they differ from the default, and absenceEqual settles
    // the rest. With a stored usable context of 0 the field is left out: a document saying 0 then
    // agrees with the row, and one saying 8000 conflicts with "unset".
    if (!m.ReasoningEffort.empty()) out.push_back({"reasoning_effort", Str(m.ReasoningEffort)});
    if (m.MaxOutputTokens != 0) out.push_back({"max_output_tokens", Num(m.MaxOutputTokens)});
    if (!m.ReasoningRoundtrip.empty() && m.ReasoningRoundtrip != "all") {
      out.push_back({"reasoning_roundtrip", Str(m.ReasoningRoundtrip)});
    }
    if (m.UsableContext != 0) out.push_back({"usable_context", Num(m.UsableContext)});
    if (auto b = budgets.find(n.path); b != budgets.end() && b->second > 0) {
      out.push_back({"max_system_prompt_kib", Num(b->second)});
    }
    if (auto c = caps.find(n.path); c != caps.end() && !c->second.empty()) out.push_back({"capabilities", Strs(c->second)});
    // Once a cost row exists its rates are listed even at zero, because a zero rate is a stated
    // price. cache_write_1h is optional in the row and is listed only when it has a value.
    if (auto c = costs.find(n.path); c != costs.end()) {
      out.push_back({"input", Float(c->second.Input)});
      out.push_back({"cache_read", Float(c->second.CacheRead)});
      out.push_back({"cache_write", Float(c->second.CacheWrite)});
      if (c->second.CacheWrite1h) out.push_back({"cache_write_1h", Float(*c->second.CacheWrite1h)});
      out.push_back({"output", Float(c->second.Output)});
      out.push_back({"currency", Str(c->second.Currency)});
    }
    return out;
  }
  if (n.kind == "prompt-fragments") {
    auto it = prompts.find(n.path);
    if (it == prompts.end()) return std::nullopt;
    const db::PromptFragment& p = it->second;
    out.push_back({"content", Str(p.Content)});
    out.push_back({"requires", Strs(p.Requires)});
    out.push_back({"forbids", Strs(p.Forbids)});
    out.push_back({"category", Str(p.Category)});
    out.push_back({"sort_order", Num(p.SortOrder)});
    out.push_back({"enabled", Bool(p.Enabled)});
    return out;
  }
  return std::nullopt;
}

void importRun::compare(const std::string& addr, const std::string& field, const std::vector<Field>& stored,
                        const Value& effective) {
  // Records at most one conflict per field, with the stored value first and the document's second.
  // A field the row does not list is not yet a difference: absenceEqual first decides whether the
  // document merely spells out the default.
  const Field* have = nullptr;
  for (const Field& f : stored) {
    if (f.Name == field) {
      have = &f;
      break;
    }
  }
  if (have != nullptr) {
    if (have->Value.Equal(effective)) return;
    res.Conflicts.push_back({addr, field, conflictValue(have->Value), conflictValue(effective)});
    return;
  }
  if (absenceEqual(field, effective)) return;
  res.Conflicts.push_back({addr, field, "unset", conflictValue(effective)});
}

bool absenceEqual(std::string_view field, const Value& v) {
  // Names the values that mean the same as leaving the field out. It mirrors the defaults
  // rowFields omits for models, so a default changed there must change here, or an unchanged
  // export would show conflicts. Other fields have no such value, and writing one against an unset
  // row is a conflict.
  if (field == "capabilities") return v.kind == ValueList && v.list.empty();
  if (field == "usable_context" || field == "max_output_tokens" || field == "max_system_prompt_kib") {
    return v.kind == ValueInt && v.i == 0;
  }
  if (field == "reasoning_effort") return v.kind == ValueString && v.str.empty();
  if (field == "reasoning_roundtrip") return v.kind == ValueString && v.str == "all";
  return false;
}

Result<fieldType> fieldTypeOf(std::string_view kind, std::string_view field) {
  const Kind* k = KindByName(kind);
  if (k == nullptr) return Fail(Errorf("kind {} is not a kind of the tree", Quote(kind)));
  const fieldSpec* f = k->field(field);
  if (f == nullptr) return Fail(Errorf("field {} is not a field of the {} kind", Quote(field), kind));
  return f->typ;
}

Result<Value> importRun::effectiveValue(std::string_view kind, std::string_view field, const Value& written) const {
  // Replaces answered placeholders by values of the field's type and returns everything else as
  // written. An unanswered placeholder is not an error here: it comes back as the reference
  // itself, and checkPlaceholders reports it once for the whole run. Callers therefore have to
  // expect a ValueRef in the result.
  if (written.kind == ValueMap) {
    std::vector<MapEntry> entries;
    for (const MapEntry& e : written.m) {
      if (e.Value.kind == ValueRef) {
        auto it = answers.find(e.Value.ref);
        if (it != answers.end() && !it->second.empty()) {
          if (it->second.size() != 1) {
            return Fail(Errorf("the placeholder {} is answered {} times and an env pair takes one value",
                               Quote(e.Value.ref), it->second.size()));
          }
          entries.push_back({e.Name, Str(it->second[0])});
          continue;
        }
      }
      entries.push_back(e);
    }
    return Map(std::move(entries));
  }
  if (written.kind != ValueRef) return written;
  auto it = answers.find(written.ref);
  if (it == answers.end() || it->second.empty()) return written;
  const std::vector<std::string>& given = it->second;
  auto typ = fieldTypeOf(kind, field);
  if (!typ) return Fail(typ.error());
  // A list field takes the repeated flag as its elements: --set x=a --set x=b gives [a, b], and a
  // single answer gives a list of one. The other types need exactly one answer.
  if (*typ == listField) return Strs(given);
  if (given.size() != 1) {
    return Fail(Errorf("the placeholder {} is answered {} times and {} takes one value", Quote(written.ref),
                       given.size(), Quote(field)));
  }
  const std::string& a = given[0];
  switch (*typ) {
    case stringField: return Str(a);
    case intField: {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), n);
      // from_chars stops at the first character it cannot use, so the end pointer must be compared
      // with the end of the text. Without that "12x" would be taken as 12.
      if (ec != std::errc() || p != a.data() + a.size() || a.empty()) {
        return Fail(Errorf("the answer to {} is not a number {} takes", Quote(written.ref), Quote(field)));
      }
      return Num(n);
    }
    case floatField: {
      double d = 0;
      auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), d);
      if (ec != std::errc() || p != a.data() + a.size() || a.empty()) {
        return Fail(Errorf("the answer to {} is not a number {} takes", Quote(written.ref), Quote(field)));
      }
      return Float(d);
    }
    default:
      return Fail(Errorf("the placeholder {} answers {}, which takes no placeholder", Quote(written.ref), Quote(field)));
  }
}

// ---- references and creation guards ----

std::string PlanReference::kindLine() const {
  // InFragment is tested first, but checkReferences sets it only for references the store lacks,
  // so "created here" never hides an existing row.
  return fmt::format("{}/{} {}", Kind, Name, InFragment ? "created here" : Exists ? "exists" : "missing");
}

namespace {

std::string refOrderKey(std::string_view kind, std::string_view name) {
  // Builds keys such as "1/fast" for the model alias fast, so a map sorts references by rank and
  // then by name. The key also merges repeated mentions of one reference. Kinds without a rank
  // would share 9 and could collide by name; the callers here use the three ranked kinds.
  auto it = refRanks().find(kind);
  return fmt::format("{}/{}", it == refRanks().end() ? 9 : it->second, name);
}

std::string missingRefusal(const std::vector<PlanReference>& missing) {
  // Puts all missing references into one refusal of many lines, each with the nodes that need it
  // and a command to create it. The last branch serves purposes, the one kind left of the three
  // that checkReferences collects. A model's need for its provider has no field, so its line omits
  // that part.
  std::vector<std::string> lines;
  lines.push_back(fmt::format("refused: {} reference(s) this server does not have:", missing.size()));
  for (const PlanReference& r : missing) {
    lines.push_back("  " + r.kindLine());
    for (const PlanNeededBy& n : r.NeededBy) {
      lines.push_back(n.Field.empty() ? fmt::format("    needed by: {}", n.Node)
                                      : fmt::format("    needed by: {} (field {})", n.Node, n.Field));
    }
    if (r.Kind == "model-aliases") {
      lines.push_back(fmt::format("    fix: bind it here — `model alias set {} <provider>/<name>[/<effort>]`", r.Name));
    } else if (r.Kind == "providers") {
      lines.push_back(fmt::format("    fix: register it here — `provider add {} --base-url <url>`", r.Name));
    } else {
      lines.push_back("    fix: define it here, with the level *you* choose —");
      lines.push_back(
          fmt::format("         `purpose add {} --write <level>`, then `purpose set {} instructions …`", r.Name, r.Name));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The first field of a project node that maps to the table field.
const Field* projectFieldOf(const Node& node, std::string_view canonical) {
  for (const Field& f : node.Fields) {
    if (db::CanonicalProjectField(f.Name) == canonical) return &f;
  }
  return nullptr;
}

}  // namespace

void importRun::checkReferences() {
  // Collects what the document's nodes point to and marks each reference as existing, created by
  // this document or missing. It looks at all nodes, including those whose plan is to skip, and
  // gathers the nodes that share a reference under one entry.
  std::map<std::string, PlanReference> refs;
  auto need = [&](const std::string& kind, const std::string& name, bool exists, const std::string& node,
                  const std::string& field) {
    std::string key = refOrderKey(kind, name);
    auto it = refs.find(key);
    if (it == refs.end()) {
      PlanReference r;
      r.Kind = kind;
      r.Name = name;
      r.Exists = exists;
      it = refs.emplace(key, std::move(r)).first;
    }
    it->second.NeededBy.push_back({node, field});
  };
  for (const fragNode& n : frag) {
    if (n.kind != "projects") continue;
    // Only a literal, non-empty string names something. An empty purpose or model points nowhere
    // and needs no row.
    if (const Field* f = projectFieldOf(*n.node, "purpose"); f && f->Value.kind == ValueString && !f->Value.str.empty()) {
      need("purposes", f->Value.str, purposes.contains(f->Value.str), n.addr, "purpose");
    }
    if (const Field* f = projectFieldOf(*n.node, "model"); f && f->Value.kind == ValueString && !f->Value.str.empty()) {
      need("model-aliases", f->Value.str, aliases.contains(f->Value.str), n.addr, "model");
    }
  }
  for (const fragNode& n : frag) {
    if (n.kind != "models") continue;
    // The provider is the part before the first slash: "acme/large" needs the provider acme. A
    // path without a slash is taken whole.
    std::string provider = n.path.substr(0, n.path.find('/'));
    need("providers", provider, providers.contains(provider), n.addr, "");
  }
  std::vector<PlanReference> missing;
  for (auto& [key, r] : refs) {
    if (!r.Exists && r.Kind == "providers") {
      // Only providers can be supplied by the document itself; purposes and model aliases are
      // kinds that are refused for import, so the store has to hold them already.
      r.InFragment = std::any_of(frag.begin(), frag.end(),
                                 [&](const fragNode& f) { return f.kind == "providers" && f.path == r.Name; });
    }
    // The copy into missing must come before the next line, which moves the reference away.
    if (!r.Exists && !r.InFragment) missing.push_back(r);
    res.References.push_back(std::move(r));
  }
  if (!missing.empty()) res.Refusals.push_back(missingRefusal(missing));
}

// Applies the store's rules to values that would go into new rows, so a bad value is refused in
// the plan. Nodes that already exist are left out, since their fields are compared and not
// created.
void importRun::checkGuards() {
  for (const fragNode& n : frag) {
    const PlanNode* plan = planOf(n.addr);
    if (plan == nullptr || plan->Action != "create") continue;
    if (n.kind != "projects") {
      guardCreated(n, *plan);
      continue;
    }
    // The base is resolved once per node because the strategy guard needs it, and it may come from
    // a parent node or from a stored project.
    auto [base, found] = resolveInherited("base", n);
    for (const Field& f : n.node->Fields) {
      std::string name = db::CanonicalProjectField(f.Name);
      bool planned = std::any_of(plan->Fields.begin(), plan->Fields.end(),
                                 [&](const PlanField& p) { return p.Field == f.Name; });
      if (!planned) continue;
      auto eff = effectiveValue(n.kind, f.Name, f.Value);
      if (!eff) continue;
      if (auto st = planGuard(n.path, name, *eff, base, found); !st) {
        res.Refusals.push_back(fmt::format("refused: {}: {}: {}", n.addr, name, st.error().message()));
      }
    }
  }
}

Status planGuard(std::string_view, std::string_view field, const Value& v, const Value& base, bool base_found) {
  // Checks one field of a project to be created. Most tests also ask for the value's kind, so an
  // unanswered placeholder passes here and is left to checkPlaceholders. Fields without a rule are
  // accepted.
  if (field == "base" && v.kind == ValueString) {
    if (v.str.empty()) {
      return Fail(Error(
          "the empty string is not an absolute path, and a created row cannot set a base to it — drop the field"));
    }
    if (!v.str.starts_with("/")) return Fail(Errorf("base {} is not an absolute path", Quote(v.str)));
    return Ok();
  }
  if (field == "model" && v.kind == ValueString) {
    if (!v.str.empty() && !db::ValidAlias(v.str)) {
      return Fail(Errorf("invalid alias {} (want [A-Za-z0-9._:+-]+)", Quote(v.str)));
    }
    return Ok();
  }
  if (field == "spawns" && v.kind == ValueList) {
    for (const std::string& e : v.list) {
      if (auto st = db::ValidProjectName(e); !st) {
        return Fail(WrapText(fmt::format("spawns entry {}: {}", Quote(e), st.error().message()), st.error()));
      }
    }
    return Ok();
  }
  if (field == "strategy" && v.kind == ValueString) {
    static const std::set<std::string, std::less<>> strategies = {"shared", "worktree", "clone", "attach"};
    if (!strategies.contains(v.str)) return Fail(db::StrategyError(v.str));
    if (v.str == "worktree" || v.str == "clone") {
      // A base that is still a placeholder counts, because the value passed in is the one written
      // in the document. An empty base does not count, even when it was found. So "worktree" on
      // a/b passes when a has the base "/srv/a" and is refused when no project on the path has
      // one.
      bool have = base_found && (base.kind == ValueRef || (base.kind == ValueString && !base.str.empty()));
      if (!have) return Fail(Errorf("strategy {} needs a base — a base literal or a placeholder", Quote(v.str)));
    }
    return Ok();
  }
  if (field == "attributes" && v.kind == ValueList) {
    for (const std::string& e : v.list) {
      if (auto st = db::ValidateAttribute(e); !st) return st;
    }
    if (auto s = spellList("attributes", v.list); !s) return Fail(s.error());
    return Ok();
  }
  if (field == "cost_ceiling") {
    // NaN compares false with everything, so "less than zero" alone would let it through.
    if (auto d = asFloat(v); d && (std::isnan(*d) || *d < 0)) {
      return Fail(Errorf("{} {} is not a non-negative number", field, FloatText(*d)));
    }
    return Ok();
  }
  if ((field == "context_budget" || field == "max_turn_iterations") && v.kind == ValueInt && v.i < 0) {
    return Fail(Errorf("{} {} is not a non-negative number", field, v.i));
  }
  return Ok();
}

void importRun::guardCreated(const fragNode& n, const PlanNode& plan) {
  // First refuses created nodes that lack something their row needs, then checks the values that
  // are there. planned looks at the plan rather than the document, so a field already refused in
  // planNodes counts as absent.
  auto planned = [&](std::string_view name) {
    return std::any_of(plan.Fields.begin(), plan.Fields.end(), [&](const PlanField& p) { return p.Field == name; });
  };
  if (n.kind == "providers" && !planned("base_url")) {
    res.Refusals.push_back(fmt::format(
        "refused: {}: a created provider carries a base_url — the store's setter refuses a row without an endpoint; "
        "drop the node or carry the endpoint",
        n.addr));
  }
  if (n.kind == "prompt-fragments" && n.path.empty()) {
    res.Refusals.push_back(fmt::format(
        "refused: {}: a created prompt fragment carries a name — the store's add refuses a row without one; "
        "name the node or drop it",
        n.addr));
  }
  if (n.kind == "prompt-fragments" && !planned("category")) {
    res.Refusals.push_back(fmt::format(
        "refused: {}: a created prompt fragment carries a category — the store's add refuses a row without one; "
        "name the category or drop the node",
        n.addr));
  }
  for (const Field& f : n.node->Fields) {
    if (!planned(f.Name)) continue;
    auto eff = effectiveValue(n.kind, f.Name, f.Value);
    if (!eff) continue;
    if (auto st = createdGuard(n.kind, f.Name, *eff); !st) {
      res.Refusals.push_back(fmt::format("refused: {}: {}: {}", n.addr, f.Name, st.error().message()));
    }
  }
}

Status createdGuard(std::string_view kind, std::string_view field, const Value& v) {
  // Checks one value of a created provider, model or prompt fragment; project fields go through
  // planGuard instead.
  const bool nonEmptyString = v.kind == ValueString && !v.str.empty();
  if (kind == "providers" && field == "base_url") {
    if (!nonEmptyString) return Fail(Error("the base_url cannot be empty: no client has an endpoint to call"));
    return db::checkProviderBaseURL(v.str);
  }
  if (kind == "prompt-fragments" && field == "category") {
    // A category of spaces alone is treated as empty, which is why the text is trimmed before the
    // test.
    if (v.kind != ValueString || TrimSpace(v.str).empty()) {
      return Fail(Error(
          "a prompt fragment's category names the text it joins and cannot be empty; name the category or drop the "
          "node"));
    }
    return Ok();
  }
  // The store keeps these as 32-bit numbers: a larger value is refused, never cut.
  if (kind == "prompt-fragments" && field == "sort_order" && v.kind == ValueInt && (v.i < INT32_MIN || v.i > INT32_MAX)) {
    return Fail(Errorf("{} {} is outside the store's range of {} to {}", field, v.i, INT32_MIN, INT32_MAX));
  }
  if (kind != "models") return Ok();
  if (field == "input" || field == "output" || field == "cache_read" || field == "cache_write" ||
      field == "cache_write_1h") {
    if (auto d = asFloat(v); d && (std::isnan(*d) || *d < 0)) {
      return Fail(Errorf("rates must be non-negative: {} {}", field, FloatText(*d)));
    }
    return Ok();
  }
  if (field == "currency") {
    if (!nonEmptyString) return Fail(Error("the empty currency lands as the store's default ($) — drop the field or say the symbol"));
    return Ok();
  }
  if (field == "capabilities" && v.kind == ValueList) {
    for (const std::string& c : v.list) {
      // Capabilities share the alias character rule; the explicit test for empty makes sure an
      // empty entry is refused whatever ValidAlias says about it.
      if (c.empty() || !db::ValidAlias(c)) {
        return Fail(Errorf("invalid capability {} (must match {})", Quote(c), "^[A-Za-z0-9._:+-]+$"));
      }
    }
    return Ok();
  }
  if ((field == "usable_context" || field == "max_output_tokens" || field == "max_system_prompt_kib") &&
      v.kind == ValueInt) {
    // These limits run from 0 to 2147483647. Zero is allowed and equals leaving the field out, as
    // absenceEqual has it.
    if (v.i < 0) return Fail(Errorf("{} {} is not a non-negative number", field, v.i));
    if (v.i > INT32_MAX) return Fail(Errorf("{} {} is above the store's limit of {}", field, v.i, INT32_MAX));
  }
  return Ok();
}

// ---- placeholders, inherited values, summary ----

const fragNode* importRun::parentOf(std::string_view path) const {
  // Looks for the project one segment up, so "a/b/c" asks for "a/b". Null means either that the
  // path is a single segment or that the document does not contain the parent; resolveInherited
  // then turns to the stored rows.
  size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) return nullptr;
  std::string_view parent = path.substr(0, cut);
  for (const fragNode& f : frag) {
    if (f.kind == "projects" && f.path == parent) return &f;
  }
  return nullptr;
}

std::pair<Value, bool> importRun::resolveInherited(std::string_view field, const fragNode& n) {
  // Finds the nearest value of a field, starting at the node itself and climbing through the
  // document's projects. A value from the document is returned as written, placeholders included.
  // top remembers the highest node reached, which is where the search of the stored rows begins.
  const fragNode* at = &n;
  const fragNode* top = &n;
  // Each step goes one segment up, so the walk ends within the path's depth.
  while (at != nullptr) {
    if (const Field* f = projectFieldOf(*at->node, field)) return {f->Value, true};
    top = at;
    at = parentOf(at->path);
  }
  if (field != "base" && field != "strategy") return {Value{}, false};
  // Past the document's own nodes the install's nearest project on the path answers, resolved
  // (a child created under a project the document does not repeat inherits from it).
  std::string_view path = top->path;
  // For a new node a/b/c under a document node a/b that has no base, this tries a/b and then a. If
  // a is the first stored project, its resolved base is the answer. One hit ends the search,
  // because a resolved row already includes what it inherits.
  while (!path.empty()) {
    if (rows.contains(std::string(path))) {
      auto p = st->ProjectByName(ctx, path);
      // The result counts as found even when the stored value is empty, so the caller has to test
      // the text as well.
      if (p) return {Str(field == "base" ? p->Base : p->Strategy), true};
      break;
    }
    size_t cut = path.rfind('/');
    if (cut == std::string_view::npos) break;
    path = path.substr(0, cut);
  }
  return {Value{}, false};
}

std::vector<std::string> uniqueSorted(std::vector<std::string> items) {
  // std::unique removes only neighbours that are equal, so the sort has to come first.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

void importRun::checkPlaceholders() {
  // Counts the uses of each placeholder, then reports every declared one, warns about those nobody
  // uses and refuses the run if answers are lacking. Count is the number of places, while Nodes
  // names each node once: a node with the same placeholder in two env pairs gives a count of 2 and
  // one node.
  std::map<std::string, std::pair<int, std::vector<std::string>>> uses;
  for (const fragNode& n : frag) {
    for (const Field& f : n.node->Fields) {
      if (f.Value.kind == ValueRef) {
        auto& u = uses[f.Value.ref];
        ++u.first;
        u.second.push_back(n.addr);
      } else if (f.Value.kind == ValueMap) {
        for (const MapEntry& e : f.Value.m) {
          if (e.Value.kind != ValueRef) continue;
          auto& u = uses[e.Value.ref];
          ++u.first;
          u.second.push_back(n.addr);
        }
      }
    }
  }
  // A run over part of a document (the creates of a sync) counts a reference anywhere in it.
  std::set<std::string> referencedElsewhere;
  if (refScope != nullptr) {
    for (const fragNode& n : *refScope) {
      for (const Field& f : n.node->Fields) {
        if (f.Value.kind == ValueRef) referencedElsewhere.insert(f.Value.ref);
        if (f.Value.kind != ValueMap) continue;
        for (const MapEntry& e : f.Value.m) {
          if (e.Value.kind == ValueRef) referencedElsewhere.insert(e.Value.ref);
        }
      }
    }
  }
  std::vector<const PlanPlaceholder*> unanswered;
  // Remembers where this call's entries begin, so entries already in the result are not judged
  // again.
  size_t first = res.Placeholders.size();
  for (const Placeholder& d : doc.Placeholders) {
    PlanPlaceholder p;
    p.Name = d.Name;
    p.Description = d.Description;
    if (auto it = uses.find(d.Name); it != uses.end()) {
      p.Count = it->second.first;
      p.Nodes = uniqueSorted(it->second.second);
    }
    p.Answered = answers.contains(d.Name);
    if (p.Count == 0 && !referencedElsewhere.contains(d.Name)) {
      res.Warnings.push_back(fmt::format(
          "warning: placeholder {} is declared but no field references it — drop the declaration or use it",
          Quote(d.Name)));
    }
    res.Placeholders.push_back(std::move(p));
  }
  // A dry run refuses what --apply would: it reports the plan --apply would write, or nothing.
  // A run over part of a document writes only its own nodes: a placeholder none of them uses
  // leaves nothing unwritten, so it is no reason to refuse.
  for (size_t i = first; i < res.Placeholders.size(); ++i) {
    const PlanPlaceholder& p = res.Placeholders[i];
    // On a run over the whole document refScope is null, so a declared placeholder needs an answer
    // even if no field uses it; it then gets the warning as well as the refusal.
    if (p.Answered || (refScope != nullptr && p.Count == 0)) continue;
    unanswered.push_back(&p);
  }
  if (unanswered.empty()) return;
  std::string text = fmt::format("refused: {} placeholder(s) the invocation does not answer:", unanswered.size());
  for (const PlanPlaceholder* p : unanswered) {
    text += fmt::format("\n  {} — {} ({} place(s): {})", p->Name, p->Description, p->Count, fmt::join(p->Nodes, ", "));
  }
  text += "\n  answer them with `--set <name>=<value>` (repeat the flag to build a list), or edit the file";
  res.Refusals.push_back(std::move(text));
}

std::pair<Value, bool> importRun::promptField(const fragNode& n, std::string_view name) const {
  // Returns a field's value with placeholders resolved. The flag is false both when the node lacks
  // the field and when its value cannot be resolved.
  for (const Field& f : n.node->Fields) {
    if (f.Name != name) continue;
    auto eff = effectiveValue(n.kind, f.Name, f.Value);
    if (!eff) return {Value{}, false};
    return {*eff, true};
  }
  return {Value{}, false};
}

std::pair<int, bool> importRun::promptSortOrder(const fragNode& n) const {
  // An explicit sort_order wins; otherwise the category decides. A category without a known order
  // gives 0 and still counts as found, while a node with neither field gives false.
  if (auto [v, ok] = promptField(n, "sort_order"); ok && v.kind == ValueInt) return {static_cast<int>(v.i), true};
  if (auto [v, ok] = promptField(n, "category"); ok && v.kind == ValueString && !v.str.empty()) {
    auto [order, known] = db::FragmentCategoryOrder(v.str);
    return {known ? order : 0, true};
  }
  return {0, false};
}

void importRun::summarize() {
  // Sorts the document's field values into the groups of summaryGroups, keeping document order
  // within a group. Project fields are looked up by their table name, so an alternative spelling
  // lands in the same group.
  const auto& table = summaryGroups();
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < table.size(); ++i) {
    for (const std::string& f : table[i].Fields) index[f] = i;
  }
  std::vector<PlanSummaryGroup> groups;
  for (const summaryGroup& g : table) groups.push_back({g.Group, {}});
  auto groupOf = [&](std::string_view field) {
    auto it = index.find(field);
    return it == index.end() ? table.size() - 1 : it->second;
  };
  for (const fragNode& n : frag) {
    for (const Field& f : n.node->Fields) {
      std::string name = lineField(n, f.Name);
      auto eff = effectiveValue(n.kind, f.Name, f.Value);
      // Values that cannot be resolved were refused in planNodes and have nothing to show here.
      if (!eff) continue;
      groups[groupOf(name)].Lines.push_back({n.addr, name, planValue(*eff)});
    }
    if (n.kind == "prompt-fragments") {
      const PlanNode* plan = planOf(n.addr);
      // A new fragment that states no sort_order still gets a position, taken from its category.
      // Showing it lets the reader see a value the document leaves out. A stored fragment keeps
      // the order it has, so no line is added.
      if (plan == nullptr || plan->Action != "create" || n.node->Field("sort_order")) continue;
      if (auto [order, found] = promptSortOrder(n); found) {
        groups[groupOf("sort_order")].Lines.push_back({n.addr, "sort_order", std::to_string(order)});
      }
    }
  }
  // Empty groups are dropped here and not earlier, because groupOf addresses the groups by index
  // while lines are being added.
  for (auto& g : groups) {
    if (!g.Lines.empty()) res.Summary.push_back(std::move(g));
  }
}

std::vector<PlanPlaceholder> ImportResult::Unanswered() const {
  // Returns copies, so the list stays usable after the result is gone.
  std::vector<PlanPlaceholder> out;
  for (const auto& p : Placeholders) {
    if (!p.Answered) out.push_back(p);
  }
  return out;
}

}  // namespace kiv::config
