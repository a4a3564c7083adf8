// The state of one running turn and the steps the driver runs on it. Internal to the agent.
//
// A TurnRun lives for one SendTurn call on the caller's thread; nothing in it is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/event.h"
#include "agent/service.h"
#include "agent/tools.h"
#include "db/config/models.h"
#include "db/config/providers.h"
#include "db/projects/attributes.h"
#include "db/transcript/messages.h"
#include "db/transcript/sessions.h"
#include "llm/llm.h"

namespace kiv::agent {

// What begin prepared; fixed for the whole turn.
struct TurnPrep {
  db::Session sess;
  db::Model model;
  std::shared_ptr<Provider> prov;
  db::Provider provRow;
  std::vector<db::Attribute> pile;
  SkillInventory inv;
  std::vector<llm::Tool> defs;
  int64_t budget = 0;
  int64_t maxIter = 0;
  double ceiling = 0;
  int64_t window = 0;
};

// Rebuilds a request's messages from the store in every iteration.
class HistoryBuilder {
 public:
  HistoryBuilder(Service& s, int64_t session_id, std::vector<db::Attribute> pile, std::string policy,
                 std::string provider_name, std::string provider_kind)
      : s_(s),
        session_id_(session_id),
        pile_(std::move(pile)),
        policy_(std::move(policy)),
        provider_name_(std::move(provider_name)),
        provider_kind_(std::move(provider_kind)) {}

  // Reads from the store only what a window starting at `cutoff` sends.
  Result<std::vector<llm::Message>> build(const Context& ctx, int64_t cutoff);
  // The same from rows already read: the whole transcript, or what build reads. With the rows
  // memo's version of rows, the messages of rows the session's last call sent are taken from it.
  Result<std::vector<llm::Message>> buildFrom(const Context& ctx, const std::vector<db::Message>& rows,
                                              int64_t cutoff, uint64_t rows_version = 0);
  // Hands back the list the last build gave once the call that sent it is over, so that the
  // session's next build starts from it; any other list is dropped.
  void keep(std::vector<llm::Message> sent);
  // The wire form of the stored rows' messages of the list the last build gave; none for any
  // other list.
  std::shared_ptr<const llm::WireMessages> wireOf(const std::vector<llm::Message>& sent) const;
  // The turn's skills inventory, which every assembly of its prompt lists; it must outlive the
  // builder. Without one the prompt has no skills fragment.
  void setSkills(const SkillInventory* inv) { inv_ = inv; }

