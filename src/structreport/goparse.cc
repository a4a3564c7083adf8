#include "structreport/goparse.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "base/format.h"

extern "C" const TSLanguage* tree_sitter_go();

namespace kiv::structreport {
namespace {

constexpr size_t kMaxQuotedToken = 40;
// One-line declaration groups mended in one file, at most (each costs an incremental reparse).
constexpr size_t kMaxGroupEndsAdded = 1000;

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// 1-based line of a node's first character.
int startLine(TSNode n) { return static_cast<int>(ts_node_start_point(n).row) + 1; }
// 1-based line of a node's last character (a node ending at a line's start ends on the line
// before).
int endLine(TSNode n) {
  TSPoint s = ts_node_start_point(n), e = ts_node_end_point(n);
  if (e.column == 0 && e.row > s.row) return static_cast<int>(e.row);
  return static_cast<int>(e.row) + 1;
}

Error errorAt(TSPoint p, std::string_view what) {
  return Errorf("{}:{}: syntax error: {}", p.row + 1, p.column + 1, what);
}

std::string_view nodeText(std::string_view src, TSNode n) {
  uint32_t b = ts_node_start_byte(n), e = ts_node_end_byte(n);
  if (b > src.size() || e > src.size() || e < b) return {};
  return src.substr(b, e - b);
}

bool isTypeName(TSNode n, const char* type) { return std::strcmp(ts_node_type(n), type) == 0; }

std::string shortQuote(std::string_view text) {
  if (text.size() > kMaxQuotedToken) return Quote(text.substr(0, kMaxQuotedToken)) + "...";
  return Quote(text);
}

// Bytes the language refuses anywhere in a file: NUL, invalid UTF-8, and a byte order mark
// other than at the very start.
Status checkEncoding(std::string_view src) {
  int line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < src.size();) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    if (c == '\n') {
      ++line;
      line_start = ++i;
      continue;
    }
    auto fail = [&](std::string_view what) {
      return Fail(Errorf("{}:{}: {}", line, i - line_start + 1, what));
    };
    if (c == 0) return fail("illegal character NUL");
    if (c < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(src.substr(i));
    if (r.rune == U'\uFFFD' && r.width == 1) return fail("illegal UTF-8 encoding");
    if (r.rune == U'\uFEFF' && i != 0) return fail("illegal byte order mark");
    i += r.width;
  }
  return Ok();
}

// The first ERROR or MISSING node in source order. Walks with node children rather than a tree
// cursor: the library's cursor steps over missing nodes.
std::optional<TSNode> firstErrorNode(TSNode root) {
  std::vector<std::pair<TSNode, uint32_t>> stack = {{root, 0}};
  while (!stack.empty()) {
    auto& [parent, next] = stack.back();
    if (next >= ts_node_child_count(parent)) {
      stack.pop_back();
      continue;
    }
    TSNode n = ts_node_child(parent, next++);
    if (ts_node_is_missing(n) || isTypeName(n, "ERROR")) return n;
    if (ts_node_child_count(n) > 0) stack.emplace_back(n, 0);
  }
  return std::nullopt;
}

// The error an ERROR or MISSING node stands for.
Error errorFor(std::string_view src, TSNode n) {
  if (ts_node_is_missing(n)) {
    std::string_view type = ts_node_type(n);
    std::string what = type.find("_token") != std::string_view::npos ? std::string("newline or \";\"")
                       : ts_node_is_named(n)                        ? std::string(type)
                                                                     : Quote(type);
    return errorAt(ts_node_start_point(n), "missing " + what);
  }
  // Name the first token the grammar could not place.
  TSNode leaf = n;
  while (ts_node_child_count(leaf) > 0) leaf = ts_node_child(leaf, 0);
  std::string_view text = nodeText(src, leaf);
  size_t nl = text.find('\n');
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  return errorAt(ts_node_start_point(leaf),
                 text.empty() ? std::string("unexpected end of file") : "unexpected " + shortQuote(text));
}

// The innermost node holding an error the library keeps out of sight (a missing statement end).
TSNode innermostError(TSNode root) {
  TSNode at = root;
  for (bool deeper = true; deeper;) {
    deeper = false;
    for (uint32_t i = 0; i < ts_node_child_count(at); ++i) {
      TSNode c = ts_node_child(at, i);
      if (ts_node_has_error(c)) {
        at = c;
        deeper = true;
        break;
      }
    }
  }
  return at;
}

Error firstSyntaxError(std::string_view src, TSNode root) {
  if (std::optional<TSNode> n = firstErrorNode(root)) return errorFor(src, *n);
  // Name the last token of the node that holds the hidden error.
  TSNode at = innermostError(root);
  uint32_t count = ts_node_child_count(at);
  TSNode last = count > 0 ? ts_node_child(at, count - 1) : at;
  std::string_view text = nodeText(src, last);
  return errorAt(ts_node_start_point(last),
                 text.empty() ? std::string("unexpected end of file") : "unexpected " + shortQuote(text));
}

bool isGroupOwner(TSNode n) {
  return isTypeName(n, "const_declaration") || isTypeName(n, "type_declaration") || isTypeName(n, "var_spec_list");
}
bool isSpec(TSNode n) {
  return isTypeName(n, "const_spec") || isTypeName(n, "var_spec") || isTypeName(n, "type_spec") ||
         isTypeName(n, "type_alias");
}

// The grammar wants a statement end after the last spec of a parenthesised const, var or type
// group, where the language allows none ("type (A int; B int)", "const (A = 1)"). When the first
// error is of that kind, the offset of the group's ")" before which a ";" mends it.
std::optional<uint32_t> groupEndWanted(TSNode root) {
  TSNode owner;
  if (std::optional<TSNode> n = firstErrorNode(root)) {
    // A lone spec the grammar wrapped in an error node: "const (A = 1)".
    if (ts_node_is_missing(*n)) return std::nullopt;
    owner = ts_node_parent(*n);
    if (ts_node_is_null(owner) || !isGroupOwner(owner) || ts_node_named_child_count(*n) == 0) return std::nullopt;
    for (uint32_t i = 0; i < ts_node_named_child_count(*n); ++i) {
      if (!isSpec(ts_node_named_child(*n, i))) return std::nullopt;
    }
  } else {
    // A statement end missing out of sight: "type (A int; B int)".
    owner = innermostError(root);
    if (!isGroupOwner(owner)) return std::nullopt;
  }
  uint32_t count = ts_node_child_count(owner);
  if (count == 0) return std::nullopt;
  TSNode last = ts_node_child(owner, count - 1);
  if (!isTypeName(last, ")") || ts_node_end_byte(last) != ts_node_start_byte(last) + 1) return std::nullopt;
  return ts_node_start_byte(last);
}


// Tokens after which the language ends a statement at the line's end.
bool endsStatement(const char* type) {
  static constexpr const char* kTypes[] = {
      "identifier",  "field_identifier", "type_identifier", "package_identifier",
      "label_name",  "blank_identifier", "int_literal",     "float_literal",
      "imaginary_literal", "rune_literal", "interpreted_string_literal", "raw_string_literal",
      "true",        "false",            "nil",             "iota",
      ")",           "]",                "}",               "++",
      "--",          "return",           "break",           "continue",
      "fallthrough",
  };
  for (const char* t : kTypes)
    if (std::strcmp(type, t) == 0) return true;
  return false;
}

// One token or comment of the file, in source order. Statement ends the language inserts at a
// line's end are items too (kSemi): they separate comments into groups as any token does.
struct Item {
  enum Kind { kToken, kComment, kSemi } kind;
  size_t start, end;
  int start_line, end_line;
};

std::vector<Item> collectItems(std::string_view src, TSNode root) {
  std::vector<Item> items;
  bool pending_semi = false;
  int semi_line = 0;
  auto push_semi = [&] {
    // Placed just after the item before it, so the items stay ordered by offset.
    size_t at = items.empty() ? 0 : items.back().end;
    items.push_back({Item::kSemi, at, at, semi_line, semi_line});
    pending_semi = false;
  };
  auto add = [&](TSNode n, bool comment, const char* type) {
    Item it{comment ? Item::kComment : Item::kToken, ts_node_start_byte(n), ts_node_end_byte(n), startLine(n),
             endLine(n)};
    if (pending_semi) {
      if (it.start_line != semi_line) {
        push_semi();
      } else if (!comment) {
        pending_semi = false;  // another token on the same line: no statement end here
      }
    }
    items.push_back(it);
    if (comment && pending_semi) {
      // A line comment runs to the line's end; a block comment holding a line break holds it.
      std::string_view text = src.substr(it.start, it.end - it.start);
      if (text.starts_with("//") || text.find('\n') != std::string_view::npos) push_semi();
    }
    if (!comment && endsStatement(type)) {
      pending_semi = true;
      semi_line = it.end_line;
    }
  };

  TSTreeCursor cur = ts_tree_cursor_new(root);
  bool descend = true;
  for (;;) {
    TSNode n = ts_tree_cursor_current_node(&cur);
    if (descend) {
      const char* type = ts_node_type(n);
      bool literal = std::strcmp(type, "interpreted_string_literal") == 0 ||
                     std::strcmp(type, "raw_string_literal") == 0 || std::strcmp(type, "rune_literal") == 0;
      if (!literal && ts_tree_cursor_goto_first_child(&cur)) continue;
      uint32_t b = ts_node_start_byte(n), e = ts_node_end_byte(n);
      bool is_comment = std::strcmp(type, "comment") == 0;
      // Line ends the grammar uses as terminators are white space to the language.
      bool blank = e <= b || (!is_comment && src.substr(b, e - b).find_first_not_of(" \t\r\n") == std::string_view::npos);
      if (!blank && n.id != root.id) add(n, is_comment, type);
    }
    if (ts_tree_cursor_goto_next_sibling(&cur)) {
      descend = true;
      continue;
    }
    if (!ts_tree_cursor_goto_parent(&cur)) break;
    descend = false;
  }
  ts_tree_cursor_delete(&cur);
  if (pending_semi) push_semi();
  return items;
}

// Groups the comments among the items. group_of[i] is the group of comment item i.
std::vector<CommentGroup> groupComments(const std::vector<Item>& items, std::vector<int>& group_of) {
  std::vector<CommentGroup> groups;
  group_of.assign(items.size(), -1);
  int prev_token_line = 0;  // start line of the last token; 0 before the first
  size_t i = 0;
  auto take_group = [&](int gap, bool trailing) {
    CommentGroup g;
    g.start = items[i].start;
    g.start_line = items[i].start_line;
    g.trailing = trailing;
    int end_line = items[i].end_line;
    size_t end = items[i].end;
    group_of[i] = static_cast<int>(groups.size());
    ++i;
    while (i < items.size() && items[i].kind == Item::kComment && items[i].start_line <= end_line + gap) {
      end_line = items[i].end_line;
      end = items[i].end;
      group_of[i] = static_cast<int>(groups.size());
      ++i;
    }
    g.end = end;
    g.end_line = end_line;
    groups.push_back(g);
  };
  while (i < items.size()) {
    if (items[i].kind != Item::kComment) {
      prev_token_line = items[i].start_line;
      ++i;
      continue;
    }
    if (prev_token_line > 0 && items[i].start_line == prev_token_line) take_group(0, true);
    while (i < items.size() && items[i].kind == Item::kComment) take_group(1, false);
  }
  return groups;
}

// Every child of n that the grammar labels with field, in order.
std::vector<TSNode> fieldChildren(TSNode n, const char* field) {
  std::vector<TSNode> out;
  TSTreeCursor cur = ts_tree_cursor_new(n);
  if (ts_tree_cursor_goto_first_child(&cur)) {
    do {
      const char* f = ts_tree_cursor_current_field_name(&cur);
      if (f != nullptr && std::strcmp(f, field) == 0) out.push_back(ts_tree_cursor_current_node(&cur));
    } while (ts_tree_cursor_goto_next_sibling(&cur));
  }
  ts_tree_cursor_delete(&cur);
  return out;
}

void addSpecNames(std::string_view src, TSNode spec, std::vector<std::string>& names) {
  // The grammar labels a name list's commas with the field too.
  for (TSNode name : fieldChildren(spec, "name")) {
    if (ts_node_is_named(name)) names.emplace_back(nodeText(src, name));
  }
}

// Names a general declaration introduces, spec by spec.
void genDeclNames(std::string_view src, TSNode decl, std::vector<std::string>& names) {
  uint32_t count = ts_node_named_child_count(decl);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode c = ts_node_named_child(decl, i);
    if (isTypeName(c, "var_spec_list")) {
      genDeclNames(src, c, names);
    } else if (isTypeName(c, "const_spec") || isTypeName(c, "var_spec") || isTypeName(c, "type_spec") ||
               isTypeName(c, "type_alias")) {
      addSpecNames(src, c, names);
    }
  }
}

}  // namespace

