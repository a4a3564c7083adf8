// Feeds arbitrary terminal bytes to the key decoder, in pieces split where the input says.
// Beyond not crashing: what the decoder holds stays bounded, and every key has a name.
//
// With the first byte's high bit set, the input instead shapes a long terminal report (an OSC
// or DCS string of up to about 130 KB, ended by BEL, by ESC "\" or not at all) between keys
// typed before and after it, and sends it in pieces spread over time, each within the report's
// silence bound of the last: no byte of the report becomes a key, what is held stays bounded
// however long the report runs, and the keys around an ended report all arrive.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tui/keys.h"

namespace {

using kiv::tui::Key;
using kiv::tui::KeyDecoder;

void CheckKeys(const std::vector<Key>& keys) {
  for (const auto& k : keys) {
    if (k.String().empty() && !k.paste) std::abort();
    if (k.paste && k.runes.size() > KeyDecoder::kMaxPasteBytes) std::abort();
    // Only a paste is ever cut, and a cut one kept something or left something out.
    if (k.cut > 0 && !k.paste) std::abort();
    if (k.paste && k.runes.empty() && k.cut == 0) std::abort();
  }
}

void HeldIsBounded(const KeyDecoder& dec) {
  if (dec.Held() > KeyDecoder::kMaxReportBytes) std::abort();
}

int Arbitrary(const uint8_t* data, size_t size) {
  size_t piece = 1 + data[0] % 16;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  KeyDecoder dec;
  std::vector<Key> keys;
  for (size_t i = 0; i < bytes.size(); i += piece) {
    dec.Feed(bytes.substr(i, piece), &keys);
    HeldIsBounded(dec);
    if (dec.Pending() && (i / piece) % 3 == 0) dec.Flush(&keys);
  }
  dec.Flush(&keys);
  HeldIsBounded(dec);
  CheckKeys(keys);
  return 0;
}

// The report's payload: letters, digits and the base64 marks, as a clipboard answer holds. The
// keys around it are drawn from marks the payload and the introducers never hold, so any of the
// report's bytes that came out typed is seen.
constexpr std::string_view kPayload = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=:;,.?";
constexpr std::string_view kTyped = "!\"#$%&'()*-<>@^_`{|}~";

int LongReport(const uint8_t* data, size_t size) {
  // data[0]: the mode bit, the terminator (bits 0-1) and the kind (bit 2); data[1], data[2]: the
  // payload's length; data[3]: keys before, data[4]: keys after; the rest: the payload's pattern
  // and the pieces' sizes and times.
  if (size < 6) return 0;
  const int end_kind = data[0] & 3;  // 0 BEL, 1 ESC "\", 2 and 3 none
  const bool dcs = (data[0] & 4) != 0;
  const size_t length = 2000 + (static_cast<size_t>(data[1]) << 8 | data[2]) * 2;
  const size_t before = data[3] % 8, after = 1 + data[4] % 8;
  std::string_view rest(reinterpret_cast<const char*>(data) + 5, size - 5);

  std::string head, tail;
  for (size_t i = 0; i < before; ++i) head.push_back(kTyped[(i * 7 + data[3]) % kTyped.size()]);
  for (size_t i = 0; i < after; ++i) tail.push_back(kTyped[(i * 5 + data[4]) % kTyped.size()]);
  std::string report = dcs ? "\x1bP1$r" : "\x1b]52;c;";
  while (report.size() < length) {
    for (unsigned char c : rest) {
      report.push_back(kPayload[c % kPayload.size()]);
      if (report.size() >= length) break;
    }
  }
  const bool ended = end_kind < 2;
  if (end_kind == 0) report += "\x07";
  if (end_kind == 1) report += "\x1b\\";

  KeyDecoder dec;
  std::vector<Key> keys;
  KeyDecoder::Time now{};
  auto feed = [&](std::string_view b) {
    while (auto due = dec.Deadline()) {
      if (*due > now) break;
      dec.Expire(*due, &keys);
      HeldIsBounded(dec);
    }
    dec.Feed(b, &keys, now);
    HeldIsBounded(dec);
  };
  feed(head);
  size_t k = 0;
  for (size_t i = 0; i < report.size();) {
    const unsigned char c = static_cast<unsigned char>(rest[k++ % rest.size()]);
    // Pieces of 1 byte to 16 KB, each within the silence bound of the last.
    const size_t piece = c < 64 ? 1 + c % 16 : c < 192 ? 256 + c * 8 : 4096 + c * 48;
    now += std::chrono::milliseconds(c % 4 == 0 ? 0 : (c * 17) % (KeyDecoder::kReportTimeout.count() - 1));
    feed(std::string_view(report).substr(i, piece));
    i += piece;
  }
  // An unterminated report is dropped at its silence bound; what is typed after its rest could
  // still come is typed.
  if (!ended) now += 3 * KeyDecoder::kReportTimeout;
  now += std::chrono::milliseconds(1);
  feed(tail);
  dec.Flush(&keys);
  HeldIsBounded(dec);
  CheckKeys(keys);

  std::string typed;
  for (const auto& key : keys) {
    // The report's ESC alone at the end of a piece, then a pause longer than a key's sequence
    // takes, is the esc key the person may have pressed; nothing else of it is a key.
    if (key.type == kiv::tui::KeyType::kEsc && !key.alt) continue;
    if (key.type != kiv::tui::KeyType::kRunes || key.paste) std::abort();
    for (char32_t r : key.runes) {
      if (r > 0x7f || kTyped.find(static_cast<char>(r)) == std::string_view::npos) std::abort();
      typed.push_back(static_cast<char>(r));
    }
  }
  if (typed != head + tail) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 0x80) != 0) return LongReport(data, size);
  return Arbitrary(data, size);
}
