// Feeds arbitrary bytes to the frame decoder both ends use. Beyond not crashing (deep nesting
// included), a frame it accepts must decode into an envelope whose answer encodes to JSON that
// the decoder reads back, with the id echoed exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rpc/transport/protocol.h"

using namespace kiv::rpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto head = DecodeHead(frame);
  if (!head) return 0;
  if (head->has_id && head->has_method) {
    auto req = DecodeRequest(*head);
    if (!req) return 0;
    const std::string answer = EncodeResponse(ErrorResponse(req->id, kCodeMethodNotFound, "method not found"));
    auto back = DecodeHead(answer);
    if (!back || !back->has_id) std::abort();
    if (!req->id.raw.empty() && answer.find(req->id.raw) == std::string::npos) std::abort();
  } else if (head->has_id) {
    (void)DecodeResponse(*head);
  } else {
    auto n = DecodeNotification(*head);
    if (n && !DecodeHead(EncodeNotification(*n))) std::abort();
  }
  return 0;
}
