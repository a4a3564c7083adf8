// The tool set of a session's turn, the reasons for every tool left out, and what uses the same
// computation: the membership and subagent-verb gates, the tool report and the manual's tool-set
// chapter. Nothing is cached: each use reads the session, its purpose and the pile again, so a
// change made during a turn counts from the next call.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/service.h"
#include "agent/tools.h"
#include "base/format.h"
#include "db/core/db.h"
#include "db/projects/purposes.h"
#include "db/transcript/attribute_pile.h"
#include "db/transcript/sessions.h"

namespace kiv::agent {
namespace {

// A stored parent id of 0 counts as no parent.
bool hasParent(const db::Session& s) { return s.ParentID.has_value() && *s.ParentID != 0; }

// Selectors test names alone, so attribute values are dropped and repeated names fold into one.
std::set<std::string> pileNames(const std::vector<db::Attribute>& pile) {
  std::set<std::string> out;
  for (const auto& a : pile) out.insert(a.Name);
  return out;
}

// The set and reasons with every read failure reported, for the gates to refuse on.
SessionToolSet selectTools(Service& s, const Context& ctx, int64_t session_id, const std::vector<db::Attribute>& pile) {
  // The numbered steps filter the list one after another and note why a tool fell out. The reads
  // in steps 3 and 7 can end the function early with a list the later steps have not filtered, so
  // a caller that refuses calls has to look at read_error before it uses the set.
  SessionToolSet out;
  const auto names = pileNames(pile);
  auto& reasons = out.reasons;

  // 1. selectors
  std::vector<Tool> tools;
  for (auto& t : toolList(s)) {
    bool dropped = false;
    // The first unmet name ends the search and is the one reported: with requires [a, b] and
    // neither in the pile, the reason names a. Forbids is looked at only when every requirement is
    // met.
    for (const auto& r : t.Requires) {
      if (!names.count(r)) {
        reasons[t.Name] =
            fmt::format("not in this session's set: selector `requires [{}]` unmet (no `{}` in the pile)", r, r);
        dropped = true;
        break;
      }
    }
    if (!dropped) {
      for (const auto& f : t.Forbids) {
        if (names.count(f)) {
          reasons[t.Name] =
              fmt::format("not in this session's set: selector `forbids [{}]` matched (`{}` is in the pile)", f, f);
          dropped = true;
          break;
        }
      }
    }
    if (!dropped) tools.push_back(std::move(t));
  }

  // 2. web
  auto [search, fetch] = webOffered(s, ctx);
  // Search and fetch are judged separately, so one can stay while the other goes.
  if (!search || !fetch) {
    std::vector<Tool> kept;
    for (auto& t : tools) {
      if ((t.Name == "websearch" && !search) || (t.Name == "webfetch" && !fetch)) {
        reasons[t.Name] = "dropped by structural filter: web tools not configured";
      } else {
        kept.push_back(std::move(t));
      }
    }
    tools = std::move(kept);
  }

  // 3. the session row
  auto sess = db::GetSession(s.DB, ctx, session_id);
  // A session that is not found is no read error: the set is returned as filtered so far, and the
  // steps that need the row are skipped.
  if (!sess) {
    if (!Is(sess.error(), db::ErrNotFound)) out.read_error = Wrap(fmt::format("session {}", session_id), sess.error());
    out.tools = std::move(tools);
    return out;
  }

  // 4. the session's place in a subagent tree
  if (hasParent(*sess)) {
    const AllowedTools allowed = decodeAllowedTools(sess->AllowedTools);
    std::vector<Tool> kept;
    for (auto& t : tools) {
      // Both are taken out here and added back from the registry after the loop, so a child does
      // not get them twice when the selectors had kept them.
      if (t.Name == "ask_parent" || t.Name == "tool_output") continue;
      if (t.Name == "question") {
        reasons[t.Name] =
            "dropped by structural filter: subagent (no interactive client answers question; ask_parent replaces it)";
      } else if (!sess->AllowedTools.empty() && !allowed.grantsAny(t.Name)) {
        // An empty list narrows nothing. grantsAny is given just the tool name, so the verb is
        // left to subagentVerbRefusal at the call.
        reasons[t.Name] = "dropped by structural filter: narrowed by subagent's allowed list";
      } else {
        kept.push_back(std::move(t));
      }
    }
    // A child always keeps the way to its parent and to stored output, whatever the selectors said.
    for (const char* name : {"ask_parent", "tool_output"}) {
      // A reason written by the selectors may remain in the map; the readers below consult it only
      // for a tool missing from the set. The later filters still apply to both tools.
      if (const Tool* t = s.tool(name)) kept.push_back(*t);
    }
    tools = std::move(kept);
  } else {
    std::vector<Tool> kept;
    for (auto& t : tools) {
      if (t.Name == "ask_parent") {
        reasons[t.Name] = "dropped by structural filter: root session asks the human, not a parent";
      } else {
        kept.push_back(std::move(t));
      }
    }
    tools = std::move(kept);
  }

  // 5. question, 6. tool host
  {
    // A driven turn counts as having no client even if one is attached.
    const bool no_client = names.count("turn:driven") || !names.count("client:attached");
    const bool host_up = names.count("host:up") > 0;
    std::vector<Tool> kept;
    for (auto& t : tools) {
      if (t.Name == "question" && no_client) {
        reasons[t.Name] = "dropped by structural filter: no attached interactive client";
      } else if (!host_up && t.Locus == kLocusToolHost) {
        reasons[t.Name] = "dropped by structural filter: no tool host connected";
      } else {
        kept.push_back(std::move(t));
      }
    }
    tools = std::move(kept);
  }

  // 7. closed purpose, 8. write level
  auto purpose = sessionPurpose(s, ctx, *sess);
  if (!purpose) {
    out.read_error = purpose.error();
    out.tools = std::move(tools);
    return out;
  }
  // Null when the session has no purpose or names one that does not exist; step 8 is then skipped.
  const db::Purpose* p = purpose->has_value() ? &**purpose : nullptr;
  tools = applyClosedPurpose(tools, p, reasons);
  if (p && p->Write == "none") {
    std::vector<Tool> kept;
    for (auto& t : tools) {
      if (!t.ReadOnly && t.Name != "forge" && t.Name != "todo" && t.Name != "job") {
        reasons[t.Name] = "dropped by structural filter: write level none";
      } else {
        kept.push_back(std::move(t));
      }
    }
    tools = std::move(kept);
  }
  out.tools = std::move(tools);
  return out;
}

}  // namespace

bool SessionToolSet::has(std::string_view name) const {
  return std::any_of(tools.begin(), tools.end(), [&](const Tool& t) { return t.Name == name; });
}

Result<std::optional<db::Purpose>> sessionPurpose(Service& s, const Context& ctx, const db::Session& session) {
  // An empty optional covers both no purpose and a purpose that is not found, so callers treat the
  // two alike; other read failures come back as errors naming the purpose.
  if (session.Purpose.empty()) return std::optional<db::Purpose>();
  auto p = db::PurposeByName(s.DB, ctx, session.Purpose);
  if (!p) {
    if (Is(p.error(), db::ErrNotFound)) return std::optional<db::Purpose>();
    return Fail(Wrap(fmt::format("purpose {}", Quote(session.Purpose)), p.error()));
  }
  return std::optional<db::Purpose>(std::move(*p));
}

SessionToolSet toolsForSession(Service& s, const Context& ctx, int64_t session_id,
                               const std::vector<db::Attribute>& pile) {
  return selectTools(s, ctx, session_id, pile);
}

json::Value ToolListRow::ToJSON() const {
  json::Value j = json::Value::object();
  j["name"] = Name;
  j["present"] = Present;
  // The key is left out rather than sent empty, so a present tool gives {"name": "git", "present":
  // true}.
  if (!Reason.empty()) j["reason"] = Reason;
  return j;
}

std::vector<ToolListRow> ToolReport(Service& s, const Context& ctx, int64_t session_id,
                                    const std::vector<db::Attribute>& pile) {
  const SessionToolSet set = toolsForSession(s, ctx, session_id, pile);
  std::vector<ToolListRow> rows;
  for (const auto& name : s.toolNames()) {  // the registry map keeps names in byte order
    ToolListRow row;
    row.Name = name;
    row.Present = set.has(name);
    if (!row.Present) {
      if (auto it = set.reasons.find(name); it != set.reasons.end()) row.Reason = it->second;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string subagentVerbRefusal(Service& s, const Context& ctx, int64_t session_id, std::string_view args,
                                const Tool& tool) {
  auto sess = db::GetSession(s.DB, ctx, session_id);
  if (!sess) {
    // An empty string means "not refused". A missing session is let through here, while any other
    // read failure is itself returned as the refusal text.
    if (Is(sess.error(), db::ErrNotFound)) return "";
    return Wrap(fmt::format("session {}", session_id), sess.error()).message();
  }
  if (!hasParent(*sess) || sess->AllowedTools.empty()) return "";
  if (tool.Name == "ask_parent" || tool.Name == "tool_output") return "";
  const AllowedTools allowed = decodeAllowedTools(sess->AllowedTools);
  // A bare name in the list grants the tool with all its verbs, so it is checked before the verb
  // grants.
  if (allowed.names.count(tool.Name)) return "";
  auto it = allowed.verbs.find(tool.Name);
  if (it == allowed.verbs.end() || it->second.empty()) {
    return "not in this session's set: narrowed by subagent's allowed list";
  }
  const std::string verb = toolVerbOf(args);
  if (it->second.count(verb)) return "";
  std::string granted;
  for (const auto& v : it->second) {  // a std::set is already in byte order
    if (!granted.empty()) granted += ", ";
    granted += v;
  }
  return fmt::format(
      "not in this session's set: narrowed by subagent's allowed list — the list grants verbs {} of {}, not this "
      "call's verb",
      granted, tool.Name);
}

std::string membershipRefusal(Service& s, const Context& ctx, int64_t session_id, std::string_view args,
                              const Tool& tool) {
  // This is the pile recorded for the latest turn; before one is recorded there is nothing to
  // judge by, and the call is not refused here.
  auto pile = db::LatestTurnAttributes(s.DB, ctx, session_id);
  if (!pile) {
    if (Is(pile.error(), db::ErrNotFound)) return "";
    return Wrap(fmt::format("session {}: attribute pile", session_id), pile.error()).message();
  }
  const SessionToolSet set = toolsForSession(s, ctx, session_id, pile->Attrs);
  // Must come before the set is asked: after a failed read the list is only partly filtered and
  // might still hold a tool that a later step would drop.
  if (set.read_error) return set.read_error->message();
  if (set.has(tool.Name)) return subagentVerbRefusal(s, ctx, session_id, args, tool);
  if (auto it = set.reasons.find(tool.Name); it != set.reasons.end()) return it->second;
  return "";
}

// Doubt counts as no: an unregistered tool, an unreadable purpose or a membership refusal all give
// false. dispatchTool uses the answer to decide whether a git call may name a program to start.
bool sessionOffersTool(Service& s, const Context& ctx, const db::Session& session, std::string_view name) {
  const Tool* tool = s.tool(std::string(name));
  if (tool == nullptr) return false;
  auto purpose = sessionPurpose(s, ctx, session);
  if (!purpose) return false;
  // A purpose without a Tools list restricts nothing here; a list that is set must contain the
  // name.
  if (*purpose && (*purpose)->Tools &&
      std::find((*purpose)->Tools->begin(), (*purpose)->Tools->end(), name) == (*purpose)->Tools->end()) {
    return false;
  }
  // The question is asked with `{}`, so the verb check sees an object without fields rather than a
  // real call.
  return membershipRefusal(s, ctx, session.ID, "{}", *tool).empty();
}

GateOutcome sessionToolGates(Service& s, const Context& ctx, int64_t session_id, std::string_view args,
                             const Tool& tool) {
  GateOutcome out;
  // The session is loaded last, so a refused outcome comes back without one.
  auto refuse = [&out](std::string text) {
    out.refusal = std::move(text);
    out.refused = true;
    return out;
  };
  auto level = writeLevelFor(s, ctx, session_id);
  if (!level) return refuse(level.error().message());
  if (*level == "none") {
    if (auto r = readOnlyGateMessage(args, tool); !r.empty()) return refuse(std::move(r));
  }
  if (tool.Locus != kLocusClient) {
    if (auto r = membershipRefusal(s, ctx, session_id, args, tool); !r.empty()) return refuse(std::move(r));
    // membershipRefusal returns before its own verb check when no pile is recorded; this second
    // check still holds a child to its granted verbs in that case.
    if (auto r = subagentVerbRefusal(s, ctx, session_id, args, tool); !r.empty()) return refuse(std::move(r));
  }
  auto sess = db::GetSession(s.DB, ctx, session_id);
  if (!sess) {
    if (Is(sess.error(), db::ErrNotFound)) return out;
    return refuse(Wrap(fmt::format("session {}", session_id), sess.error()).message());
  }
  out.session = std::move(*sess);
  return out;
}

Result<std::string> toolSetChapter(Service& s, const Context& ctx, int64_t session_id) {
  std::vector<db::Attribute> pile;
  // Without a pile, requires selectors go unmet, so tools can look absent that a recorded turn
  // would have; the flag adds that warning to the text.
  bool recorded = true;
  if (auto latest = db::LatestTurnAttributes(s.DB, ctx, session_id)) {
    pile = std::move(latest->Attrs);
  } else if (Is(latest.error(), db::ErrNotFound)) {
    recorded = false;
  } else {
    return Fail(latest.error());
  }
  const auto rows = ToolReport(s, ctx, session_id, pile);
  std::string out =
      "# Your tool set\n\n"
      "Generated for this session from the attribute pile its tool set was selected from: "
      "every registered tool, present in your set or absent from it, with the reason an absent one was dropped — "
      "the same reason a refused call at dispatch names. The tools' schemas are in your context; this chapter is "
      "the map.\n\n";
  if (!recorded) {
    out +=
        "No attribute pile is recorded for this session, so the report is assembled against an empty pile; treat "
        "the absences below with that in mind.\n\n";
  }
  std::string present;
  for (const auto& r : rows) {
    if (!r.Present) continue;
    if (!present.empty()) present += ", ";
    present += r.Name;
  }
  if (!present.empty()) out += "In your set: " + present + "\n\n";
  // Keeps the heading from standing over an empty list.
  bool any_absent = std::any_of(rows.begin(), rows.end(), [](const ToolListRow& r) { return !r.Present; });
  if (any_absent) {
    out += "Absent, with the reason each was dropped:\n";
    for (const auto& r : rows) {
      if (!r.Present) out += fmt::format("- `{}` — {}\n", r.Name, r.Reason);
    }
  }
  return out;
}

}  // namespace kiv::agent
