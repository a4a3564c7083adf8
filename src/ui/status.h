// The three one-line bars of the full-screen client: the session line and the usage line under
// the transcript, and the activity line under the input. Each is computed from the model on
// every view; none keeps state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "ui/model.h"

namespace kiv::ui {

// The session line, styled as a full-width bar.
std::string statusLine1(const Model& m);
// The usage line, styled as a full-width bar (blank while there is no usage text).
std::string statusLine2(const Model& m);
// The activity line, unstyled (the view renders it as a full-width bar).
std::string statusExtra(const Model& m);
// The server-wide part of the activity line: live counts and today's spend.
std::string wideSegment(const Model& m);
// The turn indicator of the session line ("" when no turn shows).
std::string indicator(const Model& m);
// The queued-message text of the activity line ("" when nothing is queued).
std::string queuedLine(const Model& m);

// One bar cut to its first line (" …" marks the cut) and to `width` cells ("…" tail).
std::string truncateLine(std::string_view text, int width);
// The text, or "-" when it is empty.
std::string orDash(std::string_view s);
// "" for exactly 1, "s" for every other count.
std::string pluralS(int64_t n);
// Whole minutes and seconds, "%d:%02d"; minutes are not folded into hours.
std::string fmtElapsed(std::chrono::milliseconds d);

}  // namespace kiv::ui
