/*
 * Lays styled text into an array of cells and turns that array back into styled text. Fill and
 * Draw split their input into rows and hand each to WriteLine, which keeps the current style
 * through ApplySGR, clips at the grid's edges and stores runes through Put. Render then walks the
 * cells and writes a new sequence from CellAttrs::SGR where the style changes. The cells are the
 * only state kept between calls, so a later Draw covers what an earlier one left.
 */
#include "tui/grid.h"

#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "tui/style.h"
#include "tui/text.h"

namespace kiv::tui {

namespace {

// At most this many parameters of one SGR sequence are read; the rest are ignored.
constexpr size_t kMaxSGRParams = 32;

// Splits at semicolons and colons. An empty parameter counts as 0, so an empty string yields a
// single 0, which is a reset, and "1;;31" yields 1, 0, 31.
std::vector<int> SGRParams(std::string_view p) {
  std::vector<int> out;
  size_t start = 0;
  while (out.size() < kMaxSGRParams) {
    size_t end = p.find_first_of(";:", start);
    std::string_view part = p.substr(start, end == std::string_view::npos ? end : end - start);
    int v = 0;
    if (!part.empty()) {
      auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      // A failed parse leaves v at 0, which would read as a reset; -1 matches no code in ApplySGR
      // and is ignored.
      if (ec != std::errc() || ptr != part.data() + part.size()) v = -1;
    }
    out.push_back(v);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Reads an extended colour (38/48 forms) starting at params[i] (the 5 or 2); advances i.
bool ExtendedColour(const std::vector<int>& params, size_t& i, CellColour* c) {
  if (i >= params.size()) return false;
  if (params[i] == 5 && i + 1 < params.size()) {
    int v = params[i + 1];
    // Advanced before the range check, so a bad value is still consumed: "38;5;300;1" sets no
    // colour but does set bold, and 300 is not read as a code.
    i += 1;
    if (v < 0 || v > 255) return false;
    *c = {CellColour::kIndexed, static_cast<uint32_t>(v)};
    return true;
  }
  if (params[i] == 2 && i + 3 < params.size()) {
    int r = params[i + 1], g = params[i + 2], b = params[i + 3];
    i += 3;
    if (r < 0 || r > 255 || g < 0 || g > 255 || b < 0 || b > 255) return false;
    *c = {CellColour::kRGB, static_cast<uint32_t>(r << 16 | g << 8 | b)};
    return true;
  }
  // i stays on the mode, which the caller's loop then steps over, so the 5 of a cut-off "38;5"
  // does not turn on blink.
  return false;
}

std::string ColourSGR(const CellColour& c, bool bg) {
  switch (c.kind) {
    case CellColour::kDefault:
      return "";
    case CellColour::kIndexed:
      return fmt::format("{};5;{}", bg ? 48 : 38, c.value);
    case CellColour::kRGB:
      // Unpacks 0xRRGGBB: 0xff8000 as a foreground gives "38;2;255;128;0".
      return fmt::format("{};2;{};{};{}", bg ? 48 : 38, c.value >> 16 & 0xff, c.value >> 8 & 0xff,
                         c.value & 0xff);
  }
  return "";
}

}  // namespace

void CellAttrs::ApplySGR(std::string_view p) {
  std::vector<int> params = SGRParams(p);
  for (size_t i = 0; i < params.size(); ++i) {
    int v = params[i];
    switch (v) {
      case 0: *this = CellAttrs{}; break;
      case 1: flags |= kBold; break;
      case 2: flags |= kFaint; break;
      case 3: flags |= kItalic; break;
      case 4: flags |= kUnderline; break;
      case 5: case 6: flags |= kBlink; break;
      case 7: flags |= kReverse; break;
      case 8: flags |= kHidden; break;
      case 9: flags |= kStrike; break;
      case 22: flags &= ~(kBold | kFaint); break;
      case 23: flags &= ~kItalic; break;
      case 24: flags &= ~kUnderline; break;
      case 25: flags &= ~kBlink; break;
      case 27: flags &= ~kReverse; break;
      case 28: flags &= ~kHidden; break;
      case 29: flags &= ~kStrike; break;
      // ++i moves from the 38 to the mode after it. Reading into a temporary leaves fg as it was
      // when the colour is malformed.
      case 38: { ++i; CellColour c; if (ExtendedColour(params, i, &c)) fg = c; break; }
      case 39: fg = {}; break;
      case 48: { ++i; CellColour c; if (ExtendedColour(params, i, &c)) bg = c; break; }
      case 49: bg = {}; break;
      default:
        // The basic colours become table entries 0-7 and the bright ones 8-15: 31 gives 1, 91
        // gives 9.
        if (v >= 30 && v <= 37) fg = {CellColour::kIndexed, static_cast<uint32_t>(v - 30)};
        else if (v >= 40 && v <= 47) bg = {CellColour::kIndexed, static_cast<uint32_t>(v - 40)};
        else if (v >= 90 && v <= 97) fg = {CellColour::kIndexed, static_cast<uint32_t>(v - 90 + 8)};
        else if (v >= 100 && v <= 107) bg = {CellColour::kIndexed, static_cast<uint32_t>(v - 100 + 8)};
        break;
    }
  }
}

// Holds only codes that switch something on, so the terminal must be in its reset state first;
// Render sees to that. Bold with foreground entry 1 gives the parameters "1;38;5;1".
std::string CellAttrs::SGR() const {
  if (*this == CellAttrs{}) return "";
  std::string p;
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!p.empty()) p.push_back(';');
    p.append(part);
  };
  if (flags & kBold) add("1");
  if (flags & kFaint) add("2");
  if (flags & kItalic) add("3");
  if (flags & kUnderline) add("4");
  if (flags & kBlink) add("5");
  if (flags & kReverse) add("7");
  if (flags & kHidden) add("8");
  if (flags & kStrike) add("9");
  add(ColourSGR(fg, false));
  add(ColourSGR(bg, true));
  return "\x1b[" + p + "m";
}

Grid::Grid(int width, int height)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      cells_(static_cast<size_t>(width_) * height_) {}

void Grid::Clear(int x, int y, const CellAttrs& attrs) {
  Cell& c = At(x, y);
  c.text = " ";
  c.width = 1;
  c.attrs = attrs;
}

// At checks no bounds, so callers must clip first: x at least 0 and x + w at most width_, with w
// being 1 or 2.
void Grid::Put(int x, int y, std::string_view text, int w, const CellAttrs& attrs) {
  // Repair the wide runes this write cuts: a continuation under the new cell loses its lead,
  // and a lead under the new cell's last column loses its continuation.
  int last = x + w - 1;
  // Both repairs must read the old widths before the new cell is stored. With a wide rune in
  // columns 4 and 5, a write at 5 blanks 4, and a narrow write at 4 blanks 5.
  if (At(x, y).width == 0 && x > 0) Clear(x - 1, y, At(x - 1, y).attrs);
  if (At(last, y).width == 2 && last + 1 < width_) Clear(last + 1, y, At(last + 1, y).attrs);
  Cell& c = At(x, y);
  c.text.assign(text);
  c.width = w;
  c.attrs = attrs;
  if (w == 2) {
    Cell& cont = At(x + 1, y);
    cont.text.clear();
    cont.width = 0;
    cont.attrs = attrs;
  }
}

// x may be negative: at x = -2, "abcd" puts c in column 0. The result also counts columns clipped
// by the grid, which Draw relies on to place its padding.
int Grid::WriteLine(int x, int y, std::string_view line, int max_cols) {
  CellAttrs attrs;
  int col = 0;
  for (size_t i = 0; i < line.size();) {
    Token t = NextToken(line, i);
    i += t.bytes.size();
    if (t.escape) {
      std::string_view b = t.bytes;
      if (b.size() >= 3 && b[1] == '[' && b.back() == 'm') attrs.ApplySGR(b.substr(2, b.size() - 3));
      continue;
    }
    if (t.width == 0) continue;  // combining marks and controls have no cell of their own
    if (col + t.width > max_cols) {
      // A wide rune that does not fit in the last column leaves a blank there.
      if (col < max_cols && x + col >= 0 && x + col < width_) Put(x + col, y, " ", 1, attrs);
      // Closes the line, so a narrow rune later in the text cannot slip into the column the wide
      // one left.
      col = max_cols;
      continue;
    }
    int cx = x + col;
    // A stray byte is kept as U+FFFD: raw, it could join its new neighbours into another rune.
    std::string_view text = t.rune == 0xfffd && t.bytes != "\xef\xbf\xbd" ? "\xef\xbf\xbd" : t.bytes;
    if (cx >= 0 && cx + t.width <= width_) {
      Put(cx, y, text, t.width, attrs);
    } else if (cx >= 0 && cx < width_) {
      Put(cx, y, " ", 1, attrs);  // half of a wide rune off the right edge
    } else if (cx < 0 && cx + t.width > 0) {
      Put(0, y, " ", 1, attrs);  // half of a wide rune off the left edge
    }
    col += t.width;
  }
  return col;
}

void Grid::Fill(std::string_view styled) {
  int y = 0;
  size_t start = 0;
  while (y < height_) {
    size_t nl = styled.find('\n', start);
    std::string_view line =
        styled.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // WriteLine starts with default attributes, so a style left open on one line does not reach
    // the next.
    WriteLine(0, y, line, width_);
    ++y;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

void Grid::Draw(int x, int y, std::string_view styled) {
  std::vector<std::string> lines = SplitLines(styled);
  int box_w = 0;
  for (const auto& l : lines) box_w = std::max(box_w, Width(l));
  for (size_t i = 0; i < lines.size(); ++i) {
    int row = y + static_cast<int>(i);
    // Skips rather than stops, because rows above the grid may be followed by visible ones.
    if (row < 0 || row >= height_) continue;
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    int used = WriteLine(x, row, line, box_w);
    for (int c = x + used; c < x + box_w; ++c) {
      // Padding goes through Put, not Clear, so that a wide rune cut by the block's edge is
      // repaired too.
      if (c >= 0 && c < width_) Put(c, row, " ", 1, CellAttrs{});
    }
  }
}

std::string Grid::Render() const {
  std::string out;
  out.reserve(static_cast<size_t>(width_ + 8) * height_);
  for (int y = 0; y < height_; ++y) {
    if (y > 0) out.push_back('\n');
    CellAttrs cur;
    for (int x = 0; x < width_; ++x) {
      const Cell& c = At(x, y);
      if (c.width == 0) continue;
      // The old style is reset before the new one is written: a bold cell followed by an italic
      // one would otherwise leave the second bold as well.
      if (!(c.attrs == cur)) {
        if (!(cur == CellAttrs{})) out.append(kReset);
        out.append(c.attrs.SGR());
        cur = c.attrs;
      }
      out.append(c.text);
    }
    if (!(cur == CellAttrs{})) out.append(kReset);
  }
  return out;
}

}  // namespace kiv::tui
