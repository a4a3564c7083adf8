// A turn's limits and the gates every iteration passes: the tool loop, the iteration cap, the
// context budget and the cost ceiling, each of which ends the turn with a stored stop note.
#include <cmath>

#include <fmt/format.h>

#include "agent/service.h"
#include "agent/tools.h"
#include "agent/turn_run.h"
#include "base/format.h"
#include "base/json.h"
#include "db/core/db.h"
#include "db/projects/project_fields.h"
#include "db/projects/projects.h"
#include "db/work/usage.h"
#include "prompt/prompt.h"

namespace kiv::agent {
namespace {

// Sizes a request and decides whether a turn may go on. TurnRun::gates tests the tool loop, the
// iteration count and the estimated request size in that order, and checkCostCeiling tests the
// money spent. Both return an empty optional to continue, or the message that persistExhaustNote
// stored to end the turn. Sizes are summed in bytes and turned into tokens at kBytesPerToken, so
// budgets in tokens and room in bytes must not be mixed.
constexpr int64_t kBytesPerToken = 4;
constexpr int64_t kMessageFramingBytes = 8;
// The keys and braces around one tool definition on the wire.
constexpr int64_t kToolFramingBytes = 64;
// From this many identical calls the iteration-cap note also says that the turn was repeating
// itself; it ends nothing by itself.
constexpr int kLoopRunMin = 3;
// The number of identical rounds at which gates ends the turn, whatever the iteration cap leaves.
constexpr int kLoopStopRounds = 5;

std::string raiseLimitSuggestion(const db::Session& sess, const std::string& field, const std::string& value) {
  // A session without a project name gets a placeholder, so the suggested command still shows its
  // shape.
  return prompt::RaiseLimitSuggestion(
      {.Project = sess.ProjectName.empty() ? "<project>" : sess.ProjectName, .Field = field, .Value = value});
}

int64_t suggestedBudget(int64_t est) {
  if (est <= 0) return 1000;
  // A quarter more than the estimate, with the 999 rounding up to a whole thousand: 12000 gives
  // 15000, and 1000 gives 1250 and so 2000.
  return (est + est / 4 + 999) / 1000 * 1000;
}

double suggestedCeiling(double spend) {
  if (spend <= 0) return 1;
  // A quarter above the spend, rounded up to a cent: 2.01 gives 2.5125 and so 2.52. Rounding up
  // keeps a tiny spend from suggesting 0, as 0.0031 gives 0.01.
  return std::ceil(1.25 * spend * 100) / 100;
}


// Each match of "; full output: tool_output id=<digits>]" becomes "]", so two digests of one
// output that point at different stored rows compare equal.
std::string stripFetchPointers(const std::string& text) {
  static constexpr std::string_view kPtr = "; full output: tool_output id=";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t p = text.find(kPtr, i);
    if (p == std::string::npos) break;
    size_t d = p + kPtr.size();
    size_t e = d;
    while (e < text.size() && text[e] >= '0' && text[e] <= '9') ++e;
    // Only a pointer with at least one digit and a closing bracket is dropped, so "x; full output:
    // tool_output id=12]" becomes "x]".
    if (e > d && e < text.size() && text[e] == ']') {
      out.append(text, i, p - i);
      out += ']';
      i = e + 1;
    } else {
      // A near match is kept as text, and the search resumes behind it, so the loop always moves
      // forward.
      out.append(text, i, d - i);
      i = d;
    }
  }
  // Copies what follows the last match, or the whole text when there was none.
  out.append(text, i, std::string::npos);
  return out;
}

}  // namespace

