// The elision notice: with the server setting "elision_notice" on, a rewrite the pass decided on
// is held for one model call and the model is told first which older tool results will shrink
// to pointers. "trial" splits sessions by the parity of their id: odd sessions are held the same
// way without the text, so the two arms differ only in the notice.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "db/config/fragments.h"
#include "db/config/settings.h"
#include "db/core/db.h"
#include "db/projects/purposes.h"
#include "db/transcript/elision.h"

namespace kiv::db {

// The default text. elideNoticeText fills the three placeholders and skips each by its exact
// length, so renaming one here means changing the matching and the offset there.
const std::string_view kElideNoticeTemplate =
    "[elision notice] housekeeping on the next call will shrink {{count}} older tool results ({{rounds}}) to "
    "pointers; the largest: {{largest}}. If you still need anything from them \u2014 a conclusion, a number, a "
    "path \u2014 record it now with the think tool. The full outputs stay fetchable with tool_output (ids above).";

// Returns the arm and whether notices apply to the session at all. A setting that cannot be read
// counts as off.
std::pair<std::string, bool> elideNoticeArm(DB& db, const Context& ctx, int64_t session_id,
                                            std::string_view purpose) {
  auto setting = GetSetting(db, ctx, "elision_notice");
  if (!setting || setting->empty() || *setting == "off") return {"", false};
  if (!purpose.empty()) {
    auto p = purposeByNameOn(db.conn(), ctx, purpose);
    // A named purpose that is unknown or bare turns notices off; an empty purpose is let through.
    if (!p || p->Bare) return {"", false};
  }
  if (*setting == "on") return {"trial", true};
  // Every other non-empty value lands here, not only "trial". Session 7 is "control" and session 8
  // is "trial", and a session keeps its arm because its id does not change.
  return {session_id % 2 != 0 ? "control" : "trial", true};
}

// Tests and clears in one step under the lock, so one hold is consumed once: after
// elideNoticePendingSet the first take gives true and the next gives false.
bool elideNoticePendingTake(DB& db, int64_t session_id) {
  std::lock_guard lock(db.elideMu);
  return db.elideNoticePending.erase(session_id) > 0;
}

void elideNoticePendingSet(DB& db, int64_t session_id) {
  std::lock_guard lock(db.elideMu);
  db.elideNoticePending.insert(session_id);
}

// `pairs`, `removed` and `rounds` run parallel to `msgs` by index. Where one is too short, the
// round or size falls back to 0.
std::vector<elideNoticeTarget> elideNoticeTargets(const std::vector<Message>& msgs,
                                                  const std::vector<toolTarget>& targets,
                                                  const std::vector<const ToolCall*>& pairs,
                                                  const std::vector<int64_t>& removed,
                                                  const std::vector<int64_t>& rounds) {
  std::set<int64_t> ids;
  for (const auto& t : targets) ids.insert(t.id);
  std::vector<elideNoticeTarget> out;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].Role != "tool" || !ids.contains(msgs[i].ID)) continue;
    const ToolCall* row = i < pairs.size() ? pairs[i] : nullptr;
    // Without its tool call row a result has no tool name or id to show, so it is left out of the
    // list and of the count.
    if (row == nullptr) continue;
    out.push_back(elideNoticeTarget{.tool = row->Tool,
                                    .rowID = row->ID,
                                    .round = i < rounds.size() ? rounds[i] : 0,
                                    .removed = i < removed.size() ? removed[i] : 0});
  }
  // Largest first, because elideNoticeText names only the leading entries. The stable sort keeps
  // equal sizes in transcript order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.removed > b.removed; });
  return out;
}

// Walks back from the end to the newest tool message that is not itself a target, since a notice
// on a target would sit in content about to shrink. `first_target` is an index into `msgs` while
// the result is a message id, with 0 for none.
int64_t elideNoticeAppendID(const std::vector<Message>& msgs, const std::set<int64_t>& target_ids,
                            int64_t first_target) {
  if (first_target < 0) return 0;
  for (auto i = static_cast<int64_t>(msgs.size()) - 1; i > first_target; --i) {
    const Message& m = msgs[static_cast<size_t>(i)];
    if (m.Role == "tool" && !target_ids.contains(m.ID)) return m.ID;
  }
  return 0;
}

