// The writes of an import: the created nodes in an order the store can take (a model after its
// provider, a child after its parent) and every value spelled the way the store reads it back.
#include <algorithm>
#include <climits>
#include <map>

#include <fmt/format.h>

#include "base/format.h"
#include "config/import.h"
#include "db/config/fragments.h"
#include "db/projects/project_fields.h"
#include "db/projects/projects.h"

namespace kiv::config {
namespace {

// The fields that travel on the new project's row; projectWrites turns a field outside this set
// into a separate text write. The names must match the two tables in setCreateField: a name added
// only here ends in that function's closing error, and one added only there is never looked up by
// projectWrites.
const std::set<std::string, std::less<>>& createFields() {
  static const std::set<std::string, std::less<>> fields = {
      "base",          "host",          "strategy",   "purpose",       "test_command", "lint_command",
      "build_command", "setup_command", "skills_dir", "context_files", "languages",    "git_remotes"};
  return fields;
}


// Narrows a parsed 64-bit number to the int that the model writes carry. Both ends of the int
// range are accepted; with a 32-bit int, 2147483647 passes and 2147483648 is refused instead of
// wrapping to a negative number.
Result<int> fitInt(std::string_view field, int64_t n) {
  if (n < INT_MIN || n > INT_MAX) return Fail(Errorf("{} {} does not fit the store's whole-number range", field, n));
  return static_cast<int>(n);
}

// A value of another kind than its field's own: refused rather than written as something else.
Error kindMismatch(std::string_view field, const Value& v) {
  // A reference that reaches the writes still has no value behind it, so the message names the
  // placeholder and does not blame the field's kind.
  if (v.kind == ValueRef) {
    return Errorf("{}: the placeholder {} has no answer, so there is no value to write", field, Quote(v.ref));
  }
  return Errorf("{}: the value {} is not of the field's kind", field, v.Text());
}

}  // namespace

// Builds the whole record before the importer is called, so a value that cannot be spelled stops
// the import with nothing sent. Created and Applied change only after ImportConfig succeeds; a
// record with nothing in it returns Ok and leaves both as they were.
Status importRun::apply(importer& writer) {
  auto rec = importWrites();
  if (!rec) return Fail(rec.error());
  if (rec->NothingToWrite()) return Ok();
  auto created = writer.ImportConfig(ctx, *rec);
  if (!created) return Fail(created.error());
  res.Created.insert(res.Created.end(), created->begin(), created->end());
  res.Applied = true;
  return Ok();
}

// Turns the ordered nodes into one record with a list per kind. Nodes are appended in
// createOrder's sequence, so a parent project comes before its child within ProjectAdds; the order
// between kinds is not kept in the record.
Result<db::ImportConfig> importRun::importWrites() {
  auto order = createOrder();
  if (!order) return Fail(order.error());
  db::ImportConfig rec;
  for (const fragNode* n : *order) {
    const PlanNode* plan = planOf(n->addr);
    // The order covers the whole fragment, so nodes whose plan is missing or is not a create are
    // dropped here, after they have served as prerequisites.
    if (plan == nullptr || plan->Action != "create") continue;
    if (n->kind == "models") {
      db::ImportModel model;
      std::vector<db::ImportModelSet> sets;
      if (auto st = modelWrites(*n, model, sets); !st) return Fail(st.error());
      rec.Models.push_back(std::move(model));
      // The field writes of all models share one flat list, which is why modelWrites stamps each
      // with its provider and model name.
      for (auto& s : sets) rec.ModelSets.push_back(std::move(s));
    } else if (n->kind == "projects") {
      db::Project row;
      std::vector<db::ImportSet> sets;
      if (auto st = projectWrites(*n, row, sets); !st) return Fail(st.error());
      rec.ProjectAdds.push_back(std::move(row));
      for (auto& s : sets) rec.ProjectSets.push_back(std::move(s));
    } else if (n->kind == "providers") {
      auto p = providerWrite(*n);
      if (!p) return Fail(p.error());
      rec.Providers.push_back(std::move(*p));
    } else if (n->kind == "prompt-fragments") {
      rec.Prompts.push_back(promptWrite(*n));
    }
  }
  return rec;
}

// Places nodes in repeated passes over the fragment. In deps, a positive count means still
// waiting, 0 means ready, -1 means placed and -2 means already reported. Fragment order is kept
// among nodes that are ready in the same pass. The result points into frag, so frag must stay
// unchanged while the order is in use.
Result<std::vector<const fragNode*>> importRun::createOrder() const {
  std::map<std::string, int> deps;
  std::map<std::string, std::vector<std::string>> dependents;
  std::map<std::string, std::vector<std::string>> needs;  // key -> its prerequisites in the fragment
  // Every address is entered before any prerequisite is looked up, because a child may stand ahead
  // of its parent in the fragment.
  for (const fragNode& n : frag) deps[n.addr] = 0;
  for (const fragNode& n : frag) {
    std::string pre;
    if (n.kind == "models") {
      // Model "acme/large" waits for "providers/acme": the provider is the part before the first
      // slash.
      pre = "providers/" + n.path.substr(0, n.path.find('/'));
    } else if (n.kind == "projects" && n.path.find('/') != std::string::npos) {
      // Project "app/web/ui" waits for "projects/app/web", its direct parent, hence the last slash
      // here. A top-level project has no slash and waits for nothing.
      pre = "projects/" + n.path.substr(0, n.path.rfind('/'));
    }
    // A prerequisite that the fragment does not carry adds no wait; counting it would hold the
    // node back for good, since nothing here could ever place it.
    if (pre.empty() || !deps.contains(pre)) continue;
    ++deps[n.addr];
    dependents[pre].push_back(n.addr);
    needs[n.addr].push_back(pre);
  }
  std::vector<const fragNode*> order;
  while (order.size() < frag.size()) {
    size_t placed = 0;
    for (const fragNode& n : frag) {
      auto it = deps.find(n.addr);
      if (it->second != 0) continue;
      it->second = -1;
      order.push_back(&n);
      ++placed;
      // Counts drop at once, so a child listed after its parent is placed in the same pass, while
      // one listed before it waits for the next pass.
      for (const std::string& d : dependents[n.addr]) --deps[d];
    }
    // A pass that places nothing would repeat forever, so the loop ends here with the waiting
    // nodes listed.
    if (placed == 0) {
      std::string text = "refused: the fragment's references close a cycle, which no order writes:";
      for (const fragNode& n : frag) {
        auto it = deps.find(n.addr);
        if (it->second <= 0) continue;
        std::vector<std::string> waiting;
        for (const std::string& p : needs[n.addr]) {
          // Only prerequisites that were not placed are named; a -2 still counts as not placed, so
          // a node reported earlier in the list is still shown as needed.
          if (deps[p] != -1) waiting.push_back(p);
        }
        text += fmt::format("\n  {} still needs {}", n.addr, fmt::join(waiting, ", "));
        it->second = -2;  // listed once, even when two nodes share the path
      }
      return Fail(Error(text));
    }
  }
  return order;
}

// Splits a project's fields between its creation row and separate text writes. The value is
// resolved under the field name as the file has it, while the choice of route and the write itself
// use the canonical name.
Status importRun::projectWrites(const fragNode& n, db::Project& row, std::vector<db::ImportSet>& sets) const {
  row = db::Project{};
  row.Name = n.path;
  for (const Field& f : n.node->Fields) {
    std::string name = db::CanonicalProjectField(f.Name);
    auto eff = effectiveValue("projects", f.Name, f.Value);
    if (!eff) return Fail(eff.error());
    if (createFields().contains(name)) {
      if (auto st = setCreateField(row, name, *eff); !st) return st;
      continue;
    }
    auto text = setFieldString(name, *eff);
    if (!text) return Fail(text.error());
    sets.push_back({n.path, name, std::move(*text)});
  }
  return Ok();
}

// Finds the row member through a table of member pointers and stores the value. The field's name
// also goes into row.set, which records what was given explicitly, so an empty string from the
// file differs from a field that was never mentioned.
Status setCreateField(db::Project& row, std::string_view field, const Value& v) {
  static const std::map<std::string, std::string db::Project::*, std::less<>> texts = {
      {"base", &db::Project::Base},           {"host", &db::Project::Host},
      {"strategy", &db::Project::Strategy},   {"purpose", &db::Project::Purpose},
      {"test_command", &db::Project::TestCmd}, {"lint_command", &db::Project::LintCmd},
      {"build_command", &db::Project::BuildCmd}, {"setup_command", &db::Project::SetupCmd},
      {"skills_dir", &db::Project::SkillsDir},
  };
  static const std::map<std::string, std::optional<db::StringList> db::Project::*, std::less<>> lists = {
      {"context_files", &db::Project::ContextFiles},
      {"languages", &db::Project::Languages},
      {"git_remotes", &db::Project::GitRemotes},
  };
  if (auto it = texts.find(field); it != texts.end()) {
    if (v.kind != ValueString) return Fail(kindMismatch(field, v));
    row.*(it->second) = v.str;
    row.set.insert(std::string(field));
    return Ok();
  }
  if (auto it = lists.find(field); it != lists.end()) {
    if (v.kind != ValueList) return Fail(kindMismatch(field, v));
    row.*(it->second) = v.list;
    row.set.insert(std::string(field));
    return Ok();
  }
  return Fail(Errorf("field {} is not a field a creation call carries", Quote(field)));
}

// Joins entries with commas: "go" and "c" become "go,c". An entry "a,b" would come back as two,
// and an empty or space-padded one could not be told from loose spelling, so these are refused. An
// empty list gives an empty string.
Result<std::string> spellList(std::string_view field, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    if (e.empty() || TrimSpace(e) != e || e.find(',') != std::string::npos) {
      return Fail(Errorf(
          "entry {} cannot be spelled the way {}'s setter reads a list (comma-separated); land it with `project set` "
          "after the import, or change the entry",
          Quote(e), field));
    }
  }
  return fmt::format("{}", fmt::join(entries, ","));
}

