#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/format_internal.h"

namespace kiv::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// For each ASCII byte: 0 when it is written as is, else the letter of its short escape, or 'u'
// for \u00XX. Non-ASCII bytes are handled by the UTF-8 path.
struct EscapeTable {
  char code[128];
  constexpr EscapeTable() : code() {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code['\b'] = 'b';
    code['\f'] = 'f';
    code['\n'] = 'n';
    code['\r'] = 'r';
    code['\t'] = 't';
    code['"'] = '"';
    code['\\'] = '\\';
    // Escaped so that JSON placed inside HTML cannot open or close a tag or an entity.
    code['<'] = 'u';
    code['>'] = 'u';
    code['&'] = 'u';
  }
};
constexpr EscapeTable kEscape;

void Newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// Writes a value that holds no array or object member; false for an array or object.
template <class J>
bool EncodeScalar(std::string& out, const J& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::array:
    case value_t::object:
      return false;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return true;
    case value_t::number_integer:
    case value_t::number_unsigned: {
      char buf[24];
      std::to_chars_result r = v.type() == value_t::number_integer
                                   ? std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>())
                                   : std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
      out.append(buf, r.ptr);
      return true;
    }
    case value_t::number_float:
      format_internal::AppendFloatJSON(out, v.template get<double>());
      return true;
    case value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return true;
    case value_t::null:
    case value_t::binary:     // never built by this program; JSON has no form for it
    case value_t::discarded:  // only a parser callback makes one
    default:
      out += "null";
      return true;
  }
}

// Depth-first with an explicit stack of open containers: a value nested a million levels deep
// costs heap, never stack.
template <class J>
void EncodeValue(std::string& out, const J& root, int indent) {
  struct Open {
    const J* container;
    typename J::const_iterator next;
    bool is_object;
  };
  std::vector<Open> stack;
  const J* v = &root;
  while (true) {
    // Write v, opening it when it is a non-empty container.
    if (!EncodeScalar(out, *v)) {
      bool is_object = v->is_object();
      if (v->empty()) {
        out += is_object ? "{}" : "[]";
      } else {
        out.push_back(is_object ? '{' : '[');
        stack.push_back(Open{v, v->cbegin(), is_object});
      }
    }
    // Find the next member to write, closing every container that has none left.
    v = nullptr;
    while (!stack.empty()) {
      Open& top = stack.back();
      const int depth = static_cast<int>(stack.size());
      if (top.next == top.container->cend()) {
        if (indent > 0) Newline(out, indent, depth - 1);
        out.push_back(top.is_object ? '}' : ']');
        stack.pop_back();
        continue;
      }
      if (top.next != top.container->cbegin()) out.push_back(',');
      if (indent > 0) Newline(out, indent, depth);
      if (top.is_object) {
        AppendString(out, top.next.key());
        out.push_back(':');
        if (indent > 0) out.push_back(' ');
      }
      v = &*top.next;
      ++top.next;
      break;
    }
    if (v == nullptr) return;
  }
}

template <class J>
std::string EncodeWith(const J& v, int indent) {
  try {
    std::string out;
    EncodeValue(out, v, indent);
    return out;
  } catch (...) {
    // Only allocation can fail here; a caller that must never see an exception gets null.
    return "null";
  }
}

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
std::string ParserMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (!m.empty() && m.front() == '[') {
    if (size_t close = m.find("] "); close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

template <class J>
Result<J> ParseAs(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes) {
    return Fail(Error(fmt::format("json text of {} bytes is over the limit of {} bytes", text.size(),
                                  limits.max_bytes))
                    .WithKind(ErrTooLarge));
  }
  if (!DepthWithin(text, limits.max_depth)) {
    return Fail(Error(fmt::format("json nests deeper than {} levels", limits.max_depth)).WithKind(ErrTooDeep));
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Error("invalid json: " + ParserMessage(e)));
  }
}

}  // namespace

