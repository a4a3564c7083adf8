// Feeds arbitrary bytes, as a model's forge-call arguments, to the forge tool's argument reader,
// its per-verb checks, the wait reader and the per-call limit, and to the remote URL splitter.
// Beyond not crashing: an id that reads is never a segment a URL path would drop, a wait that
// reads is never negative, the per-call limit stays between one and 121 minutes for a call the
// entry accepts and is never negative for any input, and a split repository path carries no
// slash at either end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "toolhost/forge/forge.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  namespace th = kiv::toolhost;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto limit = th::ForgeCallTimeout(in);
  Check(limit >= 0ns);

  auto a = th::ParseForgeArgs(in);
  if (a) {
    for (const std::string* id : {&a->id, &a->comment_id, &a->review_id, &a->owner}) {
      Check(*id != "." && *id != "..");
    }
    if (th::CheckForgeVerbAxis(*a)) {
      Check(th::KnownForgeVerb(a->verb));
      Check(limit >= 1min && limit <= th::kForgeWaitCap + th::kForgeWaitMargin);
    }
  }

  kiv::Error err("");
  auto w = th::ForgeWaitValue(in, &err);
  if (err.message().empty()) {
    Check(w.wait >= 0ns);
    if (!w.given) Check(w.wait == 0ns);
  } else {
    Check(w.given);
  }
  (void)th::ForgeIDValue(in);

  auto parts = th::SplitRemoteURL(in);
  Check(parts.path.empty() || (parts.path.front() != '/' && parts.path.back() != '/'));
  return 0;
}
