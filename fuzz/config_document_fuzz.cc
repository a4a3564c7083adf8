// Feeds arbitrary bytes to the configuration document reader. Beyond not crashing or exhausting
// memory (deep nesting, alias loops and alias bombs included), an accepted document must come
// back in canonical order with every reference declared, and what the writer makes of it must
// read back into the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/document.h"
#include "config/emit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = kiv::config::Parse(text);
  if (!doc) return 0;
  std::set<std::string> declared;
  for (size_t i = 0; i < doc->Placeholders.size(); ++i) {
    if (i > 0 && doc->Placeholders[i - 1].Name > doc->Placeholders[i].Name) std::abort();
    declared.insert(doc->Placeholders[i].Name);
  }
  int last_row = -1;
  for (const auto& kn : doc->Tree.Kinds) {
    const kiv::config::Kind* k = kiv::config::KindByName(kn.Kind);
    if (k == nullptr || k->row <= last_row || kn.Nodes.empty()) std::abort();
    last_row = k->row;
  }
  auto st = kiv::config::walkTree(doc->Tree, [&](const std::string&, const std::string&, const kiv::config::Node& n) -> kiv::Status {
    for (size_t i = 1; i < n.Fields.size(); ++i) {
      if (n.Fields[i - 1].Name > n.Fields[i].Name) std::abort();
    }
    for (const auto& f : n.Fields) {
      if (f.Value.kind == kiv::config::ValueRef && !declared.contains(f.Value.ref)) std::abort();
      (void)f.Value.Text();
    }
    return kiv::Ok();
  });
  if (!st) std::abort();
  auto emitted = kiv::config::Emit(&*doc);
  if (!emitted) std::abort();
  auto again = kiv::config::Parse(*emitted);
  if (!again) std::abort();
  std::vector<std::string> first, second;
  auto flat = [](const kiv::config::Document& d, std::vector<std::string>& out) {
    (void)kiv::config::walkTree(d.Tree, [&](const std::string&, const std::string& path, const kiv::config::Node& n) -> kiv::Status {
      out.push_back(path);
      for (const auto& f : n.Fields) out.push_back(f.Name + "=" + f.Value.Text());
      return kiv::Ok();
    });
  };
  flat(*doc, first);
  flat(*again, second);
  if (first != second) std::abort();
  return 0;
}
