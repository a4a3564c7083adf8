// The client's full-screen interface: one UI program per connection, fed by the connection's
// tool runs and tool events, started again on the session it shows after a lost connection.
#include <fmt/core.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "cmd/kiv-agent/client.h"
#include "cmd/kiv-agent/toolhost.h"
#include "db/config/settings.h"
#include "db/core/db.h"
#include "rpc/turns/toolrun.h"
#include "toolhost/core/toolhost.h"
#include "tui/program.h"
#include "ui/model.h"
#include "ui/theme.h"

namespace kiv::cmd {
namespace {

// Posts into one program while it exists: the connection's handlers may outlive the program,
// so the pointer is dropped (under the lock) before the program goes away. Posting after the
// program has ended returns at once.
class Poster {
 public:
  void Set(tui::Program* p) {
    std::lock_guard lk(mu_);
    prog_ = p;
  }
  void Post(tui::Msg m) {
    std::lock_guard lk(mu_);
    if (prog_ != nullptr) prog_->Send(std::move(m));
  }

 private:
  std::mutex mu_;
  tui::Program* prog_ = nullptr;  // guarded by mu_
};

std::string themeSetting(const std::string& db_path) {
  auto db = db::DB::Open(db_path);
  if (!db) return "";
  auto v = db::ClientSetting(**db, Context::Background(), "theme");
  (void)(*db)->Close();
  return v ? *v : "";
}

// Serves tool.run with the executor, posting the run's start, output and end into the program,
// and posts every tool.event notification.
std::function<void()> wire(rpc::Client& client, const std::shared_ptr<toolhost::Executor>& exec,
                           const std::shared_ptr<Poster>& poster) {
  client.OnRequest("tool.run", [&client, exec, poster](const Context& c,
                                                      const json::Value& params) -> Result<json::Value> {
    auto p = rpc::ToolRunParams::FromJSON(params);
    if (!p) return Fail(Wrap("tool.run", p.error()));
    poster->Post(ui::ToolStarted(p->tool, p->args.is_null() ? "" : p->args.dump(), p->call_id));
    if (auto may = ClientMayRunTool(client, *p, true); !may) {
      // Shown where the run would have been: the person sees what was asked and refused.
      poster->Post(ui::ToolDoneErr(p->tool, may.error()));
      return Fail(may.error());
    }
    const int64_t call_id = p->call_id;
    auto on_output = [&client, poster, call_id](std::string_view stream, std::string_view data) {
      client.Notify("tool.output", rpc::ToolOutputEvent{call_id, std::string(stream), std::string(data)}.ToJSON());
      poster->Post(ui::ToolOutput(std::string(stream), std::string(data)));
    };
    auto r = ToolRunCall(*exec, c, on_output, *p);
    if (!r) {
      poster->Post(ui::ToolDoneErr(p->tool, r.error()));
      return Fail(r.error());
    }
    poster->Post(ui::ToolDone(p->tool, r->result.Output, r->result.ExitCode));
    return r->Answer();
  });
  return client.Subscribe("tool.event", [poster](const rpc::Notification& n) {
    if (!n.params) return;
    auto rec = ui::toolEventRecord::FromJSON(*n.params);
    if (rec) poster->Post(ui::ToolEvent(*rec));
  });
}

}  // namespace

int RunTUI(const Context& ctx, std::unique_ptr<rpc::Client> first, int64_t session_id, const std::string& server,
           const std::string& db_path, std::ostream& err) {
  // Read once: a /theme choice made in a running interface is kept for the next process, while
  // every start of the interface here, restarts after a reconnection included, takes its
  // palette from the setting as it was at start ("auto" asks the terminal each time).
  const std::string theme = themeSetting(db_path);
  std::shared_ptr<rpc::Client> client(std::move(first));
  netcfg::Backoff backoff = netcfg::NewBackoff();
  SteadyTime started = std::chrono::steady_clock::now();
  // What the input held when the connection went; it is there again once the client is back.
  std::string unsent;
  for (;;) {
    auto exec = std::make_shared<toolhost::Executor>(toolhost::ProcessHostState());
    auto poster = std::make_shared<Poster>();
    exec->Ask = ui::AskHook([poster](tui::Msg m) { poster->Post(std::move(m)); });
    // Keys typed while the client reconnected or asked the terminal for its colours are read
    // by the question; they go to the program as typed.
    tui::ProgramOptions opts;
    // A dumb terminal (or none named) gets the screen without the alternate screen, modes,
    // colours or the background question; NO_COLOR gets it without colours.
    const tui::TerminalTraits traits = tui::TerminalFromEnv(std::getenv("TERM"), std::getenv("NO_COLOR"));
    opts.alt_screen = !traits.dumb;
    opts.bracketed_paste = !traits.dumb;
    opts.colour = traits.colour;
    bool unanswered = false;
    const bool dark = traits.dumb ? theme == "dark" : ui::ThemeDark(theme, &opts.typed_ahead, &unanswered);
    // A colour reply still on its way may come cut in two; a lone ESC then waits for the rest.
    if (unanswered) opts.report_due = std::chrono::seconds(2);
    ui::Model model = ui::New(std::make_shared<ui::ClientConn>(client), exec, session_id, dark);
    if (!traits.colour) model.SetColour(false);
    if (!unsent.empty()) model.input.SetValue(unsent);
    model.SetSend([poster](tui::Msg m) { poster->Post(std::move(m)); });
    model.SetAttachStore([db_path](int64_t id) { return RememberSession(db_path, id); });
    // /detach hands the session to a headless tool host of its own, then the client leaves.
    model.SetDetach([&ctx, client, server, db_path](int64_t id) -> Result<ui::DetachedHost> {
      auto h = SpawnToolHost(ctx, *client, server, db_path, id);
      if (!h) return Fail(h.error());
      return ui::DetachedHost{h->pid, h->name};
    });
    model.SetThemeStore([db_path](const std::string& name) -> Status {
      auto db = db::DB::Open(db_path);
      if (!db) return Fail(db.error());
      auto st = db::SetClientSetting(**db, Context::Background(), "theme", name);
      (void)(*db)->Close();
      return st;
    });
    Status st;
    {
      tui::Program prog(model, opts);
      poster->Set(&prog);
      auto unsubscribe = wire(*client, exec, poster);
      // Tells the program when the connection ends; a thread of its own, as posting waits for
      // the loop to take the message.
      std::mutex stop_mu;
      std::condition_variable stop_cv;
      bool stop = false;  // guarded by stop_mu
      std::thread lost([&] {
        std::unique_lock lk(stop_mu);
        if (client->DoneContext().Wait(lk, stop_cv, [&] { return stop; })) return;
        lk.unlock();
        poster->Post(ui::ConnLost{});
      });
      st = prog.Run();
      {
        std::lock_guard lk(stop_mu);
        stop = true;
      }
      stop_cv.notify_all();
      lost.join();
      unsubscribe();
      client->OnRequest("tool.run", nullptr);
      poster->Set(nullptr);
    }
    if (!st) {
      err << "tui: " << st.error().message() << "\n" << std::flush;
      client->Close();
      return 1;
    }
    if (!model.connLost) {
      // Said on the ordinary screen, where it stays after the program has gone.
      if (!model.leaveNote.empty()) std::cout << model.leaveNote << "\n" << std::flush;
      client->Close();
      return 0;
    }
    // The session on screen when the connection went: /attach and /new may have moved the
    // program off the one it started on.
    if (model.sessionID > 0) session_id = model.sessionID;
    unsent = model.Unsent();
    auto r = ReconnectClient(ctx, err, server, db_path, backoff, session_id, started);
    if (!r) return 0;
    client = std::shared_ptr<rpc::Client>(std::move(r->client));
    session_id = r->session_id;
    started = r->started;
  }
}

}  // namespace kiv::cmd
