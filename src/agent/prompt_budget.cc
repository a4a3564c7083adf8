// The size budget of a session's system prompt and the report of what the prompt is made of.
//
// A model may declare a budget in KiB; a prompt over it is refused whole, never truncated, both
// inside every assembly (a turn whose prompt grew past it fails at its next call) and once when a
// session is about to exist (so a refused session is never created).
#include <fmt/format.h>

#include <algorithm>

#include "agent/prompt_assembly.h"
#include "agent/service.h"
#include "agent/turn_run.h"
#include "db/config/models.h"
#include "db/core/db.h"
#include "db/projects/project_fields.h"
#include "db/projects/workspace.h"
#include "db/transcript/sessions.h"

namespace kiv::agent {

// ---- report rows ----

json::Value PromptFragmentRow::ToJSON() const {
  json::Value v = json::Value::object();
  v["name"] = Name;
  v["category"] = Category;
  v["source"] = Source;
  v["content"] = Content;
  if (!Requires.empty()) v["requires"] = Requires;
  if (!Forbids.empty()) v["forbids"] = Forbids;
  v["sort_order"] = SortOrder;
  v["matched"] = Matched;
  if (Disabled) v["disabled"] = true;
  if (!SuppressedBy.empty()) v["suppressed_by"] = SuppressedBy;
  if (!Placement.empty()) v["placement"] = Placement;
  return v;
}

std::string PromptFragmentRow::String() const {
  std::string out = fmt::format("  {:<24} {:<8} {:<8} order={}", Name, Category, Source, SortOrder);
  if (!Matched) out += "  [not selected]";
  if (Disabled) out += "  [disabled]";
  if (!SuppressedBy.empty()) out += "  [suppressed by " + SuppressedBy + "]";
  if (!Placement.empty()) out += "  [" + Placement + "]";
  return out;
}

std::vector<PromptFragmentRow> reportRows(Service& s, const Context& ctx, int64_t session_id,
                                          const std::vector<fragment>& candidates,
                                          const std::map<size_t, std::string>& suppressedBy,
                                          const std::set<std::string>& names) {
  std::vector<PromptFragmentRow> rows;
  rows.reserve(candidates.size() + 1);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const fragment& f = candidates[i];
    PromptFragmentRow r;
    r.Name = f.name;
    r.Category = f.category;
    r.Source = f.source;
    r.Content = f.content;
    r.Requires = f.requires_;
    r.Forbids = f.forbids;
    r.SortOrder = f.order;
    r.Disabled = f.disabled;
    r.Matched = selectorsMatch(f.requires_, f.forbids, names);
    if (auto it = suppressedBy.find(i); it != suppressedBy.end() && r.Matched && !r.Disabled) {
      r.SuppressedBy = it->second;
    }
    rows.push_back(std::move(r));
  }
  // The standing block reaches the model as a transcript row, never as a system message; the
  // report shows it so a user sees everything the model is told.
  if (std::string block = s.standingBlockContent(ctx, session_id); !block.empty()) {
    PromptFragmentRow r;
    r.Name = "standing";
    r.Category = "standing";
    r.Source = "code";
    r.Content = std::move(block);
    r.SortOrder = fragOrder("standing");
    r.Matched = true;
    r.Placement = "transcript row, replayed as role=user";
    rows.push_back(std::move(r));
  }
  return rows;
}

// ---- the budget ----

std::string PromptBudgetRefusal::Text() const {
  std::string out = fmt::format(
      "session {}: assembled system prompt is {} bytes, over the {} KiB budget of {}: the prompt is refused "
      "whole, never truncated. Fragment bytes:\n",
      sessionID, total, budgetKib, modelPath);
  for (const auto& r : rows) out += fmt::format("  {:<30} {}\n", r.Name, r.Content.size());
  out +=
      "Raise the budget (`model budget <provider>/<model> <kib>`) or shrink the assembly — a bare purpose, fewer "
      "context files or shorter memories is the usual cut.";
  return out;
}

Error PromptBudgetRefusal::ToError() const { return Error(Text()).WithPayload(*this); }

Status checkPromptBudget(int64_t session_id, const std::vector<PromptFragmentRow>& report, int64_t budget_kib,
                         const std::string& model_path) {
  if (budget_kib <= 0) return Ok();
  // What the model is sent as system prompt: the selected fragments, plus each offered skill's
  // description on top of the listing that already names it.
  PromptBudgetRefusal refusal;
  for (const auto& r : report) {
    if (!r.Matched || r.Disabled || !r.SuppressedBy.empty() || !r.Placement.empty()) continue;
    refusal.total += static_cast<int64_t>(r.Content.size());
    refusal.rows.push_back(r);
  }
  if (refusal.total <= budget_kib * 1024) return Ok();
  refusal.sessionID = session_id;
  refusal.modelPath = model_path;
  refusal.budgetKib = budget_kib;
  std::stable_sort(refusal.rows.begin(), refusal.rows.end(), [](const PromptFragmentRow& a, const PromptFragmentRow& b) {
    return a.Content.size() > b.Content.size();
  });
  return Fail(refusal.ToError());
}

Status enforcePromptBudget(Service& s, const Context& ctx, int64_t session_id, const PromptAssembly& assembly,
                           const db::Model* model) {
  int64_t model_id = 0;
  if (model) {
    model_id = model->ID;
  } else {
    if (session_id == 0) return Ok();
    auto sess = db::GetSession(s.DB, ctx, session_id);
    if (!sess) {
      return Fail(WrapText(fmt::format("prompt budget: session {}: {}", session_id, sess.error().message()),
                           sess.error()));
    }
    if (!sess->ModelID) return Ok();
    model_id = *sess->ModelID;
  }
  auto budget = db::ModelBudgetByID(s.DB, ctx, model_id);
  if (!budget) {
    return Fail(WrapText(fmt::format("prompt budget: model {}: {}", model_id, budget.error().message()),
                         budget.error()));
  }
  return checkPromptBudget(session_id, assembly.report, budget->Kib, budget->Path);
}

Status Service::EnforcePromptBudget(const Context& ctx, int64_t session_id, const db::Model* model) {
  std::optional<db::Model> resolved;
  if (!model) {
    auto project = db::ProjectBySession(DB, ctx, session_id);
    if (!project) {
      return Fail(WrapText(fmt::format("prompt budget: session {}: {}", session_id, project.error().message()),
                           project.error()));
    }
    const std::string alias = project->Model.empty() ? "main" : project->Model;
    // With no model to hold the prompt against, the first turn's assembly checks it against the
    // model the session gets bound to.
    auto m = resolveAliasModel(ctx, alias);
    if (!m) return Ok();
    resolved = std::move(*m);
    model = &*resolved;
  }
  auto assembly = assemblePrompt(ctx, session_id, {}, nullptr);
  if (!assembly) return Fail(Wrap("prompt budget", assembly.error()));
  return enforcePromptBudget(*this, ctx, session_id, *assembly, model);
}

Result<Service::PromptReport> Service::AssemblePromptReport(const Context& ctx, int64_t session_id,
                                                            const std::vector<db::Attribute>& pile,
                                                            SkillScanner* scanner) {
  std::optional<SkillInventory> inv;
  if (session_id > 0 && scanner) {
    if (auto sess = db::GetSession(DB, ctx, session_id)) inv = scanSkills(ctx, *sess, scanner);
  }
  auto assembly = assemblePrompt(ctx, session_id, pile, inv ? &*inv : nullptr);
  if (!assembly) return Fail(assembly.error());
  return PromptReport{.fragments = std::move(assembly->report), .messages = std::move(assembly->systemMsgs)};
}

}  // namespace kiv::agent
