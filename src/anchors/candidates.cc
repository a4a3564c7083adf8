/*
 * Picks a Go, YAML or Markdown reader by the path's ending and turns what it finds into anchors,
 * in the order found and without removing duplicates. The branches share the kMaxAnchorFileBytes
 * limit. A read or parse failure returns an error rather than a partial list, while an unknown
 * ending returns an empty list without opening the file.
 */
#include <utility>
#include <vector>

#include "anchors/anchors.h"
#include "anchors/internal.h"
#include "structreport/goparse.h"
#include "structreport/structreport.h"

namespace kiv::anchors {
namespace {

using catalog::YamlNode;

Result<std::vector<Anchor>> goCandidates(const std::string& path) {
  auto src = structreport::ReadRegularFile(path, kMaxAnchorFileBytes);
  if (!src) return Fail(src.error());
  auto file = structreport::ParseGo(*src);
  // Positions follow the path, as a compiler names them: "dir/x.go:3:5: ...".
  if (!file) return Fail(WrapText(path + ":" + file.error().message(), file.error()));
  std::vector<Anchor> out;
  for (const structreport::Decl& d : file->decls) {
    // One declaration may carry several names; each becomes its own anchor, and a declaration with
    // none adds nothing.
    for (const std::string& name : d.names) out.push_back({std::string(kGoSymbol), name});
  }
  return out;
}

// The steps of a key path without indexes.
std::vector<YamlStep> stepsOf(const std::vector<std::string>& keys) {
  std::vector<YamlStep> steps;
  steps.reserve(keys.size());
  for (const std::string& k : keys) steps.push_back({k, {}});
  return steps;
}

Result<std::vector<Anchor>> yamlCandidates(const std::string& path) {
  auto doc = internal::ReadYamlFile(path);
  if (!doc) return Fail(doc.error());
  std::vector<Anchor> out;
  // Pre-order without recursion: an entry is a kept key's value and the key path to it (empty
  // for a top node); taking an entry emits its path, then queues its own kept keys in order.
  std::vector<std::pair<const YamlNode*, std::vector<std::string>>> stack;
  if (doc->kind == YamlNode::Kind::kDocument) {
    // Pushed in reverse so that the first node is popped first. The stack points into doc, which
    // must stay alive and unchanged during the walk.
    for (auto it = doc->children.rbegin(); it != doc->children.rend(); ++it) stack.push_back({&*it, {}});
  }
  while (!stack.empty()) {
    auto [node, keys] = std::move(stack.back());
    stack.pop_back();
    if (!keys.empty()) out.push_back({std::string(kYAMLPath), RenderYAMLPath(stepsOf(keys))});
    // Lists, scalars and aliases have had their own path emitted above but are not entered.
    if (node->kind != YamlNode::Kind::kMapping) continue;
    std::vector<std::pair<const YamlNode*, std::vector<std::string>>> kept;
    for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
      const YamlNode& key = node->children[i];
      // Skipping a key drops its whole subtree, since no path could lead through it: {a: {b: 1},
      // c.d: {e: 2}} yields a and a.b only.
      if (!internal::IsStringKey(key) || key.value.empty() || key.value.find_first_of(".[]") != std::string::npos) {
        continue;
      }
      std::vector<std::string> path_keys = keys;
      path_keys.push_back(key.value);
      kept.push_back({&node->children[i + 1], std::move(path_keys)});
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) stack.push_back(std::move(*it));
  }
  return out;
}

}  // namespace

Result<std::vector<Anchor>> Candidates(const std::string& path) {
  if (path.ends_with(".go")) return goCandidates(path);
  if (path.ends_with(".yaml") || path.ends_with(".yml")) return yamlCandidates(path);
  if (path.ends_with(".md") || path.ends_with(".markdown")) {
    auto text = structreport::ReadRegularFile(path, kMaxAnchorFileBytes);
    if (!text) return Fail(text.error());
    std::vector<Anchor> out;
    std::string_view rest = *text;
    for (;;) {
      size_t nl = rest.find('\n');
      // On the last line nl is npos, so substr takes all that remains and a heading without a
      // final newline still counts.
      if (Heading h = HeadingText(rest.substr(0, nl)); h.ok) out.push_back({std::string(kHeading), h.text});
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return out;
  }
  return std::vector<Anchor>{};
}

}  // namespace kiv::anchors
