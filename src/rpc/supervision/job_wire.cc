/*
 * Converts the "job." messages and the runner's records between JSON and C++ structs, holding no
 * state. On the way in, a FromJSON hands its value to Read, which opens it as a record and runs a
 * fill step over a fresh struct; the fill step collects its member reads through All, so the
 * caller gets either a whole struct or one error. On the way out, a ToJSON builds an object and
 * often leaves off members that are zero, empty or false. The handlers in job_service.cc parse
 * params and write results with these; the opposite directions suit the requesting side. Each key
 * is spelled separately in writer and reader, so a rename has to touch both.
 */
#include "rpc/supervision/job_wire.h"

#include <fmt/format.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace kiv::rpc {

namespace {

using json::RecordReader;

// Returns the first failure in list order. The braced list is built before the call, left to
// right, so every read in it runs even after an earlier one has failed. An out parameter may thus
// be partly filled when this fails, and Read is what throws such a struct away.
Status All(std::initializer_list<Status> list) {
  for (const Status& st : list) {
    if (!st) return st;
  }
  return Ok();
}

// An integer member that must fit an int (process ids, exit codes, counts of the runner).
Status Int32(const RecordReader& r, std::string_view name, int& out) {
  // Starts from the field's present value, so a read that succeeds without setting v writes the
  // same value back instead of a stray zero.
  int64_t v = out;
  if (auto st = r.Int(name, v); !st) return st;
  // Checked while still 64 bits wide: 2147483648 is refused here, where the cast below could not
  // hold it.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return Fail(fmt::format("{}: {} is out of range", r.PathOf(name), v));
  }
  out = static_cast<int>(v);
  return Ok();
}

// A member that is a list of records, each read by read; null or absent reads as none.
template <class T>
Status List(const RecordReader& r, std::string_view name, std::vector<T>& out,
            Result<T> (*read)(const json::Value&)) {
  // T is deduced from the function pointer as well as from out, so read has to be a plain function
  // such as GrepLineFromJSON; a lambda would not match the parameter.
  const json::Value* v = r.Find(name);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) {
    return Fail(fmt::format("{}: {} where an array is expected", r.PathOf(name), json::TypeText(*v)));
  }
  // Reached only once the member is known to be an array. An absent or null member leaves out as
  // it was, which means "none" only because the callers pass a vector in a freshly made struct.
  out.clear();
  out.reserve(v->size());
  size_t i = 0;
  for (const json::Value& item : *v) {
    auto rec = read(item);
    // The index is put in front of the inner message, and nested lists add theirs in turn: a bad
    // second "before" line in the third match is reported with [2] for the match and [1] for the
    // line.
    if (!rec) return Fail(fmt::format("{}[{}]: {}", r.PathOf(name), i, rec.error().message()));
    out.push_back(std::move(*rec));
    ++i;
  }
  return Ok();
}

// The counterpart of List for plain whole numbers, with the same treatment of null and absent. The
// first bad element ends the read, with the earlier ones already in out.
Status Ints(const RecordReader& r, std::string_view name, std::vector<int>& out) {
  const json::Value* v = r.Find(name);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) {
    return Fail(fmt::format("{}: {} where an array is expected", r.PathOf(name), json::TypeText(*v)));
  }
  out.clear();
  size_t i = 0;
  for (const json::Value& item : *v) {
    // A number written with a fraction or exponent is parsed as floating point, so 3.0 is refused
    // even though its value is whole.
    if (!item.is_number_integer()) {
      return Fail(fmt::format("{}[{}]: {} where a whole number is expected", r.PathOf(name), i, json::TypeText(item)));
    }
    // Unsigned values are compared as uint64_t first, because reading a huge one as int64_t would
    // wrap: 18446744073709551615 would become -1 and pass the signed range check. Negative numbers
    // are held as signed and take the second branch, which tests both ends.
    if (item.is_number_unsigned() ? item.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int>::max())
                                  : (item.get<int64_t>() < std::numeric_limits<int>::min() ||
                                     item.get<int64_t>() > std::numeric_limits<int>::max())) {
      return Fail(fmt::format("{}[{}]: out of range", r.PathOf(name), i));
    }
    out.push_back(static_cast<int>(item.get<int64_t>()));
    ++i;
  }
  return Ok();
}

