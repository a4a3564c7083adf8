// Styles of terminal text in the 256-colour table.
//
// A Style is a small value: optional text and background colours (entries 0 to 255 of the
// terminal's colour table), a few attributes, and an optional width to pad each line to.
// Render styles each line of a text on its own: the attributes open the line and a full reset,
// exactly ESC "[0m", ends it, so a styled line never leaks its style into the next. A style with
// nothing set leaves the text as it is (padded when a width is set).
//
//   Style bar = Style().Fg(252).Bg(236).Width(80);
//   std::string row = bar.Render("Session: 12");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::tui {

// The full attribute reset every styled render ends with.
inline constexpr std::string_view kReset = "\x1b[0m";

class Style {
 public:
  Style() = default;

  Style Fg(int colour) const;
  Style Bg(int colour) const;
  Style NoFg() const;
  Style NoBg() const;
  Style Bold(bool on = true) const;
  Style Faint(bool on = true) const;
  Style Italic(bool on = true) const;
  Style Underline(bool on = true) const;
  Style Reverse(bool on = true) const;
  Style Strikethrough(bool on = true) const;
  // Pads every line with spaces up to this many cells (0: no padding). Lines already wider
  // stay as they are.
  Style Width(int cells) const;

  std::optional<int> fg() const { return fg_; }
  std::optional<int> bg() const { return bg_; }
  bool bold() const { return bold_; }
  bool faint() const { return faint_; }
  bool italic() const { return italic_; }
  bool underline() const { return underline_; }
  bool reverse() const { return reverse_; }
  bool strikethrough() const { return strike_; }
  int width() const { return width_; }

  // True when no colour or attribute is set (the width does not count).
  bool Plain() const;
  // The SGR sequence that turns this style on ("" for a plain style).
  std::string Prefix() const;
  // This style with every colour and attribute that `over` sets laid on top.
  Style Merge(const Style& over) const;

  std::string Render(std::string_view text) const;

  bool operator==(const Style&) const = default;

 private:
  std::optional<int> fg_;
  std::optional<int> bg_;
  bool bold_ = false;
  bool faint_ = false;
  bool italic_ = false;
  bool underline_ = false;
  bool reverse_ = false;
  bool strike_ = false;
  int width_ = 0;
};

// The text with the colours taken out of its attribute sequences (ESC "[" ... "m"): text and
// background colours of every form go, the other attributes and resets stay, and a sequence left
// with nothing is dropped. For a terminal that is to show no colour.
std::string WithoutColour(std::string_view text);

}  // namespace kiv::tui
