// What every process that connects to the server shares: dialling with the host-side request
// handlers in place, and serving the server's "tool.run" requests through a tool executor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jobs/jobs.h"
#include "netcfg/endpoint.h"
#include "rpc/transport/client.h"
#include "rpc/turns/toolrun.h"
#include "toolhost/core/hoststate.h"
#include "toolhost/core/toolhost.h"

namespace kiv::cmd {

// A connected client on which the seven host-side requests (workspaces, skills, context files,
// file reads) are already answered. A dial failure is returned as it is.
Result<std::unique_ptr<rpc::Client>> DialHost(const Context& ctx, const std::string& url, const std::string& token,
                                              const std::string& fingerprint);

// A tool run's result, and where its output lies in what was streamed when the server can take
// the answer without it (rpc::StreamedSlice).
struct ToolRunDone {
  toolhost::Result result;
  std::optional<rpc::StreamedSlice> streamed;

  // The "tool.run" answer.
  json::Value Answer() const { return rpc::ToolRunAnswer(result, streamed); }
};

// Runs one requested tool on the executor under the call's context (its deadline and values from
// the parameters), passing its output on in chunks of whole lines (rpc::OutputBatcher: at most
// 64 KiB, 50 ms after their first byte), every one before the function returns. When ctx is cancelled meanwhile (the server's
// "tool.cancel") the command's process group is killed and the call fails as cancelled.
Result<ToolRunDone> ToolRunCall(toolhost::Executor& exec, const Context& ctx, const toolhost::OutputFunc& on_output,
                                const rpc::ToolRunParams& p);

// Whether a client (interactive or a one-shot verb) runs a tool call the server pushes to it:
// only the calls of a turn this connection sent for the call's own session, while that turn runs
// (rpc::OwnTurnRunning). asks_person: a client with a person at its screen also answers the
// question tool, which runs nothing (the server asks the session's newest attached client, which
// need not be the one that sent the turn). The refusal is the call's answer; the client shows or
// logs it.
Status ClientMayRunTool(const rpc::Client& client, const rpc::ToolRunParams& p, bool asks_person);

// Whether a client answers a host request the server pushes for a session (file.read,
// workspace.status, workspace.destroy): for a turn this connection sent for that session while it
// runs, as ClientMayRunTool; the workspace requests also while a session command of its own
// (session new, end, rm) waits for its answer, since the server asks the caller for the
// workspace of a session whose project keeps it there, and, when they name no session (the
// branch facts of a turn), while any turn of its own runs. The refusal is the request's answer.
Status ClientMayServeHostRequest(const rpc::Client& client, std::string_view method, int64_t session_id);
// Puts ClientMayServeHostRequest before those three handlers of a client's connection (after
// DialHost, which registers them for every role).
void GuardClientHostRequests(rpc::Client& client);

// Sends one output chunk of a running call to the server.
using ToolOutputNotify = std::function<void(const rpc::ToolOutputEvent&)>;

// The "tool.run" request handler: decodes the parameters (a decoding failure is the answer), runs
// the call and answers its result, or its failure.
rpc::Client::RequestHandler ToolRunHandler(std::shared_ptr<toolhost::Executor> exec, ToolOutputNotify notify);

// Registers ToolRunHandler on the client, its output sent as "tool.output" notifications: a tool
// host's connection, which runs the calls of every session pinned to it.
void ServeToolRuns(rpc::Client& client, std::shared_ptr<toolhost::Executor> exec);
// The same behind ClientMayRunTool: a client's connection, which runs only its own turns' calls.
void ServeOwnToolRuns(rpc::Client& client, std::shared_ptr<toolhost::Executor> exec);

// ---- the headless tool-host process ----

// `tool-host [-detach] [-name <name>]` and its list/set/forget words; returns the exit status
// (2 for a usage error). Serving returns only when the process's context ends, or with 1 or 3.
int RunToolHost(const Context& ctx, const std::string& server, const std::string& db_path,
                const std::vector<std::string>& words);

// The first word that makes this binary a job's keeper (jobs/keeper.h) instead of one of its
// roles: the tool host starts each job under
// `kiv-agent job-keeper <dir> <terminal> <PATH> <drain ms> <spool bound> <ruleset fd> <argv...>`,
// which starts the job in its Landlock domain and reads the job's
// output into its spool. Not a verb a person types, so it is in no help text.
inline constexpr std::string_view kJobKeeperWord = "job-keeper";

// The verb's usage text (eleven lines).
const std::string& ToolHostUsage();

// Starts this program again from its own executable with the arguments it was given, every
// form of the detach flag taken out, as the leader of a new session with its standard streams on
// the null device; prints "tool host starting (pid N)" on err. Returns the exit status (0 once
// the copy is started, 1 when it cannot be).
int Daemonize(std::ostream& err);
// The command line without the detach flag in any of its forms ("-detach", "--detach",
// "-detach=…", "--detach=…"), so that the copy never detaches again.
std::vector<std::string> WithoutDetach(const std::vector<std::string>& args);

// The machine's host name, "unknown" when it cannot be read or is empty.
std::string Hostname();
// This process's user's login name, "unknown" when the look-up fails.
std::string Username();
// "name <email>" from git's global configuration, each read with a 5 s limit; empty unless both
// are set.
std::string GitIdentity(const Context& ctx);

// The name made safe for a directory: letters, digits, "-" and "_" kept, "." kept except first,
// every other character (a multi-byte one counting once) "_", cut to 40 characters; "host" when
// empty.
std::string SanitizeName(std::string_view name);
// The sanitized name, "-" and the first 8 hex digits of the SHA-256 of the server's identity
// (its pinned fingerprint, else its URL).
std::string SpoolKey(std::string_view name, const netcfg::Endpoint& ep);
// Where one host name's job spool lies: <home>/.kiv-agent/jobs/<key>, or without a home
// <tmpdir or /tmp>/kiv-agent-<uid>/jobs/<key>.
std::string JobsRoot(std::string_view name, const netcfg::Endpoint& ep, std::string_view home,
                     std::string_view tmpdir, uid_t uid);

// What a host tells the server when it registers.
struct ToolHostRegisterParams {
  std::string name;
  std::string hostname;
  std::string username;
  int64_t pid = 0;
  std::string git_identity;         // left out when empty
  std::vector<jobs::Status> jobs;   // sorted by id; left out when empty
  std::string version;              // left out when empty
  // How the host confines the commands it runs ("landlock ABI 7", or "no landlock: <why>; ...").
  std::string confinement;          // left out when empty

