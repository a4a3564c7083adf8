/*
 * Turns template text in a subset of Go's template syntax into named templates and runs them
 * against a Value tree to build prompt text. TemplateSet::Parse passes the text through Lexer,
 * which yields a flat token vector, then through Parser, which builds a node tree for each
 * {{define}}, and stores the trees by name. TemplateSet::Execute looks up a tree and lets Exec
 * walk it, appending to one output string. Syntax, variable names, function names and argument
 * counts are checked while parsing, and Exec leans on those checks when it indexes arguments.
 * Kinds and record fields can only be checked while executing, because they depend on the data.
 * Both stages keep a stack of variables that is cut back to its earlier size when a block ends.
 */
#include "prompt/template.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "base/format.h"

namespace kiv::prompt {

// ---- Value ----

Value Value::Strings(const std::vector<std::string>& items) {
  // Each string is copied into its own text Value, so the result does not depend on items staying
  // alive.
  List l;
  l.reserve(items.size());
  for (const auto& s : items) l.emplace_back(s);
  return Value(std::move(l));
}

// Null means either that this value is not a record or that it has no such field, so a caller that
// must tell these apart checks kind() first, as Exec::Field does. The pointer leads into this
// value's own storage and must not outlive it. If a name occurs twice, the first one wins.
const Value* Value::Field(std::string_view name) const {
  const Record* r = std::get_if<Record>(&v_);
  if (r == nullptr) return nullptr;
  for (const auto& f : *r) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kText: return "text";
    case Value::Kind::kInt: return "int";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kList: return "list";
    case Value::Kind::kRecord: return "record";
  }
  return "?";
}

namespace detail {
namespace {

// ---- lexing ----

// The white space that "{{- " and " -}}" remove, as Go's template lexer defines it.
bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

enum class Tok {
  kText, kLeft, kRight, kField, kVar, kDot, kString, kNumber, kIdent,
  kLParen, kRParen, kComma, kDeclare, kPipe, kEOF,
};

// Tokens own copies of their text, so the parser and the finished templates do not refer back to
// the source text. Only the members that suit the type are filled: num for kNumber, chain for
// kField and kVar. "$x.A.B" is one kVar token with text "$x" and chain {A, B}.
struct Token {
  Tok type = Tok::kEOF;
  int line = 0;
  std::string text;                // text, string value, identifier or variable name
  std::vector<std::string> chain;  // field names after a field or variable
  int64_t num = 0;
};

// Names the token as error messages show it. Fixed symbols appear as they are written, the others
// by their category and not by their content.
std::string_view TokName(const Token& t) {
  switch (t.type) {
    case Tok::kText: return "text";
    case Tok::kLeft: return "{{";
    case Tok::kRight: return "}}";
    case Tok::kField: return "field";
    case Tok::kVar: return "variable";
    case Tok::kDot: return ".";
    case Tok::kString: return "string";
    case Tok::kNumber: return "number";
    case Tok::kIdent: return "identifier";
    case Tok::kLParen: return "(";
    case Tok::kRParen: return ")";
    case Tok::kComma: return ",";
    case Tok::kDeclare: return ":=";
    case Tok::kPipe: return "|";
    case Tok::kEOF: return "end of input";
  }
  return "?";
}

// Returns -1 for a character that is not a hex digit, which QuotedString also uses to stand for
// the end of the source.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits the source into text and the tokens inside {{ }}. Run handles the text between actions,
// Action the inside of one. They share pos_ and line_, so whatever moves pos_ over a line break
// must also count it in line_, or later errors name the wrong line. The source and its name are
// held as views and must outlive the lexer.
class Lexer {
 public:
  Lexer(std::string_view src, std::string_view source_name) : src_(src), name_(source_name) {}

  // Each turn takes the text up to the next "{{" and then one whole action or comment. trim_next
  // carries a closing " -}}" over to the text of the following turn. The token vector is moved out
  // at the end, so a Lexer is good for one run.
  Result<std::vector<Token>> Run() {
    bool trim_next = false;
    while (true) {
      size_t open = src_.find("{{", pos_);
      std::string_view text =
          src_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      // The text starts on this line, while line_ moves on at once to the line of the coming "{{".
      // Trimming leading line breaks then advances text_line alone, since line_ has already
      // counted them.
      int text_line = line_;
      line_ += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
      // The marker needs white space after the dash. "{{- 3}}" trims the text before it, whereas
      // "{{-3}}" does not trim and yields the number -3.
      bool trim_left = open != std::string_view::npos && open + 3 < src_.size() &&
                       src_[open + 2] == '-' && IsTrimSpace(src_[open + 3]);
      if (trim_next) {
        while (!text.empty() && IsTrimSpace(text.front())) {
          if (text.front() == '\n') ++text_line;
          text.remove_prefix(1);
        }
      }
      if (trim_left) {
        while (!text.empty() && IsTrimSpace(text.back())) text.remove_suffix(1);
      }
      // Text that trimming has emptied gives no token, so "}}" and the next "{{" can follow each
      // other directly in the token vector.
      if (!text.empty()) Push(Tok::kText, text_line, std::string(text));
      trim_next = false;
      if (open == std::string_view::npos) break;
      // Skips "{{", and with a trim marker also the dash and the one space after it. For "{{-
      // .A}}" at offset 0, pos_ becomes 4, which is the dot.
      pos_ = open + 2 + (trim_left ? 2 : 0);
      if (trim_left) {
        // The space after the marker belongs to the action; count it if it is a line break.
        if (src_[open + 3] == '\n') ++line_;
      }
      if (src_.substr(pos_).starts_with("/*")) {
        auto r = Comment(trim_next);
        if (!r) return std::unexpected(r.error());
        continue;
      }
      Push(Tok::kLeft, line_, "");
      auto r = Action(trim_next);
      if (!r) return std::unexpected(r.error());
    }
    // The parser relies on this closing token: Parser::Next stops on it and does not run off the
    // end of the vector.
    Push(Tok::kEOF, line_, "");
    return std::move(toks_);
  }

 private:
  Error Err(int line, std::string_view what) const {
    return Error(fmt::format("template: {}:{}: {}", name_, line, what));
  }

