#include "netcfg/blob.h"

#include <array>

#include "base/format.h"
#include "netcfg/hostport.h"

namespace kiv::netcfg {

namespace {

// Why a field's bytes are refused, or nullptr. C0 controls, DEL and the C1 controls (one of
// which, U+009B, starts an escape sequence on some terminals) are all refused.
const char* badText(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (r.rune == U'\uFFFD' && r.width == 1) return "is not valid UTF-8";  // a real U+FFFD is 3 bytes
    if (r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F)) return "holds a control character";
    s.remove_prefix(r.width);
  }
  return nullptr;
}

bool visibleASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string Blob::String() const {
  return "kiv-agent login\nalias: " + Alias + "\nhost: " + Host + "\ntoken: " + Token +
         "\nfingerprint: " + Fingerprint + "\n";
}

Status CheckBlob(const Blob& b) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> fields{
      {{"alias", &b.Alias}, {"host", &b.Host}, {"token", &b.Token}, {"fingerprint", &b.Fingerprint}}};
  for (const auto& [name, value] : fields) {
    if (value->empty()) return Fail(std::string("blob has empty fields"));
  }
  for (const auto& [name, value] : fields) {
    if (const char* why = badText(*value)) return Fail(fmt::format("blob field {} {}", Quote(name), why));
  }
  if (!visibleASCII(b.Token)) {
    return Fail(std::string(
        "blob field \"token\" holds a blank or a non-ASCII character (a bearer token is visible ASCII only)"));
  }
  if (!lowerHex64(b.Fingerprint)) {
    return Fail(std::string(
        "blob field \"fingerprint\" is not 64 lower-case hexadecimal digits (the certificate's SHA-256, as "
        "'kiv-agent gen-auth' prints it)"));
  }
  // A host without a port dials the scheme's own; one with a port must name a port peers can
  // dial ("box:" would quietly dial the scheme's default instead).
  if (WritesPort(b.Host)) {
    if (auto st = CheckDialAddress(b.Host); !st) {
      return Fail(fmt::format("blob field \"host\" is not host:port: {}", st.error().message()));
    }
  }
  return Ok();
}

Result<Blob> ParseBlob(std::string_view text) {
  if (text.size() > kMaxBlobBytes) {
    return Fail(std::string("blob is larger than 64 KiB; a login blob is five short lines"));
  }
  Blob b;
  // Order matters: a missing key is reported in this order.
  constexpr std::array<std::string_view, 4> kKeys{"alias", "host", "token", "fingerprint"};
  std::array<std::string*, 4> fields{&b.Alias, &b.Host, &b.Token, &b.Fingerprint};
  std::array<bool, 4> seen{};

  size_t pos = 0;
  size_t number = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++number;
    if (line.empty() || line == "kiv-agent login") continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // Named by number: the line may be anything, a secret included.
      return Fail(fmt::format("unrecognized line {} (expected 'key: value')", number));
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
  if (auto st = CheckBlob(b); !st) return Fail(st.error());
  return b;
}

}  // namespace kiv::netcfg
