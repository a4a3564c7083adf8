#include "db/transcript/argalias_tally.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "db/core/db.h"

namespace kiv::db {

namespace {

// The stored list when it is a well-formed JSON array, else NULL. The column holds what our own
// encoder wrote, but a damaged row must not fail the whole report: JSON functions raise an error
// on malformed text, so every one of them reads through this guard.
constexpr std::string_view kList =
    "(CASE WHEN json_valid(t.arg_aliases) THEN CASE WHEN json_type(t.arg_aliases) = 'array' "
    "THEN t.arg_aliases END END)";

// 1 for a counted row whose list holds at least one entry.
std::string DriftedExpr() { return fmt::format("(COALESCE(json_array_length({}), 0) > 0)", kList); }

// "WHERE t.arg_aliases IS NOT NULL", and the caller's condition when there is one.
std::string CountedRows(TallySql where) {
  std::string out = "WHERE t.arg_aliases IS NOT NULL";
  if (!where.sql().empty()) fmt::format_to(std::back_inserter(out), " AND ({})", where.sql());
  return out;
}

// The bucket index of the requesting message's input tokens: the bounded buckets in order, the
// first unbounded one ends the list and takes everything above.
const std::string& BucketExpr() {
  static const std::string expr = [] {
    std::string e = "CASE";
    for (size_t i = 0; i < ArgAliasDriftBuckets.size(); ++i) {
      if (ArgAliasDriftBuckets[i].MaxTokens == 0) break;
      fmt::format_to(std::back_inserter(e), " WHEN m.tokens_in < {} THEN {}", ArgAliasDriftBuckets[i].MaxTokens, i);
    }
    fmt::format_to(std::back_inserter(e), " ELSE {} END", ArgAliasDriftBuckets.size() - 1);
    return e;
  }();
  return expr;
}

}  // namespace

nlohmann::ordered_json ArgAliasCount::ToJSON() const {
  nlohmann::ordered_json j;
  j["alias"] = Alias;
  j["argument"] = Argument;
  j["calls"] = Calls;
  return j;
}

nlohmann::ordered_json ArgAliasTally::ToJSON() const {
  nlohmann::ordered_json j;
  j["tool"] = Tool;
  j["calls"] = Calls;
  j["drifted"] = Drifted;
  if (!Aliases.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& a : Aliases) list.push_back(a.ToJSON());
    j["aliases"] = std::move(list);
  }
  return j;
}

nlohmann::ordered_json ArgAliasDriftBucket::ToJSON() const {
  nlohmann::ordered_json j;
  j["MinTokens"] = MinTokens;
  j["MaxTokens"] = MaxTokens;
  j["Calls"] = Calls;
  j["Drifted"] = Drifted;
  return j;
}

Result<ArgAliasTallies> argAliasTallies(DB& db, const Context& ctx, TallySql from, TallySql where, TallySql group,
                                        std::span<const Arg> args) {
  ArgAliasTallies out;
  // Where each (group, tool) tally stands in its group's list, for the pairs of the second query.
  std::map<std::pair<int64_t, std::string>, size_t> position;

  const std::string counts_sql =
      fmt::format("SELECT {g}, t.tool, COUNT(*), SUM({d}) FROM {f} {w} GROUP BY {g}, t.tool ORDER BY {g}, t.tool",
                  fmt::arg("g", group.sql()), fmt::arg("d", DriftedExpr()), fmt::arg("f", from.sql()),
                  fmt::arg("w", CountedRows(where)));
  auto rows = db.conn().QueryArgs(ctx, counts_sql, args);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    int64_t key = 0;
    ArgAliasTally t;
    if (auto st = rows->Scan({&key, &t.Tool, &t.Calls, &t.Drifted}); !st) return Fail(st.error());
    auto& list = out[key];
    position[{key, t.Tool}] = list.size();
    list.push_back(std::move(t));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  rows->Close();

  // Only object entries name a pair; a member that is missing or not text reads as ''.
  const std::string pair_sql = fmt::format(
      "SELECT {g}, t.tool, "
      "CASE WHEN json_type(e.value, '$.alias') = 'text' THEN json_extract(e.value, '$.alias') ELSE '' END AS alias, "
      "CASE WHEN json_type(e.value, '$.argument') = 'text' THEN json_extract(e.value, '$.argument') ELSE '' END "
      "AS argument, COUNT(*) AS n FROM {f}, json_each({l}) e {w} AND e.type = 'object' "
      "GROUP BY {g}, t.tool, alias, argument ORDER BY {g}, t.tool, n DESC, alias, argument",
      fmt::arg("g", group.sql()), fmt::arg("f", from.sql()), fmt::arg("l", kList), fmt::arg("w", CountedRows(where)));
  auto pairs = db.conn().QueryArgs(ctx, pair_sql, args);
  if (!pairs) return Fail(pairs.error());
  while (pairs->Next()) {
    int64_t key = 0;
    std::string tool;
    ArgAliasCount c;
    if (auto st = pairs->Scan({&key, &tool, &c.Alias, &c.Argument, &c.Calls}); !st) return Fail(st.error());
    auto it = position.find({key, tool});
    // Both statements read the same rows; one stored in between may show in the second only.
    if (it == position.end()) continue;
    out[key][it->second].Aliases.push_back(std::move(c));
  }
  if (auto st = pairs->Err(); !st) return Fail(st.error());
  return out;
}

