#include "base/secret.h"

#include <optional>
#include <vector>

#include "base/format.h"

namespace kiv {

namespace {

// One character of the secret: its bytes as written, and the rune a JSON escape of it stands
// for (none for a byte that is not valid UTF-8, which no escape can spell).
struct Unit {
  std::string_view bytes;
  std::optional<char32_t> rune;
};

std::vector<Unit> units(std::string_view secret) {
  std::vector<Unit> out;
  while (!secret.empty()) {
    DecodedRune d = DecodeRune(secret);
    const bool invalid = d.rune == U'\uFFFD' && d.width == 1;
    out.push_back({secret.substr(0, d.width),
                   invalid ? std::nullopt : std::optional<char32_t>(d.rune)});
    secret.remove_prefix(d.width);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits of a \u escape at text[i] (which holds the backslash).
std::optional<char32_t> u4(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  char32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexDigit(text[k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(h);
  }
  return v;
}

// Past the JSON escape at text[i] when it stands for rune, else npos.
size_t escapeFor(std::string_view text, size_t i, char32_t rune) {
  if (i + 1 >= text.size() || text[i] != '\\') return std::string_view::npos;
  if (auto v = u4(text, i)) {
    if (*v >= 0xD800 && *v <= 0xDBFF) {
      auto low = u4(text, i + 6);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::string_view::npos;
      char32_t full = 0x10000 + ((*v - 0xD800) << 10) + (*low - 0xDC00);
      return full == rune ? i + 12 : std::string_view::npos;
    }
    return *v == rune ? i + 6 : std::string_view::npos;
  }
  char32_t shorthand = 0;
  switch (text[i + 1]) {
    case '"': shorthand = '"'; break;
    case '\\': shorthand = '\\'; break;
    case '/': shorthand = '/'; break;
    case 'b': shorthand = '\b'; break;
    case 'f': shorthand = '\f'; break;
    case 'n': shorthand = '\n'; break;
    case 'r': shorthand = '\r'; break;
    case 't': shorthand = '\t'; break;
    default: return std::string_view::npos;
  }
  return shorthand == rune ? i + 2 : std::string_view::npos;
}

// Past a spelling of the whole secret that starts at text[i], else npos. An escape is tried
// before the literal byte, so a secret holding a backslash matches its escaped form too.
size_t spelledAt(std::string_view text, size_t i, const std::vector<Unit>& secret) {
  size_t j = i;
  for (const Unit& u : secret) {
    if (u.rune) {
      if (size_t past = escapeFor(text, j, *u.rune); past != std::string_view::npos) {
        j = past;
        continue;
      }
    }
    if (text.substr(j, u.bytes.size()) != u.bytes) return std::string_view::npos;
    j += u.bytes.size();
  }
  return j;
}

}  // namespace

std::string MaskSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  const std::vector<Unit> spelled = units(secret);
  const char first = secret.front();
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Only the secret's first byte or a backslash can begin a spelling.
    if (text[i] != first && text[i] != '\\') {
      ++i;
      continue;
    }
    // The secret as it is first: the escaped reading below does not go back on an escape it took,
    // and a secret whose backslash begins an escape ("\\") would then miss its own bytes.
    size_t past = text.substr(i, secret.size()) == secret ? i + secret.size() : spelledAt(text, i, spelled);
    if (past == std::string_view::npos) {
      ++i;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    out.append(kRedacted);
    copied = i = past;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace kiv
