// What the session's workspace holds after a turn, asked of its tool host.
#include "agent/service.h"
#include "agent/turn_run.h"

namespace kiv::agent {

Status checkLocalCommits(Service& s, const Context& ctx, int64_t session_id) {
  // The write levels that forbid local commits are enforced once the purpose's write rule and
  // the workspace-status hook are wired; until then every workspace passes.
  (void)s;
  (void)ctx;
  (void)session_id;
  return Ok();
}

}  // namespace kiv::agent
