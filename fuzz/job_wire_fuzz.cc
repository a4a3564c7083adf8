// Feeds arbitrary bytes to the readers of the background-job wire records: the params of the
// ten "job." requests and of the "job.event" and "job.heartbeat" notifications a host sends, and
// the results a host answers with. Beyond not crashing, every record read back must encode into
// JSON that parses again and reads back into a record that encodes to the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "rpc/supervision/job_wire.h"

namespace {

template <class T>
void RoundTrip(const kiv::json::Value& v) {
  auto rec = T::FromJSON(v);
  if (!rec) return;
  const std::string text = kiv::json::Encode(rec->ToJSON());
  auto again = kiv::json::Parse(text);
  if (!again) std::abort();
  auto rec2 = T::FromJSON(*again);
  if (!rec2 || kiv::json::Encode(rec2->ToJSON()) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = kiv::json::Parse(text);
  if (!v) return 0;
  using namespace kiv::rpc;
  RoundTrip<JobStartParams>(*v);
  RoundTrip<JobStartResult>(*v);
  RoundTrip<JobOutputParams>(*v);
  RoundTrip<JobOutputResult>(*v);
  RoundTrip<JobGrepParams>(*v);
  RoundTrip<JobGrepResult>(*v);
  RoundTrip<JobInputParams>(*v);
  RoundTrip<JobInputResult>(*v);
  RoundTrip<JobSignalParams>(*v);
  RoundTrip<JobSignalResult>(*v);
  RoundTrip<JobKillParams>(*v);
  RoundTrip<JobKillResult>(*v);
  RoundTrip<JobPSParams>(*v);
  RoundTrip<JobPSResult>(*v);
  RoundTrip<JobVitalsParams>(*v);
  RoundTrip<JobVitalsResult>(*v);
  RoundTrip<JobRemoveParams>(*v);
  RoundTrip<JobRemoveResult>(*v);
  RoundTrip<JobListParams>(*v);
  RoundTrip<JobListResult>(*v);
  RoundTrip<JobEventParams>(*v);
  RoundTrip<JobHeartbeatParams>(*v);
  if (auto list = JobStatusesFromJSON(*v)) {
    for (const auto& s : *list) {
      if (!kiv::json::Parse(kiv::json::Encode(s.ToJSON()))) std::abort();
    }
  }
  return 0;
}
