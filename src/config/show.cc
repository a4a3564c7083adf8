/*
 * Answers two questions about stored configuration: what one node holds, and which nodes lie under
 * a path. Show and TreeLines both parse the path to a kind and an identity, then read nodes
 * through the source they are given; the kind's shape decides how a node is found. Projects shown
 * singly are read as a full row with their direct children. Tree rows are flat and carry their
 * full path, so they can pass through JSON and still be indented by TreeText.
 */
#include "config/show.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "db/core/db.h"

namespace kiv::config {

// The JSON type keeps insertion order, so the order of these assignments is the order of the
// output. "set" is written even when false, which tells an unset field from one set to an empty
// text.
nlohmann::ordered_json ShownField::ToJSON() const {
  nlohmann::ordered_json j;
  j["name"] = Name;
  j["value"] = Value;
  j["set"] = Set;
  if (!Source.empty()) j["source"] = Source;
  return j;
}

nlohmann::ordered_json ShownNode::ToJSON() const {
  nlohmann::ordered_json j;
  j["path"] = Path;
  j["kind"] = Kind;
  if (!Identity.empty()) j["identity"] = Identity;
  if (!Fields.empty()) {
    j["fields"] = nlohmann::ordered_json::array();
    for (const auto& f : Fields) j["fields"].push_back(f.ToJSON());
  }
  if (Project) j["project"] = Project->ToJSON();
  if (!Children.empty()) j["children"] = Children;
  return j;
}

// Empty parts and a zero child count are left out. FromJSON accepts their absence and keeps the
// defaults, so such a row survives the round trip.
nlohmann::ordered_json TreeLine::ToJSON() const {
  nlohmann::ordered_json j;
  j["path"] = Path;
  j["kind"] = Kind;
  if (!Identity.empty()) j["identity"] = Identity;
  if (!Fields.empty()) j["fields"] = Fields;
  if (!Values.empty()) j["values"] = Values;
  if (Children != 0) j["children"] = Children;
  return j;
}

// Unknown keys are ignored and missing ones accepted; a known key of the wrong type is an error
// that names it.
Result<TreeLine> TreeLine::FromJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Fail(Error("tree row: not an object"));
  TreeLine t;
  auto text = [&](const char* key, std::string& out) -> Status {
    if (!j.contains(key)) return Ok();
    if (!j[key].is_string()) return Fail(Errorf("tree row: {} is not a string", key));
    out = j[key].get<std::string>();
    return Ok();
  };
  auto texts = [&](const char* key, std::vector<std::string>& out) -> Status {
    if (!j.contains(key)) return Ok();
    if (!j[key].is_array()) return Fail(Errorf("tree row: {} is not a list", key));
    for (const auto& v : j[key]) {
      if (!v.is_string()) return Fail(Errorf("tree row: {} holds a non-string", key));
      out.push_back(v.get<std::string>());
    }
    return Ok();
  };
  // The list is built before the loop starts, so all five reads run, and the first failure in this
  // order is the one returned.
  for (auto st : {text("path", t.Path), text("kind", t.Kind), text("identity", t.Identity), texts("fields", t.Fields),
                  texts("values", t.Values)}) {
    if (!st) return Fail(st.error());
  }
  if (j.contains("children")) {
    if (!j["children"].is_number_integer()) return Fail(Error("tree row: children is not a whole number"));
    t.Children = j["children"].get<int>();
  }
  return t;
}

// Finds direct children only, by comparing what stands before the last slash. For "app", the row
// "app/web" matches; "app/web/ui" does not, because its parent is "app/web".
Result<std::vector<std::string>> childNames(const Context& ctx, source& src, std::string_view name) {
  auto rows = src.ProjectRows(ctx);
  if (!rows) return Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    size_t cut = r.Name.rfind('/');
    if (cut != std::string::npos && std::string_view(r.Name).substr(0, cut) == name) out.push_back(r.Name);
  }
  return out;
}

namespace {

Result<ShownNode> showProject(const Context& ctx, source& src, const Kind& kind, const std::string& identity) {
  auto p = src.ProjectByName(ctx, identity);
  if (!p) {
    // Only a missing project gets the message that names the path; other store errors pass through
    // unchanged, so a failed read is not reported as a missing node.
    if (!Is(p.error(), db::ErrNotFound)) return Fail(p.error());
    return Fail(WrapText(notFound(identity, kind).message(), p.error()));
  }
  auto kids = childNames(ctx, src, identity);
  if (!kids) return Fail(kids.error());
  ShownNode out;
  out.Path = kind.Name + "/" + identity;
  out.Kind = kind.Name;
  out.Identity = identity;
  out.Project = std::move(*p);
  out.Children = std::move(*kids);
  return out;
}

Result<std::shared_ptr<Node>> exact(std::string_view identity, const Nodes& nodes, const Kind& kind) {
  for (const auto& n : nodes) {
    if (n->Identity == identity) return n;
  }
  return Fail(notFound(identity, kind));
}

// Appends the node's row before those of its children, so the output is in pre-order.
void nodeLines(const std::string& kind, const std::string& path, const Node& node, bool values,
               std::vector<TreeLine>& out) {
  TreeLine row;
  row.Path = path;
  row.Kind = kind;
  row.Identity = node.Identity;
  row.Fields = node.FieldNames();
  row.Children = static_cast<int>(node.Children.size());
  if (values) {
    // The names come from this same node, so each lookup is expected to find its field before it
    // is dereferenced.
    for (const auto& name : row.Fields) row.Values.push_back(name + ": " + node.Field(name)->Text());
  }
  out.push_back(std::move(row));
  for (const auto& c : node.Children) {
    // A child without an identity adds no segment and shares its parent's path.
    nodeLines(kind, c->Identity.empty() ? path : path + "/" + c->Identity, *c, values, out);
  }
}

}  // namespace

