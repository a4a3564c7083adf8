// The job verbs from the shell: the built binary as one-shot commands against a real server on
// loopback with a real store file, and a real tool host (a dialled client serving jobs with a
// real runner) running real sh. Times print in the local zone: the commands run in UTC and in a
// zone half an hour off the hour.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/format.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "jobs/jobs.h"
#include "rpc/transport/client.h"
#include "rpc/supervision/job_service.h"
#include "served_store.h"

namespace kiv::cmd {
namespace {

using Outcome = kiv::testing::Finished;

using namespace std::chrono_literals;

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class JobVerbs : public ServedStoreTest {
 protected:
  JobVerbs() : ServedStoreTest('j') {}
  void SetUp() override {
    // No supervisor pass while a test runs: a job whose deadline has passed stays running until
    // the test itself ends it, however long the machine takes.
    ServeAndLogin([](rpc::Server& s) { s.supervisor().SupervisorInterval = 24h; });
    db::Project p;
    p.Name = "app";
    p.Host = "build";
    ASSERT_TRUE(db::AddProject(*db_, ctx_, p));
    auto proj = db::ProjectByName(*db_, ctx_, "app");
    ASSERT_TRUE(proj);
    auto s = db::CreateSession(*db_, ctx_, "t", proj->ID, "");
    ASSERT_TRUE(s);
    session_ = s->ID;
    jobs::RunnerOptions o;
    o.loop_period = 10ms;
    o.heartbeat_floor = 10ms;
    o.default_grace = 2000ms;
    o.kill_poll = 5ms;
    auto r = jobs::Runner::New("build", dir_.Join("spool"), std::make_shared<Logger>(sink_, Logger::Format::kStructured), o);
    ASSERT_TRUE(r) << r.error().message();
    runner_ = std::move(*r);
    auto c = rpc::Client::Dial(Within(5s), url_, kToken, fp_);
    ASSERT_TRUE(c) << c.error().message();
    host_ = std::move(*c);
    detach_ = rpc::ServeJobs(*host_, *runner_, {});
    ASSERT_TRUE(host_->Call(Within(5s), "toolhost.register",
                            json::Value{{"name", "build"}, {"hostname", "box"}, {"username", "ann"}, {"pid", 9}},
                            nullptr));
  }
  void TearDown() override {
    if (detach_) detach_();
    if (host_) host_->Close();
    if (server_) server_->Shutdown();
    runner_.reset();
  }
  Context Within(std::chrono::nanoseconds d) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), d);
    cancels_.push_back(cancel);
    return ctx;
  }
  // A job of the session started on the real host, addressed as the job tool leaves it, with an
  // activity of the given span.
  db::Job Start(const std::string& command, const std::string& script, int64_t span_ms) {
    db::Job j;
    j.SessionID = session_;
    j.Host = "build";
    j.Command = command;
    auto row = db::CreateJob(*db_, ctx_, j);
    EXPECT_TRUE(row) << row.error().message();
    if (!row) return db::Job{};
    auto act = db::CreateActivity(*db_, ctx_,
                                  db::Activity{.Kind = "job", .RefID = row->ID, .OwnerSession = session_,
                                               .State = "starting", .DeadlineAt = NowMs() + span_ms,
                                               .OriginalDurationMs = span_ms, .HeartbeatInterval = 60000});
    EXPECT_TRUE(act) << act.error().message();
    if (!act) return db::Job{};
    EXPECT_TRUE(db::SetJobActivity(*db_, ctx_, row->ID, act->ID));
    jobs::Spec s;
    s.id = row->ID;
    s.argv = {"sh", "-c", script};
    s.cwd = dir_.path();
    s.mode = "pipe";
    s.want_stdout = true;
    s.want_stderr = true;
    s.host = "build";
    auto st = server_->jobs().JobStart(ctx_, session_, s);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return db::Job{};
    EXPECT_TRUE(db::SetJobStarted(*db_, ctx_, row->ID, st->pid, st->pgid, st->spool, st->started_at));
    EXPECT_TRUE(db::SetActivityState(*db_, ctx_, act->ID, "running"));
    return Row(row->ID);
  }
  // A script that holds its job running on a FIFO nobody writes to, until the test kills it:
  // a sleep could end on a slow machine before the test is done with the job.
  std::string HoldScript() {
    const std::string fifo = dir_.Join(fmt::format("hold-{}", ++holds_));
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo << ": " << std::strerror(errno);
    return "exec cat '" + fifo + "' >/dev/null";
  }
  Outcome run(const std::vector<std::string>& args, const std::string& tz = "UTC") {
    return RunBinary(args, "", {{"TZ", tz}});
  }
  db::Job Row(int64_t id) {
    auto j = db::GetJob(*db_, ctx_, id);
    EXPECT_TRUE(j) << "job " << id << ": " << j.error().message();
    return j ? *j : db::Job{};
  }

  Context ctx_ = Context::Background();
  std::vector<CancelFunc> cancels_;
  int64_t session_ = 0;
  std::unique_ptr<jobs::Runner> runner_;
  std::unique_ptr<rpc::Client> host_;
  std::function<void()> detach_;
  int holds_ = 0;
};

