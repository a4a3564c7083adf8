// Pieces the question resolver and the candidate listing share.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "catalog/read.h"

namespace kiv::anchors::internal {

// A YAML file's first document; "%s: %w" (the path, the reader's error) when it does not read.
// File-read failures come back unchanged.
Result<catalog::YamlNode> ReadYamlFile(const std::string& path);

// A key YAML types as a string: a string scalar that is neither a merge key ("<<") nor, when
// written plain, a date or time.
bool IsStringKey(const catalog::YamlNode& key);

// The nodes that define anchors, by anchor number. The tree must outlive the map.
std::map<size_t, const catalog::YamlNode*> AnchorIndex(const catalog::YamlNode& root);

}  // namespace kiv::anchors::internal
