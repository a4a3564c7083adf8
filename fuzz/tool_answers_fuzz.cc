// Feeds arbitrary bytes to the readers of what a peer sends back while it runs a turn's tools:
// the "tool.run" answer (as a result and as an error, its output given or left in the stream), a
// "skills.scan" answer, and the "tool.run" parameters and "tool.output" pieces. Beyond not crashing, a failed answer must say
// which tool failed, and a record read back must encode into JSON that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "rpc/turns/runners.h"
#include "rpc/turns/toolrun.h"

namespace {

void MustParse(const kiv::json::Value& v) {
  if (!kiv::json::Parse(kiv::json::Encode(v))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = kiv::json::Parse(text);
  if (!v) return 0;
  using namespace kiv::rpc;
  Response ok;
  ok.result = *v;
  auto r = ToolResponse("shell", ok);
  if (!r && !r.error().message().starts_with("tool shell: ")) std::abort();
  // An output left in the stream is a place in it, never one the output was also given with.
  if (r && r->from_stream && (!r->output.empty() || r->from_stream->skip < 0 || r->from_stream->size < 0)) {
    std::abort();
  }
  Response failed;
  failed.error = RPCError{-32000, v->is_string() ? v->get<std::string>() : kiv::json::Encode(*v), false};
  if (ToolResponse("shell", failed)) std::abort();
  if (auto s = SkillScanResultFromJSON(*v)) MustParse(s->ToJSON());
  if (auto p = ToolRunParams::FromJSON(*v)) MustParse(p->ToJSON());
  if (auto e = ToolOutputEvent::FromJSON(*v)) MustParse(e->ToJSON());
  if (auto sl = StreamedSlice::FromJSON(*v)) MustParse(sl->ToJSON());
  return 0;
}