  void Push(Tok type, int line, std::string text) {
    Token t;
    t.type = type;
    t.line = line;
    t.text = std::move(text);
    toks_.push_back(std::move(t));
  }

  // At the right delimiter? Sets trim when it is " -}}"; advances past it.
  bool AtRight(bool& trim) {
    // The trimming form is four characters long and includes the space before the dash. Without
    // that space, as in "{{.A-}}", it does not match and Action reports the dash as an
    // unrecognized character.
    if (pos_ + 3 < src_.size() && IsTrimSpace(src_[pos_]) && src_[pos_ + 1] == '-' &&
        src_.substr(pos_ + 2).starts_with("}}")) {
      if (src_[pos_] == '\n') ++line_;
      pos_ += 4;
      trim = true;
      return true;
    }
    if (src_.substr(pos_).starts_with("}}")) {
      pos_ += 2;
      return true;
    }
    return false;
  }

  Status Comment(bool& trim_next) {
    int start = line_;
    size_t end = src_.find("*/", pos_ + 2);
    if (end == std::string_view::npos) return Fail(Err(start, "unclosed comment"));
    std::string_view body = src_.substr(pos_, end - pos_);
    line_ += static_cast<int>(std::count(body.begin(), body.end(), '\n'));
    pos_ = end + 2;
    if (!AtRight(trim_next)) return Fail(Err(line_, "comment ends before closing delimiter"));
    return Ok();
  }

  // Turns the inside of one action into tokens up to and including kRight. Quoted strings are
  // consumed whole, so a "}}" or "{{" within one does not end the action or raise an error.
  Status Action(bool& trim_next) {
    int start = line_;
    while (true) {
      // This test must come before white space is skipped, because the space in " -}}" is part of
      // the delimiter. With two spaces before the dash the first is skipped below and the second
      // then matches here.
      if (AtRight(trim_next)) {
        Push(Tok::kRight, line_, "");
        return Ok();
      }
      // Reported at the line where the action began, since line_ may by now be at the end of the
      // source.
      if (pos_ >= src_.size()) return Fail(Err(start, "unclosed action"));
      char c = src_[pos_];
      if (IsTrimSpace(c)) {
        if (c == '\n') ++line_;
        ++pos_;
        continue;
      }
      if (src_.substr(pos_).starts_with("{{")) return Fail(Err(line_, "unexpected \"{{\" in action"));
      switch (c) {
        case '(': Push(Tok::kLParen, line_, "("); ++pos_; continue;
        case ')': Push(Tok::kRParen, line_, ")"); ++pos_; continue;
        case ',': Push(Tok::kComma, line_, ","); ++pos_; continue;
        case '|': Push(Tok::kPipe, line_, "|"); ++pos_; continue;
        case ':':
          if (pos_ + 1 < src_.size() && src_[pos_ + 1] == '=') {
            Push(Tok::kDeclare, line_, ":=");
            pos_ += 2;
            continue;
          }
          return Fail(Err(line_, "expected :="));
        case '"': {
          auto r = QuotedString();
          if (!r) return r;
          continue;
        }
        case '`': {
          size_t end = src_.find('`', pos_ + 1);
          if (end == std::string_view::npos) return Fail(Err(line_, "unterminated raw quoted string"));
          std::string_view s = src_.substr(pos_ + 1, end - pos_ - 1);
          Push(Tok::kString, line_, std::string(s));
          // A raw string may span lines. Its token keeps the line where it opens, and the breaks
          // are counted only afterwards.
          line_ += static_cast<int>(std::count(s.begin(), s.end(), '\n'));
          pos_ = end + 1;
          continue;
        }
        case '$': {
          // The name keeps its "$" and may be empty after it, so a lone "$" gives the name of the
          // root data variable.
          size_t p = pos_ + 1;
          while (p < src_.size() && IsIdentChar(src_[p])) ++p;
          Push(Tok::kVar, line_, std::string(src_.substr(pos_, p - pos_)));
          pos_ = p;
          Chain();
          continue;
        }
        case '.':
          // A dot followed by a letter or underscore starts a field chain, otherwise it is the
          // current value itself. The token is pushed before Chain runs because Chain appends to
          // the last token.
          if (pos_ + 1 < src_.size() && IsIdentStart(src_[pos_ + 1])) {
            Push(Tok::kField, line_, "");
            Chain();
          } else {
            Push(Tok::kDot, line_, ".");
            ++pos_;
          }
          continue;
        default: break;
      }
      // Letters and digits that follow are taken into the same token, so "12ab" is one bad number
      // and not 12 followed by an identifier.
      if (IsDigit(c) || (c == '-' && pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1]))) {
        size_t p = pos_ + 1;
        while (p < src_.size() && IsIdentChar(src_[p])) ++p;
        std::string_view digits = src_.substr(pos_, p - pos_);
        int64_t v = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // from_chars reads decimal here and stops at the first character it can't use. Both tests
        // are needed: ec catches a value outside int64_t, and ptr catches a leftover tail, as in
        // "0x10", where it stops at the x.
        if (ec != std::errc() || ptr != digits.data() + digits.size()) {
          return Fail(Err(line_, "bad number syntax: " + Quote(digits)));
        }
        Push(Tok::kNumber, line_, std::string(digits));
        toks_.back().num = v;
        pos_ = p;
        continue;
      }
      if (IsIdentStart(c)) {
        size_t p = pos_;
        while (p < src_.size() && IsIdentChar(src_[p])) ++p;
        Push(Tok::kIdent, line_, std::string(src_.substr(pos_, p - pos_)));
        pos_ = p;
        continue;
      }
      return Fail(Err(line_, "unrecognized character in action: " + Quote(std::string(1, c))));
    }
  }

  // Reads ".A.B..." at pos_ into the last token's chain.
  void Chain() {
    // Requires a name after each dot, so a trailing dot as in ".A." is left in place and becomes a
    // kDot token of its own.
    while (pos_ + 1 < src_.size() && src_[pos_] == '.' && IsIdentStart(src_[pos_ + 1])) {
      size_t p = pos_ + 1;
      while (p < src_.size() && IsIdentChar(src_[p])) ++p;
      toks_.back().chain.emplace_back(src_.substr(pos_ + 1, p - pos_ - 1));
      pos_ = p;
    }
  }

