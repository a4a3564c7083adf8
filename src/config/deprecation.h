// The note printed beside a configuration file still kept at the checkout root, where it was
// read before every file moved under ".kiv".
#pragma once

#include <string>
#include <string_view>

namespace kiv::config {

inline constexpr std::string_view kLegacyConfigName = "kiv.config.yaml";
inline constexpr std::string_view kConfigFilePath = ".kiv/config.yaml";

// The one-line note for a path whose base name is the legacy root file name; "" for any other.
std::string DeprecationLine(std::string_view path);

}  // namespace kiv::config
