// A multi-line text input with a prompt, a placeholder, a character limit, soft word wrap and a
// scrolled view of its own.
//
// The value is a list of logical lines (runes). Each logical line is shown soft-wrapped to the
// text width (the widget's width less the prompt) by SoftWrap; every display row starts with the
// prompt. The view shows Height() display rows from its scroll offset and keeps the cursor's row
// in view after every edit. Columns and indexes count runes, not bytes; left, right, backspace
// and delete step over a whole grapheme cluster (a letter and its accents). Not thread-safe: it lives
// inside a UI model on the loop thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/keys.h"
#include "tui/style.h"

namespace kiv::tui {

// The soft wrap of one logical line at `width` cells: words move whole to the next row when they
// do not fit, a word wider than a row fills rows of its own, white space stays with the word
// before it (as spaces), and the last row carries one extra space where the cursor can stand.
// The rows hold exactly the line's runes, in order, plus that one space.
std::vector<std::u32string> SoftWrap(std::u32string_view line, int width);
// The number of rows SoftWrap gives.
int WrappedRows(std::u32string_view line, int width);

// The runes the value keeps of typed or pasted runes: a carriage return (or CR LF) becomes a line
// feed, a tab four spaces, other control characters are dropped.
std::u32string SanitizeInput(std::u32string_view in);

class TextArea {
 public:
  // Where the cursor stands within the soft wrap of its logical line.
  struct LineInfo {
    int height = 1;         // display rows of the line
    int row_offset = 0;     // the row the cursor is on, 0 for the first
    int start_column = 0;   // rune index at which that row starts
    int column_offset = 0;  // the cursor's column within the row
    int width = 0;          // runes in that row
    int char_width = 0;     // display cells of that row
  };

  TextArea();

  void SetPrompt(std::string prompt);
  const std::string& prompt() const { return prompt_; }
  void SetPlaceholder(std::string placeholder);
  const std::string& placeholder() const { return placeholder_; }
  // Runes the value may hold, line feeds included; 0 for no limit.
  void SetCharLimit(int limit) { char_limit_ = limit; }
  int char_limit() const { return char_limit_; }

  // The whole width, prompt included (at least 1).
  void SetWidth(int width);
  int width() const { return width_; }
  // The width the text wraps at: the width less the prompt, at least 1.
  int TextWidth() const;
  void SetHeight(int rows);
  int height() const { return height_; }

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool focused() const { return focused_; }

  // Style of the display rows of the cursor's logical line while focused.
  void SetCursorLineStyle(Style s) { cursor_line_style_ = s; }
  const Style& cursor_line_style() const { return cursor_line_style_; }
  void SetPlaceholderStyle(Style s) { placeholder_style_ = s; }

  // The value with lines joined by line feeds.
  std::string Value() const;
  // Replaces the value (cut to the limit); the cursor goes to its end.
  void SetValue(std::string_view text);
  void Reset() { SetValue(""); }
  // Inserts text at the cursor (cut to the limit, at a grapheme boundary).
  void InsertString(std::string_view text);
  // Runes in the value, line feeds included.
  int Length() const;
  // Runes the last insertion (typed, pasted or set) left out at the limit.
  int LastCut() const { return last_cut_; }

  const std::vector<std::u32string>& lines() const { return lines_; }
  int Line() const { return row_; }  // the cursor's logical line
  int Column() const { return col_; }
  LineInfo GetLineInfo() const;
  // Moves the cursor (clamped to the value).
  void SetCursor(int line, int column);
  void CursorEnd();

  // Applies an editing or motion key. Returns false for a key it has no binding for.
  bool Update(const Key& key);
  // True when the key is bound to the word-left motion (alt+left, alt+b).
  static bool IsWordBackward(const Key& key);

  // Display rows of the whole value at the text width.
  int DisplayRows() const;
  // The first display row in view.
  int ScrollOffset() const { return offset_; }
  // Scrolls the view up three rows, as a mouse wheel does, then brings the cursor back in view.
  void WheelUp();
  void WheelDown();
  // Moves the view the least that shows the cursor's row.
  void KeepCursorInView();

  // Height() rows, each the prompt and a row of text padded to the text width.
  std::string View() const;

 private:
  void InsertRunes(std::u32string_view r);
  void InsertNewline();
  void DeleteBackward();
  void DeleteForward();
  void WordBackward();
  void WordForward();
  void DeleteWordBackward();
  void DeleteWordForward();
  void MoveVertical(int dir);
  int CursorDisplayRow() const;

  std::string prompt_;
  int prompt_width_ = 0;
  std::string placeholder_;
  int char_limit_ = 0;
  int width_ = 1;
  int height_ = 1;
  bool focused_ = false;
  Style cursor_line_style_;
  Style placeholder_style_ = Style().Faint();
  std::vector<std::u32string> lines_{std::u32string()};
  int row_ = 0;
  int col_ = 0;
  int offset_ = 0;
  int last_cut_ = 0;
};

}  // namespace kiv::tui
