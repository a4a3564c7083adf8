#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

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
    EXPECT_EQ(Encode(Value(c.in)), c.want);
    // The same bytes at every offset of a longer plain run: plain text is passed over a word at a
    // time, so whatever needs a look must be found wherever it falls in one.
    const std::string inner = c.want.substr(1, c.want.size() - 2);
    for (size_t k = 0; k <= 17; ++k) {
      std::string at;
      AppendString(at, std::string(k, 'a') + c.in + std::string(17 - k, 'b'));
      EXPECT_EQ(at, "\"" + std::string(k, 'a') + inner + std::string(17 - k, 'b') + "\"")
          << "input bytes: " << c.in << " at " << k;
    }
  }
}

TEST(JsonEncodeTest, Scalars) {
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
  EXPECT_EQ(Encode(m), "{\"\":8,\"Z\":4,\"_elided\":7,\"a\":6,\"aa\":5,\"b\":1,\"\x7f\":3,\"\xc3\xa9\":2}");

  Value rec = Value::object();
  rec["b"] = 1;
  rec["\xc3\xa9"] = 2;
  rec["a"] = Value::object({{"y", 1}, {"x", 2}});
  EXPECT_EQ(Encode(SortedObject(rec)), "{\"a\":{\"y\":1,\"x\":2},\"b\":1,\"\xc3\xa9\":2}");
  EXPECT_EQ(Encode(SortedObject(Value::array({3, 1}))), "[3,1]");
}

TEST(JsonEncodeTest, InvalidUtf8NeverThrows) {
  Value v = Value::object();
  v["bad\xff key"] = "bad\xfe value";
  v["list"] = Value::array({"\xc3", "ok"});
  std::string out;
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
  EXPECT_EQ(Encode(*big), "18446744073709551615");
}

TEST(JsonParseTest, MalformedInputIsAnError) {
  for (const char* bad : {"", "{", R"({"a":})", "[1,2] x", "nul", "\"\xff\"", "{'a':1}"}) {
    auto v = Parse(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().message().rfind("invalid json: ", 0), 0u) << v.error().message();
    EXPECT_FALSE(ParseSorted(bad).has_value()) << bad;
  }
  auto v = Parse(R"({"a":})");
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
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(600, '}');
    return s;
  }();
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
  for (int i = 1; i < kDepth; ++i) {
    at->push_back(Value::array());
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
  v["a"]["k"] = Value::array({Value::array({true, nullptr})});
  EXPECT_EQ(Encode(v), R"({"z":[1,{},[],"x"],"a":{"k":[[true,null]]}})");
  EXPECT_EQ(EncodeIndent(v), "{\n  \"z\": [\n    1,\n    {},\n    [],\n    \"x\"\n  ],\n  \"a\": {\n    \"k\": [\n"
                             "      [\n        true,\n        null\n      ]\n    ]\n  }\n}");
}

}  // namespace
}  // namespace kiv::json
