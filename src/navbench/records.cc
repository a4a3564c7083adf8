// The run record as the state file holds it, the state file itself, and the answers of the
// server methods the driver reads.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <ostream>

#include <fmt/format.h>

#include "base/format.h"
#include "base/jsonrecord.h"
#include "base/process.h"
#include "navbench/navbench.h"

namespace kiv::navbench {

namespace {

// The one table for an outcome, used when it is written alone and when it is nested in a run, so
// both forms keep the same keys. As a function-local static it is built on first use, which avoids
// depending on initialization order between files.
const json::Fields<NavbenchOutcome>& outcomeFields() {
  using json::Empty;
  static const json::Fields<NavbenchOutcome> fields{
      {"id", &NavbenchOutcome::id},
      {"ok", &NavbenchOutcome::ok},
      {"file_ok", &NavbenchOutcome::file_ok},
      {"anchor_ok", &NavbenchOutcome::anchor_ok},
      {"tool_calls", &NavbenchOutcome::tool_calls},
      {"tools", &NavbenchOutcome::tools, Empty::kOmit},
      {"input_tokens", &NavbenchOutcome::input_tokens},
      {"cached_tokens", &NavbenchOutcome::cached_tokens},
      {"output_tokens", &NavbenchOutcome::output_tokens},
      {"model_calls", &NavbenchOutcome::model_calls},
      {"duration_ms", &NavbenchOutcome::duration_ms},
      {"session_id", &NavbenchOutcome::session_id},
      {"error", &NavbenchOutcome::error, Empty::kOmit},
      {"answer", &NavbenchOutcome::answer, Empty::kOmit},
      {"outcome", &NavbenchOutcome::outcome, Empty::kOmit},
      {"degenerate_kind", &NavbenchOutcome::degenerate_kind, Empty::kOmit},
      {"usage_incomplete", &NavbenchOutcome::usage_incomplete, Empty::kOmit},
  };
  return fields;
}

const json::Fields<NavbenchModelResolved>& modelResolvedFields() {
  using json::Empty;
  static const json::Fields<NavbenchModelResolved> fields{
      {"provider", &NavbenchModelResolved::provider},
      {"model", &NavbenchModelResolved::model},
      {"effort", &NavbenchModelResolved::effort, Empty::kOmit},
      {"served", &NavbenchModelResolved::served, Empty::kOmit},
      {"fingerprint", &NavbenchModelResolved::fingerprint, Empty::kOmit},
      {"observed_at", &NavbenchModelResolved::observed_at, Empty::kOmit},
      {"local", &NavbenchModelResolved::local, codehealth::LocalServingFields()},
  };
  return fields;
}

const json::Fields<NavbenchRun>& runFields() {
  using json::Empty;
  static const json::Fields<NavbenchCleanCost> clean{
      {"questions", &NavbenchCleanCost::questions},
      {"input_tokens", &NavbenchCleanCost::input_tokens},
      {"tool_calls", &NavbenchCleanCost::tool_calls},
  };
  static const json::Fields<NavbenchRun> fields{
      {"tag", &NavbenchRun::tag, Empty::kOmit},
      {"started", &NavbenchRun::started},
      {"project", &NavbenchRun::project},
      {"model", &NavbenchRun::model},
      {"purpose", &NavbenchRun::purpose},
      {"tree", &NavbenchRun::tree, Empty::kOmit},
      {"questions", &NavbenchRun::questions},
      {"scored", &NavbenchRun::scored},
      {"question_set", &NavbenchRun::question_set, Empty::kOmit},
      {"outcomes", &NavbenchRun::outcomes, outcomeFields()},
      {"model_resolved", &NavbenchRun::model_resolved, modelResolvedFields()},
      {"correct", &NavbenchRun::correct},
      {"missed", &NavbenchRun::missed},
      {"degenerate", &NavbenchRun::degenerate},
      {"degenerate_rate", &NavbenchRun::degenerate_rate},
      {"usage_incomplete", &NavbenchRun::usage_incomplete},
      {"clean", &NavbenchRun::clean, clean},
  };
  return fields;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March, so that a leap day is the last day of its year; January and February
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Splits time into 400-year eras. Division truncates toward zero, so negative years are shifted
  // first: year -1 gives (-1 - 399) / 400 = -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0. The fraction yields the month starts without a table:
  // March is month 0 and gives 2 / 5 = 0, April is month 1 and gives 155 / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Reads exactly n decimal digits at a position, with no sign or spaces. The length test comes
// first, so callers may pass a position near the end. On failure out may hold a partial number.
bool digits(std::string_view s, size_t at, size_t n, int64_t& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// An RFC 3339 time ("2026-01-02T15:04:05.123+01:00") as Unix seconds.
std::optional<int64_t> ParseRFC3339(std::string_view s) {
  int64_t y, mo, d, h, mi, sec;
  // The size test must come before the first direct index. Twenty characters is the shortest
  // accepted form, as in "2026-01-02T15:04:05Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // Index 19 is just past the seconds. A fraction needs at least one digit after its point and is
  // then dropped, so 05.999 counts as 05.
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == from) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int64_t oh, om;
    // The digits call only proves that two characters follow the sign, so the position of the
    // colon needs its own bounds test before it is read.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Local time minus offset gives UTC: "1970-01-02T01:00:00+01:00" is 86400 + 3600 - 3600 = 86400.
  return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
}

// Replaces any earlier outcome, so the last call decides the kind and reason. The grade flags, the
// answer and the counts stay as they are.
void NavbenchOutcome::Degenerate(std::string kind, std::string reason) {
  outcome = "degenerate";
  degenerate_kind = std::move(kind);
  error = std::move(reason);
}

json::Value ToJSON(const NavbenchOutcome& o) { return outcomeFields().Write(o); }

json::Value ToJSON(const NavbenchModelResolved& m) { return modelResolvedFields().Write(m); }

json::Value ToJSON(const NavbenchRun& r) { return runFields().Write(r); }

Result<std::vector<NavbenchProject>> ProjectsFromList(const json::Value& answer) {
  static const json::Fields<NavbenchProject> project{
      {"name", &NavbenchProject::name},
      {"base", &NavbenchProject::base},
      {"purpose", &NavbenchProject::purpose},
  };
  struct List {
    std::vector<NavbenchProject> projects;
  };
  static const json::Fields<List> fields{{"projects", &List::projects, project}};
  auto list = fields.Decode(answer);
  if (!list) return Fail(list.error());
  return std::move(list->projects);
}

// The key "serving" fills the member local here, whereas the run record writes its own local
// member under the key "local".
Result<NavbenchResolved> NavbenchModelFromResolve(const json::Value& answer) {
  static const json::Fields<NavbenchResolved> fields{
      {"alias", &NavbenchResolved::alias},
      {"provider", &NavbenchResolved::provider},
      {"model", &NavbenchResolved::model},
      {"effort", &NavbenchResolved::effort},
      {"serving", &NavbenchResolved::local, codehealth::LocalServingFields()},
  };
  return fields.Decode(answer);
}

// Returns the record unchanged unless the observation says observed and all three strings can be
// read. They are read into locals first, so a partial observation cannot leave a mixed record.
NavbenchModelResolved NavbenchApplyObservation(NavbenchModelResolved rec, const json::Value& observation) {
  auto r = json::RecordReader::Of(observation);
  if (!r) return rec;
  bool observed = false;
  std::string served, fingerprint, at;
  if (!r->Bool("observed", observed) || !observed) return rec;
  if (!r->String("served", served) || !r->String("fingerprint", fingerprint) || !r->String("observed_at", at)) {
    return rec;
  }
  rec.served = served;
  rec.fingerprint = fingerprint;
  // Kept in UTC to the second whatever zone or precision the server wrote.
  if (auto secs = ParseRFC3339(at)) {
    // RFC3339 is given milliseconds, hence the factor of 1000. A time written as
    // 15:04:05.123+01:00 is kept as 14:04:05 UTC; one that does not parse is kept as the server
    // wrote it.
    rec.observed_at = RFC3339(*secs * 1000);
  } else {
    rec.observed_at = at;
  }
  return rec;
}

// Recomputes each tally from the outcomes after resetting it, so calling it again on the same run
// does not count twice.
void Split(NavbenchRun& run) {
  run.correct = run.missed = run.degenerate = run.usage_incomplete = 0;
  run.clean = {};
  for (const auto& o : run.outcomes) {
    if (o.outcome == "correct") ++run.correct;
    if (o.outcome == "missed") ++run.missed;
    if (o.outcome == "degenerate") {
      ++run.degenerate;
    } else {
      // Clean costs cover both correct and missed questions, so degenerate turns do not distort
      // the token and tool totals.
      ++run.clean.questions;
      run.clean.input_tokens += o.input_tokens;
      run.clean.tool_calls += o.tool_calls;
    }
    if (o.usage_incomplete) ++run.usage_incomplete;
  }
  // The divisor is the run's question count, not the number of outcomes held: 2 degenerate out of
  // 8 questions gives 0.25, and 0 questions gives 0 instead of a division by zero.
  run.degenerate_rate =
      run.questions > 0 ? static_cast<double>(run.degenerate) / static_cast<double>(run.questions) : 0;
}

// Only a whole segment equal to ".." is refused: "a/../b" fails, while "a..b" becomes
// dir/a..b.jsonl. Slashes are otherwise kept, so a project may map to a file in a subdirectory.
Result<std::string> NavbenchStatePath(const std::string& dir, const std::string& project) {
  const std::string path = dir + "/" + project + ".jsonl";
  // A name with a ".." segment would put the file beside the directory, not in it.
  size_t start = 0;
  for (;;) {
    const size_t slash = project.find('/', start);
    // For the last segment slash is npos, which substr takes as "to the end".
    const std::string_view seg = std::string_view(project).substr(start, slash == std::string::npos ? slash : slash - start);
    if (seg == "..") return Fail(Errorf("state file {} leaves the state directory {}", path, dir));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path;
}

// Returns the commit id git reports for base, or empty text when base is empty, git cannot be run,
// it exits with failure or the time limit stops it.
std::string NavbenchTree(const Context& ctx, const std::string& base) {
  if (base.empty()) return "";
  // git answers a rev-parse at once; a hung one must not hold the run.
  auto [gctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
  std::string out;
  process::RunOptions opts;
  opts.on_output = [&out](process::Stream s, std::string_view data) {
    // The size is tested before appending, so the cap stops growth but the last chunk may go past
    // 4096 bytes. Error output is ignored.
    if (s == process::Stream::kStdout && out.size() < 4096) out.append(data);
  };
  auto r = process::Run(gctx, process::Spec{.program = "git", .args = {"-C", base, "rev-parse", "HEAD"}}, opts);
  cancel();
  if (!r || !r->status.Success()) return "";
  return std::string(TrimSpace(out));
}

Status NavbenchWriteRun(const std::string& path, const NavbenchRun& run, std::ostream& out) {
  const std::string line = json::Encode(ToJSON(run)) + "\n";
  if (path.empty()) {
    out << line << std::flush;
    return Ok();
  }
  // Append mode adds the record after earlier runs instead of overwriting them.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(process::OsError("open " + path, errno));
  size_t done = 0;
  // A write may take only part of the line, so the loop goes on from done. An interrupted write is
  // retried, and a result of 0 counts as an I/O error so that the loop cannot spin.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close, which may change it.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return Fail(process::OsError("write " + path, e));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return Ok();
}

std::string NavbenchVerdict(const NavbenchOutcome& o) {
  // Tested before the grade flags, because an answer given without a tool call can be degenerate
  // and still have both flags set.
  if (o.outcome == "degenerate") return fmt::format("DEGENERATE ({}): {}", o.degenerate_kind, o.error);
  if (o.file_ok && o.anchor_ok) return "correct";
  if (o.file_ok) return "file right, anchor wrong";
  if (o.anchor_ok) return "anchor right, file wrong";
  return "missed";
}

}  // namespace kiv::navbench
