/*
 * Compares just the part of a path after its last slash with the legacy file name, so
 * a/b/kiv.config.yaml gets the note too and other names give an empty string.
 */
#include "config/deprecation.h"

#include <fmt/format.h>

namespace kiv::config {

std::string DeprecationLine(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (base != kLegacyConfigName) return "";
  return fmt::format(
      "note: {} at the checkout root is deprecated — move it to {} (all of kiv-agent's files now live under {}); "
      "the root location stops being read in a future release",
      kLegacyConfigName, kConfigFilePath, ".kiv");
}

}  // namespace kiv::config
