/*
 * Checks a JSON encoder and a bounded reader built around nlohmann's value types, one keeping the
 * order of insertion and one sorting its keys. The encoder tests fix the exact output bytes,
 * including escapes, invalid UTF-8 and very deep values. The reader tests cover the limits on
 * bytes, depth and number of values, which refuse a text with their own error kinds. For
 * everything else the reader is compared with nlohmann's parser, on a list of edge cases and on
 * generated texts.
 */
#include "base/json.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <fmt/core.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kiv::json {
namespace {

struct StringCase {
  std::string in;
  std::string want;  // the encoded literal, quotes included
};

TEST(JsonStringTest, EscapesLikeTheCanonicalEncoder) {
  const StringCase cases[] = {
      {"", R"("")"},
      {"plain text / slash", R"("plain text / slash")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x1b[1m", R"("\u001b[1m")"},
      {"\x7f", "\"\x7f\""},  // DEL is not escaped
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"h\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe4\xb8\x96 \xf0\x9f\x98\x80\""},
      {"\xc2\xa0\xc2\x85", "\"\xc2\xa0\xc2\x85\""},  // valid non-ASCII stays raw, even controls
      // Each invalid byte becomes one U+FFFD.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3\x28", "\"\xef\xbf\xbd(\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xbc", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong '<' is no '<'
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << "input bytes: " << c.in;
    // A string inside a Value must come out just as it does from AppendString.
    EXPECT_EQ(Encode(Value(c.in)), c.want);
    // The same bytes at every offset of a longer plain run: plain text is passed over a word at a
    // time, so whatever needs a look must be found wherever it falls in one.
    const std::string inner = c.want.substr(1, c.want.size() - 2);
    // The padding adds up to 17 bytes on every turn, so the input slides through 18 offsets,
    // enough to reach each position in a word of 8 or 16 bytes. ASCII letters cannot complete a
    // truncated sequence such as e2 82, so the wanted inner text does not change.
    for (size_t k = 0; k <= 17; ++k) {
      std::string at;
      AppendString(at, std::string(k, 'a') + c.in + std::string(17 - k, 'b'));
      EXPECT_EQ(at, "\"" + std::string(k, 'a') + inner + std::string(17 - k, 'b') + "\"")
          << "input bytes: " << c.in << " at " << k;
    }
  }
}

TEST(JsonEncodeTest, Scalars) {
  // Integers are written exactly over the whole signed and unsigned 64-bit ranges, and a double
  // with a whole value loses its ".0". NaN, infinity and binary data have no JSON form and become
  // null.
  const struct {
    Value in;
    const char* want;
  } cases[] = {
      {Value(nullptr), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(1.0), "1"},
      {Value(-0.0), "-0"},
      {Value(0.1), "0.1"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1e-6), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(1.5e-300), "1.5e-300"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value::binary({1, 2, 3}), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.want);
  }
}

TEST(JsonEncodeTest, RecordsKeepInsertionOrder) {
  Value inner = Value::object();
  inner["zeta"] = 1;
  inner["alpha"] = Value::array({1, "two", nullptr});
  Value v = Value::object();
  v["name"] = "x";
  v["inner"] = inner;
  v["empty_list"] = Value::array();
  v["empty_obj"] = Value::object();
  v["nil"] = nullptr;
  EXPECT_EQ(Encode(v),
            R"({"name":"x","inner":{"zeta":1,"alpha":[1,"two",null]},"empty_list":[],"empty_obj":{},"nil":null})");
}

TEST(JsonEncodeTest, MapsComeOutInByteOrder) {
  Sorted m = Sorted::object();
  m["b"] = 1;
  m["\xc3\xa9"] = 2;  // é: bytes above 0x7f sort after every ASCII key
  m["\x7f"] = 3;
  m["Z"] = 4;
  m["aa"] = 5;
  m["a"] = 6;
  m["_elided"] = 7;
  m[""] = 8;
  // Keys are ordered by unsigned byte value, so the empty key comes first and é (c3 a9) comes
  // after DEL (7f). With signed bytes c3 would be negative and sort ahead of the letters.
  EXPECT_EQ(Encode(m), "{\"\":8,\"Z\":4,\"_elided\":7,\"a\":6,\"aa\":5,\"b\":1,\"\x7f\":3,\"\xc3\xa9\":2}");

  Value rec = Value::object();
  rec["b"] = 1;
  rec["\xc3\xa9"] = 2;
  rec["a"] = Value::object({{"y", 1}, {"x", 2}});
  // Sorting touches the top level alone: the object under "a" still has "y" before "x". An array
  // passes through with its order unchanged.
  EXPECT_EQ(Encode(SortedObject(rec)), "{\"a\":{\"y\":1,\"x\":2},\"b\":1,\"\xc3\xa9\":2}");
  EXPECT_EQ(Encode(SortedObject(Value::array({3, 1}))), "[3,1]");
}

