// What the turn engine asks of the layers above it, declared here so that the agent never names
// them: the runner of a turn's tools, the skills scanner and file reader a runner may also be,
// and the host of a session's background jobs. The RPC layer implements each and hands them in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/transcript/toolcalls.h"
#include "jobs/jobs.h"
#include "jobs/proc_linux.h"
#include "jobs/spool.h"
#include "toolhost/core/middle_drop.h"
#include "toolhost/workspace/skills.h"
#include "toolhost/workspace/workspace.h"

namespace kiv::agent {

// Receives a running tool's output: (stream name, text).
using OutputFunc = std::function<void(std::string_view stream, std::string_view text)>;

// The most of a peer's output one call keeps, whether the peer streams it or answers with it:
// what a runner's result ever keeps (toolhost::kMaxCommandOutput), so a runner's own result passes
// whole. Past it the middle is dropped as a runner drops it (toolhost::MiddleDrop): the beginning
// and the end are kept, one line between them says what went. A peer that sends more is not to
// fill the store, nor to take the end of its output from the model.
//
// One per output, fed in order from one thread at a time.
class PeerOutputBound {
 public:
  // how: what the peer did, as the line that says what was dropped puts it ("streamed").
  explicit PeerOutputBound(std::string_view how);
  // What of piece joins the kept beginning: all of it while there is room (see MiddleDrop::Add).
  std::string_view Add(std::string_view piece);
  // Once the output has ended: what follows the kept beginning (nothing while the output fit;
  // else the line saying what was dropped and the kept end). Call it once.
  std::string End();
  // The bytes kept so far, End's included once it was taken.
  size_t kept() const { return kept_; }

 private:
  toolhost::MiddleDrop drop_;
  size_t kept_ = 0;
};

// A peer's answered output within the bound its stream has.
void BoundAnsweredOutput(std::string& output);

// Stores what a peer streams for one running call within PeerOutputBound, and the call goes on.
//
// One per call, used from one thread at a time.
class StreamedOutputStore {
 public:
  StreamedOutputStore(db::DB& db, int64_t call_id) : db_(&db), id_(call_id) {}
  void Append(const Context& ctx, std::string_view piece);
  // The stream has ended: the kept end follows the kept beginning in the store. Once.
  void Finish(const Context& ctx);

 private:
  db::DB* db_;
  int64_t id_;
  PeerOutputBound bound_{"streamed"};
};

// Runs one stored tool call where the session's tools run.
class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // The turn came from an interactive client attached to the session.
  virtual bool ClientLocus() const = 0;
  struct Outcome {
    int exit_code = 0;
    std::string output;
    // Where the output lies in the text given to out, when the runner left it there instead of
    // carrying it again (output is then empty): size bytes from byte skip. Only a run given an
    // out has it; that caller kept what out received and reads the output from it.
    struct FromStream {
      int64_t skip = 0;
      int64_t size = 0;
    };
    std::optional<FromStream> from_stream;
  };
  virtual Result<Outcome> Run(const Context& ctx, const db::ToolCall& call, const OutputFunc& out) = 0;
};

// Lists the skills a session's tool host offers. A runner may also be one.
class SkillScanner {
 public:
  virtual ~SkillScanner() = default;
  virtual Result<toolhost::SkillScanResult> ScanSkills(const Context& ctx,
                                                       const toolhost::SkillScanParams& params) = 0;
};

// Reads a file where the session's tools run. A runner may also be one.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual Result<std::string> ReadFile(const Context& ctx, const std::string& path, int64_t max_bytes) = 0;
};

// The background jobs of a session, on the tool host its jobs run on.
class JobHost {
 public:
  virtual ~JobHost() = default;
  virtual Status JobCloseStdin(const Context& ctx, int64_t session_id, int64_t job_id) = 0;
  virtual Result<jobs::GrepResult> JobGrep(const Context& ctx, int64_t session_id, int64_t job_id,
                                           const std::string& stream, const std::string& pattern, int before,
                                           int after, int max) = 0;
  // The name of the tool host the session's jobs run on.
  virtual Result<std::string> JobHostName(const Context& ctx, int64_t session_id) = 0;
  virtual Result<jobs::InputResult> JobInput(const Context& ctx, int64_t session_id, int64_t job_id,
                                             const std::string& data, int64_t settle_ms) = 0;
  virtual Result<jobs::KillResult> JobKill(const Context& ctx, int64_t session_id, int64_t job_id,
                                           std::chrono::milliseconds grace, const std::string& reason) = 0;
  virtual Result<jobs::Window> JobOutput(const Context& ctx, int64_t session_id, int64_t job_id,
                                         const std::string& stream, int64_t from, int64_t max) = 0;
  virtual Result<std::vector<jobs::Proc>> JobPS(const Context& ctx, int64_t session_id, int64_t job_id) = 0;
  // (delivered, the process ids signalled)
  virtual Result<std::pair<bool, std::vector<int>>> JobSignal(const Context& ctx, int64_t session_id, int64_t job_id,
                                                              const std::string& signal, bool group) = 0;
  virtual Result<jobs::Status> JobStart(const Context& ctx, int64_t session_id, const jobs::Spec& spec) = 0;
  virtual Result<jobs::Vitals> JobVitals(const Context& ctx, int64_t session_id, int64_t job_id) = 0;
};

// What the workspace-status hook answers about a session's workspace.
using WorkspaceStatus = toolhost::WorkspaceStatusResult;

// The session's tools run on the calling client and none is there to ask: a server-driven turn,
// or a caller that has gone. The error's text names the project and what to do about it.
// A turn ended before its next model call because the server is draining.
inline const ErrorKind ErrDraining{"the server is draining: no model call starts"};
inline const ErrorKind ErrNoClientAttached{"no client is attached to run the session's tools"};

}  // namespace kiv::agent
