// The health configuration, the committed baseline and the benchmark's run lines.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/format.h"
#include "base/jsonrecord.h"
#include "base/osfile.h"
#include "base/process.h"
#include "codehealth/codehealth.h"

namespace kiv::codehealth {
namespace {

// A configuration or baseline is a few kilobytes; the state file gains a line a night.
constexpr size_t kMaxRecordFile = 16u << 20;
// A file of exactly this size, 268435456 bytes, still loads; one byte more makes ReadRecordFile
// refuse the whole file, so the runs are not silently cut short.
constexpr size_t kMaxRunsFile = 256u << 20;


// Joins and tidies by text alone, without touching the disk: "/srv/repo/" with "x/../y.json" gives
// "/srv/repo/y.json". An absolute rel would replace root altogether, which is how filesystem paths
// join, so a configured path has to pass SafeRelPath first.
std::string clean(const std::string& root, std::string_view rel) {
  std::string p = (std::filesystem::path(root) / std::filesystem::path(rel)).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Normalizing keeps a trailing slash, which the loop above strips while leaving a lone "/"
  // whole. An empty result becomes the current directory.
  return p.empty() ? "." : p;
}

// The baseline's epoch and the run lines both decode their model through this one table, so
// SameIdentity compares fields that were read under the same keys. The table is built on the first
// call and then shared.
const json::Fields<ModelResolved>& modelFields() {
  static const json::Fields<ModelResolved> fields{
      {"provider", &ModelResolved::provider},
      {"model", &ModelResolved::model},
      {"effort", &ModelResolved::effort},
      {"served", &ModelResolved::served},
      {"fingerprint", &ModelResolved::fingerprint},
      {"local", &ModelResolved::local, LocalServingFields()},
  };
  return fields;
}

// The duration is text in its own grammar; its error stands alone, without the key.
Status readPerQuestion(const json::RecordReader& r, HealthConfig& c) {
  const json::Value* d = r.Find("per_question");
  // An absent or null key is no error here and leaves the field as it was constructed; LoadConfig
  // is the one that insists on a positive duration.
  if (d == nullptr || d->is_null()) return Ok();
  auto dur = DecodeDuration(*d);
  if (!dur) return Fail(dur.error());
  c.per_question = *dur;
  return Ok();
}

// The writing half of the custom field: it puts the duration back as text, the form DecodeDuration
// takes, because that function refuses a JSON number.
void writePerQuestion(json::Value& v, const HealthConfig& c) { v["per_question"] = EncodeDuration(c.per_question); }

// Serves both directions: LoadConfig decodes with it and ToJSON writes with it, so a key added
// here reaches both. The inner metric table has to be declared first because the outer one refers
// to it.
const json::Fields<HealthConfig>& configFields() {
  static const json::Fields<MetricCommand> metric{
      {"command", &MetricCommand::command},
      {"server_only", &MetricCommand::server_only, json::Empty::kOmit},
  };
  static const json::Fields<HealthConfig> fields{
      {"questions", &HealthConfig::questions},
      {"alias", &HealthConfig::alias},
      json::Field<HealthConfig>::Custom("per_question", readPerQuestion, writePerQuestion),
      {"runs_per_night", &HealthConfig::runs_per_night},
      {"baseline", &HealthConfig::baseline},
      {"metrics", &HealthConfig::metrics, metric},
  };
  return fields;
}

// The metrics map: its keys are metric names, matched exactly, each a record at "metrics.<name>".
Status readMetricRecords(const json::RecordReader& r, Baseline& b) {
  static const json::Fields<MetricRecord> record{
      {"value", &MetricRecord::value},
      {"taken", &MetricRecord::taken},
  };
  // A missing or null map passes as empty here; Load then reports it as a baseline without
  // metrics.
  const json::Value* m = r.Find("metrics");
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_object()) return Fail(Errorf("metrics: {} where an object is expected", json::TypeText(*m)));
  for (auto it = m->begin(); it != m->end(); ++it) {
    // The second argument labels the record, so an error in the entry "loc" is placed at
    // "metrics.loc". The first bad record ends the decode.
    auto rec = record.Decode(it.value(), "metrics." + it.key());
    if (!rec) return Fail(rec.error());
    b.metrics[it.key()] = std::move(*rec);
  }
  return Ok();
}

// The nested tables come first because each outer table takes the inner ones as arguments when it
// is built. The metrics field is given a reader and no writer: Load decodes with this table and
// nothing here writes a baseline through it.
const json::Fields<Baseline>& baselineFields() {
  static const json::Fields<BaselineRun> run{
      {"tag", &BaselineRun::tag},
      {"tree", &BaselineRun::tree},
      {"questions", &BaselineRun::questions},
      {"scored", &BaselineRun::scored},
      {"degenerate", &BaselineRun::degenerate},
      {"tool_calls", &BaselineRun::tool_calls},
      {"input_tokens", &BaselineRun::input_tokens},
  };
  static const json::Fields<QuestionSetRef> question_set{
      {"version", &QuestionSetRef::version},
      {"file", &QuestionSetRef::file},
  };
  static const json::Fields<BenchmarkBaseline> benchmark{
      {"source", &BenchmarkBaseline::source},
      {"question_set", &BenchmarkBaseline::question_set, question_set},
      {"model_resolved", &BenchmarkBaseline::model_resolved, modelFields()},
      {"runs", &BenchmarkBaseline::runs, run},
  };
  static const json::Fields<MetricsTrigger> metrics_trigger{
      {"over_pct", &MetricsTrigger::over_pct},
      {"need", &MetricsTrigger::need},
      {"watch", &MetricsTrigger::watch},
  };
  static const json::Fields<BenchmarkTrigger> benchmark_trigger{
      {"metric", &BenchmarkTrigger::metric},
      {"window", &BenchmarkTrigger::window},
      {"threshold", &BenchmarkTrigger::threshold},
  };
  static const json::Fields<Trigger> trigger{
      {"metrics", &Trigger::metrics, metrics_trigger},
      {"benchmark", &Trigger::benchmark, benchmark_trigger},
  };
  static const json::Fields<Baseline> fields{
      {"schema", &Baseline::schema},
      {"tree", &Baseline::tree},
      {"taken", &Baseline::taken},
      json::Field<Baseline>::Custom("metrics", readMetricRecords),
      {"structural", &Baseline::structural, structreport::ReportFields()},
      {"benchmark", &Baseline::benchmark, benchmark},
      {"trigger", &Baseline::trigger, trigger},
  };
  return fields;
}

// The reader's view of a run line: the keys the comparison uses, in no order of the writer's.
const json::Fields<Run>& runFields() {
  // One entry per question of the run. Degenerate reads outcome and error, and the totals further
  // down add up tool_calls and input_tokens.
  static const json::Fields<Outcome> outcome{
      {"id", &Outcome::id},
      {"outcome", &Outcome::outcome},
      {"error", &Outcome::error},
      {"ok", &Outcome::ok},
      {"tool_calls", &Outcome::tool_calls},
      {"input_tokens", &Outcome::input_tokens},
  };
  static const json::Fields<Run> fields{
      {"tag", &Run::tag},
      {"started", &Run::started},
      {"project", &Run::project},
      {"tree", &Run::tree},
      {"question_set", &Run::question_set},
      {"questions", &Run::questions},
      {"scored", &Run::scored},
      {"model_resolved", &Run::model, modelFields()},
      {"outcomes", &Run::outcomes, outcome},
  };
  return fields;
}

// These characters would break the single-line table rows that Markdown prints. The explicit
// length 4 is needed because the list starts with a NUL: taken as a plain C string it would end
// there, and no character would be looked for.
bool badMetricName(const std::string& name) {
  return name.empty() || name.find_first_of(std::string_view("\0\n\r\t", 4)) != std::string::npos;
}

}  // namespace

