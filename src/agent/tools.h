// The tool registry and what every tool call and tool set is judged by.
//
// The registry is the service's table of the 28 tools a model can be offered: the twelve host and
// client tools the tool host describes (copied from its own records) and sixteen that run inside
// the server. It is built once by NewService and never changes; a session's tool set is a
// filtered view of it (toolsForSession), and a call is resolved against it by name.
//
// Around it sit the pure checks a call's argument text goes through before it runs (argument-name
// aliases, shape repairs, the schema-key and value refusals, the decoder of a server tool's
// arguments), the write levels and session gates, and the tool report. Everything here may run on
// any thread: the registry is only read after construction, and the checks are functions of their
// inputs and the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/event.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/projects/attributes.h"
#include "db/projects/purposes.h"
#include "db/transcript/elision_pins.h"
#include "db/transcript/repair.h"
#include "db/transcript/sessions.h"
#include "db/transcript/toolcalls.h"
#include "llm/llm.h"

namespace kiv::agent {

class Service;
class ToolRunner;

// ---- the registry record ----

// Where a call runs.
inline constexpr std::string_view kLocusToolHost = "toolhost";
inline constexpr std::string_view kLocusClient = "client";
inline constexpr std::string_view kLocusServer = "server";

// A server tool's body: (turn context, session id, the turn's runner or null, argument text).
using ServerToolFunc =
    std::function<Result<std::string>(const Context& ctx, int64_t session_id, ToolRunner* runner, const std::string& args)>;

// One registry record. Functions are pure functions of the argument text (or of the service they
// are bound to), so a copy may be used from any thread.
struct Tool {
  std::string Name;
  std::string Description;
  // The JSON-schema object of the arguments; never null in a registered record.
  std::shared_ptr<const json::Value> Parameters;
  // Limit of one call through a tool runner (host and client tools only).
  std::chrono::nanoseconds Timeout{0};
  // A per-call limit from the arguments; zero or less means Timeout applies.
  std::function<std::chrono::nanoseconds(std::string_view args)> CallTimeout;
  bool ReadOnly = false;
  std::vector<std::string> Requires;  // attribute names that must all be in the pile
  std::vector<std::string> Forbids;   // attribute names none of which may be in the pile
  std::string Locus;                  // kLocusToolHost, kLocusClient or kLocusServer
  ServerToolFunc Server;              // set exactly for locus "server"
  bool ModelBounded = false;
  std::function<bool(std::string_view args)> ModelBoundedVerb;
  bool KeepWhole = false;  // elision never shrinks its outputs; its answer is stored whole
  bool KeepArgs = false;   // elision never shrinks its arguments
  std::function<std::optional<db::ReadRef>(std::string_view args)> ReadIdentity;
  std::function<std::optional<db::WriteRef>(std::string_view args)> WriteTarget;

