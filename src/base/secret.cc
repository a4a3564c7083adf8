#include "base/secret.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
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

// Calls found(begin, end) for each spelling of the whole secret in text, leftmost first and not
// overlapping.
template <typename Found>
void findSpellings(std::string_view text, std::string_view secret, const std::vector<Unit>& spelled,
                   Found&& found) {
  const char first = secret.front();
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
    found(i, past);
    i = past;
  }
}

// Past the JSON escape at text[i], and the rune it stands for; npos when none begins there (a
// lone surrogate stands for no rune).
std::pair<size_t, char32_t> escapeAt(std::string_view text, size_t i) {
  constexpr std::pair<size_t, char32_t> kNone{std::string_view::npos, 0};
  if (i + 1 >= text.size() || text[i] != '\\') return kNone;
  if (auto v = u4(text, i)) {
    if (*v >= 0xDC00 && *v <= 0xDFFF) return kNone;
    if (*v >= 0xD800 && *v <= 0xDBFF) {
      auto low = u4(text, i + 6);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return kNone;
      return {i + 12, 0x10000 + ((*v - 0xD800) << 10) + (*low - 0xDC00)};
    }
    return {i + 6, *v};
  }
  switch (text[i + 1]) {
    case '"': return {i + 2, '"'};
    case '\\': return {i + 2, '\\'};
    case '/': return {i + 2, '/'};
    case 'b': return {i + 2, '\b'};
    case 'f': return {i + 2, '\f'};
    case 'n': return {i + 2, '\n'};
    case 'r': return {i + 2, '\r'};
    case 't': return {i + 2, '\t'};
    default: return kNone;
  }
}

// Where the bytes of a decoded text came from: a byte at pos or after it, up to the next anchor,
// came from the original text at src plus its distance from pos. A decoded character's bytes all
// map to where its escape begins.
struct Anchor {
  uint32_t pos, src;
};
using Anchors = std::vector<Anchor>;

// The offsets in the original text where what decoded bytes came from begin, asked for in
// order (a position may be the decoded text's length, which maps to the original's length).
class Sources {
 public:
  explicit Sources(const Anchors& anchors) : anchors_(anchors) {}
  size_t at(size_t pos) {
    while (k_ + 1 < anchors_.size() && anchors_[k_ + 1].pos <= pos) ++k_;
    return anchors_[k_].src + (pos - anchors_[k_].pos);
  }
  // The anchors after the one at() last used that lie before pos.
  template <typename Each>
  void eachBefore(size_t pos, Each&& each) const {
    for (size_t k = k_ + 1; k < anchors_.size() && anchors_[k].pos < pos; ++k) each(anchors_[k]);
  }

 private:
  const Anchors& anchors_;
  size_t k_ = 0;  // the first anchor is at 0
};

// One decoding of text as a JSON string's contents would have it: each escape becomes the
// character it stands for, and everything else (a backslash beginning no escape included) stays.
// The first and last escape decoded are noted; none when nothing changed.
struct Decoding {
  std::string text;
  Anchors anchors;
  size_t first = std::string_view::npos, end = 0;  // the bytes of the input the escapes took
};

// Decodes into out, whose buffers are reused from one decoding to the next. Without from (the
// anchors of text) none are kept.
void decodeOnce(std::string_view text, const Anchors* from, Decoding& out) {
  out.text.clear();
  out.anchors.clear();
  out.first = std::string_view::npos;
  out.end = 0;
  out.text.reserve(text.size());
  // An anchor for each one carried over, and at most two for each escape (its character, then
  // the text after it), but for a character of several bytes.
  static const Anchors kNone = {{0, 0}};
  if (from != nullptr) {
    out.anchors.reserve(from->size() + 2 * static_cast<size_t>(std::count(text.begin(), text.end(), '\\')) + 2);
  }
  Sources src(from != nullptr ? *from : kNone);
  // Copies text[a, b) unchanged, its anchors with it.
  auto literal = [&](size_t a, size_t b) {
    if (a == b) return;
    if (from == nullptr) {
      out.text.append(text.substr(a, b - a));
      return;
    }
    const size_t at = out.text.size();
    out.anchors.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(src.at(a))});
    src.eachBefore(b, [&](const Anchor& old) {
      out.anchors.push_back({static_cast<uint32_t>(at + old.pos - a), old.src});
    });
    out.text.append(text.substr(a, b - a));
  };
  size_t copied = 0;
  for (size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
    auto [past, rune] = escapeAt(text, i);
    if (past == std::string_view::npos) {
      ++i;
      continue;
    }
    literal(copied, i);
    const size_t at = out.text.size();
    AppendRune(out.text, rune);
    if (from != nullptr) {
      const auto from_src = static_cast<uint32_t>(src.at(i));
      for (size_t k = at; k < out.text.size(); ++k) out.anchors.push_back({static_cast<uint32_t>(k), from_src});
    }
    if (out.first == std::string_view::npos) out.first = i;
    out.end = past;
    copied = i = past;
  }
  if (out.first == std::string_view::npos) return;
  literal(copied, text.size());
  if (from != nullptr) {
    out.anchors.push_back({static_cast<uint32_t>(out.text.size()), static_cast<uint32_t>(src.at(text.size()))});
  }
}

