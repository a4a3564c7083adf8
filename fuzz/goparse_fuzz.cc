// Feeds arbitrary bytes to the Go source reader. Beyond not crashing, an accepted file must come
// back with groups and declarations that stay inside the text and in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "structreport/goparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  auto file = kiv::structreport::ParseGo(src);
  if (!file) return 0;
  size_t prev_end = 0;
  for (const auto& g : file->comments) {
    if (g.start < prev_end || g.end <= g.start || g.end > src.size() || g.end_line < g.start_line) std::abort();
    prev_end = g.end;
  }
  int prev_line = 0;
  for (const auto& d : file->decls) {
    if (d.line < prev_line || d.end_line < d.line || (d.doc_line != 0 && d.doc_line >= d.line)) std::abort();
    if (d.has_body && d.body_end_line < d.line) std::abort();
    prev_line = d.line;
  }
  return 0;
}
