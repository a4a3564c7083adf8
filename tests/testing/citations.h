// What a text shown to users must not hold: references to documents that do not ship with the
// program (a section sign, a design-document path) or the labels those documents give their rules
// (capitals, a dash and a number), which nobody can look up. Users are pointed at
// `kiv-agent manual <chapter>` instead.
#pragma once

#include <regex>
#include <string>

namespace kiv::testing {

// The first such reference in text, or "" when it holds none.
inline std::string Citation(const std::string& text) {
  // "\xC2\xA7" is the section sign in UTF-8.
  static const std::regex kCite("\xC2\xA7|docs/design/|\\b(ACT|ASM|CFG|INV|MAP|MDL|PRJ|RLM|SKL|SUB|THINK)-[0-9]+\\b");
  std::smatch m;
  return std::regex_search(text, m, kCite) ? m.str(0) : std::string();
}

}  // namespace kiv::testing
