// The check of a repository's own configuration file: its project nodes compared with this
// install's project rows, field by field, every difference classed. Nothing is written.
//
// Only the projects kind is compared; other kinds are named in warnings. The classes, in the
// order every report lists them: "drift" and "file-only" (what a sync resolves), then "pinned
// local", "install-only field" and "install-only node" (the install's own choices, never proposed
// for change). The check runs on the caller's thread and holds nothing between its reads.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "config/import.h"
#include "db/projects/config_sync.h"

namespace kiv::config {

struct CheckOptions {
  // Answers per declared placeholder name, in the order given.
  std::map<std::string, std::vector<std::string>> Set;
};

// One difference between the file and the install.
struct DiffEntry {
  std::string Node;   // the project path (a/b)
  std::string Field;  // the table name of the field; empty for a whole-node entry
  std::string Class;
  std::string Here;  // the install's side (conflict form) or "unset"
  std::string File;  // the file's side (plan form)
  bool Update = false;  // a sync would write it

  // node "." field
  std::string Key() const { return Node + "." + Field; }
  bool operator==(const DiffEntry&) const = default;
};

struct CheckResult {
  std::vector<std::string> Roots;  // the file's top-level project identities, in tree order
  std::vector<DiffEntry> Diffs;
  std::vector<std::string> Warnings;  // each a whole line beginning "warning: "

  // No "drift" and no "file-only" entry.
  bool Clean() const;

  nlohmann::ordered_json ToJSON() const;
  static Result<CheckResult> FromJSON(const nlohmann::ordered_json& j);
};

// The difference classes in report order.
inline constexpr std::string_view kDrift = "drift";
inline constexpr std::string_view kFileOnly = "file-only";
inline constexpr std::string_view kPinnedLocal = "pinned local";
inline constexpr std::string_view kInstallOnlyField = "install-only field";
inline constexpr std::string_view kInstallOnlyNode = "install-only node";

// A store that also keeps each root's sync record: the check honours its keep-local pins. A
// source is asked at run time whether it is one.
class pinSource {
 public:
  virtual ~pinSource() = default;
  // The root's record, or none. A root the store does not hold may answer db::ErrNotFound; the
  // check takes that as no record.
  virtual Result<std::optional<db::ConfigSyncRecord>> ConfigSyncState(const Context& ctx, std::string_view root) = 0;
};

// The project fields a repository owns; every other project field is the install's, reported
// but never written by a sync.
const std::set<std::string, std::less<>>& repoOwned();

// Compares the document's project nodes with st's project rows.
Result<CheckResult> Check(const Context& ctx, source& st, std::string_view text, const CheckOptions& opts);

// Every answered name must be a declared placeholder of the document.
Status validateAnswers(const Document& doc, const std::map<std::string, std::vector<std::string>>& set);
// One warning per kind of the document other than projects, in tree order.
void driftOtherKinds(const Document& doc, CheckResult& out);
// The fields the row sets that the file's node does not, except the placeholder fields.
void driftOnlyFields(const std::string& path, const rowValues& row, const std::set<std::string>& file_fields,
                     CheckResult& out);
// Whether a value may be written into the project field as it is: of the field's own kind and
// free of placeholder references.
bool fitsField(std::string_view field, const Value& v);

// The report a person reads, without its final line feed.
std::string CheckText(std::string_view file, const CheckResult& res);

}  // namespace kiv::config
