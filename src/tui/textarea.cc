/*
 * A multi-line text editor: it keeps the value as lines of runes, the layout of each line as
 * display rows, a cursor and a scroll offset. Update turns a key into an edit or a cursor move. An
 * edit changes lines_ first and then reports the change through EditedLine or Rewrapped, which
 * bring wraps_ and total_rows_ back in step; KeepCursorInView relies on both and so runs last.
 * WrapLine lays out a whole line, while RewrapLine redoes only the rows an edit can have changed.
 * ViewRows builds the rows in view and reuses those in shown_ that look the same as before.
 */
#include "tui/textarea.h"

#include <algorithm>

#include "base/format.h"
#include "tui/text.h"

namespace kiv::tui {

namespace {

// Most runes typed are printable ASCII: told apart here without a call.
bool IsWhite(char32_t r) { return r > U' ' && r < 0x7f ? false : IsSpace(r); }

}  // namespace

// "\r\n", a lone "\r" and "\n" all become one line feed, and a tab becomes four blanks. Other
// control characters are dropped, ESC among them, so pasted text brings no live escape sequence
// into the value. This runs before the character limit is applied, so the limit counts the cleaned
// text.
std::u32string SanitizeInput(std::u32string_view in) {
  std::u32string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t r = in[i];
    if (r == '\r') {
      out.push_back('\n');
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (r == '\n') {
      out.push_back('\n');
    } else if (r == '\t') {
      out.append(U"    ");
    } else if (r < 0x20 || (r >= 0x7f && r < 0xa0)) {
      continue;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Has to agree with what ViewRows prints for the same rune: itself when it is text, its escaped
// form otherwise. If the two differed, wrapping, padding and vertical moves would all be off by
// the difference.
int InputCells(char32_t r) {
  if (r >= 0x20 && r < 0x7f) return 1;
  if (IsTextRune(r)) return RuneWidth(r);
  return static_cast<int>(EscapedRune(r).size());
}

namespace {

// One step of the wrap: takes rune s.i of the line. A white rune joins the row with the word
// before it, or both start the next row when they do not fit; a word that fills a whole row takes
// one of its own (a wide character that would end past the row's last cell starts the next row,
// as the terminal cannot show half of it). Returns whether the step opened a row, and its start.
bool WrapStep(std::u32string_view line, int width, LineWrap::Mark& s, int* start) {
  // In the mark, row_w counts the cells of the words already settled on the row, and word_w those
  // of the word still open, which starts at word_start. An open word may yet move to the next row,
  // so a row can open at an index well before s.i.
  const char32_t r = line[static_cast<size_t>(s.i)];
  bool opened = false;
  if (IsWhite(r)) {
    // At width 6, "foo " settles with row_w 4. The blank after "bar" would need 4 + 3 + 1 cells,
    // so the row opens at index 4 and "bar " goes there whole.
    if (s.row_w + s.word_w + 1 > width) {
      s.row_start = s.word_start;
      s.row_w = 0;
      opened = true;
    }
    s.row_w += s.word_w + 1;
    s.word_start = s.i + 1;
    s.word_w = 0;
  } else {
    const int cells = InputCells(r);
    s.word_w += cells;
    // word_w already includes this rune, so the test asks whether one more of the same size would
    // overflow. At width 4, the "d" of "abcd" brings 4 + 1 and the word is settled as a full row.
    if (s.word_w + cells > width) {
      if (s.row_start < s.word_start) {
        s.row_start = s.word_start;
        s.row_w = 0;
        opened = true;
      }
      // The last rune itself went over the edge: "abc" and a wide character make 5 cells at width
      // 4. "abc" is settled with 3 cells and the wide character starts a new open word. A single
      // rune wider than the row takes the other branch, since there is nothing to part it from.
      if (s.word_w > width && s.i + 1 - s.word_start > 1) {
        s.row_w += s.word_w - cells;
        s.word_start = s.i;
        s.word_w = cells;
      } else {
        s.row_w += s.word_w;
        s.word_start = s.i + 1;
        s.word_w = 0;
      }
    }
  }
  ++s.i;
  *start = s.row_start;
  return opened;
}

// At the line's end the last row keeps one cell for the cursor: a full row opens one more.
void WrapEnd(LineWrap& w, int width, const LineWrap::Mark& s) {
  // Covers an open last word too: "foo bar" at width 6 ends with row_w 4 and word_w 3, so "bar"
  // gets its row here. When the row is exactly full and no word is open, word_start is the line's
  // length and the new row holds only the cursor.
  if (s.row_w + s.word_w >= width) {
    w.starts.push_back(s.word_start);
    w.marks.push_back(s);
  }
}

// Compares distances from i instead of indexes, because an edit earlier in the line shifts them
// all equally. With equal distances and widths, the same runes ahead at the same width give the
// same rows.
bool SameAhead(const LineWrap::Mark& now, const LineWrap::Mark& old) {
  return now.i - now.row_start == old.i - old.row_start && now.row_w == old.row_w &&
         now.i - now.word_start == old.i - old.word_start && now.word_w == old.word_w;
}

}  // namespace

// starts and marks grow in pairs: starts[k] is where row k begins, and marks[k] is the state
// before the step that opened it. That step can lie later in the line than the row's start.
// RewrapLine depends on both.
LineWrap WrapLine(std::u32string_view line, int width) {
  width = std::max(width, 1);
  LineWrap w;
  LineWrap::Mark s;
  const int n = static_cast<int>(line.size());
  int start = 0;
  while (s.i < n) {
    const LineWrap::Mark before = s;
    if (WrapStep(line, width, s, &start)) {
      w.starts.push_back(start);
      w.marks.push_back(before);
    }
  }
  WrapEnd(w, width, s);
  return w;
}

// The line is the text after the edit, while w still describes it before: old_len runes at `at`
// have become new_len. Returns how many rows were laid out anew. At width 4, "aa bb cc dd" starts
// rows at 0, 3, 6 and 9. After an "x" is inserted at 1, the rows at 0 and 4 are laid out, then the
// state matches the old one, the rest is copied as 7 and 10, and the result is 2.
int RewrapLine(LineWrap& w, std::u32string_view line, int width, int at, int old_len, int new_len) {
  width = std::max(width, 1);
  const int n = static_cast<int>(line.size());
  const int delta = new_len - old_len;
  const int old_n = n - delta;
  const int changed_end = at + new_len;
  // The last row opened by a step at or before the edit: the state before that step depends only
  // on runes before the edit, so the wrap goes on from there.
  int r = 0;
  for (int k = w.Rows() - 1; k > 0; --k) {
    if (w.marks[static_cast<size_t>(k)].i <= at) {
      r = k;
      break;
    }
  }
  LineWrap::Mark s = r == 0 ? LineWrap::Mark{} : w.marks[static_cast<size_t>(r)];
  // Row r itself is dropped, since the step that opened it may read a changed rune; the loop opens
  // it again. Row 0 is kept, as no step would bring it back.
  const size_t keep = static_cast<size_t>(std::max(r, 1));
  std::vector<int> old_starts(w.starts.begin() + static_cast<std::ptrdiff_t>(keep), w.starts.end());
  std::vector<LineWrap::Mark> old_marks(w.marks.begin() + static_cast<std::ptrdiff_t>(keep), w.marks.end());
  w.starts.resize(keep);
  w.marks.resize(keep);
  int laid = r == 0 ? 1 : 0;  // the first row, which no step opens; every other row is counted as it opens
  size_t j = 0;
  int start = 0;
  while (s.i < n) {
    const LineWrap::Mark before = s;
    if (!WrapStep(line, width, s, &start)) continue;
    // Before this point the step has not yet taken in all the changed runes, so an equal state
    // would prove nothing.
    if (before.i >= changed_end) {
      // Past the edit, a row that opens from the same state as one did before: every row after it
      // falls as before, shifted by the change in length.
      const int old_i = before.i - delta;
      while (j < old_marks.size() && old_marks[j].i < old_i) ++j;
      if (j < old_marks.size() && old_marks[j].i == old_i && old_i < old_n && SameAhead(before, old_marks[j])) {
        for (size_t k = j; k < old_marks.size(); ++k) {
          LineWrap::Mark m = old_marks[k];
          m.i += delta;
          m.row_start += delta;
          m.word_start += delta;
          w.starts.push_back(old_starts[k] + delta);
          w.marks.push_back(m);
        }
        // WrapEnd is not called here: if the old layout had a row from it, that row was copied
        // with the rest.
        return laid;
      }
    }
    w.starts.push_back(start);
    w.marks.push_back(before);
    ++laid;
  }
  const size_t rows = w.starts.size();
  WrapEnd(w, width, s);
  return laid + static_cast<int>(w.starts.size() - rows);
}

// Draws the rows of WrapLine as text: white runes as plain blanks, and one more blank on the last
// row as the cursor's place. An empty line therefore gives one row with one blank.
std::vector<std::u32string> SoftWrap(std::u32string_view line, int width) {
  LineWrap w = WrapLine(line, width);
  std::vector<std::u32string> rows;
  rows.reserve(w.starts.size());
  for (int r = 0; r < w.Rows(); ++r) {
    const int from = w.starts[static_cast<size_t>(r)];
    const int to = r + 1 < w.Rows() ? w.starts[static_cast<size_t>(r + 1)] : static_cast<int>(line.size());
    std::u32string row;
    for (int i = from; i < to; ++i) row.push_back(IsWhite(line[static_cast<size_t>(i)]) ? U' ' : line[static_cast<size_t>(i)]);
    if (r + 1 == w.Rows()) row.push_back(U' ');
    rows.push_back(std::move(row));
  }
  return rows;
}

int WrappedRows(std::u32string_view line, int width) { return WrapLine(line, width).Rows(); }

TextArea::TextArea() = default;

void TextArea::SetPrompt(std::string prompt) {
  // The stored rows contain the prompt, so none of them can be used again.
  shown_.clear();
  prompt_ = std::move(prompt);
  prompt_width_ = Width(prompt_);
  if (TextWidth() != wrap_width_) RewrapAll();
  KeepCursorInView();
}

void TextArea::SetPlaceholder(std::string placeholder) { placeholder_ = std::move(placeholder); }

void TextArea::SetWidth(int width) {
  if (std::max(width, 1) != width_) shown_.clear();
  width_ = std::max(width, 1);
  // The text width can stay the same when the width changes, since TextWidth never goes below 1;
  // the layout is then still right.
  if (TextWidth() != wrap_width_) RewrapAll();
  KeepCursorInView();
}

void TextArea::RewrapAll() {
  wrap_width_ = TextWidth();
  const uint64_t version = version_;  // the value stays as it was
  Rewrapped(0, static_cast<int>(wraps_.size()), static_cast<int>(lines_.size()));
  version_ = version;
}

// lines_ must already hold the new lines, while wraps_ still has old_count entries for the old
// ones. Afterwards wraps_ has one entry for each line again and total_rows_ is their sum. Joining
// two lines, for instance, is Rewrapped(row, 2, 1).
void TextArea::Rewrapped(int first, int old_count, int new_count) {
  auto at = wraps_.begin() + first;
  for (auto it = at; it != at + old_count; ++it) total_rows_ -= it->Rows();
  // Erasing invalidates the iterator, so the returned one is used for the insertion below.
  at = wraps_.erase(at, at + old_count);
  std::vector<LineWrap> fresh;
  fresh.reserve(static_cast<size_t>(new_count));
  for (int l = first; l < first + new_count; ++l) {
    fresh.push_back(WrapLine(lines_[static_cast<size_t>(l)], wrap_width_));
    total_rows_ += fresh.back().Rows();
    laid_out_ += fresh.back().Rows();
  }
  wraps_.insert(at, std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  ++version_;
}

// For a change inside one line, counted in runes: old_len runes at `at` became new_len. Called
// after lines_ is edited but before wraps_ is, as RewrapLine needs the old layout.
void TextArea::EditedLine(int line, int at, int old_len, int new_len) {
  LineWrap& w = wraps_[static_cast<size_t>(line)];
  total_rows_ -= w.Rows();
  laid_out_ += RewrapLine(w, lines_[static_cast<size_t>(line)], wrap_width_, at, old_len, new_len);
  total_rows_ += w.Rows();
  ++version_;
}

std::u32string TextArea::RowRunes(int l, int r) const {
  const std::u32string& line = lines_[static_cast<size_t>(l)];
  const LineWrap& w = wraps_[static_cast<size_t>(l)];
  const int from = w.starts[static_cast<size_t>(r)];
  const int to = r + 1 < w.Rows() ? w.starts[static_cast<size_t>(r + 1)] : static_cast<int>(line.size());
  std::u32string row;
  row.reserve(static_cast<size_t>(to - from + 1));
  for (int i = from; i < to; ++i) row.push_back(IsWhite(line[static_cast<size_t>(i)]) ? U' ' : line[static_cast<size_t>(i)]);
  if (r + 1 == w.Rows()) row.push_back(U' ');
  return row;
}

// Must give the same answer as comparing with RowRunes, blanks and cursor cell included, but
// without building the string. The size check comes first because it keeps the indexes into text
// within range.
bool TextArea::RowIs(int l, int r, std::u32string_view text) const {
  const std::u32string& line = lines_[static_cast<size_t>(l)];
  const LineWrap& w = wraps_[static_cast<size_t>(l)];
  const bool last = r + 1 == w.Rows();
  const int from = w.starts[static_cast<size_t>(r)];
  const int to = last ? static_cast<int>(line.size()) : w.starts[static_cast<size_t>(r + 1)];
  if (text.size() != static_cast<size_t>(to - from + (last ? 1 : 0))) return false;
  for (int i = from; i < to; ++i) {
    const char32_t c = line[static_cast<size_t>(i)];
    if ((IsWhite(c) ? U' ' : c) != text[static_cast<size_t>(i - from)]) return false;
  }
  return !last || text.back() == U' ';
}

int TextArea::TextWidth() const { return std::max(width_ - prompt_width_, 1); }

void TextArea::SetHeight(int rows) {
  height_ = std::max(rows, 1);
  KeepCursorInView();
}

std::string TextArea::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(FromRunes(lines_[i]));
  }
  return out;
}

// Counts the line feeds between lines as one rune each: "ab" and "c" give 2 + 1 + 1 = 4.
// InsertRunes measures its limit by this.
int TextArea::Length() const {
  int n = 0;
  for (const auto& l : lines_) n += static_cast<int>(l.size());
  return n + static_cast<int>(lines_.size()) - 1;
}

void TextArea::SetValue(std::string_view text) {
  const int old_count = static_cast<int>(lines_.size());
  lines_.assign(1, std::u32string());
  row_ = col_ = 0;
  offset_ = 0;
  // The layout has to be reset before the text goes in, because InsertRunes updates wraps_
  // starting from the line at the cursor. The new text is subject to the character limit like
  // typed text.
  Rewrapped(0, old_count, 1);
  InsertString(text);
}

void TextArea::InsertString(std::string_view text) { InsertRunes(SanitizeInput(ToRunes(text))); }

// Expects text that went through SanitizeInput, as line feeds are the only control characters it
// treats specially. last_cut_ tells how many runes the limit kept out, and is set to 0 by each
// call, even one with nothing to insert.
void TextArea::InsertRunes(std::u32string_view r) {
  last_cut_ = 0;
  if (r.empty()) return;
  // A limit of 0 or less means no limit.
  if (char_limit_ > 0) {
    int room = std::max(char_limit_ - Length(), 0);
    if (static_cast<int>(r.size()) > room) {
      // The cut falls on a grapheme boundary: an accent is never parted from its letter.
      const int keep = GraphemeStartBefore(r, room + 1);
      last_cut_ = static_cast<int>(r.size()) - keep;
      r = r.substr(0, static_cast<size_t>(keep));
    }
    if (r.empty()) return;
  }
  const int first = row_, at = col_;
  // The text after the cursor is set aside and put back behind the last inserted rune, so the
  // cursor ends between the two.
  std::u32string tail = lines_[row_].substr(static_cast<size_t>(col_));
  lines_[row_].resize(static_cast<size_t>(col_));
  for (char32_t c : r) {
    if (c == '\n') {
      lines_.insert(lines_.begin() + row_ + 1, std::u32string());
      ++row_;
      col_ = 0;
    } else {
      lines_[row_].push_back(c);
      ++col_;
    }
  }
  lines_[row_].append(tail);
  // Without a line feed the insertion is one change in one line and can be laid out in part.
  // Otherwise the first line and all the new ones are laid out in full.
  if (row_ == first) {
    EditedLine(first, at, 0, static_cast<int>(r.size()));
  } else {
    Rewrapped(first, 1, row_ - first + 1);
  }
  KeepCursorInView();
}

void TextArea::InsertNewline() { InsertRunes(U"\n"); }

void TextArea::DeleteBackward() {
  if (col_ > 0) {
    int start = GraphemeStartBefore(lines_[row_], col_);
    lines_[row_].erase(static_cast<size_t>(start), static_cast<size_t>(col_ - start));
    // Uses col_ as it was before the deletion, so it has to come before the assignment below.
    EditedLine(row_, start, col_ - start, 0);
    col_ = start;
  } else if (row_ > 0) {
    col_ = static_cast<int>(lines_[row_ - 1].size());
    lines_[row_ - 1].append(lines_[row_]);
    lines_.erase(lines_.begin() + row_);
    --row_;
    // row_ has already moved to the joined line, which is where the two old layouts are replaced
    // by one.
    Rewrapped(row_, 2, 1);
  }
}

void TextArea::DeleteForward() {
  if (col_ < static_cast<int>(lines_[row_].size())) {
    // Removes the whole cluster, so an accent goes together with its letter.
    int end = GraphemeEndAfter(lines_[row_], col_);
    lines_[row_].erase(static_cast<size_t>(col_), static_cast<size_t>(end - col_));
    EditedLine(row_, col_, end - col_, 0);
  } else if (row_ + 1 < static_cast<int>(lines_.size())) {
    lines_[row_].append(lines_[row_ + 1]);
    lines_.erase(lines_.begin() + row_ + 1);
    Rewrapped(row_, 2, 1);
  }
}

void TextArea::WordBackward() {
  // Skip white space backwards (across line starts), then the word. Ends at the start of the
  // value when there is no word before the cursor.
  auto at_start = [&] { return row_ == 0 && col_ == 0; };
  auto step_back = [&] {
    if (col_ > 0) {
      --col_;
    } else if (row_ > 0) {
      --row_;
      col_ = static_cast<int>(lines_[row_].size());
    }
  };
  // A line's start reads as a line feed, so skipping white space carries on into the line above.
  // The loop over the word also tests col_ and stays within its line.
  auto before = [&]() -> char32_t {
    if (col_ > 0) return lines_[row_][static_cast<size_t>(col_ - 1)];
    return U'\n';
  };
  while (!at_start() && IsWhite(before())) step_back();
  while (col_ > 0 && !IsWhite(before())) step_back();
}

// Skips white space first, across line ends, and then the word, so the cursor stops right after a
// word. With no word ahead it ends at the end of the value.
void TextArea::WordForward() {
  auto at_end = [&] {
    return row_ + 1 == static_cast<int>(lines_.size()) && col_ == static_cast<int>(lines_[row_].size());
  };
  auto after = [&]() -> char32_t {
    if (col_ < static_cast<int>(lines_[row_].size())) return lines_[row_][static_cast<size_t>(col_)];
    return U'\n';
  };
  auto step = [&] {
    if (col_ < static_cast<int>(lines_[row_].size())) {
      ++col_;
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      ++row_;
      col_ = 0;
    }
  };
  while (!at_end() && IsWhite(after())) step();
  while (col_ < static_cast<int>(lines_[row_].size()) && !IsWhite(after())) step();
}

// Lets WordBackward move the cursor and deletes what it passed over. With the cursor before "bar"
// in a second line "  bar", below "foo", it reaches the start of "foo", and the two lines become
// one line "bar".
void TextArea::DeleteWordBackward() {
  int end_row = row_, end_col = col_;
  WordBackward();
  if (row_ == end_row) {
    if (col_ == end_col) return;
    lines_[row_].erase(static_cast<size_t>(col_), static_cast<size_t>(end_col - col_));
    EditedLine(row_, col_, end_col - col_, 0);
    return;
  }
  // Built before the lines are erased, since the line that supplies the second half is one of
  // those removed.
  std::u32string merged = lines_[row_].substr(0, static_cast<size_t>(col_)) +
                          lines_[end_row].substr(static_cast<size_t>(end_col));
  lines_.erase(lines_.begin() + row_ + 1, lines_.begin() + end_row + 1);
  lines_[row_] = merged;
  Rewrapped(row_, end_row - row_ + 1, 1);
}

void TextArea::DeleteWordForward() {
  int start_row = row_, start_col = col_;
  WordForward();
  int end_row = row_, end_col = col_;
  // WordForward was only used to find the end; the cursor goes back because the deletion lies
  // ahead of it.
  row_ = start_row;
  col_ = start_col;
  if (end_row == start_row) {
    if (end_col == start_col) return;
    lines_[row_].erase(static_cast<size_t>(start_col), static_cast<size_t>(end_col - start_col));
    EditedLine(row_, start_col, end_col - start_col, 0);
    return;
  }
  std::u32string merged = lines_[start_row].substr(0, static_cast<size_t>(start_col)) +
                          lines_[end_row].substr(static_cast<size_t>(end_col));
  lines_.erase(lines_.begin() + start_row + 1, lines_.begin() + end_row + 1);
  lines_[start_row] = merged;
  Rewrapped(start_row, end_row - start_row + 1, 1);
}

// Relies on wraps_ being in step with lines_, so it must not be called between an edit and its
// report. With rows starting at 0, 4 and 7, column 4 gives row_offset 1 and column_offset 0.
TextArea::LineInfo TextArea::GetLineInfo() const {
  const LineWrap& w = wraps_[static_cast<size_t>(row_)];
  LineInfo li;
  li.height = w.Rows();
  // The row the cursor is on: the last that starts at or before it (a cursor at a row's end
  // stands at the start of the next).
  auto it = std::upper_bound(w.starts.begin(), w.starts.end(), col_);
  const int r = std::max(static_cast<int>(it - w.starts.begin()) - 1, 0);
  li.row_offset = r;
  li.start_column = w.starts[static_cast<size_t>(r)];
  li.column_offset = col_ - li.start_column;
  // The row as RowRunes shows it, measured where it stands: white runes as blanks, the last row
  // with the cursor's extra blank.
  const std::u32string& line = lines_[static_cast<size_t>(row_)];
  const bool last = r + 1 == w.Rows();
  const int to = last ? static_cast<int>(line.size()) : w.starts[static_cast<size_t>(r + 1)];
  li.width = to - li.start_column + (last ? 1 : 0);
  for (int i = li.start_column; i < to; ++i) {
    // White runes count as one cell whatever their own width, because they are shown as plain
    // blanks.
    const char32_t c = line[static_cast<size_t>(i)];
    li.char_width += IsWhite(c) ? 1 : InputCells(c);
  }
  if (last) li.char_width += 1;
  return li;
}

void TextArea::SetCursor(int line, int column) {
  // The line is clamped first, as the column's range depends on it.
  row_ = std::clamp(line, 0, static_cast<int>(lines_.size()) - 1);
  col_ = std::clamp(column, 0, static_cast<int>(lines_[row_].size()));
  KeepCursorInView();
}

void TextArea::CursorEnd() {
  row_ = static_cast<int>(lines_.size()) - 1;
  col_ = static_cast<int>(lines_[row_].size());
  KeepCursorInView();
}

// Moves one display row, which may belong to the same line or to a neighbour. The column is
// measured in cells, not runes, and measured anew each time: after passing a short row, the cursor
// goes on from the column it had there. On the first or last row it stays put.
void TextArea::MoveVertical(int dir) {
  LineInfo li = GetLineInfo();
  // The cursor's visual column within its row.
  const std::u32string cur_row = RowRunes(row_, li.row_offset);
  int x = 0;
  for (int i = 0; i < std::min<int>(li.column_offset, static_cast<int>(cur_row.size())); ++i) {
    x += InputCells(cur_row[static_cast<size_t>(i)]);
  }
  int target_line = row_, target_row = li.row_offset + dir;
  if (target_row < 0) {
    if (row_ == 0) return;
    target_line = row_ - 1;
    target_row = wraps_[static_cast<size_t>(target_line)].Rows() - 1;
  } else if (target_row >= li.height) {
    if (row_ + 1 >= static_cast<int>(lines_.size())) return;
    target_line = row_ + 1;
    target_row = 0;
  }
  const int start = wraps_[static_cast<size_t>(target_line)].starts[static_cast<size_t>(target_row)];
  const std::u32string tr = RowRunes(target_line, target_row);
  int off = 0, w = 0;
  // Stops at the last rune of the row, since the index after it would already belong to the next
  // row. On a line's last row that rune is the extra blank, so the end of the line can be reached.
  // With x 3 and wide characters, one fits and a second would need 4, so the cursor stops after
  // the first.
  while (off + 1 < static_cast<int>(tr.size()) && w + InputCells(tr[static_cast<size_t>(off)]) <= x) {
    w += InputCells(tr[static_cast<size_t>(off)]);
    ++off;
  }
  row_ = target_line;
  col_ = std::min(start + off, static_cast<int>(lines_[row_].size()));
}

bool TextArea::IsWordBackward(const Key& key) {
  std::string n = key.String();
  return n == "alt+left" || n == "alt+b";
}

// Returns whether the key belongs to the editor, not whether it changed something: a backspace at
// the very start still counts as handled.
bool TextArea::Update(const Key& key) {
  std::string n = key.String();
  bool handled = true;
  // Typed text is recognised by its type before names are compared. With alt held, a key falls
  // through to the named commands such as "alt+b".
  if (key.type == KeyType::kRunes && !key.alt) {
    InsertRunes(SanitizeInput(key.runes));
  } else if (key.type == KeyType::kSpace && !key.alt) {
    InsertRunes(U" ");
  } else if (n == "enter" || n == "ctrl+m") {
    InsertNewline();
  } else if (n == "backspace" || n == "ctrl+h") {
    DeleteBackward();
  } else if (n == "delete" || n == "ctrl+d") {
    DeleteForward();
  } else if (n == "left" || n == "ctrl+b") {
    if (col_ > 0) {
      col_ = GraphemeStartBefore(lines_[row_], col_);
    } else if (row_ > 0) {
      --row_;
      col_ = static_cast<int>(lines_[row_].size());
    }
  } else if (n == "right" || n == "ctrl+f") {
    if (col_ < static_cast<int>(lines_[row_].size())) {
      col_ = GraphemeEndAfter(lines_[row_], col_);
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      ++row_;
      col_ = 0;
    }
  } else if (n == "up" || n == "ctrl+p") {
    MoveVertical(-1);
  } else if (n == "down" || n == "ctrl+n") {
    MoveVertical(1);
  } else if (n == "home" || n == "ctrl+a") {
    col_ = 0;
  } else if (n == "end" || n == "ctrl+e") {
    col_ = static_cast<int>(lines_[row_].size());
  } else if (n == "ctrl+home" || n == "alt+<") {
    row_ = col_ = 0;
  } else if (n == "ctrl+end" || n == "alt+>") {
    row_ = static_cast<int>(lines_.size()) - 1;
    col_ = static_cast<int>(lines_[row_].size());
  } else if (IsWordBackward(key)) {
    WordBackward();
  } else if (n == "alt+right" || n == "alt+f") {
    WordForward();
  } else if (n == "ctrl+k") {
    const int len = static_cast<int>(lines_[row_].size());
    // At the end of the line nothing happens; the next line is not joined on.
    if (col_ < len) {
      lines_[row_].resize(static_cast<size_t>(col_));
      EditedLine(row_, col_, len - col_, 0);
    }
  } else if (n == "ctrl+u") {
    if (col_ > 0) {
      lines_[row_].erase(0, static_cast<size_t>(col_));
      // The old cursor column is the number of runes removed, so col_ is set to 0 only afterwards.
      EditedLine(row_, 0, col_, 0);
    }
    col_ = 0;
  } else if (n == "ctrl+w" || n == "alt+backspace") {
    DeleteWordBackward();
  } else if (n == "alt+delete" || n == "alt+d") {
    DeleteWordForward();
  } else {
    handled = false;
  }
  // The edits that delete and the cursor moves do not scroll by themselves, so this is done once
  // for all of them.
  KeepCursorInView();
  return handled;
}

int TextArea::CursorDisplayRow() const {
  int n = 0;
  for (int i = 0; i < row_; ++i) n += wraps_[static_cast<size_t>(i)].Rows();
  return n + GetLineInfo().row_offset;
}

// Scrolls as little as possible: with height 5 and offset 2, a cursor on row 9 moves the offset to
// 5. The final clamp matters after deletions, when the old offset could leave empty rows below the
// text.
void TextArea::KeepCursorInView() {
  int cr = CursorDisplayRow();
  if (cr < offset_) offset_ = cr;
  if (cr >= offset_ + height_) offset_ = cr - height_ + 1;
  offset_ = std::clamp(offset_, 0, std::max(DisplayRows() - height_, 0));
}

// Places the cursor's row at the bottom where the text allows it, even if the cursor was already
// in view, so that as many rows as possible show above it.
void TextArea::ShowAboveCursor() {
  offset_ = std::clamp(CursorDisplayRow() - height_ + 1, 0, std::max(DisplayRows() - height_, 0));
}

// The wheel scrolls three rows but never moves the cursor. KeepCursorInView pulls the offset back
// as soon as the cursor would leave the view, which limits how far the wheel can go.
void TextArea::WheelUp() {
  offset_ = std::max(offset_ - 3, 0);
  KeepCursorInView();
}

void TextArea::WheelDown() {
  // May go past the end for a moment; the clamp in KeepCursorInView corrects it.
  offset_ += 3;
  KeepCursorInView();
}

std::string TextArea::View() const { return JoinLines(ViewRows()); }

// Gives height_ rows, filling up with empty ones after the prompt. Although const, it updates
// shown_ and rendered_.
std::vector<std::string> TextArea::ViewRows() const {
  int tw = TextWidth();
  Style rev = Style().Reverse();
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(height_));
  if (Length() == 0 && !placeholder_.empty()) {
    // Escape sequences are removed first, since the text is split after its first rune and each
    // part gets a style of its own.
    std::u32string ph = ToRunes(Truncate(StripEscapes(placeholder_), tw));
    std::string row = prompt_;
    std::string first = ph.empty() ? " " : FromRunes(ph.substr(0, 1));
    row += focused_ ? rev.Render(first) : placeholder_style_.Render(first);
    std::string rest = ph.size() > 1 ? FromRunes(ph.substr(1)) : "";
    row += placeholder_style_.Render(rest);
    row.append(static_cast<size_t>(std::max(tw - Width(first) - Width(rest), 0)), ' ');
    out.push_back(row);
    while (static_cast<int>(out.size()) < height_) out.push_back(prompt_ + std::string(static_cast<size_t>(tw), ' '));
    return out;
  }
  LineInfo li = GetLineInfo();
  // Only the rows in view are built: find the line the first of them belongs to.
  int l = 0, r = offset_;
  while (l + 1 < static_cast<int>(lines_.size()) && r >= wraps_[static_cast<size_t>(l)].Rows()) {
    r -= wraps_[static_cast<size_t>(l)].Rows();
    ++l;
  }
  // Prints each rune in the form that InputCells measured; a change here needs the same change
  // there.
  auto shown = [](std::u32string_view runes) {
    std::string out;
    out.reserve(runes.size());
    for (char32_t c : runes) {
      if (c >= 0x20 && c < 0x7f) {
        out.push_back(static_cast<char>(c));
      } else if (IsTextRune(c)) {
        AppendRune(out, c);
      } else {
        out += EscapedRune(c);
      }
    }
    return out;
  };
  // Entries belong to screen positions, not to lines of the value. Resizing is done before the
  // loop, because `was` refers into this vector.
  if (shown_.size() != static_cast<size_t>(height_)) shown_.resize(static_cast<size_t>(height_));
  for (; l < static_cast<int>(lines_.size()) && static_cast<int>(out.size()) < height_; ++l, r = 0) {
    for (; r < wraps_[static_cast<size_t>(l)].Rows() && static_cast<int>(out.size()) < height_; ++r) {
      const bool cursor_line = focused_ && l == row_;
      const bool cursor_row = cursor_line && r == li.row_offset;
      // An entry with empty `out` has never been filled. Prompt and width are not part of the
      // comparison, which is why SetPrompt and SetWidth empty shown_.
      ShownRow& was = shown_[out.size()];
      // The row as it was shown last (its runes compared where they stand, none copied).
      if (!was.out.empty() && was.cursor_line == cursor_line && (was.cursor >= 0) == cursor_row &&
          (!cursor_row || was.cursor == std::clamp<int>(li.column_offset, 0, static_cast<int>(was.text.size()) - 1)) &&
          RowIs(l, r, was.text)) {
        out.push_back(was.out);
        continue;
      }
      std::u32string text = RowRunes(l, r);
      const int cursor = cursor_row ? std::clamp<int>(li.column_offset, 0, static_cast<int>(text.size()) - 1) : -1;
      ++rendered_;
      int cells = 0;
      for (char32_t c : text) cells += InputCells(c);
      Style base = cursor_line ? cursor_line_style_ : Style();
      std::string row = prompt_;
      // The rest of the row is padded inside the base style, so the style of the cursor's line
      // reaches the right edge.
      int pad = std::max(tw - cells, 0);
      if (cursor >= 0) {
        const size_t c = static_cast<size_t>(cursor);
        row += base.Render(shown(std::u32string_view(text).substr(0, c)));
        row += rev.Render(shown(std::u32string_view(text).substr(c, 1)));
        row += base.Render(shown(std::u32string_view(text).substr(c + 1)) + std::string(static_cast<size_t>(pad), ' '));
      } else {
        row += base.Render(shown(text) + std::string(static_cast<size_t>(pad), ' '));
      }
      // The row is copied into the entry before it is moved into the result below; the other order
      // would store an emptied string.
      was = ShownRow{std::move(text), cursor, cursor_line, row};
      out.push_back(std::move(row));
    }
  }
  while (static_cast<int>(out.size()) < height_) out.push_back(prompt_ + std::string(static_cast<size_t>(tw), ' '));
  return out;
}

}  // namespace kiv::tui