  // Decodes the escapes while scanning and pushes a single kString token with the result. pos_
  // moves only on success. A raw line break is an error, so line_ needs no update here.
  Status QuotedString() {
    std::string out;
    size_t p = pos_ + 1;
    while (true) {
      if (p >= src_.size() || src_[p] == '\n') return Fail(Err(line_, "unterminated quoted string"));
      char c = src_[p];
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        ++p;
        continue;
      }
      if (p + 1 >= src_.size()) return Fail(Err(line_, "unterminated quoted string"));
      char e = src_[p + 1];
      p += 2;
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'x':
        case 'u':
        case 'U': {
          int n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
          uint32_t v = 0;
          // Reads exactly n digits. For \x41 v goes 4, then 4 * 16 + 1 = 65, the letter A. Eight
          // digits, the most that \U takes, still fit in uint32_t.
          for (int i = 0; i < n; ++i) {
            int h = p < src_.size() ? HexVal(src_[p]) : -1;
            if (h < 0) return Fail(Err(line_, "invalid escape in quoted string"));
            v = v * 16 + static_cast<uint32_t>(h);
            ++p;
          }
          if (e == 'x') {
            out += static_cast<char>(v);
          } else {
            // Surrogates and values above the last Unicode code point are refused, as they name no
            // character that could be encoded.
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
              return Fail(Err(line_, "invalid escape in quoted string"));
            }
            AppendRune(out, v);
          }
          break;
        }
        default: return Fail(Err(line_, "invalid escape in quoted string"));
      }
    }
    Push(Tok::kString, line_, std::move(out));
    pos_ = p + 1;
    return Ok();
  }

  std::string_view src_;
  std::string_view name_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> toks_;
};

}  // namespace

// ---- syntax tree ----

struct Pipeline;

// One operand of a command, with kind deciding which of the other members mean something. Exec
// borrows literal in place, so the tree must outlive an execution.
struct Arg {
  enum class Kind { kField, kDot, kVar, kString, kInt, kBool, kFunc, kSub };
  Kind kind = Kind::kDot;
  std::string name;                // variable or function name
  std::vector<std::string> chain;  // fields after dot or a variable
  Value literal;                   // string, int or bool
  // A pointer because Pipeline is still incomplete here and itself holds a vector of Arg. Copies
  // of an Arg share the same sub-command.
  std::shared_ptr<Pipeline> sub;   // parenthesised command
};

struct Pipeline {
  int line = 0;
  std::vector<std::string> decl;  // variables declared by "$x :=" (or "$i, $e :=" in range)
  std::vector<Arg> args;          // one command: a function and its arguments, or one operand
  // Rebuilt from the parsed args by CommandText, so spacing is normalised and declarations are
  // left out: "{{$x :=  len   .A}}" gives "len .A".
  std::string source;             // the command as written, for error messages
};

// kText uses only text, and the other kinds use pipe. For kIf, list and else_list are the two
// branches. For kRange they are the loop body and what runs when the list is empty. An else-if is
// a kIf node that stands alone in else_list.
struct Node {
  enum class Kind { kText, kAction, kIf, kRange };
  Kind kind = Kind::kText;
  std::string text;
  Pipeline pipe;
  std::vector<Node> list;
  std::vector<Node> else_list;
};

struct Template {
  std::string name;
  std::string source_name;
  std::vector<Node> root;
};

namespace {

// The limits count the arguments after the function name. Exec::Eval indexes its arguments on the
// strength of them, so lowering a minimum here means changing the code there as well.
struct FuncInfo {
  std::string_view name;
  size_t min_args;
  size_t max_args;  // SIZE_MAX: any number
};

constexpr FuncInfo kFuncs[] = {
    {"eq", 2, SIZE_MAX}, {"ne", 2, 2},         {"gt", 2, 2},   {"len", 1, 1},
    {"and", 1, SIZE_MAX}, {"or", 1, SIZE_MAX}, {"not", 1, 1}, {"printf", 1, SIZE_MAX},
};

// Null means that no such function exists. Otherwise the pointer leads into the static table and
// stays valid.
const FuncInfo* FindFunc(std::string_view name) {
  for (const auto& f : kFuncs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string ChainText(const std::vector<std::string>& chain) {
  std::string s;
  for (const auto& c : chain) {
    s += '.';
    s += c;
  }
  return s;
}

// Declared ahead because it and CommandText call each other for parenthesised commands.
std::string ArgText(const Arg& a);

std::string CommandText(const std::vector<Arg>& args) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) s += ' ';
    s += ArgText(args[i]);
  }
  return s;
}

std::string ArgText(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kField: return ChainText(a.chain);
    case Arg::Kind::kDot: return ".";
    case Arg::Kind::kVar: return a.name + ChainText(a.chain);
    case Arg::Kind::kString: return Quote(a.literal.text());
    case Arg::Kind::kInt: return std::to_string(a.literal.integer());
    case Arg::Kind::kBool: return a.literal.boolean() ? "true" : "false";
    case Arg::Kind::kFunc: return a.name;
    case Arg::Kind::kSub: return "(" + CommandText(a.sub->args) + ")";
  }
  return "?";
}

// Recursive descent over the tokens. List collects nodes until a word that closes or splits the
// enclosing block, and tells its caller through End which one it met. If, Range and Define then
// decide whether that word is allowed. vars_ mirrors the scopes that Exec will have, so an unknown
// variable is found before anything runs.
class Parser {
 public:
  Parser(std::vector<Token> toks, std::string_view source_name)
      : toks_(std::move(toks)), name_(source_name) {}

  // Nodes outside a define are parsed, and so must be valid, but top is then dropped and only the
  // definitions are returned.
  Result<std::vector<Template>> Run() {
    std::vector<Node> top;
    vars_ = {"$"};
    auto end = List(top, /*top=*/true);
    if (!end) return std::unexpected(end.error());
    if (end->kind != End::kEOF) return Fail(Err(end->line, fmt::format("unexpected {}", end->What())));
    return std::move(defs_);
  }