 private:
  Service& s_;
  int64_t session_id_;
  std::vector<db::Attribute> pile_;
  std::string policy_;
  std::string provider_name_;
  std::string provider_kind_;
  const SkillInventory* inv_ = nullptr;
  bool warned_empty_turn_ = false;
  bool warned_unreplayable_ = false;
  bool isPending(const std::vector<llm::Message>& sent) const;
  // What the last build would keep, with the storage and length of the list it gave.
  std::optional<SentHistoryMemo::Entry> pending_;
  const llm::Message* pending_data_ = nullptr;
  size_t pending_size_ = 0;
};

// For a provider that replays only signed reasoning: each tool exchange whose reasoning was
// recorded unsigned (under another provider) gives way to one note; its text stays. Returns the
// list and the number of exchanges dropped.
std::pair<std::vector<llm::Message>, int> dropUnreplayableToolGroups(std::vector<llm::Message> messages,
                                                                    const std::string& provider_name);
// An assistant message right after an assistant answer without tool calls takes its place, the
// two texts joined by a blank line. Returns the list and the number of merges.
std::pair<std::vector<llm::Message>, int> mergeAdjacentAssistants(std::vector<llm::Message> messages);

struct ToolCallSig {
  std::string name;
  std::string args;
  bool operator==(const ToolCallSig&) const = default;
};

// The run of identical consecutive tool calls across the turn.
struct CallRunTracker {
  ToolCallSig last;
  int run = 0;
  void add(const std::string& name, const std::string& args);
};

// The run of identical tool rounds (same calls, same results).
struct ToolLoopTracker {
  std::string last_calls, last_results;
  int run = 0;
  std::string tool;
  void add(const std::vector<llm::ToolCall>& calls, const std::vector<std::string>& results);
};

// Byte estimate of a request in tokens: 4 bytes a token, 8 bytes of framing per message, 22 for
// a message that carries a reasoning field, and the tool definitions the request offers (name,
// description and schema, with framing), which a request carries whole every time.
int64_t estimateRequestTokens(const std::vector<llm::Message>& messages, const std::vector<llm::Tool>& tools = {});
// The bytes one stored message adds to a request (content, reasoning field and, when kept, its
// text, the tool calls as the wire encodes them, framing).
int64_t dbMessageTokens(const db::Message& m, bool keep_reasoning);
// How many bytes an out-of-band read may bring into the conversation: a quarter of the usable
// window, and no more than the headroom the last measured request left.
int64_t readRoom(int64_t usable, int64_t tokens_in);
// The think tool's server side: accepts one thought within the per-call and per-session byte
// caps of the kept arguments, "ok"; the refusals are written for the model.
Result<std::string> think(Service& s, const Context& ctx, int64_t session_id, std::string_view raw);

// The registry's tools whose arguments ride across the context cutoff.
std::set<std::string> keepArgsTools(const Service& s);
// Whether stored tool calls name a keep-args tool; false when they do not parse.
bool roundHasKeepArgs(const std::string& tool_calls, const std::set<std::string>& names);
// One flag per message: an assistant round calling a keep-args tool and the results right after it.
std::vector<bool> carriedRounds(const std::vector<db::Message>& msgs, const std::set<std::string>& names);
// The newest user message that is not a stop note; 0 when there is none.
int64_t transcriptTurnOpener(const std::vector<db::Message>& msgs);
// The one standing block a request carries: the newest, when the current turn recorded it (no
// final answer or stop note after it); msgs.size() when none is sent. Older blocks said what was
// true then and are never sent again, below the cutoff or above it, so they never fill a request.
size_t sentStandingRow(const std::vector<db::Message>& msgs);
// A user message (stop notes too) or an assistant message with tool calls.
bool opensRound(const db::Message& m);
// Tokens the stored transcript adds to a request at this cutoff.
int64_t transcriptTokensAfterCutoff(const std::vector<db::Message>& msgs, int64_t cutoff,
                                    const std::vector<bool>& retained, const std::vector<bool>& carried);
// Moves the cutoff forward, to a round opener, until the request fits the budget, summarising
// what falls out first. With leave_room, until the transcript takes at most half of what the
// budget leaves it, so that the turns after this one fit too instead of each stopping again.
// Returns the cutoff now in force (c when nothing moved); est_after, when given, receives the
// request's estimate at that cutoff. With turn_ends (the turn stops here, and its stop note will
// open what follows), the end of the transcript is a cut point too: the rounds of the stopped turn
// may fall out whole, as the next turn would let them.
Result<int64_t> advanceContextCutoff(Service& s, const Context& ctx, int64_t session_id, int64_t c, int64_t budget,
                                     int64_t full_est, const std::string& policy, bool leave_room = false,
                                     int64_t* est_after = nullptr, bool turn_ends = false);
// Folds the session's messages from the summary's boundary up to new_cutoff into the rolling
// summary through the "cheap" alias.
Status summarizeCutoff(Service& s, const Context& ctx, int64_t session_id, int64_t new_cutoff);
// The largest chunk of dropped transcript one summariser call reads, in bytes.
inline constexpr size_t summarizerPrefixCap = 98304;
// Lines packed greedily into chunks of at most limit bytes (joined by newlines); a longer line is
// cut at character boundaries into chunks of its own.
std::vector<std::string> summarizerChunks(const std::vector<std::string>& lines, size_t limit);
// The summariser's task: the digest so far, when there is one, then the chunk being dropped.
std::string summarizerTask(const std::string& digest, const std::string& chunk);
// The function names of stored tool calls joined by ", "; "" when the text does not parse.
std::string toolCallNames(const std::string& text);
// The origin of an alias call's API log rows: {"alias","model","provider"}.
std::string aliasOriginJSON(const std::string& alias, const std::string& provider, const std::string& model);
// An amount of money as the cost-ceiling note shows it: cents, or the places it takes not to read
// as another amount (never "0" for a spend above zero).
std::string formatCeiling(double v);
// Records a call the provider billed whose answer no message keeps (a failed turn's answer, an
// alias call), so the session's costs count it; a call that reported no tokens is not recorded.
// Written even when ctx is cancelled: the provider billed it anyway.
void recordUnkeptCall(Service& s, const Context& ctx, int64_t session_id, const db::Model& model,
                      const llm::Result& r, const std::string& purpose);
// One question to the model bound to alias, outside any turn; logged under the session with the
// alias as its origin and retried like a turn's call. Returns the answer's text.
Result<std::string> CallAlias(Service& s, const Context& ctx, int64_t session_id, const std::string& alias,
                              llm::ChatRequest req);
// An alias call's answer with what a caller needs to judge it whole.
struct AliasAnswer {
  std::string text;
  std::string finish_reason;  // "length": cut at the output cap
  std::string bound;          // "<provider>/<model>" the alias resolved to
  int64_t max_tokens = 0;     // the cap sent; 0: the client's default
};
// CallAlias with the answer's details. room above 1 multiplies the bound model's output cap (a
// second try for an answer that was cut); a model without a cap of its own keeps the client's.
Result<AliasAnswer> CallAliasAnswer(Service& s, const Context& ctx, int64_t session_id, const std::string& alias,
                                    llm::ChatRequest req, int64_t room = 1);

class TurnRun {
 public:
  TurnRun(Service& s, int64_t session_id, EventFunc emit) : s(s), sessionID(session_id), emit(std::move(emit)) {}

