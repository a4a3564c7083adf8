// The server's own cost of one model call: a whole turn against the offline mock (which answers at
// once), on a session whose transcript holds 1,000 or 10,000 stored messages. It covers what every
// iteration pays: model resolution, transcript repair, the attribute record, the elision pass, the
// request rebuilt from the store, the API log rows and the stored answer. Beside it, what the
// subagent tool costs: fitting a child's transcript window to a reader's room, and the store work
// of one poll round of 50 running waits; and what the job tool costs: one poll round of 50 job
// waits and of 50 keep_watching calls on running jobs (the host's vitals answered in process).
#include "bench_main.h"
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_store.h"
#include "agent/job_tool.h"
#include "agent/service.h"
#include "agent/subagents.h"
#include "agent/turn_run.h"
#include "base/log.h"
#include "db/config/aliases.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/apilog.h"
#include "db/transcript/messages.h"
#include "db/transcript/repair.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "llm/mock.h"

namespace KIV_BENCH_ID {

namespace fs = std::filesystem;
using kiv::Context;

struct Fixture : kiv::bench::BenchStore {
  std::unique_ptr<kiv::agent::Service> svc;
  int64_t session = 0;
  bool ok = false;

  explicit Fixture(int messages) : BenchStore("agent-" + std::to_string(messages)) {
    const Context ctx = Context::Background();
    if (!db) return;
    auto prov = kiv::db::AddProvider(*db, ctx, "mock", "http://127.0.0.1:9/", "", "mock");
    if (!prov) return;
    auto model = kiv::db::AddModel(*db, ctx, prov->ID, "echo", "");
    if (!model || !kiv::db::AddModelAlias(*db, ctx, "main", model->ID, "")) return;
    kiv::db::Project p;
    p.Name = "bench";
    auto proj = kiv::db::AddProject(*db, ctx, p);
    if (!proj) return;
    auto s = kiv::db::CreateSession(*db, ctx, "b", proj->ID, "");
    if (!s) return;
    session = s->ID;
    const std::string user = "please look at the parser and tell me what the loop does there";
    const std::string answer = "the loop walks the tokens once and folds each clause into the tree";
    auto st = db->WithTx(ctx, kiv::db::DB::TxMode::kImmediate, [&](kiv::db::Tx& tx) -> kiv::Status {
      for (int i = 0; i < messages; ++i) {
        const bool u = i % 2 == 0;
        auto r = tx.Exec(ctx,
                         "INSERT INTO messages (session_id, role, content, model_id, tokens_in, tokens_out, "
                         "created_at) VALUES (?, ?, ?, ?, ?, ?, 1)",
                         session, u ? "user" : "assistant", u ? user : answer,
                         u ? std::optional<int64_t>() : std::optional<int64_t>(model->ID), u ? 0 : 900, u ? 0 : 20);
        if (!r) return kiv::Fail(r.error());
      }
      return kiv::Ok();
    });
    if (!st) return;
    auto mock = std::make_shared<kiv::llm::Mock>();
    mock->prefix = "[mock] ";
    kiv::agent::ProviderTable table;
    table["mock"] = mock;
    svc = kiv::agent::NewService(*db, std::move(table));
    svc->Logger = std::make_shared<kiv::Logger>(std::make_shared<kiv::MemorySink>(), kiv::Logger::Format::kStructured,
                                                kiv::LogLevel::kError);
    ok = true;
  }
  ~Fixture() { svc.reset(); }
};

void BM_TurnWithMock(benchmark::State& state) {
  // The store's migration lines would flood the output.
  kiv::SetDefaultLogger(std::make_shared<kiv::Logger>(std::make_shared<kiv::MemorySink>(),
                                                      kiv::Logger::Format::kDefault, kiv::LogLevel::kError));
  Fixture f(static_cast<int>(state.range(0)));
  if (!f.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto r = f.svc->SendTurn(ctx, f.session, nullptr, nullptr, nullptr, nullptr, false);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    // Keep the transcript at its size: the answer goes again, outside the measured time.
    state.PauseTiming();
    (void)kiv::db::DeleteMessage(*f.db, ctx, f.session, r->ID);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TurnWithMock)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The request rebuilt from the store as every iteration does, on a 10,000-message transcript whose
// cutoff leaves the last 1,000 messages in the window under a rolling summary.
void BM_HistoryAfterCutoff(benchmark::State& state) {
  kiv::SetDefaultLogger(std::make_shared<kiv::Logger>(std::make_shared<kiv::MemorySink>(),
                                                      kiv::Logger::Format::kDefault, kiv::LogLevel::kError));
  Fixture f(10000);
  if (!f.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const Context ctx = Context::Background();
  int64_t first = 0;
  if (!f.db->QueryRow(ctx, "SELECT MIN(id) FROM messages WHERE session_id = ?", f.session).Scan({&first})) {
    state.SkipWithError("no messages");
    return;
  }
  const int64_t cutoff = first + 10000 - state.range(0);
  std::string summary;
  for (int i = 0; i < 40; ++i) summary += "- the parser loop folds clauses into the tree; tokens are walked once\n";
  if (!kiv::db::SetSessionSummary(*f.db, ctx, f.session, cutoff, summary) ||
      !kiv::db::SetSessionContextCutoff(*f.db, ctx, f.session, cutoff)) {
    state.SkipWithError("summary or cutoff not stored");
    return;
  }
  kiv::agent::HistoryBuilder hb(*f.svc, f.session, {}, "", "mock", "mock");
  size_t sent = 0;
  for (auto _ : state) {
    auto msgs = hb.build(ctx, cutoff);
    if (!msgs) {
      state.SkipWithError(msgs.error().message().c_str());
      return;
    }
    sent = msgs->size();
  }
  state.counters["request_messages"] = static_cast<double>(sent);
}
BENCHMARK(BM_HistoryAfterCutoff)->Arg(1000)->Arg(100)->Unit(benchmark::kMillisecond);

// Trimming a child's transcript window of 500 messages (a mix of short answers and 4 KiB tool
// output, some needing escapes) to a reader's room: 64 KiB cuts it short, 4 MiB keeps it whole.
void BM_FitSubagentWindow(benchmark::State& state) {
  kiv::agent::subagentWindowDoc doc;
  std::string big;
  for (int i = 0; i < 64; ++i) big += "line <" + std::to_string(i) + "> of \"tool\" output & more text here\n";
  for (int64_t id = 1; id <= 500; ++id) {
    const bool tool = id % 3 == 0;
    doc.messages.push_back({id, tool ? "tool" : "assistant", tool ? big : "the loop walks the tokens once",
                            tool ? "" : R"([{"id":"c1","name":"read_file","arguments":"{}"}])"});
  }
  doc.next = 500;
  const int64_t room = state.range(0);
  size_t kept = 0;
  for (auto _ : state) {
    auto fitted = kiv::agent::fitSubagentWindow(doc, room);
    kept = fitted.messages.size();
    benchmark::DoNotOptimize(fitted);
  }
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_FitSubagentWindow)->Arg(64 << 10)->Arg(4 << 20)->Unit(benchmark::kMicrosecond);

// One poll round of 50 parents each waiting on a running child: what the store serves every
// 200 ms while 50 subagent waits are running.
void BM_SubagentWaitPollRound(benchmark::State& state) {
  kiv::SetDefaultLogger(std::make_shared<kiv::Logger>(std::make_shared<kiv::MemorySink>(),
                                                      kiv::Logger::Format::kDefault, kiv::LogLevel::kError));
  Fixture f(0);
  if (!f.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const Context ctx = Context::Background();
  std::vector<int64_t> parents;
  int64_t project = 0;
  if (!f.db->QueryRow(ctx, "SELECT id FROM projects WHERE name = 'bench'").Scan({&project})) {
    state.SkipWithError("no project");
    return;
  }
  for (int i = 0; i < 50; ++i) {
    auto parent = kiv::db::CreateSession(*f.db, ctx, "p", project, "");
    auto child = kiv::db::CreateSession(*f.db, ctx, "c", project, "");
    if (!parent || !child) {
      state.SkipWithError("sessions not made");
      return;
    }
    kiv::db::Activity a;
    a.Kind = "subagent";
    a.RefID = child->ID;
    a.OwnerSession = parent->ID;
    a.State = "running";
    a.DeadlineAt = kiv::NowMs() + 3600000;
    if (!kiv::db::SetSessionSubagent(*f.db, ctx, child->ID, parent->ID, "main", 1, "", "", "", "", 0) ||
        !kiv::db::CreateActivity(*f.db, ctx, a)) {
      state.SkipWithError("child not made");
      return;
    }
    parents.push_back(parent->ID);
  }
  for (auto _ : state) {
    for (int64_t p : parents) {
      auto r = kiv::agent::subagentWaitPoll(*f.svc, ctx, p);
      if (!r || *r) {
        state.SkipWithError("a wait ended");
        return;
      }
    }
  }
}
BENCHMARK(BM_SubagentWaitPollRound)->Unit(benchmark::kMillisecond);

// A host whose only answer is vitals of a job that runs and prints: no condition of the bench
// trips.
class VitalsHost : public kiv::agent::JobHost {
 public:
  using Status = kiv::Status;
  template <class T>
  using Result = kiv::Result<T>;
  Status JobCloseStdin(const Context&, int64_t, int64_t) override { return kiv::Ok(); }
  Result<kiv::jobs::GrepResult> JobGrep(const Context&, int64_t, int64_t, const std::string&, const std::string&, int,
                                        int, int) override {
    return kiv::jobs::GrepResult{};
  }
  Result<std::string> JobHostName(const Context&, int64_t) override { return std::string("bench"); }
  Result<kiv::jobs::InputResult> JobInput(const Context&, int64_t, int64_t, const std::string&, int64_t) override {
    return kiv::jobs::InputResult{};
  }
  Result<kiv::jobs::KillResult> JobKill(const Context&, int64_t, int64_t, std::chrono::milliseconds,
                                        const std::string&) override {
    return kiv::jobs::KillResult{};
  }
  Result<kiv::jobs::Window> JobOutput(const Context&, int64_t, int64_t, const std::string&, int64_t,
                                      int64_t) override {
    return kiv::jobs::Window{};
  }
  Result<std::vector<kiv::jobs::Proc>> JobPS(const Context&, int64_t, int64_t) override {
    return std::vector<kiv::jobs::Proc>{};
  }
  Result<std::pair<bool, std::vector<int>>> JobSignal(const Context&, int64_t, int64_t, const std::string&,
                                                      bool) override {
    return std::make_pair(true, std::vector<int>{});
  }
  Result<kiv::jobs::Status> JobStart(const Context&, int64_t, const kiv::jobs::Spec&) override {
    return kiv::jobs::Status{};
  }
  Result<kiv::jobs::Vitals> JobVitals(const Context&, int64_t, int64_t job_id) override {
    kiv::jobs::Vitals v;
    v.status.id = job_id;
    v.status.state = "running";
    v.status.started_at = kiv::NowMs();
    v.status.last_output_at = kiv::NowMs();
    v.rss_bytes = 1 << 20;
    v.disk_bytes = 1 << 20;
    v.procs = 1;
    v.procs_known = true;
    return v;
  }
};

// 50 sessions, each owning one running job with its activity; the job ids.
std::vector<std::pair<int64_t, int64_t>> runningJobs(Fixture& f, benchmark::State& state) {
  const Context ctx = Context::Background();
  int64_t project = 0;
  if (!f.db->QueryRow(ctx, "SELECT id FROM projects WHERE name = 'bench'").Scan({&project})) {
    state.SkipWithError("no project");
    return {};
  }
  std::vector<std::pair<int64_t, int64_t>> out;
  for (int i = 0; i < 50; ++i) {
    auto owner = kiv::db::CreateSession(*f.db, ctx, "o", project, "");
    if (!owner) break;
    kiv::db::Job j;
    j.SessionID = owner->ID;
    j.Host = "bench";
    j.Command = "make test";
    auto row = kiv::db::CreateJob(*f.db, ctx, j);
    if (!row) break;
    kiv::db::Activity a;
    a.Kind = "job";
    a.RefID = row->ID;
    a.OwnerSession = owner->ID;
    a.State = "running";
    a.DeadlineAt = kiv::NowMs() + 3600000;
    auto act = kiv::db::CreateActivity(*f.db, ctx, a);
    if (!act || !kiv::db::SetJobActivity(*f.db, ctx, row->ID, act->ID) ||
        !kiv::db::SetJobStarted(*f.db, ctx, row->ID, 4242, 4242, "/spool", 0)) {
      break;
    }
    out.emplace_back(owner->ID, row->ID);
  }
  if (out.size() != 50) state.SkipWithError("jobs not made");
  return out;
}

// One poll round of 50 job waits: what the store serves every 200 ms while 50 waits run.
void BM_JobWaitPollRound(benchmark::State& state) {
  kiv::SetDefaultLogger(std::make_shared<kiv::Logger>(std::make_shared<kiv::MemorySink>(),
                                                      kiv::Logger::Format::kDefault, kiv::LogLevel::kError));
  Fixture f(0);
  if (!f.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  auto jobs = runningJobs(f, state);
  if (jobs.size() != 50) return;
  const Context ctx = Context::Background();
  for (auto _ : state) {
    for (auto [owner, job] : jobs) {
      auto r = kiv::agent::jobWaitPoll(*f.svc, ctx, owner, job, nullptr);
      if (!r || *r) {
        state.SkipWithError("a wait ended");
        return;
      }
    }
  }
}
BENCHMARK(BM_JobWaitPollRound)->Unit(benchmark::kMillisecond);

// One round of 50 keep_watching calls: a row read and a vitals answer each, every 2 s.
void BM_KeepWatchingRound(benchmark::State& state) {
  kiv::SetDefaultLogger(std::make_shared<kiv::Logger>(std::make_shared<kiv::MemorySink>(),
                                                      kiv::Logger::Format::kDefault, kiv::LogLevel::kError));
  Fixture f(0);
  if (!f.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  f.svc->Jobs = std::make_shared<VitalsHost>();
  auto jobs = runningJobs(f, state);
  if (jobs.size() != 50) return;
  const Context ctx = Context::Background();
  kiv::agent::watchConditions c;
  c.no_output_for = 900;
  c.disk_over = 2048;
  c.rss_over = 2048;
  c.end = kiv::NowMs() + 3600000;
  c.end_reason = "deadline";
  for (auto _ : state) {
    for (auto [owner, job] : jobs) {
      auto r = kiv::agent::keepWatchingRound(*f.svc, ctx, owner, job, c);
      if (!r || *r) {
        state.SkipWithError("a watch ended");
        return;
      }
    }
  }
}
BENCHMARK(BM_KeepWatchingRound)->Unit(benchmark::kMillisecond);

}  // namespace

KIV_BENCH_MAIN();