 private:
  // What ended a list. After kEnd and kElse the closing "}}" has been consumed. After kElseIf it
  // has not, because the condition still follows.
  struct End {
    enum Kind { kEOF, kEnd, kElse, kElseIf } kind;
    int line;
    std::string_view What() const {
      switch (kind) {
        case kEOF: return "EOF";
        case kEnd: return "{{end}}";
        case kElse: return "{{else}}";
        case kElseIf: return "{{else if}}";
      }
      return "?";
    }
  };

  Error Err(int line, std::string_view what) const {
    return Error(fmt::format("template: {}:{}: {}", name_, line, what));
  }

  // Blocks and parenthesised pipelines are parsed, run and freed recursively, so their nesting
  // is bounded far above what any prompt needs.
  static constexpr int kMaxNesting = 100;
  // Keeps depth_ right on every way out of a scope, early error returns included.
  struct Nest {
    explicit Nest(Parser& p) : p(p) { ++p.depth_; }
    ~Nest() { --p.depth_; }
    Parser& p;
  };
  Error TooDeep(int line) const {
    return Err(line, fmt::format("blocks and parentheses nest deeper than {}", kMaxNesting));
  }

  const Token& Peek() const { return toks_[pos_]; }
  // Stays on the last token, kEOF, however often it is called. toks_ is not changed after
  // construction, so the returned reference stays valid over further calls.
  const Token& Next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
  bool PeekIdent(std::string_view word) const {
    return Peek().type == Tok::kIdent && Peek().text == word;
  }

  Status Expect(Tok type, std::string_view context) {
    const Token& t = Next();
    if (t.type != type) {
      return Fail(Err(t.line, fmt::format("unexpected {} in {}", TokName(t), context)));
    }
    return Ok();
  }

  // Parses nodes into out until EOF or a {{end}} / {{else}} that belongs to the caller. Variables
  // declared inside go out of scope when the list ends.
  Result<End> List(std::vector<Node>& out, bool top) {
    Nest nest(*this);
    // Nest has already counted this list, so the 100th level passes and the 101st fails. The
    // top-level list counts as one level.
    if (depth_ > kMaxNesting) return Fail(TooDeep(Peek().line));
    size_t mark = vars_.size();
    auto r = ListInner(out, top);
    // Runs on failure too, as the result is held in r and returned only after the scope is closed.
    vars_.resize(mark);
    return r;
  }

  // Handles one text token or one action per turn. Keywords are recognised only as the first word
  // of an action. Anything else there is taken as a command to print or a variable to declare.
  Result<End> ListInner(std::vector<Node>& out, bool top) {
    while (true) {
      const Token& t = Next();
      switch (t.type) {
        case Tok::kEOF: return End{End::kEOF, t.line};
        case Tok::kText: {
          Node n;
          n.kind = Node::Kind::kText;
          n.text = t.text;
          out.push_back(std::move(n));
          continue;
        }
        case Tok::kLeft: break;
        default: return Fail(Err(t.line, fmt::format("unexpected {}", TokName(t))));
      }
      const Token& w = Peek();
      int line = w.line;
      if (w.type == Tok::kIdent) {
        if (w.text == "end") {
          Next();
          if (auto s = Expect(Tok::kRight, "end"); !s) return std::unexpected(s.error());
          return End{End::kEnd, line};
        }
        if (w.text == "else") {
          Next();
          if (PeekIdent("if")) {
            Next();
            return End{End::kElseIf, line};
          }
          if (auto s = Expect(Tok::kRight, "else"); !s) return std::unexpected(s.error());
          return End{End::kElse, line};
        }
        if (w.text == "if") {
          Next();
          Node n;
          if (auto s = If(n, line); !s) return std::unexpected(s.error());
          out.push_back(std::move(n));
          continue;
        }
        if (w.text == "range") {
          Next();
          Node n;
          if (auto s = Range(n, line); !s) return std::unexpected(s.error());
          out.push_back(std::move(n));
          continue;
        }
        if (w.text == "define") {
          // top is true only for the outermost list, so a define inside another define, an if or a
          // range is refused.
          if (!top) return Fail(Err(line, "unexpected define inside a template"));
          Next();
          if (auto s = Define(line); !s) return std::unexpected(s.error());
          continue;
        }
        if (w.text == "with" || w.text == "template" || w.text == "block" || w.text == "break" ||
            w.text == "continue" || w.text == "nil") {
          return Fail(Err(line, Quote(w.text) + " is not supported"));
        }
      }
      Node n;
      n.kind = Node::Kind::kAction;
      if (auto s = Pipe(n.pipe, /*max_decl=*/1, "command"); !s) return std::unexpected(s.error());
      if (auto s = Expect(Tok::kRight, "command"); !s) return std::unexpected(s.error());
      // Added only after the command has been parsed, so in "{{$x := $x}}" the right side means an
      // earlier $x and is an error if there is none.
      for (const auto& v : n.pipe.decl) vars_.push_back(v);
      out.push_back(std::move(n));
    }
  }

  // Parses the quoted name and the body up to its own {{end}}. The duplicate check covers this
  // source only. TemplateSet::Parse compares the names with templates from earlier calls.
  Status Define(int line) {
    const Token& name = Next();
    if (name.type != Tok::kString) return Fail(Err(line, "define needs a quoted template name"));
    std::string tname = name.text;
    if (auto s = Expect(Tok::kRight, "define"); !s) return s;
    for (const auto& d : defs_) {
      if (d.name == tname) return Fail(Err(line, fmt::format("template {} defined twice", Quote(tname))));
    }
    Template t;
    t.name = tname;
    // Copied, because name_ is a view and the template needs the name for error messages long
    // after the parser is gone.
    t.source_name = std::string(name_);
    auto end = List(t.root, /*top=*/false);
    if (!end) return std::unexpected(end.error());
    if (end->kind == End::kEOF) {
      return Fail(Err(end->line, fmt::format("unexpected EOF in define {}", Quote(tname))));
    }
    if (end->kind != End::kEnd) return Fail(Err(end->line, fmt::format("unexpected {}", end->What())));
    defs_.push_back(std::move(t));
    return Ok();
  }

