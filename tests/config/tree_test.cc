/*
 * Checks the configuration tree in memory, with no database: paths are split into kind and
 * identity, values are rendered, compared and converted from std::any, and a tree is sorted and
 * then walked. Expected messages and orders are written out literally, so a change of wording or
 * of the kind table shows up here. The tests share no state. In the tree test the sort must come
 * before the walks, because the paths they expect are in sorted order.
 */
#include "config/tree.h"

#include <gtest/gtest.h>

#include <map>

#include "tree_node.h"

namespace kiv::config {
namespace {

// Outer blanks and slashes are dropped, the first segment picks the kind and the rest is the
// identity, slashes included. "  /projects/myapp/  " gives projects and "myapp";
// "projects/myapp/code" gives projects and "myapp/code". Blanks inside an identity stay.
TEST(ParsePath, WholeTreeKindsAndNodes) {
  struct Case {
    std::string path;
    std::string kind;  // "" for the whole tree
    std::string identity;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"   ", "", ""},
           {"/", "", ""},
           {"projects/", "projects", ""},
           {"/projects", "projects", ""},
           {"  /projects/myapp/  ", "projects", "myapp"},
           {"projects/myapp/code", "projects", "myapp/code"},
           {"system-prompts", "system-prompts", ""},
           {"models/router/vendor/model", "models", "router/vendor/model"},
           {"providers/my provider", "providers", "my provider"},
           {"settings/a b", "settings", "a b"},
           {"credentials/web/search", "credentials", "web/search"},
       }) {
    auto p = ParsePath(c.path);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(p.has_value()) << c.path << ": " << p.error().message();
    // The kind pointer is null for the whole tree, so it is tested before Name is read.
    EXPECT_EQ(p->kind ? p->kind->Name : "", c.kind) << c.path;
    EXPECT_EQ(p->identity, c.identity) << c.path;
  }
}

// The identity rule depends on the kind: system-prompts takes none, providers one segment, models
// and credentials exactly two, projects a path of several. Past the lookup of the kind, a refusal
// starts with the kind's name.
TEST(ParsePath, Refusals) {
  std::map<std::string, std::string> cases = {
      {"project/x",
       "unknown node kind \"project\": a path starts with one of projects, purposes, model-aliases, providers, "
       "models, prompt-fragments, system-prompts, tool-hosts, forge-adapters, credentials, settings"},
      {"system-prompts/1", "system-prompts: this kind has no identity; a node is system-prompts alone"},
      {"models/openai", "models: identity \"openai\" must be exactly two non-empty segments joined by /"},
      {"credentials/web/x/y", "credentials: identity \"web/x/y\" must be exactly two non-empty segments joined by /"},
      {"providers/a/b", "providers: identity \"a/b\" must be one segment, not a path"},
      {"purposes/Review", "purposes: purpose name \"Review\": \"R\" is not in [a-z0-9-]"},
      {"model-aliases/a b", "model-aliases: alias \"a b\" is not in [A-Za-z0-9._:+-]+"},
      {"projects/a//b",
       "projects: project name \"a//b\" is not a path: empty segment (want segments of [A-Za-z0-9._-] joined by /)"},
  };
  for (const auto& [path, want] : cases) {
    auto p = ParsePath(path);
    ASSERT_FALSE(p.has_value()) << path;
    EXPECT_EQ(p.error().message(), want) << path;
  }
}