// Walks the kind's declared fields and not the node's own, so unset ones appear too, with Set
// false and no source, in the declared order.
ShownNode showNode(const Node& node, const Kind& kind) {
  ShownNode out;
  out.Path = node.Identity.empty() ? kind.Name : kind.Name + "/" + node.Identity;
  out.Kind = kind.Name;
  out.Identity = node.Identity;
  for (const fieldSpec& spec : kind.Fields) {
    if (auto v = node.Field(spec.name)) {
      out.Fields.push_back({spec.name, v->Text(), true, out.Path});
    } else {
      out.Fields.push_back({spec.name, "", false, ""});
    }
  }
  return out;
}

Result<ShownNode> Show(const Context& ctx, source& src, std::string_view path) {
  auto parsed = ParsePath(path);
  if (!parsed) return Fail(parsed.error());
  if (parsed->kind == nullptr) {
    return Fail(Error("config show needs a path: a node kind and its identity, for example projects/kiv/code"));
  }
  const Kind& kind = *parsed->kind;
  // Only a kind of shape none may be shown by its bare name; for the others that name covers a set
  // of nodes.
  if (kind.Shape != ShapeNone && parsed->identity.empty()) {
    return Fail(Errorf("config show needs a node: {} is a kind, and its nodes are addressed {}/<identity>", kind.Name,
                       kind.Name));
  }
  // Projects leave here, since their view comes from the row itself and not from a configuration
  // node.
  if (kind.Shape == ShapePath) return showProject(ctx, src, kind, parsed->identity);
  auto nodes = nodesOfKind(ctx, src, kind);
  if (!nodes) return Fail(nodes.error());
  if (kind.Shape == ShapeNone) {
    // This shape has a single node without an identity, so the first one is taken; an empty list
    // means it is not there.
    if (nodes->empty()) return Fail(notFound("", kind));
    return showNode(*nodes->front(), kind);
  }
  auto node = exact(parsed->identity, *nodes, kind);
  if (!node) return Fail(node.error());
  return showNode(**node, kind);
}

Result<std::vector<TreeLine>> TreeLines(const Context& ctx, source& src, std::string_view path, bool values) {
  auto parsed = ParsePath(path);
  if (!parsed) return Fail(parsed.error());
  std::vector<TreeLine> out;
  for (const Kind& kind : Kinds()) {
    // An empty path keeps every kind. Otherwise kinds are compared by address, so the parsed path
    // must point at an entry of this same list.
    if (!path.empty() && parsed->kind != &kind) continue;
    auto nodes = nodesOfKind(ctx, src, kind);
    if (!nodes) return Fail(nodes.error());
    sortNodes(*nodes);
    size_t before = out.size();
    for (const auto& n : *nodes) {
      std::string within;
      std::shared_ptr<Node> start = n;
      if (parsed->identity.empty()) {
        within = n->Identity;
      } else {
        // Searches each top-level tree for the identity; the rows then start at the node found,
        // with its path inside the kind kept whole.
        auto [found_path, found] = findPath("", n, parsed->identity);
        if (!found) continue;
        within = found_path;
        start = found;
      }
      nodeLines(kind.Name, within.empty() ? kind.Name : kind.Name + "/" + within, *start, values, out);
    }
    // No new row for this kind means the identity was found in none of its trees. Without an
    // identity, an empty kind is a valid empty answer.
    if (!parsed->identity.empty() && out.size() == before) return Fail(notFound(parsed->identity, kind));
  }
  return out;
}

// The kind's own segment does not count: "projects/app" has depth 0 and "projects/app/web" depth
// 1. Kinds of other shapes stay flat even when an identity contains slashes.
int TreeDepth(const TreeLine& row) {
  const Kind* kind = KindByName(row.Kind);
  if (kind == nullptr || kind->Shape != ShapePath) return 0;
  int slashes = static_cast<int>(std::count(row.Path.begin(), row.Path.end(), '/'));
  return std::max(slashes - 1, 0);
}

std::string TreeText(const std::vector<TreeLine>& rows) {
  std::string out;
  for (const auto& row : rows) {
    std::string pad(static_cast<size_t>(2 * TreeDepth(row)), ' ');
    out += pad + row.Path;
    if (!row.Fields.empty()) out += fmt::format("  ({})", fmt::join(row.Fields, ", "));
    out += "\n";
    for (const auto& v : row.Values) out += pad + "  " + v + "\n";
  }
  // Each line ends with a newline, so the last one is removed; no rows give an empty string.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace kiv::config
