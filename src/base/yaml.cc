#include "base/yaml.h"

#include <algorithm>
#include <map>
#include <sstream>

#include <re2/re2.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

namespace kiv {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Builds the node tree of the first document from the parser's events.
class TreeBuilder : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::string_view source) : source_(source) {}

  void OnDocumentStart(const YAML::Mark& mark) override {
    root_ = YamlNode{};
    root_.kind = YamlNode::Kind::kDocument;
    Place(root_, mark);
    stack_ = {&root_};
    open_anchors_.clear();
    counts_.clear();
  }
  void OnDocumentEnd() override { stack_.clear(); }

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YamlNode n = Leaf(YamlNode::Kind::kScalar, mark);
    n.anchor = anchor;
    n.tag = "!!null";
    n.value = NullText(mark);
    Closed(anchor, 1);
    Add(std::move(n));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    YamlNode n = Leaf(YamlNode::Kind::kAlias, mark);
    n.anchor = anchor;
    if (anchor != 0 && std::find(open_anchors_.begin(), open_anchors_.end(), anchor) != open_anchors_.end()) {
      if (fault_.empty()) {
        fault_ = fmt::format("line {}, column {}: an alias leads back into the node its anchor marks",
                             mark.line + 1, mark.column + 1);
      }
    }
    auto it = sizes_.find(anchor);
    Count(it == sizes_.end() ? 1 : it->second);
    Add(std::move(n));
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    YamlNode n = Leaf(YamlNode::Kind::kScalar, mark);
    n.value = value;
    n.anchor = anchor;
    if (tag == "?") {
      n.plain = true;
      n.tag = ResolvePlainTag(value);
    } else if (tag == "!") {
      n.tag = "!!str";  // quoted or block text
    } else if (std::string_view(tag).starts_with(kCoreTagPrefix)) {
      n.tag = "!!" + tag.substr(kCoreTagPrefix.size());
    } else {
      n.tag = tag;
    }
    Closed(anchor, 1);
    Add(std::move(n));
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    Open(YamlNode::Kind::kSequence, mark, style, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    Open(YamlNode::Kind::kMapping, mark, style, anchor);
  }
  void OnMapEnd() override { Close(); }

  // The tree, or the first fault met while building it.
  kiv::Result<YamlNode> Take() {
    if (!fault_.empty()) return Fail(Error(fault_).WithKind(ErrYamlAliasLoop));
    root_.expanded = total_;
    return std::move(root_);
  }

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
    if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= source_.size()) return "";
    std::string_view rest = source_.substr(static_cast<size_t>(mark.pos));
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
    stack_.push_back(&siblings.back());
    open_anchors_.push_back(anchor);
    counts_.push_back(1);
  }
  void Close() {
    if (stack_.size() <= 1) return;
    stack_.pop_back();
    size_t anchor = open_anchors_.back();
    size_t count = counts_.back();
    open_anchors_.pop_back();
    counts_.pop_back();
    Closed(anchor, count);
  }
  // A finished node of `count` expanded nodes: remembered under its anchor, added to its parent.
  void Closed(size_t anchor, size_t count) {
    if (anchor != 0) sizes_[anchor] = count;
    Count(count);
  }
  void Count(size_t count) {
    auto add = [](size_t a, size_t b) { return std::min(a + std::min(b, kYamlExpansionCap + 1), kYamlExpansionCap + 1); };
    if (!counts_.empty()) counts_.back() = add(counts_.back(), count);
    total_ = add(total_, count);
  }

  std::string_view source_;
  YamlNode root_;
  // Anchors of the open collections and their expanded node counts so far, innermost last.
  std::vector<size_t> open_anchors_;
  std::vector<size_t> counts_;
  std::map<size_t, size_t> sizes_;  // anchor -> expanded nodes of the node it marks
  size_t total_ = 0;
  std::string fault_;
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

const YamlNode& DocumentChild(const YamlNode& n) {
  if (n.kind == YamlNode::Kind::kDocument && !n.children.empty()) return n.children.front();
  return n;
}

const YamlNode& Deref(const YamlNode& n) {
  const YamlNode* at = &n;
  // Targets always lie earlier in the document, so a chain ends; the bound is a second guard.
  for (int hops = 0; at->kind == YamlNode::Kind::kAlias && at->target != nullptr && hops < 64; ++hops) {
    at = at->target;
  }
  return *at;
}

namespace {

// Points every alias at the node its anchor marks. Iterative: the tree may be deep.
void ResolveAliases(YamlNode& root) {
  std::map<size_t, const YamlNode*> anchored;
  std::vector<YamlNode*> todo = {&root};
  // Document order matters (an anchor may be defined again later), so walk children in order.
  while (!todo.empty()) {
    YamlNode* n = todo.back();
    todo.pop_back();
    if (n->kind == YamlNode::Kind::kAlias) {
      auto it = anchored.find(n->anchor);
      n->target = it == anchored.end() ? nullptr : it->second;
      continue;
    }
    if (n->anchor != 0) anchored[n->anchor] = n;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) todo.push_back(&*it);
  }
}

}  // namespace

std::string ResolvePlainTag(std::string_view text) {
  static const RE2 kInt(R"([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)");
  static const RE2 kFloat(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return "!!null";
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
    return "!!bool";
  }
  static const RE2 kTimestamp(
      R"([0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?)");
  if (text == "<<") return "!!merge";
  if (RE2::FullMatch(text, kInt)) return "!!int";
  if (RE2::FullMatch(text, kFloat)) return "!!float";
  if (RE2::FullMatch(text, kTimestamp)) return "!!timestamp";
  return "!!str";
}

kiv::Result<YamlNode> ReadYaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  TreeBuilder builder(text);
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return YamlNode{};
    auto tree = builder.Take();
    if (tree) ResolveAliases(*tree);
    return tree;
  } catch (const YAML::Exception& e) {
    // In this program's words: where, then what (the library's own text names the library).
    if (e.mark.is_null()) return Fail(Error(e.msg));
    return Fail(Errorf("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
}

}  // namespace kiv
