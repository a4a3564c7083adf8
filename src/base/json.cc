#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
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

namespace {

// ---- the reader ----

// Bytes of a string literal that need a look of their own: the quote, the backslash, control
// bytes and (for UTF-8 checks) bytes outside ASCII. Word at a time: long strings are the bulk of
// large texts.
constexpr bool plainStringWord(uint64_t w) {
  return ((w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | hasByte(w, '"') | hasByte(w, '\\')) == 0;
}
constexpr bool quoteOrEscapeWord(uint64_t w) { return (hasByte(w, '"') | hasByte(w, '\\')) != 0; }

// Past the string literal whose opening quote was at p[-1]; end when it is unclosed.
const char* skipStringBody(const char* p, const char* end) {
  while (p < end) {
    for (uint64_t w; p + 8 <= end; p += 8) {
      std::memcpy(&w, p, 8);
      if (quoteOrEscapeWord(w)) break;
    }
    if (p >= end) return end;
    const char c = *p++;
    if (c == '"') return p;
    if (c == '\\' && p < end) ++p;
  }
  return end;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Shape {
  bool too_deep = false;
  size_t values = 0;
};

// One pass over text outside its strings: the nesting depth against max_depth, and the values,
// stopping once they pass max_values. A valid text of V values has V - 1 - (non-empty
// containers) commas, so V is the commas, plus one, plus each container whose first inner
// character is not its closing bracket.
Shape scanShape(std::string_view text, int max_depth, size_t max_values) {
  Shape s;
  s.values = text.empty() ? 0 : 1;
  int depth = 0;
  bool opened = false;  // the last significant character opened a container
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (isBlank(c)) continue;
    if (opened) {
      opened = false;
      if (c != ']' && c != '}') ++s.values;
    }
    switch (c) {
      case '"':
        p = skipStringBody(p, end);
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          s.too_deep = true;
          return s;
        }
        opened = true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
        ++s.values;
        break;
      default:
        break;
    }
    if (s.values > max_values) return s;
  }
  return s;
}

bool hexValue(char c, unsigned& v) {
  if (c >= '0' && c <= '9') {
    v = v * 16 + static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    v = v * 16 + static_cast<unsigned>(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

// The length of the well-formed UTF-8 sequence at p (its first byte 0x80 or above), 0 when it is
// not one: the shared decoder takes an ill-formed sequence one byte at a time.
size_t utf8Sequence(const char* p, const char* end) {
  const DecodedRune r = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
  return r.width >= 2 ? r.width : 0;
}

// Builds a tree from text in one pass, iteratively (the depth was bounded by the scan before).
template <class J>
class Reader {
 public:
  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // False with error() set when the text is not one JSON value.
  bool Read(J& out) {
    // A byte order mark before the value is allowed, as nlohmann allows it.
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    J* slot = &out;
    while (true) {
      // Read one value into *slot; a container that opens here is pushed, and its first member
      // is read next.
      J* first = nullptr;
      if (!value(slot, first)) return false;
      if (first != nullptr) {
        slot = first;
        continue;
      }
      // Close the containers that end here; find the slot of the next member.
      slot = nullptr;
      while (!stack_.empty()) {
        Open& top = stack_.back();
        skipBlanks();
        if (p_ >= end_) return fail("unexpected end of input");
        const char c = *p_;
        if (c == ',') {
          ++p_;
          slot = top.object ? member(top) : &top.array->emplace_back();
          if (slot == nullptr) return false;
          break;
        }
        if (c == (top.object ? '}' : ']')) {
          ++p_;
          if (top.object) closeObject(top);
          stack_.pop_back();
          continue;
        }
        return fail(top.object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
      if (slot == nullptr) break;
    }
    skipBlanks();
    if (p_ != end_) return fail("unexpected text after the value");
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  using Array = typename J::array_t;
  using Object = typename J::object_t;
  static constexpr bool kOrdered = std::is_same_v<J, Value>;

  struct Open {
    bool object;
    Array* array = nullptr;
    Object* members = nullptr;
  };

  bool fail(std::string_view what) {
    error_ = fmt::format("invalid json: {} at byte {}", what, p_ - begin_);
    return false;
  }

  void skipBlanks() {
    while (p_ < end_ && isBlank(*p_)) ++p_;
  }

  // The value at p_ into *slot. When it opens a non-empty container, first is the slot of its
  // first member (the container is pushed); otherwise the value is whole and first is null.
  bool value(J* slot, J*& first) {
    skipBlanks();
    if (p_ >= end_) return fail("unexpected end of input");
    switch (*p_) {
      case '{': {
        ++p_;
        *slot = J::object();
        Open o{true, nullptr, &slot->template get_ref<Object&>()};
        skipBlanks();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          return true;
        }
        stack_.push_back(o);
        first = member(stack_.back());
        return first != nullptr;
      }
      case '[': {
        ++p_;
        *slot = J::array();
        Open o{false, &slot->template get_ref<Array&>(), nullptr};
        skipBlanks();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          return true;
        }
        stack_.push_back(o);
        first = &o.array->emplace_back();
        return true;
      }
      case '"': {
        std::string s;
        if (!string(s)) return false;
        *slot = std::move(s);
        return true;
      }
      case 't':
        return literal("true", slot, J(true));
      case 'f':
        return literal("false", slot, J(false));
      case 'n':
        return literal("null", slot, J(nullptr));
      default:
        return number(slot);
    }
  }

  bool literal(std::string_view word, J* slot, J v) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail("invalid literal");
    }
    p_ += word.size();
    *slot = std::move(v);
    return true;
  }

  // The slot of the next member of the open object o, its key read ("key" :).
  J* member(Open& o) {
    skipBlanks();
    if (p_ >= end_ || *p_ != '"') {
      fail("expected an object key");
      return nullptr;
    }
    std::string key;
    if (!string(key)) return nullptr;
    skipBlanks();
    if (p_ >= end_ || *p_ != ':') {
      fail("expected ':'");
      return nullptr;
    }
    ++p_;
    if constexpr (kOrdered) {
      // Appended without a look for the same key: repeated keys are settled when the object closes.
      auto& members = static_cast<typename Object::Container&>(*o.members);
      return &members.emplace_back(std::move(key), nullptr).second;
    } else {
      return &o.members->insert_or_assign(std::move(key), J()).first->second;
    }
  }

  // A repeated key keeps its first place and its last value, as nlohmann's reader leaves it.
  // Settled once per object, in n log n: a wide object costs no look-up per member.
  void closeObject(Open& o) {
    if constexpr (kOrdered) {
      auto& members = static_cast<typename Object::Container&>(*o.members);
      const size_t n = members.size();
      if (n < 2) return;
      if (n <= 16) {
        bool repeated = false;
        for (size_t i = 1; i < n && !repeated; ++i) {
          for (size_t j = 0; j < i && !repeated; ++j) repeated = members[i].first == members[j].first;
        }
        if (!repeated) return;
      }
      std::vector<uint32_t> order(n);
      for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
      std::stable_sort(order.begin(), order.end(),
                       [&](uint32_t a, uint32_t b) { return members[a].first < members[b].first; });
      // take[i]: the member whose value the key at i keeps (its last), or none when i repeats.
      constexpr uint32_t kNone = UINT32_MAX;
      std::vector<uint32_t> take(n, kNone);
      bool repeated = false;
      for (size_t a = 0; a < n;) {
        size_t b = a + 1;
        while (b < n && members[order[b]].first == members[order[a]].first) ++b;
        take[order[a]] = order[b - 1];
        repeated = repeated || b - a > 1;
        a = b;
      }
      if (!repeated) return;
      typename Object::Container kept;
      kept.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        if (take[i] != kNone) kept.emplace_back(members[i].first, std::move(members[take[i]].second));
      }
      members.swap(kept);
    } else {
      (void)o;
    }
  }

  bool number(J* slot) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    auto digits = [&] {
      const char* from = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ > from;
    };
    if (p_ >= end_) return fail("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      p_ = start;
      return fail(negative ? "invalid number" : "unexpected character");
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      integral = false;
      if (!digits()) return fail("invalid number");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      integral = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return fail("invalid number");
    }
    if (integral) {
      if (negative) {
        int64_t v = 0;
        if (auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
          *slot = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        if (auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
          *slot = v;
          return true;
        }
      }
      // Out of range of a 64-bit integer: a float, as nlohmann reads it.
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Past the range of a double, or below its least value: strtod rounds the second to zero.
      std::string token(start, p_);
      d = std::strtod(token.c_str(), nullptr);
      if (!std::isfinite(d)) return fail("number overflow");
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return fail("invalid number");
    }
    *slot = d;
    return true;
  }

  // The string literal at p_ (its opening quote), decoded into out.
  bool string(std::string& out) {
    const char* body = ++p_;
    // The plain run at the start, word at a time; a string that is all plain is copied whole.
    const char* q = body;
    while (true) {
      for (uint64_t w; q + 8 <= end_; q += 8) {
        std::memcpy(&w, q, 8);
        if (!plainStringWord(w)) break;
      }
      while (q < end_) {
        const auto b = static_cast<unsigned char>(*q);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++q;
      }
      if (q >= end_ || *q == '"' || *q == '\\' || static_cast<unsigned char>(*q) < 0x20) break;
      // Bytes outside ASCII: a well-formed sequence stays in the run.
      const size_t n = utf8Sequence(q, end_);
      if (n == 0) {
        p_ = q;
        return fail("invalid UTF-8 in a string");
      }
      q += n;
    }
    if (q >= end_) {
      p_ = q;
      return fail("unclosed string");
    }
    if (*q == '"') {
      out.assign(body, q);
      p_ = q + 1;
      return true;
    }
    // Escapes or a control byte follow: the rest is decoded piece by piece, into room for all of
    // the literal's bytes (what it decodes to is never longer).
    const char* close = skipStringBody(q, end_);
    out.reserve(static_cast<size_t>(close - body));
    out.assign(body, q);
    p_ = q;
    while (true) {
      const char* run = p_;
      for (uint64_t w; p_ + 8 <= end_; p_ += 8) {
        std::memcpy(&w, p_, 8);
        if (!plainStringWord(w)) break;
      }
      while (p_ < end_) {
        const auto b = static_cast<unsigned char>(*p_);
        if (b == '"' || b == '\\' || b < 0x20) break;
        if (b >= 0x80) {
          const size_t n = utf8Sequence(p_, end_);
          if (n == 0) return fail("invalid UTF-8 in a string");
          p_ += n;
          continue;
        }
        ++p_;
      }
      out.append(run, p_);
      if (p_ >= end_) return fail("unclosed string");
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return fail("control character in a string");
      if (++p_ >= end_) return fail("unclosed string");
      switch (*p_++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return fail("invalid \\u escape");
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("high surrogate without its low half");
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("high surrogate without its low half");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendRune(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          --p_;
          return fail("invalid escape");
      }
    }
  }

  bool hex4(uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (!hexValue(p_[i], v)) return false;
    }
    p_ += 4;
    cp = v;
    return true;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::vector<Open> stack_;
  std::string error_;
};

// Texts up to this size that the reader refuses are read again by nlohmann for its message,
// which names line and column and what it met; past it the reader's own message is given.
constexpr size_t kDiagnoseBytes = 64u << 10;

template <class J>
Result<J> ParseAs(std::string_view text, const Limits& limits) {
  if (text.size() > limits.max_bytes) {
    return Fail(Error(fmt::format("json text of {} bytes is over the limit of {} bytes", text.size(),
                                  limits.max_bytes))
                    .WithKind(ErrTooLarge));
  }
  const size_t max_values = limits.max_values == 0 ? SIZE_MAX - 1 : limits.max_values;
  const Shape shape = scanShape(text, limits.max_depth, max_values);
  if (shape.too_deep) {
    return Fail(Error(fmt::format("json nests deeper than {} levels", limits.max_depth)).WithKind(ErrTooDeep));
  }
  if (shape.values > max_values) {
    return Fail(Error(fmt::format("json holds more than {} values", limits.max_values)).WithKind(ErrTooMany));
  }
  try {
    J out;
    Reader<J> reader(text);
    if (reader.Read(out)) return out;
    if (text.size() <= kDiagnoseBytes) {
      try {
        return J::parse(text.begin(), text.end());
      } catch (const std::exception& e) {
        return Fail(Error("invalid json: " + ParserMessage(e)));
      }
    }
    return Fail(Error(reader.error()));
  } catch (const std::exception& e) {
    // Only allocation fails here.
    return Fail(Error(fmt::format("invalid json: {}", e.what())));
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
  return !scanShape(text, max_depth, SIZE_MAX - 1).too_deep;
}

size_t CountValues(std::string_view text, size_t stop_after) {
  return scanShape(text, std::numeric_limits<int>::max(), stop_after == SIZE_MAX ? SIZE_MAX - 1 : stop_after).values;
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
