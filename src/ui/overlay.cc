/*
 * Places a styled box over styled text and keeps a background unbroken across resets inside a
 * line. compositeOverlay draws base and box onto one cell grid and returns the rendered rows,
 * while paintBand passes each line through reemitBackground before widening it. The functions keep
 * no state and depend only on their arguments.
 */
#include "ui/overlay.h"

#include <algorithm>

#include "tui/grid.h"
#include "tui/text.h"

namespace kiv::ui {

std::string compositeOverlay(std::string_view base, int width, int height, std::string_view box) {
  if (width <= 0 || height <= 0) return std::string(base);
  tui::Grid grid(width, height);
  grid.Fill(base);
  int box_w = tui::MaxLineWidth(box);
  int box_h = static_cast<int>(std::count(box.begin(), box.end(), '\n')) + 1;
  // Halving rounds down, so a 25-cell box on an 80-cell grid starts at column 27; a box larger
  // than the grid starts at 0 instead of a negative offset.
  int left = std::max((width - box_w) / 2, 0);
  int top = std::max((height - box_h) / 2, 0);
  grid.Draw(left, top, box);
  std::string out = grid.Render();
  std::string clean;
  clean.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    // Only the carriage return of a CR LF pair is dropped; a lone one stays.
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    clean.push_back(out[i]);
  }
  return clean;
}

std::string reemitBackground(std::string_view text, const tui::Style& style) {
  std::string out;
  bool any = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t at = text.find(tui::kReset, start);
    std::string_view piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!piece.empty()) {
      out += style.Render(piece);
      any = true;
    }
    if (at == std::string_view::npos) break;
    start = at + tui::kReset.size();
  }
  return any ? out : std::string(text);
}

std::string paintBand(std::string_view text, int width, const tui::Style& style) {
  tui::Style wide = width > 0 ? style.Width(width) : style;
  std::vector<std::string> lines = tui::SplitLines(text);
  for (auto& line : lines) line = wide.Render(reemitBackground(line, style));
  return tui::JoinLines(lines);
}

std::vector<std::string> wrapLines(std::string_view text, int width) {
  return tui::SplitLines(tui::Wrap(text, std::max(width, 1)));
}

std::string fieldTail(std::string_view text, int width) {
  std::u32string r = tui::ToRunes(text);
  // Whole runes go from the front until the rest fits, so the result can be narrower than asked:
  // with width 3, "ab漢字" shrinks from 6 cells to 5, 4, then 2.
  size_t start = 0;
  while (start < r.size() && tui::RunesWidth(std::u32string_view(r).substr(start)) > width) ++start;
  return tui::FromRunes(std::u32string_view(r).substr(start));
}

}  // namespace kiv::ui
