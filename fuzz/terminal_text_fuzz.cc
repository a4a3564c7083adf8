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

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of "\\uXXXX" at s[i], or -1.
long u4At(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// s read once as the contents of a JSON string, as forgiving as a decoder can be: each escape
// becomes its character, and a backslash that begins none stays.
std::string decodeJSONOnce(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i++];
      continue;
    }
    if (const long v = u4At(s, i); v >= 0) {
      if (v >= 0xD800 && v <= 0xDBFF) {
        const long low = u4At(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          kiv::AppendRune(out, static_cast<char32_t>(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00)));
          i += 12;
          continue;
        }
      } else if (v < 0xDC00 || v > 0xDFFF) {
        kiv::AppendRune(out, static_cast<char32_t>(v));
        i += 6;
        continue;
      }
      out += s[i++];
      continue;
    }
    static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    if (const size_t k = kFrom.find(s[i + 1]); k != std::string_view::npos) {
      out += kTo[k];
      i += 2;
      continue;
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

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
  // secret never survives, as written or in what any number of JSON decodings turn the masked
  // text into (a secret sharing no byte with the marker, which could otherwise spell it together
  // with its neighbours, and holding no backslash, which decoding makes of other text).
  const std::string_view secret = text.substr(0, first);
  if (!secret.empty() && secret.find_first_of(kiv::kRedacted) == std::string_view::npos &&
      secret.find('\\') == std::string_view::npos) {
    std::string masked = kiv::MaskSecret(text, secret);
    for (int decodings = 0; decodings < 64; ++decodings) {
      if (masked.find(secret) != std::string::npos) std::abort();
      std::string next = decodeJSONOnce(masked);
      if (next == masked) break;
      masked = std::move(next);
    }
  }
  return 0;
}
