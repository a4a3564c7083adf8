// The git runners of the workspace, context-file and revision code: `git` from the search path,
// run in a directory (never with a directory option) under the caller's context.
#include <fmt/format.h>

#include <cctype>
#include <cstring>

#include "base/format.h"
#include "base/process.h"
#include "toolhost/internal.h"

extern char** environ;

namespace kiv::toolhost {

Error runFailure(const process::ExitStatus& s) {
  if (s.signaled) {
    std::string name = ::strsignal(s.signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Errorf("signal: {}", name);
  }
  return Errorf("exit status {}", s.code);
}

std::vector<std::string> hostEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

kiv::Result<gitRun> gitCapture(const Context& ctx, const std::string& dir,
                               const std::vector<std::string>& args, bool combined,
                               std::optional<std::vector<std::string>> env, int landlock) {
  // Output past the cap ends the run: no answer this code reads is anywhere near it, and a
  // runaway one must not fill the memory.
  auto [run_ctx, cancel] = Context::WithCancel(ctx);
  gitRun out;
  bool over = false;
  process::RunOptions opts;
  opts.pipe_grace = pipeGrace;
  opts.on_output = [&](process::Stream s, std::string_view b) {
    if (!combined && s != process::Stream::kStdout) return;
    if (over) return;
    if (out.out.size() + b.size() > kMaxGitOutput) {
      over = true;
      cancel();
      return;
    }
    out.out.append(b);
  };
  process::Spec spec{.program = "git", .args = args, .dir = dir, .env = std::move(env)};
  spec.landlock = landlock;
  auto r = process::Run(run_ctx, spec, opts);
  cancel();
  if (!r) return Fail(r.error());
  if (over) {
    return Fail(Errorf("git {}: output past {} MiB", fmt::join(args, " "), kMaxGitOutput >> 20));
  }
  out.status = r->status;
  return out;
}

Status runGit(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  auto r = gitCapture(ctx, dir, args, true);
  if (!r) {
    // git could not start (or talked past the cap): there is no output of its own to show.
    return Fail(WrapText(fmt::format("git {}: {}", fmt::join(args, " "), r.error().message()),
                         r.error()));
  }
  if (r->status.Success()) return Ok();
  return Fail(Errorf("git {}: {}", fmt::join(args, " "), TrimSpace(r->out)));
}

std::string gitOut(const Context& ctx, const std::string& dir,
                   const std::vector<std::string>& args) {
  auto r = gitCapture(ctx, dir, args, false);
  if (!r || !r->status.Success()) return {};
  return std::string(TrimSpace(r->out));
}

std::string lastPathElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (path.empty()) return ".";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> splitNonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(line);
    i = j + 1;
  }
  return out;
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace kiv::toolhost
