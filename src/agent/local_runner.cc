// The in-process tool runner.
#include "agent/local_runner.h"

#include "agent/service.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "db/core/db.h"
#include "db/projects/project_fields.h"
#include "db/projects/workspace.h"
#include "toolhost/files/filebytes.h"

namespace kiv::agent {

// The runner keeps a reference to the service, so the service must outlive it.
LocalRunner::LocalRunner(Service& s, int64_t session_id, std::string cwd)
    : s_(s), session_id_(session_id), cwd_(std::move(cwd)) {}

Result<ToolRunner::Outcome> LocalRunner::Run(const Context& ctx, const db::ToolCall& call, const OutputFunc& out) {
  if (!s_.tool(call.Tool)) return Fail(Errorf("tool {} is not in the registry", Quote(call.Tool)));
  // The decoded arguments are dropped, as this is only a check. A parse error ends the call here,
  // while any other decode error passes and the executor gets the raw arguments.
  if (auto st = decodeToolArgs(call.Tool, call.Arguments, {}); !st && As<ArgsParseError>(st.error())) {
    return Fail(st.error());
  }
  // The values a peer gives a tool.run call, so the tool behaves as it does on a tool host.
  Context run = toolhost::WithSessionID(ctx, session_id_);
  // An ID of 0 means the call has none, so the context goes without one.
  if (call.ID != 0) run = toolhost::WithCallID(run, call.ID);
  if (!dead_trees.empty()) run = toolhost::WithDeadTrees(run, dead_trees);
  std::vector<std::string> env;
  // A session with no project is normal and runs without extra variables; any other lookup error
  // is logged and the tool still runs.
  if (auto project = db::ProjectBySession(s_.DB, ctx, session_id_)) {
    if (project->Env) {
      for (const auto& [k, v] : *project->Env) env.push_back(k + "=" + v);
    }
  } else if (!Is(project.error(), db::ErrNotFound)) {
    s_.log().Warn("project env unavailable — the session's processes run without it",
                  {{"session", session_id_}, {"err", project.error()}});
  }
  if (!env.empty()) run = toolhost::WithProjectEnv(run, std::move(env));
  auto r = executor.Run(run, cwd_, call.Tool, call.Arguments, out);
  if (!r) return Fail(r.error());
  // A nonzero exit code is still a successful result; Fail is kept for calls the executor could
  // not complete.
  return Outcome{r->ExitCode, std::move(r->Output)};
}

Result<std::string> LocalRunner::ReadFile(const Context& ctx, const std::string& path, int64_t max_bytes) {
  // Dead trees go in as an argument here, not through the context as in Run.
  return toolhost::ReadFileBytes(toolhost::WithSessionID(ctx, session_id_), cwd_, path, max_bytes, dead_trees);
}

}  // namespace kiv::agent
