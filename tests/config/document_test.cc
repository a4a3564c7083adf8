/*
 * Pins how Parse turns YAML text into a Document, or into an error whose wording the operator
 * sees. A parsed document holds its declared placeholders and a tree of kinds, each with its
 * nodes, their typed fields and, for projects, their children. Tests of accepted text go through
 * MustParse and pick nodes with Only; tests of refused text call Parse directly and compare the
 * message. The remaining tests cover the canonical order of the tree and the limits on alias
 * expansion, nesting and size.
 */
#include "config/document.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kiv::config {
namespace {

// Returns the node at position i of a kind, counted in the tree's sorted order and not in that of
// the text. The reference points into d, so d must outlive it and must not be reassigned while it
// is in use. An index past the end throws from at().
const Node& Only(const Document& d, std::string_view kind, size_t i = 0) {
  for (const auto& kn : d.Tree.Kinds) {
    if (kn.Kind == kind) return *kn.Nodes.at(i);
  }
  // Records the failure without ending the test. The empty static node gives the caller something
  // valid to refer to, though a field read from it has no value.
  ADD_FAILURE() << "no kind " << kind;
  static Node none;
  return none;
}

// Reports a refused text together with its error and returns an empty Document, so the calling
// test continues and may show further failures that follow from the first.
Document MustParse(std::string_view text) {
  auto d = Parse(text);
  EXPECT_TRUE(d.has_value()) << text << "\n-> " << (d ? "" : d.error().message());
  return d ? *d : Document{};
}

// Most messages start with the place of the fault, written as kind/identity, and the table fixes
// that place along with the wording.
TEST(Parse, Refusals) {
  // The kinds in the order the message lists them; projects, providers and models keep this same
  // order in the parsed tree.
  const std::string kinds =
      "projects, purposes, model-aliases, providers, models, prompt-fragments, system-prompts, tool-hosts, "
      "forge-adapters, credentials, settings";
  struct Case {
    std::string text;
    std::string want;  // the whole message, or its start when it ends with "..."
  };
  // Some rows also fix which fault is reported first. The `descriptio` row has no `config:` key,
  // yet the unknown field is what it reports; the missing version is named when the rest of the
  // document holds up, as in `purposes: {}`. The `base: &b` row stops at the unknown key before
  // its merge is looked at, and the next row shows that `<<` is refused as a key. In the last row
  // the alias stands at column 15: four spaces, `children:` and one more space come before it.
  for (const Case& c : std::vector<Case>{
           {"", "empty document: a configuration document starts with `config: 1`"},
           {"# only a comment\n", "empty document: a configuration document starts with `config: 1`"},
           {"- a\n- b\n",
            "a configuration document is a mapping of the format version, the placeholders and one key per node kind, "
            "got a list"},
           {"config: [1\n", "not a YAML document: line ..."},
           {"config: 2\n", "unknown configuration format version 2 (this server writes and reads 1)"},
           {"config: \"1\"\n", "`config:` is the format version, a whole number"},
           {"config: 0x1\n", "`config:`: \"0x1\" is not a decimal whole number"},
           {"purposes:\n  p:\n    descriptio: x\n",
            "purposes/p: unknown field \"descriptio\" (this kind's fields are description, write, tools, "
            "instructions, bare)"},
           {"config: 1\nskills: {}\n",
            "unknown key \"skills\": the document's keys are `config`, `placeholders` and the node kinds (" + kinds + ")"},
           {"purposes: {}\n",
            "no `config:` key: a document names the format version it is written in, and one without it could be "
            "any version"},
           {"config: 1\nconfig: 1\n", "the document: the key \"config\" appears twice"},
           {"config: 1\npurposes:\n  p:\n    bare: true\n    bare: false\n", "purposes/p: the key \"bare\" appears twice"},
           {"config: 1\nplaceholders:\n  a: {description: x}\n  a: {description: y}\n",
            "placeholders: the key \"a\" appears twice"},
           {"config: 1\nbase: &b {description: x}\npurposes:\n  p:\n    <<: *b\n", "unknown key \"base\"..."},
           {"config: 1\npurposes:\n  p:\n    <<: {bare: true}\n", "purposes/p: a key is a string, got a scalar"},
           {"config: 1\nproviders:\n  1: {kind: mock}\n", "providers: a key is a string, got a scalar"},
           {"config: 1\nprojects:\n", "projects: a node kind's value is a mapping of its nodes, got a scalar"},
           {"config: 1\nprojects:\n  myapp:\n", "projects/myapp: a mapping was expected, got a scalar"},
           {"config: 1\nprojects:\n  a/b: {}\n",
            "projects: \"a/b\" is not a node name (want projects/a/b...): a project's children live under `children:`"},
           {"config: 1\nprojects:\n  \"\": {}\n", "projects: an empty node name"},
           {"config: 1\nprojects:\n  myapp:\n    children:\n      a b: {}\n",
            "projects: project name \"myapp/a b\" is not a path: \" \" is not in [A-Za-z0-9._-] (want segments of "
            "[A-Za-z0-9._-] joined by /)"},
           {"config: 1\nprojects:\n  myapp:\n    children:\n      a/b: {}\n",
            "projects/myapp.children: \"a/b\" is not a node name..."},
           {"config: 1\nprojects:\n  myapp:\n    children: [a]\n",
            "projects/myapp.children: a mapping was expected, got a list"},
           {"config: 1\npurposes:\n  p:\n    children: {}\n",
            "purposes/p: unknown field \"children\" — `children:` belongs to a project, whose identity is a path; this "
            "kind's fields are description, write, tools, instructions, bare"},
           {"config: 1\ncredentials:\n  router:\n    vendor/model: {}\n",
            "credentials: identity \"router/vendor/model\" must be exactly two non-empty segments joined by /"},
           {"config: 1\nmodels:\n  a/b:\n    c: {}\n", "models: \"a/b\" is not a segment of an identity"},
           {"config: 1\nmodels:\n  openai: x\n", "models/openai: a mapping was expected, got a scalar"},
           {"config: 1\npurposes:\n  Bad: {}\n", "purposes: purpose name \"Bad\": \"B\" is not in [a-z0-9-]"},
           {"config: 1\npurposes:\n  p: [1]\n", "purposes/p: a node is a mapping of its fields, got a list"},
           {"config: 1\nprojects:\n  m:\n    context_budget: \"500000\"\n",
            "projects/m: field \"context_budget\" is a whole number, got !!str \"500000\""},
           {"config: 1\nprojects:\n  m:\n    context_budget: 1.5\n",
            "projects/m: field \"context_budget\" is a whole number, got !!float \"1.5\""},
           {"config: 1\nprojects:\n  m:\n    context_budget: 0x10\n",
            "projects/m: field \"context_budget\": \"0x10\" is not a decimal whole number"},
           {"config: 1\nprojects:\n  m:\n    context_budget: 99999999999999999999\n",
            "projects/m: field \"context_budget\": \"99999999999999999999\" is not a decimal whole number"},
           {"config: 1\nprojects:\n  m:\n    cost_ceiling: .inf\n", "projects/m: field \"cost_ceiling\": \".inf\" is not a finite number"},
           {"config: 1\nprojects:\n  m:\n    cost_ceiling: .nan\n", "projects/m: field \"cost_ceiling\": \".nan\" is not a finite number"},
           {"config: 1\nprojects:\n  m:\n    cost_ceiling: 1e999\n", "projects/m: field \"cost_ceiling\": \"1e999\" is not a finite number"},
           {"config: 1\nprojects:\n  m:\n    cost_ceiling: yes\n", "projects/m: field \"cost_ceiling\" is a number, got !!str \"yes\""},
           {"config: 1\nprompt-fragments:\n  f:\n    enabled: yes\n",
            "prompt-fragments/f: field \"enabled\" is true or false, got !!str \"yes\""},
           {"config: 1\nprompt-fragments:\n  f:\n    enabled: !!bool maybe\n",
            "prompt-fragments/f: field \"enabled\": \"maybe\" is not true or false"},
           {"config: 1\npurposes:\n  p:\n    description: 5\n",
            "purposes/p: field \"description\" is a string, got !!int \"5\" — quote it if it is meant literally"},
           {"config: 1\npurposes:\n  p:\n    description: 2024-01-02\n",
            "purposes/p: field \"description\" is a string, got !!timestamp \"2024-01-02\" — quote it if it is meant "
            "literally"},
           {"config: 1\nprojects:\n  m:\n    base:\n",
            "projects/m: field \"base\" is empty: omit the key to leave the field unset (inherit), or write a value"},
           {"config: 1\npurposes:\n  p:\n    write: all\n",
            "purposes/p: field \"write\": \"all\" is not one of none, no-commit, branch, any"},
           {"config: 1\nproviders:\n  p:\n    kind: OpenAI\n",
            "providers/p: field \"kind\": \"OpenAI\" is not one of openai, anthropic, mock"},
           {"config: 1\npurposes:\n  p:\n    tools: read_file\n", "purposes/p: field \"tools\": \"read_file\" is not one of open"},
           {"config: 1\nprojects:\n  m:\n    languages: [go, 5]\n",
            "projects/m: field \"languages\": every entry is a string, got a scalar"},
           {"config: 1\nprojects:\n  m:\n    languages: go\n", "projects/m: field \"languages\" is a list, got !!str \"go\"..."},
           {"config: 1\nprojects:\n  m:\n    base: [a]\n", "projects/m: field \"base\" is not a list"},
           {"config: 1\nprojects:\n  m:\n    env:\n      PORT: 8080\n",
            "projects/m: field \"env\".PORT: a string or a `{placeholder: name}` reference, got a scalar"},
           {"config: 1\nprojects:\n  m:\n    env: [A]\n",
            "projects/m: field \"env\" is a mapping of names to values, not a list"},
           {"config: 1\nprojects:\n  m:\n    env: x\n",
            "projects/m: field \"env\" is a mapping of names to values, not a scalar"},
           {"config: 1\nprojects:\n  m:\n    env:\n      TMPDIR: /x\n", "projects/m: field \"env\": env name \"TMPDIR\" is the session scratch's..."},
           {"config: 1\nprojects:\n  m:\n    base: {placeholder: checkout}\n",
            "projects/m: field \"base\" references the placeholder \"checkout\", which this document does not declare "
            "under `placeholders:`"},
           {"config: 1\nprojects:\n  m:\n    env:\n      A: {placeholder: c}\n",
            "projects/m: field \"env\" key \"A\" references the placeholder \"c\", which this document does not declare "
            "under `placeholders:`"},
           {"config: 1\nprojects:\n  m:\n    base: {placeholder: \"\"}\n",
            "projects/m: field \"base\": the `placeholder:` reference names a declaration, so its value is a "
            "placeholder name"},
           {"config: 1\nprojects:\n  m:\n    base: {placeholder: 5}\n",
            "projects/m: field \"base\": the `placeholder:` reference names a declaration, so its value is a "
            "placeholder name"},
           {"config: 1\nprojects:\n  m:\n    base: {name: x}\n",
            "projects/m: field \"base\": a placeholder reference is a mapping with the single key `placeholder:` (for "
            "example `{placeholder: some-name}`), got {name}"},
           {"config: 1\nplaceholders:\n  p: {description: \"   \"}\n",
            "placeholders.p: a declaration needs a description — it is what the operator is shown when asked for the "
            "value"},
           {"config: 1\nplaceholders:\n  p: {}\n",
            "placeholders.p: a declaration needs a description — it is what the operator is shown when asked for the "
            "value"},
           {"config: 1\nplaceholders:\n  p: {description: x, default: y}\n",
            "placeholders.p: unknown key \"default\" (a declaration carries a `description:`)"},
           {"config: 1\nplaceholders:\n  p: {description: 5}\n", "placeholders.p: `description:` is a string"},
           {"config: 1\nplaceholders:\n  a b: {description: x}\n",
            "placeholders: \"a b\" is not a placeholder name (letters, digits, dash, underscore and dot)"},
           {"config: 1\nplaceholders:\n  é: {description: x}\n",
            "placeholders: \"é\" is not a placeholder name (letters, digits, dash, underscore and dot)"},
           {"config: 1\nplaceholders: [a]\n", "placeholders: a mapping of declared names, got a list"},
           {"config: 1\nprojects: &a\n  m:\n    children: *a\n",
            "line 4, column 15: an alias leads back into the node its anchor marks"},
       }) {
    // Plain scalars keep the type YAML gives them: `yes` is a string and so is neither a boolean
    // nor a number, while an unquoted date is a timestamp and so is not a string. Numbers must be
    // decimal and finite, which rules out 0x10, .inf and 1e999.
    auto d = Parse(c.text);
    // Ends the whole table at the first text that is wrongly accepted, because reading the error
    // of a successful result below would be invalid.
    ASSERT_FALSE(d.has_value()) << c.text;
    std::string got = d.error().message();
    // Drops the three dots and compares the start alone, so "not a YAML document: line ..." leaves
    // the rest of the parser's wording open. Dots in the middle of a message, as in "want
    // projects/a/b...)", do not count, and such a row is compared in full.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << c.text << "\ngot:  " << got << "\nwant: " << c.want;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(Parse, VersionOnlyAndEmptySections) {
  Document d = MustParse("config: 1\n");
  EXPECT_EQ(d.Version, 1);
  EXPECT_TRUE(d.Tree.Kinds.empty());
  EXPECT_TRUE(d.Placeholders.empty());
  // A section without nodes leaves no entry in the tree, so code that walks the kinds does not
  // meet an empty one.
  d = MustParse("config: 1\nprojects: {}\nsystem-prompts: {}\n");
  EXPECT_TRUE(d.Tree.Kinds.empty());
  // A purpose with nothing after its colon is a node without fields. A project written the same
  // way is refused, as the table above shows.
  d = MustParse("config: 1\npurposes:\n  p:\n");
  EXPECT_TRUE(Only(d, "purposes").Fields.empty());
  // This kind has a single unnamed node: the fields stand directly under the kind, and the
  // identity is empty.
  d = MustParse("config: 1\nsystem-prompts:\n  version: 3\n  content: hi\n");
  EXPECT_EQ(Only(d, "system-prompts").Identity, "");
  EXPECT_EQ(Only(d, "system-prompts").Field("version")->i, 3);
  // The quotes make the key a string. The bare 1 in the refusal table is rejected.
  d = MustParse("config: 1\nproviders:\n  \"1\": {kind: mock}\n");
  EXPECT_EQ(Only(d, "providers").Identity, "1");
}

// One document with a value for each type of field. What a value becomes is decided by the field
// it stands under, not by its look in YAML alone.
TEST(Parse, ValuesByFieldType) {
  Document d = MustParse(R"(config: 1
placeholders:
  zeta: {description: "the z"}
  alpha: {description: an a}
  checkout: {description: where the code is}
projects:
  myapp:
    base: ""
    test: make test
    context_budget: 500000
    cost_ceiling: 2
    languages: [go, sql]
    attributes: []
    env:
      B: {placeholder: zeta}
      A: "1"
    children:
      code:
        base: {placeholder: checkout}
        env:
          placeholder: x
purposes:
  p:
    tools: open
    bare: True
  q:
    tools: [read_file, grep]
models:
  router:
    vendor/model: {input: 1.5, usable_context: -3}
)");
  ASSERT_EQ(d.Placeholders.size(), 3u);
  // Placeholders are sorted by name; the text declares zeta first.
  EXPECT_EQ(d.Placeholders[0].Name, "alpha");
  EXPECT_EQ(d.Placeholders[1].Name, "checkout");
  EXPECT_EQ(d.Placeholders[2].Name, "zeta");
  EXPECT_EQ(d.Placeholders[2].Description, "the z");
  const Node& app = Only(d, "projects");
  EXPECT_EQ(app.Identity, "myapp");
  // An empty string is a value that has been set, unlike an omitted key, which leaves the field
  // unset.
  EXPECT_EQ(app.Field("base")->kind, ValueString);
  EXPECT_EQ(app.Field("base")->str, "");
  // The document writes `test`, but the node stores it as test_command, and a lookup by the
  // written name finds nothing.
  EXPECT_EQ(app.Field("test_command")->str, "make test");
  EXPECT_FALSE(app.Field("test").has_value());
  EXPECT_EQ(app.Field("context_budget")->i, 500000);
  // The text says 2, a whole number, but this field takes fractions, so the value is stored as a
  // float. Code that reads it must look at f and not at i.
  EXPECT_EQ(app.Field("cost_ceiling")->kind, ValueFloat);
  EXPECT_EQ(app.Field("cost_ceiling")->f, 2.0);
  EXPECT_EQ(app.Field("languages")->list, (std::vector<std::string>{"go", "sql"}));
  // An empty list is kept as a set value too and is not dropped as if the key were absent.
  EXPECT_EQ(app.Field("attributes")->kind, ValueList);
  EXPECT_TRUE(app.Field("attributes")->list.empty());
  auto env = app.Field("env");
  ASSERT_EQ(env->m.size(), 2u);
  // Env pairs are not sorted, unlike fields and placeholders, so B stays ahead of A.
  EXPECT_EQ(env->m[0].Name, "B");  // document order
  EXPECT_EQ(env->m[0].Value.ref, "zeta");
  EXPECT_EQ(env->m[1].Value.str, "1");
  // Fields are in canonical (name) order.
  EXPECT_EQ(app.Fields.front().Name, "attributes");
  ASSERT_EQ(app.Children.size(), 1u);
  const Node& code = *app.Children[0];
  // A child holds just its own segment as its identity; the full path myapp/code comes from
  // walking down from the parent.
  EXPECT_EQ(code.Identity, "code");
  // For a field such as base, a mapping with the single key `placeholder` is a reference.
  EXPECT_EQ(code.Field("base")->kind, ValueRef);
  EXPECT_EQ(code.Field("base")->ref, "checkout");
  // Under env the same shape is an ordinary pair: a variable named placeholder with the value x.
  // Treating it as a reference would make that variable name impossible to use.
  ASSERT_EQ(code.Field("env")->m.size(), 1u);
  EXPECT_EQ(code.Field("env")->m[0].Name, "placeholder");
  // The tools field takes either the word open or a list of names, so a reader must check the kind
  // before using str or list.
  EXPECT_EQ(Only(d, "purposes", 0).Field("tools")->str, "open");
  // The text has a capital `True`, which is read as a boolean as well.
  EXPECT_EQ(Only(d, "purposes", 0).Field("bare")->b, true);
  EXPECT_EQ(Only(d, "purposes", 1).Field("tools")->list, (std::vector<std::string>{"read_file", "grep"}));
  const Node& model = Only(d, "models");
  // A model's identity joins two levels of the text, router and vendor/model. The second level may
  // itself contain a slash; the refusal table shows that the first may not.
  EXPECT_EQ(model.Identity, "router/vendor/model");
  EXPECT_EQ(model.Field("input")->f, 1.5);
  EXPECT_EQ(model.Field("usable_context")->i, -3);  // meaning is the import's business

  std::vector<std::string> paths;
  // The walk goes on as long as the callback returns Ok. It visits a parent before its children
  // and passes each node's full path, with the kind in front.
  ASSERT_TRUE(walkTree(d.Tree, [&](const std::string&, const std::string& path, const Node&) -> Status {
    paths.push_back(path);
    return Ok();
  }));
  EXPECT_EQ(paths, (std::vector<std::string>{"projects/myapp", "projects/myapp/code", "purposes/p", "purposes/q",
                                             "models/router/vendor/model"}));
}

// The text lists the kinds as models, providers, projects and the projects as z, a. Both come out
// in canonical order, so two documents that differ just in arrangement give the same tree.
TEST(Parse, CanonicalOrderAndAnchors) {
  Document d = MustParse(R"(config: 1
models:
  o:
    m: {}
providers:
  b: &shared {kind: mock, base_url: "http://127.0.0.1:1"}
  a: *shared
projects:
  z: {}
  a: {}
)");
  ASSERT_EQ(d.Tree.Kinds.size(), 3u);
  EXPECT_EQ(d.Tree.Kinds[0].Kind, "projects");
  EXPECT_EQ(d.Tree.Kinds[1].Kind, "providers");
  EXPECT_EQ(d.Tree.Kinds[2].Kind, "models");
  EXPECT_EQ(d.Tree.Kinds[0].Nodes[0]->Identity, "a");
  // Node a is written as an alias of b, yet it has both fields itself, sorted by name. Its own key
  // gives it its identity, so the two nodes differ in nothing else.
  const Node& a = *d.Tree.Kinds[1].Nodes[0];
  const Node& b = *d.Tree.Kinds[1].Nodes[1];
  EXPECT_EQ(a.Identity, "a");
  ASSERT_EQ(a.Fields.size(), 2u);
  EXPECT_EQ(a.Fields[0].Name, "base_url");
  EXPECT_EQ(a.Field("kind")->str, "mock");
  EXPECT_EQ(b.Field("base_url")->str, "http://127.0.0.1:1");
}

// The text is short, but x0 holds ten strings and each later list names the one before it ten
// times: x1 stands for 100 strings, x4 for 100000 and x9 for 10^10.
TEST(Parse, AliasBombRefusedQuickly) {
  // Each level doubles: ten levels of ten aliases is 10^10 nodes once expanded.
  std::string text = "config: 1\nx0: &a0 [\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\",\"x\"]\n";
  for (int i = 1; i < 10; ++i) {
    text += "x" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The comma is left out before the first alias, so each line is a valid list and the refusal
    // cannot come from broken syntax.
    for (int j = 0; j < 10; ++j) text += std::string(j ? "," : "") + "*a" + std::to_string(i - 1);
    text += "]\n";
  }
  auto start = std::chrono::steady_clock::now();
  auto d = Parse(text);
  ASSERT_FALSE(d.has_value());
  // The keys x0 to x9 are unknown as well, yet the message speaks of the aliases: the expansion is
  // counted before the keys are looked at.
  EXPECT_EQ(d.error().message(), "the document: its aliases expand past 100000 nodes");
  // The message alone would not show whether the lists had been expanded first. The time limit
  // does, since expanding 10^10 nodes would take far longer than two seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Parse, DeepNestingAndSizeRefused) {
  // The brackets are balanced, so the depth of 5000 is the sole reason the text cannot be parsed.
  // The error must come back as an ordinary refusal, not as an exhausted stack.
  std::string deep = "config: 1\nsettings: " + std::string(5000, '[') + std::string(5000, ']') + "\n";
  auto d = Parse(deep);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().message().starts_with("not a YAML document: ")) << d.error().message();
  // The text before the filler is 11 bytes long, so the whole is 11 bytes over the limit. The
  // filler is a comment and adds no nodes, which leaves the size as the one reason to refuse it.
  std::string big = "config: 1\n#" + std::string(kMaxDocumentBytes, 'x');
  d = Parse(big);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().message().starts_with("the document: ")) << d.error().message();
}

}  // namespace
}  // namespace kiv::config
