// Helpers shared inside kiv_base only (the JSON encoder appends floats without a temporary).
#pragma once

#include <string>

namespace kiv::format_internal {

// Appends FloatJSON(v) to out.
void AppendFloatJSON(std::string& out, double v);

}  // namespace kiv::format_internal
