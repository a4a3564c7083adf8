// Navigation questions and their answer anchors.
//
// A question names a file of the measured repository and one spot in it, the anchor: a top-level
// Go declaration ("go-symbol"), a YAML key path ("yaml-path"), a Markdown heading ("heading") or
// a literal line of text ("text"). This package reads and validates question files, resolves each
// anchor in a checkout (so a question whose answer moved or vanished is caught before any model
// is asked), grades a model's free-text answer, computes the version of a question set, and lists
// the anchors a file offers (Candidates).
//
// Reads files, never writes; no state besides regular expressions compiled once; safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/jsonrecordfwd.h"

namespace kiv::anchors {

// The anchor kinds, spelled as question files spell them.
inline constexpr std::string_view kGoSymbol = "go-symbol";
inline constexpr std::string_view kYAMLPath = "yaml-path";
inline constexpr std::string_view kHeading = "heading";
inline constexpr std::string_view kText = "text";

// Largest file an anchor is looked up in (a parsed YAML or Go file costs many times its size).
inline constexpr size_t kMaxAnchorFileBytes = 16u << 20;

struct Anchor {
  std::string kind;   // JSON "kind"
  std::string value;  // JSON "value"
  bool operator==(const Anchor&) const = default;
};

struct Question {
  std::string id;        // JSON "id": unique within the file
  std::string question;  // JSON "question": the text the model is asked
  std::string file;      // JSON "file": repository-relative, "/" separated
  Anchor anchor;         // JSON "anchor"
  bool operator==(const Question&) const = default;
};

// The records' JSON forms, read and written by the same tables.
const json::Fields<Anchor>& AnchorFields();
const json::Fields<Question>& QuestionFields();
json::Value ToJSON(const Anchor& a);
json::Value ToJSON(const Question& q);

// Reads a question file: a JSON array of questions, each valid, with unique ids, in file order.
Result<std::vector<Question>> Load(std::string_view bytes);

// One question's rules; position (0-based) names a question without an id.
Status ValidateQuestion(size_t position, const Question& q);

// Finds the anchor in root/q.file and returns the text an answer must name: the value for a
// go-symbol, heading or text anchor, the canonical path for a yaml-path anchor.
Result<std::string> Resolve(const std::string& root, const Question& q);

struct Grading {
  bool file_right = false;
  bool anchor_right = false;
};
// Grades an answer: the file is right when the answer holds the question's path; the anchor when
// it names the go-symbol as a whole word, or holds the resolved literal (Resolve's text) with no
// word character before it and no word character or apostrophe after it.
Grading Grade(std::string_view answer, const Question& q, std::string_view literal);

// 16 lower-case hex digits that change with any question's text, file or anchor, and not with
// the questions' order.
std::string Version(const std::vector<Question>& questions);

struct Heading {
  std::string text;
  bool ok = false;  // the line is a heading
};
// A Markdown ATX heading line's text: one to six #s, one blank, the text without trailing blanks
// and without a closing run of #s.
Heading HeadingText(std::string_view line);

// One segment of a YAML key path: a key and its list indexes.
struct YamlStep {
  std::string key;
  std::vector<int64_t> indexes;
  bool operator==(const YamlStep&) const = default;
};
// "servers[2].name" -> {servers [2]} {name}. No escaping: a key holding ".", "[" or "]" cannot be
// addressed.
Result<std::vector<YamlStep>> ParseYAMLPath(std::string_view value);
std::string RenderYAMLPath(const std::vector<YamlStep>& steps);

// Every anchor the file at path offers, by its name's ending (case matters): ".go" its top-level
// declarations' names, ".yaml"/".yml" its string key paths (lists not entered), ".md"/".markdown"
// its headings; any other file nothing.
Result<std::vector<Anchor>> Candidates(const std::string& path);

}  // namespace kiv::anchors
