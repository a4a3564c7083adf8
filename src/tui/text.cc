/*
 * Measures, cuts and wraps text that may hold escape sequences, and finds grapheme boundaries in
 * decoded lines. NextToken is the base of the byte-string side: it splits off one whole escape
 * sequence or one rune, and Width, StripEscapes, Truncate and Wrapper walk a string by adding up
 * the sizes of its tokens. The functions on rune strings work on indexes instead and know nothing
 * of escape sequences. Apart from a Wrapper, which lives for one call of Wrap, nothing keeps state
 * between calls.
 */
#include "tui/text.h"

#include <algorithm>

#include <utf8proc.h>

#include "base/format.h"

namespace kiv::tui {

// Control characters are settled before the library is asked, and values beyond Unicode never
// reach it. The clamp keeps the promised range of 0 to 2 whatever the library returns.
int RuneWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7f && r < 0xa0)) return 0;
  if (r > 0x10ffff) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return std::clamp(w, 0, 2);
}

namespace {

bool PrintableASCII(char32_t r) { return r >= 0x20 && r < 0x7f; }

// Where the search for boundaries before `col` may start: boundaries depend on what came before,
// but between two printable ASCII characters there is always one, and nothing before it counts.
int SafeStart(std::u32string_view line, int col) {
  for (int k = std::min(col, static_cast<int>(line.size()) - 1); k >= 1; --k) {
    if (PrintableASCII(line[static_cast<size_t>(k)]) && PrintableASCII(line[static_cast<size_t>(k - 1)])) return k;
  }
  return 0;
}

}  // namespace

// For "ae" followed by a combining accent and col 3, SafeStart gives 1, no break is found between
// the "e" and its accent, and the result is 1. With col 0 the loop does not run and the result is
// 0.
int GraphemeStartBefore(std::u32string_view line, int col) {
  col = std::clamp(col, 0, static_cast<int>(line.size()));
  const int from = SafeStart(line, col - 1);
  int last = from;
  // The library carries context between calls here, so it must start at 0 at a certain boundary
  // and see each following pair in order.
  utf8proc_int32_t state = 0;
  for (int i = from + 1; i < col; ++i) {
    if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(line[i - 1]),
                                         static_cast<utf8proc_int32_t>(line[i]), &state)) {
      last = i;
    }
  }
  return last;
}

int GraphemeEndAfter(std::u32string_view line, int col) {
  const int n = static_cast<int>(line.size());
  col = std::clamp(col, 0, n);
  utf8proc_int32_t state = 0;
  // Starts at or before col, not after it: the pairs up to col must pass through `state` for the
  // later answers to be right, even though breaks there are ignored.
  for (int i = SafeStart(line, col) + 1; i < n; ++i) {
    bool brk = utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(line[i - 1]),
                                                static_cast<utf8proc_int32_t>(line[i]), &state);
    if (brk && i > col) return i;
  }
  return n;
}

namespace {

constexpr char kEsc = 0x1b;

// End of an escape sequence that starts at s[pos] == ESC.
size_t EscapeEnd(std::string_view s, size_t pos) {
  size_t n = s.size();
  if (pos + 1 >= n) return n;
  unsigned char c = static_cast<unsigned char>(s[pos + 1]);
  if (c == '[') {
    size_t j = pos + 2;
    while (j < n) {
      unsigned char b = static_cast<unsigned char>(s[j]);
      if (b >= 0x40 && b <= 0x7e) return j + 1;
      if (b < 0x20 || b > 0x7e) return j;  // malformed: the sequence ends before this byte
      ++j;
    }
    return n;
  }
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
    for (size_t j = pos + 2; j < n; ++j) {
      if (s[j] == '\a') return j + 1;
      // Text is handled line by line: an unterminated string ends at the line's end.
      if (s[j] == '\n') return j;
      // An ESC not followed by a backslash does not end the string; the search goes on.
      if (s[j] == kEsc && j + 1 < n && s[j + 1] == '\\') return j + 2;
    }
    return n;
  }
  // A stray ESC before a rune, a control byte or another ESC stands alone: swallowing what
  // follows would change the meaning of the text around it once pieces are cut out.
  if (c >= 0x80 || c < 0x20) return pos + 1;
  return pos + 2;
}

}  // namespace

