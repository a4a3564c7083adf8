// The system prompt of a session's requests: candidates from nine sources (the active prompt,
// memories, the project's identity, instructions, write rule and context files, the purpose, the
// turn's skills and the stored fragments), selected by the turn's attribute pile and sorted. It
// is assembled afresh for every model call, so an edit takes effect at the next request of any
// session; it only reads the store.
#include <fmt/format.h>

#include <algorithm>

#include "agent/prompt_assembly.h"
#include "agent/service.h"
#include "agent/tools.h"
#include "agent/turn_run.h"
#include "base/clock.h"
#include "base/format.h"
#include "db/config/fragments.h"
#include "db/config/prompts.h"
#include "db/core/db.h"
#include "db/core/sql.h"
#include "db/projects/context_cache.h"
#include "db/projects/project_fields.h"
#include "db/projects/purposes.h"
#include "db/projects/workspace.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "db/work/activities.h"
#include "db/work/jobs.h"
#include "prompt/prompt.h"

namespace kiv::agent {

int64_t fragOrder(std::string_view category) {
  auto [order, found] = db::FragmentCategoryOrder(category);
  if (!found) Panic(fmt::format("agent: the fragment category {} is not in the store's category table", category));
  return order;
}

bool selectorsMatch(const std::vector<std::string>& required, const std::vector<std::string>& forbids,
                    const std::set<std::string>& names) {
  for (const auto& r : required) {
    if (!names.contains(r)) return false;
  }
  for (const auto& f : forbids) {
    if (names.contains(f)) return false;
  }
  return true;
}

FragmentSelection selectFragments(const std::vector<fragment>& candidates, const std::set<std::string>& names,
                                  const db::Purpose* purpose) {
  // A bare purpose gets its own instructions on the base prompt and nothing of the project, the
  // model, the memories or the skills.
  static const std::set<std::string, std::less<>> kBareDrops = {"model", "write", "memory",
                                                                 "skills", "context", "project"};
  FragmentSelection out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const fragment& f = candidates[i];
    if (purpose && purpose->Bare && kBareDrops.contains(f.category)) {
      out.suppressedBy[i] = fmt::format("the bare purpose {}", Quote(purpose->Name));
      continue;
    }
    if (f.disabled || !selectorsMatch(f.requires_, f.forbids, names)) continue;
    out.selected.push_back(f);
  }
  std::stable_sort(out.selected.begin(), out.selected.end(), [](const fragment& a, const fragment& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.name < b.name;
  });
  return out;
}

namespace {

// One built-in candidate of its category's order.
fragment builtin(std::string name, std::string_view category, std::string source, std::string content) {
  fragment f;
  f.name = std::move(name);
  f.category = std::string(category);
  f.order = fragOrder(category);
  f.source = std::move(source);
  f.content = std::move(content);
  return f;
}

}  // namespace

// Source 1: the active system prompt. Its absence fails the assembly: no session may run on no
// prompt at all.
static Result<bool> baseFragment(Service& s, const Context& ctx, std::vector<fragment>& out) {
  auto active = db::ActiveSystemPrompt(s.DB, ctx);
  if (!active) return Fail(Wrap("prompt assembly: active system prompt", active.error()));
  if (active->Content.empty()) return false;
  out.push_back(builtin("base", "base", "system_prompts", active->Content));
  return true;
}

// Source 2: every memory, newest first, in one fragment.
static void memoryFragment(Service& s, const Context& ctx, std::vector<fragment>& out) {
  auto mems = db::ListMemories(s.DB, ctx);
  if (!mems || mems->empty()) return;
  prompt::MemoriesPreambleData data;
  for (const auto& m : *mems) data.Memories.push_back(m.Content);
  out.push_back(builtin("memory", "memory", "code", prompt::MemoriesPreamble(data)));
}

