// Feeds arbitrary bytes to the readers of what peers send the project and activity methods, and
// to the navigation benchmark's readers of a server's answers: a stored transcript as the server
// lists it, and the time stamps it reports. Beyond not crashing, a record read back must encode
// into JSON that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "navbench/navbench.h"
#include "rpc/supervision/activity.h"
#include "rpc/admin/dispatch_project.h"

namespace {

void MustParse(const kiv::json::Value& v) {
  if (!kiv::json::Parse(kiv::json::Encode(v))) std::abort();
}

template <typename Record>
void RoundTrip(const kiv::json::Value& v) {
  if (auto r = Record::FromJSON(v)) MustParse(r->ToJSON());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kiv::navbench::ParseRFC3339(text);
  auto v = kiv::json::Parse(text);
  if (!v) return 0;
  using namespace kiv::rpc;
  RoundTrip<ProjectNameParams>(*v);
  RoundTrip<ProjectEffortParams>(*v);
  RoundTrip<ProjectAddParams>(*v);
  RoundTrip<ProjectSetParams>(*v);
  RoundTrip<ProjectUnsetParams>(*v);
  RoundTrip<ProjectDeleteParams>(*v);
  RoundTrip<ProjectCloneParams>(*v);
  RoundTrip<ProjectAttributeParams>(*v);
  RoundTrip<ProjectContextSyncParams>(*v);
  RoundTrip<ActivityListParams>(*v);
  RoundTrip<ActivityJobParams>(*v);
  RoundTrip<ActivityOutputParams>(*v);
  RoundTrip<ActivityExtendParams>(*v);
  auto read = kiv::navbench::NavbenchClassifyFromMessages(*v, 1);
  (void)read;
  return 0;
}
