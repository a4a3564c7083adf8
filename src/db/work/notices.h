// The per-session notice inbox: things a session's agent must hear at its next turn boundary
// (prompts and steering messages, news of supervised work, job messages, pokes, deadline
// warnings, restart wakes), and the session-tree queries the supervision asks beside it.
//
// Writers add notices; the turn engine delivers them. Every delivery stamp is guarded by
// "delivered_at IS NULL", and the two consumes and the restart-wake delivery each run in one
// transaction, so two readers never take the same notice. Thread-safe as the handle is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;
class Executor;
struct Session;

struct Notice {
  int64_t ID = 0;
  int64_t SessionID = 0;
  std::string Kind;
  int64_t ActivityID = 0;  // 0 when the notice is about no activity
  std::string Body;
  int64_t CreatedAt = 0;
  std::optional<int64_t> DeliveredAt;  // absent while undelivered
};

// Kinds delivered into the transcript as the user's own words.
inline constexpr std::array<std::string_view, 2> inputNoticeKinds = {"input", "steer"};
// Kinds that interrupt a waiting tool.
inline constexpr std::array<std::string_view, 10> newsNoticeKinds = {
    "finished", "exited", "failed", "killed", "timed_out", "lost", "message", "poke", "deadline_warning", "restart"};
// The outcome kinds: how a piece of supervised work ended (a subagent "finished"; a job's end
// notice takes its end state, "exited" for a clean exit).
inline constexpr std::array<std::string_view, 6> kOutcomeNoticeKinds = {"finished", "exited", "failed",
                                                                        "killed",   "timed_out", "lost"};

// A kind in a list of kinds, compared exactly.
bool containsKind(std::span<const std::string_view> kinds, std::string_view kind);
bool IsInputNoticeKind(std::string_view kind);
bool IsNewsNoticeKind(std::string_view kind);
bool IsOutcomeNoticeKind(std::string_view kind);

// ---- the inbox ----

// Stores the notice undelivered (CreatedAt 0 becomes now) and returns it with its new ID; the
// returned record keeps the DeliveredAt it was given.
Result<Notice> AddNotice(DB& db, const Context& ctx, Notice n);
Result<Notice> AddNoticeOn(Executor& ex, const Context& ctx, Notice n);
// Oldest first.
Result<std::vector<Notice>> UndeliveredNotices(DB& db, const Context& ctx, int64_t session_id);
// Stamps now unless already delivered.
Status MarkNoticeDelivered(DB& db, const Context& ctx, int64_t notice_id);
// Stamps every undelivered outcome notice of the session about the activity.
Status MarkActivityNoticesDelivered(DB& db, const Context& ctx, int64_t session_id, int64_t activity_id);
// Takes the oldest undelivered "input" (or "steer") notice in one transaction; returns it as read
// (DeliveredAt absent), or ErrNotFound when none is queued.
Result<Notice> ConsumeInputNotice(DB& db, const Context& ctx, int64_t session_id);
Result<Notice> ConsumeSteerNotice(DB& db, const Context& ctx, int64_t session_id);
// The consumes and the delivery stamp through a caller's transaction, so storing what a notice
// says and marking it happen together. markNoticeDeliveredOn reports whether it stamped (false:
// the notice was already delivered or is gone).
Result<Notice> consumeInputNoticeOn(Executor& ex, const Context& ctx, int64_t session_id);
Result<Notice> consumeSteerNoticeOn(Executor& ex, const Context& ctx, int64_t session_id);
Result<bool> markNoticeDeliveredOn(Executor& ex, const Context& ctx, int64_t notice_id);
// The bodies of the undelivered "steer" notices, oldest first.
Result<std::vector<std::string>> PendingSteerNotices(DB& db, const Context& ctx, int64_t session_id);
// Deletes the oldest count undelivered "steer" notices; returns how many went.
Result<int64_t> RetractSteerNotices(DB& db, const Context& ctx, int64_t session_id, int64_t count);
// Moves a live session's stored restart wake into a "restart" notice in one transaction; returns
// the text and true, or empty and false when there was nothing to deliver.
Result<std::pair<std::string, bool>> DeliverRestartWake(DB& db, const Context& ctx, int64_t session_id);
// True when n is an outcome whose activity's outcome was already reported to the session.
Result<bool> OutcomeNoticeIsDuplicate(DB& db, const Context& ctx, int64_t session_id, const Notice& n);

// ---- the session tree ----

// Ascending; ended sessions included.
Result<std::vector<int64_t>> SessionsWithUndeliveredNotices(DB& db, const Context& ctx);
// Sessions not ended whose subagent activity has left the live states; ascending.
Result<std::vector<int64_t>> FinishedSubagentSessions(DB& db, const Context& ctx);
// Live subagent activities of the parent's children (watchers included).
Result<int64_t> LiveChildCount(DB& db, const Context& ctx, int64_t parent_id);
// The lowest child of the parent titled exactly name whose subagent activity is live; 0 when none.
Result<int64_t> LiveChildByName(DB& db, const Context& ctx, int64_t parent_id, std::string_view name);
// Every child session, ended ones included, by id; Purpose and RestartWake stay empty.
Result<std::vector<Session>> ChildrenSessions(DB& db, const Context& ctx, int64_t parent_id);

}  // namespace kiv::db
