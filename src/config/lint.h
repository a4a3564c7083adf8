// Lint of a repository's configuration file against the checkout it sits in: no server, no
// store, nothing written.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/document.h"

namespace kiv::config {

// The problem lines ("<file>: <problem>"), sorted; an error only when the file does not parse.
Result<std::vector<std::string>> Lint(std::string_view file_name, std::string_view data, const std::string& root);

// One project node of a file, in pre-order.
struct lintNode {
  std::string path;  // within the kind: app/web
  bool root = false;
  std::string address;  // projects/app/web
  const Node* node = nullptr;
};
std::vector<lintNode> buildFrag(const KindNodes* projects);

// A slash path cleaned lexically: repeated separators and "." removed, ".." resolved.
std::string CleanPath(std::string_view p);

}  // namespace kiv::config
