// The tool host's end of background jobs: it answers the server's "job." requests with the
// host's job runner and forwards what the runner reports as "job.event" and "job.heartbeat"
// notifications on the connection. It keeps no state of its own: the runner owns the jobs, the
// client the connection.
//
//   auto detach = rpc::ServeJobs(*client, *runner, {rpc::jobSessionEnv});
//   ... register, serve ...
//   detach();  // before the client goes away
//
// Thread-safety: the handlers run on the client's request threads, the forwarder on the runner's
// threads; the runner serialises access to its jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"
#include "jobs/jobs.h"

namespace kiv::rpc {

class Client;

// A step that may change a job's spec (in practice its Env) before the job starts, given the
// session that starts it.
using SpecEnv = std::function<kiv::Status(int64_t session_id, jobs::Spec& spec)>;

// The session's scratch variables (TMPDIR, TMP, TEMP, KIV_SESSION_ID; the scratch directory made
// on the way) laid over the job record's Env. Session 0 gets none and no directory.
kiv::Status jobSessionEnv(int64_t session_id, jobs::Spec& spec);

// The "job.start" handler: the job raw (JobStartParams) asks for, its spec's Env laid over the
// project's entries, then each hook applied, started on runner in the Landlock domain a shell
// command of its session would run in (toolhost::CommandDomain at its write level); the
// JobStartResult.
kiv::Result<json::Value> ServeJobStart(jobs::Runner& runner, const std::vector<SpecEnv>& hooks, const json::Value& raw);

// Installs the event forwarder as the runner's one event callback (replacing the forwarder of an
// earlier connection, so events go to the newest one) and registers the ten "job." handlers on
// the client. Returns the detach: once it returns, no event reaches this client any more (it
// waits for a forward under way), so call it before the client is destroyed.
std::function<void()> ServeJobs(Client& client, jobs::Runner& runner, std::vector<SpecEnv> env_hooks);

}  // namespace kiv::rpc
