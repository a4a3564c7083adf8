// Files compiled into the executable at build time (see cmake/Embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace kiv {

struct EmbeddedFile {
  std::string_view name;  // path relative to the embedding's base directory, or the base name
  std::string_view data;
};

}  // namespace kiv
