// Tallies of the argument repairs recorded on the tool-call log: per session and tool, and per
// model and tool, how many calls carried a repair list, how many of those needed a repair
// ("drifted"), and which alias-to-argument pairs occurred how often; per model and tool, the same
// counts split by the prompt size at which the model made the call.
//
// Only log rows that carry a repair list count (rows written before the list column existed hold
// NULL there). A call belongs to a model through the assistant message that requested it. The
// grouping runs in SQLite over the stored JSON lists, one or two statements for all groups at once.
// Read-only, statement by statement, outside any transaction; thread-safe as the handle is.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace kiv::db {

class Arg;
class DB;

// One alias-to-argument pair and how many repair entries named it (the repair kind is not part
// of the pair; a call listing the same pair twice counts twice).
struct ArgAliasCount {
  std::string Alias;
  std::string Argument;
  int64_t Calls = 0;

  nlohmann::ordered_json ToJSON() const;
};

// One tool of one group.
struct ArgAliasTally {
  std::string Tool;
  int64_t Calls = 0;    // rows that carry a repair list
  int64_t Drifted = 0;  // of those, rows whose list is not empty
  std::vector<ArgAliasCount> Aliases;  // most frequent first; left out of JSON when empty

  nlohmann::ordered_json ToJSON() const;
};

// Calls by the input tokens of the requesting message, from MinTokens (inclusive) to MaxTokens
// (exclusive; 0 = no upper bound).
struct ArgAliasDriftBucket {
  int64_t MinTokens = 0;
  int64_t MaxTokens = 0;
  int64_t Calls = 0;
  int64_t Drifted = 0;

  nlohmann::ordered_json ToJSON() const;
};

// The fixed bounds of the drift buckets, in index order.
inline constexpr std::array<ArgAliasDriftBucket, 11> ArgAliasDriftBuckets = {{
    {0, 25000, 0, 0},
    {25000, 50000, 0, 0},
    {50000, 75000, 0, 0},
    {75000, 100000, 0, 0},
    {100000, 125000, 0, 0},
    {125000, 150000, 0, 0},
    {150000, 175000, 0, 0},
    {175000, 200000, 0, 0},
    {200000, 250000, 0, 0},
    {250000, 300000, 0, 0},
    {300000, 0, 0, 0},
}};

// Group key (session id or model id) to that group's tallies, ascending by tool name.
using ArgAliasTallies = std::map<int64_t, std::vector<ArgAliasTally>>;
// Model id to tool name to the eleven buckets in index order.
using ArgAliasDrift = std::map<int64_t, std::map<std::string, std::vector<ArgAliasDriftBucket>>>;

// A piece of a tally statement. It can only be made from a literal, so no text from a request
// ever becomes SQL; values go in as "?" marks bound separately. The log is aliased t; the
// requesting message, where joined, m.
class TallySql {
 public:
  consteval TallySql(const char* sql) : sql_(sql) {}
  std::string_view sql() const { return sql_; }

 private:
  const char* sql_;
};

// The row sources.
inline constexpr TallySql kTallyFromLog = "tool_calls t";
inline constexpr TallySql kTallyFromModel = "tool_calls t JOIN messages m ON m.id = t.message_id";

// The tallies of one session, one per tool by name; empty when it has no counted calls.
// Failures come back as they are.
Result<std::vector<ArgAliasTally>> GetArgAliasTally(DB& db, const Context& ctx, int64_t session_id);
// Model id to that model's tallies. Calls with no requesting message, or whose message names no
// model, are left out.
Result<ArgAliasTallies> ModelArgAliasTallies(DB& db, const Context& ctx);
// Model id to tool to the eleven buckets, counts filled from the calls; a model and tool appear
// only with at least one counted call.
Result<ArgAliasDrift> ModelArgAliasDrift(DB& db, const Context& ctx);

// The routine under both tallies: the counted rows of from (further limited by where, '' for
// none, its marks bound to args), grouped by group.
Result<ArgAliasTallies> argAliasTallies(DB& db, const Context& ctx, TallySql from, TallySql where, TallySql group,
                                        std::span<const Arg> args);

// The answer's tables: objects keyed by the model id in decimal.
nlohmann::ordered_json ArgAliasTalliesJSON(const ArgAliasTallies& tallies);
nlohmann::ordered_json ArgAliasDriftJSON(const ArgAliasDrift& drift);

}  // namespace kiv::db
