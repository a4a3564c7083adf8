// Laying styled text over styled text: boxes over the transcript, the input band, and a
// background that survives the resets inside a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/style.h"

namespace kiv::ui {

// The base text (rows of the transcript view) with the box centred over it, within a grid of
// width x height cells; the base unchanged when either is 0 or less.
std::string compositeOverlay(std::string_view base, int width, int height, std::string_view box);
// Each line with the style's background kept across its resets, then widened to `width` cells
// when it is positive: a solid band.
std::string paintBand(std::string_view text, int width, const tui::Style& style);
// The text with the style applied to every piece between full resets (ESC "[0m"), the resets
// dropped; the text unchanged when no piece is non-empty.
std::string reemitBackground(std::string_view text, const tui::Style& style);
// The text word-wrapped to `width` cells (at least 1), split into lines.
std::vector<std::string> wrapLines(std::string_view text, int width);
// The end of the text that fits in `width` cells (possibly empty).
std::string fieldTail(std::string_view text, int width);

}  // namespace kiv::ui
