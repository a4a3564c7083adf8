// The provider, model and alias verbs: each parses its words, sends its requests through a
// Caller and returns the text to print. Nothing they print carries a provider's API key.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "verbs/verbs.h"

namespace kiv::verbs {

// The store's provider kinds, in its order.
inline constexpr std::string_view kProviderKinds[] = {"openai", "anthropic", "mock"};

// One field line of a verbose listing: two blanks, the label, ": ", the value, and when verbose
// and a description is given, two blanks, "# " and the description; then a newline.
void vfield(std::string& out, bool verbose, std::string_view label, std::string_view value,
            std::string_view description);

// A model named as provider/name, with an optional trailing /effort.
struct ModelPath {
  std::string provider;
  std::string name;
  std::string effort;
};
// A last segment that is not an effort word stays part of the name (model names may hold "/").
Result<ModelPath> parseModelPath(std::string_view word);
// Whether the word is a well-formed alias or capability name: [A-Za-z0-9._:+-]+.
bool validAlias(std::string_view a);

// Whether the words of a list verb ask for the verbose form; any other word is refused with
// "usage: " and the usage.
Result<bool> parseListFlags(const Args& args, std::string_view usage);

Result<std::string> ProviderAdd(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ProviderSet(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ProviderRm(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ProviderList(const Context& ctx, Caller& c, bool verbose);
Result<std::string> ModelAdd(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ModelRm(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ModelList(const Context& ctx, Caller& c, bool verbose);
Result<std::string> ModelAliasSet(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ModelAliasRm(const Context& ctx, Caller& c, const Args& args);
Result<std::string> ModelAliasList(const Context& ctx, Caller& c, bool verbose);

// The pieces of the model listing.
std::string aliasLabels(const nlohmann::ordered_json& bindings);
std::string argAliasSummary(const nlohmann::ordered_json& tallies);
std::vector<std::string> sortedToolNames(const nlohmann::ordered_json& buckets_by_tool);
std::string driftBandLabel(const nlohmann::ordered_json& bucket);

}  // namespace kiv::verbs