TEST(JsonEncodeTest, InvalidUtf8NeverThrows) {
  Value v = Value::object();
  v["bad\xff key"] = "bad\xfe value";
  v["list"] = Value::array({"\xc3", "ok"});
  std::string out;
  // nlohmann's own dump throws on invalid UTF-8 by default. This encoder puts U+FFFD in place of
  // the bad bytes, in keys as well as in values.
  ASSERT_NO_THROW(out = Encode(v));
  EXPECT_EQ(out, "{\"bad\xef\xbf\xbd key\":\"bad\xef\xbf\xbd value\",\"list\":[\"\xef\xbf\xbd\",\"ok\"]}");
  Sorted s = Sorted::object();
  s["k\x80"] = "v\x80";
  ASSERT_NO_THROW(out = EncodeIndent(s));
  EXPECT_EQ(out, "{\n  \"k\xef\xbf\xbd\": \"v\xef\xbf\xbd\"\n}");
  // The output is valid JSON again.
  EXPECT_TRUE(Parse(Encode(v)).has_value());
}

TEST(JsonEncodeTest, IndentForm) {
  Value v = Value::object();
  v["a"] = 1;
  v["b"] = Value::array({1, Value::array({2}), Value::object()});
  v["c"] = Value::object();
  v["d"] = Value::array();
  v["e"] = Value::object({{"f", nullptr}, {"g", "<x>"}});
  // Empty containers stay on one line as {} or [], at whatever depth, and strings get the same
  // HTML escapes as in the compact form.
  EXPECT_EQ(EncodeIndent(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    [\n"
            "      2\n"
            "    ],\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": null,\n"
            "    \"g\": \"\\u003cx\\u003e\"\n"
            "  }\n"
            "}");
  // A document that is an empty container or a bare scalar gets no line breaks at all.
  EXPECT_EQ(EncodeIndent(Value::array()), "[]");
  EXPECT_EQ(EncodeIndent(Value(3)), "3");
}

TEST(JsonParseTest, ParsesAndKeepsOrder) {
  auto v = Parse(R"({"z":1,"a":[true,null,1.5,"\u003c"]})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(Encode(*v), R"({"z":1,"a":[true,null,1.5,"\u003c"]})");
  auto s = ParseSorted(R"({"z":1,"a":2})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Encode(*s), R"({"a":2,"z":1})");
  auto big = Parse("18446744073709551615");
  ASSERT_TRUE(big.has_value());
  // The largest unsigned 64-bit number must stay an integer. Held as a double it would be rounded
  // to 2^64 and lose its last digits.
  EXPECT_EQ(Encode(*big), "18446744073709551615");
}

TEST(JsonParseTest, MalformedInputIsAnError) {
  for (const char* bad : {"", "{", R"({"a":})", "[1,2] x", "nul", "\"\xff\"", "{'a':1}"}) {
    auto v = Parse(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    // rfind with position 0 can match at the start alone, so this tests for a prefix.
    EXPECT_EQ(v.error().message().rfind("invalid json: ", 0), 0u) << v.error().message();
    EXPECT_FALSE(ParseSorted(bad).has_value()) << bad;
  }
  auto v = Parse(R"({"a":})");
  // Columns count from 1: in {"a":} the closing brace, where a value should stand, is the sixth
  // character.
  EXPECT_NE(v.error().message().find("column 6"), std::string::npos) << v.error().message();
}

}  // namespace
}  // namespace kiv::json

namespace kiv::json {
namespace {

TEST(JsonBoundedReaderTest, RefusesDepthAndSizeBeforeBuildingATree) {
  struct Case {
    std::string text;
    Limits limits;
    const ErrorKind* kind;  // null: parses
  };
  const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  // 600 objects nested through their "a" members, past the default depth of 512, to show that
  // braces count toward depth as brackets do.
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(600, '}');
    return s;
  }();
  // Limits are inclusive: 512 levels parse and 513 do not, and a text of 7 bytes passes max_bytes
  // = 7 but not 6. A row with {} uses the default limits.
  const Case cases[] = {
      {deep_array, {}, &ErrTooDeep},
      {deep_object, {}, &ErrTooDeep},
      {std::string(512, '[') + std::string(512, ']'), {}, nullptr},
      {std::string(513, '[') + std::string(513, ']'), {}, &ErrTooDeep},
      {std::string(3, '[') + std::string(3, ']'), {.max_depth = 2}, &ErrTooDeep},
      // Brackets inside strings are text, escaped quotes included.
      {"[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]", {}, nullptr},
      {"[1,2,3]", {.max_bytes = 6}, &ErrTooLarge},
      {"[1,2,3]", {.max_bytes = 7}, nullptr},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text, c.limits);
    if (c.kind == nullptr) {
      EXPECT_TRUE(v) << c.text.substr(0, 40) << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << c.text.substr(0, 40);
      EXPECT_TRUE(Is(v.error(), *c.kind)) << v.error().message();
    }
    // The sorted reader must accept and refuse the same texts under the same limits.
    auto s = ParseSorted(c.text, c.limits);
    EXPECT_EQ(s.has_value(), v.has_value());
  }
  EXPECT_EQ(Parse(deep_array).error().message(), "json nests deeper than 512 levels");
  EXPECT_EQ(Parse("[1,2,3]", {.max_bytes = 6}).error().message(),
            "json text of 7 bytes is over the limit of 6 bytes");
  // An unclosed string is the parser's to report, not a depth refusal.
  auto unclosed = Parse("[\"[[[");
  ASSERT_FALSE(unclosed);
  EXPECT_FALSE(Is(unclosed.error(), ErrTooDeep));
}

TEST(JsonEncoderTest, DeepValuesAreWrittenWithoutRecursion) {
  // Built in place (a copy of such a value would recurse): 200,000 nested arrays around 1.
  constexpr int kDepth = 200000;
  Value root = Value::array();
  Value* at = &root;
  // Starts at 1 because root is already the first array, so kDepth arrays exist in the end.
  for (int i = 1; i < kDepth; ++i) {
    at->push_back(Value::array());
    // Moves down to the array just added. Its parent gets no further elements, so it is not
    // reallocated and the pointer stays valid.
    at = &(*at)[0];
  }
  at->push_back(1);
  std::string out = Encode(root);
  EXPECT_EQ(out, std::string(kDepth, '[') + "1" + std::string(kDepth, ']'));
  // Indentation grows with depth, so its output is quadratic: a shallower value shows the shape.
  Value shallow = Value::array();
  at = &shallow;
  for (int i = 1; i < 3; ++i) {
    at->push_back(Value::array());
    at = &(*at)[0];
  }
  at->push_back(1);
  EXPECT_EQ(EncodeIndent(shallow), "[\n  [\n    [\n      1\n    ]\n  ]\n]");
}

TEST(JsonEncoderTest, MixedContainersKeepOrderAndIndent) {
  Value v = Value::object();
  v["z"] = Value::array({1, Value::object(), Value::array(), "x"});
  v["a"] = Value::object();
  // Goes through a reference into v, so the member lands in the object stored there and not in a
  // copy.
  v["a"]["k"] = Value::array({Value::array({true, nullptr})});
  EXPECT_EQ(Encode(v), R"({"z":[1,{},[],"x"],"a":{"k":[[true,null]]}})");
  EXPECT_EQ(EncodeIndent(v), "{\n  \"z\": [\n    1,\n    {},\n    [],\n    \"x\"\n  ],\n  \"a\": {\n    \"k\": [\n"
                             "      [\n        true,\n        null\n      ]\n    ]\n  }\n}");
}

}  // namespace
}  // namespace kiv::json

namespace kiv::json {
namespace {

// The reader and nlohmann's own parser agree on what is JSON and on the values, their types and
// their order (a repeated key: its first place, its last value).
bool SameTree(const Value& a, const Value& b) {
  // Types are compared first because nlohmann's == treats 1 and 1.0 as equal, which would hide a
  // number read as the wrong kind. Equal sizes are also what lets the loops below index or advance
  // in b without a bounds check.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameTree(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Both objects are walked in step, so the same members in a different order count as a
    // difference.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !SameTree(*i, *j)) return false;
    }
    return true;
  }
  return a == b;
}

void ExpectAgreesWithNlohmann(const std::string& text) {
  // Stays empty when nlohmann throws, which stands for "refused" in the comparison with Parse.
  std::optional<Value> want;
  try {
    want = Value::parse(text);
  } catch (const std::exception&) {
  }
  auto got = Parse(text);
  // A failed ASSERT returns from this helper but not from the calling test, so the loops over
  // random texts ask HasFailure() themselves.
  ASSERT_EQ(got.has_value(), want.has_value()) << text << (got ? "" : ": " + got.error().message());
  std::optional<Sorted> want_sorted;
  try {
    want_sorted = Sorted::parse(text);
  } catch (const std::exception&) {
  }
  auto got_sorted = ParseSorted(text);
  ASSERT_EQ(got_sorted.has_value(), want_sorted.has_value()) << text;
  // Both sides refused the text, so there are no trees to compare.
  if (!want) return;
  EXPECT_TRUE(SameTree(*got, *want)) << text << ": " << Encode(*got) << " vs " << Encode(*want);
  // SameTree takes the insertion-ordered type, so the sorted trees are compared by their encoded
  // text.
  EXPECT_EQ(Encode(*got_sorted), Encode(*want_sorted)) << text;
}

TEST(JsonReaderTest, ReadsWhatNlohmannReadsToTheSameValues) {
  // No expected results are listed, since nlohmann supplies them. The numbers sit at the edges of
  // the integer and double ranges: 18446744073709551616 is one past the unsigned maximum, and
  // 1e400 is too large for a double. The strings cover lone and paired surrogates, bad escapes and
  // malformed UTF-8. The last object has 17 different keys before "a" and "q" come again, so
  // repeated keys are also tried in a wider object.
  const char* cases[] = {
      "0", "-0", "1", "-1", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "1.5", "1e5", "1E+5", "1e-400", "1e400", "-1e400", "2.5e+308", "4.9e-324", "1e-320",
      "123456789012345678901234567890", "-0.0", "01", "-01", "1.", "1e", "-", "+1", ".5", "[-]",
      "[1,]", "[,1]", "[1]]", "[1,2", "{}", "[]", " [ 1 , 2 ] ", "\xEF\xBB\xBF[1]", "1 2", "", "   ",
      R"({"a":1,"a":2})", R"({"a":1,"b":2,"a":3})", R"({"k":[],"k":{}})", R"({"a" 1})", R"({1:2})", R"({"a":1,})",
      R"("\u00e9")", R"("\ud83d\ude00")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")",
      R"("a\x")", R"("\u12")", R"("\u0000")", R"("\/\b\f\n\r\t\"\\")", "\"\x01\"", "\"\x7f\"", "\"\xC3\xA9\"",
      "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"\xF0\x9F\x98\x80 ok\"",
      "\"abc", R"(["a""b"])", "true", "tru", "nul", "null ", "[true,false,null]",
      R"({"a":{"b":[1,{"c":"d"}]}})", R"({"long":"0123456789abcdef0123456789abcdef\n"})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"q":17,"a":18,"q":19})",
  };
  for (const char* c : cases) ExpectAgreesWithNlohmann(c);

  // Random token soup (mostly malformed) and random well-formed documents.
  std::mt19937 rng(7);
  const char* tokens[] = {"[", "]", "{", "}", ",", ":", "\"a\"", "\"b\\n\"", "1", "-2.5e3", "true", "null", " ",
                          "\"\xC3\xA9\"", "0", "\"\\u12\"", "\"\\uD800\\uDC00\""};
  for (int i = 0; i < 4000; ++i) {
    std::string t;
    // Joins 0 to 11 tokens, so the empty text is also tried.
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) t += tokens[rng() % std::size(tokens)];
    ExpectAgreesWithNlohmann(t);
    // Stops at the first disagreement instead of flooding the log with thousands of others.
    if (HasFailure()) return;
  }
  // A std::function, because the lambda has to call itself by name.
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    // Containers come from cases 4 and up. Past depth 4 the draw is limited to the four scalar
    // cases, which is what ends the recursion.
    switch (depth > 4 ? rng() % 4 : rng() % 8) {
      // Takes 2^31 from a 32-bit draw, so numbers of both signs appear.
      case 0: return std::to_string(static_cast<int64_t>(rng()) - (int64_t{1} << 31));
      case 1: return "\"s" + std::to_string(rng() % 5) + "\\t\"";
      case 2: return "1.25e" + std::to_string(static_cast<int>(rng() % 20) - 10);
      case 3: return "null";
      case 4:
      case 5: {
        std::string s = "[";
        for (int n = static_cast<int>(rng() % 5), i = 0; i < n; ++i) s += (i ? "," : "") + gen(depth + 1);
        return s + "]";
      }
      default: {
        std::string s = "{";
        // Up to 23 members share 8 possible keys, so larger objects are certain to repeat some and
        // try the rule of first place and last value.
        for (int n = static_cast<int>(rng() % 24), i = 0; i < n; ++i) {
          s += (i ? ",\"k" : "\"k") + std::to_string(rng() % 8) + "\":" + gen(depth + 1);
        }
        return s + "}";
      }
    }
  };
  for (int i = 0; i < 1500; ++i) {
    ExpectAgreesWithNlohmann(gen(0));
    if (HasFailure()) return;
  }
}