// How many times text is decoded in search of a secret. Honest text nests JSON in a JSON string
// a few levels deep at most (each level doubles the backslashes); text that still holds escapes
// after this many is hidden from its first escape to its last, so decoding it further can reveal
// nothing, and the work stays a fixed multiple of the text's length.
constexpr int kMostDecodings = 10;

// Whether some decoding of text spells the secret, or text still holds escapes after the most
// decodings made: what the runs of text found as written leave to hide.
bool spelledOnceDecoded(std::string_view text, std::string_view secret, const std::vector<Unit>& spelled) {
  Decoding cur, next;
  std::string_view at = text;
  for (int level = 0;; ++level) {
    if (at.size() < secret.size() || at.find('\\') == std::string_view::npos) return false;
    decodeOnce(at, nullptr, next);
    if (next.first == std::string_view::npos) return false;
    if (level == kMostDecodings) return true;
    std::swap(cur, next);
    at = cur.text;
    bool found = false;
    findSpellings(at, secret, spelled, [&](size_t, size_t) { found = true; });
    if (found) return true;
  }
}

// text with the runs in hidden (sorted by start) replaced by kRedacted; runs that overlap are
// hidden as one, runs that only touch stay apart.
std::string hide(std::string_view text, const std::vector<std::pair<size_t, size_t>>& hidden) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t k = 0; k < hidden.size();) {
    auto [b, e] = hidden[k];
    for (++k; k < hidden.size() && hidden[k].first < e; ++k) e = std::max(e, hidden[k].second);
    b = std::max(b, copied);
    out.append(text.substr(copied, b - copied));
    out.append(kRedacted);
    copied = e;
  }
  out.append(text.substr(copied));
  return out;
}

char foldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Past a spelling of the whole secret at text[i] as a URL or a change of case may write it, else
// npos: each byte as it is in either case, or as a %XX escape of it.
size_t foldedAt(std::string_view text, size_t i, std::string_view secret) {
  size_t j = i;
  for (char c : secret) {
    if (j < text.size() && foldCase(text[j]) == foldCase(c)) {
      ++j;
      continue;
    }
    if (j + 2 < text.size() && text[j] == '%') {
      const int hi = hexDigit(text[j + 1]), lo = hexDigit(text[j + 2]);
      if (hi >= 0 && lo >= 0 && foldCase(static_cast<char>(hi * 16 + lo)) == foldCase(c)) {
        j += 3;
        continue;
      }
    }
    return std::string_view::npos;
  }
  return j;
}

// Calls found(begin, end) for each such spelling, leftmost first and not overlapping.
template <typename Found>
void findFolded(std::string_view text, std::string_view secret, Found&& found) {
  const char first = foldCase(secret.front());
  size_t i = 0;
  while (i < text.size()) {
    if (foldCase(text[i]) != first && text[i] != '%') {
      ++i;
      continue;
    }
    size_t past = foldedAt(text, i, secret);
    if (past == std::string_view::npos) {
      ++i;
      continue;
    }
    found(i, past);
    i = past;
  }
}

}  // namespace

std::string MaskSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  const std::vector<Unit> spelled = units(secret);
  std::vector<std::pair<size_t, size_t>> hidden;  // runs of text, in the order found per level
  findSpellings(text, secret, spelled, [&](size_t b, size_t e) { hidden.emplace_back(b, e); });
  // A key echoed in a URL, or by something that changed its case, goes too.
  findFolded(text, secret, [&](size_t b, size_t e) { hidden.emplace_back(b, e); });
  std::sort(hidden.begin(), hidden.end());
  std::string masked = hide(text, hidden);
  // Most text, decoded, spells the secret nowhere its spellings as written did not: then those
  // are all there is to hide. Offsets are kept in 32 bits: a text past that (which nothing
  // bounded ever hands over) is only searched as written.
  if (text.size() >= std::numeric_limits<uint32_t>::max() || !spelledOnceDecoded(masked, secret, spelled)) {
    return masked;
  }

  // Every escape decoded makes the text shorter, so a text shorter than the secret cannot become
  // it; nor can one with nothing left to decode. Each level's runs map back to the text's own.
  // This level and the next, their buffers swapped after each decoding.
  Decoding cur, next;
  cur.anchors = {{0, 0}};
  std::string_view at = text;
  for (int level = 0;; ++level) {
    if (at.size() < secret.size() || at.find('\\') == std::string_view::npos) break;
    decodeOnce(at, &cur.anchors, next);
    if (next.first == std::string_view::npos) break;
    if (level == kMostDecodings) {
      Sources src(cur.anchors);
      const size_t b = src.at(next.first);
      hidden.emplace_back(b, src.at(next.end));
      break;
    }
    std::swap(cur, next);
    at = cur.text;
    Sources src(cur.anchors);
    findSpellings(at, secret, spelled, [&](size_t b, size_t e) {
      const size_t hb = src.at(b);
      hidden.emplace_back(hb, src.at(e));
    });
  }
  std::sort(hidden.begin(), hidden.end());
  return hide(text, hidden);
}

}  // namespace kiv
