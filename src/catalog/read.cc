/*
 * Turns the first document of a YAML text into a tree of nodes that keep their position, scalar
 * tag, flow style and anchor. ReadYaml drives the yaml-cpp parser, which calls a TreeBuilder in
 * document order: a collection's start pushes it on a stack, its end pops it, and whatever comes
 * between becomes its child. Untagged plain scalars are typed by ResolvePlainTag. Parser
 * exceptions are caught in ReadYaml and come out as failed Results.
 */
#include "catalog/read.h"

#include <sstream>

#include <re2/re2.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace kiv::catalog {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Builds the node tree of the first document from the parser's events.
class TreeBuilder : public YAML::EventHandler {
 public:
  // Keeps a view, not a copy, so the text must outlive the parse.
  explicit TreeBuilder(std::string_view source) : source_(source) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    root_ = YamlNode{};
    root_.kind = YamlNode::Kind::kDocument;
    Place(root_, mark);
    // With the document node at the bottom of the stack, the top-level node becomes its child like
    // any other.
    stack_ = {&root_};
  }
  void OnDocumentEnd() override { stack_.clear(); }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YamlNode n = Leaf(YamlNode::Kind::kScalar, mark);
    n.anchor = anchor;
    n.tag = "!!null";
    // The null event carries no text, so the spelling is read back from the source at the mark.
    n.value = NullText(mark);
    Add(std::move(n));
  }
  // The alias is not expanded: its node holds the id of the anchor it refers to, and following it
  // is left to whoever walks the tree.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YamlNode n = Leaf(YamlNode::Kind::kAlias, mark);
    n.anchor = anchor;
    Add(std::move(n));
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlNode n = Leaf(YamlNode::Kind::kScalar, mark);
    n.value = value;
    n.anchor = anchor;
    // yaml-cpp passes "?" for a plain scalar without a tag and "!" for a quoted or block one. So
    // 12 becomes !!int, while "12" in quotes stays !!str.
    if (tag == "?") {
      n.plain = true;
      n.tag = ResolvePlainTag(value);
    } else if (tag == "!") {
      n.tag = "!!str";  // quoted or block text
    } else if (std::string_view(tag).starts_with(kCoreTagPrefix)) {
      // The long form is shortened to match the resolved tags: "tag:yaml.org,2002:int" becomes
      // "!!int".
      n.tag = "!!" + tag.substr(kCoreTagPrefix.size());
    } else {
      n.tag = tag;
    }
    Add(std::move(n));
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    Open(YamlNode::Kind::kSequence, mark, style, anchor);
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    Open(YamlNode::Kind::kMapping, mark, style, anchor);
  }
  void OnMapEnd() override { stack_.pop_back(); }

  // Moves the tree out, so it is called once, after the parse.
  YamlNode Take() { return std::move(root_); }

 private:
  static void Place(YamlNode& n, const YAML::Mark& mark) {
    n.pos = mark.pos;
    n.line = mark.line;
    n.column = mark.column;
  }
  static YamlNode Leaf(YamlNode::Kind kind, const YAML::Mark& mark) {
    YamlNode n;
    n.kind = kind;
    Place(n, mark);
    return n;
  }
  // The text a null was written as: "~", "null" and its capitalisations, or nothing.
  std::string NullText(const YAML::Mark& mark) const {
    // An omitted value at the end of the text can have its mark past the last character.
    if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= source_.size()) return "";
    std::string_view rest = source_.substr(static_cast<size_t>(mark.pos));
    // For an omitted value the mark may stand at unrelated text, so the word must end here:
    // neither "nullable" nor a key "null:" counts as a written null.
    auto ends_word = [&](size_t n) {
      return rest.size() == n || std::string_view(" \t\r\n,]}#").find(rest[n]) != std::string_view::npos;
    };
    if (rest.starts_with("~") && ends_word(1)) return "~";
    for (std::string_view word : {"null", "Null", "NULL"}) {
      if (rest.starts_with(word) && ends_word(word.size())) return std::string(word);
    }
    return "";
  }
  void Add(YamlNode n) {
    if (stack_.empty()) return;
    stack_.back()->children.push_back(std::move(n));
  }
  void Open(YamlNode::Kind kind, const YAML::Mark& mark, YAML::EmitterStyle::value style, YAML::anchor_t anchor) {
    YamlNode n = Leaf(kind, mark);
    n.anchor = anchor;
    n.flow = style == YAML::EmitterStyle::Flow;
    if (stack_.empty()) return;
    std::vector<YamlNode>& siblings = stack_.back()->children;
    siblings.push_back(std::move(n));
    // The pointer is taken after the push, which may have moved the siblings; the parent gains no
    // further child until this one is popped.
    stack_.push_back(&siblings.back());
  }

  std::string_view source_;
  YamlNode root_;
  // The open collections, innermost last. Only the innermost one grows, so pointers to the
  // outer ones stay valid.
  std::vector<YamlNode*> stack_;
};

}  // namespace

const char* NodeKindName(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::kDocument: return "document";
    case YamlNode::Kind::kSequence: return "sequence";
    case YamlNode::Kind::kMapping: return "mapping";
    case YamlNode::Kind::kScalar: return "scalar";
    case YamlNode::Kind::kAlias: return "alias";
    default: return "empty node";
  }
}

// Gives a reference into the argument, so a temporary must not be passed if the result is kept. A
// document without children comes back as itself.
const YamlNode& DocumentChild(const YamlNode& n) {
  if (n.kind == YamlNode::Kind::kDocument && !n.children.empty()) return n.children.front();
  return n;
}

// The order matters, since the float pattern also matches whole numbers: "12" must meet the
// integer pattern first. "0x1F" is an int, "1e3", "1." and "-.inf" are floats, and "yes" is a
// string.
std::string ResolvePlainTag(std::string_view text) {
  static const RE2 kInt(R"([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)");
  static const RE2 kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return "!!null";
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
    return "!!bool";
  }
  if (RE2::FullMatch(text, kInt)) return "!!int";
  if (RE2::FullMatch(text, kFloat)) return "!!float";
  return "!!str";
}

kiv::Result<YamlNode> ReadYaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  TreeBuilder builder(text);
  try {
    YAML::Parser parser(in);
    // False means the text holds no document, which gives a default node rather than an error.
    if (!parser.HandleNextDocument(builder)) return YamlNode{};
  } catch (const YAML::Exception& e) {
    // In this program's words: where, then what (the library's own text names the library).
    if (e.mark.is_null()) return Fail(Error(e.msg));
    return Fail(Errorf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  return builder.Take();
}

}  // namespace kiv::catalog
