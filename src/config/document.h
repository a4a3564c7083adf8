// The configuration document: the YAML file form of a configuration tree, and its strict reader.
//
// The reader checks every key, field, value type, identity and placeholder reference; the first
// fault ends the read with one message that begins with where it is. It reads outside bytes, so
// size, nesting and alias expansion are bounded before any tree is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/tree.h"

namespace kiv::config {

struct Placeholder {
  std::string Name;
  std::string Description;  // as written; never blank
};

struct Document {
  int Version = FormatVersion;
  std::vector<Placeholder> Placeholders;  // sorted by name
  kiv::config::Tree Tree;                 // canonical order; only kinds with nodes
};

// The largest document text the reader accepts.
inline constexpr size_t kMaxDocumentBytes = 8 << 20;

// Reads a document; on error no document is returned.
Result<Document> Parse(std::string_view text);

// Letters, digits, "-", "_" and "." (ASCII), at least one.
bool validPlaceholderName(std::string_view name);

}  // namespace kiv::config
