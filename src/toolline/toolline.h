// How a tool call reads on one line, and how its answer reads.
//
// Clients show each tool call as its name and a short summary of the arguments that identify it
// (the path of a read_file, the verb and id of a job); the server tells clients whether a tool's
// answer is text, JSON or a mix. Both come from one table keyed by tool name, built once and
// read-only afterwards. Every routine is a pure function, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kiv::toolline {

// "text", "json" or "mixed"; empty for a tool the table lacks.
using Format = std::string;

// The display entry of one tool: the argument keys shown, in order (a key written "#id" shows a
// numeric id as #12), and the output format.
struct Spec {
  std::vector<std::string> Args;
  std::string Format;  // a Format value
};

// The table: one entry per registered tool.
const std::map<std::string, Spec, std::less<>>& Specs();

// The output format of a tool, "" when the table lacks it.
Format FormatOf(std::string_view tool);

// The one-line summary of a call's JSON arguments. Text that is not a JSON object comes back as
// it is; a tool the table lacks shows its first non-empty text member in key order.
std::string Line(std::string_view tool, std::string_view args);

// The shown values of keys in obj, joined with single blanks.
std::string renderKeys(const std::vector<std::string>& keys, const json::Value& obj);

// One value as the summary shows it; false when it shows nothing (booleans, objects, null).
struct Rendered {
  std::string text;
  bool rendered = false;
};
Rendered renderValue(const json::Value& v, bool numeric_id);

// The shortest decimal that reads back as the same double, without an exponent.
std::string strconvFormat(double v);

// The text made safe to print on one terminal line: control characters, line breaks and other
// non-printable characters written as escapes (\n, \t, \x1b, \u200b, \U0001xxxx).
std::string SanitizeArg(std::string_view s);

}  // namespace kiv::toolline
