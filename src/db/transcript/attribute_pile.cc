/*
 * Gathers the facts that describe a session at one moment into a flat, ordered list, and keeps one
 * such list per turn as JSON text in session_attributes. AssemblePile only reads;
 * RecordTurnAttributes stores whatever list it is handed, so the caller carries the pile from one
 * to the other. Both lookups of a stored pile go through scanTurnAttributes, which reads the row
 * and hands its text to DecodeAttributes. An error in a step is returned in place of a partial
 * list.
 */
#include "db/transcript/attribute_pile.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "db/config/aliases.h"
#include "db/config/capabilities.h"
#include "db/config/models.h"
#include "db/core/db.h"
#include "db/projects/projects.h"
#include "db/projects/purposes.h"
#include "db/transcript/session_workspace.h"
#include "db/transcript/sessions.h"

namespace kiv::db {

nlohmann::ordered_json TurnAttributes::ToJSON() const {
  nlohmann::ordered_json j;
  j["turn_no"] = TurnNo;
  j["message_id"] = MessageID;
  j["created_at"] = CreatedAt;
  auto list = nlohmann::ordered_json::array();
  for (const auto& a : Attrs) list.push_back(a.ToJSON());
  j["attributes"] = std::move(list);
  return j;
}

namespace {

Result<std::vector<Attribute>> DecodeAttributes(const std::string& text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  std::vector<Attribute> out;
  // A stored JSON null counts as an empty list, while any other value that is not an array is an
  // error. One bad element fails the whole list, so a caller never gets part of a pile.
  if (v->is_null()) return out;
  if (!v->is_array()) return Fail(Error("want a JSON list of attributes"));
  for (const auto& e : *v) {
    auto a = Attribute::FromJSON(e);
    if (!a) return Fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace

Result<std::vector<Attribute>> AssemblePile(DB& db, const Context& ctx, const Session& s, const Runtime& rt) {
  std::vector<Attribute> pile;
  auto add = [&](std::string name, std::string_view source) { pile.push_back({std::move(name), std::string(source)}); };
  auto session_fail = [&](std::string what, const Error& cause) {
    return Fail(WrapText(fmt::format("session {}: {}: {}", s.ID, what, cause.message()), cause));
  };

  // A project is required: any failure here, not found included, ends the assembly.
  auto p = ProjectBySession(db, ctx, s.ID);
  if (!p) return session_fail("project", p.error());
  if (!p->Name.empty()) add("project:name:" + p->Name, SourceProject);
  for (const auto& name : p->Ancestry) add("project:under:" + name, SourceProject);
  if (!p->Strategy.empty()) add("project:strategy:" + p->Strategy, SourceProject);
  if (p->Languages) {
    for (const auto& lang : *p->Languages) {
      if (!lang.empty()) add("project:lang:" + lang, SourceProject);
    }
  }
  // These go in as written, without a prefix such as "project:lang:", so each is checked first.
  // One that breaks the rules fails the whole pile; it is not dropped quietly.
  if (p->Attributes) {
    for (const auto& attr : *p->Attributes) {
      if (auto st = ValidateAttribute(attr); !st) {
        return Fail(WrapText(fmt::format("project {} holds an attribute that fails the attribute rules: {}", Quote(p->Name),
                                         st.error().message()),
                             st.error()));
      }
      add(attr, SourceProject);
    }
  }

  if (s.ParentID) add("session:subagent", SourceSession);

  // The purpose name is kept even when no purpose of that name is found; then just the "write:"
  // fact is missing. Any other lookup error still fails the pile.
  if (!s.Purpose.empty()) {
    add("purpose:" + s.Purpose, SourceSession);
    auto purpose = PurposeByName(db, ctx, s.Purpose);
    if (purpose) {
      add("write:" + purpose->Write, SourcePurpose);
    } else if (!Is(purpose.error(), ErrNotFound)) {
      return session_fail(fmt::format("purpose {}", Quote(s.Purpose)), purpose.error());
    }
  }

  // Unlike the purpose, a model id that is set must resolve: a missing model or a failed
  // capability lookup ends the assembly. Without a model id there are no model, provider or
  // capability facts.
  if (s.ModelID) {
    auto m = ModelByID(db, ctx, *s.ModelID);
    if (!m) return session_fail(fmt::format("model {}", *s.ModelID), m.error());
    add("model:" + m->Name, SourceModel);
    add("provider:" + m->ProviderName, SourceModel);
    auto caps = ModelCapabilitiesByID(db, ctx, *s.ModelID);
    if (!caps) return session_fail(fmt::format("model {} capabilities", *s.ModelID), caps.error());
    for (const auto& cap : *caps) {
      if (!cap.empty()) add("cap:" + cap, SourceModel);
    }
  }

  // Only the existence of the alias counts, not its target; a missing one is normal and adds
  // nothing.
  auto vision = GetModelAlias(db, ctx, "vision");
  if (vision) {
    add("vision:available", SourceServer);
  } else if (!Is(vision.error(), ErrNotFound)) {
    return session_fail("vision alias", vision.error());
  }

  if (rt.Attached) add("client:attached", SourceCaller);
  if (rt.Driven) add("turn:driven", SourceCaller);
  if (rt.HostUp) add("host:up", SourceHost);
  return pile;
}

Status RecordTurnAttributes(DB& db, const Context& ctx, int64_t session_id, int64_t turn_no,
                            int64_t message_id, const std::vector<Attribute>& attrs) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& a : attrs) list.push_back(a.ToJSON());
  // The named guard holds the shared lock until the function returns, past the insert; an unnamed
  // temporary would let go at the end of its own statement. The insert has no conflict clause, so
  // a refused second record comes back as a database error.
  SharedRepairLock guard(db);
  auto r = db.Exec(ctx,
                   "INSERT INTO session_attributes (session_id, turn_no, message_id, attributes, created_at) "
                   "VALUES (?, ?, ?, ?, ?)",
                   session_id, turn_no, message_id, json::Encode(list), NowMs());
  if (!r) {
    return Fail(WrapText(fmt::format("record session attributes for session {}: {}", session_id, r.error().message()),
                         r.error()));
  }
  return Ok();
}

namespace {

// One session_attributes row (turn_no, message_id, attributes, created_at) with its list decoded;
// `what` names the row in a decode failure.
Result<TurnAttributes> scanTurnAttributes(Row row, std::string_view what) {
  TurnAttributes t;
  std::string text;
  // The targets follow the column order of both SELECTs below, so a changed column list must
  // change here too. A missing row becomes the bare ErrNotFound, without the text of `what`.
  if (auto st = row.Scan({&t.TurnNo, &t.MessageID, &text, &t.CreatedAt}); !st) {
    if (Is(st.error(), ErrNoRows)) return Fail(ErrNotFound);
    return Fail(st.error());
  }
  auto attrs = DecodeAttributes(text);
  if (!attrs) {
    return Fail(
        WrapText(fmt::format("{}: decode attributes: {}", what, attrs.error().message()), attrs.error()));
  }
  t.Attrs = std::move(*attrs);
  return t;
}

}  // namespace

Result<TurnAttributes> GetTurnAttributes(DB& db, const Context& ctx, int64_t session_id, int64_t turn_no) {
  return scanTurnAttributes(db.QueryRow(ctx,
                                        "SELECT turn_no, message_id, attributes, created_at FROM session_attributes "
                                        "WHERE session_id = ? AND turn_no = ?",
                                        session_id, turn_no),
                            fmt::format("session {} turn {}", session_id, turn_no));
}

Result<TurnAttributes> LatestTurnAttributes(DB& db, const Context& ctx, int64_t session_id) {
  return scanTurnAttributes(db.QueryRow(ctx,
                                        "SELECT turn_no, message_id, attributes, created_at FROM session_attributes "
                                        "WHERE session_id = ? ORDER BY turn_no DESC LIMIT 1",
                                        session_id),
                            fmt::format("session {}", session_id));
}

Result<int64_t> CountTurnAttributes(DB& db, const Context& ctx, int64_t session_id) {
  int64_t n = 0;
  auto st = db.QueryRow(ctx, "SELECT COUNT(*) FROM session_attributes WHERE session_id = ?", session_id).Scan({&n});
  if (!st) return Fail(st.error());
  return n;
}

Result<int64_t> LatestMessageID(DB& db, const Context& ctx, int64_t session_id) {
  SharedRepairLock guard(db);
  int64_t id = 0;
  // An aggregate without GROUP BY yields one row even for a session without messages, and COALESCE
  // turns its NULL into 0, so that case is no error.
  auto st = db.QueryRow(ctx, "SELECT COALESCE(MAX(id), 0) FROM messages WHERE session_id = ?", session_id).Scan({&id});
  if (!st) return Fail(st.error());
  return id;
}

}  // namespace kiv::db
