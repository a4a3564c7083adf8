/*
 * Turns a document into YAML text by appending to one string from the top down: the version line,
 * the placeholder declarations, then each kind with its nodes, their fields and their children.
 * emitNode and valueNode are called right after "key:" has been written, so they begin with a
 * space or a line break, and they take the column at which nested lines start. Text goes through
 * textNode or keyNode, which pick plain, quoted or literal style so that the same text is read
 * back. An error in one kind ends the whole run.
 */
#include "config/emit.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/format.h"
#include "base/yaml.h"

namespace kiv::config {
namespace {

// The last line counts with or without a final line break: "a \nb" gives true, "a\n" gives false,
// since the empty line at the end has no last character to test.
bool lineEndsInBlank(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) return true;
    start = end + 1;
  }
  return false;
}

// The unsigned type keeps the bytes of UTF-8 text from 0x80 up out of the control range; as signed
// chars they would be negative and pass the first test. A tab counts as a control character here,
// so text with a tab ends up double-quoted.
bool hasControl(std::string_view text, bool allow_newline) {
  for (unsigned char c : text) {
    if (c == '\n' && allow_newline) continue;
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Whether plain style carries the text and reads it back as the same text.
bool plainSafe(std::string_view t, bool in_flow) {
  // "true" or "12" in plain style would come back as a flag or a number, so text that resolves to
  // another type needs quotes. Empty text would come back as null.
  if (t.empty() || ResolvePlainTag(t) != "!!str") return false;
  if (hasControl(t, false)) return false;
  if (t.front() == ' ' || t.back() == ' ' || t.back() == ':') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`.~").find(t.front()) != std::string_view::npos) return false;
  // ": " would split the text into a key and a value, and " #" would start a comment.
  if (t.find(": ") != std::string_view::npos || t.find(" #") != std::string_view::npos) return false;
  if (in_flow && t.find_first_of(",[]{}") != std::string_view::npos) return false;
  return true;
}

std::string doubleQuoted(std::string_view t) {
  std::string out = "\"";
  for (unsigned char c : t) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// A literal block fits a text with a line break unless a line ends in a blank, the first line
// starts with one (the indentation would be misread), or no line has content.
bool literalFits(std::string_view t) {
  if (lineEndsInBlank(t) || hasControl(t, true)) return false;
  if (t.find_first_not_of('\n') == std::string_view::npos) return false;
  // A reader takes the block's indentation from the first line with content, so leading line
  // breaks are skipped before the test: "\n x" is refused because of the blank before x.
  size_t first = t.find_first_not_of('\n');
  return t[first] != ' ' && t[first] != '\t';
}

// One text scalar after "key:" (the returned text starts with the separator it needs).
std::string textNode(std::string_view t, int indent, bool in_flow) {
  if (t.find('\n') != std::string_view::npos) {
    // A flow list cannot hold a literal block, so there a line break becomes the escape \n inside
    // quotes.
    if (in_flow || !literalFits(t)) return doubleQuoted(t);
    size_t body_end = t.find_last_not_of('\n') + 1;
    size_t trailing = t.size() - body_end;
    // The mark after the bar keeps the exact number of final line breaks: "a" over two lines
    // without a last break takes "|-", "a\n" takes "|", and "a\n\n" takes "|+".
    std::string out = trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
    std::string pad(static_cast<size_t>(indent), ' ');
    std::string_view body = t.substr(0, body_end);
    size_t start = 0;
    while (start <= body.size()) {
      size_t end = body.find('\n', start);
      if (end == std::string_view::npos) end = body.size();
      std::string_view line = body.substr(start, end - start);
      out += "\n";
      if (!line.empty()) out += pad + std::string(line);
      start = end + 1;
    }
    // Starts at 1 because the caller adds the line break that ends the scalar: for "a\n\n" one is
    // written here and one there.
    for (size_t i = 1; i < trailing; ++i) out += "\n";
    return out;
  }
  if (plainSafe(t, in_flow)) return std::string(t);
  return doubleQuoted(t);
}

// Keys stay on one line whatever they hold: a line break fails plainSafe and is then escaped in
// quotes.
std::string keyNode(std::string_view k) { return plainSafe(k, false) ? std::string(k) : doubleQuoted(k); }

std::string floatNode(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  std::string s = FloatGeneral(f);
  // A whole number such as 3 becomes 3.0, or it would be read back as an integer.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

void emitNode(const Node& node, int indent, std::string& out);

// Writes " value" on the key's line, or a nested block below it.
void valueNode(const Value& v, int indent, std::string& out) {
  std::string pad(static_cast<size_t>(indent), ' ');
  switch (v.kind) {
    case ValueString: {
      std::string t = textNode(v.str, indent, false);
      out += " " + t + "\n";
      return;
    }
    case ValueList: {
      out += " [";
      for (size_t i = 0; i < v.list.size(); ++i) {
        if (i) out += ", ";
        out += textNode(v.list[i], indent, true);
      }
      out += "]\n";
      return;
    }
    case ValueInt: out += fmt::format(" {}\n", v.i); return;
    case ValueFloat: out += " " + floatNode(v.f) + "\n"; return;
    case ValueBool: out += v.b ? " true\n" : " false\n"; return;
    case ValueRef: out += "\n" + pad + "placeholder: " + textNode(v.ref, indent + 2, false) + "\n"; return;
    case ValueMap: {
      // A bare "key:" would read as null, so an empty map needs its braces; emitNode does the same
      // for an empty node.
      if (v.m.empty()) {
        out += " {}\n";
        return;
      }
      // Sorts pointers, which leaves the value itself unchanged and copies no nested maps.
      std::vector<const MapEntry*> entries;
      for (const auto& e : v.m) entries.push_back(&e);
      std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->Name < b->Name; });
      out += "\n";
      for (const MapEntry* e : entries) {
        out += pad + keyNode(e->Name) + ":";
        valueNode(e->Value, indent + 2, out);
      }
      return;
    }
  }
  out += " \"\"\n";
}

void emitNode(const Node& node, int indent, std::string& out) {
  if (node.Fields.empty() && node.Children.empty()) {
    out += " {}\n";
    return;
  }
  out += "\n";
  std::string pad(static_cast<size_t>(indent), ' ');
  for (const auto& f : node.Fields) {
    out += pad + keyNode(f.Name) + ":";
    valueNode(f.Value, indent + 2, out);
  }
  if (!node.Children.empty()) {
    out += pad + "children:\n";
    // With indent 4, the fields and "children:" stand at column 4, the child identities at 6 and
    // the children's own fields at 8.
    std::string cpad(static_cast<size_t>(indent + 2), ' ');
    for (const auto& c : node.Children) {
      out += cpad + keyNode(c->Identity) + ":";
      emitNode(*c, indent + 4, out);
    }
  }
}

Status emitKind(const Kind& kind, const KindNodes& kn, std::string& out) {
  if (kn.Nodes.empty()) return Ok();
  if (kind.Shape == ShapeNone) {
    if (kn.Nodes.size() > 1) {
      return Fail(Errorf("config: kind {} has no identity, so it holds at most one node (got {})", Quote(kind.Name),
                         kn.Nodes.size()));
    }
    out += kind.Name + ":";
    emitNode(*kn.Nodes[0], 2, out);
    return Ok();
  }
  // Built apart from out, so a bad identity found halfway leaves out as it was.
  std::string body;
  if (kind.Shape == ShapeQualified) {
    // childMapping: groups in the order their first segment is met among the sorted nodes.
    std::vector<std::pair<std::string, std::string>> groups;
    for (const auto& n : kn.Nodes) {
      // Only the first slash divides: "a/b/c" goes under "a" with the key "b/c". "a", "/b" and
      // "a/" are refused, as one of the two keys would be missing or empty.
      size_t cut = n->Identity.find('/');
      if (cut == std::string::npos || cut == 0 || cut + 1 >= n->Identity.size()) {
        return Fail(Errorf("config: kind {}: {} is not two segments joined by /", Quote(kind.Name), Quote(n->Identity)));
      }
      std::string head = n->Identity.substr(0, cut);
      // A first segment met again joins its group, because a mapping must not repeat a key: "a/x"
      // and "a/y" share one "a:" heading.
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == head; });
      if (it == groups.end()) {
        groups.push_back({head, ""});
        // push_back may move the vector's storage, so the iterator is taken afresh.
        it = groups.end() - 1;
      }
      it->second += "    " + keyNode(n->Identity.substr(cut + 1)) + ":";
      emitNode(*n, 6, it->second);
    }
    for (const auto& [head, text] : groups) body += "  " + keyNode(head) + ":\n" + text;
  } else {
    for (const auto& n : kn.Nodes) {
      body += "  " + keyNode(n->Identity) + ":";
      emitNode(*n, 4, body);
    }
  }
  out += kind.Name + ":\n" + body;
  return Ok();
}

}  // namespace

Result<std::string> Emit(Document* doc) {
  if (doc == nullptr) return Fail(Error("config: nothing to emit: a document needs a tree, even an empty one"));
  // Reorders the caller's tree; the placeholders below are sorted in a copy, so their order in the
  // document stays.
  sortTree(doc->Tree);
  std::string out = fmt::format("config: {}\n", FormatVersion);
  if (!doc->Placeholders.empty()) {
    std::vector<Placeholder> decls = doc->Placeholders;
    std::stable_sort(decls.begin(), decls.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    out += "placeholders:\n";
    for (const auto& p : decls) {
      out += "  " + keyNode(p.Name) + ":\n    description: " + textNode(p.Description, 6, false) + "\n";
    }
  }
  for (const KindNodes& kn : doc->Tree.Kinds) {
    // The lookup comes before the check for nodes in emitKind, so an unknown kind is an error even
    // when it has none.
    const Kind* kind = KindByName(kn.Kind);
    if (kind == nullptr) return Fail(Errorf("config: cannot emit an unknown node kind {}", Quote(kn.Kind)));
    if (auto st = emitKind(*kind, kn, out); !st) return Fail(st.error());
  }
  return out;
}

}  // namespace kiv::config
