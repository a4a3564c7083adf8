// A session's attribute pile: facts of the form namespace:value, each owned by a source.
//
// The system's own namespaces are reserved: people may add attributes to a project, but never
// in a namespace the server fills itself, or a prompt fragment or tool selector could be made to
// match a fact that is not true.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "db/transcript/repair.h"

namespace kiv::db {

// ---- sources and reserved namespaces ----

// Who owns an attribute: one of the eight texts below.
using Source = std::string;

inline constexpr std::string_view SourceProject = "project";
inline constexpr std::string_view SourceSession = "session";
inline constexpr std::string_view SourcePurpose = "purpose";
inline constexpr std::string_view SourceModel = "model";
inline constexpr std::string_view SourceServer = "server";
inline constexpr std::string_view SourceCaller = "caller";
inline constexpr std::string_view SourceHost = "host";
inline constexpr std::string_view SourceLSP = "lsp";

// The eight sources in the order a pile is shown.
const std::vector<std::string_view>& SourceOrder();

// One reserved prefix and the source that owns it.
struct ReservedNamespace {
  std::string_view Prefix;
  std::string_view Source;
};

// The 13 reserved prefixes in the order they are tested (project:under: before project:).
const std::vector<ReservedNamespace>& reservedNamespaces();

// Refuses an attribute that starts with a reserved prefix; everything else passes (the empty
// text and text without a colon included).
Status ValidateAttribute(std::string_view attr);

// ---- the pile, the project's own attributes and the per-turn record ----

class DB;
class Executor;
struct Project;
struct Session;

struct Attribute {
  std::string Name;    // the whole attribute, such as project:lang:go or a user's team:infra
  std::string Source;  // one of the eight sources

  nlohmann::ordered_json ToJSON() const;
  static Result<Attribute> FromJSON(const nlohmann::ordered_json& j);
  bool operator==(const Attribute&) const = default;
};

// The facts of the moment that the caller passes to the assembly.
struct Runtime {
  bool Driven = false;    // the turn is driven by the server, not by a client's message
  bool Attached = false;  // a person's interactive client is attached
  bool HostUp = false;    // a tool host can run the session's commands
};

// The pile recorded for one turn of a session.
struct TurnAttributes {
  int64_t TurnNo = 0;
  int64_t MessageID = 0;  // the session's highest message id when the turn was recorded
  int64_t CreatedAt = 0;  // Unix ms
  std::vector<Attribute> Attrs;

  nlohmann::ordered_json ToJSON() const;
  bool operator==(const TurnAttributes&) const = default;
};

// Adds attr to the named project's resolved list and saves the whole list on that project's row
// (so a project that inherited its list gets its own copy from then on). Built-in projects and
// reserved attributes are refused; an attribute already in the list writes nothing. Returns the
// project resolved after the change. One immediate transaction.
Result<Project> AddProjectAttribute(DB& db, const Context& ctx, std::string_view project, std::string_view attr);
// Drops every entry equal to attr from the resolved list and saves the rest on the named row.
// No reserved-prefix check, so a reserved attribute that got stored can still be removed.
Result<Project> RemoveProjectAttribute(DB& db, const Context& ctx, std::string_view project, std::string_view attr);
// Writes the list (empty as []) and the update time on the named row; ErrNotFound when no row
// has the name. Returns the project resolved again.
Result<Project> saveProjectAttributes(Executor& ex, const Context& ctx, std::string_view project,
                                      const std::vector<std::string>& attrs);

// The session's pile in its fixed order: project facts, user attributes, session, purpose, model,
// server, caller and host facts. Duplicates stay; values are not changed.
Result<std::vector<Attribute>> AssemblePile(DB& db, const Context& ctx, const Session& s, const Runtime& rt);

// Records the pile of one turn; a second record of the same turn is refused.
// The message id is mapped through any renumbering since it was read.
Status RecordTurnAttributes(DB& db, const Context& ctx, int64_t session_id, int64_t turn_no,
                            const MessageIDAt& message_id,
                            const std::vector<Attribute>& attrs);
// The record of one turn, or the bare ErrNotFound. (Get: a function may not share the record's
// name without hiding the type.)
Result<TurnAttributes> GetTurnAttributes(DB& db, const Context& ctx, int64_t session_id, int64_t turn_no);
// The record of the highest turn number, or the bare ErrNotFound.
Result<TurnAttributes> LatestTurnAttributes(DB& db, const Context& ctx, int64_t session_id);
// The number of recorded turns of the session.
Result<int64_t> CountTurnAttributes(DB& db, const Context& ctx, int64_t session_id);
// The highest message id of the session, 0 when it has none.
Result<MessageIDAt> LatestMessageID(DB& db, const Context& ctx, int64_t session_id);

}  // namespace kiv::db
