// The two palettes of the full-screen client, the twelve styles made from a palette, the
// markdown rendering of finished replies, and the detection of a dark terminal background.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "tui/markdown.h"
#include "tui/style.h"

namespace kiv::ui {

// Colours are entries of the terminal's 256-colour table.
struct palette {
  bool dark = false;
  int fg = 0;        // status bars, input band, markdown body text and code blocks
  int accent = 0;    // accent text, overlay borders, markdown links, inline code, level-6 headings
  int bright = 0;    // bright text, markdown headings of levels 1 to 3
  int muted = 0;     // markdown rules and block quotes
  int err = 0;       // error text
  int cursorBG = 0;  // background of the cursor row
  int selectBG = 0;  // background of the selected overlay row
  int selectFG = 0;  // text colour of the selected overlay row
  int chromeBG = 0;  // background of the status bars and the input band

  auto operator<=>(const palette&) const = default;

  // The markdown renderer's style set for this palette.
  tui::MarkdownStyle markdownStyle() const;
};

inline constexpr palette darkPalette{true, 252, 75, 39, 240, 203, 238, 240, 255, 236};
inline constexpr palette lightPalette{false, 234, 27, 33, 245, 160, 252, 250, 0, 254};

// The named styles of the client, resolved from a palette.
struct chrome {
  tui::Style accent;
  tui::Style bright;
  tui::Style muted;
  tui::Style neutral;
  tui::Style err;
  tui::Style rule;
  tui::Style cursor;
  tui::Style overlayBorder;
  tui::Style overlaySelect;
  tui::Style overlayMuted;
  tui::Style statusBar;
  tui::Style inputArea;

  bool operator==(const chrome&) const = default;
};

chrome resolveChrome(const palette& p);

// The palette to switch to (posted by /theme).
struct themeMsg {
  bool dark = false;
};

// The dark flag for a stored theme setting: exactly "dark" gives true, exactly "light" false,
// anything else asks the terminal (DetectDarkBackground, with `typed`).
bool ThemeDark(std::string_view setting, std::string* typed = nullptr, bool* unanswered = nullptr);

// True when the controlling terminal reports a dark background to the OSC 11 query within
// 500 ms; false on every failure. The terminal's mode is restored on every path. The bytes read
// meanwhile that are not a whole report (keys typed while it waited, and the start of a reply cut
// by the wait) are appended to `typed` when given, so the keys can still reach the input and the
// program's key decoder drops the reply's start with its rest. `unanswered` is set when no whole
// reply came: the answer may still be on its way.
bool DetectDarkBackground(std::string* typed = nullptr, bool* unanswered = nullptr);

// The dark flag of a background reply, or nothing when the reply is not readable.
std::optional<bool> parseBackgroundReply(std::string_view reply);

// One colour component's hexadecimal digits scaled to 0..1, or nothing when not readable.
std::optional<double> scaleHex(std::string_view digits);

// The text rendered as markdown for the palette; the text itself when the renderer cannot be
// built or the rendering fails. Renderings run one at a time; a renderer is built once per
// palette and kept for the life of the process.
std::string renderMarkdown(std::string_view text, const palette& p);

// How many renderers the cache holds (one per palette value seen).
size_t markdownRendererCount();

}  // namespace kiv::ui
