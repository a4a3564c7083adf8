// The report verbs over all sessions and over one project tree: the orientation cost of coding
// sessions and a project's effort ledger, both printed as JSON.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

inline constexpr int64_t orientationDaysDefault = 30;

// The words after "session orientation": [--days N], the last pair counting.
Result<int64_t> ParseOrientationDays(const Args& words);
// The orientation report over the last days (0: all time), as indented JSON.
Result<std::string> SessionOrientation(const Context& ctx, Caller& c, int64_t days);
Result<std::string> SessionOrientationArgs(const Context& ctx, Caller& c, const Args& args);

struct EffortArgs {
  std::string name;
  int64_t days = 30;
  int64_t min_sessions = 0;
  bool metrics = false;
};
// The words after "project effort": <name> [--days N] [--min-sessions N] [--metrics].
Result<EffortArgs> ParseEffortArgs(const Args& words);
// The effort ledger as indented JSON, or with metrics its numbers as one flat object.
Result<std::string> ProjectEffort(const Context& ctx, Caller& c, const EffortArgs& a);
Result<std::string> ProjectEffortArgs(const Context& ctx, Caller& c, const Args& args);

// Number forms of the profile report.
std::string sep(int64_t n);
std::string fmtSpan(int64_t ms);
std::string perMin(double rate);

// The per-call token accounting of a session (profile of the store's session.profile answer).
std::string profileCostLine(const nlohmann::ordered_json& profile);
std::string formatSessionProfile(const nlohmann::ordered_json& profile);
// price: "<provider>/<model>" to reprice at, or empty for the recorded rates.
Result<std::string> SessionProfile(const Context& ctx, Caller& c, int64_t session_id, const std::string& price);
Result<std::string> SessionProfileArgs(const Context& ctx, Caller& c, const Args& args);

}  // namespace kiv::verbs
