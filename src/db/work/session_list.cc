/*
 * Turns a JSON filter into a page of session rows, newest update first. FromJSON checks only the
 * shape of the parameters; listSessionRows checks their values, runs one query and fills in
 * missing aliases. SessionListRows then adds token and cost figures to those rows, and ToJSON
 * writes each row with most empty fields left out.
 */
#include "db/work/session_list.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/transcript/sessions.h"
#include "db/work/jobs.h"
#include "db/work/usage.h"

namespace kiv::db {

namespace {

// The filter's refusals, in the order they are checked.
Status CheckFilter(const SessionListFilter& f) {
  if (f.Limit < 0) return Fail(fmt::format("session list: negative limit {}", f.Limit));
  // Zero stands for "not given", so the two cursor parts must be set together: before=1000 with
  // before_id=0 is refused rather than paged from half a position.
  if ((f.Before == 0) != (f.BeforeID == 0)) {
    return Fail(fmt::format("session list: the paging cursor is (updated_at, id); got before={} before_id={}",
                            f.Before, f.BeforeID));
  }
  if (f.Parent < 0) return Fail(fmt::format("session list: negative parent {}", f.Parent));
  // Each id takes one bound parameter in the query, so the cap also bounds the size of the
  // statement.
  if (f.IDs.size() > kSessionListMaxIDs) {
    return Fail(fmt::format("session list: {} ids exceeds the maximum of {} for one filter", f.IDs.size(),
                            kSessionListMaxIDs));
  }
  return Ok();
}

// Takes the strings out of the session, which must not be used for them afterwards. The token and
// cost fields keep their defaults until SessionListRows fills them.
SessionRow RowOf(Session&& s) {
  SessionRow r;
  r.ID = s.ID;
  r.Title = std::move(s.Title);
  r.ProjectName = std::move(s.ProjectName);
  r.ParentID = s.ParentID;
  r.Alias = std::move(s.Alias);  // the project's own model field here; resolved after
  r.LastTurnAt = s.LastTurnAt;
  r.UpdatedAt = s.UpdatedAt;
  r.Ended = s.EndedAt > 0;
  r.ProjectID = s.ProjectID;
  return r;
}

}  // namespace

Result<SessionListFilter> SessionListFilter::FromJSON(const nlohmann::ordered_json& params) {
  SessionListFilter f;
  if (params.is_null()) return f;
  auto r = json::RecordReader::Of(params);
  if (!r) return Fail(r.error());
  if (auto st = r->Bool("live", f.Live); !st) return Fail(st.error());
  if (auto st = r->Int("parent", f.Parent); !st) return Fail(st.error());
  if (const auto* ids = r->Find("ids"); ids != nullptr && !ids->is_null()) {
    if (!ids->is_array()) {
      return Fail(fmt::format("{}: {} where an array is expected", r->PathOf("ids"), json::TypeText(*ids)));
    }
    f.IDs.reserve(ids->size());
    for (size_t i = 0; i < ids->size(); ++i) {
      const auto& v = (*ids)[i];
      // This test must come before the integer one, which also accepts unsigned numbers:
      // 9223372036854775808 would pass it and turn negative when read as int64_t.
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return Fail(fmt::format("{}[{}]: {} is out of range", r->PathOf("ids"), i, v.get<uint64_t>()));
      }
      // A number written with a fraction is refused even when its value is whole, such as 3.0.
      if (!v.is_number_integer()) {
        return Fail(fmt::format("{}[{}]: {} where a whole number is expected", r->PathOf("ids"), i,
                                json::TypeText(v)));
      }
      f.IDs.push_back(v.get<int64_t>());
    }
  }
  if (auto st = r->Int("limit", f.Limit); !st) return Fail(st.error());
  if (auto st = r->Int("before", f.Before); !st) return Fail(st.error());
  if (auto st = r->Int("before_id", f.BeforeID); !st) return Fail(st.error());
  return f;
}

// Absent keys mean empty, zero or false, but cost_amount is written even when it is zero. With
// mixed currencies, the amounts to read are in cost_by_currency.
nlohmann::ordered_json SessionRow::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["title"] = Title;
  if (!ProjectName.empty()) j["project"] = ProjectName;
  if (ParentID) j["parent_id"] = *ParentID;
  if (!Alias.empty()) j["alias"] = Alias;
  if (LastTurnAt != 0) j["last_turn_at"] = LastTurnAt;
  if (UpdatedAt != 0) j["updated_at"] = UpdatedAt;
  if (Ended) j["ended"] = true;
  if (TokensIn != 0) j["tokens_in"] = TokensIn;
  if (!CostCurrency.empty()) j["cost_currency"] = CostCurrency;
  j["cost_amount"] = CostAmount;
  if (CostMixed) {
    j["cost_mixed"] = true;
    j["cost_by_currency"] = CostByCurrency;
  }
  return j;
}

