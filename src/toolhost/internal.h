// Helpers shared by the files of the tool host and reached by its tests; not for other packages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "toolhost/toolhost.h"

namespace kiv::toolhost {

// ---- call context values ----
int64_t sessionIDFrom(const Context& ctx);
int64_t callIDFrom(const Context& ctx);
std::set<std::string> deadTreesFrom(const Context& ctx);

// ---- registry ----

// The table itself (Tools() hands out copies).
const std::vector<Tool>& registry();

// A limit as the registry writes it: "2 min", "60 s", or the compact form ("1m30.5s").
std::string toolLimit(std::chrono::nanoseconds d);
// "<tool>: killed after the <limit> tool limit".
Error limitError(const Tool& t);

// ---- guards asked before every tool (their rules come with the file tools; until then they
// let every call through) ----
std::string foreignTreeRefusal(const Context& ctx, const std::string& cwd, std::string_view name,
                               std::string_view args, const std::set<std::string>& dead);
std::string tempBackupRefusal(const Context& ctx, const std::string& cwd, std::string_view name,
                              std::string_view args);

// ---- commands ----

// One command to run: program, arguments, directory, environment (nullopt inherits the tool
// host's) and standard input (nullopt reads the null device).
struct Command {
  process::Spec spec;
  std::optional<std::string> input;
};

// The time a command's output pipes may stay open after its process has ended or been killed.
inline constexpr std::chrono::milliseconds pipeGrace{2000};

// Cuts a byte stream into lines: each callback call carries one line with its newline; an
// unfinished last line is passed on by Flush. A line longer than kMaxLine is passed on in pieces
// of that size, so one endless line cannot grow the buffer without bound.
class lineWriter {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  // While *whole is true, Write passes all the complete lines it has in one call instead of one
  // call per line (for a caller that needs the text, not the line boundaries).
  explicit lineWriter(std::function<void(std::string_view)> cb, const bool* whole = nullptr)
      : cb_(std::move(cb)), whole_(whole) {}
  void Write(std::string_view bytes);
  void Flush();

 private:
  void Pass(std::string_view complete);
  void Bound();

  std::function<void(std::string_view)> cb_;
  const bool* whole_;
  std::string buf_;
};

// Runs cmd to its end in a process group of its own, streaming each line to on_output and
// collecting both streams into one text (capped at kMaxCommandOutput). Exit status in the
// result; start failures as the error.
kiv::Result<Result> runStreaming(const Context& ctx, const Command& cmd,
                                 const OutputFunc& on_output,
                                 size_t max_output = kMaxCommandOutput);

// The argument list of a git call from the raw value of its `args` member.
kiv::Result<std::vector<std::string>> gitArgs(std::string_view raw);
// Adds the "exit code N" line of a failed git command.
Result gitResult(Result r);
// Recognises a bare git command line in place of JSON; the argument list when it is one.
std::optional<std::vector<std::string>> gitArgsCommandLine(std::string_view raw);

kiv::Result<Result> shellTool(Executor& ex, const Context& ctx, const std::string& cwd,
                              std::string_view args, const OutputFunc& on_output);
kiv::Result<Result> gitTool(Executor& ex, const Context& ctx, const std::string& cwd,
                            std::string_view args, const OutputFunc& on_output);
kiv::Result<Result> systemInfoTool(Executor& ex, const Context& ctx, const std::string& cwd,
                                   std::string_view args, const OutputFunc& on_output);

// ---- command environment and scratch directories ----

inline constexpr std::string_view scratchTokens[] = {"$TMPDIR", "$TMP", "$TEMP"};

std::string scratchRoot();
std::string scratchDirForSession(int64_t session_id);
int64_t sessionIDFromWorkspace(std::string_view workspace);
Status ensureSessionScratch(int64_t session_id);
Status removeSessionScratch(int64_t session_id);
std::string_view envKey(std::string_view entry);
// The environment of a call's commands: nullopt (inherit the host's) without a session.
kiv::Result<std::optional<std::vector<std::string>>> toolEnv(const Context& ctx);
std::string expandScratchTokens(const Context& ctx, std::string_view path);
std::string resolveToolPath(const Context& ctx, const std::string& cwd, std::string_view path);
// Lexical clean of a path: no "." or ".." elements, no doubled or trailing slashes.
std::string cleanPath(std::string_view path);
// The host's temporary directory: TMPDIR, or /tmp when that is empty or unset.
std::string hostTempDir();

// ---- host state directory ----

// Creates dir and its missing parents with mode. Replaceable for tests.
extern Status (*mkdirAll)(const std::string& dir, mode_t mode);
Status defaultMkdirAll(const std::string& dir, mode_t mode);

// ---- masked exit status ----

struct statement {
  std::string sep;
  std::string text;
};
std::vector<statement> statements(std::string_view script);
std::string statementCommand(std::string_view text);
bool errexitSet(const std::vector<statement>& before);
std::string maskedFinalStatement(std::string_view script);
std::string maskedExitStatusWarning(std::string_view tool, std::string_view args);

}  // namespace kiv::toolhost
