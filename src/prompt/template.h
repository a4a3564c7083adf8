// A small text-template engine for the prompt texts.
//
// It implements the subset of Go's text/template syntax that the prompt templates use: literal
// text; {{.Field}}, {{.A.B}}, {{.}}, {{$}} and variables ($i, $e, $x.Field); {{if}} with
// {{else if}} and {{else}}; {{range .List}} with an optional "$i, $e :=" or "$e :=" binding and an
// optional {{else}}; {{$x := ...}}; parenthesised calls; the functions eq, ne, gt, len, and, or,
// not and printf (verbs %q %d %s %v %%); comments {{/* */}}; and "{{- " / " -}}" trimming of the
// adjacent white space. A source file holds {{define "name"}}...{{end}} blocks; anything outside
// them is checked for syntax and otherwise ignored. Output is plain text: nothing is escaped.
//
// Empty text, 0, false and an empty list are false in conditions; everything else is true.
//
// A TemplateSet is filled once (Parse) and then only read (Execute), so any number of threads may
// execute from a set that is no longer being parsed into.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kiv::prompt {

class Value;
struct RecordField;

// A data value handed to a template: text, a 64-bit integer, a boolean, a list of values, or a
// record (named fields in declaration order).
class Value {
 public:
  using List = std::vector<Value>;
  using Record = std::vector<RecordField>;
  enum class Kind { kText, kInt, kBool, kList, kRecord };

  // The constructors are defined below RecordField: building the variant needs every
  // alternative complete (clang checks this where the body stands).
  // The empty text.
  Value();
  Value(std::string s);
  Value(std::string_view s);
  // Without this a string literal would pick the bool constructor.
  Value(const char* s);
  Value(bool b);
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i);
  Value(List l);
  Value(Record r);

  // A list of texts.
  static Value Strings(const std::vector<std::string>& items);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // Accessors; each requires the matching kind.
  const std::string& text() const { return std::get<std::string>(v_); }
  int64_t integer() const { return std::get<int64_t>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  const List& list() const { return std::get<List>(v_); }
  const Record& record() const { return std::get<Record>(v_); }

  // The record field of that name, or nullptr (also when this is not a record).
  const Value* Field(std::string_view name) const;

 private:
  std::variant<std::string, int64_t, bool, List, Record> v_;
};

struct RecordField {
  std::string name;
  Value value;
};

inline Value::Value() : v_(std::string()) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(bool b) : v_(b) {}
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
inline Value::Value(T i) : v_(static_cast<int64_t>(i)) {}
inline Value::Value(List l) : v_(std::move(l)) {}
inline Value::Value(Record r) : v_(std::move(r)) {}

// The lower-case name of a kind, as execution errors write it ("text", "int", ...).
std::string_view KindName(Value::Kind kind);

namespace detail {
struct Template;
}  // namespace detail

// A set of named templates.
class TemplateSet {
 public:
  TemplateSet();
  ~TemplateSet();
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

  // Parses one source and adds every {{define}} in it. source_name names the source in error
  // messages ("template: <source_name>:<line>: <what>"). On error nothing is added. Defining a
  // name that the set already holds is an error.
  Status Parse(std::string_view source_name, std::string_view text);

  bool Has(std::string_view name) const;
  // The defined names in byte order.
  std::vector<std::string> Names() const;
  // The names defined by the last successful Parse, in source order.
  const std::vector<std::string>& LastDefined() const { return last_defined_; }

  // Executes the named template with data as dot (and $).
  Result<std::string> Execute(std::string_view name, const Value& data) const;

 private:
  std::map<std::string, std::shared_ptr<const detail::Template>, std::less<>> templates_;
  std::vector<std::string> last_defined_;
};

}  // namespace kiv::prompt
