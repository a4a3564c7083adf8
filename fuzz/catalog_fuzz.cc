// Feeds arbitrary bytes to the catalogue's YAML reader and to the catalogue parser. Beyond not
// crashing (deep nesting and alias chains included), every block of an accepted catalogue must
// render, and a rendered block must read back as YAML.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/catalog.h"
#include "catalog/read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kiv::catalog::ReadYaml(text);
  auto cat = kiv::catalog::Catalog::Parse(text);
  if (!cat) return 0;
  for (const auto& name : (*cat)->ProviderNames()) {
    auto y = (*cat)->ProviderYAML(name);
    if (!y || !kiv::catalog::ReadYaml(*y)) std::abort();
  }
  for (const auto& key : (*cat)->ModelNames()) {
    auto y = (*cat)->ModelYAML(key);
    if (!y || !kiv::catalog::ReadYaml(*y)) std::abort();
  }
  (void)(*cat)->ProviderInfos();
  (void)(*cat)->ModelInfos();
  return 0;
}