std::string formatCeiling(double v) {
  // Cents, unless an amount that small would read as another (a spend of $0.0031 is not "$0",
  // nor $0.0312 the "$0.03" it is being compared with): then as many places as it takes, up to
  // six, and two significant digits below that.
  std::string s;
  for (int places = 2; places <= 6; ++places) {
    s = fmt::format("{:.{}f}", v, places);
    // The tolerance is relative to the amount, so binary rounding noise does not force more
    // places; 0 matches at two places at once.
    if (std::abs(std::stod(s) - v) <= std::abs(v) * 1e-9) break;
  }
  // Six places were not enough and the text reads as zero, so this must come before the zeros are
  // stripped.
  if (v != 0 && std::stod(s) == 0) return fmt::format("{:.2g}", v);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

// Starts from the defaults and lets the project override them. A missing session, an empty project
// name or a failed project lookup leaves the defaults standing, and no error is reported.
Service::Limits Service::turnLimits(const Context& ctx, const db::Session* session) {
  Limits l{db::kDefaultContextBudget, db::kDefaultMaxTurnIterations, 0};
  if (!session || session->ProjectName.empty()) return l;
  auto p = db::ProjectByName(DB, ctx, session->ProjectName);
  if (!p) return l;
  if (p->ContextBudget > 0) l.budget = p->ContextBudget;
  if (p->MaxTurnIterations > 0) l.max_iter = p->MaxTurnIterations;
  // Copied without the positive test used above, so a project's 0 arrives here as 0.
  l.ceiling = p->CostCeiling;
  return l;
}

// Adds up the text of tools and messages plus a fixed framing cost for each, then converts once at
// the end, so rounding does not pile up per message.
int64_t estimateRequestTokens(const std::vector<llm::Message>& messages, const std::vector<llm::Tool>& tools) {
  int64_t bytes = 0;
  for (const auto& t : tools) {
    bytes += static_cast<int64_t>(t.name.size() + t.description.size() + t.parameters.size()) + kToolFramingBytes;
  }
  for (const auto& m : messages) {
    bytes += static_cast<int64_t>(m.content.size() + m.reasoning.size());
    if (m.ReasoningSent()) bytes += llm::ReasoningFieldBytes;
    // Measured in encoded form, because the encoding adds to the raw names and arguments.
    if (!m.tool_calls.empty()) bytes += static_cast<int64_t>(llm::EncodeToolCalls(m.tool_calls).size());
    bytes += kMessageFramingBytes;
  }
  // Rounds up: 9 bytes count as 3 tokens, and an empty request as 0.
  return (bytes + kBytesPerToken - 1) / kBytesPerToken;
}

// Returns bytes, despite the name: nothing here divides by kBytesPerToken, so a caller comparing
// with a token budget has to convert.
int64_t dbMessageTokens(const db::Message& m, bool keep_reasoning) {
  int64_t bytes = static_cast<int64_t>(m.Content.size());
  // The field itself is counted even when keep_reasoning is false; that flag governs only the text
  // inside it.
  if (!m.ReasoningContent.empty() || m.ReasoningPresent) bytes += llm::ReasoningFieldBytes;
  if (keep_reasoning) bytes += static_cast<int64_t>(m.ReasoningContent.size());
  if (!m.ToolCalls.empty()) {
    // Measured as the wire would carry them; text that does not read as calls is never sent.
    if (auto calls = llm::DecodeToolCalls(m.ToolCalls); calls && !calls->empty()) {
      bytes += static_cast<int64_t>(llm::EncodeToolCalls(*calls).size());
    }
  }
  return bytes + kMessageFramingBytes;
}

// Takes tokens and returns bytes: a quarter of the usable window, or what tokens_in leaves of it
// if that is less. With usable 1000 and tokens_in 900 the two are 992 and 392, so the result is
// 392. With tokens_in at or above usable it is 0.
int64_t readRoom(int64_t usable, int64_t tokens_in) {
  if (usable <= 0) return 0;
  auto bytes = [](int64_t t) -> int64_t { return t <= 0 ? 0 : std::max<int64_t>(0, t * kBytesPerToken - 8); };
  const int64_t room = bytes(usable / 4);
  if (tokens_in <= 0) return room;
  return std::min(room, bytes(usable - tokens_in));
}

// True only when each call of the round polls a job or a subagent, where an unchanged answer is
// normal while waiting. One other call makes the round count, and so does an empty round.
bool loopRoundExempt(const std::vector<llm::ToolCall>& calls) {
  if (calls.empty()) return false;
  for (const auto& c : calls) {
    const std::string verb = toolVerbOf(c.function.arguments);
    if (c.function.name == "job") {
      if (verb != "status" && verb != "wait" && verb != "output") return false;
    } else if (c.function.name == "subagent") {
      if (verb != "status" && verb != "wait") return false;
    } else {
      return false;
    }
  }
  return true;
}

// Compares this round's calls and results with the last round's. Both must match for run to grow,
// so the same call with a new result starts again at 1: rounds A, A, B give 1, 2, 1.
void ToolLoopTracker::add(const std::vector<llm::ToolCall>& calls, const std::vector<std::string>& results) {
  std::string c, r;
  for (size_t i = 0; i < calls.size(); ++i) {
    c += calls[i].function.name;
    // The control characters mark where a name and a call end, so different splits of the same
    // text do not compare equal.
    c += '\x1f';
    c += calls[i].function.arguments;
    c += '\x1e';
    // A call without a result counts as having an empty one, and its end mark is still written.
    if (i < results.size()) r += stripFetchPointers(results[i]);
    r += '\x1e';
  }
  // With run at 0 the stored strings are not trusted as a previous round.
  if (run > 0 && c == last_calls && r == last_results) {
    ++run;
    return;
  }
  last_calls = std::move(c);
  last_results = std::move(r);
  run = 1;
  std::vector<std::string> names;
  // Each tool is named once, in order of first use: job, read, job gives "job, read".
  for (const auto& call : calls) {
    if (std::find(names.begin(), names.end(), call.function.name) == names.end()) names.push_back(call.function.name);
  }
  tool.clear();
  for (size_t i = 0; i < names.size(); ++i) tool += (i ? ", " : "") + names[i];
}

// Stores the stop note as a user message whose StopKind tells it from real input.
Result<db::Message> persistExhaustNote(Service& s, const Context& ctx, int64_t session_id, const db::Session* session,
                                       const std::string& kind, const std::string& content) {
  db::NewMessage m;
  m.SessionID = session_id;
  m.Role = "user";
  m.Content = content;
  m.StopKind = kind;
  auto stored = db::AddMessage(s.DB, ctx, m);
  if (!stored) return Fail(Wrap("persist context note", stored.error()));
  // The note has role user, so SubagentAnswer's scan for assistant text would pass it over; for a
  // child its id is therefore handed to recordAnswer.
  if (session && session->ParentID) s.recordAnswer(ctx, session_id, stored->ID);
  return stored;
}

// The first gate that trips wins, so at most one note is stored per call. A failure means that a
// note or the trimming could not be written.
Result<std::optional<db::Message>> TurnRun::gates(const Context& ctx) {
  using Note = std::optional<db::Message>;
  if (loopTrack.run >= kLoopStopRounds) {
    auto n = persistExhaustNote(s, ctx, sessionID, &prep.sess, "tool-loop",
                                prompt::ExhaustToolLoop({.Rounds = loopTrack.run, .Tools = loopTrack.tool}));
    if (!n) return Fail(n.error());
    return Note(std::move(*n));
  }
  // A cap of 0 or less switches this gate off.
  if (prep.maxIter > 0 && iterations >= prep.maxIter) {
    prompt::ExhaustLoop loop;
    loop.Identical = callTrack.run;
    loop.Repeats = callTrack.run >= kLoopRunMin;
    const std::string& last = callTrack.last.name;
    if (!last.empty()) {
      bool offered = false;
      for (const auto& d : prep.defs) offered = offered || d.name == last;
      // Set only when the last called tool is not among this turn's definitions, so the note can
      // say that the calls could not have worked.
      if (!offered) loop.UnknownTool = last;
    }
    auto raise = raiseLimitSuggestion(prep.sess, "max_turn_iterations", std::to_string(prep.maxIter * 2));
    auto n = persistExhaustNote(s, ctx, sessionID, &prep.sess, "iteration-cap",
                                prompt::ExhaustIterations({.MaxIter = prep.maxIter, .Raise = raise, .Loop = loop}));
    if (!n) return Fail(n.error());
    return Note(std::move(*n));
  }
  if (prep.budget > 0) {
    const int64_t est = anchoredEst();
    // An estimate equal to the budget still passes.
    if (est > prep.budget) {
      // Trimming now lets a retry continue with a shorter history, when what is left fits; the
      // note says which, so its advice is true.
      int64_t est_after = est;
      auto moved = advanceContextCutoff(s, ctx, sessionID, prep.sess.ContextCutoff, prep.budget, est,
                                        prep.model.ReasoningRoundtrip, true, &est_after, /*turn_ends=*/true);
      if (!moved) return Fail(moved.error());
      const bool trimmed = *moved != prep.sess.ContextCutoff;
      // Nonzero only when trimming moved the cutoff and the rest is still too large. With budget
      // 10000 and an estimate of 16000 cut to 12000, it is 12000 and the suggestion 15000; cut to
      // 8000, it is 0 and the suggestion follows from 16000, giving 20000.
      const int64_t still_over = trimmed && est_after > prep.budget ? est_after : 0;
      auto raise = raiseLimitSuggestion(prep.sess, "context_budget",
                                        std::to_string(suggestedBudget(still_over > 0 ? still_over : est)));
      auto n = persistExhaustNote(s, ctx, sessionID, &prep.sess, "context-budget",
                                  prompt::ExhaustBudget({.Est = est,
                                                         .Budget = prep.budget,
                                                         .Raise = raise,
                                                         .Trimmed = trimmed,
                                                         .StillOver = still_over}));
      if (!n) return Fail(n.error());
      return Note(std::move(*n));
    }
  }
  return Note();
}

void Service::keepRequestAnchor(int64_t session_id, RequestAnchor a) {
  std::lock_guard lock(anchors_mu_);
  // Room is made only for a new session; replacing a known one evicts nothing. The entry dropped
  // is the first in the map's order, not one picked by last use.
  if (anchors_.size() >= kAnchorSessions && !anchors_.contains(session_id)) anchors_.erase(anchors_.begin());
  anchors_[session_id] = a;
}

// Returns a copy made under the lock. Callers must expect nothing even for a session stored
// earlier, since it may have been evicted.
std::optional<Service::RequestAnchor> Service::requestAnchor(int64_t session_id) {
  std::lock_guard lock(anchors_mu_);
  auto it = anchors_.find(session_id);
  if (it == anchors_.end()) return std::nullopt;
  return it->second;
}

void recordUnkeptCall(Service& s, const Context& ctx, int64_t session_id, const db::Model& model,
                      const llm::Result& r, const std::string& purpose) {
  // A call that reported no tokens and no cost leaves no row.
  if (r.tokens_in <= 0 && r.tokens_out <= 0 && r.cost <= 0) return;
  db::NewCallUsage u;
  u.SessionID = session_id;
  if (model.ID > 0) u.ModelID = model.ID;
  u.Purpose = purpose;
  u.TokensIn = r.tokens_in;
  u.TokensCached = r.cached_in;
  u.TokensCacheWrite = r.cache_write;
  u.TokensCacheWrite1h = r.cache_write_1h;
  u.TokensOut = r.tokens_out;
  u.MeasuredCost = r.cost;
  // Detached from cancellation, because a call cut short by a cancelled turn has still been
  // billed. A failed write is only logged.
  if (auto st = db::AddCallUsage(s.DB, Context::WithoutCancel(ctx), u); !st) {
    s.log().Error("record the usage of a call no message keeps",
                  {{"session", session_id}, {"purpose", purpose}, {"err", st.error()}});
  }
}

// Ends the turn once the spend of the whole session tree reaches the ceiling. Call it only with a
// positive ceiling: a spend of 0 is not below a ceiling of 0, so that would trip at once.
Result<std::optional<db::Message>> checkCostCeiling(Service& s, const Context& ctx, int64_t session_id, double ceiling,
                                                    const db::Session& session) {
  using Note = std::optional<db::Message>;
  auto usage = db::SessionTreeCost(s.DB, ctx, session_id);
  if (!usage) {
    s.log().Error("cost ceiling: read the session usage rollup", {{"session", session_id}, {"err", usage.error()}});
    // An unreadable rollup lets the turn go on instead of failing it.
    return Note();
  }
  // Amounts in different currencies have no common sum to hold against the ceiling.
  if (usage->CostMixed) {
    s.log().Warn("cost ceiling not enforced: the session tree billed in more than one currency",
                 {{"session", session_id}, {"ceiling", ceiling}, {"first_currency", usage->CostCurrency}});
    return Note();
  }
  // Only warns; the comparison below still uses the clamped amount, so the turn may stop later
  // than the true cost would have it.
  if (usage->CostClamped) {
    s.log().Warn(
        "cost ceiling: a model group reported more cached tokens than input, so its cost is clamped and "
        "under-reported",
        {{"session", session_id}, {"spend", usage->CostAmount}, {"currency", usage->CostCurrency}});
  }
  const double spend = usage->CostAmount;
  if (spend < ceiling) return Note();
  auto raise = raiseLimitSuggestion(session, "cost_ceiling", formatCeiling(suggestedCeiling(spend)));
  auto n = persistExhaustNote(s, ctx, session_id, &session, "cost-ceiling",
                              prompt::ExhaustCostCeiling({.Currency = usage->CostCurrency,
                                                          .Spend = formatCeiling(spend),
                                                          .Ceiling = formatCeiling(ceiling),
                                                          .Raise = raise}));
  if (!n) return Fail(n.error());
  return Note(std::move(*n));
}

}  // namespace kiv::agent
