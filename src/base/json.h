// The one canonical JSON encoder.
//
// Everything the program writes as JSON (stored columns compared byte for byte, wire messages,
// reports) goes through Encode, never through nlohmann's dump(): compact; object members in the
// order the value holds them (so a record built field by field keeps its declaration order, and
// nlohmann::json objects, which are sorted maps, come out in ascending byte order of keys);
// "<", ">", "&" as \u003c \u003e \u0026; other control characters as \b \f \n \r \t or \u00XX;
// U+2028 and U+2029 escaped; each byte of invalid UTF-8 replaced by U+FFFD (its raw UTF-8 bytes,
// so the output encodes to itself again); floats in the shortest form that reads back the same
// (FloatJSON: 1e+21, 1e-7; NaN and infinities as null). It never throws.
//
// Records: build an nlohmann::ordered_json field by field in declaration order. Key-value maps:
// use SortedObject (or an nlohmann::json object) so their keys come out in byte order. A list
// that was never made is null; an empty one is [].
//
// Reading: Parse and ParseSorted are the one way to read JSON that came from outside the process
// (peers, providers, files, stored text, models' tool arguments). Before a tree is built, the
// text is checked against a size, a nesting-depth and (when asked) a value-count bound in one
// linear scan, so a hostile document is refused with a clear error instead of exhausting the
// stack, memory or time. The tree is then built by a reader of this file in one pass (long
// strings are copied in runs, objects are appended to and checked for repeated keys once), at a
// few times nlohmann's own parser's speed and with no copies of the text beside the tree: a
// 64 MiB string takes its own size once more. It reads what nlohmann reads, to the same values
// (repeated keys: the last value, at the first key's place); for a short text that it refuses,
// nlohmann's message is given. The encoder walks values with an explicit stack, so no value, however deep, can overflow
// the thread's stack while being written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace kiv::json {

using Value = nlohmann::ordered_json;  // records keep insertion (declaration) order
using Sorted = nlohmann::json;          // maps keep their keys in ascending byte order

// Compact canonical text.
std::string Encode(const Value& v);
std::string Encode(const Sorted& v);
// Canonical text with two-space indentation (objects and arrays one member a line; empty ones
// stay "{}" and "[]").
std::string EncodeIndent(const Value& v);
std::string EncodeIndent(const Sorted& v);

// Appends the JSON string literal for s (quotes included, escapes as above).
void AppendString(std::string& out, std::string_view s);

// Bounds of the reader. A few hundred levels is far more than any message of this system holds.
inline constexpr size_t kMaxTextBytes = 64u << 20;
inline constexpr int kMaxDepth = 512;
struct Limits {
  size_t max_bytes = kMaxTextBytes;
  int max_depth = kMaxDepth;
  // The most values (scalars, arrays and objects, object keys not counted) the text may hold;
  // 0 for no bound. What a tree costs is per value (16 to ~100 bytes each), not per byte: a
  // dense "[0,0,...]" would take eight times its size.
  size_t max_values = 0;
};

// Sentinels of the reader's bounds, tested with Is().
inline const ErrorKind ErrTooDeep{"json nesting too deep"};
inline const ErrorKind ErrTooLarge{"json text too large"};
inline const ErrorKind ErrTooMany{"json holds too many values"};

// Parses text into a value; malformed input gives an error naming the position, text over the
// limits an error of kind ErrTooLarge, ErrTooDeep or ErrTooMany. Never throws.
Result<Value> Parse(std::string_view text, const Limits& limits = {});
Result<Sorted> ParseSorted(std::string_view text, const Limits& limits = {});

// Whether no array or object in text nests deeper than max_depth (string contents are skipped).
// Linear, and reads nothing past text; malformed text is judged only by its brackets.
bool DepthWithin(std::string_view text, int max_depth);
// The values text holds (for valid JSON exactly, else a count by the same rules), counting no
// further than stop_after + 1. Linear; string contents are skipped.
size_t CountValues(std::string_view text, size_t stop_after = SIZE_MAX);

// A JSON object whose members come out sorted by key in byte order, built from an ordered value.
Value SortedObject(const Value& object);

// Reads a record out of a parsed object the way this system reads JSON input everywhere:
// members match fields by name without regard to ASCII letter case (of several matching members
// the last one wins), members no field asks for are ignored, a null leaves the field as it was,
// and a value of the wrong type fails, naming where it stands ("[2].anchor.kind: a number where
// a string is expected"). The reader borrows the object; keep it alive while reading.
//
//   auto r = json::RecordReader::Of(value);
//   if (!r) return r.error();
//   if (auto st = r->String("id", q.id); !st) return st;
class RecordReader {
 public:
  // Fails unless v is an object. where prefixes the field names in errors ("" for none).
  static Result<RecordReader> Of(const Value& v, std::string where = "");

  // The member matching name, or nullptr.
  const Value* Find(std::string_view name) const;
  Status String(std::string_view name, std::string& out) const;
  Status Int(std::string_view name, int64_t& out) const;
  Status Double(std::string_view name, double& out) const;
  Status Bool(std::string_view name, bool& out) const;
  Status Strings(std::string_view name, std::vector<std::string>& out) const;
  // A nested record: read gets a reader of the member when it is present and not null.
  Status Record(std::string_view name, const std::function<Status(const RecordReader&)>& read) const;

  // Where a field of this record stands, for errors ("[2].anchor.kind").
  std::string PathOf(std::string_view name) const;

 private:
  RecordReader(const Value& object, std::string where) : object_(&object), where_(std::move(where)) {}
  const Value* object_;
  std::string where_;
};

// "a string", "a number", "a boolean", "an object", "an array" or "null".
std::string_view TypeText(const Value& v);

}  // namespace kiv::json
