// Feeds arbitrary styled text (escape sequences, wide and invalid runes) to the terminal text
// functions. Beyond not crashing: cuts and wraps keep their widths and the cell grid keeps its
// size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tui/grid.h"
#include "tui/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int width = data[0] % 40;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace kiv::tui;
  std::string cut = Truncate(text, width, "…");
  if (width > 0 && Width(cut) > width && Width(text) > width) std::abort();
  for (const auto& line : SplitLines(Wrap(text, width))) {
    // A wide rune alone may pass a one-cell width; nothing else may.
    if (width >= 2 && Width(line) > width) std::abort();
  }
  Grid g(width, 4);
  g.Fill(text);
  g.Draw(width / 3, 1, text);
  std::string rendered = g.Render();
  for (const auto& line : SplitLines(rendered)) {
    if (Width(line) != width) std::abort();
  }
  return 0;
}
