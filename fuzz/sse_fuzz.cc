// Feeds arbitrary bytes to the server-sent event reader, cut into pieces at places the input
// chooses. Beyond not crashing, the events must not depend on where the body was cut, and none may
// be longer than the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "llm/sse.h"

namespace {

struct Run {
  std::vector<std::string> events;
  bool ok = true;
  bool bounded = false;
};

Run Read(kiv::llm::SseReader::Mode mode, size_t max_line, std::string_view body, size_t step, size_t stop_after) {
  Run run;
  kiv::llm::SseReader reader(mode, [&](std::string_view event, std::string_view data) {
    if (data.size() > max_line || event.size() > max_line) std::abort();
    run.events.push_back(std::string(event) + '\n' + std::string(data));
    return run.events.size() < stop_after;
  }, max_line);
  for (size_t i = 0; run.ok && i < body.size(); i += step) run.ok = reader.Feed(body.substr(i, step));
  if (run.ok) run.ok = reader.Finish();
  run.bounded = reader.error().has_value();
  if (run.bounded && reader.stopped()) std::abort();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const auto mode = (data[0] & 1) ? kiv::llm::SseReader::Mode::kEvents : kiv::llm::SseReader::Mode::kDataLines;
  const size_t max_line = 1 + data[1] * 4;  // small bounds reach the refusals
  const size_t step = 1 + data[2] % 17;
  const size_t stop_after = (data[0] & 2) ? 1 + (data[0] >> 2) : SIZE_MAX;
  std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);
  Run whole = Read(mode, max_line, body, body.size() + 1, stop_after);
  Run pieces = Read(mode, max_line, body, step, stop_after);
  if (whole.events != pieces.events || whole.ok != pieces.ok || whole.bounded != pieces.bounded) std::abort();
  return 0;
}
