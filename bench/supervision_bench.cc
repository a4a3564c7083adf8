// Server-driven turns: how long a wake takes to reach the first streamed token of the turn it
// starts (a session on a registered tool host, the mock model, a listening client on loopback),
// and what waking 10,000 sessions that have nothing to answer leaves behind (threads, memory).
// And deadlines at scale: 200 jobs on a real tool host that ignore SIGTERM and share one deadline,
// each given a 1 s grace: how long after the deadline each was signalled and ended (the yardstick:
// all within 1 s of the deadline plus the grace).
#include "bench_main.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <string>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/service.h"
#include "bench_store.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/projects/projects.h"
#include "db/transcript/messages.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "jobs/jobs.h"
#include "llm/mock.h"
#include "rpc/supervision/job_service.h"
#include "wire_rig.h"
#include "netcfg/cert.h"
#include "rpc/transport/client.h"
#include "rpc/server.h"

namespace KIV_BENCH_ID {

using namespace kiv;

const std::string kToken(64, 'w');

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
long StatusField(const std::string& name) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, name.c_str(), name.size()) == 0 && line[name.size()] == ':') {
      v = std::strtol(line + name.size() + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return v;
}

// A served store with the mock model behind "main", a project "remote" on the registered tool
// host "build" and a project "idle" on the caller, and a client listening to broadcasts.
struct Rig {
  bench::BenchStore store{"supervision"};
  std::shared_ptr<llm::Mock> mock = std::make_shared<llm::Mock>();
  std::unique_ptr<agent::Service> svc;
  std::unique_ptr<rpc::Server> server;
  std::unique_ptr<rpc::Client> host;
  std::unique_ptr<rpc::Client> listener;
  Context ctx = Context::Background();

  std::mutex mu;
  std::condition_variable cv;
  int64_t token_session = 0;  // guarded by mu: the session whose first token is awaited
  bool got_token = false;     // guarded by mu

  bool ok = false;

  Rig() {
    if (!store.db) return;
    db::DB& d = *store.db;
    auto prov = db::AddProvider(d, ctx, "mock", "http://127.0.0.1:9/", "", "mock");
    if (!prov) return;
    auto model = db::AddModel(d, ctx, prov->ID, "echo", "low");
    if (!model || !db::AddModelAlias(d, ctx, "main", model->ID, "")) return;
    for (const auto& [name, h] : {std::pair<std::string, std::string>{"remote", "build"}, {"idle", "caller"}}) {
      db::Project p;
      p.Name = name;
      p.Base = store.dir.string();
      p.Host = h;
      p.Strategy = "shared";
      if (!db::AddProject(d, ctx, p)) return;
    }
    agent::ProviderTable table;
    table["mock"] = mock;
    svc = agent::NewService(d, std::move(table));
    server = std::make_unique<rpc::Server>(
        &d, svc.get(), kToken, std::make_shared<Logger>(StreamSink(), Logger::Format::kStructured, LogLevel::kError));
    auto cert = netcfg::GenerateCert("127.0.0.1");
    if (!cert) return;
    auto port = server->Serve("127.0.0.1", 0, cert->CertPEM, cert->KeyPEM);
    if (!port) return;
    const std::string url = fmt::format("wss://127.0.0.1:{}/", *port);
    const std::string fp = *netcfg::Fingerprint(cert->CertPEM);
    auto h = rpc::Client::Dial(ctx, url, kToken, fp);
    auto l = rpc::Client::Dial(ctx, url, kToken, fp);
    if (!h || !l) return;
    host = std::move(*h);
    listener = std::move(*l);
    json::Value out;
    if (!host->Call(ctx, "toolhost.register",
                    json::Value{{"name", "build"}, {"hostname", "box"}, {"username", "ann"}, {"pid", 1}}, &out)) {
      return;
    }
    (void)listener->Subscribe("chat.token", [this](const rpc::Notification& n) {
      if (!n.params) return;
      std::lock_guard<std::mutex> g(mu);
      if (n.params->value("session_id", int64_t{0}) == token_session) {
        got_token = true;
        cv.notify_all();
      }
    });
    ok = true;
  }
  ~Rig() {
    if (listener) listener->Close();
    if (host) host->Close();
    if (server) server->Shutdown();
  }

  int64_t NewSession(const std::string& project) {
    auto p = db::ProjectByName(*store.db, ctx, project);
    if (!p) return 0;
    auto s = db::CreateSession(*store.db, ctx, "b", p->ID, "");
    if (!s) return 0;
    db::WorkspaceSnapshot snap{store.dir.string(), "shared", store.dir.string(), p->Host, "", ""};
    if (!db::SetSessionBinding(*store.db, ctx, s->ID, project, snap)) return 0;
    return s->ID;
  }
};

// From the wake of a session holding an unanswered message to the first token its driven turn
// streams to a listening client.
void BM_WakeToFirstToken(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("rig failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t sid = rig.NewSession("remote");
    db::NewMessage m;
    m.SessionID = sid;
    m.Role = "user";
    m.Content = "say something";
    if (!db::AddMessage(*rig.store.db, rig.ctx, m)) {
      state.SkipWithError("message not stored");
      return;
    }
    {
      std::lock_guard<std::mutex> g(rig.mu);
      rig.token_session = sid;
      rig.got_token = false;
    }
    state.ResumeTiming();
    rig.server->drivers().wake(sid);
    std::unique_lock<std::mutex> lk(rig.mu);
    if (!rig.cv.wait_for(lk, std::chrono::seconds(20), [&] { return rig.got_token; })) {
      state.SkipWithError("no token within 20 s");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WakeToFirstToken)->UseRealTime()->Unit(benchmark::kMillisecond);

// Wakes 10,000 sessions that have nothing to answer, waits for every driver to end, and reports
// the process's threads and resident memory before and after.
void BM_WakeTenThousandIdleSessions(benchmark::State& state) {
  constexpr int kSessions = 10000;
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig;
    if (!rig.ok) {
      state.SkipWithError("rig failed");
      return;
    }
    std::vector<int64_t> ids;
    ids.reserve(kSessions);
    for (int i = 0; i < kSessions; ++i) ids.push_back(rig.NewSession("idle"));
    const long threads0 = StatusField("Threads");
    const long rss0 = StatusField("VmRSS");
    long peak_threads = threads0;
    state.ResumeTiming();
    for (int64_t id : ids) {
      rig.server->drivers().wake(id);
      if ((id & 255) == 0) peak_threads = std::max(peak_threads, StatusField("Threads"));
    }
    while (rig.server->drivers().DriverThreadsForTest() != 0) {
      peak_threads = std::max(peak_threads, StatusField("Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.PauseTiming();
    state.counters["threads_before"] = static_cast<double>(threads0);
    state.counters["threads_peak"] = static_cast<double>(peak_threads);
    state.counters["threads_after"] = static_cast<double>(StatusField("Threads"));
    state.counters["rss_before_kb"] = static_cast<double>(rss0);
    state.counters["rss_after_kb"] = static_cast<double>(StatusField("VmRSS"));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSessions);
}
BENCHMARK(BM_WakeTenThousandIdleSessions)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Jobs (200, or 500), each `trap 'note the time' TERM; loop`, started on a real tool host (a runner serving
// jobs on a client dialled to the server), with one deadline 2 s after the last of them started
// (set for all at once then: a deadline counted from the first start would be passed, and acted
// on by the server's own passes, while the last ones start on a loaded machine) and a grace of
// 1 s. At the deadline the supervisor's passes run (each as soon as the one before returns) until
// every job has ended, or 60 s have passed (then the rest are ended by the bench and counted as
// not ended). Counters, from when the deadline was found due (the first pass): the latest SIGTERM
// and the latest recorded end (ms), the jobs signalled and ended, and those ended within the
// yardstick (the grace plus 1 s). A job's group is signalled whole, so the shell's foreground
// sleep ends with it and its trap runs as the signal comes.
// How a job notes when SIGTERM reached it. By a program its trap starts (`date`), the note comes
// once the machine has found time to start 500 programs at once, which on a loaded machine is most
// of what is measured; by the shell's own clock (bash's EPOCHREALTIME), with nothing started, the
// note is the signal's arrival.
enum class TermNote { kForkedDate, kShellClock };

void JobsDueAtOnce(benchmark::State& state, int kJobs, bool one_by_one, TermNote note = TermNote::kForkedDate) {
  constexpr int64_t kGraceMs = 1000;
  constexpr int64_t kSpanMs = 2000;
  const Context ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    bench::BenchStore store("deadlines");
    bench::LoopbackServer net;
    if (!store.db || !net.Start(*store.db, kToken)) {
      state.SkipWithError("no server");
      return;
    }
    net.server->jobs().KillOneByOne = one_by_one;
    jobs::RunnerOptions opts;
    opts.close_grace = std::chrono::milliseconds(100);
    auto runner = jobs::Runner::New("box", (store.dir / "spool").string(), nullptr, opts);
    auto host = net.Dial();
    if (!runner || !host) {
      state.SkipWithError("no tool host");
      return;
    }
    auto detach = rpc::ServeJobs(*host, **runner, {});
    if (!host->Call(ctx, "toolhost.register",
                    json::Value{{"name", "box"}, {"hostname", "h"}, {"username", "u"}, {"pid", 1}}, nullptr)) {
      state.SkipWithError("no registration");
      return;
    }
    db::Project p;
    p.Name = "deadlines";
    p.Host = "box";
    (void)db::AddProject(*store.db, ctx, p);
    auto proj = db::ProjectByName(*store.db, ctx, "deadlines");
    if (!proj) {
      state.SkipWithError("no project");
      return;
    }
    auto session = db::CreateSession(*store.db, ctx, "d", proj->ID, "");
    if (!session) {
      state.SkipWithError("no session");
      return;
    }
    std::vector<int64_t> ids, acts;
    std::vector<int> pgids;
    // Far off while the jobs start (the server's own passes must not end the first ones while the
    // last start), then one deadline for all, kSpanMs after the last start.
    const int64_t far = NowMs() + 3600 * 1000;
    for (int i = 0; i < kJobs; ++i) {
      db::Job j;
      j.SessionID = session->ID;
      j.Host = "box";
      j.Command = "stubborn";
      auto row = db::CreateJob(*store.db, ctx, j);
      if (!row) break;
      auto act = db::CreateActivity(*store.db, ctx,
                                    db::Activity{.Kind = "job", .RefID = row->ID, .OwnerSession = session->ID,
                                                 .State = "running", .DeadlineAt = far,
                                                 .HeartbeatInterval = 600000});
      if (!act || !db::SetJobActivity(*store.db, ctx, row->ID, act->ID)) break;
      jobs::Spec spec;
      spec.id = row->ID;
      const std::string mark = (store.dir / ("term." + std::to_string(row->ID))).string();
      if (note == TermNote::kForkedDate) {
        spec.argv = {"sh", "-c", "trap 'date +%s%3N > " + mark + "' TERM; while :; do sleep 0.2; done"};
      } else {
        spec.argv = {"bash", "-c", "trap 'echo $EPOCHREALTIME > " + mark + "' TERM; while :; do sleep 5; done"};
        spec.env = {"LC_ALL=C"};
      }
      spec.cwd = store.dir.string();
      spec.mode = "pipe";
      spec.want_stdout = true;
      spec.grace_ms = kGraceMs;
      spec.host = "box";
      auto st = net.server->jobs().JobStart(ctx, session->ID, spec);
      if (!st) break;
      (void)db::SetJobStarted(*store.db, ctx, row->ID, st->pid, st->pgid, st->spool, st->started_at);
      ids.push_back(row->ID);
      acts.push_back(act->ID);
      pgids.push_back(st->pgid);
    }
    const int64_t deadline = NowMs() + kSpanMs;
    if (static_cast<int>(ids.size()) != kJobs ||
        !store.db->Exec(ctx, "UPDATE activities SET deadline_at = ?, warning_sent = 1 WHERE owner_session = ?",
                        deadline, session->ID)) {
      for (int g : pgids) ::kill(-g, SIGKILL);
      state.SkipWithError("not every job started");
      return;
    }
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(deadline)));
    // One count of the session's live jobs a look, not a read per job.
    auto ended = [&] {
      auto rows = store.db->Query(ctx, "SELECT COUNT(*) FROM jobs WHERE session_id = ? AND state IN ('starting', "
                                       "'running', 'idle')",
                                  session->ID);
      int64_t live = kJobs;
      if (rows && rows->Next()) (void)rows->Scan({&live});
      return kJobs - static_cast<int>(live);
    };
    // The figures count from when the deadline was found due, the first pass.
    const int64_t due = std::max(deadline, NowMs());
    state.ResumeTiming();
    // The passes run on a thread of their own, so that a pass that takes minutes is cut short.
    std::atomic<bool> stop{false};
    std::thread passes([&] {
      while (!stop.load() && ended() < kJobs) {
        net.server->supervisor().superviseOnce(ctx);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ended() < kJobs && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    state.PauseTiming();
    const int done = ended();
    int64_t term_max = 0, end_max = 0;
    int within = 0, signalled = 0;
    for (int64_t id : ids) {
      std::ifstream f(store.dir / ("term." + std::to_string(id)));
      int64_t at = 0;
      std::string noted;
      if (f >> noted) {
        // Milliseconds, or seconds with a fraction.
        const size_t point = noted.find('.');
        at = point == std::string::npos
                 ? std::atoll(noted.c_str())
                 : std::atoll(noted.substr(0, point).c_str()) * 1000 + std::atoll((noted.substr(point + 1) + "000").substr(0, 3).c_str());
      }
      if (at > 0) {
        ++signalled;
        term_max = std::max(term_max, at - due);
      }
      auto row = db::GetJob(*store.db, ctx, id);
      if (row && !db::IsActivityLive(row->State)) {
        end_max = std::max(end_max, row->EndedAt - due);
        if (row->EndedAt - due <= kGraceMs + 1000) ++within;
      }
    }
    stop.store(true);
    for (int g : pgids) ::kill(-g, SIGKILL);
    passes.join();
    detach();
    host->Close();
    runner->reset();
    state.counters["jobs"] = kJobs;
    state.counters["signalled"] = signalled;
    state.counters["ended"] = done;
    state.counters["ended_within_yardstick"] = within;
    state.counters["last_sigterm_after_due_ms"] = static_cast<double>(term_max);
    state.counters["last_end_after_due_ms"] = static_cast<double>(end_max);
    state.ResumeTiming();
  }
}
void BM_TwoHundredJobsDueAtOnce(benchmark::State& state) { JobsDueAtOnce(state, 200, false); }
BENCHMARK(BM_TwoHundredJobsDueAtOnce)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The same with 500 jobs, their kills sent as one request per job (argument 1, how every kill
// went before batches) and as batches of one request per host (argument 0), in one run.
// Argument 0: 1 sends the kills one request per job, 0 in batches; argument 1: 0 notes each
// SIGTERM with a forked `date`, 1 with the shell's own clock.
void BM_FiveHundredJobsDueAtOnce(benchmark::State& state) {
  JobsDueAtOnce(state, 500, state.range(0) != 0, state.range(1) != 0 ? TermNote::kShellClock : TermNote::kForkedDate);
}
BENCHMARK(BM_FiveHundredJobsDueAtOnce)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({0, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

KIV_BENCH_MAIN();
