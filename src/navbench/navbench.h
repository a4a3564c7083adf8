// The navigation benchmark: how expensive a codebase is for a model to find its way around.
//
// `navbench` is a one-shot client of the server. For each measured project it asks every
// question of the project's question file in a fresh read-only session (one turn per session,
// within a wall-clock budget), grades each answer against the question's file and anchor, reads
// the session's token profile and tool-call log, ends the session, and appends one JSON line per
// run to a state file (or prints it). The comparison and the pilot selection of the code-health
// loop read those lines.
//
// The driver is single-threaded; the client serves the server's "tool.run" requests for the
// projects whose tools run on the caller's side on threads of its own, which share nothing with
// the driver but the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anchors/anchors.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "codehealth/codehealth.h"
#include "netcfg/endpoint.h"
#include "rpc/transport/client.h"

namespace kiv::navbench {

// The verb's options.
struct NavbenchConfig {
  std::string project;
  std::string tag;
  std::chrono::nanoseconds per_question{0};  // 0: the health configuration's
  std::string questions_path;
  std::string out;
  std::string state_dir;
  int64_t runs = 0;  // 0: the health configuration's runs_per_night
  std::string health_config_path;
};

// The serving facts of a locally served model: the record the comparison reads back.
using NavbenchLocal = codehealth::LocalServing;

// What model.resolve answered for a project.
struct NavbenchResolved {
  std::string alias, provider, model, effort;
  std::optional<NavbenchLocal> local;
};

// A question with the literal its answer is graded against.
struct NavbenchAsked {
  anchors::Question q;
  std::string normal;
};

// The model identity written into each run.
struct NavbenchModelResolved {
  std::string provider, model, effort, served, fingerprint;
  std::string observed_at;  // UTC, whole seconds, suffix Z
  std::optional<NavbenchLocal> local;
};

// One question's result.
struct NavbenchOutcome {
  std::string id;
  bool ok = false, file_ok = false, anchor_ok = false;
  int64_t tool_calls = 0;
  std::vector<std::string> tools;
  int64_t input_tokens = 0, cached_tokens = 0, output_tokens = 0, model_calls = 0;
  int64_t duration_ms = 0;
  int64_t session_id = 0;
  std::string error, answer, outcome, degenerate_kind;
  bool usage_incomplete = false;

