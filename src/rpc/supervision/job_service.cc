#include "rpc/supervision/job_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "rpc/supervision/job_wire.h"
#include "rpc/transport/client.h"
#include "toolhost/confine/domain.h"
#include "toolhost/core/scratch.h"
#include "toolhost/core/toolhost.h"

namespace kiv::rpc {

namespace {

int ClampInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The client the runner's events go to, until the detach clears it. Forwards hold the mutex, so
// the detach returns only once none is under way.
struct EventLink {
  std::mutex mu;
  Client* client = nullptr;  // guarded by mu
};

// Forwarding runner events (serveJobEvents): a heartbeat carries the host's live jobs, every other
// kind one job's event. A write that fails is dropped; the next heartbeat makes good lost progress.
void serveJobEvents(EventLink& link, const std::string& host, const jobs::Event& ev) {
  std::lock_guard<std::mutex> g(link.mu);
  if (link.client == nullptr) return;
  if (ev.kind == "heartbeat") {
    JobHeartbeatParams hb;
    hb.host = host;
    hb.jobs = ev.jobs;
    link.client->Notify("job.heartbeat", hb.ToJSON());
    return;
  }
  link.client->Notify("job.event", JobEventParams::Of(ev).ToJSON());
}

// job.input, job.signal, job.kill and job.remove (serveJobLifecycle).
void serveJobLifecycle(Client& client, jobs::Runner& runner) {
  client.OnRequest("job.input", [&runner](const Context&, const json::Value& raw) -> Result<json::Value> {
    auto p = JobInputParams::FromJSON(raw);
    if (!p) return Fail(p.error());
    if (p->close) {
      if (auto st = runner.CloseStdin(p->job_id); !st) return Fail(st.error());
      return JobInputResult{}.ToJSON();
    }
    auto r = runner.Write(p->job_id, p->data, p->settle_ms);
    if (!r) return Fail(r.error());
    return JobInputResult{*r}.ToJSON();
  });
  client.OnRequest("job.signal", [&runner](const Context&, const json::Value& raw) -> Result<json::Value> {
    auto p = JobSignalParams::FromJSON(raw);
    if (!p) return Fail(p.error());
    auto r = runner.Signal(p->job_id, p->signal, p->group);
    if (!r) return Fail(r.error());
    return JobSignalResult{r->delivered, r->gone}.ToJSON();
  });
  client.OnRequest("job.kill", [&runner](const Context&, const json::Value& raw) -> Result<json::Value> {
    auto p = JobKillParams::FromJSON(raw);
    if (!p) return Fail(p.error());
    auto r = p->detach ? runner.KillDetached(p->job_id, std::chrono::milliseconds(p->grace_ms), p->reason)
                       : runner.Kill(p->job_id, std::chrono::milliseconds(p->grace_ms), p->reason);
    if (!r) return Fail(r.error());
    return JobKillResult{*r}.ToJSON();
  });
  client.OnRequest("job.kills", [&runner](const Context&, const json::Value& raw) -> Result<json::Value> {
    auto p = JobKillsParams::FromJSON(raw);
    if (!p) return Fail(p.error());
    JobKillsResult out;
    out.results.reserve(p->kills.size());
    for (const auto& k : p->kills) {
      JobKillsResult::Outcome o;
      o.job_id = k.job_id;
      if (auto r = runner.KillDetached(k.job_id, std::chrono::milliseconds(0), k.reason); r) {
        o.result = std::move(*r);
      } else {
        o.error = r.error().message();
      }
      out.results.push_back(std::move(o));
    }
    return out.ToJSON();
  });
  client.OnRequest("job.remove", [&runner](const Context&, const json::Value& raw) -> Result<json::Value> {
    auto p = JobRemoveParams::FromJSON(raw);
    if (!p) return Fail(p.error());
    if (auto st = runner.Remove(p->job_id); !st) return Fail(st.error());
    return JobRemoveResult{true}.ToJSON();
  });
}

// job.output, job.grep, job.ps, job.vitals and job.list (serveJobReads).
void serveJobReads(Client& client, jobs::Runner& runner) {
  client.OnRequest("job.output", [&runner](const Context&, const json::Value& raw) -> Result<json::Value> {
    auto p = JobOutputParams::FromJSON(raw);
    if (!p) return Fail(p.error());
    auto w = runner.Read(p->job_id, p->stream, p->from, p->max_bytes);
    if (!w) return Fail(w.error());
    return JobOutputResult{*w}.ToJSON();
  });
  client.OnRequest("job.grep", [&runner](const Context&, const json::Value& raw) -> Result<json::Value> {
    auto p = JobGrepParams::FromJSON(raw);
    if (!p) return Fail(p.error());
    auto g = runner.Grep(p->job_id, p->stream, p->pattern, ClampInt(p->before), ClampInt(p->after), ClampInt(p->max));
    if (!g) return Fail(g.error());
    return JobGrepResult{*g}.ToJSON();
  });
  client.OnRequest("job.ps", [&runner](const Context&, const json::Value& raw) -> Result<json::Value> {
    auto p = JobPSParams::FromJSON(raw);
    if (!p) return Fail(p.error());
    auto procs = runner.PS(p->job_id);
    if (!procs) return Fail(procs.error());
    return JobPSResult{*procs}.ToJSON();
  });
  client.OnRequest("job.vitals", [&runner](const Context&, const json::Value& raw) -> Result<json::Value> {
    auto p = JobVitalsParams::FromJSON(raw);
    if (!p) return Fail(p.error());
    auto v = runner.Vitals(p->job_id);
    if (!v) return Fail(v.error());
    return JobVitalsResult{*v}.ToJSON();
  });
  client.OnRequest("job.list", [&runner](const Context&, const json::Value& raw) -> Result<json::Value> {
    auto p = JobListParams::FromJSON(raw);
    if (!p) return Fail(p.error());
    JobListResult out;
    out.root = runner.Root();
    if (p->job_id != 0) {
      auto st = runner.Status(p->job_id);
      if (!st) return Fail(st.error());
      out.jobs.push_back(*st);
    } else {
      out.jobs = runner.List();
    }
    return out.ToJSON();
  });
}

}  // namespace

// job.start: project entries at the bottom, the job record's own over them, then each
// hook (the session's scratch variables) on top.
Result<json::Value> ServeJobStart(jobs::Runner& runner, const std::vector<SpecEnv>& hooks, const json::Value& raw) {
  auto p = JobStartParams::FromJSON(raw);
  if (!p) return Fail(p.error());
  p->spec.env = toolhost::SetEnvEntries(p->project_env, p->spec.env);
  for (const SpecEnv& hook : hooks) {
    if (auto st = hook(p->session_id, p->spec); !st) return Fail(Wrap("job.start: session env", st.error()));
  }
  // The job runs in the view and Landlock domain a shell command of its session would: its keeper
  // stays outside them, the job may write its own notify FIFO.
  Context call = toolhost::WithWriteLevel(
      toolhost::WithDeadTrees(toolhost::WithSessionID(Context::Background(), p->session_id), p->dead_trees),
      p->write_level);
  std::optional<toolhost::CommandConfinement> confined;  // held until the job has started
  auto confine = [&](const std::string& dir) -> Result<jobs::Runner::Confinement> {
    toolhost::DomainRequest req{.level = p->write_level, .cwd = p->spec.cwd, .job = true};
    if (p->spec.notify) req.extra_write.push_back(dir + "/notify");
    // The private view a shell command of the session takes: the repository's configuration,
    // hooks and other refs kept, the per-user directory hidden around the job's notify FIFO.
    auto c = toolhost::ConfineCommand(call, std::move(req));
    if (!c) return Fail(c.error());
    confined = std::move(*c);
    return jobs::Runner::Confinement{.landlock = confined->landlock(), .mounts = confined->mounts()};
  };
  auto st = runner.Start(p->spec, confine);
  if (!st) return Fail(st.error());
  runner.Log()->Info("job started", {{"job", st->id},
                                     {"session", p->session_id},
                                     {"pid", st->pid},
                                     {"mode", st->mode},
                                     {"cwd", p->spec.cwd},
                                     {"spool", st->spool}});
  return JobStartResult{*st}.ToJSON();
}

kiv::Status jobSessionEnv(int64_t session_id, jobs::Spec& spec) {
  auto scratch = toolhost::SessionScratchEnv(session_id);
  if (!scratch) return Fail(scratch.error());
  if (!scratch->empty()) spec.env = toolhost::SetEnvEntries(spec.env, *scratch);
  return Ok();
}

std::function<void()> ServeJobs(Client& client, jobs::Runner& runner, std::vector<SpecEnv> env_hooks) {
  auto link = std::make_shared<EventLink>();
  link->client = &client;
  runner.OnEvent([link, host = runner.Host()](const jobs::Event& ev) { serveJobEvents(*link, host, ev); });
  client.OnRequest("job.start", [&runner, hooks = std::move(env_hooks)](const Context&, const json::Value& raw) {
    return ServeJobStart(runner, hooks, raw);
  });
  serveJobLifecycle(client, runner);
  serveJobReads(client, runner);
  return [link] {
    std::lock_guard<std::mutex> g(link->mu);
    link->client = nullptr;
  };
}

}  // namespace kiv::rpc
