// The tree reader that reads every outside text against nlohmann's own parser, run on the same
// bytes: both refuse or both accept, and what both accept is the same value, member order
// included. Texts past the reader's depth bound are refused by it alone, by design.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = kiv::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!json::DepthWithin(text, json::kMaxDepth)) {
    if (json::Parse(text)) std::abort();
    return 0;
  }
  auto mine = json::Parse(text);
  auto sorted = json::ParseSorted(text);
  if (mine.has_value() != sorted.has_value()) std::abort();
  json::Value theirs;
  bool theirs_ok = true;
  try {
    theirs = json::Value::parse(text);
  } catch (const std::exception&) {
    theirs_ok = false;
  }
  if (mine.has_value() != theirs_ok) std::abort();
  if (!mine) return 0;
  if (*mine != theirs) std::abort();
  if (*sorted != json::Sorted::parse(text)) std::abort();
  // What was read is written back and read again to the same value.
  auto again = json::Parse(json::Encode(*mine));
  if (!again || *again != *mine) std::abort();
  return 0;
}
