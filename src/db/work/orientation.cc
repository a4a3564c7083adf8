/*
 * Builds two SQL statements around one caller-supplied condition and runs them in turn. The first
 * gives a row for each selected session that called a write tool, and the second counts the
 * selected sessions that called a read tool but no write tool. orientationRows does both for any
 * condition, while GetOrientationCost fixes the condition to the two coding purposes and a start
 * time, then moves the result into the report that ToJSON renders.
 */
#include "db/work/orientation.h"

#include <nlohmann/json.hpp>

#include "db/core/db.h"
#include "db/transcript/toolcalls.h"
#include "db/work/record_json.h"

namespace kiv::db {

namespace {

// One mark per entry of the fixed tool tables; the names themselves are bound.
constexpr std::string_view kReadMarks = "?, ?, ?, ?, ?";
constexpr std::string_view kWriteMarks = "?, ?, ?";
// The mark strings are counted by hand, so this ties them to the tables: adding a tool stops the
// build until both the marks and this check are changed.
static_assert(orientationReadTools.size() == 5 && orientationWriteTools.size() == 3);

template <size_t N>
void AppendNames(std::vector<Arg>& args, const std::array<std::string_view, N>& names) {
  for (auto n : names) args.emplace_back(n);
}

}  // namespace

nlohmann::ordered_json OrientationSession::ToJSON() const {
  nlohmann::ordered_json j;
  j["session_id"] = SessionID;
  j["created_at"] = CreatedAt;
  j["purpose"] = Purpose;
  j["orient_bytes"] = OrientBytes;
  j["read_bytes"] = ReadBytes;
  j["reads_before_edit"] = ReadsBeforeEdit;
  j["reads_total"] = ReadsTotal;
  return j;
}

nlohmann::ordered_json OrientationCost::ToJSON() const {
  nlohmann::ordered_json j;
  j["since"] = Since;
  j["sessions_without_edit"] = SessionsWithoutEdit;
  j["sessions"] = RecordsOrNull(Sessions);
  return j;
}

// The condition's text goes twice into the first statement and once into the second, so args is
// bound once for each occurrence. An error in either statement returns no rows at all.
Result<OrientationRows> orientationRows(DB& db, const Context& ctx, SessionCondition condition,
                                        std::span<const Arg> args) {
  OrientationRows out;
  const std::string cond(condition.sql());

  // The selection drives both passes (CROSS JOIN fixes the join order in SQLite): the first
  // writes are looked for only among the selected sessions' calls, through the per-session index,
  // and the sessions come in id order, so the grouping needs no sort that would hold the outputs.
  const std::string is_read = "t.tool IN (" + std::string(kReadMarks) + ")";
  // With calls 10 read_file, 11 grep, 12 edit and 13 shell, first_write is 12: reads 10 and 11
  // count as before it, and all three reads count in the totals. A session without a write has no
  // fw row, so the join drops it here.
  const std::string before = is_read + " AND t.id < fw.first_write";
  // A running call's output is partly in its streamed pieces.
  const std::string output_bytes = ToolOutputBytesSQL("t");
  const std::string rows_sql =
      "WITH fw AS (SELECT t.session_id, MIN(t.id) AS first_write FROM sessions s "
      "CROSS JOIN tool_calls t ON t.session_id = s.id WHERE (" + cond + ") AND t.tool IN (" +
      std::string(kWriteMarks) + ") GROUP BY t.session_id) "
      "SELECT s.id, s.created_at, s.purpose, "
      "COALESCE(SUM(CASE WHEN " + before + " THEN " + output_bytes + " ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN " + is_read + " THEN " + output_bytes + " ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN " + before + " THEN 1 ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN " + is_read + " THEN 1 ELSE 0 END), 0) "
      "FROM sessions s CROSS JOIN fw CROSS JOIN tool_calls t "
      "WHERE (" + cond + ") AND fw.session_id = s.id AND t.session_id = s.id "
      "GROUP BY s.id ORDER BY s.id";
  // Marks in the order they stand in the text.
  std::vector<Arg> rows_args(args.begin(), args.end());
  // The text holds the condition, the write names, the read names once for each of the four sums,
  // then the condition again. With three condition values that makes 3 + 3 + 20 + 3 = 29 bound
  // values. Nothing is bound for output_bytes, so its text must hold no mark of its own.
  AppendNames(rows_args, orientationWriteTools);
  for (int i = 0; i < 4; ++i) AppendNames(rows_args, orientationReadTools);
  rows_args.insert(rows_args.end(), args.begin(), args.end());

  auto rows = db.conn().QueryArgs(ctx, rows_sql, rows_args);
  if (!rows) return Fail(Wrap("orientation cost", rows.error()));
  while (rows->Next()) {
    OrientationSession s;
    if (auto st = rows->Scan({&s.SessionID, &s.CreatedAt, &s.Purpose, &s.OrientBytes, &s.ReadBytes,
                              &s.ReadsBeforeEdit, &s.ReadsTotal});
        !st) {
      return Fail(Wrap("orientation cost: scan", st.error()));
    }
    out.rows.push_back(std::move(s));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap("orientation cost: rows", st.error()));
  rows->Close();

  // A session that called neither kind of tool appears in neither result. The read marks stand
  // before the write marks here, the reverse of the first statement, and count_args follows that
  // order.
  const std::string count_sql =
      "SELECT COUNT(*) FROM sessions s WHERE (" + cond + ") "
      "AND EXISTS (SELECT 1 FROM tool_calls r WHERE r.session_id = s.id AND r.tool IN (" + std::string(kReadMarks) +
      ")) AND NOT EXISTS (SELECT 1 FROM tool_calls w WHERE w.session_id = s.id AND w.tool IN (" +
      std::string(kWriteMarks) + "))";
  std::vector<Arg> count_args(args.begin(), args.end());
  AppendNames(count_args, orientationReadTools);
  AppendNames(count_args, orientationWriteTools);
  int64_t without = 0;
  if (auto st = db.conn().QueryRowArgs(ctx, count_sql, count_args).Scan({&without}); !st) {
    return Fail(Wrap("orientation cost: sessions without edit", st.error()));
  }
  out.sessions_without_edit = static_cast<int>(without);
  return out;
}

Result<OrientationCost> GetOrientationCost(DB& db, const Context& ctx, int64_t since) {
  // The values stand in the order of the marks in the condition below.
  const Arg args[] = {Arg(orientationPurposes[0]), Arg(orientationPurposes[1]), Arg(since)};
  auto r = orientationRows(db, ctx, "s.purpose IN (?, ?) AND s.created_at >= ?", args);
  if (!r) return Fail(r.error());
  OrientationCost out;
  out.Since = since;
  out.SessionsWithoutEdit = r->sessions_without_edit;
  out.Sessions = std::move(r->rows);
  return out;
}

}  // namespace kiv::db
