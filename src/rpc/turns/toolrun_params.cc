/*
 * Turns tool-run requests, streamed output events and answers into JSON and back, and builds the
 * context a run executes under. A request decoded by ToolRunParams::FromJSON goes to
 * ToolRunContext, which makes a deadline and context values of its fields; ToolRunAnswer later
 * shapes what is sent back. The decoders report a field of the wrong kind as an error, and the
 * encoders leave several optional members out when they are empty or zero.
 */
#include "rpc/turns/toolrun.h"

#include <fmt/format.h>

#include "toolhost/core/toolhost.h"

namespace kiv::rpc {

namespace {

json::Value stringList(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

}  // namespace

Result<ToolRunParams> ToolRunParams::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ToolRunParams p;
  // The braced list runs all the reads, in this order, before the loop looks at one. A bad tool
  // and a bad cwd together are therefore reported as the bad tool.
  for (const Status& st : {r->Int("call_id", p.call_id), r->Int("session_id", p.session_id),
                           r->String("tool", p.tool), r->String("cwd", p.cwd), r->Int("timeout_ms", p.timeout_ms),
                           r->Strings("dead_trees", p.dead_trees), r->Strings("project_env", p.project_env),
                           r->String("write_level", p.write_level)}) {
    if (!st) return Fail(st.error());
  }
  // The arguments are copied with no check of their shape; when the member is absent, p.args keeps
  // its default.
  if (const json::Value* args = r->Find("args")) p.args = *args;
  if (auto st = r->Bool("output_by_stream", p.output_by_stream); !st) return Fail(st.error());
  return p;
}

json::Value ToolRunParams::ToJSON() const {
  json::Value v = json::Value::object();
  v["call_id"] = call_id;
  v["session_id"] = session_id;
  v["tool"] = tool;
  v["args"] = args;
  v["cwd"] = cwd;
  v["timeout_ms"] = timeout_ms;
  if (!dead_trees.empty()) v["dead_trees"] = stringList(dead_trees);
  if (!project_env.empty()) v["project_env"] = stringList(project_env);
  if (!write_level.empty()) v["write_level"] = write_level;
  if (output_by_stream) v["output_by_stream"] = true;
  return v;
}

Result<ToolOutputEvent> ToolOutputEvent::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  ToolOutputEvent e;
  for (const Status& st : {r->Int("call_id", e.call_id), r->String("stream", e.stream), r->String("data", e.data)}) {
    if (!st) return Fail(st.error());
  }
  return e;
}

json::Value ToolOutputEvent::ToJSON() const {
  json::Value v = json::Value::object();
  v["call_id"] = call_id;
  v["stream"] = stream;
  v["data"] = data;
  return v;
}

json::Value StreamedSlice::ToJSON() const { return json::Value{{"skip", skip}, {"size", size}}; }

Result<StreamedSlice> StreamedSlice::FromJSON(const json::Value& v) {
  auto r = json::RecordReader::Of(v);
  if (!r) return Fail(r.error());
  StreamedSlice s;
  for (const Status& st : {r->Int("skip", s.skip), r->Int("size", s.size)}) {
    if (!st) return Fail(st.error());
  }
  // Zero is valid for both, so skip 0 with size 0 is an empty slice, while skip -1 with size 10 is
  // refused.
  if (s.skip < 0 || s.size < 0) return Fail(fmt::format("skip {} and size {} must not be negative", s.skip, s.size));
  return s;
}

// With a slice, the answer tells where the streamed output lies instead of repeating the output. A
// missing exit_code then means 0, and a missing error means none.
json::Value ToolRunAnswer(const toolhost::Result& r, const std::optional<StreamedSlice>& slice) {
  if (!slice) return r.ToJSON();
  json::Value v = json::Value::object();
  v["output_streamed"] = slice->ToJSON();
  if (r.ExitCode != 0) v["exit_code"] = r.ExitCode;
  if (!r.Error.empty()) v["error"] = r.Error;
  return v;
}

std::pair<Context, CancelFunc> ToolRunContext(const Context& ctx, const ToolRunParams& p) {
  // Zero and negative timeouts take the default, so no request runs without a limit: 1500 gives
  // 1.5 seconds, 0 and -1 the default.
  const std::chrono::milliseconds limit =
      p.timeout_ms > 0 ? std::chrono::milliseconds(p.timeout_ms) : kDefaultToolRunTimeout;
  auto [tctx, cancel] = Context::WithTimeout(ctx, limit);
  Context out = tctx;
  // A zero id or an empty list counts as not given, and nothing is laid over the caller's context
  // for it. The returned cancel ends the timed context under all these layers.
  if (p.session_id != 0) out = toolhost::WithSessionID(out, p.session_id);
  if (p.call_id != 0) out = toolhost::WithCallID(out, p.call_id);
  if (!p.dead_trees.empty()) out = toolhost::WithDeadTrees(out, p.dead_trees);
  if (!p.project_env.empty()) out = toolhost::WithProjectEnv(out, p.project_env);
  if (!p.write_level.empty()) out = toolhost::WithWriteLevel(out, p.write_level);
  return {out, cancel};
}

}  // namespace kiv::rpc
