// The ways a provider may spell an API key it echoes inside a JSON text: as it is, or with some or
// all of its characters escaped, for the tests that check no spelling of a key is kept or shown.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::testing {

struct KeySpelling {
  std::string name;
  std::string text;
};

// key is ASCII. Each spelling decodes, as a JSON string's content, to key.
inline std::vector<KeySpelling> KeySpellings(std::string_view key) {
  auto escaped = [](char c, bool upper) {
    char buf[8];
    std::snprintf(buf, sizeof buf, upper ? "\\u%04X" : "\\u%04x", static_cast<unsigned char>(c));
    return std::string(buf);
  };
  std::string lower, upper, partial, slash, mixed;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    lower += escaped(c, false);
    upper += escaped(c, true);
    partial += i % 2 == 0 ? escaped(c, false) : std::string(1, c);
    slash += c == '/' ? std::string("\\/") : std::string(1, c);
    if (c == '/') {
      mixed += "\\/";
    } else if (i == 0 || i + 1 == key.size()) {
      mixed += escaped(c, i == 0);
    } else {
      mixed += c;
    }
  }
  std::vector<KeySpelling> out = {{"as it is", std::string(key)},
                                  {"every character escaped, lower-case hex", lower},
                                  {"every character escaped, upper-case hex", upper},
                                  {"every other character escaped", partial},
                                  {"the ends escaped and the slash as \\/", mixed}};
  if (key.find('/') != std::string_view::npos) out.push_back({"the slash as \\/", slash});
  return out;
}

}  // namespace kiv::testing