// A member that must be present as a record, read by read.
template <class T>
Status Member(const RecordReader& r, std::string_view name, T& out, Result<T> (*read)(const json::Value&)) {
  const json::Value* v = r.Find(name);
  // Absent and null both succeed and leave out untouched. KillOutcomeFromJSON depends on this for
  // an outcome that carries an error and no result.
  if (v == nullptr || v->is_null()) return Ok();
  auto rec = read(*v);
  if (!rec) return Fail(fmt::format("{}: {}", r.PathOf(name), rec.error().message()));
  out = std::move(*rec);
  return Ok();
}

// Reads the status members out of a record that is already open, rather than from a value of its
// own. That lets kill results and vitals, which carry these members beside their own, share the
// list with JobStatusFromJSON; a member added here is read in all three places.
Status StatusMembers(const RecordReader& r, jobs::Status& s) {
  return All({r.Int("id", s.id), r.String("state", s.state), Int32(r, "pid", s.pid), Int32(r, "pgid", s.pgid),
              Int32(r, "exit_code", s.exit_code), r.String("term_signal", s.term_signal),
              r.Int("started_at", s.started_at), r.Int("ended_at", s.ended_at),
              r.Int("last_output_at", s.last_output_at), r.Int("bytes", s.bytes), r.String("spool", s.spool),
              r.String("mode", s.mode), r.Bool("adopted", s.adopted), r.Bool("orphan", s.orphan),
              r.Bool("ended_away", s.ended_away), r.Int("dropped", s.dropped), r.String("lost", s.lost),
              r.String("tail", s.tail), r.String("tail_stream", s.tail_stream), r.Strings("notes", s.notes),
              Int32(r, "left", s.left), r.Int("leader_ended_at", s.leader_ended_at), Ints(r, "escaped", s.escaped)});
}

// Reads one context line around a match. It has the signature List expects, so GrepMatchFromJSON
// can pass it for both "before" and "after".
Result<jobs::GrepLine> GrepLineFromJSON(const json::Value& v) {
  auto r = RecordReader::Of(v);
  if (!r) return Fail(r.error());
  jobs::GrepLine l;
  if (auto st = All({r->Int("line_no", l.line_no), r->Int("offset", l.offset), r->String("line", l.line)}); !st) {
    return Fail(st.error());
  }
  return l;
}

// Context lines are lists of GrepLine, not of matches, so the nesting stops one level down. A
// fault in any context line fails the whole match.
Result<jobs::GrepMatch> GrepMatchFromJSON(const json::Value& v) {
  auto r = RecordReader::Of(v);
  if (!r) return Fail(r.error());
  jobs::GrepMatch m;
  if (auto st = All({r->Int("line_no", m.line_no), r->Int("offset", m.offset), r->String("line", m.line),
                     r->Int("boundary", m.boundary), List(*r, "before", m.before, &GrepLineFromJSON),
                     List(*r, "after", m.after, &GrepLineFromJSON)});
      !st) {
    return Fail(st.error());
  }
  return m;
}

// Starting from array() makes an empty list go out as [] instead of null.
json::Value StatusList(const std::vector<jobs::Status>& list) {
  json::Value a = json::Value::array();
  for (const auto& s : list) a.push_back(s.ToJSON());
  return a;
}

// A reader of a record with one member; out receives the reader for the rest.
template <class T, class F>
Result<T> Read(const json::Value& v, F&& fill) {
  // A value that RecordReader::Of refuses fails before fill is run. The struct is local and
  // returned only on success, so callers never see the half-filled state that All, List or Ints
  // can leave behind.
  auto r = RecordReader::Of(v);
  if (!r) return Fail(r.error());
  T out;
  if (auto st = fill(*r, out); !st) return Fail(st.error());
  return out;
}

}  // namespace

// ---- the runner's records ----

Result<jobs::Status> JobStatusFromJSON(const json::Value& v) {
  return Read<jobs::Status>(v, [](const RecordReader& r, jobs::Status& s) { return StatusMembers(r, s); });
}