  // After "if" or "else if": the condition, the branch, and the rest up to the shared {{end}}.
  Status If(Node& n, int line) {
    n.kind = Node::Kind::kIf;
    if (auto s = Pipe(n.pipe, 0, "if"); !s) return s;
    if (auto s = Expect(Tok::kRight, "if"); !s) return s;
    auto end = List(n.list, false);
    if (!end) return std::unexpected(end.error());
    switch (end->kind) {
      case End::kEOF: return Fail(Err(line, "unexpected EOF: {{if}} without {{end}}"));
      case End::kEnd: return Ok();
      case End::kElseIf: {
        // "{{if .A}}a{{else if .B}}b{{end}}" becomes an if on .A whose else_list holds an if on
        // .B. The inner call consumes the single {{end}}, so the outer one returns without looking
        // for another.
        Node inner;
        if (auto s = If(inner, end->line); !s) return s;
        n.else_list.push_back(std::move(inner));
        return Ok();
      }
      case End::kElse: {
        auto e2 = List(n.else_list, false);
        if (!e2) return std::unexpected(e2.error());
        if (e2->kind == End::kEnd) return Ok();
        if (e2->kind == End::kEOF) return Fail(Err(line, "unexpected EOF: {{if}} without {{end}}"));
        return Fail(Err(e2->line, fmt::format("unexpected {} after {{{{else}}}}", e2->What())));
      }
    }
    return Ok();
  }

  // Parses the loop head, the body and an optional {{else}} part. The head may declare two
  // variables, and unlike If this accepts no {{else if}}.
  Status Range(Node& n, int line) {
    n.kind = Node::Kind::kRange;
    if (auto s = Pipe(n.pipe, 2, "range"); !s) return s;
    if (auto s = Expect(Tok::kRight, "range"); !s) return s;
    // The loop variables are visible in the body but are removed before the else part is parsed.
    // This matches Exec, which walks that part without binding them.
    size_t mark = vars_.size();
    for (const auto& v : n.pipe.decl) vars_.push_back(v);
    auto end = List(n.list, false);
    vars_.resize(mark);
    if (!end) return std::unexpected(end.error());
    switch (end->kind) {
      case End::kEOF: return Fail(Err(line, "unexpected EOF: {{range}} without {{end}}"));
      case End::kEnd: return Ok();
      case End::kElseIf: return Fail(Err(end->line, "{{else if}} is not allowed in range"));
      case End::kElse: {
        auto e2 = List(n.else_list, false);
        if (!e2) return std::unexpected(e2.error());
        if (e2->kind == End::kEnd) return Ok();
        if (e2->kind == End::kEOF) return Fail(Err(line, "unexpected EOF: {{range}} without {{end}}"));
        return Fail(Err(e2->line, fmt::format("unexpected {} after {{{{else}}}}", e2->What())));
      }
    }
    return Ok();
  }

  // A command with optional leading declarations (at most max_decl variables). Stops before "}}"
  // or ")".
  Status Pipe(Pipeline& p, size_t max_decl, std::string_view context) {
    p.line = Peek().line;
    // Declarations: "$x :=" or "$i, $e :=".
    if (Peek().type == Tok::kVar && Peek().chain.empty()) {
      // A leading variable may be a declaration or just an operand, and only ":=" tells which. The
      // names are read ahead, and if no ":=" follows, pos_ goes back so that the loop below reads
      // them as operands.
      size_t save = pos_;
      std::vector<std::string> names{Next().text};
      if (Peek().type == Tok::kComma) {
        Next();
        if (Peek().type == Tok::kVar && Peek().chain.empty()) names.push_back(Next().text);
      }
      if (Peek().type == Tok::kDeclare) {
        Next();
        // Callers allow 1 for a plain action, 2 for range, and 0 for if and for parentheses.
        if (names.size() > max_decl) {
          return Fail(Err(p.line, fmt::format("too many declarations in {}", context)));
        }
        for (const auto& n : names) {
          if (n == "$") return Fail(Err(p.line, "cannot declare $"));
        }
        p.decl = std::move(names);
      } else {
        pos_ = save;
      }
    }
    // Stops at either closing token without consuming it. The caller's Expect then checks that it
    // is the right one, so a stray ")" in an action is caught there.
    while (Peek().type != Tok::kRight && Peek().type != Tok::kRParen) {
      const Token& t = Peek();
      if (t.type == Tok::kPipe) return Fail(Err(t.line, "pipelines (|) are not supported"));
      if (t.type == Tok::kEOF || t.type == Tok::kText || t.type == Tok::kLeft) {
        return Fail(Err(t.line, fmt::format("unexpected {} in {}", TokName(t), context)));
      }
      Arg a;
      if (auto s = Operand(a, context); !s) return s;
      p.args.push_back(std::move(a));
    }
    if (p.args.empty()) return Fail(Err(p.line, fmt::format("missing value for {}", context)));
    const Arg& first = p.args.front();
    if (first.kind == Arg::Kind::kFunc) {
      // Not null, because Operand makes a kFunc argument only for names that FindFunc knows. "eq
      // .A" has n = 1, below the minimum of 2, and fails here.
      const FuncInfo* f = FindFunc(first.name);
      size_t n = p.args.size() - 1;
      if (n < f->min_args || n > f->max_args) {
        return Fail(Err(p.line, fmt::format("wrong number of arguments for {}: got {}", f->name, n)));
      }
    } else if (p.args.size() > 1) {
      return Fail(Err(p.line, fmt::format("can't give argument to non-function {}", ArgText(first))));
    }
    for (size_t i = 1; i < p.args.size(); ++i) {
      // A function is called only when it stands first. "eq len .A 3" is refused, and "eq (len .A)
      // 3" is the form that works.
      if (p.args[i].kind == Arg::Kind::kFunc) {
        return Fail(Err(p.line, fmt::format("function {} used as a value; call it in parentheses",
                                            Quote(p.args[i].name))));
      }
    }
    p.source = CommandText(p.args);
    return Ok();
  }

