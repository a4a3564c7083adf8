// The store's side of the code-health harvest: ended sessions of a project subtree that read
// widely and then edited files, with their first request and the paths they edited. The
// harvest step opens the store read-only beside a running server, so this only reads, statement
// by statement, outside any transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;

struct HarvestSession {
  int64_t SessionID = 0;
  int64_t CreatedAt = 0;
  std::string Purpose;
  std::string Request;  // the first user message, trimmed and shortened
  int ReadCalls = 0;    // calls classed "reading"
  int64_t ReadBytes = 0;
  std::vector<std::string> Edited;  // distinct paths of edit and write_file calls, first seen first

  nlohmann::ordered_json ToJSON() const;
};

// Thresholds a session must reach to be harvested.
inline constexpr int kHarvestMinReadCalls = 3;
inline constexpr int64_t kHarvestMinReadBytes = 16384;
// Requests longer than this many characters (code points) are shortened.
inline constexpr size_t kHarvestRequestChars = 300;

// The harvested sessions of the named project and its descendants created at or after since,
// ascending by id (empty when nothing qualifies). An unknown name gives ErrNotFound unchanged.
Result<std::vector<HarvestSession>> HarvestInputs(DB& db, const Context& ctx, std::string_view project,
                                                  int64_t since);

// The session's first user message, trimmed; past kHarvestRequestChars characters cut at the
// last blank or line feed of its head and followed by "…". ErrNotFound when it has none.
Result<std::string> harvestRequest(DB& db, const Context& ctx, int64_t session_id);

// The shortening rule alone.
std::string harvestShorten(std::string_view text);

}  // namespace kiv::db
