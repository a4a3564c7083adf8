// The elision engine: before every model call of a turn, ElideIfNeeded may rewrite old rows of a
// large stored transcript in place, so that later requests do not keep paying for them:
//   - an old tool answer becomes the short tool header of digests.h, pointing to the log row;
//   - heavy arguments of old successful calls, and the arguments of old failed calls of a tool
//     that later succeeded, become argument markers;
//   - the narration of old assistant messages that called tools is emptied.
// A rewrite invalidates the provider's prompt cache from the first rewritten message on, so the
// pass prices that loss against the bytes freed over the later calls and rewrites only when it
// pays. Every decision but the cheap skips is recorded in elide_decisions (the newest 50 per
// session), and each rewrite records the uncached input the two model calls after it paid.
//
// Memory: the no-op memo, the rent clocks, the calls awaiting their cost and the pending notice
// holds live on DB under elideMu, which is held only for in-memory work, never across a
// statement. Two passes of one session must not run at once: the turn lock of the caller
// serialises them; passes of different sessions may run together.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/core/elision_state.h"
#include "db/transcript/digests.h"
#include "db/transcript/messages.h"
#include "db/transcript/toolcalls.h"

namespace kiv::db {

class DB;
class Executor;

// A transcript of at most this many bytes is never elided.
inline constexpr int64_t ElideThresholdBytes = 98304;
// A message is old enough when its round is at least this many rounds before the newest.
inline constexpr int64_t ToolElideKeepRounds = 3;
// A tool answer is eligible only when longer than this.
inline constexpr int64_t ToolElideMinBytes = 512;
// The newest tool output kept whole.
inline constexpr int64_t ToolElideKeepBytes = 65536;
// The later calls over which freed bytes are counted.
inline constexpr int ElideEstRemainingTurns = 100;
// Growth past a no-op pass's size that makes the next pass run.
inline constexpr int64_t ElideMemoGrowthBytes = 65536;
// Decisions kept per session.
inline constexpr int ElideDecisionHistoryLimit = 50;
// Rewrites of one session awaiting their realized cost.
inline constexpr size_t elideCostPendingMax = 3;
// The cache price ratio when nothing better is known.
inline constexpr double ElideDefaultRatio = 49;

// The verdict words.
using ElideVerdict = std::string;
inline constexpr std::string_view VerdictUnderThreshold = "under-threshold";
inline constexpr std::string_view VerdictMemoSkipped = "memo-skipped";
inline constexpr std::string_view VerdictNoTargets = "no-targets";
inline constexpr std::string_view VerdictLiveBlock = "live-block";
inline constexpr std::string_view VerdictDeferred = "deferred";
inline constexpr std::string_view VerdictDeclined = "declined";
inline constexpr std::string_view VerdictConfigUnreachable = "config-unreachable";
inline constexpr std::string_view VerdictNoticeHold = "notice-hold";
inline constexpr std::string_view VerdictElided = "elided";

// The outcome of one pass.
struct ElideDecision {
  int64_t Bytes = 0;   // transcript size in bytes
  int64_t Tail = 0;    // priced tail in bytes
  int64_t Freed = 0;   // bytes the rewrite removes
  double R = 0;        // cache price ratio
  int NRemaining = 0;  // later calls over which freed bytes count (100 when weighed)
  int64_t Rent = 0;    // the rent clock's rent when weighed
  int64_t TokensIn = 0;
  int64_t UsableContext = 0;
  double Pressure = 0;  // 0 to 1
  bool Overrode = false;  // the rewrite paid only because of pressure
  int Shrunk = 0;         // messages rewritten
  ElideVerdict Verdict;
  int Withheld = 0;  // messages whose reasoning signature and blocks were cleared
  std::optional<int64_t> RealizedUncached;
  std::optional<int64_t> RealizedNextUncached;

  nlohmann::ordered_json ToJSON() const;
};

// A stored decision.
struct ElideDecisionRecord : ElideDecision {
  int64_t CreatedAt = 0;