// For a bare array that is not a member of a record, so there is no member path to report: a fault
// in the third element reads "[2]: " and then the element's own message. Null gives an empty list,
// as it does in List.
Result<std::vector<jobs::Status>> JobStatusesFromJSON(const json::Value& v) {
  std::vector<jobs::Status> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(fmt::format("{} where an array is expected", json::TypeText(v)));
  out.reserve(v.size());
  size_t i = 0;
  for (const json::Value& item : v) {
    auto s = JobStatusFromJSON(item);
    if (!s) return Fail(fmt::format("[{}]: {}", i, s.error().message()));
    out.push_back(std::move(*s));
    ++i;
  }
  return out;
}

Result<jobs::Window> JobWindowFromJSON(const json::Value& v) {
  return Read<jobs::Window>(v, [](const RecordReader& r, jobs::Window& w) {
    // The eof field travels under the key "at_current_end", here and in the input result below.
    return All({r.String("data", w.data), r.Int("next", w.next), r.Bool("at_current_end", w.eof),
                r.Bool("truncated", w.truncated), r.Int("dropped", w.dropped)});
  });
}

Result<jobs::GrepResult> JobGrepResultFromJSON(const json::Value& v) {
  return Read<jobs::GrepResult>(v, [](const RecordReader& r, jobs::GrepResult& g) {
    // total is read apart from the list and is not compared with the number of matches, so code
    // using both must not assume they agree.
    return All({List(r, "matches", g.matches, &GrepMatchFromJSON), Int32(r, "total", g.total),
                r.Bool("truncated", g.truncated)});
  });
}

Result<jobs::InputResult> JobInputResultFromJSON(const json::Value& v) {
  return Read<jobs::InputResult>(v, [](const RecordReader& r, jobs::InputResult& in) {
    return All({r.String("output", in.output), r.Int("next", in.next), r.String("tail", in.tail),
                r.Bool("at_current_end", in.eof), r.Bool("truncated", in.truncated), r.Int("dropped", in.dropped),
                r.Int("taken", in.taken), r.Int("not_taken", in.not_taken)});
  });
}

Result<jobs::KillResult> JobKillResultFromJSON(const json::Value& v) {
  return Read<jobs::KillResult>(v, [](const RecordReader& r, jobs::KillResult& k) {
    // The status members sit in the same record as "survivors", not under a "status" key, so both
    // reads use r. JobStartResult differs: it nests its status.
    return All({StatusMembers(r, k.status), Ints(r, "survivors", k.survivors)});
  });
}

Result<jobs::Vitals> JobVitalsFromJSON(const json::Value& v) {
  return Read<jobs::Vitals>(v, [](const RecordReader& r, jobs::Vitals& x) {
    // Flat like the kill result: status and measurements share one record, so a new vitals key
    // must not reuse a name that StatusMembers reads.
    return All({StatusMembers(r, x.status), r.Int("elapsed_ms", x.elapsed_ms), r.Int("rss_bytes", x.rss_bytes),
                r.Int("disk_bytes", x.disk_bytes), Int32(r, "procs", x.procs), r.Bool("procs_known", x.procs_known)});
  });
}

Result<jobs::Proc> JobProcFromJSON(const json::Value& v) {
  return Read<jobs::Proc>(v, [](const RecordReader& r, jobs::Proc& p) {
    return All({Int32(r, "pid", p.pid), Int32(r, "ppid", p.ppid), r.String("argv", p.argv), r.String("state", p.state),
                r.Int("rss_bytes", p.rss_bytes), r.Int("elapsed_ms", p.elapsed_ms)});
  });
}

// ---- job.start ----

json::Value JobStartParams::ToJSON() const {
  json::Value v = json::Value::object();
  // The spec is written unconditionally, while each member after it is left off when zero or
  // empty, so a plain start request holds just this key.
  v["spec"] = spec.ToJSON();
  if (session_id != 0) v["session_id"] = session_id;
  if (!project_env.empty()) {
    json::Value a = json::Value::array();
    for (const auto& e : project_env) a.push_back(e);
    v["project_env"] = std::move(a);
  }
  if (!write_level.empty()) v["write_level"] = write_level;
  if (!dead_trees.empty()) {
    json::Value a = json::Value::array();
    for (const auto& e : dead_trees) a.push_back(e);
    v["dead_trees"] = std::move(a);
  }
  return v;
}

