// A look-up that found nothing, in the words the user reads: the subject's kind and name, and the
// verb that lists the ones that exist ("project \"web\" not found; `project list` shows the ones
// that exist"). A client prints it as the server sends it, so every caller says the same.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "db/core/db.h"

namespace kiv::rpc {

// The not-found error for a subject named by its text (quoted) or its number.
inline Error NotFoundError(std::string_view kind, std::string_view name, std::string_view listing,
                           const Error& cause) {
  return WrapText(fmt::format("{} {} not found; `{}` shows the ones that exist", kind, Quote(name), listing), cause);
}
inline Error NotFoundError(std::string_view kind, int64_t id, std::string_view listing, const Error& cause) {
  return WrapText(fmt::format("{} {} not found; `{}` shows the ones that exist", kind, id, listing), cause);
}

// The error of a look-up: a not-found error when the store found nothing, else the error as it is.
template <typename Name>
Error NotFoundOr(const Error& err, std::string_view kind, const Name& name, std::string_view listing) {
  if (!Is(err, db::ErrNotFound)) return err;
  return NotFoundError(kind, name, listing, err);
}

}  // namespace kiv::rpc
