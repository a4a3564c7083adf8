#include "base/secret.h"

namespace kiv {

std::string MaskSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t pos = text.find(secret); pos != std::string_view::npos; pos = text.find(secret)) {
    out.append(text.substr(0, pos));
    out.append(kRedacted);
    text.remove_prefix(pos + secret.size());
  }
  out.append(text);
  return out;
}

}  // namespace kiv