Result<JobStartParams> JobStartParams::FromJSON(const json::Value& v) {
  // Only the shape is checked here. ServeJobStart then lays the spec's environment over
  // project_env and passes write_level and dead_trees on to the confinement.
  return Read<JobStartParams>(v, [](const RecordReader& r, JobStartParams& p) {
    return All({Member(r, "spec", p.spec, &jobs::Spec::FromJSON), r.Int("session_id", p.session_id),
                r.Strings("project_env", p.project_env), r.String("write_level", p.write_level),
                r.Strings("dead_trees", p.dead_trees)});
  });
}

// The nested braces make an object with one key: nlohmann reads a list of pairs that each begin
// with a string as an object. The other single-key writers below rely on the same rule.
json::Value JobStartResult::ToJSON() const { return json::Value{{"status", status.ToJSON()}}; }

Result<JobStartResult> JobStartResult::FromJSON(const json::Value& v) {
  return Read<JobStartResult>(
      v, [](const RecordReader& r, JobStartResult& o) { return Member(r, "status", o.status, &JobStatusFromJSON); });
}

// ---- job.output ----

json::Value JobOutputParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["job_id"] = job_id;
  v["stream"] = stream;
  // Written even when 0, unlike max_bytes, so a read from offset 0 is stated outright.
  v["from"] = from;
  if (max_bytes != 0) v["max_bytes"] = max_bytes;
  return v;
}

Result<JobOutputParams> JobOutputParams::FromJSON(const json::Value& v) {
  return Read<JobOutputParams>(v, [](const RecordReader& r, JobOutputParams& p) {
    return All({r.Int("job_id", p.job_id), r.String("stream", p.stream), r.Int("from", p.from),
                r.Int("max_bytes", p.max_bytes)});
  });
}

json::Value JobOutputResult::ToJSON() const { return json::Value{{"window", window.ToJSON()}}; }

Result<JobOutputResult> JobOutputResult::FromJSON(const json::Value& v) {
  return Read<JobOutputResult>(
      v, [](const RecordReader& r, JobOutputResult& o) { return Member(r, "window", o.window, &JobWindowFromJSON); });
}

// ---- job.grep ----

json::Value JobGrepParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["job_id"] = job_id;
  v["stream"] = stream;
  v["pattern"] = pattern;
  if (before != 0) v["before"] = before;
  if (after != 0) v["after"] = after;
  if (max != 0) v["max"] = max;
  return v;
}

Result<JobGrepParams> JobGrepParams::FromJSON(const json::Value& v) {
  return Read<JobGrepParams>(v, [](const RecordReader& r, JobGrepParams& p) {
    // The three counts stay 64 bits wide and are not range-checked here. The job.grep handler
    // clamps them instead, so a max of 3000000000 reaches the runner as 2147483647, where Int32
    // would have failed the request.
    return All({r.Int("job_id", p.job_id), r.String("stream", p.stream), r.String("pattern", p.pattern),
                r.Int("before", p.before), r.Int("after", p.after), r.Int("max", p.max)});
  });
}

json::Value JobGrepResult::ToJSON() const { return json::Value{{"result", result.ToJSON()}}; }

Result<JobGrepResult> JobGrepResult::FromJSON(const json::Value& v) {
  return Read<JobGrepResult>(
      v, [](const RecordReader& r, JobGrepResult& o) { return Member(r, "result", o.result, &JobGrepResultFromJSON); });
}

// ---- job.input ----

json::Value JobInputParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["job_id"] = job_id;
  v["data"] = data;
  if (settle_ms != 0) v["settle_ms"] = settle_ms;
  // With close set, the job.input handler closes the job's stdin and answers with a default result
  // without looking at data or settle_ms, so bytes meant for the job have to go in a request of
  // their own.
  if (close) v["close"] = true;
  return v;
}

Result<JobInputParams> JobInputParams::FromJSON(const json::Value& v) {
  return Read<JobInputParams>(v, [](const RecordReader& r, JobInputParams& p) {
    return All({r.Int("job_id", p.job_id), r.String("data", p.data), r.Int("settle_ms", p.settle_ms),
                r.Bool("close", p.close)});
  });
}

json::Value JobInputResult::ToJSON() const { return json::Value{{"result", result.ToJSON()}}; }

Result<JobInputResult> JobInputResult::FromJSON(const json::Value& v) {
  return Read<JobInputResult>(v, [](const RecordReader& r, JobInputResult& o) {
    return Member(r, "result", o.result, &JobInputResultFromJSON);
  });
}

