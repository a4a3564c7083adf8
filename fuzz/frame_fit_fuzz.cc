// Feeds arbitrary stored text to the cut that keeps an answer inside one frame. The first byte
// picks a budget; the rest is split into two texts. Beyond not crashing, the cut answer must fit
// its budget whenever the cut reports success, and the measured size of a text must be the size
// the canonical encoder writes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "rpc/transport/frame_fit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t budget = 200 + size_t{data[0]} * 8;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (kiv::rpc::EncodedTextBytes(text) + 2 != kiv::json::Encode(kiv::json::Value(text)).size()) std::abort();
  const size_t half = text.size() / 2;
  kiv::json::Value v{{"a", text.substr(0, half)}, {"b", text.substr(half)}, {"n", 1}};
  auto st = kiv::rpc::FitResult(v, {&v["a"], &v["b"]}, budget);
  if (st && kiv::json::Encode(v).size() > budget) std::abort();
  return 0;
}
