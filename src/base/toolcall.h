// A model's tool call in the provider-neutral form: what an assistant message carries, and what
// the store keeps of it as the JSON text of the message's list (base/toolcall_list.h reads and
// writes that text). Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::toolcall {

struct Function {
  std::string name;       // "name", left out when empty
  std::string arguments;  // "arguments": a JSON object as text, left out when empty
};

struct Call {
  std::string id;    // "id", always written
  std::string type;  // "type", left out when empty; "function" on every call a client returns
  Function function;
};

// Whether id is one every provider takes as a tool-call id: letters, digits, '_' and '-', at
// least one of them (Anthropic refuses any other).
inline bool PortableID(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// id itself when it is portable; otherwise its portable bytes with every other byte as '_' and a
// digest of the whole id after them, so two ids that differ only in such bytes stay apart.
inline std::string PortableIDOf(std::string_view id) {
  if (PortableID(id)) return std::string(id);
  std::string out;
  out.reserve(id.size() + 18);
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : id) {
    h = (h ^ c) * 1099511628211ULL;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += ok ? static_cast<char>(c) : '_';
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += out.empty() ? "call_" : "_";
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xf];
  return out;
}

}  // namespace kiv::toolcall
