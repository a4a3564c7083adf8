/*
 * Pins how three decoders read the same JSON text and how the encoder writes a list. The strict
 * decoder keeps null apart from an empty list, and its OrEmpty sibling folds null into one. The
 * lenient decoder returns nullopt for text that is no array and keeps the place of elements that
 * are no strings.
 */
#include "db/core/string_list.h"

#include <gtest/gtest.h>

namespace kiv::db {
namespace {

using List = std::vector<std::string>;

TEST(StringListTest, DecodesOneRuleForNull) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<List> want;  // with ok: the list, nullopt for null
    std::string error;         // without ok: the message, when it is ours
  };
  const Case cases[] = {
      {"null", true, std::nullopt, ""},
      {"[]", true, List{}, ""},
      {R"(["a","b","a"])", true, List{"a", "b", "a"}, ""},
      {R"(["\u003c"])", true, List{"<"}, ""},
      {"{}", false, std::nullopt, "want a JSON array of strings"},
      {R"("a")", false, std::nullopt, "want a JSON array of strings"},
      {R"(["a",1])", false, std::nullopt, "want a JSON array of strings"},
      {R"(["a",null])", false, std::nullopt, "want a JSON array of strings"},
      {"nope", false, std::nullopt, ""},
      {"", false, std::nullopt, ""},
  };
  // Both strict decoders must agree on success and on the message; only for null do their values
  // differ, nullopt against an empty list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeStringList(c.text);
    auto or_empty = DecodeStringListOrEmpty(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    ASSERT_EQ(or_empty.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(*or_empty, c.want.value_or(List{}));
    } else if (!c.error.empty()) {
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(or_empty.error().message(), c.error);
    }
  }
}

TEST(StringListTest, LenientReadsWhatDecodes) {
  EXPECT_EQ(DecodeStringListLenient("null"), std::nullopt);
  EXPECT_EQ(DecodeStringListLenient("not json"), std::nullopt);
  EXPECT_EQ(DecodeStringListLenient("{}"), std::nullopt);
  // The number and the null each turn into an empty string instead of being dropped, so "b" stays
  // at index 3.
  EXPECT_EQ(DecodeStringListLenient(R"(["a",5,null,"b"])"), (List{"a", "", "", "b"}));
  EXPECT_EQ(DecodeStringListLenient("[]"), List{});
}

TEST(StringListTest, EncodesCanonicallyAndReadsBack) {
  EXPECT_EQ(EncodeStringList({}), "[]");
  EXPECT_EQ(EncodeStringList({"b", "a<&>"}), R"(["b","a\u003c\u0026\u003e"])");
  const List list{"x", "", "ü"};
  auto back = DecodeStringList(EncodeStringList(list));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
}

}  // namespace
}  // namespace kiv::db
