// A YAML node tree read through yaml-cpp's event parser, for the catalogue's strict reader.
//
// yaml-cpp's own node API resolves nothing and its emitter loses the document's form, so this
// reader keeps what the strict reader needs: each node's kind, its resolved tag (a plain scalar
// is typed by our own rules), its text and where it starts in the source. Aliases are kept as
// alias nodes, never followed; the anchor numbers let a reader follow one on purpose.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kiv::catalog {

struct YamlNode {
  enum class Kind { kEmpty, kDocument, kSequence, kMapping, kScalar, kAlias };
  Kind kind = Kind::kEmpty;
  // Resolved tag of a scalar: "!!null", "!!bool", "!!int", "!!float", "!!str", or an explicit
  // tag as written.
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
};

// "document", "sequence", "mapping", "scalar", "alias" or "empty node".
const char* NodeKindName(const YamlNode& n);
// The first child of a document with content; any other node itself.
const YamlNode& DocumentChild(const YamlNode& n);

// The first document of text; an empty node when there is none. A syntax error is returned as
// the parser reported it.
kiv::Result<YamlNode> ReadYaml(std::string_view text);

// The tag YAML's core schema gives a plain scalar.
std::string ResolvePlainTag(std::string_view text);

}  // namespace kiv::catalog
