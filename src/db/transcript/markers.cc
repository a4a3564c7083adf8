/*
 * Finds elision markers in plain text and in the JSON arguments of a call. Plain markers are
 * matched by MatchFmt against a template with "%d" slots; JSON markers are cut out by their
 * opening and closing bytes, taken apart, written again and compared byte for byte.
 * FindTranscriptMarker runs the finder of each grammar and keeps the earliest hit.
 * FindElidedArgument looks at a root "_elided" member first, then walks the argument tree and puts
 * its strings to the same readers. Nothing is kept between calls.
 */
#include "base/rawjson.h"
#include "db/transcript/markers.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/transcript/digests.h"

namespace kiv::db {

namespace {

// This opening must stay a prefix of its format and of the header labels: the finders jump to it
// with find() and only then match the rest.
constexpr std::string_view kArgumentOpen = "[elided: ";
constexpr std::string_view kArgumentFmt = "[elided: %d bytes; full arguments: tool_output id=%d]";
constexpr std::string_view kDigestOpen = "[truncated: ";
constexpr std::string_view kDigestFmt = "[truncated: %d bytes total; full output: tool_output id=%d]";
constexpr std::string_view kFailedOpen = "{\"_elided\":\"";
constexpr std::string_view kAppliedOpen = "{\"_elided\":{";
constexpr std::string_view kNoteFmt = "%d bytes; full arguments: tool_output id=%d";
constexpr std::string_view kArgsPointer = "; full arguments: tool_output id=";
constexpr std::string_view kHeaderPointer = " full output: tool_output id=";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer in its shortest form at pos: no leading zeros, "-" only before a non-zero
// value, within 64 bits.
std::optional<std::pair<int64_t, size_t>> ReadCanonInt(std::string_view s, size_t pos) {
  size_t i = pos;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  size_t digits = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == digits) return std::nullopt;
  if (i - digits > 1 && s[digits] == '0') return std::nullopt;
  if (neg && i - digits == 1 && s[digits] == '0') return std::nullopt;
  // The parse starts at pos and so takes the sign along; a value past 64 bits sets ec and is
  // refused, not clamped.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + pos, s.data() + i, v);
  if (ec != std::errc() || p != s.data() + i) return std::nullopt;
  return std::pair{v, i};
}

struct Match {
  size_t end = 0;
  std::vector<int64_t> nums;
};

// The text from pos begins with fmt, where each "%d" is a canonical integer.
std::optional<Match> MatchFmt(std::string_view s, size_t pos, std::string_view fmt) {
  // pos must be at most s.size(), as substr throws beyond the end. From there i moves only over
  // text that matched, so it stays in range.
  Match m;
  size_t i = pos;
  size_t f = 0;
  while (f < fmt.size()) {
    if (fmt.substr(f, 2) == "%d") {
      auto n = ReadCanonInt(s, i);
      if (!n) return std::nullopt;
      m.nums.push_back(n->first);
      i = n->second;
      f += 2;
      continue;
    }
    size_t next = fmt.find("%d", f);
    std::string_view lit = fmt.substr(f, next == std::string_view::npos ? std::string_view::npos : next - f);
    if (s.substr(i, lit.size()) != lit) return std::nullopt;
    i += lit.size();
    f += lit.size();
  }
  m.end = i;
  return m;
}

// Reads a whole text as a 64-bit integer in shortest form.
std::optional<int64_t> WholeInt(std::string_view s) {
  auto n = ReadCanonInt(s, 0);
  if (!n || n->second != s.size()) return std::nullopt;
  return n->first;
}

// Tries each opening in turn, so a broken marker does not hide a good one behind it. A byte count
// of 0 passes, but the row must be at least 1: "x[elided: 9 bytes; full arguments: tool_output
// id=4]" gives Start 1 and row 4.
std::optional<FoundMarker> ArgumentInstance(std::string_view value) {
  for (size_t pos = value.find(kArgumentOpen); pos != std::string_view::npos;
       pos = value.find(kArgumentOpen, pos + kArgumentOpen.size())) {
    auto m = MatchFmt(value, pos, kArgumentFmt);
    if (!m || m->nums[0] < 0 || m->nums[1] <= 0) continue;
    return FoundMarker{pos, std::string(value.substr(pos, m->end - pos)), m->nums[1], ""};
  }
  return std::nullopt;
}

// ---- raw JSON scanning, for the bytes of a member as the arguments hold them ----

using rawjson::SkipString;
using rawjson::SkipWS;

using rawjson::SkipValue;

// The raw text of the last top-level member named key of a valid JSON object text.
std::optional<std::string_view> RawMember(std::string_view s, std::string_view key) {
  std::optional<std::string_view> found;
  bool ok = rawjson::ForEachMember(s, [&](std::string_view raw_key, size_t& i) {
    auto k = json::Parse(raw_key);
    if (!k || !k->is_string()) return false;
    SkipWS(s, i);
    size_t vs = i;
    if (!SkipValue(s, i)) return false;
    if (k->get_ref<const std::string&>() == key) found = s.substr(vs, i - vs);
    return true;
  });
  if (!ok) return std::nullopt;
  return found;
}

// Puts the raw bytes of "_elided" into an object of their own, so sibling members do not matter,
// and wants findAppliedArgsMarker to match all of it. Bytes with extra spaces find nothing. The
// Marker returned is the member's value without the wrapper.
std::optional<ElidedArgument> appliedArgsMarkerAtRoot(std::string_view args) {
  auto raw = RawMember(args, "_elided");
  if (!raw) return std::nullopt;
  std::string text = "{\"_elided\":";
  text += *raw;
  text += "}";
  auto m = findAppliedArgsMarker(text);
  if (!m || m->Start != 0 || m->Marker.size() != text.size()) return std::nullopt;
  return ElidedArgument{m->Field, std::string(*raw), m->RowID, "applied-args", false};
}

bool Written(std::span<const std::string_view> written, std::string_view key) {
  const std::string leaf = elidedFieldLeaf(key);
  return std::find(written.begin(), written.end(), leaf) != written.end();
}

// The first string of the arguments, in key order and depth first, that quotes a marker. Walked
// with a stack of its own: the depth is the document's, and a path is built only for a hit.
std::optional<ElidedArgument> findElidedField(const json::Sorted& root, std::span<const std::string_view> written) {
  // One open container on the way down. Read from bottom to top, the stack spells the path of the
  // current child, as each parent's iterator still points at the container opened above it on the
  // stack.
  struct Level {
    const json::Sorted* v;
    json::Sorted::const_iterator it;  // the child being looked at; it stays put while below it
    size_t index = 0;                 // its index, in an array
    bool written = false;             // the innermost key above this level is a written field
  };
  if (!root.is_object() && !root.is_array()) return std::nullopt;
  std::vector<Level> stack;
  stack.push_back(Level{&root, root.begin(), 0, false});
  auto path = [&] {
    std::string p;
    for (const Level& l : stack) {
      if (l.v->is_object()) {
        if (!p.empty()) p += '.';
        p += l.it.key();
      } else {
        p += fmt::format("[{}]", l.index);
      }
    }
    return p;
  };
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.it == top.v->end()) {
      stack.pop_back();
      if (!stack.empty()) {
        ++stack.back().it;
        ++stack.back().index;
      }
      continue;
    }
    const json::Sorted& child = *top.it;
    if (child.is_object() || child.is_array()) {
      // An array element takes the flag of its array, while an object's member is judged by its
      // own key alone. With "content" written, content[1] counts, but content.x counts only if "x"
      // is written too.
      const bool w = top.v->is_object() ? Written(written, top.it.key()) : top.written;
      // push_back may move the levels, so top must not be used after it; the loop fetches it anew.
      stack.push_back(Level{&child, child.begin(), 0, w});
      continue;
    }
    if (child.is_string()) {
      const auto& s = child.get_ref<const std::string&>();
      // A whole-value argument marker counts in any field. Other grammars, and markers inside
      // longer text, count only in written fields, so an unwritten field may mention a digest
      // without a hit.
      if (auto row = ElidedArgumentMarkerRow(s)) return ElidedArgument{path(), s, *row, "argument", false};
      const bool w = top.v->is_object() ? Written(written, top.it.key()) : top.written;
      if (w) {
        if (auto m = FindTranscriptMarker(s)) {
          const bool embedded = m->Marker != s;
          return ElidedArgument{path(), m->Marker, m->RowID, m->Grammar, embedded};
        }
      }
    }
    ++top.it;
    ++top.index;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> ElidedArgumentMarkerRow(std::string_view value) {
  auto m = MatchFmt(value, 0, kArgumentFmt);
  if (!m || m->end != value.size() || m->nums[0] < 0) return std::nullopt;
  return m->nums[1];
}

std::optional<std::string> ElidedArgumentMarkerInstance(std::string_view value) {
  auto m = ArgumentInstance(value);
  if (!m) return std::nullopt;
  return m->Marker;
}

std::optional<FoundMarker> findDigestMarker(std::string_view value) {
  for (size_t pos = value.find(kDigestOpen); pos != std::string_view::npos;
       pos = value.find(kDigestOpen, pos + kDigestOpen.size())) {
    auto m = MatchFmt(value, pos, kDigestFmt);
    if (!m || m->nums[0] < 0 || m->nums[1] <= 0) continue;
    return FoundMarker{pos, std::string(value.substr(pos, m->end - pos)), m->nums[1], ""};
  }
  return std::nullopt;
}

// 0 stands for no pointer, and a row of 0 or one past 64 bits reads the same. The offset is
// checked first because substr throws past the end. The number ends at the first non-digit:
// "id=12, x" gives 12.
int64_t headerPointerRowAfter(std::string_view text, size_t offset) {
  if (offset > text.size() || text.substr(offset, kHeaderPointer.size()) != kHeaderPointer) return 0;
  size_t i = offset + kHeaderPointer.size();
  size_t j = i;
  while (j < text.size() && IsDigit(text[j])) ++j;
  if (j == i) return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data() + i, text.data() + j, v);
  if (ec != std::errc() || p != text.data() + j || v <= 0) return 0;
  return v;
}