// Spells one value as the text its project setter takes. The branches group fields by the kind
// they require, and a field not named in them must hold a string.
Result<std::string> setFieldString(std::string_view field, const Value& v) {
  if (field == "env") {
    if (v.kind != ValueMap) return Fail(kindMismatch(field, v));
    std::vector<std::string> pairs;
    for (const MapEntry& e : v.m) {
      if (e.Value.kind != ValueString) return Fail(kindMismatch(fmt::format("env {}", e.Name), e.Value));
      // Pairs are joined with single spaces, so A=1 and B=2 become "A=1 B=2". A value "x y" would
      // look like the start of another pair.
      if (e.Value.str.find_first_of(" \t\n") != std::string::npos) {
        return Fail(Errorf(
            "{}: the value of {}={} holds whitespace — an env value is one word (the format carries {}'s answer as a "
            "pair, and whitespace would split it)",
            "env", e.Name, Quote(e.Value.str), Quote(e.Name)));
      }
      pairs.push_back(e.Name + "=" + e.Value.str);
    }
    return fmt::format("{}", fmt::join(pairs, " "));
  }
  if (field == "spawns" || field == "attributes" || field == "languages" || field == "git_remotes" ||
      field == "context_files") {
    if (v.kind != ValueList) return Fail(kindMismatch(field, v));
    return spellList(field, v.list);
  }
  if (field == "cost_ceiling") {
    if (v.kind == ValueFloat) return FloatText(v.f);
    // A whole number is accepted for this fractional field and widened, so 5 and 5.0 go through
    // the same formatter.
    if (v.kind == ValueInt) return FloatText(static_cast<double>(v.i));
    return Fail(kindMismatch(field, v));
  }
  if (field == "context_budget" || field == "max_turn_iterations") {
    if (v.kind != ValueInt) return Fail(kindMismatch(field, v));
    return std::to_string(v.i);
  }
  if (v.kind != ValueString) return Fail(kindMismatch(field, v));
  return v.str;
}

