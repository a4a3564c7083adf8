// The configuration as one tree of nodes, for export, import, check, sync, show and listings.
//
// Eleven node kinds, each with an identity shape and a table of typed fields; a node is
// addressed by its kind's name and its identity (projects/myapp/code, models/openai/gpt-4o,
// system-prompts). The kinds table is built once on first use and only read afterwards, so any
// thread may use it. Trees and values are plain data owned by whoever built them.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kiv::config {

// The document format version this program writes and reads.
inline constexpr int FormatVersion = 1;

// How a node of a kind is identified.
enum Shape {
  ShapeNone = 0,       // at most one node, no identity: the node is the kind itself
  ShapeSingle = 1,     // one segment
  ShapePath = 2,       // a project path of one or more segments
  ShapeQualified = 3,  // two segments joined by "/"
};

enum fieldType {
  stringField = 0,
  listField = 1,
  intField = 2,
  floatField = 3,
  boolField = 4,
  stringOrListField = 5,  // one text from oneOf, or a list of texts
  mapField = 6,           // names mapped to texts or placeholder references
};

struct fieldSpec {
  std::string name;
  fieldType typ = stringField;
  std::vector<std::string> oneOf;  // when not empty, the only texts a string value may have
};

struct Kind {
  std::string Name;
  kiv::config::Shape Shape = ShapeNone;
  std::function<Status(std::string_view)> identity;  // extra identity check, or empty
  bool slashedName = false;  // ShapeQualified: the second segment may hold "/"
  std::vector<fieldSpec> Fields;
  std::vector<std::string> Stores;  // descriptive only
  int row = -1;                      // position in the kinds table

  const fieldSpec* field(std::string_view name) const;
  // No error when the identity fits the kind; errors begin with the kind's name.
  Status checkIdentity(std::string_view identity) const;
  // The field names in table order joined by ", ".
  std::string fieldNamesText() const;
};

// The kind of that name, or nullptr.
const Kind* KindByName(std::string_view name);
// The eleven kinds in table (canonical) order.
const std::vector<Kind>& Kinds();
std::vector<std::string> KindNames();

enum ValueKind {
  ValueString = 0,
  ValueList = 1,
  ValueInt = 2,
  ValueFloat = 3,
  ValueBool = 4,
  ValueRef = 5,
  ValueMap = 6,
};

struct MapEntry;

// A typed field value; only the member that belongs to `kind` is meaningful. The zero value is
// an empty text.
struct Value {
  ValueKind kind = ValueString;
  std::string str;
  std::vector<std::string> list;
  int64_t i = 0;
  double f = 0;
  bool b = false;
  std::string ref;
  std::vector<MapEntry> m;

  ValueKind Kind() const { return kind; }
  std::optional<std::string> String() const;
  std::optional<std::vector<std::string>> Strings() const;
  std::optional<int64_t> Int() const;
  std::optional<double> Float() const;
  std::optional<bool> Bool() const;
  std::optional<std::string> RefName() const;
  std::optional<std::vector<MapEntry>> MapEntries() const;

  // The one-line text form shown by show and the tree listing.
  std::string Text() const;
  // Same kind and same contents; maps compare regardless of entry order, reals numerically.
  bool Equal(const Value& other) const;
};

struct MapEntry {
  std::string Name;
  kiv::config::Value Value;
};

Value Str(std::string s);
Value Strs(std::vector<std::string> items);
Value Num(int64_t n);
Value Float(double f);
Value Bool(bool b);
Value Ref(std::string name);
Value Map(std::vector<MapEntry> entries);

// A value from a store value: text, whole number, real, bool, list of texts, map of text to
// text (entries sorted by name), or an absent list or map (empty). Anything else is refused.
Result<Value> anyValue(const std::any& v);

// The shortest decimal that reads back as f, plain for decimal exponents -4..5, else with a
// signed exponent of at least two digits (0.5, 123456, 1e+06, 1.5e-05).
std::string FloatText(double f);

struct Field {
  std::string Name;
  kiv::config::Value Value;
};

struct Node {
  std::string Identity;
  std::vector<kiv::config::Field> Fields;
  std::vector<std::shared_ptr<Node>> Children;

  // The value of the first field of that name.
  std::optional<kiv::config::Value> Field(std::string_view name) const;
  // The field names, sorted.
  std::vector<std::string> FieldNames() const;
};

struct KindNodes {
  std::string Kind;
  std::vector<std::shared_ptr<Node>> Nodes;

  // "N node(s): a, b" by identity; a kind whose nodes have none (system-prompts) gives "N node(s)".
  std::string NodeCount() const;
};

struct Tree {
  std::vector<KindNodes> Kinds;
};

using TreeVisitor = std::function<Status(const std::string& kind, const std::string& path, const Node& node)>;
using PathVisitor = std::function<Status(const std::string& path, const Node& node)>;

// Every node, kinds in the tree's order, nodes in list order, each before its children; the
// first error of the visitor ends the walk.
Status walkTree(const Tree& tree, const TreeVisitor& visit);
// One node and its descendants, pre-order; paths are prefix "/" identity (the prefix alone for
// an empty identity, the identity alone for an empty prefix).
Status walkPaths(const Node& node, const std::string& prefix, const PathVisitor& visit);

// Canonical order in place: kinds by table row, nodes by identity, fields by name (stable).
void sortTree(Tree& tree);
void sortNodes(std::vector<std::shared_ptr<Node>>& nodes);

// A path into the tree: the kind (nullptr for the whole tree) and the identity (empty for every
// node of the kind).
struct ParsedPath {
  const Kind* kind = nullptr;
  std::string identity;
};
Result<ParsedPath> ParsePath(std::string_view path);

}  // namespace kiv::config
