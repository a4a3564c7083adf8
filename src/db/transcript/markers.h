// Readers that recognise the marker texts of digests.h again: a model that reads its transcript
// may copy a digest, a tool header or an argument marker into a new call as if it were content.
// The tool pipeline asks FindElidedArgument before it runs a call; the refetch pins ask whether a
// stored content already carries a digest or header marker.
//
// The readers accept exactly what the writers produce: numbers in their shortest decimal form and
// JSON markers only when the canonical encoder gives back the same bytes. Two exceptions: the
// whole-value legacy argument marker takes any row id, and the digits of the pointer after a tool
// header may have leading zeros. Pure functions; they never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kiv::db {

struct ElidedArgument {
  std::string Field;    // path into the arguments ("a.b", "list[2]"), or "_elided" / first noted field at the root
  std::string Marker;   // the marker text found
  int64_t RowID = 0;    // the log row the marker points to; 0 when none
  std::string Grammar;  // "failed-call", "applied-args", "argument", "digest" or "header"
  bool Embedded = false;  // the marker is only part of a longer value
};

struct TranscriptMarker {
  std::string Grammar;  // "argument", "digest", "header", "failed-call" or "applied-args"
  std::string Marker;
  int64_t RowID = 0;
};

// A marker found at byte offset Start of a text.
struct FoundMarker {
  size_t Start = 0;
  std::string Marker;
  int64_t RowID = 0;
  std::string Field;  // applied-args only: the first noted field in byte order
};

// Whether a call's JSON arguments quote a marker, where and which.
std::optional<ElidedArgument> FindElidedArgument(std::string_view tool, std::string_view args_json);
// The marker of any grammar that starts first in the text.
std::optional<TranscriptMarker> FindTranscriptMarker(std::string_view value);
// The whole value is "[elided: N bytes; full arguments: tool_output id=R]" (any R): R.
std::optional<int64_t> ElidedArgumentMarkerRow(std::string_view value);
// The first legacy argument marker (row id above 0) inside a text.
std::optional<std::string> ElidedArgumentMarkerInstance(std::string_view value);

std::optional<FoundMarker> findDigestMarker(std::string_view value);
std::optional<FoundMarker> findHeaderMarker(std::string_view value);
std::optional<FoundMarker> findFailedNoteMarker(std::string_view value);
std::optional<FoundMarker> findAppliedArgsMarker(std::string_view value);

// Internal readers, declared for the tests.
int64_t headerPointerRowAfter(std::string_view text, size_t offset);
struct FailedNote {
  std::string Tool;
  int64_t Row = 0;
};
std::optional<FailedNote> failedNoteParts(std::string_view inner);
struct AppliedNote {
  int64_t Size = 0;
  int64_t Row = 0;
};
std::optional<AppliedNote> appliedNoteParts(std::string_view note);
int64_t elidedPointerRow(std::string_view note);
std::string elidedFieldLeaf(std::string_view path);

}  // namespace kiv::db
