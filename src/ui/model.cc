/*
 * Holds the core of the client's loop: it builds the model, starts its first commands, routes
 * messages and turns the state into screen text. Init hands the loop a batch of loads and watches,
 * and Update then passes each message it knows to one handler, chosen by the message's type. View
 * draws from what the last refresh left in the layout, the viewport and the cursor. Refresh calls
 * reflow first, because the transcript is wrapped to the width reflow sets. Until a first reflow
 * sets `ready`, View shows a placeholder.
 */
#include "ui/model.h"

#include <algorithm>

#include <fmt/core.h>

#include "tui/text.h"
#include "ui/overlay.h"
#include "ui/status.h"
#include "ui/transcript.h"
#include "ui/watches.h"

namespace kiv::ui {

using J = nlohmann::ordered_json;

// `ch` is rebuilt from the palette before the colourless overrides, so switching colour back on
// through SetColour restores every style they replaced.
void Model::setPalette(bool dark) {
  pal = dark ? darkPalette : lightPalette;
  ch = resolveChrome(pal);
  if (!colour) {
    // What colour told apart, attributes tell: the highlighted line and the selection in reverse
    // video; the input's own cursor (reverse) needs its line plain.
    ch.cursor = tui::Style().Reverse();
    ch.overlaySelect = tui::Style().Reverse();
    ch.statusBar = tui::Style();
    ch.inputArea = tui::Style();
    input.SetCursorLineStyle(tui::Style());
  } else {
    input.SetCursorLineStyle(ch.cursor);
  }
  input.Focus();
}

// `send` and the other callbacks stay empty here. Init starts the chat watch only when `send` is
// set, so SetSend has to come before Init.
Model New(std::shared_ptr<Conn> cl, std::shared_ptr<toolhost::Executor> host, int64_t sessionID, bool dark) {
  Model m;
  m.cl = std::move(cl);
  m.host = std::move(host);
  m.sessionID = sessionID;
  m.input.SetPlaceholder("message or /command (ctrl+c to quit)");
  m.input.SetPrompt("> ");
  m.input.SetCharLimit(4096);
  m.input.SetHeight(1);
  m.setPalette(dark);
  m.acts = std::make_shared<activitiesWatch>();
  m.sessW = std::make_shared<sessionWatch>();
  m.wide = std::make_shared<wideWatch>();
  return m;
}

tui::Msg ToolStarted(std::string name, std::string args, int64_t callID) {
  return toolStartedMsg{std::move(name), std::move(args), callID};
}
tui::Msg ToolOutput(std::string stream, std::string data) { return toolOutputMsg{std::move(stream), std::move(data)}; }
tui::Msg ToolDone(std::string name, std::string output, int exitCode) {
  return toolDoneMsg{std::move(name), std::move(output), exitCode, 0, std::nullopt};
}
// The exit code stays 0 here, so it is `err` and not the code that marks the run as failed.
tui::Msg ToolDoneErr(std::string name, Error err) { return toolDoneMsg{std::move(name), "", 0, 0, std::move(err)}; }
tui::Msg ToolEvent(toolEventRecord ev) { return toolEventMsg{std::move(ev)}; }

// An absent or null member keeps the record's default, so an empty object parses to an all-default
// record.
Result<toolEventRecord> toolEventRecord::FromJSON(const J& v) {
  if (!v.is_object()) return Fail(std::string("tool.event: params are not an object"));
  toolEventRecord r;
  auto text = [&v](const char* key, std::string* out) -> Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(fmt::format("tool.event: {} is not a string", key));
    *out = it->get<std::string>();
    return Ok();
  };
  // Serves both int and int64_t members by taking the type from the pointer. A JSON number such as
  // 1.0 is a float to the library and is refused.
  auto whole = [&v](const char* key, auto* out) -> Status {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return Ok();
    if (!it->is_number_integer()) return Fail(fmt::format("tool.event: {} is not an integer", key));
    *out = it->get<std::remove_pointer_t<decltype(out)>>();
    return Ok();
  };
  // The list is built in full before the loop starts, so all the members are read; the error
  // returned is the first in list order.
  for (Status st : {whole("session_id", &r.session_id), whole("call_id", &r.call_id), text("phase", &r.phase),
                    text("tool", &r.tool), text("args", &r.args), whole("exit_code", &r.exit_code),
                    text("error", &r.error), whole("output_size", &r.output_size),
                    text("output_format", &r.output_format)}) {
    if (!st) return Fail(st.error());
  }
  return r;
}

