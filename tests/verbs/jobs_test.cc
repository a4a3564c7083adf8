// The job verbs: their words, what they send, and the reports they make of an answer.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "verbs/jobs.h"

#include "recorder.h"

namespace kiv::verbs {
namespace {

using Json = nlohmann::ordered_json;

// A job the table has no answer for is one the server no longer knows.
class JobRecorder : public RecordingCaller {
 public:
  // The last check in OutputKillAndRemoveTexts leans on this text: activity.show has no answer
  // there, and the refusal must reach the caller word for word.
  JobRecorder() { missing = "rpc -32000: no job 9"; }
};

// These parsers take only words, so no caller is set up. Each refusal is compared as a whole
// string, because the message is what the user sees.
TEST(JobVerbWords, ListIDsAndOutputFlags) {
  // Two ids are accepted and the later one wins: "12" is read first, then "7" replaces it. A flag
  // that is not known gives the usage line, while a plain word that is no number is named in the
  // error.
  auto l = ParseJobArgs({"-a", "12", "7"});
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->all);
  EXPECT_EQ(l->session_id, 7);
  EXPECT_EQ(ParseJobArgs({"--force"}).error().message(), "usage: job list [session_id] [--all]");
  EXPECT_EQ(ParseJobArgs({"x1"}).error().message(), "invalid session id: x1");

  EXPECT_EQ(*ParseJobID({"42"}, "job show <id>"), 42);
  struct Refused {
    std::vector<std::string> words;
    std::string text;
  };
  // A wrong number of words gives the usage line; a single word that is not a positive whole
  // number is quoted back instead. Zero, a minus sign and trailing letters are all refused, and so
  // is the twenty-digit number, which is too large for 64 bits and must not wrap round to some
  // real job.
  for (const Refused& r : std::vector<Refused>{
           {{}, "usage: job kill <id>"},
           {{"1", "2"}, "usage: job kill <id>"},
           {{"0"}, R"("0" is not a job id (job ids are the numbers `job list` prints))"},
           {{"-3"}, R"("-3" is not a job id (job ids are the numbers `job list` prints))"},
           {{"4x"}, R"("4x" is not a job id (job ids are the numbers `job list` prints))"},
           {{"99999999999999999999"},
            R"("99999999999999999999" is not a job id (job ids are the numbers `job list` prints))"},
       }) {
    // The second argument is the caller's own usage text, so one parser serves several verbs: here
    // "job kill <id>" comes back behind "usage: ".
    auto id = ParseJobID(r.words, "job kill <id>");
    ASSERT_FALSE(id);
    EXPECT_TRUE(IsUsageError(id.error()));
    EXPECT_EQ(id.error().message(), r.text);
  }

