/*
 * Checks the template engine from source text to output: small sources are parsed into a
 * TemplateSet, executed against a Value, and the text or the error message is compared. Many tests
 * go through RunBody, which wraps a body in a definition, and MustRun, which turns an error into a
 * test failure; tests about parsing, names or line numbers drive a TemplateSet directly. Parse has
 * to succeed before Execute can find a name. Error tests pin the start of the message as well as
 * its cause, because source name, line and failing expression are part of what callers read.
 */
#include "prompt/template.h"

#include "prompt/prompt.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kiv::prompt {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Parses body as the template "t" and executes it with data.
Result<std::string> RunBody(std::string_view body, const Value& data) {
  TemplateSet set;
  std::string src = "{{define \"t\"}}" + std::string(body) + "{{end}}";
  if (auto s = set.Parse("t.tmpl", src); !s) return std::unexpected(s.error());
  return set.Execute("t", data);
}

// Uses EXPECT rather than ASSERT, so a failing body is reported, yields "" and lets the remaining
// cases run. The streamed r.error() is evaluated only on failure, when an error exists.
std::string MustRun(std::string_view body, const Value& data) {
  auto r = RunBody(body, data);
  EXPECT_TRUE(r.has_value()) << body << ": " << r.error().message();
  return r.value_or("");
}

// Holds a true and a false value for several kinds. The names Missing, Nope and B are absent on
// purpose: other tests use them to provoke field errors.
Value Data() {
  return Value::Record{
      {"Name", "kiv"},
      {"Empty", ""},
      {"N", 3},
      {"Zero", 0},
      {"Yes", true},
      {"No", false},
      {"List", Value::Strings({"a", "b", "c"})},
      {"None", Value::List{}},
      {"Inner", Value::Record{{"Deep", Value::Record{{"X", "deep"}}}, {"Count", 2}}},
      {"Items", Value::List{Value::Record{{"K", "k1"}}, Value::Record{{"K", "k2"}}}},
  };
}

struct Case {
  std::string body;
  std::string want;
};

TEST(TemplateTest, Constructs) {
  // Some expectations rest on truthiness: in the separator case $i is 0 for the first element,
  // hence false, so ", " appears only before b and c. and/or yield one of their arguments, not a
  // bool: "and .Zero .Name" prints 0, and "or .Empty .Zero" prints the last argument, 0.
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"{{.Name}}", "kiv"},
      {"{{.N}} {{.Yes}} {{.No}}", "3 true false"},
      {"{{.Inner.Deep.X}}", "deep"},
      {"{{.List}}", "[a b c]"},
      {"{{$.Name}}", "kiv"},
      {"{{if .Yes}}y{{end}}", "y"},
      {"{{if .No}}y{{else}}n{{end}}", "n"},
      {"{{if .No}}1{{else if .Zero}}2{{else if .N}}3{{else}}4{{end}}", "3"},
      {"{{if .No}}1{{else if .Zero}}2{{else}}4{{end}}", "4"},
      {"{{range .List}}<{{.}}>{{end}}", "<a><b><c>"},
      {"{{range $i, $e := .List}}{{if $i}}, {{end}}{{$e}}{{end}}", "a, b, c"},
      {"{{range $e := .List}}{{$e}}{{end}}", "abc"},
      {"{{range .Items}}{{.K}}/{{$.Name}};{{end}}", "k1/kiv;k2/kiv;"},
      {"{{range .None}}x{{else}}empty{{end}}", "empty"},
      {"{{$x := .Name}}[{{$x}}]", "[kiv]"},
      {"{{eq .Name \"kiv\"}} {{eq .N 1 2 3}} {{ne .N 3}} {{eq .Yes true}}", "true true false true"},
      {"{{gt .N 2}} {{gt .N 3}} {{gt \"b\" \"a\"}}", "true false true"},
      {"{{len .List}} {{len .None}} {{len .Name}}", "3 0 3"},
      {"{{if gt (len .List) 1}}many{{end}}", "many"},
      {"{{not .Yes}} {{not .Empty}}", "false true"},
      {"{{and .Yes .Name}} {{and .Zero .Name}} {{or .Empty .Name}} {{or .Empty .Zero}}", "kiv 0 kiv 0"},
      {"{{if and .List .None}}x{{else}}y{{end}}", "y"},
      {"{{printf \"%q\" .Name}}", "\"kiv\""},
      {"{{printf \"%d-%s-%v-%v%%\" .N .Name .Yes .List}}", "3-kiv-true-[a b c]%"},
      {"{{printf \"%q\" .List}}", "[\"a\" \"b\" \"c\"]"},
      {"{{printf \"%v\" (eq .N 3)}}", "true"},
      {"a{{/* a comment */}}b", "ab"},
      {"a {{- /* trimmed comment */ -}} b", "ab"},
      {"{{\"quoted \\\"x\\\"\\t\\u00e9\"}}", "quoted \"x\"\t\xc3\xa9"},
      {"{{`raw \\n`}}", "raw \\n"},
      {"{{-3}}", "-3"},
      {"<b>&'\"{{.Name}}</b>", "<b>&'\"kiv</b>"},
      {"{{\"<&>\"}}", "<&>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustRun(c.body, Data()), c.want) << c.body;
  }
}