Result<std::vector<ArgAliasTally>> GetArgAliasTally(DB& db, const Context& ctx, int64_t session_id) {
  const Arg args[] = {Arg(session_id)};
  auto all = argAliasTallies(db, ctx, kTallyFromLog, "t.session_id = ?", "t.session_id", args);
  if (!all) return Fail(all.error());
  if (auto it = all->find(session_id); it != all->end()) return std::move(it->second);
  return std::vector<ArgAliasTally>{};
}

Result<ArgAliasTallies> ModelArgAliasTallies(DB& db, const Context& ctx) {
  return argAliasTallies(db, ctx, kTallyFromModel, "m.model_id IS NOT NULL", "m.model_id", {});
}

Result<ArgAliasDrift> ModelArgAliasDrift(DB& db, const Context& ctx) {
  ArgAliasDrift out;
  const std::string sql = fmt::format(
      "SELECT m.model_id, t.tool, {b} AS bucket, COUNT(*), SUM({d}) FROM {f} {w} "
      "GROUP BY m.model_id, t.tool, bucket ORDER BY m.model_id, t.tool, bucket",
      fmt::arg("b", BucketExpr()), fmt::arg("d", DriftedExpr()), fmt::arg("f", kTallyFromModel.sql()),
      fmt::arg("w", CountedRows("m.model_id IS NOT NULL")));
  auto rows = db.Query(ctx, sql);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    int64_t model = 0, bucket = 0, calls = 0, drifted = 0;
    std::string tool;
    if (auto st = rows->Scan({&model, &tool, &bucket, &calls, &drifted}); !st) return Fail(st.error());
    if (bucket < 0 || bucket >= static_cast<int64_t>(ArgAliasDriftBuckets.size())) continue;
    auto& buckets = out[model][tool];
    if (buckets.empty()) buckets.assign(ArgAliasDriftBuckets.begin(), ArgAliasDriftBuckets.end());
    buckets[bucket].Calls = calls;
    buckets[bucket].Drifted = drifted;
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  return out;
}

nlohmann::ordered_json ArgAliasTalliesJSON(const ArgAliasTallies& tallies) {
  auto j = nlohmann::ordered_json::object();
  for (const auto& [model, list] : tallies) {
    auto items = nlohmann::ordered_json::array();
    for (const auto& t : list) items.push_back(t.ToJSON());
    j[std::to_string(model)] = std::move(items);
  }
  return json::SortedObject(j);
}

nlohmann::ordered_json ArgAliasDriftJSON(const ArgAliasDrift& drift) {
  auto j = nlohmann::ordered_json::object();
  for (const auto& [model, tools] : drift) {
    auto per_tool = nlohmann::ordered_json::object();
    for (const auto& [tool, buckets] : tools) {
      auto items = nlohmann::ordered_json::array();
      for (const auto& b : buckets) items.push_back(b.ToJSON());
      per_tool[tool] = std::move(items);
    }
    j[std::to_string(model)] = json::SortedObject(per_tool);
  }
  return json::SortedObject(j);
}

}  // namespace kiv::db