  // Short and long flags can be mixed, and a repeated one takes its last value: -m 10 followed by
  // --max 20 gives 20.
  auto o = ParseJobOutputArgs({"5", "-s", "stderr", "--from", "0", "-m", "10", "--max", "20"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->job_id, 5);
  EXPECT_EQ(o->stream, "stderr");
  // Offset 0 is a value of its own, different from no offset at all. The field is an optional so
  // that a read from the start can be told from a read that names no place.
  EXPECT_EQ(o->from, 0);
  EXPECT_EQ(o->max, 20);
  EXPECT_FALSE(ParseJobOutputArgs({"5"})->from.has_value());
  // A negative offset counts back from the end.
  EXPECT_EQ(ParseJobOutputArgs({"5", "--from", "-300"})->from, -300);
  // An empty command lists the stream names in its usage line, whereas a flag without its value or
  // a stray word gets the shorter form. A bad job id is reported in the same words as by
  // ParseJobID.
  for (const Refused& r : std::vector<Refused>{
           {{}, "usage: job output <id> [--stream stdout|stderr|pty] [--from N] [--max N]"},
           {{"5", "--from", "3x"}, R"(--from "3x" is not a byte offset)"},
           {{"5", "--max", "0"}, R"(--max "0" is not a positive byte count)"},
           {{"5", "--stream"}, "usage: job output <id> [--stream S] [--from N] [--max N]"},
           {{"5", "tail"}, R"(job output: unexpected "tail" (usage: job output <id> [--stream S] [--from N] [--max N]))"},
           {{"x"}, R"("x" is not a job id (job ids are the numbers `job list` prints))"},
       }) {
    auto a = ParseJobOutputArgs(r.words);
    ASSERT_FALSE(a);
    EXPECT_TRUE(IsUsageError(a.error()));
    EXPECT_EQ(a.error().message(), r.text);
  }
}

// An extension goes through two checks: JobExtendArgs counts the words, and JobExtend itself
// refuses a blank reason, so a direct call to it cannot skip the reason either.
TEST(JobVerbWords, ExtendNeedsThreeWordsAndAReason) {
  JobRecorder rec;
  auto few = JobExtendArgs(kCtx, rec, {"3", "30m"});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "usage: job extend <id> <duration> <reason...>");
  // Spaces and a tab count as no reason, although the id and the duration beside them are well
  // formed.
  auto blank = JobExtend(kCtx, rec, 3, "30m", " \t ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(IsUsageError(blank.error()));
  EXPECT_EQ(blank.error().message(),
            "usage: job extend <id> <duration> <reason> — a reason is required (an extension nobody can audit "
            "is a deadline nobody can trust)");
  EXPECT_TRUE(rec.calls.empty());

  // The grant is 400 ms short of half an hour, and the report rounds it to the nearest second:
  // 1,799.6 s reads as +30m0s. The figure comes from the answer, not from the duration that was
  // asked for.
  rec.answers["activity.extend"] = Json{{"deadline_at", 1'773'480'413'000}, {"granted_ms", 1'799'600}};
  auto ok = JobExtendArgs(kCtx, rec, {"3", "30m", "waiting", "for", "ci"});
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(rec.calls.size(), 1u);
  // The words after the duration are joined with single spaces into one reason, and the duration
  // is sent as typed, so turning "30m" into a time is left to the server.
  EXPECT_EQ(rec.calls[0].second.dump(), R"({"job_id":3,"duration":"30m","reason":"waiting for ci"})");
  EXPECT_EQ(*ok, "job 3: deadline moved to " + RFC3339(1'773'480'413'000, true) + " (+30m0s, reason: waiting for ci)");
}

TEST(JobVerbReports, ListColumnsCutsAndTimeLeft) {
  JobRecorder rec;
  // An empty list is worded by what was asked: every job, the running ones, or one session's.
  // Session 0 stands for no session, and neither it nor a false `all` is put in the request.
  rec.answers["activity.list"] = Json{{"jobs", Json::array()}};
  EXPECT_EQ(*JobList(kCtx, rec, 0, true), "this server has no jobs");
  EXPECT_EQ(rec.calls.back().second.dump(), R"({"all":true})");
  EXPECT_EQ(*JobList(kCtx, rec, 0, false), "no jobs are running");
  EXPECT_EQ(*JobList(kCtx, rec, 4, false), "session 4 has no jobs");
  EXPECT_EQ(rec.calls.back().second.dump(), R"({"session_id":4})");

  // The times below are set relative to this moment and the report is made slightly later, so they
  // leave room for the delay. A deadline 11.7 s past rounds to -12s, and still does if another 700
  // ms go by.
  const int64_t now = NowMs();
  // These two commands sit on either side of the column limit. Sixty characters are printed whole;
  // sixty-one are cut to the first 59 and an ellipsis, which again fills sixty places.
  const std::string sixty(60, 'c');
  const std::string sixty_one = std::string(59, 'd') + "ef";
  auto job = [](int64_t id, std::string command, int64_t started, int64_t ended) {
    return Json{{"id", id}, {"command", std::move(command)}, {"started_at", started}, {"ended_at", ended}};
  };
  // The answer lists jobs 12, 9 and 10, and the table must put them in order of id. Job 9 ran from
  // 1,000 to 3,601,000 ms, which is 1h0m0s, and shows no time left although its deadline is ahead,
  // because it has ended. Job 10 has not started and has no deadline, so both columns hold a dash.
  rec.answers["activity.list"] = Json{
      {"jobs",
       {
           {{"job", job(12, sixty_one, now - 90'400, 0)}, {"kind", "job"}, {"state", "running"},
            {"deadline_at", now - 11'700}, {"owner_session", 3}},
           {{"job", job(9, sixty, 1000, 3'601'000)}, {"kind", "job"}, {"state", "exited"}, {"deadline_at", now + 5000},
            {"owner_session", 3}},
           {{"job", job(10, "queued", 0, 0)}, {"kind", ""}, {"state", "starting"}, {"owner_session", 4}},
       }}};
  auto text = JobList(kCtx, rec, 0, false);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "JOB    STATE      SESSION  RUNTIME    LEFT      COMMAND\n"
                   "9      exited     3        1h0m0s     -         " + sixty + "\n"
                   "10     starting   4        -          -         queued\n"
                   "12     running    3        1m30s      -12s      " + std::string(59, 'd') + "…");
}

TEST(JobVerbReports, ShowLinesForLiveAndEndedJobs) {
  JobRecorder rec;
  const int64_t now = NowMs();
  // Start, last output and deadline are offsets from `now`: 65 s reads as 1m5s, and 600,200 ms as
  // 10m0s left, the spare 200 ms covering the delay before the call. Each 0 in extended_by is
  // printed as "you", and the 120,000 ms total as 2m0s.
  rec.answers["activity.show"] = Json{
      {"job",
       {{"id", 5}, {"host", "build"}, {"mode", "pipe"}, {"command", "make test"}, {"workspace", "/w"}, {"pid", 40},
        {"pgid", 40}, {"spool", "/s/5"}, {"started_at", now - 65'000}, {"ended_at", 0}, {"last_output_at", now - 2000}}},
      {"kind", "job"},
      {"state", "running"},
      {"deadline_at", now + 600'200},
      {"bytes_produced", 2048},
      {"owner_session", 3},
      {"extended_by", {0, 0}},
      {"extended_ms", 120'000},
      {"vitals", {{"rss_bytes", 3 * 1048576}, {"disk_bytes", 512}, {"procs", 2}, {"procs_known", true}}}};
  auto live = JobShow(kCtx, rec, 5);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(*live, "job 5 — running, host build, mode pipe\n"
                   "  command: make test\n"
                   "  cwd: /w\n"
                   "  pid 40, process group 40\n"
                   "  session 3, running for 1m5s, 10m0s left of its deadline (" + RFC3339(now + 600'200, true) + ")\n"
                   "  extended by you, you: 2m0s in total\n"
                   "  2048 bytes spooled, last output 2s ago\n"
                   "  spool: /s/5\n"
                   "  now: rss 3.0MiB, disk 512B, 2 process(es)");

  // Fields that are absent take their whole line with them: there is no command, cwd, pid or spool
  // line, and no run time without a start. An empty host becomes a dash. The signal name stands in
  // the brackets of the closing line.
  rec.answers["activity.show"] = Json{
      {"job", {{"id", 6}, {"host", ""}, {"mode", "pty"}, {"term_signal", "SIGKILL"}, {"ended_at", 5000}}},
      {"kind", ""},
      {"state", "killed"},
      {"deadline_at", now + 1000},
      {"vitals_err", "host down"}};
  // An ended job: its host's figures are not "now", nor is its error.
  EXPECT_EQ(*JobShow(kCtx, rec, 6), "job 6 — killed, host -, mode pty\n"
                                    "  session 0\n"
                                    "  0 bytes spooled\n"
                                    "  ended: killed (SIGKILL)");
  // Without a signal, the closing line gives the exit code and the end time instead. The host is
  // missing here rather than empty and still prints as a dash, and the vitals add no line.
  rec.answers["activity.show"] =
      Json{{"job", {{"id", 7}, {"mode", "pipe"}, {"exit_code", 2}, {"ended_at", 1'773'480'413'000}}},
           {"state", "failed"},
           {"vitals", {{"rss_bytes", 0}, {"disk_bytes", 0}, {"procs", 0}, {"procs_known", false}}}};
  EXPECT_EQ(*JobShow(kCtx, rec, 7), "job 7 — failed, host -, mode pipe\n"
                                    "  session 0\n"
                                    "  0 bytes spooled\n"
                                    "  ended: failed, exit code 2 (" + RFC3339(1'773'480'413'000, true) + ")");
}

// What the spool dropped or lost, as the host holds it (of an ended job too); the run time of an
// ended job is "ran for"; a lost job's exit code is not known.
TEST(JobVerbReports, ShowSaysWhatTheSpoolDroppedOrLost) {
  JobRecorder rec;
  const std::string lost = "stdout from offset 32784: write /s/8/stdout: No space left on device";
  // Of an ended job's vitals, only what was dropped or lost is still reported. The run time is
  // 1,036,000 less 1,000,000 ms, or 36s, and a last_output_at of 0 leaves out the "last output"
  // part.
  rec.answers["activity.show"] = Json{
      {"job",
       {{"id", 8}, {"host", "build"}, {"mode", "pipe"}, {"started_at", 1'000'000}, {"ended_at", 1'036'000},
        {"last_output_at", 0}}},
      {"state", "lost"},
      {"bytes_produced", 1'400'000'000},
      {"vitals", {{"dropped", 402'653'184}, {"lost", lost}, {"procs_known", false}}}};
  EXPECT_EQ(*JobShow(kCtx, rec, 8), "job 8 — lost, host build, mode pipe\n"
                                    "  session 0, ran for 36s\n"
                                    "  1400000000 bytes spooled, 402653184 of them dropped from the middle (the "
                                    "spool keeps each stream's beginning and end)\n"
                                    "  output lost: " + lost + "\n"
                                    "  ended: lost, exit code unknown (" + RFC3339(1'036'000, true) + ")");
}

TEST(JobVerbReports, OutputKillAndRemoveTexts) {
  JobRecorder rec;
  // A truncated window tells the reader how to go on: the three bytes of "abc" give the size, and
  // `next` gives the offset to pass to --from. The notice starts on a line of its own although the
  // data has no newline.
  rec.answers["activity.output"] =
      Json{{"stream", "stdout"}, {"window", {{"data", "abc"}, {"next", 103}, {"at_current_end", false}, {"truncated", true}}}};
  // An empty stream, no offset and a maximum of 0 all mean "not given" and stay out of the
  // request.
  EXPECT_EQ(*JobOutput(kCtx, rec, 4, "", std::nullopt, 0), "abc\n[window cut at 3 bytes; continue with job output 4 --from 103]");
  EXPECT_EQ(rec.calls.back().second.dump(), R"({"job_id":4})");
  rec.answers["activity.output"] =
      Json{{"stream", "pty"}, {"window", {{"data", ""}, {"next", 9}, {"at_current_end", true}, {"truncated", false}}}};
  // The stream named in the text is the one the server answered with, "pty", not the "merged" that
  // was asked for. An offset of 0 is sent, because here it was given.
  EXPECT_EQ(*JobOutput(kCtx, rec, 4, "merged", 0, 50), "job 4, stream pty, offset 9: no more output (end of the spool)");
  EXPECT_EQ(rec.calls.back().second.dump(), R"({"job_id":4,"stream":"merged","from":0,"max_bytes":50})");
  rec.answers["activity.output"]["window"]["at_current_end"] = false;
  EXPECT_EQ(*JobOutput(kCtx, rec, 4, "", std::nullopt, 0), "job 4, stream pty, offset 9: no more output");
  // A read that met the middle the spool's bound dropped says so before what follows it.
  rec.answers["activity.output"] = Json{
      {"stream", "stdout"},
      {"window", {{"data", "399999\n"}, {"next", 900}, {"at_current_end", true}, {"truncated", false}, {"dropped", 2048}}}};
  // The note about dropped bytes comes ahead of the data, and the data keeps its own final
  // newline. No closing notice follows, since this window was not truncated.
  EXPECT_EQ(*JobOutput(kCtx, rec, 4, "", -300, 0),
            "[… 2048 bytes dropped here: the spool keeps the stream's beginning and end …]\n399999\n");
  EXPECT_EQ(rec.calls.back().second.dump(), R"({"job_id":4,"from":-300})");

  // Three outcomes of a kill: an end state with processes left over, an end state alone, and a job
  // that still runs. The last gets its own wording, so that nobody takes the job for stopped.
  rec.answers["activity.kill"] = Json{{"state", "killed"}, {"survivors", {31, 32}}};
  EXPECT_EQ(*JobKill(kCtx, rec, 8), "job 8 is killed; pids [31 32] are still alive — they left the group, or they do not die");
  rec.answers["activity.kill"] = Json{{"state", "timed_out"}};
  EXPECT_EQ(*JobKill(kCtx, rec, 8), "job 8 is timed_out");
  rec.answers["activity.kill"] = Json{{"state", "running"}};
  EXPECT_EQ(*JobKill(kCtx, rec, 8), "job 8 is still running: the host did not report a terminal state");

  // The spool path is optional in the answer, and the part about reaping is printed only when it
  // is there.
  rec.answers["activity.rm"] = Json{{"removed", true}, {"spool", "/s/8"}};
  EXPECT_EQ(*JobRemove(kCtx, rec, 8), "job 8 removed, spool /s/8 reaped");
  rec.answers["activity.rm"] = Json{{"removed", true}};
  EXPECT_EQ(*JobRemove(kCtx, rec, 8), "job 8 removed");
  // A server refusal comes back unchanged.
  auto refused = JobShow(kCtx, rec, 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "rpc -32000: no job 9");
  // A refusal by the server must not count as a usage error, which is kept for words the verb
  // itself rejects.
  EXPECT_FALSE(IsUsageError(refused.error()));
}

}  // namespace
}  // namespace kiv::verbs
