#include "toolhost/core/toolhost.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "toolhost/core/internal.h"
#include "toolhost/core/middle_drop.h"

namespace kiv::toolhost {

json::Value Result::ToJSON() const {
  json::Value v = json::Value::object();
  v["output"] = Output;
  if (ExitCode != 0) v["exit_code"] = ExitCode;
  if (!Error.empty()) v["error"] = Error;
  return v;
}

// ---- call context values ----

namespace {
const char kSessionIDKey = 0;
const char kCallIDKey = 0;
const char kDeadTreesKey = 0;
const char kProjectEnvKey = 0;
}  // namespace

Context WithSessionID(const Context& ctx, int64_t session_id) {
  return Context::WithValue(ctx, &kSessionIDKey, std::make_shared<const int64_t>(session_id));
}

Context WithCallID(const Context& ctx, int64_t call_id) {
  return Context::WithValue(ctx, &kCallIDKey, std::make_shared<const int64_t>(call_id));
}

Context WithDeadTrees(const Context& ctx, std::vector<std::string> names) {
  return Context::WithValue(ctx, &kDeadTreesKey,
                            std::make_shared<const std::vector<std::string>>(std::move(names)));
}

Context WithProjectEnv(const Context& ctx, std::vector<std::string> entries) {
  return Context::WithValue(ctx, &kProjectEnvKey,
                            std::make_shared<const std::vector<std::string>>(std::move(entries)));
}

std::vector<std::string> ProjectEnvFrom(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::vector<std::string>>(&kProjectEnvKey);
  return v ? *v : std::vector<std::string>{};
}

int64_t SessionIDOf(const Context& ctx) { return sessionIDFrom(ctx); }

int64_t sessionIDFrom(const Context& ctx) {
  const auto* v = ctx.ValueAs<int64_t>(&kSessionIDKey);
  return v ? *v : 0;
}

int64_t callIDFrom(const Context& ctx) {
  const auto* v = ctx.ValueAs<int64_t>(&kCallIDKey);
  return v ? *v : 0;
}

std::set<std::string> deadTreesFrom(const Context& ctx) {
  const auto* v = ctx.ValueAs<std::vector<std::string>>(&kDeadTreesKey);
  if (!v) return {};
  return std::set<std::string>(v->begin(), v->end());
}

// ---- limits ----

std::string toolLimit(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d >= 120s && d % minutes(1) == nanoseconds::zero()) {
    return fmt::format("{} min", duration_cast<minutes>(d).count());
  }
  if (d % seconds(1) != nanoseconds::zero()) return DurationText(d);
  return fmt::format("{} s", duration_cast<seconds>(d).count());
}

Error limitError(const Tool& t) {
  return Errorf("{}: killed after the {} tool limit", t.Name, toolLimit(t.Timeout));
}

// ---- the executor ----

namespace {

// The answer within kMaxCommandOutput, the most the server keeps, so it never cuts again what the
// host kept: an output a command's own bound already filled, with the warning put in front of it
// (or a tool's note after it), passes it by a few hundred bytes. What goes is taken from the
// middle of the answer's first part; its second half stays as it is, with the line the command's
// bound put near its end and the end itself.
void fitAnswer(std::string& out) {
  if (out.size() <= kMaxCommandOutput) return;
  const size_t rest = kMaxCommandOutput / 2;
  const size_t first = out.size() - rest;
  MiddleDrop bound(kMaxCommandOutput - rest, [](size_t n) {
    return fmt::format("[… {} bytes of output dropped here: with what the tool host adds to it, the output passed "
                       "the {} MiB a result keeps; its beginning is above and its end below …]",
                       n, kMaxCommandOutput >> 20);
  });
  std::string kept(bound.Add(std::string_view(out).substr(0, first)));
  kept += bound.End();
  kept.append(out, first);
  out = std::move(kept);
}

}  // namespace

Executor::Executor() : state_(std::make_shared<HostState>()) {}

Executor::Executor(std::shared_ptr<HostState> state) : state_(std::move(state)) {}

kiv::Result<Result> Executor::Run(const Context& outer, const std::string& cwd, std::string_view name,
                                  std::string_view args, const OutputFunc& on_output) {
  const Context ctx = WithHostState(outer, state_);
  if (cwd.empty()) {
    return Fail(
        Error("tool.run: cwd is empty — the server must supply the working directory per call"));
  }
  if (cwd[0] != '/') {
    return Fail(
        Errorf("tool.run: cwd {} is not an absolute path", Quote(cwd)));
  }
  // A guard's refusal is the whole answer: whoever relays it names the tool, not the method.
  for (std::string r : {foreignTreeRefusal(ctx, cwd, name, args, deadTreesFrom(ctx)),
                        tempBackupRefusal(ctx, cwd, name, args), unconfinedWordsRefusal(ctx, cwd, name, args)}) {
    if (!r.empty()) return Fail(Error(std::move(r)));
  }
  const Tool* tool = nullptr;
  for (const auto& t : registry()) {
    if (t.Name == name) {
      tool = &t;
      break;
    }
  }
  if (!tool) return Fail(Errorf("tool {} not implemented on this host", Quote(name)));

  kiv::Result<Result> res = tool->Run(*this, ctx, cwd, args, on_output);

  if (tool->Timeout > std::chrono::nanoseconds::zero()) {
    Status st = ctx.Err();
    bool deadline_passed = !st && Is(st.error(), DeadlineExceeded);
    bool killed = res ? res->ExitCode < 0 : Is(res.error(), DeadlineExceeded);
    if (deadline_passed && killed) return Fail(limitError(*tool));
  }
  if (!res) return res;
  if (std::string w = maskedExitStatusWarning(name, args); !w.empty()) {
    res->Output = res->Output.empty() ? w : w + "\n" + res->Output;
  }
  fitAnswer(res->Output);
  return res;
}

}  // namespace kiv::toolhost
