// Go source, parsed for what the code-health tools measure and point at.
//
// ParseGo reads one file's bytes and gives its top-level declarations in source order (kind,
// names, the lines of the keyword and of the end, the doc comment's first line), each function's
// "func" and body-closing lines, and the file's comment groups with exact positions; or, for a
// file that is not valid Go, one error "line:col: ...". Comment groups follow the language's own
// rule: a run of comments with no token and no empty line between them, except that comments
// following a token on its line form a group of that line's comments only.
//
// The parser is tree-sitter with the Go grammar; its walks are iterative, so no nesting in the
// source can exhaust the stack. Safe to call from any number of threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::structreport {

// Largest source file ParseGo accepts. Generated tables of a few megabytes are common; the parse
// tree costs some 60 bytes of memory per byte of source, so a file past this would cost more
// than a gigabyte.
inline constexpr size_t kMaxGoSourceBytes = 16u << 20;

struct CommentGroup {
  // Byte offsets: from the first character of the first comment to just after the last
  // character of the last one ("*/" included; a line comment's line break is not).
  size_t start = 0, end = 0;
  // 1-based lines of start and of the group's last character.
  int start_line = 0, end_line = 0;
  // The group follows a token on its first line (so it is never a doc comment).
  bool trailing = false;

  int Lines() const { return end_line - start_line + 1; }
};

enum class DeclKind { kFunc, kImport, kConst, kVar, kType };

struct Decl {
  DeclKind kind = DeclKind::kFunc;
  // A function's (or method's) name; a type declaration's type names; every name of a const or
  // var declaration, spec by spec; none for an import.
  std::vector<std::string> names;
  // 1-based lines of the keyword ("func", "type", ...) and of the declaration's last character
  // (a function body's or a parenthesised group's closing character, else its single spec's
  // end).
  int line = 0, end_line = 0;
  // First line of the doc comment (the comment group ending on the line above the keyword,
  // directly before it and sharing no line with a token); 0 when there is none.
  int doc_line = 0;
  // Functions: whether there is a body and the line of its closing brace.
  bool has_body = false;
  int body_end_line = 0;
};

struct GoFile {
  std::string package;
  std::vector<Decl> decls;
  std::vector<CommentGroup> comments;  // in source order
};

// Parses a whole file. A syntax error comes back as "line:col: syntax error: ...".
Result<GoFile> ParseGo(std::string_view source);

}  // namespace kiv::structreport