std::string elideNoticeText(DB& db, const Context& ctx, const std::vector<elideNoticeTarget>& lines) {
  const std::string count = std::to_string(lines.size());
  // The lines are sorted by size and not by round, so the range has to be searched for. Rounds 4,
  // 2 and 6 give "rounds 2-6", and a single round gives "round 4".
  int64_t lo = lines.empty() ? 0 : lines.front().round, hi = lo;
  for (const auto& l : lines) {
    lo = std::min(lo, l.round);
    hi = std::max(hi, l.round);
  }
  const std::string rounds = lo == hi ? fmt::format("round {}", lo) : fmt::format("rounds {}-{}", lo, hi);
  std::string largest;
  const size_t named = std::min<size_t>(lines.size(), elideNoticeLargestMax);
  for (size_t i = 0; i < named; ++i) {
    if (i > 0) largest += ", ";
    largest += fmt::format("{} (id {}, {})", lines[i].tool, lines[i].rowID, formatBytesHuman(lines[i].removed));
  }
  if (lines.size() > named) largest += fmt::format(", and {} more", lines.size() - named);

  std::string tmpl(kElideNoticeTemplate);
  // A stored fragment replaces the default only when it has both a name and content. A failed
  // lookup keeps the default.
  if (auto f = GetPromptFragment(db, ctx, "elision-notice"); f && !f->Name.empty() && !f->Content.empty()) {
    tmpl = f->Content;
  }
  // One left-to-right pass: inserted values are never scanned again.
  std::string out;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    const size_t open = tmpl.find("{{", pos);
    if (open == std::string::npos) break;
    out.append(tmpl, pos, open - pos);
    std::string_view rest = std::string_view(tmpl).substr(open);
    if (rest.starts_with("{{count}}")) {
      out += count;
      pos = open + 9;
    } else if (rest.starts_with("{{rounds}}")) {
      out += rounds;
      pos = open + 10;
    } else if (rest.starts_with("{{largest}}")) {
      out += largest;
      pos = open + 11;
    } else {
      // An unknown placeholder stays in the text as written: its two braces are copied and the
      // scan goes on right behind them.
      out += "{{";
      pos = open + 2;
    }
  }
  if (pos < tmpl.size()) out.append(tmpl, pos);
  return out;
}

Result<ElideDecision> elideNoticePost(DB& db, const Context& ctx, int64_t session_id, std::string_view arm,
                                      const std::vector<Message>& msgs, const std::vector<toolTarget>& targets,
                                      const std::vector<const ToolCall*>& pairs,
                                      const std::vector<int64_t>& removed, const std::vector<int64_t>& rounds,
                                      int64_t first_target, const ElideDecision& weighed) {
  auto lines = elideNoticeTargets(msgs, targets, pairs, removed, rounds);
  // Returning the weighed decision unchanged means no hold. This check and the one for a place to
  // append run before the arm is looked at, so both arms are held under the same conditions.
  if (lines.empty()) return weighed;
  std::set<int64_t> ids;
  for (const auto& t : targets) ids.insert(t.id);
  const int64_t at = elideNoticeAppendID(msgs, ids, first_target);
  if (at == 0) return weighed;
  ElideDecision out = weighed;
  out.Verdict = VerdictNoticeHold;
  if (arm == "trial") {
    const std::string text = elideNoticeText(db, ctx, lines);
    SharedRepairLock guard(db);
    // The text goes behind the existing content, which stays intact as a prefix. The session id in
    // the condition keeps the update from reaching another session's message.
    auto r = db.Exec(ctx, "UPDATE messages SET content = content || ? WHERE id = ? AND session_id = ?",
                     "\n\n" + text, at, session_id);
    if (!r) return Fail(Wrap("elision notice append", r.error()));
    auto n = withholdSignatures(db.conn(), ctx, session_id, at);
    if (!n) return Fail(Wrap("elision notice withhold", n.error()));
    out.Withheld = static_cast<int>(*n);
  }
  // Set for both arms, and only after the writes of the trial arm have succeeded. A failed append
  // therefore leaves no hold behind.
  elideNoticePendingSet(db, session_id);
  return out;
}

}  // namespace kiv::db
