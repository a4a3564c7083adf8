// The session verbs that create, list, stop, end, delete, arm and print sessions: each sends its requests
// through a Caller and returns the text to print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

// The context figure of a token count: 950, 5k, 1.2k.
std::string formatCtx(int64_t n);
// A cost: four decimals without trailing zeros below 1, two decimals from 1 on.
std::string formatAmount(double v);
// Charges in several currencies, which are never added up: "mixed currencies ($0.5, €2.00) — not
// summed", from an object of currency to amount.
std::string mixedCurrencies(const nlohmann::ordered_json& by_currency);

// Creates a session (title, project, this process's working directory, optional seed), uploads
// the context files of the project it is bound to from this machine, and sends the initial
// prompt when there is one. The report names the session, the binding and the upload; a failed
// initial prompt is returned beside it, the session stands.
struct SessionNewReport {
  int64_t id = 0;
  std::string text;
  std::optional<Error> prompt_error;  // the initial prompt's failure, not named in text
};
Result<SessionNewReport> SessionNewWithOutcome(const Context& ctx, rpc::Client& client, const std::string& name,
                                               const std::string& project, const std::string& prompt,
                                               std::optional<int64_t> seed, bool seed_window);
Result<std::string> SessionNew(const Context& ctx, rpc::Client& client, const std::string& name,
                               const std::string& project, const std::string& prompt, std::optional<int64_t> seed,
                               bool seed_window);
// The row: ParseNewArgs, then SessionNew. A failed initial prompt fails the command with the
// report carried on the error (WithReport), so a script sees both the session and the failure,
// each once.
Result<std::string> SessionNewArgs(const Context& ctx, rpc::Client& client, const Args& args);

Result<std::string> SessionList(const Context& ctx, Caller& c, bool live_only, int64_t parent);
// The words of `session list`: --live and --parent=<id>.
Result<std::string> SessionListArgs(const Context& ctx, Caller& c, const Args& args);

// One call per id, in order, never stopping at a refusal. One id refused alone is that error;
// any other mix with refusals is one error naming each refusal on its own line (its causes are
// the refusals, one per id).
Result<std::string> SessionDeleteForce(const Context& ctx, Caller& c, const std::vector<int64_t>& ids, bool force);
Result<std::string> SessionEndForce(const Context& ctx, Caller& c, const std::vector<int64_t>& ids, bool force);
Result<std::string> SessionEnd(const Context& ctx, Caller& c, const std::vector<int64_t>& ids);
Result<std::string> SessionCancel(const Context& ctx, Caller& c, const std::vector<int64_t>& ids);

// The wake given to a session armed without a prompt.
inline constexpr std::string_view kDefaultRestartWake = "server restarted, keep doing what you were doing.";
Result<std::string> SessionRestartable(const Context& ctx, Caller& c, int64_t session_id, const std::string& prompt,
                                       bool clear);
Result<std::string> SessionRestartableArgs(const Context& ctx, Caller& c, const Args& args);

Result<std::string> SessionMessages(const Context& ctx, Caller& c, int64_t session_id);

// A byte count as text: 512B, 1.5KB, 2.0MB, 1.0GB.
std::string humanBytes(int64_t n);
// The retention pass run now; the words are only --dry-run. The report keeps its final newline.
Result<std::string> SessionGC(const Context& ctx, Caller& c, const Args& args);

// The run operations of the rows: the words parsed, then the operation above.
Result<std::string> SessionRmArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> SessionEndArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> SessionCancelArgs(const Context& ctx, Caller& c, const Args& args);
Result<std::string> SessionMessagesArgs(const Context& ctx, Caller& c, const Args& args);

}  // namespace kiv::verbs
