// The elision pass: the cheap skips, the scan that finds what an old transcript can lose, the
// price of the cache it invalidates, the gate and the one-transaction rewrite.
#include "db/transcript/elision.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/toolcall_list.h"
#include "db/core/db.h"
#include "db/transcript/apilog.h"
#include "db/transcript/elision_pins.h"
#include "db/transcript/sessions.h"

namespace kiv::db {

namespace {

// The seed chain is finite in a sound store; this only bounds a damaged one.
constexpr int kMaxSeedAncestors = 10000;

// Holds the complete replacement text for a message's tool_calls column, not a patch, so the
// update overwrites the column in one go.
struct argTarget {
  int64_t id = 0;
  std::string raw;
};

// Keeps both handles of a message: the index reaches the parallel vectors while pricing, the id
// goes into the UPDATE.
struct elideNarrCand {
  size_t i = 0;
  int64_t id = 0;
};

// The working state of one pass. msgRound, pairs and removed run parallel to msgs, so msgs must
// not be reordered or resized once they are filled.
struct elideScan {
  callPairing pairing;
  int64_t sessionID = 0;
  std::vector<Message> msgs;
  std::set<int64_t> pinned;
  std::vector<int64_t> msgRound;
  std::vector<const ToolCall*> pairs;
  int64_t maxRound = 0;
  // Tool name to the newest round in which a call of that tool ended as "done"; a tool without
  // such a call has no entry.
  std::map<std::string, int64_t> maxSuccessRound;
  // Index of the newest tool answer that no longer fits the byte window; it means something only
  // while elideFromSet is true, because 0 is also a valid index.
  size_t elideFrom = 0;
  bool elideFromSet = false;
  std::vector<toolTarget> targets;
  std::vector<argTarget> argTargets;
  // Old narration that could be emptied. It moves into narrTargets only if joinNarration or the
  // promotion step accepts it.
  std::vector<elideNarrCand> narrCands;
  std::vector<int64_t> narrTargets;
  int64_t freed = 0;
  int64_t total = 0;
  std::vector<int64_t> removed;
  // Lowest index that will be rewritten, -1 while there is none. The cache is lost from here on,
  // so pricing and the signature floor both start from it.
  int64_t firstTarget = -1;
};

struct elideLoaded {
  Session session;
  elideTerms terms;
  elideHeadroom head;
};

// Signed on purpose: sizes are subtracted from each other and from a budget that may drop below
// zero, which would wrap with size_t.
int64_t Len(const std::string& s) { return static_cast<int64_t>(s.size()); }

// Roles that may stand between a calling assistant message and its tool answers without breaking
// the link. Another role, such as a user message, ends it.
bool KeepsOpener(const std::string& role) {
  return role == "tool" || role == "system" || role == "error" || role == "standing";
}

// Tests only that the stored text is not empty, so a call list that cannot be decoded still opens
// a round and still ages the messages before it.
bool OpensRound(const Message& m) { return m.Role == "assistant" && !m.ToolCalls.empty(); }

// Builds a decision for an outcome reached without weighing: Tail, Freed, R and Rent keep their
// zeros.
ElideDecision Measured(int64_t bytes, const elideHeadroom& h, std::string_view verdict) {
  ElideDecision d;
  d.Bytes = bytes;
  d.TokensIn = h.tokensIn;
  d.UsableContext = h.usable;
  d.Pressure = h.pressure;
  d.Verdict = std::string(verdict);
  return d;
}

ElideDecision MemoSkipped(int64_t bytes, const elideHeadroom& h) { return Measured(bytes, h, VerdictMemoSkipped); }

Status elideLoad(DB& db, const Context& ctx, int64_t session_id, elideScan& scan, elideLoaded& out) {
  auto calls = ListToolCalls(db, ctx, session_id);
  if (!calls) return Fail(calls.error());
  for (auto& row : *calls) {
    // A row with message id 0 names no requesting message, so it cannot be keyed by requester.
    if (row.MessageID == 0) continue;
    callKey key{row.MessageID, row.CallID};
    if (scan.pairing.ambiguous.contains(key)) continue;
    // A second row with the same message and call id makes the pair ambiguous: the first is taken
    // out as well, and the ambiguous set turns a third away above. Picking one could attach an
    // answer to the wrong log row.
    if (scan.pairing.byRequester.contains(key)) {
      scan.pairing.byRequester.erase(key);
      scan.pairing.ambiguous.insert(std::move(key));
      continue;
    }
    scan.pairing.byRequester.emplace(std::move(key), std::move(row));
  }
  auto s = GetSession(db, ctx, session_id);
  if (!s) return Fail(s.error());
  out.session = std::move(*s);
  out.terms = elideModelTerms(db, ctx, out.session.ModelID);
  auto head = elideHeadroomState(db, ctx, session_id);
  if (!head) return Fail(head.error());
  out.head = *head;

  // The session itself is in the set from the start, so a seed chain that loops back to it, or to
  // an ancestor already visited, ends the walk.
  std::set<int64_t> seen{session_id};
  std::optional<int64_t> next = out.session.SeedFrom;
  for (int hops = 0; next && hops < kMaxSeedAncestors; ++hops) {
    const int64_t ancestor = *next;
    if (!seen.insert(ancestor).second) break;
    auto rows = ListToolCalls(db, ctx, ancestor);
    if (!rows) return Fail(rows.error());
    for (auto& row : *rows) {
      // Ancestor rows are matched by call id alone, and all ancestors share one map. The same call
      // id in two ancestors is therefore as ambiguous as a duplicate within one.
      if (scan.pairing.inheritedAmbiguous.contains(row.CallID)) continue;
      if (scan.pairing.inherited.contains(row.CallID)) {
        scan.pairing.inherited.erase(row.CallID);
        scan.pairing.inheritedAmbiguous.insert(row.CallID);
        continue;
      }
      // Copied out first, because the row that owns the string is moved in the same call.
      std::string id = row.CallID;
      scan.pairing.inherited.emplace(std::move(id), std::move(row));
    }
    auto a = GetSession(db, ctx, ancestor);
    if (!a) {
      // A missing ancestor ends the chain quietly, and the rows collected so far stay in use.
      // Another error fails the load, as does a missing row for the session itself.
      if (Is(a.error(), ErrNotFound)) break;
      return Fail(a.error());
    }
    next = a->SeedFrom;
  }
  return Ok();
}

// Numbers the rounds and pairs each tool answer with its log row. For user, assistant with calls,
// tool, user, assistant with calls, tool the rounds are 0, 1, 1, 1, 2, 2. Round 0 means before the
// first tool call.
void elideIndexRounds(elideScan& scan) {
  const size_t n = scan.msgs.size();
  scan.msgRound.assign(n, 0);
  scan.pairs.assign(n, nullptr);
  int64_t counter = 0;
  int64_t opener = -1;
  for (size_t i = 0; i < n; ++i) {
    const Message& m = scan.msgs[i];
    if (OpensRound(m)) {
      ++counter;
      opener = static_cast<int64_t>(i);
    } else if (!KeepsOpener(m.Role)) {
      // A tool message that follows without a new opener gets no pair, and an answer without a
      // pair is never shortened.
      opener = -1;
    }
    scan.msgRound[i] = counter;
    if (m.Role == "tool" && opener >= 0) {
      scan.pairs[i] = scan.pairing.Find(scan.msgs[static_cast<size_t>(opener)], m.ToolCallID);
    }
  }
  scan.maxRound = counter;
  // A second loop over the openers, noting for each tool the last round in which it succeeded; the
  // argument step needs this complete before it looks at the first message.
  for (size_t i = 0; i < n; ++i) {
    const Message& m = scan.msgs[i];
    if (!OpensRound(m)) continue;
    // Text that does not read as a list of calls counts as no calls.
    auto calls = toolcall::DecodeList(m.ToolCalls);
    if (!calls) continue;
    for (const auto& call : *calls) {
      const ToolCall* row = scan.pairing.Find(m, call.id);
      if (row == nullptr || row->Status != "done") continue;
      // A name seen for the first time starts at 0, below the round of any opener, since those
      // count from 1.
      int64_t& best = scan.maxSuccessRound[call.function.name];
      best = std::max(best, scan.msgRound[i]);
    }
  }
}

bool OldEnough(const elideScan& scan, size_t i) {
  const int64_t r = scan.msgRound[i];
  // With maxRound 10, rounds 1 to 7 are old enough. The test against 0 matters when maxRound is 3
  // or more: 0 <= 3 - 3 would otherwise let in messages from before the first round.
  return r != 0 && r <= scan.maxRound - ToolElideKeepRounds;
}

bool Eligible(const elideScan& scan, size_t i) {
  return OldEnough(scan, i) && Len(scan.msgs[i].Content) > ToolElideMinBytes && scan.pairs[i] != nullptr;
}

// Walks from the newest message back and spends the keep budget on tool output. With three
// eligible answers of 30000 bytes, 65536 falls to 35536, then to 5536; the third does not fit, so
// elideFrom is its index and it and everything older lie outside the window.
void elideByteWindow(DB& db, elideScan& scan) {
  int64_t budget = ToolElideKeepBytes;
  for (size_t i = scan.msgs.size(); i-- > 0;) {
    const Message& m = scan.msgs[i];
    if (m.Role != "tool") continue;
    const int64_t len = Len(m.Content);
    if (scan.pinned.contains(m.ID)) {
      // Pinned output stays whole but still uses up room, so the budget can go negative; the next
      // eligible answer that is not a freely elided diff then sets the boundary.
      budget -= len;
      continue;
    }
    if (!Eligible(scan, i)) {
      // Answers that are too recent, too short or unpaired cannot be shortened, yet they count
      // against the window like the pinned ones.
      budget -= len;
      continue;
    }
    // Diff output is a target wherever it stands, so it takes no room in the window.
    if (isDiffOutput(m.Content) && !keepWholeTool(db, scan.pairs[i]->Tool)) continue;
    if (budget < len) {
      scan.elideFrom = i;
      scan.elideFromSet = true;
      return;
    }
    budget -= len;
  }
  // Everything fitted, so the window offers no target and only diff output can still become one.
  scan.elideFromSet = false;
}

// Assigns rather than adds, so it may be called once per index. Callers go through the messages in
// ascending order, which makes the first index noted the lowest.
void NoteTarget(elideScan& scan, size_t i, int64_t removed) {
  scan.removed[i] = removed;
  scan.freed += removed;
  if (scan.firstTarget < 0) scan.firstTarget = static_cast<int64_t>(i);
}

// Repeats the pin, age and size tests because diffs are taken on either side of the window
// boundary, while other output must stand at or before elideFrom.
void elideToolTarget(DB& db, elideScan& scan, size_t i) {
  const Message& m = scan.msgs[i];
  const int64_t len = Len(m.Content);
  if (scan.pinned.contains(m.ID) || !OldEnough(scan, i) || len <= ToolElideMinBytes) return;
  const bool diff = isDiffOutput(m.Content);
  if (!diff && !(scan.elideFromSet && scan.elideFrom >= i)) return;
  const ToolCall* row = scan.pairs[i];
  // Without a log row there is nothing for the header to point to, so the answer stays whole.
  if (row == nullptr || keepWholeTool(db, row->Tool)) return;
  // The header is told the answer's age in rounds, whether the stored text was already truncated,
  // whether the log row belongs to an ancestor session, and whether the output was a diff.
  std::string head = toolElideHeader(*row, scan.maxRound - scan.msgRound[i],
                                     m.Content.find("[truncated: ") != std::string::npos,
                                     row->SessionID != scan.sessionID, diff);
  const int64_t removed = len - Len(head);
  scan.targets.push_back(toolTarget{.id = m.ID, .head = std::move(head)});
  NoteTarget(scan, i, removed);
}

void elideTargetAssistant(DB& db, elideScan& scan, size_t i) {
  const Message& m = scan.msgs[i];
  auto keep_args = [&db](std::string_view name) { return keepArgsTool(db, name); };
  auto [raw, changed] =
      elideToolCallArguments(m.ToolCalls, scan.msgRound[i], scan.pairing, m, scan.maxSuccessRound, keep_args);
  if (changed) {
    const int64_t removed = Len(m.ToolCalls) - Len(raw);
    scan.argTargets.push_back(argTarget{.id = m.ID, .raw = std::move(raw)});
    NoteTarget(scan, i, removed);
  }
  // Recorded even when the arguments did not change, but not counted as freed yet: emptying
  // narration alone never starts a rewrite.
  if (!m.Content.empty()) scan.narrCands.push_back(elideNarrCand{.i = i, .id = m.ID});
}

// Needs the rounds, pairs and window boundary already set and removed sized to msgs. The total
// covers every message, whether it is a target or not.
void elideCollectTargets(DB& db, elideScan& scan) {
  for (size_t i = 0; i < scan.msgs.size(); ++i) {
    const Message& m = scan.msgs[i];
    scan.total += MessageBytes(m);
    if (m.Role == "tool") {
      elideToolTarget(db, scan, i);
    } else if (OpensRound(m) && OldEnough(scan, i)) {
      elideTargetAssistant(db, scan, i);
    }
  }
}

// Narration at or after the first target is taken without a price test, since the cache behind
// that point is lost anyway.
void joinNarration(elideScan& scan) {
  if (scan.firstTarget < 0) return;
  for (const auto& c : scan.narrCands) {
    if (static_cast<int64_t>(c.i) < scan.firstTarget) continue;
    const int64_t len = Len(scan.msgs[c.i].Content);
    scan.narrTargets.push_back(c.id);
    // Adds, because the same message may already have lost bytes from its arguments.
    scan.removed[c.i] += len;
    scan.freed += len;
  }
}

// Estimates what a message costs when sent again. Reasoning counts only if it is retained, and
// then the blocks stand in for signature and content, so the two forms are never summed.
int64_t elideResentBytes(const Message& m, bool retained) {
  int64_t n = MessageBytes(m);
  if (m.ReasoningSent()) n += 22;
  if (retained) {
    n += m.ReasoningBlocks.empty() ? Len(m.ReasoningSignature) + Len(m.ReasoningContent) : Len(m.ReasoningBlocks);
  }
  return n;
}

// The tail, then narration older than the first target promoted while it pays on its own.
int64_t elidePriceTailAndPromote(elideScan& scan, const std::vector<bool>& retained, double r, double pressure) {
  const size_t n = scan.msgs.size();
  // prefix[i]: sum over j < i of (resent bytes - removed); promotions only touch indices at or
  // after the moving low mark, so the prefix stays valid below it.
  std::vector<int64_t> prefix(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    prefix[i + 1] = prefix[i] + elideResentBytes(scan.msgs[i], i < retained.size() && retained[i]) - scan.removed[i];
  }
  if (scan.firstTarget < 0) return 0;
  auto low = static_cast<size_t>(scan.firstTarget);
  // The bytes from the first target to the end as they will be after the rewrite, which is what
  // has to be sent again uncached.
  int64_t tail = prefix[n] - prefix[low];
  // Goes from the newest candidate to the oldest, so that each promotion moves the low mark back
  // and the next one is priced against the larger tail.
  for (size_t c = scan.narrCands.size(); c-- > 0;) {
    const elideNarrCand& cand = scan.narrCands[c];
    // joinNarration has already taken these; counting them again would free the same bytes twice.
    if (cand.i >= low) continue;
    const int64_t len = Len(scan.msgs[cand.i].Content);
    const int64_t gap = prefix[low] - prefix[cand.i];
    // Weighs the whole rewrite with this candidate included. With freed 40000, tail 60000, len
    // 2000, gap 10000, r 49 and pressure 0, 42000 * 100 = 4200000 beats 68000 * 49 = 3332000, so
    // it is promoted and the tail becomes 68000.
    const double lhs = static_cast<double>(scan.freed + len) * ElideEstRemainingTurns;
    const double rhs = (1 - pressure) * static_cast<double>(tail + gap - len) * r;
    if (!(lhs > rhs)) continue;
    scan.narrTargets.push_back(cand.id);
    scan.removed[cand.i] += len;
    scan.freed += len;
    tail += gap - len;
    low = cand.i;
    scan.firstTarget = static_cast<int64_t>(cand.i);
  }
  return tail;
}

// Refuses (a verdict) or passes (empty verdict, Overrode set).
void elideGate(ElideDecision& d, const std::vector<Message>& msgs, const ElideRentClock& clock) {
  // Only the newest assistant message is examined. If it called tools and carries signed reasoning
  // or blocks, the rewrite is refused before any price is looked at.
  for (size_t i = msgs.size(); i-- > 0;) {
    const Message& m = msgs[i];
    if (m.Role != "assistant") continue;
    if (!m.ToolCalls.empty() && (!m.ReasoningSignature.empty() || !m.ReasoningBlocks.empty())) {
      d.Verdict = VerdictLiveBlock;
      return;
    }
    break;
  }
  if (elidePays(d.Freed, d.Tail, d.R, d.Pressure)) {
    if (elideRentDue(clock, d.Tail, d.R, d.Pressure)) {
      // Records whether the price fails once pressure is left out. With Freed 20000, Tail 50000
      // and R 49, 2000000 does not exceed 2450000, so Overrode is true.
      d.Overrode = !(static_cast<double>(d.Freed) * ElideEstRemainingTurns > static_cast<double>(d.Tail) * d.R);
      return;
    }
    d.Verdict = VerdictDeferred;
    return;
  }
  d.Verdict = elideBreakEvenReachable(d.R) ? VerdictDeclined : VerdictConfigUnreachable;
}

// Needs at least one target, since firstTarget is used as an index below; ElideConsumed returns
// earlier when there is none.
Result<ElideDecision> elideApply(DB& db, const Context& ctx, const elideLoaded& loaded, const elideScan& scan,
                                 const ElideDecision& weighed) {
  const int64_t session_id = scan.sessionID;
  if (auto [arm, armed] = elideNoticeArm(db, ctx, session_id, loaded.session.Purpose); armed) {
    // Taking a pending notice lets the rewrite go ahead. Without one a notice is posted first, and
    // a hold verdict returns here with none of the targets rewritten.
    if (!elideNoticePendingTake(db, session_id)) {
      auto held = elideNoticePost(db, ctx, session_id, arm, scan.msgs, scan.targets, scan.pairs, scan.removed,
                                  scan.msgRound, scan.firstTarget, weighed);
      if (!held) return Fail(held.error());
      if (held->Verdict == VerdictNoticeHold) return *held;
    }
  }

  // Taken before the transaction: the repair lock comes before the connection.
  SharedRepairLock guard(db);
  auto tx = db.Begin(ctx, DB::TxMode::kImmediate);
  if (!tx) return Fail(tx.error());
  // The session id in each WHERE clause keeps an update from touching a row of another session.
  auto set = [&](std::string_view sql, const std::string& value, int64_t id) -> Status {
    auto r = (*tx)->Exec(ctx, sql, value, id, session_id);
    if (!r) return Fail(r.error());
    return Ok();
  };
  for (const auto& t : scan.targets) {
    if (auto st = set("UPDATE messages SET content = ? WHERE id = ? AND session_id = ?", t.head, t.id); !st) {
      return Fail(st.error());
    }
  }
  for (const auto& t : scan.argTargets) {
    if (auto st = set("UPDATE messages SET tool_calls = ? WHERE id = ? AND session_id = ?", t.raw, t.id); !st) {
      return Fail(st.error());
    }
  }
  for (int64_t id : scan.narrTargets) {
    if (auto st = set("UPDATE messages SET content = ? WHERE id = ? AND session_id = ?", std::string(), id); !st) {
      return Fail(st.error());
    }
  }
  // Signatures are cleared from the first rewritten message on, in the same transaction, so
  // shortened text is never committed beside signatures made for the old text.
  const int64_t floor = scan.msgs[static_cast<size_t>(scan.firstTarget)].ID;
  auto withheld = withholdSignatures(**tx, ctx, session_id, floor);
  if (!withheld) return Fail(withheld.error());
  if (auto st = (*tx)->Commit(); !st) return Fail(st.error());

  ElideDecision out = weighed;
  out.Withheld = static_cast<int>(*withheld);
  out.Shrunk = static_cast<int>(scan.targets.size() + scan.argTargets.size() + scan.narrTargets.size());
  out.Verdict = VerdictElided;
  // Only after the commit: a failed rewrite must leave the rent clock as it was. The new base is
  // the size that remains.
  elideRentReset(db, session_id, scan.total - scan.freed);
  return out;
}

}  // namespace

// How many sessions keep their transcript size; past that the table starts again.
constexpr size_t kElideBytesMemos = 4096;

Result<int64_t> elideTranscriptBytes(DB& db, const Context& ctx, int64_t session_id) {
  // Every iteration asks: the size of what was already counted is kept, and only later messages
  // are read, unless one counted changed.
  std::optional<ElideBytesMemo> memo;
  {
    // The lock covers the map lookup only and is taken again for the store; no statement runs
    // while it is held.
    std::lock_guard lock(db.elideMu);
    if (auto it = db.elideBytes.find(session_id); it != db.elideBytes.end()) memo = it->second;
  }
  // The new mark first: a commit that lands while the old one is judged is then looked at again.
  auto mark = db.MarkChanges(ctx);
  if (!mark) return Fail(mark.error());
  if (memo) {
    // Looks for changes to the rows already counted. If there are any, the memo is dropped and the
    // sum starts again from id 0.
    auto changed = db.RowsChanged(ctx, memo->mark, "messages", memo->lastID);
    if (!changed) return Fail(changed.error());
    if (*changed) memo.reset();
  }
  const int64_t after = memo ? memo->lastID : 0;
  int64_t n = 0, last = 0;
  // The cast to BLOB makes SQLite count bytes; LENGTH of text would count characters. COALESCE
  // turns the empty result of a session without newer rows into 0.
  auto st = db.QueryRow(ctx,
                        "SELECT COALESCE(SUM(LENGTH(CAST(content AS BLOB)) + LENGTH(CAST(tool_calls AS BLOB))), 0), "
                        "COALESCE(MAX(id), 0) FROM messages WHERE session_id = ? AND id > ?",
                        session_id, after)
                .Scan({&n, &last});
  if (!st) return Fail(st.error());
  // With no newer rows last is 0, so the maximum keeps the old id. A memo of 90000 bytes up to id
  // 40 plus 1500 bytes in rows 41 and 42 becomes 91500 up to id 42.
  const ElideBytesMemo next{*mark, std::max(after, last), (memo ? memo->bytes : 0) + n};
  {
    std::lock_guard lock(db.elideMu);
    // Clearing the table costs each session one full sum on its next call and changes no result. A
    // session already in it is updated without clearing.
    if (db.elideBytes.size() >= kElideBytesMemos && !db.elideBytes.contains(session_id)) db.elideBytes.clear();
    db.elideBytes[session_id] = next;
  }
  return next.bytes;
}

// The filter skips rows that carry neither value, so the returned count is of messages that really
// lost something. Given a transaction, the change stands or falls with it.
Result<int64_t> withholdSignatures(Executor& ex, const Context& ctx, int64_t session_id, int64_t floor) {
  auto r = ex.Exec(ctx,
                   "UPDATE messages SET reasoning_signature = '', reasoning_blocks = '' WHERE session_id = ? AND "
                   "id >= ? AND (reasoning_signature <> '' OR reasoning_blocks <> '')",
                   session_id, floor);
  if (!r) return Fail(WrapText(fmt::format("withhold reasoning signatures above {}: {}", floor, r.error().message()),
                               r.error()));
  return r->rows_affected;
}

Result<int64_t> WithholdDetachedSignatures(DB& db, const Context& ctx, int64_t session_id, int64_t floor) {
  return withholdSignatures(db.conn(), ctx, session_id, floor);
}

Result<ElideDecision> ElideConsumed(DB& db, const Context& ctx, int64_t session_id) {
  elideScan scan;
  scan.sessionID = session_id;
  elideLoaded loaded;
  if (auto st = elideLoad(db, ctx, session_id, scan, loaded); !st) return Fail(st.error());
  auto msgs = ListMessages(db, ctx, session_id);
  if (!msgs) return Fail(msgs.error());
  scan.msgs = std::move(*msgs);
  auto pinned = PinnedMessageIDs(db, ctx, session_id);
  if (!pinned) return Fail(pinned.error());
  scan.pinned = std::move(*pinned);
  scan.removed.assign(scan.msgs.size(), 0);

  // The order matters: the window needs rounds and pairs, the targets need the window boundary,
  // and narration needs the first target.
  elideIndexRounds(scan);
  elideByteWindow(db, scan);
  elideCollectTargets(db, scan);
  joinNarration(scan);
  const elideHeadroom& h = loaded.head;
  // Narration does not count as a reason to rewrite. Past this line firstTarget is set, which
  // pricing and elideApply rely on.
  if (scan.targets.empty() && scan.argTargets.empty()) return Measured(scan.total, h, VerdictNoTargets);

  const std::vector<bool> retained = ReasoningRetained(scan.msgs, loaded.terms.policy);
  const int64_t tail = elidePriceTailAndPromote(scan, retained, loaded.terms.r, h.pressure);

  const ElideRentClock clock = elideClockFor(db, session_id);
  ElideDecision d;
  d.Bytes = scan.total;
  d.Tail = tail;
  d.Freed = scan.freed;
  d.R = loaded.terms.r;
  d.NRemaining = ElideEstRemainingTurns;
  d.Rent = clock.rent;
  d.TokensIn = h.tokensIn;
  d.UsableContext = h.usable;
  d.Pressure = h.pressure;
  elideGate(d, scan.msgs, clock);
  // An empty verdict is the gate's way of passing; a filled one goes back with its figures and
  // nothing is written.
  if (!d.Verdict.empty()) return d;
  return elideApply(db, ctx, loaded, scan, d);
}

Result<ElideDecision> ElideIfNeeded(DB& db, const Context& ctx, int64_t session_id) {
  auto size = elideTranscriptBytes(db, ctx, session_id);
  if (!size) return Fail(size.error());
  const int64_t n = *size;
  // Ticks before the skips, so the rent clock also sees the calls that end without a pass.
  elideRentTick(db, session_id, n);
  if (n <= ElideThresholdBytes) {
    ElideDecision d;
    d.Bytes = n;
    d.Verdict = VerdictUnderThreshold;
    return d;
  }

  if (auto [live, clock] = elideDeferralLive(db, session_id, n); live) {
    // A live deferral is trusted only while the model's policy does not shrink the resend and the
    // pressure stays in the same bucket; otherwise the pass is weighed again.
    auto shrinks = elideResendShrinks(db, ctx, session_id);
    if (!shrinks) return Fail(shrinks.error());
    if (!*shrinks) {
      auto h = elideHeadroomState(db, ctx, session_id);
      if (!h) return Fail(h.error());
      if (elideHeadroomBucket(h->pressure) == clock.bucket) return MemoSkipped(n, *h);
    }
  }

  std::optional<ElideNoopMemo> memo;
  {
    std::lock_guard lock(db.elideMu);
    if (auto it = db.elideNoop.find(session_id); it != db.elideNoop.end()) memo = it->second;
  }
  // After a fruitless pass at 120000 bytes, 150000 is skipped if the pressure bucket is unchanged,
  // while 185536 runs again because the growth has reached 65536. A transcript that became smaller
  // also runs again.
  if (memo && n >= memo->bytes && n - memo->bytes < ElideMemoGrowthBytes) {
    auto h = elideHeadroomState(db, ctx, session_id);
    if (!h) return Fail(h.error());
    if (elideHeadroomBucket(h->pressure) == memo->bucket) return MemoSkipped(n, *h);
  }

  auto pass = ElideConsumed(db, ctx, session_id);
  if (!pass) return Fail(pass.error());
  ElideDecision d = std::move(*pass);

  if (d.Verdict == VerdictDeferred) {
    // Only the first deferral of a run is recorded. A repeated one leaves here as memo-skipped,
    // before the no-op memo and the record.
    if (elideNoteDeferred(db, session_id, d)) {
      return MemoSkipped(d.Bytes, elideHeadroom{.tokensIn = d.TokensIn, .usable = d.UsableContext,
                                                .pressure = d.Pressure});
    }
  } else {
    elideClearDeferred(db, session_id);
  }
  {
    std::lock_guard lock(db.elideMu);
    // These outcomes must not silence the next pass: a rewrite changed the transcript, and a
    // deferral or a notice hold is still waiting to be carried out.
    if (d.Shrunk != 0 || d.Verdict == VerdictDeferred || d.Verdict == VerdictNoticeHold) {
      db.elideNoop.erase(session_id);
    } else {
      // Stores n, not the pass's own total, because later calls compare it with the same measure.
      db.elideNoop[session_id] = ElideNoopMemo{.bytes = n, .bucket = elideHeadroomBucket(d.Pressure)};
    }
  }
  // A rewrite has happened whether or not its record is kept: the decision goes back with a
  // failed record, and a row that stands awaits its realized costs.
  auto row = RecordElideDecision(db, ctx, session_id, d);
  if (!row) return Fail(row.error().WithPayload(d));
  // Queued before the trim failure is reported, since the inserted row exists either way and its
  // costs would otherwise stay unfilled.
  if (d.Verdict == VerdictElided) elideCostAwait(db, session_id, row->ID);
  if (row->TrimErr) return Fail(row->TrimErr->WithPayload(d));
  return d;
}

}  // namespace kiv::db
