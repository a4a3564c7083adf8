/*
 * Checks a configuration node's name code point by code point and refuses it at the first fault,
 * with a message that quotes it.
 */
#include "db/core/names.h"

#include <fmt/core.h>

#include "base/format.h"

namespace kiv::db {

Status ValidNodeName(std::string_view what, std::string_view name, bool slash_allowed) {
  if (name.empty()) return Fail(Errorf("a {} name cannot be empty: give one", what));
  for (std::string_view rest = name; !rest.empty();) {
    const DecodedRune d = DecodeRune(rest);
    // A genuine U+FFFD takes three bytes and passes; width 1 marks a byte that did not decode.
    if (d.rune == 0xFFFD && d.width == 1) {
      return Fail(Errorf("{} name {} is not valid UTF-8: give a name of UTF-8 text", what, Quote(name)));
    }
    // The last range holds the C1 controls, such as U+0085.
    if (d.rune < 0x20 || d.rune == 0x7F || (d.rune >= 0x80 && d.rune < 0xA0)) {
      return Fail(Errorf("{} name {} holds a control character: give a name of printable characters", what,
                         Quote(name)));
    }
    rest.remove_prefix(d.width);
  }
  if (!slash_allowed && name.find('/') != std::string_view::npos) {
    return Fail(Errorf("{} name {} holds \"/\", which separates the segments of a path such as "
                       "<provider>/<model>: give a name without it",
                       what, Quote(name)));
  }
  return Ok();
}

}  // namespace kiv::db
