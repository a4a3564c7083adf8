// The stop box: esc while the attached session runs asks whether to stop its turn (and its
// subagents and jobs); y or enter sends session.cancel, any other key only closes the box.
#include <fmt/core.h>

#include "tui/text.h"
#include "ui/boxes.h"
#include "ui/model.h"
#include "ui/steer.h"

namespace kiv::ui {

using J = nlohmann::ordered_json;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool Model::sessionRunning() const {
  return busy || phase == "working" || hasLiveTool() || subagents >= 1 || jobs >= 1;
}

tui::Cmd Model::inputEsc() {
  if (!queued.empty()) return dropQueued();
  if (!sessionRunning()) return {};
  confirming = true;
  refresh();
  return {};
}

std::string Model::confirmBox() const {
  int boxW = boxWidth(width);
  int innerW = boxW - 2;
  int tw = std::max(boxW - 6, 0);
  const tui::Style pad = tui::Style().Width(innerW);
  const std::string bar = ch.overlayBorder.Render("│");
  auto row = [&](const std::string& cells) { return bar + cells + bar; };
  const std::string blank = row(pad.Render(""));

  std::string title = tui::Truncate("Stop the session?", tw, "…");
  std::string question = "The session is running. Stop its turn";
  if (subagents > 0 || jobs > 0) question += " and subagents";
  question = tui::Truncate(question + "?", tw, "…");
  std::string keys = "y yes · n no · esc cancel";
  if (boxW - 6 < tui::Width(keys)) keys = tui::Truncate(keys, tw, "…");

  // Seven rows where they fit; on a shorter screen the blank rows go first, then the question,
  // so the keys and both borders stay in view.
  const int room = overlayRows();
  const bool blanks = room >= 7;
  const bool asked = room >= 4;
  std::vector<std::string> rows;
  rows.push_back(ch.overlayBorder.Render("┌─ " + title + " ─" +
                                         repeat("─", std::max(boxW - tui::Width(title) - 6, 0)) + "┐"));
  if (blanks) rows.push_back(blank);
  if (asked) rows.push_back(row(ch.overlayMuted.Render(pad.Render("  " + question))));
  if (blanks) rows.push_back(blank);
  rows.push_back(row(ch.overlaySelect.Render(pad.Render("  " + keys))));
  if (blanks) rows.push_back(blank);
  // The keys are shown once, in their row; the bottom border is a plain line.
  rows.push_back(ch.overlayBorder.Render("└" + repeat("─", std::max(boxW - 2, 0)) + "┘"));
  return tui::JoinLines(rows);
}

tui::Cmd Model::confirmKey(const tui::Key& key) {
  const std::string name = key.paste ? std::string() : key.String();
  confirming = false;
  refresh();
  if (lower(name) != "y" && name != "enter") return {};
  if (!cl || sessionID <= 0) return {};
  return stopSessionCmd();
}

tui::Cmd Model::stopSessionCmd() const {
  auto c = cl;
  int64_t sid = sessionID;
  // No deadline: what the server stops (turn, subagents, jobs) may take a while to settle.
  return [c, sid](const Context& ctx) -> tui::Msg {
    if (!c) return errMsg{Error(std::string("not connected"))};
    J params = J::object();
    params["session_id"] = sid;
    J out;
    if (auto st = c->Call(ctx, "session.cancel", params, &out); !st) return errMsg{st.error()};
    return stopDoneMsg{sid};
  };
}

tui::Cmd Model::stopDone(const stopDoneMsg& m) {
  // The stopped turn will not read what was queued for it: the server is told to drop those
  // lines, quietly, and the list then mirrors what it still holds.
  std::vector<std::string> taken = std::exchange(queued, {});
  status = fmt::format("stopped session {}", m.sid);
  refresh();
  auto count = static_cast<int64_t>(taken.size());
  return retractCmd(count, std::move(taken), true);
}

}  // namespace kiv::ui
