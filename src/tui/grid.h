// A grid of styled terminal cells: styled text laid into a fixed width and height, blocks of
// styled text drawn over it, and the whole rendered back to styled text.
//
// Colours and attributes come from the SGR sequences of the text (256-colour and 24-bit colours,
// bold, faint, italic, underline, blink, reverse, hidden, strikethrough); other escape sequences
// (hyperlinks, cursor moves) take no cell and are dropped. A wide rune takes two cells: the
// second is its continuation. Whatever overwrites one half of a wide rune turns the other half
// into a blank of the same style, so a row never shows half a character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::tui {

// Colour of a cell: none (the terminal's default), an entry of the 256-colour table, or RGB.
struct CellColour {
  enum Kind : uint8_t { kDefault, kIndexed, kRGB } kind = kDefault;
  uint32_t value = 0;  // index 0-255, or 0xRRGGBB
  bool operator==(const CellColour&) const = default;
};

struct CellAttrs {
  CellColour fg;
  CellColour bg;
  enum : uint16_t {
    kBold = 1,
    kFaint = 2,
    kItalic = 4,
    kUnderline = 8,
    kBlink = 16,
    kReverse = 32,
    kHidden = 64,
    kStrike = 128,
  };
  uint16_t flags = 0;
  bool operator==(const CellAttrs&) const = default;

  // Applies the parameters of one SGR sequence (the text between ESC "[" and "m").
  void ApplySGR(std::string_view params);
  // The SGR sequence that sets exactly these attributes after a reset ("" for the default).
  std::string SGR() const;
};

struct Cell {
  std::string text = " ";  // the rune's bytes; empty for the continuation of a wide rune
  int width = 1;           // 1 or 2; 0 for a continuation
  CellAttrs attrs;
};

class Grid {
 public:
  Grid(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }

  // Fills the grid from styled text, one line per row, from the top-left corner; what lies
  // beyond the width or the height is cut off. Cells the text does not reach stay blank.
  void Fill(std::string_view styled);
  // Draws a block of styled text with its top-left corner at column x, row y, overwriting the
  // cells of the rectangle of the block's widest line and its line count (lines shorter than
  // the widest are completed with blank cells). Cells outside the grid are skipped.
  void Draw(int x, int y, std::string_view styled);
  // The grid as styled text: rows joined by line feeds, each row ending in a full reset when it
  // changed any attribute.
  std::string Render() const;

  const Cell& At(int x, int y) const { return cells_[static_cast<size_t>(y) * width_ + x]; }

 private:
  Cell& At(int x, int y) { return cells_[static_cast<size_t>(y) * width_ + x]; }
  // Puts a rune at (x, y), repairing wide runes it cuts.
  void Put(int x, int y, std::string_view text, int w, const CellAttrs& attrs);
  void Clear(int x, int y, const CellAttrs& attrs);
  // Writes one line of styled text at (x, y); returns the columns it took.
  int WriteLine(int x, int y, std::string_view line, int max_cols);

  int width_;
  int height_;
  std::vector<Cell> cells_;
};

}  // namespace kiv::tui
