// The host-tool executor: the twelve tools a session runs on its tool host, as the tool host's own
// unix user, in a working directory the server names on every call.
//
// The registry is a static table built once when the program starts; the server reads a copy of
// it through Tools() to describe the tools to the model, and every process that answers
// `tool.run` runs a call through Executor::Run, which checks the working directory and the
// guards, runs the tool, streams its output lines and turns a passed deadline into the limit
// error. The executor starts no thread; several calls may run on one executor at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"

namespace kiv::toolhost {

// What a tool returns; also the JSON answer of `tool.run`.
struct Result {
  std::string Output;  // "output"
  int ExitCode = 0;    // "exit_code", left out when 0; -1 when a signal ended the command
  std::string Error;   // "error", left out when empty; none of the tools fills it

  // {"output":...,"exit_code":...,"error":...} with the empty members left out as above.
  json::Value ToJSON() const;
};

// Receives streamed output: the stream name ("stdout" or "stderr") and one piece of text.
using OutputFunc = std::function<void(std::string_view stream, std::string_view text)>;

class Executor;
class HostState;
class ReadCache;

// One registry entry.
struct Tool {
  std::string Name;
  std::string Description;
  // The JSON schema of the arguments; shared with the registry and read-only for everyone.
  std::shared_ptr<const json::Value> Parameters;
  std::chrono::nanoseconds Timeout{0};
  // A per-call limit read from the raw arguments, taking the place of Timeout; empty for all
  // but the forge tool.
  std::function<std::chrono::nanoseconds(std::string_view args)> CallTimeout;
  bool ReadOnly = false;
  bool ModelBounded = false;
  // The tool's body.
  using RunFunc =
      std::function<kiv::Result<Result>(Executor&, const Context&, const std::string& cwd,
                                        std::string_view args, const OutputFunc& on_output)>;
  RunFunc Run;
};

// A fresh copy of the twelve registry entries in registry order; each description ends in the
// sentence naming its time limit ("The host kills the call at the 60 s limit.").
std::vector<Tool> Tools();

// The forge back end the forge tool would otherwise choose from the forge host.
class ForgeBackend {
 public:
  virtual ~ForgeBackend() = default;
  virtual kiv::Result<std::string> Call(const Context& ctx, const std::string& cwd,
                                        std::string_view verb, const json::Value& args) = 0;
};

// The host-tool executor. A default-constructed executor is ready to use, with a host state of
// its own.
class Executor {
 public:
  Executor();
  // An executor whose calls share state with whatever else holds it (the host's request handlers).
  explicit Executor(std::shared_ptr<HostState> state);

  // How the question tool reaches a person: (context, prompt, options, allow custom) -> answer.
  // Set only by interactive clients.
  std::function<kiv::Result<std::string>(const Context&, const std::string& prompt,
                                         const std::vector<std::string>& options,
                                         bool allow_custom)>
      Ask;
  // Replaces the forge back end chosen from the forge host, when set.
  std::shared_ptr<ForgeBackend> ForgeBackendOverride;

  // Runs the named tool with its raw JSON arguments in cwd. The context carries the deadline
  // (Run sets none) and the call's values (WithSessionID and the others below). A command's
  // non-zero exit is no failure, only Result::ExitCode; a call ended by its deadline fails with
  // "<tool>: killed after the <limit> tool limit". The output, the masked-exit warning in front
  // of it included, is at most kMaxCommandOutput (its middle dropped as MiddleDrop drops it).
  kiv::Result<Result> Run(const Context& ctx, const std::string& cwd, std::string_view name,
                          std::string_view args, const OutputFunc& on_output = nullptr);

  // The read cache of read_file, made on first use; it lives as long as the executor (copies
  // share it).
  ReadCache& cache();

  // What this executor's calls keep across calls, shared by its copies: for the host's request
  // handlers to share, and for tests to set its switches.
  HostState& state() const { return *state_; }
  const std::shared_ptr<HostState>& shared_state() const { return state_; }

 private:
  std::shared_ptr<HostState> state_;
  struct CacheSlot {
    std::once_flag once;
    std::shared_ptr<ReadCache> cache;
  };
  std::shared_ptr<CacheSlot> cache_slot_ = std::make_shared<CacheSlot>();
};

// Values a call carries in its context, set by whoever answers `tool.run` (only the non-empty
// ones of the request).
// raw_args (a git or shell call's JSON object) with the write level whose refs the tool host keeps
// by effect around the call: read before and after it, and a forbidden change put back at once.
// Other levels, and arguments that are no object, come back unchanged. shell_offered false: the
// session's tools include no shell, and a git call at `no-commit` or `branch` runs only git's own
// programs.
std::string WithRefGuardArgs(std::string_view raw_args, std::string_view level, std::string_view default_branch,
                             bool shell_offered = true);
// The session id a call context carries, 0 when none.
int64_t SessionIDOf(const Context& ctx);

Context WithSessionID(const Context& ctx, int64_t session_id);
Context WithCallID(const Context& ctx, int64_t call_id);
// Names ("s" and digits) of ended sessions' trees, which the foreign-tree guard lets through.
Context WithDeadTrees(const Context& ctx, std::vector<std::string> names);
// The project's environment entries (KEY=VALUE) given to the call's commands.
Context WithProjectEnv(const Context& ctx, std::vector<std::string> entries);
// The write level of the session's purpose ("none", "no-commit", "branch", "any"; empty without
// one), which the call's commands are confined to (see CommandDomain).
Context WithWriteLevel(const Context& ctx, std::string level);
// The project environment of a call, empty when it carries none.
std::vector<std::string> ProjectEnvFrom(const Context& ctx);

// The checkout a working directory belongs to: the directory up to its first "/.kiv/", or the
// whole directory when it has none.
std::string ForeignTreeBase(std::string_view cwd);

// Repairs the arguments of a git call that a model wrote as a bare command line
// ({"args": log -3}) into JSON ({"args":["log","-3"]}); valid JSON and anything it cannot repair
// come back unchanged. The server applies it before it sends a git call to a tool host.
std::string NormalizeGitArgs(std::string_view raw);

// Runs git in dir as the tool host runs git for itself over a repository a session may have
// shaped: the repository located from the layout the host made (never through a tree's .git file),
// no hook and no program the configuration names, in a domain that reads neither the store nor
// other sessions' trees, killed with its process group at its deadline (the run then fails saying
// so). args carry no option before the subcommand. Standard output goes to on_stdout piece by
// piece; what git says on standard error, up to err_cap bytes, to *err_text. Fails when git cannot
// start, its domain cannot be built or the deadline passed; a git that ended badly is no failure.
kiv::Result<process::ExitStatus> RunHostGit(const Context& ctx, const std::string& dir,
                                            const std::vector<std::string>& args,
                                            const std::function<void(std::string_view)>& on_stdout,
                                            std::string* err_text, size_t err_cap);

// The most output one command may leave in its result. Past it the middle of the output is
// dropped (the head and the last part are kept) and a line in the output says how much.
inline constexpr size_t kMaxCommandOutput = 16u << 20;

}  // namespace kiv::toolhost