TEST(Kinds, TableOrderAndFields) {
  const Kind* projects = KindByName("projects");
  // A null result has to end the test here, since the following lines dereference the pointer.
  ASSERT_NE(projects, nullptr);
  ASSERT_EQ(projects->Fields.size(), 21u);
  EXPECT_EQ(projects->Fields.front().name, "base");
  EXPECT_EQ(projects->Fields.back().name, "cost_ceiling");
  EXPECT_EQ(projects->field("env")->typ, mapField);
  EXPECT_EQ(projects->field("languages")->typ, listField);
  EXPECT_EQ(projects->field("context_budget")->typ, intField);
  EXPECT_EQ(projects->field("cost_ceiling")->typ, floatField);
  EXPECT_EQ(projects->field("test"), nullptr);  // aliases are the reader's business
  // The parentheses around the braced vector keep the macro from splitting it into several
  // arguments at its commas.
  EXPECT_EQ(KindByName("purposes")->field("write")->oneOf, (std::vector<std::string>{"none", "no-commit", "branch", "any"}));
  EXPECT_EQ(KindByName("models")->field("reasoning_effort")->oneOf.size(), 7u);
  EXPECT_EQ(KindByName("providers")->field("kind")->oneOf, (std::vector<std::string>{"openai", "anthropic", "mock"}));
  EXPECT_EQ(KindByName("nope"), nullptr);
  EXPECT_EQ(KindNames().size(), 11u);
}

// Empty values keep a visible form: "" for a string, [] for a list, {} for a map. A reference
// prints as a placeholder, also inside a map. 1e6 takes the exponent form while 123456 stays
// plain.
TEST(Value, TextForms) {
  struct Case {
    Value v;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {Str(""), "\"\""},
           {Str("x y"), "x y"},
           {Strs({}), "[]"},
           {Strs({"a", "b"}), "a, b"},
           {Num(-42), "-42"},
           {Float(1e6), "1e+06"},
           {Float(0.5), "0.5"},
           {Float(123456), "123456"},
           {Float(1.5e-5), "1.5e-05"},
           {Bool(true), "true"},
           {Ref("checkout"), "{placeholder: checkout}"},
           {Map({}), "{}"},
           {Map({{"A", Str("1")}, {"B", Ref("cache-dir")}}), "A=1, B={placeholder: cache-dir}"},
       }) {
    EXPECT_EQ(c.v.Text(), c.want);
  }
}

// Maps compare by name whatever the order of their entries, while lists compare by position. The
// kinds must match too, so the integer 5 differs from the float 5 and a reference to a differs
// from the string "a".
TEST(Value, Equality) {
  EXPECT_TRUE(Map({{"A", Str("1")}, {"B", Ref("x")}}).Equal(Map({{"B", Ref("x")}, {"A", Str("1")}})));
  EXPECT_FALSE(Map({{"A", Str("1")}}).Equal(Map({{"A", Str("2")}})));
  EXPECT_FALSE(Map({{"A", Str("1")}}).Equal(Map({{"B", Str("1")}})));
  EXPECT_FALSE(Strs({"a", "b"}).Equal(Strs({"b", "a"})));
  EXPECT_FALSE(Str("a").Equal(Strs({"a"})));
  EXPECT_FALSE(Num(5).Equal(Float(5)));
  EXPECT_TRUE(Float(0.1 + 0.2).Equal(Float(0.1 + 0.2)));
  EXPECT_FALSE(Ref("a").Equal(Str("a")));
  EXPECT_TRUE(Value{}.Equal(Str("")));
}

TEST(Value, Accessors) {
  EXPECT_EQ(Num(3).Int(), 3);
  // An accessor for another kind gives no value instead of converting the integer to 3.0.
  EXPECT_FALSE(Num(3).Float().has_value());
  EXPECT_FALSE(Str("x").Strings().has_value());
  EXPECT_EQ(Ref("p").RefName(), "p");
  EXPECT_EQ(Bool(false).Bool(), false);
}

TEST(AnyValue, StoreTypes) {
  auto m = anyValue(std::any(std::map<std::string, std::string>{{"Z", "1"}, {"A", "2"}}));
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->m.size(), 2u);
  // The std::map iterates by key, so A comes first although Z was written first.
  EXPECT_EQ(m->m[0].Name, "A");
  EXPECT_EQ(m->m[1].Name, "Z");
  // An absent optional list is still a list value, only empty, and not an error.
  auto absent = anyValue(std::any(std::optional<std::vector<std::string>>{}));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->kind, ValueList);
  EXPECT_TRUE(absent->list.empty());
  EXPECT_EQ(anyValue(std::any(int64_t{7}))->i, 7);
  EXPECT_EQ(anyValue(std::any(2.5))->kind, ValueFloat);
  EXPECT_EQ(anyValue(std::any(true))->kind, ValueBool);
  // The std::string is spelled out because a bare literal would put a const char* into the
  // std::any.
  EXPECT_EQ(anyValue(std::any(std::string("t")))->str, "t");
  auto bad = anyValue(std::any(std::vector<int>{1}));
  ASSERT_FALSE(bad.has_value());
  // Only the start is compared: the type name may go on after int with an allocator argument,
  // whose spelling differs between toolchains.
  EXPECT_TRUE(bad.error().message().starts_with("config: cannot put a std::vector<int"));
}