// ---- job.signal ----

json::Value JobSignalParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["job_id"] = job_id;
  v["signal"] = signal;
  // Written even when false, so the receiver does not fall back on the field's default. The close
  // and detach flags of the input and kill requests are sent only when true.
  v["group"] = group;
  return v;
}

Result<JobSignalParams> JobSignalParams::FromJSON(const json::Value& v) {
  return Read<JobSignalParams>(v, [](const RecordReader& r, JobSignalParams& p) {
    return All({r.Int("job_id", p.job_id), r.String("signal", p.signal), r.Bool("group", p.group)});
  });
}

json::Value JobSignalResult::ToJSON() const {
  json::Value v = json::Value::object();
  v["delivered"] = delivered;
  // The handler fills this from the runner's gone list. No key means an empty list, which is how
  // Ints leaves the fresh vector on the way back.
  if (!missing.empty()) v["missing"] = missing;
  return v;
}

Result<JobSignalResult> JobSignalResult::FromJSON(const json::Value& v) {
  return Read<JobSignalResult>(v, [](const RecordReader& r, JobSignalResult& o) {
    return All({r.Bool("delivered", o.delivered), Ints(r, "missing", o.missing)});
  });
}

// ---- job.kill ----

json::Value JobKillParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["job_id"] = job_id;
  // Sent even when 0; the handler turns it into milliseconds for the runner. The detach flag below
  // selects KillDetached over Kill there, with the same grace and reason.
  v["grace_ms"] = grace_ms;
  v["reason"] = reason;
  if (detach) v["detach"] = true;
  return v;
}

Result<JobKillParams> JobKillParams::FromJSON(const json::Value& v) {
  return Read<JobKillParams>(v, [](const RecordReader& r, JobKillParams& p) {
    return All({r.Int("job_id", p.job_id), r.Int("grace_ms", p.grace_ms), r.String("reason", p.reason),
                r.Bool("detach", p.detach)});
  });
}

json::Value JobKillResult::ToJSON() const { return json::Value{{"result", result.ToJSON()}}; }

Result<JobKillResult> JobKillResult::FromJSON(const json::Value& v) {
  return Read<JobKillResult>(
      v, [](const RecordReader& r, JobKillResult& o) { return Member(r, "result", o.result, &JobKillResultFromJSON); });
}

// ---- job.kills ----

namespace {

// A batched kill has no grace of its own: the job.kills handler passes 0 ms and uses KillDetached
// for each entry.
Result<JobKillsParams::Kill> KillOrderFromJSON(const json::Value& v) {
  return Read<JobKillsParams::Kill>(v, [](const RecordReader& r, JobKillsParams::Kill& k) {
    return All({r.Int("job_id", k.job_id), r.String("reason", k.reason)});
  });
}

Result<JobKillsResult::Outcome> KillOutcomeFromJSON(const json::Value& v) {
  return Read<JobKillsResult::Outcome>(v, [](const RecordReader& r, JobKillsResult::Outcome& o) {
    jobs::KillResult k;
    // Presence is tested apart from the read, because Member also succeeds when there is nothing
    // to read. For {"job_id": 7, "error": "gone"} has is false and o.result stays unset; storing k
    // regardless would make a failed kill look like one with a default result.
    const bool has = r.Find("result") != nullptr && !r.Find("result")->is_null();
    auto st = All({r.Int("job_id", o.job_id), r.String("error", o.error), Member(r, "result", k, &JobKillResultFromJSON)});
    if (st && has) o.result = std::move(k);
    return st;
  });
}

}  // namespace

// The size is not checked on this side. A sender with more than kMaxKills kills has to split them,
// since the receiver refuses an oversized request as a whole.
json::Value JobKillsParams::ToJSON() const {
  json::Value a = json::Value::array();
  for (const Kill& k : kills) a.push_back(json::Value{{"job_id", k.job_id}, {"reason", k.reason}});
  return json::Value{{"kills", std::move(a)}};
}

