#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <exception>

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

template <class J>
void EncodeValue(std::string& out, const J& v, int indent, int depth);

void Newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

template <class J>
void EncodeValue(std::string& out, const J& v, int indent, int depth) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
    case value_t::number_unsigned: {
      char buf[24];
      std::to_chars_result r = v.type() == value_t::number_integer
                                   ? std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>())
                                   : std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case value_t::number_float:
      format_internal::AppendFloatJSON(out, v.template get<double>());
      return;
    case value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return;
    case value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) Newline(out, indent, depth + 1);
        EncodeValue(out, e, indent, depth + 1);
      }
      if (indent > 0) Newline(out, indent, depth);
      out.push_back(']');
      return;
    }
    case value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) Newline(out, indent, depth + 1);
        AppendString(out, it.key());
        out.push_back(':');
        if (indent > 0) out.push_back(' ');
        EncodeValue(out, it.value(), indent, depth + 1);
      }
      if (indent > 0) Newline(out, indent, depth);
      out.push_back('}');
      return;
    }
    case value_t::null:
    case value_t::binary:     // never built by this program; JSON has no form for it
    case value_t::discarded:  // only a parser callback makes one
    default:
      out += "null";
      return;
  }
}

template <class J>
std::string EncodeWith(const J& v, int indent) {
  try {
    std::string out;
    EncodeValue(out, v, indent, 0);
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
Result<J> ParseAs(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Error("invalid json: " + ParserMessage(e)));
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const size_t n = s.size();
  size_t start = 0;  // start of the pending run of bytes written as they are
  size_t i = 0;
  while (i < n) {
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

Result<Value> Parse(std::string_view text) { return ParseAs<Value>(text); }
Result<Sorted> ParseSorted(std::string_view text) { return ParseAs<Sorted>(text); }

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

}  // namespace kiv::json
