// Feeds arbitrary terminal bytes to the key decoder, in pieces split where the input says.
// Beyond not crashing: what the decoder holds stays bounded, and every key has a name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tui/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = 1 + data[0] % 16;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  kiv::tui::KeyDecoder dec;
  std::vector<kiv::tui::Key> keys;
  for (size_t i = 0; i < bytes.size(); i += piece) {
    dec.Feed(bytes.substr(i, piece), &keys);
    if (dec.Pending() && (i / piece) % 3 == 0) dec.Flush(&keys);
  }
  dec.Flush(&keys);
  for (const auto& k : keys) {
    if (k.String().empty() && !k.paste) std::abort();
    if (k.paste && k.runes.size() > kiv::tui::KeyDecoder::kMaxPasteBytes) std::abort();
    // Only a paste is ever cut, and a cut one kept something or left something out.
    if (k.cut > 0 && !k.paste) std::abort();
    if (k.paste && k.runes.empty() && k.cut == 0) std::abort();
  }
  return 0;
}