  // The limit of one call with these arguments.
  std::chrono::nanoseconds CallDeadline(std::string_view args) const;
  // The schema as compact JSON text ("" when there is none).
  std::string ParametersText() const;
};

// The twelve host and client records from the tool host's own, in its order, followed by the ten
// fixed server records (project-config, configure-project, forge-list-adapters,
// forge-store-adapter, forge-delete-adapter, todo, tool_output, manual, look_at, think) with no
// server function bound.
std::vector<Tool> DefaultTools();
// One record per tool-host definition: locus "client" for question, "toolhost" for the rest;
// read identities and write targets by name.
std::vector<Tool> hostToolDefinitions();
Tool forgeStoreAdapterTool();
Tool todoTool();
Tool toolOutputTool();
// The records their own subsystems fill with bodies; built here so the registry is whole.
Tool askParentTool();
Tool subagentTool();
Tool keepWatchingTool();
Tool jobTool();
std::vector<Tool> webTools();  // websearch, webfetch

// The registry of a new service: every record above, server functions bound to s. Also hands the
// keep-whole and keep-args names to the store. Called once, by NewService.
std::map<std::string, Tool, std::less<>> buildRegistry(Service& s);

// Read identities and write targets of the tools whose copies the refetch pins follow.
using ReadIdentityFunc = std::function<std::optional<db::ReadRef>(std::string_view args)>;
using WriteTargetFunc = std::function<std::optional<db::WriteRef>(std::string_view args)>;
const std::map<std::string, ReadIdentityFunc, std::less<>>& toolReadIdentities();
const std::map<std::string, WriteTargetFunc, std::less<>>& toolWriteTargets();
// A forge call's verb and issue or pull number (digits, leading zeros kept), when both are there.
std::optional<std::pair<std::string, std::string>> forgeVerbNumber(std::string_view args);

// Every registry record, sorted by name in byte order.
std::vector<Tool> toolList(const Service& s);

// One model tool definition per tool, in the given order.
std::vector<llm::Tool> toolDefs(const std::vector<Tool>& tools);

// ---- argument names, verbs, allowed lists ----

// One applied argument-name alias: the name the model sent and the schema's name.
struct ArgumentAlias {
  std::string from;
  std::string to;
};

// Reads the names the model is known to send in place of the schema's ("file_path" for "path")
// under the schema's names. With no rewrite the text comes back byte for byte; with one, the
// object is written again with its keys in byte order and the raw member values kept as sent.
std::pair<std::string, std::vector<ArgumentAlias>> rewriteToolArguments(const std::string& args, const Tool& tool);

// The "verb" member of a call's arguments with surrounding white space removed; "" when the
// arguments do not parse as an object or carry no text verb.
std::string toolVerbOf(std::string_view args);

// A child session's granted tools: whole tools and single verbs of a tool.
struct AllowedTools {
  std::set<std::string> names;
  std::map<std::string, std::set<std::string>> verbs;
  // The tool is granted whole, or that verb of it is.
  bool allows(const std::string& tool, const std::string& verb) const;
  // The tool is granted whole or by at least one verb.
  bool grantsAny(const std::string& tool) const;
};
// The stored allowed-tools text: a JSON list of "tool" or "tool.verb" entries. Anything else
// grants nothing.
AllowedTools decodeAllowedTools(std::string_view stored);

// Keeps the tools a closed purpose lists (in input order) and records why each other one was
// dropped. No purpose or an open one keeps every tool.
std::vector<Tool> applyClosedPurpose(const std::vector<Tool>& tools, const db::Purpose* purpose,
                                     std::map<std::string, std::string>& reasons);

// ---- argument checks and shape repairs ----

// What the checks read of a schema: whether it declares properties, their names, and the
// required names in schema order.
struct ToolParameterSchema {
  bool has_properties = false;
  std::set<std::string> properties;
  std::vector<std::string> required;
  // The property names in byte order joined with ", ".
  std::string validKeys() const;
};
ToolParameterSchema toolParameterSchemaOf(const json::Value* parameters);

// Unknown keys and missing required ones, or "" when the call passes. Text that is not a JSON
// object passes (the tool's own decoding reports it).
std::string toolArgumentRefusal(std::string_view args, const Tool& tool);
// The value checks of grep (an include with a directory) and read_file (integer lines).
std::string toolArgumentValueRefusal(std::string_view args, const Tool& tool);
std::string grepIncludeRefusal(std::string_view args);
std::string readFileIntegerRefusal(std::string_view args);

// A mended shape: the (possibly rewritten) text, the repair records stored with the call, and
// the NOTE lines put in front of its answer.
struct ShapeRepair {
  std::string args;
  std::vector<db::ArgAlias> records;
  std::vector<std::string> notes;
};
// Fills a todo call's missing verb from op, a forge call's from review_event, and reads a
// read_file start or limit sent as a quoted integer as the integer.
ShapeRepair repairToolShape(const std::string& args, const Tool& tool);

// Argument text that is not JSON at all: the tool, the first bytes of the text (at most
// kArgsParseEchoLimit) and its whole length. Carried as the payload of the decoding error so the
// tool pipeline can tell it from a well-formed call with wrong values.
inline constexpr size_t kArgsParseEchoLimit = 512;
struct ArgsParseError {
  std::string Tool;
  std::string Raw;
  int64_t RawTotal = 0;
};

// A list of objects whose members are all text, as a tool's argument: the member keys to read,
// and one row per element with the members in key order ("" when absent or null).
struct TextRecords {
  std::vector<std::string> keys;
  std::vector<std::vector<std::string>> rows;
};

// An object of integer and boolean members, as a tool's argument (a set of thresholds): the
// members to read with where each goes; absent or null members keep their targets' values.
struct NumberRecord {
  std::vector<std::pair<std::string, int64_t*>> ints;
  std::vector<std::pair<std::string, bool*>> bools;
  bool present = false;  // set when the argument was an object
};

// One member of a tool's argument record: its JSON key and where the value goes. A member that
// is absent or null keeps the target's value (so an optional target tells absence apart).
struct ToolArg {
  std::string_view Key;
  std::variant<std::string*, int64_t*, bool*, double*, std::vector<std::string>*, std::optional<std::string>*,
               std::optional<int64_t>*, TextRecords*, std::optional<bool>*, NumberRecord*>
      Target;
};

// Decodes a call's argument text into the record's members. Refuses a member of the wrong JSON
// type (the first in the text), a top level other than an object or null, and text that does not
// parse (with an ArgsParseError payload).
Status decodeToolArgs(std::string_view tool, std::string_view raw, std::initializer_list<ToolArg> record);

// ---- write levels and session gates ----

// The sorted verb lists the write rule and the refusals name.
std::string sortedForgeReadVerbs();
std::string sortedForgeCommentVerbs();
std::string sortedTodoVerbsAllowedAtNone();
std::string sortedJobVerbsAllowedAtNone();
const std::set<std::string>& todoVerbsAllowedAtNone();
const std::set<std::string>& jobReadOnlyVerbs();

// The system prompt's rule for a write level; "" for any, the empty level and anything else.
std::string writeRule(std::string_view level);

// The write level of the session's purpose: "" when the session names no purpose or one that does
// not exist. A session that cannot be read is an error, so that gates refuse rather than open up.
Result<std::string> writeLevelFor(Service& s, const Context& ctx, int64_t session_id);

// The read-only gate of a session at level none: a refusal text, or "" when the call may run.
std::string readOnlyGateMessage(std::string_view args, const Tool& tool);

// The level guard of git and file-writing calls at none, no-commit and branch; "" passes. caller
// is the turn's runner, through which a workspace on the calling client is asked its branch; at
// `branch`, default_branch (when given) receives the workspace's default branch as it was read
// for a git call, or stays empty; level (when given) receives the write level the call was judged
// at, so that the form the call runs in follows the same reading.
std::string writeLevelCallGuard(Service& s, const Context& ctx, const db::Session& session, const std::string& tool,
                                std::string_view args, ToolRunner* caller = nullptr,
                                std::string* default_branch = nullptr, std::string* level = nullptr);

// Why a session of a project on strategy `shared` cannot work at write level `branch`, and the
// fix: the project base reports no branch facts, whatever the project's default branch says.
std::string sharedWorkspaceBranchCause(const db::Project& project, std::string_view purpose);

// The directive that replaces a failed git call's output when git refused a branch held by
// another worktree; "" when the output holds no such refusal.
std::string gitWorktreeRefusalDirective(std::string_view output);

// ---- session tool sets ----

// The tools a session's turn is offered, in order, and why each registered tool left out was
// dropped.
struct SessionToolSet {
  std::vector<Tool> tools;
  std::map<std::string, std::string> reasons;
  // A store read that failed on the way (the session or its purpose), as opposed to absence. The
  // selection then degrades as a missing row would; the gates refuse on it instead.
  std::optional<Error> read_error;
  bool has(std::string_view name) const;
};
SessionToolSet toolsForSession(Service& s, const Context& ctx, int64_t session_id,
                               const std::vector<db::Attribute>& pile);

// The purpose the session names: none when it names none or no purpose has the name; a failed
// read is an error.
Result<std::optional<db::Purpose>> sessionPurpose(Service& s, const Context& ctx, const db::Session& session);

// One row of the tool report.
struct ToolListRow {
  std::string Name;
  bool Present = false;
  std::string Reason;  // only for an absent tool
  json::Value ToJSON() const;
};
// Every registered tool in byte order of names, present or absent with its reason.
std::vector<ToolListRow> ToolReport(Service& s, const Context& ctx, int64_t session_id,
                                    const std::vector<db::Attribute>& pile);

// The membership gate: the reason the called tool is not in the set chosen for the session's
// latest recorded pile, or "" when it is (or no pile is recorded). A store failure refuses with
// its text.
std::string membershipRefusal(Service& s, const Context& ctx, int64_t session_id, std::string_view args,
                              const Tool& tool);
// Whether the session's tool set includes the tool: its purpose's list names it (or is open) and
// the set chosen for the latest recorded pile holds it. A store failure counts as not included.
bool sessionOffersTool(Service& s, const Context& ctx, const db::Session& session, std::string_view name);
// A child's allowed list narrowing a tool to some verbs; "" passes.
std::string subagentVerbRefusal(Service& s, const Context& ctx, int64_t session_id, std::string_view args,
                                const Tool& tool);

// The gates a call passes before its arguments are checked: the read-only gate at level none, the
// membership gate and the subagent verb gate (client tools pass the last two). A store error on
// the way refuses the call with the error's text. session is the session row for the write-level
// guard, when there is a session.
struct GateOutcome {
  std::optional<db::Session> session;
  std::string refusal;
  bool refused = false;
};
GateOutcome sessionToolGates(Service& s, const Context& ctx, int64_t session_id, std::string_view args,
                             const Tool& tool);

// The manual's "tool-set" chapter for the session.
Result<std::string> toolSetChapter(Service& s, const Context& ctx, int64_t session_id);

// ---- a call of the model's reply ----

// Runs one call of the model's reply: logs it against the assistant message that asked for it,
// stores its tool message, and returns the result text the model will see. An error ends the
// turn.
Result<std::string> runOneTool(Service& s, const Context& ctx, int64_t session_id, int64_t message,
                               const llm::ToolCall& call, ToolRunner* runner, const EventFunc& emit);

}  // namespace kiv::agent
