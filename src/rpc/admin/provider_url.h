// The check of a provider's base URL for its kind: run by the server before it stores a new
// base URL or kind, and by the provider verb before it asks for a new provider.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kiv::rpc {

// Refuses a base URL the provider's client could not use: empty, not absolute, or already
// ending in the path the client appends (the refusal names the URL to register instead). A
// mock provider is not checked; a kind that is neither openai nor anthropic is checked as
// openai unless the provider is named "mock".
Status CheckProviderBaseURL(std::string_view name, std::string_view kind, std::string_view base_url);

}  // namespace kiv::rpc
