// Feeds arbitrary bytes to the prompt template engine as a template source, then runs every
// template it defines over a record with texts, numbers, booleans, lists and nested records.
// Beyond not crashing (deep nesting of blocks and calls included), a failed parse adds nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "prompt/template.h"

using kiv::prompt::Value;

namespace {

Value Data() {
  Value::Record inner{{"Name", Value("x\"y")}, {"N", Value(3)}, {"On", Value(true)}};
  Value::Record rec{
      {"Text", Value("hello")},
      {"Empty", Value("")},
      {"Count", Value(-42)},
      {"Flag", Value(false)},
      {"Items", Value::Strings({"a", "b", "c"})},
      {"None", Value(Value::List{})},
      {"Inner", Value(inner)},
      {"Rows", Value(Value::List{Value(inner), Value(inner)})},
  };
  return Value(rec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kiv::prompt::TemplateSet set;
  if (!set.Parse("fuzz", text)) {
    if (!set.Names().empty()) std::abort();
    return 0;
  }
  static const Value kData = Data();
  for (const auto& name : set.Names()) (void)set.Execute(name, kData);
  return 0;
}
