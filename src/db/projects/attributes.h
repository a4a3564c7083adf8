// Attributes: facts of the form namespace:value, each owned by a source, and the project's own
// list of them. The pile a session's turn is given is assembled in transcript/attribute_pile.h.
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

// ---- the record and the project's own attributes ----

class DB;
class Executor;
struct Project;

struct Attribute {
  std::string Name;    // the whole attribute, such as project:lang:go or a user's team:infra
  std::string Source;  // one of the eight sources

  nlohmann::ordered_json ToJSON() const;
  static Result<Attribute> FromJSON(const nlohmann::ordered_json& j);
  bool operator==(const Attribute&) const = default;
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

}  // namespace kiv::db
