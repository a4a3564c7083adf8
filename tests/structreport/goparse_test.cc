/*
 * Checks ParseGo against small Go sources held as C++ strings: which it refuses and with what
 * message, how it gathers comments into groups, and what it records of top-level declarations.
 * Results are tested before they are read, since a refused source gives an error in place of
 * package, decls and comments. Lines count from 1 and byte offsets from 0, so a line of 0 is free
 * to mean that there is no doc comment or no body. groupsOf and expectDecls turn results into
 * comparisons of plain values. The tests share no state and can run in any order.
 */
#include "structreport/goparse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace kiv::structreport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct RefusalCase {
  const char* name;
  // A std::string with its own length, because the NUL case would be cut short at the zero byte if
  // it were read as a C string. That case passes 24, its full byte count: 10 for the package line
  // and 14 for the var line.
  std::string source;
  std::string error;  // the whole message
};

TEST(ParseGo, RefusesWhatIsNotGo) {
  const RefusalCase cases[] = {
      {"empty file", "", "1:1: syntax error: package clause expected"},
      {"only a comment", "// hello\n", "2:1: syntax error: package clause expected"},
      {"no package clause", "func f() {}\n", "1:1: syntax error: package clause expected"},
      {"statement at top level", "package a\nx := 1\n",
       "2:1: syntax error: non-declaration statement outside function body"},
      {"call at top level", "package a\n\nf()\n", "3:1: syntax error: non-declaration statement outside function body"},
      {"import after a declaration", "package a\nvar x int\nimport \"fmt\"\n",
       "3:1: syntax error: imports must appear before other declarations"},
      {"second package clause", "package a\npackage b\n", "2:1: syntax error: unexpected package clause"},
      {"unclosed body", "package a\nfunc f() {\n", "2:10: syntax error: unexpected \"{\""},
      {"missing operand", "package a\nfunc f() { x = }\n", "2:15: syntax error: missing identifier"},
      {"unterminated comment", "package a\n/* open\n", "2:1: syntax error: unexpected \"/\""},
      {"NUL byte", std::string("package a\nvar s = \"a\0b\"\n", 24), "2:11: illegal character NUL"},
      {"invalid UTF-8", "package a\n// \xff\n", "2:4: illegal UTF-8 encoding"},
      {"byte order mark inside", "package a\n\xEF\xBB\xBF\n", "2:1: illegal byte order mark"},
      {"specs without a separator", "package a\nvar (x int y int)\n", "2:17: syntax error: unexpected \")\""},
      {"spec without a type", "package a\ntype (A int; B)\n", "2:14: syntax error: unexpected \"B\""},
      {"one-line group with an empty value", "package a\nconst (A = 1; B = )\n",
       "2:15: syntax error: unexpected \"B\""},
  };
  for (const auto& c : cases) {
    auto r = ParseGo(c.source);
    // Ends the whole test at the first source that parses, because the next line reads an error
    // that exists only after a refusal. A wrong message, by contrast, lets the remaining cases
    // run.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST(ParseGo, RefusesTooLargeSource) {
  // Ten bytes over the limit, so the result doesn't depend on whether the limit itself is allowed.
  // The text is a package clause and empty lines, which leaves size as the one ground for refusal.
  std::string big = "package a\n" + std::string(kMaxGoSourceBytes, '\n');
  auto r = ParseGo(big);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("larger than"));
}

