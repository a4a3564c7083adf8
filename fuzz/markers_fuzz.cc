// Feeds arbitrary bytes to the readers that recognise marker texts in tool-call arguments and in
// stored transcript texts, and to the writers that rewrite stored arguments around them. Beyond
// not crashing (deep nesting and long runs of marker openings included), every marker found must
// be the bytes of the text at the place it was found, and a rewrite must leave valid JSON behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/transcript/digests.h"
#include "db/transcript/markers.h"

using namespace kiv::db;

namespace {

constexpr std::string_view kTools[] = {"write_file", "edit_file", "shell", "read_file", "apply_patch", "other"};

void CheckFound(std::string_view text, const std::optional<FoundMarker>& m) {
  if (!m) return;
  if (m->Start > text.size() || text.substr(m->Start, m->Marker.size()) != m->Marker) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view tool = kTools[data[0] % std::size(kTools)];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto hit = FindElidedArgument(tool, text)) {
    if (hit->Embedded && hit->Marker.empty()) std::abort();
  }
  if (auto m = FindTranscriptMarker(text)) {
    if (text.find(m->Marker) == std::string_view::npos) std::abort();
  }
  CheckFound(text, findDigestMarker(text));
  CheckFound(text, findHeaderMarker(text));
  CheckFound(text, findFailedNoteMarker(text));
  CheckFound(text, findAppliedArgsMarker(text));
  if (auto m = ElidedArgumentMarkerInstance(text); m && text.find(*m) == std::string_view::npos) std::abort();
  (void)ElidedArgumentMarkerRow(text);
  (void)seedRelabelToolMessage(text);

  auto [elided, fields] = elideHeavyArgumentFields(text, tool, 7);
  if (fields > 0 && !kiv::json::Parse(elided)) std::abort();
  auto [failed, replaced] = elideFailedArguments(text, tool, 7);
  if (replaced && !kiv::json::Parse(failed)) std::abort();
  return 0;
}
