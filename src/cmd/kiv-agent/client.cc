// The client process: flags, settings, the server's endpoint, the session choice and its memory,
// and reconnection after a drop.
#include "cmd/kiv-agent/client.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "cmd/kiv-agent/loginstore.h"
#include "cmd/kiv-agent/toolhost.h"
#include "db/config/settings.h"
#include "db/core/db.h"
#include "netcfg/endpoint.h"

namespace kiv::cmd {
namespace {

// The delay as whole hours and minutes where present, then seconds with the zeros dropped.
std::string delayText(std::chrono::nanoseconds d) { return DurationText(d); }

}  // namespace

// A missing per-user database counts as success: there is nowhere to remember the id, and that
// must not trouble the session.
Status RememberSession(const std::string& db_path, int64_t id) {
  // A client makes no store of its own (a URL given as -server needs none).
  if (!UserStoreExists(db_path)) return Ok();
  auto db = db::DB::Open(db_path);
  if (!db) return Fail(db.error());
  // The write's status is held until the database is closed and is what the caller gets; the
  // outcome of closing is dropped.
  auto st = db::SetClientSetting(**db, Context::Background(), "last_session", std::to_string(id));
  (void)(*db)->Close();
  return st;
}

// An id of 0 or below means none was given. With live sessions 9 and 7 in the server's order, a
// remembered 7 gives 7, a remembered 4 gives 9, and an empty list leads to a new session. A
// requested id never falls back to another session.
Result<int64_t> PickSession(const Context& ctx, rpc::Client& client, int64_t requested, int64_t remembered) {
  if (requested > 0) {
    // A session that does not exist is refused here, in the server's words, rather than shown at
    // a prompt where every line would fail.
    json::Value params = json::Value::object();
    params["session_id"] = requested;
    json::Value got;
    // Just the status matters here; the returned session is not used.
    if (auto st = client.Call(ctx, "session.get", params, &got); !st) return Fail(st.error());
    return requested;
  }
  json::Value list;
  json::Value filter = json::Value::object();
  // Asking for live sessions alone means a remembered id that has ended is not found below and is
  // passed over.
  filter["live"] = true;
  if (auto st = client.Call(ctx, "session.list", filter, &list); !st) return Fail(st.error());
  std::vector<int64_t> ids;
  if (list.is_object()) {
    if (auto it = list.find("sessions"); it != list.end() && it->is_array()) {
      for (const auto& row : *it) {
        // The checks come before the read because a JSON lookup of a missing key on a const object
        // is undefined and a wrong type throws. Rows that fail them are skipped.
        if (row.is_object() && row.contains("id") && row["id"].is_number_integer()) ids.push_back(row["id"].get<int64_t>());
      }
    }
  }
  if (remembered > 0) {
    for (int64_t id : ids) {
      if (id == remembered) return id;
    }
  }
  // Relies on the server's order, as no sorting is done here.
  if (!ids.empty()) return ids.front();
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return Fail(Errorf("cannot state the working directory at bind: {}", std::strerror(errno)));
  }
  json::Value params = json::Value::object();
  params["title"] = "";
  params["project"] = "";
  // This is the client process's own directory, so a new session starts where the person launched
  // the client.
  params["cwd"] = std::string(buf);
  json::Value created;
  if (auto st = client.Call(ctx, "session.create", params, &created); !st) return Fail(st.error());
  if (!created.is_object() || !created.contains("id") || !created["id"].is_number_integer()) {
    return Fail(Errorf("session.create answered no session id"));
  }
  return created["id"].get<int64_t>();
}

