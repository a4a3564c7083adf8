// The "prompt." family: the versioned base system prompt, the named prompt fragments the prompt
// assembly selects by a session's attributes, and the assembled prompt of a session or of a
// given attribute pile with the report of which fragment matched and why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "db/config/fragments.h"
#include "db/projects/attributes.h"
#include "rpc/transport/dispatch.h"
#include "rpc/turns/parts.h"

namespace kiv::rpc {

// {"content"}: prompt.set.
struct PromptContentParams {
  std::string content;

  static Result<PromptContentParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"version"}: prompt.use.
struct PromptVersionParams {
  int64_t version = 0;

  static Result<PromptVersionParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// {"session_id" (left out when 0), "pile" (left out when absent)}: prompt.show. An absent or
// null pile means "the pile of the session's latest turn"; a given one, even empty, is used.
struct PromptShowParams {
  int64_t session_id = 0;
  std::optional<std::vector<db::Attribute>> pile;

  static Result<PromptShowParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// The fields of a fragment to add or change. Every key but name tells absent (or null) from a
// given value, an empty text, an empty list, 0 and false included: a partial update changes only
// what is given.
struct promptFragmentParams {
  std::string name;
  std::optional<std::string> content;
  std::optional<std::vector<std::string>> requires_;  // "requires" on the wire
  std::optional<std::vector<std::string>> forbids;
  std::optional<std::string> category;
  std::optional<int64_t> sort_order;
  std::optional<bool> enabled;

  static Result<promptFragmentParams> FromJSON(const json::Value& v);
  // Absent fields are left out.
  json::Value ToJSON() const;
};

// {"name"}: prompt.fragment.delete.
struct PromptFragmentNameParams {
  std::string name;

  static Result<PromptFragmentNameParams> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// The record prompt.fragment.add stores: absent fields take their defaults (empty text and
// lists, category "purpose", the category's sort order, enabled). Id and times are the store's.
Result<db::PromptFragment> newPromptFragment(const promptFragmentParams& p);

// What the "prompt." methods use of the server.
struct PromptFamily {
  db::DB* db;             // the prompts and fragments; null: every method refuses
  agent::Service* agent;  // assembles prompt.show's prompt; null: prompt.show refuses
  ToolRuns& toolruns;     // the skills scanner of a session's host
};

std::optional<Response> DispatchPrompt(const PromptFamily& f, const Call& call);

}  // namespace kiv::rpc
