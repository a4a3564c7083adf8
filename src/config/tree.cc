/*
 * Holds a fixed table of node kinds and, on top of it, typed field values, trees of nodes and the
 * paths that address them. BuildKinds fills the table once; identity checks, path parsing and
 * canonical sorting then work from its entries. Store values turn into a Value through anyValue,
 * sit in node fields, and are printed or compared according to their kind. Walks hand a growing
 * path from parent to child and follow whatever order the tree holds, so sortTree has to run first
 * where canonical order matters.
 */
#include "config/tree.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <map>
#include <typeinfo>

#include <fmt/format.h>

#include "base/format.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/names.h"
#include "db/projects/project_fields.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"

namespace kiv::config {
namespace {

// Supplies the types of project fields that differ from the default. env gives mapField, while a
// name missing from the table gives deflt, which BuildKinds passes as stringField.
fieldType projectFieldType(std::string_view name, fieldType deflt) {
  // The transparent std::less<> lets find take the string_view without building a std::string.
  static const std::map<std::string, fieldType, std::less<>> types = {
      {"context_files", listField}, {"git_remotes", listField}, {"languages", listField},
      {"attributes", listField},    {"spawns", listField},      {"env", mapField},
      {"context_budget", intField}, {"max_turn_iterations", intField}, {"cost_ceiling", floatField},
  };
  auto it = types.find(name);
  return it == types.end() ? deflt : it->second;
}

std::vector<fieldSpec> fieldSpecs(const std::vector<std::string>& names, fieldType deflt) {
  std::vector<fieldSpec> out;
  for (const auto& n : names) out.push_back({n, projectFieldType(n, deflt), {}});
  return out;
}

template <class List>
std::vector<std::string> Copy(const List& l) {
  return std::vector<std::string>(l.begin(), l.end());
}

Status aliasIdentity(std::string_view name) {
  if (db::ValidAlias(name)) return Ok();
  return Fail(Errorf("alias {} is not in [A-Za-z0-9._:+-]+", Quote(name)));
}

std::vector<Kind> BuildKinds() {
  std::vector<Kind> k;
  // add returns a pointer into k that the next push_back may invalidate, so it is used only within
  // the same statement.
  auto add = [&](std::string name, Shape shape, std::vector<fieldSpec> fields, std::vector<std::string> stores) {
    Kind kind;
    kind.Name = std::move(name);
    kind.Shape = shape;
    kind.Fields = std::move(fields);
    kind.Stores = std::move(stores);
    // Taken before the push, so row equals the index: projects gets 0 and settings 10. sortTree
    // orders by it, so moving an add call changes the canonical order.
    kind.row = static_cast<int>(k.size());
    k.push_back(std::move(kind));
    return &k.back();
  };
  add("projects", ShapePath, fieldSpecs(db::ProjectFieldNames(), stringField), {"projects"});
  // For tools, oneOf limits just the text form: the single text open, or else a list.
  add("purposes", ShapeSingle,
      {{"description", stringField, {}},
       {"write", stringField, db::WriteLevels()},
       {"tools", stringOrListField, {"open"}},
       {"instructions", stringField, {}},
       {"bare", boolField, {}}},
      {"purposes"})->identity = [](std::string_view s) { return db::ValidPurposeName(s); };
  add("model-aliases", ShapeSingle, {{"model", stringField, {}}}, {"model_aliases"})->identity = aliasIdentity;
  add("providers", ShapeSingle,
      {{"base_url", stringField, {}}, {"kind", stringField, Copy(db::ProviderKinds)}}, {"providers"})
      ->identity = [](std::string_view s) { return db::ValidNodeName("provider", s); };
  // slashedName lets the second part hold more slashes: a/b/c is accepted here, while credentials,
  // also ShapeQualified, refuses it.
  add("models", ShapeQualified,
      {{"capabilities", listField, {}},
       {"reasoning_effort", stringField, Copy(db::ReasoningEfforts)},
       {"reasoning_roundtrip", stringField, Copy(db::ReasoningRoundtrips)},
       {"usable_context", intField, {}},
       {"max_output_tokens", intField, {}},
       {"max_system_prompt_kib", intField, {}},
       {"input", floatField, {}},
       {"cache_read", floatField, {}},
       {"cache_write", floatField, {}},
       {"cache_write_1h", floatField, {}},
       {"output", floatField, {}},
       {"currency", stringField, {}}},
      {"models", "model_costs"})->slashedName = true;
  add("prompt-fragments", ShapeSingle,
      {{"content", stringField, {}},
       {"requires", listField, {}},
       {"forbids", listField, {}},
       {"category", stringField, {}},
       {"sort_order", intField, {}},
       {"enabled", boolField, {}}},
      {"prompt_fragments"});
  add("system-prompts", ShapeNone, {{"version", intField, {}}, {"content", stringField, {}}}, {"system_prompts"});
  add("tool-hosts", ShapeSingle, {{"hostname", stringField, {}}, {"user", stringField, {}}}, {"tool_hosts"});
  add("forge-adapters", ShapeSingle,
      {{"host", stringField, {}}, {"enabled", boolField, {}}, {"spec", stringField, {}}}, {"forge_adapters"});
  add("credentials", ShapeQualified, {{"fields", listField, {}}, {"public", listField, {}}}, {"credentials"});
  add("settings", ShapeSingle, {{"value", stringField, {}}}, {"settings"});
  return k;
}

}  // namespace

const std::vector<Kind>& Kinds() {
  // A local static is initialised once even under concurrent first calls and is const afterwards,
  // so Kind pointers from KindByName and ParsePath stay valid until program exit.
  static const std::vector<Kind> kinds = BuildKinds();
  return kinds;
}

const Kind* KindByName(std::string_view name) {
  for (const Kind& k : Kinds()) {
    if (k.Name == name) return &k;
  }
  return nullptr;
}

std::vector<std::string> KindNames() {
  std::vector<std::string> out;
  for (const Kind& k : Kinds()) out.push_back(k.Name);
  return out;
}

// The pointer refers into this kind's Fields, so it lives no longer than the Kind; nullptr means
// the kind has no such field.
const fieldSpec* Kind::field(std::string_view name) const {
  for (const fieldSpec& f : Fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string Kind::fieldNamesText() const {
  std::vector<std::string> names;
  for (const fieldSpec& f : Fields) names.push_back(f.name);
  return fmt::format("{}", fmt::join(names, ", "));
}

// Goes from shape to content: whether an identity is allowed or required, how it divides into
// segments, the kind's own callback, then the general node name rule. The first failure is
// returned.
Status Kind::checkIdentity(std::string_view id) const {
  if (Shape == ShapeNone) {
    if (id.empty()) return Ok();
    return Fail(Errorf("{}: this kind has no identity; a node is {} alone", Name, Name));
  }
  if (id.empty()) return Fail(Errorf("{}: identity is required", Name));
  auto wrap = [&](const Error& e) { return Fail(WrapText(fmt::format("{}: {}", Name, e.message()), e)); };
  switch (Shape) {
    case ShapePath:
      // A project path returns from this case either way, so ValidProjectName decides alone and
      // the checks after the switch are not reached.
      if (auto st = db::ValidProjectName(id); !st) return wrap(st.error());
      return Ok();
    case ShapeQualified: {
      // For a/b, cut is 1 and cut + 1 = 2 is below the size 3, so both parts have text. /b fails
      // on cut > 0, and a/ fails because 2 is not below 2.
      size_t cut = id.find('/');
      bool ok = cut != std::string_view::npos && cut > 0 && cut + 1 < id.size();
      if (ok && !slashedName && id.find('/', cut + 1) != std::string_view::npos) ok = false;
      if (!ok) {
        return Fail(Errorf("{}: identity {} must be exactly two non-empty segments joined by /", Name, Quote(id)));
      }
      break;
    }
    // ShapeSingle lands here; ShapeNone has already returned before the switch.
    default:
      if (id.find('/') != std::string_view::npos) {
        return Fail(Errorf("{}: identity {} must be one segment, not a path", Name, Quote(id)));
      }
  }
  // Kinds without a rule of their own leave identity empty, and calling an empty std::function
  // would throw.
  if (identity) {
    if (auto st = identity(id); !st) return wrap(st.error());
  }
  // Whatever the kind, an identity is text a store can hold and a terminal can show, as the
  // verbs that create nodes require of a name.
  if (auto st = db::ValidNodeName("node", id, true); !st) return wrap(st.error());
  return Ok();
}

// ---- values ----

std::optional<std::string> Value::String() const {
  // The accessors return a copy, or nullopt when the kind differs. Nothing is converted, so Float
  // on a whole number gives nullopt.
  if (kind != ValueString) return std::nullopt;
  return str;
}
std::optional<std::vector<std::string>> Value::Strings() const {
  if (kind != ValueList) return std::nullopt;
  return list;
}
std::optional<int64_t> Value::Int() const {
  if (kind != ValueInt) return std::nullopt;
  return i;
}
std::optional<double> Value::Float() const {
  if (kind != ValueFloat) return std::nullopt;
  return f;
}
std::optional<bool> Value::Bool() const {
  if (kind != ValueBool) return std::nullopt;
  return b;
}
std::optional<std::string> Value::RefName() const {
  if (kind != ValueRef) return std::nullopt;
  return ref;
}
std::optional<std::vector<MapEntry>> Value::MapEntries() const {
  if (kind != ValueMap) return std::nullopt;
  return m;
}

std::string FloatText(double v) { return FloatGeneral(v); }

// The result cannot be read back reliably: the text "a, b" and the list of a and b both print as
// a, b. Empty texts, lists and maps get a visible form.
std::string Value::Text() const {
  switch (kind) {
    case ValueString: return str.empty() ? "\"\"" : str;
    case ValueList: return list.empty() ? "[]" : fmt::format("{}", fmt::join(list, ", "));
    case ValueInt: return std::to_string(i);
    case ValueFloat: return FloatText(f);
    case ValueBool: return b ? "true" : "false";
    case ValueRef: return "{placeholder: " + ref + "}";
    case ValueMap: {
      if (m.empty()) return "{}";
      std::string out;
      for (const MapEntry& e : m) {
        // Each entry adds at least its equals sign, so an empty out marks the first one. Entries x
        // with text 1 and y with reference t give x=1, y={placeholder: t}.
        if (!out.empty()) out += ", ";
        out += e.Name + "=" + e.Value.Text();
      }
      return out;
    }
  }
  return "";
}

bool Value::Equal(const Value& o) const {
  // Kinds are compared before contents, so whole number 1 and real 1.0 are not equal.
  if (kind != o.kind) return false;
  switch (kind) {
    case ValueString: return str == o.str;
    case ValueList: return list == o.list;
    case ValueInt: return i == o.i;
    case ValueFloat: return f == o.f;
    case ValueBool: return b == o.b;
    case ValueRef: return ref == o.ref;
    case ValueMap: {
      // With equal sizes and names unique within each map, finding each entry of this map in the
      // other is enough; no second pass the other way is needed.
      if (m.size() != o.m.size()) return false;
      for (const MapEntry& e : m) {
        auto it = std::find_if(o.m.begin(), o.m.end(), [&](const MapEntry& x) { return x.Name == e.Name; });
        if (it == o.m.end() || !e.Value.Equal(it->Value)) return false;
      }
      return true;
    }
  }
  return false;
}

Value Str(std::string s) {
  // kind needs no assignment here, as a default Value is already ValueString.
  Value v;
  v.str = std::move(s);
  return v;
}
Value Strs(std::vector<std::string> items) {
  Value v;
  v.kind = ValueList;
  v.list = std::move(items);
  return v;
}
Value Num(int64_t n) {
  Value v;
  v.kind = ValueInt;
  v.i = n;
  return v;
}
Value Float(double f) {
  Value v;
  v.kind = ValueFloat;
  v.f = f;
  return v;
}
Value Bool(bool b) {
  Value v;
  v.kind = ValueBool;
  v.b = b;
  return v;
}
Value Ref(std::string name) {
  Value v;
  v.kind = ValueRef;
  v.ref = std::move(name);
  return v;
}
Value Map(std::vector<MapEntry> entries) {
  Value v;
  v.kind = ValueMap;
  v.m = std::move(entries);
  return v;
}

namespace {

Value FromMap(const db::StringMap& map) {
  std::vector<MapEntry> entries;
  for (const auto& [k, val] : map) entries.push_back({k, Str(val)});  // std::map: byte order
  return Map(std::move(entries));
}

std::string TypeName(const std::type_info& t) {
  int status = 0;
  // The demangled name is malloc memory owned by the caller, so it is copied into out before free.
  // On failure the raw type name is used, and free accepts a null pointer.
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : t.name();
  std::free(name);
  return out;
}

}  // namespace

// The pointer form of any_cast matches the exact stored type without conversion, so int and
// int64_t need a branch each, and a float reaches the error at the end.
Result<Value> anyValue(const std::any& v) {
  if (auto* s = std::any_cast<std::string>(&v)) return Str(*s);
  if (auto* s = std::any_cast<const char*>(&v)) return Str(*s);
  if (auto* n = std::any_cast<int64_t>(&v)) return Num(*n);
  if (auto* n = std::any_cast<int>(&v)) return Num(*n);
  if (auto* d = std::any_cast<double>(&v)) return Float(*d);
  if (auto* b = std::any_cast<bool>(&v)) return Bool(*b);
  if (auto* l = std::any_cast<db::StringList>(&v)) return Strs(*l);
  // A missing list becomes an empty one, so the two cannot be told apart afterwards.
  if (auto* l = std::any_cast<std::optional<db::StringList>>(&v)) return Strs(l->value_or(db::StringList{}));
  if (auto* m = std::any_cast<db::StringMap>(&v)) return FromMap(*m);
  if (auto* m = std::any_cast<std::optional<db::StringMap>>(&v)) return FromMap(m->value_or(db::StringMap{}));
  if (auto* r = std::any_cast<db::RowValue>(&v)) {
    // The active alternative is put into a new any and takes the same tests, so one without a
    // branch above is refused too.
    return std::visit([](const auto& x) { return anyValue(std::any(x)); }, *r);
  }
  return Fail(Errorf("config: cannot put a {} in a document", v.has_value() ? TypeName(v.type()) : "nothing"));
}

// ---- nodes and trees ----

std::optional<Value> Node::Field(std::string_view name) const {
  for (const auto& f : Fields) {
    if (f.Name == name) return f.Value;
  }
  return std::nullopt;
}

std::vector<std::string> Node::FieldNames() const {
  std::vector<std::string> out;
  for (const auto& f : Fields) out.push_back(f.Name);
  // Sorts the copied names and leaves the node's own field order alone; duplicates stay.
  std::sort(out.begin(), out.end());
  return out;
}

Status walkPaths(const Node& node, const std::string& prefix, const PathVisitor& visit) {
  // This path is also the prefix for the children: projects and myapp give projects/myapp, and a
  // child code then gives projects/myapp/code.
  std::string path = node.Identity.empty() ? prefix : prefix.empty() ? node.Identity : prefix + "/" + node.Identity;
  if (auto st = visit(path, node); !st) return st;
  for (const auto& child : node.Children) {
    if (auto st = walkPaths(*child, path, visit); !st) return st;
  }
  return Ok();
}

std::string KindNodes::NodeCount() const {
  std::vector<std::string> ids;
  for (const auto& n : Nodes) {
    // Nodes without an identity count in the number but not in the list, so identities a and empty
    // give "2 node(s): a".
    if (!n->Identity.empty()) ids.push_back(n->Identity);
  }
  if (ids.empty()) return fmt::format("{} node(s)", Nodes.size());
  return fmt::format("{} node(s): {}", Nodes.size(), fmt::join(ids, ", "));
}

Status walkTree(const Tree& tree, const TreeVisitor& visit) {
  for (const KindNodes& kn : tree.Kinds) {
    for (const auto& node : kn.Nodes) {
      // The kind name is the starting prefix, so a node without an identity is visited under the
      // kind name alone.
      auto st = walkPaths(*node, kn.Kind, [&](const std::string& path, const Node& n) { return visit(kn.Kind, path, n); });
      if (!st) return st;
    }
  }
  return Ok();
}

void sortNodes(std::vector<std::shared_ptr<Node>>& nodes) {
  // The pointers are dereferenced, so the list must hold no null. Nodes with equal identities keep
  // their relative order.
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a->Identity < b->Identity; });
  for (auto& n : nodes) {
    std::stable_sort(n->Fields.begin(), n->Fields.end(),
                     [](const kiv::config::Field& a, const kiv::config::Field& b) { return a.Name < b.Name; });
    sortNodes(n->Children);
  }
}

void sortTree(Tree& tree) {
  auto rank = [](const KindNodes& kn) {
    const Kind* k = KindByName(kn.Kind);
    // A kind not in the table ranks at the table size, 11, behind the last row, 10.
    return k ? k->row : static_cast<int>(Kinds().size());
  };
  std::stable_sort(tree.Kinds.begin(), tree.Kinds.end(),
                   [&](const KindNodes& a, const KindNodes& b) { return rank(a) < rank(b); });
  for (auto& kn : tree.Kinds) sortNodes(kn.Nodes);
}

// Outer space goes first, then slashes at both ends, and the first remaining slash divides kind
// from identity: /projects/myapp/code/ gives projects and myapp/code.
Result<ParsedPath> ParsePath(std::string_view path) {
  path = TrimSpace(path);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // An empty path, or one of slashes alone, yields a null kind, so callers must test kind before
  // using it.
  if (path.empty()) return ParsedPath{};
  size_t cut = path.find('/');
  std::string_view head = path.substr(0, cut);
  std::string_view rest = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
  const Kind* kind = KindByName(head);
  if (kind == nullptr) {
    return Fail(Errorf("unknown node kind {}: a path starts with one of {}", Quote(head), fmt::join(KindNames(), ", ")));
  }
  // checkIdentity would refuse an empty identity for most kinds, but here it selects the whole
  // kind, so the check is skipped.
  if (!rest.empty()) {
    if (auto st = kind->checkIdentity(rest); !st) return Fail(st.error());
  }
  return ParsedPath{kind, std::string(rest)};
}

}  // namespace kiv::config
