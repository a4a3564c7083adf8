// The host-side `file.read` request: the bytes of one file on a session's tool host, for the
// server's own use (an image passed to a vision model), under the same working-directory rule,
// path resolution and guards as the host tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kiv::toolhost {

// The request's parameters ("session_id", "cwd", "path", "max_bytes", "dead_trees").
struct FileReadParams {
  int64_t session_id = 0;
  std::string cwd;
  std::string path;
  int64_t max_bytes = 0;
  std::vector<std::string> dead_trees;  // left out when empty

  static kiv::Result<FileReadParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// The answer: the bytes in standard base64 with padding ("data").
struct FileReadResult {
  std::string data;

  static kiv::Result<FileReadResult> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// The bytes of the regular file at path (a "$TMPDIR" token names the scratch directory of the
// context's session; a relative path is joined to cwd), at most limit of them: a larger file
// fails whole, never returning part of it. Other sessions' trees (dead_trees excepted) and
// backups directly in the shared temporary directory are refused ("file read: <refusal>").
kiv::Result<std::string> ReadFileBytes(const Context& ctx, const std::string& cwd,
                                       const std::string& path, int64_t limit,
                                       const std::vector<std::string>& dead_trees);

}  // namespace kiv::toolhost
