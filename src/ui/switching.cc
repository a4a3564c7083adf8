// Switching the attached session: /attach, /new and /rotate land here, as do the end of the
// rotated-out session and the result of /detach.
#include <fmt/core.h>

#include "db/projects/project_edits.h"
#include "ui/model.h"
#include "verbs/sessions.h"

namespace kiv::ui {

void Model::switchTo(int64_t id) {
  sessionID = id;
  watchedTurn = false;
  sessionTitle.clear();
  sessionProject.clear();
  sessionEnded = false;
  hostWarn.clear();
  items.clear();
  blocks.clear();
  queued.clear();
  usage.clear();
  usageProvider.clear();
  usageModel.clear();
  subagents = 0;
  jobs = 0;
  cursorHeld = false;
  // A failed or stopped turn's mark belongs to the session it ended in.
  if (phase == "error" || phase == "stopped") setPhase("idle");
  status = fmt::format("attached to session {}", id);
  refresh();
}

tui::Cmd Model::persistAttach(int64_t id) const {
  if (!attachStore) return {};
  auto store = attachStore;
  return [store, id](const Context&) -> tui::Msg {
    if (auto st = store(id); !st) return errMsg{st.error()};
    return {};
  };
}

tui::Cmd Model::endSessionCmd(int64_t id) const {
  auto c = cl;
  return [c, id](const Context& ctx) -> tui::Msg {
    if (!c) return rotateEndMsg{id, "", Error(std::string("no RPC client"))};
    auto r = verbs::SessionEnd(ctx, *c, {id});
    if (!r) return rotateEndMsg{id, "", r.error()};
    return rotateEndMsg{id, *r, std::nullopt};
  };
}

tui::Cmd Model::updateSwitch(const tui::Msg& msg) {
  auto sessionWatches = [this](int64_t id) {
    std::vector<tui::Cmd> cmds;
    if (acts && cl && id > 0) cmds.push_back(watchActivitiesCmd(id));
    if (sessW && cl && id > 0) cmds.push_back(watchSessionCmd(id));
    return cmds;
  };
  if (auto* s = std::any_cast<sessionMsg>(&msg)) {
    switchTo(s->id);
    std::vector<tui::Cmd> cmds;
    if (cl) cmds.push_back(announceAttach(s->id));
    cmds.push_back(reloadMessages());
    cmds.push_back(reloadSessionInfo());
    for (auto& w : sessionWatches(s->id)) cmds.push_back(std::move(w));
    cmds.push_back(persistAttach(s->id));
    return tui::Batch(std::move(cmds));
  }
  if (auto* n = std::any_cast<newSessionMsg>(&msg)) {
    switchTo(n->id);
    tui::Cmd persist = persistAttach(n->id);
    tui::Cmd end;
    if (n->endPrev > 0) {
      end = endSessionCmd(n->endPrev);
      status = fmt::format("attached to session {}; ending {}", n->id, n->endPrev);
      refresh();
    }
    tui::Cmd announce = cl ? announceAttach(n->id) : tui::Cmd();
    // The header and the session's watches follow the new session whether or not a first
    // message goes with it.
    std::vector<tui::Cmd> cmds = {reloadSessionInfo()};
    for (auto& w : sessionWatches(n->id)) cmds.push_back(std::move(w));
    cmds.push_back(persist);
    cmds.push_back(end);
    if (!n->prompt.empty()) {
      // The session exists on the server before its first turn is sent to it. No transcript
      // load: its answer would land in the middle of the turn's stream and replace it.
      cmds.push_back(sendChat(n->prompt));
      return tui::Sequence({announce, tui::Batch(std::move(cmds))});
    }
    cmds.insert(cmds.begin(), {announce, reloadMessages()});
    return tui::Batch(std::move(cmds));
  }
  if (auto* r = std::any_cast<rotateEndMsg>(&msg)) {
    if (r->err) {
      Item it;
      it.Kind = KindSystem;
      it.IsErr = true;
      it.Content = fmt::format(
          "rotate: session {} was not ended: {}\nits workspace is untouched; finish with /end {} (add --force to "
          "discard the work)",
          r->id, r->err->message(), r->id);
      addBlock(std::move(it));
    } else {
      status = "rotated: " + sanitizeText(r->text);
    }
    refresh();
    return {};
  }
  const auto& d = std::any_cast<const detachDoneMsg&>(msg);
  if (d.err) {
    Item it;
    it.Kind = KindSystem;
    it.IsErr = true;
    it.Content = "error: /detach: " + d.err->message();
    addBlock(std::move(it));
    refresh();
    return {};
  }
  // The screen goes with the program: the whole report is printed after it, the first line
  // shows meanwhile.
  leaveNote = DetachReport(sessionID, DetachedHost{d.pid, d.name}, sessionProject, d.builtin);
  status = leaveNote.substr(0, leaveNote.find('\n'));
  refresh();
  return tui::Quit();
}

std::string DetachReport(int64_t session, const DetachedHost& host, const std::string& project,
                         std::optional<bool> builtin) {
  const std::string which = project.empty() ? "its project" : fmt::format("project {}", project);
  db::Project p;
  p.Name = project.empty() ? "<project>" : project;
  // Not known to take a host: a project of one's own takes one either way.
  p.Builtin = builtin.value_or(true);
  db::EditAdvice advice = db::ProjectSetAdvice(p, "host", host.name);
  if (!builtin) {
    advice.after = fmt::format(
        "and start the session in <project> (whether {} takes a host could not be read, and a built-in one takes "
        "none)",
        which);
  }
  return fmt::format(
      "tool host {} started for session {} (pid {}); this client leaves, the session stays on the server\n"
      "its tools still run where {} sends them (its host setting), not on the new host; to run them there: {}",
      host.name, session, host.pid, which, advice.Text("kiv-agent {}"));
}

}  // namespace kiv::ui
