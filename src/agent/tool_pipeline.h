// The steps one tool call of a model's reply goes through after the registry has found its tool:
// the refusals that leave a failed row, a server tool run on the turn's thread, a host or client
// tool handed to the turn's runner with its output streamed into the log, the text stored as the
// tool message, and the refetch pins kept after every successful call.
//
// Everything here runs on the turn's thread, one call at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/event.h"
#include "agent/interfaces.h"
#include "agent/tools.h"
#include "base/context.h"
#include "base/error.h"
#include "db/transcript/elision_pins.h"
#include "db/transcript/messages.h"
#include "db/transcript/toolcalls.h"
#include "db/work/todos.h"
#include "llm/llm.h"

namespace kiv::agent {

class Service;

// What the argument checks hand on with a call: the repaired text, the alias and repair records
// stored with its row, and the NOTE block put in front of its answer ("" or lines each ending in
// a line feed).
struct CheckedCall {
  const llm::ToolCall* call = nullptr;
  const Tool* tool = nullptr;
  std::string args;
  std::vector<db::ArgAlias> records;
  std::string notes;
  // A git or shell call the write level holds to a form of its own (toolhost::GuardedGitArgs, and
  // the level whose refs the host keeps, toolhost::WithRefGuardArgs): the arguments the host runs
  // it with; empty when it runs as the model made it.
  std::string git_run_args;
};

// The pipeline proper, after the tool was found: aliases, shape repairs, gates, the refusals,
// the write-level guard, then the server function or the host run.
Result<std::string> dispatchTool(Service& s, const Context& ctx, int64_t session_id, int64_t message,
                                 const llm::ToolCall& call, const Tool& tool, ToolRunner* runner,
                                 const EventFunc& emit);

// A refusal that leaves a failed row: the row (its creation failing fails the turn), the answer
// "ERROR: " + refusal as its error and as the tool message.
Result<std::string> refuseToolCall(Service& s, const Context& ctx, int64_t session_id, int64_t message,
                                   const std::string& args, const std::string& refusal, const llm::ToolCall& call,
                                   const std::vector<db::ArgAlias>& records);

// Logs a call whose arguments are not JSON at all; any other error is not logged.
void logArgsParseRefusal(Service& s, int64_t session_id, const Error& err);

Result<std::string> runServerTool(Service& s, const Context& ctx, int64_t session_id, int64_t message,
                                  ToolRunner* runner, const CheckedCall& c, const EventFunc& emit);

// The tool message of an answer: whole for a model-bounded or keep-whole tool (or a call whose
// verb bounds its own output), else the store's head-and-tail digest naming the row.
std::string storedToolContent(std::string_view args, std::string_view answer, int64_t row_id, const Tool& tool);

// The command line a project-command call runs and which of the three it is.
struct ProjectCommand {
  std::string cmd;
  std::string which;
};
Result<ProjectCommand> resolveProjectCommand(Service& s, const Context& ctx, int64_t session_id,
                                             std::string_view args);

// ---- host and client tools ----

// The secrets the store holds (provider keys, the server's and the logins' tokens, the secret
// fields of credentials), read once per call, and their masking out of a tool's output. Values
// shorter than kShortest are left alone: masking them would hide ordinary words.
class StoredSecrets {
 public:
  static constexpr size_t kShortest = 8;
  static StoredSecrets Read(db::DB& db, const Context& ctx);
  // text with every stored secret replaced by the redaction marker.
  std::string Mask(std::string text) const;

 private:
  std::vector<std::string> values_;
};

Result<std::string> runHostTool(Service& s, const Context& ctx, int64_t session_id, int64_t message,
                                ToolRunner* runner, const CheckedCall& c, const EventFunc& emit);
// The answer of a call that ran: output as the runner answered it (empty: what the row holds,
// streamed while it ran).
Result<std::string> hostToolSuccess(Service& s, const Context& ctx, int64_t session_id, const db::ToolCall& row,
                                    int exit_code, const CheckedCall& c, std::string output,
                                    const StoredSecrets* secrets = nullptr);
// The answer of a call that failed, with whatever it streamed (read back from its row).
Result<std::string> hostToolFailure(Service& s, const Context& ctx, int64_t session_id, const db::ToolCall& row,
                                    const Context& run_ctx, const CheckedCall& c, const Error& err,
                                    const StoredSecrets* secrets = nullptr);

// ---- refetch pins ----

// Pin bookkeeping after a successful call whose tool message was just written.
void noteToolResult(Service& s, const Context& ctx, int64_t session_id, const db::ToolCall& row,
                    const std::optional<db::Message>& written, const Tool& tool);
// This read fetches again an item whose earlier copy calls for a pin.
bool refetchOfElidedRead(Service& s, const Context& ctx, int64_t session_id, const db::ToolCall& row,
                         const db::ReadRef& ref);
// The earlier copy is already shrunk, or is the pinned copy of the item.
bool refetchTrigger(Service& s, const Context& ctx, int64_t session_id, const db::Message& earlier,
                    const db::ReadRef& ref);
// The read identity of a logged call, when its tool has one and finds one.
std::optional<db::ReadRef> readIdentityOf(const Service& s, const db::ToolCall& row);
// A tool_output fetch pins its answer for the row it read.
void pinRefetchedRow(Service& s, const Context& ctx, int64_t session_id, const db::ToolCall& row,
                     const db::Message& written);

// ---- server tools with their bodies here ----

// The todo tool: create, edit, read, next and list over the install's todo lists.
Result<std::string> todoTool(Service& s, const Context& ctx, int64_t session_id, ToolRunner* runner,
                             const std::string& args);
// The list whose title matches, ignoring case and surrounding blanks.
Result<db::TodoList> todoResolveList(Service& s, const Context& ctx, const std::string& title);

// The tool_output tool: a bounded window of a logged call's output and arguments.
Result<std::string> toolOutput(Service& s, const Context& ctx, int64_t session_id, const std::string& args);
// A session reads its own calls and those of its seed ancestors.
Status canReadToolOutput(Service& s, const Context& ctx, int64_t session_id, int64_t owner);

}  // namespace kiv::agent