tui::Cmd Model::Init() {
  std::vector<tui::Cmd> cmds;
  if (cl) cmds.push_back(announceAttach(sessionID));
  cmds.push_back(reloadMessages());
  cmds.push_back(reloadSessionInfo());
  // These two watches need a session to follow, so they are left out for id 0; the two reads above
  // are queued even without a connection.
  if (cl && sessionID > 0) {
    if (acts) cmds.push_back(watchActivitiesCmd(sessionID));
    if (sessW) cmds.push_back(watchSessionCmd(sessionID));
  }
  if (cl && wide) {
    cmds.push_back(watchLiveCmd());
    cmds.push_back(watchSpendCmd());
  }
  cmds.push_back(midnightTick());
  if (cl && send) cmds.push_back(watchChat());
  return tui::Batch(std::move(cmds));
}

// Types are compared exactly, so a new message type must be listed here or it falls through to the
// empty command at the end. The direct casts cannot throw, because each follows a check of the
// same type.
tui::Cmd Model::Update(const tui::Msg& msg) {
  const std::type_info& t = msg.type();
  if (t == typeid(tui::KeyMsg) || t == typeid(tui::WindowSizeMsg) || t == typeid(inputTakenMsg) ||
      t == typeid(steerMsg) || t == typeid(retractMsg)) {
    return updateInput(msg);
  }
  if (t == typeid(QuestionMsg)) return updateQuestion(std::any_cast<const QuestionMsg&>(msg));
  if (t == typeid(chatTokenMsg) || t == typeid(narrationMsg) || t == typeid(retryMsg) || t == typeid(chatDoneMsg) ||
      t == typeid(drivenDoneMsg)) {
    return updateStream(msg);
  }
  if (t == typeid(phaseMsg) || t == typeid(tickMsg)) return updatePhase(msg);
  if (t == typeid(usageMsg) || t == typeid(themeMsg)) return updateChrome(msg);
  if (t == typeid(toolStartedMsg) || t == typeid(toolOutputMsg) || t == typeid(toolDoneMsg) ||
      t == typeid(toolEventMsg) || t == typeid(toolFetchMsg)) {
    return updateTool(msg);
  }
  if (t == typeid(messagesMsg) || t == typeid(activitiesMsg)) return updateReload(msg);
  if (t == typeid(errMsg) || t == typeid(configMsg)) return updateNotice(msg);
  if (t == typeid(sessionRowMsg) || t == typeid(liveMsg) || t == typeid(midnightMsg) || t == typeid(spendMsg)) {
    return updateSubs(msg);
  }
  if (t == typeid(chatWatchMsg)) return watchEvent(std::any_cast<const chatWatchMsg&>(msg));
  if (t == typeid(ConnLost) || t == typeid(sessionInfoMsg) || t == typeid(attachMsg) || t == typeid(stopDoneMsg) ||
      t == typeid(sessionMsg) || t == typeid(newSessionMsg) || t == typeid(rotateEndMsg) ||
      t == typeid(detachDoneMsg)) {
    return updateSession(msg);
  }
  return {};
}

// The two status lines and the extra line make up the three rows reflow subtracts from the height;
// adding a line here means changing that number too.
std::string Model::View() {
  if (!ready) return "connecting...";
  std::string out = outputView();
  out += "\n" + statusLine1(*this);
  out += "\n" + statusLine2(*this);
  out += "\n" + inputView();
  out += "\n" + ch.statusBar.Width(width).Render(statusExtra(*this));
  if ((asking || confirming) && width > 0 && overlayCoversScreen()) {
    // The pane is too short for the box: it lies over the whole screen.
    out = compositeOverlay(out, width, static_cast<int>(tui::SplitLines(out).size()),
                           asking ? overlayBox() : confirmBox());
  }
  return out;
}

std::string Model::inputView() {
  std::vector<std::string> rows = input.ViewRows();
  // Painted rows depend on width and style as well as text, so a change in either empties the
  // whole cache.
  if (inputBandWidth != width || !(inputBandStyle == ch.inputArea)) {
    inputBand.clear();
    inputBandWidth = width;
    inputBandStyle = ch.inputArea;
  }
  inputBand.resize(rows.size());
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& [was, painted] = inputBand[i];
    // The empty check matters for a row just added by the resize: its remembered text is "", which
    // equals a blank input row, so comparing text alone would leave it unpainted.
    if (painted.empty() || was != rows[i]) {
      painted = paintBand(rows[i], width, ch.inputArea);
      was = std::move(rows[i]);
    }
    if (i > 0) out += '\n';
    out += painted;
  }
  return out;
}