Result<GoFile> ParseGo(std::string_view source) {
  if (source.size() > kMaxGoSourceBytes) {
    return Fail(Errorf("source of {} bytes is larger than the {} MiB this reader accepts", source.size(),
                       kMaxGoSourceBytes >> 20));
  }
  if (auto st = checkEncoding(source); !st) return Fail(st.error());
  // A leading byte order mark is allowed; blanks in its place keep every offset.
  std::string unmarked;
  std::string_view src = source;
  if (src.starts_with("\xEF\xBB\xBF")) {
    unmarked.assign(src);
    unmarked.replace(0, 3, "   ");
    src = unmarked;
  }

  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), tree_sitter_go())) Panic("go grammar: language version not supported");
  std::unique_ptr<TSTree, TreeDeleter> tree(
      ts_parser_parse_string(parser.get(), nullptr, src.data(), static_cast<uint32_t>(src.size())));
  if (!tree) return Fail(Error("parse failed"));
  TSNode root = ts_tree_root_node(tree.get());
  // Offsets (in the parsed text) of statement ends added to one-line groups; the text keeps its
  // lines, and comment offsets are mapped back below.
  std::vector<uint32_t> added;
  std::string patched;
  if (ts_node_has_error(root)) {
    Error original = firstSyntaxError(src, root);
    for (size_t tries = 0; ts_node_has_error(root); ++tries) {
      std::optional<uint32_t> at = groupEndWanted(root);
      // A group the added statement end did not mend is a real error.
      bool again = at && !added.empty() && *at == added.back() + 1;
      if (!at || again || tries >= kMaxGroupEndsAdded) return Fail(original);
      if (patched.empty()) patched.assign(src);
      patched.insert(*at, ";");
      for (uint32_t& a : added) {
        if (a >= *at) ++a;
      }
      added.push_back(*at);
      TSPoint p = ts_node_start_point(ts_node_descendant_for_byte_range(root, *at, *at + 1));
      TSInputEdit edit{*at, *at, *at + 1, p, p, TSPoint{p.row, p.column + 1}};
      ts_tree_edit(tree.get(), &edit);
      src = patched;
      tree.reset(ts_parser_parse_string(parser.get(), tree.get(), src.data(), static_cast<uint32_t>(src.size())));
      if (!tree) return Fail(Error("parse failed"));
      root = ts_tree_root_node(tree.get());
    }
    std::sort(added.begin(), added.end());
  }

  GoFile file;
  std::vector<TSNode> decl_nodes;
  bool seen_package = false, seen_decl = false;
  uint32_t count = ts_node_named_child_count(root);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode c = ts_node_named_child(root, i);
    if (isTypeName(c, "comment")) continue;
    if (!seen_package) {
      if (!isTypeName(c, "package_clause")) return Fail(errorAt(ts_node_start_point(c), "package clause expected"));
      seen_package = true;
      for (uint32_t j = 0; j < ts_node_named_child_count(c); ++j) {
        TSNode id = ts_node_named_child(c, j);
        if (isTypeName(id, "package_identifier")) file.package = nodeText(src, id);
      }
      continue;
    }
    if (isTypeName(c, "import_declaration")) {
      if (seen_decl) {
        return Fail(errorAt(ts_node_start_point(c), "imports must appear before other declarations"));
      }
    } else if (isTypeName(c, "function_declaration") || isTypeName(c, "method_declaration") ||
               isTypeName(c, "const_declaration") || isTypeName(c, "var_declaration") || isTypeName(c, "type_declaration")) {
      seen_decl = true;
    } else if (isTypeName(c, "package_clause")) {
      return Fail(errorAt(ts_node_start_point(c), "unexpected package clause"));
    } else {
      return Fail(errorAt(ts_node_start_point(c), "non-declaration statement outside function body"));
    }
    decl_nodes.push_back(c);
  }
  if (!seen_package) return Fail(errorAt(ts_node_end_point(root), "package clause expected"));

  std::vector<Item> items = collectItems(src, root);
  std::vector<int> group_of;
  file.comments = groupComments(items, group_of);
  if (!added.empty()) {
    auto original = [&](size_t offset) {
      return offset - static_cast<size_t>(std::lower_bound(added.begin(), added.end(), offset) - added.begin());
    };
    for (CommentGroup& g : file.comments) {
      g.start = original(g.start);
      g.end = original(g.end);
    }
  }

  for (TSNode n : decl_nodes) {
    Decl d;
    d.line = startLine(n);
    d.end_line = endLine(n);
    if (isTypeName(n, "function_declaration") || isTypeName(n, "method_declaration")) {
      d.kind = DeclKind::kFunc;
      TSNode name = ts_node_child_by_field_name(n, "name", 4);
      if (!ts_node_is_null(name)) d.names.emplace_back(nodeText(src, name));
      TSNode body = ts_node_child_by_field_name(n, "body", 4);
      if (!ts_node_is_null(body)) {
        d.has_body = true;
        d.body_end_line = endLine(body);
      }
    } else if (isTypeName(n, "import_declaration")) {
      d.kind = DeclKind::kImport;
    } else {
      d.kind = isTypeName(n, "const_declaration") ? DeclKind::kConst
               : isTypeName(n, "var_declaration") ? DeclKind::kVar
                                              : DeclKind::kType;
      genDeclNames(src, n, d.names);
    }
    // The doc comment: the group directly before the keyword, ending on the line above it.
    size_t start = ts_node_start_byte(n);
    auto it = std::lower_bound(items.begin(), items.end(), start,
                               [](const Item& item, size_t off) { return item.start < off; });
    size_t k = static_cast<size_t>(it - items.begin());
    if (k > 0 && items[k - 1].kind == Item::kComment) {
      const CommentGroup& g = file.comments[static_cast<size_t>(group_of[k - 1])];
      if (!g.trailing && g.end_line == d.line - 1) d.doc_line = g.start_line;
    }
    file.decls.push_back(std::move(d));
  }
  return file;
}

}  // namespace kiv::structreport
