/*
 * Words the refusal of an answer that outgrew its bound, giving both sizes in MiB.
 */
#include "llm/answer_bound.h"

#include <fmt/format.h>

namespace kiv::llm {

std::string MiBText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes % kMiB == 0) return fmt::format("{}", bytes / kMiB);
  // Rounds up to a tenth, so one byte over 4 MiB reads 4.1, not 4.
  const size_t tenths = (bytes * 10 + kMiB - 1) / kMiB;
  if (tenths % 10 == 0) return fmt::format("{}", tenths / 10);
  return fmt::format("{}.{}", tenths / 10, tenths % 10);
}

Error AnswerBound::Refusal() const {
  return Errorf("the model's answer is {} MiB, over the {} MiB a turn keeps", MiBText(total_), MiBText(max_));
}

}  // namespace kiv::llm