// Source 6: one fragment per listed context file, from the cache of the project that sets the
// list. A file the cache lacks is announced as missing rather than left out silently.
static void contextFileFragments(Service& s, const Context& ctx, int64_t session_id, const db::Project& project,
                                 std::vector<fragment>& out) {
  if (!project.ContextFiles || project.ContextFiles->empty()) return;
  std::string cache_name;
  std::vector<db::ProjectContextEntry> entries;
  auto cache = db::ContextProject(s.DB, ctx, project);
  if (!cache) {
    s.log().Warn("prompt assembly: context project lookup failed",
                 {{"session", session_id}, {"project", project.Name}, {"err", cache.error()}});
  } else {
    cache_name = cache->Name;
    auto got = db::ProjectContext(s.DB, ctx, cache->ID);
    if (!got) {
      s.log().Warn("prompt assembly: context cache read failed", {{"session", session_id},
                                                                   {"project", project.Name},
                                                                   {"cache", cache_name},
                                                                   {"err", got.error()}});
    } else {
      entries = std::move(*got);
    }
  }
  std::vector<std::string> missing;
  const int64_t base = fragOrder("context");
  int64_t position = 0;
  for (const auto& file : *project.ContextFiles) {
    const auto hit = std::find_if(entries.begin(), entries.end(),
                                  [&](const db::ProjectContextEntry& e) { return e.File == file; });
    std::string content;
    if (hit != entries.end()) {
      content = hit->Content;
    } else {
      content = prompt::ContextFileMissing();
      missing.push_back(file);
    }
    fragment f = builtin("context:" + file, "context", "code",
                         prompt::ContextFilePreamble({.File = file, .Content = content}));
    f.order = base + position++;
    out.push_back(std::move(f));
  }
  if (missing.empty()) return;
  std::string files;
  for (size_t i = 0; i < missing.size(); ++i) files += (i ? ", " : "") + missing[i];
  if (cache_name.empty()) {
    s.log().Warn("prompt assembly: context files have no cached contents",
                 {{"session", session_id}, {"project", project.Name}, {"files", files}});
  } else {
    s.log().Warn("prompt assembly: context files have no cached contents",
                 {{"session", session_id}, {"project", project.Name}, {"files", files}, {"cache", cache_name}});
  }
}

// Sources 3 to 6: the project's identity, its instructions, the purpose's write rule and the
// context files.
static void projectFragments(Service& s, const Context& ctx, int64_t session_id, const db::Project& project,
                             const db::Purpose* purpose, std::vector<fragment>& out) {
  out.push_back(builtin("project", "project", "code", prompt::ProjectIdentity({.ProjectName = project.Name})));
  if (!project.Instructions.empty()) {
    out.push_back(builtin("project-instructions", "project", "db", project.Instructions));
  }
  if (std::string rule = writeRule(purpose ? purpose->Write : ""); !rule.empty()) {
    out.push_back(builtin("write", "write", "code", std::move(rule)));
  }
  contextFileFragments(s, ctx, session_id, project, out);
}

// Source 9: the stored fragments, in their stored order, with their own sort order.
static Status storeFragments(Service& s, const Context& ctx, std::vector<fragment>& out) {
  auto stored = db::ListPromptFragments(s.DB, ctx);
  if (!stored) return Fail(Wrap("prompt assembly: fragments", stored.error()));
  for (auto& pf : *stored) {
    fragment f;
    f.name = std::move(pf.Name);
    f.category = std::move(pf.Category);
    f.order = pf.SortOrder;
    f.content = std::move(pf.Content);
    f.source = "db";
    f.requires_ = std::move(pf.Requires);
    f.forbids = std::move(pf.Forbids);
    f.disabled = !pf.Enabled;
    out.push_back(std::move(f));
  }
  return Ok();
}

Result<PromptAssembly> Service::assemblePrompt(const Context& ctx, int64_t session_id,
                                               const std::vector<db::Attribute>& pile, const SkillInventory* inv) {
  std::set<std::string> names;
  for (const auto& a : pile) names.insert(a.Name);

  std::vector<fragment> candidates;
  if (auto base = baseFragment(*this, ctx, candidates); !base) return Fail(base.error());

  std::optional<db::Purpose> purpose;
  if (auto sess = db::GetSession(DB, ctx, session_id)) {
    if (auto p = sessionPurpose(*this, ctx, *sess); p && *p) purpose = std::move(**p);
  }
  memoryFragment(*this, ctx, candidates);
  if (auto project = db::ProjectBySession(DB, ctx, session_id)) {
    projectFragments(*this, ctx, session_id, *project, purpose ? &*purpose : nullptr, candidates);
  }
  if (purpose && !purpose->Instructions.empty()) {
    candidates.push_back(builtin("purpose", "purpose", "purpose", purpose->Instructions));
  }
  if (inv) {
    if (std::string listing = inv->listing(); !listing.empty()) {
      candidates.push_back(builtin("skills", "skills", "skills inventory", std::move(listing)));
    }
  }
  if (auto st = storeFragments(*this, ctx, candidates); !st) return Fail(st.error());

  FragmentSelection sel = selectFragments(candidates, names, purpose ? &*purpose : nullptr);
  PromptAssembly out;
  out.systemMsgs.reserve(sel.selected.size());
  for (auto& f : sel.selected) out.systemMsgs.push_back(llm::Message{.role = f.role, .content = std::move(f.content)});

  out.report = reportRows(*this, ctx, session_id, candidates, sel.suppressedBy, names);
  if (inv) {
    auto skill_rows = inv->rows();
    out.report.insert(out.report.end(), std::make_move_iterator(skill_rows.begin()),
                      std::make_move_iterator(skill_rows.end()));
  }
  std::stable_sort(out.report.begin(), out.report.end(), [](const PromptFragmentRow& a, const PromptFragmentRow& b) {
    if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
    return a.Name < b.Name;
  });
  if (auto st = enforcePromptBudget(*this, ctx, session_id, out, nullptr); !st) return Fail(st.error());
  return out;
}