TEST_F(JobVerbs, ListShowOutputAndRefusals) {
  Outcome none = run({"job", "list"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no jobs are running\n");
  Outcome quiet = run({"job", "list", std::to_string(session_)});
  EXPECT_EQ(quiet.out, fmt::format("session {} has no jobs\n", session_)) << quiet.err;
  // A session that does not exist has no jobs to list: it is named, and the verb fails.
  Outcome seven = run({"job", "list", "7"});
  EXPECT_EQ(seven.status, 1);
  EXPECT_EQ(seven.out, "");
  EXPECT_EQ(seven.err, "kiv-agent: rpc -32000: session 7 not found; `session list` shows the ones that exist\n");

  const std::string script = "i=0; while [ $i -lt 60 ]; do printf '%099d\\n' $i; i=$((i+1)); done; " + HoldScript();
  const std::string long_command = script + " # " + std::string(40, 'x');
  db::Job job = Start(long_command, script, 30 * 60000);
  // Its deadline passed a while ago, though nobody has ended it yet.
  const int64_t deadline = NowMs() - 12'300;
  ASSERT_TRUE(db::ExtendActivityDeadline(*db_, ctx_, job.ActivityID, deadline));

  // The time left is read when the verb runs, which on a slow build is seconds after now.
  const int64_t listed_from = NowMs();
  Outcome list = run({"job", "list"});
  const int64_t listed_by = NowMs();
  EXPECT_EQ(list.status, 0) << list.err;
  const std::string header = "JOB    STATE      SESSION  RUNTIME    LEFT      COMMAND\n";
  ASSERT_THAT(list.out, StartsWith(header));
  const std::string line = list.out.substr(header.size());
  // The runtime is a few seconds; the time left is negative; the command is cut to 59 bytes.
  EXPECT_THAT(line, StartsWith(fmt::format("{:<6} running    {:<8} ", job.ID, session_)));
  EXPECT_THAT(line, ::testing::EndsWith(" " + long_command.substr(0, 59) + "…\n"));
  std::smatch left;
  const std::string left_col = line.substr(38, 10);
  ASSERT_TRUE(std::regex_match(left_col, left, std::regex("-([0-9]+)s +"))) << line;
  EXPECT_GE(std::stoll(left[1].str()), (listed_from - deadline) / 1000) << line;
  EXPECT_LE(std::stoll(left[1].str()), (listed_by - deadline) / 1000 + 1) << line;
  Outcome show = run({"job", "show", std::to_string(job.ID)});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_THAT(show.out, StartsWith(fmt::format("job {} — running, host build, mode pipe\n  command: {}\n", job.ID,
                                               long_command)));
  EXPECT_THAT(show.out, HasSubstr(fmt::format("  pid {}, process group {}\n", job.PID, job.PGID)));
  EXPECT_THAT(show.out, HasSubstr("  spool: " + job.Spool + "\n"));
  EXPECT_THAT(show.out, MatchesRegex("(.|\n)*  now: rss [0-9.]+([KMG]i)?B, disk [0-9.]+([KMG]i)?B, [0-9]+ process\\(es\\)\n"));

  // Output pages from where the last read ended.
  std::string whole;
  for (int i = 0; i < 60; ++i) whole += fmt::format("{:099d}\n", i);
  // Under a loaded machine the spool can lag well behind the script; the paging below needs it all.
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool spooled = false;
  while (!spooled && std::chrono::steady_clock::now() < until) {
    auto w = server_->jobs().JobOutput(ctx_, session_, job.ID, "stdout", 0, 262144);
    spooled = w && w->data == whole;
    if (!spooled) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(spooled) << "the job's output never reached its spool whole";
  const std::string id = std::to_string(job.ID);
  Outcome first = run({"job", "output", id, "--max", "4096"});
  EXPECT_EQ(first.status, 0) << first.err;
  const size_t cut = first.out.find("\n[window cut at ");
  ASSERT_NE(cut, std::string::npos) << first.out;
  const std::string head = first.out.substr(0, cut);
  const int64_t next = Row(job.ID).StdoutRead;
  EXPECT_EQ(first.out.substr(cut), fmt::format("\n[window cut at {} bytes; continue with job output {} --from {}]\n",
                                               head.size(), job.ID, next));
  Outcome rest = run({"job", "log", id});
  EXPECT_EQ(head + rest.out, whole + "\n");
  Outcome end = run({"job", "logs", id});
  EXPECT_EQ(end.out, fmt::format("job {}, stream stdout, offset {}: no more output (end of the spool)\n", job.ID,
                                 Row(job.ID).StdoutRead));
  // A window may end short of its maximum (at a frame of the spool): read the rest whole.
  EXPECT_EQ(run({"job", "output", id, "-f", std::to_string(next), "-m", "65536", "-s", "stdout"}).out,
            whole.substr(head.size()) + "\n");
  // A negative offset counts back from the end, to the next whole frame.
  Outcome back = run({"job", "output", id, "--from", "-5000"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_FALSE(back.out.empty());
  EXPECT_TRUE((whole + "\n").ends_with(back.out)) << back.out;

  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {{"job", "output", id, "--stream", "pty"}, 1,
            fmt::format("kiv-agent: rpc -32000: job {} is a pipe job: there is no merged stream.", job.ID)},
           {{"job", "output", id, "--from", "1x"}, 2, "kiv-agent: --from \"1x\" is not a byte offset"},
           {{"job", "output", id, "--max", "0"}, 2, "kiv-agent: --max \"0\" is not a positive byte count"},
           {{"job", "output", id, "tail"}, 2, "kiv-agent: job output: unexpected \"tail\""},
           {{"job", "kill", "seven"}, 2, "kiv-agent: \"seven\" is not a job id"},
           {{"job", "list", "--long"}, 2, "kiv-agent: job list"},
           {{"job", "extend", id, "30m"}, 2, "kiv-agent: job extend"},
           {{"job", "extend", id, "30m", " "}, 2, "kiv-agent: job extend"},
           // Words judged before any call, as the server judges them: a misuse.
           {{"job", "extend", id, "soon", "why"}, 2,
            "kiv-agent: job extend: \"soon\" is not a positive duration like \"30m\""},
           {{"job", "show", "999999"}, 1,
            "kiv-agent: rpc -32000: job 999999 not found; `job list --all` shows the ones that exist\n"},
           {{"job", "rm", id}, 1,
            fmt::format("kiv-agent: rpc -32000: job {} is running: kill it before removing its spool", job.ID)},
       }) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    Outcome o = run(r.args);
    EXPECT_EQ(o.status, r.status) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, StartsWith(r.err_start));
  }
  EXPECT_EQ(Row(job.ID).State, "running");
}

TEST_F(JobVerbs, ExtendKillAndRemoveInTwoZones) {
  db::Job job = Start("sleeper", HoldScript(), 30 * 60000);
  const std::string id = std::to_string(job.ID);
  // Capped at the half hour first granted, printed in the local zone.
  for (const auto& [tz, offset_ms, suffix] :
       std::vector<std::tuple<std::string, int64_t, std::string>>{{"UTC", 0, "Z"},
                                                                  {"Asia/Kolkata", 330 * 60000, "+05:30"}}) {
    SCOPED_TRACE(tz);
    Outcome ext = run({"job", "extend", id, "2h", "waiting", "for", "ci"}, tz);
    EXPECT_EQ(ext.status, 0) << ext.err;
    auto act = db::ActivityByID(*db_, ctx_, job.ActivityID);
    ASSERT_TRUE(act) << act.error().message();
    std::string at = RFC3339(act->DeadlineAt + offset_ms);
    at = at.substr(0, at.size() - 1) + suffix;
    EXPECT_EQ(ext.out, fmt::format("job {}: deadline moved to {} (+30m0s, reason: waiting for ci)\n", job.ID, at));
    Outcome show = run({"job", "show", id}, tz);
    EXPECT_THAT(show.out, HasSubstr(fmt::format(" left of its deadline ({})\n", at)));
    EXPECT_THAT(show.out, MatchesRegex("(.|\n)*  extended by you(, you)?: [0-9hms]+ in total\n(.|\n)*")) << show.out;
  }
  auto ext = db::ActivityExtensions(*db_, ctx_, job.ActivityID);
  ASSERT_TRUE(ext);
  ASSERT_EQ(ext->size(), 2u);
  EXPECT_EQ((*ext)[0].Reason, "waiting for ci");

  Outcome kill = run({"job", "kill", id});
  EXPECT_EQ(kill.status, 0) << kill.err;
  EXPECT_EQ(kill.out, fmt::format("job {} is killed\n", job.ID));
  Outcome again = run({"job", "kill", id});
  EXPECT_EQ(again.out, fmt::format("job {} is killed\n", job.ID));
  Outcome late = run({"job", "extend", id, "5m", "too", "late"});
  EXPECT_EQ(late.status, 1);
  EXPECT_THAT(late.err, StartsWith(fmt::format(
                            "kiv-agent: rpc -32000: job {} has ended (killed): its deadline cannot be moved", job.ID)));

  // Finished ones show as ended; --all lists a session's finished jobs.
  Outcome ended = run({"job", "show", id}, "Asia/Kolkata");
  EXPECT_THAT(ended.out, HasSubstr("  ended: killed (SIGTERM)\n"));
  EXPECT_THAT(ended.out, ::testing::Not(HasSubstr("vitals")));
  EXPECT_EQ(run({"job", "list", std::to_string(session_)}).out, fmt::format("session {} has no jobs\n", session_));
  EXPECT_THAT(run({"job", "list", std::to_string(session_), "-a"}).out,
              HasSubstr(fmt::format("\n{:<6} killed     {:<8} ", job.ID, session_)));

  ASSERT_TRUE(std::filesystem::exists(job.Spool));
  Outcome rm = run({"job", "remove", id});
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, fmt::format("job {} removed, spool {} reaped\n", job.ID, job.Spool));
  EXPECT_FALSE(std::filesystem::exists(job.Spool));
  EXPECT_FALSE(db::GetJob(*db_, ctx_, job.ID));

  // A live job whose host is away: no vitals, and the reason why.
  db::Job away;
  away.SessionID = session_;
  away.Host = "gone";
  away.Command = "remote";
  auto row = db::CreateJob(*db_, ctx_, away);
  ASSERT_TRUE(row);
  ASSERT_TRUE(db::SetJobStarted(*db_, ctx_, row->ID, 77, 77, "/far/spool", NowMs()));
  Outcome blind = run({"job", "show", std::to_string(row->ID)});
  EXPECT_EQ(blind.status, 0) << blind.err;
  EXPECT_THAT(blind.out, HasSubstr("\n  vitals unavailable: tool host \"gone\" is not registered: its jobs cannot be "
                                   "reached until it reconnects\n"));
}

}  // namespace
}  // namespace kiv::cmd
