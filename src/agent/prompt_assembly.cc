// The system prompt of a session's requests, its size budget, and the standing block of the
// session's live work.
//
// The prompt is the active system prompt; the other fragment sources (memories, project, write
// rule, context files, purpose, skills, stored fragments) join it as they land. It is assembled
// afresh for every model call, so an edit takes effect at the next request of any session.
#include <fmt/format.h>

#include "agent/service.h"
#include "agent/turn_run.h"
#include "db/config/models.h"
#include "db/config/prompts.h"
#include "db/core/db.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "prompt/prompt.h"
#include "base/clock.h"
#include "base/format.h"

namespace kiv::agent {

Result<std::vector<llm::Message>> Service::assemblePrompt(const Context& ctx, int64_t session_id,
                                                          const std::vector<db::Attribute>& /*pile*/) {
  auto active = db::ActiveSystemPrompt(DB, ctx);
  if (!active) return Fail(Wrap("prompt assembly: active system prompt", active.error()));
  std::vector<llm::Message> out;
  if (!active->Content.empty()) out.push_back(llm::Message{.role = "system", .content = active->Content});
  if (auto st = enforcePromptBudget(*this, ctx, session_id, out); !st) return Fail(st.error());
  return out;
}

Status enforcePromptBudget(Service& s, const Context& ctx, int64_t session_id,
                           const std::vector<llm::Message>& system) {
  if (session_id == 0) return Ok();
  auto sess = db::GetSession(s.DB, ctx, session_id);
  if (!sess) {
    return Fail(WrapText(fmt::format("prompt budget: session {}: {}", session_id, sess.error().message()),
                         sess.error()));
  }
  if (!sess->ModelID) return Ok();
  auto budget = db::ModelBudgetByID(s.DB, ctx, *sess->ModelID);
  if (!budget) {
    return Fail(WrapText(fmt::format("prompt budget: model {}: {}", *sess->ModelID, budget.error().message()),
                         budget.error()));
  }
  if (budget->Kib <= 0) return Ok();
  int64_t total = 0;
  for (const auto& m : system) total += static_cast<int64_t>(m.content.size());
  if (total <= int64_t{budget->Kib} * 1024) return Ok();
  std::string text = fmt::format(
      "session {}: assembled system prompt is {} bytes, over the {} KiB budget of {} (ASM-10): the prompt is refused "
      "whole, never truncated. Fragment bytes:\n",
      session_id, total, budget->Kib, budget->Path);
  for (const auto& m : system) text += fmt::format("  {:<30} {}\n", "base", m.content.size());
  text +=
      "Raise the budget (`model budget <provider>/<model> <kib>`) or shrink the assembly — a bare purpose, fewer "
      "context files or shorter memories is the usual cut.";
  return Fail(Error(std::move(text)));
}

namespace {

// Whole seconds, halves away from zero, as "1h2m3s".
std::string standingDuration(int64_t ms) {
  int64_t secs = ms >= 0 ? (ms + 500) / 1000 : -((-ms + 500) / 1000);
  return DurationText(std::chrono::seconds(secs));
}

}  // namespace

std::string standingBlockContent(Service& s, const Context& ctx, int64_t session_id) {
  auto acts = db::LiveActivitiesByOwner(s.DB, ctx, session_id);
  if (!acts || acts->empty()) return "";
  const int64_t now = NowMs();
  prompt::StandingStatusBlockData data{.Prefix = "Live activities", .Activities = {}};
  for (const auto& a : *acts) {
    prompt::StandingActivity sa;
    sa.What = fmt::format("{} {}", a.Kind, a.RefID);
    if (a.Kind == "subagent") {
      if (auto child = db::GetSession(s.DB, ctx, a.RefID); child && !child->Title.empty()) {
        sa.What = fmt::format("{} {} {}", a.Kind, a.RefID, Quote(child->Title));
      }
    } else if (a.Kind == "job") {
      if (auto job = db::GetJob(s.DB, ctx, a.RefID); job && !job->Command.empty()) {
        std::string cmd = job->Command;
        if (cmd.size() > 60) cmd = cmd.substr(0, 59) + "…";
        sa.What = fmt::format("{} {} {}", a.Kind, a.RefID, cmd);
      }
    }
    sa.State = a.State;
    sa.RefID = a.RefID;
    sa.How = a.Kind == "job" ? fmt::format("job verb output, id {}, to read its spool", a.RefID)
                             : fmt::format("subagent verb output, id {}, to read its transcript", a.RefID);
    sa.Elapsed = standingDuration(now - a.CreatedAt);
    sa.Remaining = standingDuration(a.DeadlineAt - now);
    data.Activities.push_back(std::move(sa));
  }
  return prompt::StandingStatusBlock(data);
}

Status recordStandingBlock(Service& s, const Context& ctx, int64_t session_id) {
  std::string block = standingBlockContent(s, ctx, session_id);
  if (block.empty()) return Ok();
  db::NewMessage m;
  m.SessionID = session_id;
  m.Role = "standing";
  m.Content = std::move(block);
  if (auto r = db::AddMessage(s.DB, ctx, m); !r) return Fail(Wrap("record standing status block", r.error()));
  return Ok();
}

}  // namespace kiv::agent