  Status Operand(Arg& a, std::string_view context) {
    const Token& t = Next();
    switch (t.type) {
      case Tok::kField:
        a.kind = Arg::Kind::kField;
        a.chain = t.chain;
        return Ok();
      case Tok::kDot:
        a.kind = Arg::Kind::kDot;
        return Ok();
      case Tok::kVar:
        // Only the existence of the name matters here. Which of several equal names is meant is
        // settled in Exec::Operand, which searches from the innermost outwards.
        if (std::find(vars_.rbegin(), vars_.rend(), t.text) == vars_.rend()) {
          return Fail(Err(t.line, fmt::format("undefined variable {}", Quote(t.text))));
        }
        a.kind = Arg::Kind::kVar;
        a.name = t.text;
        a.chain = t.chain;
        return Ok();
      case Tok::kString:
        a.kind = Arg::Kind::kString;
        a.literal = Value(t.text);
        return Ok();
      case Tok::kNumber:
        a.kind = Arg::Kind::kInt;
        a.literal = Value(t.num);
        return Ok();
      case Tok::kIdent:
        // Tested before the function table, which has no entry for these two words.
        if (t.text == "true" || t.text == "false") {
          a.kind = Arg::Kind::kBool;
          a.literal = Value(t.text == "true");
          return Ok();
        }
        if (FindFunc(t.text) == nullptr) {
          return Fail(Err(t.line, fmt::format("function {} not defined", Quote(t.text))));
        }
        a.kind = Arg::Kind::kFunc;
        a.name = t.text;
        return Ok();
      case Tok::kLParen: {
        a.kind = Arg::Kind::kSub;
        a.sub = std::make_shared<Pipeline>();
        // Parentheses share the depth counter with lists, so blocks and parentheses count together
        // toward kMaxNesting.
        Nest nest(*this);
        if (depth_ > kMaxNesting) return Fail(TooDeep(t.line));
        if (auto s = Pipe(*a.sub, 0, "parenthesized pipeline"); !s) return s;
        if (auto s = Expect(Tok::kRParen, "parenthesized pipeline"); !s) return s;
        return Ok();
      }
      default:
        return Fail(Err(t.line, fmt::format("unexpected {} in {}", TokName(t), context)));
    }
  }

  std::vector<Token> toks_;
  size_t pos_ = 0;
  std::string_view name_;
  std::vector<std::string> vars_;  // variables in scope, innermost last
  std::vector<Template> defs_;
  int depth_ = 0;
};

// ---- execution ----

// An operand's value: borrowed from the data (or a live variable) or owned.
struct Val {
  const Value* ptr = nullptr;
  std::optional<Value> own;

  static Val Borrow(const Value& v) { return Val{&v, std::nullopt}; }
  static Val Own(Value v) { return Val{nullptr, std::move(v)}; }
  // Decides on each call and keeps no pointer to own, so a Val that owns its value can be moved
  // without leaving a stale pointer behind.
  const Value& get() const { return own ? *own : *ptr; }
};

// Zero, false, empty text and an empty list count as false. A record counts as true even if it has
// no fields.
bool Truth(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText: return !v.text().empty();
    case Value::Kind::kInt: return v.integer() != 0;
    case Value::Kind::kBool: return v.boolean();
    case Value::Kind::kList: return !v.list().empty();
    case Value::Kind::kRecord: return true;
  }
  return false;
}

// Go's %v of the value.
void Print(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText: out += v.text(); return;
    case Value::Kind::kInt: out += std::to_string(v.integer()); return;
    case Value::Kind::kBool: out += v.boolean() ? "true" : "false"; return;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : v.list()) {
        if (!first) out += ' ';
        first = false;
        Print(out, e);
      }
      out += ']';
      return;
    }
    // Only the values are printed, in stored order and without field names: a record with "x" and
    // 3 gives "{x 3}".
    case Value::Kind::kRecord: {
      out += '{';
      bool first = true;
      for (const auto& f : v.record()) {
        if (!first) out += ' ';
        first = false;
        Print(out, f.value);
      }
      out += '}';
      return;
    }
  }
}

// Values of different kinds are an error and not merely unequal, so comparing 1 with "1" fails.
// Lists and records can't be compared at all. As they are refused first, the default case below is
// not reached for them.
Result<bool> Equal(const Value& a, const Value& b) {
  if (a.kind() == Value::Kind::kList || a.kind() == Value::Kind::kRecord) {
    return Fail(fmt::format("non-comparable type {}", KindName(a.kind())));
  }
  if (a.kind() != b.kind()) {
    return Fail(fmt::format("incompatible types for comparison: {} and {}", KindName(a.kind()),
                            KindName(b.kind())));
  }
  switch (a.kind()) {
    case Value::Kind::kText: return a.text() == b.text();
    case Value::Kind::kInt: return a.integer() == b.integer();
    case Value::Kind::kBool: return a.boolean() == b.boolean();
    default: return false;
  }
}

// Appends one argument in the form the verb asks for. On failure out may already hold part of a
// list, which does no harm because Printf drops its string on error.
Status PrintfVerb(std::string& out, char verb, const Value& v) {
  auto bad = [&] {
    return Fail(fmt::format("printf: %{} of {}", verb, KindName(v.kind())));
  };
  switch (verb) {
    case 'v': Print(out, v); return Ok();
    case 'd':
      if (v.kind() != Value::Kind::kInt) return bad();
      out += std::to_string(v.integer());
      return Ok();
    case 's':
      // Only a bare int or bool is refused. Inside a list or record they are printed as with %v.
      if (v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kBool) return bad();
      Print(out, v);
      return Ok();
    case 'q':
      if (v.kind() == Value::Kind::kText) {
        out += Quote(v.text());
        return Ok();
      }
      // Quotes element by element through the same function, so a list holding an int fails just
      // as a bare int does.
      if (v.kind() == Value::Kind::kList) {
        out += '[';
        for (size_t i = 0; i < v.list().size(); ++i) {
          if (i > 0) out += ' ';
          if (auto s = PrintfVerb(out, 'q', v.list()[i]); !s) return s;
        }
        out += ']';
        return Ok();
      }
      return bad();
    default: return Fail(fmt::format("printf: unsupported verb %{}", verb));
  }
}