TEST(ParseGo, AcceptsLeadingByteOrderMark) {
  auto r = ParseGo("\xEF\xBB\xBFpackage a\n// x\nfunc f() {}\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->package, "a");
  ASSERT_EQ(r->comments.size(), 1u);
  // Three bytes of mark plus the ten of "package a\n" put the comment at 13. Offsets that skipped
  // the mark would give 10 and would no longer index the caller's string.
  EXPECT_EQ(r->comments[0].start, 13u);  // offsets count the mark
}

// Comment groups as (first line, last line, trailing).
using Group = std::tuple<int, int, bool>;
std::vector<Group> groupsOf(const std::string& src) {
  auto r = ParseGo(src);
  // EXPECT and not ASSERT, since ASSERT returns without a value and can't be used in a function
  // that returns one. After a failed parse the caller gets an empty list, so its own comparison
  // fails under the case's name too.
  EXPECT_TRUE(r) << r.error().message();
  std::vector<Group> out;
  if (r) {
    for (const auto& g : r->comments) out.emplace_back(g.start_line, g.end_line, g.trailing);
  }
  return out;
}

TEST(ParseGo, CommentGroups) {
  struct Case {
    const char* name;
    std::string source;
    std::vector<Group> groups;
  };
  const Case cases[] = {
      {"adjacent line comments", "package a\n// a\n// b\nvar x int\n", {{2, 3, false}}},
      {"empty line splits", "package a\n// a\n\n// b\nvar x int\n", {{2, 2, false}, {4, 4, false}}},
      {"comment after code is its own group", "package a\nvar x int // t\n// next\nvar y int\n",
       {{2, 2, true}, {3, 3, false}}},
      {"comments on one code line group together", "package a\nvar x = f(a, /* b */ /* c */\n\t/* d */ e)\n",
       {{2, 2, true}, {3, 3, false}}},
      {"block comment after a statement end keeps the next apart",
       "package a\nvar x = 1 /* a\n b */ /* c */\n// d\nvar y int\n", {{2, 3, true}, {3, 4, false}}},
      {"block comment inside an argument list joins what follows on its line",
       "package a\nfunc f(a int, /* b\n c */ /* d */\n) {}\n", {{2, 3, true}}},
      {"multi-line raw string before a comment", "package a\nvar s = `raw\nx` // c\n// d\nfunc f()\n",
       {{3, 3, false}, {4, 4, false}}},
      {"comments inside a body", "package a\nfunc f() {\n\t// one\n\t// two\n\tg() // three\n}\n",
       {{3, 4, false}, {5, 5, true}}},
      {"block comments spanning lines", "package a\n/*\n a\n*/\n/* b */\nfunc f() {}\n", {{2, 5, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(groupsOf(c.source), c.groups) << c.name;
}

TEST(ParseGo, CommentGroupOffsets) {
  // A line comment ends before its line break; a block comment after its "*/".
  const std::string src = "package a\n// ab\n/* c */\nvar x int\n";
  auto r = ParseGo(src);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->comments.size(), 1u);
  EXPECT_EQ(src.substr(r->comments[0].start, r->comments[0].end - r->comments[0].start), "// ab\n/* c */");
  EXPECT_EQ(r->comments[0].Lines(), 2);
}

// One declaration as a test expects it.
struct WantDecl {
  DeclKind kind;
  // In source order, gathered from all specs of a grouped declaration. Imports are expected with
  // an empty list, and a method with its bare name, without the receiver.
  std::vector<std::string> names;
  // The line of the keyword, not of the doc comment, then the last line of the declaration, then
  // the first line of its doc comment, or 0 without one.
  int line, end_line, doc_line;
  bool has_body;
  // 0 when has_body is false, as for a function declared without a body.
  int body_end_line;
};

void expectDecls(const std::vector<Decl>& got, const std::vector<WantDecl>& want) {
  // Guards the indexing of got below. It leaves only this helper, so the calling test goes on
  // after a mismatch in size.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Decl& d = got[i];
    EXPECT_EQ(d.kind, want[i].kind) << i;
    EXPECT_EQ(d.names, want[i].names) << i;
    EXPECT_EQ(d.line, want[i].line) << i;
    EXPECT_EQ(d.end_line, want[i].end_line) << i;
    EXPECT_EQ(d.doc_line, want[i].doc_line) << i;
    EXPECT_EQ(d.has_body, want[i].has_body) << i;
    EXPECT_EQ(d.body_end_line, want[i].body_end_line) << i;
  }
}

TEST(ParseGo, Declarations) {
  const std::string src =
      "package demo\n"                   // 1
      "\n"                               // 2
      "import \"fmt\"\n"                 // 3
      "\n"                               // 4
      "// Doc of f.\n"                   // 5
      "func f() {\n"                     // 6
      "\tgo func() {\n"                  // 7
      "\t}()\n"                          // 8
      "}\n"                              // 9
      "\n"                               // 10
      "// Grouped.\n"                    // 11
      "var (\n"                          // 12
      "\ty int\n"                        // 13
      "\tz, w = 1, 2\n"                  // 14
      ")\n"                              // 15
      "type T struct{}\n"                // 16
      "// M doc\n"                       // 17
      "func (t *T) M() { fmt.Println() }\n"  // 18
      "func external(x int) int\n"       // 19
      "const A, B = 1, 2 // trailing\n"  // 20
      "func g() {}\n"                    // 21
      "type (\n"                         // 22
      "\tU = T\n"                        // 23
      "\tV[P any] struct{ p P }\n"       // 24
      ")\n";                             // 25
  auto r = ParseGo(src);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->package, "demo");
  const std::vector<WantDecl> want = {
      {DeclKind::kImport, {}, 3, 3, 0, false, 0},
      {DeclKind::kFunc, {"f"}, 6, 9, 5, true, 9},
      {DeclKind::kVar, {"y", "z", "w"}, 12, 15, 11, false, 0},
      {DeclKind::kType, {"T"}, 16, 16, 0, false, 0},
      {DeclKind::kFunc, {"M"}, 18, 18, 17, true, 18},
      {DeclKind::kFunc, {"external"}, 19, 19, 0, false, 0},
      {DeclKind::kConst, {"A", "B"}, 20, 20, 0, false, 0},
      // The comment ending on the line above belongs to the const's line: no doc.
      {DeclKind::kFunc, {"g"}, 21, 21, 0, true, 21},
      {DeclKind::kType, {"U", "V"}, 22, 25, 0, false, 0},
  };
  expectDecls(r->decls, want);
}

TEST(ParseGo, DocComments) {
  struct Case {
    const char* name;
    std::string source;
    int doc_line;  // of the last declaration
  };
  const Case cases[] = {
      {"directly above", "package a\n// d\nfunc f() {}\n", 2},
      {"blank line between", "package a\n// d\n\nfunc f() {}\n", 0},
      {"comment on the keyword's line", "package a\n/* d */ func f() {}\n", 0},
      {"comment after a token on the line above", "package a\nvar x = 1; /* c */\nfunc f() {}\n", 0},
      {"token between comment and keyword", "package a\n/* c */\nvar x = 1; func f() {}\n", 0},
      {"multi-line group", "package a\n/*\n d\n*/\nfunc f() {}\n", 2},
      {"grouped declaration", "package a\n// d\nconst (\n\tA = 1\n)\n", 2},
  };
  for (const auto& c : cases) {
    auto r = ParseGo(c.source);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // back() on an empty vector is undefined, so a parse that found no declaration has to stop
    // here.
    ASSERT_FALSE(r->decls.empty()) << c.name;
    EXPECT_EQ(r->decls.back().doc_line, c.doc_line) << c.name;
  }
}

// The language's less common forms all parse: directives, generics and type sets, labels, select,
// type switches, composite literals in conditions, number forms, external functions.
TEST(ParseGo, AcceptsTheLanguagesForms) {
  const std::string src = R"go(//go:build linux && !race

// Package demo exercises the grammar.
package demo

import (
	"context"
	f "fmt"
	. "strings"
	_ "embed"
)

//go:embed data.txt
var data string

type Number interface {
	~int | ~int64 | ~float64
}

type Pair[K comparable, V any] struct {
	Key   K `json:"key"`
	Value V `json:"value,omitempty"`
	_     struct{}
	*Embedded
}

type Embedded struct{ n int }

type Alias = map[string][]*Pair[string, int]

const (
	A = iota
	B
	C, D = iota, iota * 2
)

var (
	ch  = make(chan<- <-chan int, 3)
	fn  = func(xs ...int) (n int, err error) { return len(xs), nil }
	arr = [...]string{2: "b", 0: "a"}
)

func Sum[T Number](xs []T) (s T) {
	for _, x := range xs {
		s += x
	}
	return
}

func (p *Pair[K, V]) String() string { return f.Sprint(p.Key, p.Value) }

func control(ctx context.Context, v any) (err error) {
	defer func() {
		if r := recover(); r != nil {
			err = f.Errorf("panic: %v", r)
		}
	}()
outer:
	for i := range 10 {
		switch x := v.(type) {
		case int, int64:
			if x == nil {
				continue outer
			}
			fallthrough
		case string:
			break outer
		default:
			goto done
		}
		select {
		case <-ctx.Done():
			return ctx.Err()
		case ch <- nil:
		default:
		}
		_ = i
	}
done:
	if (Pair[string, int]{}) == (Pair[string, int]{}) {
		go control(ctx, 1)
	}
	var m = map[string]struct{ a, b int }{"x": {1, 2}}
	m["y"] = struct{ a, b int }{3, 4}
	s := []int{1, 2, 3}[1:2:3]
	s = append(s[:0], s...)
	x := 0x1p-2 + 1_000.5e3 + 0o17 + 0b1010 + 'a' + '\n' + 3i
	_ = x
	_ = HasPrefix("a", "b")
	_ = `multi
line`
	_ = Alias(nil)
	return nil
}

func external(int) int

func init() {}
func init() {}
)go";
  auto r = ParseGo(src);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  for (const Decl& d : r->decls) names.insert(names.end(), d.names.begin(), d.names.end());
  // Imports add no names. Labels, struct fields and locals such as m and s must not appear, and
  // the two init functions stay two entries.
  EXPECT_THAT(names, ElementsAre("data", "Number", "Pair", "Embedded", "Alias", "A", "B", "C", "D", "ch", "fn",
                                 "arr", "Sum", "String", "control", "external", "init", "init"));
  EXPECT_EQ(r->decls[1].doc_line, 13);  // the directive line counts as a comment
}

// Generic type aliases, alone, in groups and one-line groups, beside plain aliases and types.
TEST(ParseGo, GenericTypeAliases) {
  const std::string src =
      "package a\n"                               // 1
      "\n"                                        // 2
      "// A is a list of T.\n"                    // 3
      "type A[T any] = []T\n"                     // 4
      "type (\n"                                  // 5
      "\tB[K comparable, V any] = map[K]V\n"      // 6
      "\tC[P interface{ ~int }] = A[P] // c\n"    // 7
      "\tD = B[string, int]\n"                    // 8
      ")\n"                                       // 9
      "type (E[T any] = *T; F int)\n"             // 10
      "func f(x A[int]) C[int] {\n"               // 11
      "\treturn x\n"                              // 12
      "}\n";                                      // 13
  auto r = ParseGo(src);
  ASSERT_TRUE(r) << r.error().message();
  expectDecls(r->decls, {
      {DeclKind::kType, {"A"}, 4, 4, 3, false, 0},
      {DeclKind::kType, {"B", "C", "D"}, 5, 9, 0, false, 0},
      {DeclKind::kType, {"E", "F"}, 10, 10, 0, false, 0},
      {DeclKind::kFunc, {"f"}, 11, 13, 0, true, 13},
  });
  std::vector<Group> groups;
  for (const auto& g : r->comments) groups.emplace_back(g.start_line, g.end_line, g.trailing);
  EXPECT_THAT(groups, ElementsAre(Group{3, 3, false}, Group{7, 7, true}));
}

// The grammar wants a statement end after a group's last spec; the language does not. One-line
// groups parse all the same, with every offset of the file kept.
TEST(ParseGo, OneLineGroups) {
  const std::string src =
      "package a\n"
      "type (A int; B int)\n"
      "const (C = 1) /* x */ // y\n"
      "// doc\n"
      "var (d, e = 1, 2) // z\n"
      "func f() {\n"
      "\tconst (G = 1)\n"
      "\tvar (h int)\n"
      "\t_ = G + h // c\n"
      "}\n";
  auto r = ParseGo(src);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  for (const Decl& d : r->decls) names.insert(names.end(), d.names.begin(), d.names.end());
  // G and h are declared inside the body of f, so they are parsed but not listed.
  EXPECT_THAT(names, ElementsAre("A", "B", "C", "d", "e", "f"));
  EXPECT_EQ(r->decls[2].doc_line, 4);
  std::vector<std::string> texts;
  // Cutting the texts out of the caller's own string shows any shift: an offset off by one after a
  // one-line group would lose or add a character here.
  for (const auto& g : r->comments) texts.push_back(src.substr(g.start, g.end - g.start));
  EXPECT_THAT(texts, ElementsAre("/* x */ // y", "// doc", "// z", "// c"));
}

TEST(ParseGo, DeepNestingDoesNotExhaustTheStack) {
  // A parser that took a native stack frame or more per parenthesis would need at least 20000 of
  // them here. Running out of stack would end the whole test program, not just fail this test.
  std::string expr(20000, '(');
  expr += "1" + std::string(20000, ')');
  auto r = ParseGo("package a\nvar x = " + expr + "\n// c\nfunc f() {}\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->decls.back().names, ElementsAre("f"));
  EXPECT_EQ(r->decls.back().doc_line, 3);
}

}  // namespace
}  // namespace kiv::structreport
