/*
 * Cleans paths by their text alone, never asking the disk, and tells from the cleaned form whether
 * a path belongs to a session workspace.
 */
#include "kivlayout/layout.h"

namespace kiv::kivlayout {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the element before it unless that is itself a kept "..": "a/../../b" gives
      // "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);  // a relative path keeps leading ".."; "/.." is "/"
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}


const std::vector<std::string>& RuntimeDirs() {
  static const std::vector<std::string> dirs = {"wt", "clone"};
  return dirs;
}

bool IsRuntimeDir(std::string_view rel) {
  std::string clean = CleanPath(rel);
  std::string_view v = clean;
  size_t slash = v.find('/');
  // A bare ".kiv" has no slash and is not a runtime directory; ".kiv/x/../wt/s" cleans to
  // ".kiv/wt/s" and is. The second element must match whole, so ".kiv/wt2" does not.
  if (slash == std::string_view::npos || v.substr(0, slash) != ".kiv") return false;
  std::string_view rest = v.substr(slash + 1);
  std::string_view second = rest.substr(0, rest.find('/'));
  for (const auto& d : RuntimeDirs()) {
    if (second == d) return true;
  }
  return false;
}

}  // namespace kiv::kivlayout
