// A multi-line text input with a prompt, a placeholder, a character limit, soft word wrap and a
// scrolled view of its own.
//
// The value is a list of logical lines (runes). Each logical line is shown soft-wrapped to the
// text width (the widget's width less the prompt) by SoftWrap; every display row starts with the
// prompt. The view shows Height() display rows from its scroll offset and keeps the cursor's row
// in view after every edit. Columns and indexes count runes, not bytes; left, right, backspace
// and delete step over a whole grapheme cluster (a letter and its accents). A rune that is no
// text rune (a direction override, a private-use code point) is shown by its escape, as the
// transcript shows it, and takes the escape's cells.
//
// The wrap of every line is kept between edits: an edit lays out again only from the row it falls
// in, up to where the rows fall as they did before, so a key costs what it changed, whatever the
// length of the value; a key that changes nothing lays out nothing. Not thread-safe: it lives
// inside a UI model on the loop thread.
#pragma once

#include <cstdint>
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

// The cells a rune of the input takes: its display width, or the width of its escape when it is
// no text rune.
int InputCells(char32_t r);

// The soft wrap of one logical line, kept between edits: where each row starts, and the state of
// the wrap just before the step that opened the row, so that an edit can lay out again from the
// row it falls in.
struct LineWrap {
  struct Mark {
    int i = 0;           // the rune the step takes
    int row_start = 0;   // the current row's first rune
    int row_w = 0;       // its cells (a white rune counts one)
    int word_start = 0;  // the first rune of the word not yet placed
    int word_w = 0;      // its cells
  };
  std::vector<int> starts{0};      // the first rune of each row
  std::vector<Mark> marks{Mark{}};  // per row: the state before the step that opened it
  int Rows() const { return static_cast<int>(starts.size()); }
};
// The wrap of a whole line at `width` cells.
LineWrap WrapLine(std::u32string_view line, int width);
// Brings `w`, the wrap of the line before an edit, up to date with `line`, in which the runes
// [at, at + old_len) of the old line became [at, at + new_len). Lays out from the row the edit
// falls in until the rows fall as they did before (shifted by the change in length); returns the
// rows it laid out.
int RewrapLine(LineWrap& w, std::u32string_view line, int width, int at, int old_len, int new_len);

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

  void Focus() {
    if (!focused_) shown_.clear();
    focused_ = true;
  }
  void Blur() {
    if (focused_) shown_.clear();
    focused_ = false;
  }
  bool focused() const { return focused_; }

  // Style of the display rows of the cursor's logical line while focused.
  void SetCursorLineStyle(Style s) {
    if (!(s == cursor_line_style_)) shown_.clear();
    cursor_line_style_ = s;
  }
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
  int DisplayRows() const { return total_rows_; }
  // Rows the soft wrap has laid out since the area was made: what edits have cost.
  int64_t RowsLaidOut() const { return laid_out_; }
  // The value changed this many times since the area was made.
  uint64_t Version() const { return version_; }
  // The first display row in view.
  int ScrollOffset() const { return offset_; }
  // Scrolls the view up three rows, as a mouse wheel does, then brings the cursor back in view.
  void WheelUp();
  void WheelDown();
  // Moves the view the least that shows the cursor's row.
  void KeepCursorInView();
  // Scrolls the view as far up as keeps the cursor's row in view: as many rows above the cursor
  // show as fit, and a value that fits whole shows from its first row.
  void ShowAboveCursor();

  // Height() rows, each the prompt and a row of text padded to the text width.
  std::string View() const;
  // The same rows, one string each.
  std::vector<std::string> ViewRows() const;
  // Rows View has built since the area was made; a row it showed before, unchanged (its text, the
  // cursor on it, its style), is taken as it was, so a key costs the rows it changed.
  int64_t RowsRendered() const { return rendered_; }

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
  // The wraps follow the lines: lines [first, first + old_count) became [first, first + new_count).
  void Rewrapped(int first, int old_count, int new_count);
  // One line's runes [at, at + old_len) became [at, at + new_len).
  void EditedLine(int line, int at, int old_len, int new_len);
  // Lays out every line again (the text width changed).
  void RewrapAll();
  // Row r of line l as shown: white runes as blanks, the last row with the cursor's extra blank.
  std::u32string RowRunes(int l, int r) const;
  // Whether row r of line l, as shown, holds exactly `text`.
  bool RowIs(int l, int r, std::u32string_view text) const;

  // One row of the view as View last built it, and what it was built from.
  struct ShownRow {
    std::u32string text;
    int cursor = -1;  // the cursor's place in the row; -1 for none
    bool cursor_line = false;
    std::string out;
  };
  // The rows of the last view, by their place in it; emptied when what every row is built with
  // changes (the prompt, the width, the styles, the focus).
  mutable std::vector<ShownRow> shown_;
  mutable int64_t rendered_ = 0;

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
  std::vector<LineWrap> wraps_{LineWrap{}};  // one per line, at wrap_width_
  int wrap_width_ = 1;
  int total_rows_ = 1;
  int64_t laid_out_ = 0;
  uint64_t version_ = 0;
  int row_ = 0;
  int col_ = 0;
  int offset_ = 0;
  int last_cut_ = 0;
};

}  // namespace kiv::tui