std::optional<FoundMarker> findHeaderMarker(std::string_view value) {
  static constexpr std::string_view kAgeLabels[] = {
      "[elided: diff output, read %d+ rounds ago; digest-capped]",
      "[elided: diff output, read %d+ rounds ago]",
      "[elided: read %d+ rounds ago; digest-capped]",
      "[elided: read %d+ rounds ago]",
  };
  static constexpr std::string_view kInheritedLabels[] = {
      "[elided: inherited from the seed's transcript; digest-capped]",
      "[elided: inherited from the seed's transcript]",
  };
  for (size_t pos = value.find(kArgumentOpen); pos != std::string_view::npos;
       pos = value.find(kArgumentOpen, pos + kArgumentOpen.size())) {
    std::optional<size_t> end;
    for (auto fmt : kAgeLabels) {
      auto m = MatchFmt(value, pos, fmt);
      if (m && m->nums[0] > 0) {
        end = m->end;
        break;
      }
    }
    if (!end) {
      for (auto label : kInheritedLabels) {
        if (value.substr(pos, label.size()) == label) {
          end = pos + label.size();
          break;
        }
      }
    }
    if (!end) continue;
    // The pointer follows the label and is not part of Marker; a header without one is still a
    // marker, with row 0.
    return FoundMarker{pos, std::string(value.substr(pos, *end - pos)), headerPointerRowAfter(value, *end), ""};
  }
  return std::nullopt;
}

