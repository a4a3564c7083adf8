/*
 * Repairs and decodes provider text around one classifier, Classify, which tells valid UTF-8 from
 * surrogate halves, bad bytes and sequences cut short. RepairJSON applies it inside string
 * literals only, while TextStream applies it to a running text and carries an unfinished end over
 * in held_. DecodeLiteral writes lone surrogate halves in the three-byte form that Classify
 * recognises, so its output can go through TextStream, where two halves from different pieces
 * meet. A TextStream needs a Flush after its last Push, or held bytes are lost.
 */
#include "llm/text.h"

#include <cstdint>

#include "base/format.h"

namespace kiv::llm {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The surrogate halves have kinds of their own because TextStream can still join them; a plain
// validity check counts every kind but kValid as a failure.
enum class Kind { kValid, kHigh, kLow, kInvalid, kIncomplete };

struct Seq {
  Kind kind;
  size_t len;    // bytes the sequence takes (1 for an invalid byte)
  char32_t cp;   // the code point, or the surrogate's value
};

// The UTF-8 sequence at s[i], where s[i] is not ASCII. Surrogates in their three-byte form are
// reported as such (a strict reader would call them invalid); a sequence cut off by the end of s
// is incomplete as long as what is there could still become a valid sequence or a surrogate.
Seq Classify(std::string_view s, size_t i) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  size_t need;
  char32_t cp;
  // Narrowing this range shuts out overlong forms after E0 and F0, and values above U+10FFFF after
  // F4. ED is not narrowed, which is how surrogates get through to the checks at the end.
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 == 0xE0) {
    need = 3;
    cp = b0 & 0x0F;
    lo = 0xA0;
  } else if (b0 >= 0xE1 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
  } else if (b0 == 0xF0) {
    need = 4;
    cp = b0 & 0x07;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 4;
    cp = b0 & 0x07;
  } else if (b0 == 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    hi = 0x8F;
  } else {
    // Lands here for a stray continuation byte, for C0 and C1, which could only begin overlong
    // forms, and for F5 and above.
    return {Kind::kInvalid, 1, 0};
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {Kind::kIncomplete, k, 0};
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    // Only the first byte is given up, so the one that broke the sequence is read afresh: in E2 41
    // the letter A survives.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {Kind::kInvalid, 1, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) return {Kind::kHigh, 3, cp};
  if (cp >= 0xDC00 && cp <= 0xDFFF) return {Kind::kLow, 3, cp};
  return {Kind::kValid, need, cp};
}

// Reads exactly four hex digits of either case; out is written only on success.
bool Hex4(std::string_view s, size_t i, char32_t& out) {
  if (i + 4 > s.size()) return false;
  char32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  out = v;
  return true;
}

bool IsHigh(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// A UTF-16 code unit in UTF-8 form, surrogates included (three bytes each).
void AppendUnit(std::string& out, char32_t u) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

}  // namespace

// A fresh stream with an immediate Flush, so a sequence cut off at the end of s also becomes one
// U+FFFD.
std::string ValidText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  TextStream t;
  t.Push(s, out);
  t.Flush(out);
  return out;
}

bool IsValidText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Seq q = Classify(s, i);
    if (q.kind != Kind::kValid) return false;
    i += q.len;
  }
  return true;
}

bool RepairJSON(std::string_view text, std::string& out) {
  bool changed = false;
  size_t copied = 0;
  // Copies the untouched bytes since the last replacement, then the new text, and moves copied
  // past the bytes replaced. The first call clears out, which is why out stays as it was when
  // nothing needs changing.
  auto replace = [&](size_t at, size_t skip, std::string_view with) {
    if (!changed) {
      out.clear();
      out.reserve(text.size() + 16);
      changed = true;
    }
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = at + skip;
  };
  bool in_string = false;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!in_string) {
      // Outside strings only JSON's own ASCII tokens are valid; the reader refuses anything else.
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      char32_t unit = 0;
      if (i + 1 < n && text[i + 1] == 'u' && Hex4(text, i + 2, unit) && (IsHigh(unit) || IsLow(unit))) {
        char32_t low = 0;
        // A pair takes 12 bytes, two escapes of 6. When the second is not a low half, only the
        // first is replaced and the second is judged on its own in the next round.
        if (IsHigh(unit) && i + 12 <= n && text[i + 6] == '\\' && text[i + 7] == 'u' && Hex4(text, i + 8, low) &&
            IsLow(low)) {
          i += 12;  // a whole pair
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
      } else {
        // Stepping over both bytes keeps an escaped quote from ending the string. After a
        // backslash at the very end i passes n, which the loop condition allows for.
        i += 2;  // any other escape; the reader judges it
      }
    } else if (c < 0x80) {
      ++i;
    } else {
      Seq q = Classify(text, i);
      if (q.kind == Kind::kValid) {
        i += q.len;
      } else {
        // A surrogate's three bytes become one U+FFFD; an invalid or cut-off sequence advances by
        // one byte, so its remaining bytes are judged separately.
        size_t skip = (q.kind == Kind::kHigh || q.kind == Kind::kLow) ? 3 : 1;
        replace(i, skip, kReplacement);
        i += skip;
      }
    }
  }
  if (!changed) return false;
  out.append(text.substr(copied));
  return true;
}

