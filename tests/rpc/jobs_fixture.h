// The fixture of the background-job tests: a served store with a project pinned to the tool host
// "build", a session of it, job rows with activities, a real tool host (a dialled client serving
// jobs with a real runner running real sh) and a scripted host answering canned records.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "agent/service.h"
#include "base/clock.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "db/work/notices.h"
#include "jobs/jobs.h"
#include "rpc/supervision/job_service.h"
#include "rpc/supervision/job_wire.h"
#include "rpc/supervision/jobs.h"
#include "rpc_fixture.h"
#include "testing/temp_dir.h"

namespace kiv::rpc {
namespace {

constexpr int64_t kJobSpanMs = 3'600'000;  // a test job's deadline, from its start

jobs::RunnerOptions FastRunner() {
  jobs::RunnerOptions o;
  o.loop_period = 10ms;
  o.heartbeat_floor = 10ms;
  o.watch_period = 20ms;
  o.drain_grace = 300ms;
  o.kill_poll = 5ms;
  o.adopted_kill_poll = 5ms;
  o.after_sigkill = 3000ms;
  o.finalize_wait = 3000ms;
  o.default_grace = 3000ms;
  o.close_grace = 500ms;
  o.notify_spacing = 0ms;
  return o;
}

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scratch directories of sessions go below the test's own directory.
    old_runtime_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", tmp_.Join("run").c_str(), 1);
    auto db = db::DB::Open(tmp_.Join("agent.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    sink_ = std::make_shared<MemorySink>();
    svc_ = agent::NewService(*db_, {});
    // A small heartbeat cap, so the test of the cap stays small.
    server_ = ServeOnLoopback(db_.get(), svc_.get(), sink_, &url_, [](Server& s) { s.jobs().MaxHeartbeatJobs = 8; });
    ASSERT_TRUE(server_);
    server_->drivers().SetWakeObserverForTest([this](int64_t id) {
      std::lock_guard<std::mutex> g(mu_);
      wakes_.push_back(id);
    });
    AddProject("app", "build", {{"B", "2"}, {"A", "1"}, {"P", "/x"}});
    session_ = NewSession("app");
  }
  void TearDown() override {
    for (auto& d : detaches_) d();
    for (auto& c : clients_) c->Close();
    if (server_) server_->Shutdown();
    runner_.reset();
    clients_.clear();
    if (old_runtime_.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", old_runtime_.c_str(), 1);
    }
  }

  void AddProject(const std::string& name, const std::string& host, db::StringMap env = {}) {
    db::Project p;
    p.Name = name;
    p.Host = host;
    if (!env.empty()) p.Env = env;
    auto r = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(r) << r.error().message();
  }
  int64_t NewSession(const std::string& project) {
    auto p = db::ProjectByName(*db_, ctx_, project);
    EXPECT_TRUE(p) << project << ": " << p.error().message();
    if (!p) return 0;
    auto s = db::CreateSession(*db_, ctx_, "t", p->ID, "");
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->ID : 0;
  }
  // A live job row of the session on host, with a job activity an hour long, as the job tool
  // gives every job a deadline (a supervisor pass in a slow run must not end it).
  db::Job NewJob(int64_t session, const std::string& host, const std::string& command = "make test") {
    db::Job j;
    j.SessionID = session;
    j.Host = host;
    j.Command = command;
    auto row = db::CreateJob(*db_, ctx_, j);
    EXPECT_TRUE(row) << row.error().message();
    if (!row) return db::Job{};
    auto act = db::CreateActivity(*db_, ctx_,
                                  db::Activity{.Kind = "job", .RefID = row->ID, .OwnerSession = session,
                                               .State = "starting", .DeadlineAt = NowMs() + kJobSpanMs,
                                               .OriginalDurationMs = kJobSpanMs, .HeartbeatInterval = 60000});
    EXPECT_TRUE(act) << act.error().message();
    if (!act) return db::Job{};
    EXPECT_TRUE(db::SetJobActivity(*db_, ctx_, row->ID, act->ID));
    return Row(row->ID);
  }
  db::Job Row(int64_t id) {
    auto j = db::GetJob(*db_, ctx_, id);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : db::Job{};
  }
  db::Activity Act(int64_t id) {
    auto a = db::ActivityByID(*db_, ctx_, id);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : db::Activity{};
  }
  std::vector<db::Notice> Notices(int64_t session) {
    auto n = db::UndeliveredNotices(*db_, ctx_, session);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : std::vector<db::Notice>{};
  }
  std::vector<int64_t> Wakes() {
    std::lock_guard<std::mutex> g(mu_);
    return wakes_;
  }

  Client& Dial() {
    auto c = Client::Dial(Within(5s), url_, kToken, Ident().fp);
    if (!c) throw std::runtime_error("dial: " + c.error().message());
    clients_.push_back(std::move(*c));
    return *clients_.back();
  }
  void Register(Client& c, const std::string& name) {
    auto st = c.Call(Within(5s), "toolhost.register",
                     json::Value{{"name", name}, {"hostname", "box"}, {"username", "ann"}, {"pid", 7}}, nullptr);
    ASSERT_TRUE(st) << st.error().message();
  }
  // The real tool host "build": a runner under the test's directory serving jobs on a client.
  Client& StartRealHost(const std::string& name = "build") {
    if (!runner_) {
      auto r = jobs::Runner::New(name, tmp_.Join("spool"), std::make_shared<Logger>(sink_, Logger::Format::kStructured),
                                 runner_options_);
      if (!r) throw std::runtime_error("start the runner: " + r.error().message());
      runner_ = std::move(*r);
    }
    Client& c = Dial();
    detaches_.push_back(ServeJobs(c, *runner_, {jobSessionEnv}));
    Register(c, name);
    return c;
  }
  // Waits until the server has handled every frame c sent before (the reader handles
  // notifications in order, before the request that follows them).
  void Flush(Client& c) { ASSERT_TRUE(c.Call(Within(5s), "toolhost.list", json::Value::object(), nullptr)); }
  json::Value HostJobs(Client& c, const std::string& name) {
    json::Value out;
    EXPECT_TRUE(c.Call(Within(5s), "toolhost.list", json::Value::object(), &out));
    for (const auto& h : out["hosts"]) {
      if (h["name"] == name) return h["jobs"];
    }
    return nullptr;
  }
  jobs::Spec ShSpec(int64_t id, const std::string& script) {
    jobs::Spec s;
    s.id = id;
    s.argv = {"sh", "-c", script};
    s.cwd = tmp_.path();
    s.mode = "pipe";
    s.want_stdin = true;
    s.want_stdout = true;
    s.want_stderr = true;
    s.host = "build";
    return s;
  }
  bool HasLog(const std::string& text) { return sink_->Text().find(text) != std::string::npos; }

  kiv::testing::TempDir tmp_;
  std::string old_runtime_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<MemorySink> sink_;
  std::unique_ptr<agent::Service> svc_;
  std::unique_ptr<Server> server_;
  std::string url_;
  std::unique_ptr<jobs::Runner> runner_;
  jobs::RunnerOptions runner_options_ = FastRunner();  // of the real host's runner, set before it starts
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::function<void()>> detaches_;
  int64_t session_ = 0;
  std::mutex mu_;
  std::vector<int64_t> wakes_;  // guarded by mu_
};

// ---- a scripted host ----

// A peer registered as a tool host that answers "job." requests with canned results and keeps
// the params it was sent, as canonical text.
class ScriptedHost {
 public:
  ScriptedHost(Client& c) : c_(c) {
    for (const char* m : {"job.start", "job.output", "job.grep", "job.input", "job.signal", "job.kill", "job.ps",
                          "job.vitals", "job.remove"}) {
      c_.OnRequest(m, [this, method = std::string(m)](const Context&, const json::Value& p) -> Result<json::Value> {
        std::lock_guard<std::mutex> g(mu_);
        sent_.push_back(method + " " + json::Encode(p));
        auto it = answers_.find(method);
        if (it == answers_.end()) return Fail(std::string("no answer scripted"));
        return it->second;
      });
    }
  }
  void Answer(const std::string& method, json::Value result) {
    std::lock_guard<std::mutex> g(mu_);
    answers_[method] = std::move(result);
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }

 private:
  Client& c_;
  std::mutex mu_;
  std::map<std::string, json::Value> answers_;  // guarded by mu_
  std::vector<std::string> sent_;               // guarded by mu_
};

}  // namespace
}  // namespace kiv::rpc