// The bytes are a view into s and live no longer than s does. An escape token has rune 0 and width
// 0, so callers may compare the rune or add the width without testing `escape` first.
Token NextToken(std::string_view s, size_t pos) {
  Token t;
  unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b >= 0x20 && b < 0x7f) {
    t.bytes = s.substr(pos, 1);
    t.rune = b;
    t.width = 1;
    return t;
  }
  if (s[pos] == kEsc) {
    size_t end = EscapeEnd(s, pos);
    t.bytes = s.substr(pos, end - pos);
    t.escape = true;
    return t;
  }
  DecodedRune d = DecodeRune(s.substr(pos));
  // At least one byte is taken, else a caller's loop would stand still.
  size_t len = d.width == 0 ? 1 : d.width;
  t.bytes = s.substr(pos, len);
  t.rune = d.rune;
  t.width = RuneWidth(d.rune);
  return t;
}

int Width(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // Must give the same answer as NextToken's own ASCII case; it only saves the call.
    if (b >= 0x20 && b < 0x7f) {  // printable ASCII, the common case
      ++w;
      ++i;
      continue;
    }
    Token t = NextToken(s, i);
    w += t.width;
    i += t.bytes.size();
  }
  return w;
}

int MaxLineWidth(std::string_view s) {
  int best = 0;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    // With no line feed left, npos is passed as the count, and substr then takes the rest.
    best = std::max(best, Width(s.substr(start, nl == std::string_view::npos ? nl : nl - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return best;
}

std::string StripEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Token t = NextToken(s, i);
    if (!t.escape) out.append(t.bytes);
    i += t.bytes.size();
  }
  return out;
}

// "hello world" cut to 8 with tail "..." has 11 cells, so 5 are left for text and the result is
// "hello...".
std::string Truncate(std::string_view s, int width, std::string_view tail) {
  if (width <= 0) return "";
  if (Width(s) <= width) return std::string(s);
  int tw = Width(tail);
  // The second call has an empty tail of width 0, so it cannot recurse again. Nothing of s is in
  // this result.
  if (tw > width) return Truncate(tail, width, "");
  int limit = width - tw;
  std::string out;
  out.reserve(s.size() + tail.size());
  int cur = 0;
  bool cut = false;
  for (size_t i = 0; i < s.size();) {
    Token t = NextToken(s, i);
    i += t.bytes.size();
    if (t.escape) {
      out.append(t.bytes);
    } else if (!cut) {
      // The first rune that does not fit ends the text for good, even if a narrower one after it
      // would fit. With one cell left, a wide rune is dropped and the result is a cell short. A
      // combining mark adds 0, so it still joins the last rune kept.
      if (cur + t.width > limit) {
        cut = true;
        out.append(tail);
      } else {
        out.append(t.bytes);
        cur += t.width;
      }
    }
  }
  if (!cut) out.append(tail);
  return out;
}

namespace {

// Text waits in two buffers before it reaches out_: spaces_ holds the blanks since the last placed
// word, word_ the word after them. line_w_ counts the cells already written to the current output
// line. One object serves one Run, which moves its result out.
class Wrapper {
 public:
  explicit Wrapper(int width) : width_(std::max(width, 1)) {}

  std::string Run(std::string_view s) {
    out_.reserve(s.size() + s.size() / 16);
    for (size_t i = 0; i < s.size();) {
      Token t = NextToken(s, i);
      i += t.bytes.size();
      if (t.escape) {
        word_.append(t.bytes);
      } else if (t.rune == '\n') {
        PlaceWord();
        FlushSpacesIfFit();
        out_.push_back('\n');
        line_w_ = 0;
      } else if (t.rune == ' ') {
        // The word before the space has to be placed first, since spaces_ stands for the blanks in
        // front of word_.
        PlaceWord();
        spaces_.push_back(' ');
      } else {
        word_.append(t.bytes);
        word_w_ += t.width;
        // Placing the word here is what allows a break after a hyphen: "well-known" at width 6
        // becomes "well-" and "known".
        if (t.rune == '-') PlaceWord();
      }
    }
    PlaceWord();
    FlushSpacesIfFit();
    return std::move(out_);
  }

 private:
  // Trailing spaces are kept all together or dropped all together, never cut to fit.
  void FlushSpacesIfFit() {
    if (line_w_ + static_cast<int>(spaces_.size()) <= width_) {
      out_.append(spaces_);
      line_w_ += static_cast<int>(spaces_.size());
    }
    spaces_.clear();
  }

  void PlaceWord() {
    if (word_.empty()) return;
    int sw = static_cast<int>(spaces_.size());
    if (word_w_ == 0) {
      // Only escape sequences: they take no room; keep them where they stand when the spaces
      // before them still fit, else let the spaces wait for the break that drops them.
      if (line_w_ + sw <= width_) {
        out_.append(spaces_);
        line_w_ += sw;
        spaces_.clear();
      }
      out_.append(word_);
    } else if (line_w_ + sw + word_w_ <= width_) {
      out_.append(spaces_);
      out_.append(word_);
      line_w_ += sw + word_w_;
      spaces_.clear();
    } else {
      if (line_w_ > 0) {
        out_.push_back('\n');
        line_w_ = 0;
        // At width 4, "  abc" loses its spaces because "abc" then fits a line. "  abcdef" keeps
        // them, as it must be broken anyway, and gives "  ab" and "cdef".
        spaces_.clear();
      } else if (word_w_ <= width_ || sw >= width_) {
        // Leading spaces never push a word that fits a line, nor anything, past the edge.
        spaces_.clear();
      }
      out_.append(spaces_);
      line_w_ += static_cast<int>(spaces_.size());
      spaces_.clear();
      if (line_w_ + word_w_ <= width_) {
        out_.append(word_);
        line_w_ += word_w_;
      } else {
        HardBreak();
      }
    }
    word_.clear();
    word_w_ = 0;
  }

  // Breaks a word that is wider than the room left, rune by rune.
  void HardBreak() {
    std::string_view w = word_;
    for (size_t i = 0; i < w.size();) {
      Token t = NextToken(w, i);
      i += t.bytes.size();
      // The test for line_w_ > 0 lets a wide rune stand on a line of width 1 instead of leaving an
      // empty line before it.
      if (!t.escape && line_w_ > 0 && line_w_ + t.width > width_) {
        out_.push_back('\n');
        line_w_ = 0;
      }
      out_.append(t.bytes);
      line_w_ += t.width;
    }
  }

  int width_;
  std::string out_;
  int line_w_ = 0;
  std::string word_;
  int word_w_ = 0;
  std::string spaces_;
};

}  // namespace

std::string Wrap(std::string_view s, int width) { return Wrapper(width).Run(s); }

// Text that ends in a line feed gives a last empty line, so JoinLines restores the input exactly.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(s.substr(start));
      break;
    }
    lines.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    out.push_back(d.rune);
    i += d.width == 0 ? 1 : d.width;
  }
  return out;
}

std::string FromRunes(std::u32string_view r) {
  std::string out;
  out.reserve(r.size());
  for (char32_t c : r) {
    // Surrogates and values beyond Unicode have no valid UTF-8 form, so they are replaced before
    // encoding.
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
    AppendRune(out, c);
  }
  return out;
}

// Adds up single runes without looking for escape sequences: the characters after an ESC count as
// ordinary text.
int RunesWidth(std::u32string_view r) {
  int w = 0;
  for (char32_t c : r) w += RuneWidth(c);
  return w;
}

}  // namespace kiv::tui
