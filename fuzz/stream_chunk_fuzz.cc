// Walks arbitrary text the way the model clients read a stream's frequent chunks in place: the
// members of objects, the elements of arrays and the string literals they use. Beyond not
// crashing, every literal read as text must be what the bounded reader reads from it, so the
// clients' quick reading never gives a text the whole reader would not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "llm/wire.h"

namespace {

using kiv::llm::Literal;

// A literal the quick reading takes must read the same through the bounded reader; read
// leniently, it must read the same whenever the bounded reader takes it at all.
void CheckLiteral(std::string_view value) {
  std::string strict, lenient;
  const Literal s = kiv::llm::ReadLiteral(value, false, strict);
  const Literal l = kiv::llm::ReadLiteral(value, true, lenient);
  auto whole = kiv::json::Parse(value);
  if (s == Literal::kText && (!whole || !whole->is_string() || whole->get<std::string>() != strict)) std::abort();
  if (s == Literal::kNull && (!whole || !whole->is_null())) std::abort();
  if (s != Literal::kGiveUp && l != s) std::abort();
  if (l == Literal::kText && whole && whole->is_string() && whole->get<std::string>() != lenient) std::abort();
}

void Walk(std::string_view value, int level) {
  if (value.empty()) return;
  CheckLiteral(value);
  if (level > 6) return;
  if (value[0] == '{') {
    kiv::llm::WalkMembers(value, [&](std::string_view, std::string_view v) {
      if (!kiv::llm::Passable(v, level)) return false;
      Walk(v, level + 1);
      return true;
    });
  } else if (value[0] == '[') {
    kiv::llm::WalkElements(value, [&](std::string_view e) {
      Walk(e, level + 1);
      return true;
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Walk(text, 1);
  return 0;
}
