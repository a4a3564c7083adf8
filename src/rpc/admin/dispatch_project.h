// The "project." family: adding, listing, reading, editing, cloning and deleting projects, a
// project's own attributes, the context-file cache (stored from files a client read, or refreshed
// from origin through the tool hosts) and the per-project effort report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "rpc/transport/dispatch.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

// {"name"}: the project project.get reads.
struct ProjectNameParams {
  std::string name;

  static Result<ProjectNameParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"name", "days", "min_sessions"}: the effort ledger project.effort reports.
struct ProjectEffortParams {
  std::string name;
  int64_t days = 0;          // <= 0: the whole history
  int64_t min_sessions = 0;  // < 1: the store's threshold

  static Result<ProjectEffortParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// A new project's record: only these fields are taken; every other field stays unset (inherited).
// The lists travel as JSON lists (an empty one as null); setup_command is left out when empty.
struct ProjectAddParams {
  std::string name, base, host, strategy;
  std::vector<std::string> git_remotes;
  std::string purpose, test_command, setup_command, lint_command, build_command, skills_dir;
  std::vector<std::string> context_files, languages;

  static Result<ProjectAddParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"name", "field", "value", "detect", "force"}: the value as text, parsed by the store. detect
// marks a write from project detection, which force lets move a base live work stands on.
struct ProjectSetParams {
  std::string name, field, value;
  bool detect = false;  // left out when false
  bool force = false;   // left out when false

  static Result<ProjectSetParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"name", "field", "key"}: key (left out when empty) names one key of the env field.
struct ProjectUnsetParams {
  std::string name, field, key;

  static Result<ProjectUnsetParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"name", "recursive" (left out when false)}.
struct ProjectDeleteParams {
  std::string name;
  bool recursive = false;

  static Result<ProjectDeleteParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"from": the template project, "name": the new project}.
struct ProjectCloneParams {
  std::string from, name;

  static Result<ProjectCloneParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"project", "attr"}.
struct ProjectAttributeParams {
  std::string project, attr;

  static Result<ProjectAttributeParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// One context file as the caller read it: the name as the project lists it, and its text.
struct ProjectContextEntry {
  std::string file;
  std::string content;

  bool operator==(const ProjectContextEntry&) const = default;
};

// {"project", "entries": [{"file", "content"}]}.
struct ProjectContextSyncParams {
  std::string project;
  std::vector<ProjectContextEntry> entries;

  static Result<ProjectContextSyncParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// What the "project." methods use of the server.
struct ProjectFamily {
  db::DB* db;               // the projects and their caches; null: every method refuses
  Chat& chat;               // turns an edit cancels
  ContextRefresh& refresh;  // context files re-read from origin
};

std::optional<Response> DispatchProject(const ProjectFamily& f, const Call& call);

}  // namespace kiv::rpc
