// A model's tool call in the provider-neutral form: what an assistant message carries, and what
// the store keeps of it as the JSON text of the message's list (base/toolcall_list.h reads and
// writes that text). Plain values.
#pragma once

#include <string>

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

}  // namespace kiv::toolcall
