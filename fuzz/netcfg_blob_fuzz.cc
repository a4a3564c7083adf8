// Feeds arbitrary bytes to the login blob parser. Beyond not crashing, whatever it accepts must
// keep the field rules and survive a round trip through its text form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "netcfg/blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto blob = kiv::netcfg::ParseBlob(text);
  if (!blob) {
    // Refusals never repeat what they refused, so they stay short whatever the input.
    if (blob.error().message().size() > 256) std::abort();
    return 0;
  }
  if (!kiv::netcfg::CheckBlob(*blob)) std::abort();
  auto again = kiv::netcfg::ParseBlob(blob->String());
  if (!again || !(*again == *blob)) std::abort();
  return 0;
}
