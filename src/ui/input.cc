// The input line: key dispatch, sending, history, slash completion, the word-left guard and the
// rows the input needs.
#include <fmt/core.h>

#include "slashcmd/slashcmd.h"
#include "tui/text.h"
#include "ui/transcript.h"

namespace kiv::ui {

namespace {

bool isSpace(char32_t c) {
  switch (c) {
    case U' ': case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool allSpace(std::u32string_view s) {
  for (char32_t c : s) {
    if (!isSpace(c)) return false;
  }
  return true;
}

std::string trimSpace(const std::string& s) {
  std::u32string r = tui::ToRunes(s);
  size_t a = 0, b = r.size();
  while (a < b && isSpace(r[a])) ++a;
  while (b > a && isSpace(r[b - 1])) --b;
  return tui::FromRunes(std::u32string_view(r).substr(a, b - a));
}

}  // namespace

int wrappedRows(std::u32string_view line, int width) {
  int rows = 1, rowWidth = 0, spaces = 0;
  std::u32string word;
  for (char32_t c : line) {
    if (isSpace(c)) {
      ++spaces;
    } else {
      word.push_back(c);
    }
    int ww = 0;
    for (char32_t r : word) ww += tui::InputCells(r);
    if (spaces > 0) {
      if (ww + rowWidth + spaces > width) {
        ++rows;
        rowWidth = ww + spaces;
      } else {
        rowWidth += ww + spaces;
      }
      word.clear();
      spaces = 0;
    } else if (!word.empty() && ww + tui::InputCells(word.back()) > width) {
      if (rowWidth > 0) ++rows;
      // A wide character past the row's last cell starts the next row, as the input shows it.
      if (ww > width && word.size() > 1) {
        rowWidth = ww - tui::InputCells(word.back());
        word.erase(0, word.size() - 1);
      } else {
        rowWidth = ww;
        word.clear();
      }
    }
  }
  int ww = 0;
  for (char32_t r : word) ww += tui::InputCells(r);
  if (rowWidth + ww + spaces >= width) ++rows;
  return rows;
}

int inputDisplayRows(std::string_view value, int width) {
  if (width <= 0) return 1;
  int rows = 0;
  for (const auto& line : tui::SplitLines(value)) rows += wrappedRows(tui::ToRunes(line), width);
  return rows;
}

bool noNonSpaceBeforeCursor(const std::vector<std::u32string>& lines, int row, int col) {
  for (int i = 0; i < row && i < static_cast<int>(lines.size()); ++i) {
    if (!allSpace(lines[i])) return false;
  }
  if (row < 0 || row >= static_cast<int>(lines.size())) return true;
  std::u32string_view line = lines[row];
  return allSpace(line.substr(0, std::min<size_t>(std::max(col, 0), line.size())));
}

bool Model::wordLeftWouldHang() const {
  tui::TextArea::LineInfo li = input.GetLineInfo();
  std::vector<std::u32string> lines;
  for (const auto& l : tui::SplitLines(input.Value())) lines.push_back(tui::ToRunes(l));
  return noNonSpaceBeforeCursor(lines, input.Line(), li.start_column + li.column_offset);
}

bool Model::cursorAtEnd() const {
  int lineCount = static_cast<int>(input.lines().size());
  if (input.Line() != lineCount - 1) return false;
  tui::TextArea::LineInfo li = input.GetLineInfo();
  return li.start_column + li.column_offset >= static_cast<int>(input.lines().back().size());
}

void Model::settleInput() {
  // As many rows above the cursor as fit: what wheeling the view up past the top, the cursor
  // kept in view, would leave.
  input.ShowAboveCursor();
}

void Model::remember(const std::string& text) {
  history.push_back(text);
  histPos = static_cast<int>(history.size());
  draft.clear();
}

bool Model::historyArrow(bool older) const {
  if (histPos < static_cast<int>(history.size())) return true;
  int lineCount = static_cast<int>(input.lines().size());
  int row = input.Line();
  if (row < 0 || row >= lineCount) return false;
  tui::TextArea::LineInfo li = input.GetLineInfo();
  if (older) return row == 0 && li.row_offset == 0;
  return row == lineCount - 1 && li.row_offset == li.height - 1;
}

tui::Cmd Model::historyStep(bool older) {
  bool browsing = histPos < static_cast<int>(history.size());
  if (older) {
    if (histPos == 0) return {};
    if (!browsing) draft = input.Value();
    --histPos;
  } else {
    if (!browsing) return {};
    ++histPos;
  }
  input.SetValue(histPos == static_cast<int>(history.size()) ? draft : history[histPos]);
  reflow();
  settleInput();
  refresh();
  return {};
}

tui::Cmd Model::inputEnter() {
  // A message goes as the input shows it, blanks and blank lines included (code keeps its
  // indentation); a slash command is read from its words.
  const std::string value = input.Value();
  const std::string text = trimSpace(value);
  if (text.empty()) return {};
  bool slash = text.front() == '/';
  remember(slash ? text : value);
  cursorHeld = false;
  if (!busy) return slash ? handleCommand(text) : sendChat(value);
  if (!slash) return queueMessage(value);
  status = "a turn is running — /commands wait for the boundary";
  refresh();
  return {};
}

tui::Cmd Model::inputTab() {
  std::string value = input.Value();
  if (value.empty() || value.front() != '/' || !cursorAtEnd()) return {};
  slashcmd::Completion c = slashcmd::Complete(value);
  if (c.line != value) {
    input.SetValue(c.line);
    reflow();
    settleInput();
  }
  if (!c.candidates.empty()) {
    std::string joined;
    for (size_t i = 0; i < c.candidates.size(); ++i) {
      if (i > 0) joined += "  ";
      joined += c.candidates[i];
    }
    status = joined;
    candidatesShown = joined;
  }
  refresh();
  return {};
}

tui::Cmd Model::inputPeek() {
  if (!ready) return {};
  // The entry under the cursor is the one acted on: its line stays where it is on screen while
  // its output unfolds below it, rather than the pane following the tail and scrolling it away.
  // A call still running keeps the tail followed, so its output is seen as it comes.
  if (togglePeekAtCursor()) {
    const int merged = itemAtLine(cursor);
    const int idx = merged >= 0 && merged < static_cast<int>(transOf.size()) ? transOf[merged] : -1;
    if (idx >= 0 && items[idx].Kind != KindToolLive) cursorHeld = true;
  }
  tui::Cmd fetch = ensurePeekFetches();
  refresh();
  return fetch;
}

tui::Cmd Model::inputResize(int w, int h) {
  width = w <= 0 ? 80 : w;
  height = h <= 0 ? 24 : h;
  refresh();
  settleInput();
  if (asking) settleQuestion();
  return {};
}

tui::Cmd Model::inputKey(const tui::Key& key) {
  if (tui::TextArea::IsWordBackward(key) && wordLeftWouldHang()) return {};
  const uint64_t before = input.Version();
  input.Update(key);
  // Both cuts count: the key decoder's bound on what it holds, and the message's own limit.
  const size_t left_out = key.paste ? key.cut + static_cast<size_t>(input.LastCut()) : 0;
  if (left_out > 0) {
    status = input.char_limit() > 0
                 ? fmt::format("paste cut: a message holds at most {} characters; {} left out", input.char_limit(),
                               left_out)
                 : fmt::format("paste cut: a paste holds at most {} bytes; {} characters left out",
                               tui::KeyDecoder::kMaxPasteBytes, left_out);
  }
  // Only the cursor moved, or a key at the limit was refused: the layout stands.
  if (input.Version() == before) return {};
  reflow();
  settleInput();
  if (!candidatesShown.empty() && status == candidatesShown) status.clear();
  candidatesShown.clear();
  return {};
}

tui::Cmd Model::updateInput(const tui::Msg& msg) {
  if (auto* ws = std::any_cast<tui::WindowSizeMsg>(&msg)) return inputResize(ws->width, ws->height);
  if (auto* s = std::any_cast<steerMsg>(&msg)) return steerDone(*s);
  if (auto* r = std::any_cast<retractMsg>(&msg)) return retractDone(*r);
  if (auto* in = std::any_cast<inputTakenMsg>(&msg)) return inputTaken(in->text);
  if (!std::any_cast<tui::KeyMsg>(&msg)) return {};
  const tui::Key& key = std::any_cast<const tui::KeyMsg&>(msg).key;
  const std::string name = key.paste ? std::string() : key.String();
  if (name == "ctrl+c") return tui::Quit();
  // An open box takes every other key; the question box wins over the stop box.
  if (asking) return questionKey(key);
  if (confirming) return confirmKey(key);
  if (name == "esc") return inputEsc();
  if (name == "up" || name == "down") {
    if (historyArrow(name == "up")) return historyStep(name == "up");
    return inputKey(key);
  }
  if (name == "end") {
    if (ready) viewport.GotoBottom();
    cursorHeld = false;
    refresh(false);
    return {};
  }
  if (name == "alt+up" || name == "alt+down" || name == "ctrl+up" || name == "ctrl+down") {
    if (stepCursor(name.ends_with("down"))) refresh(false);
    return {};
  }
  if (name == "tab") return inputTab();
  if (name == "pgup" || name == "pgdown" || name == "ctrl+u") {
    if (!ready) return inputKey(key);
    scrollOutput(name);
    refresh(false);
    return {};
  }
  if (name == "enter") return inputEnter();
  if (name == "ctrl+d") {
    if (input.Value().empty()) return tui::Quit();
    if (ready) scrollOutput("ctrl+d");
    refresh(false);
    return {};
  }
  if (name == "ctrl+o") return inputPeek();
  return inputKey(key);
}

}  // namespace kiv::ui
