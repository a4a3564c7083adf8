// What the subagent tool and the stored-output tool share: the bound on how much an out-of-band
// read may bring into the reading session's transcript.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "base/error.h"

namespace kiv::agent {

class Service;

// The bound of one read: the byte budget it may use, the room the session's context has for it
// (0 when its model has no recorded window), the model's usable context and the input tokens of
// the session's last model call, and whether the read must be refused.
struct outputBound {
  int64_t limit = 0;
  int64_t room = 0;
  int64_t usable = 0;
  int64_t tokensIn = 0;
  bool refuse = false;
};

// The bound of a read of `requested` bytes for the session. A read lands whole in the transcript
// and is sent again with every later request, so it gets at most a quarter of the usable window
// and no more than the headroom the last request left; asking for more than twice that is
// refused rather than cut.
Result<outputBound> boundRead(Service& s, const Context& ctx, int64_t session_id, int64_t requested);

}  // namespace kiv::agent
