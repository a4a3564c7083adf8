// The orientation and effort reports: one request each, the figures rearranged as JSON.
#include "verbs/reports.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/work/quantile.h"

namespace kiv::verbs {

using Json = nlohmann::ordered_json;

namespace {

// A strict decimal integer of at least 0.
bool NonNegative(const std::string& w, int64_t& out) {
  // from_chars skips no blanks and takes no plus sign, so " 5" and "+5" are refused; the end check
  // refuses "30d". The result is written on success alone, so a caller's default survives a bad
  // word.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size() || w.empty() || v < 0) return false;
  out = v;
  return true;
}

// A missing key or a value that is no number reads as 0, which lets the reports be built from an
// incomplete answer. A fraction is cut toward zero: 12.9 gives 12.
int64_t IntField(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

// The values must already be in ascending order; they are copied because the quantile is taken
// over doubles.
double orientQuantile(const std::vector<int64_t>& sorted, double q) {
  std::vector<double> v(sorted.begin(), sorted.end());
  return db::Quantile(v, q);
}

constexpr const char* kOrientationCaveat =
    "the mix of tasks is not controlled for: the sessions in a window differ in what they were asked to do, so a "
    "lower number can mean an easier mix of tasks rather than a cheaper codebase";

Result<Json> orientationData(const Context& ctx, Caller& c, int64_t days) {
  Json out;
  if (auto st = c.Call(ctx, "session.orientation", Json{{"days", days}}, &out); !st) return Fail(st.error());
  // An answer without the expected object is treated as an empty one, so the lookups below read
  // zeros instead of throwing.
  Json answer = out.is_object() && out.contains("orientation") && out["orientation"].is_object() ? out["orientation"]
                                                                                                 : Json::object();
  Json per = answer.contains("sessions") && answer["sessions"].is_array() ? answer["sessions"] : Json::array();
  int64_t orient = 0, read = 0;
  std::vector<int64_t> orients, reads_before;
  for (const Json& s : per) {
    if (!s.is_object()) continue;
    orient += IntField(s, "orient_bytes");
    read += IntField(s, "read_bytes");
    // The totals are not enough for the median and the 75th percentile, so the single values are
    // kept too.
    orients.push_back(IntField(s, "orient_bytes"));
    reads_before.push_back(IntField(s, "reads_before_edit"));
  }
  // The two lists are sorted independently; from here on equal positions no longer belong to the
  // same session.
  std::sort(orients.begin(), orients.end());
  std::sort(reads_before.begin(), reads_before.end());
  // ordered_json keeps insertion order, so the order of these assignments is the order of the
  // printed report.
  Json r = Json::object();
  r["window_days"] = days;
  r["since"] = IntField(answer, "since");
  r["sessions"] = static_cast<int64_t>(per.size());
  r["sessions_without_edit"] = IntField(answer, "sessions_without_edit");
  r["orient_bytes"] = orient;
  r["read_bytes"] = read;
  // Guards the division when nothing was read. With 300 orientation bytes out of 1200 read the
  // share is 0.25.
  r["orient_share"] = read > 0 ? static_cast<double>(orient) / static_cast<double>(read) : 0.0;
  r["median_orient_bytes"] = orientQuantile(orients, 0.5);
  r["p75_orient_bytes"] = orientQuantile(orients, 0.75);
  r["median_reads_before_edit"] = orientQuantile(reads_before, 0.5);
  r["p75_reads_before_edit"] = orientQuantile(reads_before, 0.75);
  r["caveat"] = kOrientationCaveat;
  r["per_session"] = per;
  return r;
}

constexpr const char* kEffortUsage = "usage: project effort <name> [--days N] [--min-sessions N] [--metrics]";
constexpr const char* kColdStartNote =
    "cold start: the project tree holds fewer than min_sessions sessions in total, so the spend percentiles and the "
    "runaway share are not printed — a report built from that few sessions has percentile noise wider than any trend "
    "a reader could act on; the orientation view keeps its numbers, it is the measure session orientation reports";

// Reshapes the ledger and replaces values of the wrong type with a zero or an empty value of the
// expected type; orientation_view alone is passed on as it is, or as null when missing.
Json effortReportOf(const Json& ledger, int64_t days) {
  // The lookup needs the contains test: on a const object, operator[] with a missing key is
  // undefined behavior.
  auto field = [&](const char* key) { return ledger.contains(key) ? ledger[key] : Json(); };
  const bool cold = ledger.contains("cold_start") && ledger["cold_start"].is_boolean() && ledger["cold_start"].get<bool>();
  const Json sessions = ledger.contains("sessions") && ledger["sessions"].is_array() ? ledger["sessions"] : Json::array();
  Json r = Json::object();
  r["project"] = field("project_name").is_string() ? field("project_name") : Json("");
  r["window_days"] = days;
  r["since"] = IntField(ledger, "since");
  r["min_sessions"] = IntField(ledger, "min_sessions");
  // This is the ledger's own figure, while "sessions" below counts the rows that came with it.
  r["session_count"] = IntField(ledger, "session_count");
  r["cold_start"] = cold;
  if (cold) r["note"] = kColdStartNote;
  r["sessions"] = static_cast<int64_t>(sessions.size());
  // In a cold start these keys are absent, not zero, so a reader can tell "not measured" from
  // "measured as 0". The loops are split so that runaway_sessions lands between the costs and the
  // runaway share.
  if (!cold) {
    for (const char* k : {"median_cost", "p90_cost"}) r[k] = field(k).is_number() ? field(k) : Json(0.0);
    r["runaway_sessions"] = IntField(ledger, "runaway_sessions");
    for (const char* k : {"runaway_share", "median_input_tokens", "p90_input_tokens"}) {
      r[k] = field(k).is_number() ? field(k) : Json(0.0);
    }
  }
  r["activity_bytes"] = field("activity_bytes").is_object() ? field("activity_bytes") : Json::object();
  r["repeated_research"] = field("repeated_research").is_array() ? field("repeated_research") : Json::array();
  r["orientation_view"] = field("orientation_view");
  r["per_session"] = sessions;
  return r;
}

}  // namespace

// Words are taken in pairs, so a flag left without its number fails the same test as an unknown
// word. With no words the default stands; "--days 7 --days 0" gives 0.
Result<int64_t> ParseOrientationDays(const Args& words) {
  int64_t days = orientationDaysDefault;
  for (size_t i = 0; i < words.size(); i += 2) {
    if (words[i] != "--days" || i + 1 >= words.size()) return Fail(UsageError("usage: session orientation [--days N]"));
    if (!NonNegative(words[i + 1], days)) {
      return Fail(UsageError("usage: session orientation [--days N] (--days is a non-negative number of days)"));
    }
  }
  return days;
}

Result<std::string> SessionOrientation(const Context& ctx, Caller& c, int64_t days) {
  auto r = orientationData(ctx, c, days);
  if (!r) return Fail(r.error());
  return json::EncodeIndent(*r);
}

Result<std::string> SessionOrientationArgs(const Context& ctx, Caller& c, const Args& args) {
  auto days = ParseOrientationDays(args);
  if (!days) return Fail(days.error());
  return SessionOrientation(ctx, c, *days);
}

// The name has to come first; the flags after it may stand in any order, and a repeated one takes
// its last value.
Result<EffortArgs> ParseEffortArgs(const Args& words) {
  if (words.empty()) return Fail(UsageError(kEffortUsage));
  EffortArgs a;
  a.name = words[0];
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The one flag without a value, so it must be handled before the check that another word
    // follows.
    if (w == "--metrics") {
      a.metrics = true;
      continue;
    }
    // The number is checked before the flag's name is. A lone "--foo" is therefore told that it
    // takes a number, and "--foo 3" that it is an unknown argument.
    if (i + 1 >= words.size()) return Fail(UsageError(std::string(kEffortUsage) + " (" + w + " takes a number)"));
    int64_t n = 0;
    if (!NonNegative(words[i + 1], n)) {
      return Fail(UsageError(std::string(kEffortUsage) + " (" + w + " is a non-negative number)"));
    }
    if (w == "--days") {
      a.days = n;
    } else if (w == "--min-sessions") {
      a.min_sessions = n;
    } else {
      return Fail(UsageError(std::string(kEffortUsage) + " (unknown argument: " + w + ")"));
    }
    // Steps over the number just used; the loop's own increment then moves to the next flag.
    ++i;
  }
  return a;
}

Result<std::string> ProjectEffort(const Context& ctx, Caller& c, const EffortArgs& a) {
  Json out;
  const Json params{{"name", a.name}, {"days", a.days}, {"min_sessions", a.min_sessions}};
  if (auto st = c.Call(ctx, "project.effort", params, &out); !st) return Fail(st.error());
  const Json ledger = out.is_object() && out.contains("effort") && out["effort"].is_object() ? out["effort"]
                                                                                             : Json::object();
  if (!a.metrics) return json::EncodeIndent(effortReportOf(ledger, a.days));
  // A cold start yields no metrics at all, so that a consumer does not record zeros as
  // measurements.
  if (ledger.contains("cold_start") && ledger["cold_start"] == true) return std::string("{}");
  json::Sorted m = json::Sorted::object();
  m["runaway_share"] = ledger.contains("runaway_share") && ledger["runaway_share"].is_number()
                           ? ledger["runaway_share"].get<double>()
                           : 0.0;
  double run = 0;
  if (auto it = ledger.find("activity_bytes"); it != ledger.end() && it->is_object()) {
    // Kinds that begin with "run:" are added into one figure and the rest keep their own.
    // {"run:build": 100, "run:test": 50, "read": 300} becomes activity:read 300 and activity:run
    // 150. A value that is no number counts as 0.
    for (const auto& [k, v] : it->items()) {
      const double n = v.is_number() ? v.get<double>() : 0.0;
      if (k.starts_with("run:")) {
        run += n;
      } else {
        m["activity:" + k] = n;
      }
    }
  }
  // Written after the loop, once the sum is complete, and present as 0 when there was no "run:"
  // entry.
  m["activity:run"] = run;
  return json::Encode(m);
}

Result<std::string> ProjectEffortArgs(const Context& ctx, Caller& c, const Args& args) {
  auto a = ParseEffortArgs(args);
  if (!a) return Fail(a.error());
  return ProjectEffort(ctx, c, *a);
}

}  // namespace kiv::verbs