  Status begin(const Context& ctx, ToolRunner* runner, bool driven);
  Result<db::Message> turn(const Context& ctx, ToolRunner* runner, const TextCallback& on_text,
                           const HeartbeatFunc& heartbeat);
  // Runs last on every way out; may replace the result. runner is the turn's (may be null).
  void epilogue(const Context& ctx, ToolRunner* runner, Result<db::Message>& result);

  // messages are left as they were given.
  Result<llm::Result> modelCall(const Context& ctx, std::vector<llm::Message>& messages,
                                const TextCallback& on_text, const HeartbeatFunc& heartbeat);
  // Stores the answer a stop cut while it streamed (its text with a note, the counts billed so far).
  void keepStoppedAnswer(const Context& ctx, const std::vector<llm::Message>& messages, llm::Result r);
  // Tells the peers what a model call cost.
  void emitUsage(const Context& ctx, const llm::Result& r);
  // Takes the oldest steering line into the transcript and tells the peers; false when none waits.
  Result<bool> takeSteer(const Context& ctx);
  Result<db::Message> finish(const Context& ctx, const llm::Result& r);
  Status toolRound(const Context& ctx, const llm::Result& r, ToolRunner* runner);
  void elidePass(const Context& ctx);
  // Ends, as failed with the cause, every tool-call row of the session a failed turn left open.
  void endOpenCalls(const Context& ctx, const Error& why);
  // The stop note when a gate fires, nullopt when the iteration goes on.
  Result<std::optional<db::Message>> gates(const Context& ctx);
  Result<std::vector<llm::Message>> pressureSummary(const Context& ctx, std::vector<llm::Message> messages);
  // The request estimate anchored on the last measured input tokens.
  int64_t anchoredEst() const {
    int64_t est = pureEst;
    if (measuredIn > 0 && lastRequestEst > 0) est += measuredIn - lastRequestEst;
    return est;
  }

  Service& s;
  int64_t sessionID;
  EventFunc emit;
  TurnPrep prep;
  std::unique_ptr<HistoryBuilder> hb;
  CallRunTracker callTrack;
  ToolLoopTracker loopTrack;
  bool pressureStalled = false;
  int64_t pureEst = 0;
  int64_t measuredIn = 0;
  int64_t lastRequestEst = 0;
  int iterations = 0;
  bool ran = false;
  bool done = false;

 private:
  void phase(const char* p) {
    Event e;
    e.Kind = EventKind::kPhase;
    e.Phase = p;
    emit(e);
  }
};

// Stores a stop note (role "user" with a stop kind) and, for a subagent, records it as its answer.
Result<db::Message> persistExhaustNote(Service& s, const Context& ctx, int64_t session_id, const db::Session* session,
                                       const std::string& kind, const std::string& content);

// Spend of the session tree against the project's ceiling: the stop note when it is reached.
Result<std::optional<db::Message>> checkCostCeiling(Service& s, const Context& ctx, int64_t session_id, double ceiling,
                                                    const db::Session& session);

// A round made only of status/wait/output calls of the job and subagent tools.
bool loopRoundExempt(const std::vector<llm::ToolCall>& calls);

// The model's usable context for the session in tokens; 0 when unknown.
Result<int64_t> sessionUsableWindow(Service& s, const Context& ctx, int64_t session_id);
// Tells the elision engine what a model call cost; failures are logged.
void recordElideCallCost(Service& s, const Context& ctx, int64_t session_id, int64_t tokens_in, int64_t cached_in);

// The standing block of the session's live activities as of now (Unix ms); "" when it owns none.
std::string standingBlockAt(Service& s, const Context& ctx, int64_t session_id, int64_t now);

// The budget check inside every assembly: against model, else the model bound to the session
// (none bound yet: no check).
Status enforcePromptBudget(Service& s, const Context& ctx, int64_t session_id, const PromptAssembly& assembly,
                           const db::Model* model);

}  // namespace kiv::agent