// Each pass resolves the endpoint, dials and settles the session; a failure in any step waits and
// starts the pass again. The session may differ from the preferred one if that has ended, so the
// caller must go on with the returned id.
Result<Reconnected> ReconnectClient(const Context& ctx, std::ostream& err, const std::string& server,
                                    const std::string& db_path, netcfg::Backoff& backoff, int64_t preferred,
                                    SteadyTime lost_started) {
  // Flushed at once so the line is visible during the wait that follows it.
  auto say = [&err](const std::string& line) { err << line << std::flush; };
  // The backoff is given the lost connection's start and end before it is asked for the first
  // delay.
  backoff.NoteConnection(lost_started, std::chrono::steady_clock::now());
  if (!netcfg::SleepCtx(ctx, netcfg::Jitter(backoff.Failed()))) return Fail(ctx.Err().error());
  // The last endpoint resolved within this call; it starts empty on each reconnection.
  std::optional<netcfg::Endpoint> good;
  for (;;) {
    // Resolved anew on every pass, so a changed address, token or fingerprint is picked up while
    // reconnecting.
    auto ep = netcfg::ResolveEndpoint(ctx, db_path, server, OpenReadOnlyLoginStore);
    if (!ep) {
      // Without an earlier endpoint there is nothing to dial, so this pass ends here. If one pass
      // resolves but fails to dial and the next cannot resolve, the earlier endpoint is dialled
      // again. That path needs no wait of its own, as the failed dial has already slept.
      if (!good) {
        auto d = netcfg::Jitter(backoff.Failed());
        say(fmt::format("reconnect: resolve server: {} — retrying in {}\n", ep.error().message(), delayText(d)));
        if (!netcfg::SleepCtx(ctx, d)) return Fail(ctx.Err().error());
        continue;
      }
      say(fmt::format("reconnect: resolve server: {} — keeping last good endpoint {}\n", ep.error().message(),
                      good->URL));
    } else {
      good = *ep;
    }
    auto client = DialHost(ctx, good->URL, good->Token, good->Fingerprint);
    if (!client) {
      auto d = netcfg::Jitter(backoff.Failed());
      say(fmt::format("reconnect: {} — reconnecting in {}\n", client.error().message(), delayText(d)));
      if (!netcfg::SleepCtx(ctx, d)) return Fail(ctx.Err().error());
      continue;
    }
    GuardClientHostRequests(**client);
    // The old session is passed as remembered, not requested, so its end leads to another live
    // session or a new one instead of an error on every pass.
    auto id = PickSession(ctx, **client, 0, preferred);
    // The connection is closed before the wait because the next pass dials a new one.
    if (!id) {
      (*client)->Close();
      auto d = netcfg::Jitter(backoff.Failed());
      say(fmt::format("reconnect: session: {} — reconnecting in {}\n", id.error().message(), delayText(d)));
      if (!netcfg::SleepCtx(ctx, d)) return Fail(ctx.Err().error());
      continue;
    }
    // Failing to store the id is only reported; the connection is good and is still returned.
    if (auto st = RememberSession(db_path, *id); !st) say("kiv-agent: remember session: " + st.error().message() + "\n");
    say(fmt::format("reconnected to {} (session {})\n", good->URL, *id));
    // The start time is taken once the session is settled, so dialling and choosing do not count
    // as connected time.
    return Reconnected{std::move(*client), *id, std::chrono::steady_clock::now()};
  }
}

// A failure to resolve, dial or choose a session here ends the process with status 1; nothing is
// retried at startup.
int RunClient(const Context& ctx, std::istream& in, std::ostream& out, std::ostream& err, const std::string& server,
              const std::string& db_path, const std::vector<std::string>& words) {
  flags::FlagSet fs("client");
  int64_t requested = 0;
  bool text = false;
  fs.Int("session", &requested, 0, "attach to an existing session id");
  fs.Bool("text", &text, false, "plain-text REPL instead of the TUI");
  if (auto st = fs.Parse(words); !st) {
    return flags::ParseFailed(st.error(), "Usage: kiv-agent [global flags] client [-text] [-session <id>]\n\n" + fs.Defaults(),
                              out, err);
  }
  // Said before anything is dialled: the full-screen client needs a terminal to read keys from.
  if (!text && ::isatty(STDIN_FILENO) == 0) {
    err << "kiv-agent: client: standard input is not a terminal — run 'kiv-agent client -text' for the line "
           "client\n";
    return 1;
  }
  int64_t remembered = 0;
  // Also fills in the remembered session id, which PickSession uses when no -session above 0 was
  // given.
  auto resolved = ResolveFromUserStore(ctx, db_path, server, &remembered);
  if (!resolved) {
    err << "kiv-agent: " << resolved.error().message() << "\n";
    return 1;
  }
  const netcfg::Endpoint ep = *resolved;
  auto dialed = DialHost(ctx, ep.URL, ep.Token, ep.Fingerprint);
  if (!dialed) {
    err << "connect: " << dialed.error().message() << "\n";
    return 1;
  }
  std::unique_ptr<rpc::Client> client = std::move(*dialed);
  GuardClientHostRequests(*client);
  auto id = PickSession(ctx, *client, requested, remembered);
  if (!id) {
    err << "session: " << id.error().message() << "\n";
    client->Close();
    return 1;
  }
  if (auto st = RememberSession(db_path, *id); !st) err << "kiv-agent: remember session: " << st.error().message() << "\n";
  // The full-screen interface takes ownership of the connection, so nothing is closed here and its
  // status becomes the exit status.
  if (!text) return RunTUI(ctx, std::move(client), *id, server, db_path, err);
  err.flush();
  RunREPL(ctx, client, *id, ep.URL, server, db_path, in, out, err);
  // The line interface may have replaced the connection while reconnecting, so the one it left is
  // closed, if there is one.
  if (client) client->Close();
  return 0;
}

}  // namespace kiv::cmd
