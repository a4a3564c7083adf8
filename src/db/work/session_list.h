// The session list: one row per session, newest activity first, with its project, model alias,
// whether it ended, the size of its latest prompt and the cost of its session tree. A filter
// narrows it to live sessions, to the children of one session and listed ids, and pages it with a
// cursor of (updated_at, id) taken from the last row of the previous page, so rows whose
// updated_at ties are neither repeated nor skipped.
//
// Read-only: one statement for the rows, at most one read of the project aliases, then the usage
// statements (one pair per 512 rows), each on its own outside any transaction, so a message
// stored meanwhile may or may not be counted. Thread-safe as the handle is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class DB;

// The most ids one filter may list.
inline constexpr size_t kSessionListMaxIDs = 512;

// Every field is optional; the zero filter lists every session.
struct SessionListFilter {
  bool Live = false;     // only sessions not ended
  int64_t Parent = 0;    // children of this session; 0 = no such condition
  std::vector<int64_t> IDs;  // these sessions (with Parent: either kind qualifies)
  int64_t Limit = 0;     // at most this many rows; 0 = no limit
  int64_t Before = 0;    // cursor: updated_at of the previous page's last row
  int64_t BeforeID = 0;  // cursor: id of that row

  // Reads the filter from request parameters; null or absent reads as the zero filter. Only the
  // shape is checked here: the values are checked when the list is read.
  static Result<SessionListFilter> FromJSON(const nlohmann::ordered_json& params);
};

struct SessionRow {
  int64_t ID = 0;
  std::string Title;
  std::string ProjectName;         // '' when the project row is missing
  std::optional<int64_t> ParentID;
  std::string Alias;               // the project's own model alias, else the one it inherits
  int64_t LastTurnAt = 0;
  int64_t UpdatedAt = 0;
  bool Ended = false;
  int64_t TokensIn = 0;            // the session's latest prompt size, not a total
  std::string CostCurrency;        // of the session tree; '' when its charges are mixed
  double CostAmount = 0;           // of the session tree; 0 when its charges are mixed
  // Charges in two or more currencies are not summed: each currency's amount is kept instead.
  bool CostMixed = false;
  std::map<std::string, double> CostByCurrency;  // kept only when mixed
  std::optional<int64_t> ProjectID;  // kept only to resolve the alias; never sent

  nlohmann::ordered_json ToJSON() const;
};

// The rows the filter selects, with the latest prompt size and the tree cost of each. A refused
// filter gives its reason and no rows.
Result<std::vector<SessionRow>> SessionListRows(DB& db, const Context& ctx, const SessionListFilter& filter = {});

// The same rows without usage: the filtered statement and the alias step.
Result<std::vector<SessionRow>> listSessionRows(DB& db, const Context& ctx, const SessionListFilter& filter = {});
// Fills rows' empty aliases from their projects' resolved model alias; reads nothing when no row
// needs it. Rows that have an alias are left alone.
Status resolveRowAliases(DB& db, const Context& ctx, std::vector<SessionRow>& rows);

}  // namespace kiv::db