// Splits a note from its end: "failed bash call; full arguments: tool_output id=12" gives Tool
// "bash" and Row 12. Without a pointer Row stays 0, but a pointer with a bad or non-positive
// number spoils the whole note.
std::optional<FailedNote> failedNoteParts(std::string_view inner) {
  int64_t row = 0;
  std::string_view rest = inner;
  if (size_t p = inner.rfind(kArgsPointer); p != std::string_view::npos) {
    auto n = WholeInt(inner.substr(p + kArgsPointer.size()));
    if (!n || *n <= 0) return std::nullopt;
    row = *n;
    rest = inner.substr(0, p);
  }
  constexpr std::string_view kHead = "failed ", kTail = " call";
  // 13 is 7 for the head, 5 for the tail and 1 for the shortest tool name; it also keeps head and
  // tail from overlapping and the length below from wrapping.
  if (rest.size() < 13 || rest.substr(0, kHead.size()) != kHead ||
      rest.substr(rest.size() - kTail.size()) != kTail) {
    return std::nullopt;
  }
  std::string_view tool = rest.substr(kHead.size(), rest.size() - kHead.size() - kTail.size());
  if (tool.find_first_of(" \";") != std::string_view::npos) return std::nullopt;
  return FailedNote{std::string(tool), row};
}

std::optional<FoundMarker> findFailedNoteMarker(std::string_view value) {
  // The note of a written marker holds no '"' (a tool name with one is never written), so a
  // candidate ends at the first '"' after its opening and the scan stays linear.
  for (size_t pos = value.find(kFailedOpen); pos != std::string_view::npos;
       pos = value.find(kFailedOpen, pos + kFailedOpen.size())) {
    size_t inner_start = pos + kFailedOpen.size();
    size_t quote = value.find('"', inner_start);
    if (quote == std::string_view::npos) break;  // no later opening can close either
    if (quote + 1 >= value.size() || value[quote + 1] != '}') continue;
    auto parts = failedNoteParts(value.substr(inner_start, quote - inner_start));
    if (!parts) continue;
    std::string_view whole = value.substr(pos, quote + 2 - pos);
    // Writing the marker again from its parts ties this reader to the writer: if
    // FailedArgumentsMarker changes its output, texts in the earlier form stop matching here.
    if (FailedArgumentsMarker(parts->Tool, parts->Row) != whole) continue;
    return FoundMarker{pos, std::string(whole), parts->Row, ""};
  }
  return std::nullopt;
}

std::optional<AppliedNote> appliedNoteParts(std::string_view note) {
  auto m = MatchFmt(note, 0, kNoteFmt);
  if (!m || m->end != note.size() || m->nums[0] < 0 || m->nums[1] <= 0) return std::nullopt;
  return AppliedNote{m->nums[0], m->nums[1]};
}