Result<JobKillsParams> JobKillsParams::FromJSON(const json::Value& v) {
  auto p = Read<JobKillsParams>(
      v, [](const RecordReader& r, JobKillsParams& o) { return List(r, "kills", o.kills, &KillOrderFromJSON); });
  // Testing p first keeps a failed parse from being dereferenced; its error is returned as it is.
  // Exactly kMaxKills entries are accepted, one more is refused, and as this comes before the
  // handler's loop no job of a refused request is killed.
  if (p && p->kills.size() > kMaxKills) {
    return Fail(fmt::format("params.kills: {} kills in one request, where at most {} are taken", p->kills.size(),
                            kMaxKills));
  }
  return p;
}

json::Value JobKillsResult::ToJSON() const {
  json::Value a = json::Value::array();
  for (const Outcome& o : results) {
    json::Value e = json::Value{{"job_id", o.job_id}};
    // Each entry stands for itself: the handler sets a result when the kill succeeded and an error
    // message when it did not, so one failing job does not fail the batch. Entries keep the order
    // of the request, and job_id ties each to its kill.
    if (o.result) e["result"] = o.result->ToJSON();
    if (!o.error.empty()) e["error"] = o.error;
    a.push_back(std::move(e));
  }
  return json::Value{{"results", std::move(a)}};
}

Result<JobKillsResult> JobKillsResult::FromJSON(const json::Value& v) {
  return Read<JobKillsResult>(
      v, [](const RecordReader& r, JobKillsResult& o) { return List(r, "results", o.results, &KillOutcomeFromJSON); });
}

// ---- job.ps, job.vitals, job.remove ----

json::Value JobPSParams::ToJSON() const { return json::Value{{"job_id", job_id}}; }

Result<JobPSParams> JobPSParams::FromJSON(const json::Value& v) {
  return Read<JobPSParams>(v, [](const RecordReader& r, JobPSParams& p) { return r.Int("job_id", p.job_id); });
}

json::Value JobPSResult::ToJSON() const {
  json::Value a = json::Value::array();
  for (const auto& p : procs) a.push_back(p.ToJSON());
  return json::Value{{"procs", std::move(a)}};
}

Result<JobPSResult> JobPSResult::FromJSON(const json::Value& v) {
  return Read<JobPSResult>(
      v, [](const RecordReader& r, JobPSResult& o) { return List(r, "procs", o.procs, &JobProcFromJSON); });
}

json::Value JobVitalsParams::ToJSON() const { return json::Value{{"job_id", job_id}}; }

Result<JobVitalsParams> JobVitalsParams::FromJSON(const json::Value& v) {
  return Read<JobVitalsParams>(v, [](const RecordReader& r, JobVitalsParams& p) { return r.Int("job_id", p.job_id); });
}

json::Value JobVitalsResult::ToJSON() const { return json::Value{{"vitals", vitals.ToJSON()}}; }

Result<JobVitalsResult> JobVitalsResult::FromJSON(const json::Value& v) {
  return Read<JobVitalsResult>(
      v, [](const RecordReader& r, JobVitalsResult& o) { return Member(r, "vitals", o.vitals, &JobVitalsFromJSON); });
}

json::Value JobRemoveParams::ToJSON() const { return json::Value{{"job_id", job_id}}; }

Result<JobRemoveParams> JobRemoveParams::FromJSON(const json::Value& v) {
  return Read<JobRemoveParams>(v, [](const RecordReader& r, JobRemoveParams& p) { return r.Int("job_id", p.job_id); });
}

// The handler answers only with true; a removal that fails comes back as the request's error, not
// as false here.
json::Value JobRemoveResult::ToJSON() const { return json::Value{{"removed", removed}}; }

Result<JobRemoveResult> JobRemoveResult::FromJSON(const json::Value& v) {
  return Read<JobRemoveResult>(v, [](const RecordReader& r, JobRemoveResult& o) { return r.Bool("removed", o.removed); });
}

// ---- job.list ----

json::Value JobListParams::ToJSON() const {
  json::Value v = json::Value::object();
  // 0 stands for "no particular job" and is left off. The handler then returns the runner's whole
  // list, while any other id gives a list of one, or an error if the status lookup fails.
  if (job_id != 0) v["job_id"] = job_id;
  if (session_id != 0) v["session_id"] = session_id;
  return v;
}

Result<JobListParams> JobListParams::FromJSON(const json::Value& v) {
  return Read<JobListParams>(v, [](const RecordReader& r, JobListParams& p) {
    return All({r.Int("job_id", p.job_id), r.Int("session_id", p.session_id)});
  });
}