TEST(TemplateTest, Truthiness) {
  struct T {
    Value v;
    bool want;
  };
  // The pairs to keep apart: an empty list is false but an empty record is true, and a list
  // holding one empty string is true because its length counts, not its content.
  const std::vector<T> cases = {
      {Value(""), false},
      {Value("x"), true},
      {Value(0), false},
      {Value(-1), true},
      {Value(false), false},
      {Value(true), true},
      {Value(Value::List{}), false},
      {Value::Strings({""}), true},
      {Value(Value::Record{}), true},
  };
  for (const auto& c : cases) {
    Value data = Value::Record{{"V", c.v}};
    EXPECT_EQ(MustRun("{{if .V}}T{{else}}F{{end}}", data), c.want ? "T" : "F");
  }
}

TEST(TemplateTest, TrimmingRemovesAllAdjacentWhiteSpace) {
  Value d = Data();
  EXPECT_EQ(MustRun("a \n\t {{- .Name -}} \r\n b", d), "akivb");
  // Only the left side has a marker, so the space and line break after the action survive.
  EXPECT_EQ(MustRun("a \n{{- .Name}} \n", d), "akiv \n");
  EXPECT_EQ(MustRun("a {{.Name -}}\n\n b", d), "a kivb");
  // "{{-" needs a space after it to be a trim marker; otherwise it starts a number.
  EXPECT_EQ(MustRun("a {{-3}} b", d), "a -3 b");
  // Line structure used by the list templates: one item per line, no trailing line break.
  EXPECT_EQ(MustRun("head:\n{{- range .List}}\n- {{.}}\n{{- end}}\n", d), "head:\n- a\n- b\n- c\n");
}

TEST(TemplateTest, TextOutsideDefinitionsIsIgnored) {
  TemplateSet set;
  // The markers inside the definition strip the line breaks and the indent around X, so the body
  // is exactly "X".
  ASSERT_TRUE(set.Parse("f.tmpl", "junk {{/* c */}}\n{{define \"x\" -}}\n  X\n{{- end}}\ntrailing\n"));
  ASSERT_TRUE(set.Has("x"));
  EXPECT_EQ(set.Execute("x", Value()).value(), "X");
  EXPECT_EQ(set.Names(), std::vector<std::string>{"x"});
}

