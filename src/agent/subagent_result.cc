// Handing a child's outcome to its parent: the child's answer, the clause about a watched job,
// the once-only handover and the draining of outcome notices that arrive after it.
#include <fmt/format.h>

#include "agent/service.h"
#include "agent/subagents.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/transcript/messages.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "db/work/notices.h"

namespace kiv::agent {

// Turns a child's end into the text its parent reads, and settles the notices that would tell the
// same again. SubagentAnswer prefers the message recorded as the answer and otherwise takes the
// newest assistant message, or an empty string. subagentResult builds the whole text first and
// marks the outcome reported only afterwards, so a failed read leaves the notices pending.
// subagentResultDrained then appends duplicates still queued for the owner.
Result<std::string> SubagentAnswer(Service& s, const Context& ctx, const db::Activity& activity) {
  int64_t answer_id = 0;
  if (auto id = db::ActivityAnswerMessage(s.DB, ctx, activity.ID); id) {
    answer_id = *id;
  } else if (!Is(id.error(), db::ErrNotFound)) {
    return Fail(id.error());
  }
  // Zero means that no answer was recorded, either because the lookup found none or because it
  // returned 0.
  if (answer_id != 0) {
    auto m = db::MessageByID(s.DB, ctx, activity.RefID, answer_id);
    if (!m) return Fail(m.error());
    return m->Content;
  }
  auto msgs = db::ListMessages(s.DB, ctx, activity.RefID);
  if (!msgs) return Fail(msgs.error());
  for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
    if (it->Role == "assistant") return it->Content;
  }
  return std::string();
}

// Gives a clause to append, starting with its own semicolon, or nothing for a null job. A state
// outside the three live ones is told as ended, with its exit code.
std::string WatchedJobClause(const db::Job* job) {
  if (job == nullptr) return "";
  if (job->State == "idle" || job->State == "starting" || job->State == "running") {
    return fmt::format("; the job it was watching ({}) is still {} ({} bytes produced so far)", job->ID, job->State,
                       job->BytesProduced);
  }
  return fmt::format("; the job it was watching ({}) has ended ({}, exit code {})", job->ID, job->State,
                     job->ExitCode);
}

// Reading the result is also what consumes it: the two marks at the end are part of the contract.
// A state that is neither exited, failed nor unstarted yields just the id and state.
Result<std::string> subagentResult(Service& s, const Context& ctx, int64_t session_id, const db::Activity& activity) {
  std::string out = fmt::format("subagent {} {}", activity.RefID, activity.State);
  if (activity.State == "exited") {
    auto answer = SubagentAnswer(s, ctx, activity);
    if (!answer) return Fail(answer.error());
    std::string text =
        answer->empty() ? fmt::format("subagent {} finished", activity.RefID) : "finished: " + *answer;
    std::optional<db::Job> watched;
    if (auto j = db::JobWatchedBy(s.DB, ctx, activity.RefID); j) {
      watched = std::move(*j);
    } else if (!Is(j.error(), db::ErrJobNotFound) && !Is(j.error(), db::ErrNotFound)) {
      // The clause about the job is an extra, so a failed lookup is logged and the answer still
      // goes out.
      s.log().Warn("subagent.wait: watched-job lookup failed", {{"session", activity.RefID}, {"err", j.error()}});
    }
    out = text + WatchedJobClause(watched ? &*watched : nullptr);
  } else if (activity.State == "failed" || activity.State == "unstarted") {
    if (!activity.Reason.empty()) out += fmt::format(" ({})", activity.Reason);
    auto last = lastErrorRecord(s, ctx, activity.RefID);
    if (!last) return Fail(last.error());
    if (!last->empty()) {
      out += ": " + *last;
    } else {
      // A failure the server met outside a turn (the completion gate, an unreachable host) is told
      // only in the owner's notice, which this answer marks delivered: hand its text over here.
      auto pending = db::UndeliveredNotices(s.DB, ctx, session_id);
      if (!pending) return Fail(pending.error());
      for (const auto& n : *pending) {
        // The notice body replaces the text built so far, reason included, and the last match
        // wins.
        if (n.ActivityID == activity.ID && n.Kind == "failed") out = std::string(TrimSpace(n.Body));
      }
    }
  }
  if (auto st = db::MarkActivityOutcomeReported(s.DB, ctx, activity.ID, session_id); !st) return Fail(st.error());
  if (auto st = db::MarkActivityNoticesDelivered(s.DB, ctx, session_id, activity.ID); !st) return Fail(st.error());
  return out;
}

Result<std::string> subagentResultDrained(Service& s, const Context& ctx, int64_t session_id,
                                          const db::Activity& activity) {
  auto out = subagentResult(s, ctx, session_id, activity);
  if (!out) return out;
  return takeQueuedDuplicates(s, ctx, session_id, std::move(*out));
}

// Goes through all undelivered notices of the session, not just those of one activity, and takes
// the ones judged duplicates. Others stay queued for normal delivery.
Result<std::string> takeQueuedDuplicates(Service& s, const Context& ctx, int64_t session_id, std::string result) {
  auto pending = db::UndeliveredNotices(s.DB, ctx, session_id);
  if (!pending) return Fail(pending.error());
  std::string lines;
  for (const auto& n : *pending) {
    auto dup = db::OutcomeNoticeIsDuplicate(s.DB, ctx, session_id, n);
    if (!dup) return Fail(dup.error());
    if (!*dup) continue;
    if (auto st = db::MarkNoticeDelivered(s.DB, ctx, n.ID); !st) return Fail(st.error());
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("⚠ notice ({}): {}", n.Kind, TrimSpace(n.Body));
  }
  if (lines.empty()) return result;
  return result + "\n" + lines;
}

// Returns the newest error message of the session; an empty string means there is none and is not
// a failure.
Result<std::string> lastErrorRecord(Service& s, const Context& ctx, int64_t session_id) {
  auto msgs = db::ListMessages(s.DB, ctx, session_id);
  if (!msgs) return Fail(msgs.error());
  for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
    if (it->Role == "error") return it->Content;
  }
  return std::string();
}

// Flattens an error to one line and cuts it to kLastErrorRunes characters, counted in runes so
// that no multi-byte character is split.
std::string cutLastError(const std::string& text) {
  // One blank for every run of white space, line breaks included.
  std::string flat;
  std::string_view rest = text;
  bool gap = false;
  while (!rest.empty()) {
    DecodedRune r = DecodeRune(rest);
    // A zero width counts as one byte, or the loop would not advance.
    size_t width = r.width == 0 ? 1 : r.width;
    if (IsSpace(r.rune)) {
      gap = true;
    } else {
      // The blank is written only before the next visible character, so leading and trailing white
      // space vanish: " a \n b " gives "a b".
      if (gap && !flat.empty()) flat += ' ';
      gap = false;
      flat.append(rest.substr(0, width));
    }
    rest.remove_prefix(width);
  }
  size_t runes = 0, cut = flat.size();
  for (size_t i = 0; i < flat.size();) {
    // Reached only if text remains beyond the limit; a text of exactly that length is returned
    // whole, without the ellipsis.
    if (runes == kLastErrorRunes) {
      cut = i;
      break;
    }
    DecodedRune r = DecodeRune(std::string_view(flat).substr(i));
    i += r.width == 0 ? 1 : r.width;
    ++runes;
  }
  if (cut == flat.size()) return flat;
  std::string kept(TrimSpace(std::string_view(flat).substr(0, cut)));
  return kept + "…";
}

}  // namespace kiv::agent
