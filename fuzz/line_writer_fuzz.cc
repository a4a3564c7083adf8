// Feeds arbitrary bytes, as a command prints them, to the line writer that cuts a command's output
// into runs of whole lines, and what it passes on to the bound that keeps the output's beginning
// and end. The first byte picks the sizes of the reads (as a pipe gives them) and the bound; the
// rest is the output. Beyond not crashing: what is passed on is the output, whole and in order; no
// piece is empty or longer than the writer's limit, and every piece but a full-length one and the
// last ends a line; an output within the bound is kept whole, and what is kept never passes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "toolhost/core/internal.h"
#include "toolhost/core/middle_drop.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kiv::toolhost::lineWriter;
  if (size == 0) return 0;
  const uint8_t knob = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t read = size_t{1} << (knob & 15);          // 1 B to 32 KiB a read
  const size_t max = size_t{256} << ((knob >> 4) & 7);   // a bound of 256 B to 32 KiB
  kiv::toolhost::MiddleDrop bound(max, [](size_t n) { return "[" + std::to_string(n) + " dropped]"; });
  std::string joined, kept;
  bool last_ended = true;
  lineWriter w([&](std::string_view piece) {
    Check(!piece.empty() && piece.size() <= lineWriter::kMaxLine);
    // A piece before this one that did not end a line was full-length.
    Check(last_ended);
    last_ended = piece.back() == '\n' || piece.size() == lineWriter::kMaxLine;
    joined.append(piece);
    kept.append(bound.Add(piece));
  });
  for (size_t at = 0; at < text.size(); at += read) w.Write(text.substr(at, read));
  w.Flush();
  kept += bound.End();
  Check(joined == text);
  if (text.size() <= max) Check(kept == text);
  Check(kept.size() <= max);
  return 0;
}