TEST(JsonReaderTest, CountsValuesAndRefusesPastTheBoundBeforeBuildingATree) {
  struct Case {
    std::string text;
    size_t values;
  };
  // A container counts as one value plus whatever it holds, and keys do not count.
  // {"a":[],"b":{"c":1}} has 4: the outer object, the empty array, the inner object and the 1.
  // Commas and brackets inside strings add nothing.
  const Case cases[] = {
      {"0", 1},
      {"[]", 1},
      {"[0,0,0]", 4},
      {"[{},{}]", 3},
      {R"({"a":[],"b":{"c":1}})", 4},
      {R"(["a,b","[{,"])", 3},
      {" [ 1 , [ 2 , 3 ] ] ", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountValues(c.text), c.values) << c.text;
    // A bound equal to the count still parses; the next call lowers it by one, and the text is
    // refused.
    EXPECT_TRUE(Parse(c.text, {.max_values = c.values})) << c.text;
    auto refused = Parse(c.text, {.max_values = c.values - 1});
    // For a text with one value the lowered bound is 0, and the outcome of that is not checked
    // here.
    if (c.values > 1) {
      ASSERT_FALSE(refused) << c.text;
      EXPECT_TRUE(Is(refused.error(), ErrTooMany)) << refused.error().message();
      EXPECT_EQ(refused.error().message(), fmt::format("json holds more than {} values", c.values - 1));
    }
  }
  // A dense 32 MiB array is refused at the bound's first value past it: far less than a tree.
  std::string dense = "[0";
  // Adds two bytes per element, which comes to about 16 million zeros.
  for (size_t i = 0; dense.size() < (32u << 20); ++i) dense += ",0";
  dense += "]";
  const auto t0 = std::chrono::steady_clock::now();
  // The byte limit is set above the 32 MiB text so that the limit on values is the one that
  // refuses it.
  auto v = Parse(dense, {.max_bytes = 64u << 20, .max_values = 1000});
  EXPECT_FALSE(v);
  // The time is an indirect check that the text was refused early. It is wall-clock time, so a
  // very slow machine can affect it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(JsonReaderTest, LongStringsAndWideObjectsReadWhole) {
  // A long string with an escape near its end, and one all plain.
  std::string body(8u << 20, 'x');
  // Puts one é into the long plain run, so the reader meets a valid multi-byte sequence early and
  // must carry on to the end.
  body[100] = '\xC3';
  body[101] = '\xA9';
  auto v = Parse("[\"" + body + "\\n\",\"" + body + "\"]");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)[0].get_ref<const std::string&>(), body + "\n");
  EXPECT_EQ((*v)[1].get_ref<const std::string&>(), body);
  // 100,000 members, the first 10,000 keys given twice: first place, last value.
  std::string wide = "{";
  // The key number wraps at 90,000, so members 90,000 to 99,999 repeat k0 to k9999. k0 is first
  // given 0 and later 90000, and it must keep its place at the front with the later value; k89999
  // appears once.
  for (int i = 0; i < 100000; ++i) wide += fmt::format("{}\"k{}\":{}", i ? "," : "", i % 90000, i);
  wide += "}";
  auto w = Parse(wide);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_EQ(w->size(), 90000u);
  EXPECT_EQ(w->begin().key(), "k0");
  EXPECT_EQ((*w)["k0"], 90000);
  EXPECT_EQ((*w)["k89999"], 89999);
  // A large malformed text is named by the reader, with where it stopped.
  std::string bad = "[" + std::string(1u << 20, ' ') + "1,]";
  auto b = Parse(bad);
  ASSERT_FALSE(b);
  // The offset counts from 0, so size - 1 is the closing bracket, which is wrong there because a
  // comma precedes it.
  EXPECT_EQ(b.error().message(), fmt::format("invalid json: unexpected character at byte {}", bad.size() - 1));
}

}  // namespace
}  // namespace kiv::json
