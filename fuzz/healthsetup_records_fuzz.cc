// Feeds arbitrary bytes to the readers of health setup's input files: a survey, a candidate list
// and a benchmark run line. Beyond not crashing, what a reader accepts comes back the same
// through its own JSON form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "codehealth/codehealth.h"
#include "healthsetup/healthsetup.h"

namespace hs = kiv::healthsetup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kiv::codehealth::ParseRun(text);
  auto v = kiv::json::Parse(text);
  if (!v) return 0;
  if (auto survey = hs::DecodeSurvey(*v)) {
    const std::string once = kiv::json::Encode(hs::ToJSON(*survey));
    auto again = hs::DecodeSurvey(hs::ToJSON(*survey));
    if (!again || kiv::json::Encode(hs::ToJSON(*again)) != once) std::abort();
  }
  if (auto list = hs::DecodeCandidates(*v)) {
    kiv::json::Value back = kiv::json::Value::array();
    for (const auto& c : *list) back.push_back(hs::ToJSON(c));
    auto again = hs::DecodeCandidates(back);
    if (!again || *again != *list) std::abort();
  }
  return 0;
}
