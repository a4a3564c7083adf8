/*
 * Turns the text of a configuration document into a typed Document. Parse limits the input, reads
 * it as YAML and hands each top-level key to a reader; parseKind, parseNode and parseValue then
 * descend through kinds, nodes and fields, passing down the location that error messages name. The
 * first failure ends the parse, so a caller never gets a partial document. Placeholder references
 * are checked after the whole mapping has been read, because a declaration may stand below its
 * use. Intermediate pairs point into the YAML tree, while the finished document holds its own
 * strings.
 */
#include "config/document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/yaml.h"
#include "db/projects/project_fields.h"
#include "db/projects/projects.h"

namespace kiv::config {
namespace {

constexpr std::string_view kConfigKey = "config";
constexpr std::string_view kPlaceholdersKey = "placeholders";
constexpr std::string_view kChildrenKey = "children";
constexpr std::string_view kPlaceholderKey = "placeholder";

using YKind = YamlNode::Kind;

// The value is borrowed from the YAML tree that Parse keeps as a local, so a pair must not outlive
// that tree. It may still be an alias, which is why readers call deref on it.
struct pair {
  std::string key;
  const YamlNode* value;
};

const YamlNode& deref(const YamlNode& n) { return Deref(n); }

// The word a message uses for a node of the wrong form.
const char* nodeKindName(const YamlNode& n) {
  switch (n.kind) {
    case YKind::kDocument: return "document";
    case YKind::kSequence: return "list";
    case YKind::kMapping: return "mapping";
    case YKind::kScalar: return "scalar";
    case YKind::kAlias: return "alias";
    default: return "empty value";
  }
}

// The tag decides, not the look of the text: a plain 5 is tagged !!int and fails this test, while
// a quoted "5" is tagged !!str and passes.
bool isStr(const YamlNode& n) { return n.kind == YKind::kScalar && n.tag == "!!str"; }
bool isNull(const YamlNode& n) { return n.kind == YKind::kScalar && n.tag == "!!null"; }

// Returns the entries in document order and refuses keys that are not strings or that repeat.
// Callers rely on this uniqueness and do not test for duplicates themselves.
Result<std::vector<pair>> mappingPairs(const YamlNode& node, const std::string& loc) {
  const YamlNode& n = deref(node);
  if (n.kind != YKind::kMapping) return Fail(Errorf("{}: a mapping was expected, got a {}", loc, nodeKindName(n)));
  std::vector<pair> out;
  std::set<std::string, std::less<>> seen;
  // Keys and values alternate among the children, so the step is two; the bound keeps the value's
  // index inside the list.
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const YamlNode& k = deref(n.children[i]);
    if (!isStr(k)) return Fail(Errorf("{}: a key is a string, got a {}", loc, nodeKindName(k)));
    if (!seen.insert(k.value).second) return Fail(Errorf("{}: the key {} appears twice", loc, Quote(k.value)));
    out.push_back({k.value, &n.children[i + 1]});
  }
  return out;
}

// An optional sign and decimal digits that fit 64 bits.
std::optional<int64_t> decimalInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Digits are tested by hand so that other spellings of whole numbers, such as 0x1F or 1_000, are
  // refused and not read in part.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars accepts a leading minus but not a plus, so +5 is read as 5 while -5 is passed on
  // unchanged.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Catches overflow: 9223372036854775808 consists of digits alone but is one past the largest
  // 64-bit value, so from_chars reports an error and no number is returned.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> finiteReal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // The whole text has to be consumed, so 1.5x fails. from_chars itself accepts inf and nan, which
  // the isfinite test turns away, and 1e400 fails as out of range.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Takes exactly these six spellings; yes, on or tRUE give no value, and the caller reports them.
std::optional<bool> boolSpelling(std::string_view text) {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

// Serves the format version. A quoted "1" is a string by its tag and is refused with the second
// message, while a number such as 0x1 gets the first.
Result<int64_t> intValue(const YamlNode& node) {
  const YamlNode& n = deref(node);
  if (n.kind == YKind::kScalar && n.tag == "!!int") {
    if (auto v = decimalInt(n.value)) return *v;
    return Fail(Errorf("`{}:`: {} is not a decimal whole number", kConfigKey, Quote(n.value)));
  }
  return Fail(Errorf("`{}:` is the format version, a whole number", kConfigKey));
}

// An empty oneOf list means that the field takes any text. Otherwise the comparison is exact,
// including case.
Status checkOneOf(const fieldSpec& spec, const std::string& text, const std::string& loc) {
  if (spec.oneOf.empty() || std::find(spec.oneOf.begin(), spec.oneOf.end(), text) != spec.oneOf.end()) return Ok();
  return Fail(Errorf("{}: {} is not one of {}", loc, Quote(text), fmt::join(spec.oneOf, ", ")));
}

Result<Value> parseScalar(const fieldSpec& spec, const YamlNode& n, const std::string& loc) {
  // Tested ahead of the type switch so that an empty value gets advice on leaving the field unset
  // and not a message about a wrong type.
  if (n.tag == "!!null") {
    return Fail(Errorf("{} is empty: omit the key to leave the field unset (inherit), or write a value", loc));
  }
  switch (spec.typ) {
    case intField:
      if (n.tag == "!!int") {
        if (auto v = decimalInt(n.value)) return Num(*v);
        return Fail(Errorf("{}: {} is not a decimal whole number", loc, Quote(n.value)));
      }
      return Fail(Errorf("{} is a whole number, got {} {}", loc, n.tag, Quote(n.value)));
    case floatField:
      // A number without a fraction is tagged !!int, so a float field has to accept both tags: 2
      // is stored as the float 2.0.
      if (n.tag == "!!float" || n.tag == "!!int") {
        if (auto v = finiteReal(n.value)) return Float(*v);
        return Fail(Errorf("{}: {} is not a finite number", loc, Quote(n.value)));
      }
      return Fail(Errorf("{} is a number, got {} {}", loc, n.tag, Quote(n.value)));
    case boolField:
      if (n.tag == "!!bool") {
        if (auto v = boolSpelling(n.value)) return Bool(*v);
        return Fail(Errorf("{}: {} is not true or false", loc, Quote(n.value)));
      }
      return Fail(Errorf("{} is true or false, got {} {}", loc, n.tag, Quote(n.value)));
    // Reached by string fields and by fields that take a string or a list; parseValue turns
    // scalars away from map fields, and non-null ones from list fields. A plain 5 or true is
    // refused and not converted to text.
    default:
      if (n.tag == "!!str") {
        if (auto st = checkOneOf(spec, n.value, loc); !st) return Fail(st.error());
        return Str(n.value);
      }
      return Fail(Errorf("{} is a string, got {} {} — quote it if it is meant literally", loc, n.tag, Quote(n.value)));
  }
}

// Reads a mapping with the single key `placeholder` and checks its form alone. Whether the name is
// declared is settled by checkReferences once the whole document has been read.
Result<Value> parseReference(const YamlNode& node, const std::string& loc) {
  auto pairs = mappingPairs(node, loc);
  if (!pairs) return Fail(pairs.error());
  if (pairs->size() == 1 && (*pairs)[0].key == kPlaceholderKey) {
    const YamlNode& v = deref(*(*pairs)[0].value);
    if (isStr(v) && !v.value.empty()) return Ref(v.value);
    return Fail(Errorf("{}: the `{}:` reference names a declaration, so its value is a placeholder name", loc,
                       kPlaceholderKey));
  }
  std::vector<std::string> keys;
  for (const pair& p : *pairs) keys.push_back(p.key);
  // In the format string a doubled brace prints one brace, so the example in the message comes out
  // as {placeholder: some-name}.
  return Fail(Errorf("{}: a placeholder reference is a mapping with the single key `{}:` (for example `{{{}: some-name}}`), got {{{}}}",
                     loc, kPlaceholderKey, kPlaceholderKey, fmt::join(keys, ", ")));
}

Result<Value> parseMapValue(const YamlNode& node, const std::string& loc) {
  auto pairs = mappingPairs(node, loc);
  if (!pairs) return Fail(pairs.error());
  std::vector<MapEntry> entries;
  for (const pair& p : *pairs) {
    // Names are held to the rule for environment variables, whichever map field is being read.
    if (auto st = db::ValidEnvName(p.key); !st) return Fail(WrapText(fmt::format("{}: {}", loc, st.error().message()), st.error()));
    const YamlNode& v = deref(*p.value);
    // Map values do not nest, so a mapping in this place can be nothing but a reference.
    if (v.kind == YKind::kMapping) {
      auto ref = parseReference(v, loc + "." + p.key);
      if (!ref) return Fail(ref.error());
      entries.push_back({p.key, *ref});
    } else if (isStr(v)) {
      // A plain number is refused here because of its tag: PORT: 8080 fails, and PORT: "8080" is
      // stored as text.
      entries.push_back({p.key, Str(v.value)});
    } else {
      return Fail(Errorf("{}.{}: a string or a `{{{}: name}}` reference, got a {}", loc, p.key, kPlaceholderKey,
                         nodeKindName(v)));
    }
  }
  return Map(std::move(entries));
}

// The YAML form selects the branch and the field's type then decides whether that form is allowed.
// The location built here, with the node's path and the field name, is used by the readers it
// calls.
Result<Value> parseValue(const fieldSpec& spec, const YamlNode& node, const std::string& path) {
  std::string loc = fmt::format("{}: field {}", path, Quote(spec.name));
  const YamlNode& n = deref(node);
  switch (n.kind) {
    case YKind::kSequence: {
      if (spec.typ == mapField) return Fail(Errorf("{} is a mapping of names to values, not a list", loc));
      if (spec.typ != listField && spec.typ != stringOrListField) return Fail(Errorf("{} is not a list", loc));
      std::vector<std::string> items;
      // An empty sequence passes through the loop untouched and gives an empty list, which is a
      // value and not an unset field.
      for (const YamlNode& item : n.children) {
        const YamlNode& it = deref(item);
        if (!isStr(it)) return Fail(Errorf("{}: every entry is a string, got a {}", loc, nodeKindName(it)));
        items.push_back(it.value);
      }
      return Strs(std::move(items));
    }
    case YKind::kMapping:
      if (spec.typ == mapField) return parseMapValue(n, loc);
      // For a field that is not a map, a mapping can just mean a placeholder reference, whatever
      // the field's type, so list and number fields may be references too.
      return parseReference(n, loc);
    case YKind::kScalar:
      if (spec.typ == mapField) return Fail(Errorf("{} is a mapping of names to values, not a scalar", loc));
      // Null is let through on purpose: parseScalar refuses it with the advice on empty values,
      // which fits better than a message asking for a list.
      if (spec.typ == listField && !isNull(n)) {
        // Every consumer takes a list field as a list; one bare text would silently mean nothing.
        return Fail(Errorf("{} is a list, got {} {} — write it as a sequence, such as [{}]", loc, n.tag,
                           Quote(n.value), n.value));
      }
      return parseScalar(spec, n, loc);
    default:
      return Fail(Errorf("{}: cannot read a {} as a value", loc, nodeKindName(n)));
  }
}

// The field a key gives on a node of the kind: its spec and its full name.
Result<const fieldSpec*> parseField(const std::string& key, const Kind& kind, const std::string& path) {
  // A field's own name is tried before the alias table, so an alias cannot hide a real field of
  // the kind.
  if (const fieldSpec* f = kind.field(key)) return f;
  const auto& aliases = db::fieldAliases();
  if (auto it = aliases.find(key); it != aliases.end()) {
    // The alias table is shared by all kinds, so its target has to be a field of this kind too;
    // otherwise the key is reported as unknown.
    if (const fieldSpec* f = kind.field(it->second)) return f;
  }
  // parseNode skips this key for path-shaped kinds, so the branch is reached for other shapes,
  // where it explains why the key has no meaning.
  if (key == kChildrenKey) {
    return Fail(Errorf("{}: unknown field {} — `{}:` belongs to a project, whose identity is a path; this kind's fields are {}",
                       path, Quote(key), kChildrenKey, kind.fieldNamesText()));
  }
  return Fail(Errorf("{}: unknown field {} (this kind's fields are {})", path, Quote(key), kind.fieldNamesText()));
}

// Reads a node's own fields and fills no children. `path` serves error messages, while `identity`
// is what the node stores.
Result<std::shared_ptr<Node>> parseNode(const std::string& identity, const YamlNode& node, const std::string& path,
                                        const Kind& kind) {
  auto out = std::make_shared<Node>();
  out->Identity = identity;
  const YamlNode& n = deref(node);
  if (isNull(n) || n.kind == YKind::kEmpty) return out;
  if (n.kind != YKind::kMapping) {
    return Fail(Errorf("{}: a node is a mapping of its fields, got a {}", path, nodeKindName(n)));
  }
  auto pairs = mappingPairs(n, path);
  if (!pairs) return Fail(pairs.error());
  for (const pair& p : *pairs) {
    // Left to parseProjectNode, which goes through the same mapping again and follows this key
    // alone.
    if (kind.Shape == ShapePath && p.key == kChildrenKey) continue;
    auto spec = parseField(p.key, kind, path);
    if (!spec) return Fail(spec.error());
    auto value = parseValue(**spec, *p.value, path);
    if (!value) return Fail(value.error());
    // Stored under the name from the spec, so a field written with an alias appears under its
    // proper name in the document.
    out->Fields.push_back({(*spec)->name, std::move(*value)});
  }
  return out;
}

// Carries three forms of one name. For b below a, path is projects/a/b and is used in messages,
// name is a/b and is used for the identity check, and identity is the last segment b, which the
// node keeps.
Result<std::shared_ptr<Node>> parseProjectNode(const std::string& path, const std::string& identity,
                                               const std::string& name, const YamlNode& node, const Kind& kind) {
  auto out = parseNode(identity, node, path, kind);
  if (!out) return out;
  auto pairs = mappingPairs(node, path);
  if (!pairs) return Fail(pairs.error());
  for (const pair& p : *pairs) {
    if (p.key != kChildrenKey) continue;
    std::string loc = path + ".children";
    auto children = mappingPairs(*p.value, loc);
    if (!children) return Fail(children.error());
    for (const pair& c : *children) {
      // A child key is one segment, like a root key: a/b under children would read as a
      // grandchild that no mapping shows.
      if (c.key.find('/') != std::string::npos) {
        // For the key b/c under projects/a, the message suggests projects/a/b..., the place where
        // the nesting should begin.
        return Fail(Errorf("{}: {} is not a node name (want {}/{}...): a project's children live under `{}:`", loc,
                           Quote(c.key), path, c.key.substr(0, c.key.find('/')), kChildrenKey));
      }
      std::string child_name = name + "/" + c.key;
      // The whole path is checked and not just the new segment, so rules on the complete identity
      // apply at each depth.
      if (auto st = kind.checkIdentity(child_name); !st) return Fail(st.error());
      // Recurses once per level of children. A failed child is returned as it is, since its
      // message already holds the full path.
      auto child = parseProjectNode(path + "/" + c.key, c.key, child_name, *c.value, kind);
      if (!child) return child;
      (*out)->Children.push_back(std::move(*child));
    }
  }
  return out;
}

// Handles a root project. The empty and slash tests come before checkIdentity, so those two
// mistakes get a message that explains the nesting.
Result<std::shared_ptr<Node>> parseProject(const std::string& key, const YamlNode& node, const Kind& kind) {
  if (key.empty()) return Fail(Errorf("{}: an empty node name", kind.Name));
  if (key.find('/') != std::string::npos) {
    return Fail(Errorf("{}: {} is not a node name (want {}/{}...): a project's children live under `{}:`", kind.Name,
                       Quote(key), kind.Name, key, kChildrenKey));
  }
  if (auto st = kind.checkIdentity(key); !st) return Fail(st.error());
  return parseProjectNode(kind.Name + "/" + key, key, key, node, kind);
}

// The kind's shape tells how many levels of keys stand above a node: none when the mapping is the
// node itself, one for single and path shapes, and two for the rest.
Result<std::vector<std::shared_ptr<Node>>> parseKind(const YamlNode& node, const Kind& kind) {
  const YamlNode& n = deref(node);
  if (n.kind != YKind::kMapping) {
    return Fail(Errorf("{}: a node kind's value is a mapping of its nodes, got a {}", kind.Name, nodeKindName(n)));
  }
  std::vector<std::shared_ptr<Node>> nodes;
  if (kind.Shape == ShapeNone) {
    auto one = parseNode("", n, kind.Name, kind);
    if (!one) return Fail(one.error());
    // A node without fields is dropped, so the list stays empty and Parse leaves the kind out of
    // the tree.
    if (!(*one)->Fields.empty()) nodes.push_back(std::move(*one));
    return nodes;
  }
  auto pairs = mappingPairs(n, kind.Name);
  if (!pairs) return Fail(pairs.error());
  for (const pair& p : *pairs) {
    switch (kind.Shape) {
      case ShapeSingle: {
        if (auto st = kind.checkIdentity(p.key); !st) return Fail(st.error());
        auto one = parseNode(p.key, *p.value, kind.Name + "/" + p.key, kind);
        if (!one) return Fail(one.error());
        nodes.push_back(std::move(*one));
        break;
      }
      case ShapePath: {
        auto one = parseProject(p.key, *p.value, kind);
        if (!one) return Fail(one.error());
        nodes.push_back(std::move(*one));
        break;
      }
      default: {
        // The first key must be a plain segment because it is joined with the inner key: x holding
        // y gives the identity x/y, and a slash in x would blur where the first part ends.
        if (p.key.empty() || p.key.find('/') != std::string::npos) {
          return Fail(Errorf("{}: {} is not a segment of an identity", kind.Name, Quote(p.key)));
        }
        auto inner = mappingPairs(*p.value, kind.Name + "/" + p.key);
        if (!inner) return Fail(inner.error());
        for (const pair& q : *inner) {
          std::string id = p.key + "/" + q.key;
          // The inner key has no test of its own; the joined identity is checked as a whole.
          if (auto st = kind.checkIdentity(id); !st) return Fail(st.error());
          auto one = parseNode(id, *q.value, kind.Name + "/" + id, kind);
          if (!one) return Fail(one.error());
          nodes.push_back(std::move(*one));
        }
      }
    }
  }
  return nodes;
}

// Reads the declarations, each a mapping whose sole permitted key is `description`, and returns
// them ordered by name.
Result<std::vector<Placeholder>> parsePlaceholders(const YamlNode& node) {
  const std::string loc(kPlaceholdersKey);
  const YamlNode& n = deref(node);
  if (n.kind != YKind::kMapping) return Fail(Errorf("{}: a mapping of declared names, got a {}", loc, nodeKindName(n)));
  auto pairs = mappingPairs(n, loc);
  if (!pairs) return Fail(pairs.error());
  std::vector<Placeholder> out;
  for (const pair& p : *pairs) {
    if (!validPlaceholderName(p.key)) {
      return Fail(Errorf("{}: {} is not a placeholder name (letters, digits, dash, underscore and dot)", loc, Quote(p.key)));
    }
    auto decl = mappingPairs(*p.value, loc + "." + p.key);
    if (!decl) return Fail(decl.error());
    std::string description;
    for (const pair& d : *decl) {
      if (d.key != "description") {
        return Fail(Errorf("{}.{}: unknown key {} (a declaration carries a `description:`)", loc, p.key, Quote(d.key)));
      }
      const YamlNode& v = deref(*d.value);
      if (!isStr(v)) return Fail(Errorf("{}.{}: `description:` is a string", loc, p.key));
      description = v.value;
    }
    // Also catches a declaration without the key, since the text starts out empty. Trimming is for
    // the test alone; the description is stored as written.
    if (TrimSpace(description).empty()) {
      return Fail(Errorf("{}.{}: a declaration needs a description — it is what the operator is shown when asked for the value",
                         loc, p.key));
    }
    out.push_back({p.key, description});
  }
  // Names are unique here because mappingPairs refuses repeated keys, so the result does not
  // depend on the order in the file.
  std::stable_sort(out.begin(), out.end(), [](const Placeholder& a, const Placeholder& b) { return a.Name < b.Name; });
  return out;
}

// Needs both the placeholders and the tree filled in. References can sit in two places, as the
// value of a field or as an entry of a map field; list entries are plain strings and need no look.
Status checkReferences(const Document& doc) {
  std::set<std::string, std::less<>> declared;
  for (const auto& p : doc.Placeholders) declared.insert(p.Name);
  return walkTree(doc.Tree, [&](const std::string&, const std::string& path, const Node& node) -> Status {
    for (const auto& f : node.Fields) {
      if (f.Value.kind == ValueRef && !declared.contains(f.Value.ref)) {
        return Fail(Errorf("{}: field {} references the placeholder {}, which this document does not declare under `{}:`",
                           path, Quote(f.Name), Quote(f.Value.ref), kPlaceholdersKey));
      }
      if (f.Value.kind != ValueMap) continue;
      for (const auto& e : f.Value.m) {
        if (e.Value.kind == ValueRef && !declared.contains(e.Value.ref)) {
          return Fail(Errorf(
              "{}: field {} key {} references the placeholder {}, which this document does not declare under `{}:`", path,
              Quote(f.Name), Quote(e.Name), Quote(e.Value.ref), kPlaceholdersKey));
        }
      }
    }
    return Ok();
  });
}

// Nodes the tree holds without following aliases; iterative, the tree may be deep.
size_t countNodes(const YamlNode& root) {
  size_t count = 0;
  std::vector<const YamlNode*> todo = {&root};
  while (!todo.empty()) {
    const YamlNode* n = todo.back();
    todo.pop_back();
    ++count;
    // Pointers into the children stay valid because the tree is not changed during the walk. An
    // alias adds just itself to the count, not the nodes it refers to.
    for (const auto& c : n->children) todo.push_back(&c);
  }
  return count;
}

}  // namespace

// Compares character ranges directly, so the answer does not depend on the locale, and letters
// outside ASCII are refused.
bool validPlaceholderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

Result<Document> Parse(std::string_view text) {
  // Tested before the YAML reader runs, so an oversized text costs no parsing. A text of exactly
  // the limit is accepted.
  if (text.size() > kMaxDocumentBytes) {
    return Fail(Errorf("the document: {} bytes is more than the {} a configuration document may hold", text.size(),
                       kMaxDocumentBytes));
  }
  auto yaml = ReadYaml(text);
  if (!yaml) {
    // A loop of aliases is passed on without the prefix, since such a text is readable YAML and
    // calling it no YAML document would mislead.
    if (Is(yaml.error(), ErrYamlAliasLoop)) return Fail(yaml.error());
    return Fail(WrapText("not a YAML document: " + yaml.error().message(), yaml.error()));
  }
  const YamlNode& doc = *yaml;
  // A high node count alone is no fault: a long document without aliases holds as many nodes as it
  // expands to and passes. The count walks the whole tree, so it runs just when the cap is
  // exceeded.
  if (doc.expanded > kYamlExpansionCap && countNodes(doc) < doc.expanded) {
    return Fail(Errorf("the document: its aliases expand past {} nodes", kYamlExpansionCap));
  }
  const YamlNode& root0 = DocumentChild(doc);
  // Covers a text with no content. A written null or ~ has text of its own, so it goes on to the
  // next test and is refused there as a scalar.
  if (doc.kind != YKind::kDocument || doc.children.empty() || (isNull(root0) && root0.value.empty())) {
    return Fail(Errorf("empty document: a configuration document starts with `{}: {}`", kConfigKey, FormatVersion));
  }
  const YamlNode& root = deref(root0);
  if (root.kind != YKind::kMapping) {
    return Fail(Errorf("a configuration document is a mapping of the format version, the placeholders and one key per node kind, got a {}",
                       nodeKindName(root)));
  }
  auto pairs = mappingPairs(root, "the document");
  if (!pairs) return Fail(pairs.error());
  Document out;
  bool have_version = false;
  const YamlNode* placeholders = nullptr;
  // Keys may come in any order, and the first bad one ends the parse. An error in a kind that
  // stands above the version key is therefore reported before a wrong version.
  for (const pair& p : *pairs) {
    if (p.key == kConfigKey) {
      auto v = intValue(*p.value);
      if (!v) return Fail(v.error());
      if (*v != FormatVersion) {
        return Fail(Errorf("unknown configuration format version {} (this server writes and reads {})", *v, FormatVersion));
      }
      have_version = true;
    } else if (p.key == kPlaceholdersKey) {
      // Just remembered here and read after the loop, so problems in the kinds are reported ahead
      // of problems in the declarations.
      placeholders = p.value;
    } else if (const Kind* kind = KindByName(p.key)) {
      auto nodes = parseKind(*p.value, *kind);
      if (!nodes) return Fail(nodes.error());
      // A kind with an empty mapping leaves no entry in the tree, so later code sees it as if the
      // key were absent.
      if (!nodes->empty()) out.Tree.Kinds.push_back({kind->Name, std::move(*nodes)});
    } else {
      return Fail(Errorf("unknown key {}: the document's keys are `{}`, `{}` and the node kinds ({})", Quote(p.key),
                         kConfigKey, kPlaceholdersKey, fmt::join(KindNames(), ", ")));
    }
  }
  if (!have_version) {
    return Fail(Errorf("no `{}:` key: a document names the format version it is written in, and one without it could be any version",
                       kConfigKey));
  }
  if (placeholders != nullptr) {
    auto decls = parsePlaceholders(*placeholders);
    if (!decls) return Fail(decls.error());
    out.Placeholders = std::move(*decls);
  }
  // Has to follow the assignment above, because checkReferences takes the declared names from the
  // document. Without a placeholders key the set is empty and any reference fails.
  if (auto st = checkReferences(out); !st) return Fail(st.error());
  sortTree(out.Tree);
  out.Version = FormatVersion;
  return out;
}

}  // namespace kiv::config