TEST(TemplateTest, ParseErrorsNameFileAndLine) {
  struct P {
    std::string src;
    std::string want;  // substring of the message after "template: f.tmpl:<line>: "
    int line;
  };
  const std::vector<P> cases = {
      {"{{define \"x\"}}\n{{.A", "unclosed action", 2},
      {"{{define \"x\"}}\n\n{{if .A}}x", "unexpected EOF", 3},
      {"{{define \"x\"}}{{end}}\n{{end}}", "unexpected {{end}}", 2},
      {"{{define \"x\"}}\n{{nosuch .A}}{{end}}", "function \"nosuch\" not defined", 2},
      {"{{define \"x\"}}\n{{$y}}{{end}}", "undefined variable \"$y\"", 2},
      {"{{define \"x\"}}{{range $i, $e := .L}}{{end}}\n{{$e}}{{end}}", "undefined variable \"$e\"", 2},
      {"{{define \"x\"}}\n\n\n{{.A | .B}}{{end}}", "pipelines (|) are not supported", 4},
      {"{{define \"x\"}}{{\"abc}}{{end}}", "unterminated quoted string", 1},
      {"{{define \"x\"}}{{/* open }}{{end}}", "unclosed comment", 1},
      {"{{define \"x\"}}{{define \"y\"}}{{end}}{{end}}", "unexpected define", 1},
      {"{{define \"x\"}}{{end}}{{define \"x\"}}{{end}}", "defined twice", 1},
      {"{{define \"x\"}}{{.A .B}}{{end}}", "can't give argument to non-function", 1},
      {"{{define \"x\"}}{{eq .A}}{{end}}", "wrong number of arguments for eq", 1},
      {"{{define \"x\"}}{{if}}{{end}}{{end}}", "missing value for if", 1},
      {"{{define \"x\"}}{{range .L}}{{else if .A}}{{end}}{{end}}", "not allowed in range", 1},
      {"{{define \"x\"}}{{with .A}}{{end}}{{end}}", "not supported", 1},
      {"{{define \"x\"}}{{printf \"%d\" len}}{{end}}", "used as a value", 1},
      {"{{define \"x\"}}{{.A}", "unrecognized character in action", 1},
  };
  for (const auto& c : cases) {
    // A new set for each source, so the empty-names check below speaks of this source alone.
    TemplateSet set;
    auto s = set.Parse("f.tmpl", c.src);
    ASSERT_FALSE(s.has_value()) << c.src;
    EXPECT_THAT(s.error().message(), StartsWith("template: f.tmpl:" + std::to_string(c.line) + ": "))
        << c.src;
    EXPECT_THAT(s.error().message(), HasSubstr(c.want)) << c.src;
    EXPECT_TRUE(set.Names().empty()) << "a failed parse adds nothing";
  }
}

TEST(TemplateTest, RedefiningANameAcrossSourcesFails) {
  TemplateSet set;
  ASSERT_TRUE(set.Parse("a.tmpl", "{{define \"x\"}}a{{end}}"));
  auto s = set.Parse("b.tmpl", "{{define \"x\"}}b{{end}}");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), HasSubstr("already defined"));
  // The refused second source leaves the first definition in place.
  EXPECT_EQ(set.Execute("x", Value()).value(), "a");
}

TEST(TemplateTest, ExecutionErrors) {
  struct E {
    std::string body;
    std::string want;
  };
  // These bodies parse and fail only when run, since the outcome depends on the data.
  const std::vector<E> cases = {
      {"{{.Missing}}", "can't evaluate field Missing in record"},
      {"{{.Name.X}}", "can't evaluate field X in type text"},
      {"{{range .Name}}{{end}}", "range can't iterate over text"},
      {"{{eq .Name 3}}", "incompatible types for comparison"},
      {"{{eq .List .List}}", "non-comparable type list"},
      {"{{gt .Name 3}}", "incompatible types for comparison"},
      {"{{printf \"%d\" .Name}}", "printf: %d of text"},
      {"{{printf \"%q\" .N}}", "printf: %q of int"},
      {"{{printf \"%d %d\" .N}}", "missing argument"},
      {"{{printf \"%d\" .N .N}}", "extra arguments"},
      {"{{printf \"%x\" .N}}", "unsupported verb %x"},
      {"{{len .N}}", "len of type int"},
      {"{{range .Items}}{{.Nope}}{{end}}", "can't evaluate field Nope"},
  };
  for (const auto& c : cases) {
    auto r = RunBody(c.body, Data());
    ASSERT_FALSE(r.has_value()) << c.body;
    // RunBody returns parse and execution errors alike; the word "executing" in the prefix shows
    // that the body got past Parse.
    EXPECT_THAT(r.error().message(), StartsWith("template: t.tmpl:1: executing \"t\" at <")) << c.body;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.body;
  }
  // Dot that is not a record at all.
  auto r = RunBody("{{.Name}}", Value("text"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("can't evaluate field Name in type text"));
}

TEST(TemplateTest, AndOrStopAtTheDecidingArgument) {
  // The second argument would fail; and/or must not evaluate it.
  EXPECT_EQ(MustRun("{{or .Name .Missing}}", Data()), "kiv");
  // The result is the deciding argument itself, so 0 is printed rather than false.
  EXPECT_EQ(MustRun("{{and .Zero .Missing}}", Data()), "0");
  // Name is true and decides nothing for "and", so Missing is evaluated and its error comes
  // through.
  EXPECT_FALSE(RunBody("{{and .Name .Missing}}", Data()).has_value());
}

TEST(TemplateTest, ExecuteUnknownName) {
  TemplateSet set;
  auto r = set.Execute("nope", Value());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("no template \"nope\""));
}

