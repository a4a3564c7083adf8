// One tool call of a model's reply, from its name to its stored answer: the refusals, a server
// tool run under the turn's context, and the text that becomes the tool message.
#include "agent/tool_pipeline.h"

#include <fmt/format.h>

#include "agent/service.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "db/core/db.h"
#include "db/projects/project_edits.h"
#include "db/projects/project_fields.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/projects/workspace.h"
#include "db/transcript/digests.h"
#include "db/transcript/markers.h"
#include "prompt/prompt.h"
#include "toolhost/git/gitguard.h"
#include "toolhost/git/gitprogramkeys.h"
#include "toolhost/core/toolhost.h"

namespace kiv::agent {
namespace {

// With no listener the event is dropped here, so callers can emit without checking first.
void emitTool(const EventFunc& emit, ToolEvent te) {
  if (!emit) return;
  Event e;
  e.Kind = EventKind::kTool;
  e.Tool = std::move(te);
  emit(e);
}

}  // namespace

Result<std::string> runOneTool(Service& s, const Context& ctx, int64_t session_id, int64_t message,
                               const llm::ToolCall& call, ToolRunner* runner, const EventFunc& emit) {
  // A copy: the record is used for the whole call.
  std::optional<Tool> tool;
  if (const Tool* t = s.tool(call.function.name)) tool = *t;
  if (!tool) {
    // The repairs and checks need a Tool, so an unknown name is refused with the arguments as
    // received and no alias records.
    return refuseToolCall(s, ctx, session_id, message, call.function.arguments,
                          prompt::ToolNotInRegistry({.Tool = call.function.name}), call, {});
  }
  return dispatchTool(s, ctx, session_id, message, call, *tool, runner, emit);
}

Result<std::string> dispatchTool(Service& s, const Context& ctx, int64_t session_id, int64_t message,
                                 const llm::ToolCall& call, const Tool& tool, ToolRunner* runner,
                                 const EventFunc& emit) {
  CheckedCall c;
  // c only points at the call and the tool, so both must outlive the run started at the end of
  // this function.
  c.call = &call;
  c.tool = &tool;
  // Renaming comes before shape repair, which therefore looks at the arguments after their aliases
  // were replaced.
  auto [renamed, aliases] = rewriteToolArguments(call.function.arguments, tool);
  for (const auto& a : aliases) {
    s.log().Info("argument alias accepted",
                 {{"session", session_id}, {"tool", tool.Name}, {"alias", a.from}, {"argument", a.to}});
    c.records.push_back({.Alias = a.from, .Argument = a.to, .Kind = ""});
  }
  ShapeRepair repair = repairToolShape(renamed, tool);
  for (const auto& r : repair.records) {
    s.log().Info("argument shape repaired", {{"session", session_id},
                                             {"tool", tool.Name},
                                             {"alias", r.Alias},
                                             {"argument", r.Argument},
                                             {"kind", r.Kind}});
  }
  // The gates, refusals and guards below judge this repaired text, not what the model sent.
  c.args = std::move(repair.args);
  // These follow the alias records gathered above, and are moved only now because the log loop
  // still had to read them.
  for (auto& r : repair.records) c.records.push_back(std::move(r));
  for (const auto& n : repair.notes) c.notes += n + "\n";

  // Gate and guard refusals leave no row: the call never reached the log.
  auto refuse_without_row = [&](const std::string& refusal) -> Result<std::string> {
    std::string answer = "ERROR: " + c.notes + refusal;
    (void)db::AddToolMessage(s.DB, ctx, session_id, call.id, answer);
    return answer;
  };

  // The gates also load the session row. It stays unset when the session does not exist, and then
  // the write-level part below is skipped.
  GateOutcome gate = sessionToolGates(s, ctx, session_id, c.args, tool);
  if (gate.refused) return refuse_without_row(gate.refusal);

  // The three refusals that follow are logged as failed calls with the repaired arguments and
  // their records. The notes go in front, so the model learns what was changed before it reads why
  // the call was refused.
  if (std::string r = toolArgumentRefusal(c.args, tool); !r.empty()) {
    return refuseToolCall(s, ctx, session_id, message, c.args, c.notes + r, call, c.records);
  }
  if (std::string r = toolArgumentValueRefusal(c.args, tool); !r.empty()) {
    return refuseToolCall(s, ctx, session_id, message, c.args, c.notes + r, call, c.records);
  }
  // A marker stands in the transcript for text that was cut, so a model copying it back would have
  // the tool work on the marker instead of the text. The refusal is given the row id that goes
  // with the marker.
  if (auto found = db::FindElidedArgument(tool.Name, c.args)) {
    std::string r = prompt::ElidedArgument({.Tool = tool.Name,
                                            .Field = found->Field,
                                            .Marker = found->Marker,
                                            .RowID = found->RowID,
                                            .Grammar = found->Grammar,
                                            .Embedded = found->Embedded});
    return refuseToolCall(s, ctx, session_id, message, c.args, c.notes + r, call, c.records);
  }
  // Sessions without a purpose skip the whole block, so git_run_args stays empty for their git and
  // shell calls.
  if (gate.session && !gate.session->Purpose.empty()) {
    // At `branch` the host checks the refspecs a fetch takes from the configuration against the
    // default branch the guard read.
    std::string default_branch, level;
    // The guard also fills in level and default_branch, which the steps below depend on.
    if (std::string r =
            writeLevelCallGuard(s, ctx, *gate.session, tool.Name, c.args, runner, &default_branch, &level);
        !r.empty()) {
      return refuse_without_row(r);
    }
    // Without a shell in the session's tools, git must not become one: a call naming a program for
    // git to start is refused here, and the host runs the rest with git's own programs only.
    bool shell_offered = true;
    // At other levels shell_offered keeps its starting value of true, which is what
    // WithRefGuardArgs is later told.
    if (tool.Name == "git" && (level == "no-commit" || level == "branch")) {
      shell_offered = sessionOffersTool(s, ctx, *gate.session, "shell");
      if (!shell_offered) {
        if (std::string r = toolhost::GitProgramRefusal(toolhost::NormalizeGitArgs(c.args), level,
                                                        gate.session->Purpose);
            !r.empty()) {
          return refuse_without_row(r);
        }
      }
    }
    if (tool.Name == "git") {
      // The call runs in the form of the level it was judged at, read once.
      const std::string args = toolhost::NormalizeGitArgs(c.args);
      std::string run = toolhost::GuardedGitArgs(args, level, gate.session->WorkspacePath, default_branch);
      if (run != args) c.git_run_args = std::move(run);
    }
    if (tool.Name == "git" || tool.Name == "shell") {
      // The host keeps the level's refs by what the call changed, whatever its words were.
      if (default_branch.empty()) {
        // A failed lookup is not an error here: default_branch then stays empty and is passed on
        // that way.
        if (auto p = db::ProjectByName(s.DB, ctx, gate.session->ProjectName)) default_branch = p->DefaultBranch;
      }
      // The two rewrites stack: this one starts from the level's form if that step made one,
      // otherwise from the normalized git arguments or the shell call as it is. Comparing with the
      // same text keeps git_run_args empty when neither step changed anything.
      const std::string sent = c.git_run_args.empty()
                                   ? (tool.Name == "git" ? toolhost::NormalizeGitArgs(c.args) : c.args)
                                   : c.git_run_args;
      std::string run = toolhost::WithRefGuardArgs(sent, level, default_branch, shell_offered);
      if (run != sent) c.git_run_args = std::move(run);
    }
  }
  if (tool.Server) return runServerTool(s, ctx, session_id, message, runner, c, emit);
  return runHostTool(s, ctx, session_id, message, runner, c, emit);
}

Result<std::string> refuseToolCall(Service& s, const Context& ctx, int64_t session_id, int64_t message,
                                   const std::string& args, const std::string& refusal, const llm::ToolCall& call,
                                   const std::vector<db::ArgAlias>& records) {
  auto row = db::CreateToolCall(s.DB, ctx, session_id, message, call.id, call.function.name, args, records);
  if (!row) return Fail(row.error());
  std::string answer = "ERROR: " + refusal;
  (void)db::FailToolCall(s.DB, ctx, row->ID, answer);
  // Failing to store the answer fails the turn, as a failed row creation does.
  auto written = db::AddToolMessage(s.DB, ctx, session_id, call.id, answer);
  if (!written) return Fail(written.error());
  return answer;
}

void logArgsParseRefusal(Service& s, int64_t session_id, const Error& err) {
  const auto* pe = As<ArgsParseError>(err);
  if (!pe) return;
  s.log().Warn("tool call refused: arguments do not parse",
               {{"session", session_id}, {"tool", pe->Tool}, {"received", pe->Raw}});
}

Result<std::string> runServerTool(Service& s, const Context& ctx, int64_t session_id, int64_t message,
                                  ToolRunner* runner, const CheckedCall& c, const EventFunc& emit) {
  const Tool& tool = *c.tool;
  // The row comes first because the events, the stored result and the digest all need its id.
  auto row = db::CreateToolCall(s.DB, ctx, session_id, message, c.call->id, c.call->function.name, c.args, c.records);
  if (!row) return Fail(row.error());
  (void)db::MarkToolRunning(s.DB, ctx, row->ID);
  emitTool(emit, {.CallID = row->ID, .Phase = "started", .Tool = tool.Name, .Args = c.args});

  auto out = tool.Server(ctx, session_id, runner, c.args);
  // Arguments the tool could not parse make a failed row, while other errors below finish the row
  // with exit code 1 and their text as the output.
  if (!out && As<ArgsParseError>(out.error())) {
    logArgsParseRefusal(s, session_id, out.error());
    std::string answer = "ERROR: " + c.notes + out.error().message();
    (void)db::FailToolCall(s.DB, ctx, row->ID, answer);
    auto written = db::AddToolMessage(s.DB, ctx, session_id, c.call->id, answer);
    // The done event goes out before the write is checked, so a listener that saw "started" also
    // sees the end when storing the message fails.
    emitTool(emit, {.CallID = row->ID, .Phase = "done", .Tool = tool.Name, .Error = out.error().message()});
    if (!written) return Fail(written.error());
    return answer;
  }

  std::string answer;
  std::string err_text;
  int exit_code = 0;
  if (out) {
    answer = std::move(*out);
  } else {
    // The error becomes an answer the model can read and does not by itself fail the turn.
    err_text = out.error().message();
    answer = "ERROR: " + err_text;
    exit_code = 1;
  }
  // A server tool's own words follow the notes, its failure prefix included. What it read (a
  // job's output, a page) may hold a secret of the store, masked as host tools' output is.
  answer = StoredSecrets::Read(s.DB, ctx).Mask(c.notes + answer);
  (void)db::FinishToolCall(s.DB, ctx, row->ID, exit_code);
  (void)db::SetToolOutputIfEmpty(s.DB, ctx, row->ID, answer);
  emitTool(emit, {.CallID = row->ID,
                  .Phase = "done",
                  .Tool = tool.Name,
                  .ExitCode = exit_code,
                  .Error = err_text,
                  .OutputSize = static_cast<int64_t>(answer.size())});

  // The full answer went to the row. The message, and the value returned, may be a digest that
  // names the row, from which tool_output can read the rest.
  std::string content = storedToolContent(row->Arguments, answer, row->ID, tool);
  auto written = db::AddToolMessage(s.DB, ctx, session_id, c.call->id, content);
  if (!written) return Fail(written.error());
  noteToolResult(s, ctx, session_id, *row, *written, tool);
  return content;
}

// ModelBoundedVerb is optional and is asked with the call's arguments, so one tool can have some
// calls stored whole and others digested.
std::string storedToolContent(std::string_view args, std::string_view answer, int64_t row_id, const Tool& tool) {
  if (tool.ModelBounded || tool.KeepWhole || (tool.ModelBoundedVerb && tool.ModelBoundedVerb(args))) {
    return std::string(answer);
  }
  return db::DigestToolContent(answer, row_id);
}

Result<ProjectCommand> resolveProjectCommand(Service& s, const Context& ctx, int64_t session_id,
                                             std::string_view args) {
  std::string which;
  if (auto st = decodeToolArgs("project-command", args, {{"which", &which}}); !st) return Fail(st.error());
  // The project is looked up before `which` is judged, so in an unbound session a wrong `which`
  // still gets the binding message.
  auto project = db::ProjectBySession(s.DB, ctx, session_id);
  if (!project) {
    if (Is(project.error(), db::ErrNotFound)) {
      return Fail(Error(
          "no project bound to this session; start sessions bound to a project with /new <name> <project> (a "
          "binding is fixed at session create)"));
    }
    return Fail(project.error());
  }
  // Points into the local project, so the result below takes a copy of the string.
  const std::string* cmd = nullptr;
  if (which == "test") {
    cmd = &project->TestCmd;
  } else if (which == "lint") {
    cmd = &project->LintCmd;
  } else if (which == "build") {
    cmd = &project->BuildCmd;
  } else {
    return Fail(Errorf("project-command: which must be test, lint or build, got {}", Quote(which)));
  }
  // A command that is not configured counts as a failure, and the message carries the advice on
  // setting it.
  if (cmd->empty()) {
    return Fail(Errorf("project {} has no {} command configured ({})", Quote(project->Name), which,
                       db::ProjectSetAdvice(*project, which, "<command>").Text()));
  }
  return ProjectCommand{*cmd, which};
}

}  // namespace kiv::agent