// Fills an alias only where the row has none and belongs to a project, so a project's own value
// wins. The alias map is loaded once for the whole list, and not at all when no row needs it. A
// project missing from the map leaves its row's alias empty.
Status resolveRowAliases(DB& db, const Context& ctx, std::vector<SessionRow>& rows) {
  auto needs = [](const SessionRow& r) { return r.Alias.empty() && r.ProjectID.has_value(); };
  if (std::none_of(rows.begin(), rows.end(), needs)) return Ok();
  auto aliases = aliasByProject(db, ctx);
  if (!aliases) return Fail(aliases.error());
  for (auto& r : rows) {
    if (!needs(r)) continue;
    if (auto it = aliases->find(*r.ProjectID); it != aliases->end()) r.Alias = it->second;
  }
  return Ok();
}

Result<std::vector<SessionRow>> listSessionRows(DB& db, const Context& ctx, const SessionListFilter& filter) {
  if (auto st = CheckFilter(filter); !st) return Fail(st.error());

  // Every fragment below is a literal of this function; the filter's values only ever bind.
  std::vector<std::string> conds;
  // Values must be added in the order their marks reach the final text: parent, ids, the cursor
  // pair, then the limit. Moving a condition means moving its values with it.
  std::vector<Arg> args;
  if (filter.Live) conds.emplace_back("s.ended_at = 0");
  std::vector<std::string> member;
  if (filter.Parent > 0) {
    member.emplace_back("s.parent_id = ?");
    args.emplace_back(filter.Parent);
  }
  if (!filter.IDs.empty()) {
    member.push_back("s.id IN (" + placeholders(filter.IDs.size()) + ")");
    for (int64_t id : filter.IDs) args.emplace_back(id);
  }
  if (member.size() == 1) conds.push_back(member[0]);
  // Parent and ids widen each other: parent 7 with ids 3 and 9 selects the children of 7 and also
  // sessions 3 and 9. The parentheses keep the live and cursor conditions applied to both halves,
  // since AND binds tighter than OR.
  if (member.size() == 2) conds.push_back("(" + member[0] + " OR " + member[1] + ")");
  if (filter.Before != 0) {
    // The pair compares in the same order as the sort below, so a page continues just after its
    // cursor. After (500, 12), the row (500, 9) still comes and then (499, 40), while (500, 12)
    // itself is not repeated. The id settles equal update times.
    conds.emplace_back("(s.updated_at, s.id) < (?, ?)");
    args.emplace_back(filter.Before);
    args.emplace_back(filter.BeforeID);
  }

  std::string sql = sessionSelect({});
  if (!conds.empty()) sql += "WHERE " + fmt::format("{}", fmt::join(conds, " AND ")) + " ";
  sql += "ORDER BY s.updated_at DESC, s.id DESC";
  // A limit of 0 adds no LIMIT, so every matching session is returned.
  if (filter.Limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(filter.Limit);
  }

  auto rows = db.conn().QueryArgs(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<SessionRow> out;
  while (rows->Next()) {
    Session s;
    if (auto st = scanSession(*rows, s); !st) return Fail(st.error());
    out.push_back(RowOf(std::move(s)));
  }
  if (auto st = rows->Err(); !st) return Fail(st.error());
  // The result is closed before the alias lookup below may run its own query.
  rows->Close();
  if (auto st = resolveRowAliases(db, ctx, out); !st) return Fail(st.error());
  return out;
}

// Usage is fetched in one call for all listed ids, and a failure there fails the whole list
// instead of returning rows without costs.
Result<std::vector<SessionRow>> SessionListRows(DB& db, const Context& ctx, const SessionListFilter& filter) {
  auto rows = listSessionRows(db, ctx, filter);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return rows;
  std::vector<int64_t> ids;
  ids.reserve(rows->size());
  for (const auto& r : *rows) ids.push_back(r.ID);
  auto usage = SessionUsagesFor(db, ctx, ids);
  if (!usage) return Fail(usage.error());
  for (auto& r : *rows) {
    auto it = usage->find(r.ID);
    if (it == usage->end()) continue;  // no model call in the tree: zeros
    r.TokensIn = it->second.LastTokensIn;
    // Amounts in different currencies have no single total, so a mixed row leaves CostCurrency and
    // CostAmount untouched and carries the split per currency.
    if (it->second.CostMixed) {
      r.CostMixed = true;
      r.CostByCurrency = it->second.CostByCurrency;
    } else {
      r.CostCurrency = it->second.CostCurrency;
      r.CostAmount = it->second.CostAmount;
    }
  }
  return rows;
}

}  // namespace kiv::db
