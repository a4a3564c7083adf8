/*
 * Checks which values Candidates offers for a file, picked by extension, and the messages it fails
 * with; a last test covers the JSON record reader by itself. The fixture writes literal text into
 * a temporary directory, runs Candidates on that path and returns the values as offered, so the
 * expected lists fix order and duplicates as well as content.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "anchors/anchors.h"
#include "testing/temp_dir.h"

namespace kiv::anchors {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class CandidatesTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& rel, std::string_view text) {
    std::filesystem::path p = dir_.Join(rel);
    std::filesystem::create_directories(p.parent_path());
    // Binary mode keeps a CRLF in the text as written, and the temporary stream closes at the end
    // of the statement, before the file is read.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // The values of the file's candidates, each checked to be of the kind.
  std::vector<std::string> Values(const std::string& rel, std::string_view text, std::string_view kind) {
    auto r = Candidates(Write(rel, text));
    EXPECT_TRUE(r) << rel << ": " << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (const Anchor& a : *r) {
        EXPECT_EQ(a.kind, kind) << a.value;
        out.push_back(a.value);
      }
    }
    return out;
  }
  testing::TempDir dir_;
};

TEST_F(CandidatesTest, OtherFilesOfferNothing) {
  // Extensions are matched with their case, so a.MD offers nothing although its text has a
  // heading.
  for (std::string name : {"a.MD", "a.GO", "a.YAML", "a.txt", "Makefile"}) {
    auto r = Candidates(Write(name, "# Heading\npackage x\nkey: v\n"));
    ASSERT_TRUE(r) << name;
    EXPECT_THAT(*r, IsEmpty()) << name;
  }
  // Not even read: a missing file of another kind is no failure.
  auto r = Candidates(dir_.Join("absent.txt"));
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, IsEmpty());
}

TEST_F(CandidatesTest, GoDeclarations) {
  // Names come in source order with grouped declarations flattened; duplicates and blank names
  // stay. A method gives its bare name without the receiver, hence String twice.
  EXPECT_THAT(Values("a.go",
                     "package a\n\nimport (\n\t\"fmt\"\n)\n\nvar a, b int\n\nfunc (T) String() string { return "
                     "fmt.Sprint() }\nfunc (U) String() string { return \"\" }\n"
                     "type (\n\tT int\n\tU = T\n\tV[P any] = map[P]T\n)\nconst _, _ = 1, 2\nfunc main() {}\n",
                     kGoSymbol),
              ElementsAre("a", "b", "String", "String", "T", "U", "V", "_", "_", "main"));

  auto r = Candidates(Write("bad.go", "package a\nfunc f() {\n"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith(dir_.Join("bad.go") + ":2:"));
}

TEST_F(CandidatesTest, YAMLKeyPaths) {
  // A path is the keys joined by dots. List items are not entered, so admin is missing. The keys
  // version.major, a[0], 404, true, ~, << and '' are left out, and what lies below 404 and << goes
  // with them. The date, written plain and quoted, yields one path. An alias is not followed:
  // there is base.x but no alias.x.
  EXPECT_THAT(Values("c.yaml",
                     "server:\n  host: h\n  ports:\n    - 80\n    - admin: 81\n  tls: {cert: c, key: k}\n"
                     "' lead': 1\n"
                     "version.major: 2\n"
                     "codes:\n  404:\n    deep: 1\n  ok: fine\n  true: t\n  ~: n\n  2024-01-02: d\n"
                     "  '2024-01-02': s\n  <<: {m: 1}\n  '': e\n"
                     "a[0]: x\n"
                     "base: &b {x: 1}\n"
                     "alias: *b\n",
                     kYAMLPath),
              ElementsAre("server", "server.host", "server.ports", "server.tls", "server.tls.cert",
                          "server.tls.key", " lead", "codes", "codes.ok", "codes.2024-01-02", "base", "base.x",
                          "alias"));
  // A root that is a list, a scalar or nothing has no key paths, and this counts as success, since
  // Values also expects no error.
  EXPECT_THAT(Values("list.yml", "- a: 1\n- b: 2\n", kYAMLPath), IsEmpty());
  EXPECT_THAT(Values("scalar.yaml", "just text\n", kYAMLPath), IsEmpty());
  EXPECT_THAT(Values("empty.yaml", "", kYAMLPath), IsEmpty());

  auto r = Candidates(Write("broken.yaml", "a: [1\n"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith(dir_.Join("broken.yaml") + ": "));
}

TEST_F(CandidatesTest, MarkdownHeadings) {
  // Seven hashes, or no blank after the hash, make no heading. Closing hashes are dropped, but a
  // line inside a code fence counts, the repeated Setup is kept, and the carriage return of a CRLF
  // ending stays in the value.
  EXPECT_THAT(Values("d.markdown",
                     "# Title\n####### Seven\n## Setup ##\ntext\n```\n# In code\n```\n## Setup\n#NoBlank\n"
                     "# # Hash\n## CRLF\r\n",
                     kHeading),
              ElementsAre("Title", "Setup", "In code", "Setup", "# Hash", "CRLF\r"));
}

TEST_F(CandidatesTest, UnreadableFiles) {
  auto r = Candidates(dir_.Join("missing.md"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir_.Join("missing.md") + ": no such file or directory");
  std::filesystem::create_directories(dir_.Join("dir.yaml"));
  r = Candidates(dir_.Join("dir.yaml"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), dir_.Join("dir.yaml") + ": not a regular file");
}

// The lenient record reader the question file is read with.
TEST(RecordReader, Fields) {
  auto v = json::Parse(R"({"Name":"x","NAME":"last","n":3,"big":18446744073709551615,"f":1.5,"b":true,)"
                       R"("list":["a",null],"nul":null,"obj":{"Inner":"i"},"wrong":[1]})");
  ASSERT_TRUE(v) << v.error().message();
  auto r = json::RecordReader::Of(*v, "rec");
  ASSERT_TRUE(r);
  std::string name = "unset", nul = "kept";
  // Lookup ignores case, so Name and NAME both match. Document order decides: in byte order NAME
  // sorts before Name, and the result would be x.
  ASSERT_TRUE(r->String("name", name));
  EXPECT_EQ(name, "last");  // of several matching keys the last wins
  ASSERT_TRUE(r->String("nul", nul));
  EXPECT_EQ(nul, "kept");  // null leaves the field alone
  ASSERT_TRUE(r->String("absent", nul));
  EXPECT_EQ(nul, "kept");
  int64_t n = 0;
  ASSERT_TRUE(r->Int("N", n));
  EXPECT_EQ(n, 3);
  double f = 0;
  ASSERT_TRUE(r->Double("f", f));
  EXPECT_EQ(f, 1.5);
  ASSERT_TRUE(r->Double("n", f));
  EXPECT_EQ(f, 3);
  bool b = false;
  ASSERT_TRUE(r->Bool("B", b));
  EXPECT_TRUE(b);
  std::vector<std::string> list;
  // A null element becomes an empty string; it does not shorten the list.
  ASSERT_TRUE(r->Strings("list", list));
  EXPECT_THAT(list, ElementsAre("a", ""));
  std::string inner;
  ASSERT_TRUE(r->Record("obj", [&](const json::RecordReader& o) { return o.String("inner", inner); }));
  EXPECT_EQ(inner, "i");

  // The calls run in order while the array is built. An error path is the name given to Of, the
  // key as the caller spelled it, and an index for a list element. The value of big is 2^64 - 1,
  // above the int64_t maximum of 2^63 - 1.
  struct Bad {
    Status st;
    std::string error;
  } bad[] = {
      {r->Int("f", n), "rec.f: a number where a whole number is expected"},
      {r->Int("big", n), "rec.big: 18446744073709551615 is out of range"},
      {r->String("n", name), "rec.n: a number where a string is expected"},
      {r->Bool("name", b), "rec.name: a string where a boolean is expected"},
      {r->Strings("wrong", list), "rec.wrong[0]: a number where a string is expected"},
      {r->Strings("b", list), "rec.b: a boolean where an array is expected"},
      {r->Record("list", [](const json::RecordReader&) { return Ok(); }),
       "rec.list: an array where an object is expected"},
  };
  for (const auto& c : bad) {
    ASSERT_FALSE(c.st) << c.error;
    EXPECT_EQ(c.st.error().message(), c.error);
  }
  auto not_object = json::Parse("[1]");
  ASSERT_TRUE(not_object);
  auto nr = json::RecordReader::Of(*not_object);
  ASSERT_FALSE(nr);
  EXPECT_EQ(nr.error().message(), "an array where an object is expected");
}

}  // namespace
}  // namespace kiv::anchors
