// Styled terminal text: display width, truncation and word wrapping that treat escape
// sequences as zero-width and keep them whole.
//
// Text is UTF-8 that may carry terminal escape sequences (SGR colours, OSC hyperlinks). A wide
// (East Asian) rune counts two cells, a combining mark or control character none; invalid UTF-8
// counts one cell per stray byte. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::tui {

// Cells one rune takes: 0, 1 or 2.
int RuneWidth(char32_t r);

// One piece of styled text: a whole escape sequence, or one rune with its bytes.
struct Token {
  std::string_view bytes;
  bool escape = false;
  char32_t rune = 0;  // U+FFFD for a stray byte; 0 for an escape sequence
  int width = 0;
};

// The token that starts at s[pos] (pos < s.size()). An escape sequence runs to its end: CSI to
// its final byte (or before the first byte that cannot belong to it); OSC, DCS, SOS, PM and APC
// to BEL or ESC "\" (an unterminated one to the end of its line); any other ESC with the
// printable byte after it. No sequence spans a line feed.
Token NextToken(std::string_view s, size_t pos);

// Display width in cells; escape sequences count zero. For text with line feeds this is the
// sum over all lines; use MaxLineWidth for a block.
int Width(std::string_view s);

// Width of the widest line of a block of text.
int MaxLineWidth(std::string_view s);

// Text without its escape sequences.
std::string StripEscapes(std::string_view s);

// Cuts s to at most `width` cells, with `tail` appended after the last rune kept and counted
// within the width. Every escape sequence of s survives, also those after the cut (so a style's
// closing reset stays). Text that fits comes back unchanged; a width of 0 or less gives "", and
// a tail wider than the width is itself cut to it.
std::string Truncate(std::string_view s, int width, std::string_view tail = "");

// Word-wraps s to `width` cells (at least 1): breaks at spaces (dropped at a break) and after
// hyphens; a word wider than a line is broken across lines. Line feeds are kept; escape
// sequences stay whole, attached to the word they touch.
std::string Wrap(std::string_view s, int width);

// Splits at line feeds; "" gives one empty line.
std::vector<std::string> SplitLines(std::string_view s);

// Joins with line feeds.
std::string JoinLines(const std::vector<std::string>& lines);

// Runes of UTF-8 text (U+FFFD for each invalid byte) and back.
std::u32string ToRunes(std::string_view s);
std::string FromRunes(std::u32string_view r);

// Width of a sequence of runes.
int RunesWidth(std::u32string_view r);

// The rune index where the grapheme cluster (what a person sees as one character: a letter with
// its accents, an emoji with its skin tone) before index `col` of the line begins, and where the
// one at `col` ends. 0 and the line's size at its ends.
int GraphemeStartBefore(std::u32string_view line, int col);
int GraphemeEndAfter(std::u32string_view line, int col);

}  // namespace kiv::tui