// args[0] is the format, which exists because printf takes at least one argument. next is the
// argument for the coming verb. With "%s=%d", "a" and 3, next goes from 1 to 3, which equals
// args.size(), and the result is "a=3".
Result<std::string> Printf(const std::vector<Val>& args) {
  const Value& f = args[0].get();
  if (f.kind() != Value::Kind::kText) return Fail("printf: format is not text");
  std::string out;
  size_t next = 1;
  const std::string& s = f.text();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 1 >= s.size()) return Fail("printf: format ends with %");
    // The verb is the single character after "%". Flags and widths are not parsed, so "%5d" is
    // taken as the verb 5 and rejected.
    char verb = s[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) return Fail(fmt::format("printf: missing argument for %{}", verb));
    if (auto st = PrintfVerb(out, verb, args[next++].get()); !st) return std::unexpected(st.error());
  }
  if (next != args.size()) return Fail("printf: extra arguments");
  return out;
}

// Runs one template once. The template, the data and the output string are held by reference, and
// values are borrowed where possible, so all three must outlive the run. Helpers return bare
// messages, and WalkInner adds the place and the command text through Err.
class Exec {
 public:
  Exec(const Template& t, std::string& out) : t_(t), out_(out) {}

  Status Run(const Value& data) {
    // "$" is bound at the bottom of the stack and stays the whole data, while dot changes to the
    // element inside a range.
    vars_.emplace_back("$", Val::Borrow(data));
    return Walk(data, t_.root);
  }

 private:
  Error Err(const Pipeline& p, std::string_view msg) const {
    return Error(fmt::format("template: {}:{}: executing {} at <{}>: {}", t_.source_name, p.line,
                             Quote(t_.name), p.source, msg));
  }

  // Opens a scope for one list of nodes. Variables declared in it vanish afterwards, so an inner
  // $x hides an outer one only until the block ends.
  Status Walk(const Value& dot, const std::vector<Node>& list) {
    size_t mark = vars_.size();
    auto s = WalkInner(dot, list);
    vars_.resize(mark);
    return s;
  }

  Status WalkInner(const Value& dot, const std::vector<Node>& list) {
    for (const Node& n : list) {
      switch (n.kind) {
        case Node::Kind::kText: out_ += n.text; break;
        case Node::Kind::kAction: {
          auto v = Eval(dot, n.pipe);
          if (!v) return Fail(Err(n.pipe, v.error().message()));
          // A declaration prints nothing. Moving the Val into vars_ keeps an owned result alive
          // for as long as the variable is in scope.
          if (!n.pipe.decl.empty()) {
            vars_.emplace_back(n.pipe.decl[0], std::move(*v));
          } else {
            Print(out_, v->get());
          }
          break;
        }
        case Node::Kind::kIf: {
          auto v = Eval(dot, n.pipe);
          if (!v) return Fail(Err(n.pipe, v.error().message()));
          if (auto s = Walk(dot, Truth(v->get()) ? n.list : n.else_list); !s) return s;
          break;
        }
        case Node::Kind::kRange: {
          auto v = Eval(dot, n.pipe);
          if (!v) return Fail(Err(n.pipe, v.error().message()));
          // lv may refer to a list owned by v, so v must stay alive through the whole loop, as the
          // elements are borrowed from it.
          const Value& lv = v->get();
          if (lv.kind() != Value::Kind::kList) {
            return Fail(Err(n.pipe, fmt::format("range can't iterate over {}", KindName(lv.kind()))));
          }
          // The else part runs with the outer dot, since there is no element to stand for it.
          if (lv.list().empty()) {
            if (auto s = Walk(dot, n.else_list); !s) return s;
            break;
          }
          for (size_t i = 0; i < lv.list().size(); ++i) {
            const Value& elem = lv.list()[i];
            size_t mark = vars_.size();
            // With one variable it receives the element. With two, the first is the index counted
            // from 0 and the second the element. With none, the element is reachable only as dot.
            if (n.pipe.decl.size() == 1) {
              vars_.emplace_back(n.pipe.decl[0], Val::Borrow(elem));
            } else if (n.pipe.decl.size() == 2) {
              vars_.emplace_back(n.pipe.decl[0], Val::Own(Value(static_cast<int64_t>(i))));
              vars_.emplace_back(n.pipe.decl[1], Val::Borrow(elem));
            }
            auto s = Walk(elem, n.list);
            // Walk removes what the body declared but not the loop variables, which were pushed
            // before it. They are dropped here so that each turn binds them afresh.
            vars_.resize(mark);
            if (!s) return s;
          }
          break;
        }
      }
    }
    return Ok();
  }

  // Follows the chain from base and borrows the value at its end. An empty chain gives base
  // itself. A missing field is an error, not an empty value. The result points into base, which
  // must outlive it.
  Result<Val> Field(const Value& base, const std::vector<std::string>& chain) {
    const Value* cur = &base;
    for (const auto& name : chain) {
      if (cur->kind() != Value::Kind::kRecord) {
        return Fail(fmt::format("can't evaluate field {} in type {}", name, KindName(cur->kind())));
      }
      const Value* f = cur->Field(name);
      if (f == nullptr) return Fail(fmt::format("can't evaluate field {} in record", name));
      cur = f;
    }
    return Val::Borrow(*cur);
  }

