// Scrolling the transcript pane, the cursor line, and peeking at tool output and reasoning.
#include "tui/text.h"
#include "ui/overlay.h"
#include "ui/transcript.h"

namespace kiv::ui {

using J = nlohmann::ordered_json;

int Model::tailCursor() const {
  for (int i = static_cast<int>(itemForLine.size()) - 1; i >= 0; --i) {
    if (itemForLine[i] >= 0) return i;
  }
  return 0;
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
  if (down) {
    viewport.SetYOffset(std::min(viewport.YOffset() + step, std::max(lines - h, 0)));
    int last = static_cast<int>(itemForLine.size()) - 1;
    cursor = std::min(viewport.YOffset() + h - 1, std::max(last, 0));
  } else {
    viewport.SetYOffset(std::max(viewport.YOffset() - step, 0));
    cursor = viewport.YOffset();
  }
  // Snap off rule and blank lines onto the next line that belongs to an entry.
  if (cursor >= 0 && cursor < static_cast<int>(itemForLine.size()) && itemForLine[cursor] < 0) {
    int next = -1;
    for (int i = cursor + 1; i < static_cast<int>(itemForLine.size()); ++i) {
      if (itemForLine[i] >= 0) {
        next = i;
        break;
      }
    }
    cursor = next >= 0 ? next : tailCursor();
  }
}

bool Model::togglePeekAtCursor() {
  if (cursor < 0 || cursor >= static_cast<int>(itemForLine.size())) return false;
  int merged = itemForLine[cursor];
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

std::string Model::outputView() const {
  std::string out = compositeCursor(viewport.View());
  if (width <= 0 || viewport.height() <= 0) return out;
  if (asking) return compositeOverlay(out, width, viewport.height(), overlayBox());
  if (confirming) return compositeOverlay(out, width, viewport.height(), confirmBox());
  return out;
}

}  // namespace kiv::ui