// Rewrites the node in place, so later readers of its identity and category see the canonical
// spelling. A category that is not a string is left as it is, since there is no text to convert.
void promptNodeSpelling(Node& node) {
  node.Identity = db::CanonicalFragmentName(node.Identity);
  for (Field& f : node.Fields) {
    if (f.Name == "category" && f.Value.kind == ValueString) f.Value.str = db::CanonicalFragmentCategory(f.Value.str);
  }
}

Result<db::ImportProvider> importRun::providerWrite(const fragNode& n) const {
  db::ImportProvider p;
  p.Name = n.path;
  for (const Field& f : n.node->Fields) {
    auto eff = effectiveValue(n.kind, f.Name, f.Value);
    // Each field is resolved before the name filter, so an unresolvable value stops the import
    // even in a field this write does not carry.
    if (!eff) return Fail(eff.error());
    if (f.Name != "kind" && f.Name != "base_url") continue;
    if (eff->kind != ValueString) return Fail(kindMismatch(f.Name, *eff));
    (f.Name == "kind" ? p.Kind : p.BaseURL) = eff->str;
  }
  return p;
}

// Splits a model's fields three ways: the effort goes on the model row, the limits, capabilities
// and roundtrip setting each become their own write, and prices with their currency are gathered
// into one cost write.
Status importRun::modelWrites(const fragNode& n, db::ImportModel& model, std::vector<db::ImportModelSet>& sets) const {
  // Cuts at the first slash only, so "acme/m/large" gives provider "acme" and model "m/large".
  // Without a slash the whole path is the provider and the model name is empty.
  size_t cut = n.path.find('/');
  model = db::ImportModel{};
  model.ProviderName = n.path.substr(0, cut);
  model.Name = cut == std::string::npos ? "" : n.path.substr(cut + 1);
  db::ModelCost cost;
  bool costed = false;
  // Reads the names from model by reference, so both must be assigned before the first call.
  auto set = [&](std::string field) {
    db::ImportModelSet s;
    s.ProviderName = model.ProviderName;
    s.Name = model.Name;
    s.Field = std::move(field);
    return s;
  };
  for (const Field& f : n.node->Fields) {
    auto eff = effectiveValue(n.kind, f.Name, f.Value);
    if (!eff) return Fail(eff.error());
    const Value& v = *eff;
    if (f.Name == "reasoning_effort") {
      if (v.kind != ValueString) return Fail(kindMismatch(f.Name, v));
      model.Effort = v.str;
    } else if (f.Name == "capabilities") {
      if (v.kind != ValueList) return Fail(kindMismatch(f.Name, v));
      auto s = set("capabilities");
      s.Caps = v.list;
      sets.push_back(std::move(s));
    } else if (f.Name == "usable_context" || f.Name == "max_output_tokens" || f.Name == "max_system_prompt_kib") {
      if (v.kind != ValueInt) return Fail(kindMismatch(f.Name, v));
      auto num = fitInt(f.Name, v.i);
      if (!num) return Fail(num.error());
      auto s = set(f.Name);
      s.Num = *num;
      sets.push_back(std::move(s));
    } else if (f.Name == "reasoning_roundtrip") {
      if (v.kind != ValueString) return Fail(kindMismatch(f.Name, v));
      auto s = set(f.Name);
      s.Str = v.str;
      sets.push_back(std::move(s));
    } else if (f.Name == "input" || f.Name == "cache_read" || f.Name == "cache_write" || f.Name == "output" ||
               f.Name == "cache_write_1h") {
      double d = 0;
      if (v.kind == ValueFloat) {
        d = v.f;
      } else if (v.kind == ValueInt) {
        d = static_cast<double>(v.i);
      } else {
        return Fail(kindMismatch(f.Name, v));
      }
      if (f.Name == "cache_write_1h") {
        // The one-hour rate is assigned in its own branch, apart from the four rates chosen by the
        // conditional below.
        cost.CacheWrite1h = d;
      } else {
        (f.Name == "input" ? cost.Input : f.Name == "cache_read" ? cost.CacheRead
                                         : f.Name == "cache_write" ? cost.CacheWrite
                                                                   : cost.Output) = d;
      }
      costed = true;
    } else if (f.Name == "currency") {
      if (v.kind != ValueString) return Fail(kindMismatch(f.Name, v));
      cost.Currency = v.str;
      costed = true;
    }
  }
  // Emitted once, after the loop, whatever the number of price fields: an input of 3 and an output
  // of 15 make one "costs" write holding both. A currency alone is enough to cause it, and with no
  // price field nothing is written about costs.
  if (costed) {
    auto s = set("costs");
    s.Cost = cost;
    s.Cost.ProviderName = model.ProviderName;
    s.Cost.ModelName = model.Name;
    sets.push_back(std::move(s));
  }
  return Ok();
}

db::PromptFragment importRun::promptWrite(const fragNode& n) const {
  db::PromptFragment p;
  p.Name = n.path;
  // A fragment that does not say otherwise starts enabled; only a boolean "enabled" field changes
  // this.
  p.Enabled = true;
  for (const Field& f : n.node->Fields) {
    auto eff = effectiveValue(n.kind, f.Name, f.Value);
    if (!eff) continue;
    const Value& v = *eff;
    if (f.Name == "content" && v.kind == ValueString) p.Content = v.str;
    if (f.Name == "enabled" && v.kind == ValueBool) p.Enabled = v.b;
    if (f.Name == "requires" && v.kind == ValueList) p.Requires = v.list;
    if (f.Name == "forbids" && v.kind == ValueList) p.Forbids = v.list;
    if (f.Name == "category" && v.kind == ValueString) p.Category = v.str;
  }
  // The order comes from a separate lookup on the node. When none is found, SortOrder keeps its
  // default.
  if (auto [order, found] = promptSortOrder(n); found) p.SortOrder = order;
  return p;
}

}  // namespace kiv::config