TEST(Tree, SortAndWalk) {
  Tree t;
  t.Kinds.push_back({"models", {N("o/m")}});
  // Nodes, fields and children are all given out of order, and the field a appears twice, so one
  // sort call has to show its effect at each level.
  t.Kinds.push_back({"projects", {N("b"), N("B", {{"z", Num(1)}, {"a", Num(2)}, {"a", Num(3)}}, {N("y"), N("x")}), N("a")}});
  t.Kinds.push_back({"providers", {N("p")}});
  sortTree(t);
  ASSERT_EQ(t.Kinds.size(), 3u);
  // Kinds follow the order of the kind table, not the alphabet: by name, models would come first.
  EXPECT_EQ(t.Kinds[0].Kind, "projects");
  EXPECT_EQ(t.Kinds[1].Kind, "providers");
  EXPECT_EQ(t.Kinds[2].Kind, "models");
  const auto& nodes = t.Kinds[0].Nodes;
  // Identities sort by byte value, so the capital B (0x42) precedes a (0x61).
  EXPECT_EQ(nodes[0]->Identity, "B");
  EXPECT_EQ(nodes[1]->Identity, "a");
  EXPECT_EQ(nodes[2]->Identity, "b");
  // Stable: the two fields named a keep their order, and Field returns the first.
  EXPECT_EQ(nodes[0]->Fields[0].Value.i, 2);
  EXPECT_EQ(nodes[0]->Fields[1].Value.i, 3);
  EXPECT_EQ(nodes[0]->Field("a")->i, 2);
  EXPECT_FALSE(nodes[0]->Field("q").has_value());
  EXPECT_EQ(nodes[0]->FieldNames(), (std::vector<std::string>{"a", "a", "z"}));

  std::vector<std::string> paths;
  ASSERT_TRUE(walkTree(t, [&](const std::string& kind, const std::string& path, const Node&) -> Status {
    paths.push_back(kind + " " + path);
    return Ok();
  }));
  // A parent is visited before its children, and a child's path extends its parent's: the node x
  // under B is reached as projects/B/x.
  EXPECT_EQ(paths, (std::vector<std::string>{"projects projects/B", "projects projects/B/x", "projects projects/B/y",
                                             "projects projects/a", "projects projects/b", "providers providers/p",
                                             "models models/o/m"}));
  std::vector<std::string> bare;
  ASSERT_TRUE(walkPaths(*nodes[0], "", [&](const std::string& path, const Node&) -> Status {
    bare.push_back(path);
    return Ok();
  }));
  // With an empty prefix the path starts at the node's own identity, without a leading slash.
  EXPECT_EQ(bare, (std::vector<std::string>{"B", "B/x", "B/y"}));
  int visits = 0;
  auto st = walkTree(t, [&](const std::string&, const std::string&, const Node&) -> Status {
    ++visits;
    return Fail(Error("stop"));
  });
  EXPECT_FALSE(st.has_value());
  // The tree holds seven nodes, but the first failing callback ends the walk and its failure is
  // returned.
  EXPECT_EQ(visits, 1);
  // The system prompt has no identity: its path is the kind alone.
  Tree sp;
  sp.Kinds.push_back({"system-prompts", {N("")}});
  ASSERT_TRUE(walkTree(sp, [&](const std::string&, const std::string& path, const Node&) -> Status {
    EXPECT_EQ(path, "system-prompts");
    return Ok();
  }));
}

}  // namespace
}  // namespace kiv::config
