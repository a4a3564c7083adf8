// The code-health comparison: a checkout's health configuration and committed baseline, the run
// lines of the navigation benchmark, the metric commands run in the checkout, the verdict and the
// markdown comment it renders, and the project's one cleanup issue on its forge.
//
// The readers are lenient the way every JSON input of this program is (unknown keys ignored, key
// names matched without regard to letter case, absent keys zero) but a value of the wrong type
// fails the whole file (or, for run lines, the one line). Nothing here writes a configuration or
// a baseline. Every function may be called from any thread; none keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/jsonrecordfwd.h"
#include "structreport/structreport.h"
#include "toolhost/core/toolhost.h"

namespace kiv::codehealth {

// ---- configuration, baseline and run records ----

// A signed count of nanoseconds, written in JSON as "15m0s" and read from "15m", "1h30m", "90s".
struct Duration {
  std::chrono::nanoseconds value{0};
  bool operator==(const Duration&) const = default;
};
// Reads the JSON value: a string in the duration grammar, else an error.
Result<Duration> DecodeDuration(const json::Value& v);
// The canonical text ("15m0s", "1.5s", "0s").
std::string EncodeDuration(Duration d);

struct MetricCommand {
  std::vector<std::string> command;  // argv, the program first; run without a shell
  bool server_only = false;          // carried to the runner; nothing depends on it
};

struct HealthConfig {
  std::string questions;
  std::string alias;
  Duration per_question;
  int64_t runs_per_night = 0;
  std::string baseline;
  std::vector<MetricCommand> metrics;
};
// The record as JSON, `server_only` left out when false.
json::Value ToJSON(const HealthConfig& c);

struct MetricRecord {
  double value = 0;
  std::string taken;
};

struct QuestionSetRef {
  std::string version;
  std::string file;
};

// The serving facts of a locally served model; zero facts are left out when written.
struct LocalServing {
  int64_t context = 0;
  int64_t output_cap = 0;
  std::string sampler;
};
const json::Fields<LocalServing>& LocalServingFields();

// A model identity, of an epoch or of a run.
struct ModelResolved {
  std::string provider, model, effort, served, fingerprint;
  std::optional<LocalServing> local;
};

struct BaselineRun {
  std::string tag, tree;
  int64_t questions = 0, scored = 0, degenerate = 0, tool_calls = 0, input_tokens = 0;
};

struct BenchmarkBaseline {
  std::string source;
  QuestionSetRef question_set;
  std::optional<ModelResolved> model_resolved;
  std::vector<BaselineRun> runs;
};

struct MetricsTrigger {
  double over_pct = 0;
  int64_t need = 0;
  std::vector<std::string> watch;
};

struct BenchmarkTrigger {
  std::string metric;
  int64_t window = 0;
  double threshold = 0;
};

struct Trigger {
  MetricsTrigger metrics;
  BenchmarkTrigger benchmark;
};

inline constexpr int64_t kSchema = 4;

struct Baseline {
  int64_t schema = 0;
  std::string tree;
  std::string taken;
  std::map<std::string, MetricRecord> metrics;
  std::optional<structreport::Report> structural;  // carried; the comparison never reads it
  BenchmarkBaseline benchmark;
  Trigger trigger;
};

struct Outcome {
  std::string id, outcome, error;
  bool ok = false;
  int64_t tool_calls = 0, input_tokens = 0;
};

// The reader's view of one run line.
struct Run {
  std::string tag, started, project, tree;
  int64_t questions = 0, scored = 0;
  std::optional<ModelResolved> model;
  std::string question_set;
  std::vector<Outcome> outcomes;
};

// <root>/.kiv/health/config.json, cleaned.
std::string ConfigPath(const std::string& root);
// Whether ConfigPath(root) is a regular file (links followed).
bool HasConfig(const std::string& root);
Result<HealthConfig> LoadConfig(const std::string& path);
// <root> joined with the configuration's baseline, cleaned.
std::string BaselinePath(const HealthConfig& c, const std::string& root);
Result<Baseline> Load(const std::string& path);
bool HasMetric(const Baseline& b, const std::string& name);
// The runs of a state file in file order; lines that do not decode and runs without outcomes are
// skipped. A missing file fails with an error IsNotExist recognises.
Result<std::vector<Run>> LoadRuns(const std::string& path);
// One run line as the state file holds it.
Result<Run> ParseRun(std::string_view line);
// A record file's whole text, refused when it is not a regular file or holds more than max bytes.
Result<std::string> ReadRecordFile(const std::string& path, size_t max);
bool IsNotExist(const Error& err);

// A repository-root relative path: not empty, not absolute, no ".." segment.
bool SafeRelPath(std::string_view path);

bool Degenerate(const Outcome& o);
int64_t ToolCalls(const Run& r);
int64_t InputTokens(const Run& r);
int64_t CleanToolCalls(const Run& r);
int64_t CleanInputTokens(const Run& r);
// "(unrecorded)", or "provider/model" with " (effort)" when there is one.
std::string String(const std::optional<ModelResolved>& m);
bool SameIdentity(const std::optional<ModelResolved>& a, const std::optional<ModelResolved>& b);

// ---- metric commands ----

struct MetricFailure {
  std::string command;  // QuoteCommand of the argv
  std::string err;
  bool operator==(const MetricFailure&) const = default;
};

class Measurement {
 public:
  std::map<std::string, double> values;
  std::vector<MetricFailure> failures;

  bool Has(const std::string& name) const { return values.count(name) > 0; }
  bool Ambiguous(const std::string& name) const { return ambiguous_.count(name) > 0; }
  // Drops the name's number and marks it: no command's number for it is scored.
  void Failed(const std::string& name);

