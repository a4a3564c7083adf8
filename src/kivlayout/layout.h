// The layout of a checkout as this program uses it, shared by the store and the tool hosts
// without either linking the other: the per-session workspace folders under <base>/.kiv and
// the lexical path cleaning every containment check starts from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::kivlayout {

// The subdirectories of a checkout's .kiv that hold per-session workspaces: wt, clone.
const std::vector<std::string>& RuntimeDirs();
// A checkout-relative path at or below .kiv/wt or .kiv/clone (cleaned lexically first).
bool IsRuntimeDir(std::string_view rel);
// The lexical clean of a slash-separated path: repeated slashes, "." and ".." resolved, no
// trailing slash ("" gives "."). A relative path keeps its leading ".."; "/.." is "/".
std::string CleanPath(std::string_view path);

}  // namespace kiv::kivlayout
