// Tool runs in the transcript: this client's own runs for its turns, runs elsewhere announced by
// tool.event, and the answers of output fetches.
#include "ui/model.h"

namespace kiv::ui {

tui::Cmd Model::startTool(const std::string& name, const std::string& args, int64_t callID) {
  Item it;
  it.Kind = KindToolLive;
  it.Tool = name;
  it.ToolArgs = args;
  it.CallID = callID;
  it.StartedAt = clock->NowMs();
  it.Local = true;
  // A watched turn's call goes before a message that waits for that turn to end.
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(liveEnd()), std::move(it));
  refresh();
  return tickCmd();
}

tui::Cmd Model::finishTool(const std::string& name, const std::string& output, int exitCode, int64_t size,
                           const std::string& err) {
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->Kind != KindToolLive || it->Tool != name) continue;
    it->Kind = KindTool;
    it->StartedAt = 0;
    it->ExitCode = exitCode;
    if (!output.empty()) it->Content = output;
    it->OutBytes = size;
    if (!err.empty()) it->Err = err;
    break;
  }
  refresh();
  return tickCmd();
}

tui::Cmd Model::updateTool(const tui::Msg& msg) {
  if (auto* s = std::any_cast<toolStartedMsg>(&msg)) return startTool(s->name, s->args, s->callID);
  if (auto* o = std::any_cast<toolOutputMsg>(&msg)) {
    if (const size_t end = liveEnd(); end > 0 && items[end - 1].Kind == KindToolLive) {
      items[end - 1].Content += o->data;
      // The spinner's tick, due within toolTickInterval, draws the call again with all that came
      // meanwhile: fast output costs one rendering per tick, not one per chunk.
      if (tickArmed != toolTickInterval) refresh();
    }
    return {};
  }
  if (auto* d = std::any_cast<toolDoneMsg>(&msg)) {
    return finishTool(d->name, d->output, d->exitCode, d->bytes, d->err ? d->err->message() : "");
  }
  if (auto* e = std::any_cast<toolEventMsg>(&msg)) {
    const toolEventRecord& ev = e->ev;
    if (ev.session_id != sessionID) return {};
    if (ev.phase == "started") return startTool(ev.tool, ev.args, ev.call_id);
    if (ev.phase == "done") {
      if (!ev.error.empty()) return finishTool(ev.tool, "", 0, 0, ev.error);
      return finishTool(ev.tool, "", ev.exit_code, ev.output_size, "");
    }
    return {};
  }
  const auto& f = std::any_cast<const toolFetchMsg&>(msg);
  peekPending->erase(f.callID);
  if (f.err) {
    (*peekErr)[f.callID] = f.err->message();
  } else {
    peekErr->erase(f.callID);
    (*peekOut)[f.callID] = f.output;
  }
  refresh();
  return {};
}

}  // namespace kiv::ui
