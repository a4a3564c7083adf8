// Feeds arbitrary bytes to the readers of the live-table records: what a peer asks of "sub.open"
// and what a server answers and sends as "sub.update". Beyond not crashing, a record read back
// must encode into JSON that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "rpc/turns/subscription.h"

namespace {

void MustParse(const kiv::json::Value& v) {
  if (!kiv::json::Parse(kiv::json::Encode(v))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = kiv::json::Parse(text);
  if (!v) return 0;
  using namespace kiv::rpc;
  if (auto p = SubOpenParams::FromJSON(*v)) MustParse(p->ToJSON());
  if (auto r = SubOpenResult::FromJSON(*v)) MustParse(r->ToJSON());
  MustParse(SubUpdateEvent::FromJSON(*v).ToJSON());
  return 0;
}
