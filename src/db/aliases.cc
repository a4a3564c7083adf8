/*
 * Accepts a name only if it is non-empty and each character is an ASCII letter, digit or ._:+-
 */
#include "db/aliases.h"

namespace kiv::db {

bool ValidAlias(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace kiv::db