  // Marks the outcome degenerate with a kind and a reason; the grade stays as it is.
  void Degenerate(std::string kind, std::string reason);
  // session.profile: the model calls and token totals. On error nothing is set.
  Status Profile(const Context& ctx, rpc::Client& client, int64_t session_id);
  // session.messages: the number of logged tool calls and the distinct tools in order of first
  // use. On error nothing is set.
  Status CollectCalls(const Context& ctx, rpc::Client& client, int64_t session_id);
};

// Totals over the outcomes that are not degenerate.
struct NavbenchCleanCost {
  int64_t questions = 0;
  int64_t input_tokens = 0;
  int64_t tool_calls = 0;
};

// One run of one project's question set.
struct NavbenchRun {
  std::string tag, started, project, model, purpose, tree;
  int64_t questions = 0, scored = 0;
  std::string question_set;
  std::vector<NavbenchOutcome> outcomes;
  NavbenchModelResolved model_resolved;
  int64_t correct = 0, missed = 0, degenerate = 0;
  double degenerate_rate = 0;
  int64_t usage_incomplete = 0;
  NavbenchCleanCost clean;
};

// The records as the state file holds them: keys in this order, empty optional keys left out.
json::Value ToJSON(const NavbenchOutcome& o);
json::Value ToJSON(const NavbenchModelResolved& m);
json::Value ToJSON(const NavbenchRun& r);

// One project of project.list as the benchmark reads it.
struct NavbenchProject {
  std::string name, base, purpose;
};
// The projects of a project.list answer.
Result<std::vector<NavbenchProject>> ProjectsFromList(const json::Value& answer);

// How the verb reaches the server, installed by the program: the endpoint the global -server and
// -db values name (the per-user store opened only for the look-up), the dialler (host-side
// requests answered on the new connection), and the "tool.run" service on a connection.
struct Connector {
  std::function<Result<netcfg::Endpoint>(const Context&, const std::string& server, const std::string& db_path)>
      resolve;
  std::function<Result<std::unique_ptr<rpc::Client>>(const Context&, const netcfg::Endpoint&)> dial;
  std::function<void(rpc::Client&)> serve_tools;
};

// ---- the driver ----

// The verb: parses the words after it, runs the benchmark, and returns the exit status (2 for a
// usage error, 1 for a failure, printed as "kiv-agent: <error>").
int RunNavbench(const Context& ctx, const std::string& server, const std::string& db_path,
                const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Connector& conn);
// The fixed usage text.
const std::string& Usage();

Status Navbench(const Context& ctx, const std::string& server, const std::string& db_path, const NavbenchConfig& cfg,
                std::ostream& out, std::ostream& err, const Connector& conn);

struct Selection {
  std::vector<NavbenchProject> measured;
  std::vector<std::string> skipped;
};
// With a name, that project alone (whether or not it carries a health configuration); without,
// every project whose base carries one, in list order.
Result<Selection> NavbenchSelectProjects(const std::vector<NavbenchProject>& all, const std::string& name);

Status NavbenchRunProject(const Context& ctx, rpc::Client& client, const NavbenchConfig& cfg,
                          const NavbenchProject& project, std::ostream& out, std::ostream& err);

Result<NavbenchResolved> NavbenchResolveModel(const Context& ctx, rpc::Client& client, const std::string& project);
// The record of a model.resolve answer.
Result<NavbenchResolved> NavbenchModelFromResolve(const json::Value& answer);
// The identity of a resolved model, with the provider's last observation when there is one.
NavbenchModelResolved WithObservation(const NavbenchResolved& r, const Context& ctx, rpc::Client& client);
// Adds served, fingerprint and observed_at of a model.observed answer whose observed is true.
NavbenchModelResolved NavbenchApplyObservation(NavbenchModelResolved rec, const json::Value& observation);

struct LoadedQuestions {
  std::vector<NavbenchAsked> asked;
  std::string version;
};
// Reads and checks the question file and resolves every question against root.
Result<LoadedQuestions> NavbenchLoadQuestions(const std::string& root, const std::string& path);

struct Budget {
  std::chrono::nanoseconds per_question{0};
  int64_t runs = 0;
};
Budget NavbenchBudget(const NavbenchConfig& cfg, const codehealth::HealthConfig& hc);

// <dir>/<project>.jsonl. Fails when the project's name would put the file outside dir.
Result<std::string> NavbenchStatePath(const std::string& dir, const std::string& project);
// The commit id of HEAD in the base checkout; empty on any failure.
std::string NavbenchTree(const Context& ctx, const std::string& base);
// Fills the tallies, the clean totals and the degenerate rate from the outcomes.
void Split(NavbenchRun& run);
// Appends the run as one line (created 0644, never truncated); an empty path writes to out.
Status NavbenchWriteRun(const std::string& path, const NavbenchRun& run, std::ostream& out);

// ---- one question ----

// Asks one question in a fresh session of the project. Never fails: every failure is an outcome.
NavbenchOutcome NavbenchRunQuestion(const Context& ctx, rpc::Client& client, const std::string& project,
                                    std::chrono::nanoseconds budget, const NavbenchAsked& asked);
// Grades the answer; an answer given without a tool call becomes degenerate "no-look".
void NavbenchSettleAnswer(NavbenchOutcome& o, std::string_view answer, const NavbenchAsked& asked);

struct AnswerRead {
  std::string answer;
  std::string kind;    // empty: the answer is gradable
  std::string reason;
  bool read_failed = false;
};
AnswerRead NavbenchReadAnswer(const Context& ctx, rpc::Client& client, int64_t session_id);
// Walks the transcript from the newest message back to the first one that decides.
AnswerRead NavbenchClassifyFromMessages(const json::Value& messages, int64_t session_id);
// Cancels the session's turn when asked to, then ends the session; failures are ignored.
void NavbenchEndSession(const Context& ctx, rpc::Client& client, int64_t session_id, bool cancel);
// An RFC 3339 time (any zone, any fraction) as Unix seconds; none when it does not read as one.
std::optional<int64_t> ParseRFC3339(std::string_view text);

// The progress line's verdict.
std::string NavbenchVerdict(const NavbenchOutcome& o);

// Longest answer kept in an outcome, in bytes.
inline constexpr size_t kMaxAnswerBytes = 1000;
// The limit of the reads after a question and of the session's end.
inline constexpr std::chrono::seconds kReadLimit{60};

}  // namespace kiv::navbench
