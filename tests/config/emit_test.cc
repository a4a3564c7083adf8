/*
 * Pins the text that Emit writes for a Document and checks that Parse reads that text back as the
 * same tree. Documents are built by hand from kinds, nodes and typed values, then compared with a
 * whole expected text, with parts of it, or with the tree that comes back. Emit takes the document
 * by pointer and puts its tree into canonical order in place, so a test that passes its own
 * document sees the sorted tree afterwards; the round trip relies on this to compare by index.
 * Refused documents are matched on their full error message.
 */
#include "config/emit.h"

#include <gtest/gtest.h>

#include <random>

#include "tree_node.h"

namespace kiv::config {
namespace {

// Takes the document by value, so reordering its list of kinds leaves the caller's list alone,
// though the nodes are held by shared pointers and stay common to both. A failure is recorded
// without stopping the test, and the empty string returned then fails the caller's own comparison.
std::string MustEmit(Document d) {
  auto t = Emit(&d);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return t ? *t : "";
}

TEST(Emit, Layouts) {
  // The document says version 2 and the header still reads 1: the number written does not come
  // from this field.
  Document empty;
  empty.Version = 2;
  EXPECT_EQ(MustEmit(empty), "config: 1\n");

  Document d;
  d.Placeholders = {{"zeta", "z"}, {"alpha", "two\nlines\n"}};
  // A model's identity is split at its first slash only, so relay/vendor/model-x becomes the key
  // relay with vendor/model-x below it. Float(3) is written 3.0, which keeps it apart from the
  // integer 3.
  d.Tree.Kinds.push_back({"models", {N("relay/vendor/model-x", {{"input", Float(3)}}), N("relay/basic")}});
  // purpose is given before base and comes out after it, because fields are sorted by name, with
  // children last. A node with neither fields nor children still needs a value, hence the {}.
  d.Tree.Kinds.push_back(
      {"projects",
       {N("app", {{"purpose", Str("code")}, {"base", Str("/src")}}, {N("carrier", {}, {N("leaf")})}),
        N("bare")}});
  d.Tree.Kinds.push_back({"purposes", {N("p", {{"tools", Strs({})}, {"description", Str("true")}})}});
  // This kind's node has an empty identity, so its fields stand directly under the kind with no
  // key between.
  d.Tree.Kinds.push_back({"system-prompts", {N("", {{"version", Num(2)}, {"content", Str("hi\n")}})}});
  // Bare, 10 would read as a number and an empty value as nothing, so both are quoted to stay
  // strings.
  d.Tree.Kinds.push_back(
      {"settings",
       {N("s", {{"value", Str("10")}}), N("t", {{"value", Str("")}})}});
  // Inside a bracketed list a bare c,d would read as two entries, so it is quoted, while a b with
  // its blank can stay plain.
  d.Tree.Kinds.push_back(
      {"credentials", {N("web/search", {{"fields", Strs({"a b", "c,d", "true"})}})}});
  d.Tree.Kinds.push_back({"prompt-fragments", {N("f", {{"sort_order", Num(-1)}, {"enabled", Bool(false)}})}});
  d.Tree.Kinds.push_back({"providers", {N("p", {{"base_url", Str("http://127.0.0.1:1/v1")}})}});
  auto emitted = Emit(&d);
  ASSERT_TRUE(emitted.has_value()) << emitted.error().message();
  std::string text = *emitted;
  EXPECT_EQ(text,
            "config: 1\n"
            "placeholders:\n"
            "  alpha:\n"
            "    description: |\n"
            "      two\n"
            "      lines\n"
            "  zeta:\n"
            "    description: z\n"
            "projects:\n"
            "  app:\n"
            "    base: /src\n"
            "    purpose: code\n"
            "    children:\n"
            "      carrier:\n"
            "        children:\n"
            "          leaf: {}\n"
            "  bare: {}\n"
            "purposes:\n"
            "  p:\n"
            "    description: \"true\"\n"
            "    tools: []\n"
            "providers:\n"
            "  p:\n"
            "    base_url: http://127.0.0.1:1/v1\n"
            "models:\n"
            "  relay:\n"
            "    basic: {}\n"
            "    vendor/model-x:\n"
            "      input: 3.0\n"
            "prompt-fragments:\n"
            "  f:\n"
            "    enabled: false\n"
            "    sort_order: -1\n"
            "system-prompts:\n"
            "  content: |\n"
            "    hi\n"
            "  version: 2\n"
            "credentials:\n"
            "  web:\n"
            "    search:\n"
            "      fields: [a b, \"c,d\", \"true\"]\n"
            "settings:\n"
            "  s:\n"
            "    value: \"10\"\n"
            "  t:\n"
            "    value: \"\"\n");
  // The caller's document is left in canonical order; its own placeholder list is not sorted.
  EXPECT_EQ(d.Tree.Kinds[0].Kind, "projects");
  EXPECT_EQ(d.Placeholders[0].Name, "zeta");
  auto back = Parse(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The text lists placeholders by name, so index 0 is alpha here although it is zeta in d. The
  // final line break of the description has to survive the block form.
  EXPECT_EQ(back->Placeholders[0].Description, "two\nlines\n");
}

TEST(Emit, ValuesAndMaps) {
  Document d;
  d.Placeholders = {{"c", "cache"}};
  // A reference is written as a one-key map, placeholder: c, both as a field's value and as an
  // entry of env. The entries of env come out by key, A before Z, though given the other way
  // round.
  d.Tree.Kinds.push_back(
      {"projects",
       {N("m", {{"cost_ceiling", Float(0.075)},
                {"context_budget", Num(1000000)},
                {"base", Ref("c")},
                {"env", Map({{"Z", Str("1")}, {"A", Ref("c")}})}})}});
  d.Tree.Kinds.push_back({"models", {N("o/m", {{"input", Float(1e6)}, {"output", Float(2.5e-5)}})}});
  std::string text = MustEmit(d);
  // The search strings include the leading blanks and the final line break, so a match pins the
  // nesting depth and the end of the value too.
  EXPECT_NE(text.find("    base:\n      placeholder: c\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    cost_ceiling: 0.075\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    env:\n      A:\n        placeholder: c\n      Z: \"1\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("      input: 1e+06\n"), std::string::npos) << text;
  EXPECT_NE(text.find("      output: 2.5e-05\n"), std::string::npos) << text;
}

TEST(Emit, Refusals) {
  struct Case {
    std::string kind;
    std::vector<std::shared_ptr<Node>> nodes;
    std::string want;
  };
  // A two-segment kind needs text on both sides of the slash: web has no slash and /x has nothing
  // before it. Two nodes without an identity would land in the same place, and an unknown kind is
  // refused, not dropped.
  for (const Case& c : std::vector<Case>{
           {"credentials", {N("web")}, "config: kind \"credentials\": \"web\" is not two segments joined by /"},
           {"models", {N("/x")}, "config: kind \"models\": \"/x\" is not two segments joined by /"},
           {"system-prompts", {N(""), N("")},
            "config: kind \"system-prompts\" has no identity, so it holds at most one node (got 2)"},
           {"skills", {N("x")}, "config: cannot emit an unknown node kind \"skills\""},
       }) {
    Document d;
    d.Tree.Kinds.push_back({c.kind, c.nodes});
    auto t = Emit(&d);
    ASSERT_FALSE(t.has_value()) << c.kind;
    EXPECT_EQ(t.error().message(), c.want);
  }
  // A null pointer is an error, unlike a default-built document, which emits as the header alone.
  auto none = Emit(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "config: nothing to emit: a document needs a tree, even an empty one");
}

// Compares two subtrees position by position, so both must already be in the same order. The first
// difference is described in why and ends the walk; on a match why is left untouched.
bool SameNode(const Node& a, const Node& b, std::string& why) {
  // The comma operator stores the reason first and then makes false the returned value. Checking
  // the counts before each loop keeps the index within b as well as a.
  if (a.Identity != b.Identity) return why = "identity " + a.Identity + " vs " + b.Identity, false;
  if (a.Fields.size() != b.Fields.size()) return why = a.Identity + ": field count", false;
  for (size_t i = 0; i < a.Fields.size(); ++i) {
    if (a.Fields[i].Name != b.Fields[i].Name || !a.Fields[i].Value.Equal(b.Fields[i].Value)) {
      return why = a.Identity + ": field " + a.Fields[i].Name + " " + a.Fields[i].Value.Text() + " vs " +
                   b.Fields[i].Value.Text(),
             false;
    }
  }
  if (a.Children.size() != b.Children.size()) return why = a.Identity + ": children", false;
  for (size_t i = 0; i < a.Children.size(); ++i) {
    if (!SameNode(*a.Children[i], *b.Children[i], why)) return false;
  }
  return true;
}

// Parse of Emit gives the same tree, for random trees whose texts are the awkward ones: texts
// that look like numbers, flags, nulls, dates or indicators, blanks at either end, line breaks
// with and without final breaks, quotes and non-ASCII; and reals across the exponent range.
TEST(Emit, RoundTripProperty) {
  // The seed is fixed and the standard defines this generator's sequence, so a failing round comes
  // up again on the next run.
  std::mt19937_64 rng(20261215);
  const std::vector<std::string> texts = {
      "", "true", "10", "1.5", "null", "~", "2024-01-02", "<<", "-", "- x", "a: b", "a #b", "#c", "x:", ":x",
      " lead", "trail ", "two\nlines", "end\n", "ends\n\n", "\n", "\nfirst empty", "  indented\nx", "blank \nline",
      "quote\"s", "back\\slash", "tab\there", "é ü 中", "[x]", "{y}", "a,b", "*star", "&amp", "!bang", "%pct", "@at",
      "`tick", "'single", "...", "---", ".inf", "0x1F", "yes", "no", "plain words", "x\r\ny", "ctl\x01",
  };
  auto text = [&] { return texts[rng() % texts.size()]; };
  // Gives a mantissa from -1000 to 1000 in steps of 0.001, times a power of ten from -20 to 20. A
  // draw of 1500000 gives 500, and an exponent draw of 25 gives 5, so the value is 5e7. The cast
  // to int comes before the subtraction, which would wrap in unsigned arithmetic.
  auto real = [&] {
    double mant = static_cast<double>(rng() % 2000001) / 1000.0 - 1000.0;
    return mant * std::pow(10.0, static_cast<int>(rng() % 41) - 20);
  };
  // One letter and up to three digits, with no slash that could be taken for a separator between
  // segments.
  auto ident = [&] { return std::string(1, static_cast<char>('a' + rng() % 26)) + std::to_string(rng() % 1000); };
  for (int round = 0; round < 200; ++round) {
    Document d;
    // text() is drawn twice: the first draw only picks the form, the second fills it in. The
    // prefix keeps the description from being empty.
    d.Placeholders = {{"ph", text().empty() ? "d" : "desc " + text()}};
    std::vector<std::shared_ptr<Node>> projects;
    for (int i = 0; i < 3; ++i) {
      auto n = N(ident(), {{"base", Str(text())},
                           {"languages", Strs({text(), text()})},
                           {"cost_ceiling", Float(real())},
                           {"context_budget", Num(static_cast<int64_t>(rng()))},
                           {"env", Map({{"A_" + ident(), Str(text())}, {"B", Ref("ph")}})},
                           {"instructions", Str(text() + "\n" + text())}});
      // About half the projects get a child that has a child itself, so the recursion in SameNode
      // is exercised.
      if (rng() % 2) n->Children.push_back(N(ident(), {{"host", Ref("ph")}}, {N(ident())}));
      projects.push_back(n);
    }
    d.Tree.Kinds.push_back({"projects", projects});
    d.Tree.Kinds.push_back({"settings", {N(text().empty() ? "s" : "s " + ident(), {{"value", Str(text())}})}});
    d.Tree.Kinds.push_back(
        {"purposes", {N("p", {{"description", Str(text())}, {"bare", Bool(rng() % 2)}, {"tools", Str("open")}})}});
    d.Tree.Kinds.push_back({"models", {N("prov/" + ident() + "/x", {{"input", Float(real())}, {"currency", Str(text())}})}});
    d.Tree.Kinds.push_back({"system-prompts", {N("", {{"content", Str(text())}, {"version", Num(1)}})}});
    // Unique identities and env names per node, as a reader would have them.
    auto emitted = Emit(&d);
    ASSERT_TRUE(emitted.has_value()) << emitted.error().message();
    auto back = Parse(*emitted);
    ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << *emitted;
    // Emit has already sorted d, so both trees can be walked with the same indexes. A failed
    // ASSERT here ends the whole test, not only this round.
    ASSERT_EQ(back->Tree.Kinds.size(), d.Tree.Kinds.size());
    for (size_t k = 0; k < d.Tree.Kinds.size(); ++k) {
      const auto& a = d.Tree.Kinds[k];
      const auto& b = back->Tree.Kinds[k];
      ASSERT_EQ(a.Kind, b.Kind);
      ASSERT_EQ(a.Nodes.size(), b.Nodes.size()) << a.Kind;
      for (size_t i = 0; i < a.Nodes.size(); ++i) {
        std::string why;
        ASSERT_TRUE(SameNode(*a.Nodes[i], *b.Nodes[i], why)) << why << "\n" << *emitted;
      }
    }
    EXPECT_EQ(back->Placeholders[0].Description, d.Placeholders[0].Description);
  }
}

}  // namespace
}  // namespace kiv::config
