// Feeds arbitrary bytes to the text made safe for a terminal. Beyond not crashing: no control but
// newline, tab and a carriage return before a newline comes out, valid UTF-8 comes out, and the
// text handed over in two pieces comes out as the whole; and a secret masked in the text is
// gone from it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/secret.h"
#include "base/terminal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0] % size;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = kiv::TerminalText(text);
  for (std::string_view rest = whole; !rest.empty();) {
    kiv::DecodedRune d = kiv::DecodeRune(rest);
    if (d.rune == 0xFFFD && d.width == 1) std::abort();  // not valid UTF-8
    const char32_t r = d.rune;
    const bool crlf = r == '\r' && rest.size() > 1 && rest[1] == '\n';
    if ((r < 0x20 && r != '\n' && r != '\t' && !crlf) || (r >= 0x7F && r < 0xA0)) std::abort();
    rest.remove_prefix(d.width);
  }
  std::string pieces;
  const size_t first = std::min(cut, text.size());
  std::string pending(text.substr(0, first));
  pending.erase(0, kiv::AppendTerminalText(pieces, pending));
  pending.append(text.substr(first));
  pending.erase(0, kiv::AppendTerminalText(pieces, pending));
  pieces += kiv::TerminalText(pending);
  if (pieces != whole) std::abort();

  // The masker over the same bytes, with their first piece as the secret: whatever the text, the
  // secret as written never survives (a secret sharing no byte with the marker, which could
  // otherwise spell it together with its neighbours).
  const std::string_view secret = text.substr(0, first);
  if (!secret.empty() && secret.find_first_of(kiv::kRedacted) == std::string_view::npos) {
    if (kiv::MaskSecret(text, secret).find(secret) != std::string::npos) std::abort();
  }
  return 0;
}
