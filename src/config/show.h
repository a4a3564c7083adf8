// Two read-only views of the configuration tree: one node with where each value comes from
// (show), and the nodes under a path one row each (the tree listing).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/export.h"
#include "db/projects/project_fields.h"

namespace kiv::config {

struct ShownField {
  std::string Name;
  std::string Value;   // the text form; empty when unset
  bool Set = false;
  std::string Source;  // the path of the node that sets it; empty when unset

  nlohmann::ordered_json ToJSON() const;
};

struct ShownNode {
  std::string Path;
  std::string Kind;
  std::string Identity;
  std::vector<ShownField> Fields;       // kinds-table order; empty for a project
  std::optional<db::Project> Project;   // a project, resolved
  std::vector<std::string> Children;    // a project's direct children, full names

  nlohmann::ordered_json ToJSON() const;
};

struct TreeLine {
  std::string Path;
  std::string Kind;
  std::string Identity;
  std::vector<std::string> Fields;  // sorted
  std::vector<std::string> Values;  // "name: text", only when asked for
  int Children = 0;

  nlohmann::ordered_json ToJSON() const;
  static Result<TreeLine> FromJSON(const nlohmann::ordered_json& j);
};

Result<ShownNode> Show(const Context& ctx, source& src, std::string_view path);
Result<std::vector<TreeLine>> TreeLines(const Context& ctx, source& src, std::string_view path, bool values);
// The rows as indented text, without a final line break.
std::string TreeText(const std::vector<TreeLine>& rows);
int TreeDepth(const TreeLine& row);

// The full names of a project's direct children, in the store's order.
Result<std::vector<std::string>> childNames(const Context& ctx, source& src, std::string_view name);
ShownNode showNode(const Node& node, const Kind& kind);

}  // namespace kiv::config