// Copies the stretches between backslashes whole and decodes one escape at a time. It never fails:
// an unknown or cut-off escape stays in the text as written.
std::string DecodeLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bs = s.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, bs - i));
    i = bs;
    if (i + 1 >= s.size()) {
      out += '\\';
      break;
    }
    char e = s[i + 1];
    char32_t unit = 0;
    switch (e) {
      case '"': case '\\': case '/': out += e; i += 2; continue;
      case 'b': out += '\b'; i += 2; continue;
      case 'f': out += '\f'; i += 2; continue;
      case 'n': out += '\n'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      case 'u':
        if (Hex4(s, i + 2, unit)) {
          char32_t low = 0;
          if (IsHigh(unit) && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && Hex4(s, i + 8, low) &&
              IsLow(low)) {
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            AppendRune(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            i += 12;
          } else {
            // Takes ordinary code units as well as lone halves; only the latter give bytes that
            // are not valid UTF-8.
            AppendUnit(out, unit);
            i += 6;
          }
          continue;
        }
        break;
      default:
        break;
    }
    // Not an escape JSON knows: the bytes stay as they are.
    out += '\\';
    // Only the backslash is passed here; the characters after it are copied with the next stretch.
    ++i;
  }
  return out;
}

void TextStream::Push(std::string_view piece, std::string& out) {
  std::string joined;
  std::string_view data = piece;
  // Held bytes go in front of the new piece so that a split character is classified as a whole.
  // data then views joined, a local, so held_ can be assigned from it again below.
  if (!held_.empty()) {
    joined = std::move(held_);
    held_.clear();
    joined.append(piece);
    data = joined;
  }
  const size_t n = data.size();
  size_t run = 0;  // start of the valid bytes not yet copied
  size_t i = 0;
  auto copy_run = [&](size_t to) { out.append(data.substr(run, to - run)); };
  while (i < n) {
    if (static_cast<unsigned char>(data[i]) < 0x80) {
      ++i;
      continue;
    }
    Seq q = Classify(data, i);
    switch (q.kind) {
      case Kind::kValid:
        i += q.len;
        continue;
      case Kind::kIncomplete:
        copy_run(i);
        // Held back rather than replaced, because the next piece may complete it. What came before
        // has already been handed on.
        held_.assign(data.substr(i));
        return;
      case Kind::kInvalid:
      case Kind::kLow:
        copy_run(i);
        out.append(kReplacement);
        i += q.len;
        run = i;
        continue;
      case Kind::kHigh: {
        copy_run(i);
        size_t j = i + 3;
        // Nothing follows the high half yet, so its partner may open the next piece.
        if (j >= n) {
          held_.assign(data.substr(i));
          return;
        }
        Seq p = Classify(data, j);
        if (p.kind == Kind::kLow) {
          AppendRune(out, 0x10000 + ((q.cp - 0xD800) << 10) + (p.cp - 0xDC00));
          // The low half is three bytes as well, so both halves are consumed and one four-byte
          // character is written in their place.
          i = j + 3;
        } else if (p.kind == Kind::kIncomplete && static_cast<unsigned char>(data[j]) == 0xED &&
                   (j + 1 >= n || static_cast<unsigned char>(data[j + 1]) >= 0xB0)) {
          held_.assign(data.substr(i));  // the low half may still come
          return;
        } else {
          out.append(kReplacement);
          // Only the high half is given up. What follows is classified again, so a second high
          // half can still find its own partner.
          i = j;
        }
        run = i;
        continue;
      }
    }
  }
  // Reached only when nothing is held back; the other ways out have already copied their run.
  copy_run(n);
}

void TextStream::Flush(std::string& out) {
  if (held_.empty()) return;
  held_.clear();
  out.append(kReplacement);
}

}  // namespace kiv::llm
