// Scrolling the transcript pane, the cursor line, and peeking at tool output and reasoning.
#include <algorithm>

#include "tui/text.h"
#include "ui/overlay.h"
#include "ui/transcript.h"

namespace kiv::ui {

using J = nlohmann::ordered_json;

int Model::tailCursor() const {
  // The start of the last entry, or its first line in view when it starts above the pane.
  for (int e = layout.Entries() - 1; e >= 0; --e) {
    const int first = layout.FirstLine(e), last = layout.LastLine(e);
    if (last < first) continue;
    if (first < viewport.YOffset() && last >= viewport.YOffset()) return viewport.YOffset();
    return first;
  }
  return 0;
}

int Model::entryStart(int line) const {
  const int e = itemAtLine(line);
  return e < 0 ? line : layout.FirstLine(e);
}

int Model::entryEnd(int line) const {
  const int e = itemAtLine(line);
  return e < 0 ? line : layout.LastLine(e);
}

void Model::scrollOutput(std::string_view key) {
  int h = viewport.height();
  int lines = viewport.TotalLines();
  if (h <= 0 || lines <= 0) return;
  int step = 0;
  bool down = false;
  if (key == "pgup" || key == "pgdown") {
    step = std::max(h * 4 / 5, 1);
    down = key == "pgdown";
  } else if (key == "ctrl+u" || key == "ctrl+d") {
    step = std::max(h / 2, 1);
    down = key == "ctrl+d";
  } else {
    return;
  }
  const int n = lineCount();
  if (down) {
    viewport.SetYOffset(std::min(viewport.YOffset() + step, std::max(lines - h, 0)));
    if (viewport.YOffset() >= viewport.MaxYOffset()) {
      // At the bottom the cursor follows the tail again.
      cursorHeld = false;
      cursor = tailCursor();
      return;
    }
  } else {
    viewport.SetYOffset(std::max(viewport.YOffset() - step, 0));
  }
  cursorHeld = true;
  // The cursor goes to the start of an entry in view (the first one going up, the last one
  // going down), so ctrl+o has a whole entry under it; with none starting in view, to the
  // first line in view that belongs to an entry, else to the next such line below. Only the
  // lines in view are looked at.
  const int top = viewport.YOffset();
  const int bottom = std::min(top + h, n);
  int pick = -1, any = -1;
  for (int i = top; i < bottom; ++i) {
    const int e = itemAtLine(i);
    if (e < 0) continue;
    if (any < 0) any = i;
    if (layout.FirstLine(e) != i) {
      i = std::max(i, layout.LastLine(e));  // the rest of this entry starts nothing
      continue;
    }
    pick = i;
    if (!down) break;
  }
  if (pick < 0) pick = any;
  for (int i = bottom; pick < 0 && i < n; ++i) {
    if (itemAtLine(i) >= 0) pick = i;
  }
  cursor = pick >= 0 ? pick : tailCursor();
}

bool Model::stepCursor(bool down) {
  const int n = lineCount();
  if (n == 0 || !ready) return false;
  int cur = std::clamp(cursor, 0, n - 1);
  int here = itemAtLine(cur);
  int target = -1;
  if (down) {
    for (int i = (here >= 0 ? layout.LastLine(here) : cur) + 1; i < n && target < 0; ++i) {
      if (itemAtLine(i) >= 0) target = i;
    }
  } else {
    for (int i = (here >= 0 ? layout.FirstLine(here) : cur) - 1; i >= 0 && target < 0; --i) {
      if (itemAtLine(i) >= 0) target = entryStart(i);
    }
  }
  if (target < 0) return false;
  cursor = target;
  // On the last entry the cursor follows the tail again.
  cursorHeld = itemAtLine(target) != itemAtLine(tailCursor());
  int h = viewport.height();
  if (cursor < viewport.YOffset()) {
    viewport.SetYOffset(cursor);
  } else if (int end = entryEnd(cursor); h > 0 && end >= viewport.YOffset() + h) {
    viewport.SetYOffset(std::min(cursor, end - h + 1));
  }
  return true;
}

bool Model::togglePeekAtCursor() {
  int merged = itemAtLine(cursor);
  if (merged < 0 || merged >= static_cast<int>(transOf.size())) return false;
  int idx = transOf[merged];
  if (idx < 0 || idx >= static_cast<int>(items.size())) return false;
  Item& it = items[idx];
  if (it.Kind != KindTool && it.Kind != KindToolLive && it.Kind != KindReasoning) return false;
  it.Peeked = !it.Peeked;
  return true;
}

tui::Cmd Model::ensurePeekFetches() {
  std::vector<tui::Cmd> cmds;
  for (const auto& it : items) {
    if (!it.Peeked || !needFetch(it)) continue;
    if (peekOut->contains(it.CallID) || peekPending->contains(it.CallID)) continue;
    if (auto e = peekErr->find(it.CallID); e != peekErr->end() && !e->second.empty()) continue;
    (*peekPending)[it.CallID] = true;
    cmds.push_back(fetchToolOutputCmd(it.CallID));
  }
  return tui::Batch(std::move(cmds));
}

tui::Cmd Model::fetchToolOutputCmd(int64_t callID) const {
  auto c = cl;
  int64_t sid = sessionID;
  return [c, sid, callID](const Context& ctx) -> tui::Msg {
    if (!c) return toolFetchMsg{callID, "", Error(std::string("no RPC client"))};
    J params = J::object();
    params["session_id"] = sid;
    params["call_id"] = callID;
    params["max"] = peekFetchMax;
    J out;
    if (auto st = c->Call(ctx, "toolcall.output", params, &out); !st) return toolFetchMsg{callID, "", st.error()};
    std::string text;
    if (auto it = out.find("output"); out.is_object() && it != out.end() && it->is_string()) text = it->get<std::string>();
    return toolFetchMsg{callID, std::move(text), std::nullopt};
  };
}

std::string Model::compositeCursor(std::string_view text) const {
  int row = cursor - viewport.YOffset();
  std::vector<std::string> lines = tui::SplitLines(text);
  if (row < 0 || row >= viewport.height() || row >= static_cast<int>(lines.size())) return std::string(text);
  lines[row] = paintBand(lines[row], viewport.width(), ch.cursor);
  return tui::JoinLines(lines);
}

int Model::overlayRows() const {
  const int pane = viewport.height();
  // A question box's smallest form: a title row, one list row, the custom row when asked for,
  // the bottom border. The stop box has seven rows.
  int need = 0;
  if (asking) {
    need = qAllowCustom ? 4 : 3;
  } else if (confirming) {
    need = 7;
  }
  return pane < need ? std::max(height, pane) : pane;
}

std::string Model::outputView() const {
  // Only the lines in view are drawn.
  std::string view;
  const int top = viewport.YOffset();
  for (int r = 0; r < viewport.height(); ++r) {
    if (r > 0) view += '\n';
    view += layout.Line(top + r);
  }
  std::string out = compositeCursor(view);
  if (width <= 0 || viewport.height() <= 0 || overlayCoversScreen()) return out;
  if (asking) return compositeOverlay(out, width, viewport.height(), overlayBox());
  if (confirming) return compositeOverlay(out, width, viewport.height(), confirmBox());
  return out;
}

}  // namespace kiv::ui
