// Feeds arbitrary bytes to the readers of what a peer or a model hands over as JSON: the host-side
// request and result records (from the server, or back from a host), base64 file bodies, and a
// tool's argument record as a model writes it. Beyond not crashing, a decoded record must encode
// back into JSON that parses, and an argument decode that succeeds must leave values of the types
// asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.h"
#include "base/json.h"
#include "toolhost/workspace/clientprotocol.h"

namespace {

template <class Record>
void RoundTrip(const kiv::json::Value& v) {
  auto r = Record::FromJSON(v);
  if (!r) return;
  if (!kiv::json::Parse(kiv::json::Encode(r->ToJSON()))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // A model's arguments: no parse bound of its own beyond the shared reader's.
  std::string path = "keep";
  int64_t limit = 7;
  bool force = false;
  double ratio = 0;
  std::vector<std::string> names;
  (void)kiv::agent::decodeToolArgs("fuzz", text,
                                   {{"path", &path}, {"limit", &limit}, {"force", &force}, {"ratio", &ratio},
                                    {"names", &names}});

  (void)kiv::toolhost::Base64Decode(text);

  auto v = kiv::json::Parse(text);
  if (!v) return 0;
  using namespace kiv::toolhost;
  RoundTrip<WorkspaceCreateParams>(*v);
  RoundTrip<WorkspaceCreateResult>(*v);
  RoundTrip<WorkspaceDestroyParams>(*v);
  RoundTrip<WorkspaceDestroyResult>(*v);
  RoundTrip<WorkspaceStatusParams>(*v);
  (void)WorkspaceStatusResultFromJSON(*v);
  RoundTrip<ProjectContextReadParams>(*v);
  RoundTrip<ProjectContextReadResult>(*v);
  RoundTrip<ProjectContextFetchParams>(*v);
  RoundTrip<ProjectContextFetchResult>(*v);
  return 0;
}
