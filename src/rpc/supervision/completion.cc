// The subagent completion gate. A subagent has nobody to say it is done: its driver asks here, at
// the top of every iteration and under the session's turn lock, whether it may end now. It may
// when it has no live children, no unread notice that still matters, a final answer as its last
// message (the one recorded for its activity, if any), and, for a worktree or clone, a clean and
// pushed tree. A tree that is not clean is refused with a cleanup request, and after too many
// refusals the subagent fails. A complete subagent's descendants and session are ended, its tree
// torn down, its activity set "exited", and its owner told in a "finished" notice.
#include <fmt/format.h>

#include <cmath>

#include "agent/service.h"
#include "agent/subagents.h"
#include "base/clock.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/messages.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "db/work/notices.h"
#include "db/work/usage.h"
#include "rpc/supervision/completion.h"
#include "rpc/supervision/drivers.h"
#include "rpc/supervision/trees.h"
#include "rpc/transport/conn_server.h"
#include "rpc/turns/workspaces.h"
#include "toolhost/workspace/clientprotocol.h"

namespace kiv::rpc {

namespace {

// Refused completions a subagent gets before it fails: the fourth refusal fails it.
constexpr int64_t kMaxCleanupTurns = 3;
// Counted in decoded characters rather than bytes, so a cut never falls inside a multibyte
// character.
constexpr size_t kVerdictRunes = 120;

// An empty text, an empty list and a JSON null all mean no calls. The text is compared, not
// parsed, so anything else counts as carrying calls.
bool carriesToolCalls(const db::Message& m) {
  std::string_view t = TrimSpace(m.ToolCalls);
  return !t.empty() && t != "[]" && t != "null";
}

// The separator is written before each entry once there is text: "a" and "b" with "; " give "a;
// b", and an empty list gives an empty string.
std::string joinLines(const std::vector<std::string>& entries, std::string_view sep) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += sep;
    out += e;
  }
  return out;
}

