// A YAML node tree read through yaml-cpp's event parser, for the strict readers of the catalogue,
// configuration documents and other YAML files.
//
// yaml-cpp's own node API resolves nothing and its emitter loses the document's form, so this
// reader keeps what a strict reader needs: each node's kind, its resolved tag (a plain scalar is
// typed by our own rules), its text and where it starts in the source. Aliases stay alias nodes;
// each one carries the node its anchor marks (`target`), so a reader can follow it on purpose.
// yaml-cpp stays private to the .cc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv {

struct YamlNode {
  enum class Kind { kEmpty, kDocument, kSequence, kMapping, kScalar, kAlias };
  Kind kind = Kind::kEmpty;
  // Resolved tag of a scalar: "!!null", "!!bool", "!!int", "!!float", "!!timestamp", "!!merge",
  // "!!str", or an explicit tag as written.
  std::string tag;
  std::string value;  // a scalar's text
  bool plain = false;  // a scalar written without quotes, block style or tag
  // The anchor a node defines, or the one an alias names (the parser's number); 0 for none.
  size_t anchor = 0;
  int pos = 0, line = 0, column = 0;  // where the node starts (0-based)
  bool flow = false;  // a flow collection ({...} or [...])
  // A mapping's children alternate key, value; a sequence's are its items; a document's is its
  // one root node.
  std::vector<YamlNode> children;
  // An alias's node: the one its anchor marks, inside the same tree (nullptr when the anchor
  // was never defined). Points into the tree ReadYaml returned: move that tree, never copy it
  // while aliases are followed.
  const YamlNode* target = nullptr;
  // On the document node: how many nodes a walk that follows every alias visits (saturating at
  // kYamlExpansionCap + 1), so a reader can refuse an alias bomb before walking it.
  size_t expanded = 0;
};

inline constexpr size_t kYamlExpansionCap = 100000;

// The kind of ReadYaml's refusal of an alias inside the node its anchor marks.
inline const ErrorKind ErrYamlAliasLoop{"an alias leads back into the node its anchor marks"};

// "document", "sequence", "mapping", "scalar", "alias" or "empty node".
const char* NodeKindName(const YamlNode& n);
// The first child of a document with content; any other node itself.
const YamlNode& DocumentChild(const YamlNode& n);
// The node an alias leads to (through chains of aliases); any other node itself. An alias whose
// anchor is unknown is returned as it is.
const YamlNode& Deref(const YamlNode& n);

// The first document of text; an empty node when there is none. A syntax error is returned as
// the parser reported it, with its line and column. An alias inside the node its anchor marks
// is refused ("line L, column C: an alias leads back into the node its anchor marks"), since
// following it would never end.
kiv::Result<YamlNode> ReadYaml(std::string_view text);

// The tag YAML's core schema gives a plain scalar ("<<" is the merge key, dates are timestamps).
std::string ResolvePlainTag(std::string_view text);

}  // namespace kiv
