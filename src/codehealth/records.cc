// The health configuration, the committed baseline and the benchmark's run lines.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/format.h"
#include "base/osfile.h"
#include "base/process.h"
#include "codehealth/codehealth.h"

namespace kiv::codehealth {
namespace {

// A configuration or baseline is a few kilobytes; the state file gains a line a night.
constexpr size_t kMaxRecordFile = 16u << 20;
constexpr size_t kMaxRunsFile = 256u << 20;


std::string clean(const std::string& root, std::string_view rel) {
  std::string p = (std::filesystem::path(root) / std::filesystem::path(rel)).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() ? "." : p;
}

Status readModel(const json::RecordReader& r, std::string_view key, std::optional<ModelResolved>& out) {
  return r.Record(key, [&](const json::RecordReader& m) -> Status {
    ModelResolved mr;
    for (auto [k, f] : {std::pair<const char*, std::string*>{"provider", &mr.provider},
                        {"model", &mr.model},
                        {"effort", &mr.effort},
                        {"served", &mr.served},
                        {"fingerprint", &mr.fingerprint}}) {
      if (auto st = m.String(k, *f); !st) return st;
    }
    if (auto st = m.Record("local", [&](const json::RecordReader& l) -> Status {
          LocalServing ls;
          if (auto st = l.Int("context", ls.context); !st) return st;
          if (auto st = l.Int("output_cap", ls.output_cap); !st) return st;
          if (auto st = l.String("sampler", ls.sampler); !st) return st;
          mr.local = ls;
          return Ok();
        });
        !st) {
      return st;
    }
    out = std::move(mr);
    return Ok();
  });
}

// Each element of an array member through read; absent or null reads as none.
Status eachOf(const json::RecordReader& r, std::string_view key,
              const std::function<Status(const json::RecordReader&)>& read) {
  const json::Value* v = r.Find(key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(Errorf("{}: {} where an array is expected", r.PathOf(key), json::TypeText(*v)));
  for (size_t i = 0; i < v->size(); ++i) {
    auto item = json::RecordReader::Of((*v)[i], fmt::format("{}[{}]", r.PathOf(key), i));
    if (!item) return Fail(item.error());
    if (auto st = read(*item); !st) return st;
  }
  return Ok();
}

Status readPackage(const json::RecordReader& r, structreport::Package& p) {
  if (auto st = r.String("name", p.name); !st) return st;
  for (auto [k, f] : {std::pair<const char*, int64_t*>{"source_lines", &p.source_lines},
                      {"test_lines", &p.test_lines},
                      {"comment_lines", &p.comment_lines},
                      {"doc_comments_over_6", &p.doc_comments_over_6},
                      {"files_over_1000", &p.files_over_1000},
                      {"funcs_over_80", &p.funcs_over_80},
                      {"longest_func", &p.longest_func}}) {
    if (auto st = r.Int(k, *f); !st) return st;
  }
  return r.Double("comment_pct", p.comment_pct);
}

Result<HealthConfig> decodeConfig(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  HealthConfig c;
  if (auto st = r->String("questions", c.questions); !st) return Fail(st.error());
  if (auto st = r->String("alias", c.alias); !st) return Fail(st.error());
  if (const json::Value* d = r->Find("per_question"); d != nullptr && !d->is_null()) {
    auto dur = DecodeDuration(*d);
    if (!dur) return Fail(dur.error());
    c.per_question = *dur;
  }
  if (auto st = r->Int("runs_per_night", c.runs_per_night); !st) return Fail(st.error());
  if (auto st = r->String("baseline", c.baseline); !st) return Fail(st.error());
  if (auto st = eachOf(*r, "metrics",
                       [&](const json::RecordReader& m) -> Status {
                         MetricCommand mc;
                         if (auto st = m.Strings("command", mc.command); !st) return st;
                         if (auto st = m.Bool("server_only", mc.server_only); !st) return st;
                         c.metrics.push_back(std::move(mc));
                         return Ok();
                       });
      !st) {
    return Fail(st.error());
  }
  return c;
}

Result<Baseline> decodeBaseline(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  Baseline b;
  if (auto st = r->Int("schema", b.schema); !st) return Fail(st.error());
  if (auto st = r->String("tree", b.tree); !st) return Fail(st.error());
  if (auto st = r->String("taken", b.taken); !st) return Fail(st.error());
  if (const json::Value* m = r->Find("metrics"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return Fail(Errorf("metrics: {} where an object is expected", json::TypeText(*m)));
    for (auto it = m->begin(); it != m->end(); ++it) {
      auto rec = json::RecordReader::Of(it.value(), "metrics." + it.key());
      if (!rec) return Fail(rec.error());
      MetricRecord mr;
      if (auto st = rec->Double("value", mr.value); !st) return Fail(st.error());
      if (auto st = rec->String("taken", mr.taken); !st) return Fail(st.error());
      b.metrics[it.key()] = std::move(mr);
    }
  }
  if (auto st = r->Record("structural",
                          [&](const json::RecordReader& s) -> Status {
                            structreport::Report rep;
                            if (auto st = readPackage(s, rep.total); !st) return st;
                            if (auto st = s.Int("docs_index_bytes", rep.docs_index_bytes); !st) return st;
                            if (auto st = s.Int("agents_md_bytes", rep.agents_md_bytes); !st) return st;
                            if (auto st = eachOf(s, "packages",
                                                 [&](const json::RecordReader& p) -> Status {
                                                   structreport::Package pkg;
                                                   if (auto st = readPackage(p, pkg); !st) return st;
                                                   rep.packages.push_back(std::move(pkg));
                                                   return Ok();
                                                 });
                                !st) {
                              return st;
                            }
                            b.structural = std::move(rep);
                            return Ok();
                          });
      !st) {
    return Fail(st.error());
  }
  if (auto st = r->Record("benchmark",
                          [&](const json::RecordReader& e) -> Status {
                            if (auto st = e.String("source", b.benchmark.source); !st) return st;
                            if (auto st = e.Record("question_set",
                                                   [&](const json::RecordReader& q) -> Status {
                                                     if (auto st = q.String("version", b.benchmark.question_set.version); !st) return st;
                                                     return q.String("file", b.benchmark.question_set.file);
                                                   });
                                !st) {
                              return st;
                            }
                            if (auto st = readModel(e, "model_resolved", b.benchmark.model_resolved); !st) return st;
                            return eachOf(e, "runs", [&](const json::RecordReader& br) -> Status {
                              BaselineRun run;
                              if (auto st = br.String("tag", run.tag); !st) return st;
                              if (auto st = br.String("tree", run.tree); !st) return st;
                              for (auto [k, f] : {std::pair<const char*, int64_t*>{"questions", &run.questions},
                                                  {"scored", &run.scored},
                                                  {"degenerate", &run.degenerate},
                                                  {"tool_calls", &run.tool_calls},
                                                  {"input_tokens", &run.input_tokens}}) {
                                if (auto st = br.Int(k, *f); !st) return st;
                              }
                              b.benchmark.runs.push_back(std::move(run));
                              return Ok();
                            });
                          });
      !st) {
    return Fail(st.error());
  }
  if (auto st = r->Record("trigger",
                          [&](const json::RecordReader& t) -> Status {
                            if (auto st = t.Record("metrics",
                                                   [&](const json::RecordReader& m) -> Status {
                                                     if (auto st = m.Double("over_pct", b.trigger.metrics.over_pct); !st) return st;
                                                     if (auto st = m.Int("need", b.trigger.metrics.need); !st) return st;
                                                     return m.Strings("watch", b.trigger.metrics.watch);
                                                   });
                                !st) {
                              return st;
                            }
                            return t.Record("benchmark", [&](const json::RecordReader& bt) -> Status {
                              if (auto st = bt.String("metric", b.trigger.benchmark.metric); !st) return st;
                              if (auto st = bt.Int("window", b.trigger.benchmark.window); !st) return st;
                              return bt.Double("threshold", b.trigger.benchmark.threshold);
                            });
                          });
      !st) {
    return Fail(st.error());
  }
  return b;
}

Result<Run> decodeRun(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  Run run;
  for (auto [k, f] : {std::pair<const char*, std::string*>{"tag", &run.tag},
                      {"started", &run.started},
                      {"project", &run.project},
                      {"tree", &run.tree},
                      {"question_set", &run.question_set}}) {
    if (auto st = r->String(k, *f); !st) return Fail(st.error());
  }
  if (auto st = r->Int("questions", run.questions); !st) return Fail(st.error());
  if (auto st = r->Int("scored", run.scored); !st) return Fail(st.error());
  if (auto st = readModel(*r, "model_resolved", run.model); !st) return Fail(st.error());
  if (auto st = eachOf(*r, "outcomes",
                       [&](const json::RecordReader& o) -> Status {
                         Outcome out;
                         if (auto st = o.String("id", out.id); !st) return st;
                         if (auto st = o.String("outcome", out.outcome); !st) return st;
                         if (auto st = o.String("error", out.error); !st) return st;
                         if (auto st = o.Bool("ok", out.ok); !st) return st;
                         if (auto st = o.Int("tool_calls", out.tool_calls); !st) return st;
                         if (auto st = o.Int("input_tokens", out.input_tokens); !st) return st;
                         run.outcomes.push_back(std::move(out));
                         return Ok();
                       });
      !st) {
    return Fail(st.error());
  }
  return run;
}

bool badMetricName(const std::string& name) {
  return name.empty() || name.find_first_of(std::string_view("\0\n\r\t", 4)) != std::string::npos;
}

}  // namespace

Result<Duration> DecodeDuration(const json::Value& v) {
  if (!v.is_string()) return Fail(Errorf("duration: expected a string like \"15m\", got {}", json::Encode(v)));
  const std::string& s = v.get_ref<const std::string&>();
  auto d = ParseDuration(s);
  if (!d) return Fail(WrapText(fmt::format("duration {}: {}", Quote(s), d.error().message()), d.error()));
  return Duration{*d};
}

std::string EncodeDuration(Duration d) { return DurationText(d.value); }

json::Value ToJSON(const HealthConfig& c) {
  json::Value v = json::Value::object();
  v["questions"] = c.questions;
  v["alias"] = c.alias;
  v["per_question"] = EncodeDuration(c.per_question);
  v["runs_per_night"] = c.runs_per_night;
  v["baseline"] = c.baseline;
  json::Value metrics = json::Value::array();
  for (const MetricCommand& m : c.metrics) {
    json::Value mv = json::Value::object();
    mv["command"] = m.command;
    if (m.server_only) mv["server_only"] = true;
    metrics.push_back(std::move(mv));
  }
  v["metrics"] = std::move(metrics);
  return v;
}

std::string ConfigPath(const std::string& root) { return clean(root, ".kiv/health/config.json"); }

bool HasConfig(const std::string& root) {
  struct stat st;
  return ::stat(ConfigPath(root).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SafeRelPath(std::string_view path) {
  if (path.empty() || path[0] == '/') return false;
  while (true) {
    size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

Result<HealthConfig> LoadConfig(const std::string& path) {
  auto text = ReadRecordFile(path, kMaxRecordFile);
  if (!text) return Fail(text.error());
  auto v = json::Parse(*text);
  Result<HealthConfig> decoded = v ? decodeConfig(*v) : Result<HealthConfig>(Fail(v.error()));
  if (!decoded) return Fail(Wrap(path, decoded.error()));
  const HealthConfig& c = *decoded;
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

std::string BaselinePath(const HealthConfig& c, const std::string& root) { return clean(root, c.baseline); }

Result<Baseline> Load(const std::string& path) {
  auto text = ReadRecordFile(path, kMaxRecordFile);
  if (!text) return Fail(text.error());
  auto v = json::Parse(*text);
  Result<Baseline> decoded = v ? decodeBaseline(*v) : Result<Baseline>(Fail(v.error()));
  if (!decoded) return Fail(Wrap(path, decoded.error()));
  const Baseline& b = *decoded;
  if (b.schema != kSchema) return Fail(Errorf("{}: schema {}, this reader speaks {}", path, b.schema, kSchema));
  if (b.metrics.empty()) return Fail(Errorf("{}: no metrics (code-health.md §The metrics contract)", path));
  for (const auto& [name, rec] : b.metrics) {
    if (badMetricName(name)) return Fail(Errorf("{}: metric name {} is not a name a table can carry", path, Quote(name)));
    if (rec.taken.empty()) return Fail(Errorf("{}: metric {} carries no taken date", path, Quote(name)));
  }
  const MetricsTrigger& mt = b.trigger.metrics;
  if (!(mt.over_pct > 0) || mt.need <= 0) {
    return Fail(Errorf("{}: metrics trigger needs a positive over_pct and need", path));
  }
  if (mt.watch.empty()) return Fail(Errorf("{}: metrics trigger names no watch list", path));
  std::set<std::string> seen;
  for (const std::string& w : mt.watch) {
    if (w.empty()) return Fail(Errorf("{}: the watch list carries an empty name", path));
    if (!seen.insert(w).second) return Fail(Errorf("{}: the watch list names {} twice", path, Quote(w)));
    if (!HasMetric(b, w)) {
      return Fail(Errorf(
          "{}: the watch list names {}, which the baseline holds no number for — arm it into the baseline before watching it",
          path, Quote(w)));
    }
  }
  if (!b.benchmark.model_resolved) {
    return Fail(Errorf("{}: no model identity in the benchmark epoch (nav-benchmark.md §The model)", path));
  }
  if (b.benchmark.question_set.version.empty()) {
    return Fail(Errorf("{}: no question-set version in the benchmark epoch (nav-benchmark.md §The question-set version)", path));
  }
  if (b.benchmark.question_set.file.empty()) return Fail(Errorf("{}: the benchmark epoch names no question file", path));
  if (b.benchmark.runs.empty()) return Fail(Errorf("{}: no benchmark runs", path));
  if (b.trigger.benchmark.window <= 0 || !(b.trigger.benchmark.threshold > 1)) {
    return Fail(Errorf("{}: benchmark trigger needs a window and a threshold above 1", path));
  }
  return decoded;
}

bool HasMetric(const Baseline& b, const std::string& name) { return b.metrics.count(name) > 0; }

bool IsNotExist(const Error& err) {
  const process::Errno* e = As<process::Errno>(err);
  return e != nullptr && e->value == ENOENT;
}

Result<std::vector<Run>> LoadRuns(const std::string& path) {
  auto text = ReadRecordFile(path, kMaxRunsFile);
  if (!text) return Fail(text.error());
  std::vector<Run> runs;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    auto v = json::Parse(line);
    if (!v) continue;
    auto run = decodeRun(*v);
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
  if (auto r = osfile::ReadUpTo(fd->get(), max + 1, text); !r) return Fail(process::OsError("read " + path, r.error()));
  if (text.size() > max) return Fail(Errorf("read {}: larger than {} bytes", path, max));
  return text;
}

Result<Run> ParseRun(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(v.error());
  return decodeRun(*v);
}

bool Degenerate(const Outcome& o) {
  if (o.outcome.empty()) return !o.error.empty();
  return o.outcome == "degenerate";
}

namespace {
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
int64_t CleanToolCalls(const Run& r) { return sum(r, &Outcome::tool_calls, true); }
int64_t CleanInputTokens(const Run& r) { return sum(r, &Outcome::input_tokens, true); }

std::string String(const std::optional<ModelResolved>& m) {
  if (!m) return "(unrecorded)";
  std::string s = m->provider + "/" + m->model;
  if (!m->effort.empty()) s += " (" + m->effort + ")";
  return s;
}

bool SameIdentity(const std::optional<ModelResolved>& a, const std::optional<ModelResolved>& b) {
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
