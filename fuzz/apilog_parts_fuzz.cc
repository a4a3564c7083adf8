// Feeds arbitrary stored parts of an API log entry to the reader that joins them back into the
// payload: a shared body, the bytes the entry kept, and the head, tail and length numbers as the
// store may hold them after damage. Beyond not crashing, a join either fails or gives exactly the
// length asked for, made of the body's first head bytes, the kept bytes and the body's last tail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "db/transcript/apilog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 26) return 0;
  int64_t head = 0, tail = 0, bytes = 0;
  std::memcpy(&head, data, 8);
  std::memcpy(&tail, data + 8, 8);
  std::memcpy(&bytes, data + 16, 8);
  const size_t split = data[24] | (static_cast<size_t>(data[25]) << 8);
  std::string_view rest(reinterpret_cast<const char*>(data + 26), size - 26);
  const std::string_view body = rest.substr(0, split % (rest.size() + 1));
  const std::string_view kept = rest.substr(body.size());
  // Small numbers reach the paths that succeed; the raw ones the bounds.
  for (const bool small : {true, false}) {
    const int64_t h = small ? head % 64 : head, t = small ? tail % 64 : tail;
    const int64_t n = small ? h + t + static_cast<int64_t>(kept.size()) : bytes;
    auto whole = kiv::db::JoinAPILogParts(body, h, kept, t, n);
    if (!whole) continue;
    if (static_cast<int64_t>(whole->size()) != n) std::abort();
    const std::string_view w = *whole;
    if (w.substr(0, h) != body.substr(0, h) || w.substr(h, kept.size()) != kept ||
        w.substr(h + kept.size()) != body.substr(body.size() - t)) {
      std::abort();
    }
  }
  return 0;
}
