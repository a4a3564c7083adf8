/*
 * Narrows sessions down in passes: ended sessions of the subtree become candidates in id order,
 * one scan over their tool calls sums up reading and gathers edited paths, and those that reach
 * the thresholds get their first request. An index from session id to place in the candidate list
 * tells the scan where a call belongs. Requests are read after the scan because the scan holds the
 * connection, and this way only qualifying sessions cost a further query.
 */
#include "db/work/harvest.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "db/work/activity_class.h"
#include "db/core/db.h"
#include "db/work/effort.h"
#include "db/projects/projects.h"

namespace kiv::db {

namespace {

// The "path" text of an edit or write_file call, or "" when the arguments hold none.
std::string EditedPath(std::string_view arguments) {
  // Unparsable arguments, a non-object and a missing or non-text path all give the same empty
  // text, which the caller skips without failing the harvest.
  auto v = json::Parse(arguments);
  if (!v || !v->is_object()) return "";
  auto reader = json::RecordReader::Of(*v);
  if (!reader) return "";
  const json::Value* path = reader->Find("path");
  if (path == nullptr || !path->is_string()) return "";
  return path->get<std::string>();
}

// Edited keeps the order of first sight, while seen answers whether a path is a repeat. Paths are
// compared as written, so a.cc and ./a.cc are two.
struct Candidate {
  HarvestSession s;
  std::set<std::string> seen;  // the exact paths already listed
};

}  // namespace

nlohmann::ordered_json HarvestSession::ToJSON() const {
  nlohmann::ordered_json j;
  j["session_id"] = SessionID;
  j["created_at"] = CreatedAt;
  j["purpose"] = Purpose;
  j["request"] = Request;
  j["read_calls"] = ReadCalls;
  j["read_bytes"] = ReadBytes;
  if (Edited.empty()) {
    j["edited"] = nullptr;
  } else {
    j["edited"] = Edited;
  }
  return j;
}

std::string harvestShorten(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  // Walk at most one character past the limit: counting stops there, and a cut never splits one.
  size_t chars = 0;
  size_t head_end = 0;
  size_t i = 0;
  while (i < trimmed.size()) {
    // At least 1, so the walk moves on even if decoding reports no width.
    const size_t width = std::max<size_t>(DecodeRune(trimmed.substr(i)).width, 1);
    if (chars == kHarvestRequestChars) break;
    ++chars;
    i += width;
    head_end = i;
  }
  // The walk reaches the end only when the text has at most 300 characters, so exactly 300 come
  // back whole and 301 are cut.
  if (i >= trimmed.size()) return std::string(trimmed);
  std::string_view head = TrimSpace(trimmed.substr(0, head_end));
  // Cut before the last blank or line feed, so the text ends on a whole word.
  if (const size_t cut = head.find_last_of(" \n"); cut != std::string_view::npos) head = head.substr(0, cut);
  // A head without a blank or line feed stays uncut, so one 400-character word gives its first 300
  // characters and the ellipsis. When the head ends exactly at a word's end, that word is dropped
  // too.
  std::string out(head);
  out += "\u2026";
  return out;
}

Result<std::string> harvestRequest(DB& db, const Context& ctx, int64_t session_id) {
  std::string content;
  auto st = db.QueryRow(ctx,
                        "SELECT content FROM messages WHERE session_id = ? AND role = 'user' ORDER BY id LIMIT 1",
                        session_id)
                .Scan({&content});
  if (!st) {
    // Turned into the error HarvestInputs tests for when it leaves a session out.
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  return harvestShorten(content);
}

Result<std::vector<HarvestSession>> HarvestInputs(DB& db, const Context& ctx, std::string_view project,
                                                  int64_t since) {
  auto p = ProjectByName(db, ctx, project);
  if (!p) return Fail(p.error());
  auto subtree = projectSubtree(db, ctx, p->ID);
  if (!subtree) return Fail(Wrap("harvest: subtree", subtree.error()));

  std::vector<Candidate> candidates;
  std::unordered_map<int64_t, size_t> index;
  {
    auto rows = db.Query(ctx,
                         "SELECT id, created_at, purpose FROM sessions "
                         "WHERE project_id IN (SELECT value FROM json_each(?)) AND ended_at > 0 AND created_at >= ? "
                         "AND purpose NOT IN ('navbench', 'monitor') ORDER BY id",
                         idListJSON(*subtree), since);
    if (!rows) return Fail(Wrap("harvest: sessions", rows.error()));
    while (rows->Next()) {
      Candidate c;
      if (auto st = rows->Scan({&c.s.SessionID, &c.s.CreatedAt, &c.s.Purpose}); !st) {
        return Fail(Wrap("harvest: sessions scan", st.error()));
      }
      // Taken before the push, so size() is the place c is about to get. Places stay right when
      // the vector grows, where pointers would not.
      index.emplace(c.s.SessionID, candidates.size());
      candidates.push_back(std::move(c));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap("harvest: sessions rows", st.error()));
  }
  std::vector<HarvestSession> out;
  if (candidates.empty()) return out;

  std::vector<int64_t> ids;
  ids.reserve(candidates.size());
  for (const auto& c : candidates) ids.push_back(c.s.SessionID);
  auto st = forEachToolCallOf(db, ctx, ids, "harvest", [&](const ToolCallSize& call) {
    auto it = index.find(call.session_id);
    if (it == index.end()) return;
    Candidate& c = candidates[it->second];
    if (effortActivity(call.tool, call.arguments) == "reading") {
      ++c.s.ReadCalls;
      if (__builtin_add_overflow(c.s.ReadBytes, call.output_bytes, &c.s.ReadBytes)) {
        c.s.ReadBytes = INT64_MAX;
      }
    }
    if (call.tool != "edit" && call.tool != "write_file") return;
    std::string path = EditedPath(call.arguments);
    if (path.empty()) return;
    // insert takes a copy, so path is still whole for the move below.
    if (!c.seen.insert(path).second) return;
    c.s.Edited.push_back(std::move(path));
  });
  if (!st) return Fail(st.error());

  for (auto& c : candidates) {
    // Reaching a limit is enough: 3 reading calls with 16384 bytes and one edited path pass, 2
    // calls with a megabyte do not.
    if (c.s.ReadCalls < kHarvestMinReadCalls || c.s.ReadBytes < kHarvestMinReadBytes || c.s.Edited.empty()) continue;
    auto request = harvestRequest(db, ctx, c.s.SessionID);
    if (!request) {
      // Only a session without any user message is left out; any other failure would make a
      // shorter list look like a complete one.
      if (Is(request.error(), ErrNotFound)) continue;
      return Fail(WrapText(fmt::format("harvest: request of session {}: {}", c.s.SessionID, request.error().message()),
                           request.error()));
    }
    c.s.Request = std::move(*request);
    out.push_back(std::move(c.s));
  }
  return out;
}

}  // namespace kiv::db
