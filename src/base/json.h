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
// Parsing uses nlohmann; Parse and ParseSorted turn its exceptions into an Error.
#pragma once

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

// Parses text into a value; malformed input gives an error naming the position.
Result<Value> Parse(std::string_view text);
Result<Sorted> ParseSorted(std::string_view text);

// A JSON object whose members come out sorted by key in byte order, built from an ordered value.
Value SortedObject(const Value& object);

}  // namespace kiv::json
