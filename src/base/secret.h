// Secrets (API keys, the values of credential headers) kept out of what is stored, logged or
// shown: each is replaced by one fixed marker.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// What stands in for a secret wherever text that held one is kept or shown.
inline constexpr std::string_view kRedacted = "<redacted>";

// text with every occurrence of secret replaced by kRedacted; an empty secret hides nothing.
std::string MaskSecret(std::string_view text, std::string_view secret);

}  // namespace kiv