void Model::reflow() {
  if (width <= 0) width = 80;
  if (height <= 0) height = 24;
  // The width goes in before the rows are counted, since wrapping depends on it.
  input.SetWidth(std::max(width, 1));
  int rows = input.DisplayRows();
  // The input may take half the screen at most, and leaves four rows for the rest. At height 24
  // the cap is min(12, 20) = 12, giving a pane of 24 - 12 - 3 = 9 rows. At height 6 it is min(3,
  // 2) = 2, giving a pane of 1.
  rows = std::min(rows, std::min(height / 2, height - 4));
  rows = std::max(rows, 1);
  input.SetHeight(rows);
  int paneH = std::max(height - rows - 3, 1);
  if (ready) {
    viewport.SetWidth(width);
    viewport.SetHeight(paneH);
  } else {
    viewport = tui::Viewport(width, paneH);
    ready = true;
  }
}

void Model::refresh(bool transcriptChanged) {
  // Read before reflow, which can change the pane's height and with it the largest offset.
  bool atBottom = !ready || viewport.YOffset() >= viewport.MaxYOffset();
  reflow();
  if (!ready || viewport.width() <= 0 || viewport.height() <= 0) return;
  // The peek fields are derived afresh from the shared maps each time. A pending fetch wins over
  // stored output, and output over an error.
  for (auto& it : items) {
    it.PeekContent.clear();
    it.PeekPending = false;
    it.PeekErr.clear();
    if (it.Kind != KindTool || it.CallID == 0 || !it.Peeked) continue;
    if (peekPending->contains(it.CallID)) {
      it.PeekPending = true;
    } else if (auto o = peekOut->find(it.CallID); o != peekOut->end()) {
      it.PeekContent = o->second;
    } else if (auto e = peekErr->find(it.CallID); e != peekErr->end()) {
      it.PeekErr = e->second;
    }
  }
  // The cursor belongs to an entry, not to a line number: a new width wraps the entries anew,
  // and the cursor stays on its entry, at the same line within it where that line still exists.
  struct Anchor {
    bool block = false;
    int index = -1;  // the item's index, or the block's place among the blocks
    int offset = 0;  // lines below the entry's first
  } anchor;
  const int cursorRow = std::clamp(cursor - viewport.YOffset(), 0, std::max(viewport.height() - 1, 0));
  // `layout` and `transOf` still describe the previous refresh here, so the anchor must be taken
  // before either is replaced.
  if (int idx = itemAtLine(cursor); idx >= 0 && idx < static_cast<int>(transOf.size())) {
    anchor.offset = cursor - layout.FirstLine(idx);
    if (transOf[idx] >= 0) {
      anchor.index = transOf[idx];
    } else {
      anchor.block = true;
      // Blocks carry no index of their own, so their order identifies them: with transOf {0, -1,
      // 1, -1}, entry 3 is block 1, and the search below finds it at the second -1.
      anchor.index = static_cast<int>(std::count(transOf.begin(), transOf.begin() + idx, -1));
    }
  }
  // The caller's flag is not enough: a changed width or a different number of entries forces a new
  // layout as well.
  const bool laidOut = !transcriptChanged && layout.Width() == std::max(viewport.width(), 1) &&
                       layout.Entries() == static_cast<int>(items.size() + blocks.size()) &&
                       transOf.size() == items.size() + blocks.size();
  if (!laidOut) {
    Merged merged = mergeBlocks(items, blocks);
    layout.Update(merged.items, std::max(viewport.width(), 1), spin, pal, clock->NowMs());
    transOf = std::move(merged.transOf);
  }
  viewport.SetLineCount(layout.TotalLines());
  if (atBottom) viewport.GotoBottom();
  if (atBottom && !cursorHeld) {
    cursor = tailCursor();
    return;
  }
  if (anchor.index >= 0) {
    int idx = -1, blocksSeen = 0;
    for (size_t j = 0; j < transOf.size() && idx < 0; ++j) {
      if (anchor.block ? (transOf[j] == -1 && blocksSeen++ == anchor.index) : transOf[j] == anchor.index) {
        idx = static_cast<int>(j);
      }
    }
    if (idx >= 0 && layout.LastLine(idx) >= layout.FirstLine(idx)) {
      cursor = std::min(layout.FirstLine(idx) + anchor.offset, layout.LastLine(idx));
      // Keep it in view, on the row it had when the pane moves under it (a held cursor at the
      // bottom stays where it was as output grows below it).
      if (cursor < viewport.YOffset() || cursor >= viewport.YOffset() + viewport.height()) {
        viewport.SetYOffset(cursor - cursorRow);
      }
    }
  }
  // Covers a cursor left without an entry to return to, after the transcript shrank; an empty
  // transcript gives 0.
  if (cursor >= lineCount()) cursor = std::max(lineCount() - 1, 0);
}

}  // namespace kiv::ui