  json::Value ToJSON() const;
};

// The knobs of the serving loop; tests shrink them.
struct ToolHostOptions {
  // How long a refused name is retried, from its first refusal since the last registration.
  std::chrono::nanoseconds collision_budget = std::chrono::minutes(5);
  // Every reconnect delay (after its jitter) is multiplied by this.
  double delay_scale = 1.0;
  // The home directory the spool root is laid under; unset reads HOME (an empty one counts as
  // none).
  std::optional<std::string> home;
};

// The serving loop: resolve, make the job runner once, connect, register, serve until the
// connection ends, and again. Returns 0 when the context ends, 1 when the spool or runner cannot
// be made, 3 when the name stayed taken past the budget. Lines for a person go to out (flushed
// per line) and err.
int ServeToolHost(const Context& ctx, const std::string& server, const std::string& db_path, const std::string& name,
                  const ToolHostOptions& opts, std::ostream& out, std::ostream& err);

// One connection's life: dial, serve jobs and tool runs, register, wait for its end. Returns
// the time the registration succeeded (none when it did not) and the error that ended it (none
// when the context ended).
std::pair<std::optional<SteadyTime>, std::optional<Error>> ServeToolHostConnection(
    const Context& ctx, const netcfg::Endpoint& ep, jobs::Runner& runner, const std::string& name,
    const std::string& hostname, const std::string& username, std::ostream& out);

// Hands a session to a headless host of its own: starts `tool-host -detach -name
// detach-<id>-<hex ns>` from this program's executable and waits until the server lists that
// name. Returns the registered host's pid and name.
struct SpawnedHost {
  int64_t pid = 0;
  std::string name;
};
Result<SpawnedHost> SpawnToolHost(const Context& ctx, rpc::Client& client, const std::string& server,
                              const std::string& db_path, int64_t session_id);
// How long /detach waits for the started host to register: 10s, or the duration in the
// environment variable below, for machines where a host takes longer to start.
inline constexpr char kDetachWaitVar[] = "KIV_AGENT_DETACH_WAIT";
Result<std::chrono::nanoseconds> DetachWait(const std::string& value);
// The same from a given executable, waiting at most limit.
Result<SpawnedHost> SpawnToolHostFrom(const Context& ctx, rpc::Client& client, const std::string& exe,
                                  const std::string& server, const std::string& db_path, int64_t session_id,
                                  std::chrono::nanoseconds limit);

}  // namespace kiv::cmd
