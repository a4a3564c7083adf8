// The interactive client: finds and dials the server, chooses the session, remembers it, and
// runs the line interface on it, reconnecting when the connection drops.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netcfg/backoff.h"
#include "rpc/transport/client.h"

namespace kiv::cmd {

// The "client" verb; returns the process's exit status.
int RunClient(const Context& ctx, std::istream& in, std::ostream& out, std::ostream& err, const std::string& server,
              const std::string& db_path, const std::vector<std::string>& words);

// The session to attach to: a requested id above 0 when the server has it (else the server's
// not-found error); else the remembered id when it is live; else the most recently updated live
// session; else a new one for the working directory.
Result<int64_t> PickSession(const Context& ctx, rpc::Client& client, int64_t requested, int64_t remembered);

// Stores the id as the "last_session" client setting of the per-user database.
Status RememberSession(const std::string& db_path, int64_t id);

// What one successful reconnection gives.
struct Reconnected {
  std::unique_ptr<rpc::Client> client;
  int64_t session_id = 0;
  SteadyTime started;
};

// Dials again until it succeeds or the context ends, sleeping the jittered backoff before each
// attempt; its lines go to err.
Result<Reconnected> ReconnectClient(const Context& ctx, std::ostream& err, const std::string& server,
                                    const std::string& db_path, netcfg::Backoff& backoff, int64_t preferred,
                                    SteadyTime lost_started);

// The full-screen interface on the connection, started again on the session after each lost
// connection; returns the process's exit status (1 with "tui: " and the error when the terminal
// cannot be run).
int RunTUI(const Context& ctx, std::unique_ptr<rpc::Client> client, int64_t session_id, const std::string& server,
           const std::string& db_path, std::ostream& err);

// One of the line interface's own slash commands, as its help lists it.
struct LineCommand {
  std::vector<std::string> words;  // the command word and its other spellings, slash included
  std::string args;                // what follows the word, in usage notation ("" for none)
  std::string summary;
};
// The line interface's own commands, in the order its help lists them; the interface runs
// exactly these, and sends every other slash word to the command tree.
std::vector<LineCommand> LineCommands();
// The line interface's /help: the command tree, the prepared prompts and its own commands.
std::string LineHelp();

// The line interface on one connection; returns when the person leaves. The connection held at
// the end (the first one or the last reconnection's) is left in `client`.
void RunREPL(const Context& ctx, std::unique_ptr<rpc::Client>& client, int64_t session_id, const std::string& url,
             const std::string& server, const std::string& db_path, std::istream& in, std::ostream& out,
             std::ostream& err);

}  // namespace kiv::cmd
