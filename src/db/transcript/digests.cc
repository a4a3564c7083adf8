/*
 * Shortens what a transcript holds of tool calls: answers are cut to head and tail or replaced by
 * a one-line header, and call arguments lose large fields or give way to a note. For arguments,
 * elideToolCallArguments decodes the list of calls, finds the log row of each through
 * callPairing::Find, and by the row's status picks elideHeavyArgumentFields or
 * elideFailedArguments. OutputWindow serves the other direction, reading a full text page by page.
 * The rewriting functions do not consult the keep sets on the handle; the argument rewrite gets
 * its exceptions as a callback.
 */
#include "base/rawjson.h"
#include "db/transcript/digests.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/json.h"
#include "base/toolcall_list.h"
#include "db/core/db.h"

namespace kiv::db {

namespace {

// UTF-8 continuation bytes are 0x80 to 0xBF, so a cut position holding one lies inside a
// character. ContAt is false at and past the end, which stops the forward loops below.
bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }
bool ContAt(std::string_view s, size_t i) { return i < s.size() && IsContinuation(static_cast<unsigned char>(s[i])); }

void AddNames(std::shared_mutex& mu, std::set<std::string>& set, std::span<const std::string> names) {
  std::unique_lock lock(mu);
  for (const auto& n : names) set.insert(n);
}

std::vector<std::string> Names(std::shared_mutex& mu, const std::set<std::string>& set) {
  std::shared_lock lock(mu);
  return {set.begin(), set.end()};
}

bool Has(std::shared_mutex& mu, const std::set<std::string>& set, std::string_view name) {
  std::shared_lock lock(mu);
  return set.find(std::string(name)) != set.end();
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Some line of text (split at every line feed) begins with prefix.
bool SomeLineBegins(std::string_view text, std::string_view prefix) {
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (StartsWith(line, prefix)) return true;
    if (nl == std::string_view::npos) return false;
    pos = nl + 1;
  }
}

std::string JSONString(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// ---- raw members: the rewrite keeps each remaining member's value as the model wrote it ----

using rawjson::SkipString;
using rawjson::SkipWS;

// The value at i written compactly: blanks between tokens dropped and, inside strings, "<", ">",
// "&", U+2028 and U+2029 escaped as the canonical encoder escapes them.
bool CompactValue(std::string_view s, size_t& i, std::string& out) {
  // Depth counts open objects and arrays, so a plain string or number ends after one pass and a
  // container ends at its closing bracket: {"a": 1} goes to 1 at the brace, stays there through
  // the member and returns to 0 at the end. On success i stands just past the value. Bracket kinds
  // are not matched with each other, so the text must already have been parsed as valid.
  int depth = 0;
  do {
    SkipWS(s, i);
    if (i >= s.size()) return false;
    char c = s[i];
    if (c == '"') {
      size_t start = i;
      if (!SkipString(s, i)) return false;
      for (size_t k = start; k < i; ++k) {
        char d = s[k];
        if (d == '\\') {
          out += d;
          out += s[++k];
        } else if (d == '<') {
          out += "\\u003c";
        } else if (d == '>') {
          out += "\\u003e";
        } else if (d == '&') {
          out += "\\u0026";
        } else if (d == '\xE2' && k + 2 < i && s[k + 1] == '\x80' && (s[k + 2] == '\xA8' || s[k + 2] == '\xA9')) {
          out += s[k + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          k += 2;
        } else {
          out += d;
        }
      }
    } else if (c == '{' || c == '[') {
      ++depth;
      out += c;
      ++i;
    } else if (c == '}' || c == ']') {
      --depth;
      out += c;
      ++i;
    } else if (c == ',' || c == ':') {
      out += c;
      ++i;
    } else {
      // Numbers and literals are copied byte for byte, so 1.0 or a very long integer keeps its
      // spelling, which a decode and encode might change.
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ':' && s[i] != ' ' &&
             s[i] != '\t' && s[i] != '\n' && s[i] != '\r') {
        out += s[i++];
      }
    }
  } while (depth > 0);
  return true;
}

// The members of a (valid) JSON object text: decoded key to compact raw value; a repeated key
// keeps its last value, as the decoder does.
std::optional<std::map<std::string, std::string>> RawMembers(std::string_view s) {
  std::map<std::string, std::string> out;
  bool ok = rawjson::ForEachMember(s, [&](std::string_view raw_key, size_t& i) {
    auto k = json::Parse(raw_key);
    if (!k || !k->is_string()) return false;
    std::string raw;
    if (!CompactValue(s, i, raw)) return false;
    out[k->get<std::string>()] = std::move(raw);
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// These arrays have static storage because the functions below return spans over them.
constexpr std::array<std::string_view, 1> kWriteFileFields = {"content"};
constexpr std::array<std::string_view, 2> kEditElided = {"old", "new"};
constexpr std::array<std::string_view, 1> kEditWritten = {"new"};
constexpr std::array<std::string_view, 1> kForgeFields = {"body"};

// Heavy values at or below this many bytes stay in the arguments.
constexpr size_t kHeavyFieldMinBytes = 512;

}  // namespace

// ---- keep sets ----

void SetKeepWholeTools(DB& db, std::span<const std::string> names) { AddNames(db.keepWholeMu, db.keepWhole, names); }
void SetKeepArgsTools(DB& db, std::span<const std::string> names) { AddNames(db.keepArgsMu, db.keepArgs, names); }
std::vector<std::string> KeepWholeTools(const DB& db) { return Names(db.keepWholeMu, db.keepWhole); }
std::vector<std::string> KeepArgsTools(const DB& db) { return Names(db.keepArgsMu, db.keepArgs); }
bool keepWholeTool(const DB& db, std::string_view name) { return Has(db.keepWholeMu, db.keepWhole, name); }
bool keepArgsTool(const DB& db, std::string_view name) { return Has(db.keepArgsMu, db.keepArgs, name); }

// ---- digests and paging ----

std::string TruncateHeadTail(std::string_view content, int64_t max_bytes, std::string_view extra) {
  const int64_t len = static_cast<int64_t>(content.size());
  if (max_bytes >= len) return std::string(content);
  if (max_bytes < 0) max_bytes = 0;
  const std::string marker = fmt::format("\n[truncated: {} bytes total{}]\n", len, extra);
  const int64_t avail = max_bytes - static_cast<int64_t>(marker.size());
  // The marker's own bytes come off the budget. With fewer than 16 left for text, the content is
  // cut at max_bytes, moved back to a character start.
  if (avail < 16) {
    size_t c = static_cast<size_t>(max_bytes);
    while (c > 0 && ContAt(content, c)) --c;
    return std::string(content.substr(0, c));
  }
  // Two thirds of the room go to the head. For 10000 bytes, a budget of 8192 and no extra, the
  // marker takes 32, leaving 8160: the head is 5440 bytes and the tail starts at 7280, 2720 bytes
  // long. Moving the head back hands its bytes to the tail, and moving the tail forward only
  // shortens it, so the sum stays within max_bytes.
  size_t head = static_cast<size_t>(2 * avail / 3);
  while (head > 0 && ContAt(content, head)) --head;
  size_t tail_start = static_cast<size_t>(len - (avail - static_cast<int64_t>(head)));
  while (tail_start < content.size() && ContAt(content, tail_start)) ++tail_start;
  std::string out;
  out.reserve(static_cast<size_t>(max_bytes));
  out.append(content.substr(0, head));
  out.append(marker);
  out.append(content.substr(tail_start));
  return out;
}

std::string DigestToolContent(std::string_view content, int64_t call_row_id) {
  if (static_cast<int64_t>(content.size()) <= kDigestMaxBytes) return std::string(content);
  std::string extra;
  if (call_row_id > 0) extra = fmt::format("; full output: tool_output id={}", call_row_id);
  return TruncateHeadTail(content, kDigestMaxBytes, extra);
}

OutputPage OutputWindow(std::string_view content, int64_t offset, int64_t max_bytes) {
  const size_t len = content.size();
  // Negative offsets become 0 and large ones stop at len + 1, which the check below brings back to
  // len; the page is then empty with Next at 0.
  size_t start = offset < 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(offset, len + 1));
  while (ContAt(content, start)) ++start;
  if (start > len) start = len;
  OutputPage page;
  page.Start = static_cast<int64_t>(start);
  if (start >= len || max_bytes < 1) return page;
  // Comparing with the bytes that remain, not adding first, keeps a huge max_bytes from
  // overflowing the end position.
  if (static_cast<uint64_t>(max_bytes) >= len - start) {
    page.Window = std::string(content.substr(start));
    return page;
  }
  size_t end = start + static_cast<size_t>(max_bytes);
  while (end > 0 && ContAt(content, end)) --end;
  // The budget is smaller than the first character, so that character is taken whole. With a
  // 3-byte character at 0 and max_bytes 2, end falls back to 0 and then goes to 3; without this
  // the window would be empty and paging would not advance.
  if (end <= start) {
    end = start + 1;
    while (end < len && ContAt(content, end)) ++end;
  }
  page.Window = std::string(content.substr(start, end - start));
  page.Next = static_cast<int64_t>(end);
  return page;
}

// ---- tool headers ----

std::string formatBytesHuman(int64_t n) {
  // One decimal from 1024 bytes up: 1536 gives "1.5 KiB". The number and unit format is also
  // matched by the pattern in seedRelabelToolMessage.
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / 1048576.0);
}

bool isDiffOutput(std::string_view content) {
  size_t nl = content.find('\n');
  std::string_view first = nl == std::string_view::npos ? content : content.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
  if (StartsWith(first, "diff --git ")) return true;
  if (StartsWith(first, "commit ")) return SomeLineBegins(rest, "diff --git ");
  // A first line starting with "--- " alone could be ordinary text, so a "+++ " line and a "@@ "
  // line must follow, in either order.
  if (StartsWith(first, "--- ")) return SomeLineBegins(rest, "+++ ") && SomeLineBegins(rest, "@@ ");
  return false;
}

std::string elidedHeaderLabel(int64_t age, bool was_digest, bool inherited, bool diff) {
  const char* capped = was_digest ? "; digest-capped" : "";
  // Inherited wins over both other labels and ignores the age. The two read-age wordings are
  // matched literally in seedRelabelToolMessage, so they must change together.
  if (inherited) return fmt::format("[elided: inherited from the seed's transcript{}]", capped);
  if (diff) return fmt::format("[elided: diff output, read {}+ rounds ago{}]", age, capped);
  return fmt::format("[elided: read {}+ rounds ago{}]", age, capped);
}

int64_t headerPointerRow(const ToolCall& tc) {
  if (tc.ID <= 0 || tc.Tool != "tool_output") return tc.ID;
  // Row 90 that called tool_output with {"id": 12} yields 12, so the reader reaches the first text
  // and not a copy of it. Arguments that do not decode, or an id that is missing, not an integer
  // or not above 0, fall back to the call's own row.
  auto v = json::Parse(tc.Arguments);
  if (!v || !v->is_object()) return tc.ID;
  auto it = v->find("id");
  if (it == v->end() || !it->is_number_integer()) return tc.ID;
  // An unsigned id above the signed range is clamped, since a plain cast would turn it negative.
  int64_t id = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                        : it->get<int64_t>();
  return id <= 0 ? tc.ID : id;
}

std::string toolElideHeader(const ToolCall& tc, int64_t age, bool was_digest, bool inherited, bool diff) {
  std::string out = fmt::format("{}: ", tc.Tool);
  const std::string size = formatBytesHuman(static_cast<int64_t>(tc.Output.size()));
  // Any status other than "done" is shown as an error. The size is that of the logged output, not
  // of a digest.
  if (tc.Status == "done") {
    out += fmt::format("ok, exit {}, {}", tc.ExitCode ? std::to_string(*tc.ExitCode) : std::string("?"), size);
  } else {
    out += fmt::format("ERROR: {} ({})", tc.Error.empty() ? std::string("failed") : tc.Error, size);
  }
  out += fmt::format(" — {}", elidedHeaderLabel(age, was_digest, inherited, diff));
  if (int64_t r = headerPointerRow(tc); r > 0) out += fmt::format(" full output: tool_output id={}", r);
  return out;
}

std::string seedRelabelToolMessage(std::string_view content) {
  // The pattern must cover the whole content, and (?s) lets an error text span several lines. Its
  // label group takes read-age labels only, so a header already marked inherited does not match
  // and a second relabel changes nothing.
  static const RE2 re(
      "(?s)\\A([0-9A-Za-z_.-]+: (?:ok, exit (?:\\?|-?\\d+), \\d+(?:\\.\\d+)? (?:B|KiB|MiB)|ERROR: .*?) — )"
      "(\\[elided: (?:diff output, )?read \\d+\\+ rounds ago(?:; digest-capped)?\\])"
      "((?: full output: tool_output id=\\d+)?)\\z");
  re2::StringPiece prefix, label, pointer;
  if (!RE2::FullMatch(re2::StringPiece(content.data(), content.size()), re, &prefix, &label, &pointer)) {
    return std::string(content);
  }
  const bool capped = label.find("digest-capped") != re2::StringPiece::npos;
  std::string out(prefix.data(), prefix.size());
  // The age argument is unused for an inherited label. The "diff output" wording is dropped, while
  // the digest-capped note and the pointer survive.
  out += elidedHeaderLabel(0, capped, true, false);
  out.append(pointer.data(), pointer.size());
  return out;
}

// ---- argument markers ----

std::span<const std::string_view> elidedArgumentFields(std::string_view tool) {
  if (tool == "write_file") return kWriteFileFields;
  if (tool == "edit") return kEditElided;
  if (tool == "forge") return kForgeFields;
  return {};
}

std::span<const std::string_view> writtenArgumentFields(std::string_view tool) {
  if (tool == "write_file") return kWriteFileFields;
  if (tool == "edit") return kEditWritten;
  if (tool == "forge") return kForgeFields;
  return {};
}

std::string FailedArgumentsMarker(std::string_view tool, int64_t row_id) {
  std::string note = fmt::format("failed {} call", tool);
  if (row_id > 0) note += fmt::format("; full arguments: tool_output id={}", row_id);
  json::Sorted obj = json::Sorted::object();
  obj["_elided"] = note;
  return json::Encode(obj);
}

std::string appliedNotesJSON(const std::map<std::string, int64_t>& sizes, int64_t row_id) {
  json::Sorted obj = json::Sorted::object();
  for (const auto& [field, n] : sizes) obj[field] = fmt::format("{} bytes; full arguments: tool_output id={}", n, row_id);
  return json::Encode(obj);
}

std::pair<std::string, int> elideHeavyArgumentFields(std::string_view arguments, std::string_view tool,
                                                     int64_t row_id) {
  auto unchanged = std::pair<std::string, int>{std::string(arguments), 0};
  auto fields = elidedArgumentFields(tool);
  if (fields.empty()) return unchanged;
  // The arguments are read twice: the decoded form gives the type and true length of a field, and
  // the raw members give the text to write back, so untouched values are not re-encoded.
  auto v = json::ParseSorted(arguments);
  if (!v || !v->is_object()) return unchanged;
  auto members = RawMembers(arguments);
  if (!members) return unchanged;
  std::map<std::string, int64_t> removed;
  for (std::string_view f : fields) {
    auto it = v->find(std::string(f));
    if (it == v->end() || !it->is_string()) continue;
    const auto& str = it->get_ref<const std::string&>();
    // The length is that of the decoded string, without escapes: 512 bytes stay, 513 go. A value
    // that already begins as an elision marker is left alone.
    if (str.size() > kHeavyFieldMinBytes && !StartsWith(str, "[elided: ")) {
      removed[std::string(f)] = static_cast<int64_t>(str.size());
      members->erase(std::string(f));
    }
  }
  if (removed.empty()) return unchanged;
  (*members)["_elided"] = appliedNotesJSON(removed, row_id);
  // The map writes members in byte order of their keys. A write_file call with path "a.txt" and
  // 600 bytes of content, row 7, becomes {"_elided":{"content":"600 bytes; full arguments:
  // tool_output id=7"},"path":"a.txt"}.
  std::string out = "{";
  for (const auto& [key, raw] : *members) {
    if (out.size() > 1) out += ',';
    json::AppendString(out, key);
    out += ':';
    out += raw;
  }
  out += '}';
  return {std::move(out), static_cast<int>(removed.size())};
}

std::pair<std::string, bool> elideFailedArguments(std::string_view arguments, std::string_view tool,
                                                  int64_t row_id) {
  // Arguments that already carry the marker are kept, so repeating the pass does not replace one
  // note with another.
  if (auto v = json::ParseSorted(arguments); v && v->is_object() && v->contains("_elided")) {
    return {std::string(arguments), false};
  }
  std::string note = FailedArgumentsMarker(tool, row_id);
  // Lengths are compared in JSON string form, where each quote inside costs an extra byte. The
  // note must be strictly shorter, so short arguments stay.
  if (note.empty() || JSONString(note).size() >= JSONString(arguments).size()) {
    return {std::string(arguments), false};
  }
  return {std::move(note), true};
}

const ToolCall* callPairing::Find(const Message& m, const std::string& call_id) const {
  if (auto it = byRequester.find(callKey{m.ID, call_id}); it != byRequester.end()) return &it->second;
  // Only a message without a model id may fall back to the inherited rows. The ambiguous sets are
  // not consulted here. The returned pointer refers into the maps and is valid only while their
  // entry exists.
  if (m.ModelID) return nullptr;
  if (auto it = inherited.find(call_id); it != inherited.end()) return &it->second;
  return nullptr;
}

std::pair<std::string, bool> elideToolCallArguments(std::string_view raw, int64_t round, const callPairing& pairing,
                                                    const Message& m,
                                                    const std::map<std::string, int64_t>& max_success_round,
                                                    const std::function<bool(std::string_view)>& keep_args) {
  // Text that does not read as a list of calls is left as it is.
  auto decoded = toolcall::DecodeList(raw);
  if (!decoded || decoded->empty()) return {std::string(raw), false};
  std::vector<toolcall::Call>& calls = *decoded;
  bool changed = false;
  for (auto& c : calls) {
    const ToolCall* row = pairing.Find(m, c.id);
    // Without a log row there is nothing a marker could point to, so the call keeps its arguments.
    if (row == nullptr) continue;
    if (keep_args && keep_args(c.function.name)) continue;
    if (row->Status == "done") {
      auto [text, n] = elideHeavyArgumentFields(c.function.arguments, c.function.name, row->ID);
      if (n == 0) continue;
      c.function.arguments = std::move(text);
      changed = true;
    } else if (row->Status == "failed") {
      // A failed call gives up its arguments only once the same tool has succeeded in a later
      // round. With a last success in round 5, a failure in round 3 is rewritten and one in round
      // 5 is not; a tool with no success counts as round 0.
      auto it = max_success_round.find(c.function.name);
      const int64_t later = it == max_success_round.end() ? 0 : it->second;
      if (round >= later) continue;
      auto [text, ok] = elideFailedArguments(c.function.arguments, c.function.name, row->ID);
      if (!ok) continue;
      c.function.arguments = std::move(text);
      changed = true;
    }
  }
  // When no call was rewritten, the stored bytes go back as they are, not re-encoded.
  if (!changed) return {std::string(raw), false};
  return {toolcall::EncodeList(calls), true};
}

}  // namespace kiv::db
