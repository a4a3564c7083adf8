// Orientation cost: how much a coding session reads before it first changes anything. For each
// session of a selection that called a write tool: the output bytes and number of its read-tool
// calls before its first write-tool call, and in all; over the selection, how many sessions read
// and never wrote.
//
// "Before" is decided by the tool-call log's row id; every call counts whatever its status; sizes
// are bytes of the stored output. Read-only, statement by statement, outside any transaction.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/core/sql.h"

namespace kiv::db {

class DB;

// Every call of these counts as a read, whatever its arguments.
inline constexpr std::array<std::string_view, 5> orientationReadTools = {"read_file", "grep", "glob", "shell",
                                                                         "git"};
inline constexpr std::array<std::string_view, 3> orientationWriteTools = {"edit", "write_file", "delete_file"};
// The purposes of coding sessions.
inline constexpr std::array<std::string_view, 2> orientationPurposes = {"code", "freehand"};

struct OrientationSession {
  int64_t SessionID = 0;
  int64_t CreatedAt = 0;
  std::string Purpose;
  int64_t OrientBytes = 0;      // read output before the first write
  int64_t ReadBytes = 0;        // all read output
  int64_t ReadsBeforeEdit = 0;  // read calls before the first write
  int64_t ReadsTotal = 0;

  nlohmann::ordered_json ToJSON() const;
};

// The report over all projects.
struct OrientationCost {
  int64_t Since = 0;  // Unix ms; 0 = all time
  int SessionsWithoutEdit = 0;
  std::vector<OrientationSession> Sessions;  // ascending by id; null in JSON when empty

  nlohmann::ordered_json ToJSON() const;
};

// A condition on the session row (alias s) written in the program's own code: it can only be
// made from a literal, so no text from a request ever becomes SQL. Values go in as "?" marks.
class SessionCondition {
 public:
  consteval SessionCondition(const char* sql) : sql_(sql) {}
  std::string_view sql() const { return sql_; }

 private:
  const char* sql_;
};

struct OrientationRows {
  std::vector<OrientationSession> rows;
  int sessions_without_edit = 0;
};

// The measurement of the sessions that satisfy condition, its "?" marks bound to args in order.
Result<OrientationRows> orientationRows(DB& db, const Context& ctx, SessionCondition condition,
                                        std::span<const Arg> args);

// The sessions of the coding purposes created at or after since.
Result<OrientationCost> GetOrientationCost(DB& db, const Context& ctx, int64_t since);

}  // namespace kiv::db
