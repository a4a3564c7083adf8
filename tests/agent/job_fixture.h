// Set-up shared by the job tool tests: a project pinned to a tool host, a session with a
// workspace, jobs written into a real store, and a JobHost stand-in that records what it was
// asked and answers what the test set.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/interfaces.h"
#include "agent/job_tool.h"
#include "db/config/aliases.h"
#include "db/transcript/session_workspace.h"
#include "db/work/jobs.h"
#include "subagent_fixture.h"

namespace kiv::agent::testing {

// One output request the host saw.
struct OutputCall {
  int64_t job = 0;
  std::string stream;
  int64_t from = 0;
  int64_t max = 0;
};
struct GrepCall {
  int64_t job = 0;
  std::string stream, pattern;
  int before = 0, after = 0, max = 0;
};

// A JobHost whose answers the test sets; every request is recorded. Shared by pointer so a
// call still running when a test body ends finds it alive.
class FakeJobHost : public JobHost {
 public:
  std::mutex mu;
  // answers
  Result<std::string> host_name = std::string("lab");
  Result<jobs::Status> start_answer = jobs::Status{.id = 0, .state = "running", .pid = 4242, .pgid = 4242,
                                                   .started_at = 0, .spool = "/spool/x", .mode = "pipe"};
  // The data each stream holds; a read answers from "from" (negative: from the end) up to max.
  std::map<std::string, std::string> streams;
  Status output_error = Ok();
  Result<jobs::GrepResult> grep_answer = jobs::GrepResult{};
  std::map<std::string, Result<jobs::GrepResult>> grep_by_stream;
  Result<std::vector<jobs::Proc>> ps_answer = std::vector<jobs::Proc>{};
  Result<jobs::InputResult> input_answer = jobs::InputResult{};
  Result<std::pair<bool, std::vector<int>>> signal_answer = std::make_pair(true, std::vector<int>{});
  Result<jobs::KillResult> kill_answer = jobs::KillResult{};
  Result<jobs::Vitals> vitals_answer = jobs::Vitals{};
  // seen
  std::vector<jobs::Spec> starts;
  std::vector<OutputCall> outputs;
  std::vector<GrepCall> greps;
  std::vector<std::string> calls;  // verb names in order
  int vitals_calls = 0;

  Status JobCloseStdin(const Context&, int64_t, int64_t job_id) override {
    std::lock_guard l(mu);
    calls.push_back("close:" + std::to_string(job_id));
    return Ok();
  }
  Result<jobs::GrepResult> JobGrep(const Context&, int64_t, int64_t job_id, const std::string& stream,
                                   const std::string& pattern, int before, int after, int max) override {
    std::lock_guard l(mu);
    calls.push_back("grep");
    greps.push_back({job_id, stream, pattern, before, after, max});
    if (auto it = grep_by_stream.find(stream); it != grep_by_stream.end()) return it->second;
    return grep_answer;
  }
  Result<std::string> JobHostName(const Context&, int64_t) override {
    std::lock_guard l(mu);
    return host_name;
  }
  Result<jobs::InputResult> JobInput(const Context&, int64_t, int64_t, const std::string& data,
                                     int64_t settle_ms) override {
    std::lock_guard l(mu);
    calls.push_back("input:" + data + ":" + std::to_string(settle_ms));
    return input_answer;
  }
  Result<jobs::KillResult> JobKill(const Context&, int64_t, int64_t job_id, std::chrono::milliseconds grace,
                                   const std::string& reason) override {
    std::lock_guard l(mu);
    calls.push_back("kill:" + std::to_string(job_id) + ":" + std::to_string(grace.count()) + ":" + reason);
    return kill_answer;
  }
  Result<jobs::Window> JobOutput(const Context&, int64_t, int64_t job_id, const std::string& stream, int64_t from,
                                 int64_t max) override {
    std::lock_guard l(mu);
    calls.push_back("output");
    outputs.push_back({job_id, stream, from, max});
    if (!output_error) return Fail(output_error.error());
    const std::string& data = streams[stream];
    int64_t size = static_cast<int64_t>(data.size());
    int64_t start = from < 0 ? std::max<int64_t>(0, size + from) : std::min(from, size);
    int64_t n = max > 0 ? max : 16384;
    jobs::Window w;
    w.data = data.substr(static_cast<size_t>(start), static_cast<size_t>(n));
    w.next = start + static_cast<int64_t>(w.data.size());
    w.eof = w.next >= size;
    w.truncated = !w.eof;
    return w;
  }
  Result<std::vector<jobs::Proc>> JobPS(const Context&, int64_t, int64_t) override {
    std::lock_guard l(mu);
    calls.push_back("ps");
    return ps_answer;
  }
  Result<std::pair<bool, std::vector<int>>> JobSignal(const Context&, int64_t, int64_t, const std::string& signal,
                                                      bool group) override {
    std::lock_guard l(mu);
    calls.push_back("signal:" + signal + (group ? ":group" : ":leader"));
    return signal_answer;
  }
  Result<jobs::Status> JobStart(const Context&, int64_t, const jobs::Spec& spec) override {
    std::lock_guard l(mu);
    calls.push_back("start");
    starts.push_back(spec);
    return start_answer;
  }
  Result<jobs::Vitals> JobVitals(const Context&, int64_t, int64_t) override {
    std::lock_guard l(mu);
    ++vitals_calls;
    return vitals_answer;
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu);
    return calls;
  }
};

