// A tree node built in one expression, for the tests' trees.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/tree.h"

namespace kiv::config {

inline std::shared_ptr<Node> N(std::string id, std::vector<Field> fields = {},
                               std::vector<std::shared_ptr<Node>> kids = {}) {
  auto n = std::make_shared<Node>();
  n->Identity = std::move(id);
  n->Fields = std::move(fields);
  n->Children = std::move(kids);
  return n;
}

}  // namespace kiv::config
