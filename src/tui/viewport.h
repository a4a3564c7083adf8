// A scrolling pane over lines of styled text: a width, a height, a vertical offset and the
// content lines, with bottom detection. Not thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::tui {

class Viewport {
 public:
  Viewport() = default;
  Viewport(int width, int height) : width_(width), height_(height) {}

  int width() const { return width_; }
  int height() const { return height_; }
  void SetWidth(int w) { width_ = w; }
  // Sets the height; a pane at its bottom stays at its bottom.
  void SetHeight(int h);

  // Replaces the content (split at line feeds); the offset is pulled back when it now lies past
  // the last page.
  void SetContent(std::string_view text);
  // The same for content already split into lines (at least one).
  void SetLines(std::vector<std::string> lines);
  // For content kept elsewhere (drawn by its owner, a page at a time): only its line count is
  // held, so the offset, the bottom and paging work without the lines.
  void SetLineCount(int n);
  int TotalLines() const { return total_; }
  const std::vector<std::string>& lines() const { return lines_; }

  int YOffset() const { return y_offset_; }
  // Sets the offset, clamped to 0..MaxYOffset().
  void SetYOffset(int n);
  // The last offset that still fills the pane: lines minus height, at least 0.
  int MaxYOffset() const;
  bool AtTop() const { return y_offset_ <= 0; }
  bool AtBottom() const { return y_offset_ >= MaxYOffset(); }
  void GotoTop() { y_offset_ = 0; }
  void GotoBottom() { y_offset_ = MaxYOffset(); }
  void LineDown(int n) { SetYOffset(y_offset_ + n); }
  void LineUp(int n) { SetYOffset(y_offset_ - n); }

  // The lines in view (at most height).
  std::vector<std::string> VisibleLines() const;
  // The lines in view, completed with empty lines up to the height, joined by line feeds.
  std::string View() const;

 private:
  int width_ = 0;
  int height_ = 0;
  int y_offset_ = 0;
  int total_ = 0;
  std::vector<std::string> lines_;  // empty for content kept elsewhere
};

}  // namespace kiv::tui