// Besides telling the subagent something, the added message makes the session's last message a
// user's, so subagentComplete answers false until the subagent has replied.
Status addUserMessage(db::DB& db, const Context& ctx, int64_t session_id, std::string text) {
  db::NewMessage m;
  m.SessionID = session_id;
  m.Role = "user";
  m.Content = std::move(text);
  auto r = db::AddMessage(db, ctx, m);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace

// ---- texts ----

std::string answerVerdictLine(std::string_view answer) {
  // Finds the first line that is not blank and gives it back trimmed, shortened if it is too long.
  // For "\n  \nDone.\nDetails" the first two lines are skipped and "Done." is returned; an answer
  // of blank lines gives an empty string.
  while (!answer.empty()) {
    const size_t nl = answer.find('\n');
    std::string_view line = TrimSpace(answer.substr(0, nl));
    // Without a further newline the rest becomes empty, which ends the loop after this line.
    answer = nl == std::string_view::npos ? std::string_view{} : answer.substr(nl + 1);
    if (line.empty()) continue;
    size_t runes = 0, cut = 0;
    while (cut < line.size() && runes < kVerdictRunes) {
      // Moves on by at least one byte, so a decoder that reports a width of zero cannot hold the
      // loop in place.
      cut += std::max<size_t>(1, DecodeRune(line.substr(cut)).width);
      ++runes;
    }
    // A line of exactly 120 characters ends with the cut at its size and is returned whole; from
    // 121 on it is cut, and the ellipsis is added to the 120.
    if (cut >= line.size()) return std::string(line);
    return std::string(TrimSpace(line.substr(0, cut))) + "…";
  }
  return "";
}

std::string finishedNoticeBody(const db::Activity& activity, const std::string& quoted_title,
                               std::chrono::milliseconds elapsed, int64_t messages, int64_t tokens,
                               std::string_view answer, const db::Job* watched) {
  // Rounded to the nearest second, halves upwards: 1499 ms counts as 1 second, 1500 ms as 2.
  const auto seconds = std::chrono::seconds(static_cast<int64_t>(std::llround(elapsed.count() / 1000.0)));
  // The title brings its own leading space, so an untitled subagent leaves no gap before
  // "finished".
  std::string body = fmt::format("subagent {}{} finished in {} ({} turns, {} tokens)", activity.RefID, quoted_title,
                                 DurationText(seconds), messages, tokens);
  body += agent::WatchedJobClause(watched);
  if (std::string verdict = answerVerdictLine(answer); !verdict.empty()) body += ": " + verdict;
  return body;
}

std::string completionRefusedMessage(const std::string& reason) {
  return fmt::format(
      "Your session cannot end yet: the completion gate refused it. {} Clean the workspace up — commit and push the "
      "work to origin, or discard it — then give your final answer again. (A session that cannot clean its "
      "workspace after a few attempts fails loudly instead of looping.)",
      reason);
}

// ---- the gate ----

Result<bool> Completion::subagentComplete(const Context& ctx, const db::Activity& activity) {
  // The answer true means the outcome is settled: exited, failed, or already reported by whoever
  // ended the activity first. False means the subagent must go on, and an error means that nothing
  // could be decided.
  if (db_ == nullptr) return Fail(std::string("completion gate: the server has no store"));
  const int64_t sid = activity.RefID;
  // The checks that need only the store come first; the workspace, which has to be asked for
  // through a request, is examined only when all of them have passed.
  auto live = db::LiveChildCount(*db_, ctx, sid);
  if (!live) return Fail(live.error());
  if (*live > 0) return false;

  auto pending = subagentNoticePending(ctx, activity);
  if (!pending) return Fail(pending.error());
  if (*pending) return false;

  auto msgs = db::ListMessages(*db_, ctx, sid);
  if (!msgs) return Fail(msgs.error());
  // The empty case is tested first because back() needs an element. A last message that still
  // carries tool calls is a step in the work, not a final answer.
  if (msgs->empty() || msgs->back().Role != "assistant" || carriesToolCalls(msgs->back())) return false;
  const int64_t last_id = msgs->back().ID;

  auto gate = subagentEndGate(ctx, sid);
  if (!gate) {
    // An unreadable workspace is not counted as a refusal, since the subagent could not clean up
    // what cannot even be examined; it fails at once.
    drivers_.failSubagent(ctx, activity,
                 WrapText(fmt::format("subagent {}: completion gate cannot read its workspace: {}", sid,
                                      gate.error().message()),
                          gate.error()),
                 "", false);
    return true;
  }
  if (!gate->clean) return completionGateRefused(ctx, activity, gate->reason);

  // Zero stands for no recorded answer, and so does ErrNotFound; any other error leaves the
  // question open and is passed on.
  int64_t answer = 0;
  if (auto a = db::ActivityAnswerMessage(*db_, ctx, activity.ID); a) {
    answer = *a;
  } else if (!Is(a.error(), db::ErrNotFound)) {
    return Fail(a.error());
  }
  // With 57 as the last message, a recorded answer of 57, or none, completes the subagent. A
  // recorded 41 means the conversation went on after that answer, so a fresh one is asked for.
  if (answer == 0 || answer == last_id) {
    // The session is ended before the activity is marked, so an activity set to "exited" here has
    // had its teardown attempted already.
    completeEndSession(ctx, sid);
    auto set = db::SetActivityStateIfLive(*db_, ctx, activity.ID, "exited");
    if (!set) return Fail(set.error());
    // A timeout or kill that landed while the gate ran has reported the outcome already.
    if (!*set) return true;
    return deliverFinishedNotice(ctx, activity);
  }
  if (auto st = reaskFinalAnswer(ctx, activity); !st) return Fail(st.error());
  return false;
}

Result<bool> Completion::subagentNoticePending(const Context& ctx, const db::Activity& activity) {
  auto notices = db::UndeliveredNotices(*db_, ctx, activity.RefID);
  if (!notices) return Fail(notices.error());
  for (const db::Notice& n : *notices) {
    // An outcome this session already heard through a wait keeps nobody alive; it stays
    // undelivered when the session ends.
    auto dup = db::OutcomeNoticeIsDuplicate(*db_, ctx, activity.RefID, n);
    if (!dup) return Fail(dup.error());
    // One notice that still matters is enough, so the rest are not looked at.
    if (!*dup) return true;
  }
  return false;
}

Result<Completion::EndGate> Completion::subagentEndGate(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return EndGate{true, ""};
  auto s = db::GetSession(*db_, ctx, session_id);
  if (!s || s->WorkspacePath.empty()) return EndGate{true, ""};
  auto project = db::ProjectByName(*db_, ctx, s->ProjectName);
  if (!project) return EndGate{true, ""};
  const db::WorkspaceSnapshot snap = db::BoundWorkspace(*s, &*project);
  // Shared and attached workspaces belong to more than this session and are never examined.
  if (snap.Strategy != "worktree" && snap.Strategy != "clone") return EndGate{true, ""};
  toolhost::WorkspaceStatusResult st;
  // Only a failed status request is an error here, and subagentComplete turns it into a failure of
  // the subagent; an unclean tree is an ordinary answer with a reason.
  if (auto r = workspaces_.statusWorkspaceOnBinding(ctx, project->Name, snap, "", "", "", &st); !r) return Fail(r.error());
  if (!st.exists) return EndGate{true, ""};  // nothing left to lose
  // Uncommitted work is reported before unpushed commits. A tree with both is refused for the
  // first, and for the second when the subagent tries again after committing.
  if (!st.dirty.empty()) {
    return EndGate{false, fmt::format("the workspace at {} has uncommitted or untracked work:\n  {}", snap.Path,
                                      joinLines(st.dirty, "\n  "))};
  }
  // Only the value "ahead" refuses; any other value lets the session end.
  if (st.pushed == "ahead") {
    return EndGate{false, fmt::format("the current branch {} holds commits no remote ref reaches — push them, or "
                                      "discard them",
                                      st.branch)};
  }
  return EndGate{true, ""};
}

Result<bool> Completion::completionGateRefused(const Context& ctx, const db::Activity& activity,
                                           const std::string& reason) {
  // The count is kept with the activity in the store, so it carries over from one call of the gate
  // to the next.
  auto count = db::IncrementActivityCleanupTurns(*db_, ctx, activity.ID);
  if (!count) return Fail(count.error());
  // Counts 1, 2 and 3 send a cleanup request; 4 is greater than 3 and fails the subagent, with the
  // last reason in the error.
  if (*count > kMaxCleanupTurns) {
    drivers_.failSubagent(ctx, activity,
                 Error(fmt::format("subagent {}: its workspace refused to end after {} refused final answers: {}",
                                   activity.RefID, *count, reason)),
                 "", false);
    return true;
  }
  if (auto st = addUserMessage(*db_, ctx, activity.RefID, completionRefusedMessage(reason)); !st) {
    return Fail(st.error());
  }
  // If the old record stayed, say at 57, a new final answer 63 would not match it, and the
  // subagent would be asked once more for an answer it had just given.
  if (auto st = db::ClearActivityAnswer(*db_, ctx, activity.ID); !st) return Fail(st.error());
  return false;
}

Status Completion::reaskFinalAnswer(const Context& ctx, const db::Activity& activity) {
  // The message is added before the record is cleared. If adding it fails, the mismatch is still
  // there, and the next call comes back to this point.
  if (auto st = addUserMessage(*db_, ctx, activity.RefID, std::string(kReaskFinalAnswer)); !st) return st;
  // Cleared so that the next final answer is the one recorded.
  return db::ClearActivityAnswer(*db_, ctx, activity.ID);
}

void Completion::completeEndSession(const Context& ctx, int64_t session_id) {
  // Descendants go first, so no session below this one is left working when its parent's workspace
  // is removed.
  trees_.endDescendants(ctx, session_id);
  // The claim lets one party at a time tear a session down, so the workspace is not destroyed
  // twice at once.
  SessionTrees::EndClaim claim = trees_.claimEndWatch(session_id);
  if (!claim.claimed) return;  // whoever holds it ends the session
  // Gives the claim back when the function is left, whichever of the steps below failed.
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{claim.release};
  if (auto st = destroySubagentWorkspace(ctx, session_id); !st) {
    // A leftover workspace does not keep the session open: the failure is logged and the row is
    // still marked ended below.
    logger_->Warn("subagent completion: workspace left in place (destroy failed — recorded leak)",
                  {{"session", session_id}, {"err", st.error()}});
  }
  if (auto st = db::EndSession(*db_, ctx, session_id); !st) {
    logger_->Warn("subagent completion: session row could not be marked ended",
                  {{"session", session_id}, {"err", st.error()}});
  }
}

Result<bool> Completion::deliverFinishedNotice(const Context& ctx, const db::Activity& activity) {
  const int64_t sid = activity.RefID;
  // The figures, the title, the answer and the watched job only dress up the notice. A failure to
  // read one of them leaves zeros or an empty part and does not hold the notice back.
  int64_t messages = 0, tokens = 0;
  if (auto stats = db::SessionStats(*db_, ctx, sid); stats) {
    messages = stats->turns;
    tokens = stats->tokens;
  }
  // Held at zero in case the clock was set back since the activity was created.
  const auto elapsed = std::chrono::milliseconds(std::max<int64_t>(0, NowMs() - activity.CreatedAt));
  std::string title;
  if (auto s = db::GetSession(*db_, ctx, sid); s && !s->Title.empty()) title = " " + Quote(s->Title);
  std::string answer;
  if (agent_ != nullptr) {
    if (auto a = agent::SubagentAnswer(*agent_, ctx, activity); a) answer = std::move(*a);
  }
  std::optional<db::Job> watched;
  if (auto j = db::JobWatchedBy(*db_, ctx, sid); j) {
    // A session that watches no job is the ordinary case, so only other errors are logged.
    watched = std::move(*j);
  } else if (!Is(j.error(), db::ErrJobNotFound)) {
    logger_->Warn("subagent completion: watched-job lookup failed", {{"session", sid}, {"err", j.error()}});
  }
  const std::string body =
      finishedNoticeBody(activity, title, elapsed, messages, tokens, answer, watched ? &*watched : nullptr);
  // Without an owner there is nobody to tell, and the subagent is complete all the same.
  if (activity.OwnerSession != 0) {
    db::Notice n;
    n.SessionID = activity.OwnerSession;
    n.Kind = "finished";
    n.ActivityID = activity.ID;
    n.Body = body;
    // The notice is stored before the owner is woken, so the woken owner can find it.
    if (auto r = db::AddNotice(*db_, ctx, std::move(n)); !r) return Fail(r.error());
    drivers_.wake(activity.OwnerSession);
  }
  return true;
}

// ---- the teardown ----

Status Completion::destroySubagentWorkspace(const Context& ctx, int64_t session_id) {
  if (db_ == nullptr) return Ok();
  auto s = db::GetSession(*db_, ctx, session_id);
  if (!s || s->WorkspacePath.empty()) return Ok();
  auto project = db::ProjectByName(*db_, ctx, s->ProjectName);
  if (!project) return Ok();
  const db::WorkspaceSnapshot snap = db::BoundWorkspace(*s, &*project);
  // A workspace of any other strategy is left as it is, and that counts as success.
  if (snap.Strategy != "worktree" && snap.Strategy != "clone" && snap.Strategy != "shared") return Ok();
  if (snap.Strategy != "shared") {
    // Another live session recorded at the same path would lose its files, so the removal is
    // refused. A failed lookup refuses as well, because it cannot rule such a session out.
    auto other = db::LiveSessionAtWorkspace(*db_, ctx, snap.Path, session_id);
    if (!other) return Fail(other.error());
    if (*other != 0) {
      // Wraps ErrWorkspaceHeld, so a caller can tell this refusal from other failures without
      // reading the text.
      return Fail(WrapText(fmt::format("{}: live session {} records the same path {}", ErrWorkspaceHeld.text(),
                                       *other, Quote(snap.Path)),
                           Error(ErrWorkspaceHeld)));
    }
  }
  // For a shared workspace the host removes only the session's scratch directory.
  toolhost::WorkspaceDestroyParams params{snap.Strategy, snap.Base, snap.Path, session_id, false};
  json::Value raw;
  if (auto st = workspaces_.workspaceRequest(ctx, project->Name, "workspace.destroy", params.ToJSON(), snap, &raw); !st) {
    return st;
  }
  // An answer that cannot be decoded counts as a failure, since it does not show what became of
  // the tree.
  auto res = toolhost::WorkspaceDestroyResult::FromJSON(raw);
  if (!res) return Fail(res.error());
  // A refusal is recognised by the two together: nothing removed and a list of what stood in the
  // way. Nothing removed with an empty list is taken as done.
  if (!res->removed && !res->dirty.empty()) {
    return Fail(fmt::format("workspace.destroy refused: {}", joinLines(res->dirty, "; ")));
  }
  return Ok();
}

}  // namespace kiv::rpc
