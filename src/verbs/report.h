// A report that a verb prints even though it fails: the text rides on the error as its payload,
// so the one-shot runner can print it on standard output before it exits with status 1.
#pragma once

#include <string>

#include "base/error.h"

namespace kiv::verbs {

struct FailedReport {
  std::string text;
};

// The error carrying the report; its own message names the failure.
inline Error WithReport(Error err, std::string report) {
  return err.WithPayload(FailedReport{std::move(report)});
}

// The report an error carries, or nullptr.
inline const FailedReport* ReportOf(const Error& err) { return As<FailedReport>(err); }

}  // namespace kiv::verbs