 private:
  std::set<std::string> ambiguous_;
};

inline constexpr std::chrono::seconds kMetricTimeout{300};
// Output a metric command may print on each stream; past it the command is killed with its group.
inline constexpr size_t kMaxMetricOutput = 8u << 20;

struct MetricLimits {
  std::chrono::nanoseconds timeout = kMetricTimeout;
  size_t max_output = kMaxMetricOutput;
};

// Runs the commands one after another in the checkout. Fails only for an unusable argv.
Result<Measurement> MeasureCommands(const Context& ctx, const std::string& dir,
                                    const std::vector<MetricCommand>& commands,
                                    const MetricLimits& limits = {});
// One command: its numbers, or the failure that replaces them.
std::expected<std::map<std::string, double>, MetricFailure> RunMetricCommand(
    const Context& ctx, const std::string& dir, const MetricCommand& cmd, const MetricLimits& limits = {});
// Each element %q-quoted, joined by blanks.
std::string QuoteCommand(const std::vector<std::string>& argv);

// ---- evaluation and the comment ----

struct MetricDelta {
  std::string name;
  double baseline = 0, current = 0, ratio = 0;
  bool over = false;
  std::string status;  // "over", "not over", "measurement failed", "not measured", "not armed"
};

struct OtherMetric {
  std::string name;
  double baseline = 0, current = 0;
  bool has_baseline = false, has_current = false;
};

struct BenchmarkDelta {
  int64_t runs = 0;
  double baseline_mean = 0, window_mean = 0, ratio = 0, threshold = 0;
  bool model_changed = false;
  std::string baseline_model, run_model;
  bool set_changed = false;
  std::string baseline_set, run_set;
  bool due = false;
};

struct Verdict {
  std::vector<MetricDelta> metrics;
  int64_t metrics_over = 0;
  int64_t incomplete = 0;
  std::vector<MetricFailure> failures;
  std::vector<OtherMetric> others;
  BenchmarkDelta benchmark;
  bool due = false;
};

Verdict Evaluate(const Baseline& b, const Measurement* m, const std::vector<Run>& runs);
std::vector<OtherMetric> OthersOf(const Baseline& b, const Measurement& m, const std::vector<std::string>& watch);
std::string Markdown(const Verdict& v, const Baseline& b, const std::string& current_tree,
                     const std::vector<Run>& runs);
// A metric value: integral values below 1e15 without decimals, others in the shortest %g form.
std::string Num(double v);
// The first 7 bytes of a commit.
std::string Short(std::string_view commit);
std::string RunTag(const std::string& tag);

// ---- the cleanup issue ----

inline constexpr std::string_view kCleanupTitle = "Code health cleanup round";
inline constexpr std::string_view kCleanupLabel = "code-health-cleanup";
inline constexpr int kCleanupMaxPages = 50;
inline constexpr int kCleanupPageSize = 100;

struct IssueRef {
  int64_t number = 0;
  std::string title;
  bool operator==(const IssueRef&) const = default;
};

struct Issue {
  int64_t number = 0;
  std::string title;
  std::string body;
};

// What the cleanup rule needs of a forge.
class CleanupForge {
 public:
  virtual ~CleanupForge() = default;
  virtual Status CommentIssue(int64_t number, const std::string& body) = 0;
  virtual Result<int64_t> CreateIssue(const std::string& title, const std::string& body,
                                      const std::vector<std::string>& labels) = 0;
  virtual Result<Issue> GetIssue(int64_t number) = 0;
  virtual Result<std::vector<IssueRef>> ListIssues(const std::string& state, const std::vector<std::string>& labels,
                                                   int page) = 0;
};

struct HandleResult {
  std::string action;  // "commented", "quiet" or "opened"
  int64_t number = 0;  // 0 for "quiet"
};

// Resolves a due firing: comment on the one open round, stay quiet when the newest closed round
// was fired by this baseline commit, else open a round.
Result<HandleResult> Handle(CleanupForge& forge, const std::string& baseline_commit, const std::string& body);
Result<std::vector<IssueRef>> ListCleanup(CleanupForge& forge, const std::string& state);
std::optional<int64_t> Latest(const std::vector<IssueRef>& issues, std::string_view title);
std::optional<std::string> BaselineAt(const std::string& body);
std::string CleanupBody(const std::string& baseline_path, const std::string& baseline_commit,
                        const std::string& comment);

// The forge reached through this program's own forge tool, run in the checkout.
class ForgeCleanup : public CleanupForge {
 public:
  // tools is the registry the forge tool is looked up in (the program's own by default).
  ForgeCleanup(Context ctx, std::string cwd, std::function<std::vector<toolhost::Tool>()> tools = toolhost::Tools)
      : ctx_(std::move(ctx)), cwd_(std::move(cwd)), tools_(std::move(tools)) {}
  Status CommentIssue(int64_t number, const std::string& body) override;
  Result<int64_t> CreateIssue(const std::string& title, const std::string& body,
                              const std::vector<std::string>& labels) override;
  Result<Issue> GetIssue(int64_t number) override;
  Result<std::vector<IssueRef>> ListIssues(const std::string& state, const std::vector<std::string>& labels,
                                           int page) override;

 private:
  Result<std::string> run(const std::string& verb, const json::Value& args);
  Context ctx_;
  std::string cwd_;
  std::function<std::vector<toolhost::Tool>()> tools_;
};

Status PostForgeComment(const Context& ctx, const std::string& dir, int64_t number, const std::string& text);

// ---- the verb ----

// `kiv-agent codehealth [-runs <file>] [-checkout <dir>] [-issue <n>]`: 0 when the comparison
// was printed (and posted and resolved as asked), 1 after a failure, 2 for a flag error.
int RunCodeHealth(const Context& ctx, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
const std::string& CodeHealthUsage();

}  // namespace kiv::codehealth
