// The activity supervisor's texts.
#pragma once

#include <cstdint>
#include <string>

#include "db/work/activities.h"

namespace kiv::rpc {

// The owner's checkpoint at nine tenths of an activity's span, at now (Unix milliseconds).
std::string deadlineWarningBody(const db::Activity& a, int64_t now_ms);

// A span of milliseconds in whole seconds (halves away from zero), as "27m0s" or "-3s".
std::string wholeSecondsText(int64_t ms);

}  // namespace kiv::rpc