// Used by modelFields for the nested "local" record; the three fields are the ones SameIdentity
// compares when both sides have recorded them.
const json::Fields<LocalServing>& LocalServingFields() {
  using json::Empty;
  static const json::Fields<LocalServing> fields{
      {"context", &LocalServing::context, Empty::kOmit},
      {"output_cap", &LocalServing::output_cap, Empty::kOmit},
      {"sampler", &LocalServing::sampler, Empty::kOmit},
  };
  return fields;
}

Result<Duration> DecodeDuration(const json::Value& v) {
  // A bare number such as 15 carries no unit, so it is refused, and the message shows the value as
  // it stood in the JSON.
  if (!v.is_string()) return Fail(Errorf("duration: expected a string like \"15m\", got {}", json::Encode(v)));
  const std::string& s = v.get_ref<const std::string&>();
  auto d = ParseDuration(s);
  if (!d) return Fail(WrapText(fmt::format("duration {}: {}", Quote(s), d.error().message()), d.error()));
  return Duration{*d};
}

std::string EncodeDuration(Duration d) { return DurationText(d.value); }

json::Value ToJSON(const HealthConfig& c) { return configFields().Write(c); }

std::string ConfigPath(const std::string& root) { return clean(root, ".kiv/health/config.json"); }

// stat follows symbolic links, so a link to a regular file counts as a configuration. A directory
// does not, and any stat failure, a denied permission included, reads as no configuration.
bool HasConfig(const std::string& root) {
  struct stat st;
  return ::stat(ConfigPath(root).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Checks the path component by component, by its text alone. "a/../b" passes "a", then meets ".."
// and is refused, while "..a/b" is accepted because the whole component must equal "..". An empty
// path is refused too.
bool SafeRelPath(std::string_view path) {
  if (path.empty() || path[0] == '/') return false;
  while (true) {
    size_t slash = path.find('/');
    // Tested before the return below, so that a last component without a slash after it is checked
    // as well: "a/.." is refused. With no slash left, substr takes the whole remainder.
    if (path.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

Result<HealthConfig> LoadConfig(const std::string& path) {
  auto text = ReadRecordFile(path, kMaxRecordFile);
  if (!text) return Fail(text.error());
  auto v = json::Parse(*text);
  // A parse error and a decode error end up in the same Result, so that the single check below
  // puts the path in front of either.
  Result<HealthConfig> decoded = v ? configFields().Decode(*v) : Result<HealthConfig>(Fail(v.error()));
  if (!decoded) return Fail(Wrap(path, decoded.error()));
  const HealthConfig& c = *decoded;
  // Emptiness is tested before SafeRelPath, which also refuses an empty path; in the other order a
  // missing key would be reported as a bad path and not as required.
  if (c.questions.empty()) return Fail(Errorf("{}: questions is required", path));
  if (c.alias.empty()) return Fail(Errorf("{}: alias is required", path));
  if (c.per_question.value <= std::chrono::nanoseconds::zero()) {
    return Fail(Errorf("{}: per_question is required (a duration like \"15m\")", path));
  }
  if (c.runs_per_night < 1) return Fail(Errorf("{}: runs_per_night must be at least 1", path));
  if (c.baseline.empty()) return Fail(Errorf("{}: baseline is required", path));
  if (!SafeRelPath(c.questions)) {
    return Fail(Errorf("{}: questions {} is not a repository-root relative path", path, Quote(c.questions)));
  }
  if (!SafeRelPath(c.baseline)) {
    return Fail(Errorf("{}: baseline {} is not a repository-root relative path", path, Quote(c.baseline)));
  }
  if (c.metrics.empty()) return Fail(Errorf("{}: metrics is required (at least one metric command)", path));
  // Refuses the whole configuration up front, naming the entry by its index from 0, before a
  // command has run. RunMetricCommand repeats the program check for callers that bring their own
  // list.
  for (size_t i = 0; i < c.metrics.size(); ++i) {
    const auto& argv = c.metrics[i].command;
    if (argv.empty() || argv[0].empty()) {
      return Fail(Errorf("{}: metrics[{}] has an empty command (an argv list, no shell)", path, i));
    }
    for (size_t j = 1; j < argv.size(); ++j) {
      if (argv[j].empty()) return Fail(Errorf("{}: metrics[{}] carries an empty argv element {}", path, i, j));
    }
  }
  return decoded;
}

// Expects a configuration that went through LoadConfig, which has already refused an absolute path
// or one with a ".." component.
std::string BaselinePath(const HealthConfig& c, const std::string& root) { return clean(root, c.baseline); }

// Checks what Evaluate and Markdown rely on, so that a baseline which loads can be compared
// without further tests. The first broken rule ends the load, and the message names the file.
Result<Baseline> Load(const std::string& path) {
  auto text = ReadRecordFile(path, kMaxRecordFile);
  if (!text) return Fail(text.error());
  auto v = json::Parse(*text);
  Result<Baseline> decoded = v ? baselineFields().Decode(*v) : Result<Baseline>(Fail(v.error()));
  if (!decoded) return Fail(Wrap(path, decoded.error()));
  const Baseline& b = *decoded;
  if (b.schema != kSchema) return Fail(Errorf("{}: schema {}, this reader speaks {}", path, b.schema, kSchema));
  if (b.metrics.empty()) return Fail(Errorf("{}: no metrics (each metric command's value; kiv-agent manual health-setup)", path));
  for (const auto& [name, rec] : b.metrics) {
    if (badMetricName(name)) return Fail(Errorf("{}: metric name {} is not a name a table can carry", path, Quote(name)));
    if (rec.taken.empty()) return Fail(Errorf("{}: metric {} carries no taken date", path, Quote(name)));
  }
  const MetricsTrigger& mt = b.trigger.metrics;
  // Written as a negated "greater than" so that a NaN is refused too; "over_pct <= 0" would be
  // false for it and let it through.
  if (!(mt.over_pct > 0) || mt.need <= 0) {
    return Fail(Errorf("{}: metrics trigger needs a positive over_pct and need", path));
  }
  if (mt.watch.empty()) return Fail(Errorf("{}: metrics trigger names no watch list", path));
  std::set<std::string> seen;
  for (const std::string& w : mt.watch) {
    if (w.empty()) return Fail(Errorf("{}: the watch list carries an empty name", path));
    // Evaluate scores the list entry by entry. With need at 2, one metric listed twice and over
    // its limit would make the trigger due by itself.
    if (!seen.insert(w).second) return Fail(Errorf("{}: the watch list names {} twice", path, Quote(w)));
    if (!HasMetric(b, w)) {
      return Fail(Errorf(
          "{}: the watch list names {}, which the baseline holds no number for — arm it into the baseline before watching it",
          path, Quote(w)));
    }
  }
  // SameIdentity treats two absent identities as equal, so an epoch without one would match runs
  // that recorded none and yield a ratio with no known model behind it.
  if (!b.benchmark.model_resolved) {
    return Fail(Errorf("{}: no model identity in the benchmark epoch", path));
  }
  // An empty version would likewise equal the empty question_set of a run that recorded none, and
  // the set change would go unnoticed.
  if (b.benchmark.question_set.version.empty()) {
    return Fail(Errorf("{}: no question-set version in the benchmark epoch", path));
  }
  if (b.benchmark.question_set.file.empty()) return Fail(Errorf("{}: the benchmark epoch names no question file", path));
  // Without runs the baseline mean would be 0, and a window mean of 0 already reaches threshold
  // times 0, so the benchmark would come out as due.
  if (b.benchmark.runs.empty()) return Fail(Errorf("{}: no benchmark runs", path));
  // At a threshold of 1 or less, runs that cost the same as the baseline would already be due. The
  // negated form refuses a NaN as well.
  if (b.trigger.benchmark.window <= 0 || !(b.trigger.benchmark.threshold > 1)) {
    return Fail(Errorf("{}: benchmark trigger needs a window and a threshold above 1", path));
  }
  return decoded;
}

bool HasMetric(const Baseline& b, const std::string& name) { return b.metrics.count(name) > 0; }

// Lets a caller tell a file that does not exist from one that could not be read. An error that
// carries no errno gives false.
bool IsNotExist(const Error& err) {
  const process::Errno* e = As<process::Errno>(err);
  return e != nullptr && e->value == ENOENT;
}

// Reads one JSON record per line and keeps the file's order, which matters because Evaluate takes
// the newest runs from the end. Failing to read the file fails the call; a line that does not
// decode is only skipped, so one torn or foreign line does not hide the rest.
Result<std::vector<Run>> LoadRuns(const std::string& path) {
  auto text = ReadRecordFile(path, kMaxRunsFile);
  if (!text) return Fail(text.error());
  std::vector<Run> runs;
  // The view points into text, which therefore has to stay alive and unchanged until the loop
  // ends.
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // On a last line without a newline nl is npos and substr takes all that remains; the next
    // statement then empties rest, which ends the loop.
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto v = json::Parse(line);
    if (!v) continue;
    auto run = runFields().Decode(*v);
    // A run without outcomes would add 0 tokens to the window and still count as a run: beside one
    // of 1000 it would pull the mean down to 500.
    if (!run || run->outcomes.empty()) continue;
    runs.push_back(std::move(*run));
  }
  return runs;
}

Result<std::string> ReadRecordFile(const std::string& path, size_t max) {
  auto fd = osfile::OpenRegular(path);
  if (!fd) {
    if (fd.error().NotRegular()) {
      return Fail(Errorf("read {}: {}, not a regular file", path, osfile::KindOf(fd.error().mode)));
    }
    return Fail(process::OsError(fmt::format("{} {}", fd.error().call, path), fd.error().err));
  }
  std::string text;
  // Asks for one byte more than allowed, which is how a file that just fits is told from a larger
  // one: with max 100, a text of 101 bytes means too large. The limit holds on what was really
  // read and not on a size asked for beforehand.
  if (auto r = osfile::ReadUpTo(fd->get(), max + 1, text); !r) return Fail(process::OsError("read " + path, r.error()));
  if (text.size() > max) return Fail(Errorf("read {}: larger than {} bytes", path, max));
  return text;
}

// Stricter than LoadRuns about a bad line, which is returned as an error, and looser about an
// empty one: a run without outcomes is accepted here.
Result<Run> ParseRun(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(v.error());
  return runFields().Decode(*v);
}

// A recorded outcome decides alone, whatever error says. Without an outcome, a non-empty error
// marks the question as degenerate, and neither of the two means it counts as clean.
bool Degenerate(const Outcome& o) {
  if (o.outcome.empty()) return !o.error.empty();
  return o.outcome == "degenerate";
}

namespace {
// The member pointer picks the field to add up, so the four totals below share one loop. A run
// without outcomes gives 0.
int64_t sum(const Run& r, int64_t Outcome::*field, bool clean_only) {
  int64_t total = 0;
  for (const Outcome& o : r.outcomes) {
    if (!clean_only || !Degenerate(o)) total += o.*field;
  }
  return total;
}
}  // namespace

int64_t ToolCalls(const Run& r) { return sum(r, &Outcome::tool_calls, false); }
int64_t InputTokens(const Run& r) { return sum(r, &Outcome::input_tokens, false); }
// With one clean outcome of 1200 input tokens and a degenerate one of 90000, InputTokens gives
// 91200 and CleanInputTokens 1200. Evaluate uses the clean total, so a question that went astray
// does not move the mean.
int64_t CleanToolCalls(const Run& r) { return sum(r, &Outcome::tool_calls, true); }
int64_t CleanInputTokens(const Run& r) { return sum(r, &Outcome::input_tokens, true); }

// Names provider, model and effort, as in "p/m (high)". The served name, the fingerprint and the
// local settings are left out, though SameIdentity compares them too.
std::string String(const std::optional<ModelResolved>& m) {
  if (!m) return "(unrecorded)";
  std::string s = m->provider + "/" + m->model;
  if (!m->effort.empty()) s += " (" + m->effort + ")";
  return s;
}

// Not a plain equality: a detail that one side did not record cannot tell the two apart.
// Fingerprint "x" matches an empty one, and the empty one matches "y", yet "x" and "y" differ, so
// matches must not be chained.
bool SameIdentity(const std::optional<ModelResolved>& a, const std::optional<ModelResolved>& b) {
  // Two absent identities count as the same; an absent one against a recorded one is a change.
  if (!a || !b) return !a && !b;
  if (a->provider != b->provider || a->model != b->model || a->effort != b->effort) return false;
  if (a->local && b->local &&
      (a->local->context != b->local->context || a->local->output_cap != b->local->output_cap ||
       a->local->sampler != b->local->sampler)) {
    return false;
  }
  if (!a->served.empty() && !b->served.empty() && a->served != b->served) return false;
  if (!a->fingerprint.empty() && !b->fingerprint.empty() && a->fingerprint != b->fingerprint) return false;
  return true;
}

}  // namespace kiv::codehealth
