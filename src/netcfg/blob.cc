#include "netcfg/blob.h"

#include <array>

#include "base/format.h"

namespace kiv::netcfg {

std::string Blob::String() const {
  return "kiv-agent login\nalias: " + Alias + "\nhost: " + Host + "\ntoken: " + Token +
         "\nfingerprint: " + Fingerprint + "\n";
}

Result<Blob> ParseBlob(std::string_view text) {
  Blob b;
  // Order matters: a missing key is reported in this order.
  constexpr std::array<std::string_view, 4> kKeys{"alias", "host", "token", "fingerprint"};
  std::array<std::string*, 4> fields{&b.Alias, &b.Host, &b.Token, &b.Fingerprint};
  std::array<bool, 4> seen{};

  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty() || line == "kiv-agent login") continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Fail(fmt::format("unrecognized line {} (expected 'key: value')", Quote(line)));
    }
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (key == kKeys[i]) {
        *fields[i] = std::string(value);
        seen[i] = true;
      }
    }
  }
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (!seen[i]) return Fail(fmt::format("blob is missing {}", Quote(kKeys[i])));
  }
  for (const std::string* f : fields) {
    if (f->empty()) return Fail(std::string("blob has empty fields"));
  }
  return b;
}

}  // namespace kiv::netcfg