std::optional<FoundMarker> findAppliedArgsMarker(std::string_view value) {
  // A written marker is one object of string notes: no second opening fits inside one (a '"' in
  // a string is always escaped), so a candidate that reaches the next opening is skipped unread,
  // and the first "}}" found is kept while the scan moves past openings before it. Linear.
  size_t close = 0;
  bool have_close = false;
  for (size_t pos = value.find(kAppliedOpen); pos != std::string_view::npos;) {
    const size_t next = value.find(kAppliedOpen, pos + 1);
    if (!have_close || close < pos + kAppliedOpen.size()) {
      close = value.find("}}", pos + kAppliedOpen.size());
      have_close = true;
    }
    if (close == std::string_view::npos) break;  // nothing later can close either
    if (next != std::string_view::npos && next < close) {
      pos = next;
      continue;
    }
    std::string_view cand = value.substr(pos, close + 2 - pos);
    // Moved on before the checks, so each continue below goes to the next opening and npos ends
    // the loop. cand keeps the old position, from which Start is worked out at the end.
    pos = next;
    auto v = json::ParseSorted(cand);
    if (!v || !v->is_object() || v->size() != 1 || !v->contains("_elided")) continue;
    const auto& inner = (*v)["_elided"];
    if (!inner.is_object() || inner.empty()) continue;
    // Every note must read, not just the first; that is also what makes using the first note below
    // valid.
    bool ok = true;
    for (const auto& [field, note] : inner.items()) {
      if (!note.is_string() || !appliedNoteParts(note.get_ref<const std::string&>())) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    // Spaces, unsorted or repeated keys and needless escapes survive the parse but not this
    // comparison.
    if (json::Encode(*v) != cand) continue;
    auto first = inner.begin();
    auto note = appliedNoteParts(first->get_ref<const std::string&>());
    // Only the first field in key order is reported: notes for "a" with id=5 and "b" with id=6
    // give Field "a" and row 5.
    return FoundMarker{static_cast<size_t>(cand.data() - value.data()), std::string(cand), note->Row, first.key()};
  }
  return std::nullopt;
}

std::optional<TranscriptMarker> FindTranscriptMarker(std::string_view value) {
  std::optional<TranscriptMarker> best;
  size_t best_start = 0;
  auto consider = [&](const std::optional<FoundMarker>& m, const char* grammar) {
    if (!m || (best && m->Start >= best_start)) return;
    best = TranscriptMarker{grammar, m->Marker, m->RowID};
    best_start = m->Start;
  };
  if (auto a = ArgumentInstance(value)) {
    a->RowID = ElidedArgumentMarkerRow(a->Marker).value_or(0);
    consider(a, "argument");
  }
  consider(findDigestMarker(value), "digest");
  consider(findHeaderMarker(value), "header");
  consider(findFailedNoteMarker(value), "failed-call");
  consider(findAppliedArgsMarker(value), "applied-args");
  return best;
}

// The number after the last phrase must run to the end of the note: "id=5" gives 5, "id=5." gives
// 0. A missing phrase and a negative id give 0 as well.
int64_t elidedPointerRow(std::string_view note) {
  constexpr std::string_view kPhrase = "full arguments: tool_output id=";
  size_t p = note.rfind(kPhrase);
  if (p == std::string_view::npos) return 0;
  auto n = WholeInt(note.substr(p + kPhrase.size()));
  if (!n || *n < 0) return 0;
  return *n;
}

// Cuts at the last dot, then at the first bracket: "a.list[2]" gives "list", "list[2].text" gives
// "text" and "[3]" gives an empty leaf.
std::string elidedFieldLeaf(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string_view leaf = dot == std::string_view::npos ? path : path.substr(dot + 1);
  if (size_t b = leaf.find('['); b != std::string_view::npos) leaf = leaf.substr(0, b);
  return std::string(leaf);
}

std::optional<ElidedArgument> FindElidedArgument(std::string_view tool, std::string_view args_json) {
  auto v = json::ParseSorted(args_json);
  if (!v || !v->is_object()) return std::nullopt;
  if (auto it = v->find("_elided"); it != v->end()) {
    // Any string under a root "_elided" is a hit, even one that is no well-formed note; its row is
    // 0 unless it ends in a pointer.
    if (it->is_string()) {
      const auto& s = it->get_ref<const std::string&>();
      return ElidedArgument{"_elided", s, elidedPointerRow(s), "failed-call", false};
    }
    if (it->is_object()) {
      // The raw text goes in, not the parsed value, because the match is on the original bytes. An
      // object that does not match falls through to the walk, where its strings are looked at like
      // any others.
      if (auto hit = appliedArgsMarkerAtRoot(args_json)) return hit;
    }
  }
  return findElidedField(*v, writtenArgumentFields(tool));
}

}  // namespace kiv::db