json::Value JobListResult::ToJSON() const {
  json::Value v = json::Value::object();
  v["jobs"] = StatusList(jobs);
  v["root"] = root;
  return v;
}

Result<JobListResult> JobListResult::FromJSON(const json::Value& v) {
  return Read<JobListResult>(v, [](const RecordReader& r, JobListResult& o) {
    return All({List(r, "jobs", o.jobs, &JobStatusFromJSON), r.String("root", o.root)});
  });
}

// ---- notifications ----

json::Value JobEventParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["job_id"] = job_id;
  v["kind"] = kind;
  // From here on, members at zero or empty are left off, which keeps frequent events small.
  // Absence therefore means the zero value and not "unknown": an exit code of 0 is sent as no
  // exit_code key at all.
  if (bytes != 0) v["bytes"] = bytes;
  if (last_output_at != 0) v["last_output_at"] = last_output_at;
  if (!state.empty()) v["state"] = state;
  if (exit_code != 0) v["exit_code"] = exit_code;
  if (!term_signal.empty()) v["term_signal"] = term_signal;
  if (!tail.empty()) v["tail"] = tail;
  if (!tail_stream.empty()) v["tail_stream"] = tail_stream;
  if (!message.empty()) v["message"] = message;
  if (dropped != 0) v["dropped"] = dropped;
  if (!lost.empty()) v["lost"] = lost;
  if (ended_at != 0) v["ended_at"] = ended_at;
  if (left != 0) v["left"] = left;
  if (leader_ended_at != 0) v["leader_ended_at"] = leader_ended_at;
  if (!escaped.empty()) v["escaped"] = escaped;
  return v;
}

Result<JobEventParams> JobEventParams::FromJSON(const json::Value& v) {
  return Read<JobEventParams>(v, [](const RecordReader& r, JobEventParams& e) {
    // exit_code and left are read here without the int range check that StatusMembers applies to
    // the same keys.
    return All({r.Int("job_id", e.job_id), r.String("kind", e.kind), r.Int("bytes", e.bytes),
                r.Int("last_output_at", e.last_output_at), r.String("state", e.state), r.Int("exit_code", e.exit_code),
                r.String("term_signal", e.term_signal), r.String("tail", e.tail),
                r.String("tail_stream", e.tail_stream), r.String("message", e.message), r.Int("dropped", e.dropped),
                r.String("lost", e.lost), r.Int("ended_at", e.ended_at), r.Int("left", e.left),
                r.Int("leader_ended_at", e.leader_ended_at), Ints(r, "escaped", e.escaped)});
  });
}

// Copies the runner's event field by field, leaving out its jobs list: serveJobEvents sends
// heartbeats as JobHeartbeatParams before it gets here. A new event field has to be added in this
// copy, in ToJSON and in FromJSON, or it is silently lost on the way.
JobEventParams JobEventParams::Of(const jobs::Event& ev) {
  JobEventParams e;
  e.job_id = ev.job_id;
  e.kind = ev.kind;
  e.bytes = ev.bytes;
  e.last_output_at = ev.last_output_at;
  e.state = ev.state;
  e.exit_code = ev.exit_code;
  e.term_signal = ev.term_signal;
  e.tail = ev.tail;
  e.tail_stream = ev.tail_stream;
  e.message = ev.message;
  e.dropped = ev.dropped;
  e.lost = ev.lost;
  e.ended_at = ev.ended_at;
  e.left = ev.left;
  e.leader_ended_at = ev.leader_ended_at;
  e.escaped = ev.escaped;
  return e;
}

json::Value JobHeartbeatParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["host"] = host;
  // Full status records, written even when there are none, so a host without jobs still sends an
  // empty array.
  v["jobs"] = StatusList(jobs);
  return v;
}

Result<JobHeartbeatParams> JobHeartbeatParams::FromJSON(const json::Value& v) {
  return Read<JobHeartbeatParams>(v, [](const RecordReader& r, JobHeartbeatParams& h) {
    // A missing or null "jobs" reads the same as an empty one, so a receiver cannot tell them
    // apart. One bad status record fails the whole heartbeat.
    return All({r.String("host", h.host), List(r, "jobs", h.jobs, &JobStatusFromJSON)});
  });
}

}  // namespace kiv::rpc
