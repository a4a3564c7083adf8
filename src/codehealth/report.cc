// The verdict of one comparison and the markdown comment that shows it.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/format.h"
#include "codehealth/codehealth.h"

namespace kiv::codehealth {

// Whole numbers below 1e15 in size print as plain digits, so 42.0 becomes "42"; fractions, larger
// values and non-finite ones go to FloatGeneral. The finite test is needed because infinity equals
// its own truncation.
std::string Num(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  return FloatGeneral(v);
}

// A shorter or empty commit is returned whole, since substr stops at the end of the text.
std::string Short(std::string_view commit) { return std::string(commit.substr(0, 7)); }

std::string RunTag(const std::string& tag) { return tag.empty() ? "(untagged)" : tag; }

// Takes the names from both sides and drops the watched ones; the set sorts them and removes
// repeats, so the table order is stable between runs. A name that Measurement::Failed removed from
// the values still appears if the baseline holds it, with no current number.
std::vector<OtherMetric> OthersOf(const Baseline& b, const Measurement& m, const std::vector<std::string>& watch) {
  std::set<std::string> names;
  for (const auto& [name, _] : m.values) names.insert(name);
  for (const auto& [name, _] : b.metrics) names.insert(name);
  for (const std::string& w : watch) names.erase(w);
  std::vector<OtherMetric> others;
  for (const std::string& name : names) {
    OtherMetric o{.name = name};
    if (auto it = b.metrics.find(name); it != b.metrics.end()) {
      o.baseline = it->second.value;
      // The flags, not the numbers, say which side exists, so a real 0 is not mistaken for a
      // missing value.
      o.has_baseline = true;
    }
    if (auto it = m.values.find(name); it != m.values.end()) {
      o.current = it->second;
      o.has_current = true;
    }
    others.push_back(std::move(o));
  }
  return others;
}

// A null m means that nothing was measured: the watched metrics become "not measured" and count as
// incomplete, while the benchmark half is still worked out from the runs. The runs must be in file
// order, newest last.
Verdict Evaluate(const Baseline& b, const Measurement* m, const std::vector<Run>& runs) {
  Verdict v;
  if (m != nullptr) v.failures = m->failures;
  // With over_pct at 25 the limit is 1.25; a baseline of 80 and a current value of 100 give
  // exactly that ratio, and reaching the limit already counts as over.
  const double limit = 1 + b.trigger.metrics.over_pct / 100;
  for (const std::string& name : b.trigger.metrics.watch) {
    MetricDelta d{.name = name};
    // Has to come before the Has test: Failed erases the value, so an ambiguous name would
    // otherwise be reported as merely not measured.
    if (m != nullptr && m->Ambiguous(name)) {
      d.status = "measurement failed";
    } else if (m == nullptr || !m->Has(name)) {
      d.status = "not measured";
    } else if (!HasMetric(b, name)) {
      d.status = "not armed";
    } else {
      d.baseline = b.metrics.at(name).value;
      d.current = m->values.at(name);
      // A zero baseline has no quotient. Staying at 0 counts as unchanged, ratio 1, and leaving 0
      // counts as infinite growth, which is over at any finite limit.
      if (d.baseline != 0) {
        d.ratio = d.current / d.baseline;
      } else if (d.current == 0) {
        d.ratio = 1;
      } else {
        d.ratio = std::numeric_limits<double>::infinity();
      }
      d.over = d.ratio >= limit;
      d.status = d.over ? "over" : "not over";
      if (d.over) ++v.metrics_over;
    }
    // These two texts mark a row as scored, and Markdown tests for the same words, so a change of
    // wording has to be made in both places.
    if (d.status != "over" && d.status != "not over") ++v.incomplete;
    v.metrics.push_back(std::move(d));
  }

  BenchmarkDelta& bd = v.benchmark;
  const BenchmarkBaseline& epoch = b.benchmark;
  // Clamped to between 0 and the number of runs: a window of 5 over 3 runs uses 3. The loops that
  // start at runs.size() minus this count rely on it, as the unsigned subtraction would wrap
  // around otherwise.
  bd.runs = std::min<int64_t>(std::max<int64_t>(b.trigger.benchmark.window, 0), static_cast<int64_t>(runs.size()));
  double base_sum = 0;
  for (const BaselineRun& r : epoch.runs) base_sum += static_cast<double>(r.input_tokens);
  bd.baseline_mean = epoch.runs.empty() ? 0 : base_sum / static_cast<double>(epoch.runs.size());
  bd.threshold = b.trigger.benchmark.threshold;
  bd.baseline_set = epoch.question_set.version;
  bd.baseline_model = String(epoch.model_resolved);
  double sum = 0;
  const ModelResolved* noted = nullptr;
  bool set_noted = false;
  // Walks the tail of the list: with 10 runs and a window of 3, indexes 7, 8 and 9.
  for (size_t i = runs.size() - static_cast<size_t>(bd.runs); i < runs.size(); ++i) {
    const Run& r = runs[i];
    sum += static_cast<double>(CleanInputTokens(r));
    // One differing run in the window is enough to set the flag. The first such run with a
    // recorded model is kept for the report; one without a model sets the flag but leaves the
    // place open for a later run.
    if (!SameIdentity(r.model, epoch.model_resolved) && noted == nullptr) {
      bd.model_changed = true;
      if (r.model) noted = &*r.model;
    }
    if (r.question_set != bd.baseline_set && !set_noted) {
      bd.set_changed = true;
      set_noted = true;
      bd.run_set = r.question_set.empty() ? "(unrecorded)" : r.question_set;
    }
  }
  bd.window_mean = bd.runs > 0 ? sum / static_cast<double>(bd.runs) : 0;
  // When no differing model was noted, the newest run stands for the window.
  if (!runs.empty()) bd.run_model = noted ? String(*noted) : String(runs.back().model);
  const bool changed = bd.model_changed || bd.set_changed;
  // A ratio of 0 stands for "no ratio", after a change of model or set or without a positive
  // baseline mean, and Markdown then leaves the line out.
  bd.ratio = (!changed && bd.baseline_mean > 0) ? bd.window_mean / bd.baseline_mean : 0;
  // Compares the means directly and not the ratio, which may be 0 for want of a comparison. With a
  // threshold of 1.5 and a baseline mean of 1000, a window mean of 1500 is due.
  bd.due = bd.runs >= 1 && !changed && bd.window_mean >= bd.threshold * bd.baseline_mean;

  if (m != nullptr) v.others = OthersOf(b, *m, b.trigger.metrics.watch);
  // Either trigger suffices, so a changed model, which rules out the benchmark, does not hold back
  // the metrics.
  v.due = v.metrics_over >= b.trigger.metrics.need || bd.due;
  return v;
}

// Works out no verdict of its own but words the one in v. The runs must be the same list that
// Evaluate was given, because v.benchmark.runs counts from its end.
std::string Markdown(const Verdict& v, const Baseline& b, const std::string& current_tree,
                     const std::vector<Run>& runs) {
  std::string s = "## Code health against the baseline\n\n";
  s += fmt::format("Baseline: `{}` (taken {}). Current tree: `{}`.\n\n", Short(b.tree), b.taken, Short(current_tree));
  const MetricsTrigger& mt = b.trigger.metrics;
  s += fmt::format("### Watched metrics — due when {} or more of the watched reach {:.0f}% over baseline\n\n", mt.need,
                   mt.over_pct);
  s += "| metric | baseline | current | ratio | status |\n|---|---|---|---|---|\n";
  for (const MetricDelta& d : v.metrics) {
    if (d.status == "over" || d.status == "not over") {
      // Growth from a zero baseline is stored as infinity and gets its own sign, since the number
      // format would print "inf".
      std::string ratio = std::isinf(d.ratio) && d.ratio > 0 ? "∞" : fmt::format("{:.2f}×", d.ratio);
      s += fmt::format("| {} | {} | {} | {} | {} |\n", d.name, Num(d.baseline), Num(d.current), ratio,
                       d.over ? "**over**" : d.status);
    } else {
      s += fmt::format("| {} | — | — | — | {} |\n", d.name, d.over ? "**over**" : d.status);
    }
  }
  const size_t watched = v.metrics.size();
  // Missing numbers can only add to the count, so DUE stands even when some are missing, whereas
  // "not due" is qualified as incomplete.
  if (v.incomplete > 0) {
    s += fmt::format(
        "\nOver baseline: {} of {} watched; {} of the watched could not be scored (failures and missing numbers are "
        "named below). {}\n",
        v.metrics_over, watched, v.incomplete,
        v.metrics_over >= mt.need ? "**Metrics trigger: DUE.**"
                                  : "**Metrics trigger: not due — the comparison is incomplete.**");
  } else {
    s += fmt::format("\nOver baseline: {} of {} watched. {}\n", v.metrics_over, watched,
                     v.metrics_over < mt.need ? "**Metrics trigger: not due.**" : "**Metrics trigger: DUE.**");
  }
  // Lists the failures of all commands, including those that concern no watched metric.
  for (const MetricFailure& f : v.failures) {
    s += fmt::format(
        "\n**Measurement failed:** `{}` — {}. The number is not scored (a failed measurement is never a zero).\n",
        f.command, f.err);
  }
  if (!v.others.empty()) {
    s += "\n### Other metrics (measured, not watched)\n\n| metric | baseline | current |\n|---|---|---|\n";
    for (const OtherMetric& o : v.others) {
      s += fmt::format("| {} | {} | {} |\n", o.name, o.has_baseline ? Num(o.baseline) : "—",
                       o.has_current ? Num(o.current) : "—");
    }
  }
  const BenchmarkDelta& bd = v.benchmark;
  s += fmt::format("\n### Navigation benchmark — {}, due at {:.1f}× baseline\n\n", b.trigger.benchmark.metric,
                   bd.threshold);
  s += "| run | started | tree | scored | clean tool calls | clean input tokens |\n|---|---|---|---|---|---|\n";
  // The baseline rows print the totals as recorded in the file, while the rows of the newer runs
  // are summed from their outcomes.
  for (const BaselineRun& r : b.benchmark.runs) {
    s += fmt::format("| {} (baseline) | — | `{}` | {}/{} | {} | {} |\n", r.tag, Short(r.tree), r.scored, r.questions,
                     r.tool_calls, r.input_tokens);
  }
  if (bd.runs > 0) {
    // The same tail that Evaluate averaged, so the rows shown are the ones behind the current
    // mean.
    for (size_t i = runs.size() - static_cast<size_t>(bd.runs); i < runs.size(); ++i) {
      const Run& r = runs[i];
      s += fmt::format("| {} | {} | `{}` | {}/{} | {} | {} |\n", RunTag(r.tag), r.started, Short(r.tree), r.scored,
                       r.questions, CleanToolCalls(r), CleanInputTokens(r));
    }
    s += fmt::format("\nBaseline mean: {:.0f} input tokens over {} recorded runs. Current: {:.0f} over the newest {} run(s).\n",
                     bd.baseline_mean, b.benchmark.runs.size(), bd.window_mean, bd.runs);
    // Both changes can hold at once, and then both notes are printed; either one suppresses the
    // ratio line.
    if (bd.model_changed) {
      s += fmt::format(
          "\n**Model changed, no comparison.** The baseline epoch measured `{}`; the newest runs measured `{}` "
          "(the code must stay the only variable between runs). No ratio is reported across models.\n",
          bd.baseline_model, bd.run_model);
    }
    if (bd.set_changed) {
      s += fmt::format(
          "\n**Question set changed, no comparison.** The baseline epoch measured question set `{}`; the newest runs "
          "measured `{}` (the set is measured state, and a ratio across "
          "sets is noise, not trend). No ratio is reported across sets.\n",
          bd.baseline_set, bd.run_set);
    }
    if (!bd.model_changed && !bd.set_changed && bd.ratio != 0) s += fmt::format("Ratio: {:.2f}× baseline.\n", bd.ratio);
  } else {
    s += "\nNo run record has landed since the baseline, so the benchmark trigger cannot be evaluated — the daily "
         "timer's runs accumulate in the state file and this comparison reads the newest ones.\n";
  }
  // Evaluate sets due only with at least one run and no change of model or set, so the branches
  // below are left to explain why there is no DUE: a change, a mean under the threshold, or no
  // runs yet.
  if (bd.due) {
    s += "\n**Benchmark trigger: DUE.**\n";
  } else if (bd.runs > 0) {
    if (bd.model_changed && bd.set_changed) {
      s += "\n**Benchmark trigger: not evaluable — model and question set changed, no comparison.**\n";
    } else if (bd.model_changed) {
      s += "\n**Benchmark trigger: not evaluable — model changed, no comparison.**\n";
    } else if (bd.set_changed) {
      s += "\n**Benchmark trigger: not evaluable — question set changed, no comparison.**\n";
    } else {
      s += "\n**Benchmark trigger: not due.**\n";
    }
  } else {
    s += "\n**Benchmark trigger: not evaluable yet.**\n";
  }
  // Follows the combined verdict, so a round can be due on the metrics alone while the benchmark
  // line above says it is not evaluable.
  if (v.due) {
    s += "\n**A cleanup round is due**: the closing pull request rewrites the baseline file, and that rewrite is the "
         "round's record.\n";
  } else {
    s += "\nNo cleanup round is due.\n";
  }
  s += "\n*The benchmark threshold is 1.5×, re-derived when the epoch was: three sequential runs of one tree under one "
       "model moved 1.29× on this metric with no code change, so anything lower "
       "investigates noise. Comparisons are aggregates over the non-degenerate questions, never one question, never one "
       "run, and only across runs measured under the same model identity over the same question set.*\n";
  return s;
}

}  // namespace kiv::codehealth
