// The subagent tool and ask_parent, and the pieces other parts of the server share with them.
//
// A session (the parent) spawns child sessions that the server drives by itself, reads and
// addresses them, waits for their outcomes, extends their deadlines and kills them; a child asks
// its parent through ask_parent. Every body runs on the calling turn's thread under the turn's
// context, keeps nothing in memory between calls and returns the tool's text or an error written
// for the model. The state lives in the store (child sessions, their activities, extensions and
// the notice inbox); the supervision changes the same rows meanwhile, so every step re-reads what
// it acts on. Sessions' tool hosts are reached only through the service's hooks.
//
// Shared beyond the tool: the supervision builds a finished child's notice from SubagentAnswer
// and WatchedJobClause and ends killed trees through KillSubagent; the job tool uses
// parentHost, attachError and takeQueuedDuplicates; the stored-output tool uses boundRead.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {
struct Activity;
struct Job;
struct Message;
struct Project;
struct Session;
}  // namespace kiv::db

namespace kiv::agent {

class Service;
class ToolRunner;

// ---- limits ----

// A session at this depth may not spawn (a session nobody spawned is at depth 0).
inline constexpr int64_t kMaxSubagentDepth = 3;
// Live children one session may have at once; a further spawn is refused, not queued.
inline constexpr int64_t kMaxLiveChildren = 4;
// How often the waits look at the store again.
inline constexpr std::chrono::milliseconds kSubagentPollInterval{200};
// The longest one wait call waits.
inline constexpr std::chrono::hours kMaxSubagentWait{1};
// The default and the largest transcript window one output call reads.
inline constexpr int64_t kSubagentOutputDefaultMax = 65536;
inline constexpr int64_t kSubagentOutputMaxMax = 1048576;
// A failed child's last error is squeezed to this many code points in status lines.
inline constexpr size_t kLastErrorRunes = 400;

// ---- the read bound ----

// The bound of one read: the byte budget it may use, the room the session's context has for it
// (0 when its model has no recorded window), the model's usable context and the input tokens of
// the session's last model call, and whether the read must be refused.
struct outputBound {
  int64_t limit = 0;
  int64_t room = 0;
  int64_t usable = 0;
  int64_t tokensIn = 0;
  bool refuse = false;
};

// The bound of a read of `requested` bytes for the session. A read lands whole in the transcript
// and is sent again with every later request, so it gets at most a quarter of the usable window
// and no more than the headroom the last request left; asking for more than twice that is
// refused rather than cut.
Result<outputBound> boundRead(Service& s, const Context& ctx, int64_t session_id, int64_t requested);

// ---- the tools' bodies ----

// The subagent tool: dispatches by the call's verb.
Result<std::string> subagentDispatch(Service& s, const Context& ctx, int64_t session_id, ToolRunner* runner,
                                     const std::string& args);
// The ask_parent tool: puts the question to the parent and blocks until it answers, the job the
// session watches ends, or the session's deadline passes.
Result<std::string> askParent(Service& s, const Context& ctx, int64_t session_id, ToolRunner* runner,
                              const std::string& args);

// The verbs, reached through subagentDispatch.
// caller: the spawning turn's runner (may be null), through which the parent's workspace is asked.
Result<std::string> subagentSpawn(Service& s, const Context& ctx, int64_t session_id, const std::string& args,
                                  ToolRunner* caller = nullptr);
Result<std::string> subagentStatus(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
Result<std::string> subagentOutput(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
Result<std::string> subagentSend(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
Result<std::string> subagentWait(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
Result<std::string> subagentExtend(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
Result<std::string> subagentKill(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
// One look of a wait: the answer when the wait is over (a child handed over, none left to wait
// for, or news for the caller), else nothing.
Result<std::optional<std::string>> subagentWaitPoll(Service& s, const Context& ctx, int64_t session_id);

// A live subagent whose deadline has passed is ended "timed_out" through the service's
// DeadlineReached hook (its owner told, its turn cancelled). True when it has so ended: the
// calling turn must make no further model call. False for any other session, before the
// deadline, and where no server has wired the hook.
bool subagentDeadlinePassed(Service& s, const Context& ctx, int64_t session_id);

// ---- outcomes ----

// The final answer of a subagent activity: the message recorded as its answer, else the child's
// last assistant message, else "".
Result<std::string> SubagentAnswer(Service& s, const Context& ctx, const db::Activity& activity);

// The clause about the job a watcher watched, appended to its outcome: "" without a job.
std::string WatchedJobClause(const db::Job* job);

// The outcome text of a terminal child activity, handed to the caller once: records the caller
// as its receiver and marks the caller's outcome notices about it delivered.
Result<std::string> subagentResult(Service& s, const Context& ctx, int64_t session_id, const db::Activity& activity);
// subagentResult followed by takeQueuedDuplicates.
Result<std::string> subagentResultDrained(Service& s, const Context& ctx, int64_t session_id,
                                          const db::Activity& activity);

// Drains the caller's undelivered outcome notices whose outcome it has already received, each
// appended to result as a "⚠ notice (kind): body" line; result unchanged when there are none.
Result<std::string> takeQueuedDuplicates(Service& s, const Context& ctx, int64_t session_id, std::string result);

// Marks the live subagent activities of session id and of all its descendants "killed" and
// cancels their turns, deepest first; the owners other than `by` get a "killed" notice and are
// woken. Gives the terminated ids, every descendant before its parent, id last. Ends no session.
Result<std::vector<int64_t>> KillSubagent(Service& s, const Context& ctx, int64_t id, int64_t by);

// ---- children ----

// The caller's children by id (child_id 0), or the one child child_id.
Result<std::vector<db::Session>> subagentChildren(Service& s, const Context& ctx, int64_t session_id,
                                                  int64_t child_id);
// The child's subagent activity when it is live; otherwise a notLiveError.
Result<db::Activity> liveChildActivity(Service& s, const Context& ctx, int64_t session_id, int64_t child_id);
// "subagent is not live (state X)".
Error notLiveError(const std::string& state);
// The content of the session's last "error" message, or "".
Result<std::string> lastErrorRecord(Service& s, const Context& ctx, int64_t session_id);
// The text on one line (white-space runs made one blank), cut to 400 code points plus "…".
std::string cutLastError(const std::string& text);

// ---- transcript windows ----

struct subagentOutputMsg {
  int64_t id = 0;
  std::string role;
  std::string content;
  std::string tool_calls;  // left out of the document when empty
};
struct subagentWindowDoc {
  int64_t from = 0;
  int64_t next = 0;
  bool truncated = false;
  std::vector<subagentOutputMsg> messages;
};
// The document as its answer is written (canonical encoder, keys in declaration order).
std::string encodeWindowDoc(const subagentWindowDoc& doc);
std::string encodeWindowMsg(const subagentOutputMsg& msg);
// The longest prefix of the window whose document fits in room bytes (the first message always
// stays); truncated when the input was or a message was dropped.
subagentWindowDoc fitSubagentWindow(const subagentWindowDoc& doc, int64_t room);

// ---- spawning, shared with the watcher spawn ----

// The tool host a session's children and watchers run on: host, hostname, unix user.
struct hostPin {
  std::string host;
  std::string hostname;
  std::string user;
};
Result<hostPin> parentHost(Service& s, const Context& ctx, const db::Session& parent, const db::Project& parent_proj);
// The refusal of a child that would share its parent's tree (strategy attach), or nothing.
Status attachError(Service& s, const Context& ctx, const db::Project& child, const std::string& parent_host);

// A span of milliseconds as the answers print it, rounded to whole seconds (halves away from
// zero): 300000 gives "5m0s".
std::string secondsText(int64_t ms);

// Writes the "starting" activity of a child session (a subagent or a job's watcher) owned by
// owner_session, due at deadline_ms or at the owner's own live deadline when that comes sooner;
// its original span and heartbeat are measured from now_ms.
Result<db::Activity> createChildActivity(Service& s, const Context& ctx, int64_t owner_session, int64_t child_id,
                                         int64_t deadline_ms, int64_t now_ms);

// The heartbeat interval of a granted span: a tenth of it, at least 60 s and at most 1 h.
std::chrono::milliseconds spawnHeartbeat(std::chrono::milliseconds granted);

}  // namespace kiv::agent
