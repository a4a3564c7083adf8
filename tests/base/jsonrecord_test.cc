/*
 * Checks the tables that map C++ structs to JSON objects in both directions. A table lists a
 * struct's fields in order, each with its JSON key, its member and, where needed, the table of a
 * nested record or a rule for empty values. Decode walks the table over a parsed value and reports
 * the path of the field that fails, and Write produces the members in table order. The structs
 * here cover scalars, lists, nested and optional records, and fields with their own read and write
 * code.
 */
#include "base/jsonrecord.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kiv::json {
namespace {

struct Part {
  std::string name;
  int64_t count = 0;
  bool operator==(const Part&) const = default;
};

struct Whole {
  std::string id;
  double share = 0;
  bool done = false;
  std::vector<std::string> tags;
  Part main;
  std::optional<Part> spare;
  std::vector<Part> parts;
  bool operator==(const Whole&) const = default;
};

// The table is a function-local static, built on the first call. wholeFields can therefore use it
// in its own initializer without depending on the order in which globals are set up.
const Fields<Part>& partFields() {
  // A count of zero is left out on writing, and an absent count reads back as zero, so the round
  // trip loses nothing.
  static const Fields<Part> f{
      {"name", &Part::name},
      {"count", &Part::count, Empty::kOmit},
  };
  return f;
}

const Fields<Whole>& wholeFields() {
  static const Fields<Whole> f{
      {"id", &Whole::id},
      {"share", &Whole::share},
      {"done", &Whole::done, Empty::kOmit},
      {"tags", &Whole::tags, Empty::kOmit},
      {"main", &Whole::main, partFields()},
      {"spare", &Whole::spare, partFields()},
      {"parts", &Whole::parts, partFields()},
  };
  return f;
}

TEST(JsonRecordTest, ReadsLenientlyAndNamesTheFieldThatFails) {
  Whole full;
  full.id = "w";
  full.share = 0.5;
  full.done = true;
  full.tags = {"a", "b"};
  full.main = {"m", 1};
  full.spare = Part{"s", 0};
  full.parts = {{"p0", 2}, {"p1", 0}};
  Whole named;
  named.id = "x";

  // A row gives either the wanted record or, with want empty, the exact error text, which begins
  // with the path to the failing field.
  const struct {
    const char* name;
    const char* in;
    std::optional<Whole> want;  // none: fails
    const char* error = "";
  } cases[] = {
      {"every field", R"({"id":"w","share":0.5,"done":true,"tags":["a","b"],"main":{"name":"m","count":1},
                         "spare":{"name":"s"},"parts":[{"name":"p0","count":2},{"name":"p1"}]})",
       full},
      {"missing fields stay as they were", "{}", Whole{}},
      {"nulls stay as they were", R"({"id":null,"main":null,"spare":null,"parts":null})", Whole{}},
      {"keys match without regard to case, unknown keys ignored", R"({"ID":"x","Extra":1})", named},
      {"wrong type", R"({"id":3})", std::nullopt, "id: a number where a string is expected"},
      {"wrong type in a nested record", R"({"main":{"count":"2"}})", std::nullopt,
       "main.count: a string where a whole number is expected"},
      {"a nested record that is no object", R"({"spare":[]})", std::nullopt, "spare: an array where an object is expected"},
      {"a list that is no array", R"({"parts":{}})", std::nullopt, "parts: an object where an array is expected"},
      {"wrong type in an element of a list", R"({"parts":[{"name":"a"},{"name":false}]})", std::nullopt,
       "parts[1].name: a boolean where a string is expected"},
      {"a null element of a list", R"({"parts":[null]})", std::nullopt, "parts[0]: null where an object is expected"},
      {"the first failure in table order", R"({"parts":[1],"id":2})", std::nullopt,
       "id: a number where a string is expected"},
      {"not an object", "[]", std::nullopt, "an array where an object is expected"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << c.name;
    // Fields are read in the order of the table, not of the text: {"parts":[1],"id":2} reports id,
    // because id stands first in the table.
    auto got = wholeFields().Decode(*v);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(JsonRecordTest, WritesInTableOrderAndLeavesOutWhatItIsToldTo) {
  Whole some;
  some.id = "w";
  some.tags = {"t"};
  some.spare = Part{"s", 0};
  some.parts = {{"p", 3}};
  const struct {
    const char* name;
    Whole in;
    const char* want;
  } cases[] = {
      {"empty", Whole{}, R"({"id":"","share":0,"main":{"name":""},"parts":[]})"},
      {"some", some,
       R"({"id":"w","share":0,"tags":["t"],"main":{"name":""},"spare":{"name":"s"},"parts":[{"name":"p","count":3}]})"},
  };
  // In the empty record share is written as 0 and parts as [], since neither is marked kOmit,
  // while done and tags are marked and vanish. An empty optional such as spare is left out without
  // any mark.
  for (const auto& c : cases) EXPECT_EQ(Encode(wholeFields().Write(c.in)), c.want) << c.name;
}

TEST(JsonRecordTest, ListsOfRecords) {
  const std::vector<Part> none, two = {{"a", 1}, {"b", 0}};
  EXPECT_EQ(Encode(WriteList(none, partFields())), "[]");
  // kNull changes the empty list alone; a list with elements is written the same either way, as
  // the next check shows.
  EXPECT_EQ(Encode(WriteList(none, partFields(), Empty::kNull)), "null");
  EXPECT_EQ(Encode(WriteList(two, partFields(), Empty::kNull)), R"([{"name":"a","count":1},{"name":"b"}])");

  auto items = Parse(R"([{"name":"a"},null,{"NAME":"c"}])");
  ASSERT_TRUE(items);
  std::vector<Part> read;
  ASSERT_TRUE(ReadItems(*items, "", NullItem::kEmptyRecord, partFields(), read));
  // The null became a default Part and was not skipped, so the later items keep their positions.
  EXPECT_EQ(read, (std::vector<Part>{{"a", 0}, {}, {"c", 0}}));
  read.clear();
  auto st = ReadItems(*items, "list", NullItem::kFail, partFields(), read);
  ASSERT_FALSE(st);
  // The name passed in becomes the start of the error path, followed by the index of the item
  // counted from 0.
  EXPECT_EQ(st.error().message(), "list[1]: null where an object is expected");
}

TEST(JsonRecordTest, InlineAndCustomFields) {
  struct Report {
    Part total;
    std::vector<std::string> seen;
  };
  // Inline places the members of total directly in the report's own object, with no "total" key
  // around them. Custom leaves one key to a pair of functions, one for reading and one for
  // writing, which need not mirror each other.
  const Fields<Report> fields{
      Field<Report>::Inline(&Report::total, partFields()),
      Field<Report>::Custom(
          "seen",
          [](const RecordReader& r, Report& out) -> Status {
            // Find gives null for a missing key, which leaves seen as it was. Otherwise the raw
            // value is kept as its JSON text.
            if (const Value* v = r.Find("seen"); v != nullptr) out.seen.push_back(Encode(*v));
            return Ok();
          },
          [](Value& object, const Report& in) { object["seen"] = in.seen.size(); }),
  };
  auto v = Parse(R"({"name":"t","count":4,"seen":{"b":1}})");
  ASSERT_TRUE(v);
  auto got = fields.Decode(*v);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->total, (Part{"t", 4}));
  EXPECT_EQ(got->seen, std::vector<std::string>{R"({"b":1})"});
  // "seen" was read as an object but is written as the number of entries, here 1, which shows that
  // the two functions work independently.
  EXPECT_EQ(Encode(fields.Write(*got)), R"({"name":"t","count":4,"seen":1})");
}

}  // namespace
}  // namespace kiv::json
