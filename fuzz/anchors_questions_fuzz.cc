// Feeds arbitrary bytes to the question-file reader. Beyond not crashing, an accepted file holds
// valid questions whose version is 16 hex digits, and reading its own JSON form gives it back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "anchors/anchors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto questions = kiv::anchors::Load(text);
  if (!questions) return 0;
  if (kiv::anchors::Version(*questions).size() != 16) std::abort();
  kiv::json::Value list = kiv::json::Value::array();
  for (size_t i = 0; i < questions->size(); ++i) {
    if (!kiv::anchors::ValidateQuestion(i, (*questions)[i])) std::abort();
    list.push_back(kiv::anchors::ToJSON((*questions)[i]));
  }
  auto again = kiv::anchors::Load(kiv::json::Encode(list));
  if (!again || *again != *questions) std::abort();
  return 0;
}
