#include "tui/textarea.h"

#include <algorithm>

#include "base/format.h"
#include "tui/text.h"

namespace kiv::tui {

namespace {

bool IsWhite(char32_t r) { return IsSpace(r); }

}  // namespace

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

std::vector<std::u32string> SoftWrap(std::u32string_view line, int width) {
  width = std::max(width, 1);
  std::vector<std::u32string> rows(1);
  std::u32string word;
  int spaces = 0;
  for (char32_t r : line) {
    if (IsWhite(r)) {
      ++spaces;
    } else {
      word.push_back(r);
    }
    if (spaces > 0) {
      if (RunesWidth(rows.back()) + RunesWidth(word) + spaces > width) rows.emplace_back();
      rows.back().append(word);
      rows.back().append(static_cast<size_t>(spaces), U' ');
      spaces = 0;
      word.clear();
    } else if (RunesWidth(word) + RuneWidth(word.back()) > width) {
      // The word fills a whole row: it takes one of its own. A wide character that would end
      // past the row's last cell starts the next row instead (the terminal cannot show half of it).
      if (!rows.back().empty()) rows.emplace_back();
      const bool over = RunesWidth(word) > width && word.size() > 1;
      rows.back().append(word, 0, over ? word.size() - 1 : word.size());
      word.erase(0, over ? word.size() - 1 : word.size());
    }
  }
  if (RunesWidth(rows.back()) + RunesWidth(word) + spaces >= width) rows.emplace_back();
  rows.back().append(word);
  rows.back().append(static_cast<size_t>(spaces) + 1, U' ');
  return rows;
}

int WrappedRows(std::u32string_view line, int width) {
  return static_cast<int>(SoftWrap(line, width).size());
}

TextArea::TextArea() = default;

void TextArea::SetPrompt(std::string prompt) {
  prompt_ = std::move(prompt);
  prompt_width_ = Width(prompt_);
  KeepCursorInView();
}

void TextArea::SetPlaceholder(std::string placeholder) { placeholder_ = std::move(placeholder); }

void TextArea::SetWidth(int width) {
  width_ = std::max(width, 1);
  KeepCursorInView();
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

int TextArea::Length() const {
  int n = 0;
  for (const auto& l : lines_) n += static_cast<int>(l.size());
  return n + static_cast<int>(lines_.size()) - 1;
}

void TextArea::SetValue(std::string_view text) {
  lines_.assign(1, std::u32string());
  row_ = col_ = 0;
  offset_ = 0;
  InsertString(text);
}

void TextArea::InsertString(std::string_view text) { InsertRunes(SanitizeInput(ToRunes(text))); }

void TextArea::InsertRunes(std::u32string_view r) {
  last_cut_ = 0;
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
  KeepCursorInView();
}

void TextArea::InsertNewline() { InsertRunes(U"\n"); }

void TextArea::DeleteBackward() {
  if (col_ > 0) {
    int start = GraphemeStartBefore(lines_[row_], col_);
    lines_[row_].erase(static_cast<size_t>(start), static_cast<size_t>(col_ - start));
    col_ = start;
  } else if (row_ > 0) {
    col_ = static_cast<int>(lines_[row_ - 1].size());
    lines_[row_ - 1].append(lines_[row_]);
    lines_.erase(lines_.begin() + row_);
    --row_;
  }
}

void TextArea::DeleteForward() {
  if (col_ < static_cast<int>(lines_[row_].size())) {
    int end = GraphemeEndAfter(lines_[row_], col_);
    lines_[row_].erase(static_cast<size_t>(col_), static_cast<size_t>(end - col_));
  } else if (row_ + 1 < static_cast<int>(lines_.size())) {
    lines_[row_].append(lines_[row_ + 1]);
    lines_.erase(lines_.begin() + row_ + 1);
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
  auto before = [&]() -> char32_t {
    if (col_ > 0) return lines_[row_][static_cast<size_t>(col_ - 1)];
    return U'\n';
  };
  while (!at_start() && IsWhite(before())) step_back();
  while (col_ > 0 && !IsWhite(before())) step_back();
}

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

void TextArea::DeleteWordBackward() {
  int end_row = row_, end_col = col_;
  WordBackward();
  std::u32string merged = lines_[row_].substr(0, static_cast<size_t>(col_)) +
                          lines_[end_row].substr(static_cast<size_t>(end_col));
  lines_.erase(lines_.begin() + row_ + 1, lines_.begin() + end_row + 1);
  lines_[row_] = merged;
}

void TextArea::DeleteWordForward() {
  int start_row = row_, start_col = col_;
  WordForward();
  int end_row = row_, end_col = col_;
  std::u32string merged = lines_[start_row].substr(0, static_cast<size_t>(start_col)) +
                          lines_[end_row].substr(static_cast<size_t>(end_col));
  lines_.erase(lines_.begin() + start_row + 1, lines_.begin() + end_row + 1);
  lines_[start_row] = merged;
  row_ = start_row;
  col_ = start_col;
}

TextArea::LineInfo TextArea::GetLineInfo() const {
  std::vector<std::u32string> rows = SoftWrap(lines_[row_], TextWidth());
  LineInfo li;
  li.height = static_cast<int>(rows.size());
  int counter = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    int len = static_cast<int>(rows[i].size());
    if (counter + len == col_ && i + 1 < rows.size()) {
      li.row_offset = static_cast<int>(i) + 1;
      li.start_column = col_;
      li.column_offset = 0;
      li.width = static_cast<int>(rows[i + 1].size());
      li.char_width = RunesWidth(rows[i + 1]);
      return li;
    }
    if (counter + len >= col_) {
      li.row_offset = static_cast<int>(i);
      li.start_column = counter;
      li.column_offset = col_ - counter;
      li.width = len;
      li.char_width = RunesWidth(rows[i]);
      return li;
    }
    counter += len;
  }
  return li;
}

void TextArea::SetCursor(int line, int column) {
  row_ = std::clamp(line, 0, static_cast<int>(lines_.size()) - 1);
  col_ = std::clamp(column, 0, static_cast<int>(lines_[row_].size()));
  KeepCursorInView();
}

void TextArea::CursorEnd() {
  row_ = static_cast<int>(lines_.size()) - 1;
  col_ = static_cast<int>(lines_[row_].size());
  KeepCursorInView();
}

void TextArea::MoveVertical(int dir) {
  int tw = TextWidth();
  LineInfo li = GetLineInfo();
  std::vector<std::u32string> rows = SoftWrap(lines_[row_], tw);
  // The cursor's visual column within its row.
  std::u32string_view cur_row = rows[static_cast<size_t>(li.row_offset)];
  int x = RunesWidth(cur_row.substr(0, static_cast<size_t>(std::min<int>(li.column_offset, cur_row.size()))));
  int target_line = row_, target_row = li.row_offset + dir;
  if (target_row < 0) {
    if (row_ == 0) return;
    target_line = row_ - 1;
    target_row = WrappedRows(lines_[target_line], tw) - 1;
  } else if (target_row >= li.height) {
    if (row_ + 1 >= static_cast<int>(lines_.size())) return;
    target_line = row_ + 1;
    target_row = 0;
  }
  std::vector<std::u32string> trows = SoftWrap(lines_[target_line], tw);
  int start = 0;
  for (int i = 0; i < target_row; ++i) start += static_cast<int>(trows[static_cast<size_t>(i)].size());
  const std::u32string& tr = trows[static_cast<size_t>(target_row)];
  int off = 0, w = 0;
  while (off + 1 < static_cast<int>(tr.size()) && w + RuneWidth(tr[static_cast<size_t>(off)]) <= x) {
    w += RuneWidth(tr[static_cast<size_t>(off)]);
    ++off;
  }
  row_ = target_line;
  col_ = std::min(start + off, static_cast<int>(lines_[row_].size()));
}

bool TextArea::IsWordBackward(const Key& key) {
  std::string n = key.String();
  return n == "alt+left" || n == "alt+b";
}

bool TextArea::Update(const Key& key) {
  std::string n = key.String();
  bool handled = true;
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
    lines_[row_].resize(static_cast<size_t>(col_));
  } else if (n == "ctrl+u") {
    lines_[row_].erase(0, static_cast<size_t>(col_));
    col_ = 0;
  } else if (n == "ctrl+w" || n == "alt+backspace") {
    DeleteWordBackward();
  } else if (n == "alt+delete" || n == "alt+d") {
    DeleteWordForward();
  } else {
    handled = false;
  }
  KeepCursorInView();
  return handled;
}

int TextArea::DisplayRows() const {
  int tw = TextWidth();
  int n = 0;
  for (const auto& l : lines_) n += WrappedRows(l, tw);
  return n;
}

int TextArea::CursorDisplayRow() const {
  int tw = TextWidth();
  int n = 0;
  for (int i = 0; i < row_; ++i) n += WrappedRows(lines_[static_cast<size_t>(i)], tw);
  return n + GetLineInfo().row_offset;
}

void TextArea::KeepCursorInView() {
  int cr = CursorDisplayRow();
  if (cr < offset_) offset_ = cr;
  if (cr >= offset_ + height_) offset_ = cr - height_ + 1;
  offset_ = std::clamp(offset_, 0, std::max(DisplayRows() - height_, 0));
}

void TextArea::WheelUp() {
  offset_ = std::max(offset_ - 3, 0);
  KeepCursorInView();
}

void TextArea::WheelDown() {
  offset_ += 3;
  KeepCursorInView();
}

std::string TextArea::View() const {
  int tw = TextWidth();
  Style rev = Style().Reverse();
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(height_));
  if (Length() == 0 && !placeholder_.empty()) {
    std::u32string ph = ToRunes(Truncate(StripEscapes(placeholder_), tw));
    std::string row = prompt_;
    std::string first = ph.empty() ? " " : FromRunes(ph.substr(0, 1));
    row += focused_ ? rev.Render(first) : placeholder_style_.Render(first);
    std::string rest = ph.size() > 1 ? FromRunes(ph.substr(1)) : "";
    row += placeholder_style_.Render(rest);
    row.append(static_cast<size_t>(std::max(tw - Width(first) - Width(rest), 0)), ' ');
    out.push_back(row);
    while (static_cast<int>(out.size()) < height_) out.push_back(prompt_ + std::string(static_cast<size_t>(tw), ' '));
    return JoinLines(out);
  }
  LineInfo li = GetLineInfo();
  int display = 0;
  for (int l = 0; l < static_cast<int>(lines_.size()) && static_cast<int>(out.size()) < height_; ++l) {
    std::vector<std::u32string> rows = SoftWrap(lines_[static_cast<size_t>(l)], tw);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r, ++display) {
      if (display < offset_) continue;
      if (static_cast<int>(out.size()) >= height_) break;
      const std::u32string& text = rows[static_cast<size_t>(r)];
      bool cursor_line = focused_ && l == row_;
      Style base = cursor_line ? cursor_line_style_ : Style();
      std::string row = prompt_;
      int pad = std::max(tw - RunesWidth(text), 0);
      if (cursor_line && r == li.row_offset) {
        size_t c = static_cast<size_t>(std::clamp<int>(li.column_offset, 0, static_cast<int>(text.size()) - 1));
        row += base.Render(FromRunes(text.substr(0, c)));
        row += rev.Render(FromRunes(text.substr(c, 1)));
        row += base.Render(FromRunes(text.substr(c + 1)) + std::string(static_cast<size_t>(pad), ' '));
      } else {
        row += base.Render(FromRunes(text) + std::string(static_cast<size_t>(pad), ' '));
      }
      out.push_back(std::move(row));
    }
  }
  while (static_cast<int>(out.size()) < height_) out.push_back(prompt_ + std::string(static_cast<size_t>(tw), ' '));
  return JoinLines(out);
}

}  // namespace kiv::tui
