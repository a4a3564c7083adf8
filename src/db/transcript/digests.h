// The texts that stand in a transcript for content the tool-call log keeps in full: the
// head-and-tail digest of a large tool answer, the short tool header the elision pass writes over
// an old answer, the argument markers of old tool calls (heavy fields removed and noted under
// "_elided", or a failed call's whole arguments replaced by a note), and the relabel of copied
// headers in a seeded session. Also the keep-whole and keep-args tool sets held on the handle.
//
// Every marker that points into the log says "tool_output id=" and the decimal row id. JSON
// markers are written by the one canonical encoder (kiv::json::Encode), and the readers in
// markers.h accept them only when encoding them again gives the same bytes.
//
// Everything here but the keep sets is a pure function and never fails: input that does not
// decode is returned unchanged. The keep sets each have their own reader-writer lock on DB; the
// two are never held together.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/transcript/messages.h"
#include "db/transcript/toolcalls.h"

namespace kiv::db {

class DB;

// A tool answer larger than this is stored as a digest.
inline constexpr int64_t kDigestMaxBytes = 8192;

// ---- keep sets ----

// Add names to the keep-whole (keep-args) set; nothing ever removes one.
void SetKeepWholeTools(DB& db, std::span<const std::string> names);
void SetKeepArgsTools(DB& db, std::span<const std::string> names);
// The set's names in ascending byte order.
std::vector<std::string> KeepWholeTools(const DB& db);
std::vector<std::string> KeepArgsTools(const DB& db);
bool keepWholeTool(const DB& db, std::string_view name);
bool keepArgsTool(const DB& db, std::string_view name);

// ---- digests and paging ----

// The tool answer as stored: unchanged up to 8192 bytes, else head + marker + tail in 8192 bytes,
// the marker pointing to call_row_id when it is above 0.
std::string DigestToolContent(std::string_view content, int64_t call_row_id);
// Fits content into max_bytes (>= 0) bytes: head, "\n[truncated: L bytes total<extra>]\n", tail.
// Never splits a UTF-8 sequence; too small a budget gives a plain cut without a marker.
std::string TruncateHeadTail(std::string_view content, int64_t max_bytes, std::string_view extra);

struct OutputPage {
  std::string Window;
  int64_t Start = 0;
  int64_t Next = 0;  // 0 when the window reaches the end
};
// One page of a stored text starting at offset (moved forward to a character start).
OutputPage OutputWindow(std::string_view content, int64_t offset, int64_t max_bytes);

// ---- tool headers ----

std::string formatBytesHuman(int64_t n);
bool isDiffOutput(std::string_view content);
std::string elidedHeaderLabel(int64_t age, bool was_digest, bool inherited, bool diff);
// The row the header's pointer names: a re-fetch points at the row it read.
int64_t headerPointerRow(const ToolCall& tc);
std::string toolElideHeader(const ToolCall& tc, int64_t age, bool was_digest, bool inherited, bool diff);
// Relabels a copied read-age header as inherited; any other content comes back unchanged.
std::string seedRelabelToolMessage(std::string_view content);

// ---- argument markers ----

// The fields the argument rewrite may remove, and those whose text is written into files or
// posts, in order; empty for tools without heavy fields.
std::span<const std::string_view> elidedArgumentFields(std::string_view tool);
std::span<const std::string_view> writtenArgumentFields(std::string_view tool);

// {"_elided":"failed <tool> call[; full arguments: tool_output id=<row>]"}; '' if encoding fails.
std::string FailedArgumentsMarker(std::string_view tool, int64_t row_id);

// The canonical object of notes, each "<n> bytes; full arguments: tool_output id=<row>".
std::string appliedNotesJSON(const std::map<std::string, int64_t>& sizes, int64_t row_id);
// Removes heavy string fields over 512 bytes and notes them under "_elided"; returns the new text
// and how many fields went (0 = unchanged).
std::pair<std::string, int> elideHeavyArgumentFields(std::string_view arguments, std::string_view tool,
                                                     int64_t row_id);
// The failed-call note in place of the arguments when it applies and is shorter; else unchanged.
std::pair<std::string, bool> elideFailedArguments(std::string_view arguments, std::string_view tool,
                                                  int64_t row_id);

// The pairing of stored tool calls with the messages that asked for them, built by the elision
// pass from the session's log and its seed ancestors' logs.
struct callKey {
  int64_t msg = 0;
  std::string call;
  auto operator<=>(const callKey&) const = default;
};
struct callPairing {
  std::map<callKey, ToolCall> byRequester;
  std::set<callKey> ambiguous;
  std::map<std::string, ToolCall> inherited;
  std::set<std::string> inheritedAmbiguous;

  // The row for call `call_id` of requester `m`, or nullptr when the call is unpaired.
  const ToolCall* Find(const Message& m, const std::string& call_id) const;
};

// Rewrites the arguments of the calls of one assistant message (its tool_calls text `raw`, in
// round `round`); returns (text, changed).
std::pair<std::string, bool> elideToolCallArguments(std::string_view raw, int64_t round, const callPairing& pairing,
                                                    const Message& m,
                                                    const std::map<std::string, int64_t>& max_success_round,
                                                    const std::function<bool(std::string_view)>& keep_args);

}  // namespace kiv::db