  nlohmann::ordered_json ToJSON() const;
};

// ---- the pass ----

// The entry point, before every model call: the cheap skips, else a full pass; keeps the
// per-session memory and records the decision. On failure the caller goes on without elision.
// When only the record failed, the pass has been made all the same: the error carries its
// decision (As<ElideDecision>), and a row that was inserted still awaits its realized costs.
Result<ElideDecision> ElideIfNeeded(DB& db, const Context& ctx, int64_t session_id);
// One full pass, without the skips and without recording.
Result<ElideDecision> ElideConsumed(DB& db, const Context& ctx, int64_t session_id);
// Clears reasoning_signature and reasoning_blocks of the session's messages with id >= floor that
// carry either; returns the rows changed. On the handle or inside a transaction.
Result<int64_t> withholdSignatures(Executor& ex, const Context& ctx, int64_t session_id, int64_t floor);
// The same on the handle, for the turn engine when it advances a context cutoff.
Result<int64_t> WithholdDetachedSignatures(DB& db, const Context& ctx, int64_t session_id, int64_t floor);
// The byte size of the session's transcript: content plus tool-call text of every message.
Result<int64_t> elideTranscriptBytes(DB& db, const Context& ctx, int64_t session_id);

// ---- cost model ----

struct elideHeadroom {
  int64_t tokensIn = 0;
  int64_t usable = 0;
  double pressure = 0;
};

struct elideTerms {
  double r = ElideDefaultRatio;
  std::string policy = "all";
};

// r and the reasoning round-trip policy of a model (absent: none).
elideTerms elideModelTerms(DB& db, const Context& ctx, std::optional<int64_t> model_id);
Result<elideHeadroom> elideHeadroomState(DB& db, const Context& ctx, int64_t session_id);
// Whether the model's round-trip policy drops older reasoning anyway.
Result<bool> elideResendShrinks(DB& db, const Context& ctx, int64_t session_id);

double elideHeadroomPressure(int64_t tokens_in, int64_t usable);
int elideHeadroomBucket(double pressure);
double elidePrice(int64_t tail, double r, double pressure);
bool elidePays(int64_t freed, int64_t tail, double r, double pressure);
double elideBreakEvenRatio(double r);
bool elideBreakEvenReachable(double r);
bool elideRentDue(const ElideRentClock& clock, int64_t tail, double r, double pressure);

// The rent clock, under elideMu.
void elideRentTick(DB& db, int64_t session_id, int64_t n);
void elideRentReset(DB& db, int64_t session_id, int64_t base);
ElideRentClock elideClockFor(DB& db, int64_t session_id);
// Live, and the clock it was read from.
std::pair<bool, ElideRentClock> elideDeferralLive(DB& db, int64_t session_id, int64_t n);
// Notes a deferral; returns whether one was already noted.
bool elideNoteDeferred(DB& db, int64_t session_id, const ElideDecision& d);
void elideClearDeferred(DB& db, int64_t session_id);
// Queues a recorded rewrite for its realized costs (0 is ignored).
void elideCostAwait(DB& db, int64_t session_id, int64_t decision_id);

// A recorded decision: its row id and, when keeping the session's newest rows failed, that
// failure; the new row stands either way.
struct ElideDecisionRow {
  int64_t ID = 0;
  std::optional<Error> TrimErr;
};
// Inserts a decision, then keeps the session's newest 50. A failed insert is the error.
Result<ElideDecisionRow> RecordElideDecision(DB& db, const Context& ctx, int64_t session_id, const ElideDecision& d);
// The session's newest decision; nullopt when there is none.
Result<std::optional<ElideDecisionRecord>> LastElideDecision(DB& db, const Context& ctx, int64_t session_id);
// Reports one completed model call: fills the realized uncached input of the rewrites awaiting
// it (the first two calls after each).
Status RecordElideCallCost(DB& db, const Context& ctx, int64_t session_id, int64_t tokens_in,
                           int64_t tokens_cached);

struct SessionContextUse {
  int64_t Usable = 0;    // the model row's usable context; 0 when unknown
  int64_t TokensIn = 0;  // input tokens of the session's last model call; 0 when none
};
// The model row's usable context and the last call's input tokens; zeros for a missing session.
Result<SessionContextUse> SessionUsableContext(DB& db, const Context& ctx, int64_t session_id);
// The usable context, from the catalogue when the model row has none.
Result<int64_t> SessionUsableWindow(DB& db, const Context& ctx, int64_t session_id);

// ---- the notice ----

struct elideNoticeTarget {
  std::string tool;
  int64_t rowID = 0;
  int64_t round = 0;
  int64_t removed = 0;
};

struct toolTarget {
  int64_t id = 0;
  std::string head;
};

inline constexpr int elideNoticeLargestMax = 5;
extern const std::string_view kElideNoticeTemplate;

// "trial" or "control" and whether the notice is armed for the session.
std::pair<std::string, bool> elideNoticeArm(DB& db, const Context& ctx, int64_t session_id,
                                            std::string_view purpose);
bool elideNoticePendingTake(DB& db, int64_t session_id);
void elideNoticePendingSet(DB& db, int64_t session_id);
std::vector<elideNoticeTarget> elideNoticeTargets(const std::vector<Message>& msgs,
                                                  const std::vector<toolTarget>& targets,
                                                  const std::vector<const ToolCall*>& pairs,
                                                  const std::vector<int64_t>& removed,
                                                  const std::vector<int64_t>& rounds);
// The id of the message the notice is appended to: the newest "tool" message after the first
// target that is not a target itself; 0 when there is none.
int64_t elideNoticeAppendID(const std::vector<Message>& msgs, const std::set<int64_t>& target_ids,
                            int64_t first_target);
std::string elideNoticeText(DB& db, const Context& ctx, const std::vector<elideNoticeTarget>& lines);
Result<ElideDecision> elideNoticePost(DB& db, const Context& ctx, int64_t session_id, std::string_view arm,
                                      const std::vector<Message>& msgs, const std::vector<toolTarget>& targets,
                                      const std::vector<const ToolCall*>& pairs,
                                      const std::vector<int64_t>& removed, const std::vector<int64_t>& rounds,
                                      int64_t first_target, const ElideDecision& weighed);

}  // namespace kiv::db
