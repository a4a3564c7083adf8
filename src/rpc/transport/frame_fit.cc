#include "rpc/transport/frame_fit.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "base/format.h"

namespace kiv::rpc {
namespace {

// The encoded size of one ASCII byte: as is, a short escape, or \u00XX.
size_t AsciiCost(unsigned char b) {
  switch (b) {
    case '\b': case '\f': case '\n': case '\r': case '\t': case '"': case '\\':
      return 2;
    case '<': case '>': case '&':
      return 6;
    default:
      return b < 0x20 ? 6 : 1;
  }
}

// The size of the character at the front of s, in s and as encoded.
std::pair<size_t, size_t> FrontCost(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return {1, AsciiCost(b)};
  DecodedRune d = DecodeRune(s);
  if (d.rune == 0xFFFD && d.width == 1) return {1, 3};  // written as U+FFFD
  if (d.rune == 0x2028 || d.rune == 0x2029) return {d.width, 6};
  return {d.width, d.width};
}

// The longest prefix of s, ending on a character boundary, whose encoded size is at most cap.
size_t PrefixFor(std::string_view s, size_t cap) {
  size_t i = 0, used = 0;
  while (i < s.size()) {
    auto [width, cost] = FrontCost(s.substr(i));
    if (used + cost > cap) break;
    used += cost;
    i += width;
  }
  return i;
}

// The longest suffix of s, starting on a character boundary, whose encoded size is at most cap;
// its length.
size_t SuffixFor(std::string_view s, size_t cap) {
  size_t i = s.size(), used = 0;
  while (i > 0) {
    DecodedRune d = DecodeLastRune(s.substr(0, i));
    const size_t width = d.width == 0 ? 1 : d.width;
    const size_t cost = FrontCost(s.substr(i - width)).second;
    if (used + cost > cap) break;
    used += cost;
    i -= width;
  }
  return s.size() - i;
}

std::string Marker(size_t cut) {
  return fmt::format("\n[cut here: {} bytes of the middle of this text are stored but not sent: too long for one "
                     "answer]\n",
                     cut);
}

// The encoded size a marker can take at most: its text with the largest count.
size_t MarkerBytes() {
  static const size_t n = EncodedTextBytes(Marker(SIZE_MAX));
  return n;
}

}  // namespace

size_t EncodedTextBytes(std::string_view s) {
  size_t i = 0, n = 0;
  while (i < s.size()) {
    auto [width, cost] = FrontCost(s.substr(i));
    n += cost;
    i += width;
  }
  return n;
}

Status FitResult(json::Value& result, const std::vector<json::Value*>& texts, size_t budget) {
  size_t total = json::Encode(result).size();
  if (total <= budget) return Ok();
  std::vector<size_t> sizes(texts.size(), 0);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i]->is_string()) sizes[i] = EncodedTextBytes(texts[i]->get_ref<const std::string&>());
  }
  // A few rounds: each cuts every text longer than one common length, chosen so the cuts save
  // the excess; a text shortened once is measured again.
  for (int round = 0; round < 4 && total > budget; ++round) {
    const size_t excess = total - budget;
    auto saving = [&](size_t cap) {
      size_t s = 0;
      for (size_t n : sizes) s += n > cap ? n - cap : 0;
      return s;
    };
    if (sizes.empty()) break;
    size_t lo = MarkerBytes(), hi = *std::max_element(sizes.begin(), sizes.end());
    if (hi <= lo || saving(lo) < excess) break;
    // The longest common length whose cuts still save the excess.
    while (lo < hi) {
      size_t mid = lo + (hi - lo + 1) / 2;
      if (saving(mid) >= excess) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      if (sizes[i] <= lo) continue;
      // The beginning and the end stay: the end of a long text (a build's last lines) is what is
      // read first.
      std::string& s = texts[i]->get_ref<std::string&>();
      const size_t room = lo - MarkerBytes();
      const size_t head = PrefixFor(s, room / 2);
      const size_t tail = SuffixFor(std::string_view(s).substr(head), room - room / 2);
      std::string cut = s.substr(0, head);
      cut += Marker(s.size() - head - tail);
      cut.append(s, s.size() - tail, tail);
      s = std::move(cut);
      sizes[i] = EncodedTextBytes(s);
    }
    total = json::Encode(result).size();
  }
  if (total > budget) {
    return Fail(Errorf("the answer is {} bytes even with its texts cut, more than the {} MiB one frame carries",
                       total, kMaxMessageBytes >> 20));
  }
  return Ok();
}

std::vector<json::Value*> MessageTexts(json::Value& message) {
  std::vector<json::Value*> out;
  for (const char* key : {"content", "reasoning_content", "tool_calls", "reasoning_blocks", "reasoning_signature"}) {
    auto it = message.find(key);
    if (it != message.end() && it->is_string()) out.push_back(&*it);
  }
  return out;
}

}  // namespace kiv::rpc
