/*
 * Builds a configuration document from stored rows. Export parses the path, goes through the
 * kinds, and has nodesOfKind pick the builder that reads rows through the source and turns them
 * into nodes. With a path, only its kind is read, and subtree then cuts the nodes down to the one
 * identity asked for. DBSource answers the reads by passing its db_ to the db functions of the
 * same names. Builders need not sort their rows by identity, since sortTree orders the finished
 * tree; the first error ends the export and no document is returned.
 */
#include "config/export.h"

#include <algorithm>
#include <any>

#include <fmt/format.h>

#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/project_fields.h"

namespace kiv::config {

// ---- the store adapter ----

Result<db::SystemPrompt> DBSource::ActiveSystemPrompt(const Context& ctx) { return db::ActiveSystemPrompt(db_, ctx); }
Result<std::map<std::string, int>> DBSource::AllModelBudgets(const Context& ctx) { return db::AllModelBudgets(db_, ctx); }
Result<std::map<std::string, std::vector<std::string>>> DBSource::AllModelCapabilities(const Context& ctx) {
  return db::AllModelCapabilities(db_, ctx);
}
Result<std::vector<db::CredentialNames>> DBSource::CredentialFieldNames(const Context& ctx) {
  return db::CredentialFieldNames(db_, ctx);
}
Result<std::vector<db::HostRecord>> DBSource::HostRecords(const Context& ctx) { return db::HostRecords(db_, ctx); }
Result<std::vector<db::ForgeAdapter>> DBSource::ListForgeAdapters(const Context& ctx) {
  return db::ListForgeAdapters(db_, ctx);
}
Result<std::vector<db::ModelAlias>> DBSource::ListModelAliases(const Context& ctx) { return db::ListModelAliases(db_, ctx); }
Result<std::vector<db::ModelCost>> DBSource::ListModelCosts(const Context& ctx) { return db::ListModelCosts(db_, ctx); }
Result<std::vector<db::Model>> DBSource::ListModels(const Context& ctx) { return db::ListModels(db_, ctx); }
Result<std::vector<db::PromptFragment>> DBSource::ListPromptFragments(const Context& ctx) {
  return db::ListPromptFragments(db_, ctx);
}
Result<std::vector<db::Provider>> DBSource::ListProviders(const Context& ctx) { return db::ListProviders(db_, ctx); }
Result<std::vector<db::Purpose>> DBSource::ListPurposes(const Context& ctx) { return db::ListPurposes(db_, ctx); }
Result<std::vector<db::Setting>> DBSource::ListSettings(const Context& ctx) { return db::ListSettings(db_, ctx); }
Result<db::Project> DBSource::ProjectByName(const Context& ctx, std::string_view name) {
  return db::ProjectByName(db_, ctx, name);
}
Result<std::vector<db::Project>> DBSource::ProjectRows(const Context& ctx) { return db::ProjectRows(db_, ctx); }

namespace {

// Nodes are shared and can still be changed after they are made: modelNodes adds fields later, and
// projectNodes holds a node by name while it also hangs under its parent.
std::shared_ptr<Node> NewNode(std::string identity, std::vector<Field> fields = {}) {
  auto n = std::make_shared<Node>();
  n->Identity = std::move(identity);
  n->Fields = std::move(fields);
  return n;
}

// Turns flat rows with slash-joined names into a tree in two passes: the first makes a node for
// each row and notes its parent's name, the second links them from the roots down. Rows "a", "a/b"
// and "a/b/c" give one root "a" that holds "b", which holds "c". A child is reached by way of its
// parent's row, so the rows may come in any order.
Result<Nodes> projectNodes(const Context& ctx, source& src) {
  auto rows = src.ProjectRows(ctx);
  if (!rows) return Fail(rows.error());
  std::map<std::string, std::shared_ptr<Node>> by_name;
  std::map<std::string, std::vector<std::string>> children;
  std::vector<std::string> roots;
  for (const db::Project& row : *rows) {
    auto fields = row.RowFields();
    if (!fields) return Fail(fields.error());
    auto node = NewNode(row.Name);
    for (const db::RowField& f : *fields) {
      auto v = anyValue(std::any(f.Value));
      if (!v) {
        // The message gains the project and field names, and the original error is handed on with
        // it.
        return Fail(WrapText(fmt::format("project {}: field {}: {}", Quote(row.Name), Quote(f.Name), v.error().message()),
                             v.error()));
      }
      node->Fields.push_back({f.Name, std::move(*v)});
    }
    // Keyed by the full name, which stays the key after Identity is cut to its last segment below;
    // two projects may both end in "b".
    by_name[row.Name] = node;
    // The parent is everything before the last slash: "a/b/c" is noted under "a/b".
    size_t cut = row.Name.rfind('/');
    if (cut == std::string::npos) {
      roots.push_back(row.Name);
    } else {
      children[row.Name.substr(0, cut)].push_back(row.Name);
    }
  }
  std::sort(roots.begin(), roots.end());
  // Iterative: attach each node's children, sorted by name, with their last segment as identity.
  std::vector<std::string> todo(roots.begin(), roots.end());
  // The list works as a stack, so branches are visited in no special order. That does not affect
  // the result, as one visit attaches all children of a node, already sorted.
  while (!todo.empty()) {
    std::string name = todo.back();
    todo.pop_back();
    auto it = children.find(name);
    if (it == children.end()) continue;
    std::sort(it->second.begin(), it->second.end());
    for (const std::string& child : it->second) {
      auto c = by_name[child];
      // Each child name has a slash, or it would have been put among the roots, so rfind finds one
      // here.
      c->Identity = child.substr(child.rfind('/') + 1);
      by_name[name]->Children.push_back(c);
      todo.push_back(child);
    }
  }
  Nodes out;
  for (const auto& r : roots) out.push_back(by_name[r]);
  return out;
}

Result<Nodes> purposeNodes(const Context& ctx, source& src) {
  auto rows = src.ListPurposes(ctx);
  if (!rows) return Fail(rows.error());
  Nodes out;
  for (const auto& p : *rows) {
    // A purpose without a Tools value gets the text "open" instead of a list. A Tools value that
    // is present but empty stays an empty list, so the two cases remain distinct.
    out.push_back(NewNode(p.Name, {{"description", Str(p.Description)},
                                   {"write", Str(p.Write)},
                                   {"tools", p.Tools ? Strs(*p.Tools) : Str("open")},
                                   {"instructions", Str(p.Instructions)},
                                   {"bare", Bool(p.Bare)}}));
  }
  return out;
}

Result<Nodes> aliasNodes(const Context& ctx, source& src) {
  auto rows = src.ListModelAliases(ctx);
  if (!rows) return Fail(rows.error());
  Nodes out;
  for (const auto& a : *rows) {
    // The effort is a third segment only when set: "p/m" without one, "p/m/high" with the effort
    // "high".
    std::string model = a.ProviderName + "/" + a.ModelName;
    if (!a.Effort.empty()) model += "/" + a.Effort;
    out.push_back(NewNode(a.Alias, {{"model", Str(model)}}));
  }
  return out;
}

Result<Nodes> providerNodes(const Context& ctx, source& src) {
  auto rows = src.ListProviders(ctx);
  if (!rows) return Fail(rows.error());
  Nodes out;
  for (const auto& p : *rows) out.push_back(NewNode(p.Name, {{"base_url", Str(p.BaseURL)}, {"kind", Str(p.Kind)}}));
  return out;
}

// Joins four reads on the id "provider/model", so the capability and budget maps must use keys of
// that same form. The model rows lead: a capability, budget or cost without a model row yields no
// node. Fields with an empty or zero value are left out, apart from the prices, which are written
// whenever a cost row exists.
Result<Nodes> modelNodes(const Context& ctx, source& src) {
  auto rows = src.ListModels(ctx);
  if (!rows) return Fail(rows.error());
  auto caps = src.AllModelCapabilities(ctx);
  if (!caps) return Fail(caps.error());
  auto budgets = src.AllModelBudgets(ctx);
  if (!budgets) return Fail(budgets.error());
  auto costs = src.ListModelCosts(ctx);
  if (!costs) return Fail(costs.error());
  // Points into costs, which must therefore outlive this map and stay unchanged. If two cost rows
  // share an id, the later one wins.
  std::map<std::string, const db::ModelCost*> cost_of;
  for (const auto& c : *costs) cost_of[c.ProviderName + "/" + c.ModelName] = &c;
  Nodes out;
  for (const auto& m : *rows) {
    std::string id = m.ProviderName + "/" + m.Name;
    auto n = NewNode(id);
    if (auto it = caps->find(id); it != caps->end() && !it->second.empty()) n->Fields.push_back({"capabilities", Strs(it->second)});
    if (!m.ReasoningEffort.empty()) n->Fields.push_back({"reasoning_effort", Str(m.ReasoningEffort)});
    if (m.MaxOutputTokens != 0) n->Fields.push_back({"max_output_tokens", Num(m.MaxOutputTokens)});
    if (auto it = budgets->find(id); it != budgets->end() && it->second > 0) {
      n->Fields.push_back({"max_system_prompt_kib", Num(it->second)});
    }
    // "all" is treated like an empty value, so neither of them shows up in the document.
    if (!m.ReasoningRoundtrip.empty() && m.ReasoningRoundtrip != "all") {
      n->Fields.push_back({"reasoning_roundtrip", Str(m.ReasoningRoundtrip)});
    }
    if (m.UsableContext != 0) n->Fields.push_back({"usable_context", Num(m.UsableContext)});
    if (auto it = cost_of.find(id); it != cost_of.end()) {
      const db::ModelCost& c = *it->second;
      n->Fields.push_back({"input", Float(c.Input)});
      n->Fields.push_back({"cache_read", Float(c.CacheRead)});
      n->Fields.push_back({"cache_write", Float(c.CacheWrite)});
      // An unset one-hour price leaves the field out, while a price of 0 is written as a real
      // value.
      if (c.CacheWrite1h) n->Fields.push_back({"cache_write_1h", Float(*c.CacheWrite1h)});
      n->Fields.push_back({"output", Float(c.Output)});
      n->Fields.push_back({"currency", Str(c.Currency)});
    }
    out.push_back(n);
  }
  return out;
}

Result<Nodes> promptFragmentNodes(const Context& ctx, source& src) {
  auto rows = src.ListPromptFragments(ctx);
  if (!rows) return Fail(rows.error());
  Nodes out;
  // Fragments that are not enabled are kept, with the flag as a field; empty lists and texts are
  // written too.
  for (const auto& f : *rows) {
    out.push_back(NewNode(f.Name, {{"content", Str(f.Content)},
                                   {"requires", Strs(f.Requires)},
                                   {"forbids", Strs(f.Forbids)},
                                   {"category", Str(f.Category)},
                                   {"sort_order", Num(f.SortOrder)},
                                   {"enabled", Bool(f.Enabled)}}));
  }
  return out;
}

Result<Nodes> systemPromptNodes(const Context& ctx, source& src) {
  auto p = src.ActiveSystemPrompt(ctx);
  if (!p) {
    // Having no active prompt is a normal state: the empty list makes Export leave the kind out,
    // while other errors still end the export.
    if (Is(p.error(), db::ErrNotFound)) return Nodes{};
    return Fail(p.error());
  }
  return Nodes{NewNode("", {{"version", Num(p->Version)}, {"content", Str(p->Content)}})};
}

Result<Nodes> toolHostNodes(const Context& ctx, source& src) {
  auto rows = src.HostRecords(ctx);
  if (!rows) return Fail(rows.error());
  Nodes out;
  for (const auto& h : *rows) out.push_back(NewNode(h.Name, {{"hostname", Str(h.Hostname)}, {"user", Str(h.User)}}));
  return out;
}

Result<Nodes> forgeAdapterNodes(const Context& ctx, source& src) {
  auto rows = src.ListForgeAdapters(ctx);
  if (!rows) return Fail(rows.error());
  Nodes out;
  for (const auto& a : *rows) {
    out.push_back(NewNode(a.Name, {{"host", Str(a.Host)}, {"enabled", Bool(a.Enabled)}, {"spec", Str(a.Spec)}}));
  }
  return out;
}

Result<Nodes> credentialNodes(const Context& ctx, source& src) {
  auto rows = src.CredentialFieldNames(ctx);
  if (!rows) return Fail(rows.error());
  Nodes out;
  for (const auto& c : *rows) {
    // The node takes the Fields and Public lists from the record, and its identity joins service
    // and name with a slash.
    out.push_back(NewNode(c.Service + "/" + c.Name, {{"fields", Strs(c.Fields)}, {"public", Strs(c.Public)}}));
  }
  return out;
}

Result<Nodes> settingNodes(const Context& ctx, source& src) {
  auto rows = src.ListSettings(ctx);
  if (!rows) return Fail(rows.error());
  Nodes out;
  // The value is carried as text even when it looks like a number or a flag; the writer then
  // quotes "12" so that it is read back as text.
  for (const auto& s : *rows) out.push_back(NewNode(s.Key, {{"value", Str(s.Value)}}));
  return out;
}

}  // namespace

// The table is built on the first call and maps a kind's name to its builder. A kind with no entry
// gives an empty list and no error, so a new kind stays out of exports until it is added here.
Result<Nodes> nodesOfKind(const Context& ctx, source& src, const Kind& kind) {
  using Builder = Result<Nodes> (*)(const Context&, source&);
  static const std::map<std::string, Builder, std::less<>> builders = {
      {"projects", projectNodes},         {"purposes", purposeNodes},
      {"model-aliases", aliasNodes},      {"providers", providerNodes},
      {"models", modelNodes},             {"prompt-fragments", promptFragmentNodes},
      {"system-prompts", systemPromptNodes}, {"tool-hosts", toolHostNodes},
      {"forge-adapters", forgeAdapterNodes}, {"credentials", credentialNodes},
      {"settings", settingNodes},
  };
  auto it = builders.find(kind.Name);
  if (it == builders.end()) return Nodes{};
  return it->second(ctx, src);
}

Error notFound(std::string_view identity, const Kind& kind) {
  return Errorf("no {} node {}; `config tree {}` shows the ones that exist", kind.Name, Quote(identity), kind.Name);
}

// Walks down from one node, with prefix as the full path of its parent, and returns the match or a
// null node; callers should test the node, not the path. For "a/b/c" it goes through "a" and
// "a/b", and skips a sibling "a/x" along with all its children.
std::pair<std::string, std::shared_ptr<Node>> findPath(const std::string& prefix, const std::shared_ptr<Node>& node,
                                                       std::string_view identity) {
  std::string path = node->Identity.empty() ? prefix : prefix.empty() ? node->Identity : prefix + "/" + node->Identity;
  if (path == identity) return {path, node};
  // Only a node whose path leads towards the identity can hold it.
  if (!identity.starts_with(path + "/")) return {"", nullptr};
  // The slash in the test above matters: without it, node "a" would seem to lead to "ab".
  for (const auto& c : node->Children) {
    auto found = findPath(path, c, identity);
    if (found.second) return found;
  }
  return {"", nullptr};
}

// Wraps a found node in bare parents so that it keeps its place in the tree: for "a/b/c" the
// result is "a" holding "b" holding the node. The parents have no fields, so an export of one
// project does not carry its parents' values or its siblings.
std::shared_ptr<Node> carrier(std::string_view name, std::shared_ptr<Node> node) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    size_t cut = name.find('/', start);
    segments.emplace_back(name.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  // Starts at the segment before the last, since the node itself stands for the last one. The test
  // comes before the decrement, which lets the unsigned index reach 0 and stop there; a name with
  // one segment skips the loop and returns the node as it is.
  for (size_t i = segments.size() - 1; i-- > 0;) {
    auto outer = NewNode(segments[i]);
    outer->Children.push_back(std::move(node));
    node = std::move(outer);
  }
  return node;
}

Result<Nodes> subtree(std::string_view identity, const Nodes& nodes, const Kind& kind) {
  // A path that names just a kind has no identity and selects all of its nodes.
  if (identity.empty()) return nodes;
  if (kind.Shape == ShapePath) {
    for (const auto& root : nodes) {
      // The found node brings its whole subtree along, so children of the project asked for are
      // exported too.
      auto [path, found] = findPath("", root, identity);
      if (found) return Nodes{carrier(identity, found)};
    }
    return Fail(notFound(identity, kind));
  }
  // Outside path kinds the identity is compared whole: "p/m" must match a model's full id, and "p"
  // alone finds nothing.
  for (const auto& n : nodes) {
    if (n->Identity == identity) return Nodes{n};
  }
  return Fail(notFound(identity, kind));
}

Result<Document> Export(const Context& ctx, source& src, std::string_view path) {
  // Parsing comes first, so a bad path is reported before the store is read.
  auto parsed = ParsePath(path);
  if (!parsed) return Fail(parsed.error());
  Document doc;
  for (const Kind& kind : Kinds()) {
    // Compares addresses, not names, so the parsed kind must point into the same table that
    // Kinds() returns. An empty path skips this test and takes in every kind.
    if (!path.empty() && parsed->kind != &kind) continue;
    auto nodes = nodesOfKind(ctx, src, kind);
    if (!nodes) return Fail(nodes.error());
    if (!path.empty()) {
      nodes = subtree(parsed->identity, *nodes, kind);
      if (!nodes) return Fail(nodes.error());
    }
    // Kinds without nodes are left out, which keeps the rule that the tree lists only kinds with
    // nodes.
    if (!nodes->empty()) doc.Tree.Kinds.push_back({kind.Name, std::move(*nodes)});
  }
  sortTree(doc.Tree);
  doc.Version = FormatVersion;
  return doc;
}

}  // namespace kiv::config
