// Watcher sessions: the spawn of a job's watcher (its project, session, allowed tools, model and
// activity) and the keep_watching tool through which a watcher blocks until the job ends or one
// of its thresholds trips, answering with the job's vitals, tail and failure lines.
#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "agent/job_tool.h"
#include "agent/service.h"
#include "agent/subagents.h"
#include "agent/tools.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/projects/project_edits.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/projects/workspace.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"

namespace kiv::agent {

namespace {

using std::chrono::milliseconds;

// Context lines asked for after a match, and the match limit passed to each JobGrep call. The
// limit is per stream, so a search of two streams can return up to 16 matches.
constexpr int kFailMatchAfter = 2;
constexpr int kFailMatchMax = 8;
constexpr int64_t kMB = 1048576;
// One hour. It ends a watch when no max_wait was given and the job's activity, which holds its
// deadline, cannot be read.
constexpr int64_t kDefaultWatchSpanMs = 3600000;

// The watcher's allowed tools: the purpose's list, with the job tool narrowed to every verb but
// kill unless the watcher may kill.
json::Value watcherAllowedTools(const std::optional<std::vector<std::string>>& tools, bool may_kill) {
  if (!tools || tools->empty()) return nullptr;
  json::Value list = json::Value::array();
  for (const auto& name : *tools) {
    if (name == "job" && !may_kill) {
      // The bare name covers the whole tool, so it is replaced by one dotted entry for each verb
      // except kill. A verb added to kJobVerbs reaches watchers without a change here.
      for (auto v : kJobVerbs) {
        if (v != "kill") list.push_back(fmt::format("job.{}", v));
      }
      continue;
    }
    list.push_back(name);
  }
  return list;
}

json::Value grepLineJSON(const jobs::GrepLine& l) {
  json::Value v = json::Value::object();
  v["line_no"] = l.line_no;
  v["offset"] = l.offset;
  v["line"] = l.line;
  return v;
}

json::Value failMatchJSON(const failMatch& m) {
  json::Value v = json::Value::object();
  v["stream"] = m.stream;
  v["line_no"] = m.match.line_no;
  v["offset"] = m.match.offset;
  v["line"] = m.match.line;
  v["boundary"] = m.match.boundary;
  auto lines = [](const std::vector<jobs::GrepLine>& ls) {
    json::Value a = json::Value::array();
    for (const auto& l : ls) a.push_back(grepLineJSON(l));
    return a;
  };
  if (!m.match.before.empty()) v["before"] = lines(m.match.before);
  if (!m.match.after.empty()) v["after"] = lines(m.match.after);
  return v;
}

// What a round knows beyond the job row. keepWatchingRound fills in vitals; answerWithTail fills
// the other two in its own copy just before the answer is built.
struct watchVitals {
  jobs::Vitals vitals;  // zero when none were read
  std::vector<failMatch> matches;
  std::string matches_error;
};

// Builds the JSON text of an answer. exit_code and signal appear for an ended job, since a live
// one would show a misleading 0; the stream, error and match members appear when not empty. An
// answer for a job found already ended carries zeros for elapsed time, memory and disk, because
// its vitals were not read.
std::string keepWatchingAnswer(std::string_view reason, const db::Job& j, const std::string& tail,
                               const std::string& tail_stream, const std::string& tail_error, const watchVitals& w) {
  // The members in ascending key order; the fail matches keep their own field order.
  std::map<std::string, json::Value> m;
  m["reason"] = std::string(reason);
  m["job"] = j.ID;
  m["state"] = j.State;
  m["bytes"] = j.BytesProduced;
  m["last_output_at"] = j.LastOutputAt;
  m["elapsed_ms"] = w.vitals.elapsed_ms;
  m["rss_bytes"] = w.vitals.rss_bytes;
  m["disk_bytes"] = w.vitals.disk_bytes;
  m["procs"] = w.vitals.procs;
  m["procs_known"] = w.vitals.procs_known;
  m["tail"] = tail;
  if (!jobLive(j.State)) {
    m["exit_code"] = j.ExitCode;
    m["signal"] = j.TermSignal;
  }
  if (!tail_stream.empty()) m["tail_stream"] = tail_stream;
  if (!tail_error.empty()) m["tail_error"] = tail_error;
  if (!w.matches.empty()) {
    json::Value list = json::Value::array();
    for (const auto& f : w.matches) list.push_back(failMatchJSON(f));
    m["fail_matches"] = std::move(list);
  }
  if (!w.matches_error.empty()) m["fail_matches_error"] = w.matches_error;
  json::Value v = json::Value::object();
  for (auto& [k, val] : m) v[k] = std::move(val);
  return json::Encode(v);
}

// The answer of a call that ends now: the tail and failure lines read afresh.
std::string answerWithTail(Service& s, const Context& ctx, int64_t session_id, std::string_view reason,
                           const db::Job& j, const std::string& pattern, watchVitals w) {
  std::string tail, stream, tail_error;
  if (auto t = jobTail(s, ctx, session_id, j.ID); t) {
    tail = std::move(t->text);
    stream = std::move(t->stream);
  } else {
    tail_error = t.error().message();
  }
  // For a job that is still live this yields no matches, so threshold answers carry the tail but
  // no failure lines.
  auto [matches, err] = failMatches(s, ctx, session_id, j.ID, j, pattern);
  w.matches = std::move(matches);
  w.matches_error = std::move(err);
  return keepWatchingAnswer(reason, j, tail, stream, tail_error, w);
}

}  // namespace

// Greps the spool of a job that ended badly and returns the matches with the first error met. Both
// halves can be filled: a stream that fails to search is skipped and the matches of the other are
// kept.
std::pair<std::vector<failMatch>, std::string> failMatches(Service& s, const Context& ctx, int64_t session_id,
                                                           int64_t job_id, const db::Job& job,
                                                           const std::string& pattern) {
  if (!s.Jobs) return {{}, "the spool cannot be searched: the job's host is not connected"};
  // A search is due once the job is no longer live and has a nonzero exit code, a terminating
  // signal or the state lost. Exit code 0 without a signal in another ended state gives an empty
  // pair without asking the host.
  const bool searched =
      !jobLive(job.State) && (job.ExitCode != 0 || !job.TermSignal.empty() || job.State == "lost");
  if (!searched) return {};
  std::vector<std::string> streams;
  // The failing stream goes first so that its matches lead the list. The stream SpoolStream names
  // for an empty argument follows, unless it is the same one, which would list its matches twice.
  if (std::string failing = job.FailingStream(); !failing.empty()) streams.push_back(failing);
  if (auto main = job.SpoolStream(""); main && std::find(streams.begin(), streams.end(), *main) == streams.end()) {
    streams.push_back(*main);
  }
  const std::string pat = pattern.empty() ? std::string(kDefaultFailPattern) : pattern;
  std::vector<failMatch> out;
  std::string first_error;
  for (const auto& stream : streams) {
    auto g = s.Jobs->JobGrep(ctx, session_id, job_id, stream, pat, 0, kFailMatchAfter, kFailMatchMax);
    if (!g) {
      if (first_error.empty()) first_error = g.error().message();
      continue;
    }
    for (auto& m : g->matches) out.push_back(failMatch{stream, std::move(m)});
  }
  return {std::move(out), std::move(first_error)};
}

// Answers at once if the job has already ended, and otherwise repeats keepWatchingRound until it
// gives an answer or an error. Reaching max_wait or the job's deadline gives an answer; reaching
// the watcher's own deadline ends the call with an error.
Result<std::string> keepWatching(Service& s, const Context& ctx, int64_t session_id, ToolRunner*,
                                 const std::string& args) {
  int64_t id = 0, no_output_for = 0, disk_over = 0, rss_over = 0, max_wait = 0;
  bool exit = false;
  std::string pattern;
  // The record holds pointers to the locals above and decoding writes through them. Members left
  // out keep their zero, which the checks below read as not set.
  NumberRecord until{{{"no_output_for", &no_output_for},
                      {"disk_over", &disk_over},
                      {"rss_over", &rss_over},
                      {"max_wait", &max_wait}},
                     {{"exit", &exit}}};
  if (auto st = decodeToolArgs("keep_watching", args, {{"id", &id}, {"fail_pattern", &pattern}, {"until", &until}});
      !st) {
    return Fail(st.error());
  }
  if (id == 0) return Fail(Error("keep_watching: id is required (the job id you were started for)"));
  auto j = jobRecord(s, ctx, session_id, id);
  if (!j) return Fail(j.error());
  // keepWatchingRound dereferences s.Jobs without a test of its own, so this check must stay ahead
  // of the loop.
  if (!s.Jobs) return Fail(Error("keep_watching: this server has no job dispatch wired"));
  // Placed before the until check, so a call about an ended job gets its answer even when it names
  // no condition. The empty last argument leaves the vitals at zero.
  if (!jobLive(j->State)) return answerWithTail(s, ctx, session_id, "exit", *j, pattern, {});
  // Zero and negative numbers count as not set. The exit flag matters only here: the end of the
  // job ends the watch whatever was asked, so the flag is not passed on to the rounds.
  if (no_output_for <= 0 && disk_over <= 0 && rss_over <= 0 && max_wait <= 0 && !exit) {
    return Fail(Error(
        "keep_watching: until is required — say what would end the watch (no_output_for, disk_over, rss_over, exit, "
        "max_wait)"));
  }
  std::optional<int64_t> wait_end;
  // Seconds to milliseconds: 90 becomes 90000. The cap keeps the product within half of the 64-bit
  // range, which leaves room to add the present time.
  if (max_wait > 0) wait_end = jobPollNow() + std::min<int64_t>(max_wait, INT64_MAX / 2000) * 1000;
  // Computed once, ahead of the loop, so the fallback stays put; worked out in each round it would
  // keep moving away.
  const int64_t default_end = jobPollNow() + kDefaultWatchSpanMs;
  // The end of the call: max_wait, or the job's deadline as it is at each round when that comes
  // first (an extension of the job moves it).
  auto callEnd = [&]() -> int64_t {
    std::optional<int64_t> end = wait_end;
    // The earlier of the two wins: with max_wait ending at 5000 and a deadline of 4000 the call
    // ends at 4000. If the activity cannot be read, max_wait stands alone, or the default when
    // there is none.
    if (auto act = db::ActivityByID(s.DB, ctx, j->ActivityID); act && (!end || act->DeadlineAt < *end)) {
      end = act->DeadlineAt;
    }
    return end.value_or(default_end);
  };
  // Thresholds past what the units can express are never reached: cap them so the products stay
  // in range.
  auto cap = [](int64_t v, int64_t unit) { return std::min(v, INT64_MAX / unit); };
  // The zero is a placeholder for end, which the loop sets before each round. Negative thresholds
  // pass through cap unchanged and the round ignores them, since it tests for values above zero.
  watchConditions c{cap(no_output_for, 1000), cap(disk_over, kMB), cap(rss_over, kMB), 0,
                    max_wait > 0 ? "max_wait" : "deadline", pattern};
  for (;;) {
    c.end = callEnd();
    auto answer = keepWatchingRound(s, ctx, session_id, id, c);
    if (!answer) return Fail(answer.error());
    if (*answer) return **answer;
    // The watch keeps its pace, but the wait between rounds is cut into short naps that look at
    // the watcher's own deadline as it is now (extended or shortened meanwhile), which may come
    // long before the job's: reaching it ends the watcher timed out promptly, with no answer for
    // one more model call.
    const auto next_round = std::chrono::steady_clock::now() + jobTiming().watch_poll;
    for (;;) {
      // Tested before the remaining time, so the deadline is checked at least once between two
      // rounds even when the poll interval is zero.
      if (subagentDeadlinePassed(s, ctx, session_id)) {
        return Fail(Error("keep_watching: this session reached its deadline before the watch ended"));
      }
      // Rounding up turns 0.4 ms left into a 1 ms nap. Rounding down would give zero and start the
      // next round early.
      const auto left = std::chrono::ceil<milliseconds>(next_round - std::chrono::steady_clock::now());
      if (left <= milliseconds::zero()) break;
      if (auto st = ctx.Sleep(std::min<milliseconds>(left, kSubagentPollInterval)); !st) return Fail(st.error());
    }
  }
}

// One look at the job. It reads the row, then the vitals, and tests the conditions in a fixed
// order: end of job, silence, disk, memory, end of the call. The first that holds names the
// reason, so a job both silent and over its disk limit is reported as no_output_for. An empty
// result means that the watch goes on. The caller must have checked s.Jobs and set c.end.
Result<std::optional<std::string>> keepWatchingRound(Service& s, const Context& ctx, int64_t session_id,
                                                     int64_t job_id, const watchConditions& c) {
  using answer = std::optional<std::string>;
  auto fresh = db::GetJob(s.DB, ctx, job_id);
  if (!fresh) return Fail(fresh.error());
  db::Job row = std::move(*fresh);
  auto v = s.Jobs->JobVitals(ctx, session_id, job_id);
  if (!v) {
    // The host may have dropped the job's record with its end, which the row may have learnt
    // only while the vitals were asked for: read it once more.
    if (auto again = db::GetJob(s.DB, ctx, job_id); again) row = std::move(*again);
    // This answer is built without asking for the tail or the failure lines, so the tail is empty
    // and the vitals are zero.
    if (!jobLive(row.State)) return answer(keepWatchingAnswer("exit", row, "", "", "", {}));
    return Fail(Errorf("keep_watching: {}", v.error().message()));
  }
  watchVitals w{*v, {}, {}};
  auto fire = [&](std::string_view reason) {
    return answer(answerWithTail(s, ctx, session_id, reason, row, c.fail_pattern, w));
  };
  if (!jobLive(row.State)) return fire("exit");
  const int64_t now = jobPollNow();
  // A job that has printed nothing is measured from its start. With no output, a start at 1000000
  // and no_output_for 60, it trips once the time reaches 1060000. If both times are zero there is
  // nothing to measure from and the condition is skipped.
  const int64_t quiet_since = v->status.last_output_at > 0 ? v->status.last_output_at : v->status.started_at;
  if (c.no_output_for > 0 && quiet_since > 0 && now - quiet_since >= c.no_output_for * 1000) {
    return fire("no_output_for");
  }
  if (c.disk_over > 0 && v->disk_bytes >= c.disk_over * kMB) return fire("disk_over");
  // Where the host cannot count processes, memory never trips.
  if (c.rss_over > 0 && v->procs_known && v->rss_bytes >= c.rss_over * kMB) return fire("rss_over");
  // Tested last, so a threshold crossed in the final round is reported under its own name and not
  // as the end of the wait.
  if (now >= c.end) return fire(c.end_reason);
  return answer();
}

// Creates the session that will watch a job for parent_id and returns its row. The parent, host,
// workspace, project and model are checked before the session exists; after that it is filled in
// step by step, and undo deletes it if a step fails. The child activity, which carries the
// deadline, comes last. A job_id of 0 makes a watcher that is not linked to a job here.
Result<db::Session> SpawnWatcher(Service& s, const Context& ctx, int64_t parent_id, int64_t job_id, bool may_kill,
                                 int64_t deadline_ms) {
  auto parent = db::GetSession(s.DB, ctx, parent_id);
  if (!parent) return Fail(Wrap(fmt::format("spawn watcher: parent session {}", parent_id), parent.error()));
  if (!parent->live()) return Fail(Errorf("spawn watcher: parent session {} has ended", parent_id));
  auto parent_proj = db::ProjectByName(s.DB, ctx, parent->ProjectName);
  if (!parent_proj) {
    return Fail(Wrap(fmt::format("spawn watcher: parent session {}: project {}", parent_id, Quote(parent->ProjectName)),
                     parent_proj.error()));
  }
  if (parent->Purpose == "monitor") {
    return Fail(Errorf(
        "spawn watcher: session {} has purpose {}, so it is itself a watcher: a watcher cannot spawn a watcher",
        parent_id, Quote(parent->Purpose)));
  }
  auto pin = parentHost(s, ctx, *parent, *parent_proj);
  if (!pin) return Fail(Wrap("spawn watcher", pin.error()));
  if (pin->host.empty() || pin->host == "caller") {
    return Fail(Errorf(
        "spawn watcher: parent session {} runs on a calling connection (project {} pins no tool host, or pins "
        "'caller'); a watcher cannot inherit it. Pin a tool host ({}) or run one: kiv-agent tool-host",
        parent_id, Quote(parent_proj->Name), db::ProjectSetAdvice(*parent_proj, "host", "<name>").Text()));
  }
  if (parent->WorkspacePath.empty()) {
    return Fail(Errorf(
        "spawn watcher: parent session {} has no workspace to attach to: a watcher's calls "
        "carry the parent session's cwd, and there is none",
        parent_id));
  }
  const std::string watcher_name = db::WatcherProjectName(parent_proj->Name);
  std::string alias = "watcher";
  if (auto existing = db::ProjectByName(s.DB, ctx, watcher_name); existing) {
    // A row that exists is never repaired: the user may have set it so on purpose.
    auto refuse = [&](std::string_view field, const std::string& have, std::string_view want) {
      return Errorf(
          "spawn watcher: project {} is the watcher project of {}, but its {} is {}, not {} — a job start refuses a "
          "row it cannot run in rather than repair it (project set {} {} {}, or delete it and let the start write it)",
          Quote(existing->Name), Quote(parent_proj->Name), field, Quote(have), Quote(want), existing->Name, field,
          want);
    };
    if (existing->Purpose != "monitor") return Fail(refuse("purpose", existing->Purpose, "monitor"));
    if (existing->Strategy != "attach") return Fail(refuse("strategy", existing->Strategy, "attach"));
    if (auto st = attachError(s, ctx, *existing, pin->host); !st) return Fail(Wrap("spawn watcher", st.error()));
    if (!existing->Model.empty()) alias = existing->Model;
  } else if (!Is(existing.error(), db::ErrNotFound)) {
    return Fail(Wrap("spawn watcher", existing.error()));
  }
  // Resolved before WatcherProject and CreateWatcherSession, so an alias without a model is
  // refused with neither call made.
  auto model = s.resolveAliasModel(ctx, alias);
  if (!model) {
    return Fail(WrapText(fmt::format("spawn watcher: {}\n{}", model.error().message(), remedies(s.DB, ctx, alias, parent_id)),
                         model.error()));
  }
  auto wproj = db::WatcherProject(s.DB, ctx, *parent_proj);
  if (!wproj) return Fail(Wrap("spawn watcher", wproj.error()));
  std::string title(TrimSpace(parent->Title));
  if (title.empty()) title = fmt::format("session {}", parent_id);
  auto created = db::CreateWatcherSession(s.DB, ctx, title + " — watcher", wproj->ID);
  if (!created) return Fail(Wrap("spawn watcher", created.error()));
  const int64_t wid = created->ID;

  // From here on a failure leaves no half-made watcher behind.
  auto undo = [&](Error err) -> Result<db::Session> {
    (void)db::DeleteSession(s.DB, ctx, wid);
    return Fail(std::move(err));
  };
  auto purpose = db::PurposeByName(s.DB, ctx, wproj->Purpose);
  if (!purpose) {
    return undo(Wrap(fmt::format("spawn watcher: read the watcher project's purpose {}", Quote(wproj->Purpose)),
                     purpose.error()));
  }
  const std::string allowed = json::Encode(watcherAllowedTools(purpose->Tools, may_kill));
  if (auto st = db::SetSessionSubagent(s.DB, ctx, wid, parent_id, alias, parent->Depth + 1, pin->host, pin->hostname,
                                       pin->user, allowed, 0);
      !st) {
    return undo(Wrap("spawn watcher", st.error()));
  }
  if (auto st = db::SetSessionModel(s.DB, ctx, wid, model->ID, model->ReasoningEffort); !st) {
    return undo(Wrap("spawn watcher", st.error()));
  }
  db::WorkspaceSnapshot ws{parent->WorkspacePath, "attach", "", pin->host, pin->hostname, pin->user};
  if (auto st = db::SetSessionBinding(s.DB, ctx, wid, wproj->Name, ws); !st) {
    return undo(Wrap("spawn watcher", st.error()));
  }
  if (job_id != 0) {
    if (auto st = db::SetJobWatcher(s.DB, ctx, job_id, wid); !st) return undo(Wrap("spawn watcher", st.error()));
  }
  // The row in created was read before the setters above ran, so it is fetched again to return the
  // model, workspace and other values in place.
  auto back = db::GetSession(s.DB, ctx, wid);
  if (!back) return undo(Wrap(fmt::format("spawn watcher: read back session {}", wid), back.error()));
  if (deadline_ms == 0) {
    return undo(Errorf("spawn watcher: no deadline for watcher of session {} (every activity declares one)",
                       parent_id));
  }
  if (auto made = createChildActivity(s, ctx, parent_id, wid, deadline_ms, NowMs()); !made) {
    return undo(Wrap("spawn watcher", made.error()));
  }
  return back;
}

}  // namespace kiv::agent