// Whether any of the 8 bytes of w needs a look of its own: not ASCII, a control byte, or one that
// is escaped. Word at a time: request bodies are mostly long plain text.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
constexpr uint64_t hasZeroByte(uint64_t v) { return (v - kOnes) & ~v & kHighs; }
constexpr uint64_t hasByte(uint64_t w, unsigned char c) { return hasZeroByte(w ^ (kOnes * c)); }
constexpr bool plainWord(uint64_t w) {
  return ((w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | hasByte(w, '"') | hasByte(w, '\\') | hasByte(w, '<') |
          hasByte(w, '>') | hasByte(w, '&')) == 0;
}

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const size_t n = s.size();
  size_t start = 0;  // start of the pending run of bytes written as they are
  size_t i = 0;
  while (i < n) {
    for (uint64_t w; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      if (!plainWord(w)) break;
    }
    if (i >= n) break;
    auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x80) {
      char code = kEscape.code[b];
      if (code == 0) {
        ++i;
        continue;
      }
      out.append(p + start, i - start);
      out.push_back('\\');
      if (code == 'u') {
        out += "u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(code);
      }
      start = ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == 0xFFFD && d.width == 1) {
      // Each byte that is not valid UTF-8 becomes U+FFFD, written as its UTF-8 bytes.
      out.append(p + start, i - start);
      out += "\xEF\xBF\xBD";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      out.append(p + start, i - start);
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  out.append(p + start, n - start);
  out.push_back('"');
}

std::string Encode(const Value& v) { return EncodeWith(v, 0); }
std::string Encode(const Sorted& v) { return EncodeWith(v, 0); }
std::string EncodeIndent(const Value& v) { return EncodeWith(v, 2); }
std::string EncodeIndent(const Sorted& v) { return EncodeWith(v, 2); }

Result<Value> Parse(std::string_view text, const Limits& limits) { return ParseAs<Value>(text, limits); }
Result<Sorted> ParseSorted(std::string_view text, const Limits& limits) { return ParseAs<Sorted>(text, limits); }

bool DepthWithin(std::string_view text, int max_depth) {
  int depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char c = *p++;
    if (c == '"') {
      // Skip the string: its brackets are text. An unclosed string ends the scan; the parser
      // reports it.
      while (p < end) {
        char d = *p++;
        if (d == '\\') {
          if (p < end) ++p;
        } else if (d == '"') {
          break;
        }
      }
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return true;
}

Value SortedObject(const Value& object) {
  if (!object.is_object()) return object;
  std::vector<Value::const_iterator> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) members.push_back(it);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.key() < b.key(); });
  Value out = Value::object();
  for (const auto& it : members) out[it.key()] = it.value();
  return out;
}


std::string_view TypeText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "a string";
    case Value::value_t::boolean: return "a boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "a number";
    case Value::value_t::object: return "an object";
    case Value::value_t::array: return "an array";
    default: return "null";
  }
}

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error wrongType(std::string_view where, const Value& v, std::string_view want) {
  return Error(fmt::format("{}: {} where {} is expected", where, TypeText(v), want));
}

}  // namespace

Result<RecordReader> RecordReader::Of(const Value& v, std::string where) {
  if (!v.is_object()) {
    return Fail(Error(fmt::format("{}{}{} where an object is expected", where, where.empty() ? "" : ": ",
                                  TypeText(v))));
  }
  return RecordReader(v, std::move(where));
}

std::string RecordReader::PathOf(std::string_view name) const {
  if (where_.empty()) return std::string(name);
  return fmt::format("{}.{}", where_, name);
}

const Value* RecordReader::Find(std::string_view name) const {
  const Value* found = nullptr;
  for (const auto& [key, value] : object_->items()) {
    if (equalFoldASCII(key, name)) found = &value;
  }
  return found;
}

Status RecordReader::String(std::string_view name, std::string& out) const {
  const Value* v = Find(name);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(wrongType(PathOf(name), *v, "a string"));
  out = v->get<std::string>();
  return Ok();
}

Status RecordReader::Int(std::string_view name, int64_t& out) const {
  const Value* v = Find(name);
  if (v == nullptr || v->is_null()) return Ok();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(Error(fmt::format("{}: {} is out of range", PathOf(name), u)));
    out = static_cast<int64_t>(u);
    return Ok();
  }
  if (!v->is_number_integer()) return Fail(wrongType(PathOf(name), *v, "a whole number"));
  out = v->get<int64_t>();
  return Ok();
}

Status RecordReader::Double(std::string_view name, double& out) const {
  const Value* v = Find(name);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_number()) return Fail(wrongType(PathOf(name), *v, "a number"));
  out = v->get<double>();
  return Ok();
}

Status RecordReader::Bool(std::string_view name, bool& out) const {
  const Value* v = Find(name);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(wrongType(PathOf(name), *v, "a boolean"));
  out = v->get<bool>();
  return Ok();
}

Status RecordReader::Strings(std::string_view name, std::vector<std::string>& out) const {
  const Value* v = Find(name);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(wrongType(PathOf(name), *v, "an array"));
  std::vector<std::string> items;
  items.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const Value& item = (*v)[i];
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return Fail(wrongType(fmt::format("{}[{}]", PathOf(name), i), item, "a string"));
    }
  }
  out = std::move(items);
  return Ok();
}

Status RecordReader::Record(std::string_view name, const std::function<Status(const RecordReader&)>& read) const {
  const Value* v = Find(name);
  if (v == nullptr || v->is_null()) return Ok();
  auto inner = Of(*v, PathOf(name));
  if (!inner) return Fail(inner.error());
  return read(*inner);
}

}  // namespace kiv::json