// ---- the standing status block ----

namespace {

// Whole seconds, halves away from zero, as "1h2m3s" ("-12s" once past).
std::string standingDuration(int64_t ms) {
  const int64_t secs = ms >= 0 ? (ms + 500) / 1000 : -((-ms + 500) / 1000);
  return DurationText(std::chrono::seconds(secs));
}

// A job's command as the block shows it: at most 60 bytes, a longer one cut to 59 and an
// ellipsis. The cut backs off to a character boundary so the block stays valid UTF-8.
std::string shortCommand(const std::string& cmd) {
  constexpr size_t kShown = 60;
  if (cmd.size() <= kShown) return cmd;
  size_t cut = kShown - 1;
  while (cut > 0 && (static_cast<unsigned char>(cmd[cut]) & 0xC0) == 0x80) --cut;
  return cmd.substr(0, cut) + "…";
}

}  // namespace

static std::string standingStatusBlock(const std::string& prefix, const std::vector<prompt::StandingActivity>& activities) {
  return prompt::StandingStatusBlock({.Prefix = prefix, .Activities = activities});
}

std::string Service::standingBlockContent(const Context& ctx, int64_t session_id) {
  return standingBlockAt(*this, ctx, session_id, NowMs());
}

std::string standingBlockAt(Service& s, const Context& ctx, int64_t session_id, int64_t now) {
  const db::Arg args[] = {session_id};
  auto acts = db::activitiesWhere(
      s.DB, ctx, "WHERE owner_session = ? AND state IN ('starting', 'running', 'idle') ORDER BY id", args);
  if (!acts || acts->empty()) return "";
  std::vector<prompt::StandingActivity> lines;
  lines.reserve(acts->size());
  for (const auto& a : *acts) {
    prompt::StandingActivity sa;
    sa.What = fmt::format("{} {}", a.Kind, a.RefID);
    if (a.Kind == "subagent") {
      if (auto child = db::GetSession(s.DB, ctx, a.RefID); child && !child->Title.empty()) {
        sa.What = fmt::format("{} {} {}", a.Kind, a.RefID, Quote(child->Title));
      }
    } else if (a.Kind == "job") {
      if (auto job = db::GetJob(s.DB, ctx, a.RefID); job && !job->Command.empty()) {
        sa.What = fmt::format("{} {} {}", a.Kind, a.RefID, shortCommand(job->Command));
      }
    }
    sa.State = a.State;
    sa.RefID = a.RefID;
    sa.How = a.Kind == "job" ? fmt::format("job verb output, id {}, to read its spool", a.RefID)
                             : fmt::format("subagent verb output, id {}, to read its transcript", a.RefID);
    sa.Elapsed = standingDuration(now - a.CreatedAt);
    sa.Remaining = standingDuration(a.DeadlineAt - now);
    lines.push_back(std::move(sa));
  }
  return standingStatusBlock("Live activities", lines);
}

Status Service::recordStandingBlock(const Context& ctx, int64_t session_id) {
  std::string block = standingBlockContent(ctx, session_id);
  if (block.empty()) return Ok();
  db::NewMessage m;
  m.SessionID = session_id;
  m.Role = "standing";
  m.Content = std::move(block);
  if (auto r = db::AddMessage(DB, ctx, m); !r) return Fail(Wrap("record standing status block", r.error()));
  return Ok();
}

}  // namespace kiv::agent
