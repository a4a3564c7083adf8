// The pressure pass of every iteration: keeps a request inside the model's usable window by
// moving the context cutoff and summarising what falls out of it.
#include "agent/turn_run.h"

namespace kiv::agent {

Result<std::vector<llm::Message>> TurnRun::pressureSummary(const Context& /*ctx*/,
                                                           std::vector<llm::Message> messages) {
  // No cut is made yet: the request goes out as built, and the context-budget gate is what
  // stops a turn whose history has outgrown its project's limit.
  return messages;
}

}  // namespace kiv::agent
