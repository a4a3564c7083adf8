// The subagent tool's shared pieces.
#include "agent/subagents.h"

#include <algorithm>

#include "agent/service.h"
#include "agent/turn_run.h"
#include "db/transcript/elision.h"

namespace kiv::agent {

Result<outputBound> boundRead(Service& s, const Context& ctx, int64_t session_id, int64_t requested) {
  auto use = db::SessionUsableContext(s.DB, ctx, session_id);
  if (!use) return Fail(use.error());
  outputBound b;
  b.usable = use->Usable;
  b.tokensIn = use->TokensIn;
  if (b.usable <= 0) {
    // No recorded window: nothing to bound against.
    b.limit = requested;
    return b;
  }
  b.room = readRoom(b.usable, b.tokensIn);
  if (b.room <= 0 || requested > 2 * b.room) {
    b.refuse = true;
    return b;
  }
  b.limit = std::min(requested, b.room);
  return b;
}

}  // namespace kiv::agent
