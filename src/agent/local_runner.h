// A tool runner that runs host tools inside this process, on the tool executor, in one working
// directory: what a turn uses when the machine that runs the server is also the session's tool
// host and no peer connection stands between them (and what the pipeline's tests run against).
// It builds the context a peer would build for a `tool.run` request (session, call, dead trees,
// the project's environment), so a tool sees the same values either way.
//
// Thread-safety: Run may be called from several turns at once; the executor allows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/interfaces.h"
#include "toolhost/core/toolhost.h"

namespace kiv::agent {

class Service;

class LocalRunner : public ToolRunner, public FileReader {
 public:
  // Runs the session's calls in cwd (an absolute workspace path).
  LocalRunner(Service& s, int64_t session_id, std::string cwd);

  // Names of ended sessions' trees that the executor's foreign-tree guard lets through.
  std::vector<std::string> dead_trees;
  // Set when the runner stands for an interactive client attached to the session.
  bool client_locus = false;
  // The executor; tests set its Ask (the question tool) or its forge back end.
  toolhost::Executor executor;

  bool ClientLocus() const override { return client_locus; }
  Result<Outcome> Run(const Context& ctx, const db::ToolCall& call, const OutputFunc& out) override;
  Result<std::string> ReadFile(const Context& ctx, const std::string& path, int64_t max_bytes) override;

 private:
  Service& s_;
  int64_t session_id_;
  std::string cwd_;
};

}  // namespace kiv::agent
