// The project-command and question tools.
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/process.h"
#include "toolhost/confine/domain.h"
#include "toolhost/core/internal.h"
#include "toolhost/core/scratch.h"

namespace kiv::toolhost {

namespace {

constexpr int64_t kDefaultMaxLines = 40;

}  // namespace

kiv::Result<std::string> revisionGit(const Context& ctx, const std::string& dir,
                                     const std::vector<std::string>& args) {
  // No optional locks: `git status` then neither waits for nor rewrites the index.
  std::vector<std::string> argv = {"--no-optional-locks"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = gitCapture(ctx, dir, argv, false);
  if (!r) return Fail(r.error());
  if (!r->status.Success()) return Fail(runFailure(r->status));
  return std::string(TrimSpace(r->out));
}

std::string projectRevisionNote(const Context& ctx, const std::string& dir) {
  if (gitOut(ctx, dir, {"rev-parse", "--is-inside-work-tree"}) != "true") {
    if (!process::LookPath("git")) return "revision: none (git is not installed)";
    return "revision: none (not a git checkout)";
  }
  std::string id = gitOut(ctx, dir, {"rev-parse", "--short", "HEAD"});
  if (id.empty()) return "revision: none (no commit yet)";
  std::string branch = gitOut(ctx, dir, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (branch.empty()) branch = "(detached)";
  auto status = revisionGit(ctx, dir, {"status", "--porcelain"});
  std::string state = !status ? "tree state unknown" : status->empty() ? "clean" : "dirty";
  return fmt::format("revision: {} {} ({})", branch, id, state);
}

kiv::Result<Result> projectCommandTool(Executor&, const Context& ctx, const std::string& cwd,
                                       std::string_view args, const OutputFunc& on_output) {
  auto v = json::Parse(args);
  if (!v) return Fail(Wrap("project-command args", v.error()));
  auto r = json::RecordReader::Of(*v);
  if (!r) return Fail(Wrap("project-command args", r.error()));
  std::string cmd, which;
  int64_t max_lines = 0;
  for (Status st : {r->String("cmd", cmd), r->String("which", which), r->Int("max_lines", max_lines)}) {
    if (!st) return Fail(Wrap("project-command args", st.error()));
  }
  if (cmd.empty()) return Fail(Error("project-command: cmd is empty"));
  if (max_lines < 1) max_lines = kDefaultMaxLines;

  const std::string note = projectRevisionNote(ctx, cwd);
  auto env = toolEnv(ctx);
  if (!env) return Fail(env.error());
  Command c;
  c.spec.program = "sh";
  c.spec.args = {"-c", cmd};
  c.spec.dir = cwd;
  c.spec.env = std::move(*env);
  auto confined = ConfineCommand(ctx, {.level = writeLevelFrom(ctx), .cwd = cwd});
  if (!confined) return Fail(Wrap("project-command", confined.error()));
  confined->Apply(c.spec);
  auto run = runStreaming(ctx, c, on_output);
  if (!run) return Fail(run.error());

  const std::string name = which.empty() ? "command" : which;
  Result out;
  out.ExitCode = run->ExitCode;
  if (run->ExitCode == 0) {
    out.Output = fmt::format("{}: ok (exit 0)\n{}", name, note);
    return out;
  }
  // The verdict, the output's first lines, then the revision they came from.
  std::string text = fmt::format("{}: FAIL (exit {})\n", name, run->ExitCode);
  auto lines = splitLines(run->Output);
  size_t shown = std::min<size_t>(lines.size(), static_cast<size_t>(max_lines));
  for (size_t i = 0; i < shown; ++i) {
    text.append(lines[i]);
    text.push_back('\n');
  }
  if (lines.size() > shown) text += fmt::format("…{} more line(s)\n", lines.size() - shown);
  text += note;
  out.Output = std::move(text);
  return out;
}

kiv::Result<Result> questionTool(Executor& ex, const Context& ctx, const std::string&,
                                 std::string_view args, const OutputFunc&) {
  auto v = json::Parse(args);
  if (!v) return Fail(Wrap("question args", v.error()));
  auto r = json::RecordReader::Of(*v);
  if (!r) return Fail(Wrap("question args", r.error()));
  std::string prompt;
  std::vector<std::string> options;
  bool allow_custom = true;
  for (Status st : {r->String("prompt", prompt), r->Strings("options", options),
                    r->Bool("allow_custom", allow_custom)}) {
    if (!st) return Fail(Wrap("question args", st.error()));
  }
  if (prompt.empty()) return Fail(Error("question: prompt is empty"));
  if (options.empty() && !allow_custom) {
    return Fail(
        Error("question: no options and allow_custom is false — nothing to answer with"));
  }
  if (!ex.Ask) {
    return Fail(
        Error("question: no interactive user on this tool host (attach an interactive client)"));
  }
  auto answer = ex.Ask(ctx, prompt, options, allow_custom);
  if (!answer) return Fail(answer.error());
  Result out;
  out.Output = std::move(*answer);
  return out;
}

}  // namespace kiv::toolhost
