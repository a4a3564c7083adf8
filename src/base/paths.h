// File names as the whole program joins, resolves and compares them, and the reading of a small
// file: the one helper of each, so that a containment check here and one there cannot disagree
// on an edge ("/", a trailing slash, a name that does not exist).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// dir and name with one slash between them: name alone when dir is empty, no slash added after a
// dir that ends in one. Nothing is cleaned and no link is looked at.
//   JoinPath("/a", "b") == "/a/b"; JoinPath("/", "b") == "/b"; JoinPath("", "b") == "b"
std::string JoinPath(std::string_view dir, std::string_view name);

// Where path really leads, every link and "." and ".." resolved as the kernel resolves them
// (realpath(3)); "" when it cannot be resolved (a missing element, a dangling link, a loop), with
// errno telling why.
std::string RealPath(const std::string& path);

// path equals dir or lies below it, compared by name (neither is cleaned or resolved: callers
// compare paths already cleaned or real). Every absolute path lies below "/".
bool PathWithin(std::string_view path, std::string_view dir);

// How ReadSmallFile takes a link at the file's own name.
enum class LastLink { kFollow, kRefuse };

// The whole of a small regular file: nullopt when it cannot be opened, is no regular file (a FIFO
// is never waited on) or holds more than cap bytes.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t cap, LastLink link = LastLink::kFollow);

}  // namespace kiv
