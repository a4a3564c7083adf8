// Slash commands: the line is parsed by the shared parser; the client's own commands are carried
// out here or lead to the switching flows, every other command runs the shared verb code on a
// command thread and comes back as a notice block. Usage slips go to the status line.
#include <fmt/core.h>

#include "base/format.h"
#include "slashcmd/slashcmd.h"
#include "verbs/prompts.h"
#include "verbs/projectstate.h"
#include "verbs/toolreports.h"
#include "ui/model.h"

namespace kiv::ui {

using J = nlohmann::ordered_json;

namespace {

// A session's record as session.get reports it.
Result<J> getSession(const Context& ctx, Conn& c, int64_t sid) {
  J params = J::object();
  params["session_id"] = sid;
  J s;
  if (auto st = c.Call(ctx, "session.get", params, &s); !st) return Fail(st.error());
  return s;
}

// The project of a session, as session.get reports it.
Result<std::string> sessionProject(const Context& ctx, Conn& c, int64_t sid) {
  auto s = getSession(ctx, c, sid);
  if (!s) return Fail(s.error());
  auto it = s->is_object() ? s->find("project_name") : s->end();
  if (!s->is_object() || it == s->end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

tui::Cmd yield(tui::Msg m) {
  return [m = std::move(m)](const Context&) -> tui::Msg { return m; };
}

}  // namespace

tui::Cmd Model::handleCommand(const std::string& text) {
  input.Reset();
  reflow();
  slashcmd::Command c = slashcmd::Parse(text);
  if (c.Err && c.kind != slashcmd::Kind::Rotate) return parseRefusal(c);
  switch (c.kind) {
    case slashcmd::Kind::Quit:
      return tui::Quit();
    case slashcmd::Kind::Detach:
      return detachCommand();
    case slashcmd::Kind::Help:
      return helpCommand(c);
    case slashcmd::Kind::Theme:
      return themeCommand(c.Theme);
    case slashcmd::Kind::New:
      return newSession(c.NewArgs, 0);
    case slashcmd::Kind::Rotate:
      return rotate(c);
    case slashcmd::Kind::Attach:
      return attachCommand(c.Session);
    case slashcmd::Kind::Messages:
      return reloadMessages();
    case slashcmd::Kind::Retry:
      return retry();
    case slashcmd::Kind::Verb:
      return verbCommand(c);
    default:
      refresh();
      return {};
  }
}

tui::Cmd Model::parseRefusal(const slashcmd::Command& c) {
  // Unknown commands, and new-session words refused for a reason other than their shape (a bad
  // seed), are worth keeping in the transcript; a usage slip only needs the status line.
  bool notice = c.kind == slashcmd::Kind::Unknown || (c.kind == slashcmd::Kind::New && !verbs::IsUsageError(*c.Err));
  if (notice) return yield(errMsg{*c.Err});
  status = sanitizeText(c.Err->message());
  refresh();
  return {};
}

tui::Cmd Model::helpCommand(const slashcmd::Command& c) {
  Item it;
  it.Kind = KindSystem;
  it.Content = !c.HelpText.empty()  ? c.HelpText
               : c.HelpArgs.empty() ? verbs::SlashHelp()
                                    : verbs::HelpTextFor(c.HelpArgs);
  addBlock(std::move(it));
  refresh();
  return {};
}

tui::Cmd Model::themeCommand(const std::string& name) {
  if (!themeStore) {
    status = "/theme is unavailable in this build";
    refresh();
    return {};
  }
  // The terminal is asked only at start-up, so auto keeps the palette in use.
  bool dark = name == "auto" ? pal.dark : name == "dark";
  refresh();
  auto store = themeStore;
  return [store, name, dark](const Context&) -> tui::Msg {
    if (auto st = store(name); !st) return errMsg{st.error()};
    return themeMsg{dark};
  };
}

tui::Cmd Model::attachCommand(int64_t id) const {
  auto c = cl;
  return [c, id](const Context& ctx) -> tui::Msg {
    // Only a session the server has is switched to: it refuses any other with its own words, and
    // the attached session and the remembered one stay as they were.
    if (!c) return errMsg{Error(std::string("no RPC client"))};
    if (auto s = getSession(ctx, *c, id); !s) return errMsg{Wrap(fmt::format("attach {}", id), s.error())};
    return sessionMsg{id};
  };
}

tui::Cmd Model::detachCommand() {
  if (!detach) {
    status = "/detach is unavailable in this build";
    refresh();
    return {};
  }
  if (sessionID <= 0) {
    status = "no session attached";
    refresh();
    return {};
  }
  refresh();
  auto d = detach;
  auto c = cl;
  int64_t sid = sessionID;
  std::string project = sessionProject;
  return [d, c, sid, project](const Context& ctx) -> tui::Msg {
    auto h = d(sid);
    if (!h) return detachDoneMsg{0, h.error()};
    // The report's advice depends on whether the project can take a host at all.
    std::optional<bool> builtin = false;
    if (!project.empty()) builtin = c ? verbs::ProjectBuiltin(ctx, *c, project) : std::nullopt;
    return detachDoneMsg{h->pid, std::nullopt, h->name, builtin};
  };
}

tui::Cmd Model::newSession(const verbs::NewArgs& args, int64_t endPrev) const {
  auto c = cl;
  int64_t sid = sessionID;
  return [c, sid, args, endPrev](const Context& ctx) -> tui::Msg {
    if (!c) return errMsg{Error(std::string("no RPC client"))};
    std::string project = args.Project;
    if (project.empty() && sid > 0) {
      // Unknown: the server's default project applies.
      if (auto p = ui::sessionProject(ctx, *c, sid)) project = *p;
    }
    const verbs::Verb* row = verbs::Lookup("/session new");
    if (row == nullptr) return errMsg{Error(std::string("session new: no such command in this build"))};
    verbs::Args words = {args.Name, project};
    if (args.Seed) {
      words.push_back("--seed");
      words.push_back(std::to_string(*args.Seed));
    }
    if (args.SeedWindow) words.push_back("--seed-window");
    auto r = c->RunVerb(ctx, *row, words);
    if (!r) return errMsg{r.error()};
    // The report's first line reads "session <id> created ...".
    auto fields = verbs::Fields(*r);
    std::optional<int64_t> id;
    if (fields.size() >= 2 && fields[0] == "session") {
      if (auto parsed = verbs::ParseSessionID(fields[1])) id = *parsed;
    }
    if (!id) return errMsg{Errorf("session new: the report names no new session: {}", Quote(*r))};
    return newSessionMsg{*id, args.Prompt, endPrev};
  };
}

tui::Cmd Model::rotate(const slashcmd::Command& c) {
  if (sessionID <= 0) {
    status = "no session attached";
  } else if (busy || phase == "working") {
    status = "a turn is running";
  } else if (!queued.empty()) {
    status = fmt::format("{} queued message{} for session {} can still be taken back — esc, then /rotate",
                         queued.size(), queued.size() == 1 ? "" : "s", sessionID);
  } else {
    refresh();
    if (c.Err) return yield(errMsg{*c.Err});
    return newSession(c.NewArgs, sessionID);
  }
  refresh();
  return {};
}

tui::Cmd Model::runInCmd(std::function<Result<std::string>(const Context&, Conn&)> op) const {
  auto c = cl;
  return [c, op = std::move(op)](const Context& ctx) -> tui::Msg {
    if (!c) return errMsg{Error(std::string("no RPC client"))};
    auto r = op(ctx, *c);
    if (!r) return errMsg{r.error()};
    return configMsg{*r};
  };
}

tui::Cmd Model::verbCommand(const slashcmd::Command& c) {
  refresh();
  if (c.Path == "/prompt set") {
    // Typed on one line, the new prompt is the rest of it, not separate words.
    std::string text = verbs::JoinWords(c.Args);
    return runInCmd([text](const Context& ctx, Conn& conn) { return verbs::PromptSet(ctx, conn, text); });
  }
  if (c.Path == "/session rm" || c.Path == "/session end") {
    if (std::string refusal = c.AttachedRefusal(sessionID); !refusal.empty()) {
      status = refusal;
      refresh();
      return {};
    }
  }
  if (c.Path == "/tool list" && c.Args.empty()) {
    if (sessionID <= 0) {
      status = "no session attached";
      refresh();
      return {};
    }
    int64_t sid = sessionID;
    return runInCmd([sid](const Context& ctx, Conn& conn) { return verbs::ToolList(ctx, conn, sid, 0); });
  }
  auto words = c.Tokens;
  return runInCmd([words](const Context& ctx, Conn& conn) { return conn.Dispatch(ctx, words); });
}

}  // namespace kiv::ui
