/*
 * Keeps the scroll offset between 0 and the last full page as content or height changes, and
 * copies the rows in view out of the stored lines. The content setters update total_ before
 * testing the offset, because MaxYOffset reads it. Content that grows leaves the offset alone.
 */
#include "tui/viewport.h"

#include <algorithm>

#include "tui/text.h"

namespace kiv::tui {

void Viewport::SetHeight(int h) {
  // A pane showing its last line keeps showing it as it shrinks or grows; a pane scrolled up
  // keeps its offset while that still fills it.
  const bool anchored = AtBottom();
  // The bottom test must precede this: with 100 lines, shrinking from 10 rows at offset 90 to 5
  // needs offset 95 to keep the last line visible.
  height_ = h;
  if (anchored || y_offset_ > MaxYOffset()) GotoBottom();
}

void Viewport::SetContent(std::string_view text) {
  lines_ = SplitLines(text);
  total_ = static_cast<int>(lines_.size());
  if (y_offset_ > MaxYOffset()) GotoBottom();
}

void Viewport::SetLines(std::vector<std::string> lines) {
  lines_ = std::move(lines);
  if (lines_.empty()) lines_.emplace_back();
  total_ = static_cast<int>(lines_.size());
  if (y_offset_ > MaxYOffset()) GotoBottom();
}

void Viewport::SetLineCount(int n) {
  lines_.clear();
  total_ = std::max(n, 1);
  if (y_offset_ > MaxYOffset()) GotoBottom();
}

int Viewport::MaxYOffset() const { return std::max(TotalLines() - std::max(height_, 0), 0); }

void Viewport::SetYOffset(int n) { y_offset_ = std::clamp(n, 0, MaxYOffset()); }

std::vector<std::string> Viewport::VisibleLines() const {
  std::vector<std::string> out;
  if (height_ <= 0) return out;
  // Bounded by lines_, not total_: after SetLineCount no lines are stored, so View yields only
  // blank rows.
  int end = std::min(y_offset_ + height_, static_cast<int>(lines_.size()));
  for (int i = std::max(y_offset_, 0); i < end; ++i) out.push_back(lines_[static_cast<size_t>(i)]);
  return out;
}

std::string Viewport::View() const {
  std::vector<std::string> v = VisibleLines();
  while (static_cast<int>(v.size()) < height_) v.emplace_back();
  return JoinLines(v);
}

}  // namespace kiv::tui
