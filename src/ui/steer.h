// Messages typed during this client's turn, queued on the server as steering input, and taken
// back with esc. The local list mirrors what the server still holds; these helpers keep it so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kiv::ui {

// chat.steer returned.
struct steerMsg {
  std::string text;
  std::optional<Error> err;
};

// chat.retract returned. `dropped` are the local entries this retraction took out of the list;
// a quiet one only re-synchronises the list and reports nothing.
struct retractMsg {
  int64_t asked = 0;
  int64_t retracted = 0;
  std::vector<std::string> pending;
  std::vector<std::string> dropped;
  bool quiet = false;
  std::optional<Error> err;
};

// The list without its first entry equal to text (unchanged when none is).
std::vector<std::string> dropQueuedText(std::vector<std::string> list, const std::string& text);

// The server's list, then each local entry not yet in the result, in local order: what the
// server holds plus what was queued here after the retraction left.
std::vector<std::string> heldWithArrivals(const std::vector<std::string>& held,
                                          const std::vector<std::string>& local);

// The status line after a retraction that asked for `asked` and got `retracted` back.
std::string retractStatus(int64_t asked, int64_t retracted);

}  // namespace kiv::ui