  // Gives the value of one operand. Fields, dot, variables and literals are borrowed without
  // copying. A parenthesised command is evaluated and may return an owned value.
  Result<Val> Operand(const Value& dot, const detail::Arg& a) {
    switch (a.kind) {
      case Arg::Kind::kField: return Field(dot, a.chain);
      case Arg::Kind::kDot: return Val::Borrow(dot);
      case Arg::Kind::kVar: {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          // A deque keeps its elements in place as variables are pushed, so borrowing is safe.
          if (it->first == a.name) return Field(it->second.get(), a.chain);
        }
        return Fail(fmt::format("undefined variable {}", a.name));
      }
      case Arg::Kind::kString:
      case Arg::Kind::kInt:
      case Arg::Kind::kBool: return Val::Borrow(a.literal);
      case Arg::Kind::kSub: return Eval(dot, *a.sub);
      case Arg::Kind::kFunc: return Fail(fmt::format("function {} used as a value", a.name));
    }
    return Fail("bad operand");
  }

  // Evaluates one command, which is either a lone operand or a function with its arguments. The
  // argument counts were checked in Parser::Pipe, so the fixed indices into args below are in
  // range.
  Result<Val> Eval(const Value& dot, const Pipeline& p) {
    const detail::Arg& first = p.args.front();
    if (first.kind != Arg::Kind::kFunc) return Operand(dot, first);
    const std::string& fn = first.name;
    // and/or evaluate their arguments left to right and stop at the first that decides.
    if (fn == "and" || fn == "or") {
      // The truth value that settles the outcome: true for or, false for and. The result is the
      // deciding argument itself, not a bool. For "or .A "x"" with an empty .A the first does not
      // decide, and the last is returned as it is: "x".
      bool want = fn == "or";
      for (size_t i = 1; i < p.args.size(); ++i) {
        auto v = Operand(dot, p.args[i]);
        if (!v) return v;
        if (Truth(v->get()) == want || i + 1 == p.args.size()) return v;
      }
      return Fail(fmt::format("{} needs an argument", fn));
    }
    // The remaining functions evaluate all their arguments first, so an error in one of them fails
    // the command. The vector keeps owned values alive while the references below are in use.
    std::vector<Val> args;
    args.reserve(p.args.size() - 1);
    for (size_t i = 1; i < p.args.size(); ++i) {
      auto v = Operand(dot, p.args[i]);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    if (fn == "not") return Val::Own(Value(!Truth(args[0].get())));
    if (fn == "len") {
      const Value& v = args[0].get();
      if (v.kind() == Value::Kind::kList) return Val::Own(Value(v.list().size()));
      // Counts bytes, not characters: an "é" encoded as the two UTF-8 bytes C3 A9 has length 2.
      if (v.kind() == Value::Kind::kText) return Val::Own(Value(v.text().size()));
      return Fail(fmt::format("len of type {}", KindName(v.kind())));
    }
    if (fn == "eq") {
      // True if the first argument equals at least one of the others. "eq 2 1 2" fails on the 1
      // and succeeds on the second 2. The search stops at a match, so kinds of later arguments are
      // not compared.
      for (size_t i = 1; i < args.size(); ++i) {
        auto e = Equal(args[0].get(), args[i].get());
        if (!e) return std::unexpected(e.error());
        if (*e) return Val::Own(Value(true));
      }
      return Val::Own(Value(false));
    }
    if (fn == "ne") {
      auto e = Equal(args[0].get(), args[1].get());
      if (!e) return std::unexpected(e.error());
      return Val::Own(Value(!*e));
    }
    if (fn == "gt") {
      const Value& a = args[0].get();
      const Value& b = args[1].get();
      if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
        return Val::Own(Value(a.integer() > b.integer()));
      }
      if (a.kind() == Value::Kind::kText && b.kind() == Value::Kind::kText) {
        // Text is ordered byte by byte and not as numbers, so "9" is greater than "10".
        return Val::Own(Value(a.text() > b.text()));
      }
      return Fail(fmt::format("incompatible types for comparison: {} and {}", KindName(a.kind()),
                              KindName(b.kind())));
    }
    if (fn == "printf") {
      auto s = Printf(args);
      if (!s) return std::unexpected(s.error());
      return Val::Own(Value(std::move(*s)));
    }
    // Each name in kFuncs has its branch above. A function added to the table without one here
    // would pass the parser and end at this error.
    return Fail(fmt::format("function {} not defined", Quote(fn)));
  }

  const Template& t_;
  std::string& out_;
  // Innermost variable last, with "$" first. A name may occur more than once, and the search from
  // the back finds the nearest. Operands borrow from these entries, which is why the container
  // must not move them when it grows.
  std::deque<std::pair<std::string, Val>> vars_;
};

}  // namespace
}  // namespace detail

// ---- TemplateSet ----

TemplateSet::TemplateSet() = default;
TemplateSet::~TemplateSet() = default;
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;

// Adds the templates of one source, all of them or none. Until the names have been checked nothing
// is changed, so a failed call leaves both templates_ and last_defined_ as they were. The text is
// needed only during the call, since the templates own their strings.
Status TemplateSet::Parse(std::string_view source_name, std::string_view text) {
  auto toks = detail::Lexer(text, source_name).Run();
  if (!toks) return Fail(toks.error());
  auto defs = detail::Parser(std::move(*toks), source_name).Run();
  if (!defs) return Fail(defs.error());
  // Checked in a loop of its own before anything is stored. Checking while inserting could leave
  // the first few templates in place when a later name clashes.
  for (const auto& d : *defs) {
    if (templates_.contains(d.name)) {
      return Fail(fmt::format("template: {}: template {} is already defined", source_name, Quote(d.name)));
    }
  }
  last_defined_.clear();
  for (auto& d : *defs) {
    last_defined_.push_back(d.name);
    // The name is copied before d is moved into the shared template. Passing d.name itself as the
    // key would read it after the move had taken its content.
    std::string name = d.name;
    templates_.emplace(std::move(name), std::make_shared<const detail::Template>(std::move(d)));
  }
  return Ok();
}

bool TemplateSet::Has(std::string_view name) const { return templates_.find(name) != templates_.end(); }

std::vector<std::string> TemplateSet::Names() const {
  std::vector<std::string> names;
  for (const auto& [n, t] : templates_) names.push_back(n);
  return names;
}

// Each call has its own Exec and output string. On an error the text produced so far is dropped,
// so the caller gets either the complete result or the error.
Result<std::string> TemplateSet::Execute(std::string_view name, const Value& data) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return Fail(fmt::format("template: no template {}", Quote(name)));
  std::string out;
  detail::Exec exec(*it->second, out);
  if (auto s = exec.Run(data); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace kiv::prompt