class JobToolTest : public SubagentTest {
 protected:
  void SetUp() override {
    SubagentTest::SetUp();
    if (HasFatalFailure()) return;
    db::Project p;
    p.Name = "lab-app";
    p.Host = "lab";
    auto proj = db::AddProject(*db_, ctx_, p);
    ASSERT_TRUE(proj) << proj.error().message();
    lab_ = *proj;
    owner_ = LabSession("owner");
    host_ = std::make_shared<FakeJobHost>();
    svc_->Jobs = host_;
    saved_ = jobTiming();
    jobTiming().wait_poll = std::chrono::milliseconds(5);
    jobTiming().watch_poll = std::chrono::milliseconds(5);
  }
  void TearDown() override {
    jobTiming() = saved_;
    SubagentTest::TearDown();
  }

  // A session of the lab project with a workspace.
  int64_t LabSession(const std::string& title) {
    auto s = db::CreateSession(*db_, ctx_, title, lab_.ID, "");
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return 0;
    auto st = db::SetSessionWorkspace(*db_, ctx_, s->ID, "/work/tree");
    EXPECT_TRUE(st) << st.error().message();
    return s->ID;
  }

  // A job of session in state, with its activity; started (pid and start time) unless starting.
  db::Job MakeJob(int64_t session, const std::string& state, const std::string& mode = "pipe",
                  int64_t original_ms = 3600000, int64_t exit_code = 0, const std::string& signal = "") {
    db::Job j;
    j.SessionID = session;
    j.Host = "lab";
    j.Workspace = "/work/tree";
    j.Command = "make test";
    j.Mode = mode;
    j.State = "starting";
    auto made = db::CreateJob(*db_, ctx_, j);
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return {};
    db::Activity a;
    a.Kind = "job";
    a.RefID = made->ID;
    a.OwnerSession = session;
    a.State = "starting";
    a.DeadlineAt = NowMs() + original_ms;
    a.OriginalDurationMs = original_ms;
    a.HeartbeatInterval = 60000;
    auto act = db::CreateActivity(*db_, ctx_, a);
    EXPECT_TRUE(act) << act.error().message();
    if (!act) return {};
    EXPECT_TRUE(db::SetJobActivity(*db_, ctx_, made->ID, act->ID));
    if (state != "starting") {
      EXPECT_TRUE(db::SetJobStarted(*db_, ctx_, made->ID, 4242, 4242, "/spool/" + std::to_string(made->ID), 0));
      EXPECT_TRUE(db::SetJobActivityRunning(*db_, ctx_, act->ID, made->ID));
    }
    if (state != "starting" && state != "running") {
      auto fin = db::FinishJob(*db_, ctx_, made->ID, state, exit_code, signal, 0);
      EXPECT_TRUE(fin) << fin.error().message();
      EXPECT_TRUE(db::SetActivityState(*db_, ctx_, act->ID, state));
    }
    return GetJob(made->ID);
  }

  db::Job GetJob(int64_t id) {
    auto j = db::GetJob(*db_, ctx_, id);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : db::Job{};
  }
  db::Activity ActivityByID(int64_t id) {
    auto a = db::ActivityByID(*db_, ctx_, id);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : db::Activity{};
  }

  Result<std::string> Job(const std::string& args, int64_t session = -1) {
    return svc_->tool("job")->Server(ctx_, session < 0 ? owner_ : session, nullptr, args);
  }
  std::string JobOK(const std::string& args, int64_t session = -1) {
    auto r = Job(args, session);
    EXPECT_TRUE(r) << args << ": " << r.error().message();
    return r ? *r : "";
  }
  std::string JobErr(const std::string& args, int64_t session = -1) {
    auto r = Job(args, session);
    EXPECT_FALSE(r) << args << " answered " << (r ? *r : "");
    return r ? "" : r.error().message();
  }
  Result<std::string> Watch(const std::string& args, int64_t session) {
    return svc_->tool("keep_watching")->Server(ctx_, session, nullptr, args);
  }

  void BindWatcher() {
    auto a = db::AddModelAlias(*db_, ctx_, "watcher", model_.ID, "low");
    ASSERT_TRUE(a) << a.error().message();
  }

  db::Project lab_;
  int64_t owner_ = 0;
  std::shared_ptr<FakeJobHost> host_;
  jobPollTiming saved_;
};

}  // namespace kiv::agent::testing