TEST(TemplateTest, ErrorLineCountsLinesInsideActionsAndComments) {
  TemplateSet set;
  ASSERT_TRUE(set.Parse("f.tmpl", "{{define \"x\" -}}\n{{/* one\ntwo */}}\n{{- if\n .A}}{{.B}}{{end}}{{end}}"));
  // A must be true, or the branch with the missing field B would not run.
  auto r = set.Execute("x", Value::Record{{"A", true}});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("template: f.tmpl:5: executing \"x\" at <.B>"));
}

TEST(TemplateTest, EveryPrefixOfARealTemplateParsesOrFailsCleanly) {
  // A cut anywhere (inside a tag, a string, a comment, a trim marker) must give a parse error, never
  // a crash or a read past the end.
  for (const auto& f : EmbeddedTemplates()) {
    // Runs from the empty source to one byte short of the whole template.
    for (size_t n = 0; n < f.data.size(); ++n) {
      TemplateSet set;
      // A copy of just the prefix, so a read beyond the cut can't quietly pick up the rest of the
      // embedded text.
      std::string cut(f.data.substr(0, n));
      auto s = set.Parse(f.name, cut);
      // A cut may leave a complete source, which is allowed to parse; only failures have something
      // to check.
      if (!s) {
        EXPECT_THAT(s.error().message(), StartsWith("template: " + std::string(f.name) + ":"));
      }
    }
  }
}

// Nesting is bounded, so a hostile source is refused instead of exhausting the stack.
TEST(TemplateTest, DeepNestingIsRefused) {
  // Repeats open and close around inner. With depth 1 and both empty it merely wraps inner, which
  // is how the parenthesis cases use it.
  auto nested = [](int depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s = "{{define \"t\"}}";
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s + "{{end}}";
  };
  // Parentheses and blocks are each tried below the limit of 100, with 90 levels, and far above
  // it.
  struct Case {
    std::string source;
    bool ok;
  } cases[] = {
      {nested(1, "", "{{" + std::string(90, '(') + "1" + std::string(90, ')') + "}}", ""), true},
      {nested(1, "", "{{" + std::string(100000, '(') + "1" + std::string(100000, ')') + "}}", ""), false},
      {nested(90, "{{if 1}}", "x", "{{end}}"), true},
      {nested(100000, "{{if 1}}", "x", "{{end}}"), false},
  };
  for (const auto& c : cases) {
    TemplateSet set;
    auto st = set.Parse("deep", c.source);
    // Prints only the start of the source, as the largest one is about 1.5 million characters
    // long.
    EXPECT_EQ(st.has_value(), c.ok) << c.source.substr(0, 40);
    if (!st) {
      EXPECT_THAT(st.error().message(), HasSubstr("nest deeper than 100"));
    }
  }
}

}  // namespace
}  // namespace kiv::prompt
