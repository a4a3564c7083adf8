// The attached session: the attach announcement, the header information and its warnings, the
// memory of the session for the next start, and the loss of the connection.
#include <fmt/core.h>

#include "verbs/projectstate.h"
#include "ui/model.h"

namespace kiv::ui {

using J = nlohmann::ordered_json;

// The command holds its own copies of the client pointer and the id, so it reads nothing from the
// model while it runs. Its outcome comes back as an attachMsg, which updateSession handles.
tui::Cmd Model::announceAttach(int64_t id) const {
  auto c = cl;
  return [c, id](const Context& ctx) -> tui::Msg {
    if (!c) return attachMsg{Error(std::string("not connected")), false};
    auto [cctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5));
    J params = J::object();
    params["session_id"] = id;
    J out;
    auto st = c->Call(cctx, "session.attach", params, &out);
    // Cancelling before the status is looked at releases the timed context on success and on
    // failure alike.
    cancel();
    if (!st) return attachMsg{st.error(), false};
    bool inFlight = false;
    // A missing or non-boolean field counts as no turn running, so an odd answer still attaches.
    if (auto it = out.find("turn_in_flight"); out.is_object() && it != out.end() && it->is_boolean()) {
      inFlight = it->get<bool>();
    }
    return attachMsg{std::nullopt, inFlight};
  };
}

tui::Cmd Model::reloadSessionInfo() const {
  auto c = cl;
  int64_t sid = sessionID;
  return [c, sid](const Context& ctx) -> tui::Msg {
    if (!c) return sessionInfoMsg{sid, "", "", "", Error(std::string("no RPC client"))};
    J params = J::object();
    params["session_id"] = sid;
    J s;
    if (auto st = c->Call(ctx, "session.get", params, &s); !st) return sessionInfoMsg{sid, "", "", "", st.error()};
    auto text = [&s](const char* key) {
      auto it = s.find(key);
      return s.is_object() && it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    sessionInfoMsg m;
    m.id = sid;
    // The requested id stands unless the answer carries an integer id.
    if (auto it = s.find("id"); s.is_object() && it != s.end() && it->is_number_integer()) m.id = it->get<int64_t>();
    m.title = text("title");
    m.project = text("project_name");
    std::vector<std::string> parts;
    if (!m.project.empty()) {
      verbs::PinState pin = verbs::HostPinState(ctx, *c, m.project);
      // Only a pin state that is known and unregistered warns; an unknown one adds nothing.
      if (pin.known && !pin.registered) parts.push_back("⚠ host " + pin.host + " down");
    }
    // This check runs even without a project name, and its failure is dropped, since the title and
    // project already read are still worth showing.
    if (auto w = verbs::ConfigSyncWarning(ctx, *c, m.project); w && !w->empty()) parts.push_back(*w);
    for (size_t i = 0; i < parts.size(); ++i) m.hostWarn += (i ? " │ " : "") + parts[i];
    return m;
  };
}

tui::Cmd Model::updateSession(const tui::Msg& msg) {
  if (std::any_cast<ConnLost>(&msg)) {
    connLost = true;
    return tui::Quit();
  }
  const std::type_info& t = msg.type();
  if (t == typeid(sessionMsg) || t == typeid(newSessionMsg) || t == typeid(rotateEndMsg) ||
      t == typeid(detachDoneMsg)) {
    return updateSwitch(msg);
  }
  if (auto* d = std::any_cast<stopDoneMsg>(&msg)) return stopDone(*d);
  if (auto* a = std::any_cast<attachMsg>(&msg)) {
    // A failed announcement is only a warning in the status text; the client keeps running.
    if (a->err) {
      status = "warning: could not announce attachment: " + sanitizeText(a->err->message());
      refresh();
      return {};
    }
    // A turn was already running when this client attached, so the phase and the tick must be
    // started here.
    if (!a->turnInFlight) return {};
    setPhase("working");
    refresh();
    return tickCmd();
  }
  // Whatever gets this far must be a sessionInfoMsg: the reference form of any_cast throws on
  // another type, so a new message routed here needs its own branch above.
  const auto& s = std::any_cast<const sessionInfoMsg&>(msg);
  // On failure the header fields keep their previous values and the error goes into the
  // transcript.
  if (s.err) {
    Item it;
    it.Kind = KindSystem;
    it.IsErr = true;
    it.Content = "error: " + s.err->message();
    addBlock(std::move(it));
  } else {
    sessionTitle = sanitizeText(s.title);
    sessionProject = sanitizeText(s.project);
    hostWarn = sanitizeText(s.hostWarn);
  }
  refresh();
  return {};
}

}  // namespace kiv::ui
